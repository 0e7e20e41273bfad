#pragma once
// A request that posts an HTML-style form: named text values and named file or data parts,
// turned into a URL-encoded or multipart body just before the request is sent.

#include "src/net/HTTPRequest.h"

#include <variant>

namespace quillan::net {

class FormDataRequest;
using FormDataRequestPtr = std::shared_ptr<FormDataRequest>;

inline constexpr const char* kFormDataBoundary = "0xKhTmLbOuNdArY";

enum PostFormat : int { MultipartFormDataPostFormat = 0, URLEncodedPostFormat = 1 };

class FormDataRequest : public HTTPRequest {
public:
    struct PostValue {
        std::string key;
        std::string value;
    };
    // A file part: a path to copy from, or the bytes themselves.
    struct FilePart {
        std::string key;
        std::variant<std::string, foundation::Data> data;
        std::string contentType;
        std::string fileName;
    };

    explicit FormDataRequest(std::optional<foundation::URL> url);
    static FormDataRequestPtr requestWithURL(std::optional<foundation::URL> url);
    static FormDataRequestPtr requestWithURL(std::string_view url);

    // A value's text is its description: text as is, numbers in decimal.
    void addPostValue(const foundation::Value& value, const std::string& key);
    void setPostValue(const foundation::Value& value, const std::string& key);
    void addFile(const std::string& path, const std::string& key);
    void addFile(const std::string& path, const std::string& fileName, const std::string& contentType,
                 const std::string& key);
    void setFile(const std::string& path, const std::string& key);
    void setFile(const std::string& path, const std::string& fileName, const std::string& contentType,
                 const std::string& key);
    void addData(const foundation::Data& data, const std::string& key);
    void addData(const foundation::Data& data, const std::string& fileName, const std::string& contentType,
                 const std::string& key);
    void setData(const foundation::Data& data, const std::string& key);
    void setData(const foundation::Data& data, const std::string& fileName, const std::string& contentType,
                 const std::string& key);

    const std::vector<PostValue>& postData() const { return postData_; }
    const std::vector<FilePart>& fileData() const { return fileData_; }
    int postFormat() const { return postFormat_; }
    void setPostFormat(int format) { postFormat_ = format; }
    foundation::StringEncoding stringEncoding() const { return stringEncoding_; }
    void setStringEncoding(foundation::StringEncoding encoding) { stringEncoding_ = encoding; }

    HTTPRequestPtr copy() const override;

    // Percent-escapes everything but letters, digits, '-', '.' and '_', in the request's
    // encoding; "" when the text cannot be converted.
    std::string encodeURL(const std::string& text) const;

protected:
    HTTPRequestPtr newRequestOfSameClass(const std::optional<foundation::URL>& url) const override;
    void buildPostBody() override;

private:
    void buildURLEncodedPostBody();
    void buildMultipartFormDataPostBody();
    void appendPostString(const std::string& text);
    // Copies the file into the body a chunk at a time; false (and the form is refused) when it
    // holds the boundary line.
    bool appendFilePart(const std::string& path);
    bool hasPostData() const { return hasPostData_; }

    std::vector<PostValue> postData_;
    std::vector<FilePart> fileData_;
    bool hasPostData_ = false; // either list was ever touched
    int postFormat_ = URLEncodedPostFormat;
    foundation::StringEncoding stringEncoding_ = foundation::kUTF8StringEncoding;
};

} // namespace quillan::net
