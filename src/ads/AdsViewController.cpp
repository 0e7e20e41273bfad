/*
 * Fills a 320 by 50 slot with the banner of the one ad network the configuration names, and
 * reports what became of it. Creating a controller loads its view, and that picks a row of the
 * network table, lets the row complete a BannerRequest and keeps the Banner its builder returns.
 * The libraries then report back, straight to the controller or through small adapters that hold
 * it weakly. Those reports either put the banner in place and tell the host, or record a failure
 * reason. The summary line and the load outcome are worked out from that state on request.
 * Teardown runs once, silencing the banner before its view and the objects around it are let go.
 */
#include "src/ads/AdsViewController.h"

#include "platform/foundation/FileManager.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Text.h"
#include "platform/store/Context.h"
#include "platform/store/Coordinator.h"
#include "platform/ui/Application.h"
#include "platform/ui/WebView.h"
#include "src/ads/veltro/VADAdView.h"
#include "src/ads/veltro/VADAdViewController.h"
#include "src/ads/banzo/BanzoAd.h"
#include "src/ads/banzo/BanzoController.h"
#include "src/ads/banzo/BanzoFlexAdContainerView.h"
#include "src/ads/banzo/BanzoOldSchoolSingleAdView.h"
#include "src/ads/banzo/BanzoView.h"
#include "src/content/Entities.h"
#include "src/core/GlobalVariables.h"
#include "src/formats/AppDocuments.h"
#include "src/mirabel/ads/MirabelAdServer.h"
#include "src/mirabel/ads/MirabelAdViewController.h"
#include "src/net/Reachability.h"
#include "src/ads/meridian/MMAd.h"

namespace quillan::ads {

// Each controller copies this into adViewFrame_, and that copy sizes the view and goes into the
// request.
const ui::Rect AdsViewController::kAdViewFrame(0, 0, 320, 50);

namespace {

// The Veltro library's delegate: hands its reports to the controller's callbacks for as long as
// the controller lives.
class VeltroBannerDelegate : public veltro::VADAdViewControllerDelegate {
public:
    // The pointer has to be weak: the controller owns banner_, whose tearDown closure owns this
    // delegate. A shared pointer back would close a ring, and the controller's destructor would
    // never run.
    explicit VeltroBannerDelegate(std::weak_ptr<AdsViewController> controller) : controller_(std::move(controller)) {}
    void adControllerDidFinishLoading(veltro::VADAdViewController&) override {
        if (auto c = controller_.lock()) c->adControllerDidFinishLoading();
    }
    void adControllerFailedWithError(veltro::VADAdViewController&, const foundation::Error& error) override {
        if (auto c = controller_.lock()) c->adControllerFailedWithError(error);
    }
    // Answers 1 while the controller lives and nullopt afterwards, so a late click gets no choice
    // from a controller that is gone.
    std::optional<int> adControllerActionModelForAdClick(veltro::VADAdViewController&) override {
        if (auto c = controller_.lock()) return c->adControllerActionModelForAdClick();
        return std::nullopt;
    }
    // Null in three cases: the controller is gone, its host is gone, or the host is not a view
    // controller.
    std::shared_ptr<ui::ViewController> viewControllerForModalPresentation(veltro::VADAdViewController&) override {
        auto c = controller_.lock();
        return c ? c->viewControllerForModalPresentation() : nullptr;
    }

private:
    std::weak_ptr<AdsViewController> controller_;
};

// For rows whose request is complete with the common fields. It lets viewDidLoad call prepare on
// every row without testing for null.
void prepareNothing(const AdsViewController&, BannerRequest&) {}

// The controller as Banzo sees it. It answers only what the controller implements; Banzo's own
// defaults apply to the rest. It holds the controller weakly: a notice arriving after the
// controller went finds nobody.
class BanzoAnswers : public banzo::BanzoDelegate {
public:
    explicit BanzoAnswers(std::weak_ptr<AdsViewController> controller) : controller_(std::move(controller)) {}

    // This list and the overrides below have to agree. An override whose method is not listed here
    // is reported as unanswered, so a new callback needs both its override and its case.
    bool respondsTo(banzo::BanzoDelegateMethod method) const override {
        using M = banzo::BanzoDelegateMethod;
        switch (method) {
        case M::PublisherIdForAd:
        case M::CurrentViewControllerForAd:
        case M::DidReceiveAd:
        case M::DidFailToReceiveAd:
        case M::WillPresentFullScreenModalFromAd:
        case M::DidDismissFullScreenModalFromAd:
            return true;
        default:
            return false;
        }
    }
    // Once the controller is gone the id is the empty string, the same answer as for a
    // configuration without an ad_tag.
    std::string publisherIdForAd(banzo::BanzoView&) override {
        auto controller = controller_.lock();
        return controller ? controller->publisherIdForAd() : std::string();
    }
    std::shared_ptr<ui::ViewController> currentViewControllerForAd(banzo::BanzoView&) override {
        auto controller = controller_.lock();
        return controller ? controller->currentViewControllerForAd() : nullptr;
    }
    void didReceiveAd(banzo::BanzoView&) override {
        if (auto controller = controller_.lock()) controller->didReceiveAd();
    }
    void didFailToReceiveAd(banzo::BanzoView&) override {
        if (auto controller = controller_.lock()) controller->didFailToReceiveAd();
    }
    void willPresentFullScreenModalFromAd(banzo::BanzoView&) override {
        if (auto controller = controller_.lock()) controller->willPresentFullScreenModalFromAd();
    }
    void didDismissFullScreenModalFromAd(banzo::BanzoView&) override {
        if (auto controller = controller_.lock()) controller->didDismissFullScreenModalFromAd();
    }

private:
    std::weak_ptr<AdsViewController> controller_;
};

void prepareMirabel(const AdsViewController& controller, BannerRequest& request) {
    request.slotType = 2;
    // The identifier "feed" gives the slot name "iphone_feed". The constructor sets the
    // identifier, so it is ready before the view loads and this runs.
    request.slotName = "iphone_" + controller.identifier();
    request.loadNow = true;
}

// Both ClickServe names make the one request: the tag under the key name "k" (nothing at all
// without a tag, which the library turns down as invalid).
void prepareClickServe(const AdsViewController&, BannerRequest& request) {
    // buildVeltroBanner converts both sides to unsigned 32-bit numbers, so neither may be
    // negative.
    request.adSize = ui::Size{320, 50};
    if (!request.adTag.empty()) request.parameters.set("k", request.adTag);
}

void prepareMeridian(const AdsViewController& controller, BannerRequest& request) {
    QLOG(&controller, " ad tag #%s#", request.adTag.c_str());
    // buildMeridianBanner hands this type on to the library; the request's default is 0, so it has
    // to be set before the build.
    request.type = 2;
}

} // namespace

const std::vector<AdNetwork>& AdsViewController::networks() {
    using Needs = AdNetwork::Needs;
    // Built on the first call and never changed afterwards, so a pointer to a row, such as
    // SlotSetting::network, stays valid. The columns are name, need, prepare, build and
    // loadedAtOnce. Meridian's row alone sets the last one, because its success callback does not
    // set adLoaded_ itself.
    static const std::vector<AdNetwork> table = {
        {"custom", Needs::Internet, prepareNothing, &AdsViewController::buildCustomBanner, false},
        {"banzo", Needs::AdTag, prepareNothing, &AdsViewController::buildBanzoBanner, false},
        {"mirabel", Needs::AdTag, prepareMirabel, &AdsViewController::buildMirabelBanner, false},
        {"clickserve", Needs::Nothing, prepareClickServe, &AdsViewController::buildVeltroBanner, false},
        {"veltro_textads", Needs::Nothing, prepareClickServe, &AdsViewController::buildVeltroBanner, false},
        {"meridian", Needs::Nothing, prepareMeridian, &AdsViewController::buildMeridianBanner, true},
    };
    return table;
}

bool AdsViewController::isKnownNetwork(const std::string& adType) {
    // The comparison is exact, so "banzo" is known while "Banzo" and "" are not.
    for (const auto& row : networks())
        if (adType == row.adType) return true;
    return false;
}

AdsViewController::AdsViewController(std::string identifier, std::weak_ptr<AdsViewControllerDelegate> host)
    : identifier_(std::move(identifier)), delegate_(std::move(host)) {}

// No shared_ptr owns the controller any more at this point, so nothing tearDown calls may use
// self(). The adapters' weak pointers have expired too, and a callback made through them during
// teardown finds nobody.
AdsViewController::~AdsViewController() { tearDown(); }

std::shared_ptr<AdsViewController> AdsViewController::create(const std::string& identifier,
                                                             std::weak_ptr<AdsViewControllerDelegate> host) {
    // The controller has to be owned by a shared_ptr before its view loads, since the builders
    // call self() to hand out weak pointers. That is why the view is asked for here and not in the
    // constructor.
    auto controller = std::make_shared<AdsViewController>(identifier, std::move(host));
    // Asking for the view loads it: the banner is built here.
    controller->view()->setFrame(controller->adViewFrame_);
    return controller;
}

std::shared_ptr<AdsViewController> AdsViewController::self() {
    // Works only while a shared_ptr owns the controller, so neither the constructor nor the
    // destructor may call it. The cast is needed because shared_from_this belongs to the Responder
    // base.
    return std::static_pointer_cast<AdsViewController>(Responder::shared_from_this());
}

std::shared_ptr<ui::ViewController> AdsViewController::hostingScreen() const {
    // A host is required only to be a delegate, not a screen, so the cast may give null even while
    // the host lives.
    return std::dynamic_pointer_cast<ui::ViewController>(delegate());
}

void AdsViewController::loadView() { setView(std::make_shared<ui::View>(adViewFrame_)); }

std::string AdsViewController::settingProblemOf(const std::optional<std::string>& adType, const std::string& adTag) {
    // A missing key is told apart from an empty one: "" goes through the loop, matches no row and
    // is reported as naming no network.
    if (!adType) return "no ad_type is configured";
    std::string names;
    for (const auto& row : networks()) {
        if (*adType == row.adType) {
            // A tag of nothing is no publisher id.
            if (row.needs == AdNetwork::Needs::AdTag && adTag.empty())
                return "ad_type \"" + *adType + "\" needs an ad_tag";
            // A row that needs the internet also ends here with no problem. The connection is a
            // passing condition, not a setting, and viewDidLoad tests it.
            return "";
        }
        // Only rows that did not match are collected, so when the loop runs to its end the list
        // holds the whole table: "custom, banzo, mirabel" and so on.
        names += (names.empty() ? "" : ", ") + std::string(row.adType);
    }
    // For "Banzo" the message lists the six names and ends with: did you mean "banzo"? Lower case
    // serves the hint alone, and the setting still names no network.
    std::string problem = "ad_type \"" + *adType + "\" names no ad network (they are: " + names + ")";
    // The names are compared exactly: a name in another case is the likeliest slip.
    for (const auto& row : networks())
        if (foundation::asciiLowercase(*adType) == row.adType) problem += "; did you mean \"" + std::string(row.adType) + "\"?";
    return problem;
}

// The checks run in a fixed order: an empty ad_type first, then a blank ad_tag, then the row's own
// needs. With both settings empty the fault is therefore NoAdsByChoice. The two early returns
// leave hosted false but may already have set network: "clickserve" with an empty tag gives
// EmptyTag and still points to its row.
AdsViewController::SlotSetting AdsViewController::slotSetting() {
    using Fault = SlotSetting::Fault;
    const auto type = core::GlobalVariables::textForKeyPath("configuration.ad_type");
    const auto tag = core::GlobalVariables::textForKeyPath("configuration.ad_tag");
    SlotSetting setting;
    // For a row's needs a missing tag and an empty one are the same. The optional itself is kept,
    // because the blank test below applies only to a tag that is present.
    const std::string rowProblem = settingProblemOf(type, tag.value_or(""));
    bool named = false;
    for (const auto& row : networks())
        if (type && *type == row.adType) {
            // Kept apart from network so that a name that matched but lacks its tag becomes NoTag
            // rather than UnknownType.
            named = true;
            if (rowProblem.empty()) setting.network = &row;
        }
    // The row problem for "" says that it names no network, and it is left out of the result here
    // because showing no ads is a valid choice.
    if (type && type->empty()) {
        setting.fault = Fault::NoAdsByChoice;
        return setting;
    }
    // A tag that is there but holds nothing, "" or only blanks, is no tag: no controller is made.
    if (tag && foundation::trimWhitespaceAndNewlines(*tag).empty()) {
        setting.fault = Fault::EmptyTag;
        // Without an ad_type the problem text stays empty, and the fault alone tells why no banner
        // is made.
        if (type)
            setting.problem = "ad_type \"" + *type + "\" has " + (tag->empty() ? "an empty ad_tag" : "an ad_tag of blanks") +
                              ", so no banner is made";
        return setting;
    }
    setting.hosted = true;
    setting.problem = rowProblem;
    // NoTag is what remains for a named row without a network. Blank tags have returned above, so
    // it means that a row needing a tag found no ad_tag key at all.
    if (!type) setting.fault = Fault::NoType;
    else if (!named) setting.fault = Fault::UnknownType;
    else if (!setting.network) setting.fault = Fault::NoTag;
    return setting;
}

void AdsViewController::viewDidLoad() {
    ViewController::viewDidLoad();
    // Read once and kept, so the request and the setting problem use the same tag. publisherId()
    // reads the configuration again instead and may differ after an update.
    adTag_ = core::GlobalVariables::textForKeyPath("configuration.ad_tag").value_or("");
    const SlotSetting setting = slotSetting();
    // Whether a host would have made it or not, the controller builds the row that applies.
    settingProblem_ = settingProblemOf(core::GlobalVariables::textForKeyPath("configuration.ad_type"), adTag_);
    // The test is on network and not on hosted, which is advice for the screens that decide
    // whether to make a controller.
    if (!setting.network) {
        // No row: the slot stays an empty 320 x 50 area and no banner ever comes.
        if (!settingProblem_.empty()) QLOG(this, "No banner: %s", settingProblem_.c_str());
        return;
    }
    const AdNetwork& row = *setting.network;
    const std::string adType = row.adType;
    // Returning before adType_ is set matters: summaryLine and loadOutcome take an empty adType_
    // as a slot without a network and then give settingProblem_ as the reason.
    if (row.needs == AdNetwork::Needs::Internet && !net::NetworkCheck::hasInternet()) {
        settingProblem_ = "ad_type \"" + adType + "\" needs a network connection, and there is none";
        QLOG(this, "No banner: %s", settingProblem_.c_str());
        return;
    }
    adType_ = adType;
    request_.adType = adType;
    request_.adTag = adTag_;
    request_.frame = adViewFrame_;
    // The builders pass this group to their libraries, and tearDown later stops the same group
    // from counting.
    request_.loads = loads_;
    // Has to come before build, which reads what prepare adds: the type, slot name, parameters and
    // loadNow.
    row.prepare(*this, request_);
    {
        // The banner's library runs on the banner's behalf from its first line: every connection
        // it starts, now or from the work it leaves for later, counts in the banner's group.
        network::LoadGroup::Scope onBannersBehalf(loads_);
        // The builder sets the controller's own pointer to the view, such as customAdView_, before
        // it returns. A callback that arrives during this call still finds banner_ empty, so the
        // callbacks must not rely on it.
        banner_ = row.build(*this, request_);
    }
    if (banner_.view) view()->addSubview(banner_.view);
    // Only the flag is set. The host is not told until the network reports a success.
    if (row.loadedAtOnce) adLoaded_ = true;
}

Banner AdsViewController::buildCustomBanner(AdsViewController& controller, const BannerRequest& request) {
    auto page = CustomAdView::create(request.frame, std::weak_ptr<CustomAdViewDelegate>(controller.self()));
    // Set before the page starts loading, so that its first fetch already has the deadline and
    // counts in the banner's group.
    page->setFetchPolicy(ui::WebFetchPolicy::backgroundTraffic(CustomAdView::kFetchDeadline, request.loads));
    page->loadBundlePage();
    // The page sits in a scroll view of its own size that does not bounce.
    auto scroller = std::make_shared<ui::ScrollView>(page->frame());
    scroller->setBounces(false);
    scroller->addSubview(page);
    controller.customAdView_ = page;
    Banner banner;
    banner.view = scroller;
    banner.kind = "CustomAdView";
    // The closure holds the page weakly, so keeping the Banner does not by itself keep the page
    // alive. It takes the page out of the scroll view, and the controller then removes the scroll
    // view from the slot.
    banner.tearDown = [weak = std::weak_ptr<CustomAdView>(page)] {
        if (auto view = weak.lock()) {
            view->tearDown();
            view->setDelegate(std::weak_ptr<ui::WebViewDelegate>());
            view->removeFromSuperview();
        }
    };
    return banner;
}

// A banner of type 2 of the slot's frame, its apid the configured tag (none: the library's own
// fallback), the controller its delegate.
Banner AdsViewController::buildMeridianBanner(AdsViewController& controller, const BannerRequest& request) {
    std::optional<std::string> apid;
    if (!request.adTag.empty()) apid = request.adTag;
    auto made = meridian::MeridianAdView::adWithFrame(request.frame, request.type, apid,
                                                      std::weak_ptr<meridian::MMAdDelegate>(controller.self()),
                                                      request.loads);
    // Null when the library made another kind of view. The banner is still shown through made, but
    // the summary and the failure reason then fall back to their general wording.
    auto view = std::dynamic_pointer_cast<meridian::MMGenericAdView>(made);
    controller.meridianAdView_ = view;
    Banner banner;
    banner.view = made;
    banner.kind = "MMBannerAdView";
    banner.tearDown = [weak = std::weak_ptr<meridian::MeridianAdView>(made)] {
        if (auto view = weak.lock()) {
            view->tearDown();
            view->setDelegate({});
        }
    };
    return banner;
}

// The slot's ad view, prepared for the slot named after this placement and loading at once; it
// tells the controller when its ad has rendered. At teardown it lets go of its ad and of us.
Banner AdsViewController::buildMirabelBanner(AdsViewController& controller, const BannerRequest& request) {
    auto adView = mirabel::MirabelAdView::initWithFrame(request.frame);
    // The group goes in before the prepare call, because loadNow makes that call start the
    // loading.
    adView->setLoadGroup(request.loads);
    adView->prepareWithSlotType(request.slotType, request.slotName, {}, {}, request.loadNow);
    adView->setDelegate(std::weak_ptr<mirabel::MirabelAdViewDelegate>(controller.self()));
    controller.mirabelAdView_ = adView;
    Banner banner;
    banner.view = adView;
    banner.kind = "MirabelAdView";
    banner.tearDown = [weak = std::weak_ptr<mirabel::MirabelAdView>(adView)] {
        if (auto view = weak.lock()) {
            view->setAdVC(nullptr);
            view->setDelegate(std::weak_ptr<mirabel::MirabelAdViewDelegate>());
        }
    };
    return banner;
}

Banner AdsViewController::buildVeltroBanner(AdsViewController& controller, const BannerRequest& request) {
    auto delegate = std::make_shared<VeltroBannerDelegate>(controller.self());
    auto veltro = veltro::VADAdViewController::initWithDelegate(delegate);
    // The size, the group and the frame are all set before loadVeltroAd, so the first request
    // already uses them.
    veltro->setAdSize({static_cast<std::uint32_t>(request.adSize.width), static_cast<std::uint32_t>(request.adSize.height)});
    veltro->setLoadGroup(request.loads);
    auto view = veltro->adView();
    view->setFrame(request.frame);
    veltro->loadVeltroAd(request.parameters);
    Banner banner;
    banner.view = view;
    banner.kind = "VADAdView";
    // The library's controller and its delegate live as long as the banner does.
    banner.tearDown = [veltro, delegate]() mutable {
        // Refresh is turned off first so that no new request starts, then the delegate is cleared
        // so that nothing reports back, then pending work is cancelled. Only after that are the
        // two objects released. The closure is mutable because it resets its own captures.
        veltro->setAutoRefreshSeconds(0);
        veltro->setDelegate(std::weak_ptr<veltro::VADAdViewControllerDelegate>());
        if (auto impl = veltro->privateObject()) impl->cancelPendingActions();
        veltro.reset();
        delegate.reset();
    };
    // Holds the view weakly and gives an empty text while there is no view or the ad has no web
    // page yet.
    banner.shows = [weak = std::weak_ptr<veltro::VADAdView>(view)]() -> std::string {
        auto ad = weak.lock();
        if (!ad || !ad->webView()) return "";
        return ad->webView()->pageText(200);
    };
    return banner;
}

Banner AdsViewController::buildBanzoBanner(AdsViewController& controller, const BannerRequest& request) {
    // Banzo may ask for the publisher id during the request below. The adapter can answer then,
    // since create() has already put the controller in a shared_ptr. banzoDelegate_ keeps the
    // adapter alive after this function returns.
    auto answers = std::make_shared<BanzoAnswers>(controller.self());
    auto view = banzo::BanzoView::requestAdWithDelegate(answers, request.loads);
    view->setFrame(request.frame);
    QLOG(&controller, "added the banzo view to the parentView");
    controller.banzoDelegate_ = answers;
    controller.banzoView_ = view;
    Banner banner;
    banner.view = view;
    banner.kind = "BanzoView";
    banner.tearDown = [weak = std::weak_ptr<banzo::BanzoView>(view)] {
        if (auto banzoView = weak.lock()) {
            // The delegate is cleared before the view is removed, so the removal cannot call back
            // into a controller that is going away.
            banzoView->setDelegate(std::weak_ptr<banzo::BanzoDelegate>());
            banzoView->removeFromSuperview();
        }
    };
    return banner;
}

std::string AdsViewController::publisherId() const {
    // A missing key gives an empty id.
    std::string tag = core::GlobalVariables::textForKeyPath("configuration.ad_tag").value_or("");
    QLOG(this, "my ad tag is: %s", tag.c_str());
    return tag;
}

void AdsViewController::bannerInPlace() {
    // An ad that arrives after teardown must neither mark the slot as loaded nor make the host
    // leave room for it.
    if (tornDown_) return;
    // A success wipes out an earlier failure, since loadOutcome would otherwise go on reporting
    // the failure. The state is updated before the host is called, so the host sees adLoaded as
    // true. Each later success tells the host again.
    requestFailure_.clear();
    adLoaded_ = true;
    // The host lays out again as its own work, not the banner's (a table reloading its rows).
    network::LoadGroup::Scope asTheHostsOwn(nullptr);
    if (auto host = delegate()) host->adReceivedCallback();
}

void AdsViewController::customAdReceivedCallback() { bannerInPlace(); }

void AdsViewController::didReceiveAd() { bannerInPlace(); }

// adLoaded_ is left as it was, so after a failed refresh the slot still counts as filled for the
// host's layout, while loadOutcome reports the failure.
void AdsViewController::didFailToReceiveAd() {
    QLOG(this, "Banzo did not receive an ad");
    auto controller = banzoView_ ? banzoView_->controller() : nullptr;
    const std::string why = controller ? controller->lastFailureReason() : std::string();
    requestFailure_ = why.empty() ? "Banzo's ad server sent no ad" : why;
}

void AdsViewController::didDismissFullScreenModalFromAd() {
    QLOG(this, "Did Dismiss Full Screen Modal");
    auto& application = ui::Application::sharedApplication();
    // The setter is called only when the bar is hidden, whoever hid it.
    if (application.isStatusBarHidden()) {
        QLOG(this, "setting status bar hidden to 'no'");
        application.setStatusBarHidden(false);
    }
}

void AdsViewController::adViewDidFinishRendering() { bannerInPlace(); }

void AdsViewController::adControllerDidFinishLoading() { bannerInPlace(); }

void AdsViewController::adControllerFailedWithError(const foundation::Error& error) {
    QLOG(this, "Veltro ad failed: %s", error.description().c_str());
    // The full description goes to the log and the localized one to the reader. "timed out" gives
    // "the ad request failed: timed out", and an empty text drops the colon.
    const std::string reason = error.localizedDescription();
    requestFailure_ = "the ad request failed" + (reason.empty() ? std::string() : ": " + reason);
}

void AdsViewController::adRequestSucceeded() {
    QLOG(this, " Meridian ad request succeeded");
    // Does the work of bannerInPlace except for setting adLoaded_, which Meridian's row did when
    // the banner was made.
    if (tornDown_) return;
    requestFailure_.clear();
    network::LoadGroup::Scope asTheHostsOwn(nullptr);
    if (auto host = delegate()) host->adReceivedCallback();
}

void AdsViewController::adRequestFailed() {
    QLOG(this, " Meridian ad request failed");
    // The view is still null if the request fails while adWithFrame is running, and the general
    // reason is used then.
    const std::string why = meridianAdView_ ? meridianAdView_->failureReason() : std::string();
    requestFailure_ = why.empty() ? "the ad request failed" : why;
}

void AdsViewController::adWasTapped() { QLOG(this, "meridian ad was tapped"); }

void AdsViewController::tearDown() {
    if (tornDown_) return;
    // Set before anything else, so that a second call, or an ad reported while the banner is being
    // silenced, returns at once. The destructor calls tearDown too, after a host may already have
    // done so.
    tornDown_ = true;
    QLOG(this, "XXXX Deallocating AdsViewController XXX");
    // What the banner still has on its way holds nothing any more.
    loads_->setCounted(false);
    // The banner first goes quiet (no refresh, no request, no callback), then leaves the slot.
    if (banner_.tearDown) banner_.tearDown();
    if (banner_.view) banner_.view->removeFromSuperview();
    // Destroys the closures together with whatever they captured. adType_ is kept, so the summary
    // can still name the network afterwards.
    banner_ = {};
    customAdView_.reset();
    meridianAdView_.reset();
    mirabelAdView_.reset();
    banzoView_.reset();
    banzoDelegate_.reset();
    // Released from the top down: the context was made from the coordinator, and the coordinator
    // from the model.
    managedObjectContext_.reset();
    persistentStoreCoordinator_.reset();
    managedObjectModel_.reset();
}

// ---- The object store -----------------------------------------------------------------------------

std::shared_ptr<const store::ManagedObjectModel> AdsViewController::managedObjectModel() {
    if (!managedObjectModel_) managedObjectModel_ = content::PlexaDataModel();
    return managedObjectModel_;
}

std::shared_ptr<store::PersistentStoreCoordinator> AdsViewController::persistentStoreCoordinator() {
    if (persistentStoreCoordinator_) return persistentStoreCoordinator_;
    auto coordinator = std::make_shared<store::PersistentStoreCoordinator>(managedObjectModel());
    const std::string path = formats::appDocumentsPath(formats::AppDocumentsPlace::AdStore);
    foundation::Error error;
    // The member is set only after the store opens. A failure leaves it null, so the next call
    // tries again instead of remembering the failure.
    if (!coordinator->addSQLiteStore(path, &error)) {
        // No store, no context: the banner and the app go on without it.
        QLOG(this, "Unresolved error %s, %s", error.description().c_str(),
             foundation::Value(error.userInfo).description().c_str());
        return nullptr;
    }
    persistentStoreCoordinator_ = std::move(coordinator);
    return persistentStoreCoordinator_;
}

std::shared_ptr<store::ManagedObjectContext> AdsViewController::managedObjectContext() {
    if (managedObjectContext_) return managedObjectContext_;
    // Asking for the context makes the whole chain: the coordinator, its store and the model.
    // While the store cannot be opened, each call repeats the attempt and returns null.
    if (auto coordinator = persistentStoreCoordinator())
        managedObjectContext_ = std::make_shared<store::ManagedObjectContext>(coordinator);
    return managedObjectContext_;
}

// ---- Description ----------------------------------------------------------------------------------

std::string AdsViewController::describeController() const {
    return ViewController::describeController() + " identifier=" + identifier_ +
           (adType_.empty() ? "" : " network=" + adType_) + (adLoaded_ ? " loaded" : "");
}

// The view showing the Banzo banner's current ad (null before the first one).
std::shared_ptr<ui::View> AdsViewController::banzoAdView() const {
    if (!banzoView_) return nullptr;
    // Searched for at each call rather than kept, so the answer follows whatever the Banzo view
    // shows now.
    for (const auto& subview : banzoView_->subviews())
        if (subview->tag() == banzo::BanzoController::kAdViewTag) return subview;
    return nullptr;
}

// The line grows from left to right: the classes on show, the network in parentheses, then the
// state. One row builds one banner, so at most one of the network branches below applies. Within a
// branch a known problem or a page still loading is reported before any text.
std::string AdsViewController::summaryLine() const {
    std::string line = "banner: AdsViewController";
    if (adType_.empty()) return line + " (no network): " + (settingProblem_.empty() ? "nothing shown" : settingProblem_);
    // Until an ad comes: waiting, or why the request failed.
    const std::string waiting = requestFailure_.empty() ? "waiting for a banner" : "no banner: " + requestFailure_;
    if (!banner_.kind.empty()) line += " \u203a " + banner_.kind;
    auto adView = banzoAdView();
    if (adView) line += " \u203a " + adView->className();
    line += " (" + adType_ + "): ";
    if (customAdView_) {
        // A page problem is final and goes first; otherwise the page would be described as loading
        // or empty.
        if (const std::string& problem = customAdView_->pageProblem(); !problem.empty()) return line + "no banner: " + problem;
        std::string text = customAdView_->pageText(200);
        if (customAdView_->isLoading()) return line + "loading " + customAdView_->request().url;
        return line + (text.empty() ? "an empty page" : "\"" + text + "\"");
    }
    if (meridianAdView_) {
        auto ad = meridianAdView_->ad();
        auto page = ad ? ad->webView() : nullptr;
        if (!page) return line + waiting;
        if (page->isLoading()) return line + "waiting for a banner";
        std::string text = page->pageText(200);
        return line + (text.empty() ? "an empty page" : "\"" + text + "\"");
    }
    if (mirabelAdView_) {
        auto adVC = mirabelAdView_->adVC();
        if (!adVC || !adVC->ad()) {
            // The problem comes from the ad server class and not from this view, so it is the same
            // for every Mirabel slot.
            const std::string& problem = mirabel::MirabelAdServer::cacheLoadProblem();
            return line + (problem.empty() ? "waiting for an ad" : "no ad: " + problem);
        }
        // The ad's class belongs before the network name, which is already in the line. The last "
        // (" starts "(mirabel): ", so the class goes in just ahead of it. This has to happen
        // before the ad's text is added, since the text may contain " (" as well.
        line.insert(line.rfind(" ("), " \u203a " + adVC->className());
        auto webView = adVC->getWebView();
        std::string text = webView ? webView->pageText(200) : "";
        if (webView && webView->isLoading()) return line + "loading the ad's page";
        return line + (text.empty() ? "an empty ad" : "\"" + text + "\"");
    }
    if (adView) {
        // A text ad shows its text and the line under it; an image ad its image.
        auto single = std::dynamic_pointer_cast<banzo::BanzoOldSchoolSingleAdView>(adView);
        auto ad = single ? single->ad() : nullptr;
        // Text is read only from an ad that is ready. One that is not ready, or is of another
        // medium, falls through to the image and flex tests and may end as "a banner".
        if (ad && ad->readyForDisplay() && ad->medium() == banzo::BanzoAd::kMediumText) {
            auto layout = single->textLayout(*ad);
            line += "\"" + layout.text + "\"";
            if (!layout.secondLine.empty()) line += " \"" + layout.secondLine + "\"";
            return line;
        }
        if (ad && ad->readyForDisplay() && ad->medium() == banzo::BanzoAd::kMediumImage) return line + "a banner image";
        // A flex ad names the views it tagged, each with its class.
        if (auto flex = std::dynamic_pointer_cast<banzo::BanzoFlexAdContainerView>(adView)) {
            // Tags a and b with classes X and Y give "[a X, b Y]".
            std::string views;
            for (const auto& [tag, className] : flex->taggedLeafViews())
                views += (views.empty() ? "" : ", ") + tag + " " + className;
            return line + "[" + views + "]";
        }
        return line + "a banner";
    }
    // Of the builders here only Veltro's sets shows. What its page holds is left out until the ad
    // has loaded.
    if (banner_.shows) {
        const std::string text = banner_.shows();
        if (!adLoaded_) return line + waiting;
        return line + (text.empty() ? "an empty page" : "\"" + text + "\"");
    }
    // Reached by Banzo before its first ad view, and by a Meridian banner whose view was not of
    // the expected kind.
    return line + (adLoaded_ ? "a banner" : waiting);
}

ui::LoadOutcome AdsViewController::loadOutcome() const {
    if (adType_.empty())
        return ui::LoadOutcome::notLoaded(settingProblem_.empty() ? "the configuration gives it no ad network"
                                                                  : settingProblem_);
    // Comes before every test of what is on show, so a failed refresh is reported even while an
    // older ad is still in the slot.
    if (!requestFailure_.empty()) return ui::LoadOutcome::failed("", requestFailure_, "");
    if (customAdView_) {
        // A page the bundle lacks is what the configuration leaves wrong: nothing was loaded.
        if (const std::string& problem = customAdView_->pageProblem(); !problem.empty())
            return ui::LoadOutcome::notLoaded(problem);
        return ui::webPageOutcome(*customAdView_);
    }
    if (mirabelAdView_) {
        auto adVC = mirabelAdView_->adVC();
        // With an ad present the outcome is that of the ad's own controller. Without one, the
        // server's cache problem decides between failed and still loading.
        if (adVC && adVC->ad()) return adVC->loadOutcome();
        const std::string& problem = mirabel::MirabelAdServer::cacheLoadProblem();
        return problem.empty() ? ui::LoadOutcome::loading("") : ui::LoadOutcome::failed("", "no ad: " + problem, "");
    }
    if (meridianAdView_) {
        auto ad = meridianAdView_->ad();
        auto page = ad ? ad->webView() : nullptr;
        // The page decides here and not adLoaded_, which Meridian's row sets as soon as the view
        // is made and which would report success before an ad has come.
        return page ? ui::webPageOutcome(*page) : ui::LoadOutcome::loading("");
    }
    // Banzo and Veltro end here: their callbacks set adLoaded_ when an ad arrives, and until then
    // the slot counts as loading.
    return adLoaded_ ? ui::LoadOutcome::loaded() : ui::LoadOutcome::loading("");
}

} // namespace quillan::ads
