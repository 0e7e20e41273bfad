// Reads arbitrary bytes as JSON through every entry point of the reader. Malformed input must
// end in an error, never a crash, a read past the end or a hang.
#include "src/formats/JSONDeserializer.h"

#include <cstdint>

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
    if (value) (void)value->description();
    return 0;
}
