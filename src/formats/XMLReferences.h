#pragma once
// References as the web writes them, made readable by an XML parser before it sees the markup.
//
// Published feeds use HTML's named references (&eacute; &nbsp; &mdash;) without declaring them,
// and leave bare ampersands in addresses ("?a=1&b=2"). To libxml2 both are errors, and once a
// document has had an error its recovering parser drops every later named reference, &amp;
// included, so one undeclared name costs the rest of the document its ampersands and accents.
//
// resolvingReferences rewrites the markup so that none of that can happen, leaving what the
// document means unchanged wherever it was already well-formed:
//   &amp; &lt; &gt; &quot; &apos;      → the same character as a numeric reference (&#38; …),
//                                         which the parser reads even after an error
//   an HTML 4 name (&eacute;)          → its character as a numeric reference (&#233;)
//   a name the document declares       → left as written (its own declaration holds)
//   &#233; &#xE9;                      → left as written
//   any other "&" (bare, an unknown
//   name, a reference with no ";")     → "&#38;", so the text reads exactly as written
// Comments, CDATA sections, processing instructions and the document type declaration are
// copied untouched. The markup must be in an encoding in which "&", "<", ";" and the ASCII
// letters and digits are single bytes that no other character contains (UTF-8, the ISO-8859
// and Windows code pages).

#include <optional>
#include <string>
#include <string_view>

namespace quillan::formats::XMLReferences {

// The rewritten markup, or nullopt when it has nothing to rewrite.
std::optional<std::string> resolvingReferences(std::string_view markup);

// True for the names of encodings the rewriting can read (see above), in any letter case.
bool isASCIICompatibleEncoding(std::string_view name);

} // namespace quillan::formats::XMLReferences
