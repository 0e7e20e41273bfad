// Holds the scan that looks at XML before libxml2 reads it to what libxml2 then reads: no element
// the parser reports (one an entity's text makes included) has more attributes and namespace
// declarations than the most the scan counted in a start tag or its document type's marks, and the
// namespace lookups the parser makes for them (for its name and each prefixed attribute, each among
// the declarations in scope, its own included; for each of its own declarations, among those) are
// no more than the scan charged. A scan that missed a tag, or ended one early, would let a tag of any
// number of attributes through; one that closed a scope the parser keeps, a document of any number
// of lookups. The first byte picks the encoding the caller names (none, UTF-8 or UTF-16LE); the rest
// is the document.
#include "platform/foundation/XMLParser.h"
#include "platform/foundation/XMLShape.h"

#include <libxml/SAX2.h>
#include <libxml/parser.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

struct Counted {
    std::size_t most = 0;
    double lookups = 0;
};

void startElement(void* ctx, const xmlChar* name, const xmlChar* prefix, const xmlChar* uri, int namespaces,
                  const xmlChar** declared, int attributes, int defaulted, const xmlChar** values) {
    auto* context = static_cast<xmlParserCtxtPtr>(ctx);
    // An entity's text is read by a context of its own, sharing `_private`.
    if (auto* counted = static_cast<Counted*>(context->_private)) {
        counted->most = std::max(counted->most, static_cast<std::size_t>(namespaces + attributes));
        int prefixed = 0;
        for (int i = 0; i < attributes; ++i) prefixed += values[5 * i + 1] != nullptr;
        // The declarations in scope, this element's own included (the parser keeps a prefix and its
        // name for each).
        const double inScope = static_cast<double>(context->nsNr / 2);
        counted->lookups += (1.0 + prefixed + namespaces) * inScope;
    }
    xmlSAX2StartElementNs(ctx, name, prefix, uri, namespaces, declared, attributes, defaulted, values);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > static_cast<std::size_t>(INT_MAX)) return 0;
    static const char* const kEncodings[] = {nullptr, "UTF-8", "UTF-16LE"};
    const char* encoding = kEncodings[data[0] % 3];
    const std::string_view document(reinterpret_cast<const char*>(data + 1), size - 1);
    quillan::foundation::initXMLLibrary();
    const auto shape = quillan::foundation::XMLShape::of(document, encoding ? encoding : "");
    if (!shape.readable) return 0;
    // Followed however few, the scopes give the same answer, and lookups the parser's no fewer.
    const auto followed = quillan::foundation::XMLShape::followingScopes(document, encoding ? encoding : "");
    if (!followed.readable || followed.namespaceLookups > shape.namespaceLookups) __builtin_trap();

    xmlParserCtxtPtr context = xmlNewParserCtxt();
    if (!context) return 0;
    Counted counted;
    context->_private = &counted;
    xmlSAXHandler handler;
    xmlSAXVersion(&handler, 2);
    handler.startElementNs = startElement;
    handler.serror = nullptr;
    handler.error = nullptr;
    handler.warning = nullptr;
    *context->sax = handler;
    // As the feed reader reads: recovering, no network, the encoding named overriding the document's.
    const int options = XML_PARSE_RECOVER | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NONET |
                        XML_PARSE_COMPACT | XML_PARSE_NOENT | (encoding ? XML_PARSE_IGNORE_ENC : 0);
    xmlDocPtr doc = xmlCtxtReadMemory(context, document.data(), static_cast<int>(document.size()), nullptr, encoding,
                                      options);
    if (doc) xmlFreeDoc(doc);
    xmlFreeParserCtxt(context);
    if (counted.most > std::max(shape.mostAttributes, shape.declarationMarks)) __builtin_trap();
    if (counted.lookups > followed.namespaceLookups) __builtin_trap();
    return 0;
}
