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
// For every start tag the parser looks for the element's namespace, and for each prefixed attribute
// its own, among the declarations in scope, from the last declared on (the tree it builds walks the
// declarations of the element's ancestors alike), and compares each declaration a tag makes with
// those it made before. Nothing in the attributes of one tag bounds the declarations of its
// ancestors: 250 nested elements each declaring 1000 namespaces, then 900,000 empty tags (7.5 MB),
// took it 85 to 94 seconds. So the scan follows the declarations in scope, element by element (an
// end tag closes the last element opened, as the parser's does, except one in a comment, a CDATA
// section, an instruction or a document type, which the parser may not read as markup), and
// charges each start tag (1 + its prefixed attributes + its declarations) times (the declarations
// in scope + its own); a reference to an entity, whose text the parser reads with every
// declaration in scope given to it anew, is charged three times the declarations in scope. (A text
// whose tags' lookups among all its declarations cannot pass the bound is only counted.) Past
// kMaximumNamespaceLookups (a document at it takes the parser some 0.01 to 0.08 seconds, by its
// shape and how it is read) the document is refused at the tag or reference that passes it. Real
// feeds and replies declare a few namespaces around their root and pass far below it: a feed of a
// million tags under ten declarations is charged ten million.
//
// The text of an entity the document type declares is read anew, as a document of its own, at
// every reference to it in the text: 2.8 million references to one entity (8 MiB) took the
// event-driven parser 2 to 4 seconds. A reference in an attribute's value is not read so, but the
// tree builder, which leaves entities unsubstituted, gives each one a node of its own: 3.3 million
// in one value (10 MB) took it 2 seconds and nearly 600 MB. Both count toward
// kMaximumEntityReadings (a few hundredths of a second of either's), each weighed by what reading the
// entity's text costs the event-driven parser: one reading, one more for every 16 bytes of the text,
// and what the references in the text weigh, as each is read at every reading of it (an entity whose
// tag held 1000 references in a value, used 65,536 times, took it 6 seconds; one of 100 KB used
// 8,192 times, half a second). An entity of less than 16 bytes weighs one, a declared one not used
// nothing; external entities and parameter entities are not read in the text (loading is off), and
// weigh one. Past the bound, of references or of their weight, the document is refused at the
// reference that passes it, or, in a value, at the '<' of its tag. Real feeds and replies declare no
// entity, or use the few they declare a handful of times.
//
// So a document with a start tag of more than kMaximumAttributes attributes (namespace declarations
// included), or whose document type declaration holds more than kMaximumDeclarationMarks of what
// each declared attribute, default and attribute of a tag in an entity's text needs at least one of
// (a quoted value, a '#' of #IMPLIED and the like, an '=', a reference), is refused. No real feed,
// reply or list comes near either; a table of all HTML 4's named characters takes some 750 marks.
//
// The scan counts the attributes of every start tag in the text, one in a comment, a CDATA section,
// a processing instruction or a document type's text too (the parser ends those early at a
// character it does not take, and reads on from there as markup); a quoted value holds no tag, and
// a '<' in it ends its tag as it ends the parser's reading of it. So it counts as many as the
// parser reads, or more. It reads the bytes as they stand when the parser reads ASCII in them as
// ASCII (the encoding named, else that of their byte-order mark or XML declaration), and what the
// parser's own decoder makes of them otherwise.

#include <cstddef>
#include <string>
#include <string_view>

namespace quillan::foundation {

struct XMLShape {
    static constexpr std::size_t kMaximumAttributes = 1000;
    static constexpr std::size_t kMaximumDeclarationMarks = 2000;
    static constexpr std::size_t kMaximumDefaultingSteps = std::size_t{1} << 27;
    static constexpr std::size_t kMaximumNamespaceLookups = std::size_t{1} << 25;
    static constexpr std::size_t kMaximumEntityReadings = std::size_t{1} << 16;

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
    // The namespace lookups charged as far as the scan went (or, where the declarations are too few
    // for any following of them to matter, every tag's lookups among all of them): at least those
    // the parser makes for the start tags it reads (its fuzz target holds the scan to that).
    double namespaceLookups = 0;

    // `encoding`: the one the parser is told to read the bytes in, whatever they say of theirs;
    // empty when it finds theirs itself (the byte-order mark, then the XML declaration).
    static XMLShape of(std::string_view bytes, std::string_view encoding = {});
    // The same scan, the namespaces in scope followed tag by tag however few the declarations (of
    // follows them only where they may matter): what the scan's fuzz target holds to the parser.
    static XMLShape followingScopes(std::string_view bytes, std::string_view encoding = {});
    // Whether an encoding (a name the parser knows) writes every byte below 0x80 as that ASCII
    // character and no byte of a character beyond ASCII as one of the characters markup is made
    // of, so that a scan may read its bytes as they stand.
    static bool asciiStructured(std::string_view encoding);
};

} // namespace quillan::foundation
