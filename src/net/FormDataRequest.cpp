/*
 * Collects form fields and file or data parts, then writes them into the inherited request body
 * when the request runs. The add and set methods only fill two lists; nothing is encoded until
 * buildPostBody, which picks the URL-encoded or multipart writer. Both writers send their bytes
 * through the base class's appendPostData, so the choice between memory and a disk file must be
 * made before the first append. The base class's buildPostBody runs last, because it measures the
 * finished body and sets Content-Length.
 */
#include "src/net/FormDataRequest.h"

#include "platform/foundation/FileManager.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Text.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace quillan::net {

using foundation::Data;
using foundation::Value;

namespace {

std::string describe(const Value& value) {
    if (value.isString() || value.isNumber()) return value.stringValue();
    return value.description();
}

// Part names and file names go into a quoted header parameter: a line break would start a new
// header and a quote would end the parameter, so neither may pass through as is.
std::string headerParameter(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    // For example, a name holding a"b, a line break and then c comes out as a%22bc.
    for (char c : text) {
        if (c == '\r' || c == '\n') continue;
        if (c == '"') out += "%22";
        else out += c;
    }
    return out;
}

const std::string& boundaryLine() {
    static const std::string line = std::string("--") + kFormDataBoundary;
    return line;
}

bool containsBoundary(const Data& data) {
    return std::search(data.begin(), data.end(), boundaryLine().begin(), boundaryLine().end()) != data.end();
}

// Looks for the boundary line in bytes that come chunk by chunk, also where it straddles two
// chunks.
class BoundaryScanner {
public:
    // True once the line has been seen in what was fed so far.
    bool feed(const std::uint8_t* bytes, std::size_t size) {
        const std::string& line = boundaryLine();
        // The line is 17 bytes long, so at most 16 bytes are carried over between chunks. If one
        // chunk ends in "--0xKhTm" and the next starts with "LbOuNdArY", the joined window holds
        // the whole line and the search finds it.
        window_.append(reinterpret_cast<const char*>(bytes), size);
        if (window_.find(line) != std::string::npos) return found_ = true;
        // Only a tail shorter than the line can still begin it.
        if (window_.size() >= line.size()) window_.erase(0, window_.size() - (line.size() - 1));
        return found_;
    }

private:
    std::string window_;
    bool found_ = false;
};

// File parts are copied into the body in chunks of this size, never read whole.
constexpr std::size_t kFileChunkSize = 262144;

std::string lastPathComponent(const std::string& path) {
    // A path ending in a slash has an empty file name, so the whole path is used instead.
    auto name = std::filesystem::path(path).filename().string();
    return name.empty() ? path : name;
}

} // namespace

FormDataRequest::FormDataRequest(std::optional<foundation::URL> url) : HTTPRequest(std::move(url)) {}

FormDataRequestPtr FormDataRequest::requestWithURL(std::optional<foundation::URL> url) {
    return std::make_shared<FormDataRequest>(std::move(url));
}

FormDataRequestPtr FormDataRequest::requestWithURL(std::string_view url) {
    return std::make_shared<FormDataRequest>(foundation::URL::parse(url));
}

HTTPRequestPtr FormDataRequest::newRequestOfSameClass(const std::optional<foundation::URL>& url) const {
    return std::make_shared<FormDataRequest>(url);
}

HTTPRequestPtr FormDataRequest::copy() const {
    auto base = HTTPRequest::copy();
    // The cast holds because the base copy creates its object through newRequestOfSameClass, which
    // this class overrides. The base also copies the built body and its flag, so a copy of an
    // already built form does not build it again.
    auto form = std::static_pointer_cast<FormDataRequest>(base);
    form->postData_ = postData_;
    form->fileData_ = fileData_;
    form->hasPostData_ = hasPostData_;
    form->postFormat_ = postFormat_;
    form->stringEncoding_ = stringEncoding_;
    form->setRequestMethod(requestMethod());
    return base;
}

void FormDataRequest::addPostValue(const Value& value, const std::string& key) {
    hasPostData_ = true;
    postData_.push_back({key, describe(value)});
}

void FormDataRequest::setPostValue(const Value& value, const std::string& key) {
    // Every value under the key goes, and the new one is added at the end: a=1, b=2, a=3 with a
    // set to 9 becomes b=2, a=9.
    std::erase_if(postData_, [&](const PostValue& v) { return v.key == key; });
    addPostValue(value, key);
}

void FormDataRequest::addFile(const std::string& path, const std::string& key) { addFile(path, "", "", key); }

void FormDataRequest::addFile(const std::string& path, const std::string& fileName, const std::string& contentType,
                              const std::string& key) {
    hasPostData_ = true;
    bool isDirectory = false;
    // A missing file or a directory fails the request at once, even before it is started;
    // buildPostBody then stops at the recorded error.
    if (!foundation::FileManager::defaultManager().fileExistsAtPath(path, &isDirectory) || isDirectory) {
        failWithError(foundation::Error::withDescription(
            kHTTPRequestErrorDomain, kInternalErrorWhileBuildingRequestType,
            foundation::stringWithFormat("No file exists at %s", path.c_str())));
    }
    std::string name = fileName.empty() ? lastPathComponent(path) : fileName;
    std::string type = contentType;
    if (type.empty()) type = mimeTypeForFileAtPath(path).value_or("application/octet-stream");
    // Only the path is kept. The contents are read when the body is built, so the file must still
    // be there then.
    fileData_.push_back({key, path, type, name});
}

void FormDataRequest::setFile(const std::string& path, const std::string& key) { setFile(path, "", "", key); }

void FormDataRequest::setFile(const std::string& path, const std::string& fileName, const std::string& contentType,
                              const std::string& key) {
    // Files and data share one list, so this also drops data parts stored under the same key.
    std::erase_if(fileData_, [&](const FilePart& f) { return f.key == key; });
    addFile(path, fileName, contentType, key);
}

void FormDataRequest::addData(const Data& data, const std::string& key) { addData(data, "file", "", key); }

void FormDataRequest::addData(const Data& data, const std::string& fileName, const std::string& contentType,
                              const std::string& key) {
    hasPostData_ = true;
    fileData_.push_back({key, data, contentType.empty() ? "application/octet-stream" : contentType, fileName});
}

void FormDataRequest::setData(const Data& data, const std::string& key) { setData(data, "file", "", key); }

void FormDataRequest::setData(const Data& data, const std::string& fileName, const std::string& contentType,
                              const std::string& key) {
    std::erase_if(fileData_, [&](const FilePart& f) { return f.key == key; });
    addData(data, fileName, contentType, key);
}

void FormDataRequest::buildPostBody() {
    // A redirect can run main() again on the same request; without this check the fields would be
    // appended to the body a second time.
    if (haveBuiltPostBody()) return;
    if (error()) return;
    if (hasPostData()) {
        // Set before the first append, since each append looks at this flag to choose between the
        // body file and memory.
        if (!fileData_.empty()) setShouldStreamPostDataFromDisk(true);
        if (postFormat_ == URLEncodedPostFormat) buildURLEncodedPostBody();
        else buildMultipartFormDataPostBody();
        // A refused form may have left part of its body behind; stopping here keeps the base class
        // from measuring it and marking it as built.
        if (error()) return;
    }
    HTTPRequest::buildPostBody();
}

void FormDataRequest::buildURLEncodedPostBody() {
    if (!fileData_.empty()) {
        // URL encoding has no place for file parts, so the form switches to multipart, and
        // postFormat() reports that from then on.
        postFormat_ = MultipartFormDataPostFormat;
        buildMultipartFormDataPostBody();
        return;
    }
    addRequestHeader("Content-Type", "application/x-www-form-urlencoded; charset=" +
                                         foundation::ianaCharsetNameOfStringEncoding(stringEncoding_));
    for (std::size_t i = 0; i < postData_.size(); ++i) {
        // The "&" goes only between pairs: a=1 and b=2 give "a=1&b=2".
        appendPostString(encodeURL(postData_[i].key) + "=" + encodeURL(postData_[i].value) +
                         (i + 1 < postData_.size() ? "&" : ""));
    }
}

void FormDataRequest::buildMultipartFormDataPostBody() {
    const std::string boundary = kFormDataBoundary;
    const std::string separator = "\r\n--" + boundary + "\r\n";

    // A value that holds the boundary line would end its part early and let the rest of the
    // value pose as fields of its own: refuse to send such a form.
    auto refuse = [this](const std::string& key) {
        failWithError(foundation::Error::withDescription(
            kHTTPRequestErrorDomain, kInternalErrorWhileBuildingRequestType,
            foundation::stringWithFormat("The form value for '%s' contains the multipart boundary", key.c_str())));
    };
    // Parts held in memory are checked before anything is appended, so refusing them leaves the
    // body untouched.
    for (const auto& part : fileData_)
        if (const auto* bytes = std::get_if<Data>(&part.data); bytes && containsBoundary(*bytes))
            return refuse(part.key);
    for (const auto& value : postData_)
        if (containsBoundary(foundation::dataFromString(value.value))) return refuse(value.key);

    addRequestHeader("Content-Type", "multipart/form-data; charset=" +
                                         foundation::ianaCharsetNameOfStringEncoding(stringEncoding_) +
                                         "; boundary=" + boundary);
    appendPostString("--" + boundary + "\r\n");
    for (std::size_t i = 0; i < postData_.size(); ++i) {
        appendPostString("Content-Disposition: form-data; name=\"" + headerParameter(postData_[i].key) + "\"\r\n\r\n");
        appendPostString(postData_[i].value);
        // The separator starts with the line break that ends the value before it. After the last
        // text value it is written only if file parts follow; otherwise the closing boundary comes
        // next.
        if (i + 1 < postData_.size() || !fileData_.empty()) appendPostString(separator);
    }
    for (std::size_t i = 0; i < fileData_.size(); ++i) {
        const auto& part = fileData_[i];
        appendPostString("Content-Disposition: form-data; name=\"" + headerParameter(part.key) + "\"; filename=\"" +
                         headerParameter(part.fileName) + "\"\r\n");
        appendPostString("Content-Type: " + headerParameter(part.contentType) + "\r\n\r\n");
        if (const auto* path = std::get_if<std::string>(&part.data)) {
            // A file is checked for the boundary as it is copied, so it is read once, a chunk at
            // a time, and what is checked is what is sent.
            if (!appendFilePart(*path)) return refuse(part.key);
        } else {
            appendPostData(std::get<Data>(part.data));
        }
        if (i + 1 < fileData_.size()) appendPostString(separator);
    }
    appendPostString("\r\n--" + boundary + "--\r\n");
}

bool FormDataRequest::appendFilePart(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    BoundaryScanner scanner;
    Data chunk(kFileChunkSize);
    while (in) {
        // The last read usually comes up short and ends the loop, but gcount still tells how much
        // arrived: a file of 300000 bytes gives 262144 and then 37856.
        in.read(reinterpret_cast<char*>(chunk.data()), static_cast<std::streamsize>(chunk.size()));
        const auto n = static_cast<std::size_t>(in.gcount());
        if (n == 0) break;
        // Checked before this chunk is appended. Earlier chunks are already in the body, so the
        // caller must fail the request on false.
        if (scanner.feed(chunk.data(), n)) return false;
        // appendPostData writes the whole vector, so stale bytes past the short read are cut off.
        if (n < chunk.size()) chunk.resize(n);
        appendPostData(chunk);
    }
    return true;
}

void FormDataRequest::appendPostString(const std::string& text) {
    auto bytes = foundation::dataFromString(text, stringEncoding_, true);
    // Text that cannot be converted to the form's encoding is written in the default one rather
    // than dropped.
    appendPostData(bytes ? *bytes : foundation::dataFromString(text));
}

std::string FormDataRequest::encodeURL(const std::string& text) const {
    auto bytes = foundation::dataFromString(text, stringEncoding_);
    if (!bytes) return "";
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // Room for the worst case, where each byte becomes three characters.
    out.reserve(bytes->size() * 3);
    for (unsigned char c : *bytes) {
        bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_';
        if (keep) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            // The high four bits come first: the UTF-8 bytes C3 A9 become "%C3%A9", and a blank
            // becomes "%20", not "+".
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

} // namespace quillan::net
