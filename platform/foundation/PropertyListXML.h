#pragma once
// The XML form of property lists is parsed by libplist, which builds a tree of its own without
// bound on its depth and frees it (and the part it built of a document it then refuses) one level
// of the stack per level of the tree. So the reader looks at the document first, as the library
// will (see structureProblem), and frees the library's trees without following them deeper than
// PropertyList::kMaximumDepth. Internal to the property-list reader; its fuzz target holds the
// check to the library.

#include "platform/foundation/DecodedSize.h"
#include "platform/foundation/PropertyList.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quillan::foundation::xmllist {

// From the tags, before the library builds its tree of the document: the nesting depth of
// <array>/<dict> elements, what the library's tree holds (added to `treeBytes`) and what the
// values the elements stand for occupy once decoded. Both are spent from `budget`: the tree stands
// beside the values until the last is made. The depth follows the markup as the library reads it:
// a comment, a CDATA section, a processing instruction, a document type declaration and a tag's
// quoted attribute values hold no tags. For what the library allocates, every tag of a value is
// counted wherever it stands (one in a comment too), so nothing it builds is missed. Containers
// nested deeper than `maximumDepth` are refused, and so is a list the library would take far
// longer than its length to read: texts of many references (&amp;) for their length, which it
// replaces one by one moving the rest of the text, or a dictionary of more than 32,768 keys, each
// of which it looks up among those before it (see kReferenceWork and kMaximumKeys); those are said
// only when nothing else is. Answers why the list is refused, or "".
std::string structureProblem(const std::uint8_t* p, std::size_t n, decoded::Budget& budget, std::uint64_t& treeBytes,
                             int maximumDepth = PropertyList::kMaximumDepth);

// Why the library refused the document, looked for once it has (it says nothing itself): a reference
// in a key or a string to an entity other than XML's own five, which the library does not expand;
// else the first fault libxml2 finds in its XML (a tag left open, an end tag that is not the open
// one's) or in the form of a property list as the library reads it (an element no property list
// has, an element inside text, text between a container's elements, a dictionary's value where its
// key should be, an empty <plist>): "line 7: what". Elements nested deeper than libxml2 reads, or
// a fault of none of these kinds, give no line.
std::string whyRefused(const std::uint8_t* p, std::size_t n);
// The line (from 1) the byte at `offset` stands on, lines ending at "\n", "\r\n" or a lone "\r"
// as XML counts them.
std::size_t lineAt(std::string_view text, std::size_t offset);

// Lists are read in UTF-8; a byte-order mark of UTF-8 before one is passed over by the reader.
// The encoding the text of a list (past that mark) is written in when it is another, or "": UTF-16
// or UTF-32, told by its byte-order mark or by the NUL bytes of its first character ("UTF-16
// (little-endian, with a byte-order mark)"), or the encoding an XML declaration names when the text
// is not ASCII ("ISO-8859-1 (as its XML declaration says)"; in ASCII, the encodings a declaration
// may name read as UTF-8 does).
std::string otherEncoding(std::string_view text);
// Whether the text starts with the mark of UTF-16 (either byte order; not that of UTF-32).
bool hasUTF16Mark(std::string_view text);
// Why the text is not UTF-8, with the line of its first byte that is not, or "" when it is.
std::string notUTF8(std::string_view text);
// The reason a list in another encoding is refused with.
std::string writtenInAnotherEncoding(const std::string& encoding);

// The children of one of the library's containers (a plist_t), in order; none for any other node.
std::vector<void*> childrenOf(void* node);

// Frees a tree of the library's (a plist_t), however deep: subtrees as tall as kMaximumDepth are
// cut off from the deep end first, so the library never follows more levels than that.
void freeTree(void* root);

} // namespace quillan::foundation::xmllist
