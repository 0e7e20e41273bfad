// Runs of the program that share one home at once, as the README allows: each shows what it
// loaded, and the content store they share ends up holding one copy of each feed.
#include "app_fixture.h"

#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace app_test {
namespace {

// One number the store file answers (a single-value query); -1 when it cannot be read.
long long storeCount(const std::string& home, const std::string& query) {
    sqlite3* db = nullptr;
    long long value = -1;
    if (sqlite3_open_v2((home + "/Documents/PlexaDataModel.sqlite").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) ==
        SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, query.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW)
            value = sqlite3_column_int64(statement, 0);
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return value;
}

// Two first runs of one home started together, on the demo's feeds (real photos): the server
// answers each feed only once both runs have asked for it (or after ten seconds), so that both
// parse the same items and save them at the same moment, the one meeting the rows the other has
// just stored. Whole-app runs and runs of the album alone take turns.
TEST_F(AppTest, TwoFirstRunsOfOneHomeAtOnceEachShowWhatTheyLoaded) {
    std::mutex mutex;
    std::condition_variable asked;
    std::map<std::string, int> askers;
    std::set<std::string> together; // the feeds the runs print
    std::string base;
    quillan::test::LoopbackHTTPServer server([&](const quillan::test::HTTPServerRequest& r) {
        const std::string path = r.target.substr(0, r.target.find('?'));
        if (path == "/feeds/news.xml" || path == "/feeds/photos.xml") {
            std::unique_lock lock(mutex);
            ++askers[r.target];
            asked.notify_all();
            if (together.count(r.target))
                asked.wait_for(lock, std::chrono::seconds(10), [&] { return askers[r.target] >= 2; });
            return quillan::test::HTTPServerReply::ok(withDemoBase(sourceFile("demo" + path).value_or(""), base))
                .with("Content-Type", "application/rss+xml");
        }
        if (path.rfind("/feeds/images/", 0) == 0)
            return quillan::test::HTTPServerReply::ok(sourceFile("demo" + path).value_or("")).with("Content-Type", "image/jpeg");
        return quillan::test::HTTPServerReply::status_(404, "Not Found");
    });
    base = server.url("");

    const std::vector<std::string> photos = {"Sunrise over the breakwater", "The blue boat", "Nets drying",
                                             "Harbour lights"};
    const std::vector<std::string> news = {"Ferry timetable changes from Monday", "Fish & chips stall wins regional prize",
                                           "Lighthouse open for visits at the weekend", "Harbour podcast: episode 12"};
    std::string album = "Tab 2: Photos (album)\n";
    for (const auto& title : photos) album += "  - " + title + "\n";

    constexpr int kRounds = 4;
    for (int round = 0; round < kRounds; ++round) {
        const bool wholeApp = round % 2 == 0;
        SCOPED_TRACE(std::string("round ") + std::to_string(round) + (wholeApp ? ", whole app" : ", --tab 2"));
        // The round's own addresses: a fresh home is seeded from the bundle.
        const std::string query = "?round=" + std::to_string(round);
        writeModules(Array{feedModule("News", server.url("/feeds/news.xml" + query)),
                           feedModule("Photos", server.url("/feeds/photos.xml" + query), "album")});
        {
            std::lock_guard lock(mutex);
            together = {"/feeds/photos.xml" + query};
            if (wholeApp) together.insert("/feeds/news.xml" + query);
        }
        const std::string home = root_ + "/home-" + std::to_string(round);
        std::vector<std::string> arguments = {"--online", "--wait", "30"};
        if (!wholeApp) arguments.insert(arguments.end(), {"--tab", "2"});
        std::vector<std::future<quillan::test::ProcessResult>> runs;
        for (int i = 0; i < 2; ++i)
            runs.push_back(std::async(std::launch::async, [&] { return run(arguments, true, 120, home); }));
        for (auto& pending : runs) {
            const auto result = pending.get();
            EXPECT_EQ(result.status, 0) << result.out << result.err;
            EXPECT_TRUE(contains(result.out, album)) << result.out;
            EXPECT_FALSE(contains(result.out, "(no photos)")) << result.out;
            EXPECT_FALSE(contains(result.out, "(no entries)")) << result.out;
            for (const auto& title : news) {
                if (wholeApp) {
                    EXPECT_TRUE(contains(result.out, title + " | ")) << result.out;
                }
            }
        }
        {
            std::lock_guard lock(mutex);
            EXPECT_EQ(askers["/feeds/photos.xml" + query], 2) << "each run asked for the album's feed once";
        }
        // One copy of each feed (a run of the album alone may have saved the first tab's too, before
        // it left it) with its four items, and one record of each saved picture (the two runs saved
        // each).
        EXPECT_EQ(storeCount(home, "SELECT count(*) FROM ZFEED WHERE ZKEY = 'Photos'"), 1);
        const long long newsFeeds = storeCount(home, "SELECT count(*) FROM ZFEED WHERE ZKEY = 'News'");
        EXPECT_TRUE(wholeApp ? newsFeeds == 1 : newsFeeds == 0 || newsFeeds == 1) << newsFeeds;
        EXPECT_EQ(storeCount(home, "SELECT count(*) FROM ZFEED WHERE (SELECT count(*) FROM ZENTRY WHERE ZENTRY.ZFEED = "
                                   "ZFEED.Z_PK) != 4"),
                  0);
        EXPECT_EQ(storeCount(home, "SELECT count(*) FROM ZENTRY WHERE ZFEED IS NULL"), 0);
        EXPECT_EQ(storeCount(home, "SELECT count(*) FROM ZIMAGEREFERENCE"),
                  storeCount(home, "SELECT count(*) FROM ZENTRY WHERE ZTHUMBNAILIMAGE IS NOT NULL") +
                      storeCount(home, "SELECT count(*) FROM ZENTRY WHERE ZFULLSIZEDIMAGE IS NOT NULL"));
        EXPECT_GE(storeCount(home, "SELECT count(*) FROM ZENTRY WHERE ZTHUMBNAILIMAGE IS NOT NULL"), 4);
    }
}

// The community module with its consumer secret, which the keychain keeps.
Value communityModule() {
    return Dictionary{{"fields", Dictionary{{"name", "Community"},
                                            {"type", "ning"},
                                            {"url", "harbour"},
                                            {"settings", Dictionary{{"fields", Dictionary{{"key", "ckey"},
                                                                                          {"secret", "csecret"}}}}}}}};
}

// Two runs of one fresh home at once under two keychain keys. The first (another key) finds no
// keychain as it launches and writes one only later, when the app-manager server's update brings
// it a secret; the server holds that answer until the second run (the user's key) has logged in
// to the community and ended. The first run then leaves the keychain the login made as it is and
// says so, and the user's next run is still logged in. Before, the first run sealed its own
// keychain over it: the next run was logged out, and could not open the keychain with its key.
TEST_F(AppTest, ARunThatFoundNoKeychainLeavesTheOneAnotherRunMadeMeanwhile) {
    quillan::test::PeerProcess community({quillan::test::python3Path(), quillan::test::supportFile("community_peer.py"),
                                          "ckey", "csecret", "ada@example.com", "pw"});
    ASSERT_TRUE(community.started());
    const std::string communityBase = "ning_api_base=http://127.0.0.1:" + std::to_string(community.port());
    std::mutex mutex;
    std::condition_variable changed;
    bool updateAsked = false, loggedIn = false;
    std::string update;
    quillan::test::LoopbackHTTPServer server([&](const quillan::test::HTTPServerRequest& request) {
        if (request.target.rfind("/app_manager/edit_app/plexa/update_app_config/", 0) != 0)
            return quillan::test::HTTPServerReply::ok(rssFeed(1));
        std::unique_lock lock(mutex);
        updateAsked = true;
        changed.notify_all();
        changed.wait_for(lock, std::chrono::seconds(90), [&] { return loggedIn; });
        return quillan::test::HTTPServerReply::ok(update);
    });
    // The first run's bundle holds no secret; the update adds one (a relay password) to the
    // community module the user's bundle has.
    const Dictionary configuration{{"configuration", Dictionary{{"ad_type", ""}, {"ad_tag", ""}}},
                                   {"tarsel_host", server.url("")}};
    Dictionary first = configuration, updated = configuration, users = configuration;
    first.set("modules", Array{feedModule("News", server.url("/news.xml"))});
    updated.set("modules",
                Array{communityModule(),
                      Dictionary{{"fields", Dictionary{{"name", "Mail"}, {"type", "message"}, {"url", "desk@example.org"},
                                                       {"settings", Dictionary{{"fields", Dictionary{{"method", "email"},
                                                                                                     {"server", "127.0.0.1"},
                                                                                                     {"username", "reader@example.org"},
                                                                                                     {"password", "relay-pass"}}}}}}}}});
    users.set("modules", Array{communityModule()});
    users.set("tarsel_host", "http://127.0.0.1:9");
    update = quillan::foundation::stringFromData(
        *quillan::foundation::PropertyList::write(Value(updated), quillan::foundation::PropertyListFormat::XML));
    writeConfiguration(first);
    const std::string usersBundle = root_ + "/users-bundle";
    std::filesystem::create_directories(usersBundle);
    ASSERT_TRUE(quillan::foundation::PropertyList::writeFile(Value(users), usersBundle + "/global.plist"));

    const std::string otherKey = root_ + "/config-other", usersKey = root_ + "/config-user";
    // A run with its own configuration folder (so its own key) and, when given, its own bundle.
    auto withKey = [&](const std::string& folder, const std::vector<std::string>& extra, const std::string& bundle = {}) {
        std::vector<std::string> argv = commandLine(extra);
        if (!bundle.empty()) *(std::find(argv.begin(), argv.end(), std::string("--bundle")) + 1) = bundle;
        argv.insert(argv.begin(), {"env", "XDG_CONFIG_HOME=" + folder});
        return quillan::test::runProcess(argv, {}, 150);
    };
    auto other = std::async(std::launch::async, [&] { return withKey(otherKey, {"--online", "--wait", "120"}); });
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(120), [&] { return updateAsked; }));
    }
    const auto login = withKey(usersKey, {"--online", "--wait", "30", "--setting", communityBase, "--tab", "1",
                                          "--login", "ada@example.com:pw"},
                               usersBundle);
    {
        std::lock_guard lock(mutex);
        loggedIn = true;
        changed.notify_all();
    }
    EXPECT_EQ(login.status, 0) << login.out << login.err;
    EXPECT_TRUE(contains(login.out, "  logged in: Logout\n")) << login.out;
    EXPECT_FALSE(contains(login.err, "quillan: the keychain")) << login.err;

    const std::string keychain = home_ + "/Library/keychain.plist";
    const auto result = other.get();
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_TRUE(contains(result.out, "installed (later launches start with it)")) << result.out;
    EXPECT_TRUE(contains(result.err, "quillan: the keychain " + keychain + " was written by another run while this "
                                     "one ran, and cannot be opened with the key " + otherKey +
                                     "/quillan/keychain.key"))
        << result.err;

    // The user's next run: the keychain opens with the login in it.
    const auto next = withKey(usersKey, {"--online", "--wait", "30", "--setting", communityBase, "--tab", "1"}, usersBundle);
    EXPECT_EQ(next.status, 0) << next.out << next.err;
    EXPECT_TRUE(contains(next.out, "  logged in: Logout\n")) << next.out;
    EXPECT_FALSE(contains(next.err, "quillan: the keychain")) << next.err;
}

} // namespace
} // namespace app_test
