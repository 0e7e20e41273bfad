#pragma once
// What the request's own source files share: the error helpers and the errors every request
// uses. Not for use outside src/net.

#include "src/net/HTTPRequest.h"

#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Text.h"

#include <algorithm>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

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


// The origin credentials belong to: scheme, host and effective port.
inline std::optional<std::tuple<std::string, std::string, int>> originOf(const std::optional<foundation::URL>& url) {
    if (!url) return std::nullopt;
    std::string scheme = foundation::asciiLowercase(url->scheme());
    int port = url->port().value_or(scheme == "https" ? 443 : scheme == "http" ? 80 : 0);
    return std::make_tuple(scheme, foundation::asciiLowercase(url->host()), port);
}

inline const std::string* headerValue(const Dictionary& headers, std::string_view name) {
    for (const auto& [key, value] : headers)
        if (foundation::asciiEqualsIgnoringCase(key, name)) return value.string();
    return nullptr;
}

// Removes the header whatever the case its name was set in.
inline void removeHeader(Dictionary& headers, std::string_view name) {
    std::vector<std::string> found;
    for (const auto& [key, value] : headers)
        if (foundation::asciiEqualsIgnoringCase(key, name)) found.push_back(key);
    for (const auto& key : found) headers.remove(key);
}

// What a download of `compressedSize` bytes may inflate to: past the in-memory limit only as far
// as 100 times its size (ordinary data stays far below; a decompression bomb does not).
inline unsigned long long inflationAllowance(unsigned long long compressedSize) {
    constexpr unsigned long long kMaxInflationRatio = 100;
    const unsigned long long scaled =
        compressedSize > ~0ull / kMaxInflationRatio ? ~0ull : compressedSize * kMaxInflationRatio;
    return std::max<unsigned long long>(HTTPRequest::maxInMemoryBodySize(), scaled);
}

// The one thread every asynchronous request runs on: whether the caller is on it, and queueing a
// call on its loop in a mode (starting the thread when none runs).
bool isNetworkThread();
void performOnNetworkThread(std::function<void()> fn, std::string_view mode = foundation::kRunLoopCommonModes);

// Hands a callback to the main thread (runs it at once when called there). Calls from other
// threads keep their order and reach the main loop together: one hand-off per turn of the main
// loop, however many requests report meanwhile.
void deliverOnMain(std::function<void()> fn);

// A queue's request starts on the network thread, where it runs: the queue hands it there
// directly rather than through a worker thread that would only hand it on.
bool isRequest(const foundation::Operation& operation);

} // namespace quillan::net::detail
