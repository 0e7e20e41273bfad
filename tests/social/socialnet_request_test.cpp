// SocialNet REST requests against the peer: what is signed and how, the multipart body byte for
// byte, the unsigned GET of a plain address, replies mapped to results and errors, cancel, and
// calls refused before anything is sent.
#include "platform/foundation/Text.h"
#include "platform/foundation/XMLParser.h"
#include "src/formats/MD5.h"
#include "tests/social/socialnet_fixture.h"
#include "tests/support/LoopbackHTTPServer.h"

#include <algorithm>

using namespace quillan;
using namespace quillan::social;
using foundation::Array;
using foundation::Data;
using foundation::Dictionary;
using foundation::Value;
using test::RequestRecorder;

namespace {

// Lower case matters because signatures are compared as text, and the parameter sig holds
// lower-case digits.
std::string md5Hex(const std::string& text) { return foundation::asciiLowercase(formats::MD5::hash(text)); }

// Gives two lower-case digits a byte, the high half first, so 13 becomes 0d and 0xFF becomes ff.
// This is the form in which the peer records the bytes of a file.
std::string hex(const Data& data) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (auto b : data) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

class SNRequestTest : public test::SocialNetTest {
protected:
    void SetUp() override {
        SocialNetTest::SetUp();
        recorder = std::make_shared<RequestRecorder>();
    }
    // Sends and waits for the reply; answers the peer's record of the request.
    Value run(const std::shared_ptr<SNRequest>&) {
        // The wait ends when the fixture's recorder is done, so the request must have been made
        // with that recorder as its delegate. The peer's record is taken after that, one for each
        // request.
        EXPECT_TRUE(pump([&] { return recorder->done(); }));
        return peer().nextRecord();
    }
    std::shared_ptr<RequestRecorder> recorder;
    std::shared_ptr<SNSession> held; // requests do not keep their session alive
};

// Follows one signature from the parameters to the peer. The parameters the test passes are just
// query and name; the call adds the others, and the signature covers both kinds.
TEST_F(SNRequestTest, SignatureOfTheQueryExampleCoversEveryStringParameterInOrder) {
    auto session = connectedSession("ssecret-x");
    auto request = SNRequest::requestWithSession(session, recorder);
    // The clock is set before the call because the call takes its call_id from it, in whole
    // seconds: 1234567890.4 gives 1234567890.
    foundation::Clock::useVirtual(foundation::Date::fromUnix(1234567890.4));
    request->call("socialnet.fql.query", Dictionary{{"query", "q"}, {"name", "user_query"}});
    const Dictionary& p = request->params();
    EXPECT_EQ(p["call_id"], Value("1234567890"));
    EXPECT_EQ(p["ss"], Value("1"));
    EXPECT_EQ(p["session_key"], Value("skey-x"));
    // The pairs are sorted by name and run together as name=value with nothing between them. The
    // secret follows the last value directly, so v=1.0 and ssecret-x read as one text. The
    // signature itself is not part of what is signed.
    const std::string signedText = "api_key=appkeycall_id=1234567890format=XMLmethod=socialnet.fql.queryname=user_query"
                                   "query=qsession_key=skey-xss=1v=1.0ssecret-x";
    EXPECT_EQ(p["sig"], Value(md5Hex(signedText)));
    Value record = run(request);
    EXPECT_TRUE(record["sig_ok"].boolValue()) << record.description();
    EXPECT_EQ(recorder->events.back(), "load");
    EXPECT_EQ(recorder->result, Value(Array{Value(Dictionary{{"first_name", "Ann"}})}));
}

// hasSessionSecret chooses the session the call is made with; the other flags and the secret are
// what the call must make of it.
struct SigningCase {
    const char* name;
    const char* method;
    bool hasSessionSecret;
    bool expectSessionKey;
    bool expectSS;
    const char* secret;
};

class SigningCases : public SNRequestTest, public ::testing::WithParamInterface<SigningCase> {};

TEST_P(SigningCases, SignsWithTheRightSecret) {
    const auto& c = GetParam();
    auto session = connectedSession(c.hasSessionSecret ? std::optional<std::string>("ssecret-x") : std::nullopt);
    auto request = SNRequest::requestWithSession(session, recorder);
    // Zone comes before auth_token in byte order but after it when case is ignored, so the two
    // orders would sign different texts. The peer's check further down needs both sides to use the
    // same one.
    request->call(c.method, Dictionary{{"auth_token", "t1"}, {"Zone", "z"}});
    // A copy, because sig is taken out of it below and the request's own parameters must stay as
    // they were sent.
    Dictionary p = request->params();
    EXPECT_EQ(p.contains("session_key"), c.expectSessionKey);
    EXPECT_EQ(p.contains("call_id"), c.expectSessionKey);
    EXPECT_EQ(p.contains("ss"), c.expectSS);
    // The signature was made before sig joined the parameters, so it has to be removed before the
    // same text can be signed again for comparison.
    const std::string sig = *p["sig"].string();
    p.remove("sig");
    EXPECT_EQ(sig, SNRequest::generateSig(p, c.secret));
    Value record = run(request);
    EXPECT_TRUE(record["sig_ok"].boolValue()) << record.description();
}

// A special method is signed with the application's secret even when the session has one of its
// own, and goes without session_key, call_id and ss. Other methods carry the session key; ss
// appears only when the session's secret does the signing, and without that secret the
// application's is used.
INSTANTIATE_TEST_SUITE_P(
    SNRequest, SigningCases,
    ::testing::Values(SigningCase{"special_method", "socialnet.auth.getSession", true, false, false, "appsecret"},
                      SigningCase{"session_secret", "socialnet.test.echo", true, true, true, "ssecret-x"},
                      SigningCase{"no_session_secret", "socialnet.test.echo", false, true, false, "appsecret"}),
    [](const ::testing::TestParamInfo<SigningCase>& info) { return std::string(info.param.name); });

// The number 3 under count leaves no trace in the signed text, neither name nor value. Names keep
// their own case there, so A, b and c with the secret s give A=1b=2c=3s. No parameters and an
// empty secret give the hash of the empty text.
TEST_F(SNRequestTest, SignatureSortsNamesWithoutCaseAndSkipsValuesThatAreNotText) {
    Dictionary p{{"b", "2"}, {"A", "1"}, {"count", Value(3)}, {"c", "3"}};
    EXPECT_EQ(SNRequest::generateSig(p, "s"), md5Hex("A=1b=2c=3s"));
    EXPECT_EQ(SNRequest::generateSig({}, ""), md5Hex(""));
}

// A null filename marks the case without a file part, and type is then not read.
struct BodyCase {
    const char* name;
    SNDataParam data;
    const char* filename;
    const char* type;
};

class BodyCases : public SNRequestTest, public ::testing::WithParamInterface<BodyCase> {};

// The body is checked twice: against text put together here from the request's parameters, and
// through the peer's record of what arrived. The first pins the bytes, the second shows that a
// multipart reader gets the values back out of them.
TEST_P(BodyCases, MultipartBodyByteForByteAsThePeerReadsIt) {
    const auto& c = GetParam();
    auto session = connectedSession();
    auto request = SNRequest::requestWithSession(session, recorder);
    request->call("socialnet.test.echo", Dictionary{{"caption", "a & b = c\r\nline"}}, c.data);

    const std::string b = SNRequest::kStringBoundary;
    // The body opens with one delimiter line, and each part then ends with the delimiter that
    // would open the next. The last part is therefore followed by an ordinary delimiter and
    // nothing more.
    std::string expected = "--" + b + "\r\n";
    // The order is the dictionary's own, and sig is among the parameters because the call has
    // already signed them. Each value must be text, as its string is dereferenced without a check.
    for (const auto& [name, value] : request->params())
        expected += "Content-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + *value.string() + "\r\n--" + b + "\r\n";
    Data payload;
    // An image travels as its PNG encoding. The test encodes it once more for comparison, which
    // relies on the same image giving the same bytes each time.
    if (c.filename) {
        if (auto image = std::get_if<std::shared_ptr<ui::Image>>(&c.data)) payload = *(*image)->pngRepresentation();
        else payload = std::get<Data>(c.data);
        expected += std::string("Content-Disposition: form-data; filename=\"") + c.filename + "\"\r\nContent-Type: " +
                    c.type + "\r\n\r\n" + std::string(payload.begin(), payload.end()) + "\r\n--" + b + "\r\n";
    }
    Data body = SNRequest::generatePostBody(request->params(), request->dataParam());
    EXPECT_EQ(std::string(body.begin(), body.end()), expected);
    // A closing delimiter has two more hyphens after the boundary, so the body would then end in
    // --, CR, LF.
    EXPECT_NE(std::string(body.end() - 4, body.end()), "--\r\n") << "no closing delimiter";

    Value record = run(request);
    EXPECT_TRUE(record["body_exact"].boolValue()) << record.description();
    // The peer's reader notes the missing closing delimiter as a defect. Exactly this one is
    // expected, so a further fault in the body's structure fails the test.
    EXPECT_EQ(record["defects"], Value(Array{Value("CloseBoundaryNotFoundDefect")}));
    EXPECT_EQ(record["user_agent"], Value("SocialNetConnect"));
    EXPECT_EQ(record["content_type"], Value("multipart/form-data; boundary=" + b));
    // The ampersand, the equals sign and the line break arrive unchanged, since a multipart value
    // is sent as it is, without escaping.
    EXPECT_EQ(record["params"]["caption"], Value("a & b = c\r\nline"));
    EXPECT_TRUE(record["sig_ok"].boolValue());
    const Value& files = record["files"];
    // Returns before the checks below, which index the first file and compare with a filename that
    // is null in this case.
    if (!c.filename) {
        EXPECT_EQ(files.count(), 0u);
        return;
    }
    ASSERT_EQ(files.count(), 1u);
    EXPECT_EQ(files.at(0)["filename"], Value(c.filename));
    EXPECT_EQ(files.at(0)["type"], Value(c.type));
    // Compared as hex because the payload need not be text. The data case reads 0001ff0d0a2d2d80.
    EXPECT_EQ(files.at(0)["hex"], Value(hex(payload)));
}

// The data case mixes a zero byte and bytes above 0x7F with CR, LF and two hyphens, the same
// characters a delimiter line begins with. A body cut at the zero or split at the line break would
// lose part of it.
INSTANTIATE_TEST_SUITE_P(
    SNRequest, BodyCases,
    ::testing::Values(BodyCase{"no_data", SNDataParam{}, nullptr, nullptr},
                      BodyCase{"image", SNDataParam{ui::Image::filled(3, 2, 200, 10, 10)}, "photo", "image/png"},
                      BodyCase{"data", SNDataParam{Data{0, 1, 0xFF, '\r', '\n', '-', '-', 0x80}}, "data",
                               "content/unknown"}),
    [](const ::testing::TestParamInfo<BodyCase>& info) { return std::string(info.param.name); });

// The address and the description are known as soon as the call returns, before the reply; what
// was sent is read from the peer's record.
TEST_F(SNRequestTest, RequestOnTheWireCarriesTheProtocolSettings) {
    auto request = SNRequest::requestWithSession(held = connectedSession(), recorder);
    request->call("socialnet.fql.query", Dictionary{{"query", "q"}});
    EXPECT_EQ(request->url(), peer().base() + "/restserver.php");
    EXPECT_EQ(request->description(), "<SNRequest socialnet.fql.query>");
    Value record = run(request);
    EXPECT_EQ(record["method"], Value("POST"));
    EXPECT_EQ(record["path"], Value("/restserver.php"));
    EXPECT_EQ(record["params"]["v"], Value("1.0"));
    EXPECT_EQ(record["params"]["format"], Value("XML"));
    EXPECT_EQ(record["params"]["api_key"], Value("appkey"));
    // The order of messages matters to delegates: loading comes first, then the status of the
    // reply, and the result after both.
    EXPECT_EQ(recorder->events.front(), "loading <SNRequest socialnet.fql.query>");
    EXPECT_EQ(recorder->events.at(1), "response 200");
}

// The method name decides the address: an upload goes to the server under /video, while the other
// calls in these tests go to /restserver.php. The three bytes are passed as the data argument,
// with no parameters beside them.
TEST_F(SNRequestTest, VideoUploadGoesToTheVideoServer) {
    auto request = SNRequest::requestWithSession(held = connectedSession(), recorder);
    request->call("socialnet.video.upload", {}, Data{1, 2, 3});
    EXPECT_EQ(request->url(), peer().base() + "/video/restserver.php");
    Value record = run(request);
    EXPECT_EQ(record["path"], Value("/video/restserver.php"));
}

// post() with a full address adds none of the protocol's parameters, so the address in the
// description is the one given, without the query that is added for sending.
TEST_F(SNRequestTest, PlainAddressIsAnUnsignedGetWithEscapedQuery) {
    auto request = SNRequest::requestWithSession(held = connectedSession(), recorder);
    // The address already has a query, so the parameters must be joined to it with & and not with
    // a second question mark. The number 5 is sent as text, unlike in a signature, where values
    // that are not text are skipped.
    request->post(peer().base() + "/proxy?app=1", Dictionary{{"auth_token", "a&b=c+d#e f"}, {"n", Value(5)}});
    EXPECT_EQ(request->description(), "<SNRequest " + peer().base() + "/proxy?app=1>");
    Value record = run(request);
    EXPECT_EQ(record["method"], Value("GET"));
    // Each reserved character in the token has to be escaped: a bare & would start a new
    // parameter, # would cut the query off, and + would be read as a blank by a form decoder. The
    // blank itself becomes %20.
    EXPECT_EQ(record["query"], Value("app=1&auth_token=a%26b%3Dc%2Bd%23e%20f&n=5"));
    EXPECT_EQ(record["params"], Value(Dictionary{{"app", "1"}, {"auth_token", "a&b=c+d#e f"}, {"n", "5"}}));
    for (const char* absent : {"sig", "api_key", "v", "method"}) EXPECT_FALSE(record["params"].dictionary()->contains(absent));
    EXPECT_EQ(recorder->events.back(), "load");
    // The peer builds this key from the token it received, so the result shows that the whole
    // token survived escaping and decoding.
    EXPECT_EQ(recorder->result["session_key"], Value("skey-a&b=c+d#e f"));
}

// The transfer itself succeeds here; the failure lies in the body of the reply. The delegate must
// get the error in place of a result, never both.
TEST_F(SNRequestTest, ErrorResponseFailsAndNeverLoads) {
    auto request = SNRequest::requestWithSession(held = connectedSession(), recorder);
    request->call("socialnet.no.such.method");
    run(request);
    ASSERT_TRUE(recorder->error);
    // The domain of a service error is the host the request went to, without a port, which tells
    // it apart from parser and network errors.
    EXPECT_EQ(recorder->error->domain, "127.0.0.1");
    EXPECT_EQ(recorder->error->code, 3);
    EXPECT_EQ(recorder->error->localizedDescription(), "Unknown method");
    EXPECT_EQ(std::count(recorder->events.begin(), recorder->events.end(), "load"), 0);
}

// A reply that arrives but is not well-formed XML is reported under the parser's domain, not under
// the host's as a service error is.
TEST_F(SNRequestTest, MalformedReplyFailsWithTheParserError) {
    auto request = SNRequest::requestWithSession(held = connectedSession(), recorder);
    request->call("socialnet.test.malformed");
    run(request);
    ASSERT_TRUE(recorder->error);
    EXPECT_EQ(recorder->error->domain, foundation::kXMLParserErrorDomain);
}

// A server whose reply nests elements n deep: past the XML reader's limit the request fails
// with the parser's error, up to as deep as the bytes a reply may be hold (150,000, 1 MiB),
// instead of building a tree whose copy would run the stack out; a reply within the limit still
// loads.
TEST_F(SNRequestTest, DeeplyNestedRepliesFailCleanly) {
    // The number after the equals sign in the address sets the depth, so one server can give every
    // reply the test needs.
    test::LoopbackHTTPServer server([](const test::HTTPServerRequest& q) {
        const auto n = static_cast<std::size_t>(std::stoul(q.target.substr(q.target.find('=') + 1)));
        std::string body = "<?xml version=\"1.0\"?>";
        // Each level costs seven bytes, three to open and four to close, and the text in the
        // middle costs one. Reserving them keeps the string from growing step by step.
        body.reserve(body.size() + 7 * n + 1);
        for (std::size_t i = 0; i < n; ++i) body += "<a>";
        body += "x";
        for (std::size_t i = 0; i < n; ++i) body += "</a>";
        return test::HTTPServerReply::ok(std::move(body), {{"Content-Type", "text/xml"}});
    });
    const std::size_t limit = foundation::XMLParser::kMaximumDepth;
    // The deepest a reply within the bytes the request takes can nest.
    const std::size_t deepest = (SNRequest::kMaximumReplyLength - 22) / 7;
    // The depths sit on both sides of the limit and go up to the largest that fits. The 22 bytes
    // taken off above are the 21 of the XML declaration and the single x, so a cap of 1 MiB,
    // 1,048,576 bytes, gives a depth of 149,793.
    for (std::size_t depth : {std::size_t{100}, limit, limit + 1, std::size_t{60000}, deepest}) {
        SCOPED_TRACE(depth);
        // Hides the fixture's recorder with a new one for each depth, because one that is already
        // done would end the next wait at once.
        auto recorder = std::make_shared<RequestRecorder>();
        auto request = SNRequest::requestWithSession(held = connectedSession(), recorder);
        request->post(server.url("/deep?n=" + std::to_string(depth)), Dictionary{});
        ASSERT_TRUE(pump([&] { return recorder->done(); }, 60));
        if (depth <= limit) {
            EXPECT_EQ(recorder->events.back(), "load");
            // Walks down in a loop, one dictionary a level. At depth 100 the outermost element is
            // the result itself, so 99 steps through the key a lead to the text x, and the count
            // that began at 1 ends at 100.
            const Value* v = &recorder->result;
            std::size_t levels = 1; // the root's own element is the result
            while (v->isDictionary() && v->dictionary()->contains("a")) {
                v = &(*v)["a"];
                ++levels;
            }
            EXPECT_EQ(levels, depth);
            EXPECT_EQ(*v, Value("x"));
            continue;
        }
        ASSERT_TRUE(recorder->error);
        EXPECT_EQ(recorder->error->domain, foundation::kXMLParserErrorDomain);
        // The parser gives up at the first element past the limit, so the message names limit + 1
        // for each of these depths and not the depth of the whole document.
        EXPECT_EQ(recorder->error->localizedDescription(), "Excessive depth in document: " + std::to_string(limit + 1));
    }
}

// A reply of the bytes the request takes loads; one a byte longer fails as it comes, with the
// reason, and so does one of more different names than its reader takes.
TEST_F(SNRequestTest, RepliesPastWhatTheReaderTakesFail) {
    // A user of `fields` different names, its first name padded to `size` bytes when given.
    const auto user = [](std::size_t fields, std::size_t size) {
        std::string inside;
        // The names f0, f1, f2 and so on are all different, so the number of fields drives the
        // number of names the reader meets.
        for (std::size_t i = 0; i < fields; ++i) inside += "<f" + std::to_string(i) + ">v</f" + std::to_string(i) + ">";
        const std::string before = "<?xml version=\"1.0\"?><users list=\"true\"><user><first_name>",
                          middle = "</first_name>", after = "</user></users>";
        // Everything except the padding, so that the padding can bring the reply to an exact
        // length.
        const std::size_t fixed = before.size() + middle.size() + inside.size() + after.size();
        // A size above the fixed part gives a reply of exactly that many bytes. A smaller one,
        // such as 0, gives a first name of a single x, since an empty element would read as null.
        return before + std::string(size > fixed ? size - fixed : 1, 'x') + middle + inside + after;
    };
    // The handler uses the user lambda by reference, so that lambda must be declared before the
    // server and outlive it.
    test::LoopbackHTTPServer server([&](const test::HTTPServerRequest& q) {
        // The number ends at the & that follows it, where stoul stops reading.
        const auto size = static_cast<std::size_t>(std::stoul(q.target.substr(q.target.find("size=") + 5)));
        const auto fields = static_cast<std::size_t>(std::stoul(q.target.substr(q.target.find("fields=") + 7)));
        return test::HTTPServerReply::ok(user(fields, size), {{"Content-Type", "text/xml"}});
    });
    constexpr std::size_t kCap = SNRequest::kMaximumReplyLength;
    // A case without a failure must load. An empty reason means the message is not compared, while
    // domain and code still are.
    struct Case {
        const char* name;
        std::size_t size, fields;
        std::optional<std::pair<std::string, long long>> failure; // domain, code
        std::string reason;
    } const cases[] = {
        {"the bytes its reader takes", kCap, 2, std::nullopt, ""},
        {"a byte more", kCap + 1, 2, std::pair<std::string, long long>{network::kURLErrorDomain, network::kURLErrorDataLengthExceedsMaximum}, ""},
        {"more names than its reader takes", 0, SNRequest::kMaximumNames + 100,
         std::pair<std::string, long long>{foundation::kXMLParserErrorDomain, foundation::kXMLParserInternalError},
         "The document is refused: it uses more than " + std::to_string(SNRequest::kMaximumNames) + " different names"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto recorder = std::make_shared<RequestRecorder>();
        auto request = SNRequest::requestWithSession(held = connectedSession(), recorder);
        // Size 0 leaves the reply as long as its fields make it, so the case of too many names
        // sets no length of its own.
        request->post(server.url("/reply?size=" + std::to_string(c.size) + "&fields=" + std::to_string(c.fields)), Dictionary{});
        ASSERT_TRUE(pump([&] { return recorder->done(); }, 60));
        if (!c.failure) {
            EXPECT_EQ(recorder->events.back(), "load");
            // user(2, 0) is the fixed part and one x. Taking it off the cap and adding that x back
            // leaves the length of the padding, so the name must have arrived whole.
            EXPECT_EQ(recorder->result.at(0)["first_name"].stringValue().size(), kCap - user(2, 0).size() + 1);
            continue;
        }
        ASSERT_TRUE(recorder->error);
        EXPECT_EQ(recorder->error->domain, c.failure->first);
        EXPECT_EQ(recorder->error->code, c.failure->second);
        if (!c.reason.empty()) {
            EXPECT_EQ(recorder->error->localizedDescription(), c.reason);
        }
    }
}

// Relies on nothing listening on port 9 of this machine. The wait is done here and not through
// run(), because no request reaches the peer and it has no record to give.
TEST_F(SNRequestTest, TransferFailureReachesTheDelegate) {
    foundation::UserDefaults::standardUserDefaults()->setString("http://127.0.0.1:9", kSocialNetRESTServerSetting);
    auto request = SNRequest::requestWithSession(held = connectedSession(), recorder);
    request->call("socialnet.fql.query");
    ASSERT_TRUE(pump([&] { return recorder->done(); }));
    ASSERT_TRUE(recorder->error);
    EXPECT_EQ(recorder->error->domain, network::kURLErrorDomain);
    // The request must have left its loading state by the time the delegate has heard of the
    // failure.
    EXPECT_FALSE(request->loading());
}

// The refusal comes inside call() itself, so the events are checked without running the loop.
// There is a single message, with no loading before it, and nothing is left in the session's
// queue.
TEST_F(SNRequestTest, CallWithoutSessionKeyFailsAtOnceAndSendsNothing) {
    auto session = SNSession::create(test::kSNAppKey, std::string(test::kSNAppSecret), std::nullopt);
    auto request = SNRequest::requestWithSession(session, recorder);
    request->call("socialnet.fql.query", Dictionary{{"query", "q"}});
    EXPECT_EQ(recorder->events, std::vector<std::string>{"fail SNRequestErrorDomain 1"});
    EXPECT_FALSE(request->loading());
    EXPECT_EQ(session->queuedRequestCount(), 0u);
    // The special methods need no session key.
    auto special = SNRequest::requestWithSession(session, recorder);
    special->call("socialnet.auth.getSession", Dictionary{{"auth_token", "t"}});
    EXPECT_TRUE(special->loading());
    run(special);
    EXPECT_EQ(recorder->events.back(), "load");
}

// Cancelling a request that was never sent gives the delegate no message, not even cancelled.
TEST_F(SNRequestTest, CancelWhileIdleDoesNothing) {
    auto request = SNRequest::requestWithSession(held = connectedSession(), recorder);
    request->cancel();
    EXPECT_TRUE(recorder->events.empty());
}

// The first cancel ends the request and tells the delegate at once, without the loop running. The
// second finds it no longer loading and must stay silent.
TEST_F(SNRequestTest, CancelInFlightTellsTheDelegateOnce) {
    auto request = SNRequest::requestWithSession(held = connectedSession(), recorder);
    request->call("socialnet.test.cancelled");
    ASSERT_TRUE(request->loading());
    request->cancel();
    request->cancel();
    EXPECT_FALSE(request->loading());
    EXPECT_EQ(recorder->events.back(), "cancelled");
    EXPECT_EQ(std::count(recorder->events.begin(), recorder->events.end(), "cancelled"), 1);
    // Gives the loop time to deliver anything still on its way; a late reply must not add an event
    // after cancelled.
    turn(10);
    EXPECT_EQ(recorder->events.back(), "cancelled");
}

// The only pointer the test has to the request goes away with the block, while the reply is still
// to come. The request has to hold itself until it has told its delegate.
TEST_F(SNRequestTest, RequestKeepsItselfAliveWhileLoading) {
    {
        auto request = SNRequest::requestWithSession(held = connectedSession(), recorder);
        request->call("socialnet.fql.query", Dictionary{{"query", "q"}});
    }
    ASSERT_TRUE(pump([&] { return recorder->done(); }));
    EXPECT_EQ(recorder->events.back(), "load");
    peer().nextRecord();
}

// The session is held by the local variable, because the shared reference does not own it. Both
// ways of making a request without naming a session must pick it up.
TEST_F(SNRequestTest, SharedSessionServesRequestsMadeWithoutOne) {
    auto session = connectedSession();
    SNSession::setSession(session);
    auto request = SNRequest::requestWithDelegate(recorder);
    EXPECT_EQ(request->session(), session);
    EXPECT_EQ(SNRequest::request()->session(), session);
}

} // namespace
