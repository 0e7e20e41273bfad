#pragma once
// Matching, searching, splitting, extraction and replacement by ICU regular expressions on UTF-8
// strings. Ranges, lengths and positions are in UTF-16 units of the receiver; a range that was not
// found has location kRXNotFound (0x7FFFFFFF) and length 0; a range length of kRXRangeToEnd means
// up to the end. Short forms use options 0, the whole receiver, capture 0 and no error.
//
// A pattern that does not compile gives the empty value (nullopt, false, -1, kRXNotFoundRange, an
// empty array, 0) and, in the long forms, an RXICURegexErrorDomain error. Bad arguments (range
// beyond the receiver, capture beyond the pattern's groups) throw foundation::Exception.
//
// Any thread may call; the engine serialises on its one lock (see RegexCore.h).

#include "src/formats/RegexCore.h"

#include <optional>
#include <string>
#include <vector>

namespace quillan::formats::RegexStringsAdditions {

using foundation::Error;
using foundation::Range;

// Patterns (the receiver, or the argument of the class form, is the pattern).
int captureCountForRegex(const std::string& regex, RXRegexOptions options = 0, Error* error = nullptr);
int captureCount(const std::string& self, RXRegexOptions options = 0, Error* error = nullptr);
bool isRegexValid(const std::string& self, RXRegexOptions options = 0, Error* error = nullptr);

bool isMatchedByRegex(const std::string& self, const std::string& regex);
bool isMatchedByRegex(const std::string& self, const std::string& regex, Range range);
bool isMatchedByRegex(const std::string& self, const std::string& regex, RXRegexOptions options, Range range, Error* error);

// The range of the capture in the first match; kRXNotFoundRange without a match or when the
// capture did not take part.
Range rangeOfRegex(const std::string& self, const std::string& regex);
Range rangeOfRegex(const std::string& self, const std::string& regex, int capture);
Range rangeOfRegex(const std::string& self, const std::string& regex, Range range);
Range rangeOfRegex(const std::string& self, const std::string& regex, RXRegexOptions options, Range range, int capture,
                   Error* error);

// The text of that range; nullopt when not found.
std::optional<std::string> stringByMatching(const std::string& self, const std::string& regex);
std::optional<std::string> stringByMatching(const std::string& self, const std::string& regex, int capture);
std::optional<std::string> stringByMatching(const std::string& self, const std::string& regex, Range range);
std::optional<std::string> stringByMatching(const std::string& self, const std::string& regex, RXRegexOptions options,
                                            Range range, int capture, Error* error);

// The pieces between matches, with the text of the separator's capture groups between them.
std::vector<std::string> componentsSeparatedByRegex(const std::string& self, const std::string& regex);
std::vector<std::string> componentsSeparatedByRegex(const std::string& self, const std::string& regex, Range range);
std::vector<std::string> componentsSeparatedByRegex(const std::string& self, const std::string& regex,
                                                    RXRegexOptions options, Range range, Error* error);

// For every match, the text of the capture.
std::vector<std::string> componentsMatchedByRegex(const std::string& self, const std::string& regex);
std::vector<std::string> componentsMatchedByRegex(const std::string& self, const std::string& regex, int capture);
std::vector<std::string> componentsMatchedByRegex(const std::string& self, const std::string& regex, Range range);
std::vector<std::string> componentsMatchedByRegex(const std::string& self, const std::string& regex,
                                                  RXRegexOptions options, Range range, int capture, Error* error);

// The first match only: the whole match, then each capture ("" for one that did not take part);
// empty without a match.
std::vector<std::string> captureComponentsMatchedByRegex(const std::string& self, const std::string& regex);
std::vector<std::string> captureComponentsMatchedByRegex(const std::string& self, const std::string& regex, Range range);
std::vector<std::string> captureComponentsMatchedByRegex(const std::string& self, const std::string& regex,
                                                         RXRegexOptions options, Range range, Error* error);

// One such array per match.
std::vector<std::vector<std::string>> arrayOfCaptureComponentsMatchedByRegex(const std::string& self,
                                                                             const std::string& regex);
std::vector<std::vector<std::string>> arrayOfCaptureComponentsMatchedByRegex(const std::string& self,
                                                                             const std::string& regex, Range range);
std::vector<std::vector<std::string>> arrayOfCaptureComponentsMatchedByRegex(const std::string& self,
                                                                             const std::string& regex,
                                                                             RXRegexOptions options, Range range,
                                                                             Error* error);

// The receiver with every match in the range replaced by the template (ICU's rules: "$n" inserts
// capture n, a backslash makes the next character literal); an equal copy when nothing matched.
std::optional<std::string> stringByReplacingOccurrencesOfRegex(const std::string& self, const std::string& regex,
                                                               const std::string& replacement);
std::optional<std::string> stringByReplacingOccurrencesOfRegex(const std::string& self, const std::string& regex,
                                                               const std::string& replacement, Range range);
std::optional<std::string> stringByReplacingOccurrencesOfRegex(const std::string& self, const std::string& regex,
                                                               const std::string& replacement, RXRegexOptions options,
                                                               Range range, Error* error);

// In place; returns the number of replacements (0, the receiver untouched, when none).
long replaceOccurrencesOfRegex(std::string& self, const std::string& regex, const std::string& replacement);
long replaceOccurrencesOfRegex(std::string& self, const std::string& regex, const std::string& replacement, Range range);
long replaceOccurrencesOfRegex(std::string& self, const std::string& regex, const std::string& replacement,
                               RXRegexOptions options, Range range, Error* error);

// Makes the engine forget the text as a cached subject.
void flushCachedRegexData(const std::string& self);
// Empties the whole compiled-pattern cache.
void clearStringCache();

} // namespace quillan::formats::RegexStringsAdditions
