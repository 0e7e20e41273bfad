#pragma once
// Main thread only.
// The public face of the Banzo banner SDK: a host screen asks for a view with its delegate,
// places it, and from then on the SDK requests an ad, shows it, refreshes it as the ad server
// says, and reports every outcome to the delegate.

#include "platform/network/URLConnection.h"
#include "platform/ui/View.h"

#include <memory>
#include <string>

namespace quillan::ui {
class WebView;
namespace web {
class PageBudget;
}
} // namespace quillan::ui

namespace quillan::banzo {

class BanzoController;
class BanzoDelegate;

class BanzoView : public ui::View {
public:
    // "20100614".
    static std::string version();
    // A 320 × 48 bar.
    static std::shared_ptr<BanzoView> requestAdWithDelegate(std::weak_ptr<BanzoDelegate> delegate,
                                                            std::shared_ptr<network::LoadGroup> loads = nullptr);
    // A bar at exactly 320 × 48, else a view ad of the size. The first request is under way when
    // the view comes back. Its ads count in `loads` among the app's loads (see BanzoAd).
    static std::shared_ptr<BanzoView> requestAdOfSize(ui::Size size, std::weak_ptr<BanzoDelegate> delegate,
                                                      std::shared_ptr<network::LoadGroup> loads = nullptr);

    // A new ad, only while the ad server has not set the refresh rate.
    void requestFreshAd();
    std::shared_ptr<BanzoDelegate> delegate() const;
    void setDelegate(std::weak_ptr<BanzoDelegate> delegate);
    virtual std::shared_ptr<BanzoController> controller() const { return nullptr; }
    // The web views of the slot's ads (their elements, one ad after another) take one share of the
    // main thread.
    void sharePagesWith(ui::WebView& webView);

protected:
    explicit BanzoView(const ui::Rect& frame) : ui::View(frame) {}

private:
    std::shared_ptr<ui::web::PageBudget> pagesBudget_;
};

class BanzoViewInternal : public BanzoView {
public:
    explicit BanzoViewInternal(const ui::Rect& frame) : BanzoView(frame) {}
    ~BanzoViewInternal() override;

    std::shared_ptr<BanzoController> controller() const override { return controller_; }
    void setController(std::shared_ptr<BanzoController> controller) { controller_ = std::move(controller); }

    // The controller checks the new size against the ad's before it is applied.
    void setFrame(const ui::Rect& frame) override;
    void setBounds(const ui::Rect& bounds) override;
    void layoutSubviews() override;

private:
    std::shared_ptr<BanzoController> controller_;
};

} // namespace quillan::banzo
