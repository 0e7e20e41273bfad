/*
 * Turns calls on plain strings into requests for the regex engine and unpacks its answers into
 * ordinary C++ values. Short overloads fill in defaults and forward to the longest overload of the
 * same name, which calls the engine, mostly through one shared helper; replacement in place builds
 * its own request, and the pattern queries use the engine's validity check instead. An engine
 * result without the expected object becomes an empty value here, while exceptions pass straight
 * through. No state is kept in this layer, so caching and locking are left to the engine.
 */
#include "src/formats/RegexStrings.h"

#include <utility>

namespace quillan::formats::RegexStringsAdditions {

namespace {

// The caller record stores the selector pointer without copying the characters, so pass a literal
// or something else that outlives the engine call.
RXCaller instance(const char* selector) { return RXCaller{'-', "NSString", selector}; }

// The request holds the addresses of the caller's strings, which is enough because it lives only
// for this call. mutableString stays null, so this helper cannot serve replacement in place.
// Operations without a capture argument pass 0, and only replacement supplies a template.
RXOpResult perform(const char* selector, int op, const std::string& self, const std::string& regex,
                   RXRegexOptions options, Range range, int capture, Error* error,
                   const std::string* replacement = nullptr) {
    RXOpRequest request;
    request.caller = instance(selector);
    request.op = op;
    request.regex = &regex;
    request.options = options;
    request.capture = capture;
    request.matchString = &self;
    request.range = range;
    request.replacement = replacement;
    return rx_performRegexOp(request, error);
}

// Moves the list out of a result the caller is giving up, so no strings are copied. When the
// variant holds anything else, such as no object after a pattern failed to compile, get_if yields
// null and the answer is an empty vector; only the error then tells why.
std::vector<std::string> strings(RXOpResult&& result) {
    if (auto* list = std::get_if<RXStrings>(&result.object)) return std::move(*list);
    return {};
}

// Names reported in exception reasons. Short overloads forward to the full form, so a reason names
// the full selector even when a short form was called.
constexpr const char* kIsMatched = "isMatchedByRegex:options:inRange:error:";
constexpr const char* kRangeOf = "rangeOfRegex:options:inRange:capture:error:";
constexpr const char* kByMatching = "stringByMatching:options:inRange:capture:error:";
constexpr const char* kSeparated = "componentsSeparatedByRegex:options:range:error:";
constexpr const char* kMatched = "componentsMatchedByRegex:options:range:capture:error:";
constexpr const char* kCaptures = "captureComponentsMatchedByRegex:options:range:error:";
constexpr const char* kArrayOfCaptures = "arrayOfCaptureComponentsMatchedByRegex:options:range:error:";
constexpr const char* kByReplacing = "stringByReplacingOccurrencesOfRegex:withString:options:range:error:";
constexpr const char* kReplaceInPlace = "replaceOccurrencesOfRegex:withString:options:range:error:";

} // namespace

int captureCountForRegex(const std::string& regex, RXRegexOptions options, Error* error) {
    // The engine's yes or no is dropped because the count already carries it: -1 marks a pattern
    // that does not compile, so zero must not be read as failure.
    int count = -1;
    rx_isRegexValid(RXCaller{'+', "NSString", "captureCountForRegex:options:error:"}, &regex, options, &count, error);
    return count;
}

int captureCount(const std::string& self, RXRegexOptions options, Error* error) {
    int count = -1;
    rx_isRegexValid(instance("captureCountWithOptions:error:"), &self, options, &count, error);
    return count;
}

bool isRegexValid(const std::string& self, RXRegexOptions options, Error* error) {
    // Passes null for the count, as only the verdict is wanted.
    return rx_isRegexValid(instance("isRegexValidWithOptions:error:"), &self, options, nullptr, error);
}

bool isMatchedByRegex(const std::string& self, const std::string& regex) {
    return isMatchedByRegex(self, regex, 0, kRXWholeRange, nullptr);
}
bool isMatchedByRegex(const std::string& self, const std::string& regex, Range range) {
    return isMatchedByRegex(self, regex, 0, range, nullptr);
}
bool isMatchedByRegex(const std::string& self, const std::string& regex, RXRegexOptions options, Range range,
                      Error* error) {
    // Asks for capture 0, the whole match, so the location is kRXNotFound only when there is no
    // match or the pattern does not compile. The test must look at the location and not the
    // length: an empty match at the start gives {0, 0} and still counts as a match.
    return perform(kIsMatched, kRXRangeOp, self, regex, options, range, 0, error).range.location != kRXNotFound;
}

Range rangeOfRegex(const std::string& self, const std::string& regex) {
    return rangeOfRegex(self, regex, 0, kRXWholeRange, 0, nullptr);
}
// The type of the third argument picks the overload: an integer is a capture, a Range is a range.
// A lone option flag would therefore be taken as a capture, kRXCaseless as capture 2; options need
// the full form.
Range rangeOfRegex(const std::string& self, const std::string& regex, int capture) {
    return rangeOfRegex(self, regex, 0, kRXWholeRange, capture, nullptr);
}
Range rangeOfRegex(const std::string& self, const std::string& regex, Range range) {
    return rangeOfRegex(self, regex, 0, range, 0, nullptr);
}
Range rangeOfRegex(const std::string& self, const std::string& regex, RXRegexOptions options, Range range, int capture,
                   Error* error) {
    return perform(kRangeOf, kRXRangeOp, self, regex, options, range, capture, error).range;
}

std::optional<std::string> stringByMatching(const std::string& self, const std::string& regex) {
    return stringByMatching(self, regex, 0, kRXWholeRange, 0, nullptr);
}
std::optional<std::string> stringByMatching(const std::string& self, const std::string& regex, int capture) {
    return stringByMatching(self, regex, 0, kRXWholeRange, capture, nullptr);
}
std::optional<std::string> stringByMatching(const std::string& self, const std::string& regex, Range range) {
    return stringByMatching(self, regex, 0, range, 0, nullptr);
}
std::optional<std::string> stringByMatching(const std::string& self, const std::string& regex, RXRegexOptions options,
                                            Range range, int capture, Error* error) {
    // The range counts UTF-16 units, so the text must be cut with substringWithRange and not by
    // byte offsets. In "é1", with é as one code point, the pattern "1" is found at {1, 1} although
    // its byte offset is 2. The receiver is read again here after the engine has returned, so it
    // must stay unchanged until this function ends.
    Range found = perform(kByMatching, kRXRangeOp, self, regex, options, range, capture, error).range;
    // Must come before the cut, since the not-found location is a marker and no real position. An
    // empty match has a real location and passes on.
    if (found.location == kRXNotFound) return std::nullopt;
    return foundation::substringWithRange(self, found);
}

std::vector<std::string> componentsSeparatedByRegex(const std::string& self, const std::string& regex) {
    return componentsSeparatedByRegex(self, regex, 0, kRXWholeRange, nullptr);
}
std::vector<std::string> componentsSeparatedByRegex(const std::string& self, const std::string& regex, Range range) {
    return componentsSeparatedByRegex(self, regex, 0, range, nullptr);
}
std::vector<std::string> componentsSeparatedByRegex(const std::string& self, const std::string& regex,
                                                    RXRegexOptions options, Range range, Error* error) {
    return strings(perform(kSeparated, kRXSplitOp, self, regex, options, range, 0, error));
}

std::vector<std::string> componentsMatchedByRegex(const std::string& self, const std::string& regex) {
    return componentsMatchedByRegex(self, regex, 0, kRXWholeRange, 0, nullptr);
}
std::vector<std::string> componentsMatchedByRegex(const std::string& self, const std::string& regex, int capture) {
    return componentsMatchedByRegex(self, regex, 0, kRXWholeRange, capture, nullptr);
}
std::vector<std::string> componentsMatchedByRegex(const std::string& self, const std::string& regex, Range range) {
    return componentsMatchedByRegex(self, regex, 0, range, 0, nullptr);
}
std::vector<std::string> componentsMatchedByRegex(const std::string& self, const std::string& regex,
                                                  RXRegexOptions options, Range range, int capture, Error* error) {
    return strings(perform(kMatched, kRXArrayOfStringsOp, self, regex, options, range, capture, error));
}

std::vector<std::string> captureComponentsMatchedByRegex(const std::string& self, const std::string& regex) {
    return captureComponentsMatchedByRegex(self, regex, 0, kRXWholeRange, nullptr);
}
std::vector<std::string> captureComponentsMatchedByRegex(const std::string& self, const std::string& regex, Range range) {
    return captureComponentsMatchedByRegex(self, regex, 0, range, nullptr);
}
std::vector<std::string> captureComponentsMatchedByRegex(const std::string& self, const std::string& regex,
                                                         RXRegexOptions options, Range range, Error* error) {
    return strings(perform(kCaptures, kRXCapturedStringsArrayOp, self, regex, options, range, 0, error));
}

std::vector<std::vector<std::string>> arrayOfCaptureComponentsMatchedByRegex(const std::string& self,
                                                                             const std::string& regex) {
    return arrayOfCaptureComponentsMatchedByRegex(self, regex, 0, kRXWholeRange, nullptr);
}
std::vector<std::vector<std::string>> arrayOfCaptureComponentsMatchedByRegex(const std::string& self,
                                                                             const std::string& regex, Range range) {
    return arrayOfCaptureComponentsMatchedByRegex(self, regex, 0, range, nullptr);
}
std::vector<std::vector<std::string>> arrayOfCaptureComponentsMatchedByRegex(const std::string& self,
                                                                             const std::string& regex,
                                                                             RXRegexOptions options, Range range,
                                                                             Error* error) {
    // The operation code is 5 | 32 = 37, and its low four bits still select 5. The added flag asks
    // for one array per match, the nested shape that the lookup below expects.
    auto result = perform(kArrayOfCaptures, kRXArrayOfCapturesOp | kRXSubcapturesArrayFlag, self, regex, options,
                          range, 0, error);
    // The strings helper looks for a flat list and would find none in this nested result.
    if (auto* arrays = std::get_if<RXArrays>(&result.object)) return std::move(*arrays);
    return {};
}

std::optional<std::string> stringByReplacingOccurrencesOfRegex(const std::string& self, const std::string& regex,
                                                               const std::string& replacement) {
    return stringByReplacingOccurrencesOfRegex(self, regex, replacement, 0, kRXWholeRange, nullptr);
}
std::optional<std::string> stringByReplacingOccurrencesOfRegex(const std::string& self, const std::string& regex,
                                                               const std::string& replacement, Range range) {
    return stringByReplacingOccurrencesOfRegex(self, regex, replacement, 0, range, nullptr);
}
std::optional<std::string> stringByReplacingOccurrencesOfRegex(const std::string& self, const std::string& regex,
                                                               const std::string& replacement, RXRegexOptions options,
                                                               Range range, Error* error) {
    auto result = perform(kByReplacing, kRXReplaceOp, self, regex, options, range, 0, error, &replacement);
    if (auto* text = std::get_if<std::string>(&result.object)) return std::move(*text);
    // Reached when the engine gave no string, as for a pattern that does not compile. It does not
    // mean that nothing matched, since that case returns a copy.
    return std::nullopt;
}

long replaceOccurrencesOfRegex(std::string& self, const std::string& regex, const std::string& replacement) {
    return replaceOccurrencesOfRegex(self, regex, replacement, 0, kRXWholeRange, nullptr);
}
long replaceOccurrencesOfRegex(std::string& self, const std::string& regex, const std::string& replacement, Range range) {
    return replaceOccurrencesOfRegex(self, regex, replacement, 0, range, nullptr);
}
long replaceOccurrencesOfRegex(std::string& self, const std::string& regex, const std::string& replacement,
                               RXRegexOptions options, Range range, Error* error) {
    // Built by hand because the shared helper fills the read-only subject and names NSString. Here
    // the receiver goes in as mutableString, matchString stays null, and the reason names
    // NSMutableString.
    RXOpRequest request;
    request.caller = RXCaller{'-', "NSMutableString", kReplaceInPlace};
    // 2 | 16 = 18: the low bits still select replacement, and the flag makes the engine change the
    // receiver and report a count.
    request.op = kRXReplaceOp | kRXMutableReplaceFlag;
    request.regex = &regex;
    request.options = options;
    request.mutableString = &self;
    request.range = range;
    request.replacement = &replacement;
    // The count starts at 0 in the result, so a pattern that does not compile looks like one
    // without matches unless an error is passed.
    return rx_performRegexOp(request, error).count;
}

// Goes by the text, not by the string object, so what the engine cached from another string with
// equal text is forgotten too.
void flushCachedRegexData(const std::string& self) { rx_flushCachedRegexData(self); }

// Affects the whole process: other callers' patterns must also be compiled again on their next
// use.
void clearStringCache() { rx_clearStringCache(); }

} // namespace quillan::formats::RegexStringsAdditions
