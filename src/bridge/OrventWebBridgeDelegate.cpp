#include "src/bridge/OrventWebBridgeDelegate.h"

#include "platform/foundation/Bundle.h"
#include "platform/foundation/Text.h"
#include "platform/ui/AlertView.h"
#include "platform/ui/Media.h"
#include "src/screens/URLExtension.h"

namespace quillan::bridge {

void OrventWebBridgeDelegate::applicationDidFinishLaunching(ui::Application& application) {
    WebBridgeDelegate::applicationDidFinishLaunching(application);
    // Both members are used unchecked, so the base launch above has to run first and leave them
    // set.
    viewController_->view()->removeFromSuperview();
    window_->setHidden(true);
}

bool OrventWebBridgeDelegate::webViewShouldStartLoadWithRequest(ui::WebView& webView, const ui::WebRequest& request,
                                                                ui::WebViewNavigationType) {
    if (request.url.find("browser://") != std::string::npos) {
        ui::Application::sharedApplication().openURL(foundation::replacingOccurrences(request.url, "browser://", "http://"));
        return false;
    }
    const std::string scheme = request.scheme();
    if (scheme == "mailto") {
        if (!ui::MailComposeViewController::canSendMail()) {
            ui::AlertView::create(foundation::localizedString("Failed!", "Failed!"),
                                  foundation::localizedString("Failed to open mail composer.", "Failed to open mail composer."),
                                  {}, foundation::localizedString("OK", "OK"))
                ->show();
        } else if (viewController_->modalViewController()) {
            // One composer at a time, however often a page asks.
            webView.logAboutPage("the mail composer for " + request.url + " is not shown: another screen is shown already");
        } else {
            auto composer = screens::URLExtension::composerWithInfoFromUrl(
                request.url, std::static_pointer_cast<ui::MailComposeViewControllerDelegate>(viewController_));
            viewController_->presentModalViewController(composer, true);
        }
        // All three mailto outcomes end here: the web view keeps its page and never tries to load
        // the link itself.
        return false;
    }
    if (isGapURL(request.url) || scheme == "file") return bridgeShouldStartLoad(webView, request);
    return true;
}

} // namespace quillan::bridge
