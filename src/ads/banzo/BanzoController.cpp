/*
 * Runs a banner's cycle of request, display, refresh and click. An ad starts as the displayed one
 * (first request) or the loading one (refresh), and its answers are matched by comparing it with
 * those two pointers. A loaded refresh is flipped in and promoted, and every load or failure
 * handled on the main thread ends in setupRefresh, which arms the next timer from the displayed
 * ad's rate. Clicks go from the ad view to the ad, and the server's answer comes back here to be
 * opened. The publisher is reached through the shared delegate wrapper.
 */
#include "src/ads/banzo/BanzoController.h"

#include "platform/foundation/Log.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/URL.h"
#include "platform/ui/Application.h"
#include "platform/ui/View.h"
#include "src/ads/banzo/BanzoAd.h"
#include "src/ads/banzo/BanzoDelegateWrapper.h"
#include "src/ads/banzo/BanzoFlexAdContainerView.h"
#include "src/ads/banzo/BanzoOldSchoolSingleAdView.h"
#include "src/ads/banzo/BanzoOpener.h"
#include "src/ads/banzo/BanzoSearchAdView.h"
#include "src/ads/banzo/BanzoSearchViewController.h"
#include "src/ads/banzo/BanzoView.h"
#include "src/ads/banzo/BanzoWire.h"

namespace quillan::banzo {

namespace {

// The banner's ad view (tag 1) among the view's own subviews.
std::shared_ptr<ui::View> adViewOf(const std::shared_ptr<BanzoView>& banner) {
    if (!banner) return nullptr;
    for (const auto& subview : banner->subviews())
        if (subview->tag() == BanzoController::kAdViewTag) return subview;
    return nullptr;
}

} // namespace

std::shared_ptr<BanzoController> BanzoController::create(std::weak_ptr<BanzoDelegate> delegate,
                                                         std::weak_ptr<BanzoView> view) {
    auto controller = std::make_shared<BanzoController>();
    // Setup is a separate step because weak_from_this is empty until a shared pointer owns the
    // controller.
    controller->init(std::move(delegate), std::move(view));
    return controller;
}

void BanzoController::init(std::weak_ptr<BanzoDelegate> delegate, std::weak_ptr<BanzoView> view) {
    acceptingRequests_ = true;
    view_ = view;
    // The raw pointer serves only for comparison and is never dereferenced; unlike the weak one,
    // it still identifies the view once that can no longer be locked.
    viewPointer_ = view.lock().get();
    pubDelegate_ = BanzoDelegateWrapper::create(std::move(delegate), view);
    // The observers hold the controller weakly, so being registered does not keep it alive. They
    // are registered under this, which is how the destructor removes them.
    std::weak_ptr<BanzoController> weak = weak_from_this();
    auto& center = foundation::NotificationCenter::defaultCenter();
    center.addObserver(this, ui::kApplicationWillResignActiveNotification, nullptr, [weak](const auto&) {
        if (auto self = weak.lock()) self->ignoreRequests();
    });
    center.addObserver(this, ui::kApplicationDidBecomeActiveNotification, nullptr, [weak](const auto&) {
        if (auto self = weak.lock()) self->acceptRequests();
    });
}

BanzoController::~BanzoController() {
    foundation::NotificationCenter::defaultCenter().removeObserver(this);
    for (auto& timer : refreshes_) timer->invalidate();
    view_.reset();
    viewPointer_ = nullptr;
    if (pubDelegate_) {
        pubDelegate_->setDelegate({});
        pubDelegate_->setAdView({});
    }
    // Others may still share these ads, so each is cut off from the wrapper and from this
    // controller before it is let go.
    for (auto* ad : {&currentlyDisplayedAd_, &loadingAd_}) {
        if (!*ad) continue;
        (*ad)->setDelegate({});
        (*ad)->setAdDelegate({});
        ad->reset();
    }
}

void BanzoController::setView(std::weak_ptr<BanzoView> view) {
    view_ = view;
    viewPointer_ = view.lock().get();
    if (!viewPointer_ && pubDelegate_) pubDelegate_->setAdView({});
}

std::shared_ptr<BanzoDelegate> BanzoController::delegate() const {
    return pubDelegate_ ? pubDelegate_->delegate() : nullptr;
}

void BanzoController::setDelegate(std::weak_ptr<BanzoDelegate> delegate) {
    if (pubDelegate_) pubDelegate_->setDelegate(std::move(delegate));
}

ui::Size BanzoController::adSize() const {
    auto banner = view();
    return banner ? banner->bounds().size : ui::Size();
}

// The size and both delegates are set before the request goes out. The caller has to store the
// result as the displayed or the loading ad, since adDidLoad and adDidFailToLoad ignore the
// outcome of an ad that is neither.
std::shared_ptr<BanzoAd> BanzoController::newAdWithInitiatedAdRequest() {
    auto ad = BanzoAd::create(format_);
    ad->setLoadGroup(loads_);
    ad->setSize(adSize());
    ad->setDelegate(pubDelegate_);
    ad->setAdDelegate(weak_from_this());
    ad->request();
    return ad;
}

void BanzoController::startFirstAdRequest() { currentlyDisplayedAd_ = newAdWithInitiatedAdRequest(); }

std::shared_ptr<ui::View> BanzoController::newSingleAdViewWithAd(const std::shared_ptr<BanzoAd>& ad) {
    auto banner = view();
    ui::Rect bounds = banner ? banner->bounds() : ui::Rect();
    std::shared_ptr<BanzoSingleAdView> adView;
    // A flexible ad that brings its own container wins over the medium; only without one does the
    // medium choose between the search view and the ordinary view.
    if (auto flex = ad->flexAd(); flex && flex->containerView()) adView = flex->containerView();
    else if (ad->medium() == BanzoAd::kMediumSearch) adView = std::make_shared<BanzoSearchAdView>(bounds);
    else adView = std::make_shared<BanzoOldSchoolSingleAdView>(bounds);
    adView->setAd(ad);
    adView->setController(weak_from_this());
    return adView;
}

void BanzoController::adDidLoad(const std::shared_ptr<BanzoAd>& ad) {
    // Off the main thread the call is queued there without waiting. The block keeps the ad alive
    // but not the controller, so the answer is dropped if the controller has gone by then.
    if (!foundation::RunLoop::isMainThread()) {
        std::weak_ptr<BanzoController> weak = weak_from_this();
        foundation::performOnMainThread(
            [weak, ad] {
                if (auto self = weak.lock()) self->adDidLoad(ad);
            },
            false);
        return;
    }
    // The publisher's code runs below and could release the last owner of this controller, so it
    // holds itself until the method ends.
    auto self = shared_from_this();
    auto banner = view();
    if (ad && ad == currentlyDisplayedAd_) {
        pubDelegate_->didReceiveAd();
        auto adView = newSingleAdViewWithAd(ad);
        adView->setTag(kAdViewTag);
        if (banner) banner->addSubview(adView);
    } else if (ad && ad == loadingAd_) {
        pubDelegate_->didReceiveRefreshedAd();
        auto newView = newSingleAdViewWithAd(ad);
        flipToView(banner, newView);
        // The old ad is detached before the new one takes its place, so that it can no longer
        // report here if something else still holds it.
        if (currentlyDisplayedAd_) {
            currentlyDisplayedAd_->setDelegate({});
            currentlyDisplayedAd_->setAdDelegate({});
        }
        currentlyDisplayedAd_ = loadingAd_;
        loadingAd_.reset();
    }
    setupRefresh();
}

void BanzoController::flipToView(const std::shared_ptr<BanzoView>& banner, const std::shared_ptr<ui::View>& newView) {
    auto oldView = adViewOf(banner);
    // The old view gives up the tag before the new one joins the banner, so adViewOf finds the new
    // one from then on. Neither view takes touches during the flip; the stop handler turns them on
    // again for whichever view carries the tag at that time.
    if (oldView) {
        oldView->setTag(0);
        oldView->setUserInteractionEnabled(false);
    }
    newView->setTag(kAdViewTag);
    newView->setUserInteractionEnabled(false);
    std::weak_ptr<BanzoView> weakBanner = banner;
    ui::View::beginAnimations("newBanzoAd");
    ui::View::setAnimationDuration(0.7);
    if (banner) ui::View::setAnimationTransition(ui::ViewAnimationTransition::FlipFromRight, banner, true);
    // The outgoing view lives until the flip has ended.
    ui::View::setAnimationDidStopHandler([oldView, weakBanner](const std::string&, bool) mutable {
        oldView.reset();
        if (auto current = adViewOf(weakBanner.lock())) current->setUserInteractionEnabled(true);
    });
    // The swap has to stand between beginAnimations and commitAnimations to be part of the flip.
    if (banner) banner->addSubview(newView);
    if (oldView) oldView->removeFromSuperview();
    ui::View::commitAnimations();
    if (auto outgoing = std::dynamic_pointer_cast<BanzoSingleAdView>(oldView)) outgoing->setAd(nullptr);
}

void BanzoController::adDidFailToLoad(const std::shared_ptr<BanzoAd>& ad) {
    if (!foundation::RunLoop::isMainThread()) {
        std::weak_ptr<BanzoController> weak = weak_from_this();
        foundation::performOnMainThread(
            [weak, ad] {
                if (auto self = weak.lock()) self->adDidFailToLoad(ad);
            },
            false);
        return;
    }
    auto self = shared_from_this();
    // The reason is noted even for an ad that is neither displayed nor loading.
    if (ad) lastFailureReason_ = ad->failureReason();
    // When the first ad fails nothing is left on display, so setupRefresh finds a rate of 0 and
    // arms no timer. When a refresh fails, the ad on display stays and its rate arms the next try.
    if (ad && ad == currentlyDisplayedAd_) {
        pubDelegate_->didFailToReceiveAd();
        currentlyDisplayedAd_->setDelegate({});
        currentlyDisplayedAd_.reset();
    } else if (ad && ad == loadingAd_) {
        pubDelegate_->didFailToReceiveRefreshedAd();
        loadingAd_->setDelegate({});
        loadingAd_.reset();
    }
    setupRefresh();
}

void BanzoController::cancelRefreshes() {
    for (auto& timer : refreshes_) timer->invalidate();
    refreshes_.clear();
}

// Replaces any pending refresh with one timed from now. A rate of 5 becomes 12 and a rate of 30
// stays 30, while 0 or a negative rate arms nothing. Only a negative rate keeps the time of the
// last request, so that the minimum gap still applies to the next requestFreshAd.
void BanzoController::setupRefresh() {
    cancelRefreshes();
    double next = currentlyDisplayedAd_ ? currentlyDisplayedAd_->nextRefresh() : 0;
    if (next >= 0) lastRequestForFreshAd_.reset();
    // However often the server asks, refreshes keep the minimum interval between them.
    if (next > 0 && next < kMinimumRequestInterval) next = kMinimumRequestInterval;
    refreshInterval_ = next;
    if (refreshInterval_ > 0) {
        std::weak_ptr<BanzoController> weak = weak_from_this();
        refreshes_.push_back(foundation::performAfterDelay(
            [weak] {
                if (auto self = weak.lock()) self->requestFreshAd();
            },
            refreshInterval_));
    }
}

std::optional<foundation::Date> BanzoController::nextRefreshDate() const {
    for (const auto& timer : refreshes_)
        if (timer->isValid()) return timer->fireDate();
    return std::nullopt;
}

bool BanzoController::hasServerSuppliedRefreshRate() const {
    // Only a negative rate gives false; 0 counts as supplied, and so does having no ad on display.
    return (currentlyDisplayedAd_ ? currentlyDisplayedAd_->nextRefresh() : 0) >= 0;
}

void BanzoController::requestFreshAd() {
    foundation::Date now = foundation::Date::now();
    if (lastRequestForFreshAd_ && now.timeIntervalSince(*lastRequestForFreshAd_) < kMinimumRequestInterval) {
        QLOG(this, "<Banzo> Ad requests must be %s seconds apart.  Ignoring this request.",
             banzoFixed(kMinimumRequestInterval, 6).c_str());
        return;
    }
    // The time is noted before the checks below, so a request they turn down still counts towards
    // the 12 seconds. An image ad on display is not replaced, and only one ad loads at a time.
    lastRequestForFreshAd_ = now;
    if (currentlyDisplayedAd_ && currentlyDisplayedAd_->medium() == BanzoAd::kMediumImage) return;
    if (!acceptingRequests_ || loadingAd_) return;
    loadingAd_ = newAdWithInitiatedAdRequest();
}

void BanzoController::acceptRequests() {
    acceptingRequests_ = true;
    // The wait starts afresh: with a rate of 30, going inactive after 20 seconds means another 30
    // after the return, not 10.
    if (!takeOverUp_) setupRefresh();
}

void BanzoController::ignoreRequests() {
    // Only the timers stop; an ad already loading is left to finish.
    cancelRefreshes();
    acceptingRequests_ = false;
}

void BanzoController::checkNewBounds(const ui::Rect& rect) {
    if (!currentlyDisplayedAd_) return;
    ui::Size size = currentlyDisplayedAd_->size();
    auto banner = view();
    auto adView = adViewOf(banner);
    // One side too short is enough. An ad of 320 by 50 is hidden at 320 by 48 and shown again at
    // exactly 320 by 50. Only the ad's view is hidden, not the banner around it.
    if (rect.width() < size.width || rect.height() < size.height) {
        if (adView && !adView->isHidden()) adView->setHidden(true);
        ui::Size present = banner ? banner->frame().size : ui::Size();
        QLOG(this, "<Banzo> Ad must be at least %sx%s (it is %sx%s pixels).", banzoGeneral(present.width, 6).c_str(),
             banzoGeneral(present.height, 6).c_str(), banzoGeneral(rect.width(), 6).c_str(),
             banzoGeneral(rect.height(), 6).c_str());
    } else if (adView && adView->isHidden()) {
        adView->setHidden(false);
    }
}

void BanzoController::centerSubview() {
    auto banner = view();
    auto adView = adViewOf(banner);
    if (!adView) return;
    ui::Rect bounds = banner->bounds();
    ui::Size size = adView->frame().size;
    // The ad keeps its size and only moves: 320 by 50 in a banner of 768 by 66 goes to x 224, y 8.
    adView->setFrame(ui::Rect((bounds.width() - size.width) * 0.5, (bounds.height() - size.height) * 0.5, size.width,
                              size.height));
}

void BanzoController::click(const std::shared_ptr<BanzoSingleAdView>& adView,
                            const std::optional<foundation::Dictionary>& data) {
    if (!adView) return;
    auto ad = adView->ad();
    if (ad && ad->opener()) ad->opener()->setOpenAnimation(2, view_);
    // The view stays in its clicked look until clickDidSucceed or clickDidFail restores it.
    adView->animateForClick();
    if (ad) ad->clickWithData(data);
}

void BanzoController::restoreAdAfterClickAnimationIfPossibleForAd(const std::shared_ptr<BanzoAd>& ad) {
    auto adView = std::dynamic_pointer_cast<BanzoSingleAdView>(adViewOf(view()));
    // A refresh may have put another ad on display since the click; its view is then left alone.
    if (adView && adView->ad() == ad) adView->restoreAdAfterClickAnimation();
}

void BanzoController::clickDidSucceed(const std::shared_ptr<BanzoAd>& ad,
                                      const std::optional<foundation::Dictionary>& response) {
    restoreAdAfterClickAnimationIfPossibleForAd(ad);
    if (!ad || ad->openerIsSet()) return;
    auto opener = ad->opener();
    // A missing response and a missing key both give null here, so past the next check the
    // response is known to exist.
    const foundation::Value* redirect = response ? response->find("redirect_url") : nullptr;
    // An answer with no usable page to open is a failed click.
    if (!opener || !redirect || !redirect->isString() || !foundation::URL::parse(*redirect->string())) {
        ad->noteClickFailure(!redirect || !redirect->isString()
                                 ? "Banzo's ad server answered the click without a page to open"
                                 : "Banzo's ad server answered the click with a page that is no address: " +
                                       *redirect->string());
        clickDidFail(ad);
        return;
    }
    opener->setPublisherDelegate(pubDelegate_);
    opener->setURL(*redirect->string());
    // The acquisition address and the contact are optional: a value of another type is passed on
    // as none and does not fail the click. Everything is set on the opener before open is called.
    const foundation::Value& acquisition = (*response)["acquisition_url"];
    opener->setAcquisitionURL(acquisition.isString() ? std::optional(*acquisition.string()) : std::nullopt);
    const foundation::Value& contact = (*response)["contact"];
    opener->setContactInfo(contact.isDictionary() ? std::optional(*contact.dictionary()) : std::nullopt);
    opener->setOpenAnimation(2, view_);
    opener->open();
}

void BanzoController::clickDidFail(const std::shared_ptr<BanzoAd>& ad) {
    restoreAdAfterClickAnimationIfPossibleForAd(ad);
    // The search screen, if one was ever shown from this banner, gives way when a click fails.
    if (searchController_) searchController_->relinquishScreen();
}

void BanzoController::displaySearchWithAd(const std::shared_ptr<BanzoAd>& ad, const std::string& placeholderText,
                                          const std::string& webpageURL) {
    // Kept in a member so that clickDidFail can reach it; a new search replaces the previous
    // controller. It is filled in completely before it is presented. Without an ad it gets no tile
    // image or suggestion address, and without a banner the bar's height is 0.
    searchController_ = std::make_shared<BanzoSearchViewController>();
    auto banner = view();
    searchController_->setSearchBarHeight(banner ? banner->bounds().height() : 0);
    searchController_->setTileImage(ad ? ad->userImage() : nullptr);
    searchController_->setSuggestionUrl(ad ? ad->suggestionUrl() : std::nullopt);
    searchController_->setPlaceholderText(placeholderText);
    searchController_->setWebpageURL(webpageURL);
    searchController_->presentFromView(banner, ad, pubDelegate_);
}

} // namespace quillan::banzo
