/*
 * Shows alerts and action sheets, answers them from code, and checks what the delegate heard and
 * what the classes' shared lists hold. The visible lists keep what still waits for an answer,
 * while the shown records outlast the dismissal. Both lists belong to the class and not to one
 * alert, so a test that counts entries depends on what was shown before it.
 */
#include "platform/foundation/Log.h"
#include "ui_fixture.h"

#include <string>

using namespace quillan::ui;

namespace {
// Writes the calls of both delegate interfaces into one list, so a test can check their order as
// well as their number.
struct AlertAnswers : AlertViewDelegate, ActionSheetDelegate {
    std::vector<std::string> log;
    void alertViewClickedButtonAtIndex(AlertView& a, int i) override {
        log.push_back("clicked " + std::to_string(i) + " " + a.buttonTitleAtIndex(i));
    }
    void alertViewDidDismissWithButtonIndex(AlertView&, int i) override { log.push_back("dismissed " + std::to_string(i)); }
    void actionSheetClickedButtonAtIndex(ActionSheet& s, int i) override {
        log.push_back("sheet " + std::to_string(i) + " " + s.buttonTitleAtIndex(i));
    }
};
} // namespace

using AlertTest = UiTest;

TEST_F(AlertTest, AnAlertRecordsItsTextsAndATestAnswersIt) {
    auto answers = std::make_shared<AlertAnswers>();
    {
        auto alert = AlertView::create("This Media File Requires WiFi to Play Within Demo",
                                       "Would you like to play this media file in the Safari app instead?", answers,
                                       "OK", {"Cancel"});
        alert->show(); // the caller lets go; the visible list keeps it
    }
    auto shown = AlertView::lastShownAlert();
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->title(), "This Media File Requires WiFi to Play Within Demo");
    EXPECT_EQ(shown->buttonTitles(), (std::vector<std::string>{"OK", "Cancel"}));
    // An alert puts its cancel button first, whereas the sheet below puts it last.
    EXPECT_EQ(shown->cancelButtonIndex(), 0);
    EXPECT_EQ(AlertView::visibleAlerts().size(), 1u);
    shown->pressButtonWithTitle("OK");
    // The click is told before the dismissal.
    EXPECT_EQ(answers->log, (std::vector<std::string>{"clicked 0 OK", "dismissed 0"}));
    EXPECT_TRUE(AlertView::visibleAlerts().empty());
    EXPECT_EQ(AlertView::shownAlerts().size(), 1u);
    // The alert has two buttons, so index 5 names none.
    EXPECT_THROW(shown->pressButton(5), quillan::foundation::Exception);
}

TEST_F(AlertTest, AnAlertWithoutDelegateStillDismisses) {
    auto alert = AlertView::create("Login Failed", "Invalid username/password combination.", {}, "OK");
    alert->show();
    alert->pressButton(0);
    EXPECT_FALSE(alert->isVisible());
    EXPECT_EQ(alert->treeText(),
              "AlertView {{0, 0}, {284, 141}} title=\"Login Failed\" message=\"Invalid username/password combination.\" "
              "buttons=[\"OK\"]\n");
}

// As the platform shows them: a short queue of alerts waiting (more are dropped, and said so),
// texts cut short, and a record of the last ones shown.
TEST_F(AlertTest, AlertsAreBoundedAsThePlatformShowsThem) {
    quillan::foundation::LogCapture log;
    // No pointer to these alerts is kept here; the visible list alone holds them, and they fill it
    // to its limit.
    for (std::size_t i = 0; i < AlertView::kMaximumWaiting; ++i)
        EXPECT_TRUE(AlertView::create("Waiting", std::to_string(i), {}, "OK")->show());
    // Held in a variable because the same alert is shown again once there is room.
    auto dropped = AlertView::create("One too many", "", {}, "OK");
    EXPECT_FALSE(dropped->show());
    EXPECT_FALSE(dropped->isVisible());
    EXPECT_TRUE(log.contains("Alert not shown")) << log.text();
    EXPECT_EQ(AlertView::visibleAlerts().size(), AlertView::kMaximumWaiting);
    AlertView::visibleAlerts().front()->pressButton(0);
    EXPECT_TRUE(dropped->show()) << "room again once one is answered";

    // In UTF-8 the accented letter takes two bytes, so the message is one byte over the limit and
    // a cut at the limit would split that letter. The cut moves back to before it, leaving one
    // byte less than the limit and the ellipsis.
    auto long_ = AlertView::create(std::string(10000, 't'), std::string(AlertView::kMaximumTextLength - 1, 'm') + "\u00e9",
                                   {}, "OK");
    EXPECT_EQ(long_->title(), std::string(AlertView::kMaximumTextLength, 't') + "\u2026");
    EXPECT_EQ(long_->message(), std::string(AlertView::kMaximumTextLength - 1, 'm') + "\u2026") << "cut at a character";
    long_->setMessage(std::string(20000, 'n'));
    // The limit counts the text alone; the ellipsis adds its three bytes on top.
    EXPECT_EQ(long_->message().size(), AlertView::kMaximumTextLength + 3);

    // Starts the records afresh, so the count and messages below come from the loop alone.
    AlertView::clearRecords();
    // Ten more than are kept: messages 0 to 9 fall off the front, so the oldest left is "10" and
    // the newest is the limit plus 9.
    for (std::size_t i = 0; i < AlertView::kMaximumShownRecords + 10; ++i) {
        auto alert = AlertView::create("Shown", std::to_string(i), {}, "OK");
        alert->show();
        alert->pressButton(0);
    }
    ASSERT_EQ(AlertView::shownAlerts().size(), AlertView::kMaximumShownRecords);
    EXPECT_EQ(AlertView::shownAlerts().front()->message(), "10");
    EXPECT_EQ(AlertView::lastShownAlert()->message(), std::to_string(AlertView::kMaximumShownRecords + 9));
}

TEST_F(AlertTest, ActionSheetButtonsOrderDestructiveOthersCancel) {
    auto answers = std::make_shared<AlertAnswers>();
    // The empty fourth argument is the destructive title, and makes no button.
    auto sheet = ActionSheet::create("", answers, "Cancel", "", {"View in Browser", "Send in Email"});
    EXPECT_EQ(sheet->buttonTitles(), (std::vector<std::string>{"View in Browser", "Send in Email", "Cancel"}));
    EXPECT_EQ(sheet->cancelButtonIndex(), 2);
    // A button added later goes in before the cancel button, taking index 2 and moving cancel to
    // 3.
    EXPECT_EQ(sheet->addButtonWithTitle("Share on Twitter"), 2);
    EXPECT_EQ(sheet->cancelButtonIndex(), 3);
    auto host = std::make_shared<View>(Rect(0, 0, 320, 460));
    sheet->showInView(host);
    EXPECT_EQ(sheet->shownInView(), host);
    ActionSheet::lastShownSheet()->pressButton(1);
    // The log has no dismissal line because AlertAnswers writes down only the click for a sheet.
    EXPECT_EQ(answers->log, (std::vector<std::string>{"sheet 1 Send in Email"}));
    EXPECT_TRUE(ActionSheet::visibleSheets().empty());
}
