#include "platform/ui/web/Document.h"

#include "platform/foundation/Text.h"
#include "platform/foundation/XMLParser.h"
#include "platform/ui/web/HTMLText.h"
#include "platform/ui/web/MarkupShape.h"

#include <libxml/HTMLparser.h>
#include <libxml/encoding.h>
#include <libxml/parserInternals.h>
#include <libxml/tree.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <unordered_set>

namespace quillan::ui::web {

namespace {

// What a node costs besides its own size and texts: its allocation's header and its slot in the
// arena.
constexpr std::size_t kNodeOverhead = 32;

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

// A string built from the tree for a caller: before its buffer grows, what it will hold is asked of
// `grow` (false ends the build), and the interrupt is asked then and every so often between nodes
// (true ends it).
class Growing {
public:
    Growing(const Document::Grow& grow, const Document::Interrupt& interrupt) : grow_(grow), interrupt_(interrupt) {}

    bool ok() const { return ok_; }
    void add(std::string_view text) {
        if (room(text.size())) out_.append(text);
    }
    void add(char c) {
        if (room(1)) out_ += c;
    }
    // Between nodes.
    bool step() {
        if (ok_ && (++steps_ & 1023) == 0 && interrupt_ && interrupt_()) ok_ = false;
        return ok_;
    }
    std::string& text() { return out_; }
    std::optional<std::string> result() {
        if (!ok_) return std::nullopt;
        return std::move(out_);
    }

private:
    bool room(std::size_t more) {
        if (!ok_) return false;
        const std::size_t need = out_.size() + more;
        if (need <= out_.capacity()) return true;
        const std::size_t next = std::max({need, 2 * out_.capacity(), std::size_t{64}});
        if ((grow_ && !grow_(next - charged_)) || (interrupt_ && interrupt_())) {
            ok_ = false;
            return false;
        }
        charged_ = next;
        out_.reserve(next);
        return true;
    }

    const Document::Grow& grow_;
    const Document::Interrupt& interrupt_;
    std::string out_;
    std::size_t charged_ = 0;
    unsigned steps_ = 0;
    bool ok_ = true;
};

void appendEscaped(Growing& out, std::string_view text, bool attribute) {
    std::size_t from = 0;
    for (std::size_t k = 0; k < text.size() && out.ok(); ++k) {
        const char* entity = nullptr;
        switch (text[k]) {
        case '&': entity = "&amp;"; break;
        case '<': entity = attribute ? nullptr : "&lt;"; break;
        case '>': entity = attribute ? nullptr : "&gt;"; break;
        case '"': entity = attribute ? "&quot;" : nullptr; break;
        default: break;
        }
        if (!entity) continue;
        out.add(text.substr(from, k - from));
        out.add(entity);
        from = k + 1;
    }
    out.add(text.substr(std::min(from, text.size())));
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
    std::string s = foundation::asciiLowercase(style);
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

std::string_view asView(const xmlChar* text) {
    return text ? std::string_view(reinterpret_cast<const char*>(text)) : std::string_view();
}

// An element's name as the parser's tree gives it: a prefix before a colon is dropped.
std::string elementName(xmlParserCtxtPtr ctxt, const xmlChar* name) {
    const std::string_view text = asView(name);
    if (text.find(':') == std::string_view::npos) return foundation::asciiLowercase(text);
    xmlChar* prefix = nullptr;
    xmlChar* local = xmlSplitQName(ctxt, name, &prefix);
    std::string out = foundation::asciiLowercase(local ? asView(local) : text);
    xmlFree(local);
    xmlFree(prefix);
    return out;
}

// Attributes that, written bare, hold their own name (as the parser's tree gives them).
bool isBooleanAttribute(std::string_view name) {
    static constexpr std::array<std::string_view, 13> kBoolean = {
        "checked", "compact", "declare", "defer", "disabled", "ismap", "multiple",
        "nohref", "noresize", "noshade", "nowrap", "readonly", "selected"};
    return std::find(kBoolean.begin(), kBoolean.end(), name) != kBoolean.end();
}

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
    const std::size_t bytes = sizeof(Node) + kNodeOverhead + name.size() + data.size();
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

Node* Document::createElement(std::string_view tagName) {
    return make(NodeType::Element, foundation::asciiLowercase(tagName), {});
}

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

void Document::insertFirst(Node* parent, Node* child) {
    child->parent = parent;
    child->prev = nullptr;
    child->next = parent->first;
    (parent->first ? parent->first->prev : parent->last) = child;
    parent->first = child;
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
    const std::string key = foundation::asciiLowercase(name);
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
    const std::string key = foundation::asciiLowercase(name);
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
    const std::string name = foundation::asciiLowercase(tagName);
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

std::optional<std::string> Document::textContent(const Node* node, const Grow& grow) const {
    Growing text(grow, interrupt_);
    if (!node) return text.result();
    if (node->type == NodeType::Text || node->type == NodeType::Comment) {
        text.add(node->data);
        return text.result();
    }
    forEachDescendant(node, [&](Node* n) {
        if (text.step() && n->type == NodeType::Text) text.add(n->data);
    });
    return text.result();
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

std::optional<std::string> Document::innerHTML(const Node* node, const Grow& grow) const {
    Growing out(grow, interrupt_);
    if (!node) return out.result();
    auto open = [&](const Node* n) {
        switch (n->type) {
        case NodeType::Element:
            out.add('<');
            out.add(n->name);
            for (const auto& [name, value] : n->attributes) {
                out.add(' ');
                out.add(name);
                out.add("=\"");
                appendEscaped(out, value, true);
                out.add('"');
            }
            out.add('>');
            break;
        case NodeType::Text:
            if (n->parent && n->parent->isElement() && isRawTextElement(n->parent->name)) out.add(n->data);
            else appendEscaped(out, n->data, false);
            break;
        case NodeType::Comment:
            out.add("<!--");
            out.add(n->data);
            out.add("-->");
            break;
        case NodeType::DocumentType:
            out.add("<!DOCTYPE ");
            out.add(n->name);
            out.add('>');
            break;
        case NodeType::Document: break;
        }
    };
    auto close = [&](const Node* n) {
        if (!n->isElement() || isVoidElement(n->name)) return;
        out.add("</");
        out.add(n->name);
        out.add('>');
    };
    // Document order with an end for each element once its children are written.
    const Node* n = node->first;
    while (n && out.step()) {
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
    return out.result();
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

std::optional<std::string> Document::title(const Grow& grow) const {
    Node* element = nullptr;
    forEachDescendant(root_, [&](Node* n) {
        if (!element && n->isElement("title")) element = n;
    });
    auto text = textContent(element, grow);
    if (!text) return std::nullopt;
    // Blanks collapsed in place: the text only shrinks.
    std::size_t kept = 0;
    bool pendingBlank = false;
    for (char c : *text) {
        if (isBlank(c)) {
            pendingBlank = kept > 0;
            continue;
        }
        if (pendingBlank) (*text)[kept++] = ' ';
        pendingBlank = false;
        (*text)[kept++] = c;
    }
    text->resize(kept);
    return text;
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

namespace {

// An element a reader never sees: a script, a style, one hidden by its attribute or its inline
// style, or one `hidden` says is hidden.
bool isUnseen(const Node& n, const std::function<bool(const Node&)>& hidden) {
    if (!n.isElement()) return false;
    if (isUnseenElement(n.name) || n.attribute("hidden")) return true;
    if (const std::string* style = n.attribute("style"); style && styleHides(*style)) return true;
    return hidden && hidden(n);
}

} // namespace

std::optional<std::string> Document::innerText(const Node* top, const std::function<bool(const Node&)>& hidden,
                                                const Grow& grow) const {
    if (!top) return std::string();
    if (top->type != NodeType::Element && top->type != NodeType::Document) return textContent(top, grow);
    if (isUnseen(*top, hidden)) return textContent(top, grow);
    Growing out(grow, interrupt_);
    const std::string& written = out.text();
    bool blank = false;  // a blank waits to be written before the next character
    bool breaks = false; // a block's edge waits to end the line
    auto add = [&](std::string_view text) {
        for (char c : text) {
            if (isBlank(c)) {
                blank = !written.empty() && written.back() != '\n';
                continue;
            }
            if (breaks && !written.empty() && written.back() != '\n') out.add('\n');
            else if (blank) out.add(' ');
            breaks = blank = false;
            out.add(c);
            if (!out.ok()) return;
        }
    };
    const Node* n = top->first;
    while (n && out.step()) {
        bool descend = false;
        if (n->type == NodeType::Text) {
            add(n->data);
        } else if (n->isElement() && !isUnseen(*n, hidden)) {
            if (n->name == "br") {
                out.add('\n');
                breaks = blank = false;
            } else if (isBlockElement(n->name)) {
                breaks = true;
            }
            descend = n->first != nullptr;
        }
        if (descend) {
            n = n->first;
            continue;
        }
        while (n && n != top && !n->next) {
            n = n->parent;
            if (n && n != top && n->isElement() && isBlockElement(n->name)) breaks = true;
        }
        n = (n && n != top) ? n->next : nullptr;
    }
    return out.result();
}

bool Document::setInnerText(Node* node, std::string_view text) {
    if (!node || node->type != NodeType::Element) return false;
    Node* holder = createElement("body");
    if (!holder) return false;
    bool made = true;
    std::size_t at = 0;
    while (made && at <= text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(at, end - at);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!line.empty()) {
            Node* piece = createTextNode(line);
            made = piece && appendChild(holder, piece);
        }
        if (made && end < text.size()) {
            Node* br = createElement("br");
            made = br && appendChild(holder, br);
        }
        at = end + 1;
    }
    if (made) {
        while (Node* child = node->first) removeChild(node, child);
        while (Node* child = holder->first) appendChild(node, child);
    }
    release(holder);
    return made;
}

std::string Document::visibleText(std::size_t limit, const std::function<bool(const Node&)>& hidden) const {
    std::string out;
    Node* top = body();
    if (!top) return out;
    CollapsingWriter writer{out};
    auto unseen = [&](const Node& n) { return isUnseen(n, hidden); };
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
        insertFirst(html, h);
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

// Builds nodes of ours straight from the parser's events: libxml2 makes no tree of its own, and
// each node is placed where libxml2's own tree builder would put it (the text outside any element
// dropped, a second element at the top put inside the first when that is an element, no element
// deeper than the parser's depth limit), so a page reads as it always has.
struct Document::Builder {
    Builder(Document& document, Node* into) : doc(document), top(into) {}

    Document& doc;
    Node* top;
    htmlParserCtxtPtr ctxt = nullptr;
    std::vector<Node*> open; // the elements open, innermost last
    bool topHasChildren = false;
    bool topFirstIsElement = false;
    // A node the tree does not keep (an instruction) came last: the next text starts a node of its own.
    bool textBroken = false;
    bool failed = false;
    std::size_t steps = 0;
    std::size_t nextCheck = 64;
    // The bytes were scanned as they stand, with no encoding given: a <meta> that has the parser
    // read the rest in an encoding that does not write ASCII as ASCII ends the reading, and the
    // markup is read again from its start in that encoding (`switchedTo`).
    bool watchesSwitch = false;
    std::string switchedTo;

    static Builder& of(void* context) { return *static_cast<Builder*>(context); }

    // False once the work must end: the budget refused, or the interrupt said so (asked every so
    // often as the parse goes: every few dozen events, or at once after an element of many
    // attributes, `weight` steps of work).
    bool go(std::size_t weight = 1) {
        if (failed) return false;
        steps += weight;
        if (steps < nextCheck) return true;
        nextCheck = steps + 64;
        if (doc.interrupt_ && doc.interrupt_()) return fail();
        return true;
    }
    bool fail() {
        failed = true;
        xmlStopParser(ctxt);
        return false;
    }
    Node* parent() const { return open.empty() ? nullptr : open.back(); }
    void addAtTop(Node* made) {
        if (!topHasChildren) {
            topHasChildren = true;
            topFirstIsElement = made->isElement();
        }
        doc.appendChild(top, made);
    }

    static void startElement(void* context, const xmlChar* name, const xmlChar** attributes) {
        Builder& b = of(context);
        std::size_t count = 0;
        for (const xmlChar** a = attributes; a && a[0]; a += 2) ++count;
        if (!b.go(1 + count)) return;
        // As deep as the parser's own limit, and no deeper: the rest of the page is not read.
        if (b.open.size() > static_cast<std::size_t>(xmlParserMaxDepth)) {
            xmlStopParser(b.ctxt);
            return;
        }
        if (b.watchesSwitch && name && (name[0] | 0x20) == 'm' &&
            xmlStrcasecmp(name, reinterpret_cast<const xmlChar*>("meta")) == 0 && b.switched())
            return;
        Node* made = b.doc.make(NodeType::Element, elementName(b.ctxt, name), {});
        if (!made) {
            b.fail();
            return;
        }
        // The first of each name is kept; duplicates are found through a set once there are many.
        made->attributes.reserve(count);
        constexpr std::size_t kFewAttributes = 16;
        std::optional<std::unordered_set<std::string_view>> names;
        if (count > kFewAttributes) names.emplace(count);
        for (const xmlChar** a = attributes; a && a[0]; a += 2) {
            std::string attributeName = foundation::asciiLowercase(asView(a[0]));
            const bool duplicate = names ? names->contains(attributeName) : made->attribute(attributeName) != nullptr;
            if (duplicate) continue;
            // A boolean attribute written bare has its own name as its value.
            const std::string_view value =
                a[1] ? asView(a[1]) : isBooleanAttribute(attributeName) ? std::string_view(attributeName) : std::string_view();
            if (!b.doc.charge(made, sizeof(std::pair<std::string, std::string>) + attributeName.size() + value.size())) {
                b.doc.release(made);
                b.fail();
                return;
            }
            std::string ownValue(value);
            made->attributes.emplace_back(std::move(attributeName), std::move(ownValue));
            // The vector holds its room from the start: the names' views stay good.
            if (names) names->insert(made->attributes.back().first);
        }
        if (Node* into = b.parent()) {
            b.doc.appendChild(into, made);
        } else if (b.topHasChildren && b.topFirstIsElement) {
            b.doc.appendChild(b.top->first, made);
        } else {
            b.addAtTop(made);
        }
        b.open.push_back(made);
        b.textBroken = false;
    }

    static void endElement(void* context, const xmlChar*) {
        Builder& b = of(context);
        if (!b.go()) return;
        if (!b.open.empty()) b.open.pop_back();
    }

    static void characters(void* context, const xmlChar* text, int length) {
        Builder& b = of(context);
        if (!b.go() || length <= 0) return;
        Node* into = b.parent();
        if (!into) return; // text outside every element is not kept
        const std::string_view chars(reinterpret_cast<const char*>(text), static_cast<std::size_t>(length));
        Node* last = into->last;
        if (last && last->type == NodeType::Text && !b.textBroken) {
            if (!b.doc.charge(last, chars.size())) {
                b.fail();
                return;
            }
            last->data.append(chars);
            return;
        }
        Node* made = b.doc.make(NodeType::Text, {}, chars);
        if (!made) {
            b.fail();
            return;
        }
        b.doc.appendChild(into, made);
        b.textBroken = false;
    }

    static void comment(void* context, const xmlChar* text) {
        Builder& b = of(context);
        if (!b.go()) return;
        Node* made = b.doc.make(NodeType::Comment, {}, asView(text));
        if (!made) {
            b.fail();
            return;
        }
        if (Node* into = b.parent()) b.doc.appendChild(into, made);
        else b.addAtTop(made);
        b.textBroken = false;
    }

    static void instruction(void* context, const xmlChar*, const xmlChar*) {
        Builder& b = of(context);
        if (!b.go()) return;
        if (!b.parent() && !b.topHasChildren) {
            b.topHasChildren = true;
            b.topFirstIsElement = false;
        }
        b.textBroken = true;
    }

    // The first document type is kept, first at the top; a later one is not.
    static void documentType(void* context, const xmlChar* name, const xmlChar*, const xmlChar*) {
        Builder& b = of(context);
        if (!b.go()) return;
        for (Node* n = b.top->first; n; n = n->next)
            if (n->type == NodeType::DocumentType) return;
        Node* made = b.doc.make(NodeType::DocumentType, asView(name), {});
        if (!made) {
            b.fail();
            return;
        }
        b.doc.insertFirst(b.top, made);
        b.topHasChildren = true;
        b.topFirstIsElement = false;
    }

    static void ignore(void*, const xmlChar*, int) {}

    // The markup as the parser asks for it: a few kilobytes at a time, the clock asked before each.
    // Some markup costs the parser far more than its length and calls none of the events above
    // (start tags it discards, each of up to a thousand attributes compared pairwise; end tags of
    // names not open, each checked against every open element): what it reads is what it has
    // worked through, so no shape of markup runs past the clock by more than one slice.
    struct Slices {
        static constexpr std::size_t kSlice = 4096;
        Builder& builder;
        std::string_view rest;

        static int read(void* context, char* buffer, int length) {
            auto& slices = *static_cast<Slices*>(context);
            Builder& b = slices.builder;
            if (b.failed) return -1;
            if (slices.rest.empty() || length <= 0) return 0;
            // The parser is in the middle of growing its input: it cannot be stopped here (a stop
            // frees the input it is growing), but the input ends, and so does every event after.
            if (b.doc.interrupt_ && b.doc.interrupt_()) {
                b.failed = true;
                return -1;
            }
            const std::size_t n = std::min({slices.rest.size(), static_cast<std::size_t>(length), kSlice});
            std::memcpy(buffer, slices.rest.data(), n);
            slices.rest.remove_prefix(n);
            return static_cast<int>(n);
        }
    };

    // Whether the parser now reads in an encoding the scan did not read the bytes in (a <meta> it
    // has just read named one): the reading ends here, to begin again in it.
    bool switched() {
        const xmlParserInputPtr input = ctxt->input;
        if (!input || !input->buf || !input->buf->encoder || !input->buf->encoder->name) return false;
        if (MarkupShape::asciiStructured(input->buf->encoder->name)) return false;
        switchedTo = input->buf->encoder->name;
        xmlStopParser(ctxt);
        return true;
    }

    // `bytes` decoded into UTF-8 by `decoder` (the parser's own, which this closes), as far as they
    // decode, with what the work holds taken from the budget while it lasts; nullopt when the budget
    // refuses it.
    std::optional<std::string> decoded(std::string_view bytes, xmlCharEncodingHandlerPtr decoder) {
        const std::size_t held = 4 * bytes.size() + 64;
        if (doc.budget_ && !doc.budget_(held)) {
            xmlCharEncCloseFunc(decoder);
            return std::nullopt;
        }
        struct Given {
            Document& doc;
            std::size_t bytes;
            ~Given() {
                if (doc.refund_) doc.refund_(bytes);
            }
        } given{doc, held};
        auto decoding = foundation::decodedByLibxml(bytes, decoder);
        if (!decoding) return std::nullopt;
        return std::move(decoding->text);
    }

    // Parses `html` into `top`; false when the budget refused or the interrupt stopped it (what
    // was built stays). Markup refused for its shape is read up to the refused part (the
    // document's refusal says why).
    bool run(std::string_view html, const std::string& encoding) {
        if (html.empty()) return true;
        foundation::initXMLLibrary();
        // The scan reads the bytes as they stand when the parser will read ASCII in them as ASCII
        // (the encoding given, else that of the mark they begin with, else UTF-8 or Latin-1, which
        // a <meta> may change); otherwise what the parser's decoder makes of them.
        xmlCharEncodingHandlerPtr decoder = nullptr;
        bool undecodable = false;
        if (!encoding.empty()) {
            if (xmlCharEncodingHandlerPtr given = xmlFindCharEncodingHandler(encoding.c_str())) {
                if (given->name && MarkupShape::asciiStructured(given->name)) xmlCharEncCloseFunc(given);
                else decoder = given;
            }
        }
        if (!decoder && encoding.empty()) {
            const xmlCharEncoding marked =
                html.size() >= 4 ? xmlDetectCharEncoding(reinterpret_cast<const unsigned char*>(html.data()), 4)
                                 : XML_CHAR_ENCODING_NONE;
            if (marked != XML_CHAR_ENCODING_NONE && marked != XML_CHAR_ENCODING_UTF8) {
                decoder = xmlGetCharEncodingHandler(marked);
                undecodable = !decoder;
            } else {
                watchesSwitch = true;
            }
        }
        MarkupShape shape;
        if (undecodable) {
            shape.readable = false;
            shape.why = "its markup is in an encoding the page engine does not read";
            html = {};
        } else if (!decoder) {
            shape = MarkupShape::of(html);
            if (!shape.readable) html = html.substr(0, shape.offset);
        } else {
            const auto text = decoded(html, decoder);
            if (!text) return !(failed = true);
            shape = MarkupShape::of(*text);
            if (!shape.readable) html = {};
        }
        if (!shape.readable) {
            doc.parseEnd_ = ParseEnd::Refused;
            doc.refusal_ = shape.why;
        }
        if (html.empty()) return true;
        // Set up as the parser's own reading of a file is, with our events in place of its tree's,
        // and the markup handed over a slice at a time (`Slices`).
        Slices slices{*this, html.substr(0, std::min<std::size_t>(html.size(), INT32_MAX))};
        ctxt = xmlCreateIOParserCtxt(nullptr, nullptr, Slices::read, nullptr, &slices, XML_CHAR_ENCODING_NONE);
        if (!ctxt) return false;
        struct Holder {
            htmlParserCtxtPtr ctxt;
            ~Holder() {
                if (ctxt->myDoc) xmlFreeDoc(ctxt->myDoc);
                ctxt->myDoc = nullptr;
                xmlFreeParserCtxt(ctxt);
            }
        } holder{ctxt};
        xmlSAXHandler sax{};
        sax.internalSubset = documentType;
        sax.startElement = startElement;
        sax.endElement = endElement;
        sax.characters = characters;
        sax.cdataBlock = characters;
        sax.ignorableWhitespace = ignore;
        sax.comment = comment;
        sax.processingInstruction = instruction;
        sax.initialized = 1;
        *ctxt->sax = sax;
        ctxt->userData = this;
        htmlCtxtUseOptions(ctxt, HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET |
                                     HTML_PARSE_NODEFDTD);
        ctxt->html = 1;
        // An encoding the parser does not know is no hint at all.
        if (!encoding.empty())
            if (xmlCharEncodingHandlerPtr handler = xmlFindCharEncodingHandler(encoding.c_str())) {
                xmlSwitchToEncoding(ctxt, handler);
                if (ctxt->input->encoding) xmlFree(const_cast<xmlChar*>(ctxt->input->encoding));
                ctxt->input->encoding = xmlStrdup(reinterpret_cast<const xmlChar*>(encoding.c_str()));
            }
        htmlParseDocument(ctxt);
        return !failed;
    }
};

bool Document::appendParsed(Node* parent, std::string_view html, bool wholeDocument, const std::string& encoding) {
    parseEnd_ = ParseEnd::Read;
    refusal_.clear();
    auto ended = [this](bool built) {
        if (!built && parseEnd_ == ParseEnd::Read) parseEnd_ = ParseEnd::CutShort;
        return built;
    };
    if (wholeDocument) {
        Builder builder{*this, parent};
        const bool built = builder.run(html, encoding);
        if (builder.switchedTo.empty() || !built) return ended(built);
        // Its <meta> named an encoding that does not write ASCII as ASCII: the page is read again
        // from its start in it.
        while (Node* child = parent->first) removeChild(parent, child);
        Builder again{*this, parent};
        return ended(again.run(html, builder.switchedTo));
    }
    // A fragment is read as the content of a page's body.
    std::string fragment;
    fragment.reserve(html.size() + 64);
    fragment = "<!DOCTYPE html><html><head></head><body>";
    fragment += html;
    fragment += "</body></html>";
    Node* holder = make(NodeType::Document, "#fragment", {});
    if (!holder) return false;
    Builder builder{*this, holder};
    const bool built = ended(builder.run(fragment, encoding));
    // The body's children only.
    Node* body = nullptr;
    for (Node* h = holder->first; h && !body; h = h->next)
        if (h->isElement())
            for (Node* c = h->first; c && !body; c = c->next)
                if (c->isElement("body")) body = c;
    const bool read = built && parseEnd_ == ParseEnd::Read;
    if (read && body)
        while (Node* child = body->first) appendChild(parent, child);
    release(holder);
    return read;
}

std::unique_ptr<Document> Document::parse(std::string_view bytes, const std::string& encoding, Budget budget,
                                          Refund refund, Interrupt interrupt) {
    std::unique_ptr<Document> document(new Document(std::move(budget), std::move(refund)));
    document->interrupt_ = std::move(interrupt);
    document->root_ = document->make(NodeType::Document, "#document", {});
    if (!document->root_) return nullptr;
    document->root_->pinned = true;
    // Content the budget cut short is kept as far as it went.
    (void)document->appendParsed(document->root_, bytes, true, encoding);
    if (!document->ensureSkeleton()) return nullptr;
    return document;
}

} // namespace quillan::ui::web
