#include "ui_fixture.h"

using namespace quillan::ui;

namespace {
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
    EXPECT_EQ(shown->cancelButtonIndex(), 0);
    EXPECT_EQ(AlertView::visibleAlerts().size(), 1u);
    shown->pressButtonWithTitle("OK");
    EXPECT_EQ(answers->log, (std::vector<std::string>{"clicked 0 OK", "dismissed 0"}));
    EXPECT_TRUE(AlertView::visibleAlerts().empty());
    EXPECT_EQ(AlertView::shownAlerts().size(), 1u);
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

TEST_F(AlertTest, ActionSheetButtonsOrderDestructiveOthersCancel) {
    auto answers = std::make_shared<AlertAnswers>();
    auto sheet = ActionSheet::create("", answers, "Cancel", "", {"View in Browser", "Send in Email"});
    EXPECT_EQ(sheet->buttonTitles(), (std::vector<std::string>{"View in Browser", "Send in Email", "Cancel"}));
    EXPECT_EQ(sheet->cancelButtonIndex(), 2);
    EXPECT_EQ(sheet->addButtonWithTitle("Share on Twitter"), 2);
    EXPECT_EQ(sheet->cancelButtonIndex(), 3);
    auto host = std::make_shared<View>(Rect(0, 0, 320, 460));
    sheet->showInView(host);
    EXPECT_EQ(sheet->shownInView(), host);
    ActionSheet::lastShownSheet()->pressButton(1);
    EXPECT_EQ(answers->log, (std::vector<std::string>{"sheet 1 Send in Email"}));
    EXPECT_TRUE(ActionSheet::visibleSheets().empty());
}
