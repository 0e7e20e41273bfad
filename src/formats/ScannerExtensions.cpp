/*
 * Reads single characters and comments from a string scanner at its scan location. rest() gives a
 * view of the units from the location on; the readers inspect that view, then set the location
 * themselves or let scanString consume a delimiter. The location is the only state they share, so
 * a caller can mix the readers freely and step back with backtrack().
 */
#include "src/formats/ScannerExtensions.h"

#include "platform/foundation/Error.h"
#include "src/formats/DataScanner.h"

#include <algorithm>
#include <string_view>

namespace quillan::formats::NSScanner_Extensions {

namespace {

constexpr const char* kGenericException = "NSGenericException";

std::u16string_view rest(const foundation::Scanner& scanner) {
    return std::u16string_view(scanner.units()).substr(scanner.scanLocation());
}

bool isLineBreak(char16_t c) {
    auto breaks = NSCharacterSet_Extensions::linebreaksCharacterSet();
    return std::find(breaks.begin(), breaks.end(), static_cast<char32_t>(c)) != breaks.end();
}

} // namespace

std::string remainingString(const foundation::Scanner& scanner) { return foundation::fromUTF16(rest(scanner)); }

int currentCharacter(const foundation::Scanner& scanner) {
    auto text = rest(scanner);
    return text.empty() ? kEndOfText : text.front();
}

int scanCharacter(foundation::Scanner& scanner) {
    const int c = currentCharacter(scanner);
    if (c != kEndOfText) scanner.setScanLocation(scanner.scanLocation() + 1);
    return c;
}

bool scanCharacter(foundation::Scanner& scanner, char16_t character) {
    // At the end of the text the reader answers -1, while a char16_t promotes to 0 through 65535,
    // so the comparison fails there without a check of its own.
    if (currentCharacter(scanner) != character) return false;
    scanner.setScanLocation(scanner.scanLocation() + 1);
    return true;
}

void backtrack(foundation::Scanner& scanner, std::size_t count) {
    // The counts are unsigned: going back 3 from location 2 would wrap round to a huge location.
    if (count > scanner.scanLocation()) throw foundation::Exception(kGenericException, "Backtracked too far.");
    scanner.setScanLocation(scanner.scanLocation() - count);
}

bool scanCStyleComment(foundation::Scanner& scanner, std::string* comment) {
    if (!scanner.scanString("/*")) return false;
    auto text = rest(scanner);
    const std::size_t end = text.find(u"*/");
    if (end == std::u16string_view::npos)
        throw foundation::Exception(kGenericException, "Started to scan a C style comment but it wasn't terminated.");
    text = text.substr(0, end);
    if (text.find(u"/*") != std::u16string_view::npos)
        throw foundation::Exception(kGenericException, "C style comments should not be nested.");
    scanner.setScanLocation(scanner.scanLocation() + text.size());
    std::string body = foundation::fromUTF16(text);
    if (!scanner.scanString("*/")) throw foundation::Exception(kGenericException, "C style comment did not end correctly.");
    if (comment) *comment = std::move(body);
    return true;
}

bool scanCPlusPlusStyleComment(foundation::Scanner& scanner, std::string* comment) {
    if (!scanner.scanString("//")) return false;
    auto text = rest(scanner);
    // If the slashes are followed by a, two line breaks and b, end becomes 1 and after becomes 3:
    // the comment is a, and scanning resumes at b.
    std::size_t end = 0;
    while (end < text.size() && !isLineBreak(text[end])) ++end;
    std::size_t after = end;
    while (after < text.size() && isLineBreak(text[after])) ++after;
    if (comment) *comment = foundation::fromUTF16(text.substr(0, end));
    scanner.setScanLocation(scanner.scanLocation() + after);
    return true;
}

} // namespace quillan::formats::NSScanner_Extensions
