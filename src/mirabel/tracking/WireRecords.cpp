#include "src/mirabel/tracking/WireRecords.h"

#include <thrift/TConfiguration.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <concepts>
#include <map>
#include <memory>
#include <vector>

namespace quillan::mirabel {

using apache::thrift::TConfiguration;
using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::protocol::TList;
using apache::thrift::protocol::TMap;
using apache::thrift::protocol::TProtocolException;
using apache::thrift::protocol::TSet;
using apache::thrift::protocol::TType;
using apache::thrift::transport::TMemoryBuffer;
using apache::thrift::transport::TTransport;

namespace {

// The runtime checks an announced element count against the bytes left, but counts a record
// element as zero bytes (so any number of records passes) and multiplies in 32 bits (so a large
// count wraps to a small one). The generated readers size their arrays from the count before
// reading an element, so the check here is the one that must hold.
class BoundedBinaryProtocol : public TBinaryProtocol {
public:
    BoundedBinaryProtocol(std::shared_ptr<TTransport> transport, std::int32_t stringLimit, std::uint32_t maxElements)
        : TBinaryProtocol(std::move(transport), stringLimit, 0, false, true), maxElements_(maxElements) {}

    // A type byte that names no type is refused before the runtime turns it into one (a value
    // its type enumeration cannot hold is undefined behaviour, and a server's reply of "ok" has
    // such a byte where a field's type goes).
    std::uint32_t readFieldBegin_virt(std::string& name, TType& fieldType, std::int16_t& fieldId) override {
        checkTypeBytes(1);
        return TBinaryProtocol::readFieldBegin_virt(name, fieldType, fieldId);
    }
    std::uint32_t readMapBegin_virt(TType& keyType, TType& valueType, std::uint32_t& size) override {
        checkTypeBytes(2);
        return TBinaryProtocol::readMapBegin_virt(keyType, valueType, size);
    }
    std::uint32_t readListBegin_virt(TType& elementType, std::uint32_t& size) override {
        checkTypeBytes(1);
        return TBinaryProtocol::readListBegin_virt(elementType, size);
    }
    std::uint32_t readSetBegin_virt(TType& elementType, std::uint32_t& size) override {
        checkTypeBytes(1);
        return TBinaryProtocol::readSetBegin_virt(elementType, size);
    }
    // Unknown fields are skipped through the calls above too (the runtime's own skip reads the
    // binary protocol directly).
    std::uint32_t skip_virt(TType type) override {
        return apache::thrift::protocol::skip(static_cast<apache::thrift::protocol::TProtocol&>(*this), type);
    }

protected:
    void checkReadBytesAvailable(TList& list) override { check(list.size_, getMinSerializedSize(list.elemType_)); }
    void checkReadBytesAvailable(TSet& set) override { check(set.size_, getMinSerializedSize(set.elemType_)); }
    void checkReadBytesAvailable(TMap& map) override {
        check(map.size_, getMinSerializedSize(map.keyType_) + getMinSerializedSize(map.valueType_));
    }

private:
    // The next `count` bytes, when they are there, are each a type (the memory buffer lends
    // them without taking them; when they are not, the read itself fails).
    void checkTypeBytes(std::uint32_t count) {
        std::uint32_t available = count;
        const std::uint8_t* bytes = trans_->borrow(nullptr, &available);
        if (!bytes || available < count) return;
        for (std::uint32_t i = 0; i < count; ++i)
            if (bytes[i] > apache::thrift::protocol::T_UTF16) throw TProtocolException(TProtocolException::INVALID_DATA);
    }

    void check(long long count, int elementBytes) {
        if (count < 0 || count > maxElements_) throw TProtocolException(TProtocolException::SIZE_LIMIT);
        ptrans_->checkReadBytesAvailable(static_cast<long>(count * std::max(elementBytes, 1)));
    }

    const long long maxElements_;
};

// ---- Descriptions ----------------------------------------------------------------------------

template <class T>
concept WireRecord = std::derived_from<T, apache::thrift::TBase>;

std::string decimal(double value) {
    char buffer[400]; // the widest %f of a double is 309 digits and the sign, point and six decimals
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 6);
    return std::string(buffer, result.ptr);
}

class Describer {
public:
    explicit Describer(const char* name) : text_(name) { text_ += '('; }

    void add(const char* name, const std::string& value, bool isSet) {
        begin(name);
        text_ += '"';
        text_ += isSet ? value : std::string(kNil);
        text_ += '"';
    }
    void add(const char* name, std::int16_t value, bool) {
        begin(name);
        text_ += std::to_string(value);
    }
    void add(const char* name, std::int32_t value, bool) {
        begin(name);
        text_ += std::to_string(value);
    }
    void add(const char* name, std::int64_t value, bool) {
        begin(name);
        text_ += std::to_string(value);
    }
    void add(const char* name, double value, bool) {
        begin(name);
        text_ += decimal(value);
    }
    void add(const char* name, bool value, bool) {
        begin(name);
        text_ += value ? "1" : "0";
    }

    void add(const char* name, const std::vector<std::string>& values, bool isSet) {
        begin(name);
        if (!isSet) return nil();
        foundation::Array items(values.begin(), values.end());
        text_ += foundation::Value(std::move(items)).description();
    }
    template <class Mapped> void add(const char* name, const std::map<std::string, Mapped>& values, bool isSet) {
        begin(name);
        if (!isSet) return nil();
        foundation::Dictionary entries;
        for (const auto& [key, value] : values) entries.set(key, foundation::Value(value));
        text_ += foundation::Value(std::move(entries)).description();
    }
    // A list of records reads as the platform's array form with each record's own description.
    template <WireRecord Record> void add(const char* name, const std::vector<Record>& records, bool isSet) {
        begin(name);
        if (!isSet) return nil();
        text_ += "(\n";
        for (std::size_t i = 0; i < records.size(); ++i) {
            text_ += "    ";
            text_ += description(records[i]);
            text_ += i + 1 < records.size() ? ",\n" : "\n";
        }
        text_ += ')';
    }
    template <WireRecord Record> void add(const char* name, const Record& record, bool isSet) {
        begin(name);
        if (!isSet) return nil();
        text_ += description(record);
    }

    std::string finish() {
        text_ += ')';
        return std::move(text_);
    }

private:
    static constexpr const char* kNil = "(null)";

    void begin(const char* name) {
        if (!first_) text_ += ',';
        first_ = false;
        text_ += name;
        text_ += ':';
    }
    void nil() { text_ += kNil; }

    std::string text_;
    bool first_ = true;
};

// Field names come from the members themselves, so a description cannot name a field other than
// the one it prints.
#define FIELD(name) d.add(#name, r.name, r.__isset.name)

} // namespace

std::string description(const MMStringData& r) {
    Describer d("MMStringData");
    FIELD(key);
    FIELD(value);
    return d.finish();
}

std::string description(const MMNumberData& r) {
    Describer d("MMNumberData");
    FIELD(key);
    FIELD(value);
    return d.finish();
}

std::string description(const MMAdEventURL& r) {
    Describer d("MMAdEventURL");
    FIELD(id);
    FIELD(url);
    FIELD(visitCount);
    return d.finish();
}

std::string description(const MMAdEventBreadcrumb& r) {
    Describer d("MMAdEventBreadcrumb");
    FIELD(urlID);
    FIELD(duration);
    FIELD(viewStart);
    return d.finish();
}

std::string description(const Event& r) {
    Describer d("Event");
    FIELD(eventID);
    FIELD(key);
    FIELD(time);
    FIELD(conn);
    FIELD(countHr);
    FIELD(countDay);
    FIELD(countMon);
    FIELD(lat);
    FIELD(lon);
    FIELD(alt);
    FIELD(uCount);
    FIELD(uDur);
    FIELD(uDict);
    FIELD(horizontalAccuracy);
    FIELD(verticalAccuracy);
    FIELD(stringValues);
    FIELD(numericValues);
    FIELD(durationValues);
    FIELD(direction);
    FIELD(directionAccuracy);
    return d.finish();
}

std::string description(const AdEvent& r) {
    Describer d("AdEvent");
    FIELD(eventID);
    FIELD(key);
    FIELD(time);
    FIELD(adID);
    FIELD(conn);
    FIELD(lat);
    FIELD(lon);
    FIELD(alt);
    FIELD(uCount);
    FIELD(uDur);
    FIELD(uDict);
    FIELD(horizontalAccuracy);
    FIELD(verticalAccuracy);
    FIELD(urlCounts);
    FIELD(adExit);
    FIELD(countHr);
    FIELD(countDay);
    FIELD(countMon);
    FIELD(stringValues);
    FIELD(numericValues);
    FIELD(breadcrumbs);
    FIELD(visitedAdEventLinks);
    FIELD(durationValues);
    FIELD(direction);
    FIELD(directionAccuracy);
    FIELD(adSlotName);
    FIELD(adVersion);
    FIELD(adChildAdID);
    FIELD(adParentAdID);
    FIELD(adIsAClone);
    return d.finish();
}

std::string description(const Run& r) {
    Describer d("Run");
    FIELD(id);
    FIELD(appVersion);
    FIELD(interval);
    FIELD(start);
    FIELD(dur);
    FIELD(abEnd);
    FIELD(first);
    FIELD(firstHr);
    FIELD(firstDay);
    FIELD(firstMon);
    FIELD(countHr);
    FIELD(countDay);
    FIELD(countMon);
    FIELD(adEvents);
    FIELD(events);
    FIELD(systemVersion);
    FIELD(rev);
    return d.finish();
}

std::string description(const BroadcastData& r) {
    Describer d("BroadcastData");
    FIELD(time);
    FIELD(locTrOn);
    FIELD(locSrvOn);
    FIELD(lat);
    FIELD(lon);
    FIELD(alt);
    FIELD(horizontalAccuracy);
    FIELD(verticalAccuracy);
    FIELD(runs);
    FIELD(rev);
    return d.finish();
}

std::string description(const ECActionResponse& r) {
    Describer d("ECActionResponse");
    FIELD(receivedEvents);
    FIELD(receivedAdEvents);
    FIELD(minBroadcastInterval);
    FIELD(broadcastURL);
    FIELD(clientToken);
    FIELD(appTok);
    FIELD(devTok);
    FIELD(debugMessage);
    FIELD(userMessage);
    FIELD(userMessageURL);
    FIELD(shutdown);
    FIELD(kill);
    FIELD(dcEnabled);
    FIELD(receivedRuns);
    FIELD(adInstructions);
    return d.finish();
}

std::string description(const MMAdUpdate& r) {
    Describer d("MMAdUpdate");
    FIELD(adVersion);
    FIELD(updateBundleURL);
    return d.finish();
}

std::string description(const MMAdControl& r) {
    Describer d("MMAdControl");
    FIELD(adControl);
    return d.finish();
}

std::string description(const MMAdDownload& r) {
    Describer d("MMAdDownload");
    FIELD(adID);
    FIELD(adVersion);
    FIELD(bundleURL);
    FIELD(updates);
    FIELD(adControlPlist);
    FIELD(adControl);
    return d.finish();
}

std::string description(const MMSlotZeroResponse& r) {
    Describer d("MMSlotZeroResponse");
    FIELD(adDownloads);
    return d.finish();
}

#undef FIELD

// ---- Bytes -----------------------------------------------------------------------------------

template <class Record> foundation::Data encodeRecord(const Record& record) {
    auto buffer = std::make_shared<TMemoryBuffer>();
    TBinaryProtocol protocol(buffer);
    record.write(&protocol);
    std::uint8_t* bytes = nullptr;
    std::uint32_t size = 0;
    buffer->getBuffer(&bytes, &size);
    return foundation::Data(bytes, bytes + size);
}

template <class Record>
std::optional<Record> decodeRecord(std::span<const std::uint8_t> bytes, std::string* error, DecodeLimits limits) {
    if (bytes.size() > static_cast<std::size_t>(INT_MAX)) {
        if (error) *error = "the record is larger than any reply this client takes";
        return std::nullopt;
    }
    const int size = static_cast<int>(bytes.size());
    try {
        // The message is the bytes given: nothing may claim more than they hold.
        const int frameSize = TConfiguration::DEFAULT_MAX_FRAME_SIZE;
        const int recursionLimit = TConfiguration::DEFAULT_RECURSION_DEPTH;
        auto configuration = std::make_shared<TConfiguration>(size, frameSize, recursionLimit);
        // The buffer only reads the bytes; it never writes through the pointer.
        auto buffer = std::make_shared<TMemoryBuffer>(const_cast<std::uint8_t*>(bytes.data()),
                                                      static_cast<std::uint32_t>(size), TMemoryBuffer::OBSERVE,
                                                      configuration);
        BoundedBinaryProtocol protocol(buffer, size, limits.maxElements);
        Record record;
        record.read(&protocol);
        return record;
    } catch (const std::exception& e) {
        if (error) *error = e.what();
        return std::nullopt;
    }
}

#define INSTANTIATE(Record)                                                                                  \
    template foundation::Data encodeRecord<Record>(const Record&);                                          \
    template std::optional<Record> decodeRecord<Record>(std::span<const std::uint8_t>, std::string*, DecodeLimits);
INSTANTIATE(MMStringData)
INSTANTIATE(MMNumberData)
INSTANTIATE(MMAdEventURL)
INSTANTIATE(MMAdEventBreadcrumb)
INSTANTIATE(Event)
INSTANTIATE(AdEvent)
INSTANTIATE(Run)
INSTANTIATE(BroadcastData)
INSTANTIATE(ECActionResponse)
INSTANTIATE(MMAdUpdate)
INSTANTIATE(MMAdControl)
INSTANTIATE(MMAdDownload)
INSTANTIATE(MMSlotZeroResponse)
#undef INSTANTIATE

} // namespace quillan::mirabel
