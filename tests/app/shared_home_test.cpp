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

} // namespace
} // namespace app_test
