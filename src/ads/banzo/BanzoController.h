#pragma once
// Main thread only.
// Keeps one banner alive: the first request, the refresh at the rate the ad server dictates
// (at least 12 s apart, none while the app is inactive), the flip to a new ad, the size guard,
// and clicks.

#include "platform/foundation/Date.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Value.h"
#include "platform/network/URLConnection.h"
#include "platform/ui/Geometry.h"
#include "src/ads/banzo/BanzoDelegate.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillan::ui {
class View;
}

namespace quillan::banzo {

class BanzoAd;
class BanzoDelegateWrapper;
class BanzoSearchViewController;
class BanzoSingleAdView;
class BanzoView;

class BanzoController : public BanzoAdDelegate, public std::enable_shared_from_this<BanzoController> {
public:
    // Refresh requests closer together than this are ignored.
    static constexpr double kMinimumRequestInterval = 12;
    // The tag of the ad's view inside the banner (an outgoing one carries 0).
    static constexpr int kAdViewTag = 1;

    // initWithDelegate:view:
    static std::shared_ptr<BanzoController> create(std::weak_ptr<BanzoDelegate> delegate,
                                                   std::weak_ptr<BanzoView> view);
    ~BanzoController() override;

    // The group the banner's ads count in among the app's loads (see BanzoAd).
    void setLoadGroup(std::shared_ptr<network::LoadGroup> loads) { loads_ = std::move(loads); }
    void startFirstAdRequest();
    void requestFreshAd();
    void setupRefresh();
    void cancelRefreshes();
    bool hasServerSuppliedRefreshRate() const;
    void acceptRequests();
    // While a take-over opened from this banner is up, becoming active restarts no refresh (its
    // dismissal does): a refresh would free the clicked ad and with it the take-over's notices.
    void setTakeOverUp(bool up) { takeOverUp_ = up; }
    bool takeOverUp() const { return takeOverUp_; }
    void ignoreRequests();
    // Hides the banner when the rectangle about to be applied is smaller than the ad.
    void checkNewBounds(const ui::Rect& rect);
    void centerSubview();
    std::shared_ptr<BanzoAd> newAdWithInitiatedAdRequest();
    std::shared_ptr<ui::View> newSingleAdViewWithAd(const std::shared_ptr<BanzoAd>& ad);
    void click(const std::shared_ptr<BanzoSingleAdView>& view) { click(view, std::nullopt); }
    void click(const std::shared_ptr<BanzoSingleAdView>& view, const std::optional<foundation::Dictionary>& data);
    void restoreAdAfterClickAnimationIfPossibleForAd(const std::shared_ptr<BanzoAd>& ad);

    // BanzoAdDelegate.
    ui::Size adSize() const override;
    void adDidFailToLoad(const std::shared_ptr<BanzoAd>& ad) override;
    void adDidLoad(const std::shared_ptr<BanzoAd>& ad) override;
    void clickDidSucceed(const std::shared_ptr<BanzoAd>& ad,
                         const std::optional<foundation::Dictionary>& response) override;
    void clickDidFail(const std::shared_ptr<BanzoAd>& ad) override;
    void displaySearchWithAd(const std::shared_ptr<BanzoAd>& ad, const std::string& placeholderText,
                             const std::string& webpageURL) override;

    std::shared_ptr<BanzoView> view() const { return view_.lock(); }
    bool viewIs(const BanzoView* view) const { return viewPointer_ == view; }
    // Detaching the view also detaches it from the wrapper.
    void setView(std::weak_ptr<BanzoView> view);
    std::shared_ptr<BanzoDelegateWrapper> pubDelegate() const { return pubDelegate_; }
    std::shared_ptr<BanzoDelegate> delegate() const;
    void setDelegate(std::weak_ptr<BanzoDelegate> delegate);
    int format() const { return format_; }
    void setFormat(int format) { format_ = format; }
    double refreshInterval() const { return refreshInterval_; }
    std::shared_ptr<BanzoAd> currentlyDisplayedAd() const { return currentlyDisplayedAd_; }
    std::shared_ptr<BanzoAd> loadingAd() const { return loadingAd_; }
    // Why the last ad that failed to load failed, in words ("" before one has).
    const std::string& lastFailureReason() const { return lastFailureReason_; }
    bool acceptingRequests() const { return acceptingRequests_; }
    std::shared_ptr<BanzoSearchViewController> searchController() const { return searchController_; }
    // When the next refresh is due (tests); none when none is scheduled.
    std::optional<foundation::Date> nextRefreshDate() const;

    BanzoController() = default;

private:
    void init(std::weak_ptr<BanzoDelegate> delegate, std::weak_ptr<BanzoView> view);
    void flipToView(const std::shared_ptr<BanzoView>& banner, const std::shared_ptr<ui::View>& newView);

    std::weak_ptr<BanzoView> view_;
    const BanzoView* viewPointer_ = nullptr;
    std::shared_ptr<BanzoDelegateWrapper> pubDelegate_;
    std::shared_ptr<network::LoadGroup> loads_;
    std::shared_ptr<BanzoAd> currentlyDisplayedAd_;
    std::string lastFailureReason_;
    std::shared_ptr<BanzoAd> loadingAd_;
    bool acceptingRequests_ = true;
    bool takeOverUp_ = false;
    std::shared_ptr<BanzoSearchViewController> searchController_;
    std::optional<foundation::Date> lastRequestForFreshAd_;
    double refreshInterval_ = 0;
    int format_ = 0;
    // The delayed refreshes aimed at this controller.
    std::vector<std::shared_ptr<foundation::Timer>> refreshes_;
};

} // namespace quillan::banzo
