/*
 * Holds the text as UTF-16 and moves a cursor, location_, over it. Each scan finds its start with
 * afterSkipped, finds its end with matchesAt or runOf, and leaves the copying and the cursor move
 * to take. Nothing is changed before take accepts the range, so a failed scan leaves the output
 * alone and doesn't consume the skipped characters either.
 */
#include "platform/foundation/Scanner.h"

#include "platform/foundation/Error.h"

#include <unicode/uchar.h>

namespace quillan::foundation {

namespace {

bool isLead(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool isTrail(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

} // namespace

Scanner::Scanner(std::string_view text) : text_(toUTF16(text)) {}

std::shared_ptr<Scanner> Scanner::scannerWithString(std::string_view text) { return std::make_shared<Scanner>(text); }

void Scanner::setScanLocation(std::size_t location) {
    // A location equal to the size is allowed: it is the end of the text.
    if (location > text_.size()) throw Exception(kRangeException, "Index out of bounds");
    location_ = location;
}

bool Scanner::isAtEnd() const { return afterSkipped() >= text_.size(); }

char32_t Scanner::codePointAt(std::size_t at, std::size_t* length) const {
    const char16_t c = text_[at];
    if (isLead(c) && at + 1 < text_.size() && isTrail(text_[at + 1])) {
        *length = 2;
        // For D83D DE00 this is 0x10000 + 0xF400 + 0x200 = 0x1F600.
        return 0x10000 + ((static_cast<char32_t>(c) - 0xD800) << 10) + (text_[at + 1] - 0xDC00);
    }
    *length = 1;
    // An unpaired surrogate comes back as itself with length 1, so runOf still advances.
    return c;
}

// With members true the run ends at the first code point outside the set, with false at the first
// inside it; it returns `from` when the run is empty.
std::size_t Scanner::runOf(std::size_t from, const CharacterSet& set, bool members) const {
    std::size_t at = from;
    while (at < text_.size()) {
        std::size_t length = 0;
        if (set.contains(codePointAt(at, &length)) != members) break;
        at += length;
    }
    return at;
}

// In "width = 42" with the cursor at 7, this gives 8 while location_ stays 7.
std::size_t Scanner::afterSkipped() const { return runOf(location_, skipped_, true); }

bool Scanner::matchesAt(std::size_t at, std::u16string_view text) const {
    // Needs `at` no greater than the size, or the subtraction would wrap.
    if (text.size() > text_.size() - at) return false;
    std::u16string_view here(text_.data() + at, text.size());
    if (caseSensitive_) return here == text;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (u_foldCase(here[i], U_FOLD_CASE_DEFAULT) != u_foldCase(text[i], U_FOLD_CASE_DEFAULT)) return false;
    return true;
}

bool Scanner::take(std::size_t from, std::size_t to, std::string* into) {
    // An empty range counts as scanning nothing.
    if (to <= from) return false;
    if (into) *into = fromUTF16(std::u16string_view(text_).substr(from, to - from));
    location_ = to;
    return true;
}

bool Scanner::scanString(std::string_view text, std::string* into) {
    const std::u16string wanted = toUTF16(text);
    const std::size_t from = afterSkipped();
    if (wanted.empty() || !matchesAt(from, wanted)) return false;
    return take(from, from + wanted.size(), into);
}

bool Scanner::scanUpToString(std::string_view text, std::string* into) {
    const std::u16string wanted = toUTF16(text);
    const std::size_t from = afterSkipped();
    // An empty search text never matches, so the scan runs to the end; if the text is found right
    // at `from`, the range is empty and the result false.
    std::size_t at = from;
    while (at < text_.size() && !(wanted.size() && matchesAt(at, wanted))) ++at;
    return take(from, at, into);
}

bool Scanner::scanCharactersFromSet(const CharacterSet& set, std::string* into) {
    // Skipping comes first, so asking for white space with the default skip set returns false.
    const std::size_t from = afterSkipped();
    return take(from, runOf(from, set, true), into);
}

bool Scanner::scanUpToCharactersFromSet(const CharacterSet& set, std::string* into) {
    const std::size_t from = afterSkipped();
    return take(from, runOf(from, set, false), into);
}

} // namespace quillan::foundation
