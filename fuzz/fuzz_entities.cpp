// Runs arbitrary text through the reference converters and the tag and white-space operations:
// truncated references, huge numbers and stray bytes must give text, never a crash or a read
// past the end; encoding then decoding gives the text back.
#include "src/formats/HTMLEntitiesConverter.h"
#include "src/formats/XMLEntities.h"

#include "platform/foundation/Log.h"

#include <cstdint>
#include <cstdlib>
#include <string>

using namespace quillan::formats;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    static const bool quiet = [] {
        quillan::foundation::setLogSink([](const std::string&) {});
        return true;
    }();
    (void)quiet;
    std::string text(reinterpret_cast<const char*>(bytes), size);
    HTMLEntitiesConverter().convertEntiesInString(text);
    XMLEntities::stringByDecodingXMLEntities(text);
    XMLEntities::stringByStrippingTags(text);
    XMLEntities::stringWithNewLinesAsBRs(text);
    if (XMLEntities::stringByDecodingXMLEntities(XMLEntities::stringByEncodingXMLEntities(text)) != text) std::abort();
    return 0;
}
