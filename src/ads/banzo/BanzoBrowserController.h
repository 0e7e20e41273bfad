#pragma once
// Main thread only.
// The SDK's small in-app browser: the landing page's web view between a top bar (done, the
// page's title or a spinner) and a toolbar (back, forward, stop or reload, and an action sheet
// to open the page outside the app or mail its link).

#include "platform/ui/AlertView.h"
#include "platform/ui/Bars.h"
#include "src/ads/banzo/BanzoWebViewController.h"

#include <string>
#include <vector>

namespace quillan::banzo {

class BanzoBrowserController : public BanzoWebViewController, public ui::ActionSheetDelegate {
public:
    // The toolbar's images, fetched into the image cache before the first ad request.
    static std::vector<std::string> browserIcons();
    // The bars' height: 44 on a tablet; on a phone 30 in landscape (at most 320 high), else 44.
    static double barHeightForBounds(const ui::Rect& bounds);

    explicit BanzoBrowserController(bool transparent = false);

    std::shared_ptr<ui::Toolbar> toolbar() const { return toolbar_; }
    std::shared_ptr<ui::NavigationBar> topBar() const { return topBar_; }
    std::shared_ptr<ui::ActivityIndicatorView> topSpinner() const { return topSpinner_; }
    std::shared_ptr<ui::ActionSheet> actionSheet() const { return actionSheet_; }

    void refreshTopToolbar();
    void refreshBottomToolbar();
    void systemAction();
    void launchSafari();

    void loadViewWithBounds(const ui::Rect& bounds) override;
    void banzoWebViewDidStartLoad(ui::WebView& webView) override;
    void banzoWebViewDidFinishLoad(ui::WebView& webView) override;
    void banzoWebViewDidFailLoad(ui::WebView& webView, const foundation::Error& error) override;
    void actionSheetClickedButtonAtIndex(ui::ActionSheet& sheet, int buttonIndex) override;

private:
    std::shared_ptr<ui::BarButtonItem> imageButton(const std::string& image, const std::string& disabledImage,
                                                   bool enabled, std::function<void()> action);

    std::shared_ptr<ui::Toolbar> toolbar_;
    std::shared_ptr<ui::NavigationBar> topBar_;
    std::shared_ptr<ui::NavigationItem> topItem_;
    std::shared_ptr<ui::ActivityIndicatorView> topSpinner_;
    std::shared_ptr<ui::ActionSheet> actionSheet_;
};

} // namespace quillan::banzo
