/*
 * Runs one ad on screen from load to unload: it places the ad's view, records what happens in an
 * event object, polls whether the ad can be seen, and handles taps, expansion and movies. Loading
 * creates the event; a shared one-second timer then hit-tests the monitored controllers and
 * reports changes; unloading settles the exit code, posts the viewed notification and lets go of
 * the ad. The monitored list, its timer and the touch registry are shared by the whole process, so
 * a controller has to leave them when it ends. Delayed callbacks hold the controller weakly, so
 * one that comes too late does nothing.
 */
#include "src/mirabel/ads/MirabelAdViewController.h"

#include "platform/foundation/Bundle.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Text.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/network/URLRequest.h"
#include "platform/ui/Application.h"
#include "platform/ui/Bars.h"
#include "platform/ui/Window.h"
#include "src/mirabel/ads/MMBundleLoader.h"
#include "src/mirabel/ads/MMEmbeddedBrowserController.h"
#include "src/mirabel/ads/MMHTMLAdViewController.h"
#include "src/mirabel/ads/MMJSBridge.h"
#include "src/mirabel/ads/MMModalAdViewController.h"
#include "src/mirabel/ads/MirabelAdServer.h"
#include "src/mirabel/ads/MirabelAdView.h"
#include "src/mirabel/tracking/MirabelAnalyticsManager.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <numbers>
#include <strings.h>

namespace quillan::mirabel {

using foundation::NotificationCenter;

namespace {

double secondsSince1970() { return foundation::Clock::now().unix(); }


// The references are weak, so being monitored does not keep a controller alive. Expired entries
// are swept out at the next addition or removal.
struct VisibilityState {
    std::vector<std::weak_ptr<MirabelAdViewController>> monitored;
    std::shared_ptr<foundation::Timer> timer;
};
// A function-local static is built on first use, so it does not depend on the order in which other
// files set up their globals.
VisibilityState& visibility() {
    static VisibilityState state;
    return state;
}

struct TouchTable {
    bool made = false;
    // Keyed by the view's address as text. One view can have several entries, kept in the order
    // they were added.
    std::map<std::string, std::vector<MMTouchTracking::Entry>> entries;
};
TouchTable& touchTable() {
    static TouchTable table;
    return table;
}
// A view at address 0x1A2B gets the key "1A2B"; a 64-bit address needs at most 16 digits, so 32
// bytes suffice. An address can be used again once its view is gone, so entries have to be dropped
// while the view still exists.
std::string keyOfView(const ui::View& view) {
    char key[32];
    std::snprintf(key, sizeof key, "%lX", static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(&view)));
    return key;
}

// Null when the application has no windows, so callers must check.
std::shared_ptr<ui::Window> frontWindow() {
    auto windows = ui::Application::sharedApplication().windows();
    return windows.empty() ? nullptr : windows.front();
}

} // namespace

// One shared set. Users of a hook test it first, and an empty hook leaves the work to the built-in
// browser or modal classes.
MirabelAdHooks& mirabelAdHooks() {
    static MirabelAdHooks hooks;
    return hooks;
}

// ---- Touch tracking ------------------------------------------------------------------------------------

namespace MMTouchTracking {

// The registry only: this system's hit testing needs no exchange of implementations, since the
// exchanged method answered what the original did.
void initTouchTracking() {
    // Every new controller calls this; only the first call changes anything.
    auto& table = touchTable();
    if (table.made) return;
    table.made = true;
}

// Appends without looking for an equal entry, so telling twice leaves two. A caller that changes
// its rectangle removes the old one first.
void tellObject(const std::shared_ptr<MirabelAdViewController>& tracker, const ui::Rect& rect, const ui::View& view) {
    touchTable().entries[keyOfView(view)].push_back({tracker, rect});
}

// Takes out one entry at most, the first whose rectangle is exactly equal; the tracker is not
// compared. An unknown view or rectangle changes nothing.
void ignoreTouchesInRect(const ui::Rect& rect, const ui::View& view) {
    auto found = touchTable().entries.find(keyOfView(view));
    if (found == touchTable().entries.end()) return;
    auto& list = found->second;
    auto entry = std::find_if(list.begin(), list.end(), [&](const Entry& e) { return e.rect == rect; });
    if (entry != list.end()) list.erase(entry);
}

// Drops the entries of all trackers on this view, not just the caller's.
void ignoreTouchesInView(const ui::View& view) { touchTable().entries.erase(keyOfView(view)); }

// Hands out a copy, so a handler that turns touch capture off does not change the list its caller
// is walking.
std::vector<Entry> entriesForView(const ui::View& view) {
    auto found = touchTable().entries.find(keyOfView(view));
    return found == touchTable().entries.end() ? std::vector<Entry>{} : found->second;
}

} // namespace MMTouchTracking

// ---- Creation -------------------------------------------------------------------------------------------

void MirabelAdViewController::registerClasses() {
    static bool done = false;
    if (done) return;
    done = true;
    // The factories must return shared pointers, because self() works only on a controller that a
    // shared_ptr owns.
    MirabelAdServer::registerAdViewControllerClass(kMirabelAdViewControllerClass,
                                                   [] { return std::make_shared<MirabelAdViewController>(); });
    MirabelAdServer::registerAdViewControllerClass(kMMHTMLAdViewController,
                                                   [] { return std::make_shared<MMHTMLAdViewController>(); });
}

MirabelAdViewController::MirabelAdViewController() { commonInit(); }

MirabelAdViewController::MirabelAdViewController(const foundation::Dictionary& resourceDict) {
    commonInit();
    loadResourcesFromDict(resourceDict);
}

// Runs inside the constructors, where self() cannot be used yet because no shared_ptr owns the
// object. The manager is therefore given the plain pointer, which the destructor has to withdraw.
void MirabelAdViewController::commonInit() {
    MMTouchTracking::initTouchTracking();
    manager().observeNotifications(prodNotifications(), this);
}

MirabelAdViewController::~MirabelAdViewController() {
    // The weak references to this controller have already expired here, so its entry is swept out
    // as an expired one. If it was the last, the shared timer stops too.
    stopMonitoringAdVisibility(this);
    NotificationCenter::defaultCenter().removeObserver(this);
    manager().stopObservingNotifications(prodNotifications(), this);
    if (touchCaptureTimer_) touchCaptureTimer_->invalidate();
    if (embeddedMoviePlayer_) embeddedMoviePlayer_->stop();
    // The registry key is the view's address, so the entries go while the view is still there.
    if (isViewLoaded()) MMTouchTracking::ignoreTouchesInView(*view());
}

// Throws std::bad_weak_ptr when no shared_ptr owns the object, so neither a constructor nor the
// destructor may call it, directly or through a method that uses it.
std::shared_ptr<MirabelAdViewController> MirabelAdViewController::self() {
    return std::static_pointer_cast<MirabelAdViewController>(Responder::shared_from_this());
}

void MirabelAdViewController::loadResourcesFromDict(const std::optional<foundation::Dictionary>& dict) {
    // No dictionary leaves the present ad in place.
    if (dict) ad_ = MMCachedAd::initWithDictionary(*dict);
}

// The controller itself is the sender, so an observer can tell which ad is meant. Without an event
// the info dictionary goes out empty.
void MirabelAdViewController::post(const char* name, bool withEvent) {
    foundation::Dictionary info;
    if (withEvent && event_) info.set(kMMAdEvent, event_->userInfoValue());
    NotificationCenter::defaultCenter().post(name, this, std::move(info));
}

// ---- Life ------------------------------------------------------------------------------------------------

void MirabelAdViewController::setAdView(const std::shared_ptr<MirabelAdView>& adView) {
    // Setting the same host again changes nothing, and neither does passing null when the old host
    // is already gone.
    if (adView.get() == adView_.lock().get()) return;
    // A loaded view only leaves the old host here; loadAdViewController is what adds it to a host.
    if (ad_ && isViewLoaded()) view()->removeFromSuperview();
    adView_ = adView;
    monitorVisibility();
}

void MirabelAdViewController::loadView() { setView(std::make_shared<ui::View>()); }

void MirabelAdViewController::viewDidLoad() {
    ViewController::viewDidLoad();
    monitorVisibility();
    enableTouchCapture();
}

// With no ad yet, the job goes to the host's loadAd and nothing else here changes. With one, a
// fresh event starts with the exit code Loaded, which later steps overwrite.
void MirabelAdViewController::loadAdViewController() {
    auto host = adView();
    if (!ad_) {
        if (host)
            host->loadAd();
        else
            QLOG(this, "-loadAdViewController called with no ad and no adView.");
        return;
    }
    clickThroughURLString_ = ad_->clickThroughURLString;
    event_ = std::make_shared<MirabelEvent>(kMMAdViewed);
    event_->setString(ad_->adID, kMMAdID);
    event_->setNumber(foundation::Value(kMMAdExitLoaded), kMMAdExit);
    if (host) {
        host->addSubview(view());
        // The host's own slot key wins; the name of its slot type is used only when there is no
        // key.
        std::string slot = host->adSlotKey() ? *host->adSlotKey() : MirabelAdServer::nameForSlotType(host->adSlotType());
        event_->setString(slot, kMMAdSlot);
        event_->setString(std::to_string(ad_->adVersion), kMMAdVersion);
    } else if (auto window = frontWindow()) {
        // Without a host the view goes straight into the first window, and the event carries
        // neither slot nor version.
        window->addSubview(view());
    }
    // Set before the notification, so an observer that unloads the ad in response gets past the
    // check in unloadAdViewController.
    loaded_ = true;
    post(kAdVCDidLoad);
    std::weak_ptr<MirabelAdViewController> weak = self();
    // Removed again by name in unloadAdViewController, so an unloaded ad does not react to the
    // application's end.
    NotificationCenter::defaultCenter().addObserver(this, ui::kApplicationWillTerminateNotification,
                                                    &ui::Application::sharedApplication(),
                                                    [weak](const foundation::Notification&) {
                                                        if (auto me = weak.lock()) me->appWillTerminate();
                                                    });
}

void MirabelAdViewController::unloadAdViewController() {
    // The flag is cleared before anything is posted, so a second call, even from an observer of
    // the notifications below, returns here.
    if (!loaded_) return;
    // Leaving the superview or an observer's reaction may release the last outside reference; this
    // one keeps the object alive until the method returns.
    auto keep = self();
    loaded_ = false;
    // Must come before ad_ is reset, since trackAdEvent does nothing without an ad.
    trackAdEvent();
    disableTouchCapture();
    stopMonitoringVisibility();
    if (isViewLoaded()) view()->removeFromSuperview();
    // A hook, when set, takes over for whatever kind of modal ad is held. Without one, only the
    // built-in class is recognised and its page stopped.
    if (modalAdVC_ && mirabelAdHooks().stopModalAdLoading) {
        mirabelAdHooks().stopModalAdLoading(modalAdVC_);
    } else if (auto modal = std::dynamic_pointer_cast<MMModalAdViewController>(modalAdVC_)) {
        if (auto page = modal->webView()) page->stopLoading();
    }
    NotificationCenter::defaultCenter().removeObserver(this, ui::kApplicationWillTerminateNotification);
    post(kAdVCDidUnload);
    // Dropped after the unload notification, so its observers can still read the ad. The event is
    // kept.
    clickThroughURLString_.reset();
    ad_.reset();
}

void MirabelAdViewController::trackAdEvent() {
    if (!ad_ || !event_) return;
    const foundation::Value* exit = event_->numbers().find(kMMAdExit);
    long long code = exit ? exit->integerValue() : 0;
    // An ad that was loaded and then unloaded with nothing else noted is reported as Viewed, while
    // a more telling code such as ClickThrough stays. A missing number reads as 0.
    if (code == kMMAdExitNone || code == kMMAdExitLoaded) event_->setNumber(foundation::Value(kMMAdExitViewed), kMMAdExit);
    post(kAdVCAdViewedNotification);
}

void MirabelAdViewController::appWillTerminate() {
    // Replaces whatever code was there, and is set before the unload so that trackAdEvent reports
    // Terminated and not Viewed.
    if (event_) event_->setNumber(foundation::Value(kMMAdExitTerminated), kMMAdExit);
    // Pixels still on their way are given up.
    for (const auto& connection : pixelConnections_)
        if (connection) connection->cancel();
    pixelConnections_.clear();
    unloadAdViewController();
}

void MirabelAdViewController::viewDidAppearInternal(bool) {
    // The recording runs from here to viewDidDisappear, so an ad that goes away and comes back
    // starts it again, while firstTimeDisplayed acts on the first occasion alone.
    if (event_) event_->startRecordingViewDuration();
    firstTimeDisplayed();
}

void MirabelAdViewController::viewDidDisappear(bool) {
    if (event_) event_->stopRecordingViewDuration();
    // Cleared here as well as in the poll, so the next tick that finds the ad counts as a new
    // appearance.
    visible_ = false;
}

void MirabelAdViewController::didReceiveMemoryWarning() {
    QLOG(this, "MirabelAdViewController didReceiveMemoryWarning");
    ViewController::didReceiveMemoryWarning();
}

bool MirabelAdViewController::shouldAutorotateToInterfaceOrientation(int orientation) {
    return orientation == ui::kInterfaceOrientationPortrait;
}

// Without an ad there is no folder, and createAndPlayVideo then refuses local movies.
std::optional<std::string> MirabelAdViewController::getPath() const {
    return ad_ ? ad_->path() : std::nullopt;
}

// ---- Visibility ---------------------------------------------------------------------------------------------

std::vector<std::string> MirabelAdViewController::notifications() {
    return {kAdVCDidLoad, kAdVCDidUnload, kAdVCWasTouched, kAdVCDidTimeout, kAdVCDidAppear, kAdVCDidDisappear,
            kAdVCAdViewedNotification};
}

// commonInit and the destructor both use this list, so what is observed is also what is let go.
std::vector<std::string> MirabelAdViewController::prodNotifications() { return {kAdVCAdViewedNotification}; }

void MirabelAdViewController::monitorVisibility() {
    // The poll depends on hitTest, which in UIKit-style hit testing passes over views with
    // interaction off; the ad would then count as not visible.
    if (isViewLoaded()) view()->setUserInteractionEnabled(true);
    monitorAdVisibility(self());
}

void MirabelAdViewController::stopMonitoringVisibility() { stopMonitoringAdVisibility(this); }

void MirabelAdViewController::monitorAdVisibility(const std::shared_ptr<MirabelAdViewController>& controller) {
    auto& list = visibility().monitored;
    std::erase_if(list, [](const auto& weak) { return weak.expired(); });
    // A second entry for the same controller would have it tested twice per tick.
    bool present = std::any_of(list.begin(), list.end(), [&](const auto& weak) { return weak.lock() == controller; });
    if (!present) list.push_back(controller);
    startVisibilityTimer();
}

// Takes a plain pointer because the destructor calls it too, when a shared_ptr can no longer be
// made.
void MirabelAdViewController::stopMonitoringAdVisibility(const MirabelAdViewController* controller) {
    auto& list = visibility().monitored;
    std::erase_if(list, [&](const auto& weak) {
        auto c = weak.lock();
        return !c || c.get() == controller;
    });
    if (list.empty()) stopVisibilityTimer();
}

// Creates the timer when needed but does not schedule it; startVisibilityTimer does that.
std::shared_ptr<foundation::Timer> MirabelAdViewController::visibilityTimer() {
    auto& state = visibility();
    if (!state.timer) state.timer = foundation::Timer::create(1.0, true, [](foundation::Timer&) { testAdVisibility(); });
    return state.timer;
}

void MirabelAdViewController::startVisibilityTimer() {
    // Has to be read before visibilityTimer(), which creates the timer. Read afterwards it would
    // be false each time, and the timer would never reach the run loop.
    bool fresh = !visibility().timer;
    auto timer = visibilityTimer();
    if (fresh) foundation::RunLoop::current().addTimer(timer, foundation::kDefaultRunLoopMode);
}

// An invalidated timer cannot be started again, so it is also forgotten and the next start makes a
// new one.
void MirabelAdViewController::stopVisibilityTimer() {
    auto& state = visibility();
    if (!state.timer) return;
    if (state.timer->isValid()) state.timer->invalidate();
    state.timer.reset();
}

// The result holds strong references, so the controllers stay alive while the caller walks it.
std::vector<std::shared_ptr<MirabelAdViewController>> MirabelAdViewController::monitoredAds() {
    std::vector<std::shared_ptr<MirabelAdViewController>> out;
    for (const auto& weak : visibility().monitored)
        if (auto c = weak.lock()) out.push_back(c);
    return out;
}

// A stored user default wins even when it is false; the bundle's info value counts only when no
// default is stored. A default of false with a bundle value of true gives false.
bool MirabelAdViewController::adVisibilityCheckDisabled() {
    auto defaults = foundation::UserDefaults::standardUserDefaults();
    if (!defaults->objectForKey(kMMEnablePatch1).isNull()) return defaults->boolForKey(kMMEnablePatch1);
    return foundation::infoDictionaryValue(kMMEnablePatch1).boolValue();
}

void MirabelAdViewController::testAdVisibility() {
    // A copy: a test may unload controllers, which leaves the set meanwhile.
    auto controllers = monitoredAds();
    const bool checkDisabled = adVisibilityCheckDisabled();
    auto& application = ui::Application::sharedApplication();
    for (const auto& controller : controllers) {
        // With the check off, a monitored controller counts as displayed at the first tick, seen
        // or not, and no appear or disappear notification is posted.
        if (checkDisabled) {
            controller->firstTimeDisplayed();
            continue;
        }
        auto host = controller->adView();
        if (host && host->isHidden()) continue;
        const auto& ad = controller->ad_;
        // Movie ads are tested against the key window, other ads against the first window in the
        // list.
        std::shared_ptr<ui::Window> window =
            ad && ad->avcClassName == std::optional<std::string>(kMMMovieAdViewController) ? application.keyWindow()
                                                                                        : frontWindow();
        bool nowVisible = false;
        auto testView = controller->visibilityTestView();
        if (window && testView) {
            auto hit = window->hitTest(controller->visibilityTestPoint(), nullptr);
            // The hit may land on something inside the ad, which counts too. A foreign view on top
            // of the ad is hit instead and makes it not visible.
            nowVisible = hit && (hit == testView || hit->isDescendantOfView(testView.get()));
        }
        // Only a change is acted on: an ad seen for ten ticks in a row gives one appear
        // notification.
        if (nowVisible && !controller->visible_) {
            controller->visible_ = true;
            controller->viewDidAppearInternal(false);
            controller->post(kAdVCDidAppear);
        } else if (!nowVisible && controller->visible_) {
            controller->visible_ = false;
            controller->viewDidDisappear(false);
            controller->post(kAdVCDidDisappear);
        }
    }
}

ui::Point MirabelAdViewController::visibilityTestPoint() {
    std::shared_ptr<ui::View> from;
    ui::Point point;
    if (loaded_ && isViewLoaded()) {
        from = view();
        point = {from->bounds().midX(), from->bounds().midY()};
        // A loaded view of 320 by 480 has its centre at (160, 240) and is tested at (160, 190). A
        // height of exactly 100 is not shifted, and neither is the host's centre used before
        // loading.
        if (from->frame().height() > 100) point.y -= 50;
    } else if (auto host = adView()) {
        from = host;
        point = {host->bounds().midX(), host->bounds().midY()};
    } else {
        return {};
    }
    auto windows = ui::Application::sharedApplication().windows();
    return windows.empty() ? point : from->convertPointToView(point, windows.back().get());
}

// Must make the same choice as visibilityTestPoint, or the point would be tested against the wrong
// view. A null result counts as not visible.
std::shared_ptr<ui::View> MirabelAdViewController::visibilityTestView() {
    if (loaded_) return view();
    return adView();
}

void MirabelAdViewController::firstTimeDisplayed() {
    // Set before the work starts and not cleared by unloading, so the impression and the pixels go
    // out at most once per controller, however often the ad appears.
    if (firstView_) return;
    firstView_ = true;
    if (ad_) ad_->recordImpression();
    if (event_)
        event_->setNumber(foundation::Value(foundation::Clock::now().seconds),
                          kMMAdStartTimeKey);
    if (!ad_ || !ad_->trackingPixels) return;
    for (const auto& pixel : *ad_->trackingPixels) {
        if (!pixel.isString()) continue;
        std::string url = *pixel.string();
        url = foundation::replacingOccurrences(url, "[MM_DEVICEID]", MirabelAnalyticsManager::deviceID());
        // With a random value of 42, "r=[MM_RANDOM]" becomes "r=42". The value belongs to the ad,
        // so its pixels all carry the same one.
        url = foundation::replacingOccurrences(url, "[MM_RANDOM]", std::to_string(ad_->randomValue));
        manager().logInternal("Tracking Pixel request being sent: %s", url.c_str());
        // Pixels are plain web requests: any other scheme (a file, a custom one) is not sent.
        auto request = network::URLRequest::withString(url);
        // Letter case does not matter, so "HTTPS:" passes. The length test turns down a bare
        // "http:", which has exactly 5 characters.
        bool web = url.size() > 5 && (strncasecmp(url.c_str(), "http:", 5) == 0 || strncasecmp(url.c_str(), "https:", 6) == 0);
        std::shared_ptr<network::URLConnection> connection;
        if (request && web) {
            request->setNetworkServiceType(network::URLRequestNetworkServiceType::Background);
            // The last argument leaves the connection unstarted, so the size and time limits are
            // in place before start().
            connection = network::URLConnection::connectionWithRequest(
                *request, std::static_pointer_cast<network::URLConnectionDelegate>(self()), false);
        }
        if (connection) {
            // Only the request matters: its answer is never read.
            connection->setMaximumResponseLength(MirabelAdServer::kMaximumSlotZeroReplyLength);
            connection->setTotalTimeoutInterval(kMMAdRequestDeadline);
            connection->start();
        }
        // A pixel that was turned down is logged and skipped; the ones after it are still sent.
        if (!connection) {
            manager().logDebug("can't create a connection for %s", url.c_str());
            manager().logDebug("Tracking Pixel connection could not be established");
            continue;
        }
        pixelRequests_.push_back(url);
        // Kept so that appWillTerminate can cancel what is still under way.
        pixelConnections_.push_back(connection);
    }
}

// ---- Touch capture and click-through --------------------------------------------------------------------

void MirabelAdViewController::enableTouchCapture() {
    if (!isViewLoaded()) return;
    // Registers the bounds as they are now. When the view changes size,
    // touchCaptureTrackingRectChangedFrom has to be called to move the entry along.
    MMTouchTracking::tellObject(self(), view()->bounds(), *view());
}

void MirabelAdViewController::disableTouchCapture() {
    if (isViewLoaded()) MMTouchTracking::ignoreTouchesInView(*view());
}

// Entries are found by exact equality, so oldRect must be the rectangle that was registered;
// otherwise the old entry stays beside the new one.
void MirabelAdViewController::touchCaptureTrackingRectChangedFrom(const ui::Rect& oldRect) {
    if (!isViewLoaded() || view()->bounds() == oldRect) return;
    MMTouchTracking::ignoreTouchesInRect(oldRect, *view());
    MMTouchTracking::tellObject(self(), view()->bounds(), *view());
}

void MirabelAdViewController::viewGotTouchInRect(const ui::View&, const ui::Rect&) {
    post(kAdVCWasTouched);
    performTouchAction();
}

void MirabelAdViewController::performClickThrough() {
    if (!clickThroughURLString_ || clickThroughURLString_->empty()) return;
    // Capture goes off first and comes back after 2 seconds, so a quick second tap on the ad does
    // not click through again.
    disableTouchCapture();
    performClickThrough(*clickThroughURLString_);
    // An earlier timer still running would turn capture back on before this click's own 2 seconds
    // are over.
    if (touchCaptureTimer_) touchCaptureTimer_->invalidate();
    std::weak_ptr<MirabelAdViewController> weak = self();
    touchCaptureTimer_ = foundation::performAfterDelay([weak] {
        if (auto me = weak.lock()) me->enableTouchCapture();
    }, 2.0);
}

// The embedded browser opens only if there is a host and it answers true. Otherwise the URL goes
// into the event, the clicked notification is posted, and the exit code stays as it was.
void MirabelAdViewController::performClickThrough(const std::string& url) {
    auto host = adView();
    bool viewTakesIt = host && host->adVCclickedThroughTo(*this, url, 0);
    if (viewTakesIt) {
        showClickThroughInMiniBrowser(url);
        return;
    }
    if (event_) event_->setString(url, kMMAdUrlString);
    post(kAdVCAdClickedNotification);
}

void MirabelAdViewController::showClickThroughInMiniBrowser(const std::string& url) {
    if (event_) event_->setNumber(foundation::Value(kMMAdExitClickThrough), kMMAdExit);
    const auto& show = mirabelAdHooks().showEmbeddedBrowser;
    // The browser ends the pause once its page shows (or after two seconds).
    ui::Application::sharedApplication().beginIgnoringInteractionEvents();
    if (show) show(url, ad_ ? ad_->adID : std::nullopt, adView(), event_);
    else MMEmbeddedBrowserController::sharedInstance()->showURL(url, ad_ ? ad_->adID : std::nullopt, adView(), event_);
}

void MirabelAdViewController::dismissEmbeddedBrowser() {
    if (mirabelAdHooks().dismissEmbeddedBrowser) mirabelAdHooks().dismissEmbeddedBrowser(*this);
    else MMEmbeddedBrowserController::sharedInstance()->dismiss();
}

// ---- Dismiss, hide, expand -----------------------------------------------------------------------------------

void MirabelAdViewController::dismissAd() {
    auto host = adView();
    auto delegate = host ? host->delegate() : nullptr;
    // Hiding is the default: without a host, a delegate or an answer the ad is hidden, and only an
    // explicit false keeps it.
    std::optional<bool> shouldHide = delegate ? delegate->adViewShouldHide(*host) : std::nullopt;
    if (shouldHide.value_or(true)) hideAd();
    // Recorded even when the delegate keeps the ad. It counts on the unload coming later, from the
    // animation's stop handler, so that this code is in the event when it is reported.
    if (event_) event_->setNumber(foundation::Value(kMMAdExitDismissed), kMMAdExit);
}

void MirabelAdViewController::hideAd() {
    auto host = adView();
    std::weak_ptr<MirabelAdViewController> weak = self();
    ui::View::beginAnimations("hideAd");
    // Belongs to the animation block just opened, so it is set before the commit. Unloading waits
    // for it, which leaves the view in place during the fade.
    ui::View::setAnimationDidStopHandler([weak](const std::string&, bool) {
        if (auto me = weak.lock()) me->hideAdAnimationDidStop();
    });
    if (host) host->setAlpha(0);
    ui::View::commitAnimations();
}

void MirabelAdViewController::hideAdAnimationDidStop() { unloadAdViewController(); }

void MirabelAdViewController::expandAd() { expandNoting(kMMAdExpand); }

void MirabelAdViewController::expandAdExternal() { expandNoting(kMMAdAppForceExpand); }

void MirabelAdViewController::expandNoting(const char* eventKey) {
    // One expansion at a time: a held modal ad blocks another until dismissModalAd clears it. An
    // expanded size of 0 in either direction counts as having no expanded form.
    if (modalAdVC_ || !ad_ || !ad_->expandedMainFile || ad_->expandedWidth == 0 || ad_->expandedHeight == 0) return;
    // With polling off, the ad being covered by its modal form is not reported as a disappearance.
    stopMonitoringVisibility();
    expandModalAd();
    if (event_) event_->setNumber(foundation::Value(secondsSince1970()), eventKey);
}

void MirabelAdViewController::expandModalAd() {
    const auto& make = mirabelAdHooks().makeModalAd;
    // The expanded ad's own animations end the pause (or its giving up on a page that does not
    // load).
    ui::Application::sharedApplication().beginIgnoringInteractionEvents();
    auto keep = self();
    if (make) modalAdVC_ = make(*this);
    else modalAdVC_ = MMModalAdViewController::expand(*this);
    // With no modal ad there is no animation to end the pause, and the application would go on
    // ignoring touches.
    if (!modalAdVC_) ui::Application::sharedApplication().endIgnoringInteractionEvents();
}

void MirabelAdViewController::dismissModalAd() {
    if (modalAdVC_ && mirabelAdHooks().dismissModalAd) mirabelAdHooks().dismissModalAd(modalAdVC_);
    else if (auto modal = std::dynamic_pointer_cast<MMModalAdViewController>(modalAdVC_)) modal->dismissAd();
    // Cleared on every path, which makes expanding possible again.
    modalAdVC_.reset();
}

void MirabelAdViewController::expandResizingAd() {
    auto host = adView();
    if (!host || !ad_) return;
    // Remembered for dismissResizingAd, which puts the host back to it.
    originalAdFrame_ = host->frame();
    ui::Rect frame(originalAdFrame_.x(), originalAdFrame_.y(), ad_->expandedWidth, ad_->expandedHeight);
    // In the lower half of the screen the ad grows upwards with its bottom edge fixed. At y 430
    // and height 50 on a 480-point screen, expanding to 300 gives y = 430 + 50 - 300 = 180, and
    // the bottom stays at 480. Higher up, the top edge stays and it grows downwards.
    if (frame.y() > ui::Screen::mainScreen().bounds().height() / 2)
        frame.origin.y = frame.y() + ad_->height - ad_->expandedHeight;
    ui::View::beginAnimations("expandResizingAd");
    ui::View::setAnimationDuration(0.5);
    ui::View::setAnimationTransition(ui::ViewAnimationTransition::None, host, true);
    host->setFrame(frame);
    ui::View::commitAnimations();
}

void MirabelAdViewController::dismissResizingAd() {
    auto host = adView();
    if (!host || !ad_ || originalAdFrame_.isNull()) return;
    // Shrinks only a host that still has the expanded size, so a second call, or a host resized by
    // something else, is left alone.
    if (host->frame().size != ui::Size{double(ad_->expandedWidth), double(ad_->expandedHeight)}) return;
    ui::View::beginAnimations("dismissResizingAd");
    ui::View::setAnimationDuration(0.5);
    host->setFrame(originalAdFrame_);
    ui::View::commitAnimations();
}

// ---- Movies ------------------------------------------------------------------------------------------------------

bool MirabelAdViewController::createAndPlayVideo(const std::string& url) {
    bool remote = url.size() >= 4 && strncasecmp(url.c_str(), "http", 4) == 0;
    std::string contentURL;
    if (remote) {
        contentURL = url;
    } else {
        // A local movie is a file of the ad's own folder (a "file:" address or a name in it); any
        // other file is refused, by its name first, as every file an ad's page names.
        auto folder = getPath();
        if (folder) manager().logInternal("Movie Path %s/%s", folder->c_str(), url.c_str());
        auto inside = folder ? MMJSBridge::fileInsideFolder(url, *folder) : std::nullopt;
        if (!inside) {
            QLOG(this, "movie refused: %s is not inside the ad's folder", url.c_str());
            return false;
        }
        contentURL = "file://" + *inside;
    }
    // One movie at a time: a new one ends the one before, its listeners and its overlay with it,
    // however often the ad's page plays.
    NotificationCenter::defaultCenter().removeObserver(this, ui::kMoviePlayerPlaybackDidFinishNotification);
    NotificationCenter::defaultCenter().removeObserver(this, ui::kWindowDidBecomeKeyNotification);
    // Runs after the listeners are gone, so a finish notice caused by stopping the old player does
    // not come back to this controller.
    doneButtonAction();
    movieURL_ = contentURL;
    embeddedMoviePlayer_ = ui::MoviePlayer::create(contentURL);
    embeddedMovieOverlayView_ = std::make_shared<ui::View>(ui::Screen::mainScreen().bounds());
    embeddedMoviePlayer_->setMovieControlMode(ui::MovieControlMode::Hidden);
    embeddedMoviePlayer_->setBackgroundColor(ui::Color::blackColor());
    std::weak_ptr<MirabelAdViewController> weak = self();
    // Bound to this one player, so another movie's end is not taken for this one's.
    NotificationCenter::defaultCenter().addObserver(this, ui::kMoviePlayerPlaybackDidFinishNotification,
                                                    embeddedMoviePlayer_.get(),
                                                    [weak](const foundation::Notification&) {
                                                        if (auto me = weak.lock()) me->moviePlayBackDidFinish();
                                                    });
    embeddedMoviePlayer_->play();
    // Makes this controller the tracker for touches on the movie's window as well, if the player
    // already has one.
    if (auto window = embeddedMoviePlayer_->movieWindow()) MMTouchTracking::tellObject(self(), window->bounds(), *window);

    auto bar = std::make_shared<ui::NavigationBar>(ui::Rect(0, 0, 480, 44));
    bar->setTintColor(ui::Color::blackColor());
    auto item = std::make_shared<ui::NavigationItem>("Advertisement");
    item->setRightBarButtonItem(std::make_shared<ui::BarButtonItem>(ui::BarButtonSystemItem::Done, [weak](const auto&) {
        if (auto me = weak.lock()) me->doneButtonAction();
    }));
    bar->pushNavigationItem(item);
    // By UIKit's rules the shift is made along the turned axes, so (218, -60) becomes (60, 218) on
    // screen. The bar's centre moves from (240, 22) to (300, 240), and the 480-point bar stands
    // upright along the right edge of a 320 by 480 screen.
    bar->setTransform(ui::AffineTransform::rotation(std::numbers::pi / 2).translated(218, -60));
    embeddedMovieOverlayView_->addSubview(bar);

    auto& application = ui::Application::sharedApplication();
    // A local movie gets its overlay at once, if a second window is there. A remote one waits
    // until a window becomes key, and keyWindowChanged then attaches it.
    if (!remote) {
        if (application.windows().size() >= 2)
            if (auto key = application.keyWindow()) key->addSubview(embeddedMovieOverlayView_);
    } else {
        NotificationCenter::defaultCenter().addObserver(this, ui::kWindowDidBecomeKeyNotification, nullptr,
                                                        [weak](const foundation::Notification&) {
                                                            if (auto me = weak.lock()) me->keyWindowChanged();
                                                        });
    }
    return true;
}

void MirabelAdViewController::keyWindowChanged() {
    auto& application = ui::Application::sharedApplication();
    // Returns with the observer still in place, so the next change of key window tries again. Once
    // there are two windows and an overlay, the observer is removed.
    if (application.windows().size() < 2 || !embeddedMovieOverlayView_) return;
    if (auto key = application.keyWindow()) key->addSubview(embeddedMovieOverlayView_);
    NotificationCenter::defaultCenter().removeObserver(this, ui::kWindowDidBecomeKeyNotification);
}

void MirabelAdViewController::moviePlayBackDidFinish() {
    if (embeddedMoviePlayer_)
        NotificationCenter::defaultCenter().removeObserver(this, ui::kMoviePlayerPlaybackDidFinishNotification,
                                                           embeddedMoviePlayer_.get());
    doneButtonAction();
}

void MirabelAdViewController::doneButtonAction() {
    if (!embeddedMoviePlayer_) return;
    // Moving the player out empties the member before stop(), so a nested call returns at the
    // check above. With no movie the method does nothing, which lets createAndPlayVideo call it
    // every time.
    auto player = std::move(embeddedMoviePlayer_);
    player->stop();
    if (embeddedMovieOverlayView_) embeddedMovieOverlayView_->removeFromSuperview();
}

// ---- Other commands -------------------------------------------------------------------------------------------------

bool MirabelAdViewController::launchAnotherApp(const std::string& url, const std::optional<std::string>&) {
    auto& application = ui::Application::sharedApplication();
    // openURL is tried only if the system says it can open the URL; false covers both kinds of
    // failure.
    return application.canOpenURL(url) && application.openURL(url);
}

bool MirabelAdViewController::downloadNewAdIntoBrowser(const std::string& adID, const std::optional<std::string>& parentID) {
    auto host = adView();
    if (!host) return false;
    if (ad_ && ad_->adID) {
        // The current ad's own ID is used as the parent whenever it has one; the parentID passed
        // in counts only without it. The child's ID is noted in the event in that first case
        // alone.
        std::string parent = *ad_->adID;
        if (event_) event_->setString(adID, kMMAdChildAdID);
        return host->loadAdWithID(adID, parent);
    }
    return host->loadAdWithID(adID, parentID);
}

void MirabelAdViewController::adDidFinishRendering() {
    auto host = adView();
    if (!host) return;
    if (auto delegate = host->delegate()) delegate->adViewDidFinishRendering(*host);
}

std::string MirabelAdViewController::describeController() const {
    // An ad with ID 7 adds " ad=7"; without an ad or an ID the base text stands alone.
    return ViewController::describeController() + (ad_ && ad_->adID ? " ad=" + *ad_->adID : "");
}

} // namespace quillan::mirabel
