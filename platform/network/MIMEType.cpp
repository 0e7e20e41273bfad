/*
 * Looks up a media type by file extension and turns script bytes into text. The lookup uses a
 * table built once, on first use, and then only read. The decoding is separate and goes from the
 * strongest evidence to the weakest: the declared charset, a byte order mark, valid UTF-8, then
 * Latin-1.
 */
#include "platform/network/MIMEType.h"

#include "platform/foundation/Text.h"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

namespace quillan::network {

namespace {
const std::map<std::string, std::string>& table() {
    static std::map<std::string, std::string> types = [] {
        std::map<std::string, std::string> t = {
            {"png", "image/png"},         {"jpg", "image/jpeg"},      {"jpeg", "image/jpeg"},
            {"gif", "image/gif"},         {"html", "text/html"},      {"htm", "text/html"},
            {"txt", "text/plain"},        {"css", "text/css"},        {"js", "text/javascript"},
            {"json", "application/json"}, {"xml", "application/xml"}, {"pdf", "application/pdf"},
            {"zip", "application/zip"},   {"mp3", "audio/mpeg"},      {"mp4", "video/mp4"},
            {"mov", "video/quicktime"},   {"plist", "application/x-plist"}, {"gz", "application/gzip"},
        };
        // Entries read here replace built-in ones with the same extension. If the file can't be
        // opened, the loop ends at once and the built-in ones stand.
        std::ifstream in("/etc/mime.types");
        std::string line;
        while (std::getline(in, line)) {
            if (line.empty() || line[0] == '#') continue;
            std::istringstream words(line);
            std::string type, ext;
            if (!(words >> type)) continue;
            while (words >> ext) t[ext] = type;
        }
        return t;
    }();
    return types;
}
} // namespace

std::optional<std::string> mimeTypeForExtension(const std::string& extension) {
    const std::string ext = foundation::asciiLowercase(extension);
    // The extension comes without its dot: "PNG" finds image/png, ".png" finds nothing.
    if (ext.empty()) return std::nullopt;
    const auto& t = table();
    auto it = t.find(ext);
    if (it == t.end()) return std::nullopt;
    return it->second;
}

std::string scriptTextFromBytes(const std::string& bytes, const std::string& contentType) {
    using namespace foundation;
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    const std::string type = lowercaseString(contentType);
    if (auto at = type.find("charset="); at != std::string::npos) {
        std::string name = type.substr(at + 8);
        // For `text/javascript; charset="utf-8"; x` this cuts at the second semicolon, and the
        // next line strips the quotes, leaving utf-8.
        name = name.substr(0, name.find_first_of("; \t"));
        if (name.size() >= 2 && (name.front() == '"' || name.front() == '\'')) name = name.substr(1, name.size() - 2);
        // An unknown charset or a failed conversion falls through to the checks below.
        if (StringEncoding e = stringEncodingOfIANACharsetName(name); e != kInvalidStringEncoding)
            if (auto text = stringFromBytes(data, bytes.size(), e)) return *text;
    }
    // Must precede the plain UTF-8 check, which would accept these three bytes and leave the mark
    // in the text.
    if (bytes.size() >= 3 && std::memcmp(data, "\xEF\xBB\xBF", 3) == 0) {
        if (auto text = stringFromBytes(data + 3, bytes.size() - 3, kUTF8StringEncoding)) return *text;
    }
    if (bytes.size() >= 2 && data[0] == 0xFF && data[1] == 0xFE)
        if (auto text = stringFromBytes(data + 2, bytes.size() - 2, kUTF16LittleEndianStringEncoding)) return *text;
    if (bytes.size() >= 2 && data[0] == 0xFE && data[1] == 0xFF)
        if (auto text = stringFromBytes(data + 2, bytes.size() - 2, kUTF16BigEndianStringEncoding)) return *text;
    if (isValidUTF8(bytes)) return bytes;
    // Reached for bytes such as a lone 0xE9, which is not valid UTF-8 but is é in Latin-1.
    if (auto text = stringFromBytes(data, bytes.size(), kISOLatin1StringEncoding)) return *text;
    return bytes;
}

} // namespace quillan::network
