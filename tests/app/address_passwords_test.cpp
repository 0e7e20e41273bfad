// An address's password shows nowhere the program writes: a feed and a configuration update whose
// addresses carry one fail, and neither standard output, standard error nor the log holds any of
// it, as given or as written to be sent; the user name and the rest of the address still show.
#include "tests/app/app_fixture.h"

namespace app_test {
namespace {

using quillan::test::HTTPServerReply;
using quillan::test::HTTPServerRequest;
using quillan::test::LoopbackHTTPServer;

TEST_F(AppTest, NoPasswordOfAnAddressIsPrintedOrLogged) {
    LoopbackHTTPServer server([](const HTTPServerRequest&) { return HTTPServerReply::status_(404, "Not Found"); });
    const std::string hostAndPort = server.url("").substr(std::string("http://").size());
    // The feed's password has a letter of another script, so it is sent escaped ("%C3%A9").
    const std::string feed = "http://bob:feedpw\xc3\xa9@" + hostAndPort + "/news.xml";
    writeConfiguration(Dictionary{{"configuration", Dictionary{{"ad_type", ""}, {"ad_tag", ""}}},
                                  {"tarsel_host", "http://bob:s3cretpw@" + hostAndPort},
                                  {"modules", Array{feedModule("News", feed)}}});
    const struct {
        const char* name;
        std::vector<std::string> arguments;
    } modes[] = {
        {"the summary", {"--online"}},
        {"the screen trees", {"--online", "--tree"}},
        {"the log on standard error", {"--online", "--verbose"}},
    };
    for (const auto& mode : modes) {
        SCOPED_TRACE(mode.name);
        std::filesystem::remove_all(home_);
        const auto result = run(mode.arguments);
        EXPECT_EQ(result.status, 4) << result.out << result.err;
        const std::string everything = result.out + result.err + logFileText();
        for (const char* password : {"s3cretpw", "feedpw", "etpw", "%C3%A9@", "\xc3\xa9@"})
            EXPECT_FALSE(contains(everything, password)) << password << "\n" << everything;
        EXPECT_TRUE(contains(result.out, "could not load \"http://bob:****@" + hostAndPort + "/news.xml\"")) << result.out;
        EXPECT_TRUE(contains(result.out, "configuration update from \"http://bob:****@" + hostAndPort +
                                             "/app_manager/edit_app/plexa/update_app_config/"))
            << result.out;
    }
    // The requests were made with the addresses as given: only what is shown of them is masked.
    bool feedAsked = false;
    for (const auto& request : server.receivedRequests()) feedAsked = feedAsked || request.target == "/news.xml";
    EXPECT_TRUE(feedAsked);
}

} // namespace
} // namespace app_test
