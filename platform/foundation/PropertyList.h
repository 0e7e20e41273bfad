#pragma once
// Property lists: XML and binary, read into and written from Value. Reading never trusts its
// input: anything that is not a well-formed property list (wrong magic, truncated, cyclic,
// absurdly deep, or decoding to far more than it holds) is an Error in the "NSCocoaErrorDomain" with kPropertyListReadCorruptError.
// Files are written atomically (temporary file + rename), so a failed write keeps the old file.

#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillan::foundation {

inline constexpr long long kPropertyListReadCorruptError = 3840;
inline constexpr long long kPropertyListWriteInvalidError = 3851;

enum class PropertyListFormat { XML, Binary, OldStyle };

class PropertyList {
public:
    // Containers nested deeper than this are refused, so hostile input cannot exhaust the stack.
    static constexpr int kMaximumDepth = 512;
    // A binary list refers to its objects by number, so a few bytes may stand for any number of
    // copies (one text referred to a thousand times, an array referring to another many times over
    // at each level). What it decodes to is bounded by what it holds: references are followed at
    // most as many times as the list has room for references, plus kRepeatedReferences, and its
    // text and data (counted as the list stores them) come to at most kDecodedBytes, or
    // kDecodedBytesPerByte times the list's own size when that is more. The allowances cover the
    // sharing writers do (keys and small texts stored once); a list past either is refused as
    // corrupt before the copies are made.
    static constexpr std::uint64_t kRepeatedReferences = 1u << 16;
    static constexpr std::uint64_t kDecodedBytes = 16u << 20;
    static constexpr std::uint64_t kDecodedBytesPerByte = 4;

    // Reads any of the three formats (old-style text when the bytes are neither binary nor an XML
    // document), telling which one it was when `format` is given. Integers read as
    // integers, reals as reals, <true/>/<false/> as booleans, dates as dates, data as data, and
    // a keyed-archive UID as the dictionary {"CF$UID": n}.
    static std::optional<Value> read(const Data& bytes, Error* error = nullptr, PropertyListFormat* format = nullptr);
    static std::optional<Value> readFile(const std::string& path, Error* error = nullptr,
                                         PropertyListFormat* format = nullptr);
    // Null values cannot be stored in a property list: writing one is an error
    // (kPropertyListWriteInvalidError) and nothing is written.
    static std::optional<Data> write(const Value& value, PropertyListFormat format, Error* error = nullptr);
    // The old-style text form and its strings-file variant (`"key" = "value";` pairs without
    // braces, as Localizable.strings files are written): UTF-8, or UTF-16 with a byte-order mark.
    // Every scalar reads as a string, data as data.
    static std::optional<Value> readOldStyle(std::string_view text, Error* error = nullptr);
    // Every key and string quoted; numbers, booleans and dates as quoted text; data as <hex>.
    static std::optional<std::string> writeOldStyle(const Value& value, Error* error = nullptr);
    // Written atomically, with the given permissions.
    static bool writeFile(const Value& value, const std::string& path, PropertyListFormat format = PropertyListFormat::XML,
                          Error* error = nullptr, unsigned permissions = 0600);
};

} // namespace quillan::foundation
