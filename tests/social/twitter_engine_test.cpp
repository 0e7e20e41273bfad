// The REST engine with Basic credentials against the loopback server: the calls on the wire,
// reply handling, failures, and the engine's Base64 and UUID helpers.
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/UserDefaults.h"
#include "src/social/twitter/TwitterCategories.h"
#include "src/social/twitter/TwitterEngine.h"
#include "tests/support/LoopbackHTTPServer.h"

#include <gtest/gtest.h>

using namespace quillan;
using namespace quillan::social;
using foundation::Value;
using test::HTTPServerReply;
using test::HTTPServerRequest;
using test::LoopbackHTTPServer;

namespace {

// Keeps the callbacks in arrival order, so a test can compare the whole sequence at once. Only the
// four list callbacks add to lists, so an index into lists counts list replies, not events. The
// error and image fields hold just the latest one, and the identifiers are ignored.
class Recorder : public TwitterEngineDelegate {
public:
    std::vector<std::string> events;
    std::vector<foundation::Array> lists;
    std::optional<foundation::Error> error;
    std::shared_ptr<ui::Image> image;

    void requestSucceeded(const std::string&) override { events.push_back("succeeded"); }
    void requestFailed(const std::string&, const foundation::Error& e) override {
        events.push_back("failed");
        error = e;
    }
    void statusesReceived(const foundation::Array& a, const std::string&) override { got("statuses", a); }
    void userInfoReceived(const foundation::Array& a, const std::string&) override { got("users", a); }
    void directMessagesReceived(const foundation::Array& a, const std::string&) override { got("messages", a); }
    void miscInfoReceived(const foundation::Array& a, const std::string&) override { got("misc", a); }
    void imageReceived(const std::shared_ptr<ui::Image>& i, const std::string&) override {
        events.push_back("image");
        image = i;
    }

private:
    // Pushes the label and the list together, so the nth list label in events belongs to lists[n].
    void got(const char* what, const foundation::Array& a) {
        events.push_back(what);
        lists.push_back(a);
    }
};

// A status that parses, served by default whatever the endpoint. Tests that look only at the
// request can leave the reply alone.
constexpr const char* kStatus = "<status><id>1</id><text>t</text><user><id>2</id></user></status>";

class TwitterEngineTest : public ::testing::Test {
protected:
    // The server has to exist before its port can go into the API domain. Its handler goes through
    // this to the reply member on each request, so a test can assign a new reply after SetUp and
    // the next request uses it.
    void SetUp() override {
        server = std::make_unique<LoopbackHTTPServer>([this](const HTTPServerRequest& q) { return reply(q); });
        recorder = std::make_shared<Recorder>();
        engine = TwitterEngine::twitterEngineWithDelegate(recorder);
        engine->setUsesSecureConnection(false);
        engine->setAPIDomain("127.0.0.1:" + std::to_string(server->port()));
    }

    // Pumps the main loop until the engine holds no connection.
    bool settle(double seconds = 10) {
        // An empty connection list marks the end of a call whether it succeeded, failed or sent
        // several callbacks, so one wait serves them all. Callers wrap it in ASSERT_TRUE, which
        // makes a call still open after the time limit a test failure.
        return foundation::RunLoop::main().runUntil([&] { return engine->numberOfConnections() == 0; }, seconds);
    }

    // Declared before the server on purpose of order: members are destroyed last to first, so the
    // handler's target outlives the server that calls it.
    std::function<HTTPServerReply(const HTTPServerRequest&)> reply = [](const HTTPServerRequest&) {
        return HTTPServerReply::ok(kStatus);
    };
    std::unique_ptr<LoopbackHTTPServer> server;
    std::shared_ptr<Recorder> recorder;
    std::shared_ptr<TwitterEngine> engine;
};

// One row of the table below. The target is the path with its query, as sent in the request.
// Target and body are std::string because some rows build them at run time, such as the 31 letters
// left from a 40-letter location.
struct EngineCall {
    const char* name;
    std::function<TwitterEngine::Identifier(TwitterEngine&)> call;
    std::string method;
    std::string target;
    std::string body;
};

} // namespace

TEST_F(TwitterEngineTest, CallsOnTheWire) {
    // This instant is Wed, 27 Aug 2008 13:08:45 GMT. The "friends timeline since" row expects that
    // HTTP date percent-encoded, with %2C for the comma, %20 for spaces and %3A for colons.
    const foundation::Date since = foundation::Date::fromUnix(1219842525);
    // GET rows have an empty body. POST rows end with the source token; location, update and
    // direct message also repeat their query parameters in the body, while the delivery device
    // stays in the query only. Zero for a page or since id leaves the parameter out. A zero count
    // becomes 20 in the friends timeline but is left out of the user timeline. Arguments in a path
    // are encoded too, so the slash in "a b/c" becomes %2F and adds no path segment.
    const EngineCall cases[] = {
        {"credentials", [](TwitterEngine& e) { return e.checkUserCredentials(); }, "GET", "/account/verify_credentials.xml", ""},
        {"end session", [](TwitterEngine& e) { return e.endUserSession(); }, "GET", "/account/end_session", ""},
        {"follow", [](TwitterEngine& e) { return e.enableUpdatesFor("a b/c"); }, "POST", "/friendships/create/a%20b%2Fc.xml",
         "?source=twitterengine"},
        {"unfollow", [](TwitterEngine& e) { return e.disableUpdatesFor("7"); }, "POST", "/friendships/destroy/7.xml",
         "?source=twitterengine"},
        {"exists", [](TwitterEngine& e) { return e.isUserReceivingUpdatesFor("a", "b&c"); }, "GET",
         "/friendships/exists.xml?user_a=a&user_b=b%26c", ""},
        {"notify", [](TwitterEngine& e) { return e.enableNotificationsFor("u"); }, "POST", "/notifications/follow/u.xml",
         "?source=twitterengine"},
        {"leave", [](TwitterEngine& e) { return e.disableNotificationsFor("u"); }, "POST", "/notifications/leave/u.xml",
         "?source=twitterengine"},
        {"rate", [](TwitterEngine& e) { return e.getRateLimitStatus(); }, "GET", "/account/rate_limit_status.xml", ""},
        {"location cut", [](TwitterEngine& e) { return e.setLocation(std::string(40, 'L')); }, "POST",
         "/account/update_location.xml?location=" + std::string(31, 'L'),
         "location=" + std::string(31, 'L') + "&source=twitterengine"},
        {"device none", [](TwitterEngine& e) { return e.setNotificationsDeliveryMethod(std::nullopt); }, "POST",
         "/account/update_delivery_device.xml?device=none", "?source=twitterengine"},
        {"block", [](TwitterEngine& e) { return e.block("x"); }, "POST", "/blocks/create/x.xml", "?source=twitterengine"},
        {"unblock", [](TwitterEngine& e) { return e.unblock("x"); }, "POST", "/blocks/destroy/x.xml", "?source=twitterengine"},
        {"test", [](TwitterEngine& e) { return e.testService(); }, "GET", "/help/test.xml", ""},
        {"downtime", [](TwitterEngine& e) { return e.getDowntimeSchedule(); }, "GET", "/help/downtime_schedule.xml", ""},
        {"friends timeline default count", [](TwitterEngine& e) { return e.getFollowedTimelineFor(std::nullopt, std::nullopt, 0); },
         "GET", "/statuses/friends_timeline.xml?count=20", ""},
        {"friends timeline since", [&](TwitterEngine& e) { return e.getFollowedTimelineFor("u", since, 2, 5); }, "GET",
         "/statuses/friends_timeline/u.xml?since=Wed%2C%2027%20Aug%202008%2013%3A08%3A45%20GMT&page=2&count=5", ""},
        {"friends timeline since id", [](TwitterEngine& e) { return e.getFollowedTimelineForSinceID(std::nullopt, 9, 0, 0); },
         "GET", "/statuses/friends_timeline.xml?since_id=9&count=20", ""},
        {"user timeline no count", [](TwitterEngine& e) { return e.getUserTimelineFor(std::nullopt, std::nullopt, 0, 0); },
         "GET", "/statuses/user_timeline.xml", ""},
        {"user timeline", [](TwitterEngine& e) { return e.getUserTimelineForSinceID("u", 3, 4, 5); }, "GET",
         "/statuses/user_timeline/u.xml?since_id=3&page=4&count=5", ""},
        {"archive", [](TwitterEngine& e) { return e.getUserUpdatesArchiveStartingAtPage(3); }, "GET", "/account/archive.xml?page=3", ""},
        {"public", [](TwitterEngine& e) { return e.getPublicTimelineSinceID(0); }, "GET", "/statuses/public_timeline.xml", ""},
        {"replies", [](TwitterEngine& e) { return e.getRepliesStartingAtPage(2); }, "GET", "/statuses/replies.xml?page=2", ""},
        {"favorites of", [](TwitterEngine& e) { return e.getFavoriteUpdatesFor("u", 0); }, "GET", "/favorites/u.xml", ""},
        {"show", [](TwitterEngine& e) { return e.getUpdate(42); }, "GET", "/statuses/show/42.xml", ""},
        {"dms", [](TwitterEngine& e) { return e.getDirectMessagesSinceID(5, 2); }, "GET", "/direct_messages.xml?since_id=5&page=2", ""},
        {"sent dms", [](TwitterEngine& e) { return e.getSentDirectMessagesSince(std::nullopt, 0); }, "GET", "/direct_messages/sent.xml", ""},
        {"user info", [](TwitterEngine& e) { return e.getUserInformationFor("u"); }, "GET", "/users/show/u.xml", ""},
        {"user by email", [](TwitterEngine& e) { return e.getUserInformationForEmail("a+b@c.example"); }, "GET",
         "/users/show.xml?email=a%2Bb%40c.example", ""},
        {"friends", [](TwitterEngine& e) { return e.getRecentlyUpdatedFriendsFor("u", 1); }, "GET", "/statuses/friends/u.xml?page=1", ""},
        {"followers lite", [](TwitterEngine& e) { return e.getFollowersIncludingCurrentStatus(false); }, "GET",
         "/statuses/followers.xml?lite=true", ""},
        {"featured", [](TwitterEngine& e) { return e.getFeaturedUsers(); }, "GET", "/statuses/featured.xml", ""},
        {"update in reply", [](TwitterEngine& e) { return e.sendUpdate("hi #there & you", 77); }, "POST",
         "/statuses/update.xml?status=hi%20%23there%20%26%20you&in_reply_to_status_id=77",
         "status=hi%20%23there%20%26%20you&in_reply_to_status_id=77&source=twitterengine"},
        {"delete", [](TwitterEngine& e) { return e.deleteUpdate(5); }, "POST", "/statuses/destroy/5.xml", "?source=twitterengine"},
        {"favourite", [](TwitterEngine& e) { return e.markUpdate(5, true); }, "POST", "/favorites/create/5.xml", "?source=twitterengine"},
        {"unfavourite", [](TwitterEngine& e) { return e.markUpdate(5, false); }, "POST", "/favorites/destroy/5.xml", "?source=twitterengine"},
        {"dm", [](TwitterEngine& e) { return e.sendDirectMessage("yo", "pen"); }, "POST", "/direct_messages/new.xml?text=yo&user=pen",
         "text=yo&user=pen&source=twitterengine"},
        {"delete dm", [](TwitterEngine& e) { return e.deleteDirectMessage(6); }, "POST", "/direct_messages/destroy/6.xml",
         "?source=twitterengine"},
    };
    // All rows share one engine and one server, and lastRequest() shows only the latest request.
    // Each call must therefore finish before its row is checked and the next one starts.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The call returns an optional identifier. The ASSERT stops the test before an empty one
        // is dereferenced; 36 is the length of the UUID text checked in the TwitterUUID test.
        auto id = c.call(*engine);
        ASSERT_TRUE(id);
        EXPECT_EQ(id->size(), 36u);
        ASSERT_TRUE(settle());
        auto seen = server->lastRequest();
        EXPECT_EQ(seen.method, c.method);
        EXPECT_EQ(seen.target, c.target);
        EXPECT_EQ(seen.body, c.body);
        // These are the client headers of an engine on which setClientName() was not called.
        EXPECT_EQ(seen.header("X-Twitter-Client"), "TwitterEngine");
        EXPECT_EQ(seen.header("X-Twitter-Client-Version"), "1.0");
        EXPECT_FALSE(seen.header("X-Twitter-Client-URL").empty());
        // The fixture sets no user name, so no credentials may go out. BasicCredentialsGoAsOneLine
        // covers the opposite case.
        EXPECT_FALSE(seen.hasHeader("Authorization"));
        EXPECT_FALSE(seen.hasHeader("Cookie"));
    }
}

// A missing or empty required argument makes the call return no identifier. The connection count
// is read without pumping the loop, because a refused call must not open a connection even for a
// moment.
TEST_F(TwitterEngineTest, MissingRequiredArgumentsSendNothing) {
    EXPECT_FALSE(engine->enableUpdatesFor(std::nullopt));
    EXPECT_FALSE(engine->sendUpdate(""));
    EXPECT_FALSE(engine->sendDirectMessage("text", std::nullopt));
    EXPECT_FALSE(engine->isUserReceivingUpdatesFor("a", std::nullopt));
    EXPECT_FALSE(engine->getImageAtURL(std::nullopt));
    EXPECT_EQ(engine->numberOfConnections(), 0u);
    EXPECT_EQ(server->requestCount(), 0);
}

// The limit counts UTF-16 units, not bytes or whole characters. After 139 letters one unit is
// left, but the emoji needs a surrogate pair, so it is dropped whole and the text ends at 139,
// short of the limit. The trailing "zzz" goes as well: text after the cut is not moved up to fill
// the gap. The second update, 150 plain letters, is cut at exactly 140.
TEST_F(TwitterEngineTest, StatusIsCutTo140CharactersNeverInsideOne) {
    std::string status;
    for (int i = 0; i < 139; ++i) status += 'a';
    status += "\xF0\x9F\x98\x80"; // two units: would make 141
    status += "zzz";
    engine->sendUpdate(status);
    ASSERT_TRUE(settle());
    // With no reply id passed, the body has no in_reply_to_status_id, only the text and the source
    // token.
    EXPECT_EQ(server->lastRequest().body, "status=" + std::string(139, 'a') + "&source=twitterengine");
    engine->sendUpdate(std::string(150, 'b'));
    ASSERT_TRUE(settle());
    EXPECT_EQ(server->lastRequest().body, "status=" + std::string(140, 'b') + "&source=twitterengine");
}

TEST_F(TwitterEngineTest, RepliesReachTheDelegateByKind) {
    // Chooses the body by a piece of the request target, so one handler serves the whole sequence.
    // The six targets used here match at most one of the pieces each; the status request matches
    // none and falls through to kStatus. A new call in this test needs a target that does not
    // contain an earlier piece by chance.
    reply = [](const HTTPServerRequest& q) {
        if (q.target.find("users") != std::string::npos) return HTTPServerReply::ok("<users><user><id>3</id></user></users>");
        if (q.target.find("direct") != std::string::npos)
            return HTTPServerReply::ok("<direct-messages><direct_message><id>4</id></direct_message></direct-messages>");
        if (q.target.find("rate") != std::string::npos) return HTTPServerReply::ok("<hash><remaining_hits>5</remaining_hits></hash>");
        if (q.target.find("image") != std::string::npos) {
            // A real encoded image, since the engine has to decode it before the delegate gets it.
            // Building the string from two iterators keeps the zero bytes in the PNG data, where a
            // C string would stop at the first one.
            auto png = *ui::Image::filled(1, 1, 9, 9, 9)->pngRepresentation();
            return HTTPServerReply::ok(std::string(png.begin(), png.end()));
        }
        if (q.target.find("test") != std::string::npos) return HTTPServerReply::ok("<ok>true</ok>");
        return HTTPServerReply::ok(kStatus);
    };
    // Waiting after each call fixes the order of the replies. With several calls open at once, the
    // single event sequence compared below could come out interleaved.
    engine->getUpdate(1);
    ASSERT_TRUE(settle());
    engine->getUserInformationFor("u");
    ASSERT_TRUE(settle());
    engine->getDirectMessagesSinceID(0, 0);
    ASSERT_TRUE(settle());
    engine->getRateLimitStatus();
    ASSERT_TRUE(settle());
    engine->testService();
    ASSERT_TRUE(settle());
    engine->getImageAtURL(server->url("/image.png"));
    ASSERT_TRUE(settle());
    // Each call first reports success and then hands over its content. The lone "succeeded"
    // between "misc" and the image's pair belongs to testService(), whose reply brings no list.
    EXPECT_EQ(recorder->events, (std::vector<std::string>{"succeeded", "statuses", "succeeded", "users", "succeeded",
                                                          "messages", "succeeded", "misc", "succeeded", "succeeded", "image"}));
    // Six calls give four lists, because the service test and the image add none. Index 3 is
    // therefore the rate limit reply.
    ASSERT_EQ(recorder->lists.size(), 4u);
    // The id stays text while remaining_hits becomes a number, as the untyped readers produce
    // them. A switch to the typed readers would show up here first.
    EXPECT_EQ(recorder->lists[0][0]["user"]["id"], Value("2"));
    EXPECT_EQ(recorder->lists[3][0]["remaining_hits"], Value(5LL));
    ASSERT_TRUE(recorder->image);
    EXPECT_EQ(recorder->image->pixelWidth(), 1);
    EXPECT_FALSE(server->lastRequest().hasHeader("X-Twitter-Client")); // images go bare
}

// An empty errorCode means that the error is not inspected, not that none is expected: the bad XML
// row fails without naming a code. In such rows errorDomain is not read either.
struct StatusCase {
    const char* name;
    HTTPServerReply reply;
    std::vector<std::string> events;
    std::optional<long long> errorCode;
    const char* errorDomain;
};

// Statuses padded to `size` bytes.
std::string statusesOf(std::size_t size) {
    // The size must be at least that of the markup, 34 + 27 = 61 bytes, or the unsigned
    // subtraction wraps round to a huge length. A size of 100, for example, gives 39 letters of
    // text.
    const std::string before = "<statuses><status><id>1</id><text>", after = "</text></status></statuses>";
    return before + std::string(size - before.size() - after.size(), 'x') + after;
}

TEST_F(TwitterEngineTest, StatusesAndBrokenReplies) {
    // HTTP success is reported before the body is parsed, so malformed XML gives "succeeded" and
    // then "failed". A 401 or 503 gives only "failed", even where its body is well-formed XML, and
    // a 304 skips to an empty list. The last two rows sit on either side of the length limit: the
    // exact maximum is parsed, while one byte more ends the transfer early, so no "succeeded"
    // comes first and the error is in the URL domain.
    const StatusCase cases[] = {
        {"304 gives an empty list", HTTPServerReply::status_(304, "Not Modified"), {"succeeded", "statuses"}, std::nullopt, "HTTP"},
        {"401", HTTPServerReply::status_(401, "Unauthorized", "<error>no</error>"), {"failed"}, 401, "HTTP"},
        {"503", HTTPServerReply::status_(503, "Busy", "later"), {"failed"}, 503, "HTTP"},
        {"bad XML after success", HTTPServerReply::ok("<statuses><status>"), {"succeeded", "failed"}, std::nullopt, "HTTP"},
        {"the bytes the readers take", HTTPServerReply::ok(statusesOf(TwitterEngine::kMaximumReplyLength)),
         {"succeeded", "statuses"}, std::nullopt, "HTTP"},
        {"a byte more, refused as it comes", HTTPServerReply::ok(statusesOf(TwitterEngine::kMaximumReplyLength + 1)),
         {"failed"}, network::kURLErrorDataLengthExceedsMaximum, network::kURLErrorDomain},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One recorder serves all rows. Without the reset, the error of the 401 row could pass for
        // the result of a later one.
        recorder->events.clear();
        recorder->lists.clear();
        recorder->error.reset();
        // The handler refers to the current row, so it is replaced before each call.
        reply = [&](const HTTPServerRequest&) { return c.reply; };
        engine->getFollowedTimelineFor(std::nullopt, std::nullopt, 0);
        ASSERT_TRUE(settle());
        EXPECT_EQ(recorder->events, c.events);
        // The name is a C string, so one side is made a std::string; comparing two pointers would
        // not compare the text.
        if (c.name == std::string("304 gives an empty list")) {
            ASSERT_EQ(recorder->lists.size(), 1u);
            EXPECT_TRUE(recorder->lists[0].empty());
        }
        if (c.errorCode) {
            ASSERT_TRUE(recorder->error);
            EXPECT_EQ(recorder->error->domain, c.errorDomain);
            EXPECT_EQ(recorder->error->code, *c.errorCode);
            // The status code is all an HTTP error carries: the server's text, such as "later", is
            // not passed on. Nothing is asked of userInfo in the URL domain, where the transport
            // may add details.
            if (c.errorDomain == std::string("HTTP")) {
                EXPECT_TRUE(recorder->error->userInfo.empty());
            }
        }
    }
}

// Relies on nothing listening on port 1 of the loopback address, so that connecting fails without
// any HTTP reply.
TEST_F(TwitterEngineTest, TransportFailureReachesRequestFailed) {
    engine->setAPIDomain("127.0.0.1:1");
    auto id = engine->testService();
    ASSERT_TRUE(id);
    // The failure is not known yet, as the loop has not run. Until then the call counts as open
    // and is listed under the identifier it returned.
    EXPECT_EQ(engine->connectionIdentifiers(), std::vector<std::string>{*id});
    ASSERT_TRUE(settle());
    EXPECT_EQ(recorder->events, std::vector<std::string>{"failed"});
    EXPECT_EQ(recorder->error->domain, network::kURLErrorDomain);
}

// The pair is 42 + 1 + 24 = 67 bytes, which makes 92 Base64 characters. That is longer than an
// 80-character line, so an encoder that breaks lines would put a line feed into the header value,
// where it would end the header field.
TEST_F(TwitterEngineTest, BasicCredentialsGoAsOneLine) {
    const std::string user = "someone.with.a.very.long.name@mail.example";
    const std::string password = "and a long password, too";
    engine->setUsername(user, password);
    engine->checkUserCredentials();
    ASSERT_TRUE(settle());
    const std::string header = server->lastRequest().header("Authorization");
    // A prefix test: rfind with position 0 can match only at the start. The substr(6) below
    // depends on it, as it drops exactly these six characters.
    ASSERT_EQ(header.rfind("Basic ", 0), 0u);
    EXPECT_EQ(header.find('\n'), std::string::npos);
    EXPECT_EQ(foundation::stringFromData(Base64::dataWithBase64EncodedString(header.substr(6))), user + ":" + password);
}

TEST_F(TwitterEngineTest, ConnectionsAndSettings) {
    HTTPServerReply late = HTTPServerReply::ok(kStatus);
    // Holds both replies back, so the two connections are still open while the test counts and
    // closes them.
    late.delay = 5;
    reply = [&](const HTTPServerRequest&) { return late; };
    auto a = engine->getUpdate(1);
    auto b = engine->getUpdate(2);
    EXPECT_EQ(engine->numberOfConnections(), 2u);
    // Closing an unknown identifier changes nothing.
    engine->closeConnection("not-an-identifier");
    EXPECT_EQ(engine->numberOfConnections(), 2u);
    engine->closeConnection(*a);
    EXPECT_EQ(engine->connectionIdentifiers(), std::vector<std::string>{*b});
    engine->closeAllConnections();
    EXPECT_EQ(engine->numberOfConnections(), 0u);
    // The condition is never true, so this simply runs the loop for the given time. Callbacks
    // still queued for the closed connections would arrive now; the empty event list shows that
    // closing tells the delegate nothing.
    foundation::RunLoop::main().runUntil([] { return false; }, 0.2);
    EXPECT_TRUE(recorder->events.empty());

    // An empty domain falls back to the built-in default here, where the test has stored no
    // setting. Passing no domain after a setting is stored takes the setting instead.
    engine->setAPIDomain("");
    EXPECT_EQ(engine->APIDomain(), kTwitterDefaultAPIDomain);
    foundation::UserDefaults::standardUserDefaults()->setObject("api.ours.example", kTwitterAPIDomainSetting);
    engine->setAPIDomain(std::nullopt);
    EXPECT_EQ(engine->APIDomain(), "api.ours.example");
    // The standard defaults are shared by the whole process, so a setting left behind could reach
    // other tests.
    foundation::UserDefaults::standardUserDefaults()->removeObjectForKey(kTwitterAPIDomainSetting);
    // The engine's own version is separate from the "1.0" that CallsOnTheWire expects in the
    // client version header.
    EXPECT_EQ(TwitterEngine::version(), "1.0.8");
    engine->setClientName("N", "2", "https://n.example", "");
    // An empty source token is kept as given, not replaced by a default.
    EXPECT_EQ(engine->clientSourceToken(), "");
}

// A status update has its own wording, while an image request falls under "other action". The
// identifier stands in the text in both cases and differs between two connections built from the
// same request.
TEST(TwitterHTTPURLConnection, DescriptionNamesTheKind) {
    auto request = *network::URLRequest::withString("http://127.0.0.1:1/");
    TwitterHTTPURLConnection status(request, {}, kTwitterStatusSend, kTwitterStatus);
    EXPECT_EQ(status.description(), "Twitter status send (" + status.identifier() + ")");
    TwitterHTTPURLConnection image(request, {}, kTwitterImageRequest, kTwitterImage);
    EXPECT_EQ(image.description().rfind("Twitter other action (", 0), 0u);
    EXPECT_NE(status.identifier(), image.identifier());
}

// Converts one instant to text and back, so both directions have to agree on GMT and on the day
// and month names.
TEST(TwitterEngineHelpers, HTTPDatesAreUTCWithEnglishNames) {
    EXPECT_EQ(TwitterEngine::dateToHTTP(foundation::Date::fromUnix(1219842525)), "Wed, 27 Aug 2008 13:08:45 GMT");
    auto back = TwitterEngine::HTTPToDate("Wed, 27 Aug 2008 13:08:45 GMT");
    ASSERT_TRUE(back);
    EXPECT_DOUBLE_EQ(back->unix(), 1219842525);
}

// A lineLength of 0 asks for no line breaks. The expected length includes any breaks.
struct Base64Case {
    std::size_t bytes;
    unsigned lineLength;
    std::size_t expectedLength;
    bool endsWithBreak;
};

TEST(TwitterBase64, LinesAndPadding) {
    // A break follows every full line, even the last. 60 bytes give 80 characters, which fill a
    // line of 80, so the text is 81 long and ends with a break. 61 bytes give 84 characters: 80, a
    // break and 4 more, 85 in all, with no break after the short line. Empty input gives empty
    // text, without a break.
    const Base64Case cases[] = {
        {60, 80, 81, true}, {60, 0, 80, false}, {61, 80, 81 + 4, false}, {0, 80, 0, false}, {3, 4, 5, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.bytes) + "/" + std::to_string(c.lineLength));
        foundation::Data data(c.bytes);
        // Multiplying by an odd number gives distinct bytes for these lengths, so a lost or
        // swapped byte shows in the round trip.
        for (std::size_t i = 0; i < c.bytes; ++i) data[i] = static_cast<std::uint8_t>(i * 37);
        std::string text = Base64::base64EncodingWithLineLength(data, c.lineLength);
        EXPECT_EQ(text.size(), c.expectedLength);
        // The empty check comes first because back() may not be called on an empty string.
        EXPECT_EQ(!text.empty() && text.back() == '\n', c.endsWithBreak);
        EXPECT_EQ(Base64::dataWithBase64EncodedString(text), data);
    }
    // One byte left over takes two padding signs, two bytes take one.
    EXPECT_EQ(Base64::base64EncodingWithLineLength(foundation::dataFromString("a"), 0), "YQ==");
    EXPECT_EQ(Base64::base64EncodingWithLineLength(foundation::dataFromString("ab"), 0), "YWI=");
}

TEST(TwitterBase64, DecodingSkipsStrangersAndStopsAtPadding) {
    // Characters outside the alphabet are skipped, and text after "=" is not read. A group left
    // incomplete at the end is dropped unless "=" closes it: "YWJjZA" gives "abc", but "YWJjZA="
    // gives "abcd". In "Z=", Z stands for 25, the bits 011001; filled up with two zero bits they
    // make 01100100, the letter d.
    const std::pair<std::string, std::string> cases[] = {
        {"YW Jj\nZA==", "abcd"}, {"YWI=ignored", "ab"}, {"YWJjZ", "abc"}, {"YWJjZA", "abc"}, {"", ""}, {"!!!", ""},
        // A pending group before "=": 1 or 2 characters give 1 byte, 3 give 2, none gives none.
        {"YWJjZ=", "abcd"}, {"Z=", "d"}, {"YWJjZA=", "abcd"}, {"YWJjZGU=", "abcde"}, {"YWJj=", "abc"}, {"=", ""},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(foundation::stringFromData(Base64::dataWithBase64EncodedString(text)), expected);
    }
}

TEST(TwitterUUID, CanonicalUpperCaseText) {
    const std::string a = UUID::stringWithNewUUID();
    ASSERT_EQ(a.size(), 36u);
    // The groups have 8, 4, 4, 4 and 12 digits, which puts the hyphens at these places and makes
    // 36 characters with them.
    for (std::size_t i : {8u, 13u, 18u, 23u}) EXPECT_EQ(a[i], '-');
    for (char c : a) EXPECT_TRUE(c == '-' || std::isdigit(c) || (c >= 'A' && c <= 'F'));
    EXPECT_NE(a, UUID::stringWithNewUUID());
}
