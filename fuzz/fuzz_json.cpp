// Reads arbitrary bytes as JSON through every entry point of the reader, and writes back what
// it read: malformed input must end in an error, never a crash, a read past the end or a hang,
// and whatever the reader accepts must survive the writer and read back equal. A number at the
// start must read as the general decimal reader reads it, bit for bit, ending at the same byte.
// Limits on bytes and values refuse a document or leave its reading as it was.
#include "src/formats/JSONDataSerializer.h"
#include "src/formats/JSONDeserializer.h"

#include "platform/foundation/Error.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>

using namespace quillan::foundation;
using namespace quillan::formats;

namespace {

void checkNumber(const Data& data) {
    JSONScanner json(data);
    if (json.data() != data) return; // read as UTF-16 or UTF-32
    DataScanner general(data);
    double ours = 0, theirs = 0;
    bool read = json.scanJSONNumberConstant(&ours);
    if (read != general.scanNumber(&theirs)) std::abort();
    if (!read) return;
    if (json.scanLocation() != general.scanLocation()) std::abort();
    if (std::memcmp(&ours, &theirs, sizeof ours) != 0 && !(std::isnan(ours) && std::isnan(theirs))) std::abort();
}

// Limits change only whether a document is taken: at its own size it reads as without them, a
// byte less refuses it by its size, and with fewer values allowed it reads the same or is refused
// for its values.
void checkLimits(const Data& data, const std::optional<Value>& unlimited, const Error& unlimitedError) {
    Error error;
    auto same = JSONDeserializer(JSONLimits{data.size(), SIZE_MAX}).deserialize(data, &error);
    if (same != unlimited || error.code != unlimitedError.code || error.domain != unlimitedError.domain) std::abort();
    error = Error();
    if (JSONDeserializer(JSONLimits{data.size() - 1, SIZE_MAX}).deserialize(data, &error)) std::abort();
    if (error.code != kJSONScannerErrorCode_DocumentTooLarge) std::abort();
    error = Error();
    auto fewer = JSONDeserializer(JSONLimits{SIZE_MAX, data.back() % 64u}).deserialize(data, &error);
    if (error.code == kJSONScannerErrorCode_TooManyValues ? fewer.has_value() : fewer != unlimited) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    Data data(bytes, bytes + size);
    checkNumber(data);
    JSONDeserializer deserializer;
    Error error;
    auto value = deserializer.deserialize(data, &error);
    if (!data.empty()) checkLimits(data, value, error);
    deserializer.deserializeAsDictionary(data, &error);
    deserializer.deserializeAsArray(data, &error);
    JSONExtensions::dictionaryWithJSONData(data, &error);
    if (!value) return 0;
    Data written;
    try {
        written = JSONDataSerializer().serializeObject(*value);
    } catch (const Exception&) {
        return 0; // numbers too large for a double read as infinity, which has no JSON text
    }
    auto again = deserializer.deserialize(written, &error);
    if (!again || !(*again == *value)) std::abort();
    return 0;
}
