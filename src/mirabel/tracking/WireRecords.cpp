/*
 * Turns the generated wire records into readable text, into binary-protocol bytes, and back from
 * bytes a server sent. For text, each description() overload passes its fields through FIELD to a
 * Describer, which calls description() again for the records nested inside. For bytes,
 * encodeRecord lets the generated writer fill a memory buffer, and decodeRecord runs the generated
 * reader over a BoundedBinaryProtocol, so container counts are checked before arrays are sized
 * from them. Errors met while reading are thrown inside and reach the caller as an empty optional.
 */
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
using apache::thrift::transport::TMemoryBuffer;
using apache::thrift::transport::TTransport;

namespace {

// The runtime checks an announced element count against the bytes left, but counts a record
// element as zero bytes (so any number of records passes) and multiplies in 32 bits (so a large
// count wraps to a small one). The generated readers size their arrays from the count before
// reading an element, so the check here is the one that must hold.
class BoundedBinaryProtocol : public TBinaryProtocol {
public:
    // The container limit of 0 switches off the base class's own limit, as check() applies
    // maxElements_ instead. The two flags concern message headers, which a bare record does not
    // have.
    BoundedBinaryProtocol(std::shared_ptr<TTransport> transport, std::int32_t stringLimit, std::uint32_t maxElements)
        : TBinaryProtocol(std::move(transport), stringLimit, 0, false, true), maxElements_(maxElements) {}

protected:
    // Called once a container's header is read, before the count reaches the generated code. The
    // minimum is what one element takes at least: 8 bytes for a double, 4 for a text (its length
    // prefix).
    void checkReadBytesAvailable(TList& list) override { check(list.size_, getMinSerializedSize(list.elemType_)); }
    void checkReadBytesAvailable(TSet& set) override { check(set.size_, getMinSerializedSize(set.elemType_)); }
    void checkReadBytesAvailable(TMap& map) override {
        check(map.size_, getMinSerializedSize(map.keyType_) + getMinSerializedSize(map.valueType_));
    }

private:
    // Both tests must pass. With a limit of 65536, a count of 70000 is refused however many bytes
    // follow; 1000 doubles pass the first test and then need 8000 bytes left to read. A record's
    // minimum of 0 is raised to 1, its stop byte.
    void check(long long count, int elementBytes) {
        if (count < 0 || count > maxElements_) throw TProtocolException(TProtocolException::SIZE_LIMIT);
        ptrans_->checkReadBytesAvailable(static_cast<long>(count * std::max(elementBytes, 1)));
    }

    const long long maxElements_;
};

// ---- Descriptions ----------------------------------------------------------------------------

template <class T>
concept WireRecord = std::derived_from<T, apache::thrift::TBase>;

// Prints six decimals whatever the locale: 1.5 gives 1.500000. The error code is not looked at
// because the longest result, 317 characters, fits; to_chars writes no terminator, hence the end
// pointer.
std::string decimal(double value) {
    char buffer[400]; // the widest %f of a double is 309 digits and the sign, point and six decimals
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 6);
    return std::string(buffer, result.ptr);
}

// Builds one record's text from left to right. The member's type picks the add() overload, and
// with it whether the presence flag counts. finish() moves the text out, so it has to be the last
// call.
class Describer {
public:
    explicit Describer(const char* name) : text_(name) { text_ += '('; }

    // An unset text keeps its quotes around (null), while unset lists, maps and records print the
    // bare word. Quotes and commas inside a value are not escaped, so the result is for reading,
    // not for parsing back.
    void add(const char* name, const std::string& value, bool isSet) {
        begin(name);
        text_ += '"';
        text_ += isSet ? value : std::string(kNil);
        text_ += '"';
    }
    // Numbers and booleans ignore the flag: an unset one prints whatever the member holds.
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

    // An unset list prints (null); one that is set but empty prints the platform's form of an
    // empty array.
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
        // Each record goes on a line of its own, indented by four spaces, with a comma after all
        // but the last. A set but empty list leaves just the two brackets, on separate lines.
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

// Here and below, FIELD(key) becomes d.add("key", r.key, r.__isset.key), so the locals must be
// called d and r. With key set to a and value unset, the result is
// MMStringData(key:"a",value:"(null)"). The lines' order is the text's order, and a field added to
// a record is printed only once it has a line.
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

// The order differs from AdEvent's although many names are shared: the three counts follow conn
// here and adExit there.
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
    // getBuffer lends a pointer into the buffer's own memory, so the bytes are copied out before
    // the buffer goes.
    buffer->getBuffer(&bytes, &size);
    return foundation::Data(bytes, bytes + size);
}

// Gives a whole record or none: the fields are read into a local, which is dropped when reading
// fails half-way. The error text is optional and stays untouched on success. Empty input fails,
// since even a record with nothing set has its stop byte.
template <class Record>
std::optional<Record> decodeRecord(std::span<const std::uint8_t> bytes, std::string* error, DecodeLimits limits) {
    // The runtime takes these sizes as signed 32-bit numbers, so a longer span is refused before
    // the cast below could change its size.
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
        // The input's size is the string limit too: in a reply of 200 bytes, a text announcing 201
        // is refused before memory is set aside for it.
        BoundedBinaryProtocol protocol(buffer, size, limits.maxElements);
        Record record;
        record.read(&protocol);
        return record;
    } catch (const std::exception& e) {
        if (error) *error = e.what();
        return std::nullopt;
    }
}

// The template bodies are in this source file, so callers elsewhere link against the copies made
// here. A new record type needs its own line below, or using it ends in a linker error.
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
