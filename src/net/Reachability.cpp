/*
 * Answers whether a network route exists by reading the flags of system reachability targets and
 * turning them into a NetworkStatus. Targets are kept in one map keyed by the address or host
 * text, so a repeated question reuses its target. While notifications are enabled, a kept target
 * is also scheduled on the asking thread's run loop and posts a notification when its flags
 * change. NetworkCheck sits on top and shows the user an alert at the first failed Internet check.
 */
#include "src/net/Reachability.h"

#include "platform/foundation/Log.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/ui/AlertView.h"

#include <arpa/inet.h>
#include <algorithm>
#include <atomic>
#include <cstring>

namespace quillan::net {

using network::NetworkReachabilityTarget;

// ---- ReachabilityQuery --------------------------------------------------------------------

bool ReachabilityQuery::isScheduledOnRunLoop(const foundation::RunLoop* loop) const {
    return std::find(runLoops_.begin(), runLoops_.end(), loop) != runLoops_.end();
}

void ReachabilityQuery::scheduleOnRunLoop(foundation::RunLoop* loop) {
    // The setting is looked at only when scheduling. Turning it off later leaves loops already
    // scheduled as they are, until stopListeningForReachabilityChanges() is called.
    if (!Reachability::sharedReachability().networkStatusNotificationsEnabled() || !loop) return;
    if (isScheduledOnRunLoop(loop)) return;
    if (foundation::RunLoop* scheduled = startListeningForReachabilityChanges(reachabilityRef_, loop))
        runLoops_.push_back(scheduled);
}

foundation::RunLoop* ReachabilityQuery::startListeningForReachabilityChanges(
    const std::shared_ptr<NetworkReachabilityTarget>& target, foundation::RunLoop* loop) {
    if (!target || !loop) return nullptr;
    // The flags are not passed on: listeners ask again.
    target->setCallback([](NetworkReachabilityTarget&, std::uint32_t) {
        foundation::NotificationCenter::defaultCenter().post(kNetworkReachabilityChangedNotification);
    });
    // Scheduled after the callback is set, so no change can arrive without a handler.
    target->scheduleWithRunLoop(*loop, foundation::kDefaultRunLoopMode);
    return loop;
}

void ReachabilityQuery::unscheduleFromAllRunLoops() {
    // The loops are held as raw pointers, so each has to outlive its entry in this list.
    for (foundation::RunLoop* loop : runLoops_)
        if (reachabilityRef_) reachabilityRef_->unscheduleFromRunLoop(*loop, foundation::kDefaultRunLoopMode);
    runLoops_.clear();
}

// ---- Reachability ------------------------------------------------------------------------

Reachability& Reachability::sharedReachability() {
    static Reachability* shared = new Reachability(); // lives for the run
    return *shared;
}

Reachability::~Reachability() { stopListeningForReachabilityChanges(); }

void Reachability::reset() {
    // Has to come before the map is cleared, because the queries hold the only record of which
    // loops they are scheduled on.
    stopListeningForReachabilityChanges();
    reachabilityQueries_.clear();
    namedQueries_ = 0;
    hostName_.clear();
    address_.clear();
    networkStatusNotificationsEnabled_ = false;
}

// Reachable alone passes. Reachable with ConnectionRequired passes only if IsWWAN is set too,
// since a cellular link is brought up on demand. Without Reachable the other flags count for
// nothing.
bool Reachability::isReachableWithoutRequiringConnection(std::uint32_t flags) const {
    const bool reachable = flags & network::kReachabilityFlagsReachable;
    const bool noConnectionRequired = !(flags & network::kReachabilityFlagsConnectionRequired);
    const bool wwan = flags & network::kReachabilityFlagsIsWWAN;
    return reachable && (noConnectionRequired || wwan);
}

bool Reachability::isHostReachable(const std::string& host) {
    if (host.empty()) return false;
    auto target = NetworkReachabilityTarget::createWithName(host); // just for this question
    if (!target) return false;
    auto flags = target->getFlags();
    return flags && isReachableWithoutRequiringConnection(*flags);
}

std::shared_ptr<ReachabilityQuery> Reachability::storeQuery(const std::string& key,
                                                            std::shared_ptr<NetworkReachabilityTarget> target) {
    auto query = std::make_shared<ReachabilityQuery>(std::move(target), key);
    reachabilityQueries_[key] = query;
    return query;
}

// The first question for a key creates and stores its target; if creation fails nothing is stored,
// and the next question tries again. outFlags may be null and is written only when flags could be
// read, even if the answer is then false.
bool Reachability::isAvailable(const std::string& key, const char* dottedAddress, std::uint32_t* outFlags) {
    std::shared_ptr<ReachabilityQuery> query;
    auto found = reachabilityQueries_.find(key);
    if (found != reachabilityQueries_.end()) {
        query = found->second;
    } else {
        in_addr address{};
        ::inet_aton(dottedAddress, &address);
        auto target = NetworkReachabilityTarget::createWithAddress(address);
        if (!target) return false;
        query = storeQuery(key, std::move(target));
    }
    // Done at every question, not only the first: notifications may have been enabled since, or
    // the caller may be on another run loop.
    query->scheduleOnRunLoop(&foundation::RunLoop::current());
    auto flags = query->reachabilityRef() ? query->reachabilityRef()->getFlags() : std::nullopt;
    if (!flags) return false;
    if (outFlags) *outFlags = *flags;
    return isReachableWithoutRequiringConnection(*flags);
}

bool Reachability::isNetworkAvailableFlags(std::uint32_t* outFlags) { return isAvailable("0.0.0.0", "0.0.0.0", outFlags); }

bool Reachability::isAdHocWiFiNetworkAvailableFlags(std::uint32_t* outFlags) {
    return isAvailable("169.254.0.0", "169.254.0.0", outFlags);
}

NetworkStatus Reachability::internetConnectionStatus() {
    std::uint32_t flags = 0;
    if (!isNetworkAvailableFlags(&flags)) return NotReachable;
    // A direct-only route is a local network without the Internet.
    if (flags & network::kReachabilityFlagsIsDirect) return NotReachable;
    // Reachable with TransientConnection gives the carrier network; any other route that got this
    // far is reported as WiFi.
    if (flags & network::kReachabilityFlagsTransientConnection) return ReachableViaCarrierDataNetwork;
    return ReachableViaWiFiNetwork;
}

NetworkStatus Reachability::localWiFiConnectionStatus() {
    std::uint32_t flags = 0;
    // The direct flag is required here, the reverse of internetConnectionStatus(): a link-local
    // address reached through a gateway is no local network.
    if (isAdHocWiFiNetworkAvailableFlags(&flags) && (flags & network::kReachabilityFlagsIsDirect))
        return ReachableViaWiFiNetwork;
    return NotReachable;
}

NetworkStatus Reachability::remoteHostStatus() {
    std::shared_ptr<NetworkReachabilityTarget> target;
    // The host name wins when both a name and an address are set.
    if (!hostName_.empty()) {
        target = reachabilityRefForHostName(hostName_);
    } else if (!address_.empty()) {
        target = reachabilityRefForAddress(address_);
    } else {
        QLOG(this, "No hostName or address specified. Cannot determine reachability.");
        return NotReachable;
    }
    if (!target) return NotReachable;
    auto flags = target->getFlags();
    if (!flags || !isReachableWithoutRequiringConnection(*flags)) return NotReachable;
    if (*flags & network::kReachabilityFlagsTransientConnection) return ReachableViaCarrierDataNetwork;
    return ReachableViaWiFiNetwork;
}

std::shared_ptr<NetworkReachabilityTarget> Reachability::reachabilityRefForHostName(const std::string& hostName) {
    if (hostName.empty()) return nullptr;
    auto found = reachabilityQueries_.find(hostName);
    if (found != reachabilityQueries_.end()) return found->second->reachabilityRef();
    auto target = NetworkReachabilityTarget::createWithName(hostName);
    if (!target) {
        QLOG(this, "Failed to create SCNetworkReachabilityRef for host: %s", hostName.c_str());
        return nullptr;
    }
    // The target is made before this test, so a 33rd name still gets an answer. The default and
    // link-local entries do not count towards the 32, which keeps the map to 34 entries at most.
    if (namedQueries_ >= kMaximumNamedQueries || hostName.size() > kLongestKeptName) return target; // answered, not kept
    storeQuery(hostName, target)->scheduleOnRunLoop(&foundation::RunLoop::current());
    ++namedQueries_;
    return target;
}

std::shared_ptr<NetworkReachabilityTarget> Reachability::reachabilityRefForAddress(const std::string& address) {
    if (address.empty()) return nullptr;
    auto found = reachabilityQueries_.find(address);
    if (found != reachabilityQueries_.end()) return found->second->reachabilityRef();
    sockaddr_in socketAddress{};
    if (!addressFromString(address, &socketAddress)) {
        QLOG(this, "Failed to convert an IP address string to a sockaddr_in: %s", address.c_str());
        return nullptr;
    }
    auto target = NetworkReachabilityTarget::createWithAddress(socketAddress.sin_addr);
    if (!target) {
        QLOG(this, "Failed to create SCNetworkReachabilityRef for address: %s", address.c_str());
        return nullptr;
    }
    if (namedQueries_ >= kMaximumNamedQueries || address.size() > kLongestKeptName) return target; // answered, not kept
    storeQuery(address, target)->scheduleOnRunLoop(&foundation::RunLoop::current());
    ++namedQueries_;
    return target;
}

bool Reachability::addressFromString(const std::string& text, sockaddr_in* address) {
    if (text.empty() || !address) return false;
    std::memset(address, 0, sizeof *address);
    address->sin_family = AF_INET;
    address->sin_port = 0;
    return ::inet_aton(text.c_str(), &address->sin_addr) != 0;
}

void Reachability::stopListeningForReachabilityChanges() {
    // The queries stay in the map, so a later default-route or link-local question can schedule
    // them again.
    for (auto& [key, query] : reachabilityQueries_) query->unscheduleFromAllRunLoops();
}

// ---- NetworkCheck -------------------------------------------------------------------------

namespace {
std::atomic<bool> hasShowedMessage{false};
}

bool NetworkCheck::hasInternet() {
    if (Reachability::sharedReachability().internetConnectionStatus() != NotReachable) return true;
    // exchange() returns the old value, so of several threads failing at once only one sees false
    // and shows the alert. Regaining the network does not rearm it.
    if (!hasShowedMessage.exchange(true)) {
        auto alert = ui::AlertView::create(
            "http error",
            "Unable to download new content because your iphone does not have connectivity to the Internet.\n\n"
            "Please retry when you establish connectivity.",
            {}, "OK");
        alert->show();
    }
    return false;
}

bool NetworkCheck::hasWiFi() {
    // Asks about the link-local network, not the default route, and shows no alert.
    return Reachability::sharedReachability().localWiFiConnectionStatus() == ReachableViaWiFiNetwork;
}

void NetworkCheck::resetShownMessage() { hasShowedMessage.store(false); }

} // namespace quillan::net
