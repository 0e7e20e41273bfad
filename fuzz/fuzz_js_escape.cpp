// Escapes arbitrary bytes for a JavaScript string literal: the result, put between quotes of either
// kind, must be exactly one literal (no raw quote, backslash left dangling, line break or line
// separator survives) and valid UTF-8; plain text comes back unchanged.
#include "platform/foundation/Text.h"
#include "src/formats/JavaScript.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

// True when `body` read between quotes is one complete literal: every quote, backslash and line
// terminator inside is escaped.
bool oneLiteral(std::string_view body) {
    for (std::size_t i = 0; i < body.size(); ++i) {
        char c = body[i];
        if (c == '\\') {
            if (++i == body.size()) return false;
            continue;
        }
        if (c == '"' || c == '\'' || c == '\n' || c == '\r') return false;
        if (body.compare(i, 3, "\xE2\x80\xA8") == 0 || body.compare(i, 3, "\xE2\x80\xA9") == 0) return false;
    }
    return true;
}

bool plain(std::string_view text) {
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7F || c == '"' || c == '\'' || c == '\\' || c >= 0x80) return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(bytes), size);
    std::string escaped = quillan::formats::escapeJavaScriptString(text);
    if (!oneLiteral(escaped)) std::abort();
    if (!quillan::foundation::isValidUTF8(escaped)) std::abort();
    if (plain(text) && escaped != text) std::abort();
    return 0;
}
