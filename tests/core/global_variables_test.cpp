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
    EXPECT_EQ(foundation::UserDefaults::standardUserDefaults()->stringForKey(core::kGlobalPlistDefaultsKey), copyPath());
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

} // namespace
