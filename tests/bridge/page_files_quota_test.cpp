// The pages' quota in Documents: what counts against it, writes and new folders past it refused
// with the reason and nothing written, the figure kept as a walk would find it, and other runs of
// the same home seen in time. Files of the quota's size are made sparse: they count as written.
#include "platform/foundation/FileManager.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Text.h"
#include "platform/ui/WebView.h"
#include "src/bridge/FileCommand.h"
#include "src/bridge/PageFilesQuota.h"
#include "src/formats/JavaScript.h"
#include "tests/bridge/file_command_support.h"
#include "tests/support/Sandbox.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using namespace quillan;
using bridge::File;
using bridge::PageFilesQuota;
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kBlock = PageFilesQuota::kBlock;
constexpr std::uint64_t kQuota = PageFilesQuota::kQuota;
// The reason's start, as the page's answer quotes it.
const std::string kQuotaReason =
    formats::escapeJavaScriptString("the pages' files in Documents would pass their 100 MB quota (they count ");

void writeBytes(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// A file of `size` bytes that takes no room: a hole.
void writeHole(const fs::path& path, std::uint64_t size) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary).close();
    fs::resize_file(path, size);
}

class PagesQuota : public ::testing::Test {
protected:
    void SetUp() override {
        documents = foundation::documentsDirectory();
        fs::create_directories(documents);
        web = std::make_shared<ui::WebView>(ui::Rect{0, 0, 320, 480});
        file = std::make_shared<File>(web, std::weak_ptr<bridge::WebBridgeDelegate>());
    }
    std::string run(void (File::*call)(const File::Arguments&, const File::Options&), File::Arguments arguments) {
        return test::runFileCommand(*web, *file, call, std::move(arguments));
    }
    // What is left of the quota as a walk finds it now.
    std::uint64_t room() const { return kQuota - std::min(kQuota, PageFilesQuota::measure(documents).count); }
    // The running figure is what a walk of Documents finds.
    void expectFigureWalked() {
        EXPECT_EQ(PageFilesQuota::shared().figure(documents), PageFilesQuota::measure(documents).count);
    }

    test::Sandbox sandbox{"quillan-pages-quota"};
    std::string documents;
    std::shared_ptr<ui::WebView> web;
    std::shared_ptr<File> file;
};

} // namespace

// Each entry counts its size in whole blocks, one at least, links not followed; the app's places
// count nothing, however big; a name like a place's inside a page's folder is the page's.
TEST_F(PagesQuota, WhatCountsAgainstIt) {
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> make;
        std::uint64_t counted;
    };
    const fs::path outside = fs::path(sandbox.root()) / "outside";
    writeHole(outside / "big", 50'000'000);
    const std::vector<Case> cases = {
        {"nothing", [](const fs::path&) {}, 0},
        {"an empty file", [](const fs::path& d) { writeBytes(d / "a", ""); }, kBlock},
        {"a byte", [](const fs::path& d) { writeBytes(d / "a", "x"); }, kBlock},
        {"a block", [](const fs::path& d) { writeBytes(d / "a", std::string(kBlock, 'x')); }, kBlock},
        {"a block and a byte", [](const fs::path& d) { writeBytes(d / "a", std::string(kBlock + 1, 'x')); }, 2 * kBlock},
        {"a hole of 50,000,001 bytes", [](const fs::path& d) { writeHole(d / "a", 50'000'001); },
         (50'000'001 / kBlock + 1) * kBlock},
        {"an empty folder", [](const fs::path& d) { fs::create_directory(d / "a"); }, kBlock},
        {"a thousand empty folders",
         [](const fs::path& d) {
             for (int i = 0; i < 1000; ++i) fs::create_directory(d / std::to_string(i));
         },
         1000 * kBlock},
        {"folders in folders", [](const fs::path& d) { fs::create_directories(d / "a/b/c/d"); }, 4 * kBlock},
        {"links to a big file and a folder outside",
         [&](const fs::path& d) {
             fs::create_symlink(outside / "big", d / "file-link");
             fs::create_directory_symlink(outside, d / "folder-link");
         },
         2 * kBlock},
        {"the app's places",
         [](const fs::path& d) {
             writeHole(d / "PlexaDataModel.sqlite", 80'000'000);
             writeBytes(d / "PlexaDataModel.sqlite-journal", "j");
             writeHole(d / "images" / "photo.jpg", 30'000'000);
             for (int i = 0; i < 100; ++i) fs::create_directories(d / "feed_archives" / std::to_string(i));
             writeBytes(d / "Banzo" / "x", "x");
             writeBytes(d / "kestrelResponse1300000000", "x");
         },
         0},
        {"a page's names like the app's, inside its folder or beside the places",
         [](const fs::path& d) {
             writeBytes(d / "notes" / "images" / "x", "x");
             writeBytes(d / "images2", "x");
         },
         4 * kBlock},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::TemporaryFolder folder("quillan-quota-walk");
        c.make(folder.path());
        const auto counted = PageFilesQuota::measure(folder.path());
        EXPECT_EQ(counted.count, c.counted);
        EXPECT_TRUE(counted.whole);
    }
    // A walk stops once past its bound: it need not look at everything a crowded folder holds.
    test::TemporaryFolder crowded("quillan-quota-walk");
    for (int i = 0; i < 3000; ++i) writeBytes(fs::path(crowded.path()) / std::to_string(i), "");
    const auto cut = PageFilesQuota::measure(crowded.path(), 100 * kBlock);
    EXPECT_FALSE(cut.whole);
    EXPECT_EQ(cut.count, 101 * kBlock);
}

// Pages a few blocks short of their quota: a write, an append, a new file and new folders that
// would pass it are refused with the reason and leave everything as it was (a refused write does
// not cut its file); what fits is written, to the last block; a write that shrinks a file, and a
// deletion, make room again.
TEST_F(PagesQuota, WritesAndFoldersPastItWriteNothingAndSayWhy) {
    const fs::path docs(documents);
    writeHole(docs / "cache" / "earlier.bin", kQuota - 8 * kBlock);
    writeBytes(docs / "notes.txt", "held");
    const std::uint64_t fit = room() / kBlock * kBlock; // the room in whole blocks
    ASSERT_GE(fit, 4 * kBlock);
    ASSERT_LT(fit, 8 * kBlock);
    struct Refused {
        const char* what;
        void (File::*call)(const File::Arguments&, const File::Options&);
        File::Arguments arguments;
    };
    const std::vector<Refused> refused = {
        {"an append one byte past", &File::write, {"notes.txt", std::string(fit + kBlock - 3, 'a'), "true"}},
        {"a write over a file one byte past", &File::write, {"notes.txt", std::string(fit + kBlock + 1, 'w')}},
        {"a new file one byte past", &File::write, {"new.txt", std::string(fit + 1, 'n')}},
        {"new folders one past", &File::createDirectory,
         {"deep" + [&] {
              std::string pieces;
              for (std::uint64_t i = 0; i < fit / kBlock; ++i) pieces += "/d";
              return pieces;
          }()}},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        const std::string answer = run(c.call, c.arguments);
        EXPECT_NE(answer.find(",\"" + kQuotaReason), std::string::npos) << answer.substr(0, 300);
        if (c.call == &File::write)
            EXPECT_TRUE(answer.starts_with("navigator.fileMgr.writer_onerror(\"" + c.arguments[0] + "\",-1,\"" + kQuotaReason))
                << answer.substr(0, 300);
        else
            EXPECT_TRUE(answer.starts_with("navigator.fileMgr.successCallback(0,\"" + kQuotaReason)) << answer;
        EXPECT_EQ(test::readWholeFile(docs / "notes.txt"), "held");
        EXPECT_FALSE(fs::exists(docs / "new.txt"));
        EXPECT_FALSE(fs::exists(docs / "deep"));
    }
    // Two bytes less fits, into the quota's last whole block; then its last byte.
    const std::string more(fit + kBlock - 5, 'a');
    EXPECT_EQ(run(&File::write, {"notes.txt", more, "true"}),
              "navigator.fileMgr.writer_oncomplete(\"notes.txt\"," + std::to_string(more.size()) + ");");
    EXPECT_EQ(test::readWholeFile(docs / "notes.txt"), "held" + more);
    expectFigureWalked();
    EXPECT_EQ(run(&File::write, {"notes.txt", "!", "true"}), "navigator.fileMgr.writer_oncomplete(\"notes.txt\",1);");
    // Full: not a byte more, nor one empty file or folder.
    EXPECT_TRUE(run(&File::write, {"notes.txt", "?", "true"}).starts_with("navigator.fileMgr.writer_onerror("));
    EXPECT_TRUE(run(&File::write, {"empty.txt", ""}).starts_with("navigator.fileMgr.writer_onerror(\"empty.txt\",-1,\"" +
                                                                  kQuotaReason));
    EXPECT_TRUE(run(&File::createDirectory, {"empty"}).starts_with("navigator.fileMgr.successCallback(0,\"" + kQuotaReason));
    EXPECT_FALSE(fs::exists(docs / "empty.txt"));
    EXPECT_FALSE(fs::exists(docs / "empty"));
    // What is there stays the page's to read, test and delete.
    EXPECT_TRUE(run(&File::readFile, {"notes.txt"}).ends_with("\"held" + more + "!\");"));
    EXPECT_EQ(run(&File::testFileExists, {"notes.txt"}), "navigator.fileMgr.successCallback(1);");
    // A write that shrinks a file is no growth, and what it frees is room again.
    EXPECT_EQ(run(&File::write, {"notes.txt", "short"}), "navigator.fileMgr.writer_oncomplete(\"notes.txt\",5);");
    expectFigureWalked();
    EXPECT_EQ(run(&File::createDirectory, {"albums/2024"}), "navigator.fileMgr.successCallback(1);");
    expectFigureWalked();
    EXPECT_TRUE(run(&File::write, {"new.txt", std::string(fit, 'n')}).starts_with("navigator.fileMgr.writer_onerror("));
    // Deleting the earlier runs' folder makes room for all of it.
    EXPECT_EQ(run(&File::deleteDirectory, {"cache"}), "navigator.fileMgr.successCallback(1);");
    expectFigureWalked();
    const std::string big(4u << 20, 'b');
    EXPECT_EQ(run(&File::write, {"new.txt", big}),
              "navigator.fileMgr.writer_oncomplete(\"new.txt\"," + std::to_string(big.size()) + ");");
    EXPECT_EQ(run(&File::deleteFile, {"albums"}), "navigator.fileMgr.successCallback(1);");
    expectFigureWalked();
}

// Another run of the same home writes while this one counts: this run sees it before it has grown
// its own files by more than the step after which it measures again, and refuses from then on.
// Another run's deletion (which it announces, as every run does) is seen before a write is refused.
TEST_F(PagesQuota, OtherRunsOfTheHomeAreSeenInTime) {
    const fs::path docs(documents);
    EXPECT_EQ(run(&File::write, {"log.txt", "start"}), "navigator.fileMgr.writer_oncomplete(\"log.txt\",5);");
    // The other run fills the quota.
    writeHole(docs / "other" / "fill.bin", kQuota);
    const std::string chunk(1u << 20, 'c');
    std::uint64_t appended = 0;
    std::string answer;
    for (int i = 0; i < 20; ++i) {
        answer = run(&File::write, {"log.txt", chunk, "true"});
        if (!answer.starts_with("navigator.fileMgr.writer_oncomplete(")) break;
        appended += chunk.size();
    }
    EXPECT_TRUE(answer.starts_with("navigator.fileMgr.writer_onerror(\"log.txt\",-1,\"" + kQuotaReason))
        << answer.substr(0, 200);
    EXPECT_LE(appended, PageFilesQuota::kRemeasureAfter);
    EXPECT_EQ(fs::file_size(docs / "log.txt"), 5 + appended);
    // The other run deletes its file: this run's next write, refused by the figure it keeps, looks
    // again first, and is written.
    fs::remove_all(docs / "other");
    PageFilesQuota otherRun;
    otherRun.changed(documents, -static_cast<std::int64_t>(kQuota));
    EXPECT_EQ(run(&File::write, {"log.txt", chunk, "true"}),
              "navigator.fileMgr.writer_oncomplete(\"log.txt\"," + std::to_string(chunk.size()) + ");");
    expectFigureWalked();
}

// A write refused at the quota costs no walk of its own: refusals again and again are told from the
// figure kept, and so is one after this run's own removal. Documents is walked again before a
// refusal once another run of the home says it removed pages' files, or once the last walk is old
// enough to have missed a removal by anything else.
TEST_F(PagesQuota, RefusalsAtItWalkOnlyWhenSomethingMayHaveBeenRemoved) {
    const fs::path docs(documents);
    auto& quota = PageFilesQuota::shared();
    quota.setRefusalRemeasureInterval(3600);
    // Another run's file, one block short of the quota with its folder: room for one block (and
    // the quota's last 256 bytes, which no entry fits in).
    const std::uint64_t blocks = kQuota / kBlock;
    writeHole(docs / "other" / "fill.bin", (blocks - 2) * kBlock);
    EXPECT_EQ(run(&File::write, {"mine.txt", "x"}), "navigator.fileMgr.writer_oncomplete(\"mine.txt\",1);");
    const std::string refused = "navigator.fileMgr.writer_onerror(\"a.txt\",-1,\"" + kQuotaReason;
    const std::size_t walks = quota.walks();
    for (int i = 0; i < 1000; ++i)
        ASSERT_TRUE(run(&File::write, {"a.txt", std::string(2 * kBlock, 'x')}).starts_with(refused)) << i;
    EXPECT_EQ(quota.walks(), walks);
    // This run removes its own file: counted, and no walk.
    EXPECT_EQ(run(&File::deleteFile, {"mine.txt"}), "navigator.fileMgr.successCallback(1);");
    EXPECT_EQ(run(&File::write, {"a.txt", std::string(2 * kBlock, 'x')}).substr(0, refused.size()), refused);
    EXPECT_EQ(quota.walks(), walks);
    // Another run shrinks its file and says so: the next refusal looks again, and the write goes.
    fs::resize_file(docs / "other" / "fill.bin", (blocks - 4) * kBlock);
    PageFilesQuota otherRun;
    otherRun.changed(documents, -2 * static_cast<std::int64_t>(kBlock));
    EXPECT_EQ(run(&File::write, {"a.txt", std::string(2 * kBlock, 'x')}),
              "navigator.fileMgr.writer_oncomplete(\"a.txt\"," + std::to_string(2 * kBlock) + ");");
    EXPECT_EQ(quota.walks(), walks + 1);
    // Something else shrinks it, saying nothing: seen once the last walk is old enough.
    fs::resize_file(docs / "other" / "fill.bin", (blocks - 6) * kBlock);
    EXPECT_EQ(run(&File::write, {"b.txt", std::string(2 * kBlock, 'x')}).substr(0, 40),
              "navigator.fileMgr.writer_onerror(\"b.txt\"");
    EXPECT_EQ(quota.walks(), walks + 1);
    quota.setRefusalRemeasureInterval(0.05);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(run(&File::write, {"b.txt", std::string(2 * kBlock, 'x')}),
              "navigator.fileMgr.writer_oncomplete(\"b.txt\"," + std::to_string(2 * kBlock) + ");");
    EXPECT_EQ(quota.walks(), walks + 2);
    quota.setRefusalRemeasureInterval(PageFilesQuota::kRefusalRemeasureInterval);
    expectFigureWalked();
}

// A folder of many entries leaves Documents at once and is removed off the main thread (unlinking
// the tens of thousands of files the quota has room for waits on the disk for seconds); what it
// held counts against the quota until it has gone, then is room again. A folder of a few entries
// goes at once, as a file does.
TEST_F(PagesQuota, AFolderOfManyEntriesLeavesAtOnceAndCountsUntilItHasGone) {
    const fs::path docs(documents);
    auto& quota = PageFilesQuota::shared();
    for (std::size_t i = 0; i < PageFilesQuota::kRemovedAtOnce + 1; ++i) writeBytes(docs / "many" / std::to_string(i), "x");
    for (std::size_t i = 0; i < PageFilesQuota::kRemovedAtOnce; ++i) writeBytes(docs / "few" / std::to_string(i), "x");
    const std::uint64_t many = PageFilesQuota::countWithin((docs / "many").string()).count;
    const std::uint64_t few = PageFilesQuota::countWithin((docs / "few").string()).count;
    // More than the few free, less than both.
    const std::string more(few + kBlock, 'm');
    writeHole(docs / "other" / "fill.bin", room() / kBlock * kBlock - kBlock);
    const std::string refused = "navigator.fileMgr.writer_onerror(\"a.txt\",-1,\"" + kQuotaReason;
    ASSERT_TRUE(run(&File::write, {"a.txt", std::string(2 * kBlock, 'a')}).starts_with(refused));

    EXPECT_EQ(run(&File::deleteDirectory, {"few"}), "navigator.fileMgr.successCallback(1);");
    EXPECT_FALSE(fs::exists(docs / "few"));
    EXPECT_EQ(quota.beingRemoved(documents), 0u);
    EXPECT_EQ(run(&File::deleteDirectory, {"many"}), "navigator.fileMgr.successCallback(1);");
    EXPECT_FALSE(fs::exists(docs / "many"));
    EXPECT_EQ(quota.beingRemoved(documents), many);
    // Until the worker is done (its end is heard on the main loop), the quota counts it.
    const std::string answer = run(&File::write, {"a.txt", more});
    EXPECT_TRUE(answer.starts_with(refused)) << answer.substr(0, 300);
    EXPECT_NE(answer.find(formats::escapeJavaScriptString(foundation::withThousands(many) + " of them in folders being removed")),
              std::string::npos)
        << answer.substr(0, 300);
    ASSERT_TRUE(foundation::RunLoop::main().runUntil([&] { return quota.beingRemoved(documents) == 0; }, 60));
    EXPECT_EQ(run(&File::write, {"a.txt", more}),
              "navigator.fileMgr.writer_oncomplete(\"a.txt\"," + std::to_string(more.size()) + ");");
    for (const auto& entry : fs::recursive_directory_iterator(foundation::temporaryDirectory()))
        EXPECT_EQ(entry.path().filename().string().rfind("removing-", 0), std::string::npos) << entry.path();
    expectFigureWalked();
}
