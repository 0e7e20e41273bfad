#pragma once
// What the HTML parser underneath would take far longer than the length of the markup to read,
// found before it reads a byte. The parser compares each attribute of a start tag with every one
// before it (a duplicate is dropped), so one tag of n attributes costs it n² steps, between two of
// our events and beyond the reach of any clock: a tag of more than kMaximumAttributes attributes is
// refused. At that limit the parser takes a few tens of milliseconds for a tag of the longest names
// it reads (100 bytes), and no real page comes near it.
//
// The scan reads the markup as the parser will (its start and end tags, their quoted and unquoted
// values, comments, processing instructions, document types with their literals, and the raw text of
// scripts and styles, which ends only at their own end tag) in one pass over the bytes, in bytes of
// an encoding in which every byte below 0x80 is the ASCII character it looks like. Where the parser's
// reading could go two ways that the bytes alone do not settle (a document type or an instruction
// named with characters outside ASCII, an end tag of another element's name where a script's or a
// style's text may end), the markup is refused as well: no real page is written so.

#include <cstddef>
#include <string>
#include <string_view>

namespace quillan::ui::web {

struct MarkupShape {
    static constexpr std::size_t kMaximumAttributes = 1000;

    // The markup may be read.
    bool readable = true;
    // Where the refused part begins (the '<' of its tag); what comes before it may be read.
    std::size_t offset = 0;
    // Why it is refused, as a log line ends: "an element in its markup has more than 1000 attributes".
    std::string why;

    // `maximumAttributes`: a tighter limit, for markup read where no clock runs (a feed entry's).
    static MarkupShape of(std::string_view markup, std::size_t maximumAttributes = kMaximumAttributes);
    // Whether an encoding (a name the parser knows) writes every byte below 0x80 as that ASCII
    // character and no byte of a character beyond ASCII as one of the characters the markup's
    // structure is made of, so that the scan may read its bytes as they stand.
    static bool asciiStructured(std::string_view encoding);
};

} // namespace quillan::ui::web
