#pragma once
// HTML from outside, read with libxml2's forgiving HTML parser: the readable text of a page, and
// (for markup that came from the network) the same markup with everything that can run or
// navigate by itself taken out. It is read on the caller's thread (the main one) with no clock to
// stop the parser, so up to any part the parser would take longer than its length to read (see
// ui::web::MarkupShape): a tag of more than kMaximumMarkupAttributes attributes, tighter than a page's
// limit, which its clock backs. What follows that part is left out.

#include <cstddef>
#include <string>
#include <string_view>

namespace quillan::formats {

// The parser compares each attribute of a tag with every one before it: at a page's limit (1000) a
// megabyte of such tags took it half a second, six to eight times a plain megabyte; at 100 about twice.
inline constexpr std::size_t kMaximumMarkupAttributes = 100;

// The most of an entry's markup sanitizedHTML reads. An entry page is made on the main thread as it
// is shown, and the parser takes up to about 0.4 µs a byte of hostile markup (table cells, tags
// of many attributes), with no clock: 256 KiB costs it under a tenth of a second. Real entries,
// full texts of long articles included, are a few tens of KiB.
inline constexpr std::size_t kMaximumEntryMarkup = 256 * 1024;

// The head of an entry's markup that its page shows: its first kMaximumEntryMarkup bytes, cut at a
// character's start and before a tag the cut would leave unfinished (the parser would show it as
// text). Markup within the cap is all of it.
std::string_view entryMarkupHead(std::string_view html);

// Markup from the network made safe to show in a page of ours: the elements that run code, embed
// or navigate by themselves (script, style, iframe, frame, frameset, object, embed, applet, form,
// base, meta, link) go with their content, as do comments; every "on..." attribute goes, and
// every address attribute (href, src, action, ...) whose address is "javascript:", "vbscript:"
// or "data:". Everything else is kept. Text that is no markup comes back escaped. Markup longer
// than kMaximumEntryMarkup is read up to its entryMarkupHead, and a paragraph after it says how
// much was left out.
std::string sanitizedHTML(std::string_view html);

// The text a reader sees: the body's text with blocks on lines of their own, white space inside
// a line collapsed to one blank, empty lines dropped. Scripts, styles and the head are not text.
std::string plainTextFromHTML(std::string_view html);

} // namespace quillan::formats
