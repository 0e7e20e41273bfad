#pragma once
// What the request's own source files share: the error helpers and the errors every request
// uses. Not for use outside src/net.

#include "src/net/HTTPRequest.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <tuple>

namespace quillan::net::detail {

using foundation::Dictionary;
using foundation::Error;

inline Error makeError(int code, const std::string& text) {
    return Error::withDescription(kHTTPRequestErrorDomain, code, text);
}

inline Error makeErrorWithUnderlying(int code, const std::string& text, const Error& underlying) {
    Dictionary info{{foundation::kLocalizedDescriptionKey, text}};
    Dictionary under{{"domain", underlying.domain},
                     {"code", underlying.code},
                     {foundation::kLocalizedDescriptionKey, underlying.localizedDescription()}};
    info.set(foundation::kUnderlyingErrorKey, under);
    return Error(kHTTPRequestErrorDomain, code, info);
}

// The errors every request shares.
inline const Error& requestTimedOutError() {
    static const Error e = makeError(kRequestTimedOutErrorType, "The request timed out");
    return e;
}
inline const Error& authenticationError() {
    static const Error e = makeError(kAuthenticationErrorType, "Authentication needed");
    return e;
}
inline const Error& requestCancelledError() {
    static const Error e = makeError(kRequestCancelledErrorType, "The request was cancelled");
    return e;
}
inline const Error& unableToCreateRequestError() {
    static const Error e = makeError(kUnableToCreateRequestErrorType, "Unable to create request (bad url?)");
    return e;
}
inline const Error& tooMuchRedirectionError() {
    static const Error e =
        makeError(kTooMuchRedirectionErrorType, "The request failed because it redirected too many times");
    return e;
}


inline std::string lowerCase(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The origin credentials belong to: scheme, host and effective port.
inline std::optional<std::tuple<std::string, std::string, int>> originOf(const std::optional<foundation::URL>& url) {
    if (!url) return std::nullopt;
    std::string scheme = lowerCase(url->scheme());
    int port = url->port().value_or(scheme == "https" ? 443 : scheme == "http" ? 80 : 0);
    return std::make_tuple(scheme, lowerCase(url->host()), port);
}

inline const std::string* headerValue(const Dictionary& headers, std::string_view name) {
    for (const auto& [key, value] : headers)
        if (network::equalsIgnoringCase(key, name)) return value.string();
    return nullptr;
}

} // namespace quillan::net::detail
