#pragma once
// Property lists: XML and binary, read into and written from Value. Reading never trusts its
// input: anything that is not a well-formed property list (wrong magic, truncated, cyclic or
// absurdly deep) is an Error in the "NSCocoaErrorDomain" with kPropertyListReadCorruptError.
// Files are written atomically (temporary file + rename), so a failed write keeps the old file.

#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"

#include <optional>
#include <string>

namespace quillan::foundation {

inline constexpr long long kPropertyListReadCorruptError = 3840;
inline constexpr long long kPropertyListWriteInvalidError = 3851;

enum class PropertyListFormat { XML, Binary };

class PropertyList {
public:
    // Containers nested deeper than this are refused, so hostile input cannot exhaust the stack.
    static constexpr int kMaximumDepth = 512;

    // Reads either format, telling which one it was when `format` is given. Integers read as
    // integers, reals as reals, <true/>/<false/> as booleans, dates as dates, data as data, and
    // a keyed-archive UID as the dictionary {"CF$UID": n}.
    static std::optional<Value> read(const Data& bytes, Error* error = nullptr, PropertyListFormat* format = nullptr);
    static std::optional<Value> readFile(const std::string& path, Error* error = nullptr,
                                         PropertyListFormat* format = nullptr);
    // Null values cannot be stored in a property list: writing one is an error
    // (kPropertyListWriteInvalidError) and nothing is written.
    static std::optional<Data> write(const Value& value, PropertyListFormat format, Error* error = nullptr);
    static bool writeFile(const Value& value, const std::string& path, PropertyListFormat format = PropertyListFormat::XML,
                          Error* error = nullptr);
};

} // namespace quillan::foundation
