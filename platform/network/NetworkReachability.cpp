#include "platform/network/NetworkReachability.h"

#include <arpa/inet.h>
#include <fstream>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <set>
#include <sstream>

namespace quillan::network {

namespace {

struct InterfaceFacts {
    bool anyUp = false;           // a running, non-loopback IPv4 interface
    bool defaultRoute = false;    // an IPv4 default route on an up interface
    bool defaultRouteIsWireless = false;
    std::vector<std::pair<in_addr_t, in_addr_t>> networks; // address, mask (network order)
};

InterfaceFacts readInterfaces() {
    InterfaceFacts facts;
    std::set<std::string> up;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) == 0) {
        for (ifaddrs* i = list; i; i = i->ifa_next) {
            if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
            if (!(i->ifa_flags & IFF_UP) || !(i->ifa_flags & IFF_RUNNING) || (i->ifa_flags & IFF_LOOPBACK)) continue;
            facts.anyUp = true;
            up.insert(i->ifa_name);
            auto* a = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
            auto* m = reinterpret_cast<sockaddr_in*>(i->ifa_netmask);
            facts.networks.emplace_back(a->sin_addr.s_addr, m ? m->sin_addr.s_addr : 0xffffffffu);
        }
        ::freeifaddrs(list);
    }
    std::ifstream routes("/proc/net/route");
    std::string line;
    std::getline(routes, line); // header
    while (std::getline(routes, line)) {
        std::istringstream fields(line);
        std::string name, destination;
        fields >> name >> destination;
        if (destination == "00000000" && up.count(name)) {
            facts.defaultRoute = true;
            facts.defaultRouteIsWireless = name.rfind("wl", 0) == 0;
        }
    }
    return facts;
}

std::uint32_t flagsForAddress(in_addr_t address, const InterfaceFacts& facts) {
    const in_addr_t host = ntohl(address);
    if ((host >> 24) == 127) return kReachabilityFlagsReachable | kReachabilityFlagsIsDirect;
    if (host == 0) { // the default route
        if (!facts.defaultRoute) return 0u;
        return kReachabilityFlagsReachable;
    }
    if ((host & 0xffff0000u) == 0xa9fe0000u) { // 169.254/16: the local network
        return facts.anyUp ? std::uint32_t{kReachabilityFlagsReachable | kReachabilityFlagsIsDirect} : 0u;
    }
    for (const auto& [net, mask] : facts.networks)
        if ((address & mask) == (net & mask)) return kReachabilityFlagsReachable | kReachabilityFlagsIsDirect;
    return facts.defaultRoute ? std::uint32_t{kReachabilityFlagsReachable} : 0u;
}

} // namespace

std::optional<std::uint32_t> SystemReachabilityFlagSource::flags(const ReachabilityDestination& destination) {
    InterfaceFacts facts = readInterfaces();
    if (destination.kind == ReachabilityDestination::Kind::Address)
        return flagsForAddress(destination.address.s_addr, facts);
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    if (::getaddrinfo(destination.hostName.c_str(), nullptr, &hints, &result) != 0 || !result) return 0u;
    std::uint32_t flags = 0;
    for (addrinfo* r = result; r && !flags; r = r->ai_next)
        flags = flagsForAddress(reinterpret_cast<sockaddr_in*>(r->ai_addr)->sin_addr.s_addr, facts);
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
    return std::nullopt;
}

// ---- Targets ----------------------------------------------------------------------------

namespace {
std::mutex gSourceMutex;
std::shared_ptr<ReachabilityFlagSource> gSource;
std::vector<std::weak_ptr<NetworkReachabilityTarget>> gScheduled;
} // namespace

std::shared_ptr<ReachabilityFlagSource> NetworkReachabilityTarget::flagSource() {
    std::lock_guard lock(gSourceMutex);
    if (!gSource) gSource = std::make_shared<SystemReachabilityFlagSource>();
    return gSource;
}

void NetworkReachabilityTarget::setFlagSource(std::shared_ptr<ReachabilityFlagSource> source) {
    std::lock_guard lock(gSourceMutex);
    gSource = std::move(source);
}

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

std::optional<std::uint32_t> NetworkReachabilityTarget::getFlags() const { return flagSource()->flags(destination_); }

void NetworkReachabilityTarget::setCallback(Callback callback) {
    std::lock_guard lock(mutex_);
    callback_ = std::move(callback);
}

bool NetworkReachabilityTarget::scheduleWithRunLoop(foundation::RunLoop& loop, const std::string& mode) {
    {
        std::lock_guard lock(mutex_);
        for (const auto& s : schedules_)
            if (s.first == &loop && s.second == mode) return true;
        schedules_.emplace_back(&loop, mode);
    }
    std::lock_guard lock(gSourceMutex);
    gScheduled.push_back(weak_from_this());
    return true;
}

bool NetworkReachabilityTarget::unscheduleFromRunLoop(foundation::RunLoop& loop, const std::string& mode) {
    std::lock_guard lock(mutex_);
    auto before = schedules_.size();
    std::erase_if(schedules_, [&](const auto& s) { return s.first == &loop && s.second == mode; });
    return schedules_.size() != before;
}

std::size_t NetworkReachabilityTarget::scheduledCount() const {
    std::lock_guard lock(mutex_);
    return schedules_.size();
}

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
                auto self = weak.lock();
                if (!self) return;
                Callback callback;
                {
                    std::lock_guard lock(self->mutex_);
                    callback = self->callback_;
                }
                if (callback) callback(*self, self->getFlags().value_or(0));
            },
            mode);
    }
}

void NetworkReachabilityTarget::flagsDidChange() {
    std::vector<std::shared_ptr<NetworkReachabilityTarget>> targets;
    {
        std::lock_guard lock(gSourceMutex);
        std::erase_if(gScheduled, [](const auto& w) { return w.expired(); });
        for (const auto& w : gScheduled)
            if (auto t = w.lock()) targets.push_back(std::move(t));
    }
    for (auto& t : targets) t->fire();
}

} // namespace quillan::network
