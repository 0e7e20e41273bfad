#pragma once
// Main thread only.
// The Veltro ads code's own message centre: an ad page sends messages by navigating to
// "gmsg:///<name>?<key>=<value>&…" URLs, posted here; the ad controller observes them. Messages
// back to the page go as calls of its receiveMessage function.

#include "platform/foundation/NotificationCenter.h"

#include <string>

namespace quillan::ui {
class WebView;
}

namespace quillan::veltro {

class VADNotificationCenter : public foundation::NotificationCenter {
public:
    static VADNotificationCenter& defaultCenter();

    // The scheme is "gmsg".
    static bool isNotificationURL(const std::string& url);
    // The message a "gmsg" URL carries: its path without the leading "/" as the name, and the
    // query's "key=value" items (values percent-unescaped) as user information. False when the
    // URL is no message.
    static bool parseNotificationURL(const std::string& url, std::string& name, foundation::Dictionary& userInfo);
    // A message carries a few values (a size, an address and its style): one of more than
    // kMaximumValues items is refused whole (parseNotificationURL is false for it), and this says
    // why ("" when it is not).
    static constexpr std::size_t kMaximumValues = 64;
    static std::string refusal(const std::string& url);

    void postNotificationFromURL(const std::string& url, const void* object);
    // The same after `delay` seconds, on the main run loop.
    void postNotificationFromURL(const std::string& url, const void* object, double delay);
    // textads.mobileads.afmanotify.receiveMessage('<name>', {'k':'v',…}) in the web view; keys and
    // values are escaped as JavaScript string contents.
    static void postJSNotification(const std::string& name, const foundation::Dictionary& userInfo,
                                   ui::WebView& webView);
    static std::string jsNotificationStatement(const std::string& name, const foundation::Dictionary& userInfo);
};

} // namespace quillan::veltro
