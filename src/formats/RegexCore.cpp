/*
 * Runs ICU regular expressions over UTF-8 strings to find, split, capture and replace.
 * rx_performRegexOp checks its request, gets a shared UTF-16 copy of the subject, finds or
 * compiles the pattern in a cache slot, points ICU at the requested range and turns the matches
 * into strings. Slots, subject buffers and counters sit in one cache under one mutex, which the
 * helpers expect to be held already. Ranges count UTF-16 units of the whole subject, while ICU
 * counts from the start of the range it was given. Misuse and failed matches throw; a pattern that
 * does not compile gives an Error.
 */
#include "src/formats/RegexCore.h"

#include "platform/foundation/Log.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/RunLoop.h"

#include <unicode/uregex.h>
#include <unicode/utf16.h>
#include <unicode/ustring.h>
#include <unicode/utypes.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <memory>
#include <optional>

namespace quillan::formats {

using foundation::Dictionary;
using foundation::Error;
using foundation::Exception;
using foundation::Range;
using foundation::Value;

namespace {

constexpr std::size_t kMaxStringLength = 2147483646; // longest subject, in UTF-16 units
// Subjects below this many UTF-16 units are kept in fixedBuffer and the rest in dynamicBuffer, so
// a long text does not push out a short one.
constexpr std::size_t kFixedBufferUnits = 2048;
constexpr const char* kMemoryWarningName = "UIApplicationDidReceiveMemoryWarningNotification";

// A subject's text: the caller's UTF-8 bytes (to recognise it again) and the UTF-16 units ICU
// reads. Shared by the slots and buffers that hold it; immutable once made.
struct Subject {
    std::string utf8;
    std::u16string utf16;
    std::uint32_t hash = 0;
};
using SubjectRef = std::shared_ptr<const Subject>;

// Reading through unsigned char keeps bytes above 0x7F from being sign-extended before the XOR
// where char is signed. The product wraps modulo 2^32, as unsigned arithmetic does. Empty text
// yields the starting value 2166136261.
std::uint32_t hashBytes(std::string_view text) {
    std::uint32_t h = 2166136261u; // FNV-1a
    for (unsigned char c : text) {
        h ^= c;
        h *= 16777619u;
    }
    return h;
}

// The hash and the length are cheap first tests; the byte comparison decides, so two texts with
// equal hashes are still told apart. A null subject matches nothing.
bool sameText(const SubjectRef& subject, std::string_view text, std::uint32_t hash) {
    return subject && subject->hash == hash && subject->utf8.size() == text.size() &&
           std::memcmp(subject->utf8.data(), text.data(), text.size()) == 0;
}

// When the operation under way must give up (its whole matching, all its matches together).
struct RXDeadline {
    std::chrono::steady_clock::time_point at = std::chrono::steady_clock::time_point::max();
    // Calls 1, 65 and 129 read the clock and those between them return false. rx_performRegexOp
    // sets this back to 0, so the first callback of an operation checks the time.
    std::uint32_t calls = 0;
    bool passed() {
        // The find callback comes often: the clock is read every 64th time.
        if ((++calls & 63u) != 1u) return false;
        return std::chrono::steady_clock::now() > at;
    }
};

// ICU's callbacks: keep going while the operation's deadline has not passed.
UBool U_CALLCONV matchCallback(const void* context, int32_t) {
    // ICU hands back the registered context as a const pointer. The object behind it is the slot's
    // own mutable RXDeadline, so the const may be cast away to count the call. A zero result makes
    // ICU stop.
    return !static_cast<RXDeadline*>(const_cast<void*>(context))->passed();
}
UBool U_CALLCONV findProgressCallback(const void* context, int64_t) {
    return !static_cast<RXDeadline*>(const_cast<void*>(context))->passed();
}

// Atomic because rx_setOperationTimeLimit changes it without taking the cache lock.
std::atomic<double> gOperationTimeLimit{kRXOperationTimeLimit};

// One compiled pattern with its options, the subject ICU is pointed at and the outcome of the last
// search. The slot owns icu_regex and closes it in empty(). The last two ranges hold only while
// ICU's matcher is in the state that search left it in, so code that moves the matcher by other
// means must reset them.
struct RXCacheSlot {
    std::optional<std::string> regexString; // nullopt when the slot is empty
    RXDeadline deadline;                    // of the operation under way (the cache lock is held)
    RXRegexOptions options = 0;
    URegularExpression* icu_regex = nullptr;
    std::int32_t captureCount = -1;
    // ICU reads the subject's units in place, without copying them, so this reference keeps them
    // alive.
    SubjectRef setToString;
    std::uint32_t setToHash = 0;
    std::int32_t setToLength = 0;
    Range setToRange = kRXNotFoundRange;
    Range lastFindRange = kRXNotFoundRange;
    Range lastMatchRange = kRXNotFoundRange;

    // ICU still has the old text pointer after this, but the not-found setToRange makes
    // rx_setCacheSlotToString hand it a new text before the next search.
    void forgetSubject() {
        setToString.reset();
        setToHash = 0;
        setToLength = 0;
        setToRange = lastFindRange = lastMatchRange = kRXNotFoundRange;
    }
    void empty() {
        forgetSubject();
        if (icu_regex) uregex_close(icu_regex);
        icu_regex = nullptr;
        regexString.reset();
        options = 0;
        captureCount = -1;
    }
};

// A converted subject kept for the next operation on the same text, whatever its pattern.
struct RXBuffer {
    SubjectRef string;
};

// The cache shared by all threads; cacheSpinLock guards the other fields. lastCacheSlot is null or
// points into rx_cacheSlots, and spares a pattern used again and again the hash of its text.
struct RXCache {
    std::mutex cacheSpinLock;
    std::array<RXCacheSlot, kRXCacheSlotCount> rx_cacheSlots;
    RXCacheSlot* lastCacheSlot = nullptr;
    RXBuffer fixedBuffer;   // subjects shorter than 2048 units
    RXBuffer dynamicBuffer; // the longer ones
    // Reused work space for match ranges, kept until the cache is cleared.
    std::vector<Range> rangesScratchBuffer;
    // The two counters only grow: clearing the cache leaves them alone.
    std::uint64_t compilations = 0;
    std::uint64_t conversions = 0;
};

RXCache& cache() {
    static RXCache* c = new RXCache(); // lives for the run: other threads may still search at exit
    return *c;
}

std::atomic<int> rx_HaveRegisteredForLowMemoryNotifications{0};

// ---- Errors and exceptions ------------------------------------------------------------------------

std::string callerReason(const RXCaller& caller, const std::string& text) {
    return foundation::stringWithFormat("*** %c[%s %s]: %s", caller.kind, caller.className, caller.selector,
                                        text.c_str());
}

[[noreturn]] void raise(const RXCaller& caller, const char* name, const std::string& text, Dictionary info = {}) {
    throw Exception(name, callerReason(caller, text), std::move(info));
}

std::string utf8Of(const UChar* units, std::int32_t length) {
    if (!units || length <= 0) return {};
    return foundation::fromUTF16(std::u16string_view(reinterpret_cast<const char16_t*>(units), static_cast<std::size_t>(length)));
}

// ICU's parse-error context is a fixed buffer that it does not always end with a NUL (a pattern
// whose text around the error holds supplementary characters fills it to the brim): read it only
// up to its first NUL within the buffer, and leave out a lead surrogate cut off at its end.
std::string contextText(const UChar (&context)[U_PARSE_CONTEXT_LEN]) {
    std::int32_t length = 0;
    while (length < U_PARSE_CONTEXT_LEN && context[length] != 0) ++length;
    if (length > 0 && U16_IS_LEAD(context[length - 1])) --length;
    return utf8Of(context, length);
}

Dictionary errorUserInfo(const std::string& regex, RXRegexOptions options, UErrorCode status, const UParseError* parseError,
                         const Dictionary& extra) {
    Dictionary info;
    const char* name = u_errorName(status);
    info.set(kRXICURegexRegexErrorKey, Value(regex));
    info.set(kRXICURegexRegexOptionsErrorKey, Value(static_cast<unsigned long long>(options)));
    info.set(kRXICURegexErrorCodeErrorKey, Value(static_cast<long long>(status)));
    info.set(kRXICURegexErrorNameErrorKey, Value(name));
    if (parseError && parseError->line != -1) {
        std::string pre = contextText(parseError->preContext);
        std::string post = contextText(parseError->postContext);
        info.set(kRXICURegexLineErrorKey, Value(static_cast<long long>(parseError->line)));
        info.set(kRXICURegexOffsetErrorKey, Value(static_cast<long long>(parseError->offset)));
        info.set(kRXICURegexPreContextErrorKey, Value(pre));
        info.set(kRXICURegexPostContextErrorKey, Value(post));
        info.set(kLocalizedFailureReasonKey,
                 Value(foundation::stringWithFormat("The error %s occurred at line %d, column %d: %s<<HERE>>%s", name,
                                                    parseError->line, parseError->offset, pre.c_str(), post.c_str())));
    } else {
        info.set(kLocalizedFailureReasonKey, Value(foundation::stringWithFormat("The error %s occurred.", name)));
    }
    for (const auto& [key, value] : extra) info.set(key, value);
    return info;
}

// Takes the pattern and options from the slot, so it must be called before the slot is emptied.
[[noreturn]] void raiseICU(const RXCaller& caller, const RXCacheSlot& slot, UErrorCode status) {
    std::string reason = foundation::stringWithFormat("ICU regular expression error #%d, %s.", static_cast<int>(status),
                                                      u_errorName(status));
    raise(caller, kRXICURegexException, reason,
          errorUserInfo(slot.regexString.value_or(""), slot.options, status, nullptr, {}));
}

// ---- Pattern lookup (lock held) -------------------------------------------------------------------

std::size_t slotIndex(const std::string& regex) { return hashBytes(regex) % kRXCacheSlotCount; }

// Returns the slot holding the compiled pattern, compiling it on a miss. If ICU rejects the
// pattern, the slot is left empty, error is filled when given, and the result is null; the slot's
// former pattern is lost in either case.
RXCacheSlot* rx_getCachedRegex(RXCache& c, const RXCaller& caller, const std::string& regex, RXRegexOptions options,
                               Error* error) {
    if (RXCacheSlot* last = c.lastCacheSlot;
        last && last->options == options && last->icu_regex && last->regexString == regex)
        return last;
    // Cleared before the slot may be emptied, so that an exception or a failed compilation below
    // cannot leave the shortcut pointing at a slot that holds nothing.
    c.lastCacheSlot = nullptr;
    // The index depends on the pattern text alone, so the same pattern with two sets of options
    // shares a slot, and switching between them recompiles it each time.
    RXCacheSlot& slot = c.rx_cacheSlots[slotIndex(regex)];
    if (slot.options == options && slot.icu_regex && slot.regexString == regex) {
        c.lastCacheSlot = &slot;
        return &slot;
    }
    // One pattern per slot: the new one evicts the old.
    slot.empty();
    std::u16string units = foundation::toUTF16(regex);
    if (units.size() >= 2147483647u)
        raise(caller, foundation::kRangeException, "Regex string length exceeds INT_MAX");
    slot.regexString = regex;
    slot.options = options;
    UParseError parseError{};
    UErrorCode status = U_ZERO_ERROR;
    slot.icu_regex = uregex_open(reinterpret_cast<const UChar*>(units.data()), static_cast<std::int32_t>(units.size()),
                                 options, &parseError, &status);
    if (U_SUCCESS(status)) slot.captureCount = uregex_groupCount(slot.icu_regex, &status);
    // Some patterns send ICU's matcher round a loop it never leaves (an empty group under a lazy
    // star before an anchor); others backtrack for ages. A match that runs past the limit fails
    // with U_REGEX_TIME_OUT, as any other ICU failure of a match does.
    if (U_SUCCESS(status)) uregex_setTimeLimit(slot.icu_regex, kRXMatchTimeLimit, &status);
    // The limit above holds each match; a template applied over a text runs many. The whole
    // operation has a deadline too, checked while ICU matches and while it searches: past it the
    // operation fails with U_REGEX_STOPPED_BY_CALLER, like any other failure of a match.
    if (U_SUCCESS(status)) uregex_setMatchCallback(slot.icu_regex, &matchCallback, &slot.deadline, &status);
    // The pointer to the slot's deadline stays valid for ICU because slots live in an array inside
    // a cache that is never destroyed.
    if (U_SUCCESS(status)) uregex_setFindProgressCallback(slot.icu_regex, &findProgressCallback, &slot.deadline, &status);
    // Counts failed compilations as well as successful ones.
    ++c.compilations;
    if (U_SUCCESS(status)) {
        c.lastCacheSlot = &slot;
        return &slot;
    }
    slot.empty();
    if (error) {
        *error = Error(kRXICURegexErrorDomain, status,
                       errorUserInfo(regex, options, status, &parseError,
                                     {{foundation::kLocalizedDescriptionKey, "There was an error compiling the regular expression."}}));
    }
    return nullptr;
}

// The slot that already holds the pattern, if any, without touching the cache.
const RXCacheSlot* peekCachedRegex(const RXCache& c, const std::string& regex, RXRegexOptions options) {
    if (const RXCacheSlot* last = c.lastCacheSlot;
        last && last->options == options && last->icu_regex && last->regexString == regex)
        return last;
    const RXCacheSlot& slot = c.rx_cacheSlots[slotIndex(regex)];
    if (slot.options == options && slot.icu_regex && slot.regexString == regex) return &slot;
    return nullptr;
}

// ---- Subjects (lock held) -------------------------------------------------------------------------

// The shared UTF-16 copy of a subject: the slot's own when the text is unchanged, else a buffer's,
// else a new conversion kept in the buffer of its size.
SubjectRef subjectFor(RXCache& c, const RXCacheSlot* slot, const RXCaller& caller, std::string_view text) {
    std::uint32_t hash = hashBytes(text);
    if (slot && sameText(slot->setToString, text, hash)) return slot->setToString;
    if (sameText(c.fixedBuffer.string, text, hash)) return c.fixedBuffer.string;
    if (sameText(c.dynamicBuffer.string, text, hash)) return c.dynamicBuffer.string;
    // UTF-8 spends at least one byte on each UTF-16 unit, so a small enough byte count already
    // proves that the text fits, and the full count is skipped.
    if (text.size() > kMaxStringLength && foundation::utf16Length(text) > kMaxStringLength)
        raise(caller, foundation::kRangeException, "String length exceeds INT_MAX.");
    auto subject = std::make_shared<Subject>();
    subject->utf8.assign(text);
    subject->utf16 = foundation::toUTF16(text);
    subject->hash = hash;
    ++c.conversions;
    // Shared ownership lets a buffer drop this text while a slot or a running operation goes on
    // using it.
    SubjectRef ref = subject;
    (ref->utf16.size() < kFixedBufferUnits ? c.fixedBuffer : c.dynamicBuffer).string = ref;
    return ref;
}

// Points the slot's pattern at the range of the subject, unless it already is.
void rx_setCacheSlotToString(RXCacheSlot& slot, const SubjectRef& subject, Range range, UErrorCode& status) {
    // Comparing pointers is enough, because subjectFor hands back the slot's own subject when the
    // text is equal.
    if (slot.setToString != subject) {
        slot.forgetSubject();
        slot.setToString = subject;
        slot.setToHash = subject->hash;
        slot.setToLength = static_cast<std::int32_t>(subject->utf16.size());
    }
    // With the same text and range the last search result is kept, so rx_search can answer a
    // repeated request without running ICU.
    if (range == slot.setToRange) return;
    slot.lastFindRange = slot.lastMatchRange = kRXNotFoundRange;
    // ICU sees the range as if it were the whole text, so by default ^ and $ match at its ends and
    // a lookbehind cannot see what comes before it. Example: the range {5, 10} hands over 10 units
    // starting at unit 5.
    uregex_setText(slot.icu_regex, reinterpret_cast<const UChar*>(subject->utf16.data()) + range.location,
                   static_cast<std::int32_t>(range.length), &status);
    // After a failure the range is forgotten, so the next call sets the text again.
    slot.setToRange = U_SUCCESS(status) ? range : kRXNotFoundRange;
}

// ---- Searching (lock held) ------------------------------------------------------------------------

Range groupRange(const RXCacheSlot& slot, int group, UErrorCode& status) {
    // ICU counts from the start of the set range: with setToRange at 5, a group from 2 to 4
    // becomes {7, 2}. A group that took no part in the match starts at -1 and becomes the
    // not-found range.
    std::int32_t start = uregex_start(slot.icu_regex, group, &status);
    std::int32_t end = uregex_end(slot.icu_regex, group, &status);
    if (U_FAILURE(status) || start < 0 || end < start) return kRXNotFoundRange;
    return Range{slot.setToRange.location + static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)};
}

// Finds the first match from findRange's start on and, if asked, moves findRange past it. ICU
// searches to the end of the set text, so findRange must end where the slot's range ends. False
// means no match or an ICU failure; status tells which.
bool rx_search(RXCacheSlot& slot, Range& findRange, bool updateFindRange, UErrorCode& status) {
    Range match = kRXNotFoundRange;
    if (findRange == slot.lastFindRange) {
        // The same search as last time. Asking for capture 1 and then capture 2 of the same text
        // and pattern searches once, because ICU still holds the groups of that match.
        match = slot.lastMatchRange;
    } else {
        bool continues = false;
        if (slot.lastMatchRange.location != kRXNotFound) {
            // uregex_findNext resumes from ICU's own position, which is right only when this
            // search starts where the last match left off. After an empty match at 3 that is 4,
            // unless 3 is already the end. Any other start goes through uregex_find.
            std::size_t next = slot.lastMatchRange.end();
            if (slot.lastMatchRange.length == 0 && next < slot.setToRange.end()) ++next;
            continues = findRange.location == next;
        }
        UBool found = continues
                          ? uregex_findNext(slot.icu_regex, &status)
                          : uregex_find(slot.icu_regex, static_cast<std::int32_t>(findRange.location - slot.setToRange.location), &status);
        if (U_FAILURE(status)) return false;
        if (found) match = groupRange(slot, 0, status);
        // Recorded for a miss too, so repeating a search that found nothing is also answered from
        // memory.
        slot.lastFindRange = findRange;
        slot.lastMatchRange = match;
    }
    bool found = match.location != kRXNotFound;
    if (updateFindRange) {
        std::size_t end = findRange.end();
        if (found) {
            // Always advance, one unit further after an empty match.
            std::size_t next = std::min(end, match.end() + (match.length == 0 ? 1 : 0));
            // Example: in {0, 10} a match {2, 3} leaves {5, 5}, and an empty match {5, 0} then
            // leaves {6, 4}.
            findRange = Range{next, end - next};
        } else {
            findRange = Range{end, 0};
        }
    }
    return found;
}

// ---- Collecting matches (lock held) ---------------------------------------------------------------

struct RXFindAll {
    std::vector<Range>* ranges = nullptr;
    std::size_t found = 0; // matches
    Range findInRange;
    int capture = 0;
    std::size_t limit = std::numeric_limits<std::size_t>::max();
};

// Appends what the operation needs from each match: for a split the piece before it and its
// captures, for an array of strings one group, otherwise all groups from 0 up. It stops at the
// limit, when a search finds nothing or fails, or after an empty match at the end. The caller must
// check status before using the ranges.
void rx_findAll(RXCacheSlot& slot, int op, RXFindAll& all, UErrorCode& status) {
    std::vector<Range>& ranges = *all.ranges;
    Range find = all.findInRange;
    const std::size_t rangeEnd = all.findInRange.end();
    std::size_t previousEnd = all.findInRange.location;
    // Adds the piece after the last match. Splitting "a,b" on a comma gives {0, 1} and then {2, 1}
    // here; for "a," nothing is left, so no empty last piece is added. With no match counted, the
    // whole range is the single piece.
    auto finishSplit = [&] {
        if (op != kRXSplitOp) return;
        if (all.found == 0) ranges.push_back(all.findInRange);
        else if (rangeEnd > previousEnd) ranges.push_back(Range{previousEnd, rangeEnd - previousEnd});
    };
    while (all.found < all.limit) {
        if (!rx_search(slot, find, true, status)) break;
        Range match = slot.lastMatchRange;
        // An empty match at the very end is the last one there can be.
        const bool last = match.length == 0 && match.location >= rangeEnd;
        switch (op) {
        case kRXSplitOp:
            // An empty match right where the last piece ended would only add an empty piece, so it
            // is skipped uncounted. rx_search has already moved find on, so the loop cannot stall.
            // Splitting "ab" on an empty pattern skips the match at 0, takes those at 1 and 2, and
            // gives "a" and "b".
            if (match.length == 0 && match.location == previousEnd) {
                if (last) return finishSplit();
                continue;
            }
            ranges.push_back(Range{previousEnd, match.location - previousEnd});
            // Captured separators become entries of the split result, between the pieces they
            // separate.
            for (int g = 1; g <= slot.captureCount; ++g) ranges.push_back(groupRange(slot, g, status));
            previousEnd = match.end();
            break;
        case kRXArrayOfStringsOp:
            ranges.push_back(groupRange(slot, all.capture, status));
            break;
        default: // captures of every match / of the first
            for (int g = 0; g <= slot.captureCount; ++g) ranges.push_back(groupRange(slot, g, status));
            break;
        }
        ++all.found;
        if (U_FAILURE(status)) return;
        if (last) break;
    }
    finishSplit();
}

// A group that took no part in the match and a group that matched nothing both become an empty
// string, so callers cannot tell them apart.
std::string substring(const Subject& subject, Range range) {
    if (range.location == kRXNotFound || range.length == 0) return {};
    return foundation::fromUTF16(std::u16string_view(subject.utf16).substr(range.location, range.length));
}

RXObject rx_makeArray(const Subject& subject, const std::vector<Range>& ranges, int op, int captureCount) {
    if ((op & kRXSubcapturesArrayFlag) != 0) {
        RXArrays arrays;
        // Group 0 is the whole match, hence one more than captureCount: with two capture groups,
        // nine ranges make three arrays of three strings.
        const std::size_t per = static_cast<std::size_t>(captureCount) + 1;
        arrays.reserve(ranges.size() / per);
        for (std::size_t i = 0; i + per <= ranges.size(); i += per) {
            RXStrings group;
            group.reserve(per);
            for (std::size_t j = 0; j < per; ++j) group.push_back(substring(subject, ranges[i + j]));
            arrays.push_back(std::move(group));
        }
        return arrays;
    }
    // Without the flag, the groups of successive matches follow one another in one flat list.
    RXStrings strings;
    strings.reserve(ranges.size());
    for (const Range& r : ranges) strings.push_back(substring(subject, r));
    return strings;
}

// ---- Replacing (lock held) ------------------------------------------------------------------------

struct Replaced {
    std::u16string text; // the replaced range
    long count = 0;
};

// One pass of ICU's replacement over the slot's text into a buffer of `capacity` units. Returns the
// length ICU needed (more than capacity after an overflow).
std::int64_t replaceInto(RXCacheSlot& slot, const std::u16string& replacement, std::u16string& buffer,
                         std::int32_t capacity, long& count, UErrorCode& status) {
    buffer.assign(static_cast<std::size_t>(capacity) + 1, u'\0');
    UChar* dest = reinterpret_cast<UChar*>(buffer.data());
    std::int32_t destCapacity = capacity;
    std::int64_t needed = 0;
    count = 0;
    uregex_reset(slot.icu_regex, 0, &status);
    // The reset and the searches below move ICU's matcher without rx_search, so the remembered
    // ranges no longer describe it and must not be trusted by a later search.
    slot.lastFindRange = slot.lastMatchRange = kRXNotFoundRange;
    if (U_FAILURE(status)) return 0;
    const UChar* repl = reinterpret_cast<const UChar*>(replacement.data());
    const std::int32_t replLength = static_cast<std::int32_t>(replacement.size());
    // ICU's appending calls take an overflow status in and go on counting; searching does not.
    UErrorCode appendStatus = U_ZERO_ERROR;
    for (;;) {
        UErrorCode findStatus = U_ZERO_ERROR;
        if (!uregex_findNext(slot.icu_regex, &findStatus)) {
            if (U_FAILURE(findStatus)) {
                status = findStatus;
                return needed;
            }
            break;
        }
        // Appends the text between the previous match and this one, then the template with its
        // group references filled in. ICU moves dest on, lowers destCapacity and returns the full
        // length required even when it does not fit, so needed stays right after an overflow.
        needed += uregex_appendReplacement(slot.icu_regex, repl, replLength, &dest, &destCapacity, &appendStatus);
        ++count;
        if (U_FAILURE(appendStatus) && appendStatus != U_BUFFER_OVERFLOW_ERROR) {
            status = appendStatus;
            return needed;
        }
    }
    // Appends what follows the last match, or the whole range when nothing matched.
    needed += uregex_appendTail(slot.icu_regex, &dest, &destCapacity, &appendStatus);
    // An exactly full buffer is not an error here: the length is known.
    if (appendStatus == U_STRING_NOT_TERMINATED_WARNING) appendStatus = U_ZERO_ERROR;
    status = appendStatus;
    return needed;
}

Replaced rx_replaceAll(RXCacheSlot& slot, const RXCaller& caller, const std::string& replacementText, UErrorCode& status) {
    std::u16string replacement = foundation::toUTF16(replacementText);
    const std::size_t n = slot.setToRange.length;
    if (n >= 2147483647u || replacement.size() >= 2147483647u)
        raise(caller, foundation::kRangeException, "Replacement string length exceeds INT_MAX.");
    // A first guess at the size: 100 units of text and a 10-unit template give 16 + 100 + 50 + 20
    // = 186. Too small a guess costs a second pass, not a cut-off result.
    const std::size_t wanted = 16 + n + n / 2 + 2 * replacement.size();
    std::int32_t capacity = static_cast<std::int32_t>(std::min<std::size_t>(wanted, INT_MAX - 8));
    Replaced out;
    std::int64_t needed = replaceInto(slot, replacement, out.text, capacity, out.count, status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        // Once more, in a buffer of the length ICU reported.
        if (needed + 4 >= INT_MAX)
            raise(caller, foundation::kInternalInconsistencyException, "Replaced string length exceeds INT_MAX.");
        status = U_ZERO_ERROR;
        // Both passes run under the same deadline, which rx_performRegexOp sets once for the
        // operation.
        needed = replaceInto(slot, replacement, out.text, static_cast<std::int32_t>(needed + 4), out.count, status);
    }
    if (U_FAILURE(status)) return out;
    // The buffer was filled with zeros to its full size, so it is cut to the length ICU reported.
    out.text.resize(static_cast<std::size_t>(std::max<std::int64_t>(needed, 0)));
    return out;
}

// The caller must hold the lock, which also means that no operation is using a slot or the scratch
// buffer. Swapping with an empty vector gives the memory back, which clear() would not do.
void clearLocked(RXCache& c) {
    c.lastCacheSlot = nullptr;
    std::vector<Range>().swap(c.rangesScratchBuffer);
    for (auto& slot : c.rx_cacheSlots) slot.empty();
    c.fixedBuffer.string.reset();
    c.dynamicBuffer.string.reset();
}

// Registers while static objects are initialised; later calls from the entry points then return at
// the first test.
struct LoadTimeRegistration {
    LoadTimeRegistration() { rx_RegisterForLowMemoryNotifications(); }
} loadTimeRegistration;

} // namespace

// ---- Entry points ---------------------------------------------------------------------------------

RXOpResult rx_performRegexOp(const RXOpRequest& request, Error* error) {
    rx_RegisterForLowMemoryNotifications();
    const RXCaller& caller = request.caller;
    const int op = request.op;
    const int base = op & kRXOpMask;
    // A flag is valid only with its own operation: the mutable flag with replace, the subcaptures
    // flag with array of captures. Any other bit is refused, so the switch below can rely on base.
    const bool validOp = (base >= kRXSplitOp && base <= kRXCapturedStringsArrayOp) &&
                         ((op & kRXMutableReplaceFlag) == 0 || base == kRXReplaceOp) &&
                         ((op & kRXSubcapturesArrayFlag) == 0 || base == kRXArrayOfCapturesOp) &&
                         (op & ~(kRXOpMask | kRXMutableReplaceFlag | kRXSubcapturesArrayFlag)) == 0;
    if (!validOp) raise(caller, foundation::kInternalInconsistencyException, "Unknown regexOp code.");
    if (!request.regex) raise(caller, foundation::kInvalidArgumentException, "The regular expression argument is NULL.");
    const std::string* subjectText = request.mutableString ? request.mutableString : request.matchString;
    if (!subjectText) raise(caller, foundation::kInternalInconsistencyException, "The match string argument is NULL.");
    if (base == kRXReplaceOp && !request.replacement)
        raise(caller, foundation::kInvalidArgumentException, "The replacement string argument is NULL.");
    if ((op & kRXMutableReplaceFlag) && !request.mutableString)
        raise(caller, foundation::kInternalInconsistencyException, "The match string argument is NULL.");

    RXOpResult result;
    std::optional<std::u16string> inPlace; // the receiver's new text, applied after unlocking
    {
        RXCache& c = cache();
        std::lock_guard<std::mutex> lock(c.cacheSpinLock);
        // Fetched before the pattern is looked up, since that may evict a slot; the reference held
        // here keeps the text alive. Peeking only offers the slot's copy for reuse and changes
        // nothing.
        SubjectRef subject = subjectFor(c, peekCachedRegex(c, *request.regex, request.options), caller, *subjectText);
        const std::size_t length = subject->utf16.size();
        Range range = request.range;
        // This test comes first so that length - range.location below cannot wrap. Comparing with
        // that difference also avoids adding two large numbers: for a length of 10, {4, 7} is
        // refused because 7 > 6. A location equal to the length is allowed and gives an empty
        // range.
        if (range.location > length) raise(caller, foundation::kRangeException, "Range or index out of bounds.");
        if (range.length == kRXRangeToEnd) range.length = length - range.location;
        else if (range.length > length - range.location) raise(caller, foundation::kRangeException, "Range or index out of bounds.");

        RXCacheSlot* slot = rx_getCachedRegex(c, caller, *request.regex, request.options, error);
        // The pattern did not compile: error is filled in if the caller passed one, and the result
        // is empty.
        if (!slot) return result;
        // A slot outlives its operations, so the deadline left by the previous one must be
        // replaced before ICU runs.
        slot->deadline.calls = 0;
        slot->deadline.at = std::chrono::steady_clock::now() +
                            std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                std::chrono::duration<double>(gOperationTimeLimit.load()));
        // The number of captures is known only after compiling, so this check cannot come earlier.
        // Capture 0, the whole match, is valid.
        if ((base == kRXRangeOp || base == kRXArrayOfStringsOp) &&
            (request.capture < 0 || request.capture > slot->captureCount))
            raise(caller, foundation::kInvalidArgumentException, "The capture argument is not valid.");

        UErrorCode status = U_ZERO_ERROR;
        rx_setCacheSlotToString(*slot, subject, range, status);
        if (U_FAILURE(status)) raiseICU(caller, *slot, status);

        switch (base) {
        case kRXRangeOp: {
            Range find = range;
            if (rx_search(*slot, find, false, status) && U_SUCCESS(status)) result.range = groupRange(*slot, request.capture, status);
            break;
        }
        case kRXReplaceOp: {
            Replaced replaced = rx_replaceAll(*slot, caller, *request.replacement, status);
            if (U_FAILURE(status)) break;
            result.count = replaced.count;
            if (replaced.count == 0) {
                // Nothing matched: an unchanged copy, or for the in-place form nothing at all.
                if (!(op & kRXMutableReplaceFlag)) result.object = subject->utf8;
                break;
            }
            // The whole receiver with the range's matches replaced.
            std::u16string whole;
            // Example: in "xaay" with the range {1, 2} replaced by "b", the parts are "x", "b" and
            // "y", and 4 - 2 + 1 = 3 units are reserved.
            whole.reserve(length - range.length + replaced.text.size());
            whole.append(subject->utf16, 0, range.location);
            whole.append(replaced.text);
            whole.append(subject->utf16, range.end(), std::u16string::npos);
            if (op & kRXMutableReplaceFlag) {
                // The receiver is about to change: no slot or buffer may take it for the old text.
                slot->forgetSubject();
                if (c.fixedBuffer.string == subject) c.fixedBuffer.string.reset();
                if (c.dynamicBuffer.string == subject) c.dynamicBuffer.string.reset();
                inPlace = std::move(whole);
            } else {
                result.object = foundation::fromUTF16(whole);
            }
            break;
        }
        default: {
            RXFindAll all;
            c.rangesScratchBuffer.clear();
            all.ranges = &c.rangesScratchBuffer;
            all.findInRange = range;
            all.capture = request.capture;
            if (base == kRXCapturedStringsArrayOp) all.limit = 1;
            rx_findAll(*slot, base, all, status);
            if (U_FAILURE(status)) break;
            result.object = rx_makeArray(*subject, c.rangesScratchBuffer, op, slot->captureCount);
            // Room for more than 65536 ranges is given back at once, so that one huge result does
            // not hold its memory until the cache is cleared.
            if (c.rangesScratchBuffer.capacity() > 65536) std::vector<Range>().swap(c.rangesScratchBuffer);
            break;
        }
        }
        // Failures of the searches above end up here, so a timeout throws and does not pass for a
        // short result.
        if (U_FAILURE(status)) raiseICU(caller, *slot, status);
        // ICU's warnings are negative codes. An unexpected one discards the result, but only when
        // the caller passed an error to receive it.
        if (status < U_ZERO_ERROR && status != U_STRING_NOT_TERMINATED_WARNING && error) {
            *error = Error(kRXICURegexErrorDomain, status,
                           errorUserInfo(*request.regex, request.options, status, nullptr,
                                         {{foundation::kLocalizedDescriptionKey, "The ICU library returned an unexpected error code."}}));
            return RXOpResult{};
        }
    }
    // Reached only if nothing above threw, so a failed replacement leaves the receiver untouched.
    // The lock is already released, so other threads need not wait for this conversion.
    if (inPlace) *request.mutableString = foundation::fromUTF16(*inPlace);
    return result;
}

bool rx_isRegexValid(const RXCaller& caller, const std::string* regex, RXRegexOptions options, int* captureCount,
                     Error* error) {
    rx_RegisterForLowMemoryNotifications();
    // Set ahead of the checks, so the caller sees -1 unless the pattern compiled.
    if (captureCount) *captureCount = -1;
    if (!regex) raise(caller, foundation::kInvalidArgumentException, "The regular expression argument is NULL.");
    RXCache& c = cache();
    std::lock_guard<std::mutex> lock(c.cacheSpinLock);
    // The compiled pattern stays in the cache, so an operation that follows with the same pattern
    // and options need not compile it again.
    RXCacheSlot* slot = rx_getCachedRegex(c, caller, *regex, options, error);
    if (!slot) return false;
    if (captureCount) *captureCount = slot->captureCount;
    return true;
}

void rx_clearStringCache() {
    RXCache& c = cache();
    std::lock_guard<std::mutex> lock(c.cacheSpinLock);
    clearLocked(c);
}

// Slots are filed by pattern, not by text, so each one has to be compared. Compiled patterns stay;
// only the text and the ranges found in it are dropped.
void rx_flushCachedRegexData(const std::string& text) {
    RXCache& c = cache();
    std::lock_guard<std::mutex> lock(c.cacheSpinLock);
    const std::uint32_t hash = hashBytes(text);
    for (auto& slot : c.rx_cacheSlots)
        if (sameText(slot.setToString, text, hash)) slot.forgetSubject();
    if (sameText(c.fixedBuffer.string, text, hash)) c.fixedBuffer.string.reset();
    if (sameText(c.dynamicBuffer.string, text, hash)) c.dynamicBuffer.string.reset();
}

void rx_lowMemoryWarning() {
    RXCache& c = cache();
    std::unique_lock<std::mutex> lock(c.cacheSpinLock, std::try_to_lock);
    if (lock.owns_lock()) {
        clearLocked(c);
        return;
    }
    // Busy: never wait for an operation to finish; look again shortly on the main run loop.
    auto retry = [] { rx_lowMemoryWarning(); };
    // From another thread the work first moves to the main thread, which then sets the delay. A
    // retry that finds the cache still busy schedules the next one.
    if (foundation::RunLoop::isMainThread()) foundation::performAfterDelay(retry, 0.1);
    else foundation::performOnMainThread([retry] { foundation::performAfterDelay(retry, 0.1); }, false);
}

void rx_RegisterForLowMemoryNotifications() {
    if (rx_HaveRegisteredForLowMemoryNotifications.load(std::memory_order_acquire) != 0) return;
    int expected = 0;
    // Of several threads arriving together, one changes 0 to 1 and adds the observer while the
    // others return, so the handler is added once.
    if (!rx_HaveRegisteredForLowMemoryNotifications.compare_exchange_strong(expected, 1, std::memory_order_acq_rel))
        return;
    foundation::NotificationCenter::defaultCenter().addObserver(
        &rx_HaveRegisteredForLowMemoryNotifications, kMemoryWarningName, nullptr,
        [](const foundation::Notification&) { rx_lowMemoryWarning(); });
}

std::size_t rx_slotIndexForRegex(const std::string& regex) { return slotIndex(regex); }

// Returns the previous limit, so a caller can put it back. An operation reads the limit once, when
// it sets its deadline, so one already past that point keeps the old value.
double rx_setOperationTimeLimit(double seconds) { return gOperationTimeLimit.exchange(seconds); }

RXCacheStatistics rx_cacheStatistics() {
    RXCache& c = cache();
    std::lock_guard<std::mutex> lock(c.cacheSpinLock);
    RXCacheStatistics stats;
    stats.compilations = c.compilations;
    stats.subjectConversions = c.conversions;
    for (const auto& slot : c.rx_cacheSlots)
        if (slot.icu_regex) ++stats.liveSlots;
    return stats;
}

// The mutex is not recursive: a thread that holds it must not call an entry point that locks it,
// such as rx_clearStringCache. While it is held, a memory warning arriving on another thread puts
// off its clearing.
std::mutex& rx_cacheSpinLock() { return cache().cacheSpinLock; }

} // namespace quillan::formats
