#pragma once
// A thin object tree over a libxml2 document. XMLDocument parses bytes into a libxml2 document;
// XMLNode and XMLElement answer navigation, value, attribute, namespace and XPath questions by
// reading the libxml2 node they wrap.
//
// Ownership: each libxml2 node has at most one wrapper (kept in the node's `_private`), so asking
// twice for the same node gives the same object. A tree (a document, or a free-standing tree made
// by the creation operations or by copy()) keeps every wrapper it hands out for as long as it
// lives, so `parent()` answers the same wrapper after the caller let it go. Every handed-out
// pointer shares the ownership of its whole tree, so no wrapper outlives its node and a caller
// may keep any wrapper as long as it likes; the tree and its wrappers go with the last of them.
//
// A document and its wrappers are used by one thread at a time.

#include "platform/foundation/Error.h"
#include "platform/foundation/Text.h"
#include "platform/foundation/URL.h"
#include "platform/foundation/Value.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct _xmlNode;
struct _xmlNs;
struct _xmlDoc;

namespace quillan::formats {

namespace detail {
struct XMLTree;
}

inline constexpr const char* kXMLErrorDomain = "XMLErrorDomain";

// libxml2's node type numbers, returned unchanged by kind().
enum XMLNodeKind : int {
    kXMLElementKind = 1,
    kXMLAttributeKind = 2,
    kXMLTextKind = 3,
    kXMLCDATASectionKind = 4,
    kXMLEntityReferenceKind = 5,
    kXMLEntityKind = 6,
    kXMLProcessingInstructionKind = 7,
    kXMLCommentKind = 8,
    kXMLDocumentKind = 9,
    kXMLDocumentTypeKind = 10,
    kXMLDTDKind = 14,
    kXMLNamespaceKind = 18,
};

class XMLDocument;
class XMLElement;

class XMLNode {
public:
    using NodeList = std::vector<std::shared_ptr<XMLNode>>;

    virtual ~XMLNode();
    XMLNode(const XMLNode&) = delete;
    XMLNode& operator=(const XMLNode&) = delete;

    // The wrapper of a libxml2 node: the one already made for it, else a new one of the class its
    // type calls for (element → XMLElement, document → XMLDocument, every other kind → XMLNode).
    static std::shared_ptr<XMLNode> nodeWithLibXMLNode(_xmlNode* node);
    // The same wrapper without a share in its tree, for walks that already keep the tree alive
    // (through a wrapper of it they hold): valid as long as the tree is. Null where
    // nodeWithLibXMLNode gives null, and for namespace declarations (whose wrappers stand alone).
    static XMLNode* wrapperOfLibXMLNode(_xmlNode* node);

    // The wrapped libxml2 pointer (null for a namespace wrapper).
    _xmlNode* node() const { return node_; }

    virtual int kind() const;
    // Names and values are absent (nullopt) where libxml2 has none.
    virtual std::optional<std::string> name() const;
    virtual std::optional<std::string> localName() const;
    virtual std::optional<std::string> prefix() const;
    virtual std::optional<std::string> URI() const;
    // Text and CDATA: their content. Any other node: the text and CDATA of its direct children,
    // entity references expanded (an attribute's value).
    virtual std::optional<std::string> stringValue() const;

    std::size_t index() const;
    std::size_t level() const;
    std::shared_ptr<XMLDocument> rootDocument() const;
    // The parent's wrapper if one was made already; never makes one.
    std::shared_ptr<XMLNode> parent() const;
    std::size_t childCount() const;
    NodeList children() const;
    std::shared_ptr<XMLNode> childAtIndex(std::size_t index) const;
    std::shared_ptr<XMLNode> previousSibling() const;
    std::shared_ptr<XMLNode> nextSibling() const;

    // XPath with the receiver as context node. No match gives an empty list; an expression that
    // cannot be evaluated gives an empty list and, when asked for, an XMLErrorDomain error.
    NodeList nodesForXPath(const std::string& xpath, foundation::Error* error = nullptr) const;
    // The same with prefixes bound to namespace URIs (key → text value), in the mapping's order.
    NodeList nodesForXPath(const std::string& xpath, const foundation::Dictionary& namespaceMappings,
                           foundation::Error* error = nullptr) const;

    // HTML-friendly markup of the node (see XMLNode.cpp); options carry no meaning.
    std::string XMLString() const { return XMLStringWithOptions(0); }
    virtual std::string XMLStringWithOptions(unsigned options) const;
    virtual std::string description() const;

    // A deep copy of the libxml2 node, in a new wrapper of the same class that owns it and
    // belongs to no document.
    virtual std::shared_ptr<XMLNode> copy() const;

    // Plain nodes do not support it (throws "TODO").
    virtual void setStringValue(const std::string& value);

    // Creation (free-standing nodes owned by the returned wrapper until added to a tree).
    static std::shared_ptr<XMLDocument> document();
    static std::shared_ptr<XMLDocument> documentWithRootElement(const std::shared_ptr<XMLElement>& element);
    static std::shared_ptr<XMLElement> elementWithName(const std::string& name);
    static std::shared_ptr<XMLElement> elementWithNameURI(const std::string& name, const std::string& uri);
    static std::shared_ptr<XMLElement> elementWithNameStringValue(const std::string& name, const std::string& value);
    static std::shared_ptr<XMLNode> namespaceWithName(const std::string& name, const std::string& stringValue);
    static std::shared_ptr<XMLNode> processingInstructionWithName(const std::string& name, const std::string& stringValue);

protected:
    struct Private {};

public:
    // Made by the factory and the creation operations only (Private is not nameable outside).
    XMLNode(Private, _xmlNode* node) : node_(node) {}

protected:

    // Throws the caller-contract exception when no libxml2 node is attached.
    _xmlNode* checkedNode() const;
    virtual const char* className() const { return "XMLNode"; }
    void appendXMLString(std::string& out) const;

    // A pointer to a pooled wrapper that shares the ownership of its tree.
    static std::shared_ptr<XMLNode> handOut(XMLNode* wrapper);
    // A new tree that owns the libxml2 root (a document or a node of no document); the root's
    // wrapper.
    static std::shared_ptr<XMLNode> startTree(_xmlNode* root);
    // The tree a libxml2 node belongs to (null for a node of no tree made here).
    static detail::XMLTree* treeOf(_xmlNode* node);
    // Throws unless `child` is the root of a free-standing tree other than this wrapper's.
    void requireFreeStanding(const std::shared_ptr<XMLNode>& child) const;
    // The child's tree, already linked under this wrapper's node, joins this wrapper's tree.
    void joinTree(const std::shared_ptr<XMLNode>& child);

    _xmlNode* node_ = nullptr;
    // The tree whose pool owns this wrapper (null for a namespace wrapper, which stands alone).
    detail::XMLTree* tree_ = nullptr;
    // Namespace wrappers hold their own copy of a libxml2 namespace instead of a node.
    _xmlNs* ns_ = nullptr;

    friend class XMLElement;
    friend class XMLDocument;
    friend class XMLNamespace;
    friend struct detail::XMLTree;
};

class XMLElement : public XMLNode {
public:
    XMLElement(Private p, _xmlNode* node) : XMLNode(p, node) {}

    // Direct child elements whose local name equals `name` byte for byte, in document order.
    NodeList elementsForName(const std::string& name) const;
    NodeList attributes() const;
    std::shared_ptr<XMLNode> attributeForName(const std::string& name) const;

    // Appends a text child holding the value (existing children stay).
    void setStringValue(const std::string& value) override;
    // Appends a node that belongs to no document and has no parent; it joins this tree.
    void addChild(const std::shared_ptr<XMLNode>& child);
    // Declares the namespace on the element and makes it the element's namespace.
    void addNamespace(const std::shared_ptr<XMLNode>& ns);
    std::shared_ptr<XMLElement> subelement(const std::string& name);

protected:
    const char* className() const override { return "XMLElement"; }
};

// The options argument of the parsers and serialisers; it carries no meaning.
using XMLOptions = unsigned;

// Watches a document being parsed (XMLDocument::initWithData with an observer), so a large
// document can be read piece by piece while the parser goes on, instead of once it is whole.
class XMLParseObserver {
public:
    virtual ~XMLParseObserver() = default;
    // An element of the document's own tree (not of an entity's content) whose subtree the parser
    // has finished: its end tag was read, or recovery closed it. Nothing the parser reads later
    // changes the element or anything under it. The element's ancestors, the document node and
    // what the parser has read before are there too (a view of them: XMLDocument::borrowing).
    // The answer says what becomes of the element (see Completion). Every wrapper of the document
    // must have been let go of before an answer that frees or copies anything.
    enum class Completion {
        // It stays in the document.
        Keep,
        // It is taken out of the tree and freed, after every element held.
        GiveUp,
        // It stays in the document as it is, while the parser goes on, until the next GiveUp or
        // ReleaseHeld takes it out and frees it; one still held when the parse ends stays. An
        // observer reading elements in batches holds them, and reads them before it gives them up
        // together. An element inside the subtree of one the parser builds apart (see givesUp) is
        // kept instead, unless it is that subtree's root.
        Hold,
        // It stays; every element held is taken out of the tree and freed.
        ReleaseHeld,
    };
    virtual Completion elementCompleted(_xmlNode* element) = 0;
    // Whether the element about to start under `parent` (an element of the document's own tree)
    // is one elementCompleted will give up: `localName` and `URI` as the parser read them (no
    // URI: no namespace). The parser then builds its subtree in a block of memory of its own,
    // let go of in one step (see XMLBlockTree.h): the same nodes to read, at a fraction of the
    // cost. Only a hint; an element kept after all is copied into ordinary nodes, at some cost.
    virtual bool givesUp(const _xmlNode* /*parent*/, const unsigned char* /*localName*/, const unsigned char* /*URI*/) {
        return false;
    }
    // An error the parser recovered from in a way that may close an element without completing
    // it here (a start tag it could not finish, among others): from then on the observer may not
    // hear of every element. Errors that only complete elements, leave them open at the end or
    // lose text do not count.
    virtual void completionsMayBeMissed() {}
};

// The first error a recovering parse met: where, and libxml2's message for it.
struct XMLParseError {
    int line = 0;
    std::string message;
    // "line 12: Opening and ending tag mismatch: item line 5 and channel".
    std::string description() const;
};

class XMLDocument : public XMLNode {
public:
    XMLDocument(Private p, _xmlNode* node) : XMLNode(p, node) {}

    // The first error initWithData recovered from (warnings aside); none for a well-formed
    // document, or one made any other way. Held by the object initWithData returned.
    const std::optional<XMLParseError>& parseError() const { return parseError_; }

    // Parses bytes in the named character set (an IANA name such as "UTF-8", "ISO-8859-1",
    // "windows-1256"), recovering from errors. Empty data or no document: null and, when asked
    // for, error XMLErrorDomain -1. Under the thread's processor budget (foundation::ProcessorBudget)
    // the parse is charged to it, and its running out stops the parse: ProcessorBudget::Exhausted
    // comes out of here, with no document.
    static std::shared_ptr<XMLDocument> initWithData(const foundation::Data& data, const std::string& encoding,
                                                     XMLOptions options, foundation::Error* error = nullptr);
    // The same, telling `observer` of each element as the parser completes it; the document is
    // what is left once the elements the observer gave up are gone. An exception the observer
    // throws stops the parse and comes out of here, with no document.
    static std::shared_ptr<XMLDocument> initWithData(const foundation::Data& data, const std::string& encoding,
                                                     XMLOptions options, foundation::Error* error,
                                                     XMLParseObserver* observer);
    // A view of a libxml2 document this tree does not own (one being parsed): wrappers of its
    // nodes, valid while the view or any of them is held. The document is never freed here, and
    // its owner must not free a node while a wrapper of the document is held.
    static std::shared_ptr<XMLDocument> borrowing(_xmlDoc* document);
    static std::shared_ptr<XMLDocument> initWithData(const foundation::Data& data, XMLOptions options = 0,
                                                     foundation::Error* error = nullptr);
    // Strict parse of UTF-8 text; failure gives error XMLErrorDomain 1.
    static std::shared_ptr<XMLDocument> initWithXMLString(const std::string& text, XMLOptions options = 0,
                                                          foundation::Error* error = nullptr);
    // The same with a platform string encoding, read by its IANA name (an encoding without one
    // gives the -1 error).
    static std::shared_ptr<XMLDocument> initWithData(const foundation::Data& data, foundation::StringEncoding encoding,
                                                     XMLOptions options, foundation::Error* error = nullptr);
    // Reads the URL's contents, then parses them as initWithData: file URLs from the disk, http
    // and https ones uncached through the reader the request engine registers (the engine comes
    // after this tree, and its redirects, proxies, credentials and decoding hold for documents
    // too). A read failure gives null and the read error; other schemes, or a remote URL in a
    // program without the engine, give NSCocoaErrorDomain 262.
    static std::shared_ptr<XMLDocument> initWithContentsOfURL(const foundation::URL& url, const std::string& encoding,
                                                              XMLOptions options, foundation::Error* error = nullptr);
    static std::shared_ptr<XMLDocument> initWithContentsOfURL(const foundation::URL& url, XMLOptions options = 0,
                                                              foundation::Error* error = nullptr);

    // Reads the contents of an http or https URL, or gives null and sets the error.
    using URLContentsReader = std::function<std::optional<foundation::Data>(const foundation::URL& url,
                                                                             foundation::Error* error)>;
    static void setURLContentsReader(URLContentsReader reader);

    std::shared_ptr<XMLElement> rootElement() const;
    foundation::Data XMLData() const { return XMLDataWithOptions(0); }
    foundation::Data XMLDataWithOptions(unsigned options) const;
    // The serialisation of the root element only.
    std::string XMLStringWithOptions(unsigned options) const override;
    std::string description() const override;
    std::shared_ptr<XMLNode> copy() const override;

    void addChild(const std::shared_ptr<XMLNode>& child);
    void insertChild(const std::shared_ptr<XMLNode>& child, std::size_t index);

protected:
    const char* className() const override { return "XMLDocument"; }

private:
    friend class XMLNode;
    static std::shared_ptr<XMLDocument> adopt(void* doc);

    std::optional<XMLParseError> parseError_;
};

} // namespace quillan::formats
