#include "src/formats/XMLNode.h"

#include "platform/foundation/FileManager.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/ProcessorBudget.h"
#include "platform/foundation/XMLParser.h"
#include "platform/foundation/XMLShape.h"
#include "src/formats/XMLBlockTree.h"
#include "src/formats/XMLReferences.h"

#include <libxml/encoding.h>
#include <libxml/entities.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/SAX2.h>
#include <libxml/tree.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <vector>

namespace quillan::formats {

using foundation::Data;
using foundation::Error;
using foundation::Exception;

namespace {

// Entity expansion while reading values is bounded so a hostile document (nested entities that
// multiply) cannot make one stringValue enormous; ordinary documents never come near.
constexpr int kMaxEntityDepth = 40;
constexpr std::size_t kMaxEntityExpansion = 4u << 20;

constexpr const char* kNoNodeReason = "XMLNode does not have attached libxml2 _node.";

[[noreturn]] void fail(const char* reason) {
    throw Exception(foundation::kInternalInconsistencyException, reason);
}

std::optional<std::string> text(const xmlChar* s) {
    if (!s) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(s));
}

const char* cstr(const xmlChar* s) { return reinterpret_cast<const char*>(s); }
const xmlChar* xstr(const std::string& s) { return reinterpret_cast<const xmlChar*>(s.c_str()); }

XMLNode* wrapperOf(const void* p) { return static_cast<XMLNode*>(const_cast<void*>(p)); }

// Only elements and attributes carry a namespace pointer at the same place in their structs.
bool hasNamespaceField(xmlNodePtr n) { return n->type == XML_ELEMENT_NODE || n->type == XML_ATTRIBUTE_NODE; }

// The children libxml2 links under a node. An entity reference's children pointer is the entity
// declaration (whose parent is the DTD), not a child of its own, so a reference has none here.
xmlNodePtr firstChild(xmlNodePtr n) {
    if (n->type == XML_ENTITY_REF_NODE || n->type == XML_NAMESPACE_DECL) return nullptr;
    return n->children;
}

struct Expansion {
    std::string out;
    bool any = false;
    std::size_t expanded = 0;
};

void expandList(xmlDocPtr doc, xmlNodePtr list, Expansion& e, int depth);

// One node's share of a value: text and CDATA as they are, an entity reference as the text of
// its entity's content (recursively), as libxml2's xmlNodeListGetString does with inLine set,
// within the bounds above; other kinds add nothing.
void expandNode(xmlDocPtr doc, xmlNodePtr n, Expansion& e, int depth) {
    const xmlChar* add = nullptr;
    if (n->type == XML_TEXT_NODE || n->type == XML_CDATA_SECTION_NODE) {
        add = n->content;
    } else if (n->type == XML_ENTITY_REF_NODE) {
        if (xmlEntityPtr ent = xmlGetDocEntity(doc, n->name)) {
            if (depth < kMaxEntityDepth && e.expanded < kMaxEntityExpansion) expandList(doc, ent->children, e, depth + 1);
            return;
        }
        add = n->content;
    }
    if (!add) return;
    e.any = true;
    std::size_t len = std::strlen(cstr(add));
    if (depth > 0) {
        len = std::min(len, kMaxEntityExpansion - std::min(e.expanded, kMaxEntityExpansion));
        e.expanded += len;
    }
    e.out.append(cstr(add), len);
}

void expandList(xmlDocPtr doc, xmlNodePtr list, Expansion& e, int depth) {
    for (xmlNodePtr n = list; n; n = n->next) expandNode(doc, n, e, depth);
}

std::optional<std::string> listText(xmlDocPtr doc, xmlNodePtr list) {
    // The usual value: one text or CDATA node, taken as it is.
    if (list && !list->next && (list->type == XML_TEXT_NODE || list->type == XML_CDATA_SECTION_NODE)) {
        if (!list->content) return std::nullopt;
        return std::string(cstr(list->content));
    }
    Expansion e;
    expandList(doc, list, e, 0);
    if (!e.any) return std::nullopt;
    return std::move(e.out);
}

std::optional<std::string> referenceText(xmlNodePtr ref) {
    Expansion e;
    expandNode(ref->doc, ref, e, 0);
    if (!e.any) return std::nullopt;
    return std::move(e.out);
}

bool isVoidName(const xmlChar* name) {
    static const char* const kVoid[] = {"br", "area", "link", "img", "param", "hr", "input", "col", "base", "meta"};
    if (!name) return false;
    for (const char* v : kVoid)
        if (std::strcmp(cstr(name), v) == 0) return true;
    return false;
}

void appendAttribute(std::string& out, xmlAttrPtr attr) {
    out += ' ';
    if (attr->name) out += cstr(attr->name);
    out += "=\"";
    if (auto value = listText(attr->doc, attr->children)) {
        for (char c : *value) {
            if (c == '"') out += "&quot;";
            else out += c;
        }
    }
    out += '"';
}

// HTML-friendly markup: element names without prefixes, no namespace declarations, text as is,
// nothing for CDATA, comments and kinds that have no markup form; an entity reference writes its
// expansion, like its value.
void serialise(xmlNodePtr n, std::string& out) {
    switch (n->type) {
    case XML_ELEMENT_NODE: {
        out += '<';
        if (n->name) out += cstr(n->name);
        for (xmlAttrPtr a = n->properties; a; a = a->next) appendAttribute(out, a);
        if (!n->children && isVoidName(n->name)) {
            out += "/>";
            return;
        }
        out += '>';
        for (xmlNodePtr c = n->children; c; c = c->next) serialise(c, out);
        out += "</";
        if (n->name) out += cstr(n->name);
        out += '>';
        return;
    }
    case XML_ATTRIBUTE_NODE:
        appendAttribute(out, reinterpret_cast<xmlAttrPtr>(n));
        return;
    case XML_TEXT_NODE:
        if (n->content) out += cstr(n->content);
        return;
    case XML_ENTITY_REF_NODE:
        if (auto value = referenceText(n)) out += *value;
        return;
    default:
        return;
    }
}

// Links a node under a parent (before `before`, or last) without libxml2's merging of adjacent
// text nodes, which would free a node a wrapper still holds.
void link(xmlNodePtr parent, xmlNodePtr child, xmlNodePtr before) {
    if (child->doc != parent->doc) xmlSetTreeDoc(child, parent->doc);
    child->parent = parent;
    if (before) {
        child->next = before;
        child->prev = before->prev;
        if (before->prev) before->prev->next = child;
        else parent->children = child;
        before->prev = child;
    } else {
        child->next = nullptr;
        child->prev = parent->last;
        if (parent->last) parent->last->next = child;
        else parent->children = child;
        parent->last = child;
    }
}

xmlNodePtr topOf(xmlNodePtr n) {
    while (n->parent) n = n->parent;
    return n;
}

// A namespace has a wrapper of its own holding a private copy of the libxml2 namespace: an xmlNs
// is not a node, and the ones XPath hands out are freed with the query's result.
class XMLNamespace final : public XMLNode {
public:
    XMLNamespace(Private p, const xmlChar* href, const xmlChar* prefix) : XMLNode(p, nullptr) {
        // Built by hand: xmlNewNs refuses the reserved "xml" prefix, which XPath does hand out.
        ns_ = static_cast<xmlNsPtr>(xmlMalloc(sizeof(xmlNs)));
        if (!ns_) fail("xmlNewNs failed");
        std::memset(ns_, 0, sizeof(xmlNs));
        ns_->type = XML_NAMESPACE_DECL;
        if (href) ns_->href = xmlStrdup(href);
        if (prefix) ns_->prefix = xmlStrdup(prefix);
    }
    ~XMLNamespace() override {
        if (ns_) xmlFreeNs(ns_);
    }
    int kind() const override { return XML_NAMESPACE_DECL; }
    std::optional<std::string> name() const override { return text(ns_->prefix); }
    std::optional<std::string> localName() const override { return text(ns_->prefix); }
    std::optional<std::string> prefix() const override { return std::nullopt; }
    std::optional<std::string> URI() const override { return std::nullopt; }
    std::optional<std::string> stringValue() const override { return text(ns_->href); }
    std::string XMLStringWithOptions(unsigned) const override { return {}; }
    std::shared_ptr<XMLNode> copy() const override {
        return std::make_shared<XMLNamespace>(Private{}, ns_->href, ns_->prefix);
    }
    static std::shared_ptr<XMLNode> make(const xmlChar* href, const xmlChar* prefix) {
        return std::make_shared<XMLNamespace>(Private{}, href, prefix);
    }

protected:
    const char* className() const override { return "XMLNode"; }
};

void silentXPathError(void*, xmlErrorPtr) {}

} // namespace

// ---------------------------------------------------------------------------------------------
// Wrapper life
//
// Every libxml2 tree has one XMLTree: it owns the tree (a document, or a node that belongs to no
// document) and every wrapper made for its nodes, for as long as it lives. A wrapper is handed
// out as a shared pointer that shares the ownership of its XMLTree, so a caller's wrapper keeps
// the whole tree and its other wrappers alive, and the tree goes with the last of them: the
// wrappers first (each forgets its node), then the libxml2 tree.
//
// When a free-standing tree is added to another (addChild, documentWithRootElement), its wrappers
// move to the other tree's XMLTree, and the emptied one keeps the other alive for the wrappers
// it handed out before.

namespace detail {

namespace {

// Every wrapper class has the same size (they add behaviour, not fields), so wrappers live in
// slots of fixed-size blocks.
constexpr std::size_t kSlotSize = std::max({sizeof(XMLNode), sizeof(XMLElement), sizeof(XMLDocument)});
constexpr std::size_t kSlotAlign = std::max({alignof(XMLNode), alignof(XMLElement), alignof(XMLDocument)});
constexpr std::size_t kSlotsPerBlock = 256;

struct WrapperBlock {
    WrapperBlock* next = nullptr;
    std::size_t used = 0;
    alignas(kSlotAlign) unsigned char slots[kSlotsPerBlock * kSlotSize];

    XMLNode* at(std::size_t i) { return std::launder(reinterpret_cast<XMLNode*>(slots + i * kSlotSize)); }
};

// Blocks of trees that are gone, kept for the next trees: a feed is parsed, walked and dropped
// over and over, and handing its blocks back to the heap and asking again costs more than the
// walk itself. Trees die on whichever thread lets go of them last, hence the lock; beyond the
// cap, blocks go back to the heap.
class SpareBlocks {
public:
    static SpareBlocks& shared() {
        static SpareBlocks* spare = new SpareBlocks; // never destroyed: trees may outlive statics
        return *spare;
    }

    WrapperBlock* take() {
        {
            std::lock_guard lock(mutex_);
            if (WrapperBlock* b = head_) {
                head_ = b->next;
                --count_;
                b->next = nullptr;
                b->used = 0;
                return b;
            }
        }
        return new WrapperBlock;
    }

    void give(WrapperBlock* b) {
        {
            std::lock_guard lock(mutex_);
            if (count_ < kCap) {
                b->next = head_;
                head_ = b;
                ++count_;
                return;
            }
        }
        delete b;
    }

private:
    static constexpr std::size_t kCap = 256; // 2 MB of wrappers: a large feed's worth
    std::mutex mutex_;
    WrapperBlock* head_ = nullptr;
    std::size_t count_ = 0;
};

} // namespace

struct XMLTree : std::enable_shared_from_this<XMLTree> {
    // The document (as a node) or the free-standing root; null once joined to another tree.
    xmlNodePtr root = nullptr;
    // The wrappers, in the blocks their memory comes from (a document makes one per node it is
    // asked about, and they all go together); the newest block first, the one being filled.
    WrapperBlock* blocks = nullptr;
    // The tree this one joined.
    std::shared_ptr<XMLTree> joined;
    // False for a view of a document another owner frees (XMLDocument::borrowing).
    bool ownsRoot = true;

    explicit XMLTree(xmlNodePtr r) : root(r) {}
    XMLTree(const XMLTree&) = delete;
    XMLTree& operator=(const XMLTree&) = delete;

    ~XMLTree() {
        SpareBlocks& spare = SpareBlocks::shared();
        while (WrapperBlock* b = blocks) {
            for (std::size_t i = 0; i < b->used; ++i) b->at(i)->~XMLNode();
            blocks = b->next;
            spare.give(b);
        }
        if (!root || !ownsRoot) return;
        if (root->type == XML_DOCUMENT_NODE || root->type == XML_HTML_DOCUMENT_NODE) xmlFreeDoc(reinterpret_cast<xmlDocPtr>(root));
        else if (!root->parent) xmlFreeNode(root);
    }

    // A new wrapper of the class the node's kind calls for, kept here and made the node's wrapper.
    XMLNode* wrap(xmlNodePtr node) {
        XMLNode* w = nullptr;
        switch (node->type) {
        case XML_ELEMENT_NODE: w = make<XMLElement>(node); break;
        case XML_DOCUMENT_NODE:
        case XML_HTML_DOCUMENT_NODE: w = make<XMLDocument>(node); break;
        default: w = make<XMLNode>(node); break;
        }
        w->tree_ = this;
        node->_private = w;
        return w;
    }

    // Moves every wrapper (and the memory they live in) of `other` here; `other` then owns
    // nothing and keeps this tree alive.
    void absorb(XMLTree& other) {
        if (WrapperBlock* first = other.blocks) {
            WrapperBlock* last = first;
            for (;; last = last->next) {
                for (std::size_t i = 0; i < last->used; ++i) last->at(i)->tree_ = this;
                if (!last->next) break;
            }
            // Behind this tree's own blocks, so the block being filled stays first.
            if (blocks) {
                last->next = blocks->next;
                blocks->next = first;
            } else {
                blocks = first;
            }
            other.blocks = nullptr;
        }
        other.root = nullptr;
        other.joined = shared_from_this();
    }

private:
    template <class W> W* make(xmlNodePtr node) {
        static_assert(sizeof(W) <= kSlotSize && alignof(W) <= kSlotAlign);
        if (!blocks || blocks->used == kSlotsPerBlock) {
            WrapperBlock* b = SpareBlocks::shared().take();
            b->next = blocks;
            blocks = b;
        }
        void* memory = blocks->slots + blocks->used * kSlotSize;
        W* w = new (memory) W(XMLNode::Private{}, node);
        ++blocks->used; // counted once made: a throwing constructor leaves no slot to destroy
        return w;
    }
};

} // namespace detail

XMLNode::~XMLNode() {
    if (node_ && node_->_private == this) node_->_private = nullptr;
    node_ = nullptr;
}

std::shared_ptr<XMLNode> XMLNode::handOut(XMLNode* wrapper) {
    if (!wrapper) return nullptr;
    return std::shared_ptr<XMLNode>(wrapper->tree_->shared_from_this(), wrapper);
}

std::shared_ptr<XMLNode> XMLNode::startTree(xmlNodePtr root) {
    auto tree = std::make_shared<detail::XMLTree>(root);
    return handOut(tree->wrap(root));
}

detail::XMLTree* XMLNode::treeOf(xmlNodePtr node) {
    if (node->doc && node->doc->_private) return wrapperOf(node->doc->_private)->tree_;
    xmlNodePtr top = topOf(node);
    if (top->_private) return wrapperOf(top->_private)->tree_;
    return nullptr;
}

std::shared_ptr<XMLNode> XMLNode::nodeWithLibXMLNode(xmlNodePtr node) {
    if (!node) return nullptr;
    if (node->type == XML_NAMESPACE_DECL) {
        auto* ns = reinterpret_cast<xmlNsPtr>(node);
        return XMLNamespace::make(ns->href, ns->prefix);
    }
    return handOut(wrapperOfLibXMLNode(node));
}

XMLNode* XMLNode::wrapperOfLibXMLNode(xmlNodePtr node) {
    if (!node || node->type == XML_NAMESPACE_DECL) return nullptr;
    if (node->_private) return wrapperOf(node->_private);
    // Every tree here is made by this class, so a node of no known tree has no wrapper (and the
    // wrapper of a document is made with it).
    detail::XMLTree* tree = treeOf(node);
    if (!tree || node->type == XML_DOCUMENT_NODE || node->type == XML_HTML_DOCUMENT_NODE) return nullptr;
    // Kinds without a class of their own (processing instructions, entity references, the DTD, …)
    // are plain nodes, so every child has a wrapper.
    return tree->wrap(node);
}

xmlNodePtr XMLNode::checkedNode() const {
    if (!node_) fail(kNoNodeReason);
    return node_;
}

void XMLNode::requireFreeStanding(const std::shared_ptr<XMLNode>& child) const {
    if (!child || !child->node_ || !node_) fail("_node should not be null");
    xmlNodePtr c = child->node_;
    if (c->doc || c->parent || c->type == XML_DOCUMENT_NODE || !child->tree_ || child->tree_->root != c)
        fail("Cannot addChild with a node that already is part of a document. Copy it first!");
    // Adding a tree into itself would make a loop.
    if (child->tree_ == tree_) fail("Cannot addChild with a node that already is part of a document. Copy it first!");
}

void XMLNode::joinTree(const std::shared_ptr<XMLNode>& child) { tree_->absorb(*child->tree_); }

// ---------------------------------------------------------------------------------------------
// Values

int XMLNode::kind() const { return checkedNode()->type; }

std::optional<std::string> XMLNode::name() const { return text(checkedNode()->name); }

std::optional<std::string> XMLNode::localName() const { return text(checkedNode()->name); }

std::optional<std::string> XMLNode::prefix() const {
    if (!node_ || !hasNamespaceField(node_) || !node_->ns) return std::nullopt;
    return text(node_->ns->prefix);
}

std::optional<std::string> XMLNode::URI() const {
    if (!node_ || !hasNamespaceField(node_) || !node_->ns) return std::nullopt;
    return text(node_->ns->href);
}

std::optional<std::string> XMLNode::stringValue() const {
    xmlNodePtr n = checkedNode();
    switch (n->type) {
    case XML_TEXT_NODE:
    case XML_CDATA_SECTION_NODE:
        return text(n->content);
    case XML_ENTITY_REF_NODE:
        return referenceText(n);
    default:
        return listText(n->type == XML_DOCUMENT_NODE ? reinterpret_cast<xmlDocPtr>(n) : n->doc, firstChild(n));
    }
}

// ---------------------------------------------------------------------------------------------
// Navigation

std::size_t XMLNode::index() const {
    if (ns_) return 0;
    std::size_t count = 0;
    for (xmlNodePtr p = checkedNode()->prev; p; p = p->prev) ++count;
    return count;
}

std::size_t XMLNode::level() const {
    if (ns_) return 0;
    std::size_t count = 0;
    for (xmlNodePtr p = checkedNode()->parent; p; p = p->parent) ++count;
    return count;
}

std::shared_ptr<XMLDocument> XMLNode::rootDocument() const {
    if (ns_) return nullptr;
    xmlNodePtr n = checkedNode();
    xmlDocPtr doc = (n->type == XML_DOCUMENT_NODE) ? reinterpret_cast<xmlDocPtr>(n) : n->doc;
    if (!doc || !doc->_private) return nullptr;
    return std::static_pointer_cast<XMLDocument>(handOut(wrapperOf(doc->_private)));
}

std::shared_ptr<XMLNode> XMLNode::parent() const {
    if (ns_) return nullptr;
    xmlNodePtr p = checkedNode()->parent;
    if (!p || !p->_private) return nullptr;
    return handOut(wrapperOf(p->_private));
}

std::size_t XMLNode::childCount() const {
    if (ns_) return 0;
    std::size_t count = 0;
    for (xmlNodePtr c = firstChild(checkedNode()); c; c = c->next) ++count;
    return count;
}

XMLNode::NodeList XMLNode::children() const {
    NodeList list;
    if (ns_) return list;
    for (xmlNodePtr c = firstChild(checkedNode()); c; c = c->next) list.push_back(nodeWithLibXMLNode(c));
    return list;
}

std::shared_ptr<XMLNode> XMLNode::childAtIndex(std::size_t index) const {
    if (ns_) return nullptr;
    xmlNodePtr c = firstChild(checkedNode());
    for (; c && index > 0; c = c->next) --index;
    return nodeWithLibXMLNode(c);
}

std::shared_ptr<XMLNode> XMLNode::previousSibling() const {
    if (ns_) return nullptr;
    return nodeWithLibXMLNode(checkedNode()->prev);
}

std::shared_ptr<XMLNode> XMLNode::nextSibling() const {
    if (ns_) return nullptr;
    return nodeWithLibXMLNode(checkedNode()->next);
}

// ---------------------------------------------------------------------------------------------
// XPath

XMLNode::NodeList XMLNode::nodesForXPath(const std::string& xpath, Error* error) const {
    return nodesForXPath(xpath, foundation::Dictionary{}, error);
}

XMLNode::NodeList XMLNode::nodesForXPath(const std::string& xpath, const foundation::Dictionary& namespaceMappings,
                                         Error* error) const {
    xmlNodePtr n = checkedNode();
    foundation::initXMLLibrary();
    xmlDocPtr doc = (n->type == XML_DOCUMENT_NODE) ? reinterpret_cast<xmlDocPtr>(n) : n->doc;
    xmlXPathContextPtr context = xmlXPathNewContext(doc);
    if (!context) return {};
    context->node = n;
    // Errors are reported to the caller, not printed.
    context->error = silentXPathError;
    context->userData = nullptr;
    for (const auto& [prefix, uri] : namespaceMappings) {
        std::string value = uri.stringValue();
        xmlXPathRegisterNs(context, xstr(prefix), xstr(value));
    }
    NodeList result;
    xmlXPathObjectPtr object = xmlXPathEvalExpression(xstr(xpath), context);
    if (!object) {
        if (error) {
            int code = context->lastError.code ? context->lastError.code : -1;
            std::string message = context->lastError.message ? context->lastError.message : "XPath evaluation failed";
            while (!message.empty() && message.back() == '\n') message.pop_back();
            *error = Error::withDescription(kXMLErrorDomain, code, message);
        }
    } else {
        if (object->type == XPATH_NODESET && object->nodesetval) {
            xmlNodeSetPtr set = object->nodesetval;
            result.reserve(static_cast<std::size_t>(set->nodeNr));
            for (int i = 0; i < set->nodeNr; ++i)
                if (auto wrapper = nodeWithLibXMLNode(set->nodeTab[i])) result.push_back(std::move(wrapper));
        }
        xmlXPathFreeObject(object);
    }
    xmlXPathFreeContext(context);
    return result;
}

// ---------------------------------------------------------------------------------------------
// Serialisation and description

void XMLNode::appendXMLString(std::string& out) const {
    if (ns_) return;
    serialise(checkedNode(), out);
}

std::string XMLNode::XMLStringWithOptions(unsigned) const {
    std::string out;
    appendXMLString(out);
    return out;
}

std::string XMLNode::description() const {
    auto n = name();
    return foundation::stringWithFormat("<%s %p [%p] %s %s>", className(), static_cast<const void*>(this),
                                        static_cast<const void*>(node_), n ? n->c_str() : "(null)",
                                        XMLString().c_str());
}

std::shared_ptr<XMLNode> XMLNode::copy() const {
    xmlNodePtr n = checkedNode();
    xmlNodePtr dup = xmlCopyNode(n, 1);
    if (!dup) return nullptr;
    return startTree(dup);
}

void XMLNode::setStringValue(const std::string&) { fail("TODO"); }

// ---------------------------------------------------------------------------------------------
// Creation

std::shared_ptr<XMLDocument> XMLNode::document() {
    foundation::initXMLLibrary();
    xmlDocPtr doc = xmlNewDoc(reinterpret_cast<const xmlChar*>("1.0"));
    if (!doc) fail("xmlNewDoc failed");
    return XMLDocument::adopt(doc);
}

std::shared_ptr<XMLDocument> XMLNode::documentWithRootElement(const std::shared_ptr<XMLElement>& element) {
    auto doc = document();
    doc->requireFreeStanding(element);
    xmlDocSetRootElement(reinterpret_cast<xmlDocPtr>(doc->node_), element->node_);
    doc->joinTree(element);
    return doc;
}

std::shared_ptr<XMLElement> XMLNode::elementWithName(const std::string& name) {
    xmlNodePtr n = xmlNewNode(nullptr, xstr(name));
    if (!n) fail("_node should not be null");
    return std::static_pointer_cast<XMLElement>(startTree(n));
}

std::shared_ptr<XMLElement> XMLNode::elementWithNameURI(const std::string& name, const std::string& uri) {
    auto element = elementWithName(name);
    xmlNsPtr ns = xmlNewNs(element->node_, xstr(uri), nullptr);
    if (!ns) fail("xmlNewNs failed");
    xmlSetNs(element->node_, ns);
    return element;
}

std::shared_ptr<XMLElement> XMLNode::elementWithNameStringValue(const std::string& name, const std::string& value) {
    auto element = elementWithName(name);
    element->setStringValue(value);
    return element;
}

std::shared_ptr<XMLNode> XMLNode::namespaceWithName(const std::string& name, const std::string& stringValue) {
    return XMLNamespace::make(xstr(stringValue), name.empty() ? nullptr : xstr(name));
}

std::shared_ptr<XMLNode> XMLNode::processingInstructionWithName(const std::string& name, const std::string& stringValue) {
    xmlNodePtr n = xmlNewPI(xstr(name), xstr(stringValue));
    if (!n) fail("xmlNewPI failed");
    return startTree(n);
}

// ---------------------------------------------------------------------------------------------
// XMLElement

XMLNode::NodeList XMLElement::elementsForName(const std::string& name) const {
    NodeList list;
    for (xmlNodePtr c = checkedNode()->children; c; c = c->next)
        if (c->type == XML_ELEMENT_NODE && c->name && name == cstr(c->name)) list.push_back(nodeWithLibXMLNode(c));
    return list;
}

XMLNode::NodeList XMLElement::attributes() const {
    NodeList list;
    for (xmlAttrPtr a = checkedNode()->properties; a; a = a->next)
        list.push_back(nodeWithLibXMLNode(reinterpret_cast<xmlNodePtr>(a)));
    return list;
}

std::shared_ptr<XMLNode> XMLElement::attributeForName(const std::string& name) const {
    for (xmlAttrPtr a = checkedNode()->properties; a; a = a->next)
        if (a->name && name == cstr(a->name)) return nodeWithLibXMLNode(reinterpret_cast<xmlNodePtr>(a));
    return nullptr;
}

void XMLElement::setStringValue(const std::string& value) {
    xmlNodePtr n = checkedNode();
    xmlNodePtr t = xmlNewDocTextLen(n->doc, xstr(value), static_cast<int>(std::min<std::size_t>(value.size(), INT_MAX)));
    if (!t) fail("XMLElement setStringValue should not be null");
    link(n, t, nullptr);
}

void XMLElement::addChild(const std::shared_ptr<XMLNode>& child) {
    requireFreeStanding(child);
    link(node_, child->node_, nullptr);
    joinTree(child);
}

void XMLElement::addNamespace(const std::shared_ptr<XMLNode>& ns) {
    xmlNodePtr n = checkedNode();
    if (!ns || !ns->ns_) fail("_node should not be null");
    // The element gets its own declaration (the wrapper's copy stays the wrapper's).
    xmlNsPtr declared = xmlNewNs(n, ns->ns_->href, ns->ns_->prefix);
    if (!declared) declared = xmlSearchNs(n->doc, n, ns->ns_->prefix);
    if (!declared) fail("xmlNewNs failed");
    xmlSetNs(n, declared);
}

std::shared_ptr<XMLElement> XMLElement::subelement(const std::string& name) {
    auto element = elementWithName(name);
    addChild(element);
    return element;
}

// ---------------------------------------------------------------------------------------------
// XMLDocument

std::shared_ptr<XMLDocument> XMLDocument::adopt(void* docPointer) {
    auto doc = static_cast<xmlDocPtr>(docPointer);
    return std::static_pointer_cast<XMLDocument>(startTree(reinterpret_cast<xmlNodePtr>(doc)));
}

namespace {
// Parser options: recover from errors, report nothing, never touch the network; external DTDs
// are not loaded and entities are not substituted, so a hostile feed cannot reach out or blow up
// while parsing. Texts shorter than two pointers live inside their nodes (one heap block fewer
// each: feeds are full of short attribute values and ids); libxml2's own editing calls know them.
constexpr int kParseOptions = XML_PARSE_RECOVER | XML_PARSE_NOWARNING | XML_PARSE_NOERROR | XML_PARSE_NONET | XML_PARSE_COMPACT;
} // namespace

std::shared_ptr<XMLDocument> XMLDocument::borrowing(xmlDocPtr document) {
    if (!document) return nullptr;
    auto tree = std::make_shared<detail::XMLTree>(reinterpret_cast<xmlNodePtr>(document));
    tree->ownsRoot = false;
    return std::static_pointer_cast<XMLDocument>(handOut(tree->wrap(reinterpret_cast<xmlNodePtr>(document))));
}

namespace {

// A parse: the observer that watches it (if any) and the first error met, kept in the parser
// context's `_private`.
struct Watch {
    xmlParserCtxtPtr context = nullptr;
    XMLParseObserver* observer = nullptr;
    // Where the elements the observer gives up are built.
    detail::XMLBlockTree block;
    // The elements of libxml2's own the observer holds, in the order it held them.
    std::vector<xmlNodePtr> held;
    std::exception_ptr failure;
    std::optional<XMLParseError> firstError;
    // The thread's processor budget the parse is charged to (none: it is not timed), and the
    // callbacks its charges are passed on to.
    foundation::ProcessorBudget* budget = nullptr;
    xmlSAXHandler charged{};
};

// The watch of the parse reading `ctx`, when it is the document's own context: entity content is
// read by a context of its own (sharing these callbacks and `_private`), whose elements are not
// the document's.
Watch* ownWatch(void* ctx) {
    auto* context = static_cast<xmlParserCtxtPtr>(ctx);
    auto* watch = context ? static_cast<Watch*>(context->_private) : nullptr;
    return watch && watch->context == context && watch->observer ? watch : nullptr;
}

// The watch whose block the parser is building in (its current element is one of the block's).
Watch* buildingWatch(void* ctx) {
    Watch* watch = ownWatch(ctx);
    return watch && watch->block.building(watch->context) ? watch : nullptr;
}

// Runs one of the block's events. Nothing may leave a libxml2 callback by an exception: memory
// running out stops the parse as it stops libxml2's own builder.
template <class Event> void inBlock(void* ctx, Event&& event) {
    try {
        event();
    } catch (const std::bad_alloc&) {
        detail::XMLBlockTree::outOfMemory(static_cast<xmlParserCtxtPtr>(ctx));
    }
}

void stopWith(Watch& watch, std::exception_ptr failure) {
    watch.failure = std::move(failure);
    xmlStopParser(watch.context);
}

// A timed parse charges every callback to the thread's budget, and stops where it runs out: libxml2
// is left only between callbacks, and the scan before it bounds what it does between two of them.
// An entity's text is read by a context of its own that shares the callbacks and `_private`, so
// the watch is the one `_private` holds, whichever context reads.
Watch* chargedWatch(void* ctx) {
    auto* context = static_cast<xmlParserCtxtPtr>(ctx);
    return context ? static_cast<Watch*>(context->_private) : nullptr;
}

// The budget ran out: the parse stops here, and the callback goes no further (true), as stopping
// frees the document's input, which the callback's text points into. An entity's text, read by a
// context of its own, only charges: its parse is not stopped from within (the document's is
// stopped at its next callback, the budget staying spent), and its input stays.
[[gnu::noinline, gnu::cold]] bool stopsHere(Watch& watch, void* ctx) {
    if (ctx != watch.context) return false;
    if (!watch.failure)
        stopWith(watch, std::make_exception_ptr(foundation::ProcessorBudget::Exhausted(watch.budget->seconds())));
    return true;
}

// A step for about every 256 bytes of text read.
std::size_t textSteps(int length) { return 1 + static_cast<std::size_t>(std::max(length, 0)) / 256; }

// Charges the parse's budget, when it has one; whether the parse stopped (see stopsHere). The
// watched callbacks charge themselves, so a watched parse pays for no second call. (Once stopped,
// the parser makes no callback: only the one that stopped it sees it.)
inline bool charged(void* ctx, std::size_t steps) {
    Watch* watch = chargedWatch(ctx);
    return watch && watch->budget && watch->budget->spend(steps) && stopsHere(*watch, ctx);
}

void startElementWatched(void* ctx, const xmlChar* localName, const xmlChar* prefix, const xmlChar* URI,
                         int namespaceCount, const xmlChar** namespaces, int attributeCount, int defaultedCount,
                         const xmlChar** attributes) {
    if (charged(ctx, 1 + static_cast<std::size_t>(std::max(attributeCount, 0) + std::max(namespaceCount, 0)))) return;
    auto* context = static_cast<xmlParserCtxtPtr>(ctx);
    if (Watch* watch = ownWatch(ctx); watch && !watch->failure) {
        detail::XMLBlockTree& block = watch->block;
        bool build = block.building(context);
        xmlNodePtr parent = context->node;
        if (!build && !block.root() && parent && parent->type == XML_ELEMENT_NODE && detail::XMLBlockTree::suits(context)) {
            try {
                build = watch->observer->givesUp(parent, localName, URI);
            } catch (...) {
                stopWith(*watch, std::current_exception());
                return;
            }
        }
        if (build) {
            inBlock(ctx, [&] {
                block.startElement(context, localName, prefix, URI, namespaceCount, namespaces, attributeCount,
                                   defaultedCount, attributes);
            });
            return;
        }
    }
    xmlSAX2StartElementNs(ctx, localName, prefix, URI, namespaceCount, namespaces, attributeCount, defaultedCount,
                          attributes);
}

// The tree builder's end of an element, then the observer's look at it.
void endElementWatched(void* ctx, const xmlChar* localName, const xmlChar* prefix, const xmlChar* URI) {
    auto* context = static_cast<xmlParserCtxtPtr>(ctx);
    Watch* watch = ownWatch(ctx);
    const bool fromBlock = watch && watch->block.building(context);
    xmlNodePtr element = nullptr;
    if (fromBlock) {
        element = watch->block.endElement(context);
    } else {
        element = context ? context->node : nullptr;
        xmlSAX2EndElementNs(ctx, localName, prefix, URI);
    }
    // The block's root, now complete (the block holds it, or it is released or made ordinary
    // below, whatever the observer says).
    const bool blockRoot = fromBlock && element == watch->block.root();
    if (!watch || watch->failure || !element || element->type != XML_ELEMENT_NODE) return;
    xmlDocPtr doc = context->myDoc;
    if (!doc || topOf(element) != reinterpret_cast<xmlNodePtr>(doc)) return;
    using Completion = XMLParseObserver::Completion;
    Completion completion = Completion::Keep;
    try {
        completion = watch->observer->elementCompleted(element);
    } catch (...) {
        stopWith(*watch, std::current_exception());
        return;
    }
    // Held only where it can stay as it is: an element inside a subtree the block is building
    // would be copied with it, and is kept.
    if (completion == Completion::Hold && fromBlock && !blockRoot) completion = Completion::Keep;
    const bool held = watch->block.holding() || !watch->held.empty();
    const bool releasing = completion == Completion::GiveUp || (completion == Completion::ReleaseHeld && held);
    // A wrapper still held would outlive its node: the element stays (a fault of the observer's).
    // A block's root the observer keeps is copied: no wrapper may be held then either.
    if (doc->_private && (releasing || (blockRoot && completion != Completion::Hold))) {
        stopWith(*watch, std::make_exception_ptr(
                             Exception(foundation::kInternalInconsistencyException, "An element was given up while wrapped")));
        return;
    }
    if (completion == Completion::Hold) {
        if (blockRoot) watch->block.hold();
        else watch->held.push_back(element);
        return;
    }
    if (blockRoot && completion != Completion::GiveUp) watch->block.keepRoot();
    if (!releasing) return;
    // The held elements go first, in the order they were held: an element held inside another
    // goes before it, and the block's roots leave an element of libxml2's own before it is freed.
    if (blockRoot && completion == Completion::GiveUp) watch->block.release();
    else watch->block.releaseHeld();
    for (xmlNodePtr n : watch->held) {
        xmlUnlinkNode(n);
        xmlFreeNode(n);
    }
    watch->held.clear();
    if (completion == Completion::GiveUp && !blockRoot) {
        xmlUnlinkNode(element);
        // An element of the block goes with the block's root.
        if (!fromBlock) xmlFreeNode(element);
    }
    // The tree builder appends text to the last text node it made, whose length it keeps, as long
    // as that node is the last child; with elements gone, the text before them may be the last
    // child again, so the length is marked unknown and the builder appends by reading it.
    context->nodelen = 0;
    context->nodemem = 0;
}

void charactersWatched(void* ctx, const xmlChar* characters, int length) {
    if (charged(ctx, textSteps(length))) return;
    if (Watch* watch = buildingWatch(ctx))
        inBlock(ctx, [&] { watch->block.text(static_cast<xmlParserCtxtPtr>(ctx), characters, length, false); });
    else xmlSAX2Characters(ctx, characters, length);
}

void cdataWatched(void* ctx, const xmlChar* value, int length) {
    if (charged(ctx, textSteps(length))) return;
    if (Watch* watch = buildingWatch(ctx))
        inBlock(ctx, [&] { watch->block.text(static_cast<xmlParserCtxtPtr>(ctx), value, length, true); });
    else xmlSAX2CDataBlock(ctx, value, length);
}

void commentWatched(void* ctx, const xmlChar* value) {
    if (charged(ctx, 1)) return;
    if (Watch* watch = buildingWatch(ctx)) inBlock(ctx, [&] { watch->block.comment(static_cast<xmlParserCtxtPtr>(ctx), value); });
    else xmlSAX2Comment(ctx, value);
}

void processingInstructionWatched(void* ctx, const xmlChar* target, const xmlChar* data) {
    if (charged(ctx, 1)) return;
    if (Watch* watch = buildingWatch(ctx))
        inBlock(ctx, [&] { watch->block.processingInstruction(static_cast<xmlParserCtxtPtr>(ctx), target, data); });
    else xmlSAX2ProcessingInstruction(ctx, target, data);
}

void referenceWatched(void* ctx, const xmlChar* name) {
    if (charged(ctx, 1)) return;
    if (Watch* watch = buildingWatch(ctx)) inBlock(ctx, [&] { watch->block.reference(static_cast<xmlParserCtxtPtr>(ctx), name); });
    else xmlSAX2Reference(ctx, name);
}

// The watched parse's callbacks in place of the tree builder's, where these differ.
void watchElements(xmlSAXHandler& sax) {
    sax.startElementNs = startElementWatched;
    sax.endElementNs = endElementWatched;
    if (sax.characters == xmlSAX2Characters) sax.characters = charactersWatched;
    if (sax.ignorableWhitespace == xmlSAX2Characters) sax.ignorableWhitespace = charactersWatched;
    if (sax.cdataBlock == xmlSAX2CDataBlock) sax.cdataBlock = cdataWatched;
    if (sax.comment == xmlSAX2Comment) sax.comment = commentWatched;
    if (sax.processingInstruction == xmlSAX2ProcessingInstruction) sax.processingInstruction = processingInstructionWatched;
    if (sax.reference == xmlSAX2Reference) sax.reference = referenceWatched;
}

void startElementCharged(void* ctx, const xmlChar* localName, const xmlChar* prefix, const xmlChar* URI,
                         int namespaceCount, const xmlChar** namespaces, int attributeCount, int defaultedCount,
                         const xmlChar** attributes) {
    Watch* watch = chargedWatch(ctx);
    if (charged(ctx, 1 + static_cast<std::size_t>(std::max(attributeCount, 0) + std::max(namespaceCount, 0)))) return;
    watch->charged.startElementNs(ctx, localName, prefix, URI, namespaceCount, namespaces, attributeCount,
                                  defaultedCount, attributes);
}

void charactersCharged(void* ctx, const xmlChar* characters, int length) {
    Watch* watch = chargedWatch(ctx);
    if (charged(ctx, textSteps(length))) return;
    watch->charged.characters(ctx, characters, length);
}

void whitespaceCharged(void* ctx, const xmlChar* characters, int length) {
    Watch* watch = chargedWatch(ctx);
    if (charged(ctx, textSteps(length))) return;
    watch->charged.ignorableWhitespace(ctx, characters, length);
}

void cdataCharged(void* ctx, const xmlChar* value, int length) {
    Watch* watch = chargedWatch(ctx);
    if (charged(ctx, textSteps(length))) return;
    watch->charged.cdataBlock(ctx, value, length);
}

void commentCharged(void* ctx, const xmlChar* value) {
    Watch* watch = chargedWatch(ctx);
    if (charged(ctx, 1)) return;
    watch->charged.comment(ctx, value);
}

void processingInstructionCharged(void* ctx, const xmlChar* target, const xmlChar* data) {
    Watch* watch = chargedWatch(ctx);
    if (charged(ctx, 1)) return;
    watch->charged.processingInstruction(ctx, target, data);
}

void referenceCharged(void* ctx, const xmlChar* name) {
    Watch* watch = chargedWatch(ctx);
    if (charged(ctx, 1)) return;
    watch->charged.reference(ctx, name);
}

// The callbacks the parse makes charged to `budget`: the watched ones charge themselves, the tree
// builder's are wrapped.
void chargeCallbacks(Watch& watch, xmlSAXHandler& sax, foundation::ProcessorBudget& budget) {
    watch.budget = &budget;
    watch.charged = sax;
    if (sax.startElementNs && sax.startElementNs != startElementWatched) sax.startElementNs = startElementCharged;
    if (sax.characters && sax.characters != charactersWatched) sax.characters = charactersCharged;
    if (sax.ignorableWhitespace && sax.ignorableWhitespace != charactersWatched) sax.ignorableWhitespace = whitespaceCharged;
    if (sax.cdataBlock && sax.cdataBlock != cdataWatched) sax.cdataBlock = cdataCharged;
    if (sax.comment && sax.comment != commentWatched) sax.comment = commentCharged;
    if (sax.processingInstruction && sax.processingInstruction != processingInstructionWatched)
        sax.processingInstruction = processingInstructionCharged;
    if (sax.reference && sax.reference != referenceWatched) sax.reference = referenceCharged;
}

bool readsAsNativeUTF8(const std::string& encoding, std::string_view markup) {
    if (!foundation::asciiEqualsIgnoringCase(encoding, "UTF-8")) return false;
    if (markup.size() >= 4) {
        xmlCharEncoding detected = xmlDetectCharEncoding(reinterpret_cast<const unsigned char*>(markup.data()), 4);
        if (detected != XML_CHAR_ENCODING_NONE && detected != XML_CHAR_ENCODING_UTF8) return false;
    }
    return foundation::isValidUTF8(markup);
}

// Errors after which the parser has told the tree builder of every element it closed: the end
// tag of another element completes the open one, the end of the input leaves elements open, text
// loses a character, an unknown entity is left out.
bool keepsEveryCompletion(int code) {
    switch (code) {
    case XML_ERR_TAG_NAME_MISMATCH:
    case XML_ERR_TAG_NOT_FINISHED:
    case XML_ERR_DOCUMENT_END:
    case XML_ERR_UNDECLARED_ENTITY:
    case XML_WAR_UNDECLARED_ENTITY:
    case XML_ERR_INVALID_CHAR:
    case XML_NS_ERR_UNDEFINED_NAMESPACE:
        return true;
    default:
        return false;
    }
}

// libxml2's message: one line, without its line end, and of a readable length (it may quote the
// document's names).
std::string errorMessage(const char* text) {
    constexpr std::size_t kLongest = 200;
    std::string message;
    for (const char* c = text ? text : ""; *c && message.size() < kLongest; ++c)
        message += (static_cast<unsigned char>(*c) < 0x20 || *c == 0x7F) ? ' ' : *c;
    while (!message.empty() && message.back() == ' ') message.pop_back();
    return message;
}

void errorWatched(void* ctx, xmlErrorPtr error) {
    auto* context = static_cast<xmlParserCtxtPtr>(ctx);
    auto* watch = context ? static_cast<Watch*>(context->_private) : nullptr;
    if (!watch || !error || error->level < XML_ERR_ERROR) return;
    if (!watch->firstError) watch->firstError = XMLParseError{error->line, errorMessage(error->message)};
    if (!watch->observer || keepsEveryCompletion(error->code)) return;
    watch->observer->completionsMayBeMissed();
}

struct ContextFree {
    void operator()(xmlParserCtxtPtr context) const { xmlFreeParserCtxt(context); }
};

} // namespace

std::shared_ptr<XMLDocument> XMLDocument::initWithData(const Data& data, const std::string& encoding, XMLOptions options,
                                                       Error* error) {
    return initWithData(data, encoding, options, error, nullptr);
}

std::shared_ptr<XMLDocument> XMLDocument::initWithData(const Data& data, const std::string& encoding, XMLOptions,
                                                       Error* error, XMLParseObserver* observer) {
    foundation::initXMLLibrary();
    xmlDocPtr doc = nullptr;
    Watch watch;
    foundation::XMLShape refused;
    if (!data.empty() && data.size() <= static_cast<std::size_t>(INT_MAX)) {
        std::string_view markup(reinterpret_cast<const char*>(data.data()), data.size());
        // HTML's named references and bare ampersands, as feeds publish them, read as their text
        // instead of costing the rest of the document its references.
        std::optional<std::string> resolved;
        if (XMLReferences::isASCIICompatibleEncoding(encoding)) resolved = XMLReferences::resolvingReferences(markup);
        if (resolved && resolved->size() <= static_cast<std::size_t>(INT_MAX)) markup = *resolved;
        // The encoding named here is the one the bytes are in, whatever the declaration says (a
        // declared name the parser does not know would otherwise give no document at all).
        int options = kParseOptions | (encoding.empty() ? 0 : XML_PARSE_IGNORE_ENC);
        // libxml2 reads UTF-8 natively, but named as the encoding it is copied through a converter
        // into a second buffer as large as the document. Text that is UTF-8 and whose first bytes
        // do not look like another encoding to libxml2 reads the same unnamed: the parser then
        // takes UTF-8 as it is (the declaration is ignored either way).
        const char* named = encoding.empty() ? nullptr : encoding.c_str();
        const bool nativeUTF8 = named && readsAsNativeUTF8(encoding, markup);
        if (nativeUTF8) named = nullptr;
        // What the parser would take far longer than its length to read (a tag of thousands of
        // attributes) is not given to it: the document is read up to that part, which is its first
        // error, as a part the parser gives up on is.
        refused = foundation::XMLShape::of(markup, encoding.empty() ? std::string_view() : named ? named : "UTF-8");
        if (!refused.readable) markup = markup.substr(0, refused.offset);
        // One parser context per document, as xmlReadMemory makes: the watched parse is the
        // same parse, with the tree builder's end of element passed through the observer.
        std::unique_ptr<xmlParserCtxt, ContextFree> context(xmlNewParserCtxt());
        if (context) {
            if (context->sax) {
                watch.context = context.get();
                context->_private = &watch;
                // Errors stay unreported (the options say so) but the watch hears of them.
                context->sax->serror = errorWatched;
            }
            if (observer && context->sax) {
                watch.observer = observer;
                watchElements(*context->sax);
            }
            if (auto* budget = foundation::ProcessorBudget::current(); budget && context->sax)
                chargeCallbacks(watch, *context->sax, *budget);
            if (!markup.empty())
                doc = xmlCtxtReadMemory(context.get(), markup.data(), static_cast<int>(markup.size()), nullptr, named, options);
            // A subtree of the block still in the document (left open at its end, held, or by a
            // failure) leaves the block before the document is handed out or freed. Elements of
            // libxml2's own still held stay, as they are.
            if (watch.block.root() || watch.block.holding()) {
                if (watch.failure || !doc) watch.block.release();
                else watch.block.ordinary();
            }
            // As the named reading records it.
            if (doc && nativeUTF8 && !doc->encoding) doc->encoding = xmlStrdup(xstr(encoding));
        }
    }
    if (watch.failure) {
        if (doc) xmlFreeDoc(doc);
        std::rethrow_exception(watch.failure);
    }
    if (!doc) {
        if (error) *error = Error(kXMLErrorDomain, -1);
        return nullptr;
    }
    if (error) *error = Error();
    auto document = adopt(doc);
    if (document) {
        document->parseError_ = std::move(watch.firstError);
        // The refused part is the first error, unless one came before it (the end of what was read
        // is the parser's error only because the part was cut off).
        if (!refused.readable && (!document->parseError_ || document->parseError_->line >= refused.line))
            document->parseError_ = XMLParseError{refused.line, refused.why};
    }
    return document;
}

std::string XMLParseError::description() const {
    return "line " + std::to_string(line) + ": " + (message.empty() ? std::string("not well-formed") : message);
}

std::shared_ptr<XMLDocument> XMLDocument::initWithData(const Data& data, XMLOptions options, Error* error) {
    return initWithData(data, "UTF-8", options, error);
}

std::shared_ptr<XMLDocument> XMLDocument::initWithXMLString(const std::string& text, XMLOptions, Error* error) {
    foundation::initXMLLibrary();
    if (!foundation::XMLShape::of(text, "UTF-8").readable) {
        if (error) *error = Error(kXMLErrorDomain, 1);
        return nullptr;
    }
    xmlDocPtr doc = xmlReadDoc(xstr(text), nullptr, "UTF-8", XML_PARSE_NOWARNING | XML_PARSE_NOERROR | XML_PARSE_NONET);
    if (!doc) {
        if (error) *error = Error(kXMLErrorDomain, 1);
        return nullptr;
    }
    if (error) *error = Error();
    return adopt(doc);
}

std::shared_ptr<XMLDocument> XMLDocument::initWithData(const Data& data, foundation::StringEncoding encoding,
                                                       XMLOptions options, Error* error) {
    std::string name = foundation::ianaCharsetNameOfStringEncoding(encoding);
    if (name.empty()) {
        if (error) *error = Error(kXMLErrorDomain, -1);
        return nullptr;
    }
    return initWithData(data, name, options, error);
}

namespace {

std::mutex gURLContentsReaderLock;

XMLDocument::URLContentsReader& urlContentsReader() {
    static XMLDocument::URLContentsReader reader;
    return reader;
}

Error unsupportedURLError() {
    return Error::withDescription("NSCocoaErrorDomain", 262,
                                  "The file couldn’t be opened because the specified URL type isn’t supported.");
}

} // namespace

void XMLDocument::setURLContentsReader(URLContentsReader reader) {
    std::lock_guard<std::mutex> lock(gURLContentsReaderLock);
    urlContentsReader() = std::move(reader);
}

std::shared_ptr<XMLDocument> XMLDocument::initWithContentsOfURL(const foundation::URL& url, const std::string& encoding,
                                                                XMLOptions options, Error* error) {
    if (error) *error = Error();
    std::optional<Data> data;
    if (url.isFileURL()) {
        data = foundation::FileManager::defaultManager().contentsAtPath(url.path(), error);
    } else if (foundation::asciiEqualsIgnoringCase(url.scheme(), "http") ||
               foundation::asciiEqualsIgnoringCase(url.scheme(), "https")) {
        URLContentsReader reader;
        {
            std::lock_guard<std::mutex> lock(gURLContentsReaderLock);
            reader = urlContentsReader();
        }
        if (!reader) {
            if (error) *error = unsupportedURLError();
            return nullptr;
        }
        Error readError;
        data = reader(url, &readError);
        if (!data && error) *error = readError;
    } else {
        if (error) *error = unsupportedURLError();
        return nullptr;
    }
    if (!data) return nullptr;
    return initWithData(*data, encoding, options, error);
}

std::shared_ptr<XMLDocument> XMLDocument::initWithContentsOfURL(const foundation::URL& url, XMLOptions options, Error* error) {
    return initWithContentsOfURL(url, "UTF-8", options, error);
}

std::shared_ptr<XMLElement> XMLDocument::rootElement() const {
    xmlNodePtr root = xmlDocGetRootElement(reinterpret_cast<xmlDocPtr>(checkedNode()));
    return std::static_pointer_cast<XMLElement>(nodeWithLibXMLNode(root));
}

Data XMLDocument::XMLDataWithOptions(unsigned) const {
    xmlChar* mem = nullptr;
    int size = 0;
    xmlDocDumpMemory(reinterpret_cast<xmlDocPtr>(checkedNode()), &mem, &size);
    Data data;
    if (mem) {
        data.assign(mem, mem + size);
        xmlFree(mem);
    }
    return data;
}

std::string XMLDocument::XMLStringWithOptions(unsigned) const {
    std::string out;
    if (xmlNodePtr root = xmlDocGetRootElement(reinterpret_cast<xmlDocPtr>(checkedNode()))) serialise(root, out);
    return out;
}

std::string XMLDocument::description() const {
    std::string out = foundation::stringWithFormat("<%s %p [%p]> ", className(), static_cast<const void*>(this),
                                                   static_cast<const void*>(node_));
    xmlChar* mem = nullptr;
    int size = 0;
    xmlDocDumpFormatMemory(reinterpret_cast<xmlDocPtr>(checkedNode()), &mem, &size, 1);
    if (mem) {
        out.append(cstr(mem), static_cast<std::size_t>(size));
        xmlFree(mem);
    }
    return out;
}

std::shared_ptr<XMLNode> XMLDocument::copy() const {
    xmlDocPtr dup = xmlCopyDoc(reinterpret_cast<xmlDocPtr>(checkedNode()), 1);
    if (!dup) return nullptr;
    return adopt(dup);
}

void XMLDocument::addChild(const std::shared_ptr<XMLNode>& child) {
    requireFreeStanding(child);
    link(node_, child->node_, nullptr);
    joinTree(child);
}

void XMLDocument::insertChild(const std::shared_ptr<XMLNode>& child, std::size_t index) {
    requireFreeStanding(child);
    xmlNodePtr before = node_->children;
    for (std::size_t i = 0; before && i < index; ++i) before = before->next;
    if (!before) throw Exception(foundation::kRangeException, "Index out of bounds");
    link(node_, child->node_, before);
    joinTree(child);
}

} // namespace quillan::formats
