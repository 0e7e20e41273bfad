// How a request answers a server's or a proxy's challenge, and the credentials it sends before
// any challenge.

#include "src/net/AuthenticationDialog.h"
#include "src/net/HTTPRequestInternal.h"

namespace quillan::net {

using namespace detail;

void HTTPRequest::applyAuthorizationHeader() {
    if (!shouldPresentCredentialsBeforeChallenge_) return;
    // Credentials belong to the server the caller addressed: after a redirect to another
    // scheme, host or port nothing is sent up front.
    if (originalURL_ && originOf(originalURL_) != originOf(url_)) return;
    if (!username_.empty() && !password_.empty() && domain_.empty())
        addBasicAuthenticationHeader(username_, password_);
}

void HTTPRequest::attemptToApplyCredentialsAndResume() {
    // Nobody can supply credentials yet: the challenge ends the request.
    cancelLoad();
    failWithError(authenticationError());
}

void HTTPRequest::retryUsingSuppliedCredentials() { attemptToApplyCredentialsAndResume(); }

void HTTPRequest::cancelAuthentication() {
    cancelLoad();
    failWithError(authenticationError());
}

} // namespace quillan::net
