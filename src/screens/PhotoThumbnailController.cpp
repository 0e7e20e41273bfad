/*
 * Shows an album's photos as a scrolling grid of thumbnail buttons, and a tap opens the photo
 * viewer at the tapped position. Each appearance makes a new feed service, and disappearance
 * cancels its requests and drops it. Loading puts up the stored feed first and then asks for a
 * fresh one, whose arrival comes back through the delegate callbacks. Those callbacks update the
 * shared feed and failure fields, and displayThumbnails rebuilds the grid from the feed.
 * loadOutcome later turns the failure fields into one result for the summary.
 */
#include "src/screens/PhotoThumbnailController.h"

#include "src/content/CoreDataRepository.h"

#include "platform/foundation/Log.h"
#include "src/core/GlobalVariables.h"
#include "src/net/Reachability.h"
#include "src/screens/NavigationBarBackground.h"
#include "src/screens/PhotoDetailViewController.h"

#include <cmath>
#include <set>

namespace quillan::screens {

namespace {
constexpr double kThumbnailSide = 70;
// The side of 70 plus a gap of 8, so four columns with a margin at both ends fill 8 + 4 * 78 = 320
// points.
constexpr double kThumbnailPitch = 78;
constexpr double kThumbnailMargin = 8;
// Used for the content height alone; the rows themselves are placed a pitch of 78 apart, which
// leaves some spare room below the last one.
constexpr double kRowHeight = 86;
constexpr double kMinimumContentHeight = 440;
constexpr const char* kPlaceholderThumbnail = "/blank_image_small.png";
} // namespace

// Orientation 1 gets four columns, any other value six. The row count rounds up: 21 photos in four
// columns give (21 + 3) / 4 = 6 rows and a height of 516. Five rows come to 430 and are raised to
// the minimum of 440, as is an empty album with its 0 rows.
ThumbnailGridLayout ThumbnailGridLayout::forCount(std::size_t count, int orientation) {
    ThumbnailGridLayout layout;
    layout.columns = orientation == 1 ? 4 : 6;
    layout.rows = static_cast<int>((count + layout.columns - 1) / layout.columns);
    layout.contentHeight = std::max(kRowHeight * layout.rows, kMinimumContentHeight);
    return layout;
}

// Fills the grid row by row from the left. With four columns, index 5 is row 1, column 1, so its
// frame starts at (86, 86). The columns must already be set by forCount, since they are the
// divisor.
ui::Rect ThumbnailGridLayout::frameForIndex(int index) const {
    const int r = index / columns;
    const int c = index % columns;
    return ui::Rect(kThumbnailMargin + kThumbnailPitch * c, kThumbnailMargin + kThumbnailPitch * r, kThumbnailSide,
                    kThumbnailSide);
}

std::shared_ptr<PhotoThumbnailController> PhotoThumbnailController::initWithFeedURL(const std::string& url,
                                                                                    const std::string& title) {
    return std::make_shared<PhotoThumbnailController>(url, title);
}

// The title doubles as the key under which the feed is fetched and looked up in the store.
PhotoThumbnailController::PhotoThumbnailController(const std::string& url, const std::string& title)
    : photoFeedURLString_(url), feedKey_(title) {
    setTitle(title);
}

PhotoThumbnailController::~PhotoThumbnailController() {
    // The service is shared and may outlive the screen, so it must not keep calling a delegate
    // that is gone.
    if (theFeedService_) theFeedService_->setDelegate({});
}

void PhotoThumbnailController::viewDidLoad() {
    MasterController::viewDidLoad();
    photosScrollView_ = std::make_shared<ui::ScrollView>(ui::Rect(0, 0, 320, 420));
    // Placed at -30, just above the content, so the header comes into sight when the grid is
    // pulled down.
    refreshHeaderView_ = RefreshTableHeaderView::create(ui::Rect(0, -30, 320, 30));
    photosScrollView_->addSubview(refreshHeaderView_);
    view()->addSubview(photosScrollView_);
}

void PhotoThumbnailController::viewWillAppear(bool animated) {
    MasterController::viewWillAppear(animated);
    theFeedService_ = content::FeedService::create();
    // The set of failed images belongs to the screen and is handed to each new service, so
    // failures are remembered from one appearance to the next.
    theFeedService_->setFailedImages(failedImages_);
    theFeedService_->setDelegate(std::static_pointer_cast<content::FeedServiceDelegate>(self()));
    // Needs the service and its delegate set above. Once a feed is held, coming back to the screen
    // does not load it again; a pull does.
    if (!feedIsLoaded_) loadFeed();

    using core::GlobalVariables;
    if (GlobalVariables::valueForKeyPath("configuration").isDictionary()) {
        if (auto nav = navigationController()) {
            // The configured components run from 0 to 255 and are scaled to the 0 to 1 that the
            // colour takes, so 51 becomes 0.2.
            nav->navigationBar()->setTintColor(ui::Color::rgb(
                static_cast<float>(GlobalVariables::floatForKeyPath("configuration.header_bg_red") / 255.0),
                static_cast<float>(GlobalVariables::floatForKeyPath("configuration.header_bg_green") / 255.0),
                static_cast<float>(GlobalVariables::floatForKeyPath("configuration.header_bg_blue") / 255.0), 1.0f));
            if (!GlobalVariables::valueForKeyPath("configuration.header_image").isNull()) {
                auto bar = nav->navigationBar();
                UINavigationBarCategory::setBackgroundImage(*bar, headerImage(), UINavigationBarCategory::kHeaderBackgroundTag);
                UINavigationBarCategory::resetBackground(*bar, UINavigationBarCategory::kHeaderBackgroundTag);
                nav->setTitle("");
            }
        }
    }
    view()->setBackgroundColor(ui::Color::blackColor());
    // Runs even when nothing was loaded above: thumbnails still missing after an earlier
    // disappearance cancelled their requests are asked for again from the new service.
    displayThumbnails();
}

void PhotoThumbnailController::viewWillDisappear(bool animated) {
    MasterController::viewWillDisappear(animated);
    if (auto nav = navigationController())
        UINavigationBarCategory::removeBackgroundWithTag(*nav->navigationBar(), UINavigationBarCategory::kHeaderBackgroundTag);
    if (theFeedService_) {
        theFeedService_->cancelAllFetchRequests();
        theFeedService_->setDelegate({});
    }
    // From here until the next appearance there is no service, which is why the request methods
    // test for null.
    theFeedService_.reset();
}

void PhotoThumbnailController::viewDidUnload() {
    MasterController::viewDidUnload();
    theFeedService_.reset();
}

void PhotoThumbnailController::didReceiveMemoryWarning() {
    QLOG(this, "didReceiveMemoryWarning");
}

// The column count and the navigation bar both depend on the orientation, so the whole grid is
// laid out anew.
void PhotoThumbnailController::willAnimateRotationToInterfaceOrientation(int, double) {
    displayThumbnails();
}

void PhotoThumbnailController::requestFeed() {
    if (photoFeedURLString_.empty()) QLOG(this, "The album \"%s\" has no url: there is nothing to load", title().c_str());
    if (std::string problem = content::FeedService::addressProblem(photoFeedURLString_); !problem.empty()) {
        // Nothing is asked of the network: the album says why, as for a load that failed.
        QLOG(this, "The album \"%s\" cannot load its url: %s", title().c_str(), problem.c_str());
        loadError_ = std::move(problem);
        // No delegate call will follow to end the spinner that loadFeed has just started, so it is
        // removed here.
        releaseActivityIndicator();
        return;
    }
    // The service forgets the images that failed as it queues the fetch, and asks for them again
    // once the feed comes: their failures are forgotten with them, and no sooner, so that one
    // that failed meanwhile (and is not asked for again) is still said.
    if (theFeedService_ && theFeedService_->fetchFeedFromUrl(photoFeedURLString_, feedKey_)) photoFailures_.clear();
}

void PhotoThumbnailController::requestThumbnail(const std::shared_ptr<content::Entry>& entry) {
    if (theFeedService_) theFeedService_->fetchThumbnailForEntry(entry);
}

void PhotoThumbnailController::loadFeed() {
    // The store is read only while no feed is held, so a pull to refresh keeps the photos on show
    // until the fresh feed arrives.
    if (!photoFeed_ && theFeedService_) {
        if (auto stored = theFeedService_->fetchFeedFromCacheWithKey(feedKey_)) {
            photoFeed_ = stored;
            feedIsLoaded_ = true;
        }
    }
    const ui::Rect frame = view()->frame();
    // Centres the 37-point spinner: a width of 320 gives x = 160 - 18.5 = 141.5. It has to be up
    // before requestFeed, which may take it down again at once.
    initIndicatorWithFrame(ui::Rect(frame.width() / 2 - 18.5, 110, 37, 37), view());
    // The stored copy shows at once; a fresh one replaces it when it arrives.
    requestFeed();
}

void PhotoThumbnailController::initIndicatorWithFrame(const ui::Rect& frame, const std::shared_ptr<ui::View>& host) {
    // A load started while an earlier spinner is still up would otherwise leave that one in the
    // view with nothing pointing to it.
    releaseActivityIndicator();
    loadingIndicatorView_ = std::make_shared<ui::ActivityIndicatorView>(ui::ActivityIndicatorViewStyle::WhiteLarge);
    loadingIndicatorView_->setFrame(frame);
    host->addSubview(loadingIndicatorView_);
    loadingIndicatorView_->startAnimating();
}

void PhotoThumbnailController::releaseActivityIndicator() {
    if (!loadingIndicatorView_) return;
    loadingIndicatorView_->stopAnimating();
    loadingIndicatorView_->removeFromSuperview();
    loadingIndicatorView_.reset();
}

void PhotoThumbnailController::feedServiceDidStartFetchingFeedForUrl(const content::FeedServicePtr&, const std::string&) {
    // Set when the service reports the start, not when the feed is asked for, so an address
    // refused by requestFeed does not leave the screen marked as loading.
    isLoading_ = true;
}

void PhotoThumbnailController::feedServiceDidFetchFeed(const content::FeedServicePtr&,
                                                       const std::shared_ptr<content::Feed>& feed) {
    refreshHeader();
    releaseActivityIndicator();
    isLoading_ = false;
    // A body that held no feed leaves the stored one (or none) in place.
    if (feed) {
        photoFeed_ = feed;
        feedIsLoaded_ = true;
    }
    loadError_.clear();
    // Wiped with each fetched feed, so a problem with the new body lasts only if
    // feedServiceDidReadMalformedFeed is called after this method.
    malformedFeed_.clear();
    displayThumbnails();
}

void PhotoThumbnailController::feedServiceDidReadMalformedFeed(const content::FeedServicePtr&, const std::string& problem) {
    malformedFeed_ = problem;
}

void PhotoThumbnailController::feedServiceDidFailFetchingFeedWithError(const content::FeedServicePtr&,
                                                                       const foundation::Error& error) {
    QLOG(this, "Fetch feed failed->%s", error.description().c_str());
    // A cancelled request is no failure of the album: whatever loadError_ held before stays. The
    // feed on show is kept in either case.
    if (!(error.domain == net::kHTTPRequestErrorDomain && error.code == net::kRequestCancelledErrorType))
        loadError_ = content::FeedService::failureReason(error);
    refreshHeader();
    releaseActivityIndicator();
    isLoading_ = false;
}

void PhotoThumbnailController::feedServiceDidFinishFetchingThumbnailForEntry(
    const content::FeedServicePtr&, const std::shared_ptr<content::Entry>& entry) {
    // A failed or cancelled request reports no entry, and an entry without a saved image has
    // nothing to show: the placeholder stays.
    if (!entry || !entry->order()) return;
    // Found by order rather than kept from the request, because displayThumbnails may have
    // replaced the buttons in the meantime.
    auto button = buttonForOrder(*entry->order());
    auto reference = entry->thumbnailImage();
    if (!button || !reference) return;
    if (auto image = reference->ImageObject()) button->setBackgroundImage(image, ui::kControlStateNormal);
}

void PhotoThumbnailController::feedServiceDidFailFetchingThumbnail(const content::FeedServicePtr&,
                                                                   const std::string& photo, const std::string& url,
                                                                   const foundation::Error& error) {
    // Keyed by the photo's address, which loadOutcome looks up through each entry's thumbnailURL.
    // A photo that fails again replaces its earlier reason and still counts once.
    if (!photo.empty()) photoFailures_.insert_or_assign(photo, std::pair{url, content::FeedService::failureReason(error)});
}

// One line for each photo in the album's order, after a line about the content store if it could
// not be opened. An empty album is called empty only when the load succeeded; otherwise the
// outcome explains the lack of photos.
std::vector<std::string> PhotoThumbnailController::summaryLines() const {
    std::vector<std::string> lines;
    if (auto problem = content::CoreDataRepository::storeOpenProblem(); !problem.empty())
        lines.push_back("the content store could not be opened: " + problem);
    auto entries = photoFeed_ ? photoFeed_->entriesInOriginalOrder() : std::vector<std::shared_ptr<content::Entry>>{};
    for (const auto& entry : entries) {
        std::string caption = entry->title().value_or("");
        lines.push_back("- " + (caption.empty() ? std::string("(no caption)") : summaryExcerpt(caption)));
    }
    // What became of the load is the outcome's to say (loadOutcome).
    if (entries.empty() && loadOutcome().kind == LoadOutcome::Kind::Loaded) lines.push_back("(no photos)");
    return lines;
}

// Checks from the broadest cause to the narrowest, and the first that applies wins: no url, a
// failed fetch, malformed XML, then single photos. An error of the whole feed therefore hides the
// failures of its pictures.
LoadOutcome PhotoThumbnailController::loadOutcome() const {
    if (photoFeedURLString_.empty()) return LoadOutcome::notLoaded("this album module has no url: there is nothing to load");
    if (!loadError_.empty()) return LoadOutcome::failed(photoFeedURLString_, loadError_);
    const std::size_t shown = photoFeed_ ? photoFeed_->entriesInOriginalOrder().size() : 0;
    if (!malformedFeed_.empty())
        return LoadOutcome::failed(photoFeedURLString_, "the feed is malformed XML (" + malformedFeed_ + "): " +
                                                            (shown ? "the photos are what could be read"
                                                                   : "nothing could be read"));
    if (!photoFailures_.empty() && photoFeed_) {
        // Counted by address (entries that share a picture share its fate), of the photos the
        // album shows now; the first that failed in the album's order is named.
        std::set<std::string> photos;
        std::size_t failed = 0;
        const std::pair<std::string, std::string>* first = nullptr;
        for (const auto& entry : photoFeed_->entriesInOriginalOrder()) {
            const auto url = entry->thumbnailURL();
            // Entries without an address are not counted, and the insert fails for an address
            // already seen. Ten entries of which two share a picture make 9 photos; if the shared
            // one fails, the text says 1 of 9.
            if (!url || url->empty() || !photos.insert(*url).second) continue;
            if (const auto failure = photoFailures_.find(*url); failure != photoFailures_.end()) {
                ++failed;
                // Points into photoFailures_, which this method does not change, so the pointer
                // stays valid until it is used below.
                if (!first) first = &failure->second;
            }
        }
        // Stays null when the recorded failures all belong to photos the album no longer shows,
        // and the album then counts as loaded.
        if (first)
            return LoadOutcome::failed(first->first, first->second + " (" + std::to_string(failed) + " of the album's " +
                                                         std::to_string(photos.size()) +
                                                         (photos.size() == 1 ? " photo" : " photos") + " could not be loaded)");
    }
    return LoadOutcome::loaded();
}

std::shared_ptr<ui::Button> PhotoThumbnailController::buttonForOrder(long long order) const {
    auto it = buttonDictionary_.find(order);
    return it == buttonDictionary_.end() ? nullptr : it->second;
}

// Rebuilds the grid from nothing: old buttons go, then each entry gets a new one with its saved
// thumbnail, or with the placeholder and a request for the picture. Called on appearance, on
// rotation and after each fetched feed.
void PhotoThumbnailController::displayThumbnails() {
    // photosScrollView_ is made in viewDidLoad, so the view has to be loaded before the lines
    // below use it.
    view();
    const std::vector<std::shared_ptr<content::Entry>> entries =
        photoFeed_ ? photoFeed_->entriesInOriginalOrder() : std::vector<std::shared_ptr<content::Entry>>{};
    const int orientation = interfaceOrientation();
    const auto layout = ThumbnailGridLayout::forCount(entries.size(), orientation);
    if (auto nav = navigationController()) nav->setNavigationBarHidden(orientation != 1, false);

    photosScrollView_->setContentSize(ui::Size{320, layout.contentHeight});
    photosScrollView_->setBackgroundColor(ui::Color::blackColor());
    photosScrollView_->setShowsVerticalScrollIndicator(false);
    photosScrollView_->setDelegate(std::static_pointer_cast<ui::ScrollViewDelegate>(self()));
    photosScrollView_->setAutoresizingMask(ui::kAutoresizingFlexibleWidth | ui::kAutoresizingFlexibleHeight);

    // The scroll view holds the buttons too, so clearing the lists alone would leave the old ones
    // showing beneath the new.
    for (auto& button : imageButtons_) {
        button->removeTarget(this);
        button->removeFromSuperview();
    }
    imageButtons_.clear();
    buttonDictionary_.clear();

    // The controller owns the buttons and they own their actions; a strong pointer in the action
    // would close a cycle and keep the screen alive for good.
    std::weak_ptr<PhotoThumbnailController> weakSelf = self();
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& entry = entries[i];
        auto button = ui::Button::buttonWithType(ui::ButtonType::Custom);
        button->setFrame(layout.frameForIndex(static_cast<int>(i)));
        // The position in the grid, which myButtonAction hands to the viewer as the selected
        // index.
        button->setTag(static_cast<int>(i));
        button->setBackgroundColor(ui::Color::clearColor());
        button->addTarget(
            this,
            [weakSelf](const std::shared_ptr<ui::Control>& sender) {
                if (auto self = weakSelf.lock()) self->myButtonAction(sender);
            },
            ui::kControlEventTouchUpInside);
        if (auto reference = entry->thumbnailImage()) {
            button->setBackgroundImage(reference->ImageObject(), ui::kControlStateNormal);
        } else {
            button->setBackgroundImage(ui::Image::imageNamed(kPlaceholderThumbnail), ui::kControlStateNormal);
            requestThumbnail(entry);
        }
        imageButtons_.push_back(button);
        // The key that buttonForOrder searches by. An entry without an order is filed under its
        // position, and of two entries with the same key the later button is kept.
        buttonDictionary_[entry->order().value_or(static_cast<long long>(i))] = button;
        photosScrollView_->addSubview(button);
    }
}

void PhotoThumbnailController::myButtonAction(const std::shared_ptr<ui::Control>& sender) {
    if (!sender || !photoFeed_) return;
    auto detail = PhotoDetailViewController::initWithFeed(photoFeed_);
    detail->setSelectedIndex(sender->tag());
    if (auto nav = navigationController()) nav->pushViewController(detail, true);
}

// Keeps the header's text and arrow in step with the pull. The offset is negative while the grid
// is pulled down, so pulling means a pull that has not yet reached the threshold. The arrow's
// state tells whether the threshold was already passed, so the arrow turns at the crossing and not
// at each scroll event.
void PhotoThumbnailController::scrollViewDidScroll(ui::ScrollView& scrollView) {
    const double offset = scrollView.contentOffset().y;
    const bool pulling = offset > kPhotoPullToRefreshThreshold && offset < 0;
    if (!net::NetworkCheck::hasInternet()) {
        refreshHeaderView_->setStatus(kRefreshStatusNoNetwork);
    } else if (pulling && !isLoading_) {
        refreshHeaderView_->setStatus(kRefreshStatusPullToRefresh);
    }
    // Read after the update above, so the no-network text is not overwritten when the arrow turns.
    const bool noNetwork = refreshHeaderView_->currentStatus() == kRefreshStatusNoNetwork;
    if (refreshHeaderView_->isFlipped() && pulling && !isLoading_) {
        refreshHeaderView_->flipImageAnimated(true);
        if (!noNetwork) refreshHeaderView_->setStatus(kRefreshStatusPullToRefresh);
    } else if (!refreshHeaderView_->isFlipped() && offset < kPhotoPullToRefreshThreshold) {
        refreshHeaderView_->flipImageAnimated(true);
        if (!noNetwork) refreshHeaderView_->setStatus(kRefreshStatusReleaseToRefresh);
    }
}

void PhotoThumbnailController::scrollViewDidEndDragging(ui::ScrollView& scrollView, bool) {
    // Offsets grow more negative as the pull deepens, so a greater value means the finger was
    // lifted too early.
    if (scrollView.contentOffset().y > kPhotoPullToRefreshThreshold) return;
    if (isLoading_ || !net::NetworkCheck::hasInternet()) return;
    loadFeed();
    refreshHeaderView_->animateActivityView(true);
    ui::View::beginAnimations("");
    ui::View::setAnimationDuration(0.2);
    // Holds the content 60 points down so the header stays in view during the load; refreshHeader
    // sets the inset back to 0 when the feed arrives or fails.
    photosScrollView_->setContentInset(ui::EdgeInsets{60, 0, 0, 0});
    ui::View::commitAnimations();
}

void PhotoThumbnailController::refreshHeader() {
    // The header view is made together with the scroll view in viewDidLoad, so this one test
    // covers both.
    if (!photosScrollView_) return;
    ui::View::beginAnimations("");
    ui::View::setAnimationDuration(0.3);
    photosScrollView_->setContentInset(ui::EdgeInsets{0, 0, 0, 0});
    ui::View::commitAnimations();
    refreshHeaderView_->setStatus(kRefreshStatusPullToRefresh);
    refreshHeaderView_->animateActivityView(false);
}

} // namespace quillan::screens
