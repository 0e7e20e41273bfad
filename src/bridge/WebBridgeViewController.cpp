/*
 * Ties the hosted page to its screen: load counting and the navigation bar follow the screen's
 * visibility, rotations go to the page as a script call, and the page's state comes back as text.
 * The web view is held weakly, so each method that reads it takes a share through webView() and
 * copes with none. setLoadFailure records what loadOutcome later reports, while describeController
 * and summaryLines read the web view anew on every call.
 */
#include "src/bridge/WebBridgeViewController.h"

#include "platform/foundation/FileManager.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/URL.h"
#include "platform/ui/Bars.h"

namespace quillan::bridge {

// Upright portrait and any value not listed give 0. The angle reaches the page through %f, so
// landscape right arrives as setOrientation(-90.000000).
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
    // Paired with viewWillDisappear: without the reset there, the page's loads would go on
    // counting after the screen has gone.
    loads_->setCounted(true);
    if (auto navigation = navigationController()) navigation->setNavigationBarHidden(true, animated);
}

void WebBridgeViewController::viewWillDisappear(bool animated) {
    MasterController::viewWillDisappear(animated);
    loads_->setCounted(false);
    if (auto navigation = navigationController()) navigation->setNavigationBarHidden(false, animated);
}

void WebBridgeViewController::willRotateToInterfaceOrientation(int orientation, double duration) {
    MasterController::willRotateToInterfaceOrientation(orientation, duration);
    if (auto web = webView())
        web->stringByEvaluatingJavaScriptFromString(
            foundation::stringWithFormat("navigator.orientation.setOrientation(%f);", orientationAngle(orientation)));
}

// The result and the error go unread: a mail sent, cancelled or failed closes the composer the
// same way.
void WebBridgeViewController::mailComposeControllerDidFinishWithResult(ui::MailComposeViewController&,
                                                                       ui::MailComposeResult, const foundation::Error*) {
    becomeFirstResponder();
    dismissModalViewControllerAnimated(true);
}

namespace {
// A page's address as the screen names it: bundle-relative when it is in the bundle.
std::string shownAddress(std::string page) {
    if (auto url = foundation::URL::parse(page); url && url->isFileURL()) {
        std::string path = url->path();
        std::string bundle = foundation::bundleDirectory();
        // The length test keeps the index in range, and the slash test keeps a sibling directory
        // out: with the bundle at "/a/App", "/a/App/www/x.html" becomes "www/x.html", while a page
        // under "/a/App2" keeps its full URL.
        if (path.size() > bundle.size() && path.compare(0, bundle.size(), bundle) == 0 && path[bundle.size()] == '/')
            page = path.substr(bundle.size() + 1);
    }
    return page;
}
} // namespace

std::string WebBridgeViewController::pageShown() const {
    auto web = webView();
    return web ? shownAddress(web->request().url) : "";
}

void WebBridgeViewController::setLoadFailure(const std::string& url, const std::string& reason, bool pageBeforeStays) {
    // An empty URL stays empty, which loadOutcome words as "a page". It is an empty reason, not an
    // empty URL, that means no failure.
    failedLoad_ = url.empty() ? url : shownAddress(url);
    loadFailure_ = reason;
    pageBeforeStays_ = pageBeforeStays;
}

screens::LoadOutcome WebBridgeViewController::loadOutcome() const {
    auto web = webView();
    // A recorded failure is reported ahead of a stopped page. The note about the page before needs
    // both the flag and a page that can still be named.
    if (!loadFailure_.empty())
        return screens::LoadOutcome::failed(failedLoad_.empty() ? std::string("a page") : failedLoad_,
                                   loadFailure_ + (pageBeforeStays_ && !pageShown().empty() ? " (the page before it stays)" : ""));
    if (web && web->isPageStopped())
        return screens::LoadOutcome::failed("", "the page was stopped: " + web->pageStopReason() + " (" + pageShown() + ")", "");
    return screens::LoadOutcome::loaded();
}

namespace {
// %g drops trailing zeros: 44.0 gives "44" and 44.5 gives "44.5".
std::string points(double value) { return foundation::stringWithFormat("%g", value); }

// A native bar a page put beside its web view: its items and its height.
std::string barLine(const ui::View& view) {
    std::string items;
    auto add = [&items](const std::string& text) { items += (items.empty() ? "" : ", ") + text; };
    if (auto* toolbar = dynamic_cast<const ui::Toolbar*>(&view)) {
        for (const auto& item : toolbar->items())
            if (item->systemItem() != ui::BarButtonSystemItem::FlexibleSpace) add(item->displayName());
        std::string style = toolbar->barStyle() == ui::BarStyle::Default ? "" : ", style " + std::to_string(static_cast<int>(toolbar->barStyle()));
        return "toolbar: [" + items + "], " + points(view.frame().size.height) + " points high" + style;
    }
    if (auto* tabBar = dynamic_cast<const ui::TabBar*>(&view)) {
        auto selected = tabBar->selectedItem();
        // The star goes between title and badge, so a selected item with badge 3 ends in *(3).
        for (const auto& item : tabBar->items())
            add(ui::treeQuote(item->title()) + (item == selected ? "*" : "") +
                (item->badgeValue().empty() ? "" : "(" + item->badgeValue() + ")"));
        return "tab bar: [" + items + "], " + points(view.frame().size.height) + " points high";
    }
    // The empty string tells summaryLines that the view is no bar and gets no line.
    return "";
}

std::string received(bool deviceInfo, bool settings) {
    // Settings are named only together with the device facts; alone they yield "".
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
    // What the page shows, as its own scripts left it.
    if (std::string text = web->pageText(); !text.empty()) lines.push_back("text: " + text);
    // Bars the page put around the web view, and the room they leave it.
    std::size_t before = lines.size();
    // The web view is itself among these subviews and barLine passes over it. Bars nested deeper
    // are not looked for.
    if (auto parent = web->superview())
        for (const auto& view : parent->subviews())
            if (!view->isHidden())
                if (std::string line = barLine(*view); !line.empty()) lines.push_back(line);
    // The count grows only when a bar was listed; otherwise the web view's frame is left out.
    if (lines.size() > before) {
        const ui::Rect frame = web->frame();
        lines.push_back("web view: " + points(frame.size.width) + " x " + points(frame.size.height) + " at (" +
                        points(frame.origin.x) + ", " + points(frame.origin.y) + ")");
    }
    return lines;
}

} // namespace quillan::bridge
