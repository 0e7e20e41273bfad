#pragma once
// Main thread only.
// The document of a web page: the tree libxml2's HTML parser builds from the page's bytes, kept
// as nodes of our own so that scripts can change it. Nodes live in the document's arena and are
// addressed by index; a subtree taken out of the tree is freed at once unless something outside
// (a script's reference, see Node::pinned) may still reach it, else with the document. Every
// walk over the tree is iterative: a script may build a tree of any depth.
//
// What the nodes take counts against a budget the document is given (the page's memory cap): each
// node its own size, its place in the arena and its texts, each attribute its size and texts. An
// operation that would pass it does nothing and answers false (or nullptr). The HTML parser builds
// no tree of its own: its events become our nodes as it reads, so a page's markup costs the
// document's memory alone, and a parse stops as soon as the budget refuses or the document's
// interrupt (asked every few dozen nodes, and at every element of many attributes) says its time is
// up. Markup the parser would take far longer than its length to read (see MarkupShape) is refused
// before the parser reads it: what comes before the refused part is read.
//
// The strings the document builds from its tree for a caller (its text, its markup) are asked of
// the caller's Grow as they grow, and the interrupt as they go: a read of a large tree ends within
// the caller's memory and time.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillan::ui::web {

enum class NodeType { Element = 1, Text = 3, Comment = 8, Document = 9, DocumentType = 10 };

struct Node {
    NodeType type = NodeType::Element;
    std::uint32_t index = 0;
    std::string name; // an element's tag name in lower case; a document type's name
    std::string data; // a text's or comment's characters
    std::vector<std::pair<std::string, std::string>> attributes; // names in lower case, in order
    Node* parent = nullptr;
    Node* first = nullptr;
    Node* last = nullptr;
    Node* prev = nullptr;
    Node* next = nullptr;
    // Something outside the tree (a script's object) refers to the node: it is never freed before
    // its document.
    bool pinned = false;
    // A select whose script chose a value none of its options has: no option is selected.
    bool noSelection = false;
    // What the node has taken of its document's budget.
    std::size_t charged = 0;

    bool isElement() const { return type == NodeType::Element; }
    bool isElement(std::string_view tag) const { return type == NodeType::Element && name == tag; }
    const std::string* attribute(std::string_view attributeName) const;
};

class Document {
public:
    // Asked before the document takes `bytes` more; false refuses them.
    using Budget = std::function<bool(std::size_t bytes)>;
    // Handed back what a freed subtree had taken.
    using Refund = std::function<void(std::size_t bytes)>;
    // Asked now and then during long work (a parse, a read of the tree): true ends it, and the work
    // fails.
    using Interrupt = std::function<bool()>;
    // Asked before a string built for a caller holds `bytes` more; false ends the build.
    using Grow = std::function<bool(std::size_t bytes)>;

    // The document of `bytes` (in `encoding` when given, else as the bytes or their <meta> say,
    // else UTF-8), read with `interrupt` asked as it goes. Always a document: it has an html
    // element with a head and a body, whatever the bytes held. nullptr only when the budget
    // refuses even that.
    static std::unique_ptr<Document> parse(std::string_view bytes, const std::string& encoding, Budget budget,
                                           Refund refund = {}, Interrupt interrupt = {});
    void setInterrupt(Interrupt interrupt) { interrupt_ = std::move(interrupt); }
    ~Document();
    Document(const Document&) = delete;
    Document& operator=(const Document&) = delete;

    Node* root() const { return root_; }
    Node* documentElement() const;
    Node* head() const;
    Node* body() const;
    // The node of an index, nullptr when there is none (or it was freed).
    Node* node(std::uint32_t index) const;

    Node* createElement(std::string_view tagName);
    Node* createTextNode(std::string_view text);

    // False when the change is not allowed: a parent that cannot hold children, or a child that
    // holds the parent. A child that has a parent leaves it first.
    bool appendChild(Node* parent, Node* child);
    // False when `child` is not a child of `parent`.
    bool removeChild(Node* parent, Node* child);
    // False only when the budget refuses.
    bool setAttribute(Node* element, std::string_view name, std::string_view value);
    void removeAttribute(Node* element, std::string_view name);

    // The first element in the tree (from the document down, in document order) with this id.
    Node* elementById(std::string_view id) const;
    // The elements under `within` with this tag name ("*": all), in document order.
    std::vector<Node*> elementsByTagName(const Node* within, std::string_view tagName) const;
    static std::vector<Node*> childNodes(const Node* node);
    // Whether `ancestor` is `node` or holds it.
    static bool contains(const Node* ancestor, const Node* node);

    // How the last parse (of the page, or of markup set) ended.
    enum class ParseEnd {
        Read,
        // The budget refused or the interrupt said so: what was read is kept.
        CutShort,
        // Its markup was refused for its shape (refusal() says why): what came before is kept.
        Refused,
    };
    ParseEnd parseEnd() const { return parseEnd_; }
    // Why the last parse refused its markup, as a log line ends ("" when it did not).
    const std::string& refusal() const { return refusal_; }

    // The characters of every text under the node (of a text or comment: its own). nullopt when
    // `grow` refused or the interrupt ended it.
    std::optional<std::string> textContent(const Node* node, const Grow& grow) const;
    std::string textContent(const Node* node) const { return textContent(node, {}).value_or(""); }
    bool setTextContent(Node* node, std::string_view text);
    // The node's children written as HTML.
    std::optional<std::string> innerHTML(const Node* node, const Grow& grow) const;
    std::string innerHTML(const Node* node) const { return innerHTML(node, {}).value_or(""); }
    // The children replaced by those `html` describes (parsed as the body of a page would be).
    // False, with the children as they were, when the budget or the interrupt ended the parse or
    // the markup was refused.
    bool setInnerHTML(Node* node, std::string_view html);

    // What the node shows as text (a script's innerText): the visible text under it with blanks
    // collapsed within a line, a line break for each <br> and around each block, what is unseen (as
    // for visibleText) left out; a node that is itself unseen gives its textContent.
    std::optional<std::string> innerText(const Node* node, const std::function<bool(const Node&)>& hidden,
                                         const Grow& grow) const;
    std::string innerText(const Node* node, const std::function<bool(const Node&)>& hidden = {}) const {
        return innerText(node, hidden, {}).value_or("");
    }
    // The children replaced by the text, each line break a <br>.
    bool setInnerText(Node* node, std::string_view text);

    // The first <title>'s text with blanks collapsed, "" when there is none.
    std::optional<std::string> title(const Grow& grow) const;
    std::string title() const { return title({}).value_or(""); }
    bool setTitle(std::string_view title);
    // What a reader sees of the body: its text, blanks collapsed, without scripts, styles and
    // elements `hidden` says are hidden (and those with the hidden attribute or an inline
    // "display: none"); cut at about `limit` bytes (at a character's end) with "…" after.
    std::string visibleText(std::size_t limit, const std::function<bool(const Node&)>& hidden = {}) const;

    // Node counts, for tests: those alive in the arena.
    std::size_t liveNodeCount() const;

    // Every node under `within` in document order (not `within` itself).
    template <class Visit>
    static void forEachDescendant(const Node* within, Visit visit);

private:
    struct Builder;
    Document(Budget budget, Refund refund);
    Node* make(NodeType type, std::string_view name, std::string_view data);
    void detach(Node* child);
    // `child` (without a parent) becomes the first child of `parent`.
    void insertFirst(Node* parent, Node* child);
    // Frees the detached subtree of `node` unless a node of it is pinned.
    void release(Node* node);
    bool ensureSkeleton();
    // The nodes of a fragment parsed as a body's content, appended to `parent`.
    bool appendParsed(Node* parent, std::string_view html, bool wholeDocument, const std::string& encoding);
    bool charge(Node* node, std::size_t bytes);

    Budget budget_;
    Refund refund_;
    Interrupt interrupt_;
    ParseEnd parseEnd_ = ParseEnd::Read;
    std::string refusal_;
    std::vector<std::unique_ptr<Node>> nodes_;
    std::vector<std::uint32_t> freeSlots_;
    Node* root_ = nullptr;
};

template <class Visit>
void Document::forEachDescendant(const Node* within, Visit visit) {
    const Node* n = within ? within->first : nullptr;
    while (n) {
        visit(const_cast<Node*>(n));
        if (n->first) {
            n = n->first;
            continue;
        }
        while (n && n != within && !n->next) n = n->parent;
        n = (n && n != within) ? n->next : nullptr;
    }
}

} // namespace quillan::ui::web
