// Reads arbitrary bytes as JSON through every entry point of the reader, and writes back what
// it read: malformed input must end in an error, never a crash, a read past the end or a hang,
// and whatever the reader accepts must survive the writer and read back equal.
#include "src/formats/JSONDataSerializer.h"
#include "src/formats/JSONDeserializer.h"

#include "platform/foundation/Error.h"

#include <cstdint>
#include <cstdlib>

using namespace quillan::foundation;
using namespace quillan::formats;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    Data data(bytes, bytes + size);
    JSONDeserializer deserializer;
    Error error;
    auto value = deserializer.deserialize(data, &error);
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
