#pragma once
// The subtrees a watched parse gives up as soon as they are read (a feed's items), built in one
// block of memory instead of node by node.
//
// libxml2's tree builder makes every element, attribute and text of a document a heap block of
// its own, and a watched parse frees them again one by one as soon as the observer has read the
// element they belong to. For an element the observer says it will give up, the parse builds the
// same subtree here instead: the same libxml2 structs, linked into the document where libxml2's
// builder would link them, so every reading of the tree reads it unchanged; names come from the
// parser's dictionary, texts and structs from the block. Giving the subtree up unlinks it and
// makes the block free for the next one at once. A subtree the observer holds stays in the
// block, which goes on with the next one beside it, until they are given up together.
//
// No libxml2 call may free or grow a node of the block: nothing but this class edits them, and a
// subtree leaves the document only by release() or releaseHeld() (given up) or ordinary() or
// keepRoot() (kept: copied into nodes libxml2 made, which then stand in its place). The parse
// calls one or the other for a subtree still in the document before it hands the document out or
// frees it.
//
// Used by one parse on one thread.

#include <cstddef>
#include <memory>
#include <vector>

struct _xmlNode;
struct _xmlNs;
struct _xmlParserCtxt;

namespace quillan::formats::detail {

class XMLBlockTree {
public:
    XMLBlockTree() = default;
    XMLBlockTree(const XMLBlockTree&) = delete;
    XMLBlockTree& operator=(const XMLBlockTree&) = delete;
    ~XMLBlockTree();

    // Whether the parse can build an element here at all: a document that declares entities or
    // attributes (whose references and IDs libxml2 records in tables of its own), or a parse that
    // records more than the tree, is left to libxml2's builder.
    static bool suits(const _xmlParserCtxt* context);

    // The root of the subtree being built or read (null when there is none).
    _xmlNode* root() const { return root_; }
    // Whether the parser's current element is one of the block's (its events come here). An
    // element whose start tag the parser could not finish is dropped from its stack without an
    // end: the block follows it, and a root dropped so is kept (made ordinary) at once.
    bool building(const _xmlParserCtxt* context) {
        if (open_.empty()) return false;
        if (open_.back() == currentOf(context)) return true;
        follow(context);
        return !open_.empty();
    }

    // The parser's events, as libxml2's tree builder takes them. The first start makes the root,
    // under the parser's current element.
    void startElement(_xmlParserCtxt* context, const unsigned char* localName, const unsigned char* prefix,
                      const unsigned char* URI, int namespaceCount, const unsigned char** namespaces,
                      int attributeCount, int defaultedCount, const unsigned char** attributes);
    // Ends the current element: the element ended (null when none was open here).
    _xmlNode* endElement(_xmlParserCtxt* context);
    void text(_xmlParserCtxt* context, const unsigned char* characters, int length, bool cdata);
    void comment(_xmlParserCtxt* context, const unsigned char* value);
    void processingInstruction(_xmlParserCtxt* context, const unsigned char* target, const unsigned char* data);
    void reference(_xmlParserCtxt* context, const unsigned char* name);

    // Stops the parse as libxml2's builder stops it when memory runs out (the events above throw
    // std::bad_alloc then, leaving the tree whole but for what they were adding).
    static void outOfMemory(_xmlParserCtxt* context);

    // The root, complete, stays in the document and in the block, which goes on with the next
    // root; it leaves with the next release(), releaseHeld() or ordinary().
    void hold();
    // Whether roots are held.
    bool holding() const { return !held_.empty(); }
    // The roots held and the root are given up: out of the document, and the block free again.
    void release();
    // The roots held are given up; the root being built, if any, stays.
    void releaseHeld();
    // The roots held and the root are kept: nodes of libxml2's own take their places in the
    // document, then the block is free again.
    void ordinary();
    // The root alone is kept so; the roots held stay held.
    void keepRoot();

private:
    struct Chunk {
        std::unique_ptr<std::byte[]> bytes;
        std::size_t size = 0;
    };

    void* allocate(std::size_t size);
    const unsigned char* copy(const unsigned char* text, std::size_t length);
    // A NUL-ended text (none: an empty one).
    const unsigned char* copy(const unsigned char* text);
    _xmlNode* newNode(_xmlParserCtxt* context, int type);
    // A text node holding `content` (the block's).
    _xmlNode* newText(_xmlParserCtxt* context, const unsigned char* content);
    _xmlNs* newNamespace(const unsigned char* href, const unsigned char* prefix);
    void setAttributeValue(_xmlParserCtxt* context, _xmlNode* attribute, const unsigned char* value,
                           const unsigned char* end);
    void reset();
    // No root is being built any more (its memory stays).
    void endRoot();
    static const _xmlNode* currentOf(const _xmlParserCtxt* context);
    void follow(const _xmlParserCtxt* context);

    std::vector<Chunk> chunks_;
    // Heap blocks of the texts too long for the chunks.
    std::vector<unsigned char*> large_;
    std::size_t chunk_ = 0; // the chunk being filled
    std::size_t used_ = 0;  // bytes of it in use

    _xmlNode* root_ = nullptr;
    // Complete roots still in the document, in the order they were completed.
    std::vector<_xmlNode*> held_;
    // The block's elements the parser has open, outermost first.
    std::vector<_xmlNode*> open_;
    // The text node last made or grown, its length and the room of its buffer: the parser hands
    // a text over in pieces (around references, at buffer ends), which join as libxml2 joins them.
    _xmlNode* lastText_ = nullptr;
    std::size_t textLength_ = 0;
    std::size_t textRoom_ = 0;
};

} // namespace quillan::formats::detail
