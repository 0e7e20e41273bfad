// A feed's link that names a file of this machine: the in-app browser a tap on its row opens reads
// nothing of it, and the tab says why.
#include "tests/app/app_fixture.h"

namespace app_test {
namespace {

TEST_F(AppTest, AFeedRowLinkingToAFileOutsideTheHomeShowsNothingOfIt) {
    using quillan::test::HTTPServerReply;
    std::filesystem::create_directories(root_ + "/outside");
    const std::string secret = root_ + "/outside/secret.txt";
    std::ofstream(secret, std::ios::binary) << "SECRET-OUTSIDE-EVERY-HOME";
    // A link to a video page's address opens the browser from the list at once.
    const std::string link = "file://" + secret + "?v=youtube.com/watch";
    quillan::test::LoopbackHTTPServer server([&](const quillan::test::HTTPServerRequest& r) {
        if (r.target == "/news.xml")
            return HTTPServerReply::ok("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<rss version=\"2.0\"><channel><title>T</title>"
                                       "<item><title>Item 1</title><guid>g1</guid><link>" +
                                       link + "</link><description>Text of item 1</description></item></channel></rss>");
        return HTTPServerReply::status_(404, "Not Found", "no such thing");
    });
    writeModules(Array{feedModule("News", server.url("/news.xml"))});
    for (const bool tree : {false, true}) {
        SCOPED_TRACE(tree ? "--tree" : "summary");
        std::vector<std::string> arguments = {"--online", "--wait", "20", "--tab", "1", "--entry", "1"};
        if (tree) arguments.push_back("--tree");
        auto tapped = run(arguments);
        EXPECT_EQ(tapped.status, 4) << tapped.out << tapped.err;
        EXPECT_TRUE(contains(tapped.out, "Row 1 of tab 1 opened WebpageViewController")) << tapped.out;
        EXPECT_TRUE(contains(tapped.out, "could not load \"" + link +
                                             "\": this web view shows no file of this machine: it was given no folder "
                                             "to read"))
            << tapped.out;
        EXPECT_FALSE(contains(tapped.out + tapped.err, "SECRET-OUTSIDE")) << tapped.out;
    }
    EXPECT_FALSE(contains(logFileText(), "SECRET-OUTSIDE"));
}

} // namespace
} // namespace app_test
