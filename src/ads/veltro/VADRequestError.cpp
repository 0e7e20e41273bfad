/*
 * Turns the ad code's numeric error codes into readable text and into errors of a single domain.
 * errorWithCode starts from the request's attributes and adds the text that
 * localizedStringForErrorCode picks.
 */
#include "src/ads/veltro/VADRequestError.h"

namespace quillan::veltro {

std::string VADRequestError::localizedStringForErrorCode(long long code) {
    // Stands for codes without a case of their own: 7 gives "Request Error: Invalid Veltro Ad
    // request."
    const char* text = "Invalid Veltro Ad request.";
    switch (code) {
    case 1: text = "One of kVADTextAdsClientID or kVADClickServeKeyname is required"; break;
    case 2: text = "Both kVADTextAdsCompanyName and kVADTextAdsAppName are required"; break;
    case 3: text = "An Application Apple ID is required"; break;
    case 4: text = "kVADClickServeSizeProfile value must be one of xl, l, m, s, or t"; break;
    case 5: text = "No matching ad"; break;
    case 6: text = "Ads requests while application is inactive are ignored"; break;
    default: break;
    }
    return std::string("Request Error: ") + text;
}

foundation::Error VADRequestError::errorWithCode(long long code, const foundation::Dictionary* request) {
    // A copy, so the caller's request keeps its attributes unchanged; a null request starts empty.
    foundation::Dictionary userInfo = request ? *request : foundation::Dictionary{};
    userInfo.set(foundation::kLocalizedDescriptionKey, foundation::Value(localizedStringForErrorCode(code)));
    return foundation::Error{kVADErrorDomain, code, std::move(userInfo)};
}

} // namespace quillan::veltro
