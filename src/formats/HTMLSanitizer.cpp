#include "src/formats/HTMLSanitizer.h"

#include "platform/foundation/Log.h"
#include "platform/foundation/Text.h"
#include "platform/foundation/XMLParser.h"
#include "platform/ui/web/MarkupShape.h"

#include <libxml/HTMLparser.h>
#include <libxml/HTMLtree.h>
#include <libxml/tree.h>

#include <climits>
#include <cstring>
#include <memory>
#include <vector>

namespace quillan::formats {

namespace {

// The text is UTF-8 whatever a <meta> in it says: the scan below reads it so.
constexpr int kHTMLParseOptions = HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET |
                                  HTML_PARSE_COMPACT | HTML_PARSE_IGNORE_ENC;

struct DocumentFree {
    void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
using Document = std::unique_ptr<xmlDoc, DocumentFree>;

Document readHTML(std::string_view html) {
    if (html.size() > static_cast<std::size_t>(INT_MAX)) return nullptr;
    // Markup the parser would take longer than its length to read (a tag of many attributes costs
    // it their square, on this thread, with no clock to stop it) is read up to that part.
    if (const ui::web::MarkupShape shape = ui::web::MarkupShape::of(html, kMaximumMarkupAttributes); !shape.readable)
        html = html.substr(0, shape.offset);
    foundation::initXMLLibrary();
    return Document(htmlReadMemory(html.data(), static_cast<int>(html.size()), nullptr, "UTF-8", kHTMLParseOptions));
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

// Elements that run code, embed other documents or navigate the page: gone with their content.
bool isForbidden(const xmlNode* node) {
    return isOneOf(node, {"script", "style", "iframe", "frame", "frameset", "object", "embed", "applet", "form",
                          "base", "meta", "link"});
}

// Attributes whose value is an address the page may load or follow.
bool isAddressAttribute(const char* name) {
    for (const char* candidate : {"href", "src", "srcset", "action", "formaction", "background", "poster", "cite",
                                  "longdesc", "lowsrc", "dynsrc", "codebase", "data", "xlink:href", "ping", "usemap"})
        if (foundation::asciiEqualsIgnoringCase(name, candidate)) return true;
    return false;
}

// Whether an address runs code or carries a document of its own. Browsers skip blanks and
// control characters before and inside the scheme ("java\tscript:"), so the test does too.
bool isActiveAddress(const char* value) {
    std::string scheme;
    for (const char* c = value; *c && scheme.size() < 16; ++c) {
        const auto byte = static_cast<unsigned char>(*c);
        if (byte <= 0x20 || byte == 0x7f) continue;
        if (*c == ':') break;
        scheme += static_cast<char>(byte >= 'A' && byte <= 'Z' ? byte + ('a' - 'A') : byte);
    }
    return scheme == "javascript" || scheme == "vbscript" || scheme == "data";
}

bool isEventAttribute(const char* name) {
    return (name[0] == 'o' || name[0] == 'O') && (name[1] == 'n' || name[1] == 'N');
}

void sanitizeAttributes(xmlNode* node) {
    std::vector<xmlAttr*> doomed;
    for (xmlAttr* attr = node->properties; attr; attr = attr->next) {
        const char* name = reinterpret_cast<const char*>(attr->name);
        if (!name) continue;
        if (isEventAttribute(name)) {
            doomed.push_back(attr);
            continue;
        }
        if (!isAddressAttribute(name)) continue;
        xmlChar* value = xmlNodeListGetString(node->doc, attr->children, 1);
        if (value && isActiveAddress(reinterpret_cast<const char*>(value))) doomed.push_back(attr);
        xmlFree(value);
    }
    for (xmlAttr* attr : doomed) xmlRemoveProp(attr);
}

bool isWrapper(const xmlNode* node) {
    return node->type == XML_ELEMENT_NODE && isOneOf(node, {"html", "head", "body"});
}

// Writes the nodes, leaving out the document wrappers a fragment may bring along (their content
// is written in their place). Wrappers nest no deeper than the parser's depth limit.
void writeUnwrapped(xmlOutputBuffer* out, xmlDoc* doc, xmlNode* first) {
    for (xmlNode* node = first; node; node = node->next) {
        if (isWrapper(node)) writeUnwrapped(out, doc, node->children);
        else htmlNodeDumpFormatOutput(out, doc, node, "UTF-8", 0);
    }
}

} // namespace

std::string_view entryMarkupHead(std::string_view html) {
    if (html.size() <= kMaximumEntryMarkup) return html;
    std::size_t end = kMaximumEntryMarkup;
    while (end > 0 && (static_cast<unsigned char>(html[end]) & 0xC0) == 0x80) --end;
    const std::size_t open = html.rfind('<', end - (end > 0 ? 1 : 0));
    if (open != std::string_view::npos && html.find('>', open) >= end) end = open;
    return html.substr(0, end);
}

std::string sanitizedHTML(std::string_view html) {
    if (html.empty()) return {};
    const std::string_view whole = html;
    html = entryMarkupHead(html);
    // Read as the content of a body, so text at the top is not wrapped in a paragraph and
    // elements that belong in a head stay where they are (and are judged there).
    std::string document;
    document.reserve(html.size() + 12);
    document.append("<html><body>").append(html);
    Document doc = readHTML(document);
    if (!doc) return {};
    xmlNode* root = xmlDocGetRootElement(doc.get());
    if (!root) return {};

    // Walked without recursion; what goes is unlinked once the walk is over.
    std::vector<xmlNode*> doomed;
    xmlNode* node = root->children;
    while (node) {
        bool descend = false;
        if (node->type == XML_ELEMENT_NODE) {
            if (isForbidden(node)) {
                doomed.push_back(node);
            } else {
                sanitizeAttributes(node);
                descend = node->children != nullptr;
            }
        } else if (node->type == XML_COMMENT_NODE || node->type == XML_PI_NODE) {
            doomed.push_back(node);
        }
        if (descend) {
            node = node->children;
            continue;
        }
        while (node && node != root && !node->next) node = node->parent;
        if (!node || node == root) break;
        node = node->next;
    }
    for (xmlNode* gone : doomed) {
        xmlUnlinkNode(gone);
        xmlFreeNode(gone);
    }

    xmlCharEncodingHandler* utf8 = xmlFindCharEncodingHandler("UTF-8");
    xmlBuffer* buffer = xmlBufferCreate();
    if (!buffer) return {};
    xmlOutputBuffer* out = xmlOutputBufferCreateBuffer(buffer, utf8);
    if (!out) {
        xmlBufferFree(buffer);
        return {};
    }
    writeUnwrapped(out, doc.get(), root->children);
    xmlOutputBufferClose(out);
    std::string result(reinterpret_cast<const char*>(xmlBufferContent(buffer)),
                       static_cast<std::size_t>(xmlBufferLength(buffer)));
    xmlBufferFree(buffer);
    if (html.size() < whole.size())
        result += foundation::stringWithFormat("<p>[The rest of this entry, %zu KiB more, is too long to show here.]</p>",
                                               (whole.size() - html.size() + 1023) / 1024);
    return result;
}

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
