/*
 * Builds errors around one user-info entry, the localized description, and renders them as text;
 * an error with no string there gets a sentence made from its domain and code, which the full
 * description also quotes.
 */
#include "platform/foundation/Error.h"

namespace quillan::foundation {

Error Error::withDescription(std::string domain, long long code, std::string description) {
    Dictionary info;
    info.set(kLocalizedDescriptionKey, Value(std::move(description)));
    return Error(std::move(domain), code, std::move(info));
}

std::string Error::localizedDescription() const {
    if (const std::string* text = userInfo[kLocalizedDescriptionKey].string()) return *text;
    return "The operation couldn\u2019t be completed. (" + domain + " error " + std::to_string(code) + ".)";
}

std::string Error::description() const {
    return "Error Domain=" + domain + " Code=" + std::to_string(code) + " \"" + localizedDescription() + "\"";
}

} // namespace quillan::foundation
