#include "src/formats/HTMLSanitizer.h"

#include "platform/foundation/Text.h"

#include <libxml/HTMLparser.h>
#include <libxml/tree.h>

#include <climits>
#include <cstring>
#include <memory>

namespace quillan::formats {

namespace {

constexpr int kParseOptions =
    HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET | HTML_PARSE_COMPACT;

struct DocumentFree {
    void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
using Document = std::unique_ptr<xmlDoc, DocumentFree>;

Document readHTML(std::string_view html) {
    if (html.size() > static_cast<std::size_t>(INT_MAX)) return nullptr;
    return Document(htmlReadMemory(html.data(), static_cast<int>(html.size()), nullptr, "UTF-8", kParseOptions));
}

bool named(const xmlNode* node, const char* name) {
    return node->name && foundation::asciiEqualsIgnoringCase(reinterpret_cast<const char*>(node->name), name);
}

bool isOneOf(const xmlNode* node, std::initializer_list<const char*> names) {
    for (const char* name : names)
        if (named(node, name)) return true;
    return false;
}

// Elements whose content is not text a reader sees.
bool isSilent(const xmlNode* node) { return isOneOf(node, {"script", "style", "head", "noscript", "template"}); }

// Elements that start and end a line of their own.
bool isBlock(const xmlNode* node) {
    return isOneOf(node, {"p",       "div",     "br",      "li",     "ul",      "ol",    "dl",    "dt",
                          "dd",      "h1",      "h2",      "h3",     "h4",      "h5",    "h6",    "table",
                          "tr",      "pre",     "hr",      "section", "article", "header", "footer", "blockquote",
                          "figure",  "figcaption", "form", "address", "aside",  "nav",   "main"});
}

// Collects text into lines, collapsing white space inside each.
class Lines {
public:
    void text(const char* s) {
        for (; *s; ++s) {
            const char c = *s;
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
                pendingBlank_ = !current_.empty();
            } else {
                if (pendingBlank_) current_ += ' ';
                pendingBlank_ = false;
                current_ += c;
            }
        }
    }
    void lineBreak() {
        if (!current_.empty()) {
            if (!out_.empty()) out_ += '\n';
            out_ += current_;
        }
        current_.clear();
        pendingBlank_ = false;
    }
    std::string finish() {
        lineBreak();
        return std::move(out_);
    }

private:
    std::string out_, current_;
    bool pendingBlank_ = false;
};

} // namespace

std::string plainTextFromHTML(std::string_view html) {
    Document doc = readHTML(html);
    if (!doc) return {};
    Lines lines;
    // Walked without recursion: the depth of hostile markup is not this function's stack.
    const xmlNode* node = xmlDocGetRootElement(doc.get());
    const xmlNode* const root = node;
    while (node) {
        bool descend = false;
        if (node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE) {
            if (node->content) lines.text(reinterpret_cast<const char*>(node->content));
        } else if (node->type == XML_ELEMENT_NODE && !isSilent(node)) {
            if (isBlock(node)) lines.lineBreak();
            descend = node->children != nullptr;
        }
        if (descend) {
            node = node->children;
            continue;
        }
        // Up until a sibling is found, closing blocks on the way.
        while (node && node != root && !node->next) {
            node = node->parent;
            if (node && node->type == XML_ELEMENT_NODE && isBlock(node)) lines.lineBreak();
        }
        if (!node || node == root) break;
        node = node->next;
    }
    return lines.finish();
}

} // namespace quillan::formats
