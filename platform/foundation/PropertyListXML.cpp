#include "platform/foundation/PropertyListXML.h"

#include "platform/foundation/Text.h"
#include "platform/foundation/XMLParser.h"

#include <plist/plist.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

namespace quillan::foundation::xmllist {

namespace {

// What libplist's XML reader holds of the tree it builds of a document, which stands beside the
// values until the last is made of it. Measured on Debian's libplist 2.2 with glibc's allocator,
// whose blocks take the request, 8 bytes and rounding up to 16, at least 32.
namespace tree {
// Every element it reads: the node and the record of its value.
inline constexpr std::uint64_t kNode = 96;
// A container's list of its children.
inline constexpr std::uint64_t kChildren = 32;
// A dictionary's hash entry for each key.
inline constexpr std::uint64_t kKeyEntry = 32;
// A text, key or data element's copy of its content: a block of at least 32 bytes and at most 32
// more than the content's length in the document (entities and base64 only make it shorter).
// The contents of its elements lie apart in the document, so together they are no longer than the
// document, however they are divided: each element is counted at 32, and the document's length
// once. (Measuring each element's content instead would have to tell comments, CDATA sections and
// markup the library skips from text exactly as it does; an error there would undercount.)
inline constexpr std::uint64_t kContent = 32;
} // namespace tree

// One past the end of the markup that starts with the '<' at doc[at], as the library reads it, or
// the document's end when it runs on to there (the library then refuses the document, having
// built nothing after it). Double quotes hold a tag's attribute values, and hide what they hold
// in processing instructions and document type declarations as well; single quotes do neither.
std::size_t markupEnd(std::string_view doc, std::size_t at) {
    const std::string_view rest = doc.substr(at);
    auto pastNext = [&](std::string_view end, std::size_t from) {
        const std::size_t found = doc.find(end, from);
        return found == std::string_view::npos ? doc.size() : found + end.size();
    };
    if (rest.starts_with("<!--")) return pastNext("-->", at + 4);
    if (rest.starts_with("<![CDATA[")) return pastNext("]]>", at + 9);
    // A processing instruction ends at "?>", looked for from its own '?' ("<?>" is one whole).
    const bool instruction = rest.starts_with("<?");
    // A document type declaration ends at '>', or at "]>" once a '[' opened its internal subset
    // (whose comments the library does not look for).
    const bool doctype = rest.starts_with("<!DOCTYPE");
    bool quoted = false, subset = false;
    for (std::size_t i = at + (doctype ? 9 : 1); i < doc.size(); ++i) {
        const char c = doc[i];
        if (c == '"') quoted = !quoted;
        if (quoted || c == '"') continue;
        if (instruction) {
            if (c == '?' && i + 1 < doc.size() && doc[i + 1] == '>') return i + 2;
            continue;
        }
        if (doctype && c == '[') subset = true;
        if (c == '>' && (!subset || doc[i - 1] == ']')) return i + 1;
    }
    return doc.size();
}

// Whether the tag at doc[at] is named `name`: its name ends there, at a blank, '/' or '>'.
bool tagNamed(std::string_view doc, std::size_t at, std::string_view name) {
    if (doc.substr(at, name.size()) != name) return false;
    if (at + name.size() == doc.size()) return true;
    const char next = doc[at + name.size()];
    return next == '>' || next == '/' || next == ' ' || next == '\t' || next == '\r' || next == '\n';
}

std::string withArticle(std::string_view name) {
    const bool vowel = !name.empty() && std::string_view("aeiou").find(name.front()) != std::string_view::npos;
    return std::string(vowel ? "an <" : "a <") + std::string(name) + ">";
}

// The form of a property list as the library reads it, told from libxml2's events. The first fault
// ends the parse, said with its line.
class FormCheck : public XMLParserDelegate {
public:
    // Lines before the document libxml2 was given (blanks the library passes over).
    explicit FormCheck(std::size_t linesBefore) : linesBefore_(linesBefore) {}

    std::string fault;

    void didStartElement(XMLParser& parser, std::string_view name, std::string_view, std::string_view,
                         const Dictionary&) override {
        const Kind kind = kindOf(name);
        if (kind == Kind::None)
            return stop(parser, parser.lineNumber(), "<" + std::string(name) + "> is no element of a property list");
        if (!open_.empty()) {
            Open& parent = open_.back();
            if (parent.kind == Kind::Text)
                return stop(parser, parser.lineNumber(),
                            withArticle(name) + " inside " + withArticle(parent.name) + ", which holds only text");
            // A key may stand for its value (it reads as text), but nothing else for a key.
            if (parent.kind == Kind::Dictionary) {
                if (!parent.keyRead && name != "key")
                    return stop(parser, parser.lineNumber(), withArticle(name) + " in a <dict> where a <key> should be");
                parent.keyRead = !parent.keyRead;
            }
            ++parent.children;
        }
        open_.push_back({kind, std::string(name)});
    }

    void didEndElement(XMLParser& parser, std::string_view, std::string_view, std::string_view) override {
        if (open_.empty()) return;
        const Open closed = std::move(open_.back());
        open_.pop_back();
        if (closed.kind == Kind::PropertyList && closed.children == 0)
            stop(parser, parser.lineNumber(), "<plist> holds no value");
    }

    void foundCharacters(XMLParser& parser, std::string_view text) override {
        if (open_.empty() || open_.back().kind == Kind::Text) return;
        const std::size_t first = text.find_first_not_of(" \t\r\n");
        if (first == std::string_view::npos) return;
        // The parser stands at the end of the text (its line breaks as "\n" whatever they were).
        const auto after = static_cast<std::size_t>(std::count(text.begin() + first, text.end(), '\n'));
        const std::size_t line = static_cast<std::size_t>(std::max(parser.lineNumber(), 1));
        stop(parser, line > after ? static_cast<int>(line - after) : 1,
             "text in " + withArticle(open_.back().name) + " between its elements");
    }

    // Where libxml2 stopped, on the document's lines.
    std::size_t line(long long lineInParse) const {
        return static_cast<std::size_t>(std::max(lineInParse, 1LL)) + linesBefore_;
    }

private:
    enum class Kind { None, PropertyList, Dictionary, Array, Text };
    struct Open {
        Kind kind;
        std::string name;
        std::size_t children = 0;
        bool keyRead = false; // a dictionary's key, its value yet to come
    };

    static Kind kindOf(std::string_view name) {
        if (name == "plist") return Kind::PropertyList;
        if (name == "dict") return Kind::Dictionary;
        if (name == "array") return Kind::Array;
        for (std::string_view text : {"key", "string", "integer", "real", "true", "false", "date", "data"})
            if (name == text) return Kind::Text;
        return Kind::None;
    }

    void stop(XMLParser& parser, int lineInParse, std::string what) {
        fault = "line " + std::to_string(line(lineInParse)) + ": " + std::move(what);
        parser.abortParsing();
    }

    std::size_t linesBefore_;
    std::vector<Open> open_;
};

// The first reference in a key's or a string's text to an entity other than XML's own five, or "":
// the library expands no other (libxml2 would expand one the document declares, its copies too).
std::string entityReference(std::string_view doc) {
    bool inText = false; // in the text of a <key> or a <string>
    for (std::size_t i = 0; i < doc.size(); ++i) {
        if (doc[i] == '<') {
            const std::size_t end = markupEnd(doc, i);
            // Comments, CDATA sections, instructions and declarations leave the text where it is.
            if (i + 1 < doc.size() && doc[i + 1] != '!' && doc[i + 1] != '?')
                inText = (tagNamed(doc, i + 1, "key") || tagNamed(doc, i + 1, "string")) &&
                         !doc.substr(i, end - i).ends_with("/>");
            i = end - 1;
            continue;
        }
        if (doc[i] != '&' || !inText) continue;
        constexpr std::size_t kLongestName = 64;
        const std::size_t semicolon = doc.substr(i, kLongestName + 2).find(';');
        if (semicolon == std::string_view::npos) continue;
        const std::string_view name = doc.substr(i + 1, semicolon - 1);
        if (name.empty() || name.front() == '#' || name == "lt" || name == "gt" || name == "amp" || name == "quot" ||
            name == "apos" || name.find_first_of(" \t\r\n<&") != std::string_view::npos)
            continue;
        return "line " + std::to_string(lineAt(doc, i)) + ": the entity reference &" + std::string(name) +
               "; (a property list expands none but &lt; &gt; &amp; &quot; &apos; and character references)";
    }
    return "";
}

// The library's XML reader replaces each reference in a text (&amp;, &#38;) by moving the rest of
// the text down, so a text of n bytes and k references costs it k·n bytes moved: a megabyte of
// "&amp;" took it five seconds, and what the app writes (a text of many '&') took minutes to read
// back. The references counted since an element opened, times the bytes since then, are summed at
// each closing tag: 2^30 is some 50 ms of the library's, for a text of a megabyte and a thousand
// references or one of 100 KB and ten thousand.
constexpr std::uint64_t kReferenceWork = std::uint64_t{1} << 30;
// It looks each key up among those of its dictionary before it, in a table past a few hundred
// that it makes slower as it grows: a few microseconds a key up to some 30,000 keys, then ever
// more (64,000 keys took it half a second, 256,000 six seconds).
constexpr std::uint64_t kMaximumKeys = 32768;

} // namespace

std::size_t lineAt(std::string_view text, std::size_t offset) {
    offset = std::min(offset, text.size());
    std::size_t line = 1;
    for (std::size_t i = 0; i < offset; ++i)
        if (text[i] == '\n' || (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n'))) ++line;
    return line;
}

namespace {

bool isUTF16Mark(std::string_view text, bool littleEndian) {
    return text.size() >= 2 && text.substr(0, 2) == (littleEndian ? std::string_view("\xFF\xFE", 2)
                                                                   : std::string_view("\xFE\xFF", 2));
}

// A character a list may start with (ASCII, not NUL): what the other bytes of its unit, all NUL,
// stand beside.
bool startsAList(char c) { return c == '\t' || c == '\n' || c == '\r' || (c >= ' ' && c <= '~'); }

// The encoding an XML declaration at the start of the text names, or "".
std::string declaredEncoding(std::string_view text) {
    const std::size_t start = text.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos || !text.substr(start).starts_with("<?xml")) return "";
    const std::size_t end = text.find("?>", start);
    const std::string_view declaration = text.substr(start, end == std::string_view::npos ? 0 : end - start);
    const std::size_t name = declaration.find("encoding");
    if (name == std::string_view::npos) return "";
    std::size_t at = declaration.find_first_not_of(" \t\r\n", name + 8);
    if (at == std::string_view::npos || declaration[at] != '=') return "";
    at = declaration.find_first_not_of(" \t\r\n", at + 1);
    if (at == std::string_view::npos || (declaration[at] != '"' && declaration[at] != '\'')) return "";
    const std::size_t close = declaration.find(declaration[at], at + 1);
    if (close == std::string_view::npos) return "";
    return std::string(declaration.substr(at + 1, close - at - 1));
}

} // namespace

bool hasUTF16Mark(std::string_view text) {
    return (isUTF16Mark(text, true) && !text.starts_with(std::string_view("\xFF\xFE\0\0", 4))) ||
           isUTF16Mark(text, false);
}

std::string otherEncoding(std::string_view text) {
    using namespace std::string_view_literals;
    if (text.starts_with("\xFF\xFE\0\0"sv)) return "UTF-32 (little-endian, with a byte-order mark)";
    if (text.starts_with("\0\0\xFE\xFF"sv)) return "UTF-32 (big-endian, with a byte-order mark)";
    if (isUTF16Mark(text, true)) return "UTF-16 (little-endian, with a byte-order mark)";
    if (isUTF16Mark(text, false)) return "UTF-16 (big-endian, with a byte-order mark)";
    // Without a mark, the first character says it: one byte of ASCII beside NULs.
    const auto nul = [&](std::size_t i) { return i >= text.size() || text[i] == '\0'; };
    if (!text.empty() && startsAList(text[0]) && nul(1)) {
        if (text.size() >= 4 && nul(2) && nul(3)) return "UTF-32 (little-endian, without a byte-order mark)";
        if (text.size() >= 2 && (text.size() < 4 || !nul(2))) return "UTF-16 (little-endian, without a byte-order mark)";
    }
    if (text.size() >= 4 && nul(0) && nul(1) && nul(2) && startsAList(text[3]))
        return "UTF-32 (big-endian, without a byte-order mark)";
    if (text.size() >= 2 && nul(0) && startsAList(text[1])) return "UTF-16 (big-endian, without a byte-order mark)";
    const std::string declared = declaredEncoding(text);
    if (declared.empty() || std::all_of(text.begin(), text.end(), [](char c) { return (c & 0x80) == 0; })) return "";
    std::string lower = declared;
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (lower == "utf-8" || lower == "utf8") return "";
    return declared + " (as its XML declaration says)";
}

std::string notUTF8(std::string_view text) {
    if (isValidUTF8(text)) return "";
    // A character of UTF-8 never spans a line break (an ASCII byte): the first line that is not
    // UTF-8 holds the first byte that is not.
    std::size_t from = 0, line = 1;
    while (from < text.size()) {
        std::size_t end = text.find_first_of("\r\n", from);
        if (end == std::string_view::npos) end = text.size();
        if (!isValidUTF8(text.substr(from, end - from))) break;
        if (end < text.size() && text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ++end;
        from = end + 1;
        ++line;
    }
    return "line " + std::to_string(line) +
           ": it holds bytes that are not UTF-8 (it is written in another encoding, or damaged), and property lists "
           "are read in UTF-8";
}

std::string writtenInAnotherEncoding(const std::string& encoding) {
    return "it is written in " + encoding + ", and property lists are read in UTF-8";
}

std::string whyRefused(const std::uint8_t* p, std::size_t n) {
    const std::string_view doc(reinterpret_cast<const char*>(p), n);
    if (std::string reference = entityReference(doc); !reference.empty()) return reference;
    // The library passes over blanks before the document, which libxml2 refuses ahead of a declaration.
    std::size_t start = 0;
    if (doc.starts_with("\xEF\xBB\xBF")) start = 3;
    const std::size_t blanks = doc.find_first_not_of(" \t\r\n", start);
    if (blanks != std::string_view::npos && blanks > start && doc.substr(blanks).starts_with("<?xml")) start = blanks;
    auto check = std::make_shared<FormCheck>(lineAt(doc, start) - 1);
    XMLParser parser(p + start, n - start);
    parser.setDelegate(check);
    parser.parse();
    if (!check->fault.empty()) return check->fault;
    // Deeper than libxml2 reads says nothing of what the library refused.
    if (const auto& error = parser.parserError();
        error && !error->localizedDescription().starts_with("Excessive depth in document"))
        return "line " + std::to_string(check->line(error->userInfo[kXMLParserErrorLineKey].integerValue())) + ": " +
               error->localizedDescription();
    return "malformed XML property list";
}

std::string structureProblem(const std::uint8_t* p, std::size_t n, decoded::Budget& budget, std::uint64_t& treeBytes,
                             int maximumDepth) {
    if (!budget.spend(n)) return budget.why();
    treeBytes += n;
    const std::string_view doc(reinterpret_cast<const char*>(p), n);
    int depth = 0;
    // Where the markup the library reads last ends: a '<' before it is inside that markup.
    std::size_t markupEnds = 0;
    // The text since the last element opened: its references, and where it began; the keys of the
    // dictionary open at each depth. Said once the rest is found well (what it holds is said first).
    std::uint64_t references = 0, referenceWork = 0, mostKeys = 0;
    std::size_t spanFrom = 0;
    std::vector<std::uint64_t> keysAt(static_cast<std::size_t>(std::max(maximumDepth, 0)) + 2, 0);
    // At a closing tag, or the end: the references since the last closing tag, times the bytes
    // since the last element opened (a text the library reads whole may run through comments).
    const auto charge = [&](std::size_t at) {
        referenceWork = std::min(referenceWork + references * (at - spanFrom), kReferenceWork + 1);
        references = 0;
    };
    for (std::size_t i = 0; i + 1 < n; ++i) {
        if (p[i] != '<') continue;
        const bool read = i >= markupEnds;
        bool closing = p[i + 1] == '/';
        if (read) {
            references += static_cast<std::uint64_t>(std::count(doc.begin() + static_cast<std::ptrdiff_t>(markupEnds),
                                                                 doc.begin() + static_cast<std::ptrdiff_t>(i), '&'));
            markupEnds = markupEnd(doc, i);
            if (closing) charge(i);
            if (!closing && p[i + 1] != '!' && p[i + 1] != '?') {
                spanFrom = markupEnds;
                references = 0;
            }
        }
        std::size_t name = i + 1 + (closing ? 1 : 0);
        auto startsWith = [&](const char* word) {
            std::size_t len = std::strlen(word);
            if (name + len > n || std::memcmp(p + name, word, len) != 0) return false;
            if (name + len == n) return true;
            std::uint8_t next = p[name + len];
            return next == '>' || next == '/' || next == ' ' || next == '\t' || next == '\r' || next == '\n';
        };
        const bool dictionary = startsWith("dict"), array = startsWith("array"), key = startsWith("key");
        const bool content = key || startsWith("string") || startsWith("data");
        const bool scalar = startsWith("integer") || startsWith("real") || startsWith("true") || startsWith("false") ||
                            startsWith("date");
        const bool container = dictionary || array;
        if (!container && !content && !scalar) continue;
        if (closing) {
            if (read && container && depth > 1) --depth;
            continue;
        }
        // An empty element (<array/>) opens nothing; one inside other markup counts as not empty.
        const bool empty = read && markupEnds - i >= 3 && doc[markupEnds - 1] == '>' && doc[markupEnds - 2] == '/';
        const std::uint64_t cost = dictionary ? decoded::kValue + decoded::kDictionary
                                   : array    ? decoded::kValue + decoded::kArray
                                   : key      ? decoded::kKey
                                              : decoded::kValue;
        std::uint64_t held = tree::kNode;
        if (container && !empty) held += tree::kChildren;
        if (key) held += tree::kKeyEntry;
        if (content) held += tree::kContent;
        treeBytes += held;
        if (!budget.spend(cost + held)) return budget.why();
        if (read && container && !empty && ++depth > maximumDepth) return "nested too deeply";
        if (read && container && !empty) keysAt[static_cast<std::size_t>(depth)] = 0;
        if (read && key) mostKeys = std::max(mostKeys, ++keysAt[static_cast<std::size_t>(std::max(depth, 0))]);
        // The library keeps its first value open, closed or empty or not a container: the values
        // after it go in it.
        if (read) depth = std::max(depth, 1);
    }
    charge(n);
    if (referenceWork > kReferenceWork)
        return "its texts hold more references (&amp; and the like) than can be read in time for their length";
    if (mostKeys > kMaximumKeys)
        return "a dictionary in it holds more than " + std::to_string(kMaximumKeys) + " keys, more than can be read in time";
    return "";
}

std::vector<plist_t> childrenOf(plist_t node) {
    std::vector<plist_t> children;
    if (plist_get_node_type(node) == PLIST_ARRAY) {
        const std::uint32_t size = plist_array_get_size(node);
        children.reserve(size);
        for (std::uint32_t i = 0; i < size; ++i) children.push_back(plist_array_get_item(node, i));
    } else if (plist_get_node_type(node) == PLIST_DICT) {
        children.reserve(plist_dict_get_size(node));
        plist_dict_iter it = nullptr;
        plist_dict_new_iter(node, &it);
        while (it) {
            plist_t item = nullptr;
            plist_dict_next_item(node, it, nullptr, &item);
            if (!item) break;
            children.push_back(item);
        }
        std::free(it);
    }
    return children;
}

void freeTree(void* root) {
    if (!root) return;
    // A child whose subtree is this tall is freed at once, by the library, from its parent: what
    // stays above it is then no taller than this either.
    constexpr int kTallest = PropertyList::kMaximumDepth;
    struct Level {
        plist_t node;
        std::vector<plist_t> children;
        std::size_t next = 0;   // the child walked next
        std::uint32_t cut = 0;  // children freed so far
        int height = 0;         // of what stays of the node's subtree
    };
    std::vector<Level> path;
    path.push_back({root, childrenOf(root)});
    while (true) {
        Level& level = path.back();
        if (level.next < level.children.size()) {
            plist_t child = level.children[level.next];
            path.push_back({child, childrenOf(child)});
            continue;
        }
        const plist_t node = level.node;
        const int height = level.height;
        path.pop_back();
        if (path.empty()) {
            plist_free(node);
            return;
        }
        Level& parent = path.back();
        const std::size_t index = parent.next++;
        if (height < kTallest) {
            parent.height = std::max(parent.height, height + 1);
            continue;
        }
        if (plist_get_node_type(parent.node) == PLIST_ARRAY) {
            plist_array_remove_item(parent.node, static_cast<std::uint32_t>(index - parent.cut));
        } else {
            char* key = nullptr;
            plist_dict_get_item_key(node, &key);
            if (key) plist_dict_remove_item(parent.node, key);
            std::free(key);
        }
        ++parent.cut;
    }
}

} // namespace quillan::foundation::xmllist
