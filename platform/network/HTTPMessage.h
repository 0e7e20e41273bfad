#pragma once
// The HTTP message of the platform: a request (method, URL, version, headers, body) to hand to a
// read stream, or the response a read stream fills in from the status line and header lines it
// receives. Header names compare case-insensitively; a response's names are canonical
// ("content-type" becomes "Content-Type", "ETag" becomes "Etag"), and repeated fields are joined
// with ", " as the platform does.

#include "platform/foundation/Value.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillan::network {

inline constexpr const char* kHTTPVersion1_0 = "HTTP/1.0";
inline constexpr const char* kHTTPVersion1_1 = "HTTP/1.1";

// "content-type" → "Content-Type": each dash-separated word capitalised, the rest lower case.
std::string canonicalHeaderName(std::string_view name);
// What may go on the wire as one header line: a name that is a single token, and a value with no
// carriage return, line feed or NUL (any of them would end the line early and let the rest be
// read as another header, or as another request).
bool isValidHeaderFieldName(std::string_view name);
bool isValidHeaderFieldValue(std::string_view value);

class HTTPMessage {
public:
    // A request; nullptr when the method is empty or the URL is not an absolute http(s) URL
    // with a host.
    static std::shared_ptr<HTTPMessage> createRequest(std::string method, std::string url,
                                                      std::string httpVersion = kHTTPVersion1_1);
    // An empty response that header lines are appended to.
    static std::shared_ptr<HTTPMessage> createEmptyResponse();

    bool isRequest() const { return isRequest_; }
    const std::string& requestMethod() const { return method_; }
    const std::string& requestURL() const { return url_; }
    const std::string& httpVersion() const { return version_; }

    // Sets a field, replacing an earlier one of the same name; nullopt removes it.
    void setHeaderFieldValue(std::string_view name, std::optional<std::string> value);
    std::optional<std::string> headerFieldValue(std::string_view name) const;
    // Every field, repeated names joined with ", ".
    foundation::Dictionary allHeaderFields() const;
    const std::vector<std::pair<std::string, std::string>>& headerFieldList() const { return fields_; }
    // Room for `count` fields, for a caller about to set that many.
    void reserveHeaderFields(std::size_t count) { fields_.reserve(count); }

    void setBody(foundation::Data body) { body_ = std::move(body); }
    const foundation::Data& body() const { return body_; }

    // Response side.
    int responseStatusCode() const { return statusCode_; }
    // The whole status line, e.g. "HTTP/1.1 200 OK".
    const std::string& responseStatusLine() const { return statusLine_; }
    // The blank line ending the header block has been seen.
    bool isHeaderComplete() const { return headerComplete_; }
    // Feeds one line of a response head (without or with its CR LF). A status line starts the
    // message over (informational 1xx responses are dropped this way). Returns false when the
    // line is malformed; the message then stays incomplete.
    bool appendResponseHeaderLine(std::string_view line);
    // Parses a whole header block ("HTTP/1.1 200 OK\r\nA: b\r\n\r\n"); nullptr if malformed or
    // incomplete.
    static std::shared_ptr<HTTPMessage> responseFromHeaderBlock(std::string_view block);

private:
    HTTPMessage() = default;

    bool isRequest_ = false;
    std::string method_, url_, version_;
    std::vector<std::pair<std::string, std::string>> fields_;
    foundation::Data body_;
    int statusCode_ = 0;
    std::string statusLine_;
    bool headerComplete_ = false;
    bool sawStatusLine_ = false;
    bool malformed_ = false;
};

} // namespace quillan::network
