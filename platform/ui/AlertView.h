#pragma once
// Main thread only.
// Alerts and action sheets: they record their texts when shown, stay in the visible list until
// dismissed, and let a test press a button (which reaches the delegate as a user's press would).
//
// Alerts are bounded as the platform shows them: one on screen and a short queue behind it, so an
// alert shown while kMaximumWaiting wait undismissed is dropped (and logged); a title or message
// is cut at kMaximumTextLength bytes; the record of alerts shown keeps the last kMaximumShownRecords.

#include "platform/ui/View.h"

#include <string>
#include <vector>

namespace quillan::ui {

class AlertView;
class ActionSheet;
class TabBar;
class Toolbar;

class AlertViewDelegate {
public:
    virtual ~AlertViewDelegate() = default;
    virtual void alertViewClickedButtonAtIndex(AlertView&, int /*buttonIndex*/) {}
    virtual void alertViewCancel(AlertView&) {}
    virtual void willPresentAlertView(AlertView&) {}
    virtual void didPresentAlertView(AlertView&) {}
    virtual void alertViewWillDismissWithButtonIndex(AlertView&, int) {}
    virtual void alertViewDidDismissWithButtonIndex(AlertView&, int) {}
};

// Buttons: the cancel button (when given) is index 0, the others follow in order.
class AlertView : public View {
public:
    static constexpr std::size_t kMaximumWaiting = 16;
    static constexpr std::size_t kMaximumTextLength = 4096;
    static constexpr std::size_t kMaximumShownRecords = 256;

    AlertView(std::string title, std::string message, std::weak_ptr<AlertViewDelegate> delegate,
              std::string cancelButtonTitle, std::vector<std::string> otherButtonTitles = {});
    static std::shared_ptr<AlertView> create(std::string title, std::string message,
                                             std::weak_ptr<AlertViewDelegate> delegate,
                                             std::string cancelButtonTitle,
                                             std::vector<std::string> otherButtonTitles = {});

    const std::string& title() const { return title_; }
    void setTitle(std::string title);
    const std::string& message() const { return message_; }
    void setMessage(std::string message);
    std::shared_ptr<AlertViewDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(std::weak_ptr<AlertViewDelegate> delegate) { delegate_ = std::move(delegate); }
    int addButtonWithTitle(const std::string& title);
    std::string buttonTitleAtIndex(int index) const;
    int numberOfButtons() const { return static_cast<int>(buttons_.size()); }
    const std::vector<std::string>& buttonTitles() const { return buttons_; }
    int cancelButtonIndex() const { return cancelIndex_; }
    int firstOtherButtonIndex() const;
    bool isVisible() const { return visible_; }

    // Shows the alert: recorded, kept alive until dismissed. False (and nothing shown) when
    // kMaximumWaiting alerts already wait.
    bool show();
    void dismissWithClickedButtonIndex(int index, bool animated);
    // Test: the user presses a button (clicked, will-dismiss, did-dismiss). Throws
    // NSRangeException for an index outside the buttons.
    void pressButton(int index);
    void pressButtonWithTitle(const std::string& title);

    // Alerts on screen now, oldest first; every alert shown since the last clear.
    static std::vector<std::shared_ptr<AlertView>> visibleAlerts();
    static std::vector<std::shared_ptr<AlertView>> shownAlerts();
    // Alerts shown since the last clear (the record keeps the last of them).
    static std::size_t shownAlertCount();
    static std::shared_ptr<AlertView> lastShownAlert();
    static void clearRecords();

    std::string describeProperties() const override;

private:
    std::string title_;
    std::string message_;
    std::weak_ptr<AlertViewDelegate> delegate_;
    std::vector<std::string> buttons_;
    int cancelIndex_ = -1;
    bool visible_ = false;
};

class ActionSheetDelegate {
public:
    virtual ~ActionSheetDelegate() = default;
    virtual void actionSheetClickedButtonAtIndex(ActionSheet&, int /*buttonIndex*/) {}
    virtual void actionSheetCancel(ActionSheet&) {}
    virtual void willPresentActionSheet(ActionSheet&) {}
    virtual void didPresentActionSheet(ActionSheet&) {}
    virtual void actionSheetWillDismissWithButtonIndex(ActionSheet&, int) {}
    virtual void actionSheetDidDismissWithButtonIndex(ActionSheet&, int) {}
};

enum class ActionSheetStyle { Automatic = -1, Default = 0, BlackTranslucent = 1, BlackOpaque = 2 };

// Buttons: the destructive button (when given) first, the others in order, the cancel
// button (when given) last.
class ActionSheet : public View {
public:
    ActionSheet(std::string title, std::weak_ptr<ActionSheetDelegate> delegate, std::string cancelButtonTitle,
                std::string destructiveButtonTitle, std::vector<std::string> otherButtonTitles = {});
    static std::shared_ptr<ActionSheet> create(std::string title, std::weak_ptr<ActionSheetDelegate> delegate,
                                               std::string cancelButtonTitle, std::string destructiveButtonTitle,
                                               std::vector<std::string> otherButtonTitles = {});

    const std::string& title() const { return title_; }
    std::shared_ptr<ActionSheetDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(std::weak_ptr<ActionSheetDelegate> delegate) { delegate_ = std::move(delegate); }
    // Added buttons go before the cancel button.
    int addButtonWithTitle(const std::string& title);
    std::string buttonTitleAtIndex(int index) const;
    int numberOfButtons() const { return static_cast<int>(buttons_.size()); }
    const std::vector<std::string>& buttonTitles() const { return buttons_; }
    int cancelButtonIndex() const { return cancelIndex_; }
    void setCancelButtonIndex(int index) { cancelIndex_ = index; }
    int destructiveButtonIndex() const { return destructiveIndex_; }
    int firstOtherButtonIndex() const;
    ActionSheetStyle actionSheetStyle() const { return style_; }
    void setActionSheetStyle(ActionSheetStyle style) { style_ = style; }
    bool isVisible() const { return visible_; }
    // Where it was shown: the view it was shown in (or the bar's).
    std::shared_ptr<View> shownInView() const { return shownIn_.lock(); }

    void showInView(const std::shared_ptr<View>& view);
    void showFromToolbar(const std::shared_ptr<View>& toolbar);
    void showFromTabBar(const std::shared_ptr<View>& tabBar);
    void dismissWithClickedButtonIndex(int index, bool animated);
    void pressButton(int index);
    void pressButtonWithTitle(const std::string& title);

    static std::vector<std::shared_ptr<ActionSheet>> visibleSheets();
    static std::vector<std::shared_ptr<ActionSheet>> shownSheets();
    static std::shared_ptr<ActionSheet> lastShownSheet();
    static void clearRecords();

    std::string describeProperties() const override;

private:
    std::string title_;
    std::weak_ptr<ActionSheetDelegate> delegate_;
    std::vector<std::string> buttons_;
    int cancelIndex_ = -1;
    int destructiveIndex_ = -1;
    ActionSheetStyle style_ = ActionSheetStyle::Automatic;
    bool visible_ = false;
    std::weak_ptr<View> shownIn_;
};

} // namespace quillan::ui
