#pragma once
// What the host application may hear from the ad side of the SDK: whether the report reply
// brought ads, and when a canvas opens or closes. Every message is optional (empty by default)
// and arrives on the main thread.

#include <string>

namespace quillan::kestrel {

class KestrelAdDelegate {
public:
    virtual ~KestrelAdDelegate() = default;
    // The reply was parsed into the ad records.
    virtual void dataAvailable() {}
    // No usable reply (none, empty, refused, or the server's error chunk).
    virtual void dataUnavailable() {}
    // A canvas is about to show in its own window, for the hook named.
    virtual void canvasWillDisplay(const std::string& /*hook*/) {}
    virtual void canvasWillClose() {}
};

} // namespace quillan::kestrel
