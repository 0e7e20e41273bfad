// Parses arbitrary bytes as a feed document, walks every node reading each value the feed
// parsers read, and runs the kinds of XPath queries they run.
#include "src/formats/XMLDocument.h"

#include <cstddef>
#include <cstdint>

using namespace quillan::formats;

namespace {

// Depth counts from the document at 0, so nodes down to depth 64 are read and whatever nests
// deeper is left, which bounds the recursion for any input.
void walk(const std::shared_ptr<XMLNode>& node, int depth) {
    if (!node || depth > 64) return;
    (void)node->kind();
    (void)node->name();
    (void)node->prefix();
    (void)node->URI();
    (void)node->stringValue();
    (void)node->index();
    (void)node->level();
    (void)node->parent();
    if (auto element = std::dynamic_pointer_cast<XMLElement>(node)) {
        for (const auto& attribute : element->attributes()) (void)attribute->stringValue();
        (void)element->elementsForName("item");
        (void)element->attributeForName("href");
    }
    auto children = node->children();
    // The list and the count answer one question two ways; where they differ the trap ends the
    // run, so the fuzzer reports the input.
    if (children.size() != node->childCount()) __builtin_trap();
    for (const auto& child : children) walk(child, depth + 1);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const char* const kEncodings[] = {"UTF-8", "ISO-8859-1", "windows-1256", "UTF-16"};
    // The first byte picks the encoding and still stays in the document, so a seed needs no extra
    // byte: '<' is 60, and 60 % 4 = 0 gives UTF-8, while 0xFF (255 % 4 = 3) gives UTF-16. Empty
    // input takes UTF-8, as there is no data[0] to read.
    const char* encoding = kEncodings[size ? data[0] % 4 : 0];
    quillan::foundation::Data bytes(data, data + size);
    auto doc = XMLDocument::initWithData(bytes, encoding, 1);
    if (!doc) return 0;
    walk(doc, 0);
    (void)doc->XMLString();
    (void)doc->XMLData();
    if (auto root = doc->rootElement()) {
        quillan::foundation::Dictionary mappings{{"atom", "http://www.w3.org/2005/Atom"},
                                                 {"rdf", "http://www.w3.org/1999/02/22-rdf-syntax-ns#"},
                                                 {"geo", "http://www.w3.org/2003/01/geo/wgs84_pos#"}};
        for (const auto& entry : root->nodesForXPath("//atom:entry|//item|//rdf:RDF/*", mappings)) {
            (void)entry->XMLString();
            for (const auto& n : entry->nodesForXPath("*|@*|namespace::*|text()", mappings)) (void)n->stringValue();
        }
        (void)root->nodesForXPath("//channel/title");
        (void)root->copy();
    }
    return 0;
}
