// The SocialNet web dialog: layout and bounce, loading (test cookie, escaped query, multipart
// POST), the "snconnect" endings, tapped links, load errors, rotation and keyboard, closing, and
// what it draws.
#include "platform/foundation/NotificationCenter.h"
#include "src/social/socialnet/SNLoginDialog.h"
#include "tests/social/socialnet_fixture.h"
#include "tests/support/OfflineWebPages.h"

#include <cmath>

using namespace quillan;
using namespace quillan::social;
using foundation::Value;
using test::DialogRecorder;
using ui::Rect;

namespace {

// Fixture for the dialog tests. SetUp gives each test its own connected session and event
// recorder, so what one test records cannot reach the next.
class SNDialogTest : public test::SocialNetTest {
protected:
    void SetUp() override {
        // The base set-up runs before connectedSession(), so the session is made in the state that
        // set-up leaves.
        SocialNetTest::SetUp();
        session = connectedSession();
        recorder = std::make_shared<DialogRecorder>();
    }
    // A stream dialog shown over the window.
    std::shared_ptr<SNStreamDialog> showDialog() {
        auto dialog = std::make_shared<SNStreamDialog>(session);
        // The delegate is set before show(), because showing also starts the load and an event
        // from it would otherwise go unrecorded.
        dialog->setDelegate(recorder);
        dialog->show();
        return dialog;
    }
    // An ended dialog stays in the window until its fade has finished, so a test that expects
    // false here has to pump first.
    bool onScreen(const std::shared_ptr<SNDialog>& dialog) const { return dialog->superview() == window; }

    std::shared_ptr<SNSession> session;
    // Keeps one string for each delegate call, in order: "cancel", "succeed", "fail <domain>
    // <code>" or "ask <url>". Its allowExternal flag is the answer given to an "ask".
    std::shared_ptr<DialogRecorder> recorder;
};

TEST_F(SNDialogTest, ShowLaysTheDialogOutOverTheWindowAndBouncesIn) {
    auto dialog = showDialog();
    EXPECT_TRUE(onScreen(dialog));
    // Application frame (0, 20, 320, 460): 10 points in from every side.
    EXPECT_EQ(dialog->frame(), Rect(10, 30, 300, 440));
    EXPECT_EQ(dialog->orientation(), ui::kInterfaceOrientationPortrait);

    // The title height is measured with the title's font, not written as a number, so the expected
    // frames follow the font metrics.
    const double titleHeight = ui::sizeWithFont("Connect to SocialNet", *ui::Font::boldSystemFontOfSize(14)).height;
    // Height of the title bar: the text plus 8 points. The label, icon, close button and web view
    // below are all placed from it.
    const double t = titleHeight + 8;
    // Width inside the frame: 10 points of padding and a 1 point border on both sides take 22,
    // leaving 278.
    const double inner = 300 - 22;
    // The label starts after the padding, a margin, the 16 point icon and another margin: 10 + 8 +
    // 16 + 8 = 42.
    EXPECT_EQ(dialog->titleLabel()->frame(), Rect(10 + 8 + 16 + 8, 10, inner - (titleHeight + 16 + 16), t));
    // The icon is centred in the title bar and floored to a whole point. With t = 25, 12.5 - 8 =
    // 4.5 becomes 4, so y is 14.
    EXPECT_EQ(dialog->iconView()->frame(), Rect(18, 10 + std::floor(t / 2 - 8), 16, 16));
    // A square as high as the title bar, with its right edge at 300 - 10 = 290.
    EXPECT_EQ(dialog->closeButton()->frame(), Rect(300 - (t + 10), 10, t, t));
    // The bottom edge is 10 + t + 440 - (t + 21) = 429 whatever t is, which leaves 1 point for the
    // border and 10 for the padding.
    EXPECT_EQ(dialog->webView()->frame(), Rect(11, 10 + t, inner, 440 - (t + 1 + 20)));
    EXPECT_TRUE(dialog->spinner()->isAnimating());
    EXPECT_EQ(dialog->spinner()->center(), dialog->webView()->center());
    EXPECT_EQ(dialog->titleLabel()->text(), "Connect to SocialNet");
    EXPECT_EQ(dialog->iconView()->image()->size(), (ui::Size{16, 16}));

    // 0.2 s to 1.1, 0.15 s to 0.9, 0.15 s to full size.
    ASSERT_EQ(ui::View::committedAnimations().size(), 1u);
    // The view holds an animation's target value as soon as the animation is committed, so 1.1 can
    // be read before any time has passed.
    EXPECT_EQ(dialog->transform(), ui::AffineTransform::scale(1.1, 1.1));
    // The later steps are committed only as the run loop turns, so the count has to be waited for.
    ASSERT_TRUE(pump([] { return ui::View::committedAnimations().size() == 3; }));
    std::vector<double> durations;
    for (const auto& a : ui::View::committedAnimations()) durations.push_back(a.duration);
    EXPECT_EQ(durations, (std::vector<double>{0.2, 0.15, 0.15}));
    EXPECT_TRUE(dialog->transform().isIdentity());
}

TEST_F(SNDialogTest, LoadingSetsTheTestCookieAndEscapesTheQuery) {
    // Never shown and given no delegate: loadURL() is called directly, so the request recorded is
    // the only one.
    auto dialog = std::make_shared<SNDialog>(session);
    // With no method given the request is a GET.
    dialog->loadURL("http://127.0.0.1:9/page.php", std::nullopt,
                    foundation::Dictionary{{"next", "snconnect://success"}, {"v", "a&b=c+d#e f"}}, {});
    const auto& loads = dialog->webView()->requestedLoads();
    ASSERT_EQ(loads.size(), 1u);
    // The colon and slashes of "next" stay as they are, while &, =, +, # and the space in "v" are
    // escaped. An unescaped & would end the value at "a", and a # would cut off the rest of the
    // query.
    EXPECT_EQ(loads[0].url, "http://127.0.0.1:9/page.php?next=snconnect://success&v=a%26b%3Dc%2Bd%23e%20f");
    EXPECT_EQ(loads[0].method, "GET");
    EXPECT_EQ(dialog->loadingURL(), std::optional<std::string>(loads[0].url));
    // The cookie storage is shared by the whole process, so a count of one also needs it to be
    // empty when the test starts.
    auto cookies = network::HTTPCookieStorage::sharedHTTPCookieStorage().cookies();
    ASSERT_EQ(cookies.size(), 1u);
    EXPECT_EQ(cookies[0].name, "test_cookie");
    EXPECT_EQ(cookies[0].value, "1");
    // The domain is the host of the loaded address without its port.
    EXPECT_EQ(cookies[0].domain, "127.0.0.1");
    EXPECT_EQ(cookies[0].path, "/");
}

TEST_F(SNDialogTest, PostSendsAMultipartBodyWithoutClosingDelimiter) {
    auto dialog = std::make_shared<SNDialog>(session);
    // The first dictionary goes into the address and the second into the body. The method string
    // is passed on as written, in lower case.
    dialog->loadURL("http://127.0.0.1:9/p", "post", foundation::Dictionary{{"display", "touch"}},
                    foundation::Dictionary{{"a", "1"}, {"b", ""}});
    const auto& load = dialog->webView()->requestedLoads().at(0);
    const std::string b = SNDialog::kStringBoundary;
    EXPECT_EQ(load.url, "http://127.0.0.1:9/p?display=touch");
    EXPECT_EQ(load.method, "post");
    EXPECT_EQ(load.headers.at("Content-Type"), "multipart/form-data; boundary=" + b);
    // Each value is followed by a line break and the next boundary line, and the empty "b" still
    // gets a part of its own. The body ends in the boundary and a line break, without the two
    // extra dashes.
    EXPECT_EQ(foundation::stringFromData(load.body),
              "--" + b + "\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--" + b +
                  "\r\nContent-Disposition: form-data; name=\"b\"\r\n\r\n\r\n--" + b + "\r\n");
}

TEST_F(SNDialogTest, FinishedPageHidesTheSpinnerAndTakesItsTitle) {
    auto dialog = showDialog();
    // Set before the load finishes, because that is when the dialog asks the page for its title.
    dialog->webView()->setScriptAnswer("document.title", "Publish Story");
    ASSERT_TRUE(pump([&] { return !dialog->webView()->isLoading(); }));
    EXPECT_FALSE(dialog->spinner()->isAnimating());
    EXPECT_TRUE(dialog->spinner()->isHidden());
    EXPECT_EQ(dialog->title(), "Publish Story");
    // In portrait the attribute is removed; the rotation test shows it being set to an angle in
    // landscape.
    EXPECT_EQ(dialog->webView()->evaluatedScripts().back(), "document.body.removeAttribute('orientation');");
}

// One redirect and the event it must produce. The name becomes part of the test's name, so it may
// hold only letters, digits and underscores.
struct EndingCase {
    const char* name;
    const char* address;
    const char* event;
};

class EndingCases : public SNDialogTest, public ::testing::WithParamInterface<EndingCase> {};

TEST_P(EndingCases, RedirectToTheSchemeEndsTheDialogOnce) {
    const auto& c = GetParam();
    auto dialog = showDialog();
    EXPECT_FALSE(dialog->webView()->redirect(c.address)) << "the private scheme is never loaded";
    EXPECT_EQ(recorder->events, std::vector<std::string>{c.event});
    // Ending the dialog also clears the address it was loading.
    EXPECT_FALSE(dialog->loadingURL());
    ASSERT_TRUE(pump([&] { return !onScreen(dialog); }));
    EXPECT_EQ(dialog->alpha(), 0);
    EXPECT_EQ(ui::View::committedAnimations().back().duration, 0.3);
    // The load the redirect interrupted (102) and any later ending are not reported.
    dialog->webView()->redirect(c.address);
    // cancel() on an ended dialog must add no second event; the turn() after it gives anything
    // queued the chance to arrive before the check.
    dialog->cancel();
    turn();
    EXPECT_EQ(recorder->events, std::vector<std::string>{c.event});
}

// Only "cancel" counts as cancelling. The last row shows that another address under the scheme,
// even one with a query, counts as success.
INSTANTIATE_TEST_SUITE_P(SNDialog, EndingCases,
                         ::testing::Values(EndingCase{"cancel", "snconnect:cancel", "cancel"},
                                           EndingCase{"success", "snconnect:success", "succeed"},
                                           EndingCase{"slashed_success", "snconnect://success", "succeed"},
                                           EndingCase{"any_other_address", "snconnect:done?x=1", "succeed"}),
                         [](const ::testing::TestParamInfo<EndingCase>& info) { return std::string(info.param.name); });

TEST_F(SNDialogTest, OtherRedirectsAndTheOwnAddressLoad) {
    auto dialog = showDialog();
    const std::string own = *dialog->loadingURL();
    EXPECT_TRUE(dialog->webView()->redirect("http://127.0.0.1:9/next.php"));
    EXPECT_EQ(dialog->webView()->request().url, "http://127.0.0.1:9/next.php");
    // A submitted form loads inside the dialog, unlike a tapped link, which goes to the system
    // browser.
    EXPECT_TRUE(dialog->webView()->submitForm(ui::WebRequest("http://127.0.0.1:9/form")));
    EXPECT_TRUE(recorder->events.empty());
    EXPECT_TRUE(onScreen(dialog));
    EXPECT_NE(own.find("/connect/prompt_feed.php?display=touch"), std::string::npos);
}

TEST_F(SNDialogTest, TappedLinkOpensTheSystemBrowserUnlessRefused) {
    auto dialog = showDialog();
    auto& app = ui::Application::sharedApplication();
    // tapLink() returns false whether or not the delegate agrees: the page is not loaded in the
    // dialog in either case.
    EXPECT_FALSE(dialog->webView()->tapLink("http://127.0.0.1:9/terms"));
    EXPECT_EQ(app.openedURLs(), std::vector<std::string>{"http://127.0.0.1:9/terms"});
    recorder->allowExternal = false;
    EXPECT_FALSE(dialog->webView()->tapLink("http://127.0.0.1:9/privacy"));
    // Still one address: the refused link was asked about but not opened.
    EXPECT_EQ(app.openedURLs().size(), 1u);
    EXPECT_EQ(recorder->events, (std::vector<std::string>{"ask http://127.0.0.1:9/terms", "ask http://127.0.0.1:9/privacy"}));
    EXPECT_TRUE(onScreen(dialog));
}

TEST_F(SNDialogTest, InterruptedLoadIsIgnoredOtherErrorsEndTheDialogOnce) {
    auto dialog = showDialog();
    // Loads now stay pending until failLoad(), so the test decides how each of them ends.
    dialog->webView()->setFinishesLoadsAutomatically(false);
    dialog->webView()->redirect("http://127.0.0.1:9/again");
    dialog->webView()->failLoad(foundation::Error(ui::kWebKitErrorDomain, ui::kWebKitErrorFrameLoadInterrupted));
    EXPECT_TRUE(recorder->events.empty());
    EXPECT_TRUE(onScreen(dialog));
    dialog->webView()->redirect("http://127.0.0.1:9/again2");
    dialog->webView()->failLoad(foundation::Error(network::kURLErrorDomain, -1009));
    dialog->webView()->redirect("http://127.0.0.1:9/again3");
    // A second real error, after the first has already ended the dialog. Only -1009 may be in the
    // events.
    dialog->webView()->failLoad(foundation::Error(network::kURLErrorDomain, -1001));
    EXPECT_EQ(recorder->events, std::vector<std::string>{"fail NSURLErrorDomain -1009"});
    ASSERT_TRUE(pump([&] { return !onScreen(dialog); }));
}

TEST_F(SNDialogTest, CloseButtonCancelsAndFadesOut) {
    auto dialog = showDialog();
    dialog->closeButton()->tap();
    EXPECT_EQ(recorder->events, std::vector<std::string>{"cancel"});
    // Alpha reaches its target at once, while the dialog is still in the window.
    EXPECT_EQ(dialog->alpha(), 0);
    // With the test's own reference dropped, the weak pointer shows whether something still holds
    // the dialog after it has left the window.
    std::weak_ptr<SNDialog> weak = dialog;
    dialog.reset();
    ASSERT_TRUE(pump([&] { return weak.expired(); })) << "gone once it has left the window";
    EXPECT_TRUE(window->subviews().empty());
}

TEST_F(SNDialogTest, RotationRefitsUnlessTheKeyboardIsUpOrTheOrientationIsNotAnInterfaceOne) {
    auto dialog = showDialog();
    // The bounce commits three animations. Waiting for them gives a steady count, so a fourth can
    // only come from a rotation.
    ASSERT_TRUE(pump([] { return ui::View::committedAnimations().size() == 3; }));
    auto& app = ui::Application::sharedApplication();
    auto& center = foundation::NotificationCenter::defaultCenter();
    // The status bar is changed before the notification is posted, because the dialog reads the
    // new orientation from it when notified.
    auto rotate = [&](int orientation) {
        app.setStatusBarOrientation(orientation);
        center.post(ui::kDeviceOrientationDidChangeNotification);
    };

    // Face up: the status bar keeps its orientation and nothing happens.
    center.post(ui::kDeviceOrientationDidChangeNotification);
    EXPECT_EQ(ui::View::committedAnimations().size(), 3u);

    // With the keyboard up nothing is re-fitted.
    center.post(ui::kKeyboardWillShowNotification);
    EXPECT_TRUE(dialog->isShowingKeyboard());
    rotate(ui::kInterfaceOrientationLandscapeLeft);
    EXPECT_EQ(dialog->frame(), Rect(10, 30, 300, 440));
    center.post(ui::kKeyboardWillHideNotification);
    EXPECT_FALSE(dialog->isShowingKeyboard());

    // The status bar was left in landscape by the ignored rotation. It goes back to portrait so
    // that the next call is a real change.
    app.setStatusBarOrientation(ui::kInterfaceOrientationPortrait);
    rotate(ui::kInterfaceOrientationLandscapeLeft);
    EXPECT_EQ(dialog->orientation(), ui::kInterfaceOrientationLandscapeLeft);
    // The sides are swapped: 460 - 20 = 440 wide and 320 - 20 = 300 high, measured before the turn
    // that the transform adds.
    EXPECT_EQ(dialog->frame().size, (ui::Size{440, 300}));
    // The middle of the application frame, 320 / 2 and 20 + 460 / 2, which is the same point as in
    // portrait.
    EXPECT_EQ(dialog->center(), (ui::Point{160, 250}));
    EXPECT_EQ(dialog->transform(), SNDialog::transformForOrientation(ui::kInterfaceOrientationLandscapeLeft));
    EXPECT_EQ(ui::View::committedAnimations().back().duration, app.statusBarOrientationAnimationDuration());
    EXPECT_EQ(dialog->webView()->evaluatedScripts().back(), "document.body.setAttribute('orientation', 90);");

    // Rotating again to the same orientation does nothing.
    const auto count = ui::View::committedAnimations().size();
    rotate(ui::kInterfaceOrientationLandscapeLeft);
    EXPECT_EQ(ui::View::committedAnimations().size(), count);
}

TEST_F(SNDialogTest, KeyboardInLandscapeGivesTheWebViewTheTitleAndBorder) {
    // Set before the dialog is shown, so it is laid out in landscape from the start and no
    // rotation is involved.
    ui::Application::sharedApplication().setStatusBarOrientation(ui::kInterfaceOrientationLandscapeRight);
    auto dialog = showDialog();
    const Rect before = dialog->webView()->frame();
    const double t = dialog->titleLabel()->frame().height();
    auto& center = foundation::NotificationCenter::defaultCenter();
    center.post(ui::kKeyboardWillShowNotification);
    // The web view grows by 20 points at the left and right and by 20 + t at the top and bottom,
    // which is why the size changes by twice the shift of the origin. An x of 11 would become -9.
    EXPECT_EQ(dialog->webView()->frame(), Rect(before.x() - 20, before.y() - (20 + t), before.width() + 40,
                                               before.height() + 2 * (20 + t)));
    center.post(ui::kKeyboardWillHideNotification);
    // Hiding must undo the growth exactly, or the web view would drift with each use of the
    // keyboard.
    EXPECT_EQ(dialog->webView()->frame(), before);
}

// The angles are three quarters of a turn, a quarter turn and minus half a turn in radians,
// rounded to float precision. Portrait, and a value that is no interface orientation, give the
// identity.
TEST_F(SNDialogTest, OrientationTransforms) {
    EXPECT_EQ(SNDialog::transformForOrientation(ui::kInterfaceOrientationLandscapeLeft),
              ui::AffineTransform::rotation(4.712389));
    EXPECT_EQ(SNDialog::transformForOrientation(ui::kInterfaceOrientationLandscapeRight),
              ui::AffineTransform::rotation(1.5707964));
    EXPECT_EQ(SNDialog::transformForOrientation(ui::kInterfaceOrientationPortraitUpsideDown),
              ui::AffineTransform::rotation(-3.1415927));
    EXPECT_TRUE(SNDialog::transformForOrientation(ui::kInterfaceOrientationPortrait).isIdentity());
    EXPECT_TRUE(SNDialog::transformForOrientation(5).isIdentity());
}

TEST_F(SNDialogTest, DrawsTheFrameTitleBarAndWebArea) {
    auto dialog = showDialog();
    dialog->displayIfNeeded();
    const double t = dialog->titleLabel()->frame().height();
    const double webHeight = dialog->webView()->frame().height();
    // Formats numbers with %g, at most six significant digits, to match the text of the recorded
    // drawing.
    auto n = [](double v) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%g", v);
        return std::string(buf);
    };
    std::vector<std::string> expected = {
        "beginPath",
        "moveTo {0.5, 220}",
        "arcTo {0.5, 0.5} {150, 0.5} radius 10",
        "arcTo {299.5, 0.5} {299.5, 220} radius 10",
        "arcTo {299.5, 439.5} {150, 439.5} radius 10",
        "arcTo {0.5, 439.5} {0.5, 220} radius 10",
        "closePath",
        "fillPath (0.3 0.3 0.3 0.8)",
        "beginPath",
        "rect {{10, 10}, {280, " + n(t) + "}}",
        "fillPath (0.425781 0.515625 0.703125 1)",
        "strokeLine {10, 9.5} {290, 9.5} (0.23 0.35 0.6 1) width 1",
        "strokeLine {289.5, 10} {289.5, " + n(10 + t) + "} (0.23 0.35 0.6 1) width 1",
        "strokeLine {10, " + n(10 + t - 0.5) + "} {290, " + n(10 + t - 0.5) + "} (0.23 0.35 0.6 1) width 1",
        "strokeLine {10.5, 10} {10.5, " + n(10 + t) + "} (0.23 0.35 0.6 1) width 1",
        "strokeLine {10, " + n(10 + t - 0.5) + "} {290, " + n(10 + t - 0.5) + "} (0.3 0.3 0.3 1) width 1",
        "strokeLine {289.5, " + n(10 + t) + "} {289.5, " + n(10 + t + webHeight + 1) + "} (0.3 0.3 0.3 1) width 1",
        "strokeLine {10, " + n(10 + t + webHeight + 0.5) + "} {290, " + n(10 + t + webHeight + 0.5) +
            "} (0.3 0.3 0.3 1) width 1",
        "strokeLine {10.5, " + n(10 + t) + "} {10.5, " + n(10 + t + webHeight + 1) + "} (0.3 0.3 0.3 1) width 1",
    };
    EXPECT_EQ(dialog->lastDrawing(), expected);
}

TEST_F(SNDialogTest, DialogShowsInTheScreenTree) {
    auto dialog = showDialog();
    const std::string tree = ui::Application::sharedApplication().treeText();
    // The tree names the concrete class, SNStreamDialog, with the portrait frame from the layout
    // test.
    EXPECT_NE(tree.find("SNStreamDialog {{10, 30}, {300, 440}}"), std::string::npos) << tree;
    EXPECT_NE(tree.find("title=\"Connect to SocialNet\""), std::string::npos) << tree;
    EXPECT_NE(tree.find("/connect/prompt_feed.php?display=touch"), std::string::npos) << tree;
}

} // namespace
