/*
 * Turns the parser's events into libxml2 structs carved from reusable chunks and links them
 * straight into the live document. startElement() pushes an element on both the parser's node
 * stack and open_, the other events attach to the parser's current element, and endElement() pops
 * both stacks. A finished root is then held, given up or copied into ordinary nodes. Its nodes
 * must be out of the document before reset() rewinds the chunks, because the next allocations
 * overwrite them.
 */
#include "src/formats/XMLBlockTree.h"

#include <libxml/entities.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/tree.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace quillan::formats::detail {

namespace {

// The smallest chunk made; reset() keeps chunks of this size and frees larger ones.
constexpr std::size_t kChunkSize = 64 * 1024;
// Texts longer than this get a heap block of their own, grown in place as libxml2 grows its own:
// copies of a long text left behind in the block would hold several times its size.
constexpr std::size_t kLargeText = 4 * 1024;

unsigned short lineOf(const xmlParserCtxt* context) {
    if (!context->linenumbers || !context->input) return 0;
    return context->input->line < USHRT_MAX ? static_cast<unsigned short>(context->input->line) : USHRT_MAX;
}

// Only links pointers: unlike xmlAddChild it neither merges adjacent texts nor frees the child. It
// relies on the child's next and prev being null already. An attribute can be the parent through a
// cast, as xmlAttr begins with the same fields as xmlNode.
void appendChild(xmlNodePtr parent, xmlNodePtr child) {
    child->parent = parent;
    if (!parent->children) {
        parent->children = parent->last = child;
        return;
    }
    child->prev = parent->last;
    parent->last->next = child;
    parent->last = child;
}

using NamespaceMap = std::vector<std::pair<xmlNsPtr, xmlNsPtr>>;

// A null namespace comes back null, since no null is ever entered in the map.
xmlNsPtr mapped(const NamespaceMap& map, xmlNsPtr ns) {
    for (const auto& [from, to] : map)
        if (from == ns) return to;
    return ns; // declared outside the subtree, on a node of libxml2's own
}

// A node of libxml2's own for a leaf of the block (a text, CDATA section, comment, processing
// instruction or reference); null for anything else.
xmlNodePtr ordinaryLeaf(xmlNodePtr n, xmlDocPtr doc) {
    xmlNodePtr made = nullptr;
    switch (n->type) {
    case XML_TEXT_NODE: made = xmlNewDocText(doc, n->content); break;
    case XML_CDATA_SECTION_NODE:
        made = xmlNewCDataBlock(doc, n->content, n->content ? xmlStrlen(n->content) : 0);
        break;
    case XML_COMMENT_NODE: made = xmlNewDocComment(doc, n->content); break;
    case XML_PI_NODE: made = xmlNewDocPI(doc, n->name, n->content); break;
    case XML_ENTITY_REF_NODE:
        // A name such as #233 is a character reference, which has no declaration to look up.
        made = n->name && n->name[0] == '#' ? xmlNewCharRef(doc, n->name) : xmlNewReference(doc, n->name);
        break;
    default: break;
    }
    if (made) made->line = n->line;
    return made;
}

// Copies parent before children, so the map already holds the declarations of the ancestors within
// the subtree when a descendant's namespace is looked up. The recursion goes as deep as the
// elements nest.
xmlNodePtr ordinaryCopy(xmlNodePtr n, xmlDocPtr doc, NamespaceMap& map) {
    if (n->type != XML_ELEMENT_NODE) return ordinaryLeaf(n, doc);
    // The name is the dictionary's, which the document's nodes share (libxml2 frees none of it).
    xmlNodePtr made = xmlNewDocNodeEatName(doc, nullptr, const_cast<xmlChar*>(n->name), nullptr);
    if (!made) return nullptr;
    made->line = n->line;
    // An element may use a namespace it declares itself, so its declarations are copied before its
    // own namespace and its attributes are resolved.
    for (xmlNsPtr ns = n->nsDef; ns; ns = ns->next)
        if (xmlNsPtr declared = xmlNewNs(made, ns->href, ns->prefix)) map.emplace_back(ns, declared);
    made->ns = mapped(map, n->ns);
    for (xmlAttrPtr a = n->properties; a; a = a->next) {
        // Made without a value; the value's texts and references are then copied one by one, so
        // references stay references.
        xmlAttrPtr attribute = xmlNewNsPropEatName(made, mapped(map, a->ns), const_cast<xmlChar*>(a->name), nullptr);
        if (!attribute) continue;
        for (xmlNodePtr c = a->children; c; c = c->next)
            if (xmlNodePtr value = ordinaryLeaf(c, doc)) appendChild(reinterpret_cast<xmlNodePtr>(attribute), value);
    }
    for (xmlNodePtr c = n->children; c; c = c->next)
        if (xmlNodePtr child = ordinaryCopy(c, doc, map)) appendChild(made, child);
    return made;
}

// Nodes of libxml2's own take the place of the block's subtree under `root` in the document.
void replaceWithOrdinary(xmlNodePtr root) {
    if (!root->parent) return;
    // Room for every declaration of the subtree first, so that the copy cannot fail halfway.
    std::size_t declarations = 0;
    // Walks the subtree in document order without recursion: down to the first child, else on to
    // the next sibling, else up until an ancestor has one. Coming back to the root ends it.
    for (xmlNodePtr n = root; n;) {
        for (xmlNsPtr ns = n->nsDef; ns; ns = ns->next) ++declarations;
        // Only elements are entered. The children of an entity reference point to the entity's
        // declaration, which lies outside the subtree, and the climb through parents would never
        // come back to the root from there.
        if (n->children && n->type == XML_ELEMENT_NODE) {
            n = n->children;
            continue;
        }
        while (n != root && !n->next) n = n->parent;
        n = n == root ? nullptr : n->next;
    }
    NamespaceMap map;
    xmlNodePtr made = nullptr;
    try {
        map.reserve(declarations);
        made = ordinaryCopy(root, root->doc, map);
    } catch (const std::bad_alloc&) {
    }
    // Either way the block's root leaves the document, which is what lets its memory be reused.
    // When no copy could be made, the subtree is lost from the document.
    if (made) xmlReplaceNode(root, made);
    else xmlUnlinkNode(root);
}

} // namespace

// Unlinks nothing, so a subtree must have left the document by now or the document would point
// into freed memory.
XMLBlockTree::~XMLBlockTree() { reset(); }

// Nodes built here borrow their names from the parser's dictionary, hence the demand for
// dictNames.
bool XMLBlockTree::suits(const xmlParserCtxt* context) {
    if (!context || !context->myDoc || !context->dictNames || context->replaceEntities || context->html ||
        context->validate || context->record_info || !context->recovery)
        return false;
    const xmlDoc* doc = context->myDoc;
    if (doc->extSubset) return false;
    const xmlDtd* dtd = doc->intSubset;
    // A bare document type declaration passes: it makes an internal subset, but none of these
    // three tables.
    return !dtd || (!dtd->entities && !dtd->pentities && !dtd->attributes);
}

// Hands out memory by advancing an offset; nothing is freed singly. Sizes round up to a multiple
// of 16 (20 becomes 32), which keeps the structs aligned. With 65520 of 65536 bytes used, a
// request for 32 moves on to the next chunk, and the remaining 16 stay unused until reset().
void* XMLBlockTree::allocate(std::size_t size) {
    size = (size + 15) & ~std::size_t(15);
    while (chunk_ < chunks_.size()) {
        Chunk& c = chunks_[chunk_];
        if (used_ + size <= c.size) {
            void* p = c.bytes.get() + used_;
            used_ += size;
            return p;
        }
        ++chunk_;
        used_ = 0;
    }
    Chunk c;
    c.size = std::max(size, kChunkSize);
    // The bytes are not cleared, and reused chunks hold old nodes, so callers clear each struct
    // they place here.
    c.bytes.reset(new std::byte[c.size]);
    void* p = c.bytes.get();
    chunks_.push_back(std::move(c));
    chunk_ = chunks_.size() - 1;
    used_ = size;
    return p;
}

const unsigned char* XMLBlockTree::copy(const unsigned char* text, std::size_t length) {
    auto* out = static_cast<unsigned char*>(allocate(length + 1));
    // The text may be null when the length is 0.
    if (length) std::memcpy(out, text, length);
    out[length] = 0;
    return out;
}

const unsigned char* XMLBlockTree::copy(const unsigned char* text) {
    return copy(text, text ? std::strlen(reinterpret_cast<const char*>(text)) : 0);
}

xmlNodePtr XMLBlockTree::newNode(xmlParserCtxtPtr context, int type) {
    auto* n = static_cast<xmlNodePtr>(allocate(sizeof(xmlNode)));
    // The zeroed links are what appendChild() and the tree's readers take as the end of a list.
    std::memset(n, 0, sizeof(xmlNode));
    n->type = static_cast<xmlElementType>(type);
    n->doc = context->myDoc;
    return n;
}

xmlNodePtr XMLBlockTree::newText(xmlParserCtxtPtr context, const unsigned char* content) {
    xmlNodePtr text = newNode(context, XML_TEXT_NODE);
    // text() recognises a text node by this very pointer, not by comparing the characters.
    text->name = xmlStringText;
    text->content = const_cast<xmlChar*>(content);
    return text;
}

xmlNsPtr XMLBlockTree::newNamespace(const unsigned char* href, const unsigned char* prefix) {
    auto* ns = static_cast<xmlNsPtr>(allocate(sizeof(xmlNs)));
    std::memset(ns, 0, sizeof(xmlNs));
    ns->type = XML_LOCAL_NAMESPACE;
    // The parser's namespace names are its dictionary's, which lives as long as the document.
    ns->href = href;
    ns->prefix = prefix;
    return ns;
}

// Order matters here: namespaces are declared first, then the element goes on the parser's stack,
// then into the tree, and attributes come last, as looking up their prefixes climbs from the
// element through its parents.
void XMLBlockTree::startElement(xmlParserCtxtPtr context, const xmlChar* localName, const xmlChar* prefix,
                                const xmlChar* URI, int namespaceCount, const xmlChar** namespaces, int attributeCount,
                                int defaultedCount, const xmlChar** attributes) {
    xmlNodePtr parent = context->node;
    // The document's own root element has no parent element, so it cannot be built here.
    if (!parent || parent->type != XML_ELEMENT_NODE) return;
    xmlDocPtr doc = context->myDoc;
    // An undeclared prefix stays part of the name, as libxml2's builder keeps it.
    const xmlChar* name = localName;
    if (prefix && !URI)
        if (const xmlChar* full = xmlDictQLookup(context->dict, prefix, localName)) name = full;
    xmlNodePtr node = newNode(context, XML_ELEMENT_NODE);
    node->name = name;
    node->line = lineOf(context);
    xmlNsPtr lastDeclared = nullptr;
    for (int i = 0; i < namespaceCount; ++i) {
        const xmlChar* declaredPrefix = namespaces[2 * i];
        xmlNsPtr ns = newNamespace(namespaces[2 * i + 1], declaredPrefix);
        if (lastDeclared) lastDeclared->next = ns;
        else node->nsDef = ns;
        lastDeclared = ns;
        // Comparing pointers is enough because both prefixes come from the parser's dictionary. A
        // default namespace matches as null against null.
        if (URI && prefix == declaredPrefix) node->ns = ns;
    }
    // Voids the parser context's record of a text buffer being grown, as the current element
    // changes.
    context->nodemem = -1;
    // Too deep: the parser stops here, and the element stays out of the tree.
    if (nodePush(context, node) < 0) return;
    appendChild(parent, node);
    // With nothing open, this element starts a new root. A previous root must have been held,
    // given up or kept by then, because root_ is overwritten here.
    if (open_.empty()) root_ = node;
    open_.push_back(node);
    lastText_ = nullptr;
    // The parser puts defaulted attributes at the end of the array, so lowering the count leaves
    // out exactly those: 3 with 1 defaulted reads the first 2.
    if (defaultedCount != 0 && (context->loadsubset & XML_COMPLETE_ATTRS) == 0) attributeCount -= defaultedCount;
    if (URI && !node->ns) {
        // The element's own declarations were matched above, so the search can start at the
        // parent.
        node->ns = xmlSearchNs(doc, parent, prefix);
        if (!node->ns && xmlStrEqual(prefix, BAD_CAST "xml")) node->ns = xmlSearchNs(doc, node, prefix);
        if (!node->ns) {
            // Declared without a name, and not the element's own (libxml2's builder does the same).
            xmlNsPtr ns = newNamespace(nullptr, prefix);
            if (!lastDeclared) node->nsDef = ns;
            else lastDeclared->next = ns;
        }
    }
    xmlAttrPtr lastAttribute = nullptr;
    // Each attribute takes five entries: local name, prefix, URI, value and value end. The third
    // one starts at index 10, with its value at 13 and its end at 14.
    for (int i = 0, j = 0; i < attributeCount; ++i, j += 5) {
        const xmlChar* attributeName = attributes[j];
        const xmlChar* attributePrefix = attributes[j + 1];
        if (attributePrefix && !attributes[j + 2]) {
            if (const xmlChar* full = xmlDictQLookup(context->dict, attributePrefix, attributeName)) {
                attributeName = full;
                // The prefix is now part of the name, so no namespace is looked up for it below.
                attributePrefix = nullptr;
            }
        }
        auto* a = static_cast<xmlAttrPtr>(allocate(sizeof(xmlAttr)));
        std::memset(a, 0, sizeof(xmlAttr));
        a->type = XML_ATTRIBUTE_NODE;
        a->name = attributeName;
        a->parent = node;
        a->doc = doc;
        // Searching from the element finds its own declarations as well as inherited ones. An
        // attribute without a prefix has no namespace, even where a default one is declared.
        a->ns = attributePrefix ? xmlSearchNs(doc, node, attributePrefix) : nullptr;
        if (lastAttribute) {
            lastAttribute->next = a;
            a->prev = lastAttribute;
        } else {
            node->properties = a;
        }
        lastAttribute = a;
        setAttributeValue(context, reinterpret_cast<xmlNodePtr>(a), attributes[j + 3], attributes[j + 4]);
    }
}

void XMLBlockTree::setAttributeValue(xmlParserCtxtPtr context, xmlNodePtr attribute, const xmlChar* value,
                                     const xmlChar* end) {
    if (!value) return;
    // A value the parser left in place ends at its quote; one it rewrote (references in it) ends
    // at a NUL and is read into texts and references as libxml2's builder reads it.
    if (*end != 0) {
        // For a value abc in quotes, end points at the closing quote and the length is 3. An empty
        // value still gets a text node, with empty content.
        xmlNodePtr text = newText(context, copy(value, static_cast<std::size_t>(end - value)));
        text->line = lineOf(context);
        appendChild(attribute, text);
        return;
    }
    // libxml2 makes this list from ordinary heap nodes. Its texts are copied into the block and
    // its reference names taken from the dictionary, because the list is freed at the end.
    xmlNodePtr list = xmlStringLenGetNodeList(context->myDoc, value, static_cast<int>(end - value));
    for (xmlNodePtr n = list; n; n = n->next) {
        if (n->type == XML_TEXT_NODE) {
            appendChild(attribute, newText(context, copy(n->content)));
        } else if (n->type == XML_ENTITY_REF_NODE) {
            xmlNodePtr ref = newNode(context, XML_ENTITY_REF_NODE);
            ref->name = xmlDictLookup(context->dict, n->name, -1);
            ref->content = n->content;
            ref->children = ref->last = n->children; // the declaration, which the document owns
            appendChild(attribute, ref);
        }
    }
    xmlFreeNodeList(list);
}

// building() first drops elements the parser has abandoned, so both stacks have the same node on
// top when they are popped. The node returned is still linked in the document. If it is the root,
// open_ is now empty but root_ stays set until the caller decides what becomes of the subtree.
xmlNodePtr XMLBlockTree::endElement(xmlParserCtxtPtr context) {
    if (!building(context)) return nullptr;
    xmlNodePtr node = context->node;
    context->nodemem = -1;
    nodePop(context);
    open_.pop_back();
    lastText_ = nullptr;
    return node;
}

// Defined here because the header only declares the parser context's struct and cannot read its
// fields.
const xmlNode* XMLBlockTree::currentOf(const xmlParserCtxt* context) { return context->node; }

// With a, b and c open and the parser back at b, only c is dropped. If no open element matches,
// all go. A root that ended normally never gets here, as building() returns early when open_ is
// empty, so a root left over at this point was abandoned.
void XMLBlockTree::follow(const xmlParserCtxt* context) {
    while (!open_.empty() && open_.back() != context->node) open_.pop_back();
    lastText_ = nullptr;
    if (open_.empty() && root_) keepRoot();
}

void XMLBlockTree::outOfMemory(xmlParserCtxtPtr context) {
    context->errNo = XML_ERR_NO_MEMORY;
    context->instate = XML_PARSER_EOF;
    context->disableSAX = 1;
}

void XMLBlockTree::text(xmlParserCtxtPtr context, const xmlChar* characters, int length, bool cdata) {
    xmlNodePtr parent = context->node;
    if (!parent || length < 0) return;
    const auto type = cdata ? XML_CDATA_SECTION_NODE : XML_TEXT_NODE;
    const auto size = static_cast<std::size_t>(length);
    xmlNodePtr last = parent->last;
    // CDATA joins a CDATA section just before it, and text joins a text; the two kinds never mix.
    if (last && last->type == type && (cdata || last->name == xmlStringText)) {
        // The text goes on.
        const std::size_t have = last == lastText_ ? textLength_ : std::strlen(reinterpret_cast<const char*>(last->content));
        if (have + size > XML_MAX_TEXT_LENGTH && !(context->options & XML_PARSE_HUGE)) {
            outOfMemory(context);
            return;
        }
        // The room is known only for lastText_, so any other node gets a new buffer. Room doubles:
        // a text of 10 has room for 11, adding 5 needs 16 and allocates 32, and a further 10 needs
        // 26 and fits in place.
        if (last != lastText_ || have + size + 1 > textRoom_) {
            const std::size_t room = (have + size + 1) * 2;
            xmlChar* grown = nullptr;
            if (room <= kLargeText) {
                grown = static_cast<xmlChar*>(allocate(room));
                std::memcpy(grown, last->content, have);
            } else if (!large_.empty() && large_.back() == last->content) {
                grown = static_cast<xmlChar*>(std::realloc(last->content, room));
                // If realloc fails, the old buffer is still valid and still listed, so the node
                // keeps its text.
                if (grown) large_.back() = grown;
            } else {
                grown = static_cast<xmlChar*>(std::malloc(room));
                if (grown) {
                    std::memcpy(grown, last->content, have);
                    large_.push_back(grown);
                }
            }
            if (!grown) {
                outOfMemory(context);
                return;
            }
            last->content = grown;
            textRoom_ = room;
        }
        std::memcpy(last->content + have, characters, size);
        last->content[have + size] = 0;
        lastText_ = last;
        textLength_ = have + size;
        return;
    }
    // A new text gets exactly the room it needs, as many never grow; the first continuation moves
    // it to a larger buffer.
    const unsigned char* content = copy(characters, size);
    xmlNodePtr node = cdata ? newNode(context, XML_CDATA_SECTION_NODE) : newText(context, content);
    if (cdata) node->content = const_cast<xmlChar*>(content);
    else node->line = lineOf(context);
    appendChild(parent, node);
    lastText_ = node;
    textLength_ = size;
    textRoom_ = size + 1;
}

void XMLBlockTree::comment(xmlParserCtxtPtr context, const xmlChar* value) {
    xmlNodePtr parent = context->node;
    if (!parent) return;
    xmlNodePtr node = newNode(context, XML_COMMENT_NODE);
    node->name = xmlStringComment;
    node->content = const_cast<xmlChar*>(copy(value));
    node->line = lineOf(context);
    // The comment is now the parent's last child, so text that follows starts a node of its own.
    appendChild(parent, node);
}

void XMLBlockTree::processingInstruction(xmlParserCtxtPtr context, const xmlChar* target, const xmlChar* data) {
    xmlNodePtr parent = context->node;
    if (!parent || !target) return;
    xmlNodePtr node = newNode(context, XML_PI_NODE);
    // The dictionary keeps the name, so the node needs no copy of the target in the block.
    node->name = xmlDictLookup(context->dict, target, -1);
    if (data) node->content = const_cast<xmlChar*>(copy(data));
    node->line = lineOf(context);
    appendChild(parent, node);
}

void XMLBlockTree::reference(xmlParserCtxtPtr context, const xmlChar* name) {
    xmlNodePtr parent = context->node;
    if (!parent || !name) return;
    xmlNodePtr node = newNode(context, XML_ENTITY_REF_NODE);
    node->name = xmlDictLookup(context->dict, name, -1);
    if (name[0] != '#') {
        if (xmlEntityPtr entity = xmlGetDocEntity(context->myDoc, name)) {
            node->content = entity->content;
            // The declaration belongs to the document and is only pointed to. An undeclared entity
            // leaves both content and children null.
            node->children = node->last = reinterpret_cast<xmlNodePtr>(entity);
        }
    }
    appendChild(parent, node);
}

void XMLBlockTree::hold() {
    if (!root_) return;
    held_.push_back(root_);
    // The fill position is left alone, so the next root is built after this one in the chunks.
    endRoot();
}

// xmlUnlinkNode only detaches a subtree and frees nothing, which suits nodes in the block; it has
// to come before reset() makes their memory available again.
void XMLBlockTree::release() {
    for (xmlNodePtr held : held_) xmlUnlinkNode(held);
    held_.clear();
    if (root_) xmlUnlinkNode(root_);
    reset();
}

void XMLBlockTree::releaseHeld() {
    for (xmlNodePtr held : held_) xmlUnlinkNode(held);
    held_.clear();
    // The memory serves the root being built, if any, and is free once that goes too.
    if (!root_) reset();
}

// Each root is copied into the place it held, so the order of the document does not change.
void XMLBlockTree::ordinary() {
    for (xmlNodePtr held : held_) replaceWithOrdinary(held);
    held_.clear();
    if (root_) replaceWithOrdinary(root_);
    reset();
}

void XMLBlockTree::keepRoot() {
    // With no roots held, nothing else needs the memory, so ordinary() can do the copying and
    // rewind the block too.
    if (held_.empty()) return ordinary();
    if (root_) replaceWithOrdinary(root_);
    // The block's memory stays for the roots held.
    endRoot();
}

// Forgets the root without unlinking it or giving back memory; callers see to both.
void XMLBlockTree::endRoot() {
    root_ = nullptr;
    open_.clear();
    lastText_ = nullptr;
    textLength_ = textRoom_ = 0;
}

// Nothing in the document may still point into the block when this runs. Heap texts are freed one
// by one, as no chunk owns them.
void XMLBlockTree::reset() {
    for (xmlChar* text : large_) std::free(text);
    large_.clear();
    // A chunk made for one large allocation goes; the ordinary ones serve the next subtree.
    chunks_.erase(std::remove_if(chunks_.begin(), chunks_.end(), [](const Chunk& c) { return c.size > kChunkSize; }),
                  chunks_.end());
    endRoot();
    held_.clear();
    // Rewinding to the first chunk is also needed because erasing chunks may have shifted the
    // indexes.
    chunk_ = 0;
    used_ = 0;
}

} // namespace quillan::formats::detail
