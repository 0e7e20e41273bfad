#pragma once
// Whether the network can be reached and by which route: the default route (the Internet), the
// link-local network (a local WiFi network) and one named host or address. NetworkCheck wraps the
// two questions the screens ask before they fetch or play.

#include "platform/foundation/RunLoop.h"
#include "platform/network/NetworkReachability.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <vector>

namespace quillan::net {

enum NetworkStatus : int { NotReachable = 0, ReachableViaCarrierDataNetwork = 1, ReachableViaWiFiNetwork = 2 };

inline constexpr const char* kNetworkReachabilityChangedNotification = "kNetworkReachabilityChangedNotification";

class ReachabilityQuery {
public:
    ReachabilityQuery(std::shared_ptr<network::NetworkReachabilityTarget> target, std::string hostNameOrAddress)
        : reachabilityRef_(std::move(target)), hostNameOrAddress_(std::move(hostNameOrAddress)) {}

    const std::shared_ptr<network::NetworkReachabilityTarget>& reachabilityRef() const { return reachabilityRef_; }
    const std::string& hostNameOrAddress() const { return hostNameOrAddress_; }
    const std::vector<foundation::RunLoop*>& runLoops() const { return runLoops_; }

    bool isScheduledOnRunLoop(const foundation::RunLoop* loop) const;
    void scheduleOnRunLoop(foundation::RunLoop* loop);
    // The loop when the target now reports to it; nullptr when either is missing.
    foundation::RunLoop* startListeningForReachabilityChanges(
        const std::shared_ptr<network::NetworkReachabilityTarget>& target, foundation::RunLoop* loop);
    void unscheduleFromAllRunLoops();

private:
    std::shared_ptr<network::NetworkReachabilityTarget> reachabilityRef_;
    std::vector<foundation::RunLoop*> runLoops_;
    std::string hostNameOrAddress_;
};

// The hosts and addresses asked about by name (a module page's Network.isReachable names them) are
// kept and watched for changes up to kMaximumNamedQueries, each name of at most kLongestKeptName
// bytes; past them a question is answered by a target made for it alone, and nothing is kept.
class Reachability {
public:
    static constexpr std::size_t kMaximumNamedQueries = 32;
    static constexpr std::size_t kLongestKeptName = 255;

    static Reachability& sharedReachability();
    ~Reachability();

    bool isReachableWithoutRequiringConnection(std::uint32_t flags) const;
    bool isHostReachable(const std::string& host);
    bool isNetworkAvailableFlags(std::uint32_t* outFlags);
    bool isAdHocWiFiNetworkAvailableFlags(std::uint32_t* outFlags);
    NetworkStatus internetConnectionStatus();
    NetworkStatus localWiFiConnectionStatus();
    NetworkStatus remoteHostStatus();

    std::shared_ptr<network::NetworkReachabilityTarget> reachabilityRefForHostName(const std::string& hostName);
    std::shared_ptr<network::NetworkReachabilityTarget> reachabilityRefForAddress(const std::string& address);
    bool addressFromString(const std::string& text, sockaddr_in* address);
    void stopListeningForReachabilityChanges();

    bool networkStatusNotificationsEnabled() const { return networkStatusNotificationsEnabled_; }
    void setNetworkStatusNotificationsEnabled(bool enabled) { networkStatusNotificationsEnabled_ = enabled; }
    const std::string& hostName() const { return hostName_; }
    void setHostName(std::string hostName) { hostName_ = std::move(hostName); }
    const std::string& address() const { return address_; }
    void setAddress(std::string address) { address_ = std::move(address); }
    const std::map<std::string, std::shared_ptr<ReachabilityQuery>>& reachabilityQueries() const {
        return reachabilityQueries_;
    }

    // Tests: forget every stored query and setting, as at the start of a run.
    void reset();

private:
    Reachability() = default;
    bool isAvailable(const std::string& key, const char* dottedAddress, std::uint32_t* outFlags);
    std::shared_ptr<ReachabilityQuery> storeQuery(const std::string& key,
                                                  std::shared_ptr<network::NetworkReachabilityTarget> target);

    bool networkStatusNotificationsEnabled_ = false;
    std::string hostName_;
    std::string address_;
    std::map<std::string, std::shared_ptr<ReachabilityQuery>> reachabilityQueries_;
    std::size_t namedQueries_ = 0; // of reachabilityQueries_, those kept for a name or address asked about
};

class NetworkCheck {
public:
    // Reachable by any route; otherwise false, and the first time in a run the user is told.
    static bool hasInternet();
    static bool hasWiFi();
    // Tests: as at the start of a run.
    static void resetShownMessage();
};

} // namespace quillan::net
