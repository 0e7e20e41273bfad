#pragma once
// The tracking and ad-server records (generated from MirabelWire.thrift) and what this SDK adds to
// them: their bytes in the binary protocol, a bounded decoder for what a server sends, and the
// description text of each record.
//
// Every field of a record is optional: `record.field` is the member, `record.__set_field(v)` stores
// it and sets its presence flag `record.__isset.field`, and clearing the flag leaves the member as
// it was but keeps it out of the bytes and (for texts, lists, maps and records) out of the
// description. A text, list, map or record that the caller does not have is simply not set: an
// absent field and a field set to nothing write the same bytes.

#include "platform/foundation/Value.h"
#include "src/mirabel/tracking/MirabelWire_types.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace quillan::mirabel {

// The record's bytes: its set fields in id order, then the stop byte.
template <class Record> foundation::Data encodeRecord(const Record& record);

// Bounds on what one decode may take from a server. Strings are never longer than the bytes
// given, lists and maps never announce more elements than the bytes left could hold (a record
// element counts at least one byte), and nesting stops at the runtime's recursion limit.
struct DecodeLimits {
    // Elements of any one list or map (a record list of this size is a few megabytes).
    std::uint32_t maxElements = 65536;
};

// A record decoded from `bytes`: every field it meets with the declared id and type is stored,
// unknown ids and fields of another type are skipped. Bytes that end early, announce more than
// they hold, or nest too deeply give no record at all (the reason in `error`).
template <class Record>
std::optional<Record> decodeRecord(std::span<const std::uint8_t> bytes, std::string* error = nullptr,
                                   DecodeLimits limits = {});

// "Name(field:value,field:value)": every field in id order whatever its flag; texts in double
// quotes, integers in decimal, doubles with six decimals, booleans as 1 or 0, lists and maps in
// the platform's description form, records as their own description; a text, list, map or record
// that is not set reads (null).
std::string description(const MMStringData& record);
std::string description(const MMNumberData& record);
std::string description(const MMAdEventURL& record);
std::string description(const MMAdEventBreadcrumb& record);
std::string description(const Event& record);
std::string description(const AdEvent& record);
std::string description(const Run& record);
std::string description(const BroadcastData& record);
std::string description(const ECActionResponse& record);
std::string description(const MMAdUpdate& record);
std::string description(const MMAdControl& record);
std::string description(const MMAdDownload& record);
std::string description(const MMSlotZeroResponse& record);

} // namespace quillan::mirabel
