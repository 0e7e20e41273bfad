#include "platform/foundation/XMLShape.h"

#include "platform/foundation/XMLParser.h"

#include <libxml/encoding.h>
#include <libxml/tree.h>

#include <algorithm>
#include <array>
#include <climits>
#include <optional>
#include <vector>

namespace quillan::foundation {

// Named, not anonymous: a unity build compiles this beside other files with helpers of the same names.
namespace xml_shape {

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
            chargeReferences(lt == std::string_view::npos ? n_ : lt);
            if (lt == std::string_view::npos || !shape_.readable) break;
            i_ = lt;
            // Comments, CDATA sections and instructions are read through, not over: the parser ends
            // one early at a character it does not take (or an instruction with no name at once)
            // and reads on from there as markup. A tag in one is counted as any other.
            if (s_.substr(i_).starts_with("<!DOCTYPE")) {
                documentType();
            } else if (isNameStart(at(i_ + 1))) {
                const std::size_t tag = i_;
                const std::size_t attributes = startTag();
                charge(tag, 1, attributes);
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
    void refuse(std::size_t where, std::string why) {
        shape_.readable = false;
        shape_.offset = where;
        shape_.line = static_cast<int>(std::count(s_.begin(), s_.begin() + static_cast<std::ptrdiff_t>(where), '\n')) + 1;
        shape_.why = std::move(why);
    }

    // The defaults the document type declares are given to every start tag of their element, each
    // compared with the tag's attributes and the defaults given before it: `tags` tags of
    // `attributes` each cost the parser that many steps at most. Past the budget the document is
    // refused at `where`, before which it was within it.
    void charge(std::size_t where, double tags, std::size_t attributes) {
        if (defaulted_ == 0 || !shape_.readable) return;
        const double d = static_cast<double>(defaulted_);
        defaulting_ += tags * d * (d + static_cast<double>(attributes));
        if (defaulting_ > static_cast<double>(XMLShape::kMaximumDefaultingSteps))
            refuse(where, "the default attributes its document type declares would be given to its elements too "
                          "many times");
    }
    // A reference in the text before `end` may stand for an entity whose text holds tags: each is
    // charged as all the tags the entities' texts hold, with as many attributes as the document
    // type's marks allow. (A character reference, "&#...;", holds none.)
    void chargeReferences(std::size_t end) {
        if (defaulted_ == 0 || entityTags_ == 0) return;
        for (std::size_t amp = s_.find('&', i_); amp < end && shape_.readable; amp = s_.find('&', amp + 1))
            if (at(amp + 1) != '#') charge(amp, static_cast<double>(entityTags_), shape_.declarationMarks);
    }

    // Reads a start tag through; its attributes, as far as they were counted.
    std::size_t startTag() {
        const std::size_t tag = i_;
        ++i_;
        while (i_ < n_ && isNameByte(s_[i_])) ++i_;
        std::size_t attributes = 0;
        while (i_ < n_) {
            skipBlanks();
            if (i_ >= n_) return attributes;
            const char c = s_[i_];
            if (c == '>') {
                ++i_;
                return attributes;
            }
            if (c == '/' && at(i_ + 1) == '>') {
                i_ += 2;
                return attributes;
            }
            if (c == '<') return attributes; // the parser's reading of the tag ends here; the next one begins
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
                return attributes;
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
                return attributes;
            }
            i_ = end;
            if (s_[i_] == '<') return attributes;
            ++i_;
        }
        return attributes;
    }

    // The declaration to its end, its internal subset's marks counted: outside quotes a quoted
    // value begun, a '#' or a '%'; inside an entity's or any other quoted value an '=', a '&', a
    // '%', a '#' or the other quote. Comments and instructions in the subset count as the rest.
    // The marks of its attribute-list declarations bound the defaults any element is given (all its
    // marks do, once a parameter entity may stand for declarations), and the '<'s of its quoted
    // values the tags an entity's text may add.
    void documentType() {
        const std::size_t start = i_;
        i_ += 9;
        std::size_t& marks = shape_.declarationMarks;
        bool subset = false, attributeList = false, parameterEntity = false;
        while (i_ < n_) {
            const char c = s_[i_];
            const std::size_t before = marks;
            if (c == '"' || c == '\'') {
                ++marks;
                const std::size_t end = s_.find(c, i_ + 1);
                const std::size_t stop = end == std::string_view::npos ? n_ : end;
                for (std::size_t k = i_ + 1; k < stop; ++k) {
                    const char v = s_[k];
                    if (v == '=' || v == '&' || v == '%' || v == '#' || v == '"' || v == '\'') ++marks;
                    if (v == '%') parameterEntity = true;
                    if (v == '<') ++entityTags_;
                }
                i_ = stop == n_ ? n_ : stop + 1;
            } else {
                if (c == '#' || c == '%') ++marks;
                if (c == '%') parameterEntity = true;
                if (c == '<' && s_.substr(i_).starts_with("<!ATTLIST")) attributeList = true;
                if (c == '[') subset = true;
                else if (c == ']') subset = false;
                else if (c == '>' && !subset) {
                    ++i_;
                    break;
                } else if (c == '>') {
                    attributeList = false;
                }
                ++i_;
            }
            if (attributeList) defaulted_ += marks - before;
            if (marks > XMLShape::kMaximumDeclarationMarks) {
                refuse(start, "its document type declaration holds more than " +
                                  std::to_string(XMLShape::kMaximumDeclarationMarks) +
                                  " declarations, defaults and references");
                return;
            }
        }
        if (parameterEntity) defaulted_ = std::max(defaulted_, marks);
    }

    std::string_view s_;
    std::size_t n_;
    std::size_t i_ = 0;
    XMLShape shape_;
    // What the document types seen so far declare: defaults an element may be given at most, and
    // tags their entities' texts hold; and the steps giving defaults has cost so far.
    std::size_t defaulted_ = 0;
    std::size_t entityTags_ = 0;
    double defaulting_ = 0;
};

// `bytes` decoded into UTF-8 by `decoder` (the parser's own, which this closes) as far as they
// decode, and the rest as they stand: past a byte it cannot decode, the parser reads on in Latin-1.
std::string decoded(std::string_view bytes, xmlCharEncodingHandlerPtr decoder) {
    auto decoding = decodedByLibxml(bytes, decoder);
    if (!decoding) return std::string(bytes);
    decoding->text.append(bytes.substr(bytes.size() - decoding->undecoded));
    return std::move(decoding->text);
}

// The encodings an XML declaration at the start of ASCII-structured bytes may name: the quoted
// value after each "encoding" in it (its first kilobyte, to its "?>" or else its first '>'), at
// most four. The parser reads the declaration by rules of its own: every name it might take is
// looked at.
std::vector<std::string> declaredEncodings(std::string_view bytes) {
    if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
    if (!bytes.starts_with("<?xml")) return {};
    std::string_view declaration = bytes.substr(0, 1024);
    const std::size_t end = declaration.find("?>");
    declaration = declaration.substr(0, end != std::string_view::npos ? end : declaration.find('>'));
    std::vector<std::string> names;
    for (std::size_t at = declaration.find("encoding"); at != std::string_view::npos && names.size() < 4;
         at = declaration.find("encoding", at + 8)) {
        const std::size_t open = declaration.find_first_of("\"'", at + 8);
        if (open == std::string_view::npos) break;
        const std::size_t close = declaration.find(declaration[open], open + 1);
        if (close == std::string_view::npos) break;
        std::string name(declaration.substr(open + 1, close - open - 1));
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
    }
    return names;
}

// The parser's decoder for an encoding named, when it is not ASCII-structured; nullptr otherwise.
xmlCharEncodingHandlerPtr decoderNamed(const std::string& name) {
    if (name.empty()) return nullptr;
    xmlCharEncodingHandlerPtr handler = xmlFindCharEncodingHandler(name.c_str());
    if (handler && handler->name && XMLShape::asciiStructured(handler->name)) {
        xmlCharEncCloseFunc(handler);
        return nullptr;
    }
    return handler;
}

// Both scans in one: refused when either is, counting the more of each.
void add(XMLShape& shape, const XMLShape& other) {
    if (shape.readable && !other.readable) {
        shape.readable = false;
        shape.why = other.why;
        shape.line = other.line;
        shape.offset = 0;
    }
    shape.mostAttributes = std::max(shape.mostAttributes, other.mostAttributes);
    shape.declarationMarks = std::max(shape.declarationMarks, other.declarationMarks);
}

} // namespace xml_shape

XMLShape XMLShape::of(std::string_view bytes, std::string_view encoding) {
    using namespace xml_shape;
    initXMLLibrary();
    const auto decodedShape = [&](xmlCharEncodingHandlerPtr decoder) {
        XMLShape shape = Scan(decoded(bytes, decoder)).run();
        shape.offset = 0;
        return shape;
    };
    // An encoding named: the parser reads the bytes in it, whatever they say. One it does not know
    // is no hint at all: it goes by the bytes' first four then, and not by their declaration.
    if (!encoding.empty())
        if (xmlCharEncodingHandlerPtr known = xmlFindCharEncodingHandler(std::string(encoding).c_str())) {
            xmlCharEncCloseFunc(known);
            xmlCharEncodingHandlerPtr decoder = decoderNamed(std::string(encoding));
            return decoder ? decodedShape(decoder) : Scan(bytes).run();
        }
    const xmlCharEncoding marked = bytes.size() >= 4
                                       ? xmlDetectCharEncoding(reinterpret_cast<const unsigned char*>(bytes.data()), 4)
                                       : XML_CHAR_ENCODING_NONE;
    if (marked != XML_CHAR_ENCODING_NONE && marked != XML_CHAR_ENCODING_UTF8)
        if (xmlCharEncodingHandlerPtr decoder = xmlGetCharEncodingHandler(marked)) return decodedShape(decoder);
    XMLShape shape = Scan(bytes).run();
    if (!encoding.empty()) return shape;
    for (const std::string& name : declaredEncodings(bytes))
        if (xmlCharEncodingHandlerPtr decoder = decoderNamed(name)) add(shape, decodedShape(decoder));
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
