// An app whose configuration turns login on: its login screen stands before the tabs until a login
// goes through. --login logs in there as a user would; without it, or after a login that did not go
// through, nothing a tab holds can be acted on, and the run says so in its status.
#include "tests/app/app_fixture.h"
#include "tests/net/hostile_peer.h"

#include <mutex>

namespace app_test {
namespace {

// The login server's one account.
constexpr const char* kName = "ada@harbour.example";
constexpr const char* kPassword = "tide & 42";

// The form field `name` of a form post's body, decoded.
std::string formField(const std::string& body, const std::string& name) {
    for (const auto& pair : quillan::foundation::componentsSeparatedByString(body, "&")) {
        const auto equals = pair.find('=');
        if (equals == std::string::npos || pair.substr(0, equals) != name) continue;
        std::string value;
        for (std::size_t i = equals + 1; i < pair.size(); ++i) {
            if (pair[i] == '%' && i + 2 < pair.size()) {
                value += static_cast<char>(std::stoi(pair.substr(i + 1, 2), nullptr, 16));
                i += 2;
            } else {
                value += pair[i] == '+' ? ' ' : pair[i];
            }
        }
        return value;
    }
    return "\x01 absent";
}

// A login server (the account above; a reply that carries the message key when asked to), the
// feeds, the message form's endpoint and the configuration update, all on one loopback server.
class LaunchLogin : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        using quillan::test::HTTPServerReply;
        using quillan::test::HTTPServerRequest;
        server_ = std::make_unique<quillan::test::LoopbackHTTPServer>([this](const HTTPServerRequest& r) {
            std::lock_guard lock(mutex_);
            if (r.target == "/login") {
                const bool right = formField(r.body, "username") == kName && formField(r.body, "password") == kPassword;
                std::string reply = right ? R"({"authenticated": true)" : R"({"authenticated": false)";
                if (right && !key_.empty()) reply += R"(, "encryption_key": ")" + key_ + "\"";
                return HTTPServerReply::ok(reply + "}", {{"Content-Type", "application/json"}});
            }
            if (r.target.starts_with("/app_manager/edit_app/plexa/update_app_config/")) {
                if (update_.empty()) return HTTPServerReply::status_(404, "Not Found");
                return HTTPServerReply::ok(update_);
            }
            if (r.target == "/m") return HTTPServerReply::ok("sent");
            if (r.target.starts_with("/nearby.xml?")) return HTTPServerReply::ok(rssFeed(3));
            if (r.target == "/news.xml") return HTTPServerReply::ok(rssFeed(2));
            return HTTPServerReply::status_(404, "Not Found");
        });
        std::filesystem::create_directories(bundle_ + "/webbridge_www/Guide");
        writeBundleFile("webbridge_www/Guide/index.html",
                        "<html><body><p>Harbour Guide</p><a href=\"more.html\">More</a></body></html>");
        writeBundleFile("webbridge_www/Guide/more.html", "<html><body><p>More</p></body></html>");
        writeConfiguration(configuration(true));
    }

    // Tabs: 1 a feed list, 2 a message form, 3 an html module; `located`, the form sends the
    // position and 4 is a location feed list.
    Dictionary configuration(bool login, bool encryption = false, bool located = false) const {
        Dictionary settings{{"ad_type", ""}, {"ad_tag", ""}};
        if (login) settings.set("login", true);
        settings.set("login_url", server_->url("/login"));
        if (encryption) settings.set("encryption", true);
        Dictionary form{{"method", "form"}};
        if (located) form.set("include_location", true);
        Dictionary message{{"fields", Dictionary{{"name", "Contact"}, {"type", "message"}, {"url", server_->url("/m")},
                                                 {"settings", Dictionary{{"fields", form}}}}}};
        Array modules{feedModule("News", server_->url("/news.xml")), Value(message),
                      Dictionary{{"fields", Dictionary{{"name", "Guide"}, {"type", "html"}}}}};
        if (located) modules.push_back(feedModule("Nearby", server_->url("/nearby.xml"), "georss"));
        return Dictionary{{"configuration", settings}, {"tarsel_host", server_->url("")}, {"modules", modules}};
    }

    quillan::test::ProcessResult runWith(const std::vector<std::string>& arguments) const {
        std::vector<std::string> all = {"--online", "--wait", "20"};
        all.insert(all.end(), arguments.begin(), arguments.end());
        return run(all);
    }

    std::vector<quillan::test::HTTPServerRequest> requestsFor(const std::string& target) const {
        std::vector<quillan::test::HTTPServerRequest> found;
        for (const auto& request : server_->receivedRequests())
            if (request.target == target) found.push_back(request);
        return found;
    }
    std::vector<quillan::test::HTTPServerRequest> logins() const { return requestsFor("/login"); }

    std::string right() const { return std::string(kName) + ":" + kPassword; }

    std::mutex mutex_;
    std::string update_; // guarded by mutex_
    std::string key_;    // guarded by mutex_
    // Last, so that its threads, which read the members above, end before those go.
    std::unique_ptr<quillan::test::LoopbackHTTPServer> server_;
};

struct LoginRun {
    const char* name;
    std::vector<std::string> arguments; // "@RIGHT@" stands for the account's NAME:PASSWORD
    int status;
    const char* err;                    // the one line on standard error, in part; "" for none
    std::vector<std::string> printed;   // parts of standard output, in order
};

void PrintTo(const LoginRun& run, std::ostream* out) { *out << run.name; }

class LoginRuns : public LaunchLogin, public ::testing::WithParamInterface<LoginRun> {};

TEST_P(LoginRuns, StatusWhatIsPrintedAndWhatWasMissing) {
    std::vector<std::string> arguments;
    for (const auto& argument : GetParam().arguments) arguments.push_back(argument == "@RIGHT@" ? right() : argument);
    auto result = runWith(arguments);
    EXPECT_EQ(result.status, GetParam().status) << result.out << result.err;
    if (*GetParam().err) {
        EXPECT_EQ(lineCount(result.err), 1) << result.err;
        EXPECT_TRUE(contains(result.err, std::string("quillan: ") + GetParam().err)) << result.err;
    } else {
        EXPECT_EQ(result.err, "");
    }
    std::size_t at = 0;
    for (const auto& part : GetParam().printed) {
        const auto found = result.out.find(part, at);
        EXPECT_NE(found, std::string::npos) << "missing, or out of order: " << part << "\n" << result.out;
        if (found != std::string::npos) at = found + part.size();
    }
    // The password is never printed, the number of its characters only.
    EXPECT_FALSE(contains(result.out, kPassword)) << result.out;
}

const std::string kLoginScreen = "Login screen, before the tabs (--login NAME:PASSWORD logs in there)\n"
                                 "  fields: Username \"\", Password (0 characters, hidden)\n";
const std::string kStands = "the app shows its login screen before the tabs (--login NAME:PASSWORD logs in there)";
const std::string kFailed = "Login screen after the login as ada failed\n"
                            "  fields: Username \"ada\", Password (5 characters, hidden)\n"
                            "  alert: Login Failed / Invalid username/password combination.\n"
                            "  could not log in: Login Failed: Invalid username/password combination. (the server did "
                            "not take the name and password)\n";
const std::string kLoggedIn = std::string("Login screen: logged in as ") + kName + "\n\n";

INSTANTIATE_TEST_SUITE_P(
    CommandLine, LoginRuns,
    ::testing::Values(
        // No --login: the login screen is what the app shows, and no tab is there to act on.
        LoginRun{"TheLoginScreenAlone", {}, 0, "", {kLoginScreen}},
        LoginRun{"ATab", {"--tab", "1"}, 5, "there is no tab 1: ", {kLoginScreen}},
        LoginRun{"ATapOnNothing", {"--tab", "1", "--tap", "Nope"}, 5, "there is no tab 1: ", {kLoginScreen}},
        LoginRun{"AnEntry", {"--tab", "1", "--entry", "1"}, 5, "there is no tab 1: ", {kLoginScreen}},
        LoginRun{"ALink", {"--tab", "3", "--link", "more.html"}, 5, "there is no tab 3: " , {kLoginScreen}},
        LoginRun{"TypingAndATap", {"--tab", "2", "--type", "reader", "--tap", "Login"}, 5,
                 "there is no tab 2: ", {kLoginScreen}},
        // A login that does not go through: the screen with its alert, and nothing after it.
        LoginRun{"AWrongPassword", {"--login", "ada:wrong"}, 4, "", {kFailed}},
        LoginRun{"AWrongPasswordAndATab", {"--tab", "1", "--login", "ada:wrong", "--entry", "1"}, 4,
                 "there is no tab 1: the login as ada did not go through, and the app still shows its login screen",
                 {kFailed}},
        // A login that goes through: the tabs, and every action on them as in any run.
        LoginRun{"TheRightPassword", {"--login", "@RIGHT@"}, 0, "",
                 {kLoggedIn, "Tab 1: News (feed list)\n", "  - Item 1\n", "Tab 2: Contact (message form)", "Tab 3: Guide"}},
        LoginRun{"ThenAnEntry", {"--tab", "1", "--login", "@RIGHT@", "--entry", "2"}, 0, "",
                 {kLoggedIn, "Tab 1: News (feed list)", "Entry 2 of tab 1"}},
        LoginRun{"ThenAMessage", {"--tab", "2", "--login", "@RIGHT@", "--type", "Hello", "--tap", "Submit"}, 0, "",
                 {kLoggedIn, "Tab 2: Contact (message form)", "Typed \"Hello\"", "Tab 2 after tapping Submit"}},
        LoginRun{"ThenALink", {"--tab", "3", "--login", "@RIGHT@", "--link", "more.html"}, 0, "",
                 {kLoggedIn, "Tab 3: Guide", "/Guide/more.html: loaded in the page"}},
        LoginRun{"ThenATapOnNothing", {"--tab", "1", "--login", "@RIGHT@", "--tap", "Nope"}, 5,
                 "tab 1 shows no button or bar item \"Nope\"", {kLoggedIn, "Tab 1: News (feed list)"}}),
    [](const ::testing::TestParamInfo<LoginRun>& info) { return std::string(info.param.name); });

// The login is typed and sent as a user sends it: both fields, to login_url, once.
TEST_F(LaunchLogin, TheNameAndPasswordGoToTheLoginAddressAsTyped) {
    auto result = runWith({"--login", right(), "--tab", "1"});
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    const auto sent = logins();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(formField(sent[0].body, "username"), kName);
    EXPECT_EQ(formField(sent[0].body, "password"), kPassword);
}

// A server that cannot be reached is no login either: it says why.
TEST_F(LaunchLogin, ALoginServerNobodyRunsIsALoginThatFailed) {
    auto configured = configuration(true);
    configured.set("configuration",
                   Dictionary{{"ad_type", ""}, {"ad_tag", ""}, {"login", true}, {"login_url", "http://127.0.0.1:9/login"}});
    writeConfiguration(configured);
    auto result = runWith({"--login", right()});
    EXPECT_EQ(result.status, 4) << result.out << result.err;
    EXPECT_TRUE(contains(result.out, "  alert: Login Failed / Invalid username/password combination.\n")) << result.out;
    EXPECT_TRUE(contains(result.out, "  could not log in: Login Failed: Invalid username/password combination. ("))
        << result.out;
    EXPECT_FALSE(contains(result.out, "Tab 1:")) << result.out;
}

// A login reply of 63 MiB, with its length declared, in chunks or gzip-compressed (from the hostile
// peer, a process of its own), fails the login with the reason as soon as more of it comes than a
// login reply may be: what the run holds is about what a login that goes through holds (one that
// read it whole held 2.7 GB for half a minute).
TEST_F(LaunchLogin, AnOversizedReplyFailsAtOnceWithItsReason) {
    const auto baseline = runWith({"--login", right()});
    ASSERT_EQ(baseline.status, 0) << baseline.out << baseline.err;
    ASSERT_GT(baseline.peakResident, 0);
    quillan::net::testing::HostilePeer peer;
    ASSERT_TRUE(peer.started());
    const std::string size = std::to_string(63 << 20);
    const std::string failed = "  could not log in: Login Failed: Invalid username/password combination. (";
    const std::string tooLong = "The response body is larger than 65536 bytes, the most this request takes)\n";
    struct Oversized {
        const char* name;
        std::string path;
        std::string reason;
    } const replies[] = {
        {"declared", "/big?size=" + size, tooLong},
        {"chunked", "/big?chunked=1&size=" + size, tooLong},
        {"gzip", "/bomb?size=" + size,
         "Decompression of the response body stopped: it inflates to more than the 65536 bytes allowed)\n"},
    };
    for (const auto& reply : replies) {
        SCOPED_TRACE(reply.name);
        auto configured = configuration(true);
        Dictionary settings = *configured["configuration"].dictionary();
        settings.set("login_url", peer.url(0, reply.path));
        configured.set("configuration", settings);
        writeConfiguration(configured);
        const auto result = runWith({"--login", right()});
        EXPECT_EQ(result.status, 4) << result.out << result.err;
        EXPECT_TRUE(contains(result.out, failed + reply.reason)) << result.out;
        EXPECT_FALSE(contains(result.out, "Tab 1:")) << result.out;
        EXPECT_TRUE(result.peakResident < baseline.peakResident + kRefusalAllowance ||
                    quillan::test::underThreadSanitizer())
            << result.peakResident << " resident at its peak, against " << baseline.peakResident << " logging in";
        peer.next();
    }
}

// The update that turns login on applies from the next launch: from then on the login screen
// stands, as it does for a bundle that has it on.
TEST_F(LaunchLogin, AnUpdateThatTurnsLoginOnShowsTheLoginScreenFromTheNextLaunch) {
    writeConfiguration(configuration(false));
    {
        std::lock_guard lock(mutex_);
        update_ = quillan::foundation::stringFromData(*quillan::foundation::PropertyList::write(
            Value(configuration(true)), quillan::foundation::PropertyListFormat::XML));
    }
    auto installing = runWith({"--tab", "1", "--tap", "Nope"});
    EXPECT_EQ(installing.status, 5) << installing.out << installing.err;
    EXPECT_TRUE(contains(installing.err, "tab 1 shows no button or bar item \"Nope\"")) << installing.err;
    ASSERT_TRUE(contains(installing.out, "installed (later launches start with it)")) << installing.out;

    auto stands = runWith({"--tab", "1", "--tap", "Nope"});
    EXPECT_EQ(stands.status, 5) << stands.out << stands.err;
    EXPECT_TRUE(contains(stands.out, kLoginScreen)) << stands.out;
    EXPECT_TRUE(contains(stands.err, "quillan: there is no tab 1: " + kStands)) << stands.err;

    auto loggedIn = runWith({"--tab", "1", "--login", right()});
    EXPECT_EQ(loggedIn.status, 0) << loggedIn.out << loggedIn.err;
    EXPECT_TRUE(contains(loggedIn.out, kLoggedIn + "Tab 1: News (feed list)\n")) << loggedIn.out;
    // --login is the login screen's before the run starts: no --tab is needed for it.
    auto alone = runWith({"--login", right()});
    EXPECT_EQ(alone.status, 0) << alone.out << alone.err;
}

// The message forms of an encrypted app get their tabs once the login brings the key: the tabs the
// run may name are those the login lets come.
TEST_F(LaunchLogin, TheKeyTheLoginBringsGivesTheMessageFormItsTab) {
    {
        std::lock_guard lock(mutex_);
        key_ = "c2VjcmV0LWtleS0xNi1ieQ==";
    }
    writeConfiguration(configuration(true, true));
    // Before the login there is no key: the module after the message form is the third tab only once
    // the login has brought it.
    auto result = runWith({"--tab", "3", "--login", right(), "--link", "more.html"});
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_TRUE(contains(result.out, kLoggedIn + "Tab 3: Guide")) << result.out;
    EXPECT_TRUE(contains(result.out, "/Guide/more.html: loaded in the page")) << result.out;
    auto all = runWith({"--login", right()});
    EXPECT_EQ(all.status, 0) << all.out << all.err;
    EXPECT_TRUE(contains(all.out, "\nTab 2: Contact (message form)\n")) << all.out;
}

// The position given with --location is the device's for the whole run: the tabs a login lets
// come have it as tabs made at launch do.
TEST_F(LaunchLogin, ThePositionGivenReachesTheTabsTheLoginLetsCome) {
    writeConfiguration(configuration(true, false, true));
    auto nearby = runWith({"--login", right(), "--location", "40.4,-3.7", "--tab", "4"});
    EXPECT_EQ(nearby.status, 0) << nearby.out << nearby.err;
    EXPECT_TRUE(contains(nearby.out, kLoggedIn + "Tab 4: Nearby (location feed list)\n")) << nearby.out;
    EXPECT_TRUE(contains(nearby.out, "  - Item 3\n")) << nearby.out;

    auto sent = runWith({"--login", right(), "--location", "40.4,-3.7", "--tab", "2", "--type", "Hello", "--tap", "Submit"});
    EXPECT_EQ(sent.status, 0) << sent.out << sent.err;
    const auto posts = requestsFor("/m");
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(formField(posts[0].body, "lat"), "40.400000") << posts[0].body;
    EXPECT_EQ(formField(posts[0].body, "lng"), "-3.700000") << posts[0].body;
}

// An encrypted app whose login brings no key its message forms can use: the run says which tabs
// the login left out and why, on screen and on standard error, and --tab counts them all the same:
// one of them asked for is missing, never another tab printed in its place.
TEST_F(LaunchLogin, TheTabsALoginLeavesOutAreSaidAndMissing) {
    writeConfiguration(configuration(true, true));
    const std::string noKey = "its messages are encrypted, and the login brought no key for them";
    const std::string unusable =
        "its messages are encrypted, and the key the login brought cannot be used (it is not the Base64 text of a key)";
    const struct {
        const char* what;
        std::string key; // what the login brings ("": none)
        std::vector<std::string> arguments;
        int status;
        std::vector<std::string> errors; // standard error's lines, in part
        std::vector<std::string> printed;
        std::vector<std::string> absent;
    } cases[] = {
        {"no key, every tab", "", {}, 0, {"the login left out tab 2 (\"Contact\"): " + noKey},
         {kLoggedIn.substr(0, kLoggedIn.size() - 1) + "  tab 2 (\"Contact\") is left out: " + noKey + "\n",
          "Tab 1: News (feed list)\n", "Tab 3: Guide (HTML module)\n"},
         {"Tab 2:"}},
        {"no key, the tab left out", "", {"--tab", "2"}, 5,
         {"the login left out tab 2 (\"Contact\"): " + noKey,
          "there is no tab 2: the login left it out (\"Contact\"): " + noKey},
         {"  tab 2 (\"Contact\") is left out: "}, {"Tab 2:", "Tab 3:"}},
        {"no key, a tab after it", "", {"--tab", "3", "--link", "more.html"}, 0,
         {"the login left out tab 2 (\"Contact\"): " + noKey}, {"Tab 3: Guide (HTML module)\n", "loaded in the page"},
         {"Tab 2:"}},
        {"a key that cannot be used", "not a key!", {"--tab", "2", "--type", "Hello", "--tap", "Submit"}, 5,
         {"the login left out tab 2 (\"Contact\"): " + unusable,
          "there is no tab 2: the login left it out (\"Contact\"): " + unusable},
         {"  tab 2 (\"Contact\") is left out: " + unusable + "\n"}, {"Tab 2", "Encryption String"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        {
            std::lock_guard lock(mutex_);
            key_ = c.key;
        }
        std::vector<std::string> arguments = {"--login", right()};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        auto result = runWith(arguments);
        EXPECT_EQ(result.status, c.status) << result.out << result.err;
        EXPECT_EQ(lineCount(result.err), static_cast<int>(c.errors.size())) << result.err;
        for (const auto& line : c.errors) EXPECT_TRUE(contains(result.err, "quillan: " + line + "\n")) << result.err;
        std::size_t at = 0;
        for (const auto& part : c.printed) {
            const auto found = result.out.find(part, at);
            EXPECT_NE(found, std::string::npos) << "missing, or out of order: " << part << "\n" << result.out;
            if (found != std::string::npos) at = found + part.size();
        }
        for (const auto& part : c.absent) EXPECT_FALSE(contains(result.out, part)) << part << "\n" << result.out;
        EXPECT_TRUE(requestsFor("/m").empty());
    }
}

// A login address that is no http or https address is refused with the configuration, the
// bundle's and an update's alike, rather than kept to fail every later login as a wrong password.
TEST_F(LaunchLogin, ALoginAddressThatIsNoAddressIsRefusedWithTheConfiguration) {
    auto configured = configuration(true);
    configured.set("configuration", Dictionary{{"ad_type", ""}, {"ad_tag", ""}, {"login", true}, {"login_url", "not an address"}});
    writeConfiguration(configured);
    const std::string why = "the configuration's \"login_url\" \"not an address\" is no address to log in at: it is no "
                            "address (it holds a blank, which an address writes as %20)";
    auto refused = runWith({"--login", right()});
    EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
    EXPECT_TRUE(contains(refused.err, "quillan: " + why)) << refused.err;
    EXPECT_EQ(refused.out, "");

    writeConfiguration(configuration(false));
    {
        std::lock_guard lock(mutex_);
        update_ = quillan::foundation::stringFromData(
            *quillan::foundation::PropertyList::write(Value(configured), quillan::foundation::PropertyListFormat::XML));
    }
    auto updating = runWith({"--tab", "1"});
    EXPECT_EQ(updating.status, 0) << updating.out << updating.err;
    EXPECT_TRUE(contains(updating.out, "refused: " + why)) << updating.out;
    // The configuration in use stays: no login screen at the next launch.
    auto next = runWith({"--tab", "1"});
    EXPECT_EQ(next.status, 0) << next.out << next.err;
    EXPECT_TRUE(contains(next.out, "Tab 1: News (feed list)\n")) << next.out;
}

// In an app with a login screen, --login is that screen's: a community tab is shown as it stands,
// and its network is sent nothing, the password least of all.
TEST_F(LaunchLogin, TheLoginScreensPasswordGoesToNoCommunity) {
    auto configured = configuration(true);
    Array modules = *configured["modules"].array();
    modules.push_back(Dictionary{{"fields", Dictionary{{"name", "Community"}, {"type", "ning"}, {"url", "harbour"},
                                                       {"settings", Dictionary{{"fields", Dictionary{{"key", "k"},
                                                                                                     {"secret", "s"}}}}}}}});
    configured.set("modules", modules);
    writeConfiguration(configured);
    auto result = runWith({"--setting", "ning_api_base=" + server_->url("/ning"), "--tab", "4", "--login", right()});
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_TRUE(contains(result.out, kLoggedIn + "Tab 4: Community (community profile)\n")) << result.out;
    EXPECT_TRUE(contains(result.out, "  logged out: Login\n")) << result.out;
    for (const auto& request : server_->receivedRequests())
        EXPECT_FALSE(request.target.starts_with("/ning")) << request.target << " " << request.body;
}

} // namespace
} // namespace app_test
