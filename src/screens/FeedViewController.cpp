/*
 * Runs a feed list screen's loading, pull to refresh and banner. An appearance makes a new feed
 * service, shows the cached feed and, when connected and until one fetch has finished, starts a
 * fetch; disappearing cancels it. The service answers through the delegate methods, which store
 * the feed or the error and end the loading state through hideProgressBar. reloading_ keeps a
 * second pull from starting another fetch, and checkForRefresh_ lets scrolling turn the header's
 * arrow. loadOutcome works out its answer from the error texts, offline_, didOnloadRefresh_ and
 * feedAsked_.
 */
#include "src/screens/FeedViewController.h"

#include "platform/foundation/Log.h"
#include "platform/foundation/RunLoop.h"
#include "platform/ui/Application.h"
#include "src/content/CoreDataRepository.h"
#include "src/core/GlobalVariables.h"
#include "src/net/Reachability.h"
#include "src/screens/NavigationBarBackground.h"

#include <algorithm>

namespace quillan::screens {

namespace {

// Works on its own copy, so the caller's title keeps its blanks. Each blank becomes one
// underscore: "Top News" gives "Top_News", and two blanks in a row give two.
std::string withUnderscores(std::string text) {
    std::replace(text.begin(), text.end(), ' ', '_');
    return text;
}

// Scales a colour part from 0 to 255 down to the 0 to 1 that Color::rgb takes: 51 gives 0.2.
double configurationComponent(const char* key) {
    return core::GlobalVariables::floatForKeyPath(std::string("configuration.") + key) / 255.0;
}

} // namespace

// feedKey_ keeps the title unchanged, blanks included, because the cached feed is looked up under
// it. A subclass that replaces the scroll view must do so before viewDidLoad here, which puts the
// refresh header into whichever one is set by then.
FeedViewController::FeedViewController(const std::string& url, const std::string& title)
    : rssFeedUrl_(url), feedKey_(title), cleanTitle_(withUnderscores(title)),
      internalScrollView_(std::make_shared<ui::ScrollView>()) {
    setTitle(title);
}

FeedViewController::~FeedViewController() = default;

// Works only while a shared_ptr owns the screen, so neither the constructor nor the destructor may
// call it.
std::shared_ptr<FeedViewController> FeedViewController::self() {
    return std::dynamic_pointer_cast<FeedViewController>(shared_from_this());
}

// Every orientation value other than 3 and 4 counts as portrait.
bool FeedViewController::isLandscape() {
    int orientation = ui::Device::currentDevice().orientation();
    return orientation == 3 || orientation == 4;
}

bool FeedViewController::adSlotConfigured() { return ads::AdsViewController::slotSetting().hosted; }

void FeedViewController::viewDidLoad() {
    MasterController::viewDidLoad();
    beforeAdLoaded_ = true;
    ui::Size size = view()->frame().size;
    // The header sits directly above the scroll content, its bottom edge at y = 0, so it comes
    // into view only when the list is pulled down or given a top inset.
    refreshHeaderView_ = RefreshTableHeaderView::create(ui::Rect(0, -size.height, size.width, size.height));
    refreshHeaderView_->setBackgroundColor(ui::Color::rgb(226.0f / 255, 231.0f / 255, 237.0f / 255, 0.5f));
    internalScrollView_->addSubview(refreshHeaderView_);
}

void FeedViewController::viewWillAppear(bool animated) {
    MasterController::viewWillAppear(animated);
    auto navigation = navigationController();
    if (navigation) {
        auto bar = navigation->navigationBar();
        if (core::GlobalVariables::valueForKeyPath("configuration").isDictionary())
            bar->setTintColor(ui::Color::rgb(static_cast<float>(configurationComponent("header_bg_red")),
                                             static_cast<float>(configurationComponent("header_bg_green")),
                                             static_cast<float>(configurationComponent("header_bg_blue")), 1.0f));
        if (!core::GlobalVariables::valueForKeyPath("configuration.header_image").isNull()) {
            UINavigationBarCategory::setBackgroundImage(*bar, headerImage(), UINavigationBarCategory::kHeaderBackgroundTag);
            UINavigationBarCategory::resetBackground(*bar, UINavigationBarCategory::kHeaderBackgroundTag);
            navigation->setTitle("");
        }
        bar->setTranslucent(false);
    }
    if (auto tabs = tabBarController()) tabs->tabBar()->setHidden(false);

    feed_.reset();
    // viewWillDisappear let the last service go, so a new one is made here. It gets the screen's
    // failedImages_, which carries the known failures over, and a weak delegate, so that the
    // service does not keep the screen alive.
    theFeedService_ = content::FeedService::create();
    theFeedService_->setFailedImages(failedImages_);
    theFeedService_->setDelegate(std::weak_ptr<content::FeedServiceDelegate>(self()));
    resize();
    feed_ = theFeedService_->fetchFeedFromCacheWithKey(feedKey_);

    // didOnloadRefresh_ turns true only when the service reports a finished fetch. After that,
    // coming back to the screen shows the cached feed and leaves fetching to a pull; until then,
    // each appearance tries again.
    if (!didOnloadRefresh_) offline_ = !net::NetworkCheck::hasInternet();
    if (!didOnloadRefresh_ && !offline_) {
        // The loading state is set up before refreshEntries, because an address that cannot be
        // loaded makes that call hideProgressBar at once, and this state would otherwise be put on
        // after it was meant to end.
        reloading_ = true;
        if (refreshHeaderView_) refreshHeaderView_->animateActivityView(true);
        internalScrollView_->setContentOffset(ui::Point{0, kFeedRefreshThreshold});
        internalScrollView_->setContentInset(ui::EdgeInsets{kFeedLoadingInset, 0, 0, 0});
        checkForRefresh_ = false;
        refreshEntries();
    }
}

void FeedViewController::viewDidAppear(bool animated) {
    MasterController::viewDidAppear(animated);
    if (const auto setting = ads::AdsViewController::slotSetting(); !setting.hosted) {
        if (!setting.problem.empty()) QLOG(this, "No banner: %s", setting.problem.c_str());
        return;
    }
    // Shown again without having left: the banner made last time goes before the new one comes.
    dropAdManager();
    adManager_ = ads::AdsViewController::create(cleanTitle_, std::weak_ptr<ads::AdsViewControllerDelegate>(self()));
}

// The member is emptied before tearDown, so a resize that runs meanwhile finds no banner to place.
// The view is asked for only if it is loaded, so that none is built just to be removed.
void FeedViewController::dropAdManager() {
    if (!adManager_) return;
    auto banner = std::move(adManager_);
    banner->tearDown();
    if (banner->isViewLoaded()) banner->view()->removeFromSuperview();
}

void FeedViewController::viewWillDisappear(bool /*animated*/) {
    // The base screen's own disappearing is deliberately not run: the bar stays as the list left it.
    if (auto service = theFeedService_) {
        // The local pointer keeps the service alive through the cancelling, while the empty member
        // makes refreshEntries start nothing as long as the screen is hidden.
        theFeedService_.reset();
        service->cancelAllFetchRequests();
    }
}

void FeedViewController::viewDidDisappear(bool animated) {
    MasterController::viewDidDisappear(animated);
    // A screen opened from the tab bar's More list uses that controller's navigation bar, so the
    // header image has to come off it for the screens that follow.
    if (auto tabs = tabBarController())
        UINavigationBarCategory::removeBackgroundWithTag(*tabs->moreNavigationController()->navigationBar(),
                                                         UINavigationBarCategory::kHeaderBackgroundTag);
    // Whatever the configuration says by now, a banner made when the screen showed goes with it.
    dropAdManager();
}

// The feed can go with the view, since viewWillAppear reads it from the cache again.
void FeedViewController::viewDidUnload() {
    MasterController::viewDidUnload();
    feed_.reset();
}

// Called on first appearance and after a pull, and virtual so that a subclass can settle the
// address first. Being offline or having an unusable address ends it before any request; otherwise
// the result comes later through the delegate methods.
void FeedViewController::refreshEntries() {
    offline_ = !net::NetworkCheck::hasInternet();
    if (offline_) return;
    checkForRefresh_ = false;
    if (rssFeedUrl_.empty()) QLOG(this, "The feed module \"%s\" has no url: there is nothing to load", title().c_str());
    if (std::string problem = content::FeedService::addressProblem(rssFeedUrl_); !problem.empty()) {
        // Nothing is asked of the network: the list says why, as for a load that failed.
        QLOG(this, "The feed module \"%s\" cannot load its url: %s", title().c_str(), problem.c_str());
        loadError_ = std::move(problem);
        // Must be cleared before hideProgressBar, which would otherwise stamp the header with the
        // current time for a load that brought nothing.
        feedArrived_ = false;
        hideProgressBar();
        return;
    }
    // The indicator goes on only with a request that starts (a hidden screen has no service to
    // ask): the request engine turns it off when its requests end, and would never hear of one
    // that was not made.
    if (theFeedService_ && theFeedService_->fetchFeedFromUrl(rssFeedUrl_, feedKey_)) {
        feedAsked_ = true;
        ui::Application::sharedApplication().setNetworkActivityIndicatorVisible(true);
    }
}

// Ends the loading state whatever the result: the next pull may fetch again and the arrow follows
// the scrolling again.
void FeedViewController::hideProgressBar() {
    reloading_ = false;
    checkForRefresh_ = true;
    resetRefreshHeader();
}

void FeedViewController::resetRefreshHeader() {
    if (!refreshHeaderView_) return;
    // Turn the arrow back only when it is turned: a resting arrow turned again would point the
    // wrong way and invert the next pull's "Release to refresh..." test.
    if (refreshHeaderView_->isFlipped()) refreshHeaderView_->flipImageAnimated(false);
    ui::View::beginAnimations("");
    ui::View::setAnimationDuration(0.3);
    internalScrollView_->setContentInset(ui::EdgeInsets{});
    refreshHeaderView_->setStatus(kRefreshStatusPullToRefresh);
    refreshHeaderView_->animateActivityView(false);
    ui::View::commitAnimations();
    // A load that failed updated nothing: the header keeps the time of the last feed that came.
    if (feedArrived_ && refreshHeaderView_->currentStatus() != kRefreshStatusNoNetwork)
        refreshHeaderView_->setCurrentDate();
}

// Lays out for fixed screen sizes, 480 by 206 in landscape and 320 by 366 in portrait. The
// navigation bar is hidden in landscape only while a feed list is the visible screen, so that a
// screen pushed on top keeps its own bar.
void FeedViewController::resize() {
    bool landscape = isLandscape();
    view()->setFrame(landscape ? ui::Rect(0, 0, 480, 206) : ui::Rect(0, 0, 320, 366));
    if (auto navigation = navigationController()) {
        if (std::dynamic_pointer_cast<FeedViewController>(navigation->visibleViewController()))
            navigation->setNavigationBarHidden(landscape);
    }
    ui::Rect scrollFrame = internalScrollView_->frame();
    // The banner goes right below the scroll view, 49 points high: under a 317-point scroll view
    // it covers 317 to 366. It joins the view only once beforeAdLoaded_ is false.
    if (adManager_) {
        if (!beforeAdLoaded_) view()->addSubview(adManager_->view());
        adManager_->view()->setFrame(ui::Rect(0, scrollFrame.size.height, scrollFrame.size.width, 49));
    }
    if (refreshHeaderView_) {
        refreshHeaderView_->setFrame(
            ui::Rect(0, -scrollFrame.size.height, view()->frame().size.width, scrollFrame.size.height));
        refreshHeaderView_->setNeedsDisplay();
    }
}

// Offsets are negative while the list is pulled down. At -30 a turned arrow turns back and the
// text asks to pull; at -70 a resting arrow turns and the text asks to release. At exactly -65 the
// arrow stays as it is.
void FeedViewController::scrollViewDidScroll(ui::ScrollView& scrollView) {
    double y = scrollView.contentOffset().y;
    auto header = refreshHeaderView_;
    bool pulling = y > kFeedRefreshThreshold && y < 0 && !reloading_;
    if (header) {
        if (!net::NetworkCheck::hasInternet())
            header->setStatus(kRefreshStatusNoNetwork);
        else if (pulling)
            header->setStatus(kRefreshStatusPullToRefresh);
    }
    if (!checkForRefresh_ || !header) return;
    if (header->isFlipped() && pulling) {
        header->flipImageAnimated(true);
        if (header->currentStatus() != kRefreshStatusNoNetwork) header->setStatus(kRefreshStatusPullToRefresh);
    } else if (!header->isFlipped() && y < kFeedRefreshThreshold) {
        header->flipImageAnimated(true);
        if (header->currentStatus() != kRefreshStatusNoNetwork) header->setStatus(kRefreshStatusReleaseToRefresh);
    }
}

// Releasing at -65 or further down starts a refresh; at -64 nothing happens.
void FeedViewController::scrollViewDidEndDragging(ui::ScrollView& scrollView, bool /*willDecelerate*/) {
    if (scrollView.contentOffset().y > kFeedRefreshThreshold) return;
    if (!net::NetworkCheck::hasInternet()) {
        // The "no network" text stays for a second before the header goes back. The weak pointer
        // lets the screen be destroyed in the meantime.
        std::weak_ptr<FeedViewController> weak = self();
        foundation::performAfterDelay(
            [weak] {
                if (auto screen = weak.lock()) screen->resetRefreshHeader();
            },
            1.0);
        return;
    }
    if (reloading_) return;
    reloading_ = true;
    refreshEntries();
    if (refreshHeaderView_) refreshHeaderView_->animateActivityView(true);
    ui::View::beginAnimations("");
    ui::View::setAnimationDuration(0.2);
    scrollView.setContentInset(ui::EdgeInsets{kFeedLoadingInset, 0, 0, 0});
    ui::View::commitAnimations();
}

void FeedViewController::feedServiceDidFetchFeed(const content::FeedServicePtr&,
                                                 const std::shared_ptr<content::Feed>& feed) {
    feed_ = feed;
    feedArrived_ = true;
    loadError_.clear();
    // Clearing here means that a malformed-feed report for the same load counts only if it comes
    // after this call.
    malformedFeed_.clear();
}

void FeedViewController::feedServiceDidReadMalformedFeed(const content::FeedServicePtr&, const std::string& problem) {
    malformedFeed_ = problem;
}

void FeedViewController::feedServiceDidFailFetchingFeedWithError(const content::FeedServicePtr&,
                                                                 const foundation::Error& error) {
    QLOG(this, "didFailFetchingFeedWithError: %s", error.description().c_str());
    feedAsked_ = false;
    // Set before the header is reset, so that a failed fetch does not renew the "Last Updated"
    // time.
    feedArrived_ = false;
    // A cancelled request leaves loadError_ as it was: leaving the screen is not a failed load.
    if (!(error.domain == net::kHTTPRequestErrorDomain && error.code == net::kRequestCancelledErrorType))
        loadError_ = content::FeedService::failureReason(error);
    resetRefreshHeader();
    hideProgressBar();
}

// The order of the tests decides: a missing url or an error outranks everything after it, and a
// partly read feed counts as failed even though its rows are shown.
LoadOutcome FeedViewController::loadOutcome() const {
    if (rssFeedUrl_.empty()) return LoadOutcome::notLoaded("this feed module has no url: there is nothing to load");
    if (!loadError_.empty()) return LoadOutcome::failed(rssFeedUrl_, loadError_);
    // A feed read only in part: its rows are shown, and the load failed.
    if (!malformedFeed_.empty()) {
        auto entries = feed_ ? feed_->entriesInOriginalOrder().size() : 0;
        return LoadOutcome::failed(rssFeedUrl_, "the feed is malformed XML (" + malformedFeed_ + "): " +
                                                    (entries ? "the rows are what could be read" : "nothing could be read"));
    }
    if (offline_) return LoadOutcome::notLoaded("there is no connection to the Internet", LoadOutcome::Waits::Network);
    // Tested before feedAsked_, so a list that has loaded once still counts as loaded while a
    // later pull is fetching.
    if (didOnloadRefresh_) return LoadOutcome::loaded();
    if (feedAsked_) return LoadOutcome::loading(rssFeedUrl_);
    return notOnScreen();
}

LoadOutcome FeedViewController::notOnScreen() {
    // Its fetch was cancelled as the list left the screen, or the list never came on screen.
    return LoadOutcome::notLoaded("the list was not on screen to load its feed");
}

std::vector<std::string> FeedViewController::statusLines() const {
    std::vector<std::string> lines;
    if (auto problem = content::CoreDataRepository::storeOpenProblem(); !problem.empty())
        lines.push_back("the content store could not be opened: " + problem);
    // A missing or empty label adds no line.
    if (refreshHeaderView_)
        if (auto label = refreshHeaderView_->lastUpdatedLabel(); label && !label->text().empty())
            lines.push_back(label->text());
    return lines;
}

// From here on, appearing again no longer fetches by itself.
void FeedViewController::feedServiceDidFinishFetchingFeed(const content::FeedServicePtr&) {
    didOnloadRefresh_ = true;
    feedAsked_ = false;
    hideProgressBar();
}

} // namespace quillan::screens
