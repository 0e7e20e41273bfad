#pragma once
// Reachability targets: a default route, a network, a host name or an address whose reachability
// flags can be read and whose changes can be watched on a run loop. The flags come from a source
// that reads the machine's interfaces and routes; tests inject their own.

#include "platform/foundation/RunLoop.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <vector>

namespace quillan::network {

// The reachability flag bits.
enum ReachabilityFlags : std::uint32_t {
    kReachabilityFlagsTransientConnection = 1u << 0,
    kReachabilityFlagsReachable = 1u << 1,
    kReachabilityFlagsConnectionRequired = 1u << 2,
    kReachabilityFlagsIsDirect = 1u << 17,
    kReachabilityFlagsIsWWAN = 1u << 18,
};

// What a target asks about.
struct ReachabilityDestination {
    enum class Kind { HostName, Address } kind = Kind::HostName;
    std::string hostName;   // Kind::HostName
    in_addr address{};      // Kind::Address (network byte order)
};

class ReachabilityFlagSource {
public:
    virtual ~ReachabilityFlagSource() = default;
    // Whether a target can be made for the destination at all.
    virtual bool canCreate(const ReachabilityDestination&) { return true; }
    // The flags, or nullopt when they cannot be read.
    virtual std::optional<std::uint32_t> flags(const ReachabilityDestination& destination) = 0;
};

// What an interface is for the flags: Ethernet and Wi-Fi are local networks; anything else (a
// modem's "wwan0", a "ppp0" dial-up link, a raw-IP or tunnel device) is taken for the carrier's
// network, WWAN.
enum class InterfaceKind { Ethernet, WiFi, WWAN };
// `hardwareType` is the interface's ARPHRD_* type; `wireless` says the kernel knows it as a
// wireless device.
InterfaceKind interfaceKind(const std::string& name, unsigned hardwareType, bool wireless);

// One running interface as the flags see it.
struct InterfaceState {
    std::string name;
    InterfaceKind kind = InterfaceKind::Ethernet;
    std::vector<std::pair<in_addr_t, in_addr_t>> networks; // IPv4 address and mask, network order
};
// The flags for an address given the machine's running (non-loopback) interfaces and the names
// of those that carry the IPv4 default route. Through a WWAN interface the default route is
// reachable as a transient connection over WWAN, as the carrier's network is.
std::uint32_t reachabilityFlagsForAddress(in_addr address, const std::vector<InterfaceState>& interfaces,
                                          const std::vector<std::string>& defaultRouteInterfaces);

// Reads interfaces (getifaddrs), the IPv4 default route (/proc/net/route) and resolves names
// (getaddrinfo).
class SystemReachabilityFlagSource : public ReachabilityFlagSource {
public:
    std::optional<std::uint32_t> flags(const ReachabilityDestination& destination) override;
};

// A table a test fills: flags per host name or dotted address ("0.0.0.0" is the default route,
// "169.254.0.0" the link-local network). Missing entries cannot be read; names listed in
// `refused` cannot be made into targets.
class FixedReachabilityFlagSource : public ReachabilityFlagSource {
public:
    void setFlags(const std::string& hostOrAddress, std::uint32_t flags);
    void clear(const std::string& hostOrAddress);
    void refuse(const std::string& hostOrAddress);
    bool canCreate(const ReachabilityDestination& destination) override;
    std::optional<std::uint32_t> flags(const ReachabilityDestination& destination) override;

private:
    static std::string keyFor(const ReachabilityDestination& destination);
    std::mutex mutex_;
    std::vector<std::pair<std::string, std::uint32_t>> table_;
    std::vector<std::string> refused_;
};

class NetworkReachabilityTarget : public std::enable_shared_from_this<NetworkReachabilityTarget> {
public:
    using Callback = std::function<void(NetworkReachabilityTarget&, std::uint32_t flags)>;

    // nullptr when the source refuses the destination (or the name is empty).
    static std::shared_ptr<NetworkReachabilityTarget> createWithName(const std::string& hostName);
    static std::shared_ptr<NetworkReachabilityTarget> createWithAddress(const in_addr& address);

    std::optional<std::uint32_t> getFlags() const;
    const ReachabilityDestination& destination() const { return destination_; }

    void setCallback(Callback callback);
    bool scheduleWithRunLoop(foundation::RunLoop& loop, const std::string& mode);
    bool unscheduleFromRunLoop(foundation::RunLoop& loop, const std::string& mode);
    std::size_t scheduledCount() const;

    // The flag source every target reads (the system's unless a test set one).
    static std::shared_ptr<ReachabilityFlagSource> flagSource();
    static void setFlagSource(std::shared_ptr<ReachabilityFlagSource> source);
    // The source's flags changed: every scheduled target's callback runs on its run loops.
    static void flagsDidChange();

    // While any target is scheduled, the kernel's notices of link, address and route changes
    // (a netlink socket) are watched on the run loops the targets are scheduled on. After each
    // batch of notices every scheduled target reads its flags again, and a target whose flags
    // differ from what it last read has its callback run: once per change of its flags, however
    // many notices the change made.
    // Tests: the descriptor watched instead of a netlink socket (one end of a datagram socket
    // pair whose other end they write netlink messages to); -1 goes back to netlink. Takes
    // effect for the loops that start watching afterwards.
    static void setChangeNoticeDescriptorForTesting(int fd);

private:
    explicit NetworkReachabilityTarget(ReachabilityDestination destination) : destination_(std::move(destination)) {}
    void fire();
    // Reads the flags again; fires when they changed.
    void checkForChange();
    friend struct ChangeNotices;

    ReachabilityDestination destination_;
    mutable std::mutex mutex_;
    Callback callback_;
    std::vector<std::pair<foundation::RunLoop*, std::string>> schedules_;
    std::optional<std::uint32_t> lastFlags_; // what it read when scheduled or last changed
};

} // namespace quillan::network
