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

std::string WebBridgeViewController::pageShown() const {
    auto web = webView();
    if (!web) return "";
    std::string page = web->request().url;
    if (auto url = foundation::URL::parse(page); url && url->isFileURL()) {
        std::string path = url->path();
        std::string bundle = foundation::bundleDirectory();
        if (path.size() > bundle.size() && path.compare(0, bundle.size(), bundle) == 0 && path[bundle.size()] == '/')
            page = path.substr(bundle.size() + 1);
    }
    return page;
}

namespace {
std::string received(bool deviceInfo, bool settings) {
    if (!deviceInfo) return "";
    return settings ? "DeviceInfo, Settings" : "DeviceInfo";
}
} // namespace

std::string WebBridgeViewController::describeController() const {
    std::string out = MasterController::describeController();
    auto web = webView();
    if (!web) return out;
    if (std::string page = pageShown(); !page.empty()) out += " page=" + ui::treeQuote(page, 200);
    if (std::string title = web->pageTitle(); !title.empty()) out += " pageTitle=" + ui::treeQuote(title);
    if (injectedDeviceInfo_) out += " injected=[" + received(injectedDeviceInfo_, injectedSettings_) + "]";
    return out;
}

std::vector<std::string> WebBridgeViewController::summaryLines() const {
    auto web = webView();
    std::string page = pageShown();
    if (!web || page.empty()) return {"page: none"};
    std::vector<std::string> lines;
    std::string title = web->pageTitle();
    lines.push_back("page: " + page + (title.empty() ? "" : " (\"" + title + "\")"));
    if (injectedDeviceInfo_) lines.push_back("received: " + received(injectedDeviceInfo_, injectedSettings_));
    return lines;
}

} // namespace quillan::bridge
