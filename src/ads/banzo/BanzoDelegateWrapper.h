#pragma once
// Any thread (notices are delivered on the main thread).
// Stands between the SDK and the host's BanzoDelegate: asks the host only what it implements,
// supplies the defaults, honours the older method forms with a warning, and delivers every
// notice on the main thread. Every part of the SDK talks to the host through this object.

#include "platform/foundation/Value.h"
#include "platform/ui/Color.h"
#include "src/ads/banzo/BanzoDelegate.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillan::banzo {

class BanzoFlexAd;

class BanzoDelegateWrapper : public std::enable_shared_from_this<BanzoDelegateWrapper> {
public:
    static std::shared_ptr<BanzoDelegateWrapper> create(std::weak_ptr<BanzoDelegate> delegate,
                                                        std::weak_ptr<BanzoView> adView);

    std::shared_ptr<BanzoDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(std::weak_ptr<BanzoDelegate> delegate) { delegate_ = std::move(delegate); }
    std::shared_ptr<BanzoView> adView() const { return adView_.lock(); }
    void setAdView(std::weak_ptr<BanzoView> adView) { adView_ = std::move(adView); }

    // Notices: to the host when it implements them, on the main thread (a call from another
    // thread waits for it).
    void didReceiveAd();
    void didReceiveRefreshedAd();
    void didFailToReceiveAd();
    void didFailToReceiveRefreshedAd();
    // Modal notices: first to the flex ad on show, then to the host (the older form, with its
    // warning, when it lacks the newer).
    void willPresentFullScreenModal();
    void didPresentFullScreenModal();
    void willDismissFullScreenModal();
    void didDismissFullScreenModal();
    void applicationWillTerminate();

    // Queries. Text a host does not supply is none.
    std::string publisherId();
    std::shared_ptr<ui::ViewController> currentViewController();
    ui::Color adBackgroundColor();
    ui::Color primaryTextColor();
    ui::Color secondaryTextColor();
    std::vector<std::string> testDevices();
    std::optional<std::string> testAdAction();
    std::optional<std::string> keywords();
    std::optional<std::string> searchString();
    std::optional<std::string> gender();
    std::optional<std::string> postalCode();
    std::optional<std::string> areaCode();
    // "yyyyMMdd" in the local time zone.
    std::optional<std::string> dateOfBirthString();
    // "%f,%f" of latitude and longitude, only when either is further than 0.001 from 0.
    std::optional<std::string> locationString();
    // Seconds since 1970, "%f".
    std::optional<std::string> locationTimestampString();
    // "d[coord]", "d[coord_timestamp]", "d[pc]", "d[ac]", "d[gender]", "d[dob]": those present.
    foundation::Dictionary userDemographicInfo();
    // The host's endpoint, else the ad server's "/ad_source.php".
    std::string adserverEndpoint();
    // The flex ad of the view's current ad, if any.
    std::shared_ptr<BanzoFlexAd> flexAd();

    BanzoDelegateWrapper(std::weak_ptr<BanzoDelegate> delegate, std::weak_ptr<BanzoView> adView);

private:
    bool responds(BanzoDelegateMethod method) const;
    // Runs fn with the host and the view on the main thread, waiting when called elsewhere.
    void onMainThread(const std::function<void(BanzoDelegate&, BanzoView&)>& fn);
    void modalNotice(BanzoDelegateMethod newForm, void (BanzoDelegate::*newCall)(BanzoView&),
                     BanzoDelegateMethod oldForm, void (BanzoDelegate::*oldCall)(), const char* replacement,
                     void (BanzoFlexAd::*flexCall)());

    std::weak_ptr<BanzoDelegate> delegate_;
    std::weak_ptr<BanzoView> adView_;
};

// Whether the device's system version is at least the given one, compared number by number
// ("3.1.2" against "3.0").
bool systemVersionIsAtLeast(const std::string& version);

} // namespace quillan::banzo
