// What a feed tab's banner line says of each ad network's settings and of its ad server: a tag that
// is missing, empty or blank, a server nobody runs, one that answers nothing and one that answers
// 404. Each line names its cause.
#include "tests/app/app_fixture.h"

#include <optional>

namespace app_test {
namespace {

using quillan::test::HTTPServerReply;
using quillan::test::HTTPServerRequest;
using quillan::test::LoopbackHTTPServer;

// Runs the app once for each way an ad request can fail and checks that the printed banner line
// gives the reason. Each network in the table pairs its settings with its cases, and a case pairs
// an ad tag with the kind of server that meets it. The parameterised test takes one network, turns
// the case's server kind into an address, writes a configuration, starts the app with a home of
// its own and searches its output. The loopback servers are made once per test and outlive the
// runs that use them.
enum class AdServer { Refused, Empty, NotFound };

struct BannerCase {
    std::optional<std::string> tag; // nullopt: no ad_tag key
    AdServer server;
    std::string line; // part of the banner line
};

struct BannerNetwork {
    const char* adType;
    // The settings that send the network's ad requests to `host` (its other hosts to `quiet`, which
    // answers every request with nothing).
    std::vector<std::string> (*settings)(const std::string& host, const std::string& quiet);
    std::vector<BannerCase> cases;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the parameter with it.
// Without it a failure would show the struct as raw bytes.
void PrintTo(const BannerNetwork& network, std::ostream* out) { *out << network.adType; }

// Only the line for an absent key differs between networks, so the caller passes it in; an empty
// and a blank tag give the same wording with the type filled in. The server is Refused in the
// three cases, so no expected line here depends on an answer.
std::vector<BannerCase> withoutATag(const std::string& type, const std::string& missing) {
    return {{std::nullopt, AdServer::Refused, missing},
            {"", AdServer::Refused, "banner: none: ad_type \"" + type + "\" has an empty ad_tag, so no banner is made"},
            {"   ", AdServer::Refused,
             "banner: none: ad_type \"" + type + "\" has an ad_tag of blanks, so no banner is made"}};
}

// Takes the first list by value and appends to that copy, so a table row can be built in one
// expression.
std::vector<BannerCase> joined(std::vector<BannerCase> cases, const std::vector<BannerCase>& more) {
    cases.insert(cases.end(), more.begin(), more.end());
    return cases;
}

// An absent tag stops banzo and mirabel before they have a network, while meridian still asks its
// server. That is why only meridian has cases that pair nullopt with Empty and NotFound.
const BannerNetwork kBannerNetworks[] = {
    {"banzo",
     [](const std::string& host, const std::string& quiet) {
         return std::vector<std::string>{"--setting", "banzo_ad_server=" + host, "--setting", "banzo_static_host=" + quiet};
     },
     joined(withoutATag("banzo", "banner: AdsViewController (no network): ad_type \"banzo\" needs an ad_tag"),
            {{"publisher-7", AdServer::Refused,
              "(banzo): no banner: could not get an ad from Banzo's ad server: Could not connect to the server."},
             {"publisher-7", AdServer::Empty, "(banzo): no banner: Banzo's ad server sent no ad (an empty answer)"},
             {"publisher-7", AdServer::NotFound,
              "(banzo): no banner: could not get an ad from Banzo's ad server: the server answered 404"}})},
    {"meridian",
     [](const std::string& host, const std::string& quiet) {
         return std::vector<std::string>{"--setting", "meridian_ad_server=" + host, "--setting",
                                         "meridian_conversion_server=" + quiet};
     },
     joined(withoutATag("meridian", "(meridian): no banner: could not reach the ad server: Could not connect"),
            {{std::nullopt, AdServer::Empty, "(meridian): no banner: the ad server's answer was empty"},
             {std::nullopt, AdServer::NotFound, "(meridian): no banner: the ad server answered 404"},
             {"apid-7", AdServer::Refused, "(meridian): no banner: could not reach the ad server: Could not connect"},
             {"apid-7", AdServer::NotFound, "(meridian): no banner: the ad server answered 404"}})},
    {"mirabel",
     [](const std::string& host, const std::string& quiet) {
         // The paths need no matching handler, since the loopback servers give the same reply to
         // every target.
         return std::vector<std::string>{"--setting", "MirabelAdServerURL=" + host + "/ad", "--setting",
                                         "MMLibServerURL=" + quiet + "/lib", "--setting",
                                         "MirabelTrackingServerURL=" + quiet + "/event"};
     },
     joined(withoutATag("mirabel", "banner: AdsViewController (no network): ad_type \"mirabel\" needs an ad_tag"),
            {{"app-7", AdServer::Refused, "(mirabel): no ad: could not reach the ad server: Could not connect"},
             {"app-7", AdServer::Empty, "(mirabel): no ad: the ad server"},
             {"app-7", AdServer::NotFound, "(mirabel): no ad: the ad server answered 404"}})},
};

class BannerLines : public AppTest, public ::testing::WithParamInterface<BannerNetwork> {};

TEST_P(BannerLines, EachBannerLineNamesItsCause) {
    const BannerNetwork& network = GetParam();
    // The feed itself loads, so the tab adds no failure to the exit status and the banner is the
    // only thing that goes wrong.
    LoopbackHTTPServer feeds([](const HTTPServerRequest&) { return HTTPServerReply::ok(rssFeed(1)); });
    LoopbackHTTPServer empty([](const HTTPServerRequest&) { return HTTPServerReply::ok(""); });
    LoopbackHTTPServer notFound([](const HTTPServerRequest&) { return HTTPServerReply::status_(404, "Not Found", ""); });
    int run_ = 0;
    for (const BannerCase& c : network.cases) {
        const std::string host = c.server == AdServer::Refused ? "http://127.0.0.1:9"
                                 : c.server == AdServer::Empty ? empty.url("")
                                                             : notFound.url("");
        SCOPED_TRACE("ad_tag " + (c.tag ? "\"" + *c.tag + "\"" : std::string("absent")) + ", ad server " + host);
        Dictionary configuration{{"ad_type", network.adType}};
        // For nullopt the key is left out altogether, which the app reports differently from a key
        // with an empty value.
        if (c.tag) configuration.set("ad_tag", Value(*c.tag));
        writeConfiguration(Dictionary{{"configuration", configuration},
                                      {"tarsel_host", "http://127.0.0.1:9"},
                                      {"modules", Array{feedModule("News", feeds.url("/news.xml"))}}});
        // Folders home-1, home-2 and so on keep what one case's run stored away from the next.
        home_ = root_ + "/home-" + std::to_string(++run_);
        std::vector<std::string> arguments = {"--online", "--wait", "20"};
        for (const auto& setting : network.settings(host, empty.url(""))) arguments.push_back(setting);
        auto result = run(arguments, true, 60);
        // A banner that cannot be had does not count as a failed run.
        EXPECT_EQ(result.status, 0) << result.out << result.err;
        EXPECT_TRUE(contains(result.out, "\n  banner: ")) << result.out;
        EXPECT_TRUE(contains(result.out, c.line)) << result.out;
        // The log says it too.
        if (c.tag && c.tag->find_first_not_of(' ') == std::string::npos) {
            // Reached for "" and for three blanks, where the search finds no other character;
            // "publisher-7" gives position 0 and skips it. The text stops at "has an", which the
            // empty and the blank wording share.
            EXPECT_TRUE(contains(logFileText(), "No banner: ad_type \"" + std::string(network.adType) + "\" has an"));
        }
    }
}

// The ad type becomes the end of the test's name, so it must be unique in the table and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(EveryNetwork, BannerLines, ::testing::ValuesIn(kBannerNetworks),
                         [](const ::testing::TestParamInfo<BannerNetwork>& info) { return std::string(info.param.adType); });

} // namespace
} // namespace app_test
