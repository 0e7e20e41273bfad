// Text from outside reaches the terminal only as values on the lines the program lays out: a line
// break in a feed item's link, a Banzo flex ad's picture address, a link the custom banner refuses,
// a panel's address or a tab's name from a configuration update is shown escaped, on standard
// output and standard error, in the summary, the trees and the log lines of --verbose alike. And the
// configuration update is said as itself: no tab waits for it or is blamed for it.
#include "tests/app/app_fixture.h"
#include "tests/support/ExternalPeer.h"

#include <fstream>
#include <future>
#include <iterator>
#include <optional>

namespace app_test {
namespace {

using quillan::test::HTTPServerReply;
using quillan::test::HTTPServerRequest;
using quillan::test::LoopbackHTTPServer;

// What each source carries: two lines that would pass for the program's own, one of standard
// output and one of standard error, then the source's name.
std::string forged(const std::string& source) { return "\nTab 9: Fake (feed list)\nquillan: FORGED by " + source; }
// As every line prints it.
std::string shown(const std::string& source) { return "\\nTab 9: Fake (feed list)\\nquillan: FORGED by " + source; }

std::string xmlText(const std::string& text) {
    std::string out;
    for (char c : text) out += c == '\n' ? std::string("&#10;") : std::string(1, c);
    return out;
}
std::string scriptText(const std::string& text) {
    std::string out;
    for (char c : text) out += c == '\n' ? std::string("\\n") : std::string(1, c);
    return out;
}

std::string rssWithLink(const std::string& link) {
    return "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>T</title><item><title>Item 1</title>"
           "<guid>g1</guid><link>" + xmlText(link) + "</link><description>Text of item 1</description></item>"
           "</channel></rss>";
}

std::string plistText(const Dictionary& root) {
    return quillan::foundation::stringFromData(
        *quillan::foundation::PropertyList::write(Value(root), quillan::foundation::PropertyListFormat::XML));
}

std::string fixture(const std::string& path) {
    std::ifstream file(quillan::test::supportFile("../fixtures/banzo" + path), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

// A source of outside text, and how a run meets it.
struct Source {
    const char* name;
    const char* adType;            // the banner under the feed tab
    const char* feed;              // the tab's feed: "/link.xml" carries the text in its item's link
    bool fromUpdate;               // the tab's name comes from an update a run before installed
    std::vector<std::string> args; // what the run does
    int status;
    bool inTree = true; // whether the tree prints it (a row's link is no text of its views)
};

const Source kSources[] = {
    {"a feed item link", "", "/link.xml", false, {}, 0, false},
    {"a flex ad picture", "banzo", "/news.xml", false, {}, 0},
    {"a refused banner link", "custom", "/news.xml", false, {"--tab", "1", "--tap-element", "refused"}, 4},
    {"a panel address", "custom", "/news.xml", false, {"--tab", "1", "--tap-element", "panel"}, 4},
    {"a tab name from an update", "", "/news.xml", true, {}, 0},
    {"a tab name from an update in a refusal", "", "/news.xml", true, {"--tab", "1", "--link", "x.html"}, 2},
};

void PrintTo(const Source& source, std::ostream* os) { *os << source.name; }

class OutsideText : public AppTest, public ::testing::WithParamInterface<Source> {};

// No line of standard output or standard error starts with what a source carries, in a plain
// run, a tree and a verbose one; each shows it escaped, where it prints it.
TEST_P(OutsideText, StartsNoLineOfItsOwn) {
    const Source& source = GetParam();
    const std::string carried = forged(source.name);
    LoopbackHTTPServer server([&](const HTTPServerRequest& request) {
        const std::string base = "http://" + request.header("Host");
        const std::string& path = request.target;
        if (path == "/link.xml") return HTTPServerReply::ok(rssWithLink("http://127.0.0.1:9/1" + carried));
        if (path == "/news.xml") return HTTPServerReply::ok(rssFeed(1));
        if (path.starts_with("/static/") && path.find("..") == std::string::npos)
            return HTTPServerReply::ok(fixture(path.substr(0, path.find('?'))), {{"Content-Type", "image/png"}});
        if (path.starts_with("/banzo/"))
            // A flex ad of one picture, whose address carries the text (and is no address).
            return HTTPServerReply::ok(R"({"o":{"a":"url","u":")" + base + R"(/landing.html"},"jsonp_url":")" + base +
                                       R"(/click/1","markup":{"$":{"tile":{"u":")" +
                                       scriptText("http://127.0.0.1:9/tile.png" + carried) +
                                       R"("}},"ta":[0,0,320,48],"v":[{"t":"i","f":[4,4,40,40],"$":"tile","ut":"tile"}]}})",
                                       {{"Content-Type", "application/json"}});
        if (path == "/banner.js")
            // Links a remote script made: one that is no address, one to a panel's page.
            return HTTPServerReply::ok(
                "var a = document.createElement('a'); a.id = 'refused'; a.href = 'not an address" + scriptText(carried) +
                    "'; document.body.appendChild(a);"
                    "var b = document.createElement('a'); b.id = 'panel'; b.href = '" + base + "/panel.html?at=" +
                    scriptText(carried) + "'; document.body.appendChild(b);",
                {{"Content-Type", "text/javascript"}});
        if (path.starts_with("/panel.html"))
            return HTTPServerReply::ok("<html><body><p>Offers</p></body></html>", {{"Content-Type", "text/html"}});
        if (path.starts_with("/app_manager/edit_app/plexa/update_app_config/"))
            return HTTPServerReply::ok(plistText(Dictionary{{"configuration", Dictionary{{"ad_type", ""}, {"ad_tag", ""}}},
                                                            {"tarsel_host", base},
                                                            {"modules", Array{feedModule("News" + carried, base + "/news.xml")}}}));
        return HTTPServerReply::status_(404, "Not Found");
    });
    writeConfiguration(Dictionary{{"configuration", Dictionary{{"ad_type", source.adType}, {"ad_tag", "publisher-7"}}},
                                  {"tarsel_host", source.fromUpdate ? server.url("") : std::string("http://127.0.0.1:9")},
                                  {"modules", Array{feedModule("News", server.url(source.feed))}}});
    writeBundleFile("custom_ad_tag.html",
                    "<html><body><p>Offers</p><script src='" + server.url("/banner.js") + "'></script></body></html>");
    std::vector<std::string> arguments = {"--online", "--wait", "30", "--setting", "banzo_ad_server=" + server.url("/banzo"),
                                          "--setting", "banzo_static_host=" + server.url("")};
    arguments.insert(arguments.end(), source.args.begin(), source.args.end());

    // Each mode in a home of its own, the three at once; an update is installed by a run before.
    std::vector<std::future<std::pair<quillan::test::ProcessResult, quillan::test::ProcessResult>>> runs;
    const char* modes[] = {"", "--tree", "--verbose"};
    for (const char* mode : modes) {
        std::vector<std::string> given = arguments;
        if (*mode) given.push_back(mode);
        const std::string home = root_ + "/home" + mode;
        runs.push_back(std::async(std::launch::async, [this, given, home, &source] {
            quillan::test::ProcessResult installing;
            if (source.fromUpdate) installing = run({"--online", "--wait", "10"}, true, 120, home);
            return std::make_pair(installing, run(given, true, 120, home));
        }));
    }
    for (std::size_t i = 0; i < runs.size(); ++i) {
        SCOPED_TRACE(*modes[i] ? modes[i] : "plain");
        const auto [installing, result] = runs[i].get();
        if (source.fromUpdate) {
            EXPECT_EQ(installing.status, 0) << installing.out << installing.err;
            EXPECT_TRUE(contains(installing.out, "\": installed (later launches start with it)\n")) << installing.out;
        }
        EXPECT_EQ(result.status, source.status) << result.out << result.err;
        if (source.inTree || std::string(modes[i]) != "--tree") {
            EXPECT_TRUE(contains(result.out + result.err, shown(source.name))) << result.out << result.err;
        }
        for (const std::string* printed : {&result.out, &result.err}) {
            std::istringstream lines(*printed);
            for (std::string line; std::getline(lines, line);) {
                EXPECT_FALSE(line.starts_with("Tab 9:")) << line << "\n" << *printed;
                EXPECT_FALSE(line.starts_with("quillan: FORGED")) << line << "\n" << *printed;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(EverySource, OutsideText, ::testing::ValuesIn(kSources),
                         [](const ::testing::TestParamInfo<Source>& info) {
                             std::string name;
                             bool upper = true;
                             for (const char* c = info.param.name; *c; ++c) {
                                 if (*c == '\'') continue;
                                 if (*c == ' ') upper = true;
                                 else {
                                     name += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(*c))) : *c;
                                     upper = false;
                                 }
                             }
                             return name;
                         });

HTTPServerReply late(HTTPServerReply reply, double seconds) {
    reply.delay = seconds;
    return reply;
}

// The configuration update is the run's own errand: its server may never answer, and the tab,
// whose loads all ended, is printed whole and is not said to be still loading; the update is said on
// a line of its own with its address, still loading when the launch's wait ran out (status 6). An
// update the server answers within that wait is said as it ended, and one that failed leaves the
// status alone.
TEST_F(AppTest, TheConfigurationUpdateIsSaidAsItselfAndNoTabWaitsForIt) {
    std::mutex mutex;
    std::optional<HTTPServerReply> update; // nothing: never answered
    LoopbackHTTPServer server([&](const HTTPServerRequest& request) {
        if (request.target.starts_with("/app_manager/edit_app/plexa/update_app_config/")) {
            std::lock_guard lock(mutex);
            if (update) return *update;
            HTTPServerReply silent;
            silent.silent = true;
            return silent;
        }
        return HTTPServerReply::ok(rssFeed(3));
    });
    const Dictionary configuration{{"configuration", Dictionary{{"ad_type", ""}, {"ad_tag", ""}}},
                                   {"tarsel_host", server.url("")},
                                   {"modules", Array{feedModule("News", server.url("/news.xml"))}}};
    writeConfiguration(configuration);
    const std::string said = "\nconfiguration update from \"" + server.url("") +
                             "/app_manager/edit_app/plexa/update_app_config/?build=(null)\": ";
    const struct {
        const char* name;
        std::optional<HTTPServerReply> answer;
        std::vector<std::string> args;
        int status;
        std::string line;
    } cases[] = {
        {"never answered", std::nullopt, {}, 6,
         "still loading when the 2-second wait ran out (the configuration in use is kept)\n"},
        {"never answered, a tab alone", std::nullopt, {"--tab", "1"}, 6,
         "still loading when the 2-second wait ran out (the configuration in use is kept)\n"},
        {"an error page", HTTPServerReply::status_(404, "Not Found", "nothing here"), {}, 0,
         "failed: the server answered 404 Not Found; the configuration in use is kept\n"},
        {"a configuration", HTTPServerReply::ok(plistText(configuration)), {}, 0,
         "installed (later launches start with it)\n"},
        // Later than a request's own 10-second time-out, within the launch's wait.
        {"a configuration after 11 seconds", late(HTTPServerReply::ok(plistText(configuration)), 11), {"--wait", "40"}, 0,
         "installed (later launches start with it)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard lock(mutex);
            update = c.answer;
        }
        std::vector<std::string> arguments = {"--online", "--wait", "2"};
        arguments.insert(arguments.end(), c.args.begin(), c.args.end());
        const auto result = run(arguments);
        EXPECT_EQ(result.status, c.status) << result.out << result.err;
        const auto tab = result.out.find("Tab 1: News (feed list)\n");
        EXPECT_NE(tab, std::string::npos) << result.out;
        EXPECT_NE(result.out.find("  - Item 3\n", tab), std::string::npos) << result.out;
        EXPECT_FALSE(contains(result.out, "(still loading")) << result.out;
        // After the tab, on a line of its own.
        const auto line = result.out.find(said + c.line);
        EXPECT_NE(line, std::string::npos) << result.out;
        EXPECT_GT(line, tab) << result.out;
    }
}

} // namespace
} // namespace app_test
