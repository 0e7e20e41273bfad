#pragma once
// Main thread only.
// What the video player lays over a movie that uses the SDK's own controls: a translucent
// title bar (the video's title and "Ads by Banzo"), a bottom bar of the advertiser's
// interaction buttons and a done or skip button. The overlay shows and hides itself on taps and
// after a timeout.

#include "platform/foundation/Date.h"
#include "platform/foundation/RunLoop.h"
#include "platform/ui/Control.h"
#include "platform/ui/View.h"

#include <memory>
#include <optional>
#include <string>

namespace quillan::banzo {

class BanzoOpener;
class BanzoVideoInfo;
class BanzoVideoViewController;

// The glassy translucent background of the overlay's bars.
class BanzoShineView : public ui::View {
public:
    explicit BanzoShineView(const ui::Rect& frame = {});
    void drawRect(ui::GraphicsContext& context, const ui::Rect& rect) override;
    void drawTranslucentShineBackgroundWithBaseColor(ui::GraphicsContext& context, const ui::Color& base);
};

// One interaction button: an icon, a caption and a highlight while touched; a press is
// reported to the player and opens the button's click action.
class BanzoVideoPlayerButton : public BanzoShineView {
public:
    BanzoVideoPlayerButton(std::shared_ptr<ui::Image> image, const std::string& text,
                           std::shared_ptr<ui::Image> highlight, std::shared_ptr<BanzoOpener> opener);
    ~BanzoVideoPlayerButton() override;

    void setPlayer(std::weak_ptr<BanzoVideoViewController> player) { player_ = std::move(player); }
    std::shared_ptr<BanzoVideoViewController> player() const { return player_.lock(); }
    const std::shared_ptr<BanzoOpener>& opener() const { return opener_; }
    void setAnalyticsPageName(std::string name) { analyticsPageName_ = std::move(name); }
    const std::string& analyticsPageName() const { return analyticsPageName_; }
    std::shared_ptr<ui::ImageView> iconView() const { return iconView_; }
    std::shared_ptr<ui::ImageView> highlightView() const { return highlightView_; }
    std::shared_ptr<ui::Label> buttonLabel() const { return buttonLabel_; }

    void buttonPressed();
    void setHighlight(bool on);
    bool touchIsInSelf(const ui::TouchSet& touches) const;
    // The largest square centred in the rectangle.
    static ui::Rect getSquare(const ui::Rect& rect);
    void setFrame(const ui::Rect& frame) override;

    void touchesBegan(const ui::TouchSet& touches, const ui::Event& event) override;
    void touchesMoved(const ui::TouchSet& touches, const ui::Event& event) override;
    void touchesEnded(const ui::TouchSet& touches, const ui::Event& event) override;
    void touchesCancelled(const ui::TouchSet& touches, const ui::Event& event) override;

private:
    std::weak_ptr<BanzoVideoViewController> player_;
    std::shared_ptr<ui::ImageView> iconView_;
    std::shared_ptr<ui::ImageView> highlightView_;
    std::shared_ptr<ui::Label> buttonLabel_;
    std::shared_ptr<BanzoOpener> opener_;
    std::string analyticsPageName_;
    bool laidOut_ = false;
};

class BanzoVideoPlayerOverlayView : public ui::View {
public:
    // 0: shown for a while; 1: shown until tapped away; 2: always.
    enum AlwaysShow : int { kShowTimed = 0, kShowUntilTapped = 1, kShowAlways = 2 };

    // initWithFrame:info:controller:, the bars built once the overlay is shared.
    static std::shared_ptr<BanzoVideoPlayerOverlayView> create(const ui::Rect& frame,
                                                               const std::shared_ptr<BanzoVideoInfo>& info,
                                                               const std::shared_ptr<BanzoVideoViewController>& controller);
    explicit BanzoVideoPlayerOverlayView(const ui::Rect& frame);
    ~BanzoVideoPlayerOverlayView() override;

    void show();
    void hide();
    void showFor(double seconds);
    void hider();
    void touchesBegan(const ui::TouchSet& touches, const ui::Event& event) override;
    void didAddSubview(const std::shared_ptr<ui::View>& view) override;

    int alwaysShow() const { return alwaysShow_; }
    void setAlwaysShow(int value) { alwaysShow_ = value; }
    const std::optional<foundation::Date>& showUntil() const { return showUntil_; }
    void setShowUntil(std::optional<foundation::Date> date) { showUntil_ = std::move(date); }
    bool showing() const { return showing_; }
    std::shared_ptr<BanzoShineView> titleBar() const { return titleBar_; }
    std::shared_ptr<BanzoShineView> controlStrip() const { return controlStrip_; }
    const std::vector<std::shared_ptr<BanzoVideoPlayerButton>>& buttons() const { return buttons_; }
    std::shared_ptr<ui::Button> doneButton() const { return doneButton_; }

    // The done or skip button, its title from the description.
    static std::shared_ptr<ui::Button> createSkipButton(const BanzoVideoInfo& info);
    static void changeSkipButton(ui::Button& button, bool saysSkip);

private:
    void addTitleBar(const BanzoVideoInfo& info);
    void addControls(const BanzoVideoInfo& info, const std::shared_ptr<BanzoVideoViewController>& controller);

    std::optional<foundation::Date> showUntil_;
    bool showing_ = false;
    int alwaysShow_ = kShowTimed;
    bool selectorRunning_ = false;
    std::shared_ptr<foundation::Timer> hiderTimer_;
    std::shared_ptr<BanzoShineView> titleBar_;
    std::shared_ptr<BanzoShineView> controlStrip_;
    std::vector<std::shared_ptr<BanzoVideoPlayerButton>> buttons_;
    std::shared_ptr<ui::Button> doneButton_;
};

} // namespace quillan::banzo
