#pragma once
// Text operations for markup: escaping the five XML special characters, decoding character
// references, stripping tags and normalising white space and line breaks. Text is UTF-8.

#include <optional>
#include <string>
#include <string_view>

namespace quillan::formats::XMLEntities {

// "&" "'" "\"" "<" ">" → "&amp;" "&apos;" "&quot;" "&lt;" "&gt;"; everything else unchanged.
std::string stringByEncodingXMLEntities(std::string_view text);
// Named references of HTML 4.01 (and "&apos;"), decimal "&#66;" and hexadecimal "&#x41;" ones,
// in one left-to-right pass; anything else that starts with "&" is copied. A numeric reference
// to a code point that cannot be encoded (zero, a surrogate, beyond U+10FFFF) gives U+FFFD.
std::string stringByDecodingXMLEntities(std::string_view text);
// The character a named reference of HTML 4.01 (or "apos") stands for, by its name without "&"
// and ";" (case matters: "Eacute" and "eacute" differ); nullopt for any other name.
std::optional<char32_t> namedReference(std::string_view name);
// Tags replaced by one blank ("<a>", "<span>", "<strong>", "<em>" and their end tags by
// nothing), then white space normalised as below.
std::string stringByStrippingTags(std::string_view text);
// "<br />" for each line break (CR LF counting as one).
std::string stringWithNewLinesAsBRs(std::string_view text);
// Runs of white space and line breaks become one blank; none at either end.
std::string stringByRemovingNewLinesAndWhitespace(std::string_view text);

} // namespace quillan::formats::XMLEntities
