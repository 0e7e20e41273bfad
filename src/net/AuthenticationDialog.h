#pragma once
// The form that asks the user for a server's or a proxy's credentials on behalf of waiting
// requests. One dialog is on screen at a time; requests that need the same credentials are
// answered together.

#include "src/net/HTTPRequest.h"

namespace quillan::net {

class AuthenticationDialog {
public:
    // Main thread only.
    static void presentAuthenticationDialogForRequest(const HTTPRequestPtr& request);
};

} // namespace quillan::net
