#include "src/core/GlobalVariables.h"

#include "tests/core/sandbox.h"

#include "platform/foundation/Log.h"

#include <fstream>

using namespace quillan;
using core::GlobalVariables;
using foundation::Array;
using foundation::Dictionary;
using foundation::Value;

namespace {

class GlobalVariablesTest : public core_test::SandboxTest {};

Dictionary seed() {
    return Dictionary{{"tarsel_host", "http://127.0.0.1:1"},
                      {"application", Dictionary{{"pk", 42}}},
                      {"modules", Array{Value(Dictionary{{"fields", Dictionary{{"name", "News"}}}})}}};
}

TEST_F(GlobalVariablesTest, FirstRunSeedsTheCopyLaterRunsUseIt) {
    writeSeed(seed());
    EXPECT_EQ(GlobalVariables::getPlist(), seed());
    EXPECT_TRUE(GlobalVariables::vars()->isLoaded());
    EXPECT_EQ(foundation::UserDefaults::standardUserDefaults()->stringForKey(core::kGlobalPlistDefaultsKey),
              "Documents/configuration/global.plist");
    EXPECT_EQ(std::filesystem::status(copyPath()).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(foundation::PropertyList::readFile(copyPath()), Value(seed()));

    // Second run: the stored copy is used, not the (changed) seed.
    writeSeed(Dictionary{{"tarsel_host", "changed"}});
    GlobalVariables::resetForTesting();
    EXPECT_EQ(GlobalVariables::getPlist(), seed());

    // The copy was deleted: the seed is copied again.
    std::filesystem::remove(copyPath());
    GlobalVariables::resetForTesting();
    EXPECT_EQ(GlobalVariables::getPlist(), (Dictionary{{"tarsel_host", "changed"}}));
}

TEST_F(GlobalVariablesTest, WithoutAWritableCopyTheSeedIsReadAndNeverReplaced) {
    writeSeed(seed());
    // A file where the configuration folder should be: the copy cannot be made.
    std::filesystem::create_directories(home_ + "/Documents");
    std::ofstream(home_ + "/Documents/configuration") << "x";
    EXPECT_EQ(GlobalVariables::getPlist(), seed());
    EXPECT_TRUE(foundation::UserDefaults::standardUserDefaults()->objectForKey(core::kGlobalPlistDefaultsKey).isNull());
    EXPECT_FALSE(GlobalVariables::vars()->persistWithNewDictionary(Dictionary{{"a", 1}}));
    EXPECT_EQ(GlobalVariables::getPlist(), seed());
}

TEST_F(GlobalVariablesTest, AnOldStyleSeedIsReadAsWell) {
    std::ofstream(bundle_ + "/global.plist") << "// an older app's configuration\n"
                                                "{ tarsel_host = \"http://127.0.0.1:1\"; modules = ( { fields = { name = News; }; } ); }";
    EXPECT_TRUE(GlobalVariables::vars()->isLoaded());
    EXPECT_EQ(GlobalVariables::textForKeyPath("tarsel_host"), "http://127.0.0.1:1");
    EXPECT_EQ(GlobalVariables::textForKeyPath("modules.0.fields.name"), "News");
}

TEST_F(GlobalVariablesTest, NothingToLoadIsReportedWithoutACrash) {
    foundation::LogCapture log;
    EXPECT_TRUE(GlobalVariables::getPlist().empty());
    EXPECT_FALSE(GlobalVariables::vars()->isLoaded());
    EXPECT_TRUE(log.contains(core::kGlobalVariablesInitError));
}

TEST_F(GlobalVariablesTest, PersistWritesThenSwaps) {
    writeSeed(seed());
    auto vars = GlobalVariables::vars();
    EXPECT_FALSE(vars->persistWithNewDictionary(std::nullopt));
    Dictionary smaller{{"tarsel_host", "h"}};
    EXPECT_TRUE(vars->persistWithNewDictionary(smaller));
    EXPECT_EQ(GlobalVariables::getPlist(), smaller);
    EXPECT_EQ(foundation::PropertyList::readFile(copyPath()), Value(smaller));
}

TEST_F(GlobalVariablesTest, TypedReadersTakeNumbersOrTextAndAbsentReadsEmpty) {
    writeSeed(Dictionary{
        {"configuration", Dictionary{{"login", "true"},
                                     {"encryption", true},
                                     {"share_email", "0"},
                                     {"max_stories", "25"},
                                     {"header_bg_red", 127.5},
                                     {"header_bg_green", "12.25"},
                                     {"ad_type", "mirabel"}}},
        {"build", Dictionary{{"pk", 7}}},
        {"modules", Array{Value(Dictionary{{"fields", Dictionary{{"name", "News"}}}})}},
    });
    struct Case {
        const char* path;
        bool b;
        long long i;
        double f;
        std::optional<std::string> text;
    } cases[] = {
        {"configuration.login", true, 0, 0.0, "true"},
        {"configuration.encryption", true, 1, 1.0, "1"},
        {"configuration.share_email", false, 0, 0.0, "0"},
        {"configuration.max_stories", true, 25, 25.0, "25"},
        {"configuration.header_bg_red", true, 127, 127.5, "127.5"},
        {"configuration.header_bg_green", true, 12, 12.25, "12.25"},
        {"configuration.ad_type", false, 0, 0.0, "mirabel"},
        {"build.pk", true, 7, 7.0, "7"},
        {"modules.0.fields.name", false, 0, 0.0, "News"},
        {"configuration.absent", false, 0, 0.0, std::nullopt},
        {"modules.3.fields.name", false, 0, 0.0, std::nullopt},
        {"build.pk.deeper", false, 0, 0.0, std::nullopt},
        {"configuration", false, 0, 0.0, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(GlobalVariables::boolForKeyPath(c.path), c.b) << c.path;
        EXPECT_EQ(GlobalVariables::integerForKeyPath(c.path), c.i) << c.path;
        EXPECT_DOUBLE_EQ(GlobalVariables::floatForKeyPath(c.path), c.f) << c.path;
        EXPECT_EQ(GlobalVariables::textForKeyPath(c.path), c.text) << c.path;
    }
}

// ---- Where the writable copy is found ------------------------------------------------------------

// A home as an older version left it: the copy made and its absolute path stored.
class ConfigurationCopy : public GlobalVariablesTest {
protected:
    void SetUp() override {
        GlobalVariablesTest::SetUp();
        writeSeed(seed());
        ASSERT_EQ(GlobalVariables::getPlist(), seed());
        auto defaults = foundation::UserDefaults::standardUserDefaults();
        defaults->setObject(Value(copyPath()), core::kGlobalPlistDefaultsKey);
        ASSERT_TRUE(defaults->synchronize());
        ASSERT_TRUE(foundation::PropertyList::writeFile(Value(Dictionary{{"tarsel_host", "home A"}}), copyPath()));
    }
    // The next launch, in `home`.
    void relaunchIn(const std::string& home) {
        home_ = home;
        foundation::setHomeDirectory(home);
        foundation::UserDefaults::resetStandardUserDefaults();
        GlobalVariables::resetForTesting();
    }
    std::string storedPath() const {
        return foundation::UserDefaults::standardUserDefaults()->stringForKey(core::kGlobalPlistDefaultsKey);
    }
    static std::string text(const std::string& path) {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

TEST_F(ConfigurationCopy, AStoredAbsolutePathIsReadOnceAndReplaced) {
    foundation::LogCapture log;
    relaunchIn(home_);
    EXPECT_EQ(GlobalVariables::textForKeyPath("tarsel_host"), "home A");
    EXPECT_EQ(storedPath(), "Documents/configuration/global.plist");
    EXPECT_TRUE(log.contains("## the path is going to be " + copyPath())) << log.text();
}

TEST_F(ConfigurationCopy, AMovedHomeReadsItsOwnCopy) {
    const std::string moved = root_ + "/moved";
    std::filesystem::rename(home_, moved);
    relaunchIn(moved);
    EXPECT_EQ(GlobalVariables::textForKeyPath("tarsel_host"), "home A");
    EXPECT_EQ(storedPath(), "Documents/configuration/global.plist");
}

TEST_F(ConfigurationCopy, ACopiedHomeNeverWritesTheOriginal) {
    const std::string original = home_;
    const std::string copied = root_ + "/copied";
    std::filesystem::copy(original, copied, std::filesystem::copy_options::recursive);
    relaunchIn(copied);
    EXPECT_EQ(GlobalVariables::textForKeyPath("tarsel_host"), "home A");
    ASSERT_TRUE(GlobalVariables::vars()->persistWithNewDictionary(Dictionary{{"tarsel_host", "home B"}}));
    EXPECT_EQ(foundation::PropertyList::readFile(copied + "/Documents/configuration/global.plist"),
              Value(Dictionary{{"tarsel_host", "home B"}}));
    EXPECT_EQ(foundation::PropertyList::readFile(original + "/Documents/configuration/global.plist"),
              Value(Dictionary{{"tarsel_host", "home A"}}));
}

TEST_F(ConfigurationCopy, ACorruptCopyIsMovedAsideAndSeededAgain) {
    std::ofstream(copyPath(), std::ios::trunc) << "<plist><dict><key>broken";
    foundation::LogCapture log;
    relaunchIn(home_);
    EXPECT_TRUE(GlobalVariables::vars()->isLoaded());
    EXPECT_EQ(GlobalVariables::getPlist(), seed());
    EXPECT_EQ(text(copyPath() + ".corrupt"), "<plist><dict><key>broken");
    EXPECT_EQ(foundation::PropertyList::readFile(copyPath()), Value(seed()));
    EXPECT_TRUE(log.contains(copyPath() + " is not a readable dictionary: moved it to " + copyPath() + ".corrupt"))
        << log.text();
    EXPECT_FALSE(log.contains(core::kGlobalVariablesInitError));
}

TEST_F(ConfigurationCopy, TheCopyAndTheDefaultsAreReadableByTheUserAlone) {
    const auto privateFile = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;
    ASSERT_TRUE(GlobalVariables::vars()->persistWithNewDictionary(Dictionary{{"tarsel_host", "update"}}));
    EXPECT_EQ(std::filesystem::status(copyPath()).permissions() & std::filesystem::perms::all, privateFile);
    const std::string defaults = home_ + "/Library/Preferences/quillan.plist";
    EXPECT_EQ(std::filesystem::status(defaults).permissions() & std::filesystem::perms::all, privateFile);

    // Files an older version left readable to all are made private when read.
    std::filesystem::permissions(copyPath(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                                 std::filesystem::perms::group_read | std::filesystem::perms::others_read);
    std::filesystem::permissions(defaults, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                               std::filesystem::perms::group_read | std::filesystem::perms::others_read);
    relaunchIn(home_);
    EXPECT_EQ(GlobalVariables::textForKeyPath("tarsel_host"), "update");
    EXPECT_EQ(std::filesystem::status(copyPath()).permissions() & std::filesystem::perms::all, privateFile);
    EXPECT_EQ(std::filesystem::status(defaults).permissions() & std::filesystem::perms::all, privateFile);
}

} // namespace
