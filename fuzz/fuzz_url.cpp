// Reads arbitrary bytes as an address, alone and against a base, as every address from outside is
// read: no crash or read past the end; what parses is written in ASCII alone, reads back as
// itself, and gives its parts.
#include "platform/foundation/URL.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

using quillan::foundation::URL;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(bytes), size);
    static const URL page = *URL::parse("http://example.com/a/b;p?q#f");
    static const URL command = *URL::parse("gap://Module.command/x");
    const auto ascii = [](const std::string& s) {
        return std::none_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
    };
    const auto url = URL::parse(text);
    if (url) {
        if (!URL::whyRefused(text).empty() || !ascii(url->absoluteString())) std::abort();
        const auto again = URL::parse(url->absoluteString());
        if (!again || *again != *url || again->host() != url->host() ||
            again->percentEncodedPath() != url->percentEncodedPath())
            std::abort();
        (void)url->user();
        (void)url->password();
        (void)url->lastPathComponent();
        (void)url->pathExtension();
        (void)url->requestTarget();
        (void)url->resourceSpecifier();
    }
    // A page's base reads a server name as text alone does (IDNA); another scheme's only escapes it.
    for (const URL* base : {&page, &command}) {
        const auto resolved = URL::parse(text, *base);
        if (base == &page && resolved.has_value() != url.has_value()) std::abort();
        if (resolved && (!ascii(resolved->absoluteString()) || !URL::parse(resolved->absoluteString()))) std::abort();
    }
    return 0;
}
