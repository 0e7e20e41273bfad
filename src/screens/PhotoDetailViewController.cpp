/*
 * Shows a feed's photos as pages in a sideways scroll view, one page per entry, each with a
 * caption and a button that hides the captions and bar. Pages are built when the view loads; each
 * appearance then makes a feed service and asks it for the full-sized images not yet saved.
 * Arrivals, appearance and the end of a swipe all lead to presentImageViews, which keeps decoded
 * images only for the selected page and its neighbours. Files are decoded in the background, and
 * the result is applied on the main thread only if the page still waits for it. selectedIndex_
 * ties these steps together: request order, scroll position and the pages kept.
 */
#include "src/screens/PhotoDetailViewController.h"

#include "platform/foundation/Log.h"
#include "platform/foundation/OperationQueue.h"
#include "platform/foundation/RunLoop.h"
#include "platform/ui/Font.h"
#include "src/formats/AppDocuments.h"
#include "src/formats/RegexStrings.h"
#include "src/screens/ImageResize.h"
#include "src/screens/NavigationBarBackground.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <optional>

namespace quillan::screens {

namespace {

// Empty space between photos. The scroll view is wider than the screen by this much, so a
// 320-point photo sits on a 330-point page and the gap shows only during a swipe.
constexpr double kPageGap = 10;
// Counts over all screens, not one. It goes up when a decode is queued and down when its result
// reaches the main thread, whether or not that result is used.
std::atomic<int> gDecodesInFlight{0};

// The file of a saved image, worked out on the main thread so the decoding worker never touches
// a store object. Names that would reach outside the images folder give nothing.
std::optional<std::string> savedImagePath(const std::shared_ptr<content::Entry>& entry) {
    // A missing entry, image reference or name gives nothing, and so does any name with a slash:
    // "photo.jpg" passes, while "a/photo.jpg" and ".." do not.
    auto reference = entry ? entry->fullSizedImage() : nullptr;
    if (!reference) return std::nullopt;
    auto name = reference->fileName();
    if (!name || name->empty() || *name == "." || *name == ".." || name->find('/') != std::string::npos)
        return std::nullopt;
    return formats::appDocumentsPath(formats::AppDocumentsPlace::EntryImages, *name);
}

} // namespace

// ---- CaptionView --------------------------------------------------------------------------------

CaptionView::CaptionView(const ui::Rect& frame, const std::string& title, const std::string& description)
    : ui::View(frame) {
    // The alpha belongs to the whole view, so the labels are dimmed along with the black sheet.
    setBackgroundColor(ui::Color::blackColor());
    setAlpha(0.5);
    titleLabel_ = std::make_shared<ui::Label>();
    titleLabel_->setTextColor(ui::Color::whiteColor());
    titleLabel_->setBackgroundColor(ui::Color::clearColor());
    titleLabel_->setFont(ui::Font::boldSystemFontOfSize(16));
    titleLabel_->setNumberOfLines(2);
    titleLabel_->setAutoresizingMask(ui::kAutoresizingFlexibleWidth | ui::kAutoresizingFlexibleHeight);
    titleLabel_->setText(title);
    descriptionLabel_ = std::make_shared<ui::Label>();
    descriptionLabel_->setTextColor(ui::Color::whiteColor());
    descriptionLabel_->setBackgroundColor(ui::Color::clearColor());
    // Zero means no limit on lines; the height allowed in layoutSubviews is what bounds the text.
    descriptionLabel_->setNumberOfLines(0);
    descriptionLabel_->setAutoresizingMask(ui::kAutoresizingFlexibleWidth);
    descriptionLabel_->setFont(ui::Font::systemFontOfSize(13));
    descriptionLabel_->setText(description);
}

// The labels are added here and not in the constructor, so a caption has to be made through create
// to show its text.
std::shared_ptr<CaptionView> CaptionView::create(const ui::Rect& frame, const std::string& title,
                                                 const std::string& description) {
    auto view = std::make_shared<CaptionView>(frame, title, description);
    view->addSubview(view->titleLabel_);
    view->addSubview(view->descriptionLabel_);
    return view;
}

// Lays the texts out from the bottom up, so a short description leaves the space above the title
// and not below the text. The description may take 55% of the height and the title 30%. At a
// height of 115, a description 32 high starts at 115 - 32 - 5 = 78, and a title 19 high above it
// at 78 - 19 - 5 = 54.
void CaptionView::layoutSubviews() {
    const double w = bounds().width();
    const double h = bounds().height();
    // The fonts measured here must match those set in the constructor, or the frames will not fit
    // the text drawn.
    const ui::Size description = ui::sizeWithFont(descriptionLabel_->text(), *ui::Font::systemFontOfSize(13),
                                                  ui::Size{w - 5, 0.55 * h}, ui::LineBreakMode::WordWrap);
    const ui::Size title = ui::sizeWithFont(titleLabel_->text(), *ui::Font::boldSystemFontOfSize(16),
                                            ui::Size{w - 5, 0.3 * h}, ui::LineBreakMode::WordWrap);
    const double descriptionY = h - description.height - 5;
    descriptionLabel_->setFrame(ui::Rect(5, descriptionY, w - 5, description.height));
    titleLabel_->setFrame(ui::Rect(5, descriptionY - title.height - 5, title.width, title.height));
}

// ---- PhotoDetailView ----------------------------------------------------------------------------

PhotoDetailView::PhotoDetailView(const ui::Rect& frame, std::shared_ptr<content::Entry> entry, int tag,
                                 std::weak_ptr<PhotoDetailViewController> delegate)
    : ui::View(frame), entry_(std::move(entry)), delegate_(std::move(delegate)) {
    // Must be set before build runs, since build copies the tag to the button.
    setTag(tag);
}

std::shared_ptr<PhotoDetailView> PhotoDetailView::create(const ui::Rect& frame, std::shared_ptr<content::Entry> entry,
                                                         int tag, std::weak_ptr<PhotoDetailViewController> delegate) {
    auto page = std::make_shared<PhotoDetailView>(frame, std::move(entry), tag, std::move(delegate));
    page->build(frame);
    return page;
}

// The order of adding is the stacking order: the photo lies at the bottom and the clear button,
// added last, covers the whole page so that a tap anywhere reaches it.
void PhotoDetailView::build(const ui::Rect& frame) {
    const double w = frame.width();
    const double h = frame.height();
    photoImageView_ = std::make_shared<ui::ImageView>(nullptr);
    photoImageView_->setFrame(ui::Rect(0, 0, w, h));
    photoImageView_->setUserInteractionEnabled(true);
    photoImageView_->setAutoresizesSubviews(true);
    photoImageView_->setAutoresizingMask(ui::kAutoresizingFlexibleWidth | ui::kAutoresizingFlexibleHeight);
    photoImageView_->setContentMode(ui::ContentMode::ScaleAspectFit);
    addSubview(photoImageView_);

    std::string summary;
    if (entry_) {
        summary = entry_->mediaSummary().value_or("");
        try {
            // Everything from a "<" to the next ">" goes, so "<b>Dawn</b> view" becomes "Dawn
            // view".
            formats::RegexStringsAdditions::replaceOccurrencesOfRegex(summary, "<[^>]*>", "");
            // The stripped text is written back to the entry itself, so others holding that entry
            // see it too. An entry without a summary keeps none instead of gaining an empty one.
            if (entry_->mediaSummary()) entry_->setMediaSummary(summary);
        } catch (const foundation::Exception& e) {
            // A text too long to strip in the matching time allowed is shown as it came.
            QLOG(this, "The caption's markup was not stripped: %s", e.reason().c_str());
        }
    }
    // Only a starting frame: layoutSubviews later replaces the top and height but keeps this x and
    // width.
    captionView_ = CaptionView::create(ui::Rect(0, h - CAPTION_VIEW_HEIGHT_POTRAIT, 320, CAPTION_VIEW_HEIGHT_POTRAIT),
                                       entry_ ? entry_->title().value_or("") : "", summary);
    captionView_->setAutoresizingMask(ui::kAutoresizingFlexibleWidth);
    addSubview(captionView_);

    activityView_ = std::make_shared<ui::ActivityIndicatorView>(ui::Rect(140, 220, 20, 20));
    addSubview(activityView_);

    imageStatusLabel_ = std::make_shared<ui::Label>(ui::Rect(10, 215, 300, 50));
    imageStatusLabel_->setBackgroundColor(ui::Color::clearColor());
    imageStatusLabel_->setAutoresizingMask(ui::kAutoresizingFlexibleWidth | ui::kAutoresizingFlexibleHeight);
    imageStatusLabel_->setTextColor(ui::Color::whiteColor());
    imageStatusLabel_->setText("");
    addSubview(imageStatusLabel_);

    imageButton_ = ui::Button::buttonWithType(ui::ButtonType::Custom);
    imageButton_->setFrame(ui::Rect(0, 0, w, h));
    imageButton_->setTag(tag());
    imageButton_->setBackgroundColor(ui::Color::clearColor());
    // The block takes its own weak copy of the delegate and does not capture the page, so a tap
    // after the screen has gone does nothing.
    std::weak_ptr<PhotoDetailViewController> delegate = delegate_;
    imageButton_->addTarget(
        this,
        [delegate](const std::shared_ptr<ui::Control>& sender) {
            if (auto d = delegate.lock()) d->imageButtonAction(sender);
        },
        ui::kControlEventTouchUpInside);
    addSubview(imageButton_);
}

void PhotoDetailView::layoutSubviews() {
    const double h = bounds().height();
    const ui::Rect old = captionView_->frame();
    // The caption takes a quarter of the page, rounded up to a whole point: 115 for a height of
    // 460, and 88 for 350.
    const double captionHeight = std::ceil(0.25 * h);
    captionView_->setFrame(ui::Rect(old.x(), h - captionHeight, old.width(), captionHeight));
}

// The target is worked out from the page's bottom edge and not from where the caption was, so it
// lands right even if the page changed size while the caption was hidden. The animation begins
// from the current position, so reversing a slide midway does not jump.
void PhotoDetailView::showCaptionView() {
    if (isCaptionVisble_) return;
    ui::View::beginAnimations("showCaptionView");
    ui::View::setAnimationDuration(1.0);
    ui::View::setAnimationBeginsFromCurrentState(true);
    const ui::Rect f = captionView_->frame();
    captionView_->setFrame(ui::Rect(f.x(), bounds().height() - f.height(), f.width(), f.height()));
    ui::View::commitAnimations();
    isCaptionVisble_ = true;
}

// Moves the caption down by its own height: on a page 460 high, a 115-high caption goes from 345
// to 460, just out of view. The move is relative, so the early return matters; a second hide would
// push it further down.
void PhotoDetailView::hideCaptionView() {
    if (!isCaptionVisble_) return;
    ui::View::beginAnimations("hideCaptionView");
    ui::View::setAnimationDuration(1.0);
    ui::View::setAnimationBeginsFromCurrentState(true);
    const ui::Rect f = captionView_->frame();
    captionView_->setFrame(ui::Rect(f.x(), f.y() + f.height(), f.width(), f.height()));
    ui::View::commitAnimations();
    isCaptionVisble_ = false;
}

void PhotoDetailView::toggleCaptionView() {
    if (isCaptionVisble_)
        hideCaptionView();
    else
        showCaptionView();
}

// ---- PhotoDetailViewController ------------------------------------------------------------------

std::shared_ptr<PhotoDetailViewController> PhotoDetailViewController::initWithFeed(
    const std::shared_ptr<content::Feed>& feed) {
    return std::make_shared<PhotoDetailViewController>(feed);
}

PhotoDetailViewController::PhotoDetailViewController(const std::shared_ptr<content::Feed>& feed) {
    // A feed with a key is looked up in the cache, and the stored copy is preferred over the one
    // passed in.
    std::shared_ptr<content::Feed> stored;
    if (feed && feed->key()) stored = content::FeedService::create()->fetchFeedFromCacheWithKey(*feed->key());
    // A feed that is not (or no longer) stored is shown as given.
    photoFeed_ = stored ? stored : feed;
    // The entries are read once, here. Their order fixes the page numbers that selectedIndex_ and
    // photoImageViews_ use, and a null feed leaves a screen with no pages.
    if (photoFeed_) entries_ = photoFeed_->entriesInOriginalOrder();
    setHidesBottomBarWhenPushed(true);
    scrollView_ = std::make_shared<ui::ScrollView>();
}

// Covers a screen destroyed while its service is still set, so that the service stops reporting to
// it.
PhotoDetailViewController::~PhotoDetailViewController() {
    if (theFeedService_) theFeedService_->setDelegate({});
}

int PhotoDetailViewController::decodesInFlight() {
    return gDecodesInFlight.load();
}

// Rounds to the nearest page, changing over at half a page. With a width of 330, offset 164 gives
// 0, while 165 and 330 give 1. The result is not clamped: pulling back to -200 gives -1. The width
// must not be zero, which the scroll callbacks check first.
int PhotoDetailViewController::pageForOffset(double offsetX, double pageWidth) {
    return static_cast<int>(std::floor((offsetX - pageWidth / 2) / pageWidth)) + 1;
}

// This is the distance from one page to the next, gap included, not the width of a photo.
double PhotoDetailViewController::pageWidth() const {
    return scrollView_->frame().width();
}

void PhotoDetailViewController::viewDidLoad() {
    MasterController::viewDidLoad();
    auto v = view();
    v->setAutoresizesSubviews(true);
    v->setAutoresizingMask(ui::kAutoresizingFlexibleWidth | ui::kAutoresizingFlexibleHeight);
    v->setBackgroundColor(ui::Color::blackColor());

    scrollView_->setFrame(ui::Rect(0, 0, 330, 460));
    scrollView_->setBackgroundColor(ui::Color::blackColor());
    scrollView_->setAutoresizesSubviews(true);
    scrollView_->setAutoresizingMask(ui::kAutoresizingFlexibleWidth | ui::kAutoresizingFlexibleHeight);
    scrollView_->setPagingEnabled(true);
    scrollView_->setDelegate(std::static_pointer_cast<ui::ScrollViewDelegate>(self()));

    // Orientation 1 is portrait: 320 plus the gap. Any other orientation is taken as 480 plus the
    // gap. These frames are provisional, since layoutPhotos sets them from the real view size
    // before the screen appears.
    const double width = interfaceOrientation() == 1 ? 330 : 490;
    // The view can load more than once, and the list must match the pages built this time, since
    // an index in it is a page number.
    photoImageViews_.clear();
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        const auto& entry = entries_[i];
        // The tag is the entry's own order when it has one, else its index. Tags may therefore
        // differ from page numbers, and pages are looked up by entry or by index, not by tag.
        auto page = PhotoDetailView::create(ui::Rect(i * width, 0, 320, 460), entry,
                                            static_cast<int>(entry->order().value_or(static_cast<long long>(i))),
                                            std::weak_ptr<PhotoDetailViewController>(self()));
        page->setAutoresizingMask(ui::kAutoresizingFlexibleWidth | ui::kAutoresizingFlexibleHeight);
        // The spinner runs from the start and stops when a decode reports or the page is found to
        // have no usable file.
        page->activityView()->startAnimating();
        photoImageViews_.push_back(page);
        scrollView_->addSubview(page);
    }
    scrollView_->setContentSize(ui::Size{entries_.size() * width, 460});
    v->addSubview(scrollView_);
}

void PhotoDetailViewController::viewWillAppear(bool animated) {
    MasterController::viewWillAppear(animated);
    // A service lasts for one appearance: it is made here and dropped in viewWillDisappear. The
    // delegate is set before the first request, so no answer can come before there is someone to
    // hear it.
    theFeedService_ = content::FeedService::create();
    theFeedService_->setFailedImages(failedImages_);
    theFeedService_->setDelegate(std::static_pointer_cast<content::FeedServiceDelegate>(self()));
    if (auto nav = navigationController()) {
        nav->setNavigationBarHidden(false, false);
        auto bar = nav->navigationBar();
        // The header image would show through the bar once it is translucent, so it is taken off
        // here.
        UINavigationBarCategory::removeBackgroundWithTag(*bar, UINavigationBarCategory::kHeaderBackgroundTag);
        bar->setTranslucent(true);
        bar->setAlpha(0.75);
    }
    layoutPhotos();

    // The chosen photo is asked for first, then the ones after it, wrapping round.
    const int count = static_cast<int>(photoImageViews_.size());
    if (count > 0) {
        // The clamp allows for a selection outside the pages. With five photos and the fourth
        // chosen, start is 3 and the order is 3, 4, 0, 1, 2.
        const int start = std::clamp(selectedIndex_, 0, count - 1);
        for (int n = 0; n < count; ++n) {
            auto& page = photoImageViews_[(start + n) % count];
            // The flag is worked out afresh on each appearance from whether the entry has an image
            // reference, so only photos without one are requested.
            page->setFullSizedImageDownloaded(page->entry() && page->entry()->fullSizedImage() != nullptr);
            if (!page->fullSizedImageDownloaded()) requestFullSizedImage(page->entry());
        }
    }
    scrollView_->setContentOffset(ui::Point{selectedIndex_ * (interfaceOrientation() == 1 ? 330.0 : 490.0), 0});
}

void PhotoDetailViewController::viewDidAppear(bool animated) {
    MasterController::viewDidAppear(animated);
    // The selection is not certain to name a page, for instance when the feed is empty, so it is
    // checked before use.
    if (selectedIndex_ >= 0 && selectedIndex_ < static_cast<int>(photoImageViews_.size()))
        photoImageViews_[selectedIndex_]->showCaptionView();
    presentImageViews();
}

void PhotoDetailViewController::viewWillDisappear(bool animated) {
    MasterController::viewWillDisappear(animated);
    // Outstanding requests are cancelled and the delegate cleared before the service is let go, so
    // no late answer reaches a screen that is leaving.
    if (theFeedService_) {
        theFeedService_->cancelAllFetchRequests();
        theFeedService_->setDelegate({});
    }
    // The bar belongs to the navigation controller and is shared with its other screens, so the
    // see-through look must be undone on leaving.
    if (auto nav = navigationController()) {
        nav->navigationBar()->setAlpha(1.0);
        nav->navigationBar()->setTranslucent(false);
    }
    theFeedService_.reset();
}

void PhotoDetailViewController::viewDidUnload() {
    MasterController::viewDidUnload();
    theFeedService_.reset();
}

void PhotoDetailViewController::didReceiveMemoryWarning() {
    QLOG(this, "didReceiveMemoryWarning");
}

// The page width changes with rotation, so the old offset would fall between pages; laying out
// again brings back the selected one.
void PhotoDetailViewController::didRotateFromInterfaceOrientation(int) {
    layoutPhotos();
}

// Between appearances there is no service, and a request is then silently dropped.
void PhotoDetailViewController::requestFullSizedImage(const std::shared_ptr<content::Entry>& entry) {
    if (theFeedService_) theFeedService_->fetchFullSizedImageForEntry(entry);
}

// Places the pages for the view's present size. A view 320 wide gives a page step of 330, so page
// 2 starts at 660 and is 320 wide, with the gap at its right. The offset comes from selectedIndex_
// and not from the old scroll position, which is measured in the old page width.
void PhotoDetailViewController::layoutPhotos() {
    const ui::Rect frame = view()->frame();
    const double width = frame.width() + kPageGap;
    const double height = frame.height();
    // Read before the frame is set, so that the scroll view's origin from before the resize can be
    // put back with the new size.
    ui::Rect bounds = scrollView_->bounds();
    scrollView_->setFrame(ui::Rect(scrollView_->frame().x(), scrollView_->frame().y(), width, height));
    scrollView_->setBounds(ui::Rect(bounds.x(), bounds.y(), width, height));
    scrollView_->setContentOffset(ui::Point{selectedIndex_ * width, 0});
    for (std::size_t i = 0; i < photoImageViews_.size(); ++i)
        photoImageViews_[i]->setFrame(ui::Rect(i * width, 0, frame.width(), height));
    scrollView_->setContentSize(ui::Size{photoImageViews_.size() * width, height});
}

// Limits memory to about three decoded photos. With page 4 selected, pages 3, 4 and 5 keep or get
// an image and the others give theirs up, to be decoded again from file when the user comes back
// near them.
void PhotoDetailViewController::presentImageViews() {
    for (int i = 0; i < static_cast<int>(photoImageViews_.size()); ++i) {
        auto& page = photoImageViews_[i];
        if (i < selectedIndex_ - 1 || i > selectedIndex_ + 1) {
            // A decode still running for this page is dropped when it reports.
            page->nextDecodeGeneration();
            page->photoImageView()->setImage(nullptr);
        } else if (!page->photoImageView()->image()) {
            // Reached only by a nearby page with no image, so calling this repeatedly leaves pages
            // that are already showing alone.
            page->activityView()->startAnimating();
            createImageForPhotoView(page);
        }
    }
}

// Ends in one of three ways: not downloaded yet, so nothing happens; no usable file, so the page
// says so; or a decode is queued. Each decode takes a new generation number, so if a page is asked
// for twice before the first is done, only the second result is shown.
void PhotoDetailViewController::createImageForPhotoView(const std::shared_ptr<PhotoDetailView>& page) {
    if (!page->fullSizedImageDownloaded()) return; // the spinner keeps turning until it arrives
    auto path = savedImagePath(page->entry());
    if (!path) {
        page->activityView()->stopAnimating();
        page->imageStatusLabel()->setText(kNoFullSizedImageText);
        page->imageStatusLabel()->setHidden(false);
        return;
    }
    // The worker only decodes a file; the page is touched again on the main thread, and only
    // when it is still this screen's page and still waiting for this decode.
    const std::uint64_t generation = page->nextDecodeGeneration();
    // Weak references let the screen and its pages go while a decode runs. The worker passes them
    // on without locking them, so it can never be the one to release a view.
    std::weak_ptr<PhotoDetailView> weakPage = page;
    std::weak_ptr<PhotoDetailViewController> weakSelf = std::weak_ptr<PhotoDetailViewController>(self());
    // Raised before queuing, so the count cannot read zero while this decode is still waiting its
    // turn.
    ++gDecodesInFlight;
    foundation::performInBackground([path = *path, generation, weakPage, weakSelf] {
        auto image = ui::Image::imageWithContentsOfFile(path);
        foundation::performOnMainThread(
            [image, generation, weakPage, weakSelf] {
                // Comes before the early returns below, so that dropped results are counted off
                // too.
                --gDecodesInFlight;
                auto self = weakSelf.lock();
                auto page = weakPage.lock();
                if (!self || !page || page->decodeGeneration() != generation) return;
                auto& pages = self->photoImageViews_;
                // A page may outlive its place on the screen, for example when the view was loaded
                // again and the list rebuilt.
                if (std::find(pages.begin(), pages.end(), page) == pages.end()) return;
                page->activityView()->stopAnimating();
                // A null image means the file could not be read or decoded; the page then shows
                // the same text as one with no file.
                if (image) {
                    page->photoImageView()->setImage(image);
                    page->imageStatusLabel()->setHidden(true);
                } else {
                    page->imageStatusLabel()->setText(kNoFullSizedImageText);
                    page->imageStatusLabel()->setHidden(false);
                }
            },
            false);
    });
}

void PhotoDetailViewController::feedServiceDidFetchFullSizedImageForEntry(const content::FeedServicePtr&,
                                                                          const std::shared_ptr<content::Entry>& entry) {
    if (!entry) return;
    // The page is found by its entry; an order outside the pages names none.
    for (auto& page : photoImageViews_) {
        // Compared by identity: the service has to report the same entry object that the page was
        // built with.
        if (page->entry() == entry) {
            page->setFullSizedImageDownloaded(true);
            break;
        }
    }
    // For a page next to the selected one this starts the decode at once. For a page further away
    // only the flag has changed, and its decode waits until the user swipes near.
    presentImageViews();
}

void PhotoDetailViewController::feedServiceDidFailFetchingFullSizedImageWithError(const content::FeedServicePtr&,
                                                                                  const foundation::Error& error) {
    // The reason is optional in the error's details and may not be a string, so the log falls back
    // to "(null)".
    const foundation::Value* found = error.userInfo.find("NSLocalizedFailureReason");
    const std::string reason = found && found->isString() ? *found->string() : "(null)";
    QLOG(this, "Full-sized image download error: %s - %s",
         reason.c_str(),
         error.description().c_str());
    // Kept for loadOutcome, which reports the whole screen as failed when any reason is held, even
    // if other photos arrived. A later failure replaces an earlier one.
    imageFailure_ = content::FeedService::failureReason(error);
}

LoadOutcome PhotoDetailViewController::loadOutcome() const {
    if (imageFailure_.empty()) return LoadOutcome::loaded();
    return LoadOutcome::failed("", imageFailure_, "load a full-sized photo");
}

void PhotoDetailViewController::scrollViewDidScroll(ui::ScrollView& scrollView) {
    const double width = scrollView.frame().width();
    // Called many times during a swipe, so it only logs the page. The selection changes when the
    // scrolling settles, which avoids decoding every photo that passes by.
    if (width > 0) QLOG(this, "page %d", pageForOffset(scrollView.contentOffset().x, width));
    view()->bringSubviewToFront(scrollView_);
}

void PhotoDetailViewController::scrollViewDidEndDecelerating(ui::ScrollView& scrollView) {
    const double width = scrollView.frame().width();
    if (width <= 0) return;
    // The selection must be updated before presentImageViews, which uses it to decide what to keep
    // and what to decode.
    selectedIndex_ = pageForOffset(scrollView.contentOffset().x, width);
    presentImageViews();
}

void PhotoDetailViewController::imageButtonAction(const std::shared_ptr<ui::Control>&) {
    // All pages toggle, not just the one tapped, so the neighbours have already changed when the
    // user swipes to them.
    for (auto& page : photoImageViews_) page->toggleCaptionView();
    toggleNavigationBarView();
}

std::shared_ptr<ui::Image> PhotoDetailViewController::resizeImage(const std::shared_ptr<ui::Image>& image) {
    if (!image) return image;
    const ui::Size size = image->size();
    // Either side over its limit is enough to scale: 960 by 640 is returned as it is, while 2000
    // by 500 is scaled because of its width.
    if (size.height <= 640 && size.width <= 960) return image;
    auto scaled = Resize::resizedImageWithContentMode(*image, ui::ContentMode::ScaleAspectFill, ui::Size{960, 640}, 1);
    // The JPEG encoding is only a test that the scaled image is usable, and its bytes are thrown
    // away. If scaling or encoding fails, the caller gets the original back.
    if (!scaled || !scaled->jpegRepresentation(0.75)) return image;
    return scaled;
}

} // namespace quillan::screens
