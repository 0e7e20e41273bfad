#pragma once
// The SDK's network status: whether the device reaches the network and over what kind of link,
// from the platform's reachability targets, one kept per host name or address. The analytics
// manager stamps every event with the status text; the ad side reads it too.
// Main thread only.

#include "platform/foundation/RunLoop.h"
#include "platform/network/NetworkReachability.h"

#include <cstdint>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <vector>

namespace quillan::mirabel {

// Network status codes; their texts travel with every event.
enum NetworkStatus : int {
    kNotConnected = 0,  // "NotConnected": not reachable without a connection, or unreadable
    kCDNConnected = 1,  // "CDNConnected": over the carrier data network (a transient link)
    kWiFiConnected = 2, // "WiFiConnected": over a local network
};

inline constexpr const char* kNetworkReachabilityChangedNotification = "kNetworkReachabilityChangedNotification";

// The callback of a target being listened to: posts kNetworkReachabilityChangedNotification with
// no object.
void ReachabilityCallback(network::NetworkReachabilityTarget& target, std::uint32_t flags);

// One target kept for a host name or address, and the run loops it is listened to on.
class MMReachabilityQuery {
public:
    std::shared_ptr<network::NetworkReachabilityTarget> reachabilityRef() const { return reachabilityRef_; }
    void setReachabilityRef(std::shared_ptr<network::NetworkReachabilityTarget> ref) { reachabilityRef_ = std::move(ref); }
    const std::vector<foundation::RunLoop*>& runLoops() const { return runLoops_; }
    const std::string& hostNameOrAddress() const { return hostNameOrAddress_; }
    void setHostNameOrAddress(std::string name) { hostNameOrAddress_ = std::move(name); }

    // Listens on `runLoop` (default mode) when the shared watcher posts changes; once per loop.
    void scheduleOnRunLoop(foundation::RunLoop* runLoop);
    bool isScheduledOnRunLoop(const foundation::RunLoop* runLoop) const;
    // Sets the callback and schedules `ref` on the loop; the loop, or nullptr when that failed.
    foundation::RunLoop* startListeningForReachabilityChanges(
        const std::shared_ptr<network::NetworkReachabilityTarget>& ref, foundation::RunLoop* runLoop);
    // Unschedules the target from every loop it was put on.
    void stopListening();

private:
    std::shared_ptr<network::NetworkReachabilityTarget> reachabilityRef_;
    std::vector<foundation::RunLoop*> runLoops_; // not owned
    std::string hostNameOrAddress_;
};

class MMReachability {
public:
    // Made on first use: no host name or address, change notifications off, no queries.
    static MMReachability& sharedReachability();
    // A fresh shared watcher (tests).
    static void resetSharedReachability();

    bool networkStatusNotificationsEnabled() const { return notificationsEnabled_; }
    void setNetworkStatusNotificationsEnabled(bool enabled) { notificationsEnabled_ = enabled; }
    const std::optional<std::string>& hostName() const { return hostName_; }
    void setHostName(std::optional<std::string> name) { hostName_ = std::move(name); }
    const std::optional<std::string>& address() const { return address_; }
    void setAddress(std::optional<std::string> address) { address_ = std::move(address); }
    const std::map<std::string, std::shared_ptr<MMReachabilityQuery>>& reachabilityQueries() const {
        return queries_;
    }

    // The default route ("0.0.0.0"): 1 over a transient link, 2 otherwise, 0 when it needs a
    // connection, is direct, or cannot be read.
    int internetConnectionStatus();
    // The link-local network ("169.254.0.0"): 2 when reachable and direct, else 0.
    int localWiFiConnectionStatus();
    // The query of hostName, else of address. Throws NSInternalInconsistencyException when
    // neither is set.
    int remoteHostStatus();

    bool isNetworkAvailableFlags(std::uint32_t* outFlags = nullptr);
    bool isAdHocWiFiNetworkAvailableFlags(std::uint32_t* outFlags = nullptr);
    static bool isReachableWithoutRequiringConnection(std::uint32_t flags);
    // A throwaway target for `host`: reachable without a connection (empty name or unreadable: no).
    bool isHostReachable(const std::string& host);

    // The kept target for a name or dotted address, made (and kept) on first use; nullptr for an
    // empty name. Throws NSInternalInconsistencyException when the target cannot be made or the
    // address does not parse.
    std::shared_ptr<network::NetworkReachabilityTarget> reachabilityRefForHostName(const std::string& host);
    std::shared_ptr<network::NetworkReachabilityTarget> reachabilityRefForAddress(const std::string& address);
    // An IPv4 socket address (family internet) from dotted text.
    static bool addressFromString(const std::string& text, sockaddr_in* address);

    void stopListeningForReachabilityChanges();

    static std::string stringFromNetworkStatus(int status);
    // Any text other than the three status texts gives 0.
    static int networkStatusFromString(const std::string& text);

    ~MMReachability();

private:
    MMReachability() = default;
    // The query kept under a fixed address, made on first use and scheduled on the current loop.
    std::shared_ptr<MMReachabilityQuery> fixedAddressQuery(const char* address);
    bool readFlags(const char* address, std::uint32_t* outFlags);

    bool notificationsEnabled_ = false;
    std::optional<std::string> hostName_;
    std::optional<std::string> address_;
    std::map<std::string, std::shared_ptr<MMReachabilityQuery>> queries_;
};

} // namespace quillan::mirabel
