#pragma once
// The errors the Veltro ads code makes itself: invalid requests (1-4), no matching ad (5), a
// request while the app is inactive (6), a download that failed without an error (7); and, code
// 8, a message a redirect carried. Any thread.

#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"

#include <string>

namespace quillan::veltro {

inline constexpr const char* kVADErrorDomain = "example.veltro.ads";
// Made by the callbacks bridge for a page's "loadFailed" and "showFailed".
inline constexpr const char* kVADCallbackErrorDomain = "VADError";

enum VADRequestErrorCode : long long {
    kVADErrorNoClientOrKeyname = 1,
    kVADErrorMissingNames = 2,
    kVADErrorMissingApplicationID = 3,
    kVADErrorBadSizeProfile = 4,
    kVADErrorNoMatchingAd = 5,
    kVADErrorInactive = 6,
    kVADErrorInvalidRequest = 7,
    kVADErrorRedirectMessage = 8,
};

class VADRequestError {
public:
    // User information: the request's attributes (when given) and the localised description.
    static foundation::Error errorWithCode(long long code, const foundation::Dictionary* request = nullptr);
    // "Request Error: " and the code's text.
    static std::string localizedStringForErrorCode(long long code);
};

} // namespace quillan::veltro
