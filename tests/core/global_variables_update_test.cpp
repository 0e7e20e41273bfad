#include "src/core/GlobalVariables.h"

#include "tests/support/RefusedPort.h"
#include "tests/core/sandbox.h"

#include "platform/foundation/FileManager.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/URL.h"
#include "platform/network/NetworkReachability.h"
#include "tests/support/LoopbackHTTPServer.h"

#include <httplib.h>

#include <fstream>
#include <thread>

using namespace quillan;
using core::GlobalVariables;
using foundation::Array;
using foundation::Data;
using foundation::Dictionary;
using foundation::PropertyList;
using foundation::PropertyListFormat;
using foundation::Value;

namespace {

struct Delegate : core::GlobalVariablesDelegate {
    int completed = 0;
    void globalVarsUpdateCompleted() override { ++completed; }
};

std::string bytes(const Value& value, PropertyListFormat format) {
    auto data = PropertyList::write(value, format);
    return data ? foundation::stringFromData(*data) : std::string();
}

// An XML list made one byte longer than a configuration may be by white space before its end tag:
// a list that reads as it did, but for its length.
std::string padded(std::string xml) {
    const std::size_t end = xml.rfind("</plist>");
    xml.insert(end, GlobalVariables::kMaximumConfigurationLength + 1 - xml.size(), '\n');
    return xml;
}

// The app-manager stand-in: answers the update path with whatever the current case sets, and
// records the query it was asked with.
class UpdateServer {
public:
    UpdateServer() {
        server_.Get("/app_manager/edit_app/plexa/update_app_config/", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            build_ = req.get_param_value("build");
            res.status = status_;
            res.set_content(body_, "application/octet-stream");
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~UpdateServer() {
        server_.stop();
        thread_.join();
    }
    void answer(int status, std::string body) {
        std::lock_guard lock(mutex_);
        status_ = status;
        body_ = std::move(body);
    }
    std::string build() {
        std::lock_guard lock(mutex_);
        return build_;
    }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    std::mutex mutex_;
    int status_ = 200;
    std::string body_;
    std::string build_;
};

class GlobalVariablesUpdateTest : public core_test::SandboxTest {};

// A module as the configuration lists it.
Value module(const std::string& name) {
    return Value(Dictionary{{"fields", Dictionary{{"name", name}, {"type", "feed"}, {"url", "http://127.0.0.1:9/f.xml"}}}});
}

// What the server answers is installed whole when it is a configuration the app can run with, and
// not at all otherwise; a reply that answered but is refused is said in the log and kept to be said
// again (updateRefusal), until an update is installed.
TEST_F(GlobalVariablesUpdateTest, AReplyIsInstalledWholeOrNotAtAll) {
    UpdateServer server;
    const Array modules{module("News")};
    const Dictionary seed{{"tarsel_host", server.origin()}, {"build", Dictionary{{"pk", 9}}}, {"keep", "me"}, {"modules", modules}};
    const Dictionary reply{{"tarsel_host", server.origin()}, {"fresh", true}, {"count", 3}, {"modules", modules}};
    const Dictionary replyBinary{{"tarsel_host", server.origin()}, {"binary", Array{Value(1), Value("two")}}, {"modules", modules}};
    Dictionary emptyModules = reply, noModules = reply, loginWithoutAddress = reply, mostModules = reply,
               tooManyModules = reply, manyEmptyModules = reply, farFeed = reply;
    emptyModules.set("modules", Array{});
    mostModules.set("modules", Array(GlobalVariables::kMaximumModules, module("News")));
    tooManyModules.set("modules", Array(GlobalVariables::kMaximumModules + 1, module("News")));
    manyEmptyModules.set("modules", Array(130000, Value(Dictionary{})));
    noModules.remove("modules");
    std::string farHost;
    for (int i = 0; i < 400000; ++i) farHost += "\u00e9.";
    farFeed.set("modules", Array{module("News"), Value(Dictionary{{"fields", Dictionary{{"name", "Far"}, {"type", "feed"},
                                                                                       {"url", "http://" + farHost + "/f.xml"}}}})});
    loginWithoutAddress.set("configuration", Dictionary{{"login", "YES"}, {"login_url", ""}});
    Dictionary loginAtNoAddress = reply, loginOfAnotherScheme = reply;
    loginAtNoAddress.set("configuration", Dictionary{{"login", true}, {"login_url", "not an address"}});
    loginOfAnotherScheme.set("configuration", Dictionary{{"login", "1"}, {"login_url", "ftp://127.0.0.1/login"}});
    // The same reply in UTF-16, as some editors save it, with its byte-order mark.
    std::string utf16 = "\xFF\xFE";
    for (char c : bytes(Value(reply), PropertyListFormat::XML)) utf16 += std::string{c, '\0'};
    struct Case {
        const char* name;
        int status;
        std::string body;
        std::optional<Dictionary> installed; // nothing: file and memory stay as they were
        std::string refusal;                 // why an answered update is refused
        bool closedPort = false;
    } cases[] = {
        {"xml plist", 200, bytes(Value(reply), PropertyListFormat::XML), reply, ""},
        {"binary plist", 200, bytes(Value(replyBinary), PropertyListFormat::Binary), replyBinary, ""},
        {"old-style plist", 200,
         "{ tarsel_host = \"" + server.origin() + "\"; fresh = YES; modules = ({ fields = { name = News; }; }); }",
         Dictionary{{"tarsel_host", server.origin()}, {"fresh", "YES"}, {"modules", Array{Value(Dictionary{{"fields", Dictionary{{"name", "News"}}}})}}},
         ""},
        {"modules an empty list", 200, bytes(Value(emptyModules), PropertyListFormat::XML), std::nullopt,
         "the configuration's \"modules\" is an empty list, so there is no tab to show"},
        {"no modules", 200, bytes(Value(noModules), PropertyListFormat::Binary), std::nullopt,
         "the configuration has no \"modules\", so there is no tab to show"},
        {"as many modules as an app may have", 200, bytes(Value(mostModules), PropertyListFormat::XML), mostModules, ""},
        {"one module more", 200, bytes(Value(tooManyModules), PropertyListFormat::XML), std::nullopt,
         "the configuration's \"modules\" lists 1001 modules, more than the 1000 an app may have"},
        {"130,000 empty modules", 200, bytes(Value(manyEmptyModules), PropertyListFormat::Binary), std::nullopt,
         "the configuration's \"modules\" lists 130000 modules, more than the 1000 an app may have"},
        {"a feed address whose server name is past any server's", 200, bytes(Value(farFeed), PropertyListFormat::Binary),
         std::nullopt,
         "the configuration's module 2 (\"Far\") has a \"url\" that is no address (its server name is 1199999 bytes "
         "long, longer than a server name can be in any script (253 bytes written in ASCII))"},
        {"a login with no address", 200, bytes(Value(loginWithoutAddress), PropertyListFormat::XML), std::nullopt,
         "the configuration turns \"login\" on with no \"login_url\" to log in at"},
        {"a login at text that is no address", 200, bytes(Value(loginAtNoAddress), PropertyListFormat::XML), std::nullopt,
         "the configuration's \"login_url\" \"not an address\" is no address to log in at: it is no address (it holds "
         "a blank, which an address writes as %20)"},
        {"a login at another scheme's address", 200, bytes(Value(loginOfAnotherScheme), PropertyListFormat::XML),
         std::nullopt,
         "the configuration's \"login_url\" \"ftp://127.0.0.1/login\" is no address to log in at: a login is posted "
         "to http and https addresses, and this one is ftp:"},
        {"xml plist after a UTF-8 byte-order mark", 200, "\xEF\xBB\xBF" + bytes(Value(reply), PropertyListFormat::XML),
         reply, ""},
        {"xml plist in UTF-16", 200, utf16, std::nullopt,
         "its reply is not a property list with a dictionary at its root: it is written in UTF-16 (little-endian, with "
         "a byte-order mark), and property lists are read in UTF-8"},
        {"plain text", 200, "not a property list", std::nullopt,
         "its reply is not a property list with a dictionary at its root: line 1: unexpected text after the property list"},
        {"array root", 200, bytes(Value(Array{Value("a")}), PropertyListFormat::XML), std::nullopt,
         "its reply is not a property list with a dictionary at its root: its root is an array, not a dictionary"},
        {"a typo in an end tag", 200, "<plist>\n<dict>\n<key>modules</key><string>a</strin>\n</dict></plist>",
         std::nullopt,
         "its reply is not a property list with a dictionary at its root: line 3: Opening and ending tag mismatch: "
         "string line 3 and strin"},
        {"server error", 500, bytes(Value(reply), PropertyListFormat::XML), std::nullopt, ""},
        {"empty body", 200, "", std::nullopt, "its reply is not a property list with a dictionary at its root: it is empty"},
        {"closed port", 200, "", std::nullopt, "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        Dictionary start = seed;
        if (c.closedPort) start.set("tarsel_host", "http://127.0.0.1:" + std::to_string(test::refusedPort()));
        writeSeed(start);
        foundation::UserDefaults::standardUserDefaults()->setObject(Value("9"), core::kBuildNumberPreferenceKey);
        auto vars = GlobalVariables::vars();
        ASSERT_EQ(GlobalVariables::getPlist(), start);
        auto before = foundation::FileManager::defaultManager().contentsAtPath(copyPath());
        ASSERT_TRUE(before.has_value());

        server.answer(c.status, c.body);
        foundation::LogCapture log;
        auto delegate = std::make_shared<Delegate>();
        vars->startUpdateWithDelegate(delegate);
        ASSERT_TRUE(foundation::RunLoop::main().runUntil([&] { return delegate->completed > 0; }, 30));
        EXPECT_EQ(delegate->completed, 1);
        EXPECT_EQ(vars->updateRefusal(), c.refusal);
        if (!c.refusal.empty()) {
            EXPECT_TRUE(log.contains("Configuration update refused: " + c.refusal + "; the configuration in use is kept"))
                << log.text();
        }

        auto fileNow = PropertyList::readFile(copyPath());
        if (c.installed) {
            EXPECT_EQ(GlobalVariables::getPlist(), *c.installed);
            EXPECT_EQ(fileNow, Value(*c.installed));
            EXPECT_EQ(server.build(), "9");
        } else {
            EXPECT_EQ(GlobalVariables::getPlist(), start);
            EXPECT_EQ(foundation::FileManager::defaultManager().contentsAtPath(copyPath()), before);
        }
    }
}

// Each update says what became of it, with the address it was asked at (a password in it
// masked): installed, refused and why, failed and why (an error status with its reason, no
// connection), or not asked when the network is not reachable.
TEST_F(GlobalVariablesUpdateTest, EachUpdateSaysWhatBecameOfItAndWhere) {
    using Stage = GlobalVariables::UpdateState::Stage;
    UpdateServer server;
    const Array modules{module("News")};
    const std::string port = server.origin().substr(server.origin().rfind(':') + 1);
    const std::string host = "http://reader:secret99@127.0.0.1:" + port;
    const std::string asked = "http://reader:****@127.0.0.1:" + port + "/app_manager/edit_app/plexa/update_app_config/?build=(null)";
    const std::string closed = "http://127.0.0.1:" + std::to_string(test::refusedPort());
    const struct {
        const char* name;
        std::string host;
        int status;
        std::string body;
        bool reachable;
        Stage stage;
        std::string reason, address;
    } cases[] = {
        {"installed", host, 200, bytes(Value(Dictionary{{"modules", modules}}), PropertyListFormat::XML), true,
         Stage::Installed, "", asked},
        {"refused", host, 200, bytes(Value(Dictionary{{"modules", Array{}}}), PropertyListFormat::XML), true, Stage::Refused,
         "the configuration's \"modules\" is an empty list, so there is no tab to show", asked},
        {"error status", host, 404, "", true, Stage::Failed, "the server answered 404 Not Found", asked},
        {"longer than a configuration may be", host, 200, std::string(GlobalVariables::kMaximumConfigurationLength + 1, ' '),
         true, Stage::Failed, "The response body is larger than 2097152 bytes, the most this request takes", asked},
        {"no connection", closed, 200, "", true, Stage::Failed, "A connection failure occurred",
         closed + "/app_manager/edit_app/plexa/update_app_config/?build=(null)"},
        {"unreachable", host, 200, "", false, Stage::Unreachable, "there is no connection to the Internet", asked},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        writeSeed(Dictionary{{"tarsel_host", c.host}, {"modules", modules}});
        reachability_->setFlags("0.0.0.0", c.reachable ? std::uint32_t{network::kReachabilityFlagsReachable} : std::uint32_t{0});
        auto vars = GlobalVariables::vars();
        EXPECT_EQ(vars->updateState().stage, Stage::NotAsked);
        server.answer(c.status, c.body);
        auto delegate = std::make_shared<Delegate>();
        vars->startUpdateWithDelegate(delegate);
        ASSERT_TRUE(foundation::RunLoop::main().runUntil([&] { return delegate->completed > 0; }, 30));
        const auto update = vars->updateState();
        EXPECT_EQ(update.stage, c.stage);
        EXPECT_EQ(update.reason, c.reason);
        EXPECT_EQ(update.address, c.address);
        if (c.stage != Stage::Installed) {
            EXPECT_EQ(GlobalVariables::getPlist()["tarsel_host"], Value(c.host)) << "the one in use stays";
        }
    }
}

// The update is the app's own errand: while its server holds the reply it is loading, and none of
// the work a program waits for (the queues, the foreground's requests) counts it.
TEST_F(GlobalVariablesUpdateTest, AnUpdateOnItsWayIsNoWorkAScreenWaitsFor) {
    quillan::test::LoopbackHTTPServer held([](const quillan::test::HTTPServerRequest&) {
        quillan::test::HTTPServerReply reply;
        reply.silent = true;
        return reply;
    });
    writeSeed(Dictionary{{"tarsel_host", held.url("")}, {"modules", Array{module("News")}}});
    auto vars = GlobalVariables::vars();
    auto delegate = std::make_shared<Delegate>();
    vars->startUpdateWithDelegate(delegate);
    ASSERT_TRUE(foundation::RunLoop::main().runUntil([&] { return held.requestCount() > 0; }, 30));
    EXPECT_EQ(vars->updateState().stage, GlobalVariables::UpdateState::Stage::Loading);
    EXPECT_EQ(foundation::OperationQueue::operationCountInEveryQueue(), 0u);
    EXPECT_FALSE(net::HTTPRequest::isForegroundNetworkInUse());
    EXPECT_TRUE(net::HTTPRequest::isNetworkInUse());
    EXPECT_EQ(delegate->completed, 0);
    // Quitting gives it up, as every request.
    foundation::OperationQueue::cancelAllOperationsInEveryQueue();
    EXPECT_TRUE(foundation::RunLoop::main().runUntil([&] { return delegate->completed > 0; }, 30));
    EXPECT_EQ(vars->updateState().stage, GlobalVariables::UpdateState::Stage::Failed);
}

// A server that answers later than a request's idle time-out, but within the wait the one who
// started the update gives it, is waited for: the update is installed, not failed as timed out.
// (The default time-out is made short here, so the reply that comes after it comes soon.)
TEST_F(GlobalVariablesUpdateTest, AServerSlowToAnswerHasTheWaitTheUpdateIsGiven) {
    struct ShortDefaultTimeOut {
        double was = net::HTTPRequest::defaultTimeOutSeconds();
        ShortDefaultTimeOut() { net::HTTPRequest::setDefaultTimeOutSeconds(1); }
        ~ShortDefaultTimeOut() { net::HTTPRequest::setDefaultTimeOutSeconds(was); }
    } shortTimeOut;
    const Array modules{module("News")};
    quillan::test::LoopbackHTTPServer late([&](const quillan::test::HTTPServerRequest&) {
        auto reply = quillan::test::HTTPServerReply::ok(bytes(Value(Dictionary{{"modules", modules}, {"late", true}}),
                                                              PropertyListFormat::XML));
        reply.delay = 2.5;
        return reply;
    });
    writeSeed(Dictionary{{"tarsel_host", late.url("")}, {"modules", modules}});
    auto vars = GlobalVariables::vars();
    vars->setUpdateWait(60);
    auto delegate = std::make_shared<Delegate>();
    vars->startUpdateWithDelegate(delegate);
    ASSERT_TRUE(foundation::RunLoop::main().runUntil([&] { return delegate->completed > 0; }, 60));
    EXPECT_EQ(vars->updateState().stage, GlobalVariables::UpdateState::Stage::Installed) << vars->updateState().reason;
    EXPECT_TRUE(GlobalVariables::boolForKeyPath("late"));
}

TEST_F(GlobalVariablesUpdateTest, UpdateURLAndOfflineShortCut) {
    writeSeed(Dictionary{{"tarsel_host", "http://example.invalid"}});
    auto vars = GlobalVariables::vars();
    EXPECT_EQ(vars->updateURLText(), "http://example.invalid/app_manager/edit_app/plexa/update_app_config/?build=(null)");
    foundation::UserDefaults::standardUserDefaults()->setObject(Value("12"), core::kBuildNumberPreferenceKey);
    EXPECT_EQ(vars->updateURLText(), "http://example.invalid/app_manager/edit_app/plexa/update_app_config/?build=12");
    writeSeed(Dictionary{});
    std::filesystem::remove(copyPath());
    GlobalVariables::resetForTesting();
    vars = GlobalVariables::vars();
    EXPECT_EQ(vars->updateURLText(), "(null)/app_manager/edit_app/plexa/update_app_config/?build=12");

    // Offline: no request, the delegate hears at once.
    reachability_->setFlags("0.0.0.0", 0);
    foundation::LogCapture log;
    auto delegate = std::make_shared<Delegate>();
    vars->startUpdateWithDelegate(delegate);
    EXPECT_EQ(delegate->completed, 1);
    EXPECT_FALSE(log.contains("Updating global plist"));
}

TEST_F(GlobalVariablesUpdateTest, MissingHostFailsAsATransportFailure) {
    writeSeed(Dictionary{{"keep", 1}});
    auto vars = GlobalVariables::vars();
    foundation::LogCapture log;
    auto delegate = std::make_shared<Delegate>();
    vars->startUpdateWithDelegate(delegate);
    ASSERT_TRUE(foundation::RunLoop::main().runUntil([&] { return delegate->completed > 0; }, 30));
    EXPECT_TRUE(log.contains("Synching Global vars pList failed requestFailed --> "));
    EXPECT_EQ(GlobalVariables::getPlist(), (Dictionary{{"keep", 1}}));
}

} // namespace

namespace {

TEST_F(GlobalVariablesUpdateTest, ReplaceWithContentsOfURLInstallsADictionaryFromAFileOrTheServer) {
    UpdateServer server;
    const Dictionary seed{{"tarsel_host", server.origin()}, {"keep", "me"}};
    const Dictionary fromFile{{"source", "file"}, {"count", 2}, {"modules", Array{module("News")}}};
    const std::string serverURL = server.origin() + "/app_manager/edit_app/plexa/update_app_config/?build=1";
    struct Case {
        const char* name;
        std::string file;    // written to <root>/fetched.plist when not empty
        std::string url;     // "FILE" for that file's URL
        int status;          // the server's answer
        std::string body;
        std::optional<Dictionary> installed;
        const char* said = ""; // in the log line that keeps the configuration
    };
    const Case cases[] = {
        {"xml file", bytes(Value(fromFile), PropertyListFormat::XML), "FILE", 200, "", fromFile},
        {"old-style file", "{ source = file; count = 2; modules = ({ fields = { name = News; }; }); }", "FILE", 200, "",
         Dictionary{{"source", "file"}, {"count", "2"}, {"modules", Array{Value(Dictionary{{"fields", Dictionary{{"name", "News"}}}})}}}},
        {"no modules", bytes(Value(Dictionary{{"source", "file"}}), PropertyListFormat::XML), "FILE", 200, "", std::nullopt},
        {"server reply", "", serverURL, 200, bytes(Value(fromFile), PropertyListFormat::Binary), fromFile},
        {"server error", "", serverURL, 500, bytes(Value(fromFile), PropertyListFormat::XML), std::nullopt},
        {"file not there", "", "FILE", 200, "", std::nullopt},
        {"not a dictionary", bytes(Value(Array{Value(1)}), PropertyListFormat::XML), "FILE", 200, "", std::nullopt},
        {"other scheme", "", "ftp://127.0.0.1/global.plist", 200, "", std::nullopt},
        // A configuration padded past what one may be, by blanks before its end.
        {"file too long", padded(bytes(Value(fromFile), PropertyListFormat::XML)), "FILE", 200, "", std::nullopt,
         "the file is larger than the 2097152 bytes its reader takes); configuration unchanged"},
        {"server reply too long", "", serverURL, 200, padded(bytes(Value(fromFile), PropertyListFormat::XML)), std::nullopt,
         "(The response body is larger than 2097152 bytes, the most this request takes); configuration unchanged"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        writeSeed(seed);
        auto vars = GlobalVariables::vars();
        ASSERT_EQ(GlobalVariables::getPlist(), seed);
        const std::string file = root_ + "/fetched.plist";
        if (!c.file.empty()) std::ofstream(file, std::ios::binary) << c.file;
        server.answer(c.status, c.body);
        const std::string url = c.url == "FILE" ? foundation::URL::fileURLWithPath(file).absoluteString() : c.url;

        foundation::LogCapture log;
        const Dictionary answered = vars->replaceWithContentsOfURL(url);
        EXPECT_TRUE(log.contains("Retrieving plist from URL->")) << log.text();
        EXPECT_TRUE(log.contains(c.said)) << log.text();
        const Dictionary expected = c.installed.value_or(seed);
        EXPECT_EQ(answered, expected);
        EXPECT_EQ(GlobalVariables::getPlist(), expected);
        EXPECT_EQ(PropertyList::readFile(copyPath()), Value(expected)) << "file and memory change together";
    }
}

} // namespace
