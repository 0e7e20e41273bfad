// What a page keeps in the app's memory through the bridge's commands is bounded however often it
// asks: prepared sounds and sounds on their way, a movie's listeners, the overlay's pending stops,
// tab bar items, and the screens presented for it. Past a bound a command keeps nothing more, and
// says why.
#include "platform/contacts/AddressBook.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/ui/UI.h"
#include "src/bridge/ContactsCommand.h"
#include "src/bridge/MediaCommands.h"
#include "src/bridge/NotificationCommands.h"
#include "src/bridge/UIControls.h"
#include "src/bridge/WebBridgeDelegate.h"
#include "src/formats/JavaScript.h"
#include "tests/bridge/test_shell.h"
#include "tests/support/Sandbox.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

using namespace quillan;
using foundation::Dictionary;
using foundation::Value;

namespace {

class PageStores : public ::testing::Test {
protected:
    void SetUp() override {
        ui::Application::sharedApplication().reset();
        shell = std::make_shared<test::TestShell>();
        ui::Application::sharedApplication().setDelegate(shell);
        contacts::AddressBook::setStoreLocation(contacts::AddressBook::kInMemoryStore);
        foundation::FileManager::defaultManager().createDirectoryAtPath(foundation::documentsDirectory(), true);
        bridgeObject = std::make_shared<bridge::WebBridgeDelegate>();
        bridgeObject->setModuleName("Guide");
        web = std::make_shared<ui::WebView>(ui::Rect{0, 0, 320, 480});
    }
    void TearDown() override {
        contacts::AddressBook::setStoreLocation("");
        ui::Application::sharedApplication().setDelegate(nullptr);
        ui::Application::sharedApplication().reset();
    }
    std::string lastScript() const {
        return web->evaluatedScripts().empty() ? "" : web->evaluatedScripts().back();
    }

    test::Sandbox sandbox{"quillan-page-stores"};
    std::shared_ptr<test::TestShell> shell;
    std::shared_ptr<bridge::WebBridgeDelegate> bridgeObject;
    std::shared_ptr<ui::WebView> web;
};

} // namespace

TEST_F(PageStores, SoundsPreparedAndOnTheirWayAreBounded) {
    using bridge::Sound;
    auto sound = std::make_shared<Sound>(web, bridgeObject);
    for (std::size_t i = 0; i < Sound::kMaximumSounds + 10; ++i)
        sound->prepare({"documents://s" + std::to_string(i), "ok", "err"}, {});
    EXPECT_EQ(sound->soundCache().size(), Sound::kMaximumSounds);
    EXPECT_EQ(lastScript(), "(err)(\"documents://s" + std::to_string(Sound::kMaximumSounds + 9) +
                                "\",\"no more than 64 sounds are kept prepared for the pages\");");
    // One prepared already is prepared again.
    sound->prepare({"documents://s1", "ok", "err"}, {});
    EXPECT_EQ(sound->soundCache().size(), Sound::kMaximumSounds);
    // A name or a callback past its length.
    auto fresh = std::make_shared<Sound>(web, bridgeObject);
    fresh->prepare({"documents://" + std::string(Sound::kMaximumNameBytes, 'n'), "ok", "err"}, {});
    EXPECT_TRUE(fresh->soundCache().empty());
    EXPECT_TRUE(lastScript().starts_with("(err)(\"documents://nnnn")) << lastScript().substr(0, 100);
    const std::string tooLong = "a sound's name of 4,108 bytes is longer than the 4,096 a page's sound may have";
    EXPECT_TRUE(lastScript().ends_with("\",\"" + formats::escapeJavaScriptString(tooLong) + "\");"))
        << lastScript().substr(lastScript().size() - 120);
    fresh->prepare({"documents://a", "ok", std::string(5000, 'e')}, {});
    EXPECT_TRUE(fresh->soundCache().empty());
    // Sounds from the Internet: so many on their way at once (nobody answers at port 9 of this
    // machine, and nothing is heard of it before the main loop turns).
    for (int i = 0; i < 3; ++i)
        fresh->prepare({"http://127.0.0.1:9/" + std::to_string(i) + ".wav", "ok", "err"}, {});
    EXPECT_EQ(fresh->downloadsInFlight(), Sound::kMaximumDownloads);
    EXPECT_EQ(lastScript(),
              "(err)(\"http://127.0.0.1:9/2.wav\",\"no more than 2 sounds from the Internet are fetched at once\");");
    EXPECT_EQ(fresh->soundCache().size(), Sound::kMaximumDownloads);

    // A movie played again and again listens to the audio route once, and to the end of the one
    // movie it plays.
    std::ofstream(sandbox.bundle() + "/intro.mov") << "movie";
    foundation::resetBundleCaches();
    ui::AudioSession::sharedInstance().reset();
    auto movie = std::make_shared<bridge::Movie>(web, bridgeObject);
    const std::size_t observers = foundation::NotificationCenter::defaultCenter().observerCount();
    for (int i = 0; i < 100; ++i) movie->play({"intro.mov"}, {});
    ASSERT_TRUE(movie->theMovie());
    EXPECT_EQ(foundation::NotificationCenter::defaultCenter().observerCount(), observers + 1);
    foundation::LogCapture log;
    ui::AudioSession::sharedInstance().changeRoute();
    const std::string text = log.text();
    std::size_t heard = 0;
    for (auto at = text.find("Movie: audio prop Listener"); at != std::string::npos;
         at = text.find("Movie: audio prop Listener", at + 1))
        ++heard;
    EXPECT_EQ(heard, 1u);
    ui::AudioSession::sharedInstance().reset();
}

TEST_F(PageStores, TheOverlaysStopsTabBarItemsAndScreensAreBounded) {
    // A page asking the overlay to stop again and again before its minimum time sets one stop.
    auto notification = std::make_shared<bridge::Notification>(web, bridgeObject);
    notification->loadingStart({}, Dictionary{{"minDuration", Value("60")}, {"duration", Value("3000")}});
    for (int i = 0; i < 1000; ++i) notification->loadingStop({}, {});
    EXPECT_EQ(notification->pendingStopCount(), 2u);

    foundation::LogCapture log;
    auto controls = std::make_shared<bridge::UIControls>(web, bridgeObject);
    for (std::size_t i = 0; i < bridge::UIControls::kMaximumTabBarItems + 5; ++i)
        controls->createTabBarItem({"item" + std::to_string(i), "Title", "", "0"}, {});
    EXPECT_EQ(controls->tabBarItems().size(), bridge::UIControls::kMaximumTabBarItems);
    EXPECT_TRUE(log.contains("the tab bar item item16 is not made: the bar keeps 16 items at most")) << log.text();
    controls->createTabBarItem({"item3", "Again", "", "0"}, {});
    EXPECT_EQ(controls->tabBarItems().at("item3")->title(), "Again");

    // One screen at a time for a page, however often it asks.
    auto contactsCommand = std::make_shared<bridge::Contacts>(web, bridgeObject);
    contactsCommand->newContact({"Ada"}, {});
    const auto id = std::to_string(contactsCommand->addressBook()->copyArrayOfAllPeople().front()->recordID());
    for (int i = 0; i < 100; ++i) contactsCommand->displayContact({id}, {});
    auto shown = shell->tabs->modalViewController();
    ASSERT_TRUE(shown);
    EXPECT_FALSE(shown->modalViewController()) << "a screen was shown over the page's screen";
    EXPECT_TRUE(log.contains("A contact screen is not shown: another screen is shown already")) << log.text();
    shell->tabs->dismissModalViewControllerAnimated(false);
    contactsCommand->chooseContact({"picked"}, {});
    EXPECT_NE(shell->tabs->modalViewController(), shown);
    EXPECT_TRUE(shell->tabs->modalViewController());
}
