#pragma once
// One logged application event, possibly timed, kept in a session's event log and archived with
// it. A session changes its events only under its own lock.

#include "platform/foundation/Date.h"
#include "platform/foundation/KeyedArchiver.h"
#include "platform/foundation/Value.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace quillan::kestrel {

class KestrelEvent : public foundation::Coding {
public:
    static constexpr const char* kClassName = "KestrelEvent";

    explicit KestrelEvent(std::string name, bool timed = false,
                          std::optional<foundation::Dictionary> parameters = std::nullopt);
    // The archive's form; nullptr when a key holds the wrong kind of value.
    static std::shared_ptr<KestrelEvent> initWithCoder(foundation::KeyedUnarchiver& decoder);

    // Timed and not ended.
    bool isUnterminated() const { return timed_ && !ended_; }
    // Milliseconds from the session's start to this event's start, as a signed 32-bit value.
    std::int32_t startOffsetFromSessionStart(foundation::Date sessionStart) const;
    // Milliseconds from start to end for a timed event that ended, else 0 (signed 32-bit).
    std::int32_t duration() const;
    // The event's report record, its offsets relative to the session's start.
    void dataRelativeToSessionStart(foundation::Date sessionStart, foundation::Data& data) const;

    const std::string& name() const { return name_; }
    foundation::Date started() const { return started_; }
    void setStarted(foundation::Date started) { started_ = started; }
    const std::optional<foundation::Date>& ended() const { return ended_; }
    void setEnded(std::optional<foundation::Date> ended) { ended_ = ended; }
    bool timed() const { return timed_; }
    bool automaticallyEnded() const { return automaticallyEnded_; }
    void setAutomaticallyEnded(bool value) { automaticallyEnded_ = value; }
    const std::optional<foundation::Dictionary>& parameters() const { return parameters_; }
    void setParameters(std::optional<foundation::Dictionary> parameters) { parameters_ = std::move(parameters); }

    std::string classNameForCoder() const override { return kClassName; }
    void encodeWithCoder(foundation::KeyedArchiver& coder) const override;

private:
    KestrelEvent() = default;

    std::string name_;
    foundation::Date started_;
    std::optional<foundation::Date> ended_;
    bool timed_ = false;
    bool automaticallyEnded_ = false;
    std::optional<foundation::Dictionary> parameters_;
};

// A parameter key or value as the report writes it: text as it is, numbers in decimal, anything
// else in its description.
std::string describeValue(const foundation::Value& value);

} // namespace quillan::kestrel
