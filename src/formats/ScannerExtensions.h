#pragma once
// The string scanner's side of the JSON reader's scanner extensions (the byte scanner's are
// DataScanner members): single characters at the scan location, stepping back, and C and C++
// style comments. Locations and characters are UTF-16 units, as the platform's scanner counts
// them; the single-character operations read at the scan location itself, without passing over
// the characters to be skipped.

#include "platform/foundation/Scanner.h"

#include <cstddef>
#include <string>

namespace quillan::formats::NSScanner_Extensions {

// What the single-character readers answer at the end of the text.
inline constexpr int kEndOfText = -1;

// The text from the scan location on.
std::string remainingString(const foundation::Scanner& scanner);
// The UTF-16 unit at the scan location, or kEndOfText.
int currentCharacter(const foundation::Scanner& scanner);
// The UTF-16 unit at the scan location, advancing one; kEndOfText (not advancing) at the end.
int scanCharacter(foundation::Scanner& scanner);
// Advances one when the unit at the scan location is `character`.
bool scanCharacter(foundation::Scanner& scanner, char16_t character);
// Moves the scan location back by `count` units; further back than the start throws
// foundation::Exception("NSGenericException", "Backtracked too far.").
void backtrack(foundation::Scanner& scanner, std::size_t count);

// "/*" (after the characters to be skipped), the text up to the next "*/" (given without its
// delimiters), "*/". False, not moving, when the text does not go on with "/*"; an unterminated
// or nested comment throws foundation::Exception("NSGenericException", …).
bool scanCStyleComment(foundation::Scanner& scanner, std::string* comment = nullptr);
// "//" (after the characters to be skipped), the text up to the next line break (possibly
// empty, given as it is), then the run of line breaks. False, not moving, without "//".
bool scanCPlusPlusStyleComment(foundation::Scanner& scanner, std::string* comment = nullptr);

} // namespace quillan::formats::NSScanner_Extensions
