#include "platform/foundation/LogFile.h"

#include "platform/foundation/Log.h"
#include "tests/support/Sandbox.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

using quillan::foundation::LogFile;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> linesOf(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

const std::regex kTimed(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} .*)");

} // namespace

// Each line carries its time; a run is framed by a start and an end mark, and the next run's
// lines follow the first run's end.
TEST(LogFileTest, LinesAreTimedAndRunsMarked) {
    quillan::test::TemporaryFolder folder("log-file");
    const std::string path = folder.path() + "/Logs/quillan.log";
    for (int run = 0; run < 2; ++run) {
        LogFile log;
        ASSERT_TRUE(log.open(path));
        QLOG(nullptr, "line of run %d", run);
        log.write("an early line");
        log.close();
        QLOG(nullptr, "after the file closed"); // back on standard error
    }
    const auto lines = linesOf(path);
    ASSERT_EQ(lines.size(), 8u);
    for (const auto& line : lines) EXPECT_TRUE(std::regex_match(line, kTimed)) << line;
    EXPECT_NE(lines[0].find("---- run started (process "), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("<(nil) log_file_test.cpp:("), std::string::npos) << lines[1];
    EXPECT_NE(lines[1].find(")> line of run 0"), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find(" an early line"), std::string::npos) << lines[2];
    EXPECT_NE(lines[3].find("---- run ended (process "), std::string::npos) << lines[3];
    EXPECT_NE(lines[4].find("---- run started"), std::string::npos) << lines[4];
    EXPECT_NE(lines[5].find("line of run 1"), std::string::npos) << lines[5];
    EXPECT_NE(lines[7].find("---- run ended"), std::string::npos) << lines[7];
    for (const auto& line : lines) EXPECT_EQ(line.find("after the file closed"), std::string::npos);
}

// Past its limit the file moves aside to ".1" (replacing the one before) and a new one begins:
// however much a run writes, the two hold about twice the limit.
TEST(LogFileTest, TheFileIsMovedAsidePastItsLimit) {
    quillan::test::TemporaryFolder folder("log-file");
    const std::string path = folder.path() + "/quillan.log";
    constexpr std::uintmax_t kLimit = 4096;
    {
        LogFile log;
        ASSERT_TRUE(log.open(path, kLimit));
        for (int i = 0; i < 2000; ++i) QLOG(nullptr, "a line of some length, number %d", i);
    }
    ASSERT_TRUE(fs::exists(LogFile::previousPath(path)));
    EXPECT_LE(fs::file_size(path), kLimit);
    EXPECT_LE(fs::file_size(LogFile::previousPath(path)), kLimit);
    const auto lines = linesOf(path);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_NE(lines.front().find("---- the log before this line is in quillan.log.1"), std::string::npos) << lines.front();
    EXPECT_NE(lines.back().find("---- run ended"), std::string::npos) << lines.back();
    // Nothing is lost at the cut: the new file goes on where the one moved aside stopped.
    auto numberOf = [](const std::string& line) {
        const auto at = line.rfind("number ");
        return at == std::string::npos ? -1 : std::stoi(line.substr(at + 7));
    };
    EXPECT_EQ(numberOf(lines[1]), numberOf(linesOf(LogFile::previousPath(path)).back()) + 1);

    // A file already past the limit is moved aside when a run opens it.
    std::ofstream(path, std::ios::app) << std::string(kLimit, 'x') << "\n";
    {
        LogFile log;
        ASSERT_TRUE(log.open(path, kLimit));
    }
    EXPECT_LE(fs::file_size(path), kLimit);
    EXPECT_NE(linesOf(path)[1].find("---- run started"), std::string::npos);
}

// A line longer than the line limit is cut, saying how much was left out.
TEST(LogFileTest, AnOverlongLineIsCut) {
    quillan::test::TemporaryFolder folder("log-file");
    const std::string path = folder.path() + "/quillan.log";
    {
        LogFile log;
        ASSERT_TRUE(log.open(path));
        log.write(std::string(LogFile::kLineLimit + 100, 'y'));
    }
    const auto lines = linesOf(path);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_LT(lines[1].size(), LogFile::kLineLimit + 100);
    EXPECT_TRUE(lines[1].ends_with(" ... (100 more bytes left out)")) << lines[1].substr(lines[1].size() - 60);
}

TEST(LogFileTest, AFileThatCannotBeWrittenIsRefused) {
    quillan::test::TemporaryFolder folder("log-file");
    const std::string blocker = folder.path() + "/not-a-folder";
    std::ofstream(blocker) << "x";
    LogFile log;
    EXPECT_FALSE(log.open(blocker + "/quillan.log"));
    EXPECT_FALSE(log.isOpen());
}
