/*
 * Replaces character references in text with UTF-8, driven by a fixed table of reference and code
 * point pairs. The rows are encoded once into a hash map that every conversion then shares and
 * only reads. A conversion copies the text between references as it stands, looks up each complete
 * reference by its exact spelling, and keeps what it can't find.
 */
#include "src/formats/HTMLEntitiesConverter.h"

#include "platform/foundation/Log.h"

#include <set>

namespace quillan::formats {

namespace {

// Serves as a marker, so no row can ask for U+0000 itself. A row with it is still a table hit: the
// reference vanishes and is not logged as unknown.
constexpr char32_t kEmpty = 0; // the reference is removed

struct Row {
    const char* reference;
    char32_t replacement;
};

// Exactly as the feeds need them, including the rows that differ from HTML.
constexpr Row kRows[] = {
    {"&#038;", 0x0026},   {"&#039;", 0x0027},   {"&#34;", 0x0022},    {"&#38;", 0x0026},
    {"&#39;", 0x0027},    {"&#60;", 0x003C},    {"&#62;", 0x003E},    {"&#124;", 0x007C},
    {"&#160;", 0x00A0},   {"&#169;", 0x00A9},   {"&#196;", 0x00C4},   {"&#215;", 0x00D7},
    {"&#220;", 0x00DC},   {"&#223;", 0x00DF},   {"&#228;", 0x00E4},   {"&#233;", 0x00E9},
    {"&#246;", 0x00F6},   {"&#252;", 0x00FC},   {"&#8217;", 0x0027},  {"&#8211;", 0x2013},
    {"&#8212;", 0x2014},  {"&#8220;", 0x201C},  {"&#8221;", 0x0022},  {"&#8230;", 0x2026},
    {"&#8243;", 0x2033},  {"&#8820;", kEmpty},  {"&#8821;", kEmpty},  {"&aacute;", 0x00E1},
    {"&Aacute;", 0x00C1}, {"&acirc;", 0x00E2},  {"&agrave;", 0x00E0}, {"&Agrave;", 0x00C0},
    {"&amp;", 0x0026},    {"&apos;", 0x0027},   {"&atilde;", 0x00E3}, {"&ccedil;", 0x00E7},
    {"&copy;", 0x00A9},   {"&bull;", 0x2022},   {"&deg;", 0x00B0},    {"&eacute;", 0x00E9},
    {"&Eacute;", 0x00C9}, {"&ecirc;", 0x00EA},  {"&euro;", 0x20AC},   {"&gt;", 0x003E},
    {"&hellip;", 0x2026}, {"&iacute;", 0x00ED}, {"&Iacute;", 0x00CD}, {"&iquest;", 0x00BF},
    {"&laquo;", 0x00AB},  {"&ldquo;", 0x201C},  {"&lsquo;", 0x2018},  {"&lt;", 0x003C},
    {"&mdash;", 0x2014},  {"&middot;", 0x00B7}, {"&nbsp;", 0x0020},   {"&ndash;", 0x002D},
    {"&ntilde;", 0x00F1}, {"&oacute;", 0x00F3}, {"&ocirc;", 0x00F4},  {"&ordf;", 0x00AA},
    {"&ordm;", 0x00BA},   {"&otilde;", 0x00F5}, {"&pound;", 0x00A3},  {"&quot;", 0x0022},
    {"&raquo;", 0x00BB},  {"&rdquo;", 0x201D},  {"&rsquo;", 0x0027},  {"&sect;", 0x00A7},
    {"&shy;", 0x002D},    {"&sum;", 0x2211},    {"&#13;", 0x000A},    {"&uacute;", 0x00FA},
};
// Adding or dropping a row means changing this count too. It doesn't notice a reference listed
// twice; emplace would keep the first.
static_assert(sizeof kRows / sizeof kRows[0] == 72);

// Picks the sequence length by range: U+00E9 takes two bytes (C3 A9), U+20AC three (E2 82 AC).
std::string utf8(char32_t c) {
    std::string out;
    if (c == kEmpty) return out;
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xC0 | (c >> 6));
        out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += char(0xE0 | (c >> 12));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    } else {
        out += char(0xF0 | (c >> 18));
        out += char(0x80 | ((c >> 12) & 0x3F));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    }
    return out;
}

bool isReferenceCharacter(char c) {
    return c == '#' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

} // namespace

HTMLEntitiesConverter::HTMLEntitiesConverter() {
    knownEntities();
}

const std::unordered_map<std::string, std::string>& HTMLEntitiesConverter::knownEntities() {
    // Initialised on the first call, once even when threads race for it.
    static const std::unordered_map<std::string, std::string> table = [] {
        std::unordered_map<std::string, std::string> t;
        for (const Row& row : kRows) t.emplace(row.reference, utf8(row.replacement));
        return t;
    }();
    return table;
}

std::string HTMLEntitiesConverter::convertEntiesInString(std::string_view text) const {
    const auto& table = knownEntities();
    std::string out;
    // Enough for the whole result: a replacement has at most three bytes, and the shortest
    // reference, "&lt;", has four.
    out.reserve(text.size());
    // Lives for one call, so an unknown reference is logged once per text however often it recurs.
    std::set<std::string, std::less<>> reported;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t amp = text.find('&', i);
        if (amp == std::string_view::npos) break;
        out.append(text, i, amp - i);
        std::size_t end = amp + 1;
        while (end < text.size() && isReferenceCharacter(text[end])) ++end;
        // Resuming just after the "&" lets a reference that follows closely still be found:
        // "&&lt;" gives "&<".
        if (end >= text.size() || text[end] != ';') {
            // Not a reference: the "&" stays and the scan goes on right after it.
            out += '&';
            i = amp + 1;
            continue;
        }
        // Includes both "&" and ";", as the table's keys do. An empty name ("&;") also gets here
        // and is kept as unknown.
        std::string_view reference = text.substr(amp, end + 1 - amp);
        auto found = table.find(std::string(reference));
        if (found != table.end()) {
            out += found->second;
        } else {
            out.append(reference);
            if (reported.insert(std::string(reference)).second)
                QLOG(this, "Please add this entity to our dictionary: %.*s", int(reference.size()), reference.data());
        }
        i = end + 1;
    }
    // The tail after the last "&" handled; nothing is left when the text ends in a reference.
    if (i < text.size()) out.append(text, i, std::string_view::npos);
    return out;
}

} // namespace quillan::formats
