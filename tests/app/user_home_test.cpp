// Without HOME (and without --home or QUILLAN_HOME) the app's home is in the user's own folder, as
// the system's user database gives it, never in a shared place another user could make it in
// first; with no home there either, the run is refused in one line that names the fix, before
// anything is written. The user database is played by a library preloaded into the program, so no
// real user's home is ever touched.
#include "tests/app/app_fixture.h"

#include <cstdlib>

namespace app_test {
namespace {

using quillan::test::HTTPServerReply;
using quillan::test::HTTPServerRequest;
using quillan::test::LoopbackHTTPServer;

class UserHomeTest : public AppTest {
protected:
    // The run's command line without --home, in an environment without HOME (or with `home`), whose
    // user database gives the user `userHome` (no entry when nothing).
    std::vector<std::string> withoutHome(const std::optional<std::string>& userHome, const std::vector<std::string>& extra,
                                         const std::optional<std::string>& home = {}) const {
        const char* sanitizer = std::getenv("ASAN_OPTIONS");
        std::vector<std::string> argv = {"/usr/bin/env", "-u", "HOME", "-u", "QUILLAN_HOME", "-u", "XDG_CONFIG_HOME", "-u",
                                         "QUILLAN_KEYCHAIN_KEY", "-u", "QUILLAN_TEST_USER_HOME",
                                         "LD_PRELOAD=" QUILLAN_USER_DATABASE_LIBRARY,
                                         // The preloaded library comes first, ahead of the address
                                         // sanitizer's runtime, which would otherwise refuse to start.
                                         std::string("ASAN_OPTIONS=") + (sanitizer ? sanitizer : "") +
                                             ":verify_asan_link_order=0"};
        if (userHome) argv.push_back("QUILLAN_TEST_USER_HOME=" + *userHome);
        if (home) argv.push_back("HOME=" + *home);
        auto line = commandLine(extra);
        const auto given = std::find(line.begin(), line.end(), "--home");
        if (given != line.end()) line.erase(given, given + 2);
        argv.insert(argv.end(), line.begin(), line.end());
        return argv;
    }
};

// The user's home from the user database holds the sandbox and the keychain's key: the run goes as
// it would with HOME set to it.
TEST_F(UserHomeTest, WithoutHOMETheUserDatabaseGivesTheHome) {
    LoopbackHTTPServer server([](const HTTPServerRequest&) { return HTTPServerReply::ok(rssFeed(3)); });
    const Dictionary mail{{"method", "email"},         {"server", "127.0.0.1"},      {"port", "9"},
                          {"username", "reader@example.org"}, {"password", "relay-pass"}};
    writeModules(Array{feedModule("News", server.url("/news.xml")),
                       Value(Dictionary{{"fields", Dictionary{{"name", "Mail"},
                                                              {"type", "message"},
                                                              {"url", "desk@example.org"},
                                                              {"settings", Dictionary{{"fields", mail}}}}}})});
    const std::string user = root_ + "/user";
    std::filesystem::create_directories(user);

    const auto result = quillan::test::runProcess(withoutHome(user, {"--online"}), {}, 120);
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_TRUE(contains(result.out, "Tab 1: News")) << result.out;
    EXPECT_TRUE(std::filesystem::is_regular_file(user + "/.quillan/Library/Logs/quillan.log"));
    EXPECT_TRUE(std::filesystem::is_regular_file(user + "/.quillan/Library/configuration/global.plist"));
    // The relay's password went to the keychain, sealed with a key in the user's configuration folder.
    EXPECT_TRUE(std::filesystem::is_regular_file(user + "/.quillan/Library/keychain.plist"));
    EXPECT_TRUE(std::filesystem::is_regular_file(user + "/.config/quillan/keychain.key"));
    EXPECT_FALSE(std::filesystem::exists(home_));
}

TEST_F(UserHomeTest, WithNoHomeAnywhereTheRunIsRefusedBeforeAnythingIsWritten) {
    LoopbackHTTPServer server([](const HTTPServerRequest&) { return HTTPServerReply::ok(rssFeed(3)); });
    writeModules(Array{feedModule("News", server.url("/news.xml"))});
    const std::string given = root_ + "/given";
    const struct {
        const char* name;
        std::optional<std::string> userHome;
        std::optional<std::string> home;
        std::vector<std::string> extra;
        int status;
    } cases[] = {
        {"no HOME, no entry", std::nullopt, std::nullopt, {}, 1},
        {"an empty HOME, no entry", std::nullopt, "", {}, 1},
        {"no HOME, an entry with no home", "", std::nullopt, {}, 1},
        {"no HOME, an entry whose home is no absolute path", "user", std::nullopt, {}, 1},
        // A home given needs none of the user's.
        {"no HOME, no entry, --home", std::nullopt, std::nullopt, {"--home", given}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = quillan::test::runProcess(withoutHome(c.userHome, c.extra, c.home), {}, 120);
        EXPECT_EQ(result.status, c.status) << result.out << result.err;
        if (c.status != 1) continue;
        EXPECT_EQ(result.out, "");
        EXPECT_TRUE(contains(result.err, "quillan: there is no home for the app: HOME is not set, and the user database "
                                         "names no home for user "))
            << result.err;
        EXPECT_TRUE(contains(result.err, "; set HOME, or give --home DIR or QUILLAN_HOME\n")) << result.err;
        EXPECT_EQ(lineCount(result.err), 1) << result.err;
    }
    EXPECT_TRUE(std::filesystem::is_regular_file(given + "/Library/Logs/quillan.log"));
    EXPECT_FALSE(std::filesystem::exists(home_));
}

} // namespace
} // namespace app_test
