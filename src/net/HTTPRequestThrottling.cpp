// Class-wide bandwidth accounting shared by every request: downloads pause their read streams and
// shrink their reads, uploads go through ThrottledInputStream. A limit of 0 is "no limit" in every
// path, so nothing ever divides by it.

#include "src/net/HTTPRequest.h"
#include "src/net/Reachability.h"

#include "platform/foundation/NotificationCenter.h"

#include <deque>
#include <numeric>

namespace quillan::net {

using foundation::Date;

namespace {

struct ThrottleState {
    std::mutex bandwidthThrottlingLock;
    unsigned long maxBandwidthPerSecond = 0;
    unsigned long bandwidthUsedInLastSecond = 0;
    std::optional<Date> bandwidthMeasurementDate;
    std::deque<unsigned long> bandwidthUsageTracker;
    unsigned long averageBandwidthUsedPerSecond = 0;
    std::optional<Date> throttleWakeUpTime;
    bool isBandwidthThrottled = false;
    bool shouldThrottleBandwidthForWWANOnly = false;
    bool observingReachability = false;
};

ThrottleState& throttle() {
    static ThrottleState* s = new ThrottleState;
    return *s;
}

const int kReachabilityObserver = 0;

// Caller holds the lock.
bool throttledLocked(const ThrottleState& s) {
    if (s.maxBandwidthPerSecond == 0) return false;
    return s.isBandwidthThrottled || !s.shouldThrottleBandwidthForWWANOnly;
}

void recordLocked(ThrottleState& s) {
    Date now = Date::now();
    if (s.bandwidthUsedInLastSecond > 0) {
        if (s.bandwidthMeasurementDate) {
            // One tracker entry goes for every whole second that passed without a measurement.
            double t = s.bandwidthMeasurementDate->timeIntervalSince(now);
            while ((t < 0 || s.bandwidthUsageTracker.size() >= 6) && !s.bandwidthUsageTracker.empty()) {
                s.bandwidthUsageTracker.pop_front();
                t += 1;
            }
        }
    } else {
        s.bandwidthUsageTracker.clear();
    }
    s.bandwidthUsageTracker.push_back(s.bandwidthUsedInLastSecond);
    s.bandwidthMeasurementDate = now.addingSeconds(1);
    s.bandwidthUsedInLastSecond = 0;
    unsigned long long sum =
        std::accumulate(s.bandwidthUsageTracker.begin(), s.bandwidthUsageTracker.end(), 0ULL);
    s.averageBandwidthUsedPerSecond = static_cast<unsigned long>(sum / s.bandwidthUsageTracker.size());
}

void measureLocked(ThrottleState& s) {
    if (!s.bandwidthMeasurementDate || *s.bandwidthMeasurementDate <= Date::now()) recordLocked(s);
    if (throttledLocked(s) && s.bandwidthUsedInLastSecond > s.maxBandwidthPerSecond) {
        double overshoot = static_cast<double>(s.bandwidthUsedInLastSecond - s.maxBandwidthPerSecond) /
                           static_cast<double>(s.maxBandwidthPerSecond);
        s.throttleWakeUpTime = s.bandwidthMeasurementDate->addingSeconds(overshoot);
    }
}

} // namespace

bool HTTPRequest::isBandwidthThrottled() {
    auto& s = throttle();
    std::lock_guard lock(s.bandwidthThrottlingLock);
    return throttledLocked(s);
}

unsigned long HTTPRequest::maxBandwidthPerSecond() {
    auto& s = throttle();
    std::lock_guard lock(s.bandwidthThrottlingLock);
    return s.maxBandwidthPerSecond;
}

void HTTPRequest::setMaxBandwidthPerSecond(unsigned long bytes) {
    auto& s = throttle();
    std::lock_guard lock(s.bandwidthThrottlingLock);
    s.maxBandwidthPerSecond = bytes;
}

unsigned long HTTPRequest::averageBandwidthUsedPerSecond() {
    auto& s = throttle();
    std::lock_guard lock(s.bandwidthThrottlingLock);
    return s.averageBandwidthUsedPerSecond;
}

unsigned long HTTPRequest::bandwidthUsedInLastSecond() {
    auto& s = throttle();
    std::lock_guard lock(s.bandwidthThrottlingLock);
    return s.bandwidthUsedInLastSecond;
}

std::optional<Date> HTTPRequest::throttleWakeUpTime() {
    auto& s = throttle();
    std::lock_guard lock(s.bandwidthThrottlingLock);
    return s.throttleWakeUpTime;
}

void HTTPRequest::incrementBandwidthUsedInLastSecond(unsigned long bytes) {
    auto& s = throttle();
    std::lock_guard lock(s.bandwidthThrottlingLock);
    s.bandwidthUsedInLastSecond += bytes;
}

void HTTPRequest::measureBandwidthUsage() {
    auto& s = throttle();
    std::lock_guard lock(s.bandwidthThrottlingLock);
    measureLocked(s);
}

void HTTPRequest::recordBandwidthUsage() {
    auto& s = throttle();
    std::lock_guard lock(s.bandwidthThrottlingLock);
    recordLocked(s);
}

unsigned long HTTPRequest::maxUploadReadLength() {
    auto& s = throttle();
    std::lock_guard lock(s.bandwidthThrottlingLock);
    unsigned long length = s.maxBandwidthPerSecond / 4;
    if (s.maxBandwidthPerSecond > 0 && s.bandwidthUsedInLastSecond + length > s.maxBandwidthPerSecond) {
        length = s.bandwidthUsedInLastSecond < s.maxBandwidthPerSecond
                     ? s.maxBandwidthPerSecond - s.bandwidthUsedInLastSecond
                     : 0;
    }
    if (length == 0 || !s.bandwidthMeasurementDate || *s.bandwidthMeasurementDate <= Date::now()) {
        s.throttleWakeUpTime = s.bandwidthMeasurementDate;
    }
    return length;
}

std::size_t HTTPRequest::throttledReadSize(std::size_t wanted) {
    auto& s = throttle();
    std::lock_guard lock(s.bandwidthThrottlingLock);
    if (!throttledLocked(s)) return wanted;
    if (s.bandwidthUsedInLastSecond >= s.maxBandwidthPerSecond) return 1;
    std::size_t quarter = (s.maxBandwidthPerSecond - s.bandwidthUsedInLastSecond) / 4;
    return std::max<std::size_t>(1, std::min(wanted, quarter));
}

void HTTPRequest::setShouldThrottleBandwidthForWWAN(bool shouldThrottle) {
    if (shouldThrottle) {
        throttleBandwidthForWWANUsingLimit(kWWANBandwidthLimit);
        return;
    }
    auto& s = throttle();
    {
        std::lock_guard lock(s.bandwidthThrottlingLock);
        s.maxBandwidthPerSecond = 0;
        s.isBandwidthThrottled = false;
        s.shouldThrottleBandwidthForWWANOnly = false;
        if (!s.observingReachability) return;
        s.observingReachability = false;
    }
    foundation::NotificationCenter::defaultCenter().removeObserver(&kReachabilityObserver);
}

void HTTPRequest::throttleBandwidthForWWANUsingLimit(unsigned long limit) {
    auto& s = throttle();
    bool observe = false;
    {
        std::lock_guard lock(s.bandwidthThrottlingLock);
        s.shouldThrottleBandwidthForWWANOnly = true;
        s.maxBandwidthPerSecond = limit;
        observe = !s.observingReachability;
        s.observingReachability = true;
    }
    if (observe) {
        Reachability::sharedReachability().setNetworkStatusNotificationsEnabled(true);
        foundation::NotificationCenter::defaultCenter().addObserver(
            &kReachabilityObserver, kNetworkReachabilityChangedNotification, nullptr,
            [](const auto&) { reachabilityChanged(); });
    }
    reachabilityChanged();
}

void HTTPRequest::reachabilityChanged() {
    bool wwan = Reachability::sharedReachability().internetConnectionStatus() == ReachableViaCarrierDataNetwork;
    auto& s = throttle();
    std::lock_guard lock(s.bandwidthThrottlingLock);
    s.isBandwidthThrottled = wwan;
}

void HTTPRequest::resetBandwidthThrottling() {
    setShouldThrottleBandwidthForWWAN(false);
    auto& s = throttle();
    std::lock_guard lock(s.bandwidthThrottlingLock);
    s.bandwidthUsedInLastSecond = 0;
    s.bandwidthMeasurementDate.reset();
    s.bandwidthUsageTracker.clear();
    s.averageBandwidthUsedPerSecond = 0;
    s.throttleWakeUpTime.reset();
}

void HTTPRequest::performThrottling() {
    if (!readStream_ || complete() || isCancelled()) return;
    bool throttled;
    {
        // Measured and asked under one look: this runs at every event of every request.
        auto& s = throttle();
        std::lock_guard lock(s.bandwidthThrottlingLock);
        measureLocked(s);
        throttled = throttledLocked(s);
    }
    const RequestState now = state();
    bool paused = now == RequestState::PausedByThrottle;
    if (throttled) {
        std::optional<Date> wake = throttleWakeUpTime();
        if (!wake) return;
        if (*wake > Date::now()) paused = true; // the overshoot is paid back first
        else if (paused) paused = false;
        else return;
    } else {
        paused = false;
    }
    if (paused && now == RequestState::Transferring) {
        unscheduleReadStream();
        setState(RequestState::PausedByThrottle);
    } else if (!paused && now == RequestState::PausedByThrottle) {
        scheduleReadStream();
        setState(RequestState::Transferring);
    }
}

} // namespace quillan::net
