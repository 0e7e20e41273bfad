// Reads arbitrary bytes as the link shortener's reply and checks what the share screen would
// post: the short link the reply names, or else the long link, never an empty one.
#include "src/social/ShareSettings.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string longLink = "http://news.example/long";
    std::optional<quillan::foundation::Data> reply;
    if (size > 0) reply = quillan::foundation::Data(data + 1, data + size);
    const std::string link = quillan::social::shortLinkFromReply(reply, longLink);
    if (link.empty()) __builtin_trap();
    return 0;
}
