// The command line as a new user meets it: a home run with one bundle and then another, loads that
// fail and say so, rows that do something other than open an entry, the message form driven by
// --type and --tap, a location tab without a position, one tab printed alone, a content store
// and a defaults file that cannot be used.
#include "tests/app/app_fixture.h"

#include "platform/foundation/FileManager.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace app_test {
namespace {

// ---- The configuration the run uses ---------------------------------------------------------

TEST_F(AppTest, ALaterBundleIsTheOneTheRunUsesAndChecksItsArgumentsAgainst) {
    quillan::test::LoopbackHTTPServer server(
        [](const quillan::test::HTTPServerRequest&) { return quillan::test::HTTPServerReply::ok(rssFeed(1)); });
    writeModules(Array{feedModule("One", server.url("/1.xml")), feedModule("Two", server.url("/2.xml"))});
    auto first = run({"--online", "--wait", "20"});
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_TRUE(contains(first.out, "Tab 2: Two (feed list)")) << first.out;

    // Another bundle for the same home: its one tab is what the run shows and checks.
    writeModules(Array{feedModule("Only", server.url("/only.xml"))});
    auto refused = run({"--online", "--wait", "20", "--tab", "2"});
    EXPECT_EQ(refused.status, 2) << refused.err;
    EXPECT_TRUE(contains(refused.err, "--tab 2 is past the last of the 1 tabs")) << refused.err;
    auto second = run({"--online", "--wait", "20"});
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_TRUE(contains(second.out, "Tab 1: Only (feed list)")) << second.out;
    EXPECT_FALSE(contains(second.out, "Tab 2:")) << second.out;
    EXPECT_TRUE(contains(logFileText(), "seeding the copy again")) << logFileText();
}

// The app-manager server answers the update with a configuration the app cannot run with (no
// "modules", or an empty list): the run keeps the configuration it has, says the update was
// refused and why, and the next run works; once the server answers one it can run with, that one
// is kept and the run after shows it.
TEST_F(AppTest, AnUpdateTheAppCannotRunWithIsRefusedAndTheNextRunStillWorks) {
    std::mutex mutex;
    std::condition_variable asked;
    bool updateAsked = false;
    std::string update;
    quillan::test::LoopbackHTTPServer server([&](const quillan::test::HTTPServerRequest& request) {
        std::unique_lock lock(mutex);
        if (request.target.rfind("/app_manager/edit_app/plexa/update_app_config/", 0) == 0) {
            updateAsked = true;
            asked.notify_all();
            return quillan::test::HTTPServerReply::ok(update);
        }
        // The feed comes once the update has gone out, so the run sees the update's end.
        asked.wait_for(lock, std::chrono::seconds(30), [&] { return updateAsked; });
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return quillan::test::HTTPServerReply::ok(rssFeed(1));
    });
    auto configuration = [&](const Value& modules) {
        Dictionary root{{"configuration", Dictionary{{"ad_type", ""}, {"ad_tag", ""}}}, {"tarsel_host", server.url("")}};
        if (!modules.isNull()) root.set("modules", modules);
        return root;
    };
    auto answer = [&](const Dictionary& root) {
        std::lock_guard lock(mutex);
        update = quillan::foundation::stringFromData(
            *quillan::foundation::PropertyList::write(Value(root), quillan::foundation::PropertyListFormat::XML));
        updateAsked = false;
    };
    const Dictionary bundled = configuration(Array{feedModule("News", server.url("/news.xml"))});
    const std::string copy = home_ + "/Library/configuration/global.plist";
    const struct {
        const char* what;
        Value modules;
        std::string why;
    } cases[] = {
        {"an empty list", Array{}, "the configuration's \"modules\" is an empty list, so there is no tab to show"},
        {"no modules", Value(), "the configuration has no \"modules\", so there is no tab to show"},
        {"1,001 modules", Array(1001, feedModule("News", server.url("/news.xml"))),
         "the configuration's \"modules\" lists 1001 modules, more than the 1000 an app may have"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(home_);
        writeConfiguration(bundled);
        answer(configuration(c.modules));
        auto refused = run({"--online", "--wait", "20"});
        EXPECT_EQ(refused.status, 0) << refused.err;
        EXPECT_TRUE(contains(refused.out, "Tab 1: News (feed list)")) << refused.out;
        EXPECT_TRUE(contains(refused.err, "quillan: the configuration update was refused: " + c.why +
                                              "; the configuration read from " + copy + " is kept\n"))
            << refused.err;
        EXPECT_TRUE(contains(logFileText(), "Configuration update refused: " + c.why)) << logFileText();
        EXPECT_EQ(quillan::foundation::PropertyList::readFile(copy), Value(bundled));

        auto next = run({"--online", "--wait", "20"});
        EXPECT_EQ(next.status, 0) << next.err;
        EXPECT_TRUE(contains(next.out, "Tab 1: News (feed list)")) << next.out;
        EXPECT_EQ(quillan::foundation::PropertyList::readFile(copy), Value(bundled));
    }
    // Mended: the server's configuration is kept, and the run after shows its tabs.
    const Dictionary mended =
        configuration(Array{feedModule("News", server.url("/news.xml")), feedModule("Sport", server.url("/sport.xml"))});
    answer(mended);
    auto installing = run({"--online", "--wait", "20"});
    EXPECT_EQ(installing.status, 0) << installing.err;
    EXPECT_FALSE(contains(installing.err, "refused")) << installing.err;
    EXPECT_EQ(quillan::foundation::PropertyList::readFile(copy), Value(mended));
    auto after = run({"--online", "--wait", "20"});
    EXPECT_EQ(after.status, 0) << after.err;
    EXPECT_TRUE(contains(after.out, "Tab 2: Sport (feed list)")) << after.out;
}

// An update of 130,000 empty modules (130 KB as a binary list that refers to one empty dictionary
// again and again): kept, it would make every later run make a screen and a tab of each. It is
// refused as one of 1,001 is, the run and the next ones shown as before, and refusing it costs a
// run little: what reading a list of its size may take.
TEST_F(AppTest, AnUpdateOfManyThousandModulesIsRefusedCheaply) {
    std::mutex mutex;
    quillan::foundation::Data update;
    quillan::test::LoopbackHTTPServer server([&](const quillan::test::HTTPServerRequest& request) {
        if (request.target.rfind("/app_manager/edit_app/plexa/update_app_config/", 0) == 0) {
            std::lock_guard lock(mutex);
            return quillan::test::HTTPServerReply::ok(std::string(update.begin(), update.end()));
        }
        return quillan::test::HTTPServerReply::ok(rssFeed(1));
    });
    const Dictionary bundled{{"configuration", Dictionary{{"ad_type", ""}, {"ad_tag", ""}}},
                             {"tarsel_host", server.url("")},
                             {"modules", Array{feedModule("News", server.url("/news.xml"))}}};
    writeConfiguration(bundled);
    auto answer = [&](const Dictionary& root) {
        auto bytes = quillan::foundation::PropertyList::write(Value(root), quillan::foundation::PropertyListFormat::Binary);
        ASSERT_TRUE(bytes);
        std::lock_guard lock(mutex);
        update = *bytes;
    };
    // The same configuration as an update: what a run takes that installs one.
    answer(bundled);
    auto baseline = run({"--online", "--wait", "20", "--tab", "1"});
    const long small = baseline.peakResident;
    ASSERT_EQ(baseline.status, 0) << baseline.err;
    ASSERT_GT(small, 0);

    // As python3's plistlib writes it: one empty dictionary, referred to 130,000 times.
    auto list = quillan::test::runProcess(
        {quillan::test::python3Path(), "-c",
         "import plistlib, sys\nd = {}\n"
         "sys.stdout.buffer.write(plistlib.dumps({'configuration': {'ad_type': '', 'ad_tag': ''}, 'tarsel_host': '" +
             server.url("") + "', 'modules': [d] * 130000}, fmt=plistlib.FMT_BINARY))\n"});
    ASSERT_EQ(list.status, 0) << list.err;
    EXPECT_LT(list.out.size(), 140000u);
    {
        std::lock_guard lock(mutex);
        update = quillan::foundation::dataFromString(list.out);
    }
    const std::string copy = home_ + "/Library/configuration/global.plist";
    for (const char* which : {"the run it comes to", "the next run"}) {
        SCOPED_TRACE(which);
        auto refused = run({"--online", "--wait", "20", "--tab", "1"});
        const long peak = refused.peakResident;
        EXPECT_EQ(refused.status, 0) << refused.err;
        EXPECT_TRUE(contains(refused.out, "Tab 1: News (feed list)")) << refused.out;
        EXPECT_TRUE(contains(refused.err, "quillan: the configuration update was refused: the configuration's "
                                          "\"modules\" lists 130000 modules, more than the 1000 an app may have; the "
                                          "configuration read from " + copy + " is kept\n"))
            << refused.err;
        EXPECT_EQ(quillan::foundation::PropertyList::readFile(copy), Value(bundled));
        // A run that took it made 130,000 tabs in 449 MB.
        EXPECT_TRUE(peak < small + kRefusalAllowance || quillan::test::underThreadSanitizer())
            << peak << " resident at its peak, against " << small << " with an update of one module";
    }
}

// An update that lets a feed keep a million stories, from a server whose feed lists fresh stories at
// every fetch: kept, the feed's store grew by all it was given, run after run (135,000 rows and
// 670 MB after a few runs of 100,000 stories each). It is refused as a count of modules past its
// bound is, and every run shows the stories the bundle's bound keeps.
TEST_F(AppTest, AnUpdateOfAMillionStoriesLeavesTheFeedItsBound) {
    constexpr int kKept = 100, kFresh = 150;
    std::mutex mutex;
    int fetches = 0;
    std::string update;
    quillan::test::LoopbackHTTPServer server([&](const quillan::test::HTTPServerRequest& request) {
        std::lock_guard lock(mutex);
        if (request.target.rfind("/app_manager/edit_app/plexa/update_app_config/", 0) == 0)
            return quillan::test::HTTPServerReply::ok(update);
        const std::string fetch = std::to_string(++fetches);
        std::string feed = "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>Fresh</title>";
        for (int i = 1; i <= kFresh; ++i) {
            const std::string id = fetch + "." + std::to_string(i);
            feed += "<item><title>Story " + id + "</title><guid>s" + id + "</guid></item>";
        }
        return quillan::test::HTTPServerReply::ok(feed + "</channel></rss>");
    });
    Dictionary bundled{{"configuration", Dictionary{{"ad_type", ""}, {"ad_tag", ""}, {"max_stories", kKept}}},
                       {"tarsel_host", server.url("")},
                       {"modules", Array{feedModule("Fresh", server.url("/fresh.xml"))}}};
    writeConfiguration(bundled);
    Dictionary million = bundled;
    million.set("configuration", Dictionary{{"ad_type", ""}, {"ad_tag", ""}, {"max_stories", 1000000}});
    {
        std::lock_guard lock(mutex);
        update = quillan::foundation::stringFromData(
            *quillan::foundation::PropertyList::write(Value(million), quillan::foundation::PropertyListFormat::XML));
    }
    for (int runs = 1; runs <= 3; ++runs) {
        SCOPED_TRACE("run " + std::to_string(runs));
        auto result = run({"--online", "--wait", "20", "--tab", "1"});
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_TRUE(contains(result.err, "quillan: the configuration update was refused: the configuration's "
                                         "\"max_stories\" is 1000000, more than the 5000 stories a feed may keep"))
            << result.err;
        std::size_t rows = 0;
        for (auto at = result.out.find("\n  - Story "); at != std::string::npos; at = result.out.find("\n  - Story ", at + 1))
            ++rows;
        EXPECT_EQ(rows, static_cast<std::size_t>(kKept)) << result.out.substr(0, 2000);
    }
}

// A home whose copy an older version filled with an update of no modules: the run is refused, and
// says the way out (the copy read, and that without it the next run starts from the bundle's).
TEST_F(AppTest, ACopyTheAppCannotRunWithIsNamedWithTheWayOut) {
    writeModules(Array{feedModule("One", "http://127.0.0.1:9/1.xml")});
    ASSERT_EQ(run({"--wait", "5"}).status, 4); // nobody serves the feed
    const std::string copy = home_ + "/Library/configuration/global.plist";
    auto stored = quillan::foundation::PropertyList::readFile(copy);
    ASSERT_TRUE(stored && stored->isDictionary());
    Dictionary locked = *stored->dictionary();
    locked.set("modules", Array{});
    ASSERT_TRUE(quillan::foundation::PropertyList::writeFile(Value(locked), copy));
    auto refused = run({"--wait", "5"});
    EXPECT_EQ(refused.status, 1) << refused.err;
    EXPECT_EQ(refused.err, "quillan: the configuration's \"modules\" is an empty list, so there is no tab to show (read "
                           "from " + copy + ", the home's copy of the configuration: without it the next run starts "
                           "again from the bundle's global.plist)\n");
    std::filesystem::remove(copy);
    auto next = run({"--wait", "5"});
    EXPECT_EQ(next.status, 4) << next.err;
    EXPECT_TRUE(contains(next.out, "Tab 1: One (feed list)")) << next.out;
}

// A home whose copy holds the server's last update: a run refused, in any way and with any bundle,
// leaves every file of it as it was (the copy, the settings, the log).
TEST_F(AppTest, ARefusedRunLeavesTheHomeAsItWas) {
    writeModules(Array{feedModule("One", "http://127.0.0.1:9/1.xml"), feedModule("Two", "http://127.0.0.1:9/2.xml")});
    ASSERT_EQ(run({"--wait", "5", "--setting", "kept=before"}).status, 4); // nobody serves the feeds
    // What the app-manager server last sent: three tabs.
    const std::string copy = home_ + "/Library/configuration/global.plist";
    auto update = quillan::foundation::PropertyList::readFile(copy);
    ASSERT_TRUE(update && update->isDictionary());
    Dictionary updated = *update->dictionary();
    updated.set("modules", Array{feedModule("One", "http://127.0.0.1:9/1.xml"), feedModule("Two", "http://127.0.0.1:9/2.xml"),
                                 feedModule("Three", "http://127.0.0.1:9/3.xml")});
    ASSERT_TRUE(quillan::foundation::PropertyList::writeFile(Value(updated), copy));

    // Other bundles: one of a single tab, one without a configuration, one with no modules.
    const std::string other = root_ + "/other", bare = root_ + "/bare", empty = root_ + "/no-modules";
    for (const auto& folder : {other, bare, empty}) std::filesystem::create_directories(folder);
    ASSERT_TRUE(quillan::foundation::PropertyList::writeFile(
        Value(Dictionary{{"modules", Array{feedModule("Only", "http://127.0.0.1:9/only.xml")}}}), other + "/global.plist"));
    ASSERT_TRUE(quillan::foundation::PropertyList::writeFile(Value(Dictionary{{"modules", Array{}}}), empty + "/global.plist"));

    const auto before = quillan::test::filesUnder(home_);
    struct Refused {
        const char* what;
        std::vector<std::string> arguments; // after --home
        int status;
    } runs[] = {
        {"help", {"--bundle", other, "--help"}, 0},
        {"an unknown option", {"--bundle", other, "--setting", "kept=after", "--frobnicate"}, 2},
        {"a tab past another bundle's last", {"--bundle", other, "--setting", "kept=after", "--tab", "3"}, 2},
        {"an action another bundle rules out", {"--bundle", other, "--tab", "1", "--link", "page.html"}, 2},
        {"a tab past the last of the server's", {"--bundle", bundle_, "--setting", "kept=after", "--tab", "4"}, 2},
        {"no bundle folder", {"--bundle", root_ + "/missing"}, 1},
        {"a bundle without global.plist", {"--bundle", bare}, 1},
        {"a bundle with no modules", {"--bundle", empty, "--setting", "kept=after"}, 1},
    };
    for (const auto& refused : runs) {
        SCOPED_TRACE(refused.what);
        std::vector<std::string> argv = {QUILLAN_BINARY, "--home", home_};
        argv.insert(argv.end(), refused.arguments.begin(), refused.arguments.end());
        auto result = quillan::test::runProcess(argv, {}, 120);
        EXPECT_EQ(result.status, refused.status) << result.err;
        EXPECT_TRUE(quillan::test::filesUnder(home_) == before) << "the refused run changed the home";
    }
    // The next run that goes ahead uses the server's update.
    auto next = run({"--wait", "5"});
    EXPECT_TRUE(contains(next.out, "Tab 3: Three (feed list)")) << next.out;
}

// A settings file as an older version or a crash left it: runs refused for their arguments or
// their bundle leave every file of the home with its bytes, name and mode; the next run that goes
// on moves a damaged file aside (in place of an older one) and takes a file others may read for
// the user alone.
TEST_F(AppTest, ARefusedRunLeavesADamagedOrReadableSettingsFileAsItWas) {
    writeModules(Array{feedModule("One", "http://127.0.0.1:9/1.xml")});
    const std::string preferences = home_ + "/Library/Preferences", file = preferences + "/quillan.plist";
    const std::string noModules = root_ + "/no-modules";
    std::filesystem::create_directories(noModules);
    ASSERT_TRUE(quillan::foundation::PropertyList::writeFile(Value(Dictionary{{"modules", Array{}}}),
                                                             noModules + "/global.plist"));
    struct Home {
        const char* what;
        std::function<void()> make;
        std::function<void()> repaired;
    } homes[] = {
        {"a damaged settings file beside an older .corrupt",
         [&] {
             std::ofstream(file) << "<plist><dict><key>cut";
             std::ofstream(file + ".corrupt") << "an older one";
         },
         [&] {
             std::ifstream aside(file + ".corrupt");
             EXPECT_EQ(std::string(std::istreambuf_iterator<char>(aside), {}), "<plist><dict><key>cut");
             auto stored = quillan::foundation::PropertyList::readFile(file);
             ASSERT_TRUE(stored && stored->isDictionary());
             EXPECT_EQ((*stored)["banzo_ad_server"].stringValue(), "http://127.0.0.1:9");
         }},
        {"a settings file others may read",
         [&] {
             ASSERT_TRUE(quillan::foundation::FileManager::defaultManager().writeAtomically(
                 file, *quillan::foundation::PropertyList::write(Value(Dictionary{{"kept", Value("yes")}}),
                                                                 quillan::foundation::PropertyListFormat::Binary),
                 nullptr, 0644));
         },
         [&] {
             EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
                       std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
             auto stored = quillan::foundation::PropertyList::readFile(file);
             ASSERT_TRUE(stored && stored->isDictionary());
             EXPECT_EQ((*stored)["kept"].stringValue(), "yes");
         }},
    };
    for (const auto& home : homes) {
        SCOPED_TRACE(home.what);
        std::filesystem::remove_all(home_);
        std::filesystem::create_directories(preferences);
        home.make();
        const auto before = quillan::test::entriesWithModesUnder(home_);
        struct Refused {
            const char* what;
            std::vector<std::string> arguments;
            bool withBundle;
            int status;
        } runs[] = {
            {"a tab past the last", {"--tab", "99"}, true, 2},
            {"an unknown option", {"--frobnicate"}, true, 2},
            {"a bundle with no modules", {"--bundle", noModules, "--home", home_, "--setting", "x=y"}, false, 1},
        };
        for (const auto& refused : runs) {
            SCOPED_TRACE(refused.what);
            auto result = run(refused.arguments, refused.withBundle);
            EXPECT_EQ(result.status, refused.status) << result.err;
            EXPECT_EQ(quillan::test::entriesWithModesUnder(home_), before) << "the refused run changed the home";
        }
        // Nobody serves the feed: the run goes on, and fails its one load.
        auto next = run({"--wait", "5"});
        EXPECT_EQ(next.status, 4) << next.err;
        home.repaired();
    }
}

// Another process holding an exclusive lock on the file at `path` (made when missing) until it goes.
std::unique_ptr<quillan::test::PeerProcess> holdLock(const std::string& path) {
    return std::make_unique<quillan::test::PeerProcess>(std::vector<std::string>{quillan::test::python3Path(), "-c",
                                                                                 "import fcntl, sys, time\n"
                                                                                 "f = open(sys.argv[1], 'a')\n"
                                                                                 "fcntl.flock(f, fcntl.LOCK_EX)\n"
                                                                                 "print('held', flush=True)\n"
                                                                                 "time.sleep(300)\n",
                                                                                 path});
}

// Another process holds the settings' lock (a run stopped while it saves), or a link stands at the
// lock's name: a run given settings says they could not be saved, within a bounded time, and goes
// no further (no configuration copy, no log); nothing is made where the link points.
TEST_F(AppTest, SettingsThatCannotBeLockedEndTheRunAtOnce) {
    writeModules(Array{feedModule("One", "http://127.0.0.1:9/1.xml")});
    const std::string preferences = home_ + "/Library/Preferences", lock = preferences + "/quillan.plist.lock";
    const std::string outside = root_ + "/outside";
    struct Case {
        const char* what;
        std::function<std::unique_ptr<quillan::test::PeerProcess>()> make;
        std::string why;
    } cases[] = {
        {"held by another process",
         [&] {
             auto holder = holdLock(lock);
             EXPECT_TRUE(holder->started());
             return holder;
         },
         "another process has held its lock " + lock + " for 5 seconds"},
        {"a link at its name",
         [&] {
             std::filesystem::create_symlink(outside + "/planted.lock", lock);
             return std::unique_ptr<quillan::test::PeerProcess>();
         },
         lock + " is a symbolic link, which is not followed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& folder : {home_, outside}) std::filesystem::remove_all(folder);
        std::filesystem::create_directories(preferences);
        std::filesystem::create_directories(outside);
        auto holder = c.make();
        const auto before = quillan::test::entriesWithModesUnder(home_);
        const auto start = std::chrono::steady_clock::now();
        auto result = run({"--wait", "5"}, true, 90);
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ(result.status, 1) << result.err;
        EXPECT_EQ(result.err, "quillan: the settings could not be saved: The defaults file " + preferences +
                                  "/quillan.plist cannot be locked for saving: " + c.why + "\n");
        EXPECT_LT(took, 60.0) << "the run waited on";
        EXPECT_EQ(quillan::test::entriesWithModesUnder(home_), before);
        EXPECT_TRUE(std::filesystem::is_empty(outside));
    }
}

// A run given no settings whose saves cannot have the settings' lock (another process holds it)
// goes on, and says on standard error, not only in the log, that what it changed was not saved.
TEST_F(AppTest, ARunWithoutSettingsSaysItsChangesWereNotSavedWhenTheLockIsHeld) {
    quillan::test::LoopbackHTTPServer server(
        [](const quillan::test::HTTPServerRequest&) { return quillan::test::HTTPServerReply::ok(rssFeed(1)); });
    writeModules(Array{feedModule("One", server.url("/1.xml"))});
    // The servers' addresses (this machine's) are saved by a first run, for the next to read.
    ASSERT_EQ(run({"--online", "--wait", "20"}).status, 0);
    const std::string lock = home_ + "/Library/Preferences/quillan.plist.lock";
    auto holder = holdLock(lock);
    ASSERT_TRUE(holder->started());
    auto result = quillan::test::runProcess({QUILLAN_BINARY, "--bundle", bundle_, "--home", home_, "--online", "--wait", "20"},
                                            {}, 120);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(contains(result.out, "Tab 1: One (feed list)")) << result.out;
    // Said once, for the last save tried: the first waited 5 seconds, the later ones not at all.
    EXPECT_TRUE(contains(result.err, "quillan: the settings this run changed were not saved: The defaults file " + home_ +
                                         "/Library/Preferences/quillan.plist cannot be locked for saving: another "
                                         "process still holds its lock " + lock +
                                         ", as it did through an earlier save's wait of 5 seconds\n"))
        << result.err;
    EXPECT_TRUE(contains(logFileText(), "cannot be locked for saving")) << logFileText();
}

// Two runs in one home: the first reads the settings, the second runs whole while the first waits
// for its feed, then the first ends. Each keeps the setting it was given, and the first does not
// write back what it read as if it were still so.
TEST_F(AppTest, RunsSharingAHomeKeepEachOthersSettings) {
    std::mutex mutex;
    std::condition_variable changed;
    bool holding = false, held = false, released = false;
    quillan::test::LoopbackHTTPServer server([&](const quillan::test::HTTPServerRequest&) {
        std::unique_lock lock(mutex);
        if (holding && !held) {
            held = true;
            changed.notify_all();
            changed.wait_for(lock, std::chrono::seconds(120), [&] { return released; });
        }
        return quillan::test::HTTPServerReply::ok(rssFeed(1));
    });
    writeModules(Array{feedModule("One", server.url("/feed.xml"))});
    ASSERT_EQ(run({"--online", "--wait", "20", "--setting", "earlier=kept"}).status, 0);

    {
        std::lock_guard lock(mutex);
        holding = true;
    }
    quillan::test::ProcessResult first;
    std::thread firstRun([&] { first = run({"--online", "--wait", "60", "--setting", "first=1"}); });
    bool arrived;
    {
        std::unique_lock lock(mutex);
        arrived = changed.wait_for(lock, std::chrono::seconds(60), [&] { return held; });
    }
    auto second = run({"--online", "--wait", "20", "--setting", "second=2"});
    {
        std::lock_guard lock(mutex);
        released = true;
    }
    changed.notify_all();
    firstRun.join();
    ASSERT_TRUE(arrived) << "the first run never asked for its feed:\n" << first.err;
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(first.status, 0) << first.err;

    auto stored = quillan::foundation::PropertyList::readFile(home_ + "/Library/Preferences/quillan.plist");
    ASSERT_TRUE(stored && stored->isDictionary());
    for (const auto& [key, value] : {std::pair{"earlier", "kept"}, {"first", "1"}, {"second", "2"}})
        EXPECT_EQ((*stored)[key].stringValue(), value) << key;
    EXPECT_EQ((*stored)["global_plist"].stringValue(), "Library/configuration/global.plist");
}

TEST_F(AppTest, ATabAloneIsPrintedAlone) {
    quillan::test::LoopbackHTTPServer server(
        [](const quillan::test::HTTPServerRequest&) { return quillan::test::HTTPServerReply::ok(rssFeed(2)); });
    writeModules(Array{feedModule("One", server.url("/1.xml")), feedModule("Two", server.url("/2.xml"))});
    auto result = run({"--online", "--wait", "20", "--tab", "2"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out.find("Tab 2: Two (feed list)\n"), 0u) << result.out;
    EXPECT_FALSE(contains(result.out, "Tab 1:")) << result.out;
    EXPECT_TRUE(contains(result.out, "  - Item 1\n    link: http://127.0.0.1:9/1\n    Text of item 1\n")) << result.out;
    EXPECT_TRUE(contains(result.out, "\n  Last Updated: ")) << result.out;
}

// ---- Loads that fail ------------------------------------------------------------------------

// Each way a load can fail is a tab of its own, so that one good run stores their rows and one
// failing run shows them all.
TEST_F(AppTest, AFailedLoadSaysWhatAndWhyAndKeepsTheStoredRows) {
    std::atomic<bool> failing{false};
    const std::string page = "<!DOCTYPE html><html><body><p>Portal</p></body></html>";
    quillan::test::LoopbackHTTPServer server([&](const quillan::test::HTTPServerRequest& request) {
        if (!failing) return quillan::test::HTTPServerReply::ok(rssFeed(2));
        if (request.target == "/empty.xml") return quillan::test::HTTPServerReply::ok("");
        if (request.target == "/html.xml")
            return quillan::test::HTTPServerReply::ok(page, {{"Content-Type", "text/html"}});
        if (request.target == "/cut.xml") {
            quillan::test::HTTPServerReply cut;
            cut.raw = "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\nConnection: close\r\n\r\n<?xml version=\"1.0\"?><rss>";
            cut.closeAfter = true;
            return cut;
        }
        if (request.target == "/missing.xml")
            return quillan::test::HTTPServerReply::status_(404, "Not Found", "no such feed");
        if (request.target == "/denied.xml")
            return quillan::test::HTTPServerReply::ok(
                "<?xml version=\"1.0\"?><Error><Code>AccessDenied</Code><Message>Access Denied</Message></Error>",
                {{"Content-Type", "application/xml"}});
        return quillan::test::HTTPServerReply::ok(rssFeed(2));
    });
    struct Case {
        const char* what;
        std::string stored;  // the address of the good load
        std::string address; // the address that fails
        std::string reason;
    } cases[] = {
        {"an empty reply", server.url("/empty.xml"), server.url("/empty.xml"), "The server's reply was empty"},
        {"an HTML page", server.url("/html.xml"), server.url("/html.xml"),
         "The server's reply is not a feed (a document of <html>)"},
        {"a truncated reply", server.url("/cut.xml"), server.url("/cut.xml"), "A connection failure occurred"},
        {"a 404", server.url("/missing.xml"), server.url("/missing.xml"), "The server answered 404 Not Found"},
        {"XML that is no feed", server.url("/denied.xml"), server.url("/denied.xml"),
         "The server's reply is not a feed (a document of <Error>)"},
        {"a refused port", server.url("/moved.xml"), "http://127.0.0.1:9/news.xml", "A connection failure occurred"},
    };
    // A good load first, so that there are stored rows to keep.
    Array good, bad;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        good.push_back(feedModule("News " + std::to_string(i + 1), cases[i].stored));
        bad.push_back(feedModule("News " + std::to_string(i + 1), cases[i].address));
    }
    writeModules(good);
    auto stored = run({"--online", "--wait", "20"});
    ASSERT_EQ(stored.status, 0) << stored.out << stored.err;
    failing = true;
    writeModules(bad);
    // A load that failed updated nothing: the lists keep the time of the last update.
    auto result = run({"--online", "--wait", "20", "--setting", "RefreshTableView_LastRefresh=Last Updated: before"});
    ASSERT_EQ(result.status, 4) << result.err;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        // What the tab printed: from its heading to the next tab's (or the end).
        const std::string heading = "Tab " + std::to_string(i + 1) + ": News " + std::to_string(i + 1) + " (feed list)\n";
        const auto from = result.out.find(heading);
        ASSERT_NE(from, std::string::npos) << result.out;
        const auto to = result.out.find("\nTab ", from + heading.size());
        const std::string tab = result.out.substr(from, to == std::string::npos ? std::string::npos : to + 1 - from);
        EXPECT_TRUE(contains(tab, "  could not load \"" + c.address + "\": " + c.reason)) << tab;
        EXPECT_TRUE(contains(tab, "\n  Last Updated: before\n")) << tab;
        if (c.address == c.stored) {
            EXPECT_TRUE(contains(tab, "  - Item 2\n")) << "the stored rows stay\n" << tab;
        }
        EXPECT_FALSE(contains(tab, "(no entries)")) << tab;
    }
}

// An album whose photo 2 answers 404 and photo 3 bytes that are no image says the same of them
// in every run on one home: both counted, photo 2 named, the first in the album that failed (its
// address sorts after photo 3's). The feed comes late, after the stored album's photos have failed
// in a later run: what failed meanwhile is not asked for again, and is still said.
TEST_F(AppTest, AnAlbumSaysTheSameOfItsFailedPhotosInEveryRun) {
    std::ifstream in(std::string(QUILLAN_SOURCE_DIR) + "/demo/feeds/images/photo1.jpg", std::ios::binary);
    const std::string photo((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(photo.empty());
    quillan::test::LoopbackHTTPServer server([&](const quillan::test::HTTPServerRequest& request) {
        if (request.target == "/album.xml") {
            const std::string base = "http://" + request.header("Host");
            std::string feed = "<?xml version=\"1.0\"?><rss version=\"2.0\" xmlns:media=\"http://search.yahoo.com/mrss/\">"
                               "<channel><title>Harbour</title>";
            for (const char* name : {"quay", "lighthouse", "boats", "nets"})
                feed += std::string("<item><title>") + name + "</title><guid>" + name + "</guid><media:thumbnail url=\"" +
                        base + "/photos/" + name + ".jpg\"/></item>";
            auto reply = quillan::test::HTTPServerReply::ok(feed + "</channel></rss>", {{"Content-Type", "application/rss+xml"}});
            reply.delay = 1;
            return reply;
        }
        if (request.target == "/photos/lighthouse.jpg") return quillan::test::HTTPServerReply::status_(404, "Not Found");
        if (request.target == "/photos/boats.jpg")
            return quillan::test::HTTPServerReply::ok("a page about boats", {{"Content-Type", "image/jpeg"}});
        return quillan::test::HTTPServerReply::ok(photo, {{"Content-Type", "image/jpeg"}});
    });
    writeModules(Array{feedModule("Album", server.url("/album.xml"), "album")});
    const std::string said = "could not load \"" + server.url("/photos/lighthouse.jpg") +
                             "\": The server answered 404 Not Found (2 of the album's 4 photos could not be loaded)";
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE("run " + std::to_string(round));
        const auto result = run({"--online", "--wait", "30"});
        EXPECT_EQ(result.status, 4) << result.err;
        EXPECT_TRUE(contains(result.out, said)) << result.out;
    }
}

TEST_F(AppTest, AStoreThatCannotOpenIsSaidOnEveryTabThatUsesItAndFailsTheRun) {
    quillan::test::LoopbackHTTPServer server(
        [](const quillan::test::HTTPServerRequest&) { return quillan::test::HTTPServerReply::ok(rssFeed(2)); });
    writeModules(Array{feedModule("News", server.url("/n.xml")), feedModule("Photos", server.url("/p.xml"), "album")});
    // A folder where the store's file goes: SQLite cannot open it, and nothing may remove it.
    std::filesystem::create_directories(home_ + "/Documents/PlexaDataModel.sqlite/keep");
    auto result = run({"--online", "--wait", "20"});
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_TRUE(contains(result.err, "the content store could not be opened")) << result.err;
    for (const char* tab : {"Tab 1: News (feed list)\n  the content store could not be opened: ",
                            "Tab 2: Photos (album)\n  the content store could not be opened: "})
        EXPECT_TRUE(contains(result.out, tab)) << result.out;
    EXPECT_TRUE(std::filesystem::exists(home_ + "/Documents/PlexaDataModel.sqlite/keep"));
}

TEST_F(AppTest, ADefaultsFileThatCannotBeReadIsLeftAloneAndSaid) {
    writeModules(Array{feedModule("News", "http://127.0.0.1:9/n.xml")});
    std::filesystem::create_directories(home_ + "/Library/Preferences/quillan.plist");
    std::ofstream(home_ + "/Library/Preferences/quillan.plist/settings") << "the user's";
    auto result = run({"--wait", "5"});
    // The run goes on (its one tab's load fails: nobody serves its feed).
    EXPECT_EQ(result.status, 4) << result.err;
    EXPECT_TRUE(contains(result.err, "quillan: The defaults file ")) << result.err;
    EXPECT_TRUE(contains(result.err, "keeps its settings in memory")) << result.err;
    EXPECT_TRUE(std::filesystem::is_directory(home_ + "/Library/Preferences/quillan.plist"));
}

// ---- Rows and tabs ----------------------------------------------------------------------------

TEST_F(AppTest, AnAudioRowSaysItPlaysAndWhatATapOnItDid) {
    // The handler names its own server by its port, set before it serves.
    quillan::test::LoopbackHTTPServer server([&](const quillan::test::HTTPServerRequest& r) {
        if (r.target == "/harbour.wav") return quillan::test::HTTPServerReply::ok(waveFile(0.25), {{"Content-Type", "audio/wav"}});
        return quillan::test::HTTPServerReply::ok(
            rssFeed(1, "<enclosure url=\"" + server.url("/harbour.wav") + "\" type=\"audio/wav\" length=\"10\"/>"));
    });
    writeModules(Array{feedModule("Podcast", server.url("/p.xml"))});
    auto result = run({"--online", "--wait", "20", "--tab", "1", "--entry", "1"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(contains(result.out, "  - [audio] Item 1\n")) << result.out;
    EXPECT_TRUE(contains(result.out, "Row 1 of tab 1 played the audio " + server.url("/harbour.wav"))) << result.out;
    // The player asked for what it plays.
    const auto requests = server.receivedRequests();
    EXPECT_TRUE(std::any_of(requests.begin(), requests.end(),
                            [](const quillan::test::HTTPServerRequest& r) { return r.target == "/harbour.wav"; }));
    EXPECT_FALSE(contains(result.err, "did not open")) << result.err;
}

// A tab that loaded nothing is no tab that loaded: it says why, and the run's status says so.
TEST_F(AppTest, ALocationTabWithoutAPositionSaysItWaitsForOne) {
    writeModules(Array{feedModule("Nearby", "http://127.0.0.1:9/places.xml", "georss")});
    auto result = run({"--online", "--wait", "2"});
    EXPECT_EQ(result.status, 4) << result.err;
    EXPECT_TRUE(contains(result.out, "Tab 1: Nearby (location feed list)\n"));
    EXPECT_TRUE(contains(result.out, "\n  not loaded: it waits for the device's first position (a run gives one only "
                                     "with --location LAT,LNG)\n"))
        << result.out;
}

// ---- The message form from the command line ----------------------------------------------------

TEST_F(AppTest, TypingAndTappingSubmitPostsTheMessageForm) {
    std::mutex lock;
    std::vector<std::string> bodies;
    quillan::test::LoopbackHTTPServer server([&](const quillan::test::HTTPServerRequest& request) {
        std::lock_guard guard(lock);
        if (request.method == "POST") bodies.push_back(request.body);
        return quillan::test::HTTPServerReply::ok("ok");
    });
    Dictionary message{{"fields", Dictionary{{"name", "Contact"}, {"type", "message"}, {"url", server.url("/messages")},
                                             {"settings", Dictionary{{"fields", Dictionary{{"method", "form"}}}}}}}};
    writeConfiguration(Dictionary{{"configuration", Dictionary{{"ad_type", ""}, {"ad_tag", ""}}},
                                  {"application", Dictionary{{"pk", 4021}, {"display_name", "Harbour Notes"}}},
                                  {"tarsel_host", "http://127.0.0.1:9"},
                                  {"modules", Array{Value(message)}}});

    auto refused = run({"--online", "--wait", "10", "--tab", "1", "--tap", "Submit"});
    EXPECT_EQ(refused.status, 5) << refused.err;
    EXPECT_TRUE(contains(refused.err, "is disabled (--type a message first)")) << refused.err;

    auto result = run({"--online", "--wait", "20", "--tab", "1", "--type", "Hello harbour", "--tap", "Submit"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(contains(result.out, "Typed \"Hello harbour\" into the TextView of tab 1")) << result.out;
    EXPECT_TRUE(contains(result.out, "Tab 1 after tapping Submit (message form)")) << result.out;
    EXPECT_TRUE(contains(result.out, "  alert: send message / message was successfully sent")) << result.out;
    std::lock_guard guard(lock);
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_TRUE(contains(bodies[0], "&message=Hello%20harbour")) << bodies[0];
}

// An SMTP relay on 127.0.0.1 that takes reader@example.org's "relay-pass" over TLS alone, with a
// certificate of its own that the bundle ships as relay.pem; what it accepts goes to `out`.
std::unique_ptr<quillan::test::PeerProcess> startRelay(const std::string& bundle, const std::string& root,
                                                       const std::string& out) {
    const std::string cert = bundle + "/relay.pem", key = root + "/relay-key.pem";
    if (quillan::test::runProcess({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out",
                                   cert, "-days", "2", "-subj", "/CN=localhost", "-addext", "subjectAltName=IP:127.0.0.1"})
            .status != 0)
        return nullptr;
    std::filesystem::create_directories(out);
    return std::make_unique<quillan::test::PeerProcess>(std::vector<std::string>{
        quillan::test::python3Path(), quillan::test::supportFile("smtp_peer.py"), "--out", out, "--cert", cert, "--key",
        key, "--user", "reader@example.org", "--password", "relay-pass"});
}

// The e-mail module that sends through that relay.
Value mailModule(int relayPort) {
    const Dictionary fields{{"method", "email"},
                            {"server", "127.0.0.1"},
                            {"port", std::to_string(relayPort)},
                            {"username", "reader@example.org"},
                            {"password", "relay-pass"},
                            {"smtpTrustedCertificate", "relay.pem"}};
    return Dictionary{{"fields", Dictionary{{"name", "Mail"}, {"type", "message"}, {"url", "desk@example.org"},
                                            {"settings", Dictionary{{"fields", fields}}}}}};
}

// The e-mail tab: the message goes through a relay with a certificate of its own, which the
// bundle ships and the module names; the screen printed after the tap is the one after the send.
TEST_F(AppTest, TypingAndTappingSubmitMailsTheMessageThroughTheRelay) {
    const std::string out = root_ + "/relay";
    auto relay = startRelay(bundle_, root_, out);
    ASSERT_TRUE(relay && relay->started());
    writeConfiguration(Dictionary{{"configuration", Dictionary{{"ad_type", ""}, {"ad_tag", ""}}},
                                  {"application", Dictionary{{"pk", 4021}, {"display_name", "Harbour Notes"}}},
                                  {"tarsel_host", "http://127.0.0.1:9"},
                                  {"modules", Array{mailModule(relay->port())}}});

    auto result = run({"--online", "--wait", "30", "--tab", "1", "--type", "Hello harbour", "--tap", "Submit"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(contains(result.out, "Tab 1 after tapping Submit (e-mail form)")) << result.out;
    EXPECT_TRUE(contains(result.out, "  sending overlay hidden\n")) << result.out;
    EXPECT_TRUE(contains(result.out, "  alert: send message / message was successfully sent")) << result.out;
    // What a mail reader makes of it (the parts decoded).
    auto inspected = quillan::test::runProcess(
        {quillan::test::python3Path(), quillan::test::supportFile("smtp_peer.py"), "--inspect", out + "/msg-1.eml"});
    EXPECT_TRUE(contains(inspected.out, "Hello harbour")) << inspected.out << inspected.err;
}

// XDG_CONFIG_HOME set to a folder while it lives, as a user's other session or account has it.
class ConfigurationFolder {
public:
    explicit ConfigurationFolder(const std::string& folder) : before_(std::getenv("XDG_CONFIG_HOME")) {
        ::setenv("XDG_CONFIG_HOME", folder.c_str(), 1);
    }
    ~ConfigurationFolder() {
        if (before_) ::setenv("XDG_CONFIG_HOME", before_->c_str(), 1);
        else ::unsetenv("XDG_CONFIG_HOME");
    }

private:
    std::optional<std::string> before_;
};

// The e-mail tab (tab 1) through the relay, and the community tab (tab 2) on a community server
// that knows ada@example.com by "pw": the two tabs that keep secrets in the keychain.
class MailAndCommunity {
public:
    MailAndCommunity(const std::string& bundle, const std::string& root)
        : relay_(startRelay(bundle, root, root + "/relay")),
          community_({quillan::test::python3Path(), quillan::test::supportFile("community_peer.py"), "ckey", "csecret",
                      "ada@example.com", "pw"}) {}
    bool started() const { return relay_ && relay_->started() && community_.started(); }
    Array modules() const {
        return Array{mailModule(relay_->port()),
                     Value(Dictionary{{"fields", Dictionary{{"name", "Community"},
                                                            {"type", "ning"},
                                                            {"url", "harbour"},
                                                            {"settings", Dictionary{{"fields", Dictionary{{"key", "ckey"},
                                                                                                          {"secret", "csecret"}}}}}}}})};
    }
    // The setting that points the community tab at its server.
    std::string communityBase() const { return "ning_api_base=http://127.0.0.1:" + std::to_string(community_.port()); }

private:
    std::unique_ptr<quillan::test::PeerProcess> relay_;
    quillan::test::PeerProcess community_;
};

// The keychain in the home is sealed with a key in the user's configuration folder: a run with
// another folder cannot open it. It says so, leaves it as it is and still has the bundle's
// secrets; a run with the first folder again finds the keychain as it was. Before, the keychain
// was set aside and the bundle's secrets were gone from every later run, whatever its key.
TEST_F(AppTest, ARunWithAnotherKeychainKeyLosesNoSecret) {
    MailAndCommunity peers(bundle_, root_);
    ASSERT_TRUE(peers.started());
    writeModules(peers.modules());
    const std::string communityBase = peers.communityBase();
    const std::string first = root_ + "/config-first", second = root_ + "/config-second";
    const struct {
        const char* what;
        std::string folder;
        bool unopenable;
    } runs[] = {{"the first key", first, false}, {"another key", second, true}, {"the first key again", first, false}};
    for (const auto& r : runs) {
        SCOPED_TRACE(r.what);
        ConfigurationFolder folder(r.folder);
        auto mail = run({"--online", "--wait", "30", "--tab", "1", "--type", "Hello harbour", "--tap", "Submit"});
        EXPECT_EQ(mail.status, 0) << mail.out << mail.err;
        EXPECT_TRUE(contains(mail.out, "  alert: send message / message was successfully sent")) << mail.out;
        EXPECT_EQ(contains(mail.err, "quillan: the keychain " + home_ + "/Library/keychain.plist cannot be opened with "
                                     "the key " + r.folder + "/quillan/keychain.key"),
                  r.unopenable)
            << mail.err;
        auto login = run({"--online", "--wait", "10", "--setting", communityBase, "--tab", "2", "--login",
                          "ada@example.com:pw"});
        EXPECT_EQ(login.status, 0) << login.out << login.err;
        EXPECT_TRUE(contains(login.out, "  logged in: Logout\n")) << login.out;
    }
}

namespace {
std::string fileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
} // namespace

// The key file that sealed a home's keychain (with a login in it) spoilt: made readable to all,
// emptied, a folder put in its place. A run says which file and why, and what mends it without
// losing anything; it sends mail with the bundle's password, and leaves the keychain and the key
// file as they are, in that home and in a fresh one alike. Once the key file is mended, the login
// is there again. Before, the fresh home's mail failed ("password missing") and nothing was said,
// and the run on the home with a keychain blamed another key and advised dropping the keychain.
TEST_F(AppTest, AKeychainKeyFileThatMayNotBeUsedIsSaidAndLosesNothing) {
    MailAndCommunity peers(bundle_, root_);
    ASSERT_TRUE(peers.started());
    writeModules(peers.modules());
    const std::string communityBase = peers.communityBase();
    ConfigurationFolder folder(root_ + "/config");
    const std::string key = root_ + "/config/quillan/keychain.key", keychain = home_ + "/Library/keychain.plist";
    auto login = run({"--online", "--wait", "10", "--setting", communityBase, "--tab", "2", "--login", "ada@example.com:pw"});
    ASSERT_EQ(login.status, 0) << login.out << login.err;
    ASSERT_TRUE(contains(login.out, "  logged in: Logout\n")) << login.out;
    const std::string sealed = fileText(keychain), goodKey = fileText(key);
    ASSERT_EQ(goodKey.size(), 32u);

    namespace fs = std::filesystem;
    const std::string putBack = "; put back the key file that was there, or move this one aside and the next run makes "
                                "a new key";
    const struct {
        const char* what;
        std::function<void()> spoil;
        std::string why;
        std::string remedy;
    } cases[] = {
        {"readable by all", [&] { fs::permissions(key, fs::perms(0644)); },
         "is not a private file of this user (its mode is 0644)",
         "; make it private (chmod 600 " + key + ") and the next run uses it\n"},
        {"empty", [&] { std::ofstream(key, std::ios::trunc).close(); }, "is empty, where a 32-byte key belongs", putBack},
        {"a folder", [&] { fs::remove(key); fs::create_directory(key); }, "is a folder, not a file", putBack},
    };
    int fresh = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.spoil();
        const fs::file_status spoilt = fs::symlink_status(key);
        const std::string held = fs::is_regular_file(spoilt) ? fileText(key) : "";
        for (const std::string& home : {home_, root_ + "/fresh-" + std::to_string(++fresh)}) {
            SCOPED_TRACE(home);
            auto mail = run({"--online", "--wait", "30", "--tab", "1", "--type", "Hello harbour", "--tap", "Submit"},
                            true, 120, home);
            EXPECT_EQ(mail.status, 0) << mail.out << mail.err;
            EXPECT_TRUE(contains(mail.out, "  alert: send message / message was successfully sent")) << mail.out;
            EXPECT_TRUE(contains(mail.err, "quillan: the keychain key " + key + " " + c.why +
                                               ", so it is not used: the keychain " + home +
                                               "/Library/keychain.plist is neither read nor written, and what this "
                                               "run keeps in the keychain lasts for this run only" + c.remedy))
                << mail.err;
            EXPECT_FALSE(contains(mail.err, "cannot be opened")) << mail.err;
        }
        EXPECT_EQ(fileText(keychain), sealed);
        EXPECT_FALSE(fs::exists(root_ + "/fresh-" + std::to_string(fresh) + "/Library/keychain.plist"));
        EXPECT_EQ(fs::symlink_status(key).type(), spoilt.type());
        EXPECT_EQ(fs::symlink_status(key).permissions(), spoilt.permissions());
        if (fs::is_regular_file(spoilt)) {
            EXPECT_EQ(fileText(key), held);
        }

        // Mended: the keychain opens with its login.
        fs::remove_all(key);
        std::ofstream(key, std::ios::binary) << goodKey;
        fs::permissions(key, fs::perms::owner_read | fs::perms::owner_write);
        auto profile = run({"--online", "--wait", "10", "--setting", communityBase, "--tab", "2"});
        EXPECT_EQ(profile.status, 0) << profile.out << profile.err;
        EXPECT_TRUE(contains(profile.out, "  logged in: Logout\n")) << profile.out;
        EXPECT_FALSE(contains(profile.err, "quillan: the keychain")) << profile.err;
    }
}

} // namespace
} // namespace app_test
