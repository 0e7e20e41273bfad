#pragma once
// Main thread only.
// The banner slot of the feed and entry screens: one controller per hosting screen, made each
// time the screen shows, holding the single banner of the network the configuration names
// ("configuration.ad_type", publisher id, slot or apid "configuration.ad_tag"). It answers the
// networks' callbacks and tells the host when a banner is in place, so the host makes room for
// it. There is no rotation between networks, no fallback and no timer of the controller's own.
//
// The networks are rows of one table (networks()): which `ad_type` names the row, what it needs,
// the request it makes and the function that builds its banner. A network whose library is not
// in this build logs so and builds nothing; wiring one in is giving its row a builder.

#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"
#include "platform/ui/ScrollView.h"
#include "platform/ui/ViewController.h"
#include "src/ads/CustomAdView.h"
#include "src/ads/meridian/MeridianAdView.h"
#include "src/mirabel/ads/MirabelAdView.h"
#include "src/ads/banzo/BanzoDelegate.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillan::store {
class ManagedObjectModel;
class ManagedObjectContext;
class PersistentStoreCoordinator;
} // namespace quillan::store

namespace quillan::banzo {
class BanzoView;
}

namespace quillan::ads {

class AdsViewControllerDelegate {
public:
    virtual ~AdsViewControllerDelegate() = default;
    // A banner is in place (adLoaded is now true): the host lays out again, leaving it room.
    virtual void adReceivedCallback() {}
};

class AdsViewController;

// What a network's row asks of its library, worked out from the configuration by the table.
struct BannerRequest {
    std::string adType;                  // as configured ("veltro_textads" and "clickserve" alike)
    std::string adTag;                   // the publisher id, slot or apid ("" when not configured)
    ui::Rect frame{0, 0, 320, 50};
    ui::Size adSize{320, 50};
    foundation::Dictionary parameters;   // ClickServe: the key name "k" mapped to the tag
    int type = 0;                        // Meridian: 2, a banner
    int slotType = 0;                    // Mirabel: 2
    std::string slotName;                // Mirabel: "iphone_<identifier>"
    bool loadNow = false;                // Mirabel: load and show at once
    // What the banner loads (its requests, its ad, its views' pages) counts in this group among the
    // loads the app waits for: briefly, one allowance for all of it, whatever the ad's pages do.
    std::shared_ptr<network::LoadGroup> loads;

    // The same request, whichever controller's loads it counts in.
    bool operator==(const BannerRequest& other) const {
        return adType == other.adType && adTag == other.adTag && frame == other.frame && adSize == other.adSize &&
               parameters == other.parameters && type == other.type && slotType == other.slotType &&
               slotName == other.slotName && loadNow == other.loadNow;
    }
};

// What a row's builder made: the view the controller puts in its slot and keeps, and how the
// banner is made quiet when the controller goes (refresh off, delegates cleared, its requests,
// polls and overlays stopped). The controller removes the view itself afterwards.
struct Banner {
    std::shared_ptr<ui::View> view;
    std::function<void()> tearDown;
    // The banner's class, as the screen summary names it ("" when nothing was made).
    std::string kind;
    // What the banner shows, for the summary ("" while nothing); none for rows that say it
    // another way.
    std::function<std::string()> shows;
};

// One row of the network table.
struct AdNetwork {
    enum class Needs { Nothing, Internet, AdTag };
    const char* adType;                                    // compared exactly, case and all
    Needs needs;
    // Fills the row's part of the request (the table has filled adType, adTag and frame).
    void (*prepare)(const AdsViewController& controller, BannerRequest& request);
    // Builds the banner; a network not in this build logs that and makes nothing.
    Banner (*build)(AdsViewController& controller, const BannerRequest& request);
    // The row counts the banner as in place as soon as it is made, before any ad arrives.
    bool loadedAtOnce;
};

class AdsViewController : public ui::ViewController,
                          public CustomAdViewDelegate,
                          public meridian::MMAdDelegate,
                          public mirabel::MirabelAdViewDelegate {
public:
    // The slot: always (0, 0, 320, 50).
    static const ui::Rect kAdViewFrame;

    // The network table, in the order rows are compared.
    static const std::vector<AdNetwork>& networks();
    // Whether some row is named by this `ad_type`.
    static bool isKnownNetwork(const std::string& adType);

    // Keeps the host weakly and the identifier; the view is loaded at once with the slot's frame,
    // so the banner request is under way when this returns.
    static std::shared_ptr<AdsViewController> create(const std::string& identifier,
                                                     std::weak_ptr<AdsViewControllerDelegate> host);
    AdsViewController(std::string identifier, std::weak_ptr<AdsViewControllerDelegate> host);
    ~AdsViewController() override;

    const std::string& identifier() const { return identifier_; }
    std::shared_ptr<AdsViewControllerDelegate> delegate() const { return delegate_.lock(); }
    const ui::Rect& adViewFrame() const { return adViewFrame_; }
    bool adLoaded() const { return adLoaded_; }
    // Everything the banner loads counts here among the app's loads (BannerRequest::loads), for
    // URLConnection's kBriefLoadingCountInterval in all; nothing once the controller is torn down.
    // The group is heritable and the banner is built on its behalf: whatever the banner's library
    // starts then, or later from its timers, its connections' reports and its views' pages, counts
    // here, by whichever path it fetches.
    const std::shared_ptr<network::LoadGroup>& loadGroup() const { return loads_; }
    void setAdLoaded(bool loaded) { adLoaded_ = loaded; }
    // The row that applied when the view loaded ("" for none) and the tag read then.
    const std::string& adType() const { return adType_; }
    const std::string& adTag() const { return adTag_; }
    // The request the applying row made (adType "" when none applied).
    const BannerRequest& bannerRequest() const { return request_; }
    // The banner the row made (a null view when none was made).
    const Banner& banner() const { return banner_; }
    std::shared_ptr<CustomAdView> customAdView() const { return customAdView_; }
    std::shared_ptr<mirabel::MirabelAdView> mirabelAdView() const { return mirabelAdView_; }
    std::shared_ptr<banzo::BanzoView> banzoView() const { return banzoView_; }
    // What the Banzo view holds as its delegate: the controller's answers to Banzo, under the
    // names and arguments Banzo asks them by (the controller's own names take no view).
    std::shared_ptr<banzo::BanzoDelegate> banzoDelegate() const { return banzoDelegate_; }
    // The hosting screen, as the screen the networks present from.
    std::shared_ptr<ui::ViewController> hostingScreen() const;

    // The configured publisher id, read anew each time (after a configuration update too).
    std::string publisherId() const;

    // A banner is in place: adLoaded becomes true and the host, while there is one, is told.
    void bannerInPlace();

    // The banner goes quiet and leaves the slot; the store is let go. Runs once, when the
    // controller goes, or earlier when the host drops it.
    void tearDown();

    // One line for the host's summary: the banner's network and what it shows, or why there is
    // none (the configuration's setting at fault, or the failed ad request's reason).
    std::string summaryLine() const;
    // What became of the banner's ad: failed with the failed request's reason, loading while
    // it waits for one (or its page still loads), loaded once in place; not loaded when the
    // configuration gives the slot no network.
    ui::LoadOutcome loadOutcome() const override;
    // Why the configuration gave this slot no network ("" when a row applied): the `ad_type` or
    // `ad_tag` at fault, as the summary line and the log say it.
    const std::string& settingProblem() const { return settingProblem_; }
    // Why the last ad request of the banner failed ("" while none has, or once an ad came).
    const std::string& requestFailure() const { return requestFailure_; }
    // What the configuration's `ad_type` and `ad_tag` leave wrong for a slot ("" when a row
    // applies, or while "custom" has no network connection). `adType` nullopt is a missing key.
    static std::string settingProblemOf(const std::optional<std::string>& adType, const std::string& adTag);

    // What the configuration makes of the banner slots, decided here alone: for the feed and
    // entry screens (whether they make a controller), for the controller (the row it builds) and
    // for the command line (which network's banner a tab shows).
    struct SlotSetting {
        enum class Fault { None, NoAdsByChoice, EmptyTag, NoType, UnknownType, NoTag };
        // The hosting screens make a banner controller: neither `ad_type` nor `ad_tag` holds
        // nothing ("", or a tag of blanks); an absent key is not empty.
        bool hosted = false;
        // The row whose banner a controller builds; null when none applies (settingProblemOf).
        const AdNetwork* network = nullptr;
        Fault fault = Fault::None;
        // Why there is no banner, as the banner line and the log say it ("" with `ad_type` "",
        // the app's choice to show no ads, and when a row applies).
        std::string problem;
    };
    static SlotSetting slotSetting();

    // ---- Callbacks of the networks -----------------------------------------------------------
    // Custom page.
    void customAdReceivedCallback() override;
    // Banzo.
    std::string publisherIdForAd() const { return publisherId(); }
    std::shared_ptr<ui::ViewController> currentViewControllerForAd() const { return hostingScreen(); }
    void didReceiveAd();
    void didFailToReceiveAd();
    void willPresentFullScreenModalFromAd() {}
    void didDismissFullScreenModalFromAd();
    // Mirabel.
    void adViewDidFinishRendering();
    void adViewDidFinishRendering(mirabel::MirabelAdView&) override { adViewDidFinishRendering(); }
    // Veltro.
    void adControllerDidFinishLoading();
    void adControllerFailedWithError(const foundation::Error& error);
    // 1: a click opens in the Veltro library's own website view, presented from the host.
    int adControllerActionModelForAdClick() const { return 1; }
    std::shared_ptr<ui::ViewController> viewControllerForModalPresentation() const { return hostingScreen(); }
    // Meridian.
    void adRequestSucceeded();
    void adRequestFailed();
    void adDidRefresh() {}
    void adWasTapped();
    void adRequestSucceeded(meridian::MeridianAdView&) override { adRequestSucceeded(); }
    void adRequestFailed(meridian::MeridianAdView&) override { adRequestFailed(); }
    void adDidRefresh(meridian::MeridianAdView&) override { adDidRefresh(); }
    void adWasTapped(meridian::MeridianAdView&) override { adWasTapped(); }
    std::shared_ptr<meridian::MMGenericAdView> meridianAdView() const { return meridianAdView_; }

    // ---- The controller's own object store, each made on first use and kept -------------------
    // The application's model.
    std::shared_ptr<const store::ManagedObjectModel> managedObjectModel();
    // Null (logged) while the store file cannot be opened.
    std::shared_ptr<store::PersistentStoreCoordinator> persistentStoreCoordinator();
    // Null while there is no coordinator.
    std::shared_ptr<store::ManagedObjectContext> managedObjectContext();

    void loadView() override;
    void viewDidLoad() override;
    std::string describeController() const override;

    // Builders of the rows whose network is in this build.
    static Banner buildCustomBanner(AdsViewController& controller, const BannerRequest& request);
    static Banner buildMeridianBanner(AdsViewController& controller, const BannerRequest& request);
    static Banner buildMirabelBanner(AdsViewController& controller, const BannerRequest& request);
    // ClickServe (both of its names): a Veltro banner loading the request's parameters.
    static Banner buildVeltroBanner(AdsViewController& controller, const BannerRequest& request);
    static Banner buildBanzoBanner(AdsViewController& controller, const BannerRequest& request);

private:
    std::shared_ptr<AdsViewController> self();
    std::shared_ptr<ui::View> banzoAdView() const;

    std::string identifier_;
    std::weak_ptr<AdsViewControllerDelegate> delegate_;
    ui::Rect adViewFrame_ = kAdViewFrame;
    bool adLoaded_ = false;
    bool tornDown_ = false;
    std::string adType_, adTag_;
    std::shared_ptr<network::LoadGroup> loads_ =
        network::LoadGroup::heritableGroup(network::URLConnection::kBriefLoadingCountInterval);
    std::string settingProblem_;
    std::string requestFailure_;
    BannerRequest request_;
    Banner banner_;
    std::shared_ptr<CustomAdView> customAdView_;
    std::shared_ptr<meridian::MMGenericAdView> meridianAdView_;
    std::shared_ptr<mirabel::MirabelAdView> mirabelAdView_;
    std::shared_ptr<banzo::BanzoView> banzoView_;
    std::shared_ptr<banzo::BanzoDelegate> banzoDelegate_;
    std::shared_ptr<const store::ManagedObjectModel> managedObjectModel_;
    std::shared_ptr<store::PersistentStoreCoordinator> persistentStoreCoordinator_;
    std::shared_ptr<store::ManagedObjectContext> managedObjectContext_;
};

} // namespace quillan::ads
