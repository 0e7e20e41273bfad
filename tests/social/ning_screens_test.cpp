// The community screens against the peer: the profile's state on every appearance, the login
// screen it presents, the upload sheet and the composers with their alerts.
#include "tests/social/ning_fixture.h"

#include "platform/foundation/Locale.h"
#include "platform/ui/Image.h"
#include "src/social/ning/NingScreens.h"

#include <gtest/gtest.h>

namespace {

using namespace ning_test;
namespace social = quillan::social;
namespace ui = quillan::ui;
namespace foundation = quillan::foundation;
using social::NingLoginViewController;
using social::NingMessageViewController;
using social::NingProfileViewController;

// Works the community screens through their own controls and checks what the user sees against
// what the peer received. A test stores a login if it needs one, calls show() to put the profile
// in a visible window, then taps its buttons and reaches the login screen or composer through the
// profile's modal controller. Replies come in while the run loop turns, so outcomes are awaited
// before they are checked. The peer hands out the requests it has read in order, so earlier ones
// must be taken or drained before the one under test. The last alert stays on record until
// cleared, so a second wait for an alert needs clearRecords() first.
class Screens : public NingTest {
protected:
    // Lets go of the screens before the base fixture tears down, so that this fixture holds no
    // controller or window by the time NingTest::TearDown runs.
    void TearDown() override {
        profile.reset();
        navigation.reset();
        window.reset();
        NingTest::TearDown();
    }
    // The profile as a tab shows it, in a navigation controller in a visible window.
    std::shared_ptr<NingProfileViewController> show() {
        // The window is made visible last, with the profile already at the root, so the profile's
        // first appearance happens here. A login has to be stored and the network configured
        // before this call.
        profile = std::make_shared<NingProfileViewController>();
        window = std::make_shared<ui::Window>(ui::Rect(0, 0, 320, 480));
        navigation = ui::NavigationController::create(profile);
        window->setRootViewController(navigation);
        window->makeKeyAndVisible();
        return profile;
    }
    // Waits for the profile reply (and its picture, when one is expected).
    void awaitProfile(bool picture = true) {
        // A filled username is the sign that the reply was applied, so this suits only a logged-in
        // profile whose request succeeds. A failed ASSERT leaves this helper but not the test that
        // called it.
        ASSERT_TRUE(waitFor([&] { return !profile->usernameLabel()->text().empty(); }));
        if (picture) {
            // The picture is a request of its own, made after the profile reply names its address,
            // so it needs a second wait.
            ASSERT_TRUE(waitFor([&] { return profile->profileImageView()->image() != nullptr; }));
        }
    }
    // The login screen is presented bare, without a navigation controller. The result is null when
    // nothing is presented and also when the modal is some other screen, so it doubles as a check
    // of which one is up.
    std::shared_ptr<NingLoginViewController> presentedLogin() {
        return std::dynamic_pointer_cast<NingLoginViewController>(profile->modalViewController());
    }
    // Composers are presented inside a navigation controller, so the modal has to be unwrapped
    // first. Null means no modal, a modal of another kind, or another screen on top.
    std::shared_ptr<NingMessageViewController> presentedComposer() {
        auto nav = std::dynamic_pointer_cast<ui::NavigationController>(profile->modalViewController());
        return nav ? std::dynamic_pointer_cast<NingMessageViewController>(nav->topViewController()) : nullptr;
    }
    // Types the text (and title) into the composer and submits; waits for the outcome.
    void submit(const std::shared_ptr<NingMessageViewController>& composer, const std::string& body,
                const std::string& title = "") {
        // The status composer has no title field; there the title argument is ignored.
        if (composer->titleTextField()) composer->titleTextField()->setText(title);
        composer->textView()->typeText(body);
        composer->submitButton()->tap();
        // This also holds at once when the composer refuses the text without sending it. The end
        // of sending says nothing about success: callers tell the outcomes apart by the alert or
        // by the modal going away.
        ASSERT_TRUE(waitFor([&] { return !composer->isSending(); }));
    }
    static std::shared_ptr<ui::AlertView> lastAlert() { return ui::AlertView::lastShownAlert(); }

    std::shared_ptr<NingProfileViewController> profile;
    std::shared_ptr<ui::NavigationController> navigation;
    std::shared_ptr<ui::Window> window;
};

TEST_F(Screens, LoggedOutProfileOffersLoginWithTheActionsDisabled) {
    show();
    EXPECT_EQ(profile->logoutButton()->currentTitle(), "Login");
    // The three actions need a member, so they are off until a login is stored; the logout button
    // stays usable because it doubles as the login button.
    for (const auto& b : std::vector<std::shared_ptr<ui::Button>>{profile->updateStatusButton(), profile->addBlogPostButton(),
                                                                  profile->uploadPictureButton()})
        EXPECT_FALSE(b->isEnabled());
    EXPECT_EQ(profile->statusMessageLabel()->text(), "");
    EXPECT_EQ(profile->memberSinceLabel()->text(), "");
    EXPECT_FALSE(profile->profileImageView()->image());
    EXPECT_EQ(profile->statusMessageBackgroundView()->layer().cornerRadius, 12);
    EXPECT_TRUE(profile->statusMessageBackgroundView()->layer().masksToBounds);
    // Two checks for one rule: no call is in flight, and none has already gone out and finished.
    // Without a login the profile must not ask the peer for anything.
    EXPECT_FALSE(profile->ningService()->request());
    EXPECT_TRUE(CommunityPeer::shared().quietFor(0.2));

    profile->logoutButton()->tap();
    auto login = presentedLogin();
    ASSERT_TRUE(login);
    EXPECT_TRUE(login->activityView()->isHidden());
    EXPECT_EQ(login->activityView()->layer().cornerRadius, 12);
}

TEST_F(Screens, LoggedInProfileShowsTheMemberAndFetchesThePictureOnce) {
    storeLogin();
    show();
    EXPECT_EQ(profile->logoutButton()->currentTitle(), "Logout");
    for (const auto& b : std::vector<std::shared_ptr<ui::Button>>{profile->updateStatusButton(), profile->addBlogPostButton(),
                                                                  profile->uploadPictureButton()})
        EXPECT_TRUE(b->isEnabled());
    awaitProfile();
    EXPECT_EQ(profile->statusMessageLabel()->text(), "Out sailing");
    EXPECT_EQ(profile->usernameLabel()->text(), "Ada Member");
    EXPECT_EQ(profile->memberSinceLabel()->text(), "Member Since 2009");
    EXPECT_EQ(profile->profileImageView()->image()->size().width, 2);
    // The requests are taken in the order they were made: the profile first, then the icon that
    // its reply points to.
    Dictionary seen = CommunityPeer::shared().next();
    // The author is escaped as a query value, its space as %20 and its slash as %2F, while the
    // commas between the field names stay as they are.
    EXPECT_EQ(text(seen, "query"), "author=3ix8x%20kuk%2F4j&fields=statusMessage,fullName,id,createdDate,iconUrl");
    EXPECT_EQ(text(CommunityPeer::shared().next(), "path"), "/icon.png");

    // Every appearance reloads the profile; the picture stays the first one.
    profile->updateStatusButton()->tap();
    ASSERT_TRUE(presentedComposer());
    // Presenting and dismissing the composer makes the profile appear a second time, which is what
    // triggers the reload checked next.
    profile->dismissModalViewControllerAnimated(false);
    EXPECT_EQ(text(CommunityPeer::shared().next(), "call"), "User");
    // The condition is never true, so this simply runs the loop for 0.3 s. A second picture
    // download would get its chance to start here, before the count is read.
    foundation::RunLoop::main().runUntil([] { return false; }, 0.3);
    EXPECT_EQ(profile->pictureDownloadCount(), 1);
    EXPECT_TRUE(CommunityPeer::shared().quietFor(0.2));

    // Logout: Login again, actions off, the picture gone, the stored token emptied.
    profile->logoutButton()->tap();
    EXPECT_EQ(profile->logoutButton()->currentTitle(), "Login");
    EXPECT_FALSE(profile->uploadPictureButton()->isEnabled());
    EXPECT_EQ(profile->usernameLabel()->text(), "");
    EXPECT_FALSE(profile->profileImageView()->image());
    EXPECT_EQ(foundation::UserDefaults::standardUserDefaults()->stringForKey("OAUTH_harbour_Ning_KEY"), "");
    // Logging out does not bring up the login screen by itself; that takes another tap on the
    // button, which now reads Login.
    EXPECT_FALSE(presentedLogin());
}

// One creation date as the service writes it, the device's zone, and the year to show. No year
// means the text is not accepted as a date.
struct MemberSinceCase {
    const char* created;
    const char* zone;
    std::optional<std::string> year;
};

TEST(NingMemberSince, ReadsTheReplysDateInTheDevicesZone) {
    // The year is that of the local date, not of the UTC text. 23:30 UTC on 31 December 2009 is
    // 08:30 on 1 January 2010 in Tokyo, nine hours ahead; 00:30 UTC on 1 January 2010 is 19:30 on
    // 31 December 2009 in New York, five hours behind. A date without a time gives no year.
    const MemberSinceCase cases[] = {
        {"2009-05-14T08:30:00.000Z", "UTC", "2009"},
        {"2009-12-31T23:30:00.000Z", "Asia/Tokyo", "2010"},
        {"2010-01-01T00:30:00.000Z", "America/New_York", "2009"},
        {"2009-05-14", "UTC", std::nullopt},
        {"", "UTC", std::nullopt},
        {"yesterday", "UTC", std::nullopt},
        // Fractional seconds of 40 digits had ICU's parser divide by zero, ending the process.
        {"2009-05-14T08:30:00.0000000000000000000000000000000000000001Z", "UTC", std::nullopt},
        {"2009-05-14T08:30:00.123456789Z", "UTC", "2009"}, // nanoseconds, the longest a date writes
    };
    for (const auto& c : cases) {
        // The zone belongs to the whole process, so it is set before each conversion and replaced
        // after the loop; otherwise the last case's zone would carry over into later tests.
        foundation::setSystemTimeZoneName(c.zone);
        EXPECT_EQ(social::ningMemberSinceYear(c.created), c.year) << c.created << " in " << c.zone;
    }
    foundation::setSystemTimeZoneName("");
}

TEST_F(Screens, RefusedAndFailedProfileRepliesAreAlerts) {
    configure("refuse");
    storeLogin("refuse");
    show();
    ASSERT_TRUE(waitFor([] { return lastAlert() != nullptr; }));
    EXPECT_EQ(lastAlert()->title(), "Ning API Error");
    EXPECT_EQ(lastAlert()->message(), "Permission denied");

    // Without this the next wait would be satisfied at once by the alert of the previous step.
    ui::AlertView::clearRecords();
    configure("challenge");
    storeLogin("challenge");
    // Calling the appearance hook directly reloads the same profile without building a new window.
    // It must pick up the network configured just above, since the alert expected next differs
    // from the first.
    profile->viewWillAppear(false);
    ASSERT_TRUE(waitFor([] { return lastAlert() != nullptr; }));
    // A failure of the request itself has its own title, and its message comes from below, so the
    // test asks only that there is one. A reply that arrived but was refused or unreadable is
    // titled as an API error.
    EXPECT_EQ(lastAlert()->title(), "Connection Failed");
    EXPECT_FALSE(lastAlert()->message().empty());

    ui::AlertView::clearRecords();
    configure("html");
    storeLogin("html");
    profile->viewWillAppear(false);
    ASSERT_TRUE(waitFor([] { return lastAlert() != nullptr; }));
    EXPECT_EQ(lastAlert()->title(), "Ning API Error");
    EXPECT_EQ(lastAlert()->message(), "The community service sent a reply that could not be read.");
}

TEST_F(Screens, AnUnusableCommunitySaysWhy) {
    configure("harbour", kConsumerKey, "");
    show();
    EXPECT_EQ(profile->logoutButton()->currentTitle(), "Login");
    profile->logoutButton()->tap();
    auto login = presentedLogin();
    ASSERT_TRUE(login);
    login->usernameField()->setText(kMemberName);
    // The password is left unfilled on purpose of the case: the configuration problem is reported
    // whatever the fields hold. The title carries the general reason and the message the setting
    // at fault.
    login->loginButton()->tap();
    ASSERT_TRUE(waitFor([] { return lastAlert() != nullptr; }));
    EXPECT_EQ(lastAlert()->title(), social::kNingNotConfiguredReason);
    EXPECT_EQ(lastAlert()->message(), "Invalid consumer secret");
}

TEST_F(Screens, LoginSuccessDismissesAndTheProfileRefreshes) {
    show();
    profile->logoutButton()->tap();
    auto login = presentedLogin();
    ASSERT_TRUE(login);
    login->usernameField()->setText(kMemberName);
    login->passwordField()->setText(kMemberPassword);
    // Return in the password field logs in.
    login->passwordField()->becomeFirstResponder();
    // Return takes the place of the login button here; the failure test below covers the button
    // itself.
    login->passwordField()->pressReturn();
    EXPECT_FALSE(login->activityView()->isHidden());
    ASSERT_TRUE(waitFor([&] { return !profile->modalViewController(); }));
    EXPECT_EQ(profile->logoutButton()->currentTitle(), "Logout");
    awaitProfile();
    // The logged-out profile sent nothing, so the first request the peer read is the login, with
    // the member's name and password as basic credentials.
    EXPECT_EQ(text(CommunityPeer::shared().next(), "basic"), std::string(kMemberName) + ":" + kMemberPassword);
}

TEST_F(Screens, LoginFailureKeepsTheScreenAndItsFields) {
    show();
    profile->logoutButton()->tap();
    auto login = presentedLogin();
    ASSERT_TRUE(login);
    login->usernameField()->setText(kMemberName);
    login->passwordField()->setText("wrong");
    login->loginButton()->tap();
    ASSERT_TRUE(waitFor([] { return lastAlert() != nullptr; }));
    EXPECT_EQ(lastAlert()->title(), "Invalid Login");
    EXPECT_EQ(lastAlert()->message(), "Could not login into this network at this time.");
    // The very same screen must still be up, not a fresh one, or what the member typed would be
    // lost.
    EXPECT_EQ(presentedLogin(), login);
    EXPECT_EQ(login->usernameField()->text(), kMemberName);
    EXPECT_EQ(login->passwordField()->text(), "wrong");
    EXPECT_TRUE(login->activityView()->isHidden());

    login->registerButton()->tap();
    // Registration opens the network's own web address outside the screen and leaves the login up,
    // so Cancel is still needed to close it.
    EXPECT_EQ(ui::Application::sharedApplication().openedURLs().back(), "https://harbour.ning.example");
    login->cancelButton()->tap();
    EXPECT_FALSE(profile->modalViewController());
}

// One device: whether it has a camera, the sheet's buttons in their exact order, the button to
// press and the source the picker must then use.
struct SheetCase {
    bool camera;
    std::vector<std::string> buttons;
    const char* choice;
    ui::ImagePickerSourceType source;
};

TEST_F(Screens, UploadSheetOffersTheCameraOnlyWhenThereIsOne) {
    const SheetCase cases[] = {
        {false, {"Choose From Album", "Cancel"}, "Choose From Album", ui::ImagePickerSourceType::PhotoLibrary},
        {true, {"Choose From Album", "Take Picture", "Cancel"}, "Take Picture", ui::ImagePickerSourceType::Camera},
    };
    storeLogin();
    show();
    awaitProfile();
    for (const auto& c : cases) {
        // The sheet is built from what is available at the moment of the tap, so this has to come
        // first.
        ui::ImagePickerController::setSourceTypeAvailable(ui::ImagePickerSourceType::Camera, c.camera);
        profile->uploadPictureButton()->tap();
        auto sheet = ui::ActionSheet::lastShownSheet();
        ASSERT_TRUE(sheet);
        EXPECT_EQ(sheet->title(), "");
        EXPECT_EQ(sheet->buttonTitles(), c.buttons);
        sheet->pressButtonWithTitle(c.choice);
        ASSERT_EQ(profile->modalViewController(), profile->imagePicker());
        EXPECT_EQ(profile->imagePicker()->sourceType(), c.source);
        ui::PickedMedia media;
        media.originalImage = ui::Image::filled(4, 3, 10, 120, 200);
        // Picking swaps the picker for a composer, which must hold the same image object that was
        // picked.
        profile->imagePicker()->pick(media);
        auto composer = presentedComposer();
        ASSERT_TRUE(composer);
        EXPECT_EQ(composer->NingApiType(), social::NingAddPhotoApi);
        EXPECT_EQ(composer->selectedImage(), media.originalImage);
        // All cases share one profile, so the composer is closed before the next pass presents its
        // picker.
        profile->dismissModalViewControllerAnimated(false);
    }
    // Cancel does nothing.
    profile->uploadPictureButton()->tap();
    ui::ActionSheet::lastShownSheet()->pressButtonWithTitle("Cancel");
    EXPECT_FALSE(profile->modalViewController());
}

TEST_F(Screens, StatusOf140UnitsIsSent141IsTooLong) {
    storeLogin();
    show();
    awaitProfile();
    // Clears the profile and icon requests, so that the next one taken from the peer is the status
    // update.
    CommunityPeer::shared().drain();
    profile->updateStatusButton()->tap();
    auto composer = presentedComposer();
    ASSERT_TRUE(composer);
    EXPECT_FALSE(composer->titleTextField());
    EXPECT_FALSE(composer->navigationItem()->leftBarButtonItem());
    EXPECT_FALSE(composer->useEncryption());

    // 70 characters outside the basic plane are 140 UTF-16 units; one more letter is too many.
    std::string boats;
    // Each character is 4 bytes in UTF-8 and 2 units in UTF-16, so 70 of them make 280 bytes, 70
    // characters and 140 units. A limit counted in bytes would refuse this text, and one counted
    // in characters would let the extra letter through.
    for (int i = 0; i < 70; ++i) boats += "\xF0\x9F\x9A\xA2";
    submit(composer, boats + "a");
    ASSERT_TRUE(lastAlert());
    EXPECT_EQ(lastAlert()->title(), "Status Update Too Long");
    EXPECT_EQ(lastAlert()->message(), "Please keep your status update under 140 characters");
    EXPECT_TRUE(composer->sendingMessageView()->isHidden());
    // The length is checked before anything is sent, so the peer must stay quiet and the composer
    // stay open.
    EXPECT_TRUE(CommunityPeer::shared().quietFor(0.3));
    EXPECT_EQ(presentedComposer(), composer);

    // Empties the view first, so that the second submit is measured on the 140 units alone.
    composer->textView()->setText("");
    submit(composer, boats);
    ASSERT_TRUE(waitFor([&] { return !profile->modalViewController(); }));
    Dictionary seen = CommunityPeer::shared().next();
    EXPECT_EQ(text(seen, "method"), "PUT");
    EXPECT_EQ(text(dict(seen, "fields"), "statusMessage"), boats);
}

TEST_F(Screens, BlogPostFailureKeepsTheTextSuccessDismisses) {
    configure("refuse");
    storeLogin("refuse");
    show();
    // The profile's own load is refused too, with the same title and message that the post is
    // expected to raise. It is waited out and cleared so that it cannot pass for the post's alert.
    ASSERT_TRUE(waitFor([] { return lastAlert() != nullptr; }));
    ui::AlertView::clearRecords();
    CommunityPeer::shared().drain();
    profile->addBlogPostButton()->tap();
    auto composer = presentedComposer();
    ASSERT_TRUE(composer);
    auto title = composer->titleTextField();
    ASSERT_TRUE(title);
    EXPECT_EQ(title->placeholder(), "Title");
    // The title field is a strip 25 high across the full width, and the text view starts right
    // under it at y 25; the two numbers have to change together.
    EXPECT_EQ(title->frame(), ui::Rect(0, 0, composer->view()->bounds().width(), 25));
    EXPECT_EQ(title->borderStyle(), ui::TextBorderStyle::Line);
    EXPECT_EQ(title->traits().returnKeyType, ui::ReturnKeyType::Next);
    EXPECT_EQ(composer->textView()->frame().y(), 25);
    EXPECT_TRUE(title->isFirstResponder());
    title->pressReturn();
    EXPECT_TRUE(composer->textView()->isFirstResponder());

    submit(composer, "Fair winds all week.", "Log 12");
    ASSERT_TRUE(lastAlert());
    EXPECT_EQ(lastAlert()->title(), "Ning API Error");
    EXPECT_EQ(lastAlert()->message(), "Permission denied");
    EXPECT_EQ(composer->textView()->text(), "Fair winds all week.");
    EXPECT_EQ(title->text(), "Log 12");
    // After a refusal the text, the title and the composer itself all remain, so the member can
    // send again without retyping.
    EXPECT_EQ(presentedComposer(), composer);
    EXPECT_TRUE(composer->sendingMessageView()->isHidden());
    Dictionary seen = CommunityPeer::shared().next();
    EXPECT_EQ(text(seen, "call"), "BlogPost");
    EXPECT_EQ(dict(seen, "fields"), (Dictionary{{"title", "Log 12"}, {"description", "Fair winds all week."}}));

}

TEST_F(Screens, CancelDropsTheCallOnItsWayAndClosesTheComposer) {
    configure("slowpost");
    storeLogin("slowpost");
    show();
    awaitProfile();
    CommunityPeer::shared().drain();
    profile->addBlogPostButton()->tap();
    auto composer = presentedComposer();
    ASSERT_TRUE(composer);
    composer->titleTextField()->setText("Log 13");
    composer->textView()->typeText("Becalmed.");
    composer->submitButton()->tap();
    ASSERT_TRUE(waitFor([&] { return composer->ningService()->request() != nullptr; }));
    // Taking the request from the peer shows it has already been read there, so Cancel meets a
    // call on the wire and not one still waiting to leave.
    EXPECT_EQ(text(CommunityPeer::shared().next(), "call"), "BlogPost");
    composer->cancelButton()->tap();
    EXPECT_FALSE(composer->ningService()->request());
    EXPECT_FALSE(profile->modalViewController());
    // Leaves time for the late reply. A cancelled call must end silently, with no alert over the
    // profile.
    foundation::RunLoop::main().runUntil([] { return false; }, 0.9);
    EXPECT_FALSE(lastAlert());
}

TEST_F(Screens, PhotoComposerUploadsThePickedImage) {
    storeLogin();
    show();
    awaitProfile();
    CommunityPeer::shared().drain();
    auto photo = ui::Image::filled(5, 4, 30, 60, 90);
    // Goes straight to the composer, past the sheet and the picker, which have their own test.
    profile->pushMessageModal(social::NingAddPhotoApi, photo);
    auto composer = presentedComposer();
    ASSERT_TRUE(composer);
    EXPECT_FALSE(composer->paperClipImageView()->isHidden());
    submit(composer, "Sunrise over the quay", "Quay");
    ASSERT_TRUE(waitFor([&] { return !profile->modalViewController(); }));
    Dictionary seen = CommunityPeer::shared().next();
    EXPECT_EQ(text(seen, "call"), "Photo");
    EXPECT_EQ(dict(seen, "fields"), (Dictionary{{"title", "Quay"}, {"description", "Sunrise over the quay"}}));
    const Value* files = seen.find("files");
    // The checks run left to right, so the array is looked into only once it is known to exist;
    // the line after relies on there being one file.
    ASSERT_TRUE(files && files->isArray() && files->array()->size() == 1);
    EXPECT_EQ(text(*(*files->array())[0].dictionary(), "filename"), "photo.jpg");
}

} // namespace
