/*
 * Declares the leaf views that make up a flex ad's tree and the state they keep between first
 * display and click. Label, plain and image views share one recording template, while the gradient
 * and the paged area adopt the flex protocol directly. Pointers back to the container, the flex ad
 * and the touch delegate are weak, so a leaf does not keep them alive and has to cope when they
 * are gone. A paged area is made with create, then given its page count, then its content.
 */
#pragma once
// Main thread only.
// The leaf views a flex ad is built from: label, plain rectangle, image (downloaded, optionally
// beveled), gradient, paged area, and the transparent view that passes a paged area's touches
// on to the container. Label, image and plain views record the touches they see, then pass them
// on, so the container still decides on the click.

#include "platform/foundation/Value.h"
#include "platform/ui/Control.h"
#include "platform/ui/Image.h"
#include "platform/ui/ScrollView.h"
#include "platform/ui/View.h"
#include "src/ads/banzo/BanzoFlexAdViewProtocol.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillan::banzo {

class BanzoURLDownload;

// A leaf that records the touches it sees, with the container's clock, and passes them on.
template <class Base>
class BanzoRecordingFlexView : public Base, public BanzoFlexAdViewProtocol {
public:
    explicit BanzoRecordingFlexView(const ui::Rect& frame);
    std::optional<foundation::Value> userInteractionHistory() const override;
    std::string describeProperties() const override;
    void viewDidAppear() override;
    void setContainerView(std::weak_ptr<BanzoFlexAdContainerView> container) override { container_ = std::move(container); }
    // Began and ended are the two phases recorded; moved and cancelled touches are left to Base.
    void touchesBegan(const ui::TouchSet& touches, const ui::Event& event) override;
    void touchesEnded(const ui::TouchSet& touches, const ui::Event& event) override;

private:
    void recordTouches(const ui::TouchSet& touches, bool isTouchEnd);

    // Weak because the container holds the view tree, and a strong pointer back would keep both
    // alive. It serves as the clock for the touch records.
    std::weak_ptr<BanzoFlexAdContainerView> container_;
    std::vector<std::string> storedTouches_;
};

// The template's bodies are in the .cpp file, which instantiates these two. Another Base needs a
// line both here and there, or it will not link.
extern template class BanzoRecordingFlexView<ui::Label>;
extern template class BanzoRecordingFlexView<ui::View>;

class BanzoLabelView : public BanzoRecordingFlexView<ui::Label> {
public:
    using BanzoRecordingFlexView::BanzoRecordingFlexView;
};

class BanzoPlainView : public BanzoRecordingFlexView<ui::View> {
public:
    using BanzoRecordingFlexView::BanzoRecordingFlexView;
};

// A picture that the flex ad waits for. Fetching needs setFlexAd first if the outcome is to be
// reported, since an image view without an ad keeps quiet about success and failure alike.
class BanzoImageView : public BanzoRecordingFlexView<ui::View> {
public:
    using BanzoRecordingFlexView::BanzoRecordingFlexView;
    ~BanzoImageView() override;

    // Starts fetching the image.
    void setImageURL(const std::string& url);
    // Null until a fetch has brought a usable picture; a later failed fetch leaves the earlier one
    // in place.
    const std::shared_ptr<ui::Image>& image() const { return image_; }

    bool beveled() const { return beveled_; }
    // The bevel setters merely store their value; a change shows at the next redraw, which they do
    // not ask for.
    void setBeveled(bool on) { beveled_ = on; }
    float bevelRadius() const { return bevelRadius_; }
    void setBevelRadius(float r) { bevelRadius_ = r; }
    float bevelWidth() const { return bevelWidth_; }
    void setBevelWidth(float w) { bevelWidth_ = w; }
    float bevelCornerMeetingPoint() const { return bevelCornerMeetingPoint_; }
    void setBevelCornerMeetingPoint(float p) { bevelCornerMeetingPoint_ = p; }
    const ui::Color& bevelDarkColor() const { return bevelDarkColor_; }
    void setBevelDarkColor(ui::Color c) { bevelDarkColor_ = std::move(c); }

    std::shared_ptr<BanzoFlexAd> flexAd() const { return flexAd_.lock(); }
    void setFlexAd(std::weak_ptr<BanzoFlexAd> flexAd) override { flexAd_ = std::move(flexAd); }
    // The ad's loading therefore hangs on imageDidArrive reporting either assetLoaded or
    // assetFailedToLoad.
    bool requiresAsset() const override { return true; }
    void drawRect(ui::GraphicsContext& context, const ui::Rect& rect) override;

private:
    // What came (nothing when the download failed, and why).
    void imageDidArrive(const std::optional<foundation::Data>& bytes, const std::string& failure);

    // Kept to name the address when a failure is reported.
    std::string url_;
    std::shared_ptr<ui::Image> image_;
    std::weak_ptr<BanzoFlexAd> flexAd_;
    bool beveled_ = false;
    float bevelRadius_ = 6.5f, bevelWidth_ = 0.5f, bevelCornerMeetingPoint_ = 0.5f;
    ui::Color bevelDarkColor_ = ui::Color::white(0.4f, 1.0f);
    // Set while a fetch is under way, and empty again once its outcome has arrived.
    std::shared_ptr<BanzoURLDownload> download_;
    // True while the view lives. Download callbacks hold it weakly and test it before they touch
    // their raw pointer to the view.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

class BanzoGradientView : public ui::View, public BanzoFlexAdViewProtocol {
public:
    // The colour starts at the top with initialAlpha and reaches its full strength at endPoint, a
    // fraction of the height, so 0.5 is halfway down.
    BanzoGradientView(const ui::Rect& frame, ui::Color baseColor, float initialAlpha, float endPoint);
    const ui::Color& baseColor() const { return baseColor_; }
    float initialAlpha() const { return initialAlpha_; }
    float endPoint() const { return endPoint_; }
    // Touches are not recorded here, so a click's history has no entry for a gradient, tagged or
    // not.
    std::optional<foundation::Value> userInteractionHistory() const override { return std::nullopt; }
    std::string describeProperties() const override;
    void viewDidAppear() override;
    void drawRect(ui::GraphicsContext& context, const ui::Rect& rect) override;

private:
    ui::Color baseColor_;
    float initialAlpha_, endPoint_;
};

// Lies under a paged area's content as its superview, so touches that the content passes on arrive
// here and skip the scroll view on their way to the delegate.
class BanzoTouchForwardingView : public ui::View {
public:
    BanzoTouchForwardingView(const ui::Rect& frame, std::weak_ptr<ui::Responder> delegate);
    std::shared_ptr<ui::Responder> delegate() const { return delegate_.lock(); }
    void touchesBegan(const ui::TouchSet& touches, const ui::Event& event) override;
    void touchesMoved(const ui::TouchSet& touches, const ui::Event& event) override;
    void touchesEnded(const ui::TouchSet& touches, const ui::Event& event) override;
    void touchesCancelled(const ui::TouchSet& touches, const ui::Event& event) override;

private:
    std::weak_ptr<ui::Responder> delegate_;
};

// Also the delegate of its own scroll view, which is how page changes are noticed, recorded and
// shown in the dots.
class BanzoPagingScrollView : public ui::View, public BanzoFlexAdViewProtocol, public ui::ScrollViewDelegate {
public:
    // Use this rather than the constructor, which leaves the scroll view unattached and without a
    // delegate.
    static std::shared_ptr<BanzoPagingScrollView> create(const ui::Rect& frame, unsigned initialPage);
    BanzoPagingScrollView(const ui::Rect& frame, unsigned initialPage);

    // Calling it again replaces the forwarding view, and content added before goes away with it.
    // The touch delegate is held weakly, so the caller must keep it alive.
    void setNumberOfPages(int count, const std::shared_ptr<ui::Responder>& touchDelegate);
    // Pages count from 0. A null view, or a call made before setNumberOfPages, is ignored without
    // notice.
    void addContentSubview(const std::shared_ptr<ui::View>& view, int page);
    // Fades from the present opacity to the resting 0.35; callers wanting a visible fade raise it
    // to 1 beforehand.
    void fadePageControl(double duration);
    void recordScrollToNewPage(int page);

    const std::shared_ptr<ui::ScrollView>& scrollView() const { return scrollView_; }
    const std::shared_ptr<ui::PageControl>& pageControl() const { return pageControl_; }
    const std::shared_ptr<BanzoTouchForwardingView>& touchForwardingView() const { return touchForwardingView_; }
    const std::vector<std::string>& storedScrolls() const { return storedScrolls_; }
    unsigned initialPage() const { return initialPage_; }

    std::optional<foundation::Value> userInteractionHistory() const override;
    std::string describeProperties() const override;
    void viewDidAppear() override;
    void setContainerView(std::weak_ptr<BanzoFlexAdContainerView> container) override { container_ = std::move(container); }

    void scrollViewDidScroll(ui::ScrollView& scrollView) override;
    void scrollViewDidEndDragging(ui::ScrollView& scrollView, bool willDecelerate) override;
    void scrollViewDidEndScrollingAnimation(ui::ScrollView& scrollView) override;

private:
    std::shared_ptr<ui::ScrollView> scrollView_;
    std::shared_ptr<ui::PageControl> pageControl_;
    std::shared_ptr<BanzoTouchForwardingView> touchForwardingView_;
    // One "page,seconds" text per page change, in the order they happened.
    std::vector<std::string> storedScrolls_;
    std::weak_ptr<BanzoFlexAdContainerView> container_;
    unsigned initialPage_;
};

} // namespace quillan::banzo
