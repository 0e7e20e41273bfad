#include "src/formats/JSONScanner.h"

#include "src/formats/DigitRuns.h"

#include <unicode/ucnv.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <climits>
#include <cstring>
#include <iterator>
#include <string>

namespace quillan::formats {

using foundation::Array;
using foundation::Data;
using foundation::Dictionary;
using foundation::Error;
using foundation::Value;

Error JSONScannerError(int code) {
    const char* text = "";
    switch (code) {
    case -1: text = "Could not scan dictionary. Dictionary that does not start with '{' character."; break;
    case -2: text = "Could not scan dictionary. Failed to scan a key."; break;
    case -3: text = "Could not scan dictionary. Key was not terminated with a ':' character."; break;
    case -4: text = "Could not scan dictionary. Failed to scan a value."; break;
    case -5: text = "Could not scan dictionary. Key value pairs not delimited with a ',' character."; break;
    case -6: text = "Could not scan dictionary. Dictionary not terminated by a '}' character."; break;
    case -7: text = "Could not scan array. Array not started by a '{' character."; break;
    case -8: text = "Could not scan array. Could not scan a value."; break;
    case -9: text = "Could not scan array. Array not terminated by a ']' character."; break;
    case -10: text = "Could not scan array. Array not terminated by a ']' character."; break;
    case -11: text = "Could not scan string constant. String not started by a '\"' character."; break;
    case -12: text = "Could not scan string constant. Unicode character could not be decoded."; break;
    case -13: text = "Could not scan string constant. Unknown escape code."; break;
    case -14: text = "Could not scan number constant."; break;
    case -15: text = "Could not scan document. It is larger than its reader takes."; break;
    case -16: text = "Could not scan document. It holds more values than its reader builds."; break;
    default: break;
    }
    return Error::withDescription(kJSONScannerErrorDomain, code, text);
}

bool isJSONLimitError(const Error& error) {
    return error.domain == kJSONScannerErrorDomain &&
           (error.code == kJSONScannerErrorCode_DocumentTooLarge || error.code == kJSONScannerErrorCode_TooManyValues);
}

namespace {

// Converts UTF-16 or UTF-32 bytes to UTF-8. Unpaired surrogates and a truncated last unit
// become U+FFFD (ICU's substitution), so the scanner only ever sees well-formed UTF-8.
std::shared_ptr<const Data> convertToUTF8(const Data& in, const char* encoding) {
    if (in.size() > static_cast<std::size_t>(INT32_MAX / 2)) return std::make_shared<const Data>();
    const char* source = reinterpret_cast<const char*>(in.data());
    auto length = static_cast<int32_t>(in.size());
    UErrorCode status = U_ZERO_ERROR;
    int32_t needed = ucnv_convert("UTF-8", encoding, nullptr, 0, source, length, &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::make_shared<const Data>();
    auto out = std::make_shared<Data>(static_cast<std::size_t>(needed) + 1);
    status = U_ZERO_ERROR;
    int32_t written = ucnv_convert("UTF-8", encoding, reinterpret_cast<char*>(out->data()),
                                   static_cast<int32_t>(out->size()), source, length, &status);
    if (U_FAILURE(status)) return std::make_shared<const Data>();
    out->resize(static_cast<std::size_t>(written));
    return out;
}

const char* detectedWideEncoding(const Data& data) {
    if (data.size() < 4) return nullptr;
    std::uint8_t b0 = data[0], b1 = data[1], b2 = data[2], b3 = data[3];
    if (b0 != 0 && b1 == 0 && b2 != 0 && b3 == 0) return "UTF-16LE";
    if (b0 != 0 && b1 == 0 && b2 == 0 && b3 == 0) return "UTF-32LE";
    if (b0 == 0 && b2 == 0 && b3 != 0) return b1 != 0 ? "UTF-16BE" : "UTF-32BE";
    return nullptr;
}

int hexValue(std::uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The four hex digits at `p` as one UTF-16 unit, or -1.
int hexUnit(const std::uint8_t* p) {
    int unit = 0;
    for (int i = 0; i < 4; ++i) {
        int digit = hexValue(p[i]);
        if (digit < 0) return -1;
        unit = unit * 16 + digit;
    }
    return unit;
}

// True when every byte left is a hex digit: a \u escape cut short by the end of the data.
bool isValidHexPrefix(const std::uint8_t* p, const std::uint8_t* end) {
    for (; p < end; ++p)
        if (hexValue(*p) < 0) return false;
    return true;
}

#if defined(__SSE2__)
// Looks at the sixteen bytes at `p` (all inside the input) as part of a run of plain string
// bytes. Returns the number of bytes that are surely plain and well-formed, where the run goes
// on past them (16, or less when a character is cut by the block's end and is looked at again
// from its lead byte); sets `stop` instead when the run ends in the block at that offset, and
// returns -1 when the run holds a malformed sequence. All sixteen bytes are classified at once
// and every sequence is checked with masks, so text with accents or ideographs stays in the
// sixteen-byte loop.
inline int plainBlock(const std::uint8_t* p, int& stop) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i stops =
        _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('"')), _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\')));
    const unsigned stopMask = static_cast<unsigned>(_mm_movemask_epi8(stops));
    const unsigned high = static_cast<unsigned>(_mm_movemask_epi8(bytes));
    if ((stopMask | high) == 0) return 16;
    // Only the bytes before the first stop belong to the run; the stop itself is checked too,
    // as a continuation byte missing there cuts a character short.
    const unsigned considered = stopMask ? (stopMask ^ (stopMask - 1)) : 0xFFFFu;
    if ((high & considered) == 0) {
        stop = __builtin_ctz(stopMask);
        return 0;
    }
    // Signed compares: bytes 0x80..0xFF are -128..-1, below every ASCII byte.
    auto below = [&](int v) { return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmplt_epi8(bytes, _mm_set1_epi8(static_cast<char>(v))))); };
    auto is = [&](int v) { return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(static_cast<char>(v))))); };
    const unsigned belowC0 = below(0xC0), belowC2 = below(0xC2), belowE0 = below(0xE0), belowF0 = below(0xF0),
                   belowF5 = below(0xF5), belowA0 = below(0xA0), below90 = below(0x90);
    const unsigned cont = belowC0;                  // 80..BF
    const unsigned lead2 = belowE0 & ~belowC2;      // C2..DF
    const unsigned lead3 = belowF0 & ~belowE0;      // E0..EF
    const unsigned lead4 = belowF5 & ~belowF0;      // F0..F4
    const unsigned badLead = (belowC2 & ~belowC0) | (high & ~belowF5); // C0, C1, F5..FF
    const unsigned required = (lead2 << 1) | (lead3 << 1) | (lead3 << 2) | (lead4 << 1) | (lead4 << 2) | (lead4 << 3);
    // Second bytes with a narrower range: no overlong three- or four-byte forms, no encoded
    // surrogates, nothing above U+10FFFF.
    const unsigned narrow = ((is(0xE0) << 1) & belowA0) | ((is(0xED) << 1) & cont & ~belowA0) |
                            ((is(0xF0) << 1) & below90) | ((is(0xF4) << 1) & cont & ~below90);
    const unsigned errors = (((required ^ cont) | narrow | badLead) & considered) & 0xFFFFu;
    if (errors) return -1;
    if (stopMask) {
        stop = __builtin_ctz(stopMask);
        return 0;
    }
    const unsigned cut = (lead2 & 0x8000u) | (lead3 & 0xC000u) | (lead4 & 0xE000u);
    return cut ? __builtin_ctz(cut) : 16;
}
#endif

// The end of the run of plain string bytes (neither '"' nor '\\') starting at `p`, or nullptr
// when the run is not valid UTF-8. Sixteen bytes are taken at a time; the last few bytes of the
// input one character at a time.
[[gnu::noinline]] const std::uint8_t* mixedRunEnd(const std::uint8_t* p, const std::uint8_t* end) {
#if defined(__SSE2__)
    while (end - p >= 16) {
        int stop = -1;
        const int plain = plainBlock(p, stop);
        if (plain < 0) return nullptr;
        if (stop >= 0) return p + stop;
        p += plain;
    }
#endif
    while (p < end) {
        const std::uint8_t c = *p;
        if (c < 0x80) {
            if (c == '"' || c == '\\') return p;
            ++p;
            continue;
        }
        std::size_t n = utf8SequenceLength(p, end);
        if (n == 0) return nullptr;
        p += n;
    }
    return p;
}

// Most runs are short ASCII ending at a quote: those are found here, inline, in the loop that
// skips plain ASCII blocks; anything else is left to the full check.
inline const std::uint8_t* plainRunEnd(const std::uint8_t* p, const std::uint8_t* end) {
#if defined(__SSE2__)
    while (end - p >= 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i stops =
            _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('"')), _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\')));
        const unsigned stopMask = static_cast<unsigned>(_mm_movemask_epi8(stops));
        const unsigned high = static_cast<unsigned>(_mm_movemask_epi8(bytes));
        if ((stopMask | high) == 0) {
            p += 16;
            continue;
        }
        if (stopMask && (high & (stopMask ^ (stopMask - 1))) == 0) return p + __builtin_ctz(stopMask);
        break;
    }
#endif
    return mixedRunEnd(p, end);
}

} // namespace

// Each reader would otherwise grow its level buffers from nothing, and a long array or a large
// object grows them many times over; buffers up to kSpareLevelBytes are handed from one scanner
// of a thread to the next.
namespace {
constexpr std::size_t kSpareLevelBytes = std::size_t{1} << 20;
}

JSONScanner::Levels& JSONScanner::spareLevels() {
    static thread_local Levels spare;
    return spare;
}

JSONScanner::JSONScanner() { levels_.swap(spareLevels()); }

JSONScanner::JSONScanner(Data data) : JSONScanner() {
    JSONScanner::setData(std::make_shared<const Data>(std::move(data)));
}

JSONScanner::~JSONScanner() {
    std::size_t bytes = 0;
    for (auto& level : levels_) {
        Level& l = *level;
        // A failed read leaves members behind.
        l.elements.clear();
        l.members.clear();
        l.absent.clear();
        bytes += l.elements.capacity() * sizeof(Value) + l.members.capacity() * sizeof(Dictionary::Entry) +
                 l.absent.capacity() * sizeof(std::size_t);
    }
    Levels& spare = spareLevels();
    if (bytes <= kSpareLevelBytes && spare.empty()) spare.swap(levels_);
}

std::shared_ptr<JSONScanner> JSONScanner::scannerWithData(Data data) {
    return std::make_shared<JSONScanner>(std::move(data));
}

void JSONScanner::setData(std::shared_ptr<const Data> data) {
    if (data && data != data_) {
        documentBytes_ = data->size();
        // A document past the limit is refused as it stands: converting it would cost in
        // proportion to what its reader does not take.
        if (documentBytes_ <= limits_.maximumBytes)
            if (const char* encoding = detectedWideEncoding(*data)) data = convertToUTF8(*data, encoding);
    }
    valuesLeft_ = limits_.maximumValues;
    DataScanner::setData(std::move(data));
}

void JSONScanner::setLimits(const JSONLimits& limits) {
    limits_ = limits;
    valuesLeft_ = limits.maximumValues;
}

bool JSONScanner::begin() {
    exhausted_ = false;
    if (documentBytes_ <= limits_.maximumBytes) return true;
    return fail(kJSONScannerErrorCode_DocumentTooLarge);
}

bool JSONScanner::report(bool ok, Error* error) const {
    if (ok || !error) return ok;
    if (exhausted_) {
        *error = Error::withDescription(
            kJSONScannerErrorDomain, kJSONScannerErrorCode_TooManyValues,
            "Could not scan document. It holds more than the " + std::to_string(limits_.maximumValues) +
                " values its reader builds.");
    } else if (code_ == kJSONScannerErrorCode_DocumentTooLarge) {
        *error = Error::withDescription(
            kJSONScannerErrorDomain, code_,
            "Could not scan document. It is " + std::to_string(documentBytes_) + " bytes long, more than the " +
                std::to_string(limits_.maximumBytes) + " its reader takes.");
    } else {
        *error = JSONScannerError(code_);
    }
    return false;
}

bool JSONScanner::scanJSONObject(std::optional<Value>* object, Error* error) {
    std::optional<Value> result;
    Scan scan = Scan::Failed;
    if (begin()) scan = value([&](auto&& v) -> Value& { return result.emplace(std::forward<decltype(v)>(v)); }, 0);
    if (object) {
        if (scan == Scan::Value) *object = std::move(result);
        else object->reset();
    }
    return report(scan != Scan::Failed, error);
}

bool JSONScanner::scanJSONDictionary(Dictionary* out, Error* error) {
    Dictionary result;
    bool ok = begin() && counted() && dictionary(result, 1);
    if (ok && out) *out = std::move(result);
    return report(ok, error);
}

bool JSONScanner::scanJSONArray(Array* out, Error* error) {
    Array result;
    bool ok = begin() && counted() && array(result, 1);
    if (ok && out) *out = std::move(result);
    return report(ok, error);
}

bool JSONScanner::scanJSONStringConstant(std::string* out, Error* error) {
    std::string result;
    bool ok = begin() && string(result);
    if (ok && out) *out = std::move(result);
    return report(ok, error);
}

bool JSONScanner::scanJSONNumberConstant(double* out, Error* error) {
    double result = 0;
    bool ok = begin() && number(result);
    if (ok && out) *out = result;
    return report(ok, error);
}

bool JSONScanner::scanNotQuoteCharactersIntoString(std::string* out) {
    const std::uint8_t* runEnd = plainRunEnd(current_, end_);
    if (!runEnd || runEnd == current_) return false;
    if (out) out->assign(reinterpret_cast<const char*>(current_), static_cast<std::size_t>(runEnd - current_));
    current_ = runEnd;
    return true;
}

JSONScanner::Level& JSONScanner::addLevels(std::size_t index) {
    while (levels_.size() <= index) levels_.push_back(std::make_unique<Level>());
    return *levels_[index];
}

bool JSONScanner::literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - current_) < word.size() || std::memcmp(current_, word.data(), word.size()) != 0)
        return false;
    current_ += word.size();
    return true;
}

namespace {

// Collections of up to this many members are read straight into storage of the size the last
// collection at the same depth had (arrays of alike objects are the rule), and handed over
// whole when they come out at about that size; others go through the level's buffer.
constexpr std::size_t kDirectLimit = 64;

// True when storage of `capacity` holds `size` members with little to spare.
bool snug(std::size_t size, std::size_t capacity) { return capacity - size <= 2 || size * 4 >= capacity * 3; }

// Arrays of at least this many elements leave with the level's buffer (see array()); shorter
// ones are copied out, and the buffer serves the next.
constexpr std::size_t kHandedOverElements = 4096;

} // namespace

template <class Place> JSONScanner::Scan JSONScanner::value(Place&& place, int depth) {
    // Counted before it is read, so that members that read as nothing count too: each holds a
    // slot until its object is finished.
    if (!counted()) return Scan::Failed;
    skipWhitespace();
    switch (currentCharacter()) {
    case 't':
        if (!literal("true")) return Scan::Nothing;
        place(true);
        return Scan::Value;
    case 'f':
        if (!literal("false")) return Scan::Nothing;
        place(false);
        return Scan::Value;
    case 'n':
        if (!literal("null")) return Scan::Nothing;
        place(nullptr);
        return Scan::Value;
    case '"':
    case '\'': {
        // Read first, then made at its size in its slot; a failure places nothing, and its
        // collection fails with it.
        std::string_view text;
        if (!stringText(text)) return Scan::Failed;
        place(text);
        return Scan::Value;
    }
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': {
        double d = 0;
        if (!number(d)) return Scan::Failed;
        place(d);
        return Scan::Value;
    }
    case '[': {
        Value& v = place(Array());
        return array(*v.array(), depth + 1) ? Scan::Value : Scan::Failed;
    }
    case '{': {
        // Objects at one depth tend to be alike: one with as many members as the last is read
        // straight into a dictionary made with that much room; any other through the level's
        // buffer, and made once its size is known.
        Level& next = level(depth + 1);
        const std::size_t room = next.expectedMembers;
        if (room == 0) {
            if (members(next, nullptr, 0, depth + 1) == Members::Failed) return Scan::Failed;
            Value& v = place(Value::fromDictionaryEntries(next.members, next.absent, &arena_));
            noteShape(next, *v.dictionary(), next.members.size());
            next.members.clear();
            return Scan::Value;
        }
        Value& v = place(Value::dictionaryWithRoom(room, &arena_));
        Members read = members(next, v.dictionary(), room, depth + 1);
        if (read == Members::Failed) return Scan::Failed;
        if (read == Members::Spilled) {
            v = Value::fromDictionaryEntries(next.members, next.absent, &arena_);
            noteShape(next, *v.dictionary(), next.members.size());
            next.members.clear();
        } else if (Dictionary& d = *v.dictionary(); !snug(d.size(), room)) {
            v = Value::fromDictionaryEntries(std::span(d.begin(), d.size()), {}, &arena_);
        }
        return Scan::Value;
    }
    default:
        return Scan::Nothing;
    }
}


JSONScanner::Members JSONScanner::members(Level& here, Dictionary* direct, std::size_t room, int depth) {
    const std::uint8_t* entry = current_;
    auto failing = [&](int code) {
        current_ = entry;
        if (direct) direct->clear();
        fail(code);
        return Members::Failed;
    };
    if (!scanCharacter('{')) return failing(-1);
    if (depth > kMaximumNestingDepth) return failing(-4);
    auto& absent = here.absent;
    absent.clear();
    auto& members = here.members;
    members.clear();
    bool spilled = direct == nullptr;
    const std::vector<Level::ShapeKey>& shape = here.shape;
    std::size_t predicted = 0; // leading keys that were the shape's
    std::string key;
    while (currentCharacter() != '}') {
        skipWhitespace();
        if (currentCharacter() == '}') break;
        if (isAtEnd()) return failing(-6);
        if (!spilled && direct->size() == room) {
            members.assign(std::make_move_iterator(direct->begin()), std::make_move_iterator(direct->end()));
            direct->clear();
            spilled = true;
        }
        const std::size_t index = spilled ? members.size() : direct->size();
        const std::string* known = nullptr; // the key, when it is the shape's
        if (predicted == index && index < shape.size() && predictedKey(shape[index])) {
            known = &shape[index].text;
            ++predicted;
        } else if (!string(key)) {
            return failing(-2);
        }
        skipWhitespace();
        if (!scanCharacter(':')) return failing(isAtEnd() ? -6 : -3);
        // The member is made with its key and value in place; one left behind by a failure is
        // dropped when the level is next used.
        auto emplace = [&](auto&& name, auto&&... v) -> Value& {
            if (!spilled) return direct->append(std::forward<decltype(name)>(name), std::forward<decltype(v)>(v)...);
            return members
                .emplace_back(std::piecewise_construct, std::forward_as_tuple(std::forward<decltype(name)>(name)),
                              std::forward_as_tuple(std::forward<decltype(v)>(v)...))
                .second;
        };
        auto place = [&](auto&&... v) -> Value& {
            if (known) return emplace(*known, std::forward<decltype(v)>(v)...);
            return emplace(std::move(key), std::forward<decltype(v)>(v)...);
        };
        Scan scan = value([&](auto&& v) -> Value& { return place(std::forward<decltype(v)>(v)); }, depth);
        if (scan == Scan::Failed) return failing(-4);
        if (scan == Scan::Nothing) {
            place();
            absent.push_back((spilled ? members.size() : direct->size()) - 1);
        }
        key.clear();
        skipWhitespace();
        if (scanCharacter(',')) {
            skipWhitespace();
            continue;
        }
        if (currentCharacter() == '}') break;
        return failing(isAtEnd() ? -6 : -5);
    }
    if (!scanCharacter('}')) return failing(-6);
    const std::size_t count = spilled ? members.size() : direct->size();
    here.expectedMembers = count <= kDirectLimit ? count : 0;
    if (spilled) return Members::Spilled;
    if (predicted == count && count == shape.size() && absent.empty()) {
        direct->settleDistinct();
    } else {
        direct->settle(absent);
        noteShape(here, *direct, count);
    }
    return Members::Direct;
}

void JSONScanner::noteShape(Level& here, const Dictionary& read, std::size_t count) {
    // Bounded, so that the keys a level keeps stay small.
    constexpr std::size_t kLongestShapeKey = 64;
    std::vector<Level::ShapeKey>& shape = here.shape;
    const bool distinct = here.absent.empty() && read.size() == count;
    if (!distinct || count > kDirectLimit) {
        shape.clear();
        return;
    }
    shape.resize(count);
    std::size_t i = 0;
    for (const auto& [key, value] : read) {
        if (key.size() > kLongestShapeKey || key.find_first_of("\"\\") != std::string::npos) {
            shape.clear();
            return;
        }
        Level::ShapeKey& known = shape[i++];
        known.text.assign(key);
        std::memset(known.quoted, 0, sizeof known.quoted);
        if (key.size() + 2 <= sizeof known.quoted) {
            known.quoted[0] = '"';
            std::memcpy(known.quoted + 1, key.data(), key.size());
            known.quoted[key.size() + 1] = '"';
        }
    }
}

bool JSONScanner::predictedKey(const Level::ShapeKey& expected) {
    const std::size_t n = expected.text.size();
    const auto available = static_cast<std::size_t>(end_ - current_);
#if defined(__SSE2__)
    if (n + 2 <= sizeof expected.quoted && available >= 16) {
        const __m128i input = _mm_loadu_si128(reinterpret_cast<const __m128i*>(current_));
        const __m128i quoted = _mm_load_si128(reinterpret_cast<const __m128i*>(expected.quoted));
        const unsigned same = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(input, quoted)));
        const unsigned wanted = (1u << (n + 2)) - 1;
        if ((same & wanted) != wanted) return false;
        current_ += n + 2;
        return true;
    }
#endif
    if (available < n + 2 || current_[0] != '"' || current_[n + 1] != '"' ||
        std::memcmp(current_ + 1, expected.text.data(), n) != 0)
        return false;
    current_ += n + 2;
    return true;
}

bool JSONScanner::dictionary(Dictionary& out, int depth) {
    Level& here = level(depth);
    if (members(here, nullptr, 0, depth) == Members::Failed) return false;
    Value built = Value::fromDictionaryEntries(here.members, here.absent);
    here.members.clear();
    out = std::move(*built.dictionary());
    return true;
}

bool JSONScanner::array(Array& out, int depth) {
    const std::uint8_t* entry = current_;
    auto failing = [&](int code) {
        current_ = entry;
        out.clear();
        return fail(code);
    };
    if (!scanCharacter('[')) return failing(-7);
    if (depth > kMaximumNestingDepth) return failing(-8);
    Level& here = level(depth);
    Array direct;
    if (here.expectedElements > 0) direct.reserve(here.expectedElements);
    bool spilled = here.expectedElements == 0;
    auto& elements = here.elements;
    elements.clear();
    skipWhitespace();
    while (currentCharacter() != ']') {
        if (isAtEnd()) return failing(-10);
        if (!spilled && direct.size() == direct.capacity()) {
            elements.assign(std::make_move_iterator(direct.begin()), std::make_move_iterator(direct.end()));
            direct = Array();
            spilled = true;
        }
        auto& target = spilled ? elements : direct;
        // An element that reads as nothing cannot be stored: the array fails.
        Scan scan = value([&](auto&& v) -> Value& { return target.emplace_back(std::forward<decltype(v)>(v)); }, depth);
        if (scan != Scan::Value) return failing(isAtEnd() ? -10 : -8);
        skipWhitespace();
        bool comma = scanCharacter(',');
        skipWhitespace();
        if (!comma && currentCharacter() != ']') return failing(-9);
    }
    skipWhitespace();
    if (!scanCharacter(']')) return failing(-10);
    auto& all = spilled ? elements : direct;
    here.expectedElements = all.size() <= kDirectLimit ? all.size() : 0;
    if (!spilled && snug(direct.size(), direct.capacity())) {
        out = std::move(direct);
    } else if (spilled && all.size() >= kHandedOverElements) {
        // A long array is handed over in the level's buffer itself, room to spare and all:
        // copied out to its size, it would be held twice over at the end of its read (the next
        // long one at this depth grows a buffer anew).
        out.swap(elements);
    } else {
        out.reserve(all.size());
        for (Value& element : all) out.push_back(std::move(element));
    }
    elements.clear();
    return true;
}

// Escapes: \" \/ \\ \b \f \n \r \t as usual; any other ASCII byte after a backslash stands for
// itself (unknown escapes are accepted); a backslash before a non-ASCII character is dropped
// and the character kept whole.
//
// \uXXXX gives one UTF-16 unit. A high surrogate directly followed by a \u low surrogate is
// joined into one code point. A lone surrogate (a high one not followed by a low escape, or a
// low one on its own) cannot be held in UTF-8 text, so it is read as U+FFFD REPLACEMENT
// CHARACTER; the rest of the string is kept. UTF-16/32 input with unpaired surrogates gets the
// same treatment when it is converted.
bool JSONScanner::string(std::string& out) {
    std::string_view text;
    if (!stringText(text)) return false;
    out.append(text);
    return true;
}

bool JSONScanner::stringText(std::string_view& text) {
    const std::uint8_t* entry = current_;
    auto failing = [&](int code) {
        current_ = entry;
        return fail(code);
    };
    skipWhitespace();
    if (!scanCharacter('"')) return failing(-11);
    // Most strings have no escapes: one run up to the closing quote, copied once.
    const std::uint8_t* first = plainRunEnd(current_, end_);
    if (!first) return failing(-11);
    if (first < end_ && *first == '"') {
        text = std::string_view(reinterpret_cast<const char*>(current_), static_cast<std::size_t>(first - current_));
        current_ = first + 1;
        return true;
    }
    // A string with escapes is decoded piece by piece into the scanner's reused buffer and then
    // copied out once, at its final size. The buffer is written through a pointer, with room
    // made before each piece (a run, or at most four bytes for an escape).
    std::string& buffer = scratch_;
    std::size_t used = 0;
    auto room = [&](std::size_t more) {
        if (buffer.size() - used < more) [[unlikely]]
            growScratch(used + more);
        return buffer.data() + used;
    };
    auto copyRun = [&](const std::uint8_t* from, const std::uint8_t* to) {
        const auto length = static_cast<std::size_t>(to - from);
        std::memcpy(room(length), from, length);
        used += length;
    };
    copyRun(current_, first);
    current_ = first;
    for (;;) {
        if (current_ >= end_) return failing(-11);
        std::uint8_t c = *current_;
        if (c == '"') {
            ++current_;
            text = std::string_view(buffer.data(), used);
            return true;
        }
        if (c != '\\') {
            const std::uint8_t* runEnd = plainRunEnd(current_, end_);
            if (!runEnd) return failing(-11);
            copyRun(current_, runEnd);
            current_ = runEnd;
            continue;
        }
        ++current_;
        if (current_ >= end_) return failing(-11);
        std::uint8_t e = *current_++;
        char* to = room(4);
        switch (e) {
        case 'b': *to = '\b'; ++used; break;
        case 'f': *to = '\f'; ++used; break;
        case 'n': *to = '\n'; ++used; break;
        case 'r': *to = '\r'; ++used; break;
        case 't': *to = '\t'; ++used; break;
        case 'u': {
            if (end_ - current_ < 4) return failing(isValidHexPrefix(current_, end_) ? -11 : -12);
            int unit = hexUnit(current_);
            if (unit < 0) return failing(-12);
            current_ += 4;
            char32_t cp = static_cast<char32_t>(unit);
            if (unit >= 0xD800 && unit <= 0xDBFF) {
                int low = -1;
                if (end_ - current_ >= 6 && current_[0] == '\\' && current_[1] == 'u') low = hexUnit(current_ + 2);
                if (low >= 0xDC00 && low <= 0xDFFF) {
                    cp = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00);
                    current_ += 6;
                } else {
                    cp = 0xFFFD;
                }
            } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
                cp = 0xFFFD;
            }
            used += encodeUTF8(to, cp);
            break;
        }
        default:
            if (e >= 0x80) {
                --current_; // keep the whole character for the next run
            } else {
                *to = static_cast<char>(e);
                ++used;
            }
            break;
        }
    }
}

void JSONScanner::growScratch(std::size_t needed) { scratch_.resize(std::max(scratch_.size() * 2, needed + 64)); }

namespace {

// significand × 10^power when both are exact doubles (at most 2^53, a power of ten up to 22):
// one multiplication or division then rounds correctly, so the result is the one the general
// decimal reader gives. False for anything else.
bool exactDouble(std::uint64_t significand, int power, bool negative, double& out) {
    static constexpr double kPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                         1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    if (significand > (std::uint64_t{1} << 53)) return false;
    double value = static_cast<double>(significand);
    if (significand != 0) {
        if (power < -22 || power > 22) return false;
        if (power < 0) value /= kPowers[-power];
        else value *= kPowers[power];
    }
    out = negative ? -value : value;
    return true;
}

// The usual shapes of a JSON number ("-12", "3.25", "-1.5e-2") in the run [p, end), read
// exactly without the general decimal reader. False (for the general reader) for anything else.
bool fastNumber(const std::uint8_t* p, const std::uint8_t* end, double& out) {
    const bool negative = p < end && *p == '-';
    if (negative) ++p;
    std::uint64_t significand = 0;
    int digits = 0; // significant digits taken (leading zeros do not count)
    int scale = 0;  // digits after the point
    const std::uint8_t* start = p;
    for (; p < end && *p >= '0' && *p <= '9'; ++p) {
        if (significand == 0 && *p == '0') continue;
        if (++digits > 19) return false;
        significand = significand * 10 + static_cast<unsigned>(*p - '0');
    }
    if (p == start) return false;
    if (p < end && *p == '.') {
        const std::uint8_t* fraction = ++p;
        for (; p < end && *p >= '0' && *p <= '9'; ++p) {
            ++scale;
            if (significand == 0 && *p == '0') continue;
            if (++digits > 19) return false;
            significand = significand * 10 + static_cast<unsigned>(*p - '0');
        }
        if (p == fraction) return false;
    }
    int exponent = 0;
    if (p < end && (*p == 'e' || *p == 'E')) {
        ++p;
        bool negativeExponent = p < end && *p == '-';
        if (negativeExponent) ++p;
        const std::uint8_t* exponentStart = p;
        for (; p < end && *p >= '0' && *p <= '9'; ++p) {
            if (p - exponentStart >= 4) return false;
            exponent = exponent * 10 + (*p - '0');
        }
        if (p == exponentStart) return false;
        if (negativeExponent) exponent = -exponent;
    }
    if (p != end) return false;
    return exactDouble(significand, exponent - scale, negative, out);
}

// The common shapes again, read in one pass from `p` without first finding the end of the run:
// at most nineteen digits in all, no leading zeros to skip, up to four exponent digits. The end
// of what was read, or nullptr (for the general route) for anything else; the caller checks
// that the run of number bytes ends there.
const std::uint8_t* quickNumber(const std::uint8_t* p, const std::uint8_t* end, double& out) {
    const bool negative = p < end && *p == '-';
    p += negative;
    // Wrapping is harmless: more than nineteen digits are refused below.
    std::uint64_t significand = 0;
    const std::uint8_t* digits = p;
    p = readDigits(p, end, significand);
    std::ptrdiff_t count = p - digits;
    if (count == 0 || (*digits == '0' && count > 1)) return nullptr;
    int scale = 0;
    if (p < end && *p == '.') {
        const std::uint8_t* fraction = ++p;
        p = readDigits(p, end, significand);
        scale = static_cast<int>(p - fraction);
        if (scale == 0) return nullptr;
        count += scale;
    }
    if (count > 19 || significand > (std::uint64_t{1} << 53)) return nullptr;
    int exponent = 0;
    if (p < end && (*p == 'e' || *p == 'E')) {
        ++p;
        const bool negativeExponent = p < end && *p == '-';
        p += negativeExponent;
        const std::uint8_t* exponentStart = p;
        for (unsigned d; p < end && p - exponentStart < 4 && (d = static_cast<unsigned>(*p) - '0') <= 9; ++p)
            exponent = exponent * 10 + static_cast<int>(d);
        if (p == exponentStart) return nullptr;
        if (negativeExponent) exponent = -exponent;
    }
    return exactDouble(significand, exponent - scale, negative, out) ? p : nullptr;
}

} // namespace

bool JSONScanner::number(double& out) {
    if (standardDoubleCharacters_) {
        const std::uint8_t* q = quickNumber(current_, end_, out);
        // Every byte read is a number byte of the standard set; the run must end where the
        // reading did (a fifth exponent digit, a second point or sign go the general way).
        if (q && (q == end_ || !doubleCharacters_.characterIsMember(*q))) {
            current_ = q;
            return true;
        }
    }
    const std::uint8_t* p = current_;
    while (p < end_ && doubleCharacters_.characterIsMember(*p)) ++p;
    if (p != current_ && fastNumber(current_, p, out)) {
        current_ = p;
        return true;
    }
    if (!scanNumber(&out)) return fail(-14);
    return true;
}

} // namespace quillan::formats
