// Feed markup from arbitrary bytes through the sanitiser and the text reader. What the sanitiser
// gives back, read again by the same parser, holds nothing that runs: no forbidden element, no
// event attribute, no script address.
#include "src/formats/HTMLSanitizer.h"

#include <libxml/HTMLparser.h>
#include <libxml/tree.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <strings.h>

namespace {

// Compares whole names without regard to case, so "IFRAME" matches while "frames" does not.
bool forbidden(const char* name) {
    for (const char* bad : {"script", "style", "iframe", "frame", "frameset", "object", "embed", "applet", "form",
                            "base", "meta", "link"})
        if (strcasecmp(name, bad) == 0) return true;
    return false;
}

// Reduces the value to its scheme before comparing: "Java\tScript:x" becomes "javascript" and
// matches. A value with no colon is compared whole, so a bare "data" counts too.
bool activeAddress(const char* value) {
    std::string scheme;
    // Sixteen characters are enough, as the longest name compared has ten; a scheme cut here can
    // equal none of them.
    for (const char* c = value; *c && scheme.size() < 16; ++c) {
        auto byte = static_cast<unsigned char>(*c);
        // Browsers drop tabs and line breaks inside a scheme, so such bytes must not hide one.
        if (byte <= 0x20 || byte == 0x7f) continue;
        if (*c == ':') break;
        scheme += static_cast<char>(byte >= 'A' && byte <= 'Z' ? byte + 32 : byte);
    }
    return scheme == "javascript" || scheme == "vbscript" || scheme == "data";
}

// Siblings are walked by the loop and children by recursion, so the stack grows only with nesting
// depth. A null node, as from an empty document, ends it at once.
void check(xmlNode* node) {
    for (; node; node = node->next) {
        if (node->type == XML_ELEMENT_NODE) {
            const char* name = reinterpret_cast<const char*>(node->name);
            if (forbidden(name)) __builtin_trap();
            for (xmlAttr* attr = node->properties; attr; attr = attr->next) {
                const char* attribute = reinterpret_cast<const char*>(attr->name);
                // The prefix alone is enough to trap, so event names need no list.
                if (strncasecmp(attribute, "on", 2) == 0) __builtin_trap();
                if (strcasecmp(attribute, "href") == 0 || strcasecmp(attribute, "src") == 0) {
                    // The string is a copy the caller must free, and null when the attribute has
                    // no value.
                    xmlChar* value = xmlNodeListGetString(node->doc, attr->children, 1);
                    bool bad = value && activeAddress(reinterpret_cast<const char*>(value));
                    xmlFree(value);
                    if (bad) __builtin_trap();
                }
            }
            check(node->children);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    (void)quillan::formats::plainTextFromHTML(input);
    const std::string clean = quillan::formats::sanitizedHTML(input);
    const std::string document = "<html><body>" + clean;
    xmlDoc* doc = htmlReadMemory(document.data(), static_cast<int>(document.size()), nullptr, "UTF-8",
                                 HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET);
    if (doc) {
        check(xmlDocGetRootElement(doc));
        xmlFreeDoc(doc);
    }
    return 0;
}
