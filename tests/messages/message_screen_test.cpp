// The message screen base: layout, Submit, photo, rotation, overlay and the value formatting.
#include "messages_fixture.h"

#include "platform/foundation/OperationQueue.h"
#include "src/screens/NavigationBarBackground.h"

#include <openssl/evp.h>

#include <atomic>
#include <thread>

using namespace quillan;
using namespace messages_test;
using messages::CustomMessageToolBar;
using messages::MessageViewController;
using messages::SendMessageViewController;

namespace {

// AES-128-CBC decryption with a zero IV, as the message server reads a value.
Data decryptValue(const Data& key16, const std::string& base64) {
    Data cipher = formats::Base64Additions::decodeBase64ForString(base64);
    // EVP_DecryptUpdate may write up to one block more than it is given, so the buffer has 16
    // bytes to spare.
    Data plain(cipher.size() + 16);
    int n1 = 0, n2 = 0;
    unsigned char iv[16] = {};
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // The chain stops at the first step that fails. The final step checks the padding, which is
    // where a wrong key usually shows.
    bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key16.data(), iv) == 1 &&
              EVP_DecryptUpdate(ctx, plain.data(), &n1, cipher.data(), static_cast<int>(cipher.size())) == 1 &&
              EVP_DecryptFinal_ex(ctx, plain.data() + n1, &n2) == 1;
    // Freed before the early return, so that both ways out release it.
    EVP_CIPHER_CTX_free(ctx);
    // Failure gives empty data, which cannot equal the non-empty values the tests expect.
    if (!ok) return {};
    // Cuts the spare bytes off. For a 16-byte value the cipher text is 32 bytes: the update yields
    // 16, and the final block is all padding and yields 0.
    plain.resize(static_cast<std::size_t>(n1 + n2));
    return plain;
}

// A screen that records where its photo was encoded and where its message arrived.
class RecordingScreen : public MessageViewController {
public:
    using MessageViewController::MessageViewController;
    // -1 means no encoding yet, 0 off the main thread and 1 on it. Atomic, because the encoding
    // thread writes it and the test reads it on the main thread.
    std::atomic<int> encodedOnMainThread{-1};
    // Read by the test only after calls has gone up, and the hook gets the encoded bytes, so the
    // encoding is over by then.
    std::thread::id encodingThread;
    int sentOnMainThread = -1;
    // Goes up with each hook call, so tests can turn the main loop until it passes a given number.
    int calls = 0;
    std::string message;
    std::optional<Data> jpeg;
    std::optional<location::Location> where;
    void sendMessage(const std::string& text, const std::optional<Data>& bytes,
                     const std::optional<location::Location>& location) override {
        // Reports no outcome to the screen, which therefore stays in its sending state until the
        // test calls messageWasSent(), messageDidFail() or messageWasCanceled() itself.
        ++calls;
        sentOnMainThread = foundation::RunLoop::isMainThread() ? 1 : 0;
        message = text;
        jpeg = bytes;
        where = location;
    }

protected:
    std::optional<Data> jpegRepresentationOfImage(const ui::Image& image) const override {
        // The overridden method is const, so recording needs the cast. It is allowed because
        // show() creates the screen as a non-const object.
        const_cast<RecordingScreen*>(this)->encodingThread = std::this_thread::get_id();
        const_cast<RecordingScreen*>(this)->encodedOnMainThread = foundation::RunLoop::isMainThread() ? 1 : 0;
        // The real encoding still runs, so the test can compare its bytes.
        return MessageViewController::jpegRepresentationOfImage(image);
    }
};

// Adds nothing to the fixture and only gives these tests a suite name of their own.
class MessageScreenTest : public MessageTest {};

} // namespace

TEST_F(MessageScreenTest, ComposeScreenLayout) {
    auto s = show();
    EXPECT_EQ(s->textView()->frame(), ui::Rect(0, 0, 320, 220));
    EXPECT_EQ(s->view()->backgroundColor(), ui::Color::whiteColor());
    // The screen is its text view's own delegate. The cast picks the delegate base of the screen,
    // so that two pointers of the same type are compared.
    EXPECT_EQ(s->textView()->textDelegate().get(), static_cast<ui::TextViewDelegate*>(s.get()));

    auto item = s->navigationItem();
    ASSERT_TRUE(item->leftBarButtonItem());
    EXPECT_EQ(item->leftBarButtonItem()->systemItem(), ui::BarButtonSystemItem::Camera);
    ASSERT_TRUE(item->rightBarButtonItem());
    // Cancel and Submit sit in a toolbar that is the custom view of the single right bar item, so
    // they are reached through it.
    auto toolbar = std::dynamic_pointer_cast<CustomMessageToolBar>(item->rightBarButtonItem()->customView());
    ASSERT_TRUE(toolbar);
    // 176 + 140 = 316, which leaves 4 points to the right edge of the 320-point screen.
    EXPECT_EQ(toolbar->frame(), ui::Rect(176, -1, 140, 44));
    EXPECT_EQ(toolbar->backgroundColor(), ui::Color::clearColor());
    ASSERT_EQ(toolbar->items().size(), 2u);
    EXPECT_EQ(toolbar->items()[0]->systemItem(), ui::BarButtonSystemItem::Cancel);
    EXPECT_EQ(toolbar->items()[0]->style(), ui::BarButtonItemStyle::Bordered);
    EXPECT_EQ(toolbar->items()[1]->title(), "Submit");
    EXPECT_EQ(toolbar->items()[1]->style(), ui::BarButtonItemStyle::Bordered);
    // Submit starts disabled because there is no text yet.
    EXPECT_FALSE(toolbar->items()[1]->isEnabled());

    auto title = item->titleView();
    ASSERT_TRUE(title);
    EXPECT_EQ(title->frame(), navigation->navigationBar()->frame());
    EXPECT_EQ(s->paperClipImageView()->frame(), ui::Rect(0, 10, 20, 22));
    EXPECT_EQ(s->locationImageView()->frame(), ui::Rect(25, 10, 16, 24));
    EXPECT_TRUE(s->paperClipImageView()->isHidden());
    EXPECT_TRUE(s->locationImageView()->isHidden());

    // Placed from the centre of the view as it was loaded (the application frame, centre
    // (160, 250)), before the navigation controller fitted it below its bar.
    auto overlay = s->sendingMessageView();
    ASSERT_TRUE(overlay);
    // Across, the box is centred: 160 - 150 / 2 = 85. Down, it ends at the centre: 250 - 150 =
    // 100.
    EXPECT_EQ(overlay->frame(), ui::Rect(85, 100, 150, 150));
    EXPECT_TRUE(overlay->isHidden());
    EXPECT_EQ(overlay->superview(), s->view());

    EXPECT_EQ(s->deviceID(), "0123456789abcdef0123456789abcdef01234567");
    EXPECT_EQ(s->applicationID(), "4021");
    EXPECT_EQ(s->applicationName(), "Harbour Notes");
    EXPECT_TRUE(s->textView()->isFirstResponder()) << "the keyboard is up when the tab shows";
    EXPECT_TRUE(s->shouldAutorotateToInterfaceOrientation(3));
}

TEST_F(MessageScreenTest, AppearingTakesTheHeaderBackgroundOffTheBar) {
    auto s = show();
    auto bar = navigation->navigationBar();
    // Puts the tagged background on the bar by hand, and the check after it makes sure it is
    // there, so that its removal below means something.
    screens::UINavigationBarCategory::setBackgroundImage(*bar, ui::Image::filled(4, 4, 1, 2, 3),
                                                         screens::UINavigationBarCategory::kHeaderBackgroundTag);
    ASSERT_TRUE(bar->viewWithTag(screens::UINavigationBarCategory::kHeaderBackgroundTag));
    // The screen is already showing, so it is taken through a disappearance first and then appears
    // again. The removal belongs to the appearing.
    navigation->beginAppearance(false, false);
    navigation->endAppearance(false);
    navigation->beginAppearance(true, false);
    navigation->endAppearance(false);
    EXPECT_FALSE(bar->viewWithTag(screens::UINavigationBarCategory::kHeaderBackgroundTag));
}

TEST_F(MessageScreenTest, LocationIndicatorNeedsTheSettingAndLocationServices) {
    struct Case {
        bool include, servicesOn, shown;
    };
    // The indicator needs both flags, so with either one off it stays hidden.
    for (const Case c : {Case{false, true, false}, Case{true, true, true}, Case{true, false, false}}) {
        // Set before show(), so that the new screen finds the services as the case wants them.
        location::LocationManager::setLocationServicesEnabled(c.servicesOn);
        auto s = show(false, c.include);
        EXPECT_EQ(!s->locationImageView()->isHidden(), c.shown) << c.include << c.servicesOn;
    }
}

TEST_F(MessageScreenTest, SubmitIsEnabledExactlyWhileThereIsText) {
    auto s = show();
    struct Step {
        const char* what;
        std::function<void()> act;
        bool enabled;
    };
    // The steps work on one text view and build on each other, so their order matters. The
    // accented letter is two bytes but one character, so two deletions empty the two-letter text.
    const Step steps[] = {
        {"empty", [] {}, false},
        {"one letter", [&] { s->textView()->typeText("a"); }, true},
        {"deleted", [&] { s->textView()->deleteBackward(); }, false},
        {"two letters", [&] { s->textView()->typeText("\xC3\xA9t"); }, true},
        {"one deleted", [&] { s->textView()->deleteBackward(); }, true},
        {"all deleted", [&] { s->textView()->deleteBackward(); }, false},
    };
    for (const auto& step : steps) {
        step.act();
        EXPECT_EQ(s->submitButton()->isEnabled(), step.enabled) << step.what;
    }
}

TEST_F(MessageScreenTest, PhotoFromThePickerShowsThePaperclipUntilTheScreenGoes) {
    auto s = show();
    auto photo = ui::Image::filled(4, 4, 200, 10, 10);
    s->cameraButton()->tap();
    // This one picker serves all three visits below, so the screen has to present the same object
    // each time.
    auto picker = s->imagePicker();
    EXPECT_EQ(navigation->modalViewController(), picker);
    EXPECT_EQ(picker->sourceType(), ui::ImagePickerSourceType::PhotoLibrary);
    EXPECT_TRUE(picker->allowsEditing());
    // Only the edited picture is filled in here, and only the original one in the last visit, so
    // each path is seen by itself.
    ui::PickedMedia edited;
    edited.editedImage = photo;
    picker->pick(edited);
    EXPECT_FALSE(navigation->modalViewController());
    // Compares pointers: the screen keeps the picked image object itself.
    EXPECT_EQ(s->selectedImage(), photo);
    EXPECT_FALSE(s->paperClipImageView()->isHidden());

    // The picker covering the screen drops the photo, and the paperclip with it.
    s->cameraButton()->tap();
    // Checked while the picker is still up, so it is the covering that drops the photo and not the
    // cancel that follows.
    EXPECT_FALSE(s->selectedImage());
    EXPECT_TRUE(s->paperClipImageView()->isHidden());
    picker->cancel();
    EXPECT_FALSE(navigation->modalViewController());
    // Cancelling does not bring the earlier photo back.
    EXPECT_FALSE(s->selectedImage());

    // Without an edited picture the picked one is attached.
    s->cameraButton()->tap();
    ui::PickedMedia unedited;
    unedited.originalImage = photo;
    picker->pick(unedited);
    EXPECT_EQ(s->selectedImage(), photo);
    // A null image means no photo, and the paperclip follows without a separate call.
    s->setSelectedImageTo(nullptr);
    EXPECT_TRUE(s->paperClipImageView()->isHidden());
}

TEST_F(MessageScreenTest, CancelDropsTheDraft) {
    auto s = show();
    s->textView()->typeText("draft");
    s->setSelectedImageTo(ui::Image::filled(2, 2, 0, 0, 0));
    s->cancelButton()->tap();
    EXPECT_EQ(s->textView()->text(), "");
    EXPECT_FALSE(s->selectedImage());
    EXPECT_TRUE(s->paperClipImageView()->isHidden());
    // The text was emptied by the screen and not by a key press, and Submit must follow all the
    // same.
    EXPECT_FALSE(s->submitButton()->isEnabled());
}

TEST_F(MessageScreenTest, RotationResizesTheTextViewAndPinsTheToolbar) {
    auto s = show();
    struct Case {
        int orientation;
        ui::Rect text, toolbar;
    };
    // Orientations 3 and 4 are the wide ones, 1 and 2 the tall ones. The cases alternate between
    // them, so each rotation has to change both frames and no case passes on what the one before
    // left.
    const Case cases[] = {
        {3, ui::Rect(0, 0, 480, 130), ui::Rect(341, -1, 140, 32)},
        {1, ui::Rect(0, 0, 320, 220), ui::Rect(176, -1, 140, 44)},
        {4, ui::Rect(0, 0, 480, 130), ui::Rect(341, -1, 140, 32)},
        {2, ui::Rect(0, 0, 320, 220), ui::Rect(176, -1, 140, 44)},
    };
    for (const auto& c : cases) {
        ui::rotateInterfaceToOrientation(c.orientation);
        EXPECT_EQ(s->textView()->frame(), c.text) << c.orientation;
        EXPECT_EQ(s->toolbar()->frame(), c.toolbar) << c.orientation;
    }
}

TEST_F(MessageScreenTest, ToolbarKeepsOnlyTheWidthItIsGiven) {
    struct Case {
        int orientation;
        ui::Rect given, taken;
    };
    // Position and height follow from the orientation, and the width alone comes from the caller.
    // In orientation 2 the given (10, 10, 100, 80) becomes (176, -1, 100, 44).
    const Case cases[] = {
        {1, ui::Rect(0, 0, 140, 44.01), ui::Rect(176, -1, 140, 44)},
        {2, ui::Rect(10, 10, 100, 80), ui::Rect(176, -1, 100, 44)},
        {3, ui::Rect(0, 0, 140, 44.01), ui::Rect(341, -1, 140, 32)},
        {4, ui::Rect(-5, 3, 90, 10), ui::Rect(341, -1, 90, 32)},
    };
    for (const auto& c : cases) {
        // The toolbar goes by the status bar's orientation, so this has to be set before the
        // toolbar is made.
        ui::Application::sharedApplication().setStatusBarOrientation(c.orientation);
        auto toolbar = std::make_shared<CustomMessageToolBar>(c.given);
        EXPECT_EQ(toolbar->frame(), c.taken) << c.orientation;
        // Setting the frame later must obey the same rule as construction, so that outside layout
        // cannot move the toolbar.
        toolbar->setFrame(c.given);
        EXPECT_EQ(toolbar->frame(), c.taken) << c.orientation;
    }
}

TEST_F(MessageScreenTest, OverlayLayout) {
    struct Case {
        ui::Rect frame, indicator, label;
    };
    // The indicator starts 10 points before the middle: 150 / 2 - 10 = 65, and for the second
    // frame 151.5 / 2 - 10 = 65.75 across and 100 / 2 - 10 = 40 down. The label leaves 10 points
    // at each side and drops the fraction of its width: 151.5 - 20 = 131.5 becomes 131.
    const Case cases[] = {
        {ui::Rect(85, 100, 150, 150), ui::Rect(65, 65, 25, 25), ui::Rect(10, 10, 130, 30)},
        {ui::Rect(0, 0, 151.5, 100), ui::Rect(65.75, 40, 25, 25), ui::Rect(10, 10, 131, 30)},
    };
    for (const auto& c : cases) {
        auto overlay = screens::SendingMessageView::create(c.frame);
        // Lays the subviews out at once, as there is no window here to do it.
        overlay->layoutIfNeeded();
        EXPECT_EQ(overlay->indicatorView()->frame(), c.indicator);
        EXPECT_EQ(overlay->labelView()->frame(), c.label);
        EXPECT_TRUE(overlay->indicatorView()->isAnimating());
        EXPECT_EQ(overlay->labelView()->text(), "Sending Message");
        EXPECT_EQ(overlay->labelView()->textColor(), ui::Color::whiteColor());
        EXPECT_TRUE(overlay->labelView()->adjustsFontSizeToFitWidth());
        EXPECT_EQ(overlay->backgroundColor(), ui::Color::blackColor());
        EXPECT_DOUBLE_EQ(overlay->alpha(), 0.8);
        EXPECT_EQ(overlay->layer().cornerRadius, 12);
        EXPECT_TRUE(overlay->clipsToBounds());
    }

    auto s = show();
    s->showSendingMessageViewWithMessage("Posting");
    EXPECT_FALSE(s->sendingMessageView()->isHidden());
    EXPECT_EQ(s->sendingMessageView()->labelView()->text(), "Posting");
    // No message means the default text, so "Posting" must not stay from the call before.
    s->showSendingMessageViewWithMessage(std::nullopt);
    EXPECT_EQ(s->sendingMessageView()->labelView()->text(), "Sending Message");
    s->hideSendingMessageView();
    EXPECT_TRUE(s->sendingMessageView()->isHidden());
}

TEST_F(MessageScreenTest, PhotoIsEncodedOffTheMainThreadAndTheHookRunsOnIt) {
    auto s = show<RecordingScreen>();
    auto recording = std::static_pointer_cast<RecordingScreen>(s);
    auto photo = ui::Image::filled(16, 16, 10, 200, 30);
    s->setSelectedImageTo(photo);
    // Shared location state, set before the tap so that it is there when the message goes.
    location::Location fix(40.4168, -3.7038);
    core::TarselLocation::sharedInstance()->setLastKnownLocation(fix);
    s->textView()->typeText("hello");
    // The main loop does not turn between the tap and the wait below, so the next three checks see
    // the screen as the tap left it.
    s->submitButton()->tap();
    EXPECT_FALSE(s->textView()->isFirstResponder());
    EXPECT_FALSE(s->sendingMessageView()->isHidden());
    EXPECT_EQ(s->sendingMessageView()->labelView()->text(), "Sending Message");
    // The hook is delivered on the main thread, so the main loop has to turn before calls can go
    // up.
    ASSERT_TRUE(foundation::RunLoop::main().runUntil([&] { return recording->calls > 0; }, 20));
    EXPECT_EQ(recording->encodedOnMainThread.load(), 0);
    EXPECT_NE(recording->encodingThread, std::this_thread::get_id());
    EXPECT_EQ(recording->sentOnMainThread, 1);
    EXPECT_EQ(recording->message, "hello");
    ASSERT_TRUE(recording->jpeg);
    EXPECT_EQ(*recording->jpeg, *photo->jpegRepresentation(1.0));
    EXPECT_EQ(recording->where, fix) << "the location goes to the hook whether or not the screen includes it";

    // Without a photo nothing is encoded and the hook gets no bytes.
    s->messageWasCanceled();
    s->setSelectedImageTo(nullptr);
    // Set back to the starting value, so that an encoding during the second send would show as 0
    // or 1.
    recording->encodedOnMainThread = -1;
    // A submit is ignored while the screen is sending, and the recording hook leaves the first
    // send open. It is the cancel above that lets this one through.
    s->submitButtonTapped();
    // calls is not reset between the sends, so the second one shows as more than 1.
    ASSERT_TRUE(foundation::RunLoop::main().runUntil([&] { return recording->calls > 1; }, 20));
    EXPECT_EQ(recording->encodedOnMainThread.load(), -1);
    EXPECT_FALSE(recording->jpeg);
}

TEST_F(MessageScreenTest, OutcomesResetTheScreen) {
    auto s = show<RecordingScreen>();
    auto recording = std::static_pointer_cast<RecordingScreen>(s);
    s->setSelectedImageTo(ui::Image::filled(2, 2, 1, 2, 3));
    s->textView()->typeText("text");
    s->submitButton()->tap();
    ASSERT_TRUE(foundation::RunLoop::main().runUntil([&] { return recording->calls > 0; }, 20));
    // The hook was called but reported no outcome, so the screen still counts as sending.
    EXPECT_TRUE(s->isSending());
    EXPECT_FALSE(s->submitButton()->isEnabled()) << "disabled from the tap until the outcome";

    // Only the description reaches the alert; the domain "X" and the code 7 do not appear in it.
    s->messageDidFail(foundation::Error::withDescription("X", 7, "it broke"));
    EXPECT_EQ(lastAlert()->title(), "send message error");
    EXPECT_EQ(lastAlert()->message(), "it broke");
    EXPECT_EQ(lastAlert()->buttonTitles(), std::vector<std::string>{"OK"});
    EXPECT_TRUE(s->sendingMessageView()->isHidden());
    EXPECT_EQ(s->textView()->text(), "text");
    EXPECT_TRUE(s->selectedImage());
    EXPECT_TRUE(s->submitButton()->isEnabled());

    // The failure kept the draft, so a second tap sends it again without any typing.
    s->submitButton()->tap();
    ASSERT_TRUE(foundation::RunLoop::main().runUntil([&] { return recording->calls > 1; }, 20));
    s->messageWasSent();
    EXPECT_EQ(lastAlert()->title(), "send message");
    EXPECT_EQ(lastAlert()->message(), "message was successfully sent");
    EXPECT_EQ(s->textView()->text(), "");
    EXPECT_FALSE(s->selectedImage());
    EXPECT_TRUE(s->paperClipImageView()->isHidden());
    EXPECT_TRUE(s->textView()->isFirstResponder());
    EXPECT_TRUE(s->sendingMessageView()->isHidden());
    // Sending is over, yet Submit stays disabled because the text is now empty.
    EXPECT_FALSE(s->submitButton()->isEnabled());
}

TEST_F(MessageScreenTest, FormattingOffHandsBackTheVeryValue) {
    auto s = show();
    // Long enough to lie outside the small buffer that common string types keep inside the object.
    // A short text would change its address even when moved, and the pointer check would say
    // nothing.
    std::string text(100, 'x');
    const char* textBuffer = text.data();
    auto formatted = s->formatString(std::move(text));
    ASSERT_TRUE(formatted);
    EXPECT_EQ(formatted->data(), textBuffer) << "moved through, not copied";
    Data bytes(300, 7);
    // Moving a vector hands its buffer over whatever the size, so the same check works here.
    const auto* byteBuffer = bytes.data();
    auto data = s->formatData(std::move(bytes));
    ASSERT_TRUE(data);
    EXPECT_EQ(data->data(), byteBuffer);
}

TEST_F(MessageScreenTest, FormattingOnEncryptsUnderTheKeyCutOrPaddedTo16Bytes) {
    struct Case {
        const char* name;
        Data key;
    };
    const Case cases[] = {
        {"5 bytes", Data{1, 2, 3, 4, 5}},
        {"16 bytes", Data{0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87, 0x98, 0xA9, 0xBA, 0xCB, 0xDC, 0xED, 0xFE, 0x0F}},
        {"20 bytes", Data{9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 11, 12, 13, 14, 15, 16, 99, 98, 97, 96}},
    };
    for (const auto& c : cases) {
        // The keychain stays the same through the loop, so each store has to replace the key of
        // the case before, and it comes before show().
        storeKeyText(formats::Base64Additions::encodeBase64ForData(c.key));
        auto s = show(true);
        ASSERT_TRUE(s->hasEncryptionKey()) << c.name;
        Data key16 = c.key;
        // States the key rule in the test's own terms: 20 bytes are cut to the first 16, and 5
        // bytes get eleven zeros behind them.
        key16.resize(16, 0);
        const std::string value = "sixteen bytes!!!"; // 16 bytes: a whole extra block of padding
        auto formatted = s->formatString(value);
        ASSERT_TRUE(formatted) << c.name;
        // 16 bytes of text and 16 of padding make 32. Base64 turns each started group of 3 bytes
        // into 4 characters: 11 groups, 44 characters.
        EXPECT_EQ(formatted->size(), 44u) << c.name;
        EXPECT_EQ(formats::Base64Additions::decodeBase64ForString(*formatted).size(), 32u) << c.name;
        EXPECT_EQ(decryptValue(key16, *formatted), Data(value.begin(), value.end())) << c.name;
        auto data = s->formatData(Data{0xFF, 0xD8, 0xFF});
        ASSERT_TRUE(data) << c.name;
        // Formatted data is Base64 text held as bytes, not raw cipher text, so it is made into a
        // string first. The outer parentheses keep the commas in the braces from splitting the
        // macro's arguments.
        EXPECT_EQ(decryptValue(key16, std::string(data->begin(), data->end())), (Data{0xFF, 0xD8, 0xFF})) << c.name;
    }
}

TEST_F(MessageScreenTest, WithoutAUsableKeyNothingIsFormatted) {
    struct Case {
        const char* name;
        std::optional<std::string> stored;
    };
    // Text of blanks alone, and text with padding in the middle, count as no key too: nothing is
    // decoded as far as it goes.
    const Case cases[] = {
        {"no item", std::nullopt},  {"empty", std::string()},       {"not base64", std::string("not base64!")},
        {"decodes empty", std::string("==")}, {"blanks", std::string(" \r\n")}, {"stray padding", std::string("QUJD=REVG")},
    };
    for (const auto& c : cases) {
        // A new keychain for each case, so that "no item" really means none and no stored text
        // carries over.
        security::Keychain::setShared(security::Keychain::inMemory());
        if (c.stored) storeKeyText(*c.stored);
        auto s = show(true);
        EXPECT_FALSE(s->hasEncryptionKey()) << c.name;
        // With encryption on and no key, the result is an empty optional. The value must not come
        // back unencrypted, as it would with encryption off.
        EXPECT_FALSE(s->formatString("hello")) << c.name;
        EXPECT_FALSE(s->formatData(Data{1, 2, 3})) << c.name;
    }
}

TEST_F(MessageScreenTest, SummaryDescribesTheComposeScreen) {
    auto s = show(false, true);
    EXPECT_EQ(s->summaryKind(), "message form");
    // The lines are compared as a whole, order included. The address is the one SetUp()
    // configured.
    EXPECT_EQ(s->summaryLines(), (std::vector<std::string>{"posts to: http://127.0.0.1:9/messages",
                                                          "compose: empty message; camera, Cancel, Submit (disabled)",
                                                          "no photo (paperclip hidden)", "location indicator shown",
                                                          "sending overlay hidden", "sends the location"}));
    // Six bytes but five characters, and the summary counts characters.
    s->textView()->typeText("h\xC3\xA9llo");
    s->setSelectedImageTo(ui::Image::filled(2, 2, 0, 0, 0));
    // -1 names no module, so there is no address to show, while the rest of the summary still
    // describes the draft.
    s->setModuleIndex(-1);
    EXPECT_EQ(s->summaryLines(), (std::vector<std::string>{"posts to: (no address)",
                                                          "compose: message of 5 characters; camera, Cancel, Submit",
                                                          "photo attached (paperclip shown)", "location indicator shown",
                                                          "sending overlay hidden", "sends the location"}));
}
