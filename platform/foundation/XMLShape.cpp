#include "platform/foundation/XMLShape.h"

#include "platform/foundation/XMLParser.h"

#include <libxml/encoding.h>
#include <libxml/tree.h>

#include <algorithm>
#include <array>
#include <climits>
#include <optional>

namespace quillan::foundation {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
// The bytes a name of the parser's begins with and goes on with (in UTF-8, every byte of a
// character beyond ASCII is one: the scan over-counts rather than misses a name).
bool isNameStart(char c) {
    const auto u = static_cast<unsigned char>(c);
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || u >= 0x80;
}
bool isNameByte(char c) { return isNameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; }

class Scan {
public:
    explicit Scan(std::string_view text) : s_(text), n_(text.size()) {}

    XMLShape run() {
        while (shape_.readable && i_ < n_) {
            const std::size_t lt = s_.find('<', i_);
            if (lt == std::string_view::npos) break;
            i_ = lt;
            const std::string_view rest = s_.substr(i_);
            if (rest.starts_with("<!--")) {
                skipPast("-->", i_ + 4);
            } else if (rest.starts_with("<![CDATA[")) {
                skipPast("]]>", i_ + 9);
            } else if (rest.starts_with("<?")) {
                skipPast("?>", i_ + 2);
            } else if (rest.starts_with("<!DOCTYPE")) {
                documentType();
            } else if (isNameStart(at(i_ + 1))) {
                startTag();
            } else {
                // An end tag, or a '<' the parser reads as an error: neither holds attributes.
                ++i_;
            }
        }
        return shape_;
    }

private:
    char at(std::size_t k) const { return k < n_ ? s_[k] : '\0'; }
    void skipBlanks() {
        while (i_ < n_ && isBlank(s_[i_])) ++i_;
    }
    void skipPast(std::string_view end, std::size_t from) {
        const std::size_t found = s_.find(end, from);
        i_ = found == std::string_view::npos ? n_ : found + end.size();
    }
    void refuse(std::size_t where, std::string why) {
        shape_.readable = false;
        shape_.offset = where;
        shape_.line = static_cast<int>(std::count(s_.begin(), s_.begin() + static_cast<std::ptrdiff_t>(where), '\n')) + 1;
        shape_.why = std::move(why);
    }

    void startTag() {
        const std::size_t tag = i_;
        ++i_;
        while (i_ < n_ && isNameByte(s_[i_])) ++i_;
        std::size_t attributes = 0;
        while (i_ < n_) {
            skipBlanks();
            if (i_ >= n_) return;
            const char c = s_[i_];
            if (c == '>') {
                ++i_;
                return;
            }
            if (c == '/' && at(i_ + 1) == '>') {
                i_ += 2;
                return;
            }
            if (c == '<') return; // the parser's reading of the tag ends here; the next one begins
            if (!isNameStart(c)) {
                // The parser gives the tag up at what is no attribute; going on counts more, never fewer.
                ++i_;
                continue;
            }
            while (i_ < n_ && isNameByte(s_[i_])) ++i_;
            shape_.mostAttributes = std::max(shape_.mostAttributes, ++attributes);
            if (attributes > XMLShape::kMaximumAttributes) {
                refuse(tag, "an element in it has more than " + std::to_string(XMLShape::kMaximumAttributes) +
                                " attributes");
                return;
            }
            skipBlanks();
            if (at(i_) != '=') continue;
            ++i_;
            skipBlanks();
            const char quote = at(i_);
            if (quote != '"' && quote != '\'') continue;
            // A '<' in the value ends the parser's reading of the tag.
            const std::size_t end = s_.find_first_of(quote == '"' ? std::string_view("\"<") : std::string_view("'<"), i_ + 1);
            if (end == std::string_view::npos) {
                i_ = n_;
                return;
            }
            i_ = end;
            if (s_[i_] == '<') return;
            ++i_;
        }
    }

    // The declaration to its end, its internal subset's marks counted: outside quotes a quoted
    // value begun, a '#' or a '%'; inside an entity's or any other quoted value an '=', a '&', a
    // '%', a '#' or the other quote. Comments and instructions in the subset hold none.
    void documentType() {
        const std::size_t start = i_;
        i_ += 9;
        std::size_t& marks = shape_.declarationMarks;
        bool subset = false;
        while (i_ < n_) {
            const std::string_view rest = s_.substr(i_);
            const char c = s_[i_];
            if (subset && rest.starts_with("<!--")) {
                skipPast("-->", i_ + 4);
                continue;
            }
            if (subset && rest.starts_with("<?")) {
                skipPast("?>", i_ + 2);
                continue;
            }
            if (c == '"' || c == '\'') {
                ++marks;
                const std::size_t end = s_.find(c, i_ + 1);
                const std::size_t stop = end == std::string_view::npos ? n_ : end;
                for (std::size_t k = i_ + 1; k < stop; ++k) {
                    const char v = s_[k];
                    if (v == '=' || v == '&' || v == '%' || v == '#' || v == '"' || v == '\'') ++marks;
                }
                i_ = stop == n_ ? n_ : stop + 1;
            } else {
                if (c == '#' || c == '%') ++marks;
                if (c == '[') subset = true;
                else if (c == ']') subset = false;
                else if (c == '>' && !subset) {
                    ++i_;
                    break;
                }
                ++i_;
            }
            if (marks > XMLShape::kMaximumDeclarationMarks) {
                refuse(start, "its document type declaration holds more than " +
                                  std::to_string(XMLShape::kMaximumDeclarationMarks) +
                                  " declarations, defaults and references");
                return;
            }
        }
    }

    std::string_view s_;
    std::size_t n_;
    std::size_t i_ = 0;
    XMLShape shape_;
};

// `bytes` decoded into UTF-8 by `decoder` (the parser's own, which this closes), as far as they decode.
std::string decoded(std::string_view bytes, xmlCharEncodingHandlerPtr decoder) {
    struct Closed {
        xmlCharEncodingHandlerPtr decoder;
        ~Closed() { xmlCharEncCloseFunc(decoder); }
    } closed{decoder};
    const int size = static_cast<int>(std::min<std::size_t>(bytes.size(), INT_MAX / 4));
    xmlBufferPtr in = xmlBufferCreateSize(static_cast<std::size_t>(size) + 1);
    xmlBufferPtr out = xmlBufferCreateSize(2 * static_cast<std::size_t>(size) + 64);
    std::string text;
    if (in && out && xmlBufferAdd(in, reinterpret_cast<const xmlChar*>(bytes.data()), size) == 0) {
        // Each call decodes what fits its output's room; on until all is read or no more is.
        for (int left = xmlBufferLength(in); left > 0;) {
            if (xmlCharEncInFunc(decoder, out, in) < 0) break;
            const int now = xmlBufferLength(in);
            if (now >= left) break;
            left = now;
        }
        text.assign(reinterpret_cast<const char*>(xmlBufferContent(out)), static_cast<std::size_t>(xmlBufferLength(out)));
    }
    if (in) xmlBufferFree(in);
    if (out) xmlBufferFree(out);
    return text;
}

// The encoding an XML declaration at the start of ASCII-structured bytes names, or "".
std::string declaredEncoding(std::string_view bytes) {
    if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
    if (!bytes.starts_with("<?xml")) return {};
    const std::string_view declaration = bytes.substr(0, bytes.find("?>"));
    std::size_t at = declaration.find("encoding");
    if (at == std::string_view::npos) return {};
    at = declaration.find_first_of("\"'", at);
    if (at == std::string_view::npos) return {};
    const std::size_t end = declaration.find(declaration[at], at + 1);
    if (end == std::string_view::npos) return {};
    return std::string(declaration.substr(at + 1, end - at - 1));
}

// The parser's decoder for the bytes when it reads them in an encoding that is not
// ASCII-structured; nullptr when the bytes may be scanned as they stand.
xmlCharEncodingHandlerPtr decoderFor(std::string_view bytes, std::string_view encoding) {
    const auto named = [](const std::string& name) -> xmlCharEncodingHandlerPtr {
        if (name.empty()) return nullptr;
        xmlCharEncodingHandlerPtr handler = xmlFindCharEncodingHandler(name.c_str());
        if (handler && handler->name && XMLShape::asciiStructured(handler->name)) {
            xmlCharEncCloseFunc(handler);
            return nullptr;
        }
        return handler;
    };
    // An encoding the parser does not know is no hint at all: it goes by the bytes' first four,
    // and by their declaration only when it was named none.
    if (!encoding.empty())
        if (xmlCharEncodingHandlerPtr known = xmlFindCharEncodingHandler(std::string(encoding).c_str())) {
            xmlCharEncCloseFunc(known);
            return named(std::string(encoding));
        }
    const xmlCharEncoding marked = bytes.size() >= 4
                                       ? xmlDetectCharEncoding(reinterpret_cast<const unsigned char*>(bytes.data()), 4)
                                       : XML_CHAR_ENCODING_NONE;
    if (marked != XML_CHAR_ENCODING_NONE && marked != XML_CHAR_ENCODING_UTF8) return xmlGetCharEncodingHandler(marked);
    return encoding.empty() ? named(declaredEncoding(bytes)) : nullptr;
}

} // namespace

XMLShape XMLShape::of(std::string_view bytes, std::string_view encoding) {
    initXMLLibrary();
    xmlCharEncodingHandlerPtr decoder = decoderFor(bytes, encoding);
    if (!decoder) return Scan(bytes).run();
    XMLShape shape = Scan(decoded(bytes, decoder)).run();
    shape.offset = 0;
    return shape;
}

bool XMLShape::asciiStructured(std::string_view encoding) {
    std::string name;
    for (char c : encoding)
        if (c != '-' && c != '_' && c != ' ' && c != '.') name += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    static constexpr std::array<std::string_view, 27> kPrefixes = {
        "utf8",     "usascii", "ascii",   "iso8859",    "iso88591", "latin",  "windows125", "cp125", "koi8",
        "shiftjis", "sjis",    "mskanji", "windows31j", "cp932",    "eucjp",  "euckr",      "euccn", "cp949",
        "uhc",      "gbk",     "gb2312",  "gb18030",    "cp936",    "big5",   "tis620",     "windows874", "macintosh"};
    return std::any_of(kPrefixes.begin(), kPrefixes.end(), [&](std::string_view p) { return name.starts_with(p); });
}

} // namespace quillan::foundation
