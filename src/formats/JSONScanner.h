#pragma once
// JSONScanner: the recursive-descent JSON reader over raw bytes. Values come out as
// foundation::Value: objects as dictionaries (keys in document order), arrays, strings, every
// number as a double, true/false as booleans, null as the null value. A value the grammar reads
// as "nothing" (a word other than true/false/null, or an unknown leading byte) is an empty
// std::optional.
//
// Errors are foundation::Error in "JSONScannerErrorDomain" with codes -1 to -16 and the
// description under NSLocalizedDescription. An error inside a nested value reaches the caller
// as the error of the outermost collection (-4 for an object member, -8 for an array element),
// except a document past its reader's limits (-15, -16), which says so whatever the depth.

#include "src/formats/DataScanner.h"

#include "platform/foundation/Error.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillan::formats {

inline constexpr const char* kJSONScannerErrorDomain = "JSONScannerErrorDomain";

enum JSONScannerErrorCode : int {
    kJSONScannerErrorCode_CouldNotScanDictionary = -1,
    kJSONScannerErrorCode_CouldNotScanKey = -2,
    kJSONScannerErrorCode_KeyNotTerminated = -3,
    kJSONScannerErrorCode_CouldNotScanValue = -4,
    kJSONScannerErrorCode_DictionaryNotDelimited = -5,
    kJSONScannerErrorCode_DictionaryNotTerminated = -6,
    kJSONScannerErrorCode_CouldNotScanArray = -7,
    kJSONScannerErrorCode_CouldNotScanArrayValue = -8,
    kJSONScannerErrorCode_ArrayNotDelimited = -9,
    kJSONScannerErrorCode_ArrayNotTerminated = -10,
    kJSONScannerErrorCode_CouldNotScanString = -11,
    kJSONScannerErrorCode_CouldNotDecodeUnicode = -12,
    kJSONScannerErrorCode_UnknownEscapeCode = -13,
    kJSONScannerErrorCode_CouldNotScanNumber = -14,
    kJSONScannerErrorCode_DocumentTooLarge = -15,
    kJSONScannerErrorCode_TooManyValues = -16,
};

// The error of `code` with its fixed description (-15 and -16 name their limit, so a scanner
// words them itself).
foundation::Error JSONScannerError(int code);

// Whether the error refuses a document for its reader's limits (-15, -16): a reply of a kind the
// reader would take, but more of it than it takes.
bool isJSONLimitError(const foundation::Error& error);

// What a reader of outside JSON takes: a document of at most `maximumBytes` (as it arrives,
// before any conversion from a wide encoding), from which at most `maximumValues` values are
// built (every value read counts once: each element, each member, and each array and object).
// A built value costs 40 to 200 bytes against the one or few of its text, so a bound on bytes
// alone would still let a reply be held at dozens of times its size. The default takes anything.
struct JSONLimits {
    std::size_t maximumBytes = SIZE_MAX;
    std::size_t maximumValues = SIZE_MAX;

    // One value for every this many bytes of the cap: a reply within capped(n) is held in at most
    // a small multiple of n, while ordinary replies, far below their caps, never come near it.
    static constexpr std::size_t kBytesPerValue = 8;
    static constexpr JSONLimits capped(std::size_t bytes) { return {bytes, bytes / kBytesPerValue}; }
};

class JSONScanner : public DataScanner {
public:
    // Collections nested deeper than this fail (as the enclosing collection's error), so that
    // hostile input cannot exhaust the stack.
    static constexpr int kMaximumNestingDepth = 512;

    JSONScanner();
    explicit JSONScanner(foundation::Data data);
    ~JSONScanner() override;
    static std::shared_ptr<JSONScanner> scannerWithData(foundation::Data data);

    // Detects UTF-16 and UTF-32 input by its first four bytes (zero-byte pattern; no byte-order
    // mark is looked for) and scans it converted to UTF-8; anything else is scanned as UTF-8.
    // Input past the limits' bytes is not converted: every scan of it fails (-15). The values
    // the limits allow are counted afresh from here.
    void setData(std::shared_ptr<const foundation::Data> data) override;
    using DataScanner::setData;
    // Set before the data; the values allowed are counted afresh from here.
    void setLimits(const JSONLimits& limits);
    const JSONLimits& limits() const { return limits_; }

    // Unknown escape codes are always accepted (the escaped byte stands for itself).
    bool strictEscapeCodes() const { return false; }

    // Each scan takes optional out-parameters and answers success. `object` is always written.
    bool scanJSONObject(std::optional<foundation::Value>* object, foundation::Error* error = nullptr);
    bool scanJSONDictionary(foundation::Dictionary* dictionary, foundation::Error* error = nullptr);
    bool scanJSONArray(foundation::Array* array, foundation::Error* error = nullptr);
    bool scanJSONStringConstant(std::string* string, foundation::Error* error = nullptr);
    bool scanJSONNumberConstant(double* number, foundation::Error* error = nullptr);
    // The longest run of bytes other than '"' and '\', when it is valid UTF-8; false (nothing
    // moved) for an empty or broken run.
    bool scanNotQuoteCharactersIntoString(std::string* string);

private:
    enum class Scan { Value, Nothing, Failed };
    // Per nesting level, the members of the collection being read there; reused from one
    // collection to the next so that each finished collection is allocated once at its size.
    struct Level {
        std::vector<foundation::Value> elements;
        std::vector<foundation::Dictionary::Entry> members;
        std::vector<std::size_t> absent; // members that read as nothing (they remove their key)
        // Sizes of the last object and array finished at this depth (0: none, or too large).
        std::size_t expectedMembers = 0;
        std::size_t expectedElements = 0;
        // The keys of the last object finished at this depth, in order, when they were distinct
        // and plain (no quote or backslash, so each stands in the text as itself). The next
        // object's keys are first compared with them byte for byte instead of being scanned, and
        // an object that repeats them all needs no check for repeated keys.
        struct ShapeKey {
            std::string text;
            // '"', the text, '"', zero-padded, for a text of up to 14 bytes: compared with the
            // input sixteen bytes at a time.
            alignas(16) unsigned char quoted[16];
        };
        std::vector<ShapeKey> shape;
    };
    Level& level(int depth) {
        const auto index = static_cast<std::size_t>(depth);
        return index < levels_.size() ? *levels_[index] : addLevels(index);
    }
    Level& addLevels(std::size_t index);
    // The level buffers the last scanner of this thread left behind, for the next one.
    using Levels = std::vector<std::unique_ptr<Level>>;
    static Levels& spareLevels();

    // Reads the value at the cursor and builds it where it belongs: `place(x)` constructs a
    // Value from x in its final slot and answers it, so nothing is built twice.
    template <class Place> Scan value(Place&& place, int depth);
    // The literal `word` at the cursor, passed over.
    bool literal(std::string_view word);
    // Reads the object at the cursor (at `depth`, whose level is `here`), straight into `direct`
    // (settled) while it has no more than `room` members, else into the level's members, noting
    // those that read as nothing.
    enum class Members { Failed, Direct, Spilled };
    Members members(Level& here, foundation::Dictionary* direct, std::size_t room, int depth);
    // Keeps the keys of `read`, an object just finished at `here` from `count` members, as the
    // level's shape when they qualify; forgets the shape otherwise.
    static void noteShape(Level& here, const foundation::Dictionary& read, std::size_t count);
    // The key `expected` at the cursor, quoted, passed over.
    bool predictedKey(const Level::ShapeKey& expected);
    bool dictionary(foundation::Dictionary& out, int depth);
    bool array(foundation::Array& out, int depth);
    bool string(std::string& out);
    // The text of the string at the cursor: a view of the input, or of the decoded text in the
    // scratch buffer (valid until the next string is read).
    bool stringText(std::string_view& text);
    bool number(double& out);
    bool fail(int code) {
        code_ = code;
        return false;
    }
    // Starts a public scan: false (and the error) when the document is past the byte limit.
    bool begin();
    // One more value built: false once the limits allow no more.
    bool counted() {
        if (valuesLeft_ == 0) [[unlikely]] {
            exhausted_ = true;
            return false;
        }
        --valuesLeft_;
        return true;
    }
    bool report(bool ok, foundation::Error* error) const;

    int code_ = 0;
    JSONLimits limits_;
    // The size of the document as given, before any conversion.
    std::size_t documentBytes_ = 0;
    // Values the limits still allow; the scan that ran out says so whatever else failed after.
    std::size_t valuesLeft_ = SIZE_MAX;
    bool exhausted_ = false;
    std::string scratch_; // the decoded text of a string with escapes
    [[gnu::noinline]] void growScratch(std::size_t needed);
    // Each level in a block of its own, so that references survive deeper levels being added;
    // a vector of them, so that finding one is an index and a load.
    Levels levels_;
    // The dictionaries of the document read, carved from shared blocks.
    foundation::DictionaryArena arena_;
};

} // namespace quillan::formats
