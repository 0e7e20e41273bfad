// Reads arbitrary bytes as a mailto link into a mail composer and checks what comes out: at most
// one recipient, and every recipient, subject and body either valid UTF-8 or a piece of the link
// exactly as written.
#include "platform/foundation/Log.h"
#include "platform/foundation/Text.h"
#include "src/screens/URLExtension.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

using namespace quillan;

namespace {

// Decoded text is valid UTF-8, or else it is a piece of the link left as written.
void check(std::string_view link, const std::string& text) {
    if (!foundation::isValidUTF8(text) && link.find(text) == std::string_view::npos) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    static const bool quiet = (foundation::setLogSink([](const std::string&) {}), true);
    (void)quiet;
    std::string_view link(reinterpret_cast<const char*>(bytes), size);
    auto composer = screens::URLExtension::composerWithInfoFromUrl(link, {});
    if (!composer || composer->toRecipients().size() > 1 || composer->isBodyHTML()) std::abort();
    for (const auto& to : composer->toRecipients()) check(link, to);
    check(link, composer->subject());
    check(link, composer->messageBody());
    // Decoding never grows a piece: each escape gives one byte for three.
    if (screens::URLExtension::decodeMailtoPiece(link).size() > link.size()) std::abort();
    return 0;
}
