#pragma once
// HTML from outside, read with libxml2's forgiving HTML parser: the readable text of a page, and
// (for markup that came from the network) the same markup with everything that can run or
// navigate by itself taken out.

#include <string>
#include <string_view>

namespace quillan::formats {

// The text a reader sees: the body's text with blocks on lines of their own, white space inside
// a line collapsed to one blank, empty lines dropped. Scripts, styles and the head are not text.
std::string plainTextFromHTML(std::string_view html);

} // namespace quillan::formats
