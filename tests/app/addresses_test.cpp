// Addresses in other scripts as a user gives them: the server is asked for them as a browser asks,
// in UTF-8 escapes, and they are printed as given.
#include "tests/app/app_fixture.h"

#include <mutex>
#include <set>

namespace app_test {
namespace {

TEST_F(AppTest, AddressesInOtherScriptsAreAskedForAsABrowserAsksAndPrintedAsGiven) {
    using quillan::test::HTTPServerReply;
    const auto episode =
        quillan::test::runProcess({quillan::test::python3Path(), quillan::test::supportFile("podcast_mp3.py"), "-"});
    ASSERT_EQ(episode.status, 0) << episode.err;
    const std::string picture = banzoTilePicture();
    std::mutex mutex;
    std::set<std::string> asked;
    quillan::test::LoopbackHTTPServer server([&](const quillan::test::HTTPServerRequest& r) {
        {
            std::lock_guard lock(mutex);
            asked.insert(r.target);
        }
        const std::string base = "http://" + r.header("Host");
        if (r.target == "/%E6%96%B0%E9%97%BB.xml")
            return HTTPServerReply::ok(
                rssFeed(1, "<enclosure url=\"" + base + "/mp3/\u6e2f\u53e3.mp3\" type=\"audio/mpeg\" length=\"10\"/>"));
        if (r.target == "/%E7%9B%B8%E5%86%8C.xml") {
            // Two photos, the second of which the server has not.
            std::string album = rssFeed(2, "<media:thumbnail xmlns:media=\"http://search.yahoo.com/mrss/\" url=\"" + base +
                                               "/\u7167\u7247.png\"/>");
            album.replace(album.rfind("\u7167\u7247.png"), std::string("\u7167\u7247.png").size(), "\u7f3a.png");
            return HTTPServerReply::ok(album);
        }
        if (r.target == "/mp3/%E6%B8%AF%E5%8F%A3.mp3") return HTTPServerReply::ok(episode.out, {{"Content-Type", "audio/mpeg"}});
        if (r.target == "/%E7%85%A7%E7%89%87.png") return HTTPServerReply::ok(picture, {{"Content-Type", "image/png"}});
        if (r.target == "/%E6%8C%87%E5%8D%97.html")
            return HTTPServerReply::ok("<html><body><p>Harbour guide</p></body></html>", {{"Content-Type", "text/html"}});
        return HTTPServerReply::status_(404, "Not Found", "no such thing");
    });
    writeModules(Array{feedModule("News", server.url("/\u65b0\u95fb.xml")),
                       feedModule("Photos", server.url("/\u76f8\u518c.xml"), "album"),
                       Dictionary{{"fields", Dictionary{{"name", "Guide"}, {"type", "html"}}}}});
    std::filesystem::create_directories(bundle_ + "/webbridge_www/Guide");
    writeBundleFile("webbridge_www/Guide/index.html", "<html><body><p>Guide</p></body></html>");

    auto all = run({"--online", "--wait", "20"});
    EXPECT_EQ(all.status, 4) << all.out << all.err;
    // The photo that failed is named as the feed gave it.
    EXPECT_TRUE(contains(all.out, "could not load \"" + server.url("/\u7f3a.png") + "\": The server answered 404"))
        << all.out;
    EXPECT_FALSE(contains(all.out, "could not load \"" + server.url("/\u65b0"))) << all.out;
    auto played = run({"--online", "--wait", "20", "--tab", "1", "--entry", "1"});
    EXPECT_EQ(played.status, 0) << played.out << played.err;
    EXPECT_TRUE(contains(played.out, "Row 1 of tab 1 played the audio " + server.url("/mp3/\u6e2f\u53e3.mp3")))
        << played.out;
    // Links tapped: one no name IDNA can write refused with the reason, one that loads, one whose
    // server is down named as given.
    const std::string down = "http://127.0.0.1:9/\u65b0\u95fb.html";
    auto tapped = run({"--online", "--wait", "20", "--tab", "3", "--link", "http://a\uff0fb.example/x.html", "--link",
                       server.url("/\u6307\u5357.html"), "--link", down});
    EXPECT_EQ(tapped.status, 4) << tapped.out << tapped.err;
    for (const std::string& said :
         {std::string("http://a\uff0fb.example/x.html: could not load it: it is no address (its server name \"a\uff0fb.example\" "
          "cannot be written in ASCII"),
          server.url("/\u6307\u5357.html") + ": loaded in the page", down + ": could not load it: ",
          "could not load \"" + down + "\": "})
        EXPECT_TRUE(contains(tapped.out, said)) << said << "\n" << tapped.out;
    std::lock_guard lock(mutex);
    EXPECT_EQ(asked, (std::set<std::string>{"/%E6%96%B0%E9%97%BB.xml", "/%E7%9B%B8%E5%86%8C.xml",
                                            "/mp3/%E6%B8%AF%E5%8F%A3.mp3", "/%E7%85%A7%E7%89%87.png", "/%E7%BC%BA.png",
                                            "/%E6%8C%87%E5%8D%97.html"}));
}

} // namespace
} // namespace app_test
