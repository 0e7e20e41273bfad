// Arbitrary bytes parsed twice while an observer gives elements up: once telling the parser
// beforehand which elements go (so their subtrees are built in the parse's block), once not.
// What the observer reads of each completed element, and the document that remains, must be the
// same both ways. The first byte picks which names are announced and which are given up; some
// of those given up are held first and given up together later.
#include "platform/foundation/ProcessorBudget.h"
#include "src/formats/XMLDocument.h"

#include <libxml/tree.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

using namespace quillan::formats;

namespace {

void describe(xmlNodePtr n, std::string& out, int depth) {
    if (depth > 300) return;
    auto str = [&](const xmlChar* s) { out += s ? reinterpret_cast<const char*>(s) : "~"; };
    out += std::to_string(n->type) + ':';
    if (n->type == XML_DTD_NODE) return;
    if (n->type != XML_DOCUMENT_NODE) str(n->name);
    if (n->type == XML_ELEMENT_NODE || n->type == XML_ATTRIBUTE_NODE) {
        if (n->ns) {
            out += '{';
            str(n->ns->prefix);
            out += '=';
            str(n->ns->href);
            out += '}';
        }
    }
    if (n->type == XML_ELEMENT_NODE) {
        for (xmlNsPtr ns = n->nsDef; ns; ns = ns->next) {
            out += " ns ";
            str(ns->prefix);
            str(ns->href);
        }
        for (xmlAttrPtr a = n->properties; a; a = a->next) {
            out += " [";
            describe(reinterpret_cast<xmlNodePtr>(a), out, depth + 1);
            for (xmlNodePtr v = a->children; v; v = v->next) describe(v, out, depth + 1);
            out += ']';
        }
    } else if (n->type != XML_ATTRIBUTE_NODE && n->type != XML_DOCUMENT_NODE) {
        out += std::to_string(n->line) + '\'';
        str(n->content);
        out += '\'';
    }
    if (n->type == XML_ELEMENT_NODE || n->type == XML_DOCUMENT_NODE) {
        out += '(';
        for (xmlNodePtr c = n->children; c; c = c->next) describe(c, out, depth + 1);
        out += ')';
    }
}

struct Observer : XMLParseObserver {
    unsigned rule = 0;
    bool hints = false;
    std::string seen;
    std::vector<xmlNodePtr> held;
    // Names by their length: announced when the rule's bit for it is set, given up on another.
    static unsigned bit(const unsigned char* name) {
        std::size_t n = 0;
        while (name && name[n]) ++n;
        return 1u << (n % 4);
    }
    bool givesUp(const _xmlNode*, const unsigned char* localName, const unsigned char*) override {
        return hints && (rule & bit(localName));
    }
    // An element's name is the local name the parser announced it by, unless an undeclared prefix
    // was joined to it: a name with a colon and no namespace may have been announced either way.
    bool mayBeAnnounced(xmlNodePtr element) const {
        if (!element->ns && element->name && std::strchr(reinterpret_cast<const char*>(element->name), ':')) return true;
        return rule & bit(element->name);
    }
    void read(xmlNodePtr element) {
        describe(element, seen, 0);
        seen += '\n';
        auto view = XMLDocument::borrowing(element->doc);
        auto wrapper = XMLNode::nodeWithLibXMLNode(element);
        seen += wrapper->XMLString() + '=' + wrapper->stringValue().value_or("~") + '\n';
    }
    Completion elementCompleted(_xmlNode* element) override {
        read(element);
        const bool goes = (rule >> 4) & bit(element->name);
        // Elements given up whose name starts with an odd byte are held instead, when no element
        // around them may have been announced (so that, in the block, they are its roots); one
        // whose name starts with an even byte, kept, releases those held. Each held one is read
        // again as it goes.
        bool announcedAround = false;
        for (xmlNodePtr p = element->parent; p && p->type == XML_ELEMENT_NODE; p = p->parent)
            announcedAround = announcedAround || mayBeAnnounced(p);
        const bool odd = element->name && (element->name[0] & 1);
        if (goes && odd && !announcedAround) {
            held.push_back(element);
            return Completion::Hold;
        }
        if (goes || (!odd && !held.empty())) {
            for (xmlNodePtr h : held) read(h);
            held.clear();
            return goes ? Completion::GiveUp : Completion::ReleaseHeld;
        }
        return Completion::Keep;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    quillan::foundation::Data bytes(data + 1, data + size);
    Observer plain, block;
    plain.rule = block.rule = data[0];
    block.hints = true;
    auto plainDoc = XMLDocument::initWithData(bytes, "UTF-8", 0, nullptr, &plain);
    auto blockDoc = XMLDocument::initWithData(bytes, "UTF-8", 0, nullptr, &block);
    if (!plainDoc != !blockDoc) __builtin_trap();
    if (plain.seen != block.seen) __builtin_trap();
    if (plainDoc) {
        std::string a, b;
        describe(plainDoc->node(), a, 0);
        describe(blockDoc->node(), b, 0);
        if (a != b) __builtin_trap();
    }
    // The same parse stopped by a processor budget already spent, at its first reading of the clock
    // (after ProcessorBudget::kStepsBetweenReadings steps), wherever that falls: it stops cleanly,
    // with no document, or ends first.
    Observer stopped;
    stopped.rule = data[0];
    stopped.hints = data[0] & 1;
    quillan::foundation::ProcessorBudget spent(0);
    try {
        auto stoppedDoc = XMLDocument::initWithData(bytes, "UTF-8", 0, nullptr, (data[0] & 2) ? &stopped : nullptr);
        if (!stoppedDoc != !plainDoc) __builtin_trap();
    } catch (const quillan::foundation::ProcessorBudget::Exhausted&) {
    }
    return 0;
}
