// The community tab as the command line shows it: the profile logged out, the login screen a tap
// on Login presents, and a login through the community peer filling the profile.
#include "tests/app/app_fixture.h"

#include "tests/support/ExternalPeer.h"

namespace {

using namespace app_test;

// Runs the program on a bundle with a single ning tab and compares the printed text and exit
// status with what is expected. SetUp writes that bundle, so each test differs only in the
// arguments it passes. The first test needs no server. The second starts a peer process, points
// ning_api_base at its port and runs the program twice against it, once with the right password
// and once with a wrong one.
class CommunityTab : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        // The key and secret must match the ones handed to the peer in the login test, and
        // "harbour" is the name the expected output repeats, also within the registration page's
        // host.
        writeModules(Array{Value(Dictionary{
            {"fields", Dictionary{{"name", "Community"},
                                  {"type", "ning"},
                                  {"url", "harbour"},
                                  {"icon", "x.png"},
                                  {"settings", Dictionary{{"fields", Dictionary{{"key", "ckey"}, {"secret", "csecret"}}}}}}}})});
    }
};

TEST_F(CommunityTab, LoggedOutProfileAndTheLoginScreenATapPresents) {
    auto result = run({"--wait", "5", "--tab", "1", "--tap", "Login"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find("Tab 1: Community (community profile)\n"
                              "  community: harbour\n"
                              "  logged out: Login\n"),
              std::string::npos)
        << result.out;
    // While logged out the three actions are still listed, each marked disabled; the login test
    // expects the same line without the marks.
    EXPECT_NE(result.out.find("  actions: Update Status (disabled), Add Blog Post (disabled), Upload Picture (disabled)\n"),
              std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find("Tab 1 after tapping Login: presented (community login)\n"), std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find("  registration page: https://harbour.ning.example\n"), std::string::npos) << result.out;
}

TEST_F(CommunityTab, LoginThroughThePeerFillsTheProfile) {
    // The peer is a local of the test, so it outlives both runs below.
    quillan::test::PeerProcess peer({quillan::test::python3Path(), quillan::test::supportFile("community_peer.py"),
                                     "ckey", "csecret", "ada@example.com", "pw"});
    // Stops here if the peer did not start, since the address below is built from its port.
    ASSERT_TRUE(peer.started());
    const std::string base = "ning_api_base=http://127.0.0.1:" + std::to_string(peer.port());
    auto result = run({"--wait", "10", "--online", "--setting", base, "--tab", "1", "--login", "ada@example.com:pw"});
    ASSERT_EQ(result.status, 0) << result.err;
    // One string with its line breaks, so these lines must appear together and in this order.
    EXPECT_NE(result.out.find("Tab 1 after logging in as ada@example.com (community profile)\n"
                              "  community: harbour\n"
                              "  logged in: Logout\n"
                              "  name: Ada Member\n"
                              "  Member Since 2009\n"
                              "  status: Out sailing\n"),
              std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find("  actions: Update Status, Add Blog Post, Upload Picture\n"), std::string::npos)
        << result.out;

    // A login that does not go through is no login: said so, and in the status.
    auto refused = run({"--wait", "10", "--online", "--setting", base, "--tab", "1", "--login", "ada@example.com:nope"});
    ASSERT_EQ(refused.status, 4) << refused.err;
    // Here npos is the wanted answer: the heading of a successful login must be absent.
    EXPECT_EQ(refused.out.find("after logging in as"), std::string::npos) << refused.out;
    EXPECT_NE(refused.out.find("Tab 1 after the login as ada@example.com failed (community login)\n"), std::string::npos)
        << refused.out;
    EXPECT_NE(refused.out.find("  alert: Invalid Login / Could not login into this network at this time.\n"),
              std::string::npos)
        << refused.out;
    // The system's message, and why: the community's own reason.
    EXPECT_NE(refused.out.find("  could not log in: Invalid Login: Could not login into this network at this time. "
                               "(Invalid email or password)\n"),
              std::string::npos)
        << refused.out;
}

} // namespace
