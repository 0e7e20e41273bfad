/*
 * Rebuilds the surroundings of a message screen for each test. The simulated interface, location,
 * keychain and loaded configuration are shared by the whole process, so they are reset both before
 * and after a test. A test that sends usually starts a form server, writes its address into the
 * configuration, shows a screen and submits a text. The submit turns the main loop until the
 * screen stops sending, and the server's report is then read back as a dictionary. A key has to be
 * stored before the screen that uses it is shown.
 */
#pragma once
// A fresh sandbox, bundle, keychain and interface for each message-screen test, the form
// server peer, and a screen hosted in a navigation controller in a visible window.

#include "platform/foundation/FileManager.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/location/LocationManager.h"
#include "platform/security/Keychain.h"
#include "platform/ui/UI.h"
#include "src/core/GlobalVariables.h"
#include "src/core/TarselLocation.h"
#include "src/formats/Base64.h"
#include "src/formats/JSONDeserializer.h"
#include "src/formats/KeychainItem.h"
#include "src/screens/LoginViewController.h"
#include "src/messages/SendMessageViewController.h"
#include "tests/support/ExternalPeer.h"
#include "tests/support/RefusedPort.h"
#include "tests/support/Sandbox.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace messages_test {

using quillan::foundation::Array;
using quillan::foundation::Data;
using quillan::foundation::Dictionary;
using quillan::foundation::Value;

// The form server of tests/support, with or without a key (Base64) to decrypt values with.
class FormServer {
public:
    // An empty key leaves out --key altogether, so such a server has nothing to decrypt with.
    explicit FormServer(const std::string& keyBase64 = "")
        : peer_(keyBase64.empty()
                    ? std::vector<std::string>{quillan::test::python3Path(), quillan::test::supportFile("form_server.py")}
                    : std::vector<std::string>{quillan::test::python3Path(),
                                               quillan::test::supportFile("form_server.py"), "--key", keyBase64}) {}
    // url() and count() depend on the port, so a test asserts this before it uses either.
    bool started() const { return peer_.started() && peer_.port() > 0; }
    // The query is part of the argument, so a test can choose the reply, as with
    // "/messages?status=404".
    std::string url(const std::string& pathAndQuery = "/messages") const {
        return "http://127.0.0.1:" + std::to_string(peer_.port()) + pathAndQuery;
    }
    // The next form received, as the server reports it.
    Dictionary nextForm(double timeout = 20) {
        // One line is one JSON report, and reading it uses it up.
        std::string line = peer_.readLine(timeout);
        auto parsed = quillan::formats::JSONExtensions::dictionaryWithJSONData(Data(line.begin(), line.end()));
        // A line that does not parse is recorded as a failure, but the method goes on and returns
        // an empty dictionary, since ASSERT_TRUE cannot be used in a function that returns a
        // value.
        EXPECT_TRUE(parsed) << "no form report: " << line;
        return parsed.value_or(Dictionary{});
    }
    // Posts received so far.
    int count() const {
        // Asks the server itself, so a form that was posted but not yet read counts too. Without a
        // 200 reply the result is -1, which cannot pass for the 0 of a test that expects no post.
        httplib::Client client("127.0.0.1", peer_.port());
        auto reply = client.Get("/count");
        return reply && reply->status == 200 ? std::atoi(reply->body.c_str()) : -1;
    }

private:
    // Mutable, so that the const methods above can call the peer freely.
    mutable quillan::test::PeerProcess peer_;
};

class MessageTest : public ::testing::Test {
protected:
    void SetUp() override {
        using namespace quillan;
        core::GlobalVariables::resetForTesting();
        core::TarselLocation::resetSharedInstanceForTesting();
        location::LocationManager::resetSimulation();
        // An empty keychain in memory, so that a key stored by one test is not found by the next.
        security::Keychain::setShared(security::Keychain::inMemory());
        resetUi();
        // Has to come after resetUi(), which resets the device. Tests expect this very text as
        // device_id.
        ui::Device::currentDevice().setUniqueIdentifier("0123456789abcdef0123456789abcdef01234567");
        // The indicator pictures of the bundle: 20 × 22 and 16 × 24 points.
        writePicture("paperclip.png", 20, 22);
        writePicture("location.png", 16, 24);
        // The address for tests that start no server of their own. The summary test expects it
        // word for word.
        configure("http://127.0.0.1:9/messages");
    }
    void TearDown() override {
        using namespace quillan;
        // Lets go from the inside out, screen, navigation controller and window, before the
        // application they were shown in is reset.
        screen.reset();
        navigation.reset();
        window.reset();
        resetUi();
        // The condition is never true, so this turns the main loop for the short timeout. Work
        // still queued by the test can run before the shared objects are taken away below.
        foundation::RunLoop::main().runUntil([] { return false; }, 0.01);
        security::Keychain::setShared(nullptr);
        core::TarselLocation::resetSharedInstanceForTesting();
        location::LocationManager::resetSimulation();
        core::GlobalVariables::resetForTesting();
    }
    // Clearing the alert records matters to lastAlert(), which would otherwise find an alert of an
    // earlier test. The image cache goes too, as each test writes its own pictures.
    static void resetUi() {
        using namespace quillan;
        ui::Application::sharedApplication().reset();
        ui::Device::currentDevice().reset();
        ui::AlertView::clearRecords();
        ui::View::clearCommittedAnimations();
        ui::Image::clearNamedImageCache();
    }

    // A failed ASSERT_TRUE leaves only this helper, so SetUp() goes on after it.
    void writePicture(const std::string& name, int width, int height) {
        auto png = quillan::ui::Image::filled(width, height, 90, 90, 90)->pngRepresentation();
        ASSERT_TRUE(png);
        ASSERT_TRUE(quillan::foundation::FileManager::defaultManager().createFileAtPath(root + "/bundle/" + name, *png));
    }

    // The configuration: a feed module first, the message module second (module index 1).
    void configure(const std::string& messageURL) {
        Dictionary feed{{"fields", Dictionary{{"name", "News"}, {"type", "rss"}, {"url", "http://127.0.0.1:9/feed"}}}};
        Dictionary message{{"fields", Dictionary{{"name", "Contact"}, {"type", "message"}, {"url", messageURL}}}};
        // The key is a number here, while the screen gives it out as the text "4021".
        Dictionary plist{{"application", Dictionary{{"pk", 4021}, {"display_name", "Harbour Notes"}}},
                         {"modules", Array{Value(feed), Value(message)}}};
        ASSERT_TRUE(quillan::foundation::PropertyList::writeFile(Value(plist), root + "/bundle/global.plist"));
        // Drops both the copy and the loaded values, so that the next reader starts from the file
        // just written. Without this a second call within one test could go unnoticed.
        std::filesystem::remove(quillan::core::GlobalVariables::copyPath());
        quillan::core::GlobalVariables::resetForTesting();
    }

    // The login's way of storing the message key.
    static void storeKeyText(const std::string& text) {
        // Uses the login screen's own identifier and account, so that the message screen finds the
        // item. The text is stored unchecked, which lets tests store keys that do not decode.
        quillan::formats::KeychainItem item(quillan::screens::kMessageKeyKeychainIdentifier);
        item.setObject(Value(std::string(quillan::screens::kMessageKeyKeychainAccount)), quillan::security::kSecAttrAccount);
        item.setObject(Value(text), quillan::security::kSecValueData);
    }

    // A screen of the given class in a navigation controller, shown in a window.
    template <class Screen = quillan::messages::SendMessageViewController>
    std::shared_ptr<Screen> show(bool encrypt = false, bool withLocation = false) {
        using namespace quillan;
        // Screen must be constructible from two strings and derive from MessageViewController,
        // since the fixture keeps it in screen for submit().
        auto made = std::make_shared<Screen>("", "");
        // The settings are made before the window shows the screen. Another call in the same test
        // replaces window, navigation and screen, so a loop gets a new screen for each case.
        made->setUseEncryption(encrypt);
        made->setIncludeLocation(withLocation);
        made->setModuleIndex(1);
        window = std::make_shared<ui::Window>(ui::Rect(0, 0, 320, 480));
        navigation = ui::NavigationController::create(made);
        window->setRootViewController(navigation);
        window->makeKeyAndVisible();
        screen = made;
        return made;
    }

    // Types the text and taps Submit, then waits for the outcome.
    void submit(const std::string& text) {
        auto s = screen;
        s->textView()->typeText(text);
        s->submitButton()->tap();
        // The tap only starts the sending. If the screen is not sending, the wait ends at once. A
        // timeout fails the test but returns only from submit(), so the lines after the call still
        // run.
        ASSERT_TRUE(quillan::foundation::RunLoop::main().runUntil([&] { return !s->isSending(); }, 30));
    }

    static std::shared_ptr<quillan::ui::AlertView> lastAlert() { return quillan::ui::AlertView::lastShownAlert(); }

    // Declared first because root is initialised from it. It is also destroyed last, after the
    // screen and its window.
    quillan::test::Sandbox sandbox{"quillan-messages"};
    std::string root = sandbox.root();
    std::shared_ptr<quillan::ui::Window> window;
    std::shared_ptr<quillan::ui::NavigationController> navigation;
    std::shared_ptr<quillan::messages::MessageViewController> screen;
};

} // namespace messages_test
