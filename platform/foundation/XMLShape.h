#pragma once
// What libxml2's XML parser would take far longer than a document's length to read, found before it
// reads a byte. It compares each attribute of a start tag with every one before it (a prefixed one
// with every namespace in scope as well), so one tag of n attributes costs it n² steps, on the
// thread that reads the document and beyond the reach of any clock: a tag of 20,000 attributes
// (150 KB) took it over a second. The declarations of a document type cost it the same way (each
// attribute declared for an element is compared with those declared before it for that element,
// and a tag written in an entity's text is read as a tag when the entity is used).
//
// An element's attributes that the document type declares with a default are given to every start
// tag of that element, each compared with the tag's own and with the defaults given before it: a
// 30 KB document declaring 1000 defaults and writing 4000 empty tags took the parser 2.6 seconds.
// So the steps giving defaults may take are counted too, the defaults an element may be given
// taken to be all the marks of the document type's attribute-list declarations (every mark of it,
// once a parameter entity may stand for declarations), and each entity reference to hold every tag
// the entities' texts hold; past kMaximumDefaultingSteps (a tenth of a second) the document is
// refused where it passes them. A document type that declares no defaults costs nothing.
//
// So a document with a start tag of more than kMaximumAttributes attributes (namespace declarations
// included), or whose document type declaration holds more than kMaximumDeclarationMarks of what
// each declared attribute, default and attribute of a tag in an entity's text needs at least one of
// (a quoted value, a '#' of #IMPLIED and the like, an '=', a reference), is refused. No real feed,
// reply or list comes near either; a table of all HTML 4's named characters takes some 750 marks.
//
// The scan counts the attributes of every start tag in the text, one in a comment, a CDATA section
// or a processing instruction too (the parser ends those early at a character it does not take, and
// reads on from there as markup); a quoted value hides what it holds but a '<', which ends its tag
// as it ends the parser's reading of it. So it counts as many as the parser reads, or more. It reads
// the bytes as they stand when the parser reads ASCII in them as ASCII (the encoding named, else
// that of their byte-order mark or XML declaration), and what the parser's own decoder makes of
// them otherwise.

#include <cstddef>
#include <string>
#include <string_view>

namespace quillan::foundation {

struct XMLShape {
    static constexpr std::size_t kMaximumAttributes = 1000;
    static constexpr std::size_t kMaximumDeclarationMarks = 2000;
    static constexpr std::size_t kMaximumDefaultingSteps = std::size_t{1} << 27;

    // The document may be read.
    bool readable = true;
    // Where the refused part begins in the bytes (the '<' of its tag), and its line: what comes
    // before it may be read. 0 when the bytes were decoded to be looked at (none of them may be).
    std::size_t offset = 0;
    int line = 0;
    // Why it is refused: "an element in it has more than 1000 attributes".
    std::string why;
    // What the scan counted (as far as it went): the most attributes of one start tag, and the
    // marks of the document type declarations. No element the parser reads, an entity's included,
    // has more attributes than the larger of the two (its fuzz target holds the scan to that).
    std::size_t mostAttributes = 0;
    std::size_t declarationMarks = 0;

    // `encoding`: the one the parser is told to read the bytes in, whatever they say of theirs;
    // empty when it finds theirs itself (the byte-order mark, then the XML declaration).
    static XMLShape of(std::string_view bytes, std::string_view encoding = {});
    // Whether an encoding (a name the parser knows) writes every byte below 0x80 as that ASCII
    // character and no byte of a character beyond ASCII as one of the characters markup is made
    // of, so that a scan may read its bytes as they stand.
    static bool asciiStructured(std::string_view encoding);
};

} // namespace quillan::foundation
