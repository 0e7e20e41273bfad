#pragma once
// HTML from outside, read with libxml2's forgiving HTML parser: the readable text of a page, and
// (for markup that came from the network) the same markup with everything that can run or
// navigate by itself taken out. Markup is read up to any part the parser would take far longer
// than its length to read (see ui::web::MarkupShape: a tag of more than 1000 attributes), as a
// page's is; what follows that part is left out.

#include <string>
#include <string_view>

namespace quillan::formats {

// Markup from the network made safe to show in a page of ours: the elements that run code, embed
// or navigate by themselves (script, style, iframe, frame, frameset, object, embed, applet, form,
// base, meta, link) go with their content, as do comments; every "on..." attribute goes, and
// every address attribute (href, src, action, ...) whose address is "javascript:", "vbscript:"
// or "data:". Everything else is kept. Text that is no markup comes back escaped.
std::string sanitizedHTML(std::string_view html);

// The text a reader sees: the body's text with blocks on lines of their own, white space inside
// a line collapsed to one blank, empty lines dropped. Scripts, styles and the head are not text.
std::string plainTextFromHTML(std::string_view html);

} // namespace quillan::formats
