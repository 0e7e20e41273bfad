#include "src/net/Reachability.h"

#include "platform/foundation/Log.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/ui/AlertView.h"

#include <gtest/gtest.h>

using namespace quillan;
using network::FixedReachabilityFlagSource;
using network::NetworkReachabilityTarget;

namespace {

constexpr std::uint32_t R = network::kReachabilityFlagsReachable;
constexpr std::uint32_t T = network::kReachabilityFlagsTransientConnection;
constexpr std::uint32_t C = network::kReachabilityFlagsConnectionRequired;
constexpr std::uint32_t D = network::kReachabilityFlagsIsDirect;
constexpr std::uint32_t W = network::kReachabilityFlagsIsWWAN;

class ReachabilityTest : public ::testing::Test {
protected:
    void SetUp() override {
        source = std::make_shared<FixedReachabilityFlagSource>();
        NetworkReachabilityTarget::setFlagSource(source);
        net::Reachability::sharedReachability().reset();
        net::NetworkCheck::resetShownMessage();
        ui::AlertView::clearRecords();
    }
    void TearDown() override {
        net::Reachability::sharedReachability().reset();
        NetworkReachabilityTarget::setFlagSource(nullptr);
    }
    std::shared_ptr<FixedReachabilityFlagSource> source;
};

} // namespace

TEST_F(ReachabilityTest, FlagsGiveTheStatusOfEachRoute) {
    struct Case {
        std::uint32_t flags;
        net::NetworkStatus internet, localWiFi;
    };
    const Case cases[] = {
        {0, net::NotReachable, net::NotReachable},
        {R, net::ReachableViaWiFiNetwork, net::NotReachable},
        {R | T | W, net::ReachableViaCarrierDataNetwork, net::NotReachable},
        {R | C, net::NotReachable, net::NotReachable},
        {R | C | W, net::ReachableViaWiFiNetwork, net::NotReachable},
        {R | C | W | T, net::ReachableViaCarrierDataNetwork, net::NotReachable},
        {R | D, net::NotReachable, net::ReachableViaWiFiNetwork},
        {D, net::NotReachable, net::NotReachable},
    };
    auto& reachability = net::Reachability::sharedReachability();
    for (const auto& c : cases) {
        source->setFlags("0.0.0.0", c.flags);
        source->setFlags("169.254.0.0", c.flags);
        EXPECT_EQ(reachability.internetConnectionStatus(), c.internet) << std::hex << c.flags;
        EXPECT_EQ(reachability.localWiFiConnectionStatus(), c.localWiFi) << std::hex << c.flags;
    }
    source->clear("0.0.0.0"); // unreadable flags mean not reachable
    EXPECT_EQ(reachability.internetConnectionStatus(), net::NotReachable);
}

TEST_F(ReachabilityTest, HasInternetTellsTheUserOncePerRun) {
    EXPECT_FALSE(net::NetworkCheck::hasInternet());
    EXPECT_FALSE(net::NetworkCheck::hasInternet());
    auto shown = ui::AlertView::shownAlerts();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0]->title(), "http error");
    EXPECT_EQ(shown[0]->message(),
              "Unable to download new content because your iphone does not have connectivity to the Internet."
              "\n\nPlease retry when you establish connectivity.");
    EXPECT_EQ(shown[0]->buttonTitles(), std::vector<std::string>{"OK"});
    shown[0]->pressButton(0);

    source->setFlags("0.0.0.0", R);
    EXPECT_TRUE(net::NetworkCheck::hasInternet());
    source->setFlags("0.0.0.0", 0);
    EXPECT_FALSE(net::NetworkCheck::hasInternet());
    EXPECT_EQ(ui::AlertView::shownAlerts().size(), 1u);
}

TEST_F(ReachabilityTest, HasWiFiNeedsTheDirectLocalNetwork) {
    source->setFlags("169.254.0.0", R);
    EXPECT_FALSE(net::NetworkCheck::hasWiFi());
    source->setFlags("169.254.0.0", R | D);
    EXPECT_TRUE(net::NetworkCheck::hasWiFi());
}

TEST_F(ReachabilityTest, RemoteHostPrefersTheNameAndReusesTargets) {
    auto& reachability = net::Reachability::sharedReachability();
    {
        foundation::LogCapture log;
        EXPECT_EQ(reachability.remoteHostStatus(), net::NotReachable);
        EXPECT_TRUE(log.contains("No hostName or address specified. Cannot determine reachability."));
    }
    source->setFlags("feeds.example", R | T);
    source->setFlags("10.1.2.3", R);
    reachability.setAddress("10.1.2.3");
    EXPECT_EQ(reachability.remoteHostStatus(), net::ReachableViaWiFiNetwork);
    reachability.setHostName("feeds.example");
    EXPECT_EQ(reachability.remoteHostStatus(), net::ReachableViaCarrierDataNetwork);

    auto first = reachability.reachabilityRefForHostName("feeds.example");
    EXPECT_EQ(reachability.reachabilityRefForHostName("feeds.example"), first);
    EXPECT_EQ(reachability.reachabilityRefForHostName(""), nullptr);
    EXPECT_FALSE(reachability.isHostReachable(""));

    foundation::LogCapture log;
    EXPECT_EQ(reachability.reachabilityRefForAddress("not-an-address"), nullptr);
    EXPECT_TRUE(log.contains("Failed to convert an IP address string to a sockaddr_in: not-an-address"));
    source->refuse("refused.example");
    EXPECT_EQ(reachability.reachabilityRefForHostName("refused.example"), nullptr);
    EXPECT_TRUE(log.contains("Failed to create SCNetworkReachabilityRef for host: refused.example"));
}

TEST_F(ReachabilityTest, ChangesArePostedOnlyWithNotificationsOn) {
    auto& reachability = net::Reachability::sharedReachability();
    int posted = 0;
    auto token = foundation::NotificationCenter::defaultCenter().addObserver(
        net::kNetworkReachabilityChangedNotification, nullptr, [&](const foundation::Notification&) { ++posted; });

    source->setFlags("0.0.0.0", R);
    reachability.internetConnectionStatus();
    EXPECT_TRUE(reachability.reachabilityQueries().at("0.0.0.0")->runLoops().empty());
    NetworkReachabilityTarget::flagsDidChange();
    foundation::RunLoop::main().runUntil([] { return false; }, 0.05);
    EXPECT_EQ(posted, 0);

    reachability.setNetworkStatusNotificationsEnabled(true);
    reachability.internetConnectionStatus();
    reachability.internetConnectionStatus(); // scheduled once per loop
    EXPECT_EQ(reachability.reachabilityQueries().at("0.0.0.0")->runLoops().size(), 1u);
    NetworkReachabilityTarget::flagsDidChange();
    foundation::RunLoop::main().runUntil([&] { return posted == 1; }, 2);
    EXPECT_EQ(posted, 1);

    reachability.stopListeningForReachabilityChanges();
    NetworkReachabilityTarget::flagsDidChange();
    foundation::RunLoop::main().runUntil([] { return false; }, 0.05);
    EXPECT_EQ(posted, 1);
    foundation::NotificationCenter::defaultCenter().removeObserver(token);
}

TEST(SystemReachability, LoopbackIsDirectlyReachable) {
    network::SystemReachabilityFlagSource system;
    network::ReachabilityDestination loopback;
    loopback.kind = network::ReachabilityDestination::Kind::Address;
    loopback.address.s_addr = htonl(INADDR_LOOPBACK);
    auto flags = system.flags(loopback);
    ASSERT_TRUE(flags.has_value());
    EXPECT_EQ(*flags, R | D);
}
