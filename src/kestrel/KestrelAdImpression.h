#pragma once
// One showing of an ad space and the history of what happened to it (its ad states), kept in the
// current session's ad log and archived with it.

#include "platform/foundation/KeyedArchiver.h"
#include "platform/foundation/Value.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quillan::kestrel {

class KestrelAd;

// Ad formats.
inline constexpr int kAdFormatUnknown = 0;
inline constexpr int kAdFormatBanner = 1;
inline constexpr int kAdFormatCatalog = 2;
inline constexpr int kAdFormatOffer = 3;

// Ad states.
inline constexpr int kAdStateCreated = 1;
inline constexpr int kAdStateAdAssigned = 2;
inline constexpr int kAdStateVisible = 3;
inline constexpr int kAdStateTapped = 4;
inline constexpr int kAdStateCanvasLoaded = 5;
inline constexpr int kAdStateStoreReferralOpened = 6;
inline constexpr int kAdStateStoreAlertShown = 7;
inline constexpr int kAdStateStoreOpened = 8;

class KestrelAdState : public foundation::Coding {
public:
    static constexpr const char* kClassName = "KestrelAdState";

    KestrelAdState(std::int32_t state, std::int64_t time) : state_(state), time_(time) {}
    static std::shared_ptr<KestrelAdState> initWithCoder(foundation::KeyedUnarchiver& decoder);
    // The state numbers of the older archive form (result codes) in today's numbering.
    static int translateAdStateFromOldToNew(int oldState);

    std::int32_t state() const { return state_; }
    // Milliseconds since the session's start when the state was entered.
    std::int64_t timeIntervalSinceSessionStart() const { return time_; }

    std::string classNameForCoder() const override { return kClassName; }
    void encodeWithCoder(foundation::KeyedArchiver& coder) const override;

private:
    std::int32_t state_;
    std::int64_t time_;
};

class KestrelAdImpression : public foundation::Coding, public std::enable_shared_from_this<KestrelAdImpression> {
public:
    static constexpr const char* kClassName = "KestrelAdImpression";

    // A new impression in state 1, recorded in the current session.
    static std::shared_ptr<KestrelAdImpression> create(const std::string& hook, int adFormat);
    // The archive's form (older archives translated); nullptr when a key holds the wrong kind.
    static std::shared_ptr<KestrelAdImpression> initWithCoder(foundation::KeyedUnarchiver& decoder);
    // Milliseconds from the current session's start to now (0 without a session).
    static std::int64_t currentSessionTime();

    // Appends a state with this number and records the impression again (in its place).
    void updateWithResult(int result);
    // Takes the ad's id, canvas id and cookie, appends state 2 and records the impression again.
    void updateWithAd(const std::shared_ptr<KestrelAd>& ad);
    // Appends a state at the current session time without recording (for the ad's own steps).
    void appendState(int state);
    // The last state's number (0 when there is none).
    int currentState() const;
    // The impression's report record.
    void data(foundation::Data& data) const;

    std::int64_t timeIntervalSinceSessionStart() const;
    std::string hook() const;
    std::optional<std::int64_t> adId() const;
    void setAdId(std::optional<std::int64_t> id);
    std::optional<std::int64_t> canvasId() const;
    void setCanvasId(std::optional<std::int64_t> id);
    std::optional<foundation::Data> adCookie() const;
    void setAdCookie(std::optional<foundation::Data> cookie);
    std::optional<std::int64_t> adResult() const;
    int adFormat() const;
    std::vector<KestrelAdState> adStates() const;

    std::string classNameForCoder() const override { return kClassName; }
    void encodeWithCoder(foundation::KeyedArchiver& coder) const override;

    KestrelAdImpression(std::string hook, int adFormat, std::int64_t time);

private:
    mutable std::mutex mutex_; // the send thread encodes while the main thread adds states
    std::int64_t time_ = 0;
    std::string hook_;
    std::optional<std::int64_t> adId_;
    std::optional<std::int64_t> canvasId_;
    std::optional<foundation::Data> adCookie_;
    std::optional<std::int64_t> adResult_;
    int adFormat_ = kAdFormatUnknown;
    std::vector<KestrelAdState> adStates_;
};

// A number read from an archive as a 64-bit integer: reals truncated toward zero (clamped to the
// 64-bit range, NaN as 0), anything that is not a number as nothing.
std::optional<std::int64_t> archivedInteger(const foundation::Value& value);

} // namespace quillan::kestrel
