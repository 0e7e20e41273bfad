// A module page that appends to its own file run after run, in a home whose Documents earlier runs
// left near the pages' quota: each run writes only what fits, the page is told why the rest is
// refused, and the file keeps what it held; the content store, one of the app's own places, saves
// each run's feed all the same, the pages past their quota or not.
#include "app_fixture.h"

#include <atomic>
#include <sqlite3.h>

namespace app_test {
namespace {

// The entries the content store holds; -1 when it cannot be read.
long long storedEntryCount(const std::string& home) {
    sqlite3* db = nullptr;
    long long count = -1;
    if (sqlite3_open_v2((home + "/Documents/PlexaDataModel.sqlite").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) ==
        SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT count(*) FROM ZENTRY", -1, &statement, nullptr) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW)
            count = sqlite3_column_int64(statement, 0);
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return count;
}

// Appends 1 MB at a time until a write fails, then says how many went and why the last did not. Not
// more at once: the thread sanitizer's build takes most of the page's second an entry to hand 2 MB
// to the bridge.
constexpr const char* kAppendingPage = R"PAGE(<html><head><title>Log</title><script>
var WebBridge = { queue: { ready: true } };
var chunk = 'x'.repeat(1000000), appended = 0;
function append() { WebBridge.queue.ready = false; window.location = 'gap://File.write/log.txt/' + chunk + '/true'; }
navigator.fileMgr = {
  writer_oncomplete: function (name, bytes) { appended++; append(); },
  writer_onerror: function (name, bytes, reason) {
    document.getElementById('status').textContent = 'appended ' + appended + ', then ' + bytes + ': ' + reason;
  }
};
window.onload = append;
</script></head><body><p id=status>started</p></body></html>)PAGE";

TEST_F(AppTest, APageAppendingRunAfterRunKeepsToThePagesQuota) {
    std::atomic<int> items = 3; // the server's threads read it
    quillan::test::LoopbackHTTPServer feeds([&](const quillan::test::HTTPServerRequest&) {
        return quillan::test::HTTPServerReply::ok(rssFeed(items.load())).with("Content-Type", "application/rss+xml");
    });
    writeModules(Array{Dictionary{{"fields", Dictionary{{"name", "Log"}, {"type", "html"}, {"icon", "x.png"}}}},
                       feedModule("News", feeds.url("/news.xml"))});
    std::filesystem::create_directories(bundle_ + "/webbridge_www/Log");
    writeBundleFile("webbridge_www/Log/index.html", kAppendingPage);
    // What earlier runs' pages left: 97,000,000 bytes (a hole, which counts as written) in a folder,
    // 2,998,528 bytes short of the quota as whole blocks of 4 KiB count: room for two appends. (Few:
    // a page that appends for long takes more than its share of the main thread in the thread
    // sanitizer's build, and is stopped for that first.)
    const std::string documents = home_ + "/Documents";
    std::filesystem::create_directories(documents + "/earlier");
    std::ofstream(documents + "/earlier/notes.bin").close();
    std::filesystem::resize_file(documents + "/earlier/notes.bin", 97'000'000);

    const std::string reason = "the pages' files in Documents would pass their 100 MB quota (they count ";
    for (int run_ = 1; run_ <= 3; ++run_) {
        SCOPED_TRACE("run " + std::to_string(run_));
        items = 2 + run_;
        // Another run's page left 5 MB more: the pages are past their quota from now on.
        if (run_ == 2) {
            std::ofstream(documents + "/earlier/more.bin").close();
            std::filesystem::resize_file(documents + "/earlier/more.bin", 5'000'000);
        }
        auto result = run({"--online", "--wait", "30"});
        ASSERT_EQ(result.status, 0) << result.out << result.err;
        const std::string appended = run_ == 1 ? "appended 2" : "appended 0";
        EXPECT_TRUE(contains(result.out, "text: " + appended + ", then -1: " + reason)) << result.out;
        EXPECT_TRUE(contains(logFileText(), "Refused to write log.txt: " + reason));
        EXPECT_EQ(std::filesystem::file_size(documents + "/log.txt"), 2u * 1'000'000u);
        EXPECT_EQ(std::filesystem::file_size(documents + "/earlier/notes.bin"), 97'000'000u);
        // The app's own place saved this run's feed, with the pages at their quota.
        EXPECT_TRUE(contains(result.out, "Item " + std::to_string(items.load()))) << result.out;
        EXPECT_EQ(storedEntryCount(home_), items.load());
    }
}

} // namespace
} // namespace app_test
