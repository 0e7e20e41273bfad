#include "src/net/AuthenticationDialog.h"

namespace quillan::net {

void AuthenticationDialog::presentAuthenticationDialogForRequest(const HTTPRequestPtr& request) {
    // Until the form exists nobody can answer: give up at once rather than leave it waiting.
    if (request) request->cancelAuthentication();
}

} // namespace quillan::net
