#include "platform/ui/web/MarkupShape.h"

#include "platform/foundation/XMLShape.h"

#include <algorithm>
#include <array>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quillan::ui::web {

namespace {
namespace shape {

// What each byte is to the parser, looked up: the scan takes a few instructions a byte.
enum : unsigned char { kBlank = 1, kLetter = 2, kNameStart = 4, kNameByte = 8 };
constexpr std::array<unsigned char, 256> kClasses = [] {
    std::array<unsigned char, 256> classes{};
    // The parser's blanks (a form feed is not one).
    for (unsigned char c : {' ', '\t', '\n', '\r'}) classes[c] = kBlank;
    for (int c = 0; c < 256; ++c) {
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        const bool start = letter || c == '_' || c == ':' || c == '.';
        if (letter) classes[static_cast<std::size_t>(c)] |= kLetter;
        if (start) classes[static_cast<std::size_t>(c)] |= kNameStart;
        if (start || (c >= '0' && c <= '9') || c == '-') classes[static_cast<std::size_t>(c)] |= kNameByte;
    }
    return classes;
}();
bool is(char c, unsigned char kind) { return (kClasses[static_cast<unsigned char>(c)] & kind) != 0; }
bool isBlankByte(char c) { return is(c, kBlank); }
bool isLetterByte(char c) { return is(c, kLetter); }
// The parser's HTML names (of elements and attributes): ASCII alone, at most kNameLength bytes,
// the rest of a longer run read as the next name.
constexpr std::size_t kNameLength = 100;
bool isNameStart(char c) { return is(c, kNameStart); }
bool isNameByte(char c) { return is(c, kNameByte); }
// The first character of the XML-style names of document types and instructions.
bool isXMLNameStart(char c) { return isLetterByte(c) || c == '_' || c == ':'; }
bool isBeyondASCII(char c) { return static_cast<unsigned char>(c) >= 0x80; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool startsIgnoringCase(std::string_view text, std::size_t at, std::string_view lowered) {
    if (at > text.size() || text.size() - at < lowered.size()) return false;
    for (std::size_t k = 0; k < lowered.size(); ++k)
        if (lower(text[at + k]) != lowered[k]) return false;
    return true;
}

class Scan {
public:
    Scan(std::string_view markup, std::size_t maximumAttributes)
        : s_(markup), n_(markup.size()), maximumAttributes_(maximumAttributes) {}

    MarkupShape run() {
        // Before the content: blanks, comments and instructions, and one document type. A
        // document type met later is read as well, but what follows it at once is read as the
        // content's next character, where "</" and "<!DOCTYPE" are text.
        bool prologue = true, typed = false;
        std::size_t afterMisplacedType = std::string_view::npos;
        while (shape_.readable && i_ < n_) {
            const std::size_t lt = s_.find('<', i_);
            if (lt == std::string_view::npos) break;
            if (prologue && std::any_of(s_.begin() + static_cast<std::ptrdiff_t>(i_),
                                        s_.begin() + static_cast<std::ptrdiff_t>(lt), [](char c) { return !isBlankByte(c); }))
                prologue = false;
            const bool textAfterType = lt == afterMisplacedType;
            afterMisplacedType = std::string_view::npos;
            i_ = lt;
            const char next = at(i_ + 1);
            if (isLetterByte(next)) {
                prologue = false;
                startTag();
            } else if (next == '/') {
                prologue = false;
                // An end tag is read to its first '>', whatever quotes it holds; "</" before anything
                // else is text.
                if (textAfterType) ++i_;
                else if (isLetterByte(at(i_ + 2))) skipPast('>', i_ + 2);
                else i_ += 2;
            } else if (next == '!') {
                if (at(i_ + 2) == '-' && at(i_ + 3) == '-') {
                    comment();
                } else if (startsIgnoringCase(s_, i_ + 2, "doctype") && !textAfterType) {
                    const bool placed = prologue && !typed;
                    typed = true;
                    documentType();
                    if (!placed) {
                        prologue = false;
                        afterMisplacedType = i_;
                    }
                } else {
                    prologue = false;
                    ++i_;
                }
            } else if (next == '?') {
                if (!instruction()) prologue = false;
            } else {
                prologue = false;
                ++i_;
            }
        }
        return shape_;
    }

private:
    char at(std::size_t k) const { return k < n_ ? s_[k] : '\0'; }
    void skipBlanks() {
        while (i_ < n_ && isBlankByte(s_[i_])) ++i_;
    }
    void skipPast(char c, std::size_t from) {
        const std::size_t found = s_.find(c, from);
        i_ = found == std::string_view::npos ? n_ : found + 1;
    }
    // One name of the parser's from i_ (which starts one): at most kNameLength bytes.
    std::string_view name() {
        const std::size_t start = i_;
        while (i_ < n_ && i_ - start < kNameLength && isNameByte(s_[i_])) ++i_;
        return s_.substr(start, i_ - start);
    }
    void refuse(std::size_t where, std::string why) {
        shape_.readable = false;
        shape_.offset = where;
        shape_.why = std::move(why);
    }

    void startTag() {
        const std::size_t tag = i_;
        ++i_;
        const std::string_view element = name();
        const bool script = element.size() == 6 && startsIgnoringCase(element, 0, "script");
        const bool style = element.size() == 5 && startsIgnoringCase(element, 0, "style");
        std::size_t attributes = 0;
        for (;;) {
            skipBlanks();
            if (i_ >= n_) return;
            const char c = s_[i_];
            if (c == '>') {
                ++i_;
                break;
            }
            if (c == '/' && at(i_ + 1) == '>') {
                i_ += 2;
                return; // closed at once: no raw text follows
            }
            if (isNameStart(c)) {
                (void)name();
                if (++attributes > maximumAttributes_) {
                    refuse(tag, "an element in its markup has more than " + std::to_string(maximumAttributes_) +
                                    " attributes");
                    return;
                }
                skipBlanks();
                if (at(i_) != '=') continue;
                ++i_;
                skipBlanks();
                const char quote = at(i_);
                if (quote == '"' || quote == '\'') {
                    skipPast(quote, i_ + 1);
                } else {
                    while (i_ < n_ && !isBlankByte(s_[i_]) && s_[i_] != '>') ++i_;
                }
                continue;
            }
            // What is not a name is passed over to the next blank or the end of the tag, quotes
            // and all.
            while (i_ < n_ && !isBlankByte(s_[i_]) && s_[i_] != '>' && !(s_[i_] == '/' && at(i_ + 1) == '>')) ++i_;
        }
        if (script || style) rawText(script ? "script" : "style");
    }

    // A script's or a style's text. Each turn of the parser's reading begins with an end tag when
    // one comes first ("</" and a name, read to its first '>'): the element's own closes it; one of
    // another name closes it when an element of that name is open around it, and is dropped
    // otherwise, which the bytes alone do not tell (no real page is written so: the markup is
    // refused). A start tag that comes first closes the element when its name is one that closes it
    // (a noscript a script; a body or a frameset a style). Otherwise the text runs to the first "</"
    // followed by the element's name in any case.
    void rawText(std::string_view element) {
        const bool script = element == "script";
        auto named = [](std::string_view text, std::string_view lowered) {
            return text.size() == lowered.size() && startsIgnoringCase(text, 0, lowered);
        };
        for (;;) {
            if (at(i_) == '<' && isLetterByte(at(i_ + 1))) {
                const std::size_t tag = i_;
                ++i_;
                const std::string_view opening = name();
                i_ = tag;
                if (script ? named(opening, "noscript") : named(opening, "body") || named(opening, "frameset")) return;
            }
            if (at(i_) == '<' && at(i_ + 1) == '/') {
                const std::size_t tag = i_;
                i_ += 2;
                if (!isLetterByte(at(i_))) continue;
                const std::string_view closing = name();
                skipPast('>', i_);
                if (named(closing, element)) return;
                refuse(tag, "its markup ends a raw-text element by another element's end tag");
                return;
            }
            std::size_t end = s_.find("</", i_);
            while (end != std::string_view::npos && !startsIgnoringCase(s_, end + 2, element)) end = s_.find("</", end + 2);
            if (end == std::string_view::npos) {
                i_ = n_;
                return;
            }
            i_ = end;
        }
    }

    // "<!--" to the first "-->" or "--!>" that begins after it; to the end when there is none.
    void comment() {
        std::size_t from = i_ + 4;
        for (;;) {
            const std::size_t dashes = s_.find("--", from);
            if (dashes == std::string_view::npos) {
                i_ = n_;
                return;
            }
            if (at(dashes + 2) == '>') {
                i_ = dashes + 3;
                return;
            }
            if (at(dashes + 2) == '!' && at(dashes + 3) == '>') {
                i_ = dashes + 4;
                return;
            }
            from = dashes + 1;
        }
    }

    // A quoted literal of a document type, from i_ (its quote): to its closing quote.
    void literal() { skipPast(s_[i_], i_ + 1); }

    // "<!DOCTYPE", a name, an external identifier whose quoted literals may hold '>', then
    // anything to the first '>'.
    void documentType() {
        const std::size_t start = i_;
        i_ += 9;
        skipBlanks();
        if (isXMLNameStart(at(i_)) || isBeyondASCII(at(i_))) {
            while (i_ < n_ && (isNameByte(s_[i_]) || isBeyondASCII(s_[i_]))) {
                if (isBeyondASCII(s_[i_])) {
                    refuse(start, "its markup names a document type beyond ASCII");
                    return;
                }
                ++i_;
            }
            skipBlanks();
        }
        const bool system = startsIgnoringCase(s_, i_, "system"), publicId = startsIgnoringCase(s_, i_, "public");
        if (system || publicId) {
            i_ += 6;
            skipBlanks();
            if (at(i_) == '"' || at(i_) == '\'') {
                literal();
                if (publicId) {
                    skipBlanks();
                    if (at(i_) == '"' || at(i_) == '\'') literal();
                }
            }
        }
        skipPast('>', i_);
    }

    // "<?" and a name: to the first '>'. "<?" before anything else is text (false).
    bool instruction() {
        const char first = at(i_ + 2);
        if (isBeyondASCII(first)) {
            refuse(i_, "its markup names an instruction beyond ASCII");
            return false;
        }
        if (isXMLNameStart(first)) {
            skipPast('>', i_ + 2);
            return true;
        }
        i_ += 2;
        return false;
    }

    std::string_view s_;
    std::size_t n_;
    std::size_t maximumAttributes_;
    std::size_t i_ = 0;
    MarkupShape shape_;
};

} // namespace shape
} // namespace

namespace {

bool isParting(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '"' || c == '\''; }

// The blanks and quotes of the markup, counted sixteen bytes at a time where the processor can.
std::size_t partings(std::string_view markup) {
    std::size_t count = 0, at = 0;
#if defined(__SSE2__)
    const __m128i blank = _mm_set1_epi8(' '), tab = _mm_set1_epi8('\t'), lf = _mm_set1_epi8('\n'),
                  cr = _mm_set1_epi8('\r'), dq = _mm_set1_epi8('"'), sq = _mm_set1_epi8('\'');
    while (at + 16 <= markup.size()) {
        // Up to 255 blocks counted in bytes, then summed.
        __m128i counts = _mm_setzero_si128();
        for (int block = 0; block < 255 && at + 16 <= markup.size(); ++block, at += 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(markup.data() + at));
            const __m128i hit = _mm_or_si128(
                _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, blank), _mm_cmpeq_epi8(v, tab)),
                             _mm_or_si128(_mm_cmpeq_epi8(v, lf), _mm_cmpeq_epi8(v, cr))),
                _mm_or_si128(_mm_cmpeq_epi8(v, dq), _mm_cmpeq_epi8(v, sq)));
            counts = _mm_sub_epi8(counts, hit);
        }
        const __m128i sums = _mm_sad_epu8(counts, _mm_setzero_si128());
        count += static_cast<std::size_t>(_mm_cvtsi128_si32(sums)) + static_cast<std::size_t>(_mm_extract_epi16(sums, 4));
    }
#endif
    for (; at < markup.size(); ++at) count += isParting(markup[at]) ? 1 : 0;
    return count;
}

} // namespace

MarkupShape MarkupShape::of(std::string_view markup, std::size_t maximumAttributes) {
    // Each attribute of a tag but its first follows a blank or a quote, or the first 100 bytes of
    // a longer name: markup with fewer of those than the limit cannot hold a tag of more attributes.
    if (markup.size() < 2 * maximumAttributes + 2 ||
        partings(markup) + markup.size() / shape::kNameLength + 1 <= maximumAttributes)
        return {};
    return shape::Scan(markup, maximumAttributes).run();
}

bool MarkupShape::asciiStructured(std::string_view encoding) { return foundation::XMLShape::asciiStructured(encoding); }

} // namespace quillan::ui::web
