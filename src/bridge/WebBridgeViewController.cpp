#include "src/bridge/WebBridgeViewController.h"

#include "platform/foundation/FileManager.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/URL.h"

namespace quillan::bridge {

double orientationAngle(int orientation) {
    switch (orientation) {
    case ui::kInterfaceOrientationPortraitUpsideDown: return 180;
    case ui::kInterfaceOrientationLandscapeRight: return -90;
    case ui::kInterfaceOrientationLandscapeLeft: return 90;
    default: return 0;
    }
}

void WebBridgeViewController::viewWillAppear(bool animated) {
    MasterController::viewWillAppear(animated);
    if (auto navigation = navigationController()) navigation->setNavigationBarHidden(true, animated);
}

void WebBridgeViewController::viewWillDisappear(bool animated) {
    MasterController::viewWillDisappear(animated);
    if (auto navigation = navigationController()) navigation->setNavigationBarHidden(false, animated);
}

void WebBridgeViewController::willRotateToInterfaceOrientation(int orientation, double duration) {
    MasterController::willRotateToInterfaceOrientation(orientation, duration);
    if (auto web = webView())
        web->stringByEvaluatingJavaScriptFromString(
            foundation::stringWithFormat("navigator.orientation.setOrientation(%f);", orientationAngle(orientation)));
}

void WebBridgeViewController::mailComposeControllerDidFinishWithResult(ui::MailComposeViewController&,
                                                                       ui::MailComposeResult, const foundation::Error*) {
    becomeFirstResponder();
    dismissModalViewControllerAnimated(true);
}

std::string WebBridgeViewController::describeController() const {
    std::string out = MasterController::describeController();
    auto web = webView();
    if (!web) return out;
    std::string page = web->request().url;
    if (auto url = foundation::URL::parse(page); url && url->isFileURL()) {
        std::string path = url->path();
        std::string bundle = foundation::bundleDirectory();
        if (path.size() > bundle.size() && path.compare(0, bundle.size(), bundle) == 0 && path[bundle.size()] == '/')
            page = path.substr(bundle.size() + 1);
    }
    if (!page.empty()) out += " page=" + ui::treeQuote(page, 200);
    std::string title = web->pageTitle();
    if (!title.empty()) out += " pageTitle=" + ui::treeQuote(title);
    if (injectedDeviceInfo_) out += injectedSettings_ ? " injected=[DeviceInfo, Settings]" : " injected=[DeviceInfo]";
    return out;
}

} // namespace quillan::bridge
