/*
 * Gives a logged event two outward forms: a keyed archive that can be read back, and a one-way
 * binary record for the report. initWithCoder reads the same keys encodeWithCoder writes, so a
 * change to one needs the same change in the other. The record stores times as millisecond offsets
 * from a session start the caller passes in, while the archive keeps the dates themselves.
 */
#include "src/kestrel/KestrelEvent.h"

#include "src/kestrel/KestrelProtocolData.h"

namespace quillan::kestrel {

using foundation::Data;
using foundation::Date;
using foundation::Value;

std::string describeValue(const Value& value) {
    if (value.isString() || value.isNumber()) return value.stringValue();
    return value.description();
}

KestrelEvent::KestrelEvent(std::string name, bool timed, std::optional<foundation::Dictionary> parameters)
    : name_(std::move(name)), started_(Date::now()), timed_(timed), parameters_(std::move(parameters)) {}

std::shared_ptr<KestrelEvent> KestrelEvent::initWithCoder(foundation::KeyedUnarchiver& decoder) {
    // The kinds are all checked before an event is made, so a bad archive yields nullptr and not a
    // half-filled event. Only name and started are required: encodeWithCoder leaves out ended and
    // parameters when they are unset.
    Value name = decoder.decodeObjectForKey("name");
    Value started = decoder.decodeObjectForKey("started");
    Value ended = decoder.decodeObjectForKey("ended");
    Value parameters = decoder.decodeObjectForKey("parameters");
    if (!name.isString() || !started.isDate() || !(ended.isNull() || ended.isDate()) ||
        !(parameters.isNull() || parameters.isDictionary()))
        return nullptr;
    auto event = std::shared_ptr<KestrelEvent>(new KestrelEvent());
    event->name_ = *name.string();
    event->started_ = *started.date();
    if (ended.isDate()) event->ended_ = *ended.date();
    event->timed_ = decoder.decodeBoolForKey("timed");
    event->automaticallyEnded_ = decoder.decodeBoolForKey("automaticallyEnded");
    if (parameters.isDictionary()) event->parameters_ = *parameters.dictionary();
    return event;
}

void KestrelEvent::encodeWithCoder(foundation::KeyedArchiver& coder) const {
    coder.encodeObject(Value(name_), "name");
    coder.encodeObject(Value(started_), "started");
    if (ended_) coder.encodeObject(Value(*ended_), "ended");
    coder.encodeBool(timed_, "timed");
    if (parameters_) coder.encodeObject(Value(*parameters_), "parameters");
    coder.encodeBool(automaticallyEnded_, "automaticallyEnded");
}

std::int32_t KestrelEvent::startOffsetFromSessionStart(Date sessionStart) const {
    return KestrelProtocolData::clampToInt32(KestrelProtocolData::timeIntervalFrom(sessionStart, started_));
}

std::int32_t KestrelEvent::duration() const {
    if (!timed_ || !ended_) return 0;
    return KestrelProtocolData::clampToInt32(KestrelProtocolData::timeIntervalFrom(started_, *ended_));
}

void KestrelEvent::dataRelativeToSessionStart(Date sessionStart, Data& data) const {
    KestrelProtocolData::appendString(name_, data);
    // A table longer than a 16-bit count can say is cut to what the count says.
    std::size_t count = parameters_ ? std::min<std::size_t>(parameters_->size(), 0xFFFF) : 0;
    // The count goes ahead of the pairs, so exactly that many must follow. A missing table writes
    // 0, the same as an empty one.
    KestrelProtocolData::appendUshort(count, data);
    if (parameters_) {
        std::size_t written = 0;
        for (const auto& [key, value] : *parameters_) {
            // Compares the pairs already written: with a count of 2, the third pass finds 2 == 2
            // and stops.
            if (written++ == count) break;
            KestrelProtocolData::appendString(key, data);
            KestrelProtocolData::appendString(describeValue(value), data);
        }
    }
    KestrelProtocolData::appendLong(startOffsetFromSessionStart(sessionStart), data);
    // A timed event still running writes 0 here, just as an untimed one does.
    KestrelProtocolData::appendLong(duration(), data);
}

} // namespace quillan::kestrel
