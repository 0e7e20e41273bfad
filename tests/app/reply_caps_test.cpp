// Each reader of JSON replies that a run reaches from the command line, given a reply of exactly its
// cap and one a byte longer: it takes the first as any reply, and refuses the second with the
// reason, where it says why its other failures happened.
#include "tests/app/app_fixture.h"

#include <mutex>

namespace app_test {
namespace {

using quillan::test::HTTPServerReply;
using quillan::test::HTTPServerRequest;
using quillan::test::LoopbackHTTPServer;

// Both login rows join the name and the password with a colon for `--login`, and expect the name
// again in what the run prints.
constexpr const char* kMember = "ada@harbour.example";
constexpr const char* kMemberPassword = "tide-42";

// `before` + a padding member + `after`, exactly `size` bytes: `before` ends where a member may
// start, `after` closes what `before` opened.
std::string padded(const std::string& before, const std::string& after, std::size_t size) {
    // `before` has to end in a comma, since the padding member follows it directly. `size` must be
    // at least the length of the fixed parts: the subtraction is unsigned and would wrap to a huge
    // count. For the launch login at 65536 bytes, 22 for `before`, 7 for `open`, 1 for `close` and
    // 1 for `after` leave 65505 x's.
    const std::string open = "\"pad\":\"", close = "\"";
    return before + open + std::string(size - before.size() - open.size() - close.size() - after.size(), 'x') + close +
           after;
}

// One row of the test: how to bring a run to a reader, what to answer it, and what the run prints
// and returns on either side of the cap.
struct CappedReader {
    const char* name;
    // In bytes. The refusal texts that name a limit spell the same number out, so a changed cap
    // has to be changed in both places.
    std::size_t cap;
    // The path whose answer is the reply under test, and that reply at `size` bytes (`base`: the
    // server's address).
    const char* path;
    // A plain function pointer, so the rows' lambdas can capture nothing. The server's address is
    // known only once the test runs, and so comes in as an argument.
    std::string (*reply)(const std::string& base, std::size_t size);
    Dictionary (*configuration)(const std::string& base);
    std::vector<std::string> arguments;
    std::string taken;   // printed once the reply at the cap is taken
    std::string refused; // printed once the longer one is refused
    // The exit status differs by reader: a refused login or click ends the run with 4, while a
    // refused ad only costs the banner and the run still ends with 0.
    int refusedStatus;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in place of the
// struct's raw bytes.
void PrintTo(const CappedReader& reader, std::ostream* out) { *out << reader.name; }

Dictionary feedTab(const std::string& base, Dictionary configuration) {
    return Dictionary{{"configuration", std::move(configuration)},
                      {"tarsel_host", "http://127.0.0.1:9"},
                      {"modules", Array{feedModule("News", base + "/news.xml")}}};
}

Dictionary banzoBanner(const std::string& base) {
    return feedTab(base, Dictionary{{"ad_type", "banzo"}, {"ad_tag", "pub-7"}});
}

// An ad left open after its last comma, not yet valid JSON: the caller adds one more member and
// the closing brace, either through `padded` or with the short `"k":1}` the server appends.
std::string banzoAd(const std::string& base) {
    return R"({"text":"Tide tables","6":"screen","18":"url","jsonp_url":")" + base + R"(/click/t1","204":"/static/tile.png",)";
}

// Stands before `kReaders` because the table copies it: within one file, such objects are
// initialized in the order they are defined.
const std::string kRefusedLogin = "  could not log in: Login Failed: Invalid username/password combination. (The response "
                                  "body is larger than 65536 bytes, the most this request takes)\n";

const CappedReader kReaders[] = {
    {"launch login", 64 * 1024, "/login",
     [](const std::string&, std::size_t size) { return padded(R"({"authenticated":true,)", "}", size); },
     [](const std::string& base) {
         Dictionary app = feedTab(base, Dictionary{{"ad_type", ""}, {"ad_tag", ""}, {"login", true},
                                                   {"login_url", base + "/login"}});
         return app;
     },
     {"--login", std::string(kMember) + ":" + kMemberPassword}, std::string("Login screen: logged in as ") + kMember + "\n",
     kRefusedLogin, 4},
    {"community login", 256 * 1024, "/xn/rest/harbour/1.0/Token",
     [](const std::string&, std::size_t size) {
         return padded(R"({"success":true,"entry":{"oauthToken":"tok","oauthTokenSecret":"sec","author":"a7"},)", "}",
                       size);
     },
     [](const std::string& base) {
         (void)base;
         // Built without `feedTab`, whose only module is a feed. The community is the sole module
         // here, so `--tab 1` opens it, and its url, harbour, is the one in the row's path.
         return Dictionary{
             {"configuration", Dictionary{{"ad_type", ""}, {"ad_tag", ""}}},
             {"tarsel_host", "http://127.0.0.1:9"},
             {"modules",
              Array{Value(Dictionary{{"fields", Dictionary{{"name", "Community"},
                                                           {"type", "ning"},
                                                           {"url", "harbour"},
                                                           {"icon", "x.png"},
                                                           {"settings", Dictionary{{"fields", Dictionary{{"key", "ckey"},
                                                                                                          {"secret", "csec"}}}}}}}})}}};
     },
     {"--tab", "1", "--login", std::string(kMember) + ":" + kMemberPassword},
     std::string("Tab 1 after logging in as ") + kMember + " (community profile)\n",
     "  could not log in: Invalid Login: Could not login into this network at this time. (The response body is "
     "larger than 262144 bytes, the most this request takes)\n",
     4},
    {"Banzo ad", 512 * 1024, "/ad_source.php",
     [](const std::string& base, std::size_t size) { return padded(banzoAd(base), "}", size); }, banzoBanner, {},
     "BanzoOldSchoolSingleAdView (banzo): \"Tide tables\"",
     "(banzo): no banner: could not get an ad from Banzo's ad server: the answer is longer than the 524288 bytes the "
     "download takes",
     0},
    {"Banzo click", 64 * 1024, "/click/t1",
     [](const std::string& base, std::size_t size) {
         return padded(R"({"redirect_url":")" + base + R"(/landing.html",)", "}", size);
     },
     banzoBanner, {"--tap-ad"}, "Banner ad tapped in tab 1\nBanzoWebViewController",
     "the answer is longer than the 65536 bytes the download takes", 4},
};

// `AppTest` is already a GoogleTest fixture, so the parameter comes from `WithParamInterface`;
// `TestWithParam` would bring in a second `Test` base.
class ReplyCaps : public AppTest, public ::testing::WithParamInterface<CappedReader> {};

TEST_P(ReplyCaps, AReplyAtTheCapIsTakenAndOneByteMoreIsRefusedWithTheReason) {
    const CappedReader& reader = GetParam();
    const std::string tile = banzoTilePicture();
    std::mutex mutex;
    std::string reply; // guarded by mutex
    // Starts with a handler that answers 404 to everything, because the real one needs `base`, and
    // that exists only once the server has its address.
    LoopbackHTTPServer server([](const HTTPServerRequest&) { return HTTPServerReply::status_(404, "Not Found"); });
    const std::string base = server.url("");
    server.setHandler([&](const HTTPServerRequest& r) {
        // Comes before the fixed answers so that the reply under test wins for its own path. In
        // the click row the ad request falls through to the short ad below, whose `jsonp_url` then
        // leads the tap to `/click/t1`.
        if (r.target.starts_with(reader.path)) {
            std::lock_guard lock(mutex);
            return HTTPServerReply::ok(reply, {{"Content-Type", "application/json"}});
        }
        if (r.target == "/news.xml") return HTTPServerReply::ok(rssFeed(1));
        if (r.target.starts_with("/xn/rest/harbour/1.0/User"))
            return HTTPServerReply::ok(R"({"success":true,"entry":{"fullName":"Ada Member","statusMessage":"Out"}})");
        if (r.target.starts_with("/ad_source.php")) return HTTPServerReply::ok(banzoAd(base) + R"("k":1})");
        if (r.target == "/click/t1") return HTTPServerReply::ok(R"({"redirect_url":")" + base + R"(/landing.html"})");
        if (r.target.starts_with("/static/")) return HTTPServerReply::ok(tile).with("Content-Type", "image/png");
        if (r.target == "/landing.html")
            return HTTPServerReply::ok("<html><body><p>High water at noon.</p></body></html>").with("Content-Type", "text/html");
        return HTTPServerReply::status_(404, "Not Found");
    });
    writeConfiguration(reader.configuration(base));
    // Every row gets all three addresses, whichever of them it uses, so the ad, picture and
    // community requests go to this server.
    std::vector<std::string> arguments = {"--online", "--wait", "20", "--setting", "banzo_ad_server=" + base,
                                          "--setting", "banzo_static_host=" + base, "--setting", "ning_api_base=" + base};
    arguments.insert(arguments.end(), reader.arguments.begin(), reader.arguments.end());
    // The last size accepted and the first refused, for example 65536 and 65537: a limit that is
    // off by one in either direction fails one of the two runs.
    for (const std::size_t size : {reader.cap, reader.cap + 1}) {
        SCOPED_TRACE(std::to_string(size) + " bytes");
        {
            // The lock must be released before `run`, since the handler takes the same mutex to
            // answer and would otherwise wait until the run was over.
            std::lock_guard lock(mutex);
            reply = reader.reply(base, size);
            // Confirms the padding before the run, so that a miscounted reply is not mistaken for
            // a reader with the wrong cap.
            ASSERT_EQ(reply.size(), size);
        }
        // A home for each size, such as `home-65536` and `home-65537`, keeps whatever the accepted
        // reply left behind, a login for instance, out of the run that must be refused.
        home_ = root_ + "/home-" + std::to_string(size);
        const auto result = run(arguments, true, 120);
        if (size == reader.cap) {
            EXPECT_EQ(result.status, 0) << result.out << result.err;
            EXPECT_TRUE(contains(result.out, reader.taken)) << result.out;
        } else {
            EXPECT_EQ(result.status, reader.refusedStatus) << result.out << result.err;
            EXPECT_TRUE(contains(result.out, reader.refused)) << result.out;
            // The refusal alone is not enough: a run that printed the reason and still used the
            // reply would fail here.
            EXPECT_FALSE(contains(result.out, reader.taken)) << result.out;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(EveryReader, ReplyCaps, ::testing::ValuesIn(kReaders),
                         [](const ::testing::TestParamInfo<CappedReader>& info) {
                             // GoogleTest allows no spaces in a parameter's name, so "launch
                             // login" becomes "launchlogin". The names must still differ once the
                             // spaces are gone.
                             std::string name;
                             for (const char* c = info.param.name; *c; ++c)
                                 if (*c != ' ') name += *c;
                             return name;
                         });

} // namespace
} // namespace app_test
