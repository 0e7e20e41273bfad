/*
 * Keeps the history of one ad placement, from creation through each later state, and turns it into
 * archive entries and report bytes. An impression starts with one timestamped state, and later
 * updates append to that list instead of overwriting it. Times are offsets asked of the current
 * session, or 0 without one. Creating or updating an impression also hands it to that session for
 * recording. Fields shared between threads are guarded by mutex_, and calls into the session are
 * made outside that lock, so a session that reads the impression back through its locking getters
 * does not meet a lock its own thread already holds.
 */
#include "src/kestrel/KestrelAdImpression.h"

#include "src/kestrel/KestrelProtocolData.h"
#include "src/kestrel/KestrelSession.h"
#include "src/kestrel/KestrelUtil.h"
#include "src/kestrel/ads/KestrelAdRecords.h"

#include <cmath>
#include <limits>

namespace quillan::kestrel {

using foundation::Data;
using foundation::Value;

// Reads a number whichever way it was archived: times are written as doubles, ids and states as
// integers. An empty result means absent or not a number, which lets callers tell a missing value
// from a stored 0. Reals lose their fraction toward zero, so 1500.9 gives 1500.
std::optional<std::int64_t> archivedInteger(const Value& value) {
    if (value.isInteger() || value.isBoolean()) return value.integerValue();
    if (!value.isReal()) return std::nullopt;
    double d = value.doubleValue();
    // NaN and out-of-range doubles must be caught before the cast, which is undefined for them.
    // The bound 9.2e18 lies just under 2^63 (about 9.223e18), so a real of 9.21e18 already becomes
    // the maximum.
    if (std::isnan(d)) return 0;
    if (d >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
    if (d <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(d);
}

// ---- KestrelAdState ----

std::shared_ptr<KestrelAdState> KestrelAdState::initWithCoder(foundation::KeyedUnarchiver& decoder) {
    // Missing or non-numeric fields become 0 here, so a damaged state entry still decodes.
    auto time = archivedInteger(decoder.decodeObjectForKey("timeIntervalSinceSessionStart"));
    auto state = archivedInteger(decoder.decodeObjectForKey("state"));
    return std::make_shared<KestrelAdState>(KestrelProtocolData::clampToInt32(state.value_or(0)), time.value_or(0));
}

// Maps the result codes 0 to 4 of older archives to today's state constants; other codes, negative
// ones included, give 0.
int KestrelAdState::translateAdStateFromOldToNew(int oldState) {
    switch (oldState) {
    case 0: return kAdStateCreated;
    case 1: return kAdStateVisible;
    case 2: return kAdStateTapped;
    case 3: return kAdStateCanvasLoaded;
    case 4: return kAdStateStoreOpened;
    default: return 0;
    }
}

void KestrelAdState::encodeWithCoder(foundation::KeyedArchiver& coder) const {
    coder.encodeDouble(static_cast<double>(time_), "timeIntervalSinceSessionStart");
    coder.encodeInteger(state_, "state");
}

// ---- KestrelAdImpression ----

KestrelAdImpression::KestrelAdImpression(std::string hook, int adFormat, std::int64_t time)
    : time_(time), hook_(std::move(hook)), adFormat_(adFormat) {
    // The first state carries the same time as the impression itself, so a newly built impression
    // has a non-empty history.
    adStates_.emplace_back(kAdStateCreated, time);
}

// Without a current session the impression is still returned, with time 0, but is recorded
// nowhere.
std::shared_ptr<KestrelAdImpression> KestrelAdImpression::create(const std::string& hook, int adFormat) {
    auto impression = std::make_shared<KestrelAdImpression>(hook, adFormat, currentSessionTime());
    if (auto session = KestrelSession::currentSession()) session->recordAdImpression(impression);
    return impression;
}

std::int64_t KestrelAdImpression::currentSessionTime() {
    auto session = KestrelSession::currentSession();
    if (!session) return 0;
    return session->timeIntervalSinceSessionStart(foundation::Date::now());
}

// Rebuilds an impression from an archive. A hook or cookie of the wrong type rejects the whole
// impression with null, while a missing one is accepted: the hook becomes empty and the cookie
// stays unset. No lock is taken, since nobody else holds the new object yet.
std::shared_ptr<KestrelAdImpression> KestrelAdImpression::initWithCoder(foundation::KeyedUnarchiver& decoder) {
    Value hook = decoder.decodeObjectForKey("hook");
    Value cookie = decoder.decodeObjectForKey("adCookie");
    if (!(hook.isNull() || hook.isString()) || !(cookie.isNull() || cookie.isData())) return nullptr;
    auto time = archivedInteger(decoder.decodeObjectForKey("timeIntervalSinceSessionStart")).value_or(0);
    auto impression = std::make_shared<KestrelAdImpression>(hook.isString() ? *hook.string() : std::string(),
                                                            kAdFormatUnknown, time);
    // The constructor has already added a created state; without this clear it would precede the
    // archived history and keep the fallback below from running.
    impression->adStates_.clear();
    impression->adId_ = archivedInteger(decoder.decodeObjectForKey("adId"));
    impression->canvasId_ = archivedInteger(decoder.decodeObjectForKey("canvasId"));
    if (cookie.isData()) impression->adCookie_ = *cookie.data();
    impression->adResult_ = archivedInteger(decoder.decodeObjectForKey("adResult"));
    if (auto format = archivedInteger(decoder.decodeObjectForKey("adFormat"))) {
        impression->adFormat_ = KestrelProtocolData::clampToInt32(*format);
    } else {
        KESTREL_DEBUG("Kestrel: Impression adFormat unknown in initWithCoder, using unknown adFormat");
    }
    if (!decoder.containsValueForKey("adStates"))
        KESTREL_DEBUG("Kestrel: Impression adState is null in initWithCoder, creating adStates");
    for (const auto& object : decoder.decodeCodingObjectsForKey("adStates")) {
        auto state = std::dynamic_pointer_cast<KestrelAdState>(object);
        // One entry of another type discards the whole impression, not just that entry.
        if (!state) return nullptr;
        impression->adStates_.push_back(*state);
    }
    if (impression->adStates_.empty()) {
        // The older form kept only a result code: rebuild the history it implies.
        int result = static_cast<int>(KestrelProtocolData::clampToInt32(impression->adResult_.value_or(0)));
        // A positive result implies the ad was created first, so result 2 yields two states,
        // created then tapped, both at the impression's own time. Result 0 or an absent one yields
        // the created state alone.
        if (result > 0) impression->adStates_.emplace_back(KestrelAdState::translateAdStateFromOldToNew(0), time);
        int state = KestrelAdState::translateAdStateFromOldToNew(result);
        impression->adStates_.emplace_back(state, time);
        KESTREL_DEBUG("Kestrel: Impression adState[%d] sessionOffset[%lld] created to fill empty adStates", state,
                      static_cast<long long>(time));
    }
    return impression;
}

void KestrelAdImpression::encodeWithCoder(foundation::KeyedArchiver& coder) const {
    std::lock_guard lock(mutex_);
    coder.encodeDouble(static_cast<double>(time_), "timeIntervalSinceSessionStart");
    coder.encodeObject(Value(hook_), "hook");
    // Unset optionals are left out rather than written as 0, so that decoding brings them back as
    // unset.
    if (adId_) coder.encodeInteger(*adId_, "adId");
    if (canvasId_) coder.encodeInteger(*canvasId_, "canvasId");
    if (adCookie_) coder.encodeObject(Value(*adCookie_), "adCookie");
    if (adResult_) coder.encodeInteger(*adResult_, "adResult");
    coder.encodeInteger(adFormat_, "adFormat");
    std::vector<std::shared_ptr<const foundation::Coding>> states;
    states.reserve(adStates_.size());
    for (const auto& state : adStates_) states.push_back(std::make_shared<KestrelAdState>(state));
    coder.encodeObjects(states, "adStates");
}

// The session is asked for the time before the lock is taken; keep that order.
void KestrelAdImpression::appendState(int state) {
    std::int64_t time = currentSessionTime();
    std::lock_guard lock(mutex_);
    adStates_.emplace_back(state, time);
}

// The value is appended as a current state code, without the translation used for old archives,
// and adResult_ stays as it was. The impression must be owned by a shared_ptr, because
// shared_from_this needs one.
void KestrelAdImpression::updateWithResult(int result) {
    appendState(result);
    if (auto session = KestrelSession::currentSession()) session->recordAdImpression(shared_from_this());
}

void KestrelAdImpression::updateWithAd(const std::shared_ptr<KestrelAd>& ad) {
    if (!ad) return;
    std::int64_t time = currentSessionTime();
    {
        // The ids, cookie and new state change under one lock, so data() or an encode on another
        // thread sees all of them or none. The inner scope releases it before the session is
        // called.
        std::lock_guard lock(mutex_);
        adId_ = ad->adId();
        canvasId_ = ad->canvasId();
        adCookie_ = ad->adCookie();
        adStates_.emplace_back(kAdStateAdAssigned, time);
    }
    if (auto session = KestrelSession::currentSession()) session->recordAdImpression(shared_from_this());
}

int KestrelAdImpression::currentState() const {
    std::lock_guard lock(mutex_);
    return adStates_.empty() ? 0 : adStates_.back().state();
}

// Appends the impression in a fixed field order. Unset ids go out as 0, so the bytes do not
// distinguish them from an id of 0.
void KestrelAdImpression::data(Data& data) const {
    std::lock_guard lock(mutex_);
    KestrelProtocolData::appendString(hook_, data);
    KestrelProtocolData::appendByte(adFormat_, data);
    KestrelProtocolData::appendLong(adId_.value_or(0), data);
    KestrelProtocolData::appendLong(canvasId_.value_or(0), data);
    KestrelProtocolData::appendTinyData(adCookie_ ? &*adCookie_ : nullptr, data);
    // The count is sent as 16 bits and also bounds the loop, so it matches the entries that
    // follow. Beyond 65535 the newest states are dropped: of 70000, the last 4465 are not sent.
    std::size_t count = std::min<std::size_t>(adStates_.size(), 0xFFFF);
    KestrelProtocolData::appendUshort(count, data);
    for (std::size_t i = 0; i < count; ++i) {
        KestrelProtocolData::appendByte(adStates_[i].state(), data);
        KestrelProtocolData::appendLong(adStates_[i].timeIntervalSinceSessionStart(), data);
    }
}

std::int64_t KestrelAdImpression::timeIntervalSinceSessionStart() const {
    std::lock_guard lock(mutex_);
    return time_;
}
std::string KestrelAdImpression::hook() const {
    std::lock_guard lock(mutex_);
    return hook_;
}
std::optional<std::int64_t> KestrelAdImpression::adId() const {
    std::lock_guard lock(mutex_);
    return adId_;
}
// Changes the id alone: unlike updateWithAd, it adds no state and does not hand the impression to
// the session.
void KestrelAdImpression::setAdId(std::optional<std::int64_t> id) {
    std::lock_guard lock(mutex_);
    adId_ = id;
}
std::optional<std::int64_t> KestrelAdImpression::canvasId() const {
    std::lock_guard lock(mutex_);
    return canvasId_;
}
void KestrelAdImpression::setCanvasId(std::optional<std::int64_t> id) {
    std::lock_guard lock(mutex_);
    canvasId_ = id;
}
std::optional<Data> KestrelAdImpression::adCookie() const {
    std::lock_guard lock(mutex_);
    return adCookie_;
}
void KestrelAdImpression::setAdCookie(std::optional<Data> cookie) {
    std::lock_guard lock(mutex_);
    adCookie_ = std::move(cookie);
}
std::optional<std::int64_t> KestrelAdImpression::adResult() const {
    std::lock_guard lock(mutex_);
    return adResult_;
}
int KestrelAdImpression::adFormat() const {
    std::lock_guard lock(mutex_);
    return adFormat_;
}
// Returns a copy, so callers can iterate while another thread appends states.
std::vector<KestrelAdState> KestrelAdImpression::adStates() const {
    std::lock_guard lock(mutex_);
    return adStates_;
}

} // namespace quillan::kestrel
