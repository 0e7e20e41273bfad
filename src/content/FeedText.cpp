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

// Calls match(segment) for each stretch of text between line terminators, in order, until one
// answers a value.
template <class Match>
std::optional<std::string> firstInSegments(std::string_view text, bool latin1, Match match) {
    // Only these bytes can start a terminator; the others are passed over without a closer look.
    static constexpr auto kMayStart = [] {
        std::array<bool, 256> table{};
        for (int c : {0x0A, 0x0D, 0x0B, 0x0C, 0x85, 0xC2, 0xE2}) table[static_cast<std::size_t>(c)] = true;
        return table;
    }();
    std::size_t start = 0;
    for (std::size_t i = 0; i <= text.size();) {
        while (i < text.size() && !kMayStart[static_cast<unsigned char>(text[i])]) ++i;
        std::size_t skip = i < text.size() ? terminatorAt(text, i, latin1) : 1;
        if (skip == 0) {
            ++i;
            continue;
        }
        if (auto found = match(text.substr(start, i - start))) return found;
        i += skip;
        start = i;
    }
    return std::nullopt;
}

// In one segment: the first `lead`, then after it the first `key` directly followed by a quote,
// then the text up to the next quote of either kind. A later lead or key can only see a part of
// what the first one sees, so when the first fails the segment holds no match.
std::optional<std::string> leadKeyQuoted(std::string_view segment, std::string_view lead, std::string_view key) {
    std::size_t at = segment.find(lead);
    if (at == std::string_view::npos) return std::nullopt;
    std::size_t from = at + lead.size();
    for (;;) {
        std::size_t k = segment.find(key, from);
        if (k == std::string_view::npos) return std::nullopt;
        std::size_t open = k + key.size();
        if (open < segment.size() && isQuote(segment[open])) {
            std::size_t close = segment.find_first_of("\"'", open + 1);
            if (close == std::string_view::npos) return std::nullopt;
            return std::string(segment.substr(open + 1, close - open - 1));
        }
        from = k + 1;
    }
}

} // namespace

std::string declaredEncoding(std::string_view head) {
    std::string flat;
    flat.reserve(head.size());
    for (char c : head)
        if (c != '\n' && c != '\r') flat += c;
    // "<?xml": the "<" is optional in the pattern, so any "xml" starts a match.
    auto found = firstInSegments(flat, true, [](std::string_view s) { return leadKeyQuoted(s, "xml", "encoding="); });
    return found ? *found : std::string();
}

std::optional<std::string> firstImageSource(std::string_view text) {
    return firstInSegments(text, false, [](std::string_view s) { return leadKeyQuoted(s, "<img", "src="); });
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
