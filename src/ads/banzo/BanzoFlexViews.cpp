/*
 * Gives the leaf views of a flex ad their drawing, touch records, image fetch and paging. A touch
 * on a recording view is stored with the container's time and then goes to the next responder. An
 * image travels from setImageURL through a download's selectors to imageDidArrive, which stores
 * the picture or reports the failure to the flex ad. The paged area puts its content inside a
 * forwarding view within a scroll view, and works out the current page from the scroll offset.
 * There, setNumberOfPages has to run before addContentSubview, and viewDidAppear then scrolls to
 * the initial page.
 */
#include "src/ads/banzo/BanzoFlexViews.h"

#include "platform/ui/Event.h"
#include "platform/ui/GraphicsContext.h"
#include "src/ads/banzo/BanzoFlexAd.h"
#include "src/ads/banzo/BanzoFlexAdContainerView.h"
#include "src/ads/banzo/BanzoURLDownload.h"

#include <cmath>
#include <cstdio>

namespace quillan::banzo {

namespace {

// The member pointer lets one helper serve both began and ended; the call is still virtual, so the
// responder's own override runs. Without a next responder the touch stops here.
void passOn(ui::View& view, void (ui::Responder::*call)(const ui::TouchSet&, const ui::Event&),
            const ui::TouchSet& touches, const ui::Event& event) {
    if (auto next = view.nextResponder()) ((*next).*call)(touches, event);
}

} // namespace

template <class Base>
BanzoRecordingFlexView<Base>::BanzoRecordingFlexView(const ui::Rect& frame) : Base(frame) {
    // Touches must reach this view for the overrides below to record them. The "this->" is needed
    // because Base is a template parameter, so its members are not found by plain name.
    this->setUserInteractionEnabled(true);
}

template <class Base>
void BanzoRecordingFlexView<Base>::recordTouches(const ui::TouchSet& touches, bool isTouchEnd) {
    // One touch per call is recorded, the first of the set; an empty set or a null first entry
    // leaves the records as they are.
    if (touches.empty() || !touches.front()) return;
    auto container = container_.lock();
    // Once the container is gone there is no clock, and the touch is recorded with time 0 rather
    // than dropped.
    double time = container ? container->timeIntervalSinceFirstRender() : 0;
    // The current list goes in by pointer and the returned list replaces it, so the result must
    // carry over the earlier records worth keeping.
    storedTouches_ = BanzoSingleAdView::recordTouch(*touches.front(), isTouchEnd, *this, time, &storedTouches_);
}

template <class Base>
std::optional<foundation::Value> BanzoRecordingFlexView<Base>::userInteractionHistory() const {
    return historyOfTouches(storedTouches_);
}

template <class Base>
std::string BanzoRecordingFlexView<Base>::describeProperties() const {
    return Base::describeProperties() + describeTag();
}

template <class Base>
void BanzoRecordingFlexView<Base>::viewDidAppear() {
    if (animation_) this->layer().addAnimation(*animation_);
}

template <class Base>
void BanzoRecordingFlexView<Base>::touchesBegan(const ui::TouchSet& touches, const ui::Event& event) {
    recordTouches(touches, false);
    passOn(*this, &ui::Responder::touchesBegan, touches, event);
}

template <class Base>
void BanzoRecordingFlexView<Base>::touchesEnded(const ui::TouchSet& touches, const ui::Event& event) {
    // Recorded before it is passed on, so that a click the container decides on from this same
    // touch already finds it in the history.
    recordTouches(touches, true);
    passOn(*this, &ui::Responder::touchesEnded, touches, event);
}

template class BanzoRecordingFlexView<ui::Label>;
template class BanzoRecordingFlexView<ui::View>;

// Image.

BanzoImageView::~BanzoImageView() {
    *alive_ = false;
    // The flag is cleared first, so a selector that runs during the cancel leaves the
    // half-destroyed view alone.
    if (download_) download_->cancel();
}

// A second call replaces a fetch still under way. The picture already shown stays until the new
// one arrives, as image_ is not reset here.
void BanzoImageView::setImageURL(const std::string& url) {
    url_ = url;
    std::weak_ptr<bool> alive = alive_;
    auto* self = this;
    // The reply may come after the view is gone; the flag tells.
    auto reply = [alive, self](std::optional<foundation::Data> bytes, const std::string& failure) {
        // The lock fails once the view's members are gone; the value covers the time while its
        // destructor is still running.
        auto flag = alive.lock();
        if (flag && *flag) self->imageDidArrive(bytes, failure);
    };
    if (download_) download_->cancel();
    download_ = BanzoURLDownload::create();
    // The flag stands in as the delegate because the view owns it and the two go together.
    download_->setDelegate(std::weak_ptr<void>(alive_));
    download_->setSuccessSelector(
        [reply](const std::shared_ptr<BanzoURLDownload>& download) { reply(download->data(), ""); });
    download_->setFailureSelector([reply](const std::shared_ptr<BanzoURLDownload>& download) {
        const auto error = download->error();
        const std::string why = error ? error->localizedDescription() : std::string();
        // The text must not be empty: imageDidArrive takes an empty one to mean that the download
        // itself succeeded.
        reply(std::nullopt, why.empty() ? "the download failed" : why);
    });
    // Started last, so that an outcome, however soon it comes, finds both selectors in place.
    download_->loadContentsOfURLAtString(url);
}

void BanzoImageView::imageDidArrive(const std::optional<foundation::Data>& bytes, const std::string& failure) {
    std::shared_ptr<ui::Image> image;
    if (bytes && !bytes->empty()) image = ui::Image::imageWithData(*bytes);
    // Emptied before the ad is told, so a fetch that the ad's reaction might start is not
    // cancelled or lost here. The local also keeps the download alive while its own selector is
    // running.
    auto download = std::move(download_);
    if (download) download->cancel();
    auto ad = flexAd();
    if (image) {
        image_ = std::move(image);
        setNeedsDisplay();
        if (ad) ad->assetLoaded();
    } else if (ad) {
        // The download's own reason comes first. Without one, bytes that gave no image read "it is
        // no picture", and missing or empty bytes read "no picture came".
        ad->assetFailedToLoad(url_, !failure.empty() ? failure : bytes && !bytes->empty() ? "it is no picture" : "no picture came");
    }
}

void BanzoImageView::drawRect(ui::GraphicsContext& context, const ui::Rect&) {
    if (!image_) return;
    const ui::Rect bounds = this->bounds();
    if (!beveled_) {
        context.drawImage(*image_, bounds);
        return;
    }
    const double w = bevelWidth_, r = bevelRadius_;
    // With bounds 100 by 50 at the origin and w 0.5, the picture fills 99 by 49 from (0.5, 0.5),
    // leaving a ring of width w for the border.
    const ui::Rect inner(bounds.minX() + w, bounds.minY() + w, bounds.width() - 2 * w, bounds.height() - 2 * w);
    // The clip must end before the stroke: the border lies outside inner and would be cut away.
    context.saveGState();
    context.beginPath();
    context.addRoundedRect(inner, w + r);
    context.clip();
    context.drawImage(*image_, inner);
    context.restoreGState();
    // A stroke is centred on its path, so an inset of w / 2 makes the line cover 0 to w, inside
    // the bounds and up to the picture's edge.
    const ui::Rect stroke(bounds.minX() + w / 2, bounds.minY() + w / 2, bounds.width() - w, bounds.height() - w);
    context.setStrokeColor(bevelDarkColor_);
    context.setLineWidth(w);
    context.beginPath();
    context.addRoundedRect(stroke, r);
    context.strokePath();
}

// Gradient.

BanzoGradientView::BanzoGradientView(const ui::Rect& frame, ui::Color baseColor, float initialAlpha, float endPoint)
    : ui::View(frame), baseColor_(std::move(baseColor)), initialAlpha_(initialAlpha), endPoint_(endPoint) {
    setOpaque(true);
}

void BanzoGradientView::viewDidAppear() {
    if (animation_) layer().addAnimation(*animation_);
}

void BanzoGradientView::drawRect(ui::GraphicsContext& context, const ui::Rect&) {
    const ui::Rect bounds = this->bounds();
    // White goes under the translucent colour because the view is declared opaque and must paint
    // its whole area.
    context.setFillColor(ui::Color::whiteColor());
    context.fillRect(bounds);
    ui::Gradient gradient({baseColor_.withAlpha(initialAlpha_), baseColor_}, {0.0, 1.0});
    // The gradient runs straight down. With height 50 and endPoint_ 0.6 it ends at y 30, and the
    // draw-after-end option fills 30 to 50 with the full base colour.
    const double x = bounds.width() / 2;
    context.drawLinearGradient(gradient, ui::Point{x, 0}, ui::Point{x, endPoint_ * bounds.height()},
                               ui::kGradientDrawsAfterEndLocation);
}

// Touch forwarding.

BanzoTouchForwardingView::BanzoTouchForwardingView(const ui::Rect& frame, std::weak_ptr<ui::Responder> delegate)
    : ui::View(frame), delegate_(std::move(delegate)) {
    setBackgroundColor(ui::Color::clear());
}

// Goes straight to the delegate instead of up the responder chain; once the delegate is gone the
// touch is dropped.
void BanzoTouchForwardingView::touchesBegan(const ui::TouchSet& touches, const ui::Event& event) {
    if (auto delegate = delegate_.lock()) delegate->touchesBegan(touches, event);
}
void BanzoTouchForwardingView::touchesMoved(const ui::TouchSet& touches, const ui::Event& event) {
    if (auto delegate = delegate_.lock()) delegate->touchesMoved(touches, event);
}
void BanzoTouchForwardingView::touchesEnded(const ui::TouchSet& touches, const ui::Event& event) {
    if (auto delegate = delegate_.lock()) delegate->touchesEnded(touches, event);
}
void BanzoTouchForwardingView::touchesCancelled(const ui::TouchSet& touches, const ui::Event& event) {
    if (auto delegate = delegate_.lock()) delegate->touchesCancelled(touches, event);
}

// Paged area.

std::shared_ptr<BanzoPagingScrollView> BanzoPagingScrollView::create(const ui::Rect& frame, unsigned initialPage) {
    // The scroll view's delegate is a shared pointer to this view, which does not exist until
    // construction is over.
    auto view = std::make_shared<BanzoPagingScrollView>(frame, initialPage);
    view->scrollView_->setDelegate(std::static_pointer_cast<ui::ScrollViewDelegate>(view));
    view->addSubview(view->scrollView_);
    return view;
}

BanzoPagingScrollView::BanzoPagingScrollView(const ui::Rect& frame, unsigned initialPage)
    : ui::View(frame), initialPage_(initialPage) {
    setUiTag("scroll");
    scrollView_ = std::make_shared<ui::ScrollView>(bounds());
    scrollView_->setPagingEnabled(true);
    scrollView_->setShowsHorizontalScrollIndicator(false);
    scrollView_->setShowsVerticalScrollIndicator(false);
    scrollView_->setScrollsToTop(false);
}

void BanzoPagingScrollView::setNumberOfPages(int count, const std::shared_ptr<ui::Responder>& touchDelegate) {
    const ui::Rect scrollBounds = scrollView_->bounds();
    // Three pages in an area 320 by 50 give a content size of 960 by 50.
    scrollView_->setContentSize(ui::Size{count * scrollBounds.width(), scrollBounds.height()});
    if (touchForwardingView_) touchForwardingView_->removeFromSuperview();
    touchForwardingView_ = std::make_shared<BanzoTouchForwardingView>(
        ui::Rect(0, 0, count * scrollBounds.width(), scrollBounds.height()), touchDelegate);
    scrollView_->insertSubview(touchForwardingView_, 0);
    if (pageControl_) pageControl_->removeFromSuperview();
    pageControl_ = std::make_shared<ui::PageControl>();
    // Each page's dot is about 16 points wide.
    const double width = 16.0 * std::max(count, 1);
    // With 3 pages in bounds 320 by 50, width is 48, x is 136 and y is 38. A count of 0 still gets
    // the width of one dot.
    pageControl_->setFrame(ui::Rect((bounds().width() - width) / 2, bounds().height() - 12, width, 12));
    pageControl_->setNumberOfPages(count);
    pageControl_->setHidesForSinglePage(true);
    pageControl_->setHidden(count <= 1);
    // Set ahead of the first scroll, so that the jump in viewDidAppear finds its page already
    // current and is not recorded as the user's.
    pageControl_->setCurrentPage(static_cast<int>(initialPage_));
    pageControl_->setAlpha(0.35);
    pageControl_->setTransform(ui::AffineTransform::scale(0.7, 0.7));
    pageControl_->setUserInteractionEnabled(false);
    addSubview(pageControl_);
}

void BanzoPagingScrollView::addContentSubview(const std::shared_ptr<ui::View>& view, int page) {
    if (!view || !touchForwardingView_) return;
    ui::Rect frame = view->frame();
    // The view's x counts from its own page: 10 on page 2 of a 320 wide area becomes 650. The
    // view's frame itself is changed, so adding it twice would shift it twice.
    frame.origin.x += page * scrollView_->bounds().width();
    view->setFrame(frame);
    touchForwardingView_->addSubview(view);
}

void BanzoPagingScrollView::fadePageControl(double duration) {
    if (!pageControl_) return;
    ui::View::beginAnimations("fadePageControl");
    ui::View::setAnimationDuration(duration);
    ui::View::setAnimationCurve(ui::AnimationCurve::EaseIn);
    ui::View::setAnimationBeginsFromCurrentState(true);
    pageControl_->setAlpha(0.35);
    ui::View::commitAnimations();
}

void BanzoPagingScrollView::recordScrollToNewPage(int page) {
    auto container = container_.lock();
    double time = container ? container->timeIntervalSinceFirstRender() : 0;
    char record[64];
    // Page 2 at 3.5 seconds gives "2,3.500000"; an overlong text is cut at the buffer's end.
    std::snprintf(record, sizeof record, "%i,%f", page, time);
    storedScrolls_.emplace_back(record);
}

std::optional<foundation::Value> BanzoPagingScrollView::userInteractionHistory() const {
    foundation::Array scrolls;
    for (const auto& scroll : storedScrolls_) scrolls.emplace_back(scroll);
    // Unlike the touch histories, this is an empty array rather than nothing when no page was
    // changed.
    return foundation::Value(std::move(scrolls));
}

void BanzoPagingScrollView::viewDidAppear() {
    scrollView_->setContentOffset(ui::Point{initialPage_ * scrollView_->bounds().width(), 0}, false);
    if (pageControl_) {
        pageControl_->setAlpha(1.0);
        fadePageControl(1.0);
    }
    if (animation_) layer().addAnimation(*animation_);
}

void BanzoPagingScrollView::scrollViewDidScroll(ui::ScrollView& scrollView) {
    const double width = scrollView.bounds().width();
    // A zero-wide area has no pages to tell apart.
    if (!(width > 0) || !pageControl_) return;
    // Rounds to the nearest page: with width 320, offset 150 gives page 0, and 160 already gives
    // page 1.
    const double page = std::floor((scrollView.contentOffset().x - width / 2) / width) + 1;
    // The range is tested before the cast, since converting a double that does not fit an int is
    // undefined. Comparing with the current page yields one record per change, not one per scroll
    // step.
    if (std::isfinite(page) && page >= INT32_MIN && page <= INT32_MAX && static_cast<int>(page) != pageControl_->currentPage()) {
        recordScrollToNewPage(static_cast<int>(page));
        pageControl_->setCurrentPage(static_cast<int>(page));
    }
    // While the area coasts after a drag, the fade begun at the drag's end must not be undone.
    if (!scrollView.isDecelerating()) pageControl_->setAlpha(1.0);
}

void BanzoPagingScrollView::scrollViewDidEndDragging(ui::ScrollView&, bool) { fadePageControl(1.0); }

void BanzoPagingScrollView::scrollViewDidEndScrollingAnimation(ui::ScrollView&) { fadePageControl(1.0); }

std::string BanzoGradientView::describeProperties() const { return ui::View::describeProperties() + describeTag(); }

std::string BanzoPagingScrollView::describeProperties() const { return ui::View::describeProperties() + describeTag(); }

} // namespace quillan::banzo
