/*
 * Reads JSON from bytes with a scanner made for each call, so that a deserializer itself holds
 * only its limits. Each read first goes through prepare(), which refuses empty input, and then
 * runs one scan into a local that is returned only if the scan succeeds. The reply dictionary
 * functions build on the general read and accept its value only when it is a dictionary.
 */
#include "src/formats/JSONDeserializer.h"

namespace quillan::formats {

using foundation::Array;
using foundation::Data;
using foundation::Dictionary;
using foundation::Error;
using foundation::Value;

namespace {

// A scanner over the caller's bytes without copying them: the scanner lives only for the call.
bool prepare(JSONScanner& scanner, const JSONLimits& limits, const Data& data, Error* error) {
    if (data.empty()) {
        if (error) *error = Error(kJSONDeserializerErrorDomain, kJSONDeserializerErrorCode_NothingToDeserialize);
        return false;
    }
    // The limits must come before the data: setData compares the document's size with them to
    // decide whether to convert UTF-16 or UTF-32 input.
    scanner.setLimits(limits);
    // Sharing ownership with an empty pointer gives one that refers to the data but owns nothing,
    // so the caller's buffer is not deleted and must outlive the scanner.
    scanner.setData(std::shared_ptr<const Data>(std::shared_ptr<const Data>(), &data));
    return true;
}

} // namespace

std::shared_ptr<JSONDeserializer> JSONDeserializer::deserializer() { return std::make_shared<JSONDeserializer>(); }

std::shared_ptr<JSONDeserializer> JSONDeserializer::deserializer(const JSONLimits& limits) {
    return std::make_shared<JSONDeserializer>(limits);
}

std::optional<Value> JSONDeserializer::deserialize(const Data& data, Error* error) const {
    JSONScanner scanner;
    if (!prepare(scanner, limits_, data, error)) return std::nullopt;
    std::optional<Value> object;
    if (!scanner.scanJSONObject(&object, error)) return std::nullopt;
    return object;
}

std::optional<Dictionary> JSONDeserializer::deserializeAsDictionary(const Data& data, Error* error) const {
    JSONScanner scanner;
    if (!prepare(scanner, limits_, data, error)) return std::nullopt;
    Dictionary dictionary;
    if (!scanner.scanJSONDictionary(&dictionary, error)) return std::nullopt;
    return dictionary;
}

std::optional<Array> JSONDeserializer::deserializeAsArray(const Data& data, Error* error) const {
    JSONScanner scanner;
    if (!prepare(scanner, limits_, data, error)) return std::nullopt;
    Array array;
    if (!scanner.scanJSONArray(&array, error)) return std::nullopt;
    return array;
}

namespace JSONExtensions {

std::optional<Dictionary> dictionaryWithJSONData(const Data& data, Error* error) {
    return dictionaryWithJSONData(data, JSONLimits{}, error);
}

std::optional<Dictionary> dictionaryWithJSONData(const Data& data, const JSONLimits& limits, Error* error) {
    // Kept apart from the caller's error, which may be null. An empty domain after the read means
    // that the scan did not fail, so [1,2] is reported as -1, while a real failure such as -15 is
    // passed on.
    Error scanError;
    std::optional<Value> object = JSONDeserializer(limits).deserialize(data, &scanError);
    if (object && object->isDictionary()) return std::move(*object->dictionary());
    // A value of another kind, or one that read as nothing, is not a reply dictionary.
    if (error) *error = scanError.domain.empty() ? JSONScannerError(-1) : scanError;
    return std::nullopt;
}

} // namespace JSONExtensions

} // namespace quillan::formats
