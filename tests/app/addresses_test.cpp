// Addresses in other scripts as a user gives them: the server is asked for them as a browser asks,
// in UTF-8 escapes, and they are printed as given.
#include "tests/app/app_fixture.h"

#include <mutex>
#include <set>

namespace app_test {
namespace {

// Three runs share one server and one configuration: every tab, then one audio entry, then three
// tapped links. Printed text is checked after each run, while request targets pile up in `asked`
// and are compared once at the end, so the two spellings of an address are tested apart.
TEST_F(AppTest, AddressesInOtherScriptsAreAskedForAsABrowserAsksAndPrintedAsGiven) {
    using quillan::test::HTTPServerReply;
    // The script is given "-" and its standard output becomes the MP3 body served below, so the
    // player gets audio it can really decode.
    const auto episode =
        quillan::test::runProcess({quillan::test::python3Path(), quillan::test::supportFile("podcast_mp3.py"), "-"});
    ASSERT_EQ(episode.status, 0) << episode.err;
    const std::string picture = banzoTilePicture();
    // Guards `asked`, which the server's handler fills and the test body reads at the end.
    std::mutex mutex;
    std::set<std::string> asked;
    quillan::test::LoopbackHTTPServer server([&](const quillan::test::HTTPServerRequest& r) {
        {
            // The target is recorded before any matching, so one that ends in a 404 is in the set
            // too. The inner scope lets the lock go before the reply is built.
            std::lock_guard lock(mutex);
            asked.insert(r.target);
        }
        // Taking the address from the request's Host header lets the feeds point back at this
        // server, port included.
        const std::string base = "http://" + r.header("Host");
        if (r.target == "/%E6%96%B0%E9%97%BB.xml")
            return HTTPServerReply::ok(
                rssFeed(1, "<enclosure url=\"" + base + "/mp3/\u6e2f\u53e3.mp3\" type=\"audio/mpeg\" length=\"10\"/>"));
        if (r.target == "/%E7%9B%B8%E5%86%8C.xml") {
            // Two photos, the second of which the server has not.
            std::string album = rssFeed(2, "<media:thumbnail xmlns:media=\"http://search.yahoo.com/mrss/\" url=\"" + base +
                                               "/\u7167\u7247.png\"/>");
            // Both items of the feed carry the same thumbnail, so `rfind` reaches the second one
            // only. `size()` counts bytes, as `replace` needs: two characters of 3 bytes and
            // ".png" make 10.
            album.replace(album.rfind("\u7167\u7247.png"), std::string("\u7167\u7247.png").size(), "\u7f3a.png");
            return HTTPServerReply::ok(album);
        }
        if (r.target == "/mp3/%E6%B8%AF%E5%8F%A3.mp3") return HTTPServerReply::ok(episode.out, {{"Content-Type", "audio/mpeg"}});
        if (r.target == "/%E7%85%A7%E7%89%87.png") return HTTPServerReply::ok(picture, {{"Content-Type", "image/png"}});
        if (r.target == "/%E6%8C%87%E5%8D%97.html")
            return HTTPServerReply::ok("<html><body><p>Harbour guide</p></body></html>", {{"Content-Type", "text/html"}});
        return HTTPServerReply::status_(404, "Not Found", "no such thing");
    });
    // The order here fixes the tab numbers used below: News is 1, Photos 2, Guide 3.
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
    // The text stops after the first character of the News feed's path, which is enough to match a
    // failure of that feed and not one of the missing photo.
    EXPECT_FALSE(contains(all.out, "could not load \"" + server.url("/\u65b0"))) << all.out;
    // The missing photo is in tab 2, so a run for tab 1's entry is expected to end with 0 where
    // the run above ended with 4.
    auto played = run({"--online", "--wait", "20", "--tab", "1", "--entry", "1"});
    EXPECT_EQ(played.status, 0) << played.out << played.err;
    EXPECT_TRUE(contains(played.out, "Row 1 of tab 1 played the audio " + server.url("/mp3/\u6e2f\u53e3.mp3")))
        << played.out;
    // Links tapped: one no name IDNA can write refused with the reason, one that loads, one whose
    // server is down named as given.
    const std::string down = "http://127.0.0.1:9/\u65b0\u95fb.html";
    // U+FF0F is the fullwidth form of "/", which IDNA's mapping turns into a plain slash, a
    // character no server name may hold.
    auto tapped = run({"--online", "--wait", "20", "--tab", "3", "--link", "http://a\uff0fb.example/x.html", "--link",
                       server.url("/\u6307\u5357.html"), "--link", down});
    EXPECT_EQ(tapped.status, 4) << tapped.out << tapped.err;
    // The first element is made a `std::string` because the loop's braced list needs one type
    // throughout. The address that is down is looked for twice: in the link's own result and in
    // the quoted load failure.
    for (const std::string& said :
         {std::string("http://a\uff0fb.example/x.html: could not load it: it is no address (its server name \"a\uff0fb.example\" "
          "cannot be written in ASCII"),
          server.url("/\u6307\u5357.html") + ": loaded in the page", down + ": could not load it: ",
          "could not load \"" + down + "\": "})
        EXPECT_TRUE(contains(tapped.out, said)) << said << "\n" << tapped.out;
    std::lock_guard lock(mutex);
    // Equality, not inclusion: a target sent raw or escaped twice would show up as an extra
    // member. Repeats from the three runs collapse in the set, and update requests stay out of it
    // because `writeModules` points "tarsel_host" at port 9.
    EXPECT_EQ(asked, (std::set<std::string>{"/%E6%96%B0%E9%97%BB.xml", "/%E7%9B%B8%E5%86%8C.xml",
                                            "/mp3/%E6%B8%AF%E5%8F%A3.mp3", "/%E7%85%A7%E7%89%87.png", "/%E7%BC%BA.png",
                                            "/%E6%8C%87%E5%8D%97.html"}));
}

// Reserves the whole length first, since callers ask for over a megabyte. Zero times gives an
// empty string.
std::string repeated(std::string_view text, std::size_t times) {
    std::string out;
    out.reserve(text.size() * times);
    for (std::size_t i = 0; i < times; ++i) out += text;
    return out;
}

// Server names no server can have: "é." 400,000 times (IDNA took five seconds a reading to write
// it, and a page's script named so held its run 18 seconds), one past 4 KiB and one of 128 parts.
// Each is no address wherever it is met, said with why, and what comes after goes on.
TEST_F(AppTest, AServerNameNoServerCanHaveIsNoAddressAndSaysWhy) {
    using quillan::test::HTTPServerReply;
    const std::string far = "http://" + repeated("\u00e9.", 400000) + "/";
    // "é." is 3 bytes, so 2000 of them make 6000. The message expected below says 5999, as the
    // closing dot is not counted.
    const std::string longer = "http://" + repeated("\u00e9.", 2000) + "/";
    // U+3002 is a full stop IDNA also takes as a separator, so 127 pairs and a last "é" make 128
    // parts. At 127 * 5 + 2 = 637 bytes the name stays under 4 KiB, which leaves the number of
    // parts as the reason for refusal.
    const std::string manyParts = "http://" + repeated("\u00e9\u3002", 127) + "\u00e9/";
    quillan::test::LoopbackHTTPServer server([&](const quillan::test::HTTPServerRequest& r) {
        if (r.target == "/news.xml")
            return HTTPServerReply::ok(rssFeed(1, "<enclosure url=\"" + longer + "tune.mp3\" type=\"audio/mpeg\" length=\"10\"/>"));
        return HTTPServerReply::status_(404, "Not Found", "no such thing");
    });
    std::filesystem::create_directories(bundle_ + "/webbridge_www/Guide");
    // The inline script comes after both bad ones, so the text changes from "waiting" only if the
    // page carries on past them.
    writeBundleFile("webbridge_www/Guide/index.html",
                    "<html><body><p id='said'>waiting</p><script src='" + far + "a.js'></script><script src='" +
                        manyParts + "b.js'></script><script>document.getElementById('said').textContent = "
                                    "'went on';</script></body></html>");
    writeModules(Array{feedModule("News", server.url("/news.xml")),
                       Dictionary{{"fields", Dictionary{{"name", "Guide"}, {"type", "html"}}}}});

    auto played = run({"--online", "--wait", "20", "--tab", "1", "--entry", "1"});
    EXPECT_EQ(played.status, 4) << played.out.substr(0, 3000) << played.err;
    EXPECT_TRUE(contains(played.out, "could not load \"" + longer + "tune.mp3\": it is no address a player can load (its "
                                     "server name is 5999 bytes long, longer than a server name can be in any script "
                                     "(253 bytes written in ASCII))"))
        << played.out.substr(0, 2000);

    // Scripts that cannot load leave the page's run at status 0. Their failures are looked for in
    // the log instead.
    auto page = run({"--online", "--wait", "20", "--tab", "2"});
    EXPECT_EQ(page.status, 0) << page.out.substr(0, 3000) << page.err;
    EXPECT_TRUE(contains(page.out, "went on")) << page.out.substr(0, 3000);
    const std::string log = logFileText();
    EXPECT_TRUE(contains(log, "could not load the script " + far.substr(0, 200))) << log.substr(0, 3000);
    EXPECT_TRUE(contains(log, "could not load the script " + manyParts + "b.js: it is no address (its server name has "
                                                                       "128 parts, more than the 127 a server name can have)"))
        << log.substr(log.find("b.js"), 400);
}

// A feed address whose server name no server can have refuses the configuration that holds it, as
// a count of modules past its bound does: the bundle's, with the run, and an update's, which is not
// kept.
TEST_F(AppTest, AConfigurationWhoseFeedNamesNoServerIsRefusedAndSoIsSuchAnUpdate) {
    const std::string far = "http://" + repeated("\u00e9.", 400000) + "/f.xml";
    // 400,000 times 3 bytes, less the closing dot, is 1199999.
    const std::string why = "has a \"url\" that is no address (its server name is 1199999 bytes long, longer than a "
                            "server name can be in any script (253 bytes written in ASCII))";
    // The first module is acceptable, so the message has to pick out the second, counting from 1.
    writeModules(Array{feedModule("News", "http://127.0.0.1:9/n.xml"), feedModule("Far", far)});
    auto refused = run({"--wait", "0"});
    EXPECT_EQ(refused.status, 1) << refused.err.substr(0, 2000);
    EXPECT_EQ(refused.err, "quillan: the configuration's module 2 (\"Far\") " + why + " (read from " + bundle_ +
                               "/global.plist)\n");
    // `SetUp` creates only the bundle's folder, so a home found here could only come from the run.
    EXPECT_FALSE(std::filesystem::exists(home_)) << "the refused run wrote to its home";

    std::mutex mutex;
    // Filled in after the server starts, because the update contains the server's own address. The
    // handler reads it under the same lock.
    std::string update;
    quillan::test::LoopbackHTTPServer server([&](const quillan::test::HTTPServerRequest& request) {
        std::lock_guard lock(mutex);
        if (request.target.rfind("/app_manager/edit_app/plexa/update_app_config/", 0) == 0)
            return quillan::test::HTTPServerReply::ok(update);
        return quillan::test::HTTPServerReply::ok(rssFeed(2));
    });
    // "tarsel_host" names this server, so the app asks it for the update.
    const Dictionary bundled{{"configuration", Dictionary{{"ad_type", ""}, {"ad_tag", ""}}},
                             {"tarsel_host", server.url("")},
                             {"modules", Array{feedModule("News", server.url("/news.xml"))}}};
    Dictionary farther = bundled;
    farther.set("modules", Array{feedModule("News", server.url("/news.xml")), feedModule("Far", far)});
    {
        std::lock_guard lock(mutex);
        update = quillan::foundation::stringFromData(
            *quillan::foundation::PropertyList::write(Value(farther), quillan::foundation::PropertyListFormat::Binary));
    }
    writeConfiguration(bundled);
    // Both runs use one home. Had the first kept the update, the second would start from it;
    // instead it must again show one tab and refuse the update afresh. Unlike a refused bundle, a
    // refused update leaves the status at 0.
    for (int runs = 1; runs <= 2; ++runs) {
        SCOPED_TRACE("run " + std::to_string(runs));
        auto result = run({"--online", "--wait", "20"});
        EXPECT_EQ(result.status, 0) << result.out << result.err.substr(0, 2000);
        EXPECT_TRUE(contains(result.err, "quillan: the configuration update was refused: the configuration's module 2 "
                                         "(\"Far\") " + why))
            << result.err.substr(0, 2000);
        EXPECT_FALSE(contains(result.out, "Tab 2")) << result.out;
    }
}

} // namespace
} // namespace app_test
