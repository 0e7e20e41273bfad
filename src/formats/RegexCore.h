#pragma once
// The engine behind the regular-expression string operations: one entry, rx_performRegexOp, over
// a process-wide cache of compiled ICU patterns (23 slots), each remembering the subject text it
// was last set to and its last match, all guarded by one lock held for a whole operation.
//
// Texts are UTF-8; ranges, lengths and match positions are in UTF-16 units of the subject. A slot
// keeps its own reference-counted UTF-16 copy of the subject (ICU reads the text through a
// pointer), so the caller's string may change or go away at any time: a subject is reused only
// when its text is the same, byte for byte.

#include "platform/foundation/Error.h"
#include "platform/foundation/Text.h"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

namespace quillan::formats {

using RXRegexOptions = std::uint32_t;
// ICU's pattern flags, passed through unchanged.
inline constexpr RXRegexOptions kRXNoOptions = 0;
inline constexpr RXRegexOptions kRXCaseless = 2;
inline constexpr RXRegexOptions kRXComments = 4;
inline constexpr RXRegexOptions kRXDotAll = 32;
inline constexpr RXRegexOptions kRXMultiline = 8;
inline constexpr RXRegexOptions kRXUnicodeWordBoundaries = 256;

// The location of a range that was not found (the maximum signed 32-bit value), length 0.
inline constexpr std::size_t kRXNotFound = 0x7FFFFFFF;
// A range length meaning "up to the end of the string".
inline constexpr std::size_t kRXRangeToEnd = std::numeric_limits<std::size_t>::max();
inline constexpr foundation::Range kRXNotFoundRange{kRXNotFound, 0};
inline constexpr foundation::Range kRXWholeRange{0, kRXRangeToEnd};

inline constexpr const char* kRXICURegexErrorDomain = "RXICURegexErrorDomain";
inline constexpr const char* kRXICURegexException = "RXICURegexException";
inline constexpr const char* kRXICURegexRegexErrorKey = "RXICURegexRegex";
inline constexpr const char* kRXICURegexRegexOptionsErrorKey = "RXICURegexRegexOptions";
inline constexpr const char* kRXICURegexErrorCodeErrorKey = "RXICURegexErrorCode";
inline constexpr const char* kRXICURegexErrorNameErrorKey = "RXICURegexErrorName";
inline constexpr const char* kRXICURegexLineErrorKey = "RXICURegexLine";
inline constexpr const char* kRXICURegexOffsetErrorKey = "RXICURegexOffset";
inline constexpr const char* kRXICURegexPreContextErrorKey = "RXICURegexPreContext";
inline constexpr const char* kRXICURegexPostContextErrorKey = "RXICURegexPostContext";
inline constexpr const char* kLocalizedFailureReasonKey = "NSLocalizedFailureReason";

// Operation codes: the low four bits select the operation, higher bits modify it.
enum RXRegexOp : int {
    kRXSplitOp = 1,                 // array of strings
    kRXReplaceOp = 2,               // new string
    kRXRangeOp = 3,                 // range of a capture in the first match
    kRXArrayOfStringsOp = 4,        // strings of one capture in every match
    kRXArrayOfCapturesOp = 5,       // captures of every match
    kRXCapturedStringsArrayOp = 6,  // captures of the first match
    kRXMutableReplaceFlag = 16,     // with 2: replace in place, result is the count
    kRXSubcapturesArrayFlag = 32,   // with 5: one array of capture strings per match
    kRXOpMask = 15,
};

// Names the caller in exception reasons: "*** -[NSString rangeOfRegex:…]: <text>".
struct RXCaller {
    char kind = '-';
    const char* className = "NSString";
    const char* selector = "";
};

using RXStrings = std::vector<std::string>;
using RXArrays = std::vector<RXStrings>;
// No object (monostate), a string, an array of strings or an array of arrays of strings.
using RXObject = std::variant<std::monostate, std::string, RXStrings, RXArrays>;

struct RXOpRequest {
    RXCaller caller;
    int op = 0;
    const std::string* regex = nullptr;
    RXRegexOptions options = 0;
    int capture = 0;
    // The subject. For the in-place replacement it is the string that is changed.
    const std::string* matchString = nullptr;
    std::string* mutableString = nullptr;
    foundation::Range range = kRXWholeRange;
    const std::string* replacement = nullptr;
};

struct RXOpResult {
    RXObject object;
    foundation::Range range = kRXNotFoundRange; // operation 3
    long count = 0;                             // in-place replacement
};

// Runs one operation. Bad arguments throw foundation::Exception (names and texts of the regex
// family); an ICU failure during the operation throws "RXICURegexException"; a pattern that does
// not compile gives no object and, when asked for, an RXICURegexErrorDomain error.
RXOpResult rx_performRegexOp(const RXOpRequest& request, foundation::Error* error = nullptr);
// Whether the pattern compiles (found in or added to the cache); captureCount is -1 when not.
bool rx_isRegexValid(const RXCaller& caller, const std::string* regex, RXRegexOptions options, int* captureCount,
                     foundation::Error* error);
// Empties the whole cache (takes the lock).
void rx_clearStringCache();
// Forgets the text wherever it is a slot's subject or a buffer's string.
void rx_flushCachedRegexData(const std::string& text);
// Registers the low-memory observer once (done at load; harmless to repeat).
void rx_RegisterForLowMemoryNotifications();
// The observer's handler: clears the cache when the lock is free, else retries 0.1 s later on the
// main run loop. Never waits for the lock.
void rx_lowMemoryWarning();

// The most work one match may do, in ICU's time-limit units (10,000 matcher steps each: a
// second or so in all); past it the match fails with U_REGEX_TIME_OUT.
inline constexpr std::int32_t kRXMatchTimeLimit = 10000;
// The most time one operation (one template applied over one text: every match, search and
// replacement of it) may spend matching, in seconds; past it the operation fails with
// U_REGEX_STOPPED_BY_CALLER as any ICU failure does.
inline constexpr double kRXOperationTimeLimit = 0.1;
// Changes that limit (tests); answers the one it replaces.
double rx_setOperationTimeLimit(double seconds);

// Introspection for tests and diagnostics.
inline constexpr std::size_t kRXCacheSlotCount = 23;
std::size_t rx_slotIndexForRegex(const std::string& regex);
struct RXCacheStatistics {
    std::uint64_t compilations = 0;       // patterns compiled since start
    std::uint64_t subjectConversions = 0; // subjects converted to UTF-16 since start
    std::size_t liveSlots = 0;            // slots holding a compiled pattern
};
RXCacheStatistics rx_cacheStatistics();
std::mutex& rx_cacheSpinLock();

} // namespace quillan::formats
