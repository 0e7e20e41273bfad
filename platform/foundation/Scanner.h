#pragma once
// The platform's string scanner: a cursor over a text that reads strings, runs of characters
// from a set and runs up to a string or a set. As on the platform, locations count UTF-16 units,
// and every scan first passes over the characters to be skipped (white space and line breaks
// unless set otherwise); strings compare without case unless the scanner is case-sensitive.
//
//   foundation::Scanner scanner("width = 42");
//   std::string key;
//   scanner.scanUpToString("=", &key);   // "width " (the trailing blank is kept)
//   scanner.scanString("=");
//
// A scanner is used by one thread at a time.

#include "platform/foundation/Text.h"

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace quillan::foundation {

class Scanner {
public:
    explicit Scanner(std::string_view text);
    static std::shared_ptr<Scanner> scannerWithString(std::string_view text);

    // The text scanned (UTF-8).
    std::string string() const { return fromUTF16(text_); }
    // The whole text as the platform counts it.
    const std::u16string& units() const { return text_; }

    std::size_t scanLocation() const { return location_; }
    // Throws Exception(kRangeException) past the end of the text.
    void setScanLocation(std::size_t location);
    // True when only characters to be skipped remain.
    bool isAtEnd() const;

    const CharacterSet& charactersToBeSkipped() const { return skipped_; }
    void setCharactersToBeSkipped(CharacterSet set) { skipped_ = std::move(set); }
    bool caseSensitive() const { return caseSensitive_; }
    void setCaseSensitive(bool yes) { caseSensitive_ = yes; }

    // Each returns false, leaving the location where it was, when it scans nothing.
    bool scanString(std::string_view text, std::string* into = nullptr);
    // Up to the string, or to the end when it does not occur.
    bool scanUpToString(std::string_view text, std::string* into = nullptr);
    bool scanCharactersFromSet(const CharacterSet& set, std::string* into = nullptr);
    bool scanUpToCharactersFromSet(const CharacterSet& set, std::string* into = nullptr);

private:
    // Where scanning starts once the characters to be skipped are passed.
    std::size_t afterSkipped() const;
    // The code point at `at` and how many units it takes.
    char32_t codePointAt(std::size_t at, std::size_t* length) const;
    // The UTF-16 text matches at `at` (folding case unless case-sensitive).
    bool matchesAt(std::size_t at, std::u16string_view text) const;
    std::size_t runOf(std::size_t from, const CharacterSet& set, bool members) const;
    bool take(std::size_t from, std::size_t to, std::string* into);

    std::u16string text_;
    std::size_t location_ = 0;
    CharacterSet skipped_ = CharacterSet::whitespaceAndNewline();
    bool caseSensitive_ = false;
};

} // namespace quillan::foundation
