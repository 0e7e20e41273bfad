/*
 * Answers whether an IPv4 address or host name can be reached, and calls back on run loops when
 * that answer changes. A flag source turns a destination into flags, either from the machine's
 * interfaces and routes or from a fixed table. Scheduled targets are listed globally by weak
 * reference, and ChangeNotices watches a netlink socket on their loops; a notice makes the targets
 * compare their flags with the last known ones and fire if they differ. The global list and the
 * targets have separate mutexes, and neither is held while the other is taken.
 */
#include "platform/network/NetworkReachability.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ifaddrs.h>
#include <net/if_arp.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <map>
#include <net/if.h>
#include <netdb.h>
#include <netpacket/packet.h>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

namespace quillan::network {

namespace {

// compare clamps the count to the string's end, so a string shorter than the prefix simply does
// not match.
bool startsWith(const std::string& s, std::string_view prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

struct MachineInterfaces {
    std::vector<InterfaceState> interfaces;
    std::vector<std::string> defaultRoute;
};

MachineInterfaces readInterfaces() {
    MachineInterfaces machine;
    // Hardware types come from the AF_PACKET entries and addresses from the AF_INET ones. Both are
    // gathered by name and joined after the walk, so the order of the system's list does not
    // matter.
    std::map<std::string, unsigned> hardwareTypes;
    std::map<std::string, InterfaceState> running;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) == 0) {
        for (ifaddrs* i = list; i; i = i->ifa_next) {
            // getifaddrs may list an interface without an address, and the family could not be
            // read from it.
            if (!i->ifa_addr) continue;
            if (i->ifa_addr->sa_family == AF_PACKET) {
                hardwareTypes[i->ifa_name] = reinterpret_cast<sockaddr_ll*>(i->ifa_addr)->sll_hatype;
                continue;
            }
            if (i->ifa_addr->sa_family != AF_INET) continue;
            // An interface that is down, has no carrier or is the loopback is left out, and later
            // its default route is left out too.
            if (!(i->ifa_flags & IFF_UP) || !(i->ifa_flags & IFF_RUNNING) || (i->ifa_flags & IFF_LOOPBACK)) continue;
            auto* a = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
            auto* m = reinterpret_cast<sockaddr_in*>(i->ifa_netmask);
            InterfaceState& state = running[i->ifa_name];
            state.name = i->ifa_name;
            // An interface with several IPv4 addresses gathers them all in one state. Address and
            // mask stay in network byte order. Without a netmask the mask is all ones, so only the
            // address itself matches.
            state.networks.emplace_back(a->sin_addr.s_addr, m ? m->sin_addr.s_addr : 0xffffffffu);
        }
        ::freeifaddrs(list);
    }
    for (auto& [name, state] : running) {
        std::error_code ec;
        const std::filesystem::path device = std::filesystem::path("/sys/class/net") / name;
        // The error_code overloads keep a failed look into /sys from throwing; it then counts as
        // not wireless.
        const bool wireless = std::filesystem::exists(device / "wireless", ec) ||
                              std::filesystem::exists(device / "phy80211", ec);
        auto type = hardwareTypes.find(name);
        // A type of 0 stands for one that was not found, which interfaceKind takes for Ethernet.
        state.kind = interfaceKind(name, type == hardwareTypes.end() ? 0 : type->second, wireless);
        machine.interfaces.push_back(std::move(state));
    }
    std::ifstream routes("/proc/net/route");
    std::string line;
    std::getline(routes, line); // header
    while (std::getline(routes, line)) {
        std::istringstream fields(line);
        std::string name, destination;
        fields >> name >> destination;
        // The kernel prints the destination in hexadecimal, all zeros for the default route. If
        // the file cannot be opened the loop does not run and no default route is reported.
        if (destination == "00000000" && running.count(name)) machine.defaultRoute.push_back(name);
    }
    return machine;
}

} // namespace

// The order of the tests decides: "wwan0" is WWAN even with Ethernet's hardware type, and "wlan0"
// is WiFi by its name even when the wireless flag is false. What is left goes by type, and a known
// type other than Ethernet counts as WWAN.
InterfaceKind interfaceKind(const std::string& name, unsigned hardwareType, bool wireless) {
    // Mobile modems often present themselves as Ethernet devices: their names give them away.
    if (startsWith(name, "wwan") || startsWith(name, "ppp")) return InterfaceKind::WWAN;
    if (wireless || startsWith(name, "wl")) return InterfaceKind::WiFi;
    // A type that could not be read says nothing: such an interface is not taken for a carrier.
    if (hardwareType == ARPHRD_ETHER || hardwareType == 0) return InterfaceKind::Ethernet;
    return InterfaceKind::WWAN;
}

std::uint32_t reachabilityFlagsForAddress(in_addr address, const std::vector<InterfaceState>& interfaces,
                                          const std::vector<std::string>& defaultRouteInterfaces) {
    // Host order serves the comparisons with fixed ranges below; the network matches further down
    // keep both sides in network order.
    const in_addr_t host = ntohl(address.s_addr);
    if ((host >> 24) == 127) return kReachabilityFlagsReachable | kReachabilityFlagsIsDirect;
    // The default route: through a local network when any interface carrying it is one (the
    // kernel prefers it by its metric), else through the carrier's.
    std::uint32_t viaDefaultRoute = 0;
    for (const auto& name : defaultRouteInterfaces) {
        auto it = std::find_if(interfaces.begin(), interfaces.end(), [&](const auto& i) { return i.name == name; });
        // A route whose interface is not among those given adds nothing.
        if (it == interfaces.end()) continue;
        if (it->kind != InterfaceKind::WWAN) {
            viaDefaultRoute = kReachabilityFlagsReachable;
            break;
        }
        // No break here: a later interface that is not WWAN must still be able to replace this
        // answer. With routes over ppp0 and then eth0 the result is plain Reachable.
        viaDefaultRoute =
            kReachabilityFlagsReachable | kReachabilityFlagsTransientConnection | kReachabilityFlagsIsWWAN;
    }
    if (host == 0) return viaDefaultRoute;
    if ((host & 0xffff0000u) == 0xa9fe0000u) // 169.254/16: the local network
        return interfaces.empty() ? 0u : std::uint32_t{kReachabilityFlagsReachable | kReachabilityFlagsIsDirect};
    for (const auto& i : interfaces)
        for (const auto& [net, mask] : i.networks)
            if ((address.s_addr & mask) == (net & mask)) return kReachabilityFlagsReachable | kReachabilityFlagsIsDirect;
    return viaDefaultRoute;
}

// A host name is resolved with a blocking lookup in the calling thread, so this must not be called
// with a lock held that others wait for.
std::optional<std::uint32_t> SystemReachabilityFlagSource::flags(const ReachabilityDestination& destination) {
    const MachineInterfaces machine = readInterfaces();
    if (destination.kind == ReachabilityDestination::Kind::Address)
        return reachabilityFlagsForAddress(destination.address, machine.interfaces, machine.defaultRoute);
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Naming one socket type keeps getaddrinfo from repeating each address for every type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    // A name that does not resolve is a known answer, not reachable, and so gives 0 and not
    // nullopt.
    if (::getaddrinfo(destination.hostName.c_str(), nullptr, &hints, &result) != 0 || !result) return 0u;
    std::uint32_t flags = 0;
    // The first address with any flag set decides; addresses that give 0 are passed over. The
    // AF_INET hint is what makes the cast to sockaddr_in valid.
    for (addrinfo* r = result; r && !flags; r = r->ai_next)
        flags = reachabilityFlagsForAddress(reinterpret_cast<sockaddr_in*>(r->ai_addr)->sin_addr, machine.interfaces,
                                            machine.defaultRoute);
    ::freeaddrinfo(result);
    return flags;
}

std::string FixedReachabilityFlagSource::keyFor(const ReachabilityDestination& destination) {
    if (destination.kind == ReachabilityDestination::Kind::HostName) return destination.hostName;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &destination.address, text, sizeof text);
    return text;
}

void FixedReachabilityFlagSource::setFlags(const std::string& key, std::uint32_t flags) {
    std::lock_guard lock(mutex_);
    // Replacing in place keeps one entry per key, which matters because the lookup in flags stops
    // at the first match.
    for (auto& entry : table_)
        if (entry.first == key) {
            entry.second = flags;
            return;
        }
    table_.emplace_back(key, flags);
}

void FixedReachabilityFlagSource::clear(const std::string& key) {
    std::lock_guard lock(mutex_);
    std::erase_if(table_, [&](const auto& e) { return e.first == key; });
}

// A refusal concerns creation alone: flags does not look at it, and clear does not lift it.
void FixedReachabilityFlagSource::refuse(const std::string& key) {
    std::lock_guard lock(mutex_);
    refused_.push_back(key);
}

bool FixedReachabilityFlagSource::canCreate(const ReachabilityDestination& destination) {
    std::lock_guard lock(mutex_);
    const std::string key = keyFor(destination);
    for (const auto& r : refused_)
        if (r == key) return false;
    return true;
}

std::optional<std::uint32_t> FixedReachabilityFlagSource::flags(const ReachabilityDestination& destination) {
    std::lock_guard lock(mutex_);
    const std::string key = keyFor(destination);
    for (const auto& entry : table_)
        if (entry.first == key) return entry.second;
    // An unknown key gives nullopt, which differs from a key set to 0; the targets' change
    // tracking treats both as 0.
    return std::nullopt;
}

// ---- Targets ----------------------------------------------------------------------------

namespace {
std::mutex gSourceMutex;
std::shared_ptr<ReachabilityFlagSource> gSource;
// Weak references, so being scheduled does not keep a target alive.
std::vector<std::weak_ptr<NetworkReachabilityTarget>> gScheduled;

// Returns strong references so that callers can work after the lock is released. They must not
// hold it: getFlags takes the same mutex through flagSource, and the mutex is not recursive. An
// unscheduled target stays in the list while it lives, so callers look at its schedules.
std::vector<std::shared_ptr<NetworkReachabilityTarget>> scheduledTargets() {
    std::lock_guard lock(gSourceMutex);
    std::erase_if(gScheduled, [](const auto& w) { return w.expired(); });
    std::vector<std::shared_ptr<NetworkReachabilityTarget>> targets;
    for (const auto& w : gScheduled)
        if (auto t = w.lock()) targets.push_back(std::move(t));
    return targets;
}
} // namespace

// The kernel's notices of link, address and route changes, watched on the loops where targets
// are scheduled.
struct ChangeNotices {
    // Guards the descriptors and the watches. The notice handler does not take it, so a target may
    // call watch or unwatch while notices are being handled.
    std::mutex mutex;
    int fd = -1;
    // Tells whether fd was opened here and must be closed here; a test's descriptor stays its
    // owner's.
    bool ownsFd = false;
    int testFd = -1;
    struct Watch {
        std::uint64_t id;
        std::string mode;
    };
    // One watch per loop, shared by the targets scheduled on it; the mode is kept so the watch can
    // be set up again on another descriptor.
    std::map<foundation::RunLoop*, Watch> watches;

    static ChangeNotices& shared() {
        static auto* notices = new ChangeNotices(); // lives for the run
        return *notices;
    }

    static int openNetlinkSocket() {
        int s = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
        if (s < 0) return -1;
        sockaddr_nl local{};
        local.nl_family = AF_NETLINK;
        // IPv6 notices are asked for as well, although the flags are worked out from IPv4. A
        // notice that leaves the flags unchanged stops in checkForChange.
        local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
        if (::bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            ::close(s);
            return -1;
        }
        return s;
    }

    // Caller holds the mutex.
    void watchLocked(foundation::RunLoop& loop, const std::string& mode) {
        if (watches.count(&loop)) return;
        // The socket is opened at the first watch and stays open for later ones, even when the
        // last loop stops watching. A test's descriptor takes its place when one is set.
        if (fd < 0) {
            ownsFd = testFd < 0;
            fd = ownsFd ? openNetlinkSocket() : testFd;
        }
        if (fd < 0) return; // no netlink here (a sandbox): changes are not noticed
        watches[&loop] = Watch{loop.addFileDescriptor(fd, POLLIN, [](int readable, short) { noticesArrived(readable); },
                                                     mode),
                               mode};
    }

    void watch(foundation::RunLoop& loop, const std::string& mode) {
        std::lock_guard lock(mutex);
        watchLocked(loop, mode);
    }

    void unwatch(foundation::RunLoop& loop) {
        std::lock_guard lock(mutex);
        auto it = watches.find(&loop);
        if (it == watches.end()) return;
        loop.removeFileDescriptor(it->second.id);
        watches.erase(it);
    }

    // Moves the watches to another descriptor; a negative one goes back to the kernel's socket.
    // The old watches leave their loops before the socket is closed, so that no loop polls a
    // closed descriptor. The map must be empty before watchLocked runs, since that skips loops it
    // already finds there.
    void setTestDescriptor(int descriptor) {
        std::lock_guard lock(mutex);
        auto watched = std::move(watches);
        watches.clear();
        for (const auto& [loop, w] : watched) loop->removeFileDescriptor(w.id);
        if (ownsFd && fd >= 0) ::close(fd);
        fd = -1;
        ownsFd = false;
        testFd = descriptor;
        for (const auto& [loop, w] : watched) watchLocked(*loop, w.mode);
    }

    // Whether a datagram holds a notice of a link, address or route change.
    static bool holdsChangeNotice(const char* bytes, std::size_t size) {
        // One datagram may hold several messages, so all are walked until one matters.
        for (std::size_t at = 0; at + sizeof(nlmsghdr) <= size;) {
            // The header is copied out, so the bytes need no particular alignment.
            nlmsghdr h;
            std::memcpy(&h, bytes + at, sizeof h);
            // A length shorter than the header would stall the walk, and one beyond the rest would
            // leave the buffer.
            if (h.nlmsg_len < sizeof h || h.nlmsg_len > size - at) return false;
            // Messages start on 4-byte boundaries: a length of 30 moves on by 32. Padding may
            // carry this past the end, which the loop's condition catches.
            at += NLMSG_ALIGN(h.nlmsg_len);
            switch (h.nlmsg_type) {
            case RTM_NEWLINK:
            case RTM_DELLINK:
            case RTM_NEWADDR:
            case RTM_DELADDR:
            case RTM_NEWROUTE:
            case RTM_DELROUTE: return true;
            default: break;
            }
        }
        return false;
    }

    // Reads what is waiting (at most a bounded batch; the rest wakes the loop again) and, when
    // anything changed, has every scheduled target look at its flags again.
    static void noticesArrived(int descriptor) {
        alignas(nlmsghdr) char buffer[16384];
        bool changed = false;
        for (int batch = 0; batch < 64; ++batch) {
            sockaddr_storage from{};
            socklen_t fromLength = sizeof from;
            // MSG_DONTWAIT keeps the loop from blocking once the queue is empty, even on a test's
            // descriptor that is in blocking mode.
            const ssize_t n = ::recvfrom(descriptor, buffer, sizeof buffer, MSG_DONTWAIT,
                                         reinterpret_cast<sockaddr*>(&from), &fromLength);
            if (n < 0) {
                if (errno == EINTR) continue;
                // The kernel dropped notices for want of room: something changed.
                if (errno == ENOBUFS) {
                    changed = true;
                    continue;
                }
                // Most often the queue is simply empty; changes seen so far are still acted on
                // below.
                break;
            }
            // Only the kernel speaks on this socket; a datagram from anyone else is ignored.
            if (from.ss_family == AF_NETLINK && reinterpret_cast<const sockaddr_nl*>(&from)->nl_pid != 0) continue;
            if (holdsChangeNotice(buffer, static_cast<std::size_t>(n))) changed = true;
        }
        if (!changed) return;
        // However many notices the batch held, the targets are checked once, after reading, so a
        // burst does not repeat the work.
        for (const auto& target : scheduledTargets()) target->checkForChange();
    }
};

// The system source is made on first use, and again after setFlagSource was given null. The caller
// gets a shared reference, so replacing the source cannot destroy it in the middle of a query.
std::shared_ptr<ReachabilityFlagSource> NetworkReachabilityTarget::flagSource() {
    std::lock_guard lock(gSourceMutex);
    if (!gSource) gSource = std::make_shared<SystemReachabilityFlagSource>();
    return gSource;
}

void NetworkReachabilityTarget::setFlagSource(std::shared_ptr<ReachabilityFlagSource> source) {
    std::lock_guard lock(gSourceMutex);
    gSource = std::move(source);
}

void NetworkReachabilityTarget::setChangeNoticeDescriptorForTesting(int fd) { ChangeNotices::shared().setTestDescriptor(fd); }

std::shared_ptr<NetworkReachabilityTarget> NetworkReachabilityTarget::createWithName(const std::string& hostName) {
    if (hostName.empty()) return nullptr;
    ReachabilityDestination destination;
    destination.kind = ReachabilityDestination::Kind::HostName;
    destination.hostName = hostName;
    if (!flagSource()->canCreate(destination)) return nullptr;
    return std::shared_ptr<NetworkReachabilityTarget>(new NetworkReachabilityTarget(std::move(destination)));
}

std::shared_ptr<NetworkReachabilityTarget> NetworkReachabilityTarget::createWithAddress(const in_addr& address) {
    ReachabilityDestination destination;
    destination.kind = ReachabilityDestination::Kind::Address;
    destination.address = address;
    if (!flagSource()->canCreate(destination)) return nullptr;
    return std::shared_ptr<NetworkReachabilityTarget>(new NetworkReachabilityTarget(std::move(destination)));
}

// The source is looked up at each call, so a source set later also answers for targets that
// already exist.
std::optional<std::uint32_t> NetworkReachabilityTarget::getFlags() const { return flagSource()->flags(destination_); }

void NetworkReachabilityTarget::setCallback(Callback callback) {
    std::lock_guard lock(mutex_);
    callback_ = std::move(callback);
}

bool NetworkReachabilityTarget::scheduleWithRunLoop(foundation::RunLoop& loop, const std::string& mode) {
    // What a later change is measured against.
    const std::uint32_t now = getFlags().value_or(0);
    {
        std::lock_guard lock(mutex_);
        for (const auto& s : schedules_)
            if (s.first == &loop && s.second == mode) return true;
        // Only the first schedule sets the baseline. Resetting it on a later one could hide a
        // change that has not yet been reported.
        if (schedules_.empty()) lastFlags_ = now;
        schedules_.emplace_back(&loop, mode);
    }
    {
        std::lock_guard lock(gSourceMutex);
        gScheduled.push_back(weak_from_this());
    }
    ChangeNotices::shared().watch(loop, mode);
    return true;
}

// Returns false when the target was not scheduled on this loop in this mode.
bool NetworkReachabilityTarget::unscheduleFromRunLoop(foundation::RunLoop& loop, const std::string& mode) {
    bool removed = false;
    {
        std::lock_guard lock(mutex_);
        auto before = schedules_.size();
        std::erase_if(schedules_, [&](const auto& s) { return s.first == &loop && s.second == mode; });
        removed = schedules_.size() != before;
    }
    if (!removed) return false;
    // The loop stops watching once no target is scheduled on it.
    for (const auto& t : scheduledTargets()) {
        std::lock_guard lock(t->mutex_);
        for (const auto& s : t->schedules_)
            if (s.first == &loop) return true;
    }
    ChangeNotices::shared().unwatch(loop);
    return true;
}

std::size_t NetworkReachabilityTarget::scheduledCount() const {
    std::lock_guard lock(mutex_);
    return schedules_.size();
}

// Queues one delivery per schedule. The schedules are copied so that no lock is held while the
// loops are called.
void NetworkReachabilityTarget::fire() {
    std::vector<std::pair<foundation::RunLoop*, std::string>> schedules;
    {
        std::lock_guard lock(mutex_);
        if (!callback_) return;
        schedules = schedules_;
    }
    for (const auto& [loop, mode] : schedules) {
        std::weak_ptr<NetworkReachabilityTarget> weak = weak_from_this();
        loop->perform(
            [weak] {
                // The weak reference lets a target go away before its delivery runs, which then
                // does nothing.
                auto self = weak.lock();
                if (!self) return;
                Callback callback;
                {
                    std::lock_guard lock(self->mutex_);
                    // Callback and flags are read when the delivery runs, so a callback replaced
                    // in the meantime is honoured and the flags are the present ones. The call is
                    // made outside the lock, so the callback may itself change the callback or the
                    // schedules.
                    callback = self->callback_;
                }
                if (callback) callback(*self, self->getFlags().value_or(0));
            },
            mode);
    }
}

void NetworkReachabilityTarget::checkForChange() {
    const std::uint32_t now = getFlags().value_or(0);
    {
        std::lock_guard lock(mutex_);
        // Storing the new flags under the same lock as the comparison makes a change fire once: a
        // second check that sees the same flags stops here.
        if (schedules_.empty() || lastFlags_ == now) return;
        lastFlags_ = now;
    }
    fire();
}

// Fires without comparing, for when the flags are known to have changed. The baseline is stored
// first, so the next notice does not report the same change again.
void NetworkReachabilityTarget::flagsDidChange() {
    for (auto& t : scheduledTargets()) {
        const std::uint32_t now = t->getFlags().value_or(0);
        {
            std::lock_guard lock(t->mutex_);
            t->lastFlags_ = now;
        }
        t->fire();
    }
}

} // namespace quillan::network
