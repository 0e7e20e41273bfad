/*
 * Selects an ad for a view, shows it inline, full screen or inside a web view, and takes it away
 * again. A prepare call records the slot, then either loads an ad at once or installs an empty
 * controller whose appear notice starts the load. A load that finds nothing leaves an observer
 * that tries again after a download. Full-screen display wraps the view in a container in the
 * first window, and dismissal passes through a promo slider before that container slides off. The
 * container and the saved status bar state sit in one static record shared by the views, while
 * slot, controller and blocker count belong to each view. Methods here call self(), so a view must
 * be owned by a shared_ptr.
 */
#include "src/mirabel/ads/MirabelAdView.h"

#include "platform/foundation/Log.h"
#include "platform/foundation/Text.h"
#include "platform/foundation/URL.h"
#include "platform/ui/Application.h"
#include "platform/ui/Image.h"
#include "platform/ui/WebView.h"
#include "platform/ui/Window.h"
#include "src/formats/JSONDataSerializer.h"
#include "src/formats/JavaScript.h"
#include "src/mirabel/ads/MMCachedAdDatabase.h"
#include "src/mirabel/ads/MMCachedAdLoader.h"
#include "src/mirabel/ads/MMCachedCloseButton.h"
#include "src/mirabel/ads/MMJSBridge.h"
#include "src/mirabel/ads/MMResourceExpander.h"
#include "src/mirabel/ads/MirabelAdViewController.h"
#include "src/mirabel/tracking/MirabelAnalyticsManager.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <numbers>
#include <set>
#include <sstream>

namespace quillan::mirabel {

using foundation::NotificationCenter;

namespace {

// Takes degrees and returns the radians that the rotations below need; 90 gives about 1.5708.
double degrees(double d) { return d * std::numbers::pi / 180.0; }

// Rewrites the text in place; an empty search string leaves it unchanged.
void replaceAll(std::string& text, const std::string& from, const std::string& to) {
    if (!from.empty()) text = foundation::replacingOccurrences(text, from, to);
}

// One full-screen interstitial at a time, whichever view shows it.
struct InterstitialState {
    // Null while no interstitial is up. The two full-screen display methods set it and both ways
    // of ending a dismissal reset it, so it also tells whether there is anything to dismiss.
    std::shared_ptr<ui::View> container;
    // Read just before a display hides the bar; dismissal brings the bar back only when this is
    // false.
    bool statusBarWasHidden = false;
};
InterstitialState& interstitial() {
    // Built on the first call and shared from then on, so any view can dismiss the container that
    // another one put up.
    static InterstitialState state;
    return state;
}

// Null when the application has no windows; showContainer then skips the insertion but still runs
// its callbacks and animation.
std::shared_ptr<ui::Window> firstWindow() {
    auto windows = ui::Application::sharedApplication().windows();
    return windows.empty() ? nullptr : windows.front();
}

// A web view as the slot table names it.
std::string webViewKey(const ui::WebView& webView) {
    // The address in upper-case hex without a prefix, so 0x1a2b becomes "1A2B". Even 16 digits and
    // the terminator fit in the buffer.
    char key[32];
    std::snprintf(key, sizeof key, "%lX", static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(&webView)));
    return key;
}

// A clear inner view of the size at (0, 0), holding the ad view, put into the container.
std::shared_ptr<ui::View> holdInContainer(const std::shared_ptr<ui::View>& adView, ui::Size size,
                                          const std::shared_ptr<ui::View>& container) {
    // Callers set their rotation on this inner view, not on the container, so the ad turns while a
    // close button placed in the container keeps its own position.
    auto inner = std::make_shared<ui::View>(ui::Rect(0, 0, size.width, size.height));
    inner->setBackgroundColor(ui::Color::clearColor());
    inner->setOpaque(false);
    inner->addSubview(adView);
    container->addSubview(inner);
    return inner;
}

// Both sides must match exactly, in either orientation: 768 by 1024 passes, 768 by 1000 does not.
// displayInterstitial uses this to admit ads whose slot type is neither 5 nor 6.
bool isLargeScreenAd(const MMCachedAd& ad) {
    return (ad.width == 1024 && ad.height == 768) || (ad.width == 768 && ad.height == 1024);
}

// A corner placement outside the four known ones takes the top-left corner's rule.
int knownPlacement(int placement) { return placement >= 0 && placement <= 3 ? placement : kMMCloseButtonUpperLeft; }

} // namespace

// ---- Creation ------------------------------------------------------------------------------------------------

std::shared_ptr<MirabelAdView> MirabelAdView::init() {
    // Of the two factories here, this one also applies commonSetUp; initWithFrame leaves the base
    // view's settings as they are.
    auto view = std::make_shared<MirabelAdView>();
    view->commonSetUp();
    return view;
}

std::shared_ptr<MirabelAdView> MirabelAdView::initWithFrame(const ui::Rect& frame) {
    return std::make_shared<MirabelAdView>(frame);
}

namespace {

// Every ad view alive, so that the caches can tell what is on screen.
std::set<const MirabelAdView*>& liveAdViews() {
    // Allocated once and not deleted, so a view destroyed while the program exits can still erase
    // itself from the set.
    static auto* views = new std::set<const MirabelAdView*>();
    return *views;
}

} // namespace

// The set holds raw pointers, so this insertion must stay paired with the erase in the destructor;
// otherwise adsOnScreen would read a dead view.
MirabelAdView::MirabelAdView(const ui::Rect& frame) : View(frame) {
    MirabelAdViewController::registerClasses();
    liveAdViews().insert(this);
}

void MirabelAdView::commonSetUp() {
    setAutoresizesSubviews(true);
    setUserInteractionEnabled(true);
    // Clear and not opaque together, so that what lies behind shows wherever the ad draws nothing.
    setBackgroundColor(ui::Color::clearColor());
    setOpaque(false);
    setContentMode(ui::ContentMode::Redraw);
}

MirabelAdView::~MirabelAdView() {
    // Erased before the loader is told, so that adsOnScreen no longer reports this view's ad when
    // the loader asks what is still showing.
    liveAdViews().erase(this);
    if (adVC_ && adVC_->ad()) MMCachedAdLoader::adLeftScreen();
    // Observers are registered under this pointer; removing them here leaves the center no entry
    // for a view that is gone.
    NotificationCenter::defaultCenter().removeObserver(this);
}

std::vector<std::shared_ptr<MMCachedAd>> MirabelAdView::adsOnScreen() {
    std::vector<std::shared_ptr<MMCachedAd>> ads;
    // One entry per view that has an ad: a view without one adds nothing, and an ad installed in
    // two views appears twice.
    for (const MirabelAdView* view : liveAdViews())
        if (auto ad = view->installedAd()) ads.push_back(std::move(ad));
    return ads;
}

std::shared_ptr<MirabelAdView> MirabelAdView::self() {
    // shared_from_this throws when no shared_ptr owns the object, so this cannot be called from
    // the constructor or the destructor.
    return std::static_pointer_cast<MirabelAdView>(shared_from_this());
}

// A snapshot of the selection criteria, taken anew for each request to the server, so the fields
// must be set before a load starts. The key-value pairs stay out because they serve the page text,
// not the choice of ad.
MMAdSlot MirabelAdView::slot() const {
    MMAdSlot s;
    s.adSlotType = adSlotType_;
    s.adSlotSize = adSlotSize_;
    s.adSlotKey = adSlotKey_;
    s.adSlotKeywords = adSlotKeywords_;
    s.adBlockKeywords = adBlockKeywords_;
    return s;
}

// Null in two cases: no controller is set, or the controller is one that has not been given an ad,
// as initializeAdView leaves it.
std::shared_ptr<MMCachedAd> MirabelAdView::installedAd() const { return adVC_ ? adVC_->ad() : nullptr; }

// Hands over this view's own budget, so the web views passed to one ad view join the same one.
void MirabelAdView::sharePagesWith(ui::WebView& webView) { webView.joinPageBudget(pagesBudget_); }

std::string MirabelAdView::describeProperties() const {
    std::string out = View::describeProperties();
    // Slot and ad are added only when known, as in " slot=home ad=17".
    if (adSlotKey_) out += " slot=" + *adSlotKey_;
    if (auto ad = installedAd(); ad && ad->adID) out += " ad=" + *ad->adID;
    return out;
}

// ---- Preparation ---------------------------------------------------------------------------------------------

bool MirabelAdView::prepareWithSlotType(int slotType, const std::string& slotName,
                                        const std::vector<std::string>& keywords,
                                        const std::vector<std::string>& blockKeywords, bool loadNow) {
    // Passing no pairs also clears those left by an earlier preparation.
    return prepareWithSlotType(slotType, slotName, keywords, blockKeywords, std::nullopt, loadNow);
}

bool MirabelAdView::prepareWithSlotType(int slotType, const std::string& slotName,
                                        const std::vector<std::string>& keywords,
                                        const std::vector<std::string>& blockKeywords,
                                        const std::optional<foundation::Dictionary>& keyValuePairs, bool loadNow) {
    // No size is given, so adSlotSize_ becomes zero and the forecast gets type 0 as well.
    return prepareSlot(slotType, std::nullopt, slotName, keywords, blockKeywords, keyValuePairs, loadNow);
}

bool MirabelAdView::prepareWithSlotSize(ui::Size size, const std::string& slotName,
                                        const std::vector<std::string>& keywords,
                                        const std::vector<std::string>& blockKeywords,
                                        const std::optional<foundation::Dictionary>& keyValuePairs, bool loadNow) {
    // Type 0 makes setAdSlotType do nothing, so a type set earlier stays in force and is the one
    // the forecast reports.
    return prepareSlot(0, size, slotName, keywords, blockKeywords, keyValuePairs, loadNow);
}

// By type the forecast names neither type nor size; by size it names the view's type and size.
bool MirabelAdView::prepareSlot(int slotType, std::optional<ui::Size> size, const std::string& slotName,
                                const std::vector<std::string>& keywords, const std::vector<std::string>& blockKeywords,
                                const std::optional<foundation::Dictionary>& keyValuePairs, bool loadNow) {
    // Checked before a field changes, so a refused call leaves the earlier preparation intact.
    if (manager().isUnavailableWithErrorMessage("Cannot prepare the ad")) return false;
    // The slot fields are filled before either branch runs, because loadAd and nextQualifiedAd
    // select by what slot() reads from them.
    adSlotKey_ = slotName;
    adSlotKeywords_ = keywords;
    adBlockKeywords_ = blockKeywords;
    setAdSlotType(slotType);
    adSlotSize_ = size.value_or(ui::Size{});
    adKeyValuePairs_ = prepareKeyValuePairs(keyValuePairs);
    bool result;
    // With loadNow the result tells whether an ad was loaded. Without it the result tells only
    // whether an ad would qualify at this moment; the load itself waits until the empty controller
    // appears.
    if (loadNow) {
        result = loadAd();
        setNeedsDisplay();
    } else {
        result = nextQualifiedAd() != nullptr;
        initializeAdView();
    }
    // Read after the branch, so an immediate load reports the ad it has just installed, while the
    // deferred path reports an empty ID because its new controller has been given no ad.
    auto ad = installedAd();
    if (auto server = MirabelAdServer::sharedServer())
        server->incrementRunForecastingForAdSlotID(slotName, ad && ad->adID ? *ad->adID : "", size ? adSlotType_ : 0,
                                                   adSlotSize_, adBlockKeywords_, adSlotKeywords_);
    return result;
}

void MirabelAdView::setAdSlotType(int slotType) {
    // The first non-zero type wins: after 3, a call with 5 changes nothing. Code that must replace
    // the type assigns adSlotType_ directly.
    if (adSlotType_ != 0 || slotType == 0) return;
    adSlotType_ = slotType;
    ui::Size size = MirabelAdServer::frameSizeForSlotType(slotType);
    // The origin is kept and only the size follows the type. A type whose size is 0 by 0 leaves
    // the frame alone.
    if ((size.width != 0 || size.height != 0) && size != frame().size) setFrame(ui::Rect(frame().origin, size));
}

void MirabelAdView::setFrame(const ui::Rect& newFrame) {
    // Taken before the base class overwrites the frame, since the controller is told below which
    // rectangle it is changing from.
    ui::Rect oldBounds = bounds();
    View::setFrame(newFrame);
    if (!adVC_) return;
    // The controller's view lives in this view's coordinates, so it starts at (0, 0) whatever the
    // new origin is: a frame of (10, 20, 320, 50) gives it (0, 0, 320, 50).
    adVC_->view()->setFrame(ui::Rect(0, 0, newFrame.width(), newFrame.height()));
    adVC_->touchCaptureTrackingRectChangedFrom(oldBounds);
}

// ---- Loading ---------------------------------------------------------------------------------------------------

void MirabelAdView::unloadCurrentForNewAd(const char* logLine) {
    // The text goes in as an argument, not as the format, so a percent sign in it is printed as it
    // stands. The controller is unloaded here but stays in adVC_ until setAdVC replaces it.
    manager().logDebugOrInternal("%s", logLine);
    if (adVC_) {
        // The disappearance is reported while the controller is still loaded.
        adVC_->viewDidDisappear(false);
        adVC_->unloadAdViewController();
    }
}

bool MirabelAdView::installControllerForAd(MirabelAdServer& server, const std::shared_ptr<MMCachedAd>& ad, double started) {
    // The old controller gives up its content before the server builds the next one.
    if (adVC_) adVC_->unloadAdViewController();
    auto controller = std::dynamic_pointer_cast<MirabelAdViewController>(server.adViewControllerForAd(*ad));
    // Null, or a controller of another class, counts as failure; both callers then register for
    // the next download.
    if (!controller) return false;
    // The ad must be set before setAdVC, which loads a controller only if it already has one.
    controller->setAd(ad);
    setAdVC(controller);
    // Recorded once the controller is in place, so an ad for which no controller could be made is
    // not counted as selected.
    ad->recordSelection();
    adIsCurrentlyLoaded_ = true;
    manager().logInternal("Ad %s took this much time to load %f", ad->adID.value_or("(null)").c_str(),
                          foundation::Clock::now().seconds - started);
    return true;
}

// Given an ID, takes that very ad from the database without asking whether it fits the slot;
// without one, lets the server choose by slot(). Either way the ad ends up in
// installControllerForAd, and a failure there or in the lookup starts a wait for downloads.
bool MirabelAdView::loadAdWithID(const std::optional<std::string>& adID, const std::optional<std::string>& parentID) {
    const double started = foundation::Clock::now().seconds;
    auto server = MirabelAdServer::sharedServer();
    std::shared_ptr<MMCachedAd> ad;
    if (adID) {
        if (manager().isUnavailableWithErrorMessage("Cannot prepare the ad")) return false;
        if (auto database = MMCachedAdDatabase::sharedInstance()) ad = database->adWithID(*adID);
    } else {
        // Needed on this path only to unload before the server chooses; with an ID,
        // installControllerForAd does the unloading.
        if (adIsCurrentlyLoaded_) unloadCurrentForNewAd("loading a new ad for a slot with an existing ad");
        if (server) ad = server->nextAdForAdView(slot());
    }
    // A missing ad or server makes this false before the installation is tried.
    bool result = ad && server && installControllerForAd(*server, ad, started);
    // Done after the installation, so that the parent is written to the event of the controller
    // now in place.
    if (parentID && adVC_ && adVC_->event()) adVC_->event()->setString(*parentID, kMMAdParentAdID);
    // The early return for an unavailable manager does not get here, so it registers no observer.
    if (!result) watchForAd();
    return result;
}

bool MirabelAdView::loadAdIfNeeded() {
    // Does nothing once an ad is installed, which lets the display methods call it both before and
    // after they set the frame; the second call is another attempt if the first found nothing.
    if (adVC_ && adVC_->ad()) return true;
    bool result = loadAd();
    setNeedsDisplay();
    return result;
}

// A trial run: it answers whether the slot could be filled now and installs nothing.
std::shared_ptr<MMCachedAd> MirabelAdView::nextQualifiedAd() {
    auto server = MirabelAdServer::sharedServer();
    if (!server) return nullptr;
    auto ad = server->nextAdForAdView(slot());
    // An ad counts only if a controller can be made for it. The controller made here is thrown
    // away, and the real load builds its own.
    if (ad && !server->adViewControllerForAd(*ad)) return nullptr;
    return ad;
}

// Any new ad wakes a waiting view: the download's notice names the ad, not a controller, so a
// filter on this view's controller would never match.
void MirabelAdView::watchForAd() {
    // The previous observer goes first, so repeated failures leave one registration instead of
    // several that would each start a load.
    if (watchToken_) NotificationCenter::defaultCenter().removeObserver(watchToken_);
    // Captured weakly, so that waiting for a download does not keep the view alive.
    std::weak_ptr<MirabelAdView> weak = self();
    watchToken_ = NotificationCenter::defaultCenter().addObserver(
        this, kMMNewAdDidDownloadNotification, nullptr, [weak](const foundation::Notification& notification) {
            if (auto view = weak.lock()) view->newAdDidDownload(notification);
        });
}

void MirabelAdView::newAdDidDownload(const foundation::Notification&) {
    // When the new ad does not suit this slot the observer stays, and the next download is tried
    // as well.
    if (!nextQualifiedAd()) return;
    // The delegate may let go of the view during the call below.
    auto keep = self();
    if (watchToken_) NotificationCenter::defaultCenter().removeObserver(watchToken_);
    // Cleared before the load, not after it: a failing load calls watchForAd again, and its new
    // token must survive.
    watchToken_ = 0;
    auto d = delegate();
    // A delegate that answers true takes over from here; with no delegate, or on false, the view
    // loads the ad itself.
    if (!d || !d->adViewDidBecomeAvailable(*this)) loadAdIfNeeded();
}

// Installs a controller without an ad, which stands in until it appears; its notice then runs the
// real load. The appear and disappear observers are tied to this one controller.
void MirabelAdView::initializeAdView() {
    setBackgroundColor(ui::Color::clearColor());
    setOpaque(false);
    if (adIsCurrentlyLoaded_) {
        unloadCurrentForNewAd("initializeAdView: loading ad for existing slot");
        adIsCurrentlyLoaded_ = false;
    }
    auto controller = std::make_shared<MirabelAdViewController>();
    // Must come before the observers are added: setAdVC removes those of the outgoing controller,
    // and it does not load the new one because that has no ad yet.
    setAdVC(controller);
    std::weak_ptr<MirabelAdView> weak = self();
    auto& center = NotificationCenter::defaultCenter();
    // Filtered by this controller, so another view's controller does not trigger a load here.
    // setAdVC later removes the observer using the same pointer.
    center.addObserver(this, kAdVCDidAppear, controller.get(), [weak](const foundation::Notification&) {
        if (auto view = weak.lock()) view->loadAdView();
    });
    center.addObserver(this, kAdVCDidDisappear, controller.get(), [weak](const foundation::Notification&) {
        if (auto view = weak.lock()) view->unloadAdView();
    });
    setNeedsDisplay();
    // The flag means that a controller is in place, not that it has an ad; the next load or
    // initialization therefore unloads it first.
    adIsCurrentlyLoaded_ = true;
}

void MirabelAdView::loadAdView() {
    // A successful load replaces the controller whose notice led here, and setAdVC then removes
    // that observer, so the load is not repeated for the same controller.
    loadAd();
    setNeedsDisplay();
}

// The one place here where controllers change hands, so that links, observers and loading stay in
// step. Passing null removes the current controller and installs none.
void MirabelAdView::setAdVC(const std::shared_ptr<MirabelAdViewController>& controller) {
    // Without this check, setting the same controller again would unload the ad on show.
    if (controller == adVC_) return;
    // adVC_ is emptied before the teardown, so that installedAd and adsOnScreen no longer report
    // the outgoing ad to code called meanwhile. The local keeps the controller alive until the
    // end.
    auto old = std::move(adVC_);
    adVC_.reset();
    if (old) {
        old->setAdView(nullptr);
        auto& center = NotificationCenter::defaultCenter();
        center.removeObserver(this, kAdVCDidAppear, old.get());
        center.removeObserver(this, kAdVCDidDisappear, old.get());
        old->unloadAdViewController();
        // A new version of the ad it showed may have waited for it to go.
        if (old->ad()) MMCachedAdLoader::adLeftScreen();
    }
    adVC_ = controller;
    if (!controller) return;
    // The link back to the view is set before loading, so the controller knows its view while it
    // loads.
    controller->setAdView(self());
    // A controller without an ad is left unloaded; that is the state initializeAdView relies on.
    if (controller->ad()) controller->loadAdViewController();
}

bool MirabelAdView::prepareWithadIDInternal(const std::optional<std::string>& slotKey, const std::string& adID) {
    const double started = foundation::Clock::now().seconds;
    if (adIsCurrentlyLoaded_) unloadCurrentForNewAd("loading a new ad for a slot with an existing ad");
    auto server = MirabelAdServer::sharedServer();
    // Chosen by ID alone; the slot plays no part in this lookup.
    auto ad = server ? server->nextAdForAdViewWithIDWithoutSlot(adID) : nullptr;
    // Stored even when the ad is not found, since a later retry goes through slot(). That retry
    // asks for the slot's next ad, not for this ID.
    adSlotKey_ = slotKey;
    if (ad) {
        // Assigned directly, because setAdSlotType would refuse to replace an earlier type and
        // could also resize the view.
        adSlotType_ = ad->adSlotType;
        if (installControllerForAd(*server, ad, started)) return true;
    }
    watchForAd();
    return false;
}

bool MirabelAdView::prepareWithadID(const std::string& slotID, const std::string& adID,
                                    const std::optional<foundation::Dictionary>& keyValuePairs) {
    if (manager().isUnavailableWithErrorMessage("Cannot prepare the ad")) return false;
    MMSlotData record;
    auto server = MirabelAdServer::sharedServer();
    if (!server) return false;
    auto current = installedAd();
    // Counted before the ad is looked up, so a request refused further down is in the forecast
    // too. The type is 0 and the size zero.
    server->incrementRunForecastingForAdSlotID(slotID, current && current->adID ? *current->adID : "", 0, {},
                                               stringsOfArray(record.blockList), stringsOfArray(record.slotTargetKeywords));
    auto database = MMCachedAdDatabase::sharedInstance();
    auto ad = database ? database->adWithID(adID) : nullptr;
    // The size must match exactly: a 320 by 50 ad is refused in a 320 by 48 frame. Until this
    // check passes, the view's own slot fields are untouched.
    if (!ad || ad->width != frame().width() || ad->height != frame().height()) return false;
    record.adSlotType = ad->adSlotType;
    record.adSlotID = slotID;
    adSlotType_ = record.adSlotType;
    adSlotKey_ = record.adSlotID;
    // Emptied so that keywords from an earlier preparation do not steer a later retry for this
    // slot.
    adSlotKeywords_.clear();
    adBlockKeywords_.clear();
    adKeyValuePairs_ = prepareKeyValuePairs(keyValuePairs);
    // A refusal here, like the size check above, returns without waiting for a download; failures
    // inside prepareWithadIDInternal do wait.
    if (!server->qualifiedAd(*ad, std::nullopt)) return false;
    return prepareWithadIDInternal(adSlotKey_, adID);
}

bool MirabelAdView::populateWithadID(const std::shared_ptr<ui::WebView>& webView, const std::string& adID,
                                     const std::optional<foundation::Dictionary>& keyValuePairs) {
    return populateWithadID1(webView, adID, keyValuePairs);
}

bool MirabelAdView::populateWithadID1(const std::shared_ptr<ui::WebView>& webView, const std::string& adID,
                                      const std::optional<foundation::Dictionary>& keyValuePairs) {
    if (manager().isUnavailableWithErrorMessage("Cannot prepare the ad")) return false;
    auto server = MirabelAdServer::sharedServer();
    auto database = MMCachedAdDatabase::sharedInstance();
    if (!webView || !server || !database) return false;
    // The slot is found by the web view's address, so a web view that was not recorded under it
    // ends the call here.
    auto record = database->slotWithWebView(webViewKey(*webView));
    if (!record) return false;
    auto ad = database->adWithID(adID);
    // The forecast carries the requested ID, even if the database does not hold that ad, and is
    // sent before the size is checked.
    server->incrementRunForecastingForAdSlotID(record->adSlotID.value_or(""), adID, record->adSlotType,
                                               ui::Size{double(record->adSlotWidth), double(record->adSlotHeight)},
                                               stringsOfArray(record->blockList),
                                               stringsOfArray(record->slotTargetKeywords));
    // Compared with the web view's frame, not this view's, because the ad is going to be laid over
    // the web view.
    if (!ad || ad->width != webView->frame().width() || ad->height != webView->frame().height()) return false;
    adSlotKey_ = record->adSlotID;
    adSlotKeywords_ = stringsOfArray(record->slotTargetKeywords);
    adBlockKeywords_ = stringsOfArray(record->blockList);
    adSlotType_ = record->adSlotType;
    adKeyValuePairs_ = prepareKeyValuePairs(keyValuePairs);
    manager().logInternal("adSlot retrieved:%s %d %s", webViewKey(*webView).c_str(), adSlotType_,
                          adSlotKey_.value_or("(null)").c_str());
    // The slot fields already hold the record's values at this point, and a refusal leaves them
    // so.
    if (!server->adFitsSlot(*record, adID)) return false;
    if (!prepareWithadIDInternal(adSlotKey_, adID)) return false;
    setNeedsDisplay();
    // Reached only with the ad installed, since displayWebViewAd takes its size and colour from
    // that ad.
    displayWebViewAd(webView);
    return true;
}

// ---- Drawing -----------------------------------------------------------------------------------------------------

void MirabelAdView::drawRect(ui::GraphicsContext& context, const ui::Rect& rect) {
    // While the manager is unavailable nothing is drawn at all, not even the base view.
    if (manager().isUnavailableWithErrorMessage("Cannot display the ad")) return;
    if (auto ad = installedAd()) {
        // The clip is set on the context first, so that it shapes both the ad's content and the
        // base view's drawing after it.
        ClipContext::clipContextForClipType(*this, context, ad->clipType);
        adVC_->view()->drawRect(context, rect);
    }
    View::drawRect(context, rect);
}

// ---- Placement -------------------------------------------------------------------------------------------------------

ui::Size MirabelAdView::contentViewSizeForCurrentOrientation() {
    ui::Rect screen = ui::Screen::mainScreen().bounds();
    // Sorting the sides makes the answer independent of how the screen reports itself: 320 by 480
    // and 480 by 320 both give 320 by 480 in portrait.
    double small = std::fmin(screen.width(), screen.height()), large = std::fmax(screen.width(), screen.height());
    return ui::isPortrait(ui::Application::sharedApplication().statusBarOrientation()) ? ui::Size{small, large}
                                                                                        : ui::Size{large, small};
}

ui::AffineTransform MirabelAdView::landscapeTransform(double slotFrameWidth, double contentWidth, int orientation) {
    // When the slot's width differs from the content's, the orientation is not consulted: 480
    // against 320 gets the quarter turn whichever way the device is held.
    if (slotFrameWidth != contentWidth) return ui::AffineTransform::rotation(degrees(90)).translated(-80, 80);
    // The widths agree from here on, and the orientation picks the direction; anything but
    // landscape left gets 90 degrees.
    if (orientation == ui::kInterfaceOrientationLandscapeLeft)
        return ui::AffineTransform::rotation(degrees(270)).translated(-80, -80);
    return ui::AffineTransform::rotation(degrees(90)).translated(80, 80);
}

void MirabelAdView::displayInterstitial() {
    if (manager().isUnavailableWithErrorMessage("cannot display the ad")) return;
    // The ad must be loaded before the checks below, as its slot type and size decide how, and
    // whether, it is shown.
    loadAdIfNeeded();
    auto ad = installedAd();
    const int slotType = ad ? ad->adSlotType : 0;
    // Type 7 plays through the controller and needs no container. The will and did calls still
    // surround it, so the blocker count rises as for other interstitials.
    if (slotType == 7) {
        willDisplayInterstitialAd();
        // The local copy keeps the controller alive while the movie starts, even if adVC_ changes
        // meanwhile.
        if (auto controller = adVC_) controller->playMovie();
        didDisplayInterstitialAd();
        return;
    }
    const bool large = ad && isLargeScreenAd(*ad);
    // Admits types 5 and 6 and the large sizes; anything else returns before the status bar or the
    // view tree is touched.
    if (!ad || (slotType != 5 && slotType != 6 && !large)) {
        manager().logDebugOrInternal("error: -displayInterstitial called on a non-interstitial ad");
        return;
    }
    // Type 0 takes the ad's own measurements, so a large ad of 1024 by 768 without a type gets
    // exactly that size.
    ui::Size size = slotType == 0 ? ui::Size{double(ad->width), double(ad->height)} : MirabelAdServer::frameSizeForSlotType(slotType);
    setFrame(ui::Rect(0, 0, size.width, size.height));
    loadAdIfNeeded();
    // Leaving the superview may drop the last outside reference, and the view is still needed for
    // its new container.
    auto keep = self();
    removeFromSuperview();

    auto& application = ui::Application::sharedApplication();
    // Must be read before the bar is hidden, or dismissal could not tell whether to bring it back.
    interstitial().statusBarWasHidden = application.isStatusBarHidden();
    if (!interstitial().statusBarWasHidden) application.setStatusBarHidden(true, true);

    auto container = std::make_shared<ui::View>(ui::Screen::mainScreen().bounds());
    container->setBackgroundColor(ad->transparentBackground ? ui::Color::clearColor()
                                                            : ui::Color::white(0.0f, 0.35f));
    container->setOpaque(false);
    // A large ad keeps its own size; the others get an inner view as big as the screen in the
    // current orientation.
    ui::Size innerSize = large ? bounds().size : contentViewSizeForCurrentOrientation();
    auto inner = holdInContainer(keep, innerSize, container);
    interstitial().container = container;

    const int orientation = application.statusBarOrientation();
    const double slotWidth = MirabelAdServer::frameSizeForSlotType(slotType).width;
    const double contentWidth = contentViewSizeForCurrentOrientation().width;
    if (large) {
        // A wide large ad is turned a quarter, in one of two directions; a tall one is turned only
        // when the device is upside down.
        if (ad->width == 1024) {
            if (slotWidth == contentWidth && orientation == ui::kInterfaceOrientationLandscapeLeft)
                inner->setTransform(ui::AffineTransform::rotation(degrees(270)).translated(-128, -128));
            else
                inner->setTransform(ui::AffineTransform::rotation(degrees(90)).translated(128, 128));
        } else if (orientation == ui::kInterfaceOrientationPortraitUpsideDown) {
            inner->setTransform(ui::AffineTransform::rotation(degrees(180)));
        }
    } else if (slotType == 6) {
        // Type 6 is turned to suit the orientation, while type 5 goes in unrotated.
        inner->setTransform(landscapeTransform(slotWidth, contentWidth, orientation));
    }

    showContainer(container, ui::Rect(ui::Point{0, 0}, container->frame().size));

    // Placed after the container is shown, and in the container, not the inner view, so the
    // rotation above does not move it. A large ad gets the standard button even when it names its
    // own.
    if (ad->displaysCloseButton) {
        if (!ad->closeButtonLibID || large)
            placeCloseButtonInView(container);
        else
            placeCustomCloseButtonInView(container, *ad->closeButtonLibID,
                                         orientation == ui::kInterfaceOrientationLandscapeLeft);
    }
}

void MirabelAdView::displayInterstitialAnimationDidStop() { didDisplayInterstitialAd(); }

// The container, transparent, goes into the first window and fades in to its place.
void MirabelAdView::showContainer(const std::shared_ptr<ui::View>& container, const ui::Rect& target) {
    // Made transparent before it joins the window, so it does not flash up ahead of the fade.
    container->setAlpha(0);
    if (auto window = firstWindow()) window->addSubview(container);
    // The will call comes before the animation and the did call from its stop handler, so the
    // blocker count is already raised when the second one checks it.
    willDisplayInterstitialAd();
    std::weak_ptr<MirabelAdView> weak = self();
    View::beginAnimations("displayInterstitial");
    View::setAnimationCurve(ui::AnimationCurve::EaseOut);
    View::setAnimationDuration(0.3);
    View::setAnimationDidStopHandler([weak](const std::string&, bool) {
        if (auto view = weak.lock()) view->displayInterstitialAnimationDidStop();
    });
    // Changes made between begin and commit are what gets animated: the frame moves from wherever
    // the caller left it, and the alpha goes from 0 to 1.
    container->setFrame(target);
    container->setAlpha(1);
    View::commitAnimations();
}

void MirabelAdView::displayNonInterstitial() {
    if (manager().isUnavailableWithErrorMessage("cannot display the ad")) return;
    loadAdIfNeeded();
    ui::Size size = MirabelAdServer::frameSizeForSlotType(adSlotType_);
    // A type without a size of its own falls back to the ad's measurements; with no ad either, the
    // frame becomes empty.
    if (size.width == 0 && size.height == 0)
        if (auto ad = installedAd()) size = {double(ad->width), double(ad->height)};
    setFrame(ui::Rect(0, 0, size.width, size.height));
    loadAdIfNeeded();
    auto keep = self();
    removeFromSuperview();
    auto& application = ui::Application::sharedApplication();
    interstitial().statusBarWasHidden = application.isStatusBarHidden();
    if (!interstitial().statusBarWasHidden) application.setStatusBarHidden(true, true);

    auto ad = installedAd();
    ui::Rect screen = ui::Screen::mainScreen().bounds();
    auto container = std::make_shared<ui::View>(screen);
    container->setBackgroundColor(ad && ad->transparentBackground ? ui::Color::clearColor() : ui::Color::blackColor());
    container->setOpaque(false);
    const double contentWidth = contentViewSizeForCurrentOrientation().width;
    // The ad's width decides the layout: with a content width of 320, a 480 wide ad gets 480 by
    // 320 and a 300 wide one gets 320 by 480.
    ui::Size innerSize = size.width > contentWidth ? ui::Size{480, 320} : ui::Size{320, 480};
    auto inner = holdInContainer(keep, innerSize, container);
    interstitial().container = container;
    // Added whatever the ad says about a close button, unlike in displayInterstitial.
    placeCloseButtonInView(container);
    const int orientation = application.statusBarOrientation();
    // The container starts one screen away and slides in. On a 320 by 480 screen in portrait it
    // begins at x 320; in the landscape orientations it comes along y instead.
    ui::Rect start = screen;
    if (orientation == ui::kInterfaceOrientationLandscapeLeft) {
        inner->setTransform(ui::AffineTransform::rotation(degrees(270)).translated(-160, -80));
        start.origin.y -= screen.height();
    } else if (orientation == ui::kInterfaceOrientationLandscapeRight) {
        inner->setTransform(ui::AffineTransform::rotation(degrees(90)).translated(160, 80));
        start.origin.y += screen.height();
    } else {
        start.origin.x += screen.width();
    }
    // Set outside the animation, so that showContainer has a starting point from which to move to
    // the screen's bounds.
    container->setFrame(start);
    showContainer(container, screen);
}

// The vertical position comes first: placeAdOnPage(10, 20) puts the origin at x 20, y 10.
void MirabelAdView::placeAdOnPage(int y, int x) {
    if (manager().isUnavailableWithErrorMessage("cannot display the ad")) return;
    loadAdIfNeeded();
    // Checked after the load, because the type is that of the ad found. A refused ad stays
    // installed, but the frame is not moved.
    if (auto ad = installedAd(); ad && (ad->adSlotType == 5 || ad->adSlotType == 6)) {
        manager().logDebugOrInternal("error: -placeAdOnPage called on a interstitial ad");
        return;
    }
    ui::Size size = MirabelAdServer::frameSizeForSlotType(adSlotType_);
    setFrame(ui::Rect(x, y, size.width, size.height));
    loadAdIfNeeded();
}

void MirabelAdView::displayWebViewAd(const std::shared_ptr<ui::WebView>& webView) {
    if (manager().isUnavailableWithErrorMessage("cannot display the ad") || !webView) return;
    auto ad = installedAd();
    const int slotType = ad ? ad->adSlotType : 0;
    ui::Size size = MirabelAdServer::frameSizeForSlotType(slotType);
    setFrame(ui::Rect(0, 0, size.width, size.height));
    loadAdIfNeeded();
    auto keep = self();
    removeFromSuperview();
    // Takes the size of the web view's frame; its origin is corrected below, before the container
    // goes in.
    auto container = std::make_shared<ui::View>(webView->frame());
    container->setBackgroundColor(ad && ad->transparentBackground ? ui::Color::clearColor() : ui::Color::blackColor());
    container->setOpaque(false);
    auto inner = holdInContainer(keep, size, container);
    if (slotType == 6)
        inner->setTransform(landscapeTransform(size.width, contentViewSizeForCurrentOrientation().width,
                                               ui::Application::sharedApplication().statusBarOrientation()));
    // Kept apart from the shared interstitial record: dismissAd removes this container, and the
    // status bar is not involved.
    webPageView_ = container;
    // As a subview the container uses the web view's coordinates. A web view at (0, 100) would
    // otherwise push it down by another 100.
    container->setFrame(ui::Rect(ui::Point{0, 0}, container->frame().size));
    container->setAlpha(1);
    webView->addSubview(container);
    if (ad && ad->displaysCloseButton) {
        if (!ad->closeButtonLibID)
            placeCloseButtonInView(container);
        else
            placeCustomCloseButtonInView(container, *ad->closeButtonLibID,
                                         ui::Application::sharedApplication().statusBarOrientation() ==
                                             ui::kInterfaceOrientationLandscapeLeft);
    }
}

void MirabelAdView::placeCloseButtonInView(const std::shared_ptr<ui::View>& container) {
    if (!container) return;
    auto image = MMResourceExpander::imageNamed("closebtn.png");
    // Without the image the size is zero, so the button is still added but has no area.
    ui::Size size = image ? image->size() : ui::Size{};
    auto button = ui::Button::buttonWithType(ui::ButtonType::Custom);
    button->setImage(image);
    auto ad = installedAd();
    // Type 6 puts the button at the bottom left with its picture turned, other types at the bottom
    // right. In a 320 by 480 container a 30 by 30 image starts at (0, 450) or (290, 450).
    if (ad && ad->adSlotType == 6) {
        button->setFrame(ui::Rect(0, container->frame().height() - size.height, size.width, size.height));
        button->setTransform(ui::AffineTransform::rotation(degrees(90)));
    } else {
        button->setFrame(ui::Rect(container->frame().width() - size.width, container->frame().height() - size.height,
                                  size.width, size.height));
    }
    // Weak, since the button sits in a container that also holds this view; a strong capture would
    // let them keep each other alive.
    std::weak_ptr<MirabelAdView> weak = self();
    button->addTarget(this, [weak](const auto&) {
        if (auto view = weak.lock()) view->dismissInterstitial();
    }, ui::kControlEventTouchUpInside);
    button->setAdjustsImageWhenHighlighted(true);
    container->addSubview(button);
    container->bringSubviewToFront(button);
}

ui::Rect MirabelAdView::verticalPlaceCustomCloseButtonInCorner(const MMCachedCloseButton& b) {
    const ui::Rect screen = ui::Screen::mainScreen().bounds();
    const int W = int(screen.width()), H = int(screen.height());
    const int ox = b.verticalCornerOffsetX, oy = b.verticalCornerOffsetY, w = b.verticalWidth, h = b.verticalHeight;
    // Cases 0 and 3 count from the far screen edge without subtracting the button, so a negative
    // offset brings it into sight: width 320 and offset -40 give x 280. Case 1 subtracts the
    // button's size, so 30 by 30 with zero offsets starts at (290, 450) on a 320 by 480 screen.
    switch (knownPlacement(b.verticalCornerPlacement)) {
    case 0: return ui::Rect(W + ox, oy, ox + w, oy + h);
    case 1: return ui::Rect(W - w + ox, H - h + oy, ox + w, oy + h);
    case 3: return ui::Rect(ox, H + oy, ox + w, oy + h);
    default: return ui::Rect(ox, oy, ox + w, oy + h);
    }
}

ui::Rect MirabelAdView::horizonalLeftPlaceCustomCloseButtonInCorner(const MMCachedCloseButton& b) {
    const ui::Rect screen = ui::Screen::mainScreen().bounds();
    const int W = int(screen.width()), H = int(screen.height());
    const int ox = b.horizonalCornerOffsetX, oy = b.horizonalCornerOffsetY, w = b.horizonalWidth, h = b.horizonalHeight;
    // The button's values describe a landscape layout, while the container is portrait, so x and
    // y, and width and height, change places. With zero offsets, placement 3 and a 60 by 30
    // button, a 320 by 480 screen gives (290, 420, 30, 60).
    switch (knownPlacement(b.horizonalCornerPlacement)) {
    case 0: return ui::Rect(oy, ox, oy + h, ox + w);
    case 1: return ui::Rect(W - h + oy, ox, oy + h, ox + w);
    case 3: return ui::Rect(W - h + oy, H - w + ox, oy + h, ox + w);
    default: return ui::Rect(oy, H - w + ox, oy + h, ox + w);
    }
}

ui::Rect MirabelAdView::horizonalRightPlaceCustomCloseButtonInCorner(const MMCachedCloseButton& b) {
    const ui::Rect screen = ui::Screen::mainScreen().bounds();
    const int W = int(screen.width()), H = int(screen.height());
    const int ox = b.horizonalCornerOffsetX, oy = b.horizonalCornerOffsetY, w = b.horizonalWidth, h = b.horizonalHeight;
    // The device is turned the other way, so each placement lands in the corner opposite to the
    // one the left-hand version picks: 0 is at the bottom right here and at the top left there.
    switch (knownPlacement(b.horizonalCornerPlacement)) {
    case 0: return ui::Rect(W - w + ox, H - h + oy, ox + w, oy + h);
    case 1: return ui::Rect(ox, H - h + oy, ox + w, oy + h);
    case 3: return ui::Rect(ox, oy, ox + w, oy + h);
    default: return ui::Rect(W - h + oy, ox, oy + h, ox + w);
    }
}

// The hit values are edges relative to the picture's origin, and the result is in the container's
// coordinates. In the vertical case edges 5 and 45 become an offset of 5 and a width of 40.
ui::Rect MirabelAdView::hitBoxForCloseButton(const MMCachedCloseButton& b, HitBoxCase which, ui::Point image) {
    const double H = ui::Screen::mainScreen().bounds().height();
    if (which == HitBoxCase::Vertical)
        return ui::Rect(image.x + b.verticalHitX1, image.y + b.verticalHitY1, b.verticalHitX2 - b.verticalHitX1,
                        b.verticalHitY2 - b.verticalHitY1);
    // In the horizontal cases the edges change axes: x from 0 to 60 and y from 0 to 30 give a box
    // 30 wide and 60 high.
    const double x1 = b.horizonalHitX1, y1 = b.horizonalHitY1, x2 = b.horizonalHitX2, y2 = b.horizonalHitY2;
    const int placement = knownPlacement(b.horizonalCornerPlacement);
    if (which == HitBoxCase::HorizontalLeft && (placement == 0 || placement == 2))
        return ui::Rect(image.x + y1, image.y + H - x2, y2 - y1, x2 - x1);
    return ui::Rect(image.x + y1, image.y + x1, y2 - y1, x2 - x1);
}

void MirabelAdView::placeCustomCloseButtonInView(const std::shared_ptr<ui::View>& container,
                                                 const std::string& closeButtonName, bool landscapeLeft) {
    auto database = MMCachedCloseButtonDatabase::sharedInstance();
    auto record = database ? database->closebuttonWithName(closeButtonName) : nullptr;
    // Without a record under that name no button is added at all; there is no fallback to the
    // standard one.
    if (!container || !record) return;
    auto folder = record->path();
    auto ad = installedAd();
    // Type 6 picks the horizontal artwork, placement and hit area as a set; everything else uses
    // the vertical ones.
    const bool horizontal = ad && ad->adSlotType == 6;
    const auto& imageName = horizontal ? record->horizonalImageName : record->verticalImageName;
    const auto& hitImageName = horizontal ? record->horizonalHitImageName : record->verticalHitImageName;
    // The artwork is read from the button's own folder only.
    auto imageAt = [&](const std::optional<std::string>& name) -> std::shared_ptr<ui::Image> {
        // A missing folder or a name that pathInsideFolder does not accept gives no picture, but
        // the hit area is still placed.
        auto path = folder ? pathInsideFolder(*folder, name) : std::nullopt;
        return path ? ui::Image::imageWithContentsOfFile(*path) : nullptr;
    };
    auto imageButton = ui::Button::buttonWithType(ui::ButtonType::Custom);
    // Picture and touch area are separate buttons, so the area that reacts can differ in size and
    // position from the artwork.
    auto hitButton = ui::Button::buttonWithType(ui::ButtonType::Custom);
    imageButton->setImage(imageAt(imageName));
    if (hitImageName != imageName) imageButton->setImage(imageAt(hitImageName), ui::kControlStateSelected);

    HitBoxCase which = HitBoxCase::Vertical;
    if (horizontal) {
        // Indexed by placement, which knownPlacement keeps within 0 to 3. The entries of the two
        // tables differ by half a turn, as the two landscape orientations do.
        static constexpr double kLeftAngles[] = {180, 270, 270, 0};
        static constexpr double kRightAngles[] = {0, 90, 90, 180};
        const int placement = knownPlacement(record->horizonalCornerPlacement);
        const double angle = landscapeLeft ? kLeftAngles[placement] : kRightAngles[placement];
        imageButton->setTransform(ui::AffineTransform::rotation(degrees(angle)));
        hitButton->setTransform(ui::AffineTransform::rotation(degrees(angle)));
        imageButton->setFrame(landscapeLeft ? horizonalLeftPlaceCustomCloseButtonInCorner(*record)
                                            : horizonalRightPlaceCustomCloseButtonInCorner(*record));
        which = landscapeLeft ? HitBoxCase::HorizontalLeft : HitBoxCase::HorizontalRight;
    } else {
        imageButton->setFrame(verticalPlaceCustomCloseButtonInCorner(*record));
    }
    // Needs the picture's final frame, since the hit area is measured from its origin.
    hitButton->setFrame(hitBoxForCloseButton(*record, which, imageButton->frame().origin));
    std::weak_ptr<MirabelAdView> weak = self();
    // Acts on the first touch, where the standard button waits for the finger to lift inside it.
    hitButton->addTarget(this, [weak](const auto&) {
        if (auto view = weak.lock()) view->dismissInterstitial();
    }, ui::kControlEventTouchDown);
    imageButton->setAdjustsImageWhenHighlighted(false);
    container->addSubview(imageButton);
    container->bringSubviewToFront(imageButton);
    // Added last so that it lies above the picture and receives the touches; the picture itself
    // has no action.
    container->addSubview(hitButton);
    container->bringSubviewToFront(hitButton);
}

// ---- Dismissal ------------------------------------------------------------------------------------------------------

std::shared_ptr<ui::View> MirabelAdView::interstitialContainer() { return interstitial().container; }

void MirabelAdView::ensurePromoSlider(const ui::Rect& frame) {
    // One slider serves both dismissal and click-through and is made on first use, so the frame
    // passed by later calls has no effect.
    if (promoSlider_) return;
    promoSlider_ = MMAdNetworkPromoSlider::initWithFrame(frame);
    promoSlider_->setDelegate(std::static_pointer_cast<MMAdNetworkPromoSliderDelegate>(self()));
}

// Removes nothing itself: it shows the promo over the interstitial, and promoDidDisplay then
// starts the actual dismissal.
void MirabelAdView::dismissInterstitial() {
    auto keep = self();
    ensurePromoSlider(bounds());
    auto ad = installedAd();
    promoSlider_->addToView(interstitial().container, ad ? ad->clipType : 0);
    // Clears the address left by an earlier click-through; otherwise promoDidDisplay would open
    // that page on a plain dismissal.
    promoSlider_->setUserInfo(std::nullopt);
    promoSlider_->displayPromoAnimated(true);
    // A hook that is set replaces the bridge call instead of adding to it.
    if (mirabelAdHooks().bridgeAdDismissed) mirabelAdHooks().bridgeAdDismissed();
    else MMJSBridge::sharedInstance()->adDismissed();
}

void MirabelAdView::promoDidDisplay(MMAdNetworkPromoSlider& slider) {
    // Also reached after a click on an ad that is not full screen; there is then no container, and
    // only the page below is opened.
    if (interstitial().container) dismissInterstitialAnimated(true);
    if (slider.userInfo())
        if (const std::string* url = (*slider.userInfo())["clickThroughURLString"].string(); url && adVC_)
            adVC_->showClickThroughInMiniBrowser(*url);
}

void MirabelAdView::dismissInterstitialAnimated(bool animated) {
    auto container = interstitial().container;
    // Nothing on show means no delegate calls and no change to the blocker count, so a repeated
    // dismissal after the first has finished has no effect.
    if (!container) return;
    auto keep = self();
    willDismissInterstitialAd();
    auto& application = ui::Application::sharedApplication();
    // A bar that was already hidden before the display stays hidden.
    if (!interstitial().statusBarWasHidden) application.setStatusBarHidden(false, animated);
    if (!animated) {
        // Finished on the spot, with the controller left in place; the animated way drops it in
        // its stop handler.
        container->removeFromSuperview();
        removeFromSuperview();
        interstitial().container.reset();
        didDismissInterstitialAd();
        return;
    }
    std::weak_ptr<MirabelAdView> weak = keep;
    View::beginAnimations("dismissInterstitial");
    View::setAnimationCurve(ui::AnimationCurve::EaseOut);
    View::setAnimationDuration(0.3);
    View::setAnimationDidStopHandler([weak](const std::string&, bool) {
        if (auto view = weak.lock()) view->dismissInterstitialAnimationDidStop();
    });
    // Leaves towards the side from which displayNonInterstitial enters: up for landscape left,
    // down for landscape right, otherwise to the right by one width.
    ui::Rect away = container->frame();
    const int orientation = application.statusBarOrientation();
    if (orientation == ui::kInterfaceOrientationLandscapeLeft)
        away.origin.y -= away.height();
    else if (orientation == ui::kInterfaceOrientationLandscapeRight)
        away.origin.y += away.height();
    else
        away.origin.x += away.width();
    container->setFrame(away);
    container->setAlpha(0);
    View::commitAnimations();
}

void MirabelAdView::dismissInterstitialAnimationDidStop() {
    // Removing the container and the view may release the last references while this method still
    // has work to do.
    auto keep = self();
    if (auto container = interstitial().container) container->removeFromSuperview();
    interstitial().container.reset();
    removeFromSuperview();
    // Unloads the ad and tells the loader it has left the screen, before the delegate hears that
    // the dismissal is over.
    setAdVC(nullptr);
    didDismissInterstitialAd();
}

// Ends a web-view or inline ad: no animation, no interstitial callbacks, no status bar change.
// Clearing the controller also unloads the ad.
void MirabelAdView::dismissAd() {
    auto keep = self();
    if (webPageView_) {
        webPageView_->removeFromSuperview();
        webPageView_.reset();
    }
    removeFromSuperview();
    setAdVC(nullptr);
}

void MirabelAdView::dismissWebViewAd() { dismissAd(); }

// ---- Full-screen bookkeeping and the ad's own calls ------------------------------------------------------------------

void MirabelAdView::expandAd() {
    if (adVC_) adVC_->expandAdExternal();
}

void MirabelAdView::adViewDismissEmbeddedBrowser() {
    if (adVC_) adVC_->dismissEmbeddedBrowser();
}

void MirabelAdView::willAddBlocker() {
    // Counts overlapping full-screen states so the delegate hears about the outermost one only.
    // Expanding gives 1 and opening a browser on top gives 2; closing them goes back to 1 and 0,
    // with one start and one end reported. The count moves even without a delegate.
    if (blockers_++ == 0)
        if (auto d = delegate()) d->adViewWillStartFullScreen(*this);
}

void MirabelAdView::didAddBlocker() {
    // Runs after willAddBlocker has raised the count, so 1 means this is the first blocker.
    if (blockers_ == 1)
        if (auto d = delegate()) d->adViewDidStartFullScreen(*this);
}

void MirabelAdView::willRemoveBlocker() {
    // Only looks at the count; didRemoveBlocker lowers it, so the two must be called in pairs.
    if (blockers_ == 1)
        if (auto d = delegate()) d->adViewWillEndFullScreen(*this);
}

void MirabelAdView::didRemoveBlocker() {
    // Compares the value before the decrement, so the end is reported on the step from 1 to 0.
    if (blockers_-- == 1)
        if (auto d = delegate()) d->adViewDidEndFullScreen(*this);
}

void MirabelAdView::bridgePhase(const char* phase, bool needsExpandedAd) {
    const auto& hook = mirabelAdHooks().bridgeExpansionPhase;
    if (!adVC_) return;
    auto webView = adVC_->getWebView();
    // The page is told of a phase that needs the expanded ad only while its controller exists. The
    // web view used is the one of this view's own controller.
    if (!webView || (needsExpandedAd && !adVC_->modalAdVC())) return;
    // An installed hook handles the phase alone, and the bridge is not called as well.
    if (hook) {
        hook(phase, webView);
        return;
    }
    auto bridge = MMJSBridge::sharedInstance();
    // Copied into a string so that the comparisons below look at the text, not at the pointer.
    const std::string which = phase;
    if (which == "expandStart") bridge->setOnExpandStart(*webView);
    else if (which == "expandComplete") bridge->setOnExpandComplete(*webView);
    else if (which == "collapseStart") bridge->setOnCollapseStart(*webView);
    else if (which == "collapseComplete") bridge->setOnCollapseComplete(*webView);
}

// The four expansion steps share one order: the delegate first, then the blocker count, then the
// page.
void MirabelAdView::willExpand() {
    if (auto d = delegate()) d->adViewWillExpand(*this);
    willAddBlocker();
    bridgePhase("expandStart", true);
}

void MirabelAdView::didExpand() {
    if (auto d = delegate()) d->adViewDidExpand(*this);
    didAddBlocker();
    bridgePhase("expandComplete", true);
}

void MirabelAdView::willCollapse() {
    if (auto d = delegate()) d->adViewWillCollapse(*this);
    willRemoveBlocker();
    bridgePhase("collapseStart", true);
}

void MirabelAdView::didCollapse() {
    if (auto d = delegate()) d->adViewDidCollapse(*this);
    didRemoveBlocker();
    // Passes false because by now the expanded ad may be gone, and the page must still learn that
    // the collapse is complete.
    bridgePhase("collapseComplete", false);
}

void MirabelAdView::willDisplayEmbeddedBrowser() {
    if (auto d = delegate()) d->adViewWillDisplayEmbeddedBrowser(*this);
    willAddBlocker();
}

void MirabelAdView::didDisplayEmbeddedBrowser() {
    if (auto d = delegate()) d->adViewDidDisplayEmbeddedBrowser(*this);
    didAddBlocker();
}

void MirabelAdView::willDismissEmbeddedBrowser() {
    if (auto d = delegate()) d->adViewWillDismissEmbeddedBrowser(*this);
    willRemoveBlocker();
}

void MirabelAdView::didDismissEmbeddedBrowser() {
    if (auto d = delegate()) d->adViewDidDismissEmbeddedBrowser(*this);
    didRemoveBlocker();
}

// Called by showContainer before its animation and by the movie path before playback; the matching
// did call follows each.
void MirabelAdView::willDisplayInterstitialAd() {
    if (auto d = delegate()) d->adViewWillDisplayInterstitial(*this);
    willAddBlocker();
}

void MirabelAdView::didDisplayInterstitialAd() {
    if (auto d = delegate()) d->adViewDidDisplayInterstitial(*this);
    didAddBlocker();
}

void MirabelAdView::willDismissInterstitialAd() {
    if (auto d = delegate()) d->adViewWillDismissInterstitial(*this);
    willRemoveBlocker();
}

void MirabelAdView::didDismissInterstitialAd() {
    if (auto d = delegate()) d->adViewDidDismissInterstitial(*this);
    didRemoveBlocker();
}

bool MirabelAdView::willStartLoadWithRequest(const std::string& request, unsigned navigationType,
                                             const std::string& basePath) {
    auto d = delegate();
    // Without a delegate the load goes ahead.
    if (!d) return true;
    auto url = foundation::URL::parse(request);
    // A request that does not parse still reaches the delegate, with empty host and scheme.
    std::string host = url ? url->host() : "", scheme = url ? url->scheme() : "";
    // A delegate that returns no answer lets the load go ahead, as if there were none.
    return d->adViewCustomInteractionInterrogator(*this, request, host, scheme, navigationType, basePath).value_or(true);
}

// Holds the link back: the address travels in the slider's user info, and promoDidDisplay opens it
// once the promo has been shown.
bool MirabelAdView::adVCclickedThroughTo(MirabelAdViewController& controller, const std::string& url, int) {
    foundation::Dictionary info;
    info.set("clickThroughURLString", foundation::Value(url));
    auto keep = self();
    ensurePromoSlider(ui::Rect(0, 0, frame().width(), frame().height()));
    auto ad = controller.ad();
    // The view is requested only if it is already loaded, so a click does not cause one to be
    // created.
    promoSlider_->addToView(controller.isViewLoaded() ? controller.view() : nullptr, ad ? ad->clipType : 0);
    promoSlider_->setUserInfo(info);
    promoSlider_->displayPromoAnimated(true);
    return false;
}

// ---- Placeholders ------------------------------------------------------------------------------------------------------

std::optional<std::string> MirabelAdView::adPageHTML(const std::string& path, const std::shared_ptr<MirabelAdView>& view) {
    std::ifstream file(path, std::ios::binary);
    // An unreadable file gives no value, which callers can tell from an empty page.
    if (!file) return std::nullopt;
    std::stringstream text;
    text << file.rdbuf();
    // Without a view the placeholders stay in the text as they are.
    return view ? view->updateURLWithKeyValuePairs(text.str()) : text.str();
}

std::optional<foundation::Dictionary> MirabelAdView::prepareKeyValuePairs(const std::optional<foundation::Dictionary>& pairs) {
    if (!pairs) return std::nullopt;
    foundation::Dictionary out;
    for (const auto& [key, value] : *pairs) {
        const bool prefix = foundation::hasPrefix(key, "$$_"), suffix = foundation::hasSuffix(key, "_$$");
        // Adds whichever marker is missing: "city", "$$_city" and "city_$$" all become
        // "$$_city_$$", and a complete key is kept. The replacement later looks for exactly this
        // form.
        std::string normal = prefix && suffix ? key : prefix ? key + "_$$" : suffix ? "$$_" + key : "$$_" + key + "_$$";
        out.set(normal, value);
    }
    return out;
}

std::string MirabelAdView::updateURLWithKeyValuePairs(const std::string& html) const {
    const double started = foundation::Clock::now().seconds;
    std::string text = html;
    // The caller's pairs go first, so they can override a built-in placeholder, and a value that
    // itself contains one is filled in by the lines below.
    if (adKeyValuePairs_)
        for (const auto& [key, value] : *adKeyValuePairs_) replaceAll(text, key, value.stringValue());
    auto ad = installedAd();
    auto& m = manager();
    // Without an ad the ID becomes empty and the height, width and random value become 0, so no
    // placeholder is left standing.
    replaceAll(text, "$$_ADID_$$", ad && ad->adID ? *ad->adID : "");
    replaceAll(text, "$$_DEVICEID_$$", m.md5DeviceID());
    replaceAll(text, "$$_SDKVER_$$", MirabelAnalyticsManager::version());
    replaceAll(text, "$$_ADHEIGHT_$$", std::to_string(ad ? ad->height : 0));
    replaceAll(text, "$$_ADWIDTH_$$", std::to_string(ad ? ad->width : 0));
    // Taken from the ad, not drawn here, so each occurrence in the page gets the same number.
    replaceAll(text, "$$_RANDOM_$$", std::to_string(ad ? ad->randomValue : 0u));
    const auto& location = m.currentLocation();
    // Six decimals; with no known location both coordinates read "0.000000".
    replaceAll(text, "$$_LAT_$$", foundation::stringWithFormat("%f", location ? location->coordinate().latitude : 0.0));
    replaceAll(text, "$$_LON_$$", foundation::stringWithFormat("%f", location ? location->coordinate().longitude : 0.0));
    replaceAll(text, "$$_OSVER_$$", m.systemVersion());
    ui::Rect resolution = MirabelAdServer::determineAppResolution();
    // Whole numbers, as in "320x480"; the same text fills both resolution placeholders.
    const std::string res = foundation::stringWithFormat("%dx%d", int(resolution.width()), int(resolution.height()));
    replaceAll(text, "$$_SCREENRES_$$", res);
    replaceAll(text, "$$_APPRES_$$", res);
    replaceAll(text, "$$_APPVER_$$", m.appVersion());
    replaceAll(text, "$$_APPID_$$", m.appIdentifier());
    m.logInternal("Ad %s took this much time to update with key value pairs %f",
                  ad && ad->adID ? ad->adID->c_str() : "(null)", foundation::Clock::now().seconds - started);
    return text;
}

// ---- Web-view ads and the bridge's text ----------------------------------------------------------------------------------

std::optional<std::map<std::string, std::string>> MirabelAdView::argumentsFromBridgeString(const std::string& text) {
    // The bridge's grammar; the view unescapes by the older rule.
    return MMJSBridge::argumentsFromBridgeString(text, [](const std::string& raw) {
        // Turns "%20" into a space; text that cannot be decoded is kept as it came instead of
        // being lost.
        return foundation::replacingPercentEscapes(raw, foundation::kUTF8StringEncoding).value_or(raw);
    });
}

// False means the request is not an ad launch and is left to the caller. True means it was dealt
// with, even if the ad could not be shown.
bool MirabelAdView::adInterrogator(const std::string& requestURL, const std::shared_ptr<ui::WebView>& webView, int) {
    auto& m = manager();
    m.logInternal("component 0: %s", requestURL.substr(0, requestURL.find(':')).c_str());
    if (!requestURL.starts_with("mirabel:")) return false;
    // Everything after "mirabel:", the method up to its "?".
    const std::string rest = requestURL.substr(std::string("mirabel:").size());
    const std::string method = rest.substr(0, rest.find('?'));
    m.logInternal("method: %s", method.c_str());
    if (method != ":launchAd" && method != "launchAd") return false;
    // Arguments that cannot be parsed become an empty map, and a missing adID then reads as an
    // empty string.
    auto arguments = argumentsFromBridgeString(rest).value_or(std::map<std::string, std::string>{});
    const std::string adID = arguments["adID"];
    m.logInternal("adID: %s", adID.c_str());
    // When the ad cannot be placed the web view loads the request's alternate HTML, which is empty
    // if none was given.
    if (!populateWithadID1(webView, adID, std::nullopt) && webView) webView->loadHTMLString(arguments["alternate"], "");
    return true;
}

std::string MirabelAdView::runJS(const std::string& expression, ui::WebView& webView) {
    // A JSON string literal of the expression, so it reaches eval as the very text given.
    std::string literal;
    // Escapes quotes and backslashes, so that a quote inside the expression cannot end the literal
    // early.
    formats::JSONDataSerializer::writeString(expression, literal);
    literal = formats::scriptSafeJSON(std::move(literal));
    // The result travels back as JSON text. A thrown value is caught and sent the same way, so a
    // failing expression does not break off the evaluation.
    return webView.stringByEvaluatingJavaScriptFromString("try { JSON.stringify(eval(" + literal +
                                                          ")); } catch (e) { JSON.stringify(e); }");
}

} // namespace quillan::mirabel
