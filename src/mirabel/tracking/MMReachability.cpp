/*
 * Works out a network status by reading the flags of a reachability target and turning them into
 * one of three codes. Queries sit in one map keyed by host name or address text, so the fixed
 * routes and a configured address with the same text share a target. Listening is tied to these
 * lookups: a query is put on the current run loop as it is fetched or made, and only if
 * notifications are enabled by then. A change only triggers a notification; the status itself is
 * read afresh on each request.
 */
#include "src/mirabel/tracking/MMReachability.h"

#include "platform/foundation/Error.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/NotificationCenter.h"

#include <algorithm>
#include <arpa/inet.h>

namespace quillan::mirabel {

using network::NetworkReachabilityTarget;

namespace {

constexpr const char* kDefaultRouteAddress = "0.0.0.0";
constexpr const char* kLinkLocalAddress = "169.254.0.0";

// Holding the instance by pointer lets it be destroyed and made anew, which a plain static object
// would not allow.
std::unique_ptr<MMReachability>& reachabilitySlot() {
    static std::unique_ptr<MMReachability> shared;
    return shared;
}

// An internal inconsistency: logged where it happened, then thrown to the caller.
[[noreturn]] void fail(const char* file, int line, const std::string& reason) {
    foundation::logLine(nullptr, file, line, "*** Assertion failure: " + reason);
    throw foundation::Exception(foundation::kInternalInconsistencyException, reason);
}

// Meant for flags already found reachable: it tells the kinds of link apart and never gives
// kNotConnected. The transient bit alone decides, so a reachable link without it counts as Wi-Fi.
int statusFromFlags(std::uint32_t flags) {
    return (flags & network::kReachabilityFlagsTransientConnection) ? kCDNConnected : kWiFiConnected;
}

} // namespace

// The new flags are dropped, so an observer has to ask for the status again.
void ReachabilityCallback(NetworkReachabilityTarget&, std::uint32_t) {
    foundation::NotificationCenter::defaultCenter().post(kNetworkReachabilityChangedNotification);
}

// ---- MMReachabilityQuery ---------------------------------------------------------------------

void MMReachabilityQuery::scheduleOnRunLoop(foundation::RunLoop* runLoop) {
    // The switch is read only here: turning it off later leaves loops already scheduled as they
    // are until stopListening.
    if (!MMReachability::sharedReachability().networkStatusNotificationsEnabled() || !runLoop) return;
    if (isScheduledOnRunLoop(runLoop)) return;
    startListeningForReachabilityChanges(reachabilityRef_, runLoop);
}

bool MMReachabilityQuery::isScheduledOnRunLoop(const foundation::RunLoop* runLoop) const {
    return std::find(runLoops_.begin(), runLoops_.end(), runLoop) != runLoops_.end();
}

foundation::RunLoop* MMReachabilityQuery::startListeningForReachabilityChanges(
    const std::shared_ptr<NetworkReachabilityTarget>& ref, foundation::RunLoop* runLoop) {
    if (!ref || !runLoop) return nullptr;
    ref->setCallback(ReachabilityCallback);
    // A loop is recorded only after scheduling succeeded, so a failed attempt can be repeated and
    // stopListening touches only loops the target is really on.
    if (!ref->scheduleWithRunLoop(*runLoop, foundation::kDefaultRunLoopMode)) return nullptr;
    runLoops_.push_back(runLoop);
    return runLoop;
}

// The recorded loops are raw pointers and must still be alive here. Clearing the list makes a
// second call harmless and lets the same loop be scheduled again.
void MMReachabilityQuery::stopListening() {
    if (reachabilityRef_)
        for (auto* loop : runLoops_) reachabilityRef_->unscheduleFromRunLoop(*loop, foundation::kDefaultRunLoopMode);
    runLoops_.clear();
}

// ---- MMReachability --------------------------------------------------------------------------

MMReachability& MMReachability::sharedReachability() {
    auto& shared = reachabilitySlot();
    if (!shared) shared.reset(new MMReachability());
    return *shared;
}

// Destroying the old instance also unschedules its targets. References obtained from
// sharedReachability before this call dangle afterwards.
void MMReachability::resetSharedReachability() { reachabilitySlot().reset(); }

MMReachability::~MMReachability() { stopListeningForReachabilityChanges(); }

// A cellular link counts even when it still has to be brought up. Reachable plus
// ConnectionRequired gives false; the same two with IsWWAN give true.
bool MMReachability::isReachableWithoutRequiringConnection(std::uint32_t flags) {
    const bool reachable = flags & network::kReachabilityFlagsReachable;
    const bool needsConnection = flags & network::kReachabilityFlagsConnectionRequired;
    const bool cellular = flags & network::kReachabilityFlagsIsWWAN;
    return reachable && (cellular || !needsConnection);
}

std::shared_ptr<MMReachabilityQuery> MMReachability::fixedAddressQuery(const char* address) {
    auto found = queries_.find(address);
    if (found == queries_.end()) {
        sockaddr_in socketAddress{};
        // The result needs no check because the callers pass only the two constants above, which
        // both parse.
        addressFromString(address, &socketAddress);
        auto ref = NetworkReachabilityTarget::createWithAddress(socketAddress.sin_addr);
        if (!ref) return nullptr; // not kept, so a later call tries again
        auto query = std::make_shared<MMReachabilityQuery>();
        query->setReachabilityRef(std::move(ref));
        query->setHostNameOrAddress(address);
        found = queries_.emplace(address, std::move(query)).first;
    }
    // Repeated on every call, not just on creation, so that a query made while notifications were
    // off is picked up once they are on. A loop already listened to is skipped.
    found->second->scheduleOnRunLoop(&foundation::RunLoop::current());
    return found->second;
}

bool MMReachability::readFlags(const char* address, std::uint32_t* outFlags) {
    auto query = fixedAddressQuery(address);
    auto flags = query ? query->reachabilityRef()->getFlags() : std::nullopt;
    if (!flags) return false;
    // The flags are handed out even when the answer is false; they stay untouched only when
    // nothing could be read, so callers set them to 0 first.
    if (outFlags) *outFlags = *flags;
    return isReachableWithoutRequiringConnection(*flags);
}

bool MMReachability::isNetworkAvailableFlags(std::uint32_t* outFlags) { return readFlags(kDefaultRouteAddress, outFlags); }

bool MMReachability::isAdHocWiFiNetworkAvailableFlags(std::uint32_t* outFlags) {
    return readFlags(kLinkLocalAddress, outFlags);
}

int MMReachability::internetConnectionStatus() {
    std::uint32_t flags = 0;
    // IsDirect marks an address on the local network, which says nothing about the internet.
    // Reachable alone gives 2, Reachable with TransientConnection gives 1, and Reachable with
    // IsDirect gives 0.
    if (isNetworkAvailableFlags(&flags) && !(flags & network::kReachabilityFlagsIsDirect)) return statusFromFlags(flags);
    return kNotConnected;
}

int MMReachability::localWiFiConnectionStatus() {
    std::uint32_t flags = 0;
    if (isAdHocWiFiNetworkAvailableFlags(&flags) && (flags & network::kReachabilityFlagsIsDirect)) return kWiFiConnected;
    return kNotConnected;
}

int MMReachability::remoteHostStatus() {
    std::shared_ptr<NetworkReachabilityTarget> ref;
    // The host name wins when both are set. A name set to the empty string still counts as set: it
    // yields no target and so kNotConnected, not the exception.
    if (hostName_) ref = reachabilityRefForHostName(*hostName_);
    else if (address_) ref = reachabilityRefForAddress(*address_);
    else fail(__FILE__, __LINE__, "No hostName or address specified. Cannot determine reachability.");
    auto flags = ref ? ref->getFlags() : std::nullopt;
    if (flags && isReachableWithoutRequiringConnection(*flags)) return statusFromFlags(*flags);
    return kNotConnected;
}

// Bypasses the kept queries, so a check leaves nothing in the map, starts no listening and does
// not throw when the target cannot be made.
bool MMReachability::isHostReachable(const std::string& host) {
    if (host.empty()) return false;
    auto ref = NetworkReachabilityTarget::createWithName(host);
    auto flags = ref ? ref->getFlags() : std::nullopt;
    return flags && isReachableWithoutRequiringConnection(*flags);
}

std::shared_ptr<NetworkReachabilityTarget> MMReachability::reachabilityRefForHostName(const std::string& host) {
    if (host.empty()) return nullptr;
    if (auto found = queries_.find(host); found != queries_.end()) return found->second->reachabilityRef();
    auto ref = NetworkReachabilityTarget::createWithName(host);
    // Thrown before anything is stored, so a later call for this host tries again.
    if (!ref) fail(__FILE__, __LINE__, "Failed to create SCNetworkReachabilityRef for host: " + host);
    auto query = std::make_shared<MMReachabilityQuery>();
    query->setReachabilityRef(ref);
    query->setHostNameOrAddress(host);
    // Scheduling happens only on this first lookup; later ones return from the map above.
    query->scheduleOnRunLoop(&foundation::RunLoop::current());
    queries_.emplace(host, std::move(query));
    return ref;
}

std::shared_ptr<NetworkReachabilityTarget> MMReachability::reachabilityRefForAddress(const std::string& address) {
    if (address.empty()) return nullptr;
    if (auto found = queries_.find(address); found != queries_.end()) return found->second->reachabilityRef();
    sockaddr_in socketAddress{};
    // Text that is not a full dotted IPv4 address, such as one with three groups, ends here before
    // a target is made.
    if (!addressFromString(address, &socketAddress))
        fail(__FILE__, __LINE__, "Failed to convert an IP address string to a sockaddr_in: " + address);
    auto ref = NetworkReachabilityTarget::createWithAddress(socketAddress.sin_addr);
    if (!ref) fail(__FILE__, __LINE__, "Failed to create SCNetworkReachabilityRef for address: " + address);
    auto query = std::make_shared<MMReachabilityQuery>();
    query->setReachabilityRef(ref);
    query->setHostNameOrAddress(address);
    query->scheduleOnRunLoop(&foundation::RunLoop::current());
    queries_.emplace(address, std::move(query));
    return ref;
}

bool MMReachability::addressFromString(const std::string& text, sockaddr_in* address) {
    if (!address) return false;
    *address = sockaddr_in{};
    address->sin_family = AF_INET;
    // inet_pton gives 0 for malformed text and -1 for an unsupported family, so only 1 is success.
    // After a failure the structure still has its family set and the rest zeroed.
    return ::inet_pton(AF_INET, text.c_str(), &address->sin_addr) == 1;
}

// The queries stay in the map with their targets, so statuses can still be read afterwards.
void MMReachability::stopListeningForReachabilityChanges() {
    for (auto& [name, query] : queries_) query->stopListening();
}

std::string MMReachability::stringFromNetworkStatus(int status) {
    switch (status) {
    case kNotConnected: return "NotConnected";
    case kCDNConnected: return "CDNConnected";
    case kWiFiConnected: return "WiFiConnected";
    default: return "InvalidNetworkStatus";
    }
}

// Must match the texts of stringFromNetworkStatus for a status to survive the round trip;
// "InvalidNetworkStatus" comes back as 0.
int MMReachability::networkStatusFromString(const std::string& text) {
    if (text == "CDNConnected") return kCDNConnected;
    if (text == "WiFiConnected") return kWiFiConnected;
    return kNotConnected;
}

} // namespace quillan::mirabel
