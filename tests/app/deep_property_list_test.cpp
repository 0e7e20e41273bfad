// A property list nested far too deeply (250,000 levels did; 60,000 is about as deep as the 2 MiB
// an update's reply may be holds), its closing tags hidden from the check made before the parse
// (in a comment or a CDATA section), crashed the program wherever it read one: the bundle's
// configuration at launch, a configuration update's reply.
#include "tests/app/app_fixture.h"

#include <mutex>
#include <string>

namespace app_test {
namespace {

using quillan::test::HTTPServerReply;
using quillan::test::HTTPServerRequest;
using quillan::test::LoopbackHTTPServer;

std::string repeated(const std::string& text, int count) {
    std::string out;
    out.reserve(text.size() * static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) out += text;
    return out;
}

// The launch fails with its one line (status 1) and writes nothing; the update is said to be
// refused, the configuration in use kept, and the tabs are printed.
TEST_F(AppTest, AListNestedFarTooDeeplyFailsCleanlyWhereverItIsRead) {
    constexpr int kLevels = 60000;
    const std::string closes = repeated("</array>", kLevels);
    auto deepList = [&](const std::string& before, const std::string& inDictionary) {
        return "<plist>" + before + "<dict>" + inDictionary + "<key>modules</key>" + repeated("<array>", kLevels) +
               closes + "</dict></plist>";
    };
    const std::string inComment = deepList("<!--" + closes + "-->", "");
    const std::string inCDATA = deepList("", "<key>a</key><string><![CDATA[" + closes + "]]></string>");

    std::mutex mutex;
    std::string reply;
    LoopbackHTTPServer server([&](const HTTPServerRequest& request) {
        if (request.target.starts_with("/app_manager/edit_app/plexa/update_app_config/")) {
            std::lock_guard lock(mutex);
            return HTTPServerReply::ok(reply);
        }
        return HTTPServerReply::ok(rssFeed(2));
    });
    const Dictionary configuration{{"configuration", Dictionary{{"ad_type", ""}, {"ad_tag", ""}}},
                                   {"tarsel_host", server.url("")},
                                   {"modules", Array{feedModule("News", server.url("/news.xml"))}}};
    const std::string updateLine = "\nconfiguration update from \"" + server.url("") +
                                   "/app_manager/edit_app/plexa/update_app_config/?build=(null)\": refused: its reply is not a "
                                   "property list with a dictionary at its root: nested too deeply; the configuration "
                                   "in use is kept\n";
    const struct {
        const char* place;
        const std::string& list;
        bool asConfiguration;
    } cases[] = {
        {"global.plist, closing tags in a comment", inComment, true},
        {"global.plist, closing tags in a CDATA section", inCDATA, true},
        {"an update's reply, closing tags in a comment", inComment, false},
        {"an update's reply, closing tags in a CDATA section", inCDATA, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.place);
        std::filesystem::remove_all(home_);
        if (c.asConfiguration) {
            writeBundleFile("global.plist", c.list);
            const auto result = run({});
            EXPECT_EQ(result.status, 1) << result.err;
            EXPECT_EQ(result.err, "quillan: global.plist is not a readable property list with a dictionary at its root: " +
                                      bundle_ + "/global.plist: nested too deeply\n");
            EXPECT_EQ(result.out, "");
            EXPECT_FALSE(std::filesystem::exists(home_)) << "the refused run wrote to its home";
        } else {
            writeConfiguration(configuration);
            {
                std::lock_guard lock(mutex);
                reply = c.list;
            }
            const auto result = run({"--online", "--wait", "20"});
            EXPECT_EQ(result.status, 0) << result.out << result.err;
            EXPECT_TRUE(contains(result.out, "Tab 1: News (feed list)\n")) << result.out;
            EXPECT_TRUE(contains(result.out, updateLine)) << result.out;
        }
    }
}

} // namespace
} // namespace app_test
