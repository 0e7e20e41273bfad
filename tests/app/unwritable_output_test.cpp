// Output that cannot be written is no success: a run whose standard output is a full disk or
// closed says so on standard error and ends with status 7, as shell tools do, while a reader that
// closes the pipe early (`| head`) ends the run as quietly as it always has.
#include "tests/app/app_fixture.h"

namespace app_test {
namespace {

using quillan::test::HTTPServerReply;
using quillan::test::HTTPServerRequest;
using quillan::test::LoopbackHTTPServer;

// A feed of two thousand rows, each with a line of text: a summary of well over the 64 KiB a pipe
// holds, so a reader that leaves after its first line leaves before the run has written it all.
class OutputTest : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        std::string feed = "<?xml version=\"1.0\"?>\n<rss version=\"2.0\"><channel><title>T</title>";
        for (int i = 1; i <= 2000; ++i)
            feed += "<item><title>Item " + std::to_string(i) + "</title><guid>g" + std::to_string(i) +
                    "</guid><description>" + std::string(80, 'w') + "</description></item>";
        feed += "</channel></rss>";
        server_ = std::make_unique<LoopbackHTTPServer>([feed](const HTTPServerRequest&) { return HTTPServerReply::ok(feed); });
        writeConfiguration(Dictionary{{"configuration", Dictionary{{"ad_type", ""}, {"ad_tag", ""}, {"max_stories", 2000}}},
                                      {"tarsel_host", "http://127.0.0.1:9"},
                                      {"modules", Array{feedModule("News", server_->url("/news.xml"))}}});
    }

    // The run's command line, its standard output sent as `redirection` says ("> /dev/full", ">&-").
    std::vector<std::string> redirected(const std::string& redirection, const std::vector<std::string>& extra) const {
        std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" " + redirection};
        const auto line = commandLine(extra);
        argv.insert(argv.end(), line.begin(), line.end());
        return argv;
    }

    std::unique_ptr<LoopbackHTTPServer> server_;
};

const std::string kLost = "quillan: standard output could not be written (";

TEST_F(OutputTest, OutputThatCannotBeWrittenIsSaidAndEndsTheRunWithStatus7) {
    const struct {
        const char* name;
        std::string redirection;
        std::vector<std::string> arguments;
        std::string why;
    } cases[] = {
        {"a run to a full disk", "> /dev/full", {"--online"}, "No space left on device"},
        {"--help to a full disk", "> /dev/full", {"--help"}, "No space left on device"},
        {"a run with standard output closed", ">&-", {"--online"}, "Bad file descriptor"},
        {"--help with standard output closed", ">&-", {"--help"}, "Bad file descriptor"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = quillan::test::runProcess(redirected(c.redirection, c.arguments), {}, 120);
        EXPECT_EQ(result.status, 7) << result.err;
        EXPECT_TRUE(contains(result.err, kLost + c.why + "): what the run printed is lost\n")) << result.err;
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    }
    // A closed standard output lent its number to no file of the run's: the summary is in none.
    const std::string log = logFileText();
    EXPECT_TRUE(contains(log, "---- run started")) << log;
    EXPECT_FALSE(contains(log, "Tab 1: News")) << log;
}

// A run refused before the app launches printed nothing to standard output: its status is its
// refusal's, whatever standard output is, and it says only why it was refused.
TEST_F(OutputTest, ARefusedRunKeepsItsStatusWhateverStandardOutputIs) {
    for (const std::string redirection : {"> /dev/full", ">&-"}) {
        SCOPED_TRACE(redirection);
        const auto refused = quillan::test::runProcess(redirected(redirection, {"--tab", "9"}), {}, 60);
        EXPECT_EQ(refused.status, 2) << refused.err;
        EXPECT_FALSE(contains(refused.err, kLost)) << refused.err;
        EXPECT_EQ(std::count(refused.err.begin(), refused.err.end(), '\n'), 1) << refused.err;
    }
    EXPECT_FALSE(std::filesystem::exists(home_));
}

// A reader that closes the pipe after the first line ends the run quietly: killed by the signal
// the pipe raises, as any program at its default is, or, when the run was started with that
// signal ignored, with the run's own status. Neither says anything on standard error.
TEST_F(OutputTest, AReaderThatClosesThePipeEarlyEndsTheRunQuietly) {
    const auto whole = run({"--online"});
    ASSERT_EQ(whole.status, 0) << whole.err;
    ASSERT_GT(whole.out.size(), 2u * 65536) << "more than a pipe holds";
    const struct {
        const char* name;
        const char* signal;
        std::string status;
    } cases[] = {
        {"SIGPIPE at its default", "--default-signal=PIPE", "141"},
        {"SIGPIPE ignored", "--ignore-signal=PIPE", "0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv = {"/usr/bin/env", c.signal, "/bin/bash", "-c",
                                         "\"$0\" \"$@\" | head -1; echo \"status ${PIPESTATUS[0]}\""};
        const auto line = commandLine({"--online"});
        argv.insert(argv.end(), line.begin(), line.end());
        const auto result = quillan::test::runProcess(argv, {}, 120);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, "Tab 1: News (feed list)\nstatus " + c.status + "\n") << result.out;
        EXPECT_EQ(result.err, "");
    }
}

} // namespace
} // namespace app_test
