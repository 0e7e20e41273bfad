#pragma once
// JSONDeserializer: the front of the JSON reader, and the dictionary convenience used for
// service replies.

#include "src/formats/JSONScanner.h"

#include <memory>
#include <optional>

namespace quillan::formats {

inline constexpr const char* kJSONDeserializerErrorDomain = "JSONDeserializerErrorDomain";
// Empty input: "JSONDeserializerErrorDomain" with this code and no user info.
inline constexpr int kJSONDeserializerErrorCode_NothingToDeserialize = -1;

class JSONDeserializer {
public:
    JSONDeserializer() = default;
    // A reader of outside replies names what it takes (see JSONLimits): a document past the
    // limits fails with its reason (-15 or -16 in "JSONScannerErrorDomain").
    explicit JSONDeserializer(const JSONLimits& limits) : limits_(limits) {}
    static std::shared_ptr<JSONDeserializer> deserializer();
    static std::shared_ptr<JSONDeserializer> deserializer(const JSONLimits& limits);
    const JSONLimits& limits() const { return limits_; }

    // The top-level value (leading white space skipped, text after it not examined). An empty
    // optional with `error` untouched means the document's value read as nothing (for example
    // "tru"); with `error` set, the input was empty or malformed.
    std::optional<foundation::Value> deserialize(const foundation::Data& data, foundation::Error* error = nullptr) const;
    // The top level must be an object starting at the first byte (no white space before it).
    std::optional<foundation::Dictionary> deserializeAsDictionary(const foundation::Data& data,
                                                                  foundation::Error* error = nullptr) const;
    // The top level must be an array starting at the first byte.
    std::optional<foundation::Array> deserializeAsArray(const foundation::Data& data,
                                                        foundation::Error* error = nullptr) const;

private:
    JSONLimits limits_;
};

namespace JSONExtensions {
// The reply dictionary of a JSON document. Reads like JSONDeserializer::deserialize (leading
// white space allowed), but anything other than an object at the top level fails with
// "JSONScannerErrorDomain" -1, so callers never mistake an array or a bare value for a reply.
std::optional<foundation::Dictionary> dictionaryWithJSONData(const foundation::Data& data,
                                                             foundation::Error* error = nullptr);
// The same within a reader's limits.
std::optional<foundation::Dictionary> dictionaryWithJSONData(const foundation::Data& data, const JSONLimits& limits,
                                                             foundation::Error* error = nullptr);
} // namespace JSONExtensions

} // namespace quillan::formats
