#pragma once
// Main thread only.
// The pull-to-refresh strip above a list's first row, and the small download strip a screen
// may attach.

#include "platform/ui/Bars.h"
#include "platform/ui/Control.h"
#include "platform/ui/View.h"

#include <memory>
#include <string>

namespace quillan::screens {

// The one stored last-updated text, shared by every header of the application.
inline constexpr const char* kRefreshTableViewLastRefreshKey = "RefreshTableView_LastRefresh";

enum RefreshStatus : int {
    kRefreshStatusReleaseToRefresh = 0,
    kRefreshStatusPullToRefresh = 1,
    kRefreshStatusLoading = 2,
    kRefreshStatusNoNetwork = 3,
};

// Shows what its owner tells it, except that while the network is unreachable every status
// reads "No Network Connection". The owner places it at (0, -H, W, H) in its scroll view and
// moves it between resting, pulled-past and loading.
class RefreshTableHeaderView : public ui::View {
public:
    // Use create: the subviews are added once the header is shared.
    explicit RefreshTableHeaderView(const ui::Rect& frame);
    static std::shared_ptr<RefreshTableHeaderView> create(const ui::Rect& frame);

    // 0 "Release to refresh...", 1 "Pull down to refresh...", 2 "Loading...",
    // 3 "No Network Connection"; any other value is recorded and leaves the text.
    void setStatus(int status);
    int currentStatus() const { return currentStatus_; }
    void setCurrentStatus(int status) { currentStatus_ = status; }
    bool isFlipped() const { return isFlipped_; }
    void setIsFlipped(bool flipped) { isFlipped_ = flipped; }
    // Turns the arrow (0.18 s when animated) and inverts isFlipped.
    void flipImageAnimated(bool animated);
    // YES: spinner on, arrow hidden, status 2. NO: spinner off, arrow shown.
    void animateActivityView(bool animate);
    void toggleActivityView();
    // Stamps now as the last update ("Last Updated: MM/dd/yyyy hh:mm:AM") and stores it.
    void setCurrentDate();

    std::shared_ptr<ui::Label> lastUpdatedLabel() const { return lastUpdatedLabel_; }
    std::shared_ptr<ui::Label> statusLabel() const { return statusLabel_; }
    std::shared_ptr<ui::Label> placemarkLabel() const { return placemarkLabel_; }
    std::shared_ptr<ui::ImageView> arrowImage() const { return arrowImage_; }
    std::shared_ptr<ui::ActivityIndicatorView> activityView() const { return activityView_; }

    static const char* textForStatus(int status);

    void drawRect(ui::GraphicsContext& context, const ui::Rect& rect) override;

private:
    std::shared_ptr<ui::Label> lastUpdatedLabel_;
    std::shared_ptr<ui::Label> statusLabel_;
    std::shared_ptr<ui::Label> placemarkLabel_;
    std::shared_ptr<ui::ImageView> arrowImage_;
    std::shared_ptr<ui::ActivityIndicatorView> activityView_;
    int currentStatus_ = kRefreshStatusPullToRefresh;
    bool isFlipped_ = false;
};

// A label over a progress bar on a dark translucent bar; hidden until its owner shows it.
class ProgressBarView : public ui::View {
public:
    // Use create: the subviews are added once the strip is shared.
    explicit ProgressBarView(const ui::Rect& frame);
    static std::shared_ptr<ProgressBarView> create(const ui::Rect& frame);

    std::shared_ptr<ui::Label> dataLabel() const { return dataLabel_; }
    std::shared_ptr<ui::ProgressView> progressView() const { return progressView_; }
    std::shared_ptr<ui::Toolbar> clearView() const { return clearView_; }
    bool feedStarted() const { return feedStarted_; }
    void setFeedStarted(bool started) { feedStarted_ = started; }

    void drawRect(ui::GraphicsContext& context, const ui::Rect& rect) override;

private:
    std::shared_ptr<ui::Label> dataLabel_;
    std::shared_ptr<ui::ProgressView> progressView_;
    std::shared_ptr<ui::Toolbar> clearView_;
    bool feedStarted_ = false;
};

} // namespace quillan::screens
