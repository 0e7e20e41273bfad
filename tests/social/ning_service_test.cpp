// The community service against its peer: what each call puts on the wire, the login kept across
// runs, one callback per call whatever the reply, and a service left unusable by its
// configuration.
#include "tests/social/ning_fixture.h"
#include "tests/net/hostile_peer.h"

#include "platform/foundation/Log.h"
#include "platform/ui/Image.h"
#include "src/net/HTTPRequest.h"
#include "tests/support/LoopbackHTTPServer.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>

namespace {

using namespace ning_test;
using quillan::social::NingDomainService;
namespace social = quillan::social;
namespace foundation = quillan::foundation;

// Exercises the community service without any screen and compares its two ends: what the peer read
// and what the delegate was told. A test configures the network and stores a login, makes a
// service, starts a call and waits for the recorder to collect the results. Settings and login
// must be in place before make(), since the tests expect a new service to reflect them. Some tests
// point the base address at a server of their own, or at a closed port, to get replies the usual
// peer does not give.
class Service : public NingTest {
protected:
    // Services made in one test all report to the same recorder, so results add up across them
    // until the test clears the list.
    std::shared_ptr<NingDomainService> make() {
        auto s = NingDomainService::create();
        s->setDelegate(recorder);
        return s;
    }
    // Runs until `count` callbacks arrived, then a moment more to see that no other follows.
    void awaitCallbacks(std::size_t count) {
        // The count is a total since the last clear, not the number of new callbacks: a test that
        // has already waited for one asks for two after its next call.
        ASSERT_TRUE(waitFor([&] { return recorder->results.size() >= count; })) << recorder->results.size();
        foundation::RunLoop::main().runUntil([] { return false; }, 0.2);
        EXPECT_EQ(recorder->results.size(), count);
    }
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
};

// One call and what the peer should see of it. The tag is checked on the request and again on the
// result, because it is how a delegate tells the calls apart.
struct CallCase {
    const char* tag;
    std::function<void(NingDomainService&)> call;
    const char* method;
    const char* call_path;
    const char* query;
    const char* contentType; // its start
    Dictionary fields;
    bool withFile;
};

TEST_F(Service, EachCallPutsItsMethodPathFieldsAndTagOnTheWire) {
    storeLogin();
    auto photo = quillan::ui::Image::filled(8, 6, 200, 40, 10);
    // The status text has a character outside ASCII and an ampersand, which would split the form
    // body if it went out unescaped; the peer must read back the same text. The photo is the one
    // case with a multipart body and a file.
    const CallCase cases[] = {
        {social::NingUpdateStatusApi, [](NingDomainService& s) { s.updateStatus("On the water \xE2\x9B\xB5 & dry"); },
         "PUT", "User", "", "application/x-www-form-urlencoded", Dictionary{{"statusMessage", "On the water \xE2\x9B\xB5 & dry"}},
         false},
        {social::NingAddPhotoApi, [&](NingDomainService& s) { s.addPhoto(photo, "Harbour", "At dawn"); }, "POST", "Photo",
         "xn_pretty=true", "multipart/form-data", Dictionary{{"title", "Harbour"}, {"description", "At dawn"}}, true},
        {social::NingAddBlogPostApi, [](NingDomainService& s) { s.addBlogPost("A long post", "Log 1"); }, "POST",
         "BlogPost", "", "application/x-www-form-urlencoded", Dictionary{{"title", "Log 1"}, {"description", "A long post"}},
         false},
        {social::NingGetUserInfoApi, [](NingDomainService& s) { s.getUserInformation(); }, "GET", "User",
         "author=3ix8x%20kuk%2F4j&fields=statusMessage,fullName,id,createdDate,iconUrl", "", Dictionary{}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tag);
        recorder->results.clear();
        auto service = make();
        ASSERT_TRUE(service->userIsLoggedin());
        c.call(*service);
        // The request is there as soon as the call returns and gone once its callback has been
        // made, so a null request means the service is idle.
        ASSERT_TRUE(service->request());
        EXPECT_EQ(service->request()->requestNameTag(), c.tag);
        // An upload is given 40 seconds; the other calls keep the request's default.
        EXPECT_EQ(service->request()->timeOutSeconds(),
                  c.withFile ? 40.0 : quillan::net::HTTPRequest::defaultTimeOutSeconds());
        awaitCallbacks(1);
        EXPECT_FALSE(service->request());
        const auto& result = recorder->results.at(0);
        EXPECT_EQ(result.type, c.tag);
        EXPECT_FALSE(result.error);
        ASSERT_TRUE(result.response);
        EXPECT_TRUE(flag(*result.response, "success"));

        Dictionary seen = CommunityPeer::shared().next();
        // The peer's own verdict on the request; its exception text is printed to show why it was
        // turned down.
        EXPECT_TRUE(flag(seen, "verified")) << text(seen, "exception");
        EXPECT_EQ(text(seen, "oauth_in"), "header");
        EXPECT_EQ(text(seen, "method"), c.method);
        EXPECT_EQ(text(seen, "network"), "harbour");
        EXPECT_EQ(text(seen, "call"), c.call_path);
        EXPECT_EQ(text(seen, "query"), c.query);
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test. The multipart type is followed by a boundary that differs from one request to the
        // next. The empty prefix of the GET case matches whatever was sent.
        EXPECT_EQ(text(seen, "content_type").rfind(c.contentType, 0), 0u) << text(seen, "content_type");
        EXPECT_EQ(dict(seen, "fields"), c.fields);
        const Value* files = seen.find("files");
        ASSERT_TRUE(files && files->isArray());
        if (c.withFile) {
            ASSERT_EQ(files->array()->size(), 1u);
            const Dictionary& file = *(*files->array())[0].dictionary();
            EXPECT_EQ(text(file, "name"), "file");
            EXPECT_EQ(text(file, "filename"), "photo.jpg");
            EXPECT_EQ(text(file, "type"), "image/jpeg");
            // The image was made from plain pixels, so it has to be encoded as JPEG on its way
            // out, to agree with the type and file name sent.
            EXPECT_TRUE(flag(file, "jpeg"));
        } else {
            EXPECT_TRUE(files->array()->empty());
        }
    }
}

TEST_F(Service, LoginSendsTheMemberWithTheFirstRequestAndKeepsTokenAndAuthor) {
    auto service = make();
    EXPECT_FALSE(service->userIsLoggedin());
    service->loginWithUsername(kMemberName, kMemberPassword);
    awaitCallbacks(1);
    Dictionary seen = CommunityPeer::shared().next();
    EXPECT_TRUE(flag(seen, "verified")) << text(seen, "exception");
    EXPECT_EQ(text(seen, "method"), "POST");
    EXPECT_EQ(text(seen, "call"), "Token");
    EXPECT_EQ(text(seen, "query"), "xn_pretty=true");
    // The login carries its OAuth parameters in the form body, unlike the later calls, which carry
    // them in a header.
    EXPECT_EQ(text(seen, "oauth_in"), "body");
    EXPECT_EQ(text(seen, "basic"), std::string(kMemberName) + ":" + kMemberPassword);
    EXPECT_EQ(text(seen, "content_type").rfind("application/x-www-form-urlencoded", 0), 0u);

    EXPECT_EQ(recorder->results[0].type, social::NingAuthenticateApi);
    EXPECT_TRUE(service->userIsLoggedin());
    EXPECT_EQ(service->author(), kAuthor);
    auto defaults = foundation::UserDefaults::standardUserDefaults();
    EXPECT_EQ(defaults->stringForKey("NING_AUTHOR"), kAuthor);
    EXPECT_EQ(defaults->stringForKey("OAUTH_harbour_Ning_KEY"), "atok-1");
    // The token's secret is in the keychain, never in the defaults.
    EXPECT_TRUE(defaults->objectForKey("OAUTH_harbour_Ning_SECRET").isNull());
    // The space and the ampersand in the secret must come through from the reply to the keychain
    // unchanged.
    EXPECT_EQ(quillan::formats::KeychainItem("OAUTH_harbour_Ning_SECRET")
                  .objectForKey(quillan::security::kSecValueData)
                  .stringValue(),
              "asecret 1&2");

    // A relaunch keeps the login.
    ASSERT_TRUE(defaults->synchronize());
    // Dropping the shared defaults object makes the next service read what was written out, as a
    // new run of the program would. Without the synchronize before it, the login might exist in
    // memory alone.
    foundation::UserDefaults::resetStandardUserDefaults();
    auto relaunched = make();
    EXPECT_TRUE(relaunched->userIsLoggedin());
    EXPECT_EQ(relaunched->author(), kAuthor);
    relaunched->getUserInformation();
    // Two, because the login's callback is still in the recorder.
    awaitCallbacks(2);
    // The request can be verified only if the token and its secret were both found again, one in
    // the defaults and the other in the keychain.
    EXPECT_TRUE(flag(CommunityPeer::shared().next(), "verified"));
}

// A login attempt that yields no token, and what is left afterwards. An author may be stored even
// though the member is not logged in, so a stored author is no sign of a login.
struct LoginCase {
    const char* name;
    const char* network;
    const char* password;
    bool loggedIn;
    const char* author; // stored afterwards
};

TEST_F(Service, LoginRepliesWithoutATokenLeaveTheMemberLoggedOut) {
    const LoginCase cases[] = {
        {"author but no token", "notoken", kMemberPassword, false, kAuthor},
        {"wrong password", "harbour", "guess", false, ""},
        {"refused", "refuse", kMemberPassword, false, ""},
        {"challenge", "challenge", kMemberPassword, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        recorder->results.clear();
        // The first case leaves an author behind; without this the following cases would find it
        // and fail.
        foundation::UserDefaults::standardUserDefaults()->removeObjectForKey("NING_AUTHOR");
        configure(c.network);
        auto service = make();
        service->loginWithUsername(kMemberName, c.password);
        // A login that fails still gives its one callback, under the authenticate tag.
        awaitCallbacks(1);
        CommunityPeer::shared().drain();
        EXPECT_EQ(recorder->results[0].type, social::NingAuthenticateApi);
        EXPECT_EQ(service->userIsLoggedin(), c.loggedIn);
        EXPECT_EQ(foundation::UserDefaults::standardUserDefaults()->stringForKey("NING_AUTHOR"), c.author);
    }
}

TEST_F(Service, LogoutEmptiesTheStoredTokenKeychainToo) {
    storeLogin();
    auto service = make();
    ASSERT_TRUE(service->userIsLoggedin());
    service->logout();
    EXPECT_FALSE(service->userIsLoggedin());
    auto defaults = foundation::UserDefaults::standardUserDefaults();
    EXPECT_EQ(defaults->stringForKey("OAUTH_harbour_Ning_KEY"), "");
    EXPECT_EQ(quillan::formats::KeychainItem("OAUTH_harbour_Ning_SECRET")
                  .objectForKey(quillan::security::kSecValueData)
                  .stringValue(),
              "");
    // A new service on freshly read defaults shows that the logout reached the storage and not
    // just the object that performed it.
    foundation::UserDefaults::resetStandardUserDefaults();
    EXPECT_FALSE(make()->userIsLoggedin());
}

TEST_F(Service, CancelRequestWhenIdleDoesNothingAndInFlightEndsWithoutACallback) {
    auto service = make();
    // With nothing in flight both calls must be harmless, and they may follow one another.
    service->cancelRequest();
    service->clearRequest();
    EXPECT_FALSE(service->request());

    configure("slowuser");
    storeLogin("slowuser");
    service = make();
    service->getUserInformation();
    ASSERT_TRUE(service->request());
    // Waits until the peer has read the request, so that the cancel falls between the request and
    // its reply.
    CommunityPeer::shared().next();
    service->cancelRequest();
    EXPECT_FALSE(service->request());
    // The peer answers this network after 0.6 s, so 0.9 s is long enough for a reply that was not
    // cut off to show up as a callback.
    foundation::RunLoop::main().runUntil([] { return false; }, 0.9);
    EXPECT_TRUE(recorder->results.empty());
}

// The two flags are separate because a reply can be neither: it arrived, so there is no transport
// error, but it held no JSON object, so there is no response either.
struct FailureCase {
    const char* network;
    bool error;    // a transport failure
    bool response; // a JSON object came back
};

TEST_F(Service, ErrorHtmlAnd500EachGiveExactlyOneCallback) {
    // A refusal is a readable reply with success false and a reason. Delegates therefore have to
    // look at the error, then at whether there is a response, then at its success flag.
    const FailureCase cases[] = {
        {"challenge", true, false},
        {"html", false, false},
        {"error500", false, false},
        {"refuse", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.network);
        recorder->results.clear();
        configure(c.network);
        storeLogin(c.network);
        auto service = make();
        service->updateStatus("hello");
        awaitCallbacks(1);
        CommunityPeer::shared().drain();
        const auto& result = recorder->results[0];
        EXPECT_EQ(result.type, social::NingUpdateStatusApi);
        EXPECT_EQ(result.error.has_value(), c.error);
        EXPECT_EQ(result.response.has_value(), c.response);
        if (c.response) {
            EXPECT_FALSE(flag(*result.response, "success"));
            EXPECT_EQ(text(*result.response, "reason"), "Permission denied");
        }
        EXPECT_FALSE(service->request());
    }
}

// A reply of the bytes the service takes is read as any; one byte more, or more values than those
// bytes may hold, is the call's failure with the reason: refused as it arrives by the request, or
// as it is read.
TEST_F(Service, RepliesPastWhatTheServiceTakesFailWithTheReason) {
    // The limit comes from the service, but the expected messages below spell out 262144 and
    // 32768, so a change of the limit has to be made there as well.
    constexpr std::size_t kCap = NingDomainService::kMaximumReplyLength;
    // Builds a valid reply of exactly the given size by filling one string with padding. The size
    // must be at least that of the fixed parts, since the unsigned subtraction would wrap below
    // it.
    auto padded = [](std::size_t size) {
        const std::string before = R"({"success":true,"entry":{"fullName":"Ada"},"pad":")", after = R"("})";
        return before + std::string(size - before.size() - after.size(), 'x') + after;
    };
    std::string manyValues = R"({"success":true,"a":[0)";
    // An eighth of the cap is 32768. The loop adds 32767 zeros to the first one, making 32768
    // numbers, and the array, the object and the success flag push the total past the limit. At
    // two bytes a number the text is about 65 KB, far below the cap.
    for (std::size_t i = 1; i < kCap / 8; ++i) manyValues += ",0";
    manyValues += "]}";
    // The reply has to be short enough, or it would be refused for its length and the count of
    // values would go untested.
    ASSERT_LT(manyValues.size(), kCap);
    struct Reply {
        const char* name;
        std::string body;
        const char* failure; // nullptr: read
    } const replies[] = {
        {"at the cap", padded(kCap), nullptr},
        {"a byte more", padded(kCap + 1), "Could not scan document. It is 262145 bytes long, more than the 262144 its reader takes."},
        {"more values", manyValues, "Could not scan document. It holds more than the 32768 values its reader builds."},
    };
    storeLogin();
    for (const auto& reply : replies) {
        SCOPED_TRACE(reply.name);
        recorder->results.clear();
        auto service = make();
        // Hands the body straight to the service, without a request, so that the reader's own
        // limits are met and not the request's. The callback comes before this returns, which is
        // why nothing is awaited.
        service->replyReceived(social::NingGetUserInfoApi, foundation::dataFromString(reply.body), 200);
        ASSERT_EQ(recorder->results.size(), 1u);
        const auto& result = recorder->results[0];
        if (!reply.failure) {
            ASSERT_TRUE(result.response);
            EXPECT_EQ(text(dict(*result.response, "entry"), "fullName"), "Ada");
            EXPECT_FALSE(result.error);
            continue;
        }
        EXPECT_FALSE(result.response);
        ASSERT_TRUE(result.error);
        EXPECT_EQ(result.error->localizedDescription(), reply.failure);
    }
    // Over the wire, the request stops reading at the cap.
    std::mutex mutex;
    std::string served; // guarded by mutex
    // The handler sends whatever body is set when a request comes in, so one server does for both
    // sizes.
    quillan::test::LoopbackHTTPServer server([&](const quillan::test::HTTPServerRequest&) {
        std::lock_guard lock(mutex);
        return quillan::test::HTTPServerReply::ok(served, {{"Content-Type", "application/json"}});
    });
    foundation::UserDefaults::standardUserDefaults()->setString(server.url(""), social::kNingAPIBaseSetting);
    for (const std::size_t size : {kCap, kCap + 1}) {
        SCOPED_TRACE(size);
        {
            // The lock is held just for the assignment. Kept through the call below, it would
            // block the handler while the test waits for its answer.
            std::lock_guard lock(mutex);
            served = padded(size);
        }
        recorder->results.clear();
        auto service = make();
        service->getUserInformation();
        awaitCallbacks(1);
        const auto& result = recorder->results[0];
        // The same edge as above, now over the wire: 262144 bytes are read, 262145 are an error.
        EXPECT_EQ(result.response.has_value(), size == kCap);
        EXPECT_EQ(result.error.has_value(), size != kCap);
        if (result.error) {
            // The wording differs from the reader's because here the request gives up while the
            // body is still arriving.
            EXPECT_EQ(result.error->localizedDescription(),
                      "The response body is larger than 262144 bytes, the most this request takes");
        }
    }
}

TEST_F(Service, AClosedPortIsAFailureWithItsTag) {
    storeLogin();
    // Port 1 on the loopback address stands for a port with nothing listening, so the connection
    // itself fails and there is no reply to read.
    foundation::UserDefaults::standardUserDefaults()->setString("http://127.0.0.1:1", social::kNingAPIBaseSetting);
    auto service = make();
    service->addBlogPost("text", "title");
    awaitCallbacks(1);
    EXPECT_EQ(recorder->results[0].type, social::NingAddBlogPostApi);
    ASSERT_TRUE(recorder->results[0].error);
    // The request's error reaches the delegate with its own domain, and the result still names the
    // call that failed.
    EXPECT_EQ(recorder->results[0].error->domain, quillan::net::kHTTPRequestErrorDomain);
}

// A community server that answers the login with a 307 to another site: the body holds the
// PLAINTEXT signature (the consumer secret itself), so the login fails there and then, and the
// other site gets nothing (the peer tells what each of its origins read).
TEST_F(Service, ALoginRedirectedToAnotherSiteTakesNoSecretThere) {
    // This peer has several origins, each on its own port. Origin 0 plays the community server and
    // origin 1 the other site.
    quillan::net::testing::HostilePeer peer;
    ASSERT_TRUE(peer.started());
    // The base address itself leads to the redirect, with the other origin's port in the path. A
    // 307 asks for the same method and body to be sent again, so following it would hand the login
    // body to that origin.
    foundation::UserDefaults::standardUserDefaults()->setString(
        peer.url(0, "/redirect/307/" + std::to_string(peer.port(1))), social::kNingAPIBaseSetting);
    auto service = make();
    service->loginWithUsername(kMemberName, kMemberPassword);
    awaitCallbacks(1);
    ASSERT_TRUE(recorder->results[0].error);
    EXPECT_EQ(recorder->results[0].error->code, quillan::net::kRedirectRefusedErrorType);
    EXPECT_FALSE(service->userIsLoggedin());

    auto first = peer.next();
    EXPECT_EQ(first.port, peer.port(0));
    // Proves the body really held the signature, or the test would show nothing. The space in the
    // consumer secret is escaped once for the signature, to %20, and again for the form, to %2520;
    // %26 is the ampersand that ends the consumer's part.
    EXPECT_NE(first.raw.find("oauth_signature=csec%2520ret%26"), std::string::npos) << first.raw;
    // The next thing the peer reads, on any origin, is this sentinel.
    auto sentinel = quillan::net::HTTPRequest::requestWithURL(peer.url(1, "/sentinel"));
    // The sentinel goes to the origin the redirect named and is complete before the peer is asked.
    // Had the login been followed there, that request would come out first. This settles the
    // matter without waiting for silence.
    sentinel->startSynchronous();
    auto next = peer.next();
    EXPECT_EQ(next.target(), "/sentinel") << next.raw;
}

TEST_F(Service, OverlappingCallsKeepTheirOwnTags) {
    configure("slowuser");
    storeLogin("slowuser");
    auto service = make();
    service->getUserInformation(); // answered after 0.6 s
    auto first = service->request();
    // Makes sure the slow request has been read before the second call starts.
    CommunityPeer::shared().next();
    service->updateStatus("quick");
    auto second = service->request();
    // A new call takes over request() but leaves the earlier one running; both must still report.
    ASSERT_NE(first, second);
    awaitCallbacks(2);
    CommunityPeer::shared().next();
    // The results come in the order of the replies, not of the calls: the status update overtakes
    // the profile request, which is held back 0.6 s. Each result keeps the tag of its own call.
    EXPECT_EQ(recorder->results[0].type, social::NingUpdateStatusApi);
    EXPECT_EQ(recorder->results[1].type, social::NingGetUserInfoApi);
    ASSERT_TRUE(recorder->results[1].response);
    EXPECT_EQ(text(dict(*recorder->results[1].response, "entry"), "fullName"), "Ada Member");
    EXPECT_FALSE(service->request());
}

// A configuration with one of its three settings empty, and the problem the service must name for
// it.
struct ConfigurationCase {
    const char* key;
    const char* secret;
    const char* network;
    const char* problem;
};

TEST_F(Service, AMissingSettingLeavesTheServiceUnusableNotTheProgram) {
    const ConfigurationCase cases[] = {
        {"", kConsumerSecret, "harbour", "Invalid consumer key"},
        {kConsumerKey, "", "harbour", "Invalid consumer secret"},
        {kConsumerKey, kConsumerSecret, "", "Invalid Ning network (subdomain) name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.problem);
        recorder->results.clear();
        configure(c.network, c.key, c.secret);
        // A login is stored all the same, so the service counting as logged out is due to the
        // configuration and not to a missing token.
        storeLogin(c.network);
        auto service = make();
        EXPECT_EQ(service->configurationProblem(), c.problem);
        EXPECT_FALSE(service->userIsLoggedin());
        service->loginWithUsername(kMemberName, kMemberPassword);
        service->getUserInformation();
        // Even without an image the call answers with the configuration problem, as the other
        // calls do.
        service->addPhoto(nullptr, "t", "d");
        EXPECT_TRUE(recorder->results.empty()); // answered later, as a request would be
        awaitCallbacks(3);
        // The answers must come in the order of the calls, one for each, with its tag.
        const char* tags[] = {social::NingAuthenticateApi, social::NingGetUserInfoApi, social::NingAddPhotoApi};
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(recorder->results[i].type, tags[i]);
            ASSERT_TRUE(recorder->results[i].error);
            EXPECT_EQ(recorder->results[i].error->localizedDescription(), c.problem);
        }
    }
}

TEST_F(Service, AddressesEscapeTheNetworkAndUseHttps) {
    configure("a/b c?");
    auto service = make();
    // The network name must stay within one path segment, so its slash, space and question mark
    // are escaped: "a/b c?" becomes a%2Fb%20c%3F. The path given by the caller is appended as it
    // is, with its query intact.
    EXPECT_EQ(service->fullURLforApi("/User?author=x")->absoluteString(),
              CommunityPeer::shared().base() + "/xn/rest/a%2Fb%20c%3F/1.0/User?author=x");
    configure("harbour");
    // With the setting gone the service falls back to its built-in address, which uses https.
    foundation::UserDefaults::standardUserDefaults()->removeObjectForKey(social::kNingAPIBaseSetting);
    EXPECT_EQ(make()->fullURLforApi("/BlogPost")->absoluteString(), "https://api.ning.example/xn/rest/harbour/1.0/BlogPost");
    EXPECT_EQ(make()->registrationUrlString(), "https://harbour.ning.example");
    foundation::UserDefaults::standardUserDefaults()->setString("127.0.0.1:8080", social::kNingWebHostSetting);
    // The web host setting replaces the part after the network name; the network prefix and https
    // are kept even for a local address.
    EXPECT_EQ(make()->registrationUrlString(), "https://harbour.127.0.0.1:8080");
}

TEST_F(Service, NoLogLineCarriesASecret) {
    std::vector<std::string> lines;
    // Collects the log lines of a login and of a signed call, the two places where secrets are
    // handled. The sink refers to a local list, so the earlier sink has to be put back before the
    // test returns.
    auto previous = foundation::setLogSink([&](const std::string& line) { lines.push_back(line); });
    auto service = make();
    service->loginWithUsername(kMemberName, kMemberPassword);
    awaitCallbacks(1);
    CommunityPeer::shared().next();
    service->updateStatus("after login");
    awaitCallbacks(2);
    CommunityPeer::shared().next();
    foundation::setLogSink(previous);
    // An empty log would let the loop below pass without checking anything.
    ASSERT_FALSE(lines.empty());
    bool tagged = false;
    for (const auto& line : lines) {
        // Looks for the leading parts of the secrets, which hold no characters that need escaping,
        // so an escaped copy in an address or a body would be found too.
        for (const char* secret : {"csec", "asecret", "s3cret", "oauth_signature", "oauthTokenSecret"})
            EXPECT_EQ(line.find(secret), std::string::npos) << line;
        // At least one line must report the finished login, which shows that the captured log
        // covers the requests being checked.
        tagged = tagged || line.find("NING_AUTHENTICATE finished: HTTP 200") != std::string::npos;
    }
    EXPECT_TRUE(tagged);
}

} // namespace
