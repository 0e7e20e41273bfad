#include "src/content/FeedText.h"

#include "platform/foundation/Text.h"
#include "src/formats/HTMLEntitiesConverter.h"

#include <array>
#include <cstring>


namespace quillan::content::FeedText {

namespace {

bool isQuote(char c) { return c == '"' || c == '\''; }

// Length of the line terminator starting at i (one that a pattern's "." does not cross), or 0.
std::size_t terminatorAt(std::string_view text, std::size_t i, bool latin1) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n' || c == '\r' || c == 0x0B || c == 0x0C) return 1;
    if (latin1) return c == 0x85 ? 1 : 0;
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) return 2;
    if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80) {
        unsigned char d = static_cast<unsigned char>(text[i + 2]);
        if (d == 0xA8 || d == 0xA9) return 3;
    }
    return 0;
}

// Only these bytes can start a terminator; the others are passed over without a closer look.
constexpr auto kMayStart = [] {
    std::array<bool, 256> table{};
    for (int c : {0x0A, 0x0D, 0x0B, 0x0C, 0x85, 0xC2, 0xE2}) table[static_cast<std::size_t>(c)] = true;
    return table;
}();

// In the first stretch of text between line terminators (which a pattern's "." does not cross)
// that has one: its first `lead`, then after it the first `key` directly followed by a quote,
// then the text up to the next quote of either kind. A later lead or key of a stretch can only see
// a part of what the first one sees, so when the first fails the stretch holds no match.
// A stretch without the lead holds none either: the search starts at the first lead, and the text
// is looked at for terminators only from there and only as far as the match needs. Neither the
// lead, the key nor a quote holds a byte of a terminator, so a lead found anywhere begins where a
// scan of the stretches from the start would be.
std::optional<std::string> firstLeadKeyQuoted(std::string_view text, bool latin1, std::string_view lead,
                                              std::string_view key) {
    std::size_t from = 0;
    for (;;) {
        const std::size_t at = text.find(lead, from);
        if (at == std::string_view::npos) return std::nullopt;
        // [at, end) holds no terminator; `stop` is set once the terminator at `end` is met.
        std::size_t end = at + lead.size();
        bool stop = false;
        auto reaches = [&](std::size_t to) {
            while (!stop && end < to && end < text.size()) {
                if (kMayStart[static_cast<unsigned char>(text[end])] && terminatorAt(text, end, latin1)) stop = true;
                else ++end;
            }
            return end >= to;
        };
        for (std::size_t k = text.find(key, end); k != std::string_view::npos && reaches(k + key.size() + 1);
             k = text.find(key, k + 1)) {
            const std::size_t open = k + key.size();
            if (!isQuote(text[open])) continue;
            // The set of two is looked for in one pass (find_first_of asks the set of every byte).
            std::size_t close = open + 1;
            while (close < text.size() && !isQuote(text[close])) ++close;
            if (close == text.size()) close = std::string_view::npos;
            if (close != std::string_view::npos && reaches(close + 1))
                return std::string(text.substr(open + 1, close - open - 1));
            break; // the stretch has no closing quote: no later key in it can have one
        }
        // This stretch holds no match: on from its end.
        reaches(text.size());
        if (end >= text.size()) return std::nullopt;
        from = end;
    }
}

} // namespace

std::string declaredEncoding(std::string_view head) {
    std::string flat;
    flat.reserve(head.size());
    for (char c : head)
        if (c != '\n' && c != '\r') flat += c;
    // "<?xml": the "<" is optional in the pattern, so any "xml" starts a match.
    auto found = firstLeadKeyQuoted(flat, true, "xml", "encoding=");
    return found ? *found : std::string();
}

std::optional<std::string> firstImageSource(std::string_view text) {
    return firstLeadKeyQuoted(text, false, "<img", "src=");
}

std::string trimmed(std::string_view text) {
    auto asciiSpace = [](unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); };
    std::size_t begin = 0, end = text.size();
    while (begin < end && asciiSpace(static_cast<unsigned char>(text[begin]))) ++begin;
    while (end > begin && asciiSpace(static_cast<unsigned char>(text[end - 1]))) --end;
    std::string_view inner = text.substr(begin, end - begin);
    // Beyond ASCII the ends may hold other white space (U+00A0, U+3000, ...): the full rule decides.
    if (!inner.empty() && (static_cast<unsigned char>(inner.front()) >= 0x80 || static_cast<unsigned char>(inner.back()) >= 0x80))
        return foundation::trimWhitespaceAndNewlines(inner);
    return std::string(inner);
}

std::string replacingTags(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t open = text.find('<', i);
        if (open == std::string_view::npos) break;
        std::size_t close = text.find('>', open + 1);
        if (close == std::string_view::npos) break;
        out.append(text.substr(i, open - i));
        out += ' ';
        i = close + 1;
    }
    out.append(text.substr(i));
    return out;
}

std::string removingLineBreaksAndTabs(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text)
        if (c != '\n' && c != '\r' && c != '\t') out += c;
    return out;
}

// The same steps as trimmed(removingLineBreaksAndTabs(replacingTags(...))), worked in the one
// string the entity conversion made: every step only shortens the text (a tag of two or more
// characters becomes one blank), so each can write over what it has read.
std::string cleaned(std::string_view text) {
    static const formats::HTMLEntitiesConverter converter;
    std::string s = converter.convertEntiesInString(text);
    std::size_t w = 0, i = 0;
    const std::size_t n = s.size();
    while (i < n) {
        std::size_t open = s.find('<', i);
        if (open == std::string::npos) break;
        std::size_t close = s.find('>', open + 1);
        if (close == std::string::npos) break;
        std::memmove(s.data() + w, s.data() + i, open - i);
        w += open - i;
        s[w++] = ' ';
        i = close + 1;
    }
    std::memmove(s.data() + w, s.data() + i, n - i);
    w += n - i;
    s.resize(w);
    std::erase_if(s, [](char c) { return c == '\n' || c == '\r' || c == '\t'; });
    // ASCII white space comes off in place (a tag at either end left a blank there); only ends
    // beyond ASCII need the full rule, and a copy.
    auto asciiSpace = [](unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); };
    std::size_t begin = 0, end = s.size();
    while (begin < end && asciiSpace(static_cast<unsigned char>(s[begin]))) ++begin;
    while (end > begin && asciiSpace(static_cast<unsigned char>(s[end - 1]))) --end;
    if (begin < end && (static_cast<unsigned char>(s[begin]) >= 0x80 || static_cast<unsigned char>(s[end - 1]) >= 0x80))
        return trimmed(std::string_view(s).substr(begin, end - begin));
    s.erase(end);
    s.erase(0, begin);
    return s;
}

bool isBlank(const std::optional<std::string>& text) {
    return !text || text->empty() || *text == "(null)";
}

} // namespace quillan::content::FeedText
