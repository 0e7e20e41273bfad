#pragma once
// Main thread only.
// What a host screen implements to show Banzo banners (BanzoDelegate), and what the banner's
// controller implements for its ads (BanzoAdDelegate).
//
// Every method of BanzoDelegate, the two required ones included, may be left out: the SDK asks
// `respondsTo` before it sends one, as it would ask an object whether it answers a message, and
// uses its defaults (or the older forms) for those the host does not implement. A host
// overrides the methods it implements and answers true for them in `respondsTo`.

#include "platform/foundation/Date.h"
#include "platform/foundation/Value.h"
#include "platform/ui/Color.h"
#include "platform/ui/Geometry.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillan::ui {
class ViewController;
}

namespace quillan::banzo {

class BanzoAd;
class BanzoView;

enum class BanzoDelegateMethod {
    // Required.
    PublisherIdForAd,
    CurrentViewControllerForAd,
    // Optional notices.
    DidReceiveAd,
    DidReceiveRefreshedAd,
    DidFailToReceiveAd,
    DidFailToReceiveRefreshedAd,
    WillPresentFullScreenModalFromAd,
    DidPresentFullScreenModalFromAd,
    WillDismissFullScreenModalFromAd,
    DidDismissFullScreenModalFromAd,
    ApplicationWillTerminateFromAd,
    // Optional queries.
    AdBackgroundColorForAd,
    PrimaryTextColorForAd,
    SecondaryTextColorForAd,
    TestDevices,
    TestAdActionForAd,
    LocationLatitude,
    LocationLongitude,
    LocationTimestamp,
    PostalCode,
    AreaCode,
    DateOfBirth,
    Gender,
    Keywords,
    SearchString,
    AdserverEndpoint,
    // Older forms, still honoured (with a warning, except testAdAction).
    PublisherId,
    CurrentViewController,
    WillPresentFullScreenModal,
    DidPresentFullScreenModal,
    WillDismissFullScreenModal,
    DidDismissFullScreenModal,
    ApplicationWillTerminateFromAdWithoutArgument,
    AdBackgroundColor,
    PrimaryTextColor,
    SecondaryTextColor,
    TestAdAction,
    // Older forms only warned about.
    MayAskForLocation,
    Location,
};

class BanzoDelegate {
public:
    virtual ~BanzoDelegate() = default;

    // Whether the host implements the method.
    virtual bool respondsTo(BanzoDelegateMethod method) const = 0;

    virtual std::string publisherIdForAd(BanzoView&) { return ""; }
    virtual std::shared_ptr<ui::ViewController> currentViewControllerForAd(BanzoView&) { return nullptr; }

    virtual void didReceiveAd(BanzoView&) {}
    virtual void didReceiveRefreshedAd(BanzoView&) {}
    virtual void didFailToReceiveAd(BanzoView&) {}
    virtual void didFailToReceiveRefreshedAd(BanzoView&) {}
    virtual void willPresentFullScreenModalFromAd(BanzoView&) {}
    virtual void didPresentFullScreenModalFromAd(BanzoView&) {}
    virtual void willDismissFullScreenModalFromAd(BanzoView&) {}
    virtual void didDismissFullScreenModalFromAd(BanzoView&) {}
    virtual void applicationWillTerminateFromAd(BanzoView&) {}

    virtual ui::Color adBackgroundColorForAd(BanzoView&) { return ui::Color::clear(); }
    virtual ui::Color primaryTextColorForAd(BanzoView&) { return ui::Color::clear(); }
    virtual ui::Color secondaryTextColorForAd(BanzoView&) { return ui::Color::clear(); }
    virtual std::vector<std::string> testDevices() { return {}; }
    virtual std::optional<std::string> testAdActionForAd(BanzoView&) { return std::nullopt; }
    virtual double locationLatitude() { return 0; }
    virtual double locationLongitude() { return 0; }
    virtual std::optional<foundation::Date> locationTimestamp() { return std::nullopt; }
    virtual std::optional<std::string> postalCode() { return std::nullopt; }
    virtual std::optional<std::string> areaCode() { return std::nullopt; }
    virtual std::optional<foundation::Date> dateOfBirth() { return std::nullopt; }
    virtual std::optional<std::string> gender() { return std::nullopt; }
    virtual std::optional<std::string> keywords() { return std::nullopt; }
    virtual std::optional<std::string> searchString() { return std::nullopt; }
    virtual std::optional<std::string> adserverEndpoint() { return std::nullopt; }

    virtual std::string publisherId() { return ""; }
    virtual std::shared_ptr<ui::ViewController> currentViewController() { return nullptr; }
    virtual void willPresentFullScreenModal() {}
    virtual void didPresentFullScreenModal() {}
    virtual void willDismissFullScreenModal() {}
    virtual void didDismissFullScreenModal() {}
    virtual void applicationWillTerminateFromAd() {}
    virtual ui::Color adBackgroundColor() { return ui::Color::clear(); }
    virtual ui::Color primaryTextColor() { return ui::Color::clear(); }
    virtual ui::Color secondaryTextColor() { return ui::Color::clear(); }
    virtual std::optional<std::string> testAdAction() { return std::nullopt; }
};

// Implemented by the banner's controller; called by its ads.
class BanzoAdDelegate {
public:
    virtual ~BanzoAdDelegate() = default;
    // The size of the view the ad fills.
    virtual ui::Size adSize() const = 0;
    virtual void adDidFailToLoad(const std::shared_ptr<BanzoAd>& ad) = 0;
    virtual void adDidLoad(const std::shared_ptr<BanzoAd>& ad) = 0;
    virtual void clickDidSucceed(const std::shared_ptr<BanzoAd>& ad,
                                 const std::optional<foundation::Dictionary>& response) = 0;
    virtual void clickDidFail(const std::shared_ptr<BanzoAd>& ad) = 0;
    virtual void displaySearchWithAd(const std::shared_ptr<BanzoAd>& /*ad*/, const std::string& /*placeholderText*/,
                                     const std::string& /*webpageURL*/) {}
};

} // namespace quillan::banzo
