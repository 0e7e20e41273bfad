#include "src/ads/AdsViewController.h"

#include "platform/foundation/FileManager.h"
#include "platform/foundation/Log.h"
#include "platform/store/Context.h"
#include "platform/store/Coordinator.h"
#include "platform/ui/Application.h"
#include "platform/ui/WebView.h"
#include "src/content/Entities.h"
#include "src/core/GlobalVariables.h"
#include "src/mirabel/ads/MirabelAdViewController.h"
#include "src/net/Reachability.h"
#include "src/ads/meridian/MMAd.h"

namespace quillan::ads {

const ui::Rect AdsViewController::kAdViewFrame(0, 0, 320, 50);

namespace {

// Rows whose library is not in this build: the request is worked out as it will be sent, and
// logged; nothing is made, so the slot stays empty.
Banner notInThisBuild(AdsViewController& controller, const BannerRequest& request) {
    QLOG(&controller, "ad network %s has no banner in this build", request.adType.c_str());
    return {};
}

void prepareNothing(const AdsViewController&, BannerRequest&) {}

void prepareMirabel(const AdsViewController& controller, BannerRequest& request) {
    request.slotType = 2;
    request.slotName = "iphone_" + controller.identifier();
    request.loadNow = true;
}

// Both ClickServe names make the one request: the tag under the key name "k" (nothing at all
// without a tag, which the library turns down as invalid).
void prepareClickServe(const AdsViewController&, BannerRequest& request) {
    request.adSize = ui::Size{320, 50};
    if (!request.adTag.empty()) request.parameters.set("k", request.adTag);
}

void prepareMeridian(const AdsViewController& controller, BannerRequest& request) {
    QLOG(&controller, " ad tag #%s#", request.adTag.c_str());
    request.type = 2;
}

} // namespace

const std::vector<AdNetwork>& AdsViewController::networks() {
    using Needs = AdNetwork::Needs;
    static const std::vector<AdNetwork> table = {
        {"custom", Needs::Internet, prepareNothing, &AdsViewController::buildCustomBanner, false},
        {"banzo", Needs::AdTag, prepareNothing, notInThisBuild, false},
        {"mirabel", Needs::AdTag, prepareMirabel, &AdsViewController::buildMirabelBanner, false},
        {"clickserve", Needs::Nothing, prepareClickServe, notInThisBuild, false},
        {"veltro_textads", Needs::Nothing, prepareClickServe, notInThisBuild, false},
        {"meridian", Needs::Nothing, prepareMeridian, &AdsViewController::buildMeridianBanner, true},
    };
    return table;
}

bool AdsViewController::isKnownNetwork(const std::string& adType) {
    for (const auto& row : networks())
        if (adType == row.adType) return true;
    return false;
}

AdsViewController::AdsViewController(std::string identifier, std::weak_ptr<AdsViewControllerDelegate> host)
    : identifier_(std::move(identifier)), delegate_(std::move(host)) {}

AdsViewController::~AdsViewController() { tearDown(); }

std::shared_ptr<AdsViewController> AdsViewController::create(const std::string& identifier,
                                                             std::weak_ptr<AdsViewControllerDelegate> host) {
    auto controller = std::make_shared<AdsViewController>(identifier, std::move(host));
    // Asking for the view loads it: the banner is built here.
    controller->view()->setFrame(controller->adViewFrame_);
    return controller;
}

std::shared_ptr<AdsViewController> AdsViewController::self() {
    return std::static_pointer_cast<AdsViewController>(Responder::shared_from_this());
}

std::shared_ptr<ui::ViewController> AdsViewController::hostingScreen() const {
    return std::dynamic_pointer_cast<ui::ViewController>(delegate());
}

void AdsViewController::loadView() { setView(std::make_shared<ui::View>(adViewFrame_)); }

void AdsViewController::viewDidLoad() {
    ViewController::viewDidLoad();
    const std::string adType = core::GlobalVariables::textForKeyPath("configuration.ad_type").value_or("");
    adTag_ = core::GlobalVariables::textForKeyPath("configuration.ad_tag").value_or("");
    for (const auto& row : networks()) {
        if (adType != row.adType) continue;
        // A tag of nothing is no publisher id: the rows that need one make nothing.
        if (row.needs == AdNetwork::Needs::AdTag && adTag_.empty()) return;
        if (row.needs == AdNetwork::Needs::Internet && !net::NetworkCheck::hasInternet()) return;
        adType_ = adType;
        request_.adType = adType;
        request_.adTag = adTag_;
        request_.frame = adViewFrame_;
        row.prepare(*this, request_);
        banner_ = row.build(*this, request_);
        if (banner_.view) view()->addSubview(banner_.view);
        if (row.loadedAtOnce) adLoaded_ = true;
        return;
    }
    // No row: the slot stays an empty 320 x 50 area and no banner ever comes.
}

Banner AdsViewController::buildCustomBanner(AdsViewController& controller, const BannerRequest& request) {
    auto page = CustomAdView::create(request.frame, std::weak_ptr<CustomAdViewDelegate>(controller.self()));
    page->loadBundlePage();
    // The page sits in a scroll view of its own size that does not bounce.
    auto scroller = std::make_shared<ui::ScrollView>(page->frame());
    scroller->setBounces(false);
    scroller->addSubview(page);
    controller.customAdView_ = page;
    Banner banner;
    banner.view = scroller;
    banner.kind = "CustomAdView";
    banner.tearDown = [weak = std::weak_ptr<CustomAdView>(page)] {
        if (auto view = weak.lock()) {
            view->tearDown();
            view->setDelegate(std::weak_ptr<ui::WebViewDelegate>());
            view->removeFromSuperview();
        }
    };
    return banner;
}

// The slot's ad view, prepared for the slot named after this placement and loading at once; it
// tells the controller when its ad has rendered. At teardown it lets go of its ad and of us.
Banner AdsViewController::buildMirabelBanner(AdsViewController& controller, const BannerRequest& request) {
    auto adView = mirabel::MirabelAdView::initWithFrame(request.frame);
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

// A banner of type 2 of the slot's frame, its apid the configured tag (none: the library's own
// fallback), the controller its delegate.
Banner AdsViewController::buildMeridianBanner(AdsViewController& controller, const BannerRequest& request) {
    std::optional<std::string> apid;
    if (!request.adTag.empty()) apid = request.adTag;
    auto made = meridian::MeridianAdView::adWithFrame(request.frame, request.type, apid,
                                                      std::weak_ptr<meridian::MMAdDelegate>(controller.self()));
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

std::string AdsViewController::publisherId() const {
    std::string tag = core::GlobalVariables::textForKeyPath("configuration.ad_tag").value_or("");
    QLOG(this, "my ad tag is: %s", tag.c_str());
    return tag;
}

void AdsViewController::bannerInPlace() {
    if (tornDown_) return;
    adLoaded_ = true;
    if (auto host = delegate()) host->adReceivedCallback();
}

void AdsViewController::customAdReceivedCallback() { bannerInPlace(); }

void AdsViewController::didReceiveAd() { bannerInPlace(); }

void AdsViewController::didFailToReceiveAd() { QLOG(this, "Banzo did not receive an ad"); }

void AdsViewController::didDismissFullScreenModalFromAd() {
    QLOG(this, "Did Dismiss Full Screen Modal");
    auto& application = ui::Application::sharedApplication();
    if (application.isStatusBarHidden()) {
        QLOG(this, "setting status bar hidden to 'no'");
        application.setStatusBarHidden(false);
    }
}

void AdsViewController::adViewDidFinishRendering() { bannerInPlace(); }

void AdsViewController::adControllerDidFinishLoading() { bannerInPlace(); }

void AdsViewController::adControllerFailedWithError(const foundation::Error& error) {
    QLOG(this, "Veltro ad failed: %s", error.description().c_str());
}

void AdsViewController::adRequestSucceeded() {
    QLOG(this, " Meridian ad request succeeded");
    if (tornDown_) return;
    if (auto host = delegate()) host->adReceivedCallback();
}

void AdsViewController::adRequestFailed() { QLOG(this, " Meridian ad request failed"); }

void AdsViewController::adWasTapped() { QLOG(this, "meridian ad was tapped"); }

void AdsViewController::tearDown() {
    if (tornDown_) return;
    tornDown_ = true;
    QLOG(this, "XXXX Deallocating AdsViewController XXX");
    // The banner first goes quiet (no refresh, no request, no callback), then leaves the slot.
    if (banner_.tearDown) banner_.tearDown();
    if (banner_.view) banner_.view->removeFromSuperview();
    banner_ = {};
    customAdView_.reset();
    mirabelAdView_.reset();
    meridianAdView_.reset();
    managedObjectContext_.reset();
    persistentStoreCoordinator_.reset();
    managedObjectModel_.reset();
}

// ---- The object store -----------------------------------------------------------------------------

std::string AdsViewController::applicationDocumentsDirectory() { return foundation::documentsDirectory(); }

std::shared_ptr<const store::ManagedObjectModel> AdsViewController::managedObjectModel() {
    if (!managedObjectModel_) managedObjectModel_ = content::PlexaDataModel();
    return managedObjectModel_;
}

std::shared_ptr<store::PersistentStoreCoordinator> AdsViewController::persistentStoreCoordinator() {
    if (persistentStoreCoordinator_) return persistentStoreCoordinator_;
    auto coordinator = std::make_shared<store::PersistentStoreCoordinator>(managedObjectModel());
    const std::string path = foundation::stringByAppendingPathComponent(applicationDocumentsDirectory(), kStoreFileName);
    foundation::Error error;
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
    if (auto coordinator = persistentStoreCoordinator())
        managedObjectContext_ = std::make_shared<store::ManagedObjectContext>(coordinator);
    return managedObjectContext_;
}

// ---- Description ----------------------------------------------------------------------------------

std::string AdsViewController::describeController() const {
    return ViewController::describeController() + " identifier=" + identifier_ +
           (adType_.empty() ? "" : " network=" + adType_) + (adLoaded_ ? " loaded" : "");
}

std::string AdsViewController::summaryLine() const {
    std::string line = "banner: AdsViewController";
    if (adType_.empty()) return line + " (no network): nothing shown";
    if (!banner_.kind.empty()) line += " \u203a " + banner_.kind;
    line += " (" + adType_ + "): ";
    if (customAdView_) {
        std::string text = customAdView_->pageText(200);
        if (customAdView_->isLoading()) return line + "loading " + customAdView_->request().url;
        return line + (text.empty() ? "an empty page" : "\"" + text + "\"");
    }
    if (mirabelAdView_) {
        auto adVC = mirabelAdView_->adVC();
        if (!adVC || !adVC->ad()) return line + "waiting for an ad";
        line.insert(line.rfind(" ("), " \u203a " + adVC->className());
        auto webView = adVC->getWebView();
        std::string text = webView ? webView->pageText(200) : "";
        if (webView && webView->isLoading()) return line + "loading the ad's page";
        return line + (text.empty() ? "an empty ad" : "\"" + text + "\"");
    }
    if (meridianAdView_) {
        auto ad = meridianAdView_->ad();
        auto page = ad ? ad->webView() : nullptr;
        if (!page || page->isLoading()) return line + "waiting for a banner";
        std::string text = page->pageText(200);
        return line + (text.empty() ? "an empty page" : "\"" + text + "\"");
    }
    if (!banner_.view) return line + "no banner in this build";
    return line + (adLoaded_ ? "a banner" : "waiting for a banner");
}

} // namespace quillan::ads
