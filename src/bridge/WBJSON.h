#pragma once
// The bridge's own JSON reader and writer. Device facts, page settings and command options reach
// module pages as JSON text inside evaluated JavaScript; this is the small library that writes
// (and reads) that text, under rules of its own: a strict reader over UTF-8 bytes, a nesting limit,
// numbers read exactly (64-bit integers, else exact decimals), and failures that leave a trace of
// errors, innermost first, each carrying the one before it.
//
// A reader or writer serves one call at a time on one thread.

#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillan::bridge {

inline constexpr const char* kWBJSONErrorDomain = "org.quillan.bridge.WBJSON.ErrorDomain";

// Error codes of the trace.
enum WBJSONErrorCode : int {
    kWBJSONUnsupported = 1,       // a value the writer cannot write
    kWBJSONBadNumber = 2,         // malformed number, or one no decimal holds
    kWBJSONParseError = 3,
    kWBJSONFragment = 4,          // not an object or array at the top
    kWBJSONControlCharacter = 5,  // raw control character in a string
    kWBJSONBadUnicodeEscape = 6,  // bad \u escape
    kWBJSONNestedTooDeep = 7,
    kWBJSONIllegalEscape = 8,
    kWBJSONTrailingComma = 9,
    kWBJSONGarbage = 10,          // text after the value
    kWBJSONUnexpectedEnd = 11,
    kWBJSONNoInput = 12,
};

// The protocols the reader, the writer and the facade adopt.
namespace protocols {

class WBJsonParser {
public:
    virtual ~WBJsonParser() = default;
    // A dictionary or an array, or nothing (the cause in the error trace).
    virtual std::optional<foundation::Value> objectWithString(std::optional<std::string_view> text) = 0;
};

class WBJsonWriter {
public:
    virtual ~WBJsonWriter() = default;
    virtual std::optional<std::string> stringWithObject(const foundation::Value& value) = 0;
    virtual bool humanReadable() const = 0;
    virtual void setHumanReadable(bool on) = 0;
    virtual bool sortKeys() const = 0;
    virtual void setSortKeys(bool on) = 0;
};

} // namespace protocols

class WBJsonBase {
public:
    static constexpr unsigned kDefaultMaxDepth = 512;
    // Nesting is never followed deeper than this, even with the limit switched off (0) or set
    // higher: reading, writing and freeing recurse once per level, and the native stack is finite.
    static constexpr unsigned kDepthCeiling = 4096;

    WBJsonBase() = default;
    virtual ~WBJsonBase() = default;

    // The errors of the last call, innermost first; empty before the first error. Each error
    // after the first carries the one before it (its domain, code and description) under the
    // underlying-error key.
    const std::vector<foundation::Error>& errorTrace() const { return errorTrace_; }
    unsigned depth() const { return depth_; }
    unsigned maxDepth() const { return maxDepth_; }
    // 0 switches the limit off (up to kDepthCeiling).
    virtual void setMaxDepth(unsigned maxDepth) { maxDepth_ = maxDepth; }

    void addErrorWithCode(int code, std::string description);
    void clearErrorTrace();
    // Told before (prior = true) and after every change of the trace, with the key "errorTrace".
    void setChangeObserver(std::function<void(const char* key, bool prior)> observer) {
        observer_ = std::move(observer);
    }
    // The last error with every error before it linked in, the innermost deepest; nothing when
    // the trace is empty.
    std::optional<foundation::Error> lastErrorWithChain() const;

protected:
    void replaceErrorTrace(std::vector<foundation::Error> trace);
    // Entering a container: false (and code 7) past the limit.
    bool enterContainer();
    void leaveContainer() { --depth_; }

    unsigned depth_ = 0;
    unsigned maxDepth_ = kDefaultMaxDepth;

private:
    void notify(bool prior) const {
        if (observer_) observer_("errorTrace", prior);
    }
    std::vector<foundation::Error> errorTrace_;
    std::function<void(const char*, bool)> observer_;
};

class WBJsonParser : public WBJsonBase, public protocols::WBJsonParser {
public:
    // Any JSON value; nothing on failure (a missing text is code 12).
    std::optional<foundation::Value> fragmentWithString(std::optional<std::string_view> text);
    std::optional<foundation::Value> objectWithString(std::optional<std::string_view> text) override;

private:
    template <class Place> bool value(Place&& place);
    bool array(foundation::Array& elements);
    bool object(foundation::Dictionary& members);
    bool string(std::string& out);
    // The text of the string after the cursor: a view of the input, or of the decoded text in
    // the buffer (valid until the next string is read).
    bool stringText(std::string_view& text);
    template <class Place> bool number(Place&& place);
    // The hex quad after the cursor (and the low half, for a surrogate pair) written as
    // UTF-8 at `to` (room for four bytes): the number of bytes, 0 on failure.
    std::size_t unicodeEscape(char* to);
    bool hexQuad(unsigned& out);
    bool literal(const char* rest, std::size_t length, const char* failure);
    void skipWhitespace();

    // Room to reserve for a container at `depth`: the size of the last one finished there
    // (siblings tend to be alike), when small.
    std::size_t sizeHint(unsigned depth, std::size_t fallback) const;
    void noteSize(std::size_t size);

    // The keys of the last object finished at a depth, in order, when they were distinct and
    // each stands in the text as itself (no quotation mark, backslash or control byte). The
    // next object's keys there are first compared with them byte for byte instead of being
    // read, and an object that repeats them all needs no check for repeated keys.
    struct ShapeKey {
        std::string text;
        // '"', the text, '"', zero-padded, for a text of up to 14 bytes: compared with the
        // input sixteen bytes at a time.
        alignas(16) unsigned char quoted[16];
    };
    using Shape = std::vector<ShapeKey>;
    Shape& shapeAt(unsigned depth);
    // The key `expected` at the cursor, quoted, passed over.
    bool predictedKey(const ShapeKey& expected);
    static void noteShape(Shape& shape, const foundation::Dictionary& read);

    // The read cursor and the end of the text, valid during one call.
    const char* c_ = nullptr;
    const char* end_ = nullptr;
    std::vector<std::uint8_t> sizeHints_;
    // A deque, so that a shape stays in place while deeper ones are added.
    std::deque<Shape> shapes_;
    // Where strings with escapes are decoded (its size is room, not text).
    std::string buffer_;
    [[gnu::noinline]] void growBuffer(std::size_t needed);
};

class WBJsonWriter : public WBJsonBase, public protocols::WBJsonWriter {
public:
    std::optional<std::string> stringWithFragment(const foundation::Value& value);
    std::optional<std::string> stringWithObject(const foundation::Value& value) override;
    bool humanReadable() const override { return humanReadable_; }
    void setHumanReadable(bool on) override { humanReadable_ = on; }
    bool sortKeys() const override { return sortKeys_; }
    void setSortKeys(bool on) override { sortKeys_ = on; }

private:
    bool value(const foundation::Value& value, std::string& out);
    bool array(const foundation::Array& array, std::string& out);
    bool object(const foundation::Dictionary& dictionary, std::string& out);
    void indent(std::string& out) const;

    bool humanReadable_ = false;
    bool sortKeys_ = false;
};

// The facade: one reader and one writer; its own trace is a copy of the trace of whichever of
// them failed last.
class WBJSON : public WBJsonBase, public protocols::WBJsonParser, public protocols::WBJsonWriter {
public:
    WBJSON();

    std::optional<std::string> stringWithObject(const foundation::Value& value) override;
    // On failure the error out-parameter, when given, receives the last error of the trace (with
    // the errors before it linked in).
    std::optional<std::string> stringWithObject(const foundation::Value& value, bool allowScalar,
                                                foundation::Error* error);
    std::optional<std::string> stringWithFragment(const foundation::Value& value, foundation::Error* error);
    std::optional<std::string> stringWithObject(const foundation::Value& value, foundation::Error* error);

    std::optional<foundation::Value> objectWithString(std::optional<std::string_view> text) override;
    std::optional<foundation::Value> objectWithString(std::optional<std::string_view> text, bool allowScalar,
                                                      foundation::Error* error);
    std::optional<foundation::Value> fragmentWithString(std::optional<std::string_view> text,
                                                        foundation::Error* error);
    std::optional<foundation::Value> objectWithString(std::optional<std::string_view> text,
                                                      foundation::Error* error);

    // The reader's limit; setting it sets the reader's, then the writer's to the same.
    void setMaxDepth(unsigned maxDepth) override;
    bool humanReadable() const override { return writer_.humanReadable(); }
    void setHumanReadable(bool on) override { writer_.setHumanReadable(on); }
    bool sortKeys() const override { return writer_.sortKeys(); }
    void setSortKeys(bool on) override { writer_.setSortKeys(on); }

    // (Inside this class the plain names are the protocols'.)
    bridge::WBJsonParser& jsonParser() { return parser_; }
    bridge::WBJsonWriter& jsonWriter() { return writer_; }

private:
    template <class R> R failed(const WBJsonBase& component, foundation::Error* error);

    bridge::WBJsonParser parser_;
    bridge::WBJsonWriter writer_;
};

// The four conveniences on any value and any text, each on a fresh reader or writer with the
// default settings; on failure each writes its line with the error trace to the log and gives
// nothing.
std::optional<std::string> JSONRepresentation(const foundation::Value& value);
std::optional<std::string> JSONFragment(const foundation::Value& value);
std::optional<foundation::Value> JSONValue(std::string_view text);
std::optional<foundation::Value> JSONFragmentValue(std::string_view text);

// The trace as log text: one line per error, "code: description", innermost first.
std::string describeErrorTrace(const std::vector<foundation::Error>& trace);

} // namespace quillan::bridge
