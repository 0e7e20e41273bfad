#include "platform/ui/web/Document.h"

#include <libxml/HTMLparser.h>
#include <libxml/encoding.h>
#include <libxml/tree.h>

#include <algorithm>
#include <array>

namespace quillan::ui::web {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

std::string lowercase(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Elements written without an end tag and never given children by the parser.
bool isVoidElement(std::string_view name) {
    static constexpr std::array<std::string_view, 14> kVoid = {"area", "base", "br", "col", "embed", "hr", "img",
                                                               "input", "link", "meta", "param", "source", "track",
                                                               "wbr"};
    return std::find(kVoid.begin(), kVoid.end(), name) != kVoid.end();
}

// Elements whose text is written as it stands.
bool isRawTextElement(std::string_view name) {
    return name == "script" || name == "style" || name == "xmp" || name == "iframe" || name == "noembed" ||
           name == "noframes" || name == "plaintext";
}

void appendEscaped(std::string& out, std::string_view text, bool attribute) {
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<':
            if (attribute) out += c;
            else out += "&lt;";
            break;
        case '>':
            if (attribute) out += c;
            else out += "&gt;";
            break;
        case '"':
            if (attribute) out += "&quot;";
            else out += c;
            break;
        default: out += c;
        }
    }
}

// Appends text to `out` with runs of blanks collapsed into one space (none at the start).
struct CollapsingWriter {
    std::string& out;
    bool pendingBlank = false;
    void add(std::string_view text) {
        for (char c : text) {
            if (isBlank(c)) {
                pendingBlank = !out.empty();
                continue;
            }
            if (pendingBlank) out += ' ';
            pendingBlank = false;
            out += c;
        }
    }
    void blank() { pendingBlank = !out.empty(); }
};

// Whether an inline style says "display: none".
bool styleHides(std::string_view style) {
    std::string s = lowercase(style);
    s.erase(std::remove_if(s.begin(), s.end(), isBlank), s.end());
    for (std::size_t at = s.find("display:none"); at != std::string::npos; at = s.find("display:none", at + 1))
        if (at == 0 || s[at - 1] == ';') return true;
    return false;
}

// Elements whose content is never shown as text.
bool isUnseenElement(std::string_view name) {
    return name == "script" || name == "style" || name == "template" || name == "noscript" || name == "head" ||
           name == "title";
}

// Elements that start a line of their own: the text either side is kept apart.
bool isBlockElement(std::string_view name) {
    static constexpr std::array<std::string_view, 24> kBlock = {
        "address", "article", "aside", "blockquote", "br", "dd", "div", "dl", "dt", "fieldset", "figure", "footer",
        "form", "h1", "h2", "h3", "h4", "h5", "h6", "header", "hr", "li", "p", "tr"};
    return std::find(kBlock.begin(), kBlock.end(), name) != kBlock.end() || name == "ul" || name == "ol" ||
           name == "table" || name == "section" || name == "nav" || name == "pre" || name == "td" || name == "th";
}

std::string xmlText(const xmlChar* text) { return text ? std::string(reinterpret_cast<const char*>(text)) : ""; }

} // namespace

const std::string* Node::attribute(std::string_view attributeName) const {
    for (const auto& [n, v] : attributes)
        if (n == attributeName) return &v;
    return nullptr;
}

Document::Document(Budget budget, Refund refund) : budget_(std::move(budget)), refund_(std::move(refund)) {}

Document::~Document() = default;

bool Document::charge(Node* node, std::size_t bytes) {
    if (budget_ && !budget_(bytes)) return false;
    node->charged += bytes;
    return true;
}

Node* Document::make(NodeType type, std::string_view name, std::string_view data) {
    const std::size_t bytes = sizeof(Node) + name.size() + data.size();
    if (budget_ && !budget_(bytes)) return nullptr;
    auto node = std::make_unique<Node>();
    node->type = type;
    node->name = name;
    node->data = data;
    node->charged = bytes;
    Node* raw = node.get();
    if (!freeSlots_.empty()) {
        raw->index = freeSlots_.back();
        freeSlots_.pop_back();
        nodes_[raw->index] = std::move(node);
    } else {
        raw->index = static_cast<std::uint32_t>(nodes_.size());
        nodes_.push_back(std::move(node));
    }
    return raw;
}

Node* Document::node(std::uint32_t index) const { return index < nodes_.size() ? nodes_[index].get() : nullptr; }

std::size_t Document::liveNodeCount() const { return nodes_.size() - freeSlots_.size(); }

Node* Document::createElement(std::string_view tagName) { return make(NodeType::Element, lowercase(tagName), {}); }

Node* Document::createTextNode(std::string_view text) { return make(NodeType::Text, {}, text); }

Node* Document::documentElement() const {
    for (Node* n = root_->first; n; n = n->next)
        if (n->isElement()) return n;
    return nullptr;
}

Node* Document::head() const {
    if (Node* html = documentElement())
        for (Node* n = html->first; n; n = n->next)
            if (n->isElement("head")) return n;
    return nullptr;
}

Node* Document::body() const {
    if (Node* html = documentElement())
        for (Node* n = html->first; n; n = n->next)
            if (n->isElement("body") || n->isElement("frameset")) return n;
    return nullptr;
}

bool Document::contains(const Node* ancestor, const Node* node) {
    for (const Node* n = node; n; n = n->parent)
        if (n == ancestor) return true;
    return false;
}

void Document::detach(Node* child) {
    Node* parent = child->parent;
    if (!parent) return;
    (child->prev ? child->prev->next : parent->first) = child->next;
    (child->next ? child->next->prev : parent->last) = child->prev;
    child->parent = child->prev = child->next = nullptr;
}

bool Document::appendChild(Node* parent, Node* child) {
    if (!parent || !child || child == root_) return false;
    if (parent->type != NodeType::Element && parent->type != NodeType::Document) return false;
    // Only a node with children can hold the parent (the walk up is skipped for the usual leaf).
    if (child == parent || (child->first && contains(child, parent))) return false;
    detach(child);
    child->parent = parent;
    child->prev = parent->last;
    (parent->last ? parent->last->next : parent->first) = child;
    parent->last = child;
    return true;
}

bool Document::removeChild(Node* parent, Node* child) {
    if (!parent || !child || child->parent != parent) return false;
    detach(child);
    release(child);
    return true;
}

void Document::release(Node* node) {
    if (node->pinned) return;
    bool pinned = false;
    forEachDescendant(node, [&](Node* n) { pinned = pinned || n->pinned; });
    if (pinned) return;
    std::vector<Node*> doomed{node};
    forEachDescendant(node, [&](Node* n) { doomed.push_back(n); });
    std::size_t bytes = 0;
    for (Node* n : doomed) {
        bytes += n->charged;
        const std::uint32_t index = n->index;
        nodes_[index].reset();
        freeSlots_.push_back(index);
    }
    if (refund_) refund_(bytes);
}

bool Document::setAttribute(Node* element, std::string_view name, std::string_view value) {
    if (!element || !element->isElement()) return false;
    const std::string key = lowercase(name);
    for (auto& [n, v] : element->attributes)
        if (n == key) {
            if (value.size() > v.size() && !charge(element, value.size() - v.size())) return false;
            v = value;
            return true;
        }
    if (!charge(element, sizeof(std::pair<std::string, std::string>) + key.size() + value.size())) return false;
    element->attributes.emplace_back(key, std::string(value));
    return true;
}

void Document::removeAttribute(Node* element, std::string_view name) {
    if (!element) return;
    const std::string key = lowercase(name);
    auto& a = element->attributes;
    a.erase(std::remove_if(a.begin(), a.end(), [&](const auto& p) { return p.first == key; }), a.end());
}

Node* Document::elementById(std::string_view id) const {
    Node* found = nullptr;
    if (id.empty()) return nullptr;
    forEachDescendant(root_, [&](Node* n) {
        if (found || !n->isElement()) return;
        if (const std::string* value = n->attribute("id"); value && *value == id) found = n;
    });
    return found;
}

std::vector<Node*> Document::elementsByTagName(const Node* within, std::string_view tagName) const {
    std::vector<Node*> found;
    const std::string name = lowercase(tagName);
    forEachDescendant(within, [&](Node* n) {
        if (n->isElement() && (name == "*" || n->name == name)) found.push_back(n);
    });
    return found;
}

std::vector<Node*> Document::childNodes(const Node* node) {
    std::vector<Node*> children;
    for (Node* n = node ? node->first : nullptr; n; n = n->next) children.push_back(n);
    return children;
}

std::string Document::textContent(const Node* node) const {
    if (!node) return "";
    if (node->type == NodeType::Text || node->type == NodeType::Comment) return node->data;
    std::string text;
    forEachDescendant(node, [&](Node* n) {
        if (n->type == NodeType::Text) text += n->data;
    });
    return text;
}

bool Document::setTextContent(Node* node, std::string_view text) {
    if (!node || node->type == NodeType::Document || node->type == NodeType::DocumentType) return false;
    if (node->type == NodeType::Text || node->type == NodeType::Comment) {
        if (text.size() > node->data.size() && !charge(node, text.size() - node->data.size())) return false;
        node->data = text;
        return true;
    }
    Node* replacement = nullptr;
    if (!text.empty() && !(replacement = createTextNode(text))) return false;
    while (Node* child = node->first) removeChild(node, child);
    if (replacement) appendChild(node, replacement);
    return true;
}

std::string Document::innerHTML(const Node* node) const {
    std::string out;
    if (!node) return out;
    auto open = [&](const Node* n) {
        switch (n->type) {
        case NodeType::Element:
            out += '<';
            out += n->name;
            for (const auto& [name, value] : n->attributes) {
                out += ' ';
                out += name;
                out += "=\"";
                appendEscaped(out, value, true);
                out += '"';
            }
            out += '>';
            break;
        case NodeType::Text:
            if (n->parent && n->parent->isElement() && isRawTextElement(n->parent->name)) out += n->data;
            else appendEscaped(out, n->data, false);
            break;
        case NodeType::Comment:
            out += "<!--";
            out += n->data;
            out += "-->";
            break;
        case NodeType::DocumentType:
            out += "<!DOCTYPE " + n->name + ">";
            break;
        case NodeType::Document: break;
        }
    };
    auto close = [&](const Node* n) {
        if (n->isElement() && !isVoidElement(n->name)) out += "</" + n->name + ">";
    };
    // Document order with an end for each element once its children are written.
    const Node* n = node->first;
    while (n) {
        open(n);
        if (n->first) {
            n = n->first;
            continue;
        }
        close(n);
        while (n != node && !n->next) {
            n = n->parent;
            if (n != node) close(n);
        }
        n = n != node ? n->next : nullptr;
    }
    return out;
}

bool Document::setInnerHTML(Node* node, std::string_view html) {
    if (!node || node->type != NodeType::Element) return false;
    Node* holder = createElement("body");
    if (!holder) return false;
    const bool parsed = appendParsed(holder, html, false, "UTF-8");
    if (parsed) {
        while (Node* child = node->first) removeChild(node, child);
        while (Node* child = holder->first) appendChild(node, child);
    }
    release(holder);
    return parsed;
}

std::string Document::title() const {
    Node* element = nullptr;
    forEachDescendant(root_, [&](Node* n) {
        if (!element && n->isElement("title")) element = n;
    });
    std::string out;
    CollapsingWriter writer{out};
    writer.add(textContent(element));
    return out;
}

bool Document::setTitle(std::string_view title) {
    Node* element = nullptr;
    forEachDescendant(root_, [&](Node* n) {
        if (!element && n->isElement("title")) element = n;
    });
    if (!element) {
        Node* where = head();
        if (!where || !(element = createElement("title"))) return false;
        appendChild(where, element);
    }
    return setTextContent(element, title);
}

std::string Document::visibleText(std::size_t limit, const std::function<bool(const Node&)>& hidden) const {
    std::string out;
    Node* top = body();
    if (!top) return out;
    CollapsingWriter writer{out};
    auto unseen = [&](const Node& n) {
        if (!n.isElement()) return false;
        if (isUnseenElement(n.name) || n.attribute("hidden")) return true;
        if (const std::string* style = n.attribute("style"); style && styleHides(*style)) return true;
        return hidden && hidden(n);
    };
    const Node* n = top->first;
    while (n && out.size() <= limit) {
        bool descend = false;
        if (n->type == NodeType::Text) writer.add(n->data);
        else if (n->isElement() && !unseen(*n)) {
            if (isBlockElement(n->name)) writer.blank();
            descend = n->first != nullptr;
        }
        if (descend) {
            n = n->first;
            continue;
        }
        while (n && n != top && !n->next) {
            n = n->parent;
            if (n && n->isElement() && isBlockElement(n->name)) writer.blank();
        }
        n = (n && n != top) ? n->next : nullptr;
    }
    if (out.size() > limit) {
        std::size_t cut = limit;
        while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
        out.resize(cut);
        while (!out.empty() && out.back() == ' ') out.pop_back();
        out += "\u2026";
    }
    return out;
}

bool Document::ensureSkeleton() {
    Node* html = documentElement();
    if (!html) {
        if (!(html = createElement("html"))) return false;
        // Whatever the parser left at the top (text, comments) goes into the new element.
        std::vector<Node*> loose;
        for (Node* n = root_->first; n; n = n->next)
            if (n->type != NodeType::DocumentType) loose.push_back(n);
        appendChild(root_, html);
        for (Node* n : loose) appendChild(html, n);
    }
    if (!head()) {
        Node* h = createElement("head");
        if (!h) return false;
        // The head goes first.
        Node* first = html->first;
        appendChild(html, h);
        if (first && first != h) {
            detach(h);
            h->parent = html;
            h->next = first;
            first->prev = h;
            html->first = h;
        }
    }
    if (!body()) {
        Node* b = createElement("body");
        if (!b) return false;
        // Loose content after the head belongs in the body.
        std::vector<Node*> loose;
        for (Node* n = head()->next; n; n = n->next) loose.push_back(n);
        appendChild(html, b);
        for (Node* n : loose) appendChild(b, n);
    }
    return true;
}

bool Document::appendParsed(Node* parent, std::string_view html, bool wholeDocument, const std::string& encoding) {
    std::string fragment;
    if (!wholeDocument) {
        // A fragment is read as the content of a page's body.
        fragment.reserve(html.size() + 64);
        fragment = "<!DOCTYPE html><html><head></head><body>";
        fragment += html;
        fragment += "</body></html>";
        html = fragment;
    }
    if (html.empty()) return true;
    const int options = HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET |
                        HTML_PARSE_NODEFDTD;
    // An encoding the parser does not know is no hint at all.
    const char* hint = nullptr;
    if (!encoding.empty())
        if (xmlCharEncodingHandlerPtr handler = xmlFindCharEncodingHandler(encoding.c_str())) {
            hint = encoding.c_str();
            xmlCharEncCloseFunc(handler);
        }
    htmlDocPtr doc = htmlReadMemory(html.data(), static_cast<int>(std::min<std::size_t>(html.size(), INT32_MAX)),
                                    nullptr, hint, options);
    if (!doc) return true; // nothing the parser could read: no content
    struct DocHolder {
        htmlDocPtr doc;
        ~DocHolder() { xmlFreeDoc(doc); }
    } holder{doc};

    xmlNode* start = reinterpret_cast<xmlNode*>(doc);
    if (!wholeDocument) {
        // The body's children only.
        xmlNode* body = nullptr;
        for (xmlNode* h = doc->children; h && !body; h = h->next)
            if (h->type == XML_ELEMENT_NODE)
                for (xmlNode* c = h->children; c && !body; c = c->next)
                    if (c->type == XML_ELEMENT_NODE && xmlStrcasecmp(c->name, BAD_CAST "body") == 0) body = c;
        if (!body) return true;
        start = body;
    }
    // Walks libxml2's tree beside ours, making a node of ours for each of its nodes.
    xmlNode* from = start->children;
    Node* into = parent;
    while (from) {
        Node* made = nullptr;
        switch (from->type) {
        case XML_ELEMENT_NODE: {
            made = createElement(xmlText(from->name));
            if (!made) return false;
            for (xmlAttr* a = from->properties; a; a = a->next) {
                xmlChar* value = xmlNodeGetContent(reinterpret_cast<xmlNode*>(a));
                const std::string text = xmlText(value);
                xmlFree(value);
                const std::string name = lowercase(xmlText(a->name));
                if (made->attribute(name)) continue;
                if (!setAttribute(made, name, text)) return false;
            }
            break;
        }
        case XML_TEXT_NODE:
        case XML_CDATA_SECTION_NODE:
            made = createTextNode(xmlText(from->content));
            if (!made) return false;
            break;
        case XML_COMMENT_NODE:
            made = make(NodeType::Comment, {}, xmlText(from->content));
            if (!made) return false;
            break;
        case XML_DTD_NODE:
            if (into == root_) {
                made = make(NodeType::DocumentType, xmlText(from->name), {});
                if (!made) return false;
            }
            break;
        default: break;
        }
        if (made) appendChild(into, made);
        // Down into an element's children, else on to the next node, climbing as needed.
        if (made && made->isElement() && from->children) {
            from = from->children;
            into = made;
            continue;
        }
        while (from && from != start && !from->next) {
            from = from->parent;
            into = into->parent ? into->parent : into;
        }
        from = (from && from != start) ? from->next : nullptr;
    }
    return true;
}

std::unique_ptr<Document> Document::parse(std::string_view bytes, const std::string& encoding, Budget budget,
                                          Refund refund) {
    std::unique_ptr<Document> document(new Document(std::move(budget), std::move(refund)));
    document->root_ = document->make(NodeType::Document, "#document", {});
    if (!document->root_) return nullptr;
    document->root_->pinned = true;
    // Content the budget cut short is kept as far as it went.
    (void)document->appendParsed(document->root_, bytes, true, encoding);
    if (!document->ensureSkeleton()) return nullptr;
    return document;
}

} // namespace quillan::ui::web
