/*
 * Checks how reachability flags become a network status, an alert, a notification or a bandwidth
 * throttle. The fixture swaps in a flag source whose answers the tests set by name or address, so
 * the results do not depend on the machine's own network. A status query reads those flags at the
 * time it is asked, while changes come either from a direct call or from netlink messages fed
 * through a socket pair, and are seen as the main run loop turns. The last tests leave the fixture
 * out and work on the system source and on the functions that derive flags from interfaces and
 * routes.
 */
#include "src/net/Reachability.h"

#include "platform/foundation/Log.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/ui/AlertView.h"

#include "src/net/HTTPRequest.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if_arp.h>
#include <optional>
#include <sys/socket.h>
#include <unistd.h>

using namespace quillan;
using network::FixedReachabilityFlagSource;
using network::NetworkReachabilityTarget;

namespace {

// One letter per flag lets the tables below spell out combinations such as R | T | W in a single
// column.
constexpr std::uint32_t R = network::kReachabilityFlagsReachable;
constexpr std::uint32_t T = network::kReachabilityFlagsTransientConnection;
constexpr std::uint32_t C = network::kReachabilityFlagsConnectionRequired;
constexpr std::uint32_t D = network::kReachabilityFlagsIsDirect;
constexpr std::uint32_t W = network::kReachabilityFlagsIsWWAN;

// The flag source, the shared reachability object, the record of the shown message and the list of
// alerts all outlast a test. They are cleared on the way in, so that the order of the tests does
// not matter.
class ReachabilityTest : public ::testing::Test {
protected:
    void SetUp() override {
        source = std::make_shared<FixedReachabilityFlagSource>();
        NetworkReachabilityTarget::setFlagSource(source);
        net::Reachability::sharedReachability().reset();
        // The message is shown once per run of the program, so without this a test that expects
        // the alert would fail after another had already shown it.
        net::NetworkCheck::resetShownMessage();
        ui::AlertView::clearRecords();
    }
    void TearDown() override {
        net::Reachability::sharedReachability().reset();
        // Takes the test's source out again, so that later users of the targets do not read its
        // fixed flags.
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
    // For the internet, R alone means WiFi and T turns that into the carrier. C blocks the route
    // unless W is set too: R | C is not reachable, but R | C | W is. D rules the internet out and,
    // together with R, is what the local WiFi route needs; D without R gives nothing on either.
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
    // No flags have been set, so the route counts as unreachable. The second call gives the same
    // answer but must not add a second alert.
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
    // Going online and offline again does not bring the message back, so the list still holds the
    // one alert.
    source->setFlags("0.0.0.0", 0);
    EXPECT_FALSE(net::NetworkCheck::hasInternet());
    EXPECT_EQ(ui::AlertView::shownAlerts().size(), 1u);
}

TEST_F(ReachabilityTest, HasWiFiNeedsTheDirectLocalNetwork) {
    // R alone is enough for the internet route but not here: without D the local network is not
    // directly attached.
    source->setFlags("169.254.0.0", R);
    EXPECT_FALSE(net::NetworkCheck::hasWiFi());
    source->setFlags("169.254.0.0", R | D);
    EXPECT_TRUE(net::NetworkCheck::hasWiFi());
}

TEST_F(ReachabilityTest, RemoteHostPrefersTheNameAndReusesTargets) {
    auto& reachability = net::Reachability::sharedReachability();
    {
        // The inner block ends this capture before the next one begins, so the messages checked
        // later are not mixed with this one.
        foundation::LogCapture log;
        EXPECT_EQ(reachability.remoteHostStatus(), net::NotReachable);
        EXPECT_TRUE(log.contains("No hostName or address specified. Cannot determine reachability."));
    }
    // The name and the address get different flags, so the status tells which of them was asked:
    // the carrier for the name, WiFi for the address.
    source->setFlags("feeds.example", R | T);
    source->setFlags("10.1.2.3", R);
    reachability.setAddress("10.1.2.3");
    EXPECT_EQ(reachability.remoteHostStatus(), net::ReachableViaWiFiNetwork);
    // The address is still set at this point, and the name wins over it.
    reachability.setHostName("feeds.example");
    EXPECT_EQ(reachability.remoteHostStatus(), net::ReachableViaCarrierDataNetwork);

    auto first = reachability.reachabilityRefForHostName("feeds.example");
    // The same target comes back for the same name, so repeated questions do not create new ones.
    // An empty name yields no target at all and counts as not reachable.
    EXPECT_EQ(reachability.reachabilityRefForHostName("feeds.example"), first);
    EXPECT_EQ(reachability.reachabilityRefForHostName(""), nullptr);
    EXPECT_FALSE(reachability.isHostReachable(""));

    foundation::LogCapture log;
    EXPECT_EQ(reachability.reachabilityRefForAddress("not-an-address"), nullptr);
    EXPECT_TRUE(log.contains("Failed to convert an IP address string to a sockaddr_in: not-an-address"));
    // Makes the source turn this host down, so the path where creating a target fails can be
    // tested: a null result and a log line.
    source->refuse("refused.example");
    EXPECT_EQ(reachability.reachabilityRefForHostName("refused.example"), nullptr);
    EXPECT_TRUE(log.contains("Failed to create SCNetworkReachabilityRef for host: refused.example"));
}

// The names and addresses asked about (a page's Network.isReachable names any it likes) are kept and
// watched so many and no more; past them each is still answered. The routes' own queries are kept.
TEST_F(ReachabilityTest, NamesAskedAboutAreKeptSoManyAndNoMore) {
    auto& reachability = net::Reachability::sharedReachability();
    const std::size_t most = net::Reachability::kMaximumNamedQueries;
    // Runs ten names past the limit. The status is checked for each, as the names that are no
    // longer kept must still get a right answer.
    for (std::size_t i = 0; i < most + 10; ++i) {
        const std::string name = "host" + std::to_string(i) + ".example";
        source->setFlags(name, R);
        reachability.setHostName(name);
        EXPECT_EQ(reachability.remoteHostStatus(), net::ReachableViaWiFiNetwork) << name;
    }
    // Addresses share the limit with names, so these ten leave the size at the maximum.
    for (int i = 0; i < 10; ++i) reachability.reachabilityRefForAddress("10.0.0." + std::to_string(i));
    // One character over the longest name that is kept. It still gets a target, but the table does
    // not grow.
    const std::string longName(net::Reachability::kLongestKeptName + 1, 'n');
    EXPECT_TRUE(reachability.reachabilityRefForHostName(longName));
    EXPECT_EQ(reachability.reachabilityQueries().size(), most);
    EXPECT_TRUE(reachability.reachabilityQueries().contains("host0.example"));
    // Names count from 0, so the name numbered with the limit itself is the first one that was not
    // kept.
    EXPECT_FALSE(reachability.reachabilityQueries().contains("host" + std::to_string(most) + ".example"));
    source->setFlags("0.0.0.0", R);
    EXPECT_EQ(reachability.internetConnectionStatus(), net::ReachableViaWiFiNetwork);
    // The table was full before this route was asked about, and its query is kept all the same.
    EXPECT_TRUE(reachability.reachabilityQueries().contains("0.0.0.0"));
}

TEST_F(ReachabilityTest, ChangesArePostedOnlyWithNotificationsOn) {
    auto& reachability = net::Reachability::sharedReachability();
    int posted = 0;
    auto token = foundation::NotificationCenter::defaultCenter().addObserver(
        net::kNetworkReachabilityChangedNotification, nullptr, [&](const foundation::Notification&) { ++posted; });

    source->setFlags("0.0.0.0", R);
    reachability.internetConnectionStatus();
    // With notifications off, a status query is answered but its target is not put on any run
    // loop, so the change announced next has nobody to tell.
    EXPECT_TRUE(reachability.reachabilityQueries().at("0.0.0.0")->runLoops().empty());
    NetworkReachabilityTarget::flagsDidChange();
    foundation::RunLoop::main().runUntil([] { return false; }, 0.05);
    EXPECT_EQ(posted, 0);

    reachability.setNetworkStatusNotificationsEnabled(true);
    reachability.internetConnectionStatus();
    reachability.internetConnectionStatus(); // scheduled once per loop
    EXPECT_EQ(reachability.reachabilityQueries().at("0.0.0.0")->runLoops().size(), 1u);
    // This call posts even though the flags still read R. The kernel notices tested further down
    // are stricter and post only when the flags differ.
    NetworkReachabilityTarget::flagsDidChange();
    foundation::RunLoop::main().runUntil([&] { return posted == 1; }, 2);
    EXPECT_EQ(posted, 1);

    reachability.stopListeningForReachabilityChanges();
    NetworkReachabilityTarget::flagsDidChange();
    foundation::RunLoop::main().runUntil([] { return false; }, 0.05);
    EXPECT_EQ(posted, 1);
    // The observer holds a reference to the local counter, so it has to go before the test
    // returns.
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

namespace {

// A netlink datagram holding one message of `type` per entry (an address message's body).
std::string netlinkDatagram(std::initializer_list<std::uint16_t> types) {
    std::string out;
    for (std::uint16_t type : types) {
        nlmsghdr h{};
        // The length covers the header and the body, 16 + 8 = 24 bytes. NLMSG_SPACE below adds the
        // padding that lets the next header start aligned, which here is none, so three types make
        // a datagram of 72 bytes.
        h.nlmsg_len = NLMSG_LENGTH(sizeof(ifaddrmsg));
        h.nlmsg_type = type;
        // Link and route messages get this address body as well, so the tests rely on the reader
        // going by the type in the header alone.
        ifaddrmsg body{};
        body.ifa_family = AF_INET;
        std::string message(NLMSG_SPACE(sizeof(ifaddrmsg)), '\0');
        // The bytes are copied in because a string's storage is not a netlink header and gives no
        // promise of its alignment.
        std::memcpy(message.data(), &h, sizeof h);
        std::memcpy(message.data() + NLMSG_HDRLEN, &body, sizeof body);
        out += message;
    }
    return out;
}

// The kernel's change notices, played by the test through one end of a socket pair.
class InjectedChangeNotices {
public:
    InjectedChangeNotices() {
        // Datagram sockets keep the bounds of each send, as netlink does, so a burst arrives as
        // one unit. Non-blocking mode keeps a read on an empty socket from stalling the run loop.
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds_), 0);
        NetworkReachabilityTarget::setChangeNoticeDescriptorForTesting(fds_[0]);
    }
    ~InjectedChangeNotices() {
        // The descriptor is withdrawn before it is closed. Otherwise the watcher could go on
        // reading a number that the system may already have given to another file.
        NetworkReachabilityTarget::setChangeNoticeDescriptorForTesting(-1);
        ::close(fds_[0]);
        ::close(fds_[1]);
    }
    void send(const std::string& datagram) { EXPECT_EQ(::send(fds_[1], datagram.data(), datagram.size(), 0), static_cast<ssize_t>(datagram.size())); }

private:
    int fds_[2] = {-1, -1};
};

} // namespace

TEST_F(ReachabilityTest, AKernelChangeNoticePostsOncePerChangeOfFlags) {
    InjectedChangeNotices kernel;
    auto& reachability = net::Reachability::sharedReachability();
    int posted = 0;
    auto token = foundation::NotificationCenter::defaultCenter().addObserver(
        net::kNetworkReachabilityChangedNotification, nullptr, [&](const foundation::Notification&) { ++posted; });
    source->setFlags("0.0.0.0", R);
    reachability.setNetworkStatusNotificationsEnabled(true);
    // Asking once with notifications on puts the route under watch and makes R the state that
    // later notices are compared with.
    ASSERT_EQ(reachability.internetConnectionStatus(), net::ReachableViaWiFiNetwork);

    struct Step {
        const char* name;
        std::optional<std::uint32_t> flags; // what the routes say from now on
        std::string datagram;
        // A running total, not the number of posts in this step. The flags go from R to the
        // carrier (1), back to R by a burst of three messages that posts once (2), to 0 without a
        // usable notice (still 2) and then with one (3), and to R after a datagram too short for a
        // header (still 3), until the next notice finds it (4).
        int postedAfter;
    } steps[] = {
        {"a notice without a change of flags", std::nullopt, netlinkDatagram({RTM_NEWADDR}), 0},
        {"the default route moves to the carrier", R | T | W, netlinkDatagram({RTM_NEWROUTE}), 1},
        {"one change told by a burst of notices", R, netlinkDatagram({RTM_NEWLINK, RTM_NEWADDR, RTM_NEWROUTE}), 2},
        {"a message that tells no change", 0u, netlinkDatagram({NLMSG_NOOP, RTM_GETLINK}), 2},
        {"then the notice of it", std::nullopt, netlinkDatagram({RTM_DELLINK}), 3},
        {"a truncated datagram", R, std::string("\x10\x00", 2), 3},
        {"the next notice", std::nullopt, netlinkDatagram({RTM_DELADDR}), 4},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        // A step without flags keeps those of the step before, which is how a later notice picks
        // up a change that an unusable message left unreported.
        if (step.flags) source->setFlags("0.0.0.0", *step.flags);
        kernel.send(step.datagram);
        // Where no post is expected this returns at once, since the total is already reached. The
        // fixed wait after it is then what would catch a post too many.
        foundation::RunLoop::main().runUntil([&] { return posted >= step.postedAfter; }, 5);
        // Nothing more arrives for the same notice.
        foundation::RunLoop::main().runUntil([] { return false; }, 0.1);
        EXPECT_EQ(posted, step.postedAfter);
    }
    foundation::NotificationCenter::defaultCenter().removeObserver(token);
}

TEST_F(ReachabilityTest, TheWWANOnlyThrottleEngagesWhenTheRouteMovesToTheCarrier) {
    InjectedChangeNotices kernel;
    source->setFlags("0.0.0.0", R);
    // The limit is asked for while the route is WiFi, so nothing may be throttled yet.
    net::HTTPRequest::throttleBandwidthForWWANUsingLimit(net::HTTPRequest::kWWANBandwidthLimit);
    EXPECT_FALSE(net::HTTPRequest::isBandwidthThrottled());
    source->setFlags("0.0.0.0", R | T | W);
    kernel.send(netlinkDatagram({RTM_NEWROUTE}));
    // The test makes no status query of its own: the notice from the kernel has to be enough to
    // switch the throttle on, and further down to switch it off.
    EXPECT_TRUE(foundation::RunLoop::main().runUntil([] { return net::HTTPRequest::isBandwidthThrottled(); }, 5));
    source->setFlags("0.0.0.0", R);
    kernel.send(netlinkDatagram({RTM_DELROUTE}));
    EXPECT_TRUE(foundation::RunLoop::main().runUntil([] { return !net::HTTPRequest::isBandwidthThrottled(); }, 5));
    // Throttling is state of the class and not of one request, so it is cleared for the tests that
    // follow.
    net::HTTPRequest::resetBandwidthThrottling();
}

TEST(SystemReachability, InterfacesThatAreNotEthernetOrWiFiAreTheCarriers) {
    using network::InterfaceKind;
    // The name can outweigh the hardware type: wlp2s0 is WiFi without the wireless mark, and wwan0
    // is the carrier's despite its Ethernet type. Types other than Ethernet go to the carrier,
    // except a type of 0, which counts as Ethernet.
    const struct {
        const char* name;
        unsigned hardwareType;
        bool wireless;
        InterfaceKind kind;
    } kinds[] = {
        {"eth0", ARPHRD_ETHER, false, InterfaceKind::Ethernet},
        {"enp3s0", ARPHRD_ETHER, false, InterfaceKind::Ethernet},
        {"wlan0", ARPHRD_ETHER, true, InterfaceKind::WiFi},
        {"wlp2s0", ARPHRD_ETHER, false, InterfaceKind::WiFi},
        {"wwan0", ARPHRD_ETHER, false, InterfaceKind::WWAN}, // modems often pose as Ethernet
        {"ppp0", ARPHRD_PPP, false, InterfaceKind::WWAN},
        {"rmnet0", 519 /* raw IP */, false, InterfaceKind::WWAN},
        {"tun0", ARPHRD_NONE, false, InterfaceKind::WWAN},
        {"mystery0", 0 /* not read */, false, InterfaceKind::Ethernet},
    };
    for (const auto& k : kinds) EXPECT_EQ(network::interfaceKind(k.name, k.hardwareType, k.wireless), k.kind) << k.name;

    auto address = [](const char* dotted) {
        in_addr a{};
        ::inet_aton(dotted, &a);
        return a;
    };
    // Pairs an address with its mask, both in network byte order, so the two can be combined bit
    // by bit without conversion.
    auto net = [&](const char* dotted, const char* mask) {
        return std::make_pair(address(dotted).s_addr, address(mask).s_addr);
    };
    const network::InterfaceState eth{"eth0", InterfaceKind::Ethernet, {net("192.168.1.10", "255.255.255.0")}};
    const network::InterfaceState wwan{"wwan0", InterfaceKind::WWAN, {net("10.64.1.2", "255.255.255.252")}};
    const struct {
        const char* name;
        std::vector<network::InterfaceState> interfaces;
        std::vector<std::string> defaultRoute;
        const char* address;
        std::uint32_t flags;
    } cases[] = {
        {"Internet over Ethernet", {eth}, {"eth0"}, "0.0.0.0", R},
        {"Internet over the modem", {wwan}, {"wwan0"}, "0.0.0.0", R | T | W},
        {"both: the local network wins", {eth, wwan}, {"wwan0", "eth0"}, "0.0.0.0", R},
        {"a remote address over the modem", {wwan}, {"wwan0"}, "93.184.216.34", R | T | W},
        {"the local subnet is direct", {eth, wwan}, {"wwan0"}, "192.168.1.77", R | D},
        {"link-local with an interface up", {wwan}, {"wwan0"}, "169.254.0.0", R | D},
        {"no default route", {eth}, {}, "0.0.0.0", 0},
        {"nothing up", {}, {}, "169.254.0.0", 0},
        {"loopback", {}, {}, "127.0.0.1", R | D},
    };
    for (const auto& c : cases)
        EXPECT_EQ(network::reachabilityFlagsForAddress(address(c.address), c.interfaces, c.defaultRoute), c.flags)
            << c.name;
}
