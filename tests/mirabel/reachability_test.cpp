// The SDK's network status from reachability flags, the kept queries and change notifications.
#include "mirabel_fixture.h"

#include "platform/foundation/Error.h"
#include "platform/foundation/NotificationCenter.h"

namespace mirabel_test {
namespace {

using mirabel::MMReachability;
using namespace network;

class Reachability : public MirabelTest {
protected:
    static MMReachability& watcher() { return MMReachability::sharedReachability(); }
};

// Reachable is required for anything but 0. A required connection also gives 0 unless the WWAN
// flag is set, and a direct link gives 0 on this route. What is left is 1 with the transient flag
// and 2 without it, so Reachable + ConnectionRequired + IsWWAN gives 2.
TEST_F(Reachability, InternetStatusFromTheDefaultRoutesFlags) {
    struct Case {
        std::optional<std::uint32_t> flags; // nullopt: unreadable
        int status;
    };
    const Case cases[] = {
        {kReachabilityFlagsReachable | kReachabilityFlagsTransientConnection, 1},
        {kReachabilityFlagsReachable, 2},
        {kReachabilityFlagsReachable | kReachabilityFlagsConnectionRequired, 0},
        {kReachabilityFlagsReachable | kReachabilityFlagsConnectionRequired | kReachabilityFlagsIsWWAN, 2},
        {kReachabilityFlagsReachable | kReachabilityFlagsConnectionRequired | kReachabilityFlagsIsWWAN |
             kReachabilityFlagsTransientConnection,
         1},
        {kReachabilityFlagsReachable | kReachabilityFlagsIsDirect, 0},
        {kReachabilityFlagsTransientConnection, 0},
        {0u, 0},
        {std::nullopt, 0},
    };
    for (const auto& c : cases) {
        // Names the failing case by its flag value, with -1 for the unreadable one.
        SCOPED_TRACE(c.flags ? static_cast<int>(*c.flags) : -1);
        // The watcher and its query live through the whole loop, so each status has to be worked
        // out from the flags as they are now and not from an earlier answer.
        if (c.flags) flags_->setFlags("0.0.0.0", *c.flags);
        else flags_->clear("0.0.0.0");
        EXPECT_EQ(watcher().internetConnectionStatus(), c.status);
    }
}

TEST_F(Reachability, StatusTexts) {
    EXPECT_EQ(MMReachability::stringFromNetworkStatus(0), "NotConnected");
    EXPECT_EQ(MMReachability::stringFromNetworkStatus(1), "CDNConnected");
    EXPECT_EQ(MMReachability::stringFromNetworkStatus(2), "WiFiConnected");
    // Codes outside 0 to 2 get a text of their own instead of failing.
    EXPECT_EQ(MMReachability::stringFromNetworkStatus(7), "InvalidNetworkStatus");
    EXPECT_EQ(MMReachability::stringFromNetworkStatus(-1), "InvalidNetworkStatus");
    // The three valid codes survive the trip to text and back.
    for (int status : {0, 1, 2}) EXPECT_EQ(MMReachability::networkStatusFromString(MMReachability::stringFromNetworkStatus(status)), status);
    // The text has to match exactly, including case, and a digit is not accepted. Anything unknown
    // reads as 0, not connected, so the invalid text does not return to its original code.
    for (const char* other : {"InvalidNetworkStatus", "wificonnected", "", "2"})
        EXPECT_EQ(MMReachability::networkStatusFromString(other), 0) << other;
}

// The watcher keeps one query per name or address and uses it again, whichever method asks.
TEST_F(Reachability, OneQueryPerNameReused) {
    watcher().internetConnectionStatus();
    watcher().internetConnectionStatus();
    ASSERT_EQ(watcher().reachabilityQueries().size(), 1u);
    auto query = watcher().reachabilityQueries().at("0.0.0.0");
    EXPECT_EQ(query->hostNameOrAddress(), "0.0.0.0");
    // Kept so that the next call can be shown to use the same reference and not a new one.
    auto ref = query->reachabilityRef();
    // The flags argument may be left out when only the yes or no answer matters.
    watcher().isNetworkAvailableFlags();
    EXPECT_EQ(watcher().reachabilityQueries().at("0.0.0.0")->reachabilityRef(), ref);
    EXPECT_TRUE(query->runLoops().empty()) << "the shared watcher does not listen";

    auto host = watcher().reachabilityRefForHostName("tracking.example");
    EXPECT_EQ(watcher().reachabilityRefForHostName("tracking.example"), host);
    // The default route and the host make two; asking for the host twice adds a single entry.
    EXPECT_EQ(watcher().reachabilityQueries().size(), 2u);
    // An empty name or address gives back nothing and does not throw, unlike the malformed address
    // in the exceptions test.
    EXPECT_FALSE(watcher().reachabilityRefForHostName(""));
    EXPECT_FALSE(watcher().reachabilityRefForAddress(""));
}

TEST_F(Reachability, FlagsHandedOut) {
    flags_->setFlags("0.0.0.0", kReachabilityFlagsReachable | kReachabilityFlagsIsWWAN);
    // Starts at 0, so the value checked below must have been written by the call.
    std::uint32_t flags = 0;
    EXPECT_TRUE(watcher().isNetworkAvailableFlags(&flags));
    EXPECT_EQ(flags, kReachabilityFlagsReachable | kReachabilityFlagsIsWWAN);
    flags_->clear("0.0.0.0");
    // Unreadable flags make the call return false. The caller should look at the result before
    // using the flags.
    EXPECT_FALSE(watcher().isNetworkAvailableFlags(&flags));
}

// The local link follows the opposite rule to the default route: here the direct flag is needed
// for status 2, while on the default route it gives 0.
TEST_F(Reachability, LocalWiFiNeedsADirectLink) {
    EXPECT_EQ(watcher().localWiFiConnectionStatus(), 0) << "unreadable";
    flags_->setFlags("169.254.0.0", kReachabilityFlagsReachable);
    EXPECT_EQ(watcher().localWiFiConnectionStatus(), 0);
    flags_->setFlags("169.254.0.0", kReachabilityFlagsReachable | kReachabilityFlagsIsDirect);
    EXPECT_EQ(watcher().localWiFiConnectionStatus(), 2);
    EXPECT_TRUE(watcher().reachabilityQueries().count("169.254.0.0"));
}

TEST_F(Reachability, RemoteHostStatus) {
    flags_->setFlags("tracking.example", kReachabilityFlagsReachable | kReachabilityFlagsTransientConnection);
    flags_->setFlags("10.1.2.3", kReachabilityFlagsReachable);
    // With only an address set, that address is asked: plain reachable gives 2.
    watcher().setAddress("10.1.2.3");
    EXPECT_EQ(watcher().remoteHostStatus(), 2);
    // Both are set now. The two targets carry different flags, so the answer 1 can only have come
    // from the host name.
    watcher().setHostName("tracking.example");
    EXPECT_EQ(watcher().remoteHostStatus(), 1) << "the host name comes first";
    EXPECT_TRUE(watcher().isHostReachable("tracking.example"));
    EXPECT_FALSE(watcher().isHostReachable("elsewhere.example")) << "unreadable";
    EXPECT_FALSE(watcher().isHostReachable(""));
}

TEST_F(Reachability, InconsistenciesAreExceptions) {
    // Runs an operation and returns the reason of the exception it throws, checking the
    // exception's name on the way. If nothing is thrown it returns a text that matches none of the
    // expected reasons, so the comparison fails readably.
    auto reasonOf = [](auto&& operation) -> std::string {
        try {
            operation();
        } catch (const foundation::Exception& e) {
            EXPECT_EQ(e.name(), foundation::kInternalInconsistencyException);
            return e.reason();
        }
        return "no exception";
    };
    // The fixture has just reset the watcher, so neither a host name nor an address is set.
    EXPECT_EQ(reasonOf([] { watcher().remoteHostStatus(); }),
              "No hostName or address specified. Cannot determine reachability.");
    flags_->refuse("refused.example");
    EXPECT_EQ(reasonOf([] { watcher().reachabilityRefForHostName("refused.example"); }),
              "Failed to create SCNetworkReachabilityRef for host: refused.example");
    // 300 does not fit in an IPv4 octet, whose highest value is 255, so this fails at the
    // conversion, before a reference is asked for.
    EXPECT_EQ(reasonOf([] { watcher().reachabilityRefForAddress("300.1.2.3"); }),
              "Failed to convert an IP address string to a sockaddr_in: 300.1.2.3");
    // This address is well formed, so it passes the conversion and fails at the later step, with a
    // different message.
    flags_->refuse("10.9.9.9");
    EXPECT_EQ(reasonOf([] { watcher().reachabilityRefForAddress("10.9.9.9"); }),
              "Failed to create SCNetworkReachabilityRef for address: 10.9.9.9");
    // A query is kept only once its reference exists, so a failed name can be tried again later.
    EXPECT_EQ(watcher().reachabilityQueries().size(), 0u) << "nothing kept for a failure";
}

TEST_F(Reachability, ListeningPostsTheChangeNotification) {
    int posted = 0;
    // The null object means the observer is not tied to one sender; the notification itself is
    // posted without an object.
    auto token = foundation::NotificationCenter::defaultCenter().addObserver(
        mirabel::kNetworkReachabilityChangedNotification, nullptr, [&](const foundation::Notification& n) {
            EXPECT_EQ(n.object, nullptr);
            ++posted;
        });
    // Turned on before the first status request, so the query made by that request is scheduled on
    // the run loop.
    watcher().setNetworkStatusNotificationsEnabled(true);
    watcher().internetConnectionStatus();
    watcher().internetConnectionStatus();
    auto query = watcher().reachabilityQueries().at("0.0.0.0");
    EXPECT_EQ(query->runLoops().size(), 1u) << "scheduled once on the current loop";
    EXPECT_TRUE(query->isScheduledOnRunLoop(&foundation::RunLoop::main()));
    NetworkReachabilityTarget::flagsDidChange();
    // The change arrives through the run loop, so the loop has to run. It stops as soon as the
    // notification is in, or after two seconds.
    foundation::RunLoop::main().runUntil([&] { return posted == 1; }, 2);
    EXPECT_EQ(posted, 1);

    watcher().stopListeningForReachabilityChanges();
    EXPECT_TRUE(query->runLoops().empty());
    NetworkReachabilityTarget::flagsDidChange();
    // Gives a notification that should not come a short time to show up before the count is
    // checked again.
    foundation::RunLoop::main().runUntil([] { return false; }, 0.05);
    EXPECT_EQ(posted, 1);
    // The observer refers to the local counter, so it must not outlive this test.
    foundation::NotificationCenter::defaultCenter().removeObserver(token);
}

} // namespace
} // namespace mirabel_test
