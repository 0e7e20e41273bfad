#pragma once
// Value: the one dynamically typed value behind configuration, user defaults, property lists,
// JSON and archives. Numbers are booleans, integers, reals, or exact decimals (read from JSON
// text that a double would round). Arrays and dictionaries have value semantics (copies are deep); a
// dictionary keeps its keys in insertion order, which the JSON writer relies on.

#include "platform/foundation/BlockArena.h"
#include "platform/foundation/Date.h"
#include "platform/foundation/Decimal.h"

#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

namespace quillan::foundation {

using Data = std::vector<std::uint8_t>;

Data dataFromString(std::string_view text);
std::string stringFromData(const Data& data);

class Value;
using Array = std::vector<Value>;

// Lookups are linear while a dictionary is small; from kIndexedSize entries on, a hash index over
// the entries makes find/set O(1), so large JSON objects and property lists stay fast. Handing
// out mutable iterators (through which keys could change) drops the index; the next non-const
// lookup or insertion rebuilds it, while const lookups never modify the dictionary (safe to share
// between reading threads) and fall back to a linear search until then.
class Dictionary;

// Dictionaries made by one reader of a document (a parsed tree has thousands) come from shared
// blocks; the arena belongs to that reader.
class DictionaryArena : public BlockArena {
public:
    DictionaryArena() noexcept : BlockArena(32 * 1024) {}
};


class Value {
public:
    enum class Type { Null, Boolean, Integer, Real, String, Data, Date, Array, Dictionary, Decimal };

    Value();
    Value(std::nullptr_t);
    Value(bool b);
    Value(int i);
    Value(long i);
    Value(long long i);
    Value(unsigned i);
    Value(unsigned long i);
    Value(unsigned long long i);
    Value(double d);
    Value(const char* s);
    Value(std::string s);
    Value(std::string_view s);
    Value(foundation::Data d);
    Value(foundation::Date d);
    Value(foundation::Array a);
    Value(foundation::Dictionary d);
    Value(foundation::Decimal d);
    Value(const Value&);
    Value(Value&&) noexcept;
    Value& operator=(const Value&);
    Value& operator=(Value&&) noexcept;
    ~Value();

    Type type() const { return static_cast<Type>(v_.index()); }
    bool isNull() const { return type() == Type::Null; }
    bool isBoolean() const { return type() == Type::Boolean; }
    bool isInteger() const { return type() == Type::Integer; }
    bool isReal() const { return type() == Type::Real; }
    bool isNumber() const {
        return type() == Type::Boolean || type() == Type::Integer || type() == Type::Real || type() == Type::Decimal;
    }
    bool isString() const { return type() == Type::String; }
    bool isData() const { return type() == Type::Data; }
    bool isDate() const { return type() == Type::Date; }
    bool isArray() const { return type() == Type::Array; }
    bool isDictionary() const { return type() == Type::Dictionary; }
    bool isDecimal() const { return type() == Type::Decimal; }

    // Strict typed access: nullptr when the value is of another type. An array is held in
    // place, so array() pointers do not survive a move of the value (its elements do); a
    // dictionary is held in a block of its own, so dictionary() pointers do.
    const std::string* string() const;
    std::string* string();
    const foundation::Data* data() const;
    const foundation::Date* date() const;
    const foundation::Array* array() const;
    foundation::Array* array();
    const foundation::Dictionary* dictionary() const;
    foundation::Dictionary* dictionary();
    const foundation::Decimal* decimal() const;

    // Readers that follow the platform's rules: numbers convert, text is read by its leading
    // characters (see parseBool/parseInteger/parseDouble), anything else reads as NO/0/"".
    bool boolValue() const;
    long long integerValue() const;
    double doubleValue() const;
    // Text as is; numbers in their plain decimal form; anything else empty.
    std::string stringValue() const;

    // Dictionary and array lookups that read as null when absent or of another type.
    const Value& operator[](std::string_view key) const;
    const Value& operator[](const char* key) const { return (*this)[std::string_view(key)]; }
    const Value& at(std::size_t index) const;
    std::size_t count() const; // elements of an array or dictionary, else 0

    bool operator==(const Value& other) const;
    bool operator!=(const Value& other) const { return !(*this == other); }

    // A readable, deterministic rendering (old-style property-list flavour).
    std::string description() const;

    static const Value& null();

    // A dictionary value made of `entries` (moved from), held with its entries in one heap block
    // sized to them, with the meaning successive set() calls would give them (see
    // Dictionary::settle(); the entries at the indexes in `removals` remove their key).
    // With an arena, the block comes from it.
    static Value fromDictionaryEntries(std::span<std::pair<std::string, Value>> entries,
                                       std::span<const std::size_t> removals = {}, DictionaryArena* arena = nullptr);
    // An empty dictionary value with room for `room` entries in its own block (from `arena`,
    // when given).
    static Value dictionaryWithRoom(std::size_t room, DictionaryArena* arena = nullptr);

private:
    // A dictionary lives in one block with room for its entries (see Dictionary::allocate), so
    // a parsed or copied dictionary costs one allocation; it never moves, so dictionary()
    // pointers survive moves of the Value. Copies are deep.
    struct DictionaryBox {
        Dictionary* p;
        DictionaryBox();
        explicit DictionaryBox(Dictionary* adopted) noexcept : p(adopted) {}
        explicit DictionaryBox(Dictionary&& d);
        DictionaryBox(const DictionaryBox& o);
        DictionaryBox(DictionaryBox&& o) noexcept : p(std::exchange(o.p, nullptr)) {}
        DictionaryBox& operator=(const DictionaryBox& o);
        DictionaryBox& operator=(DictionaryBox&& o) noexcept;
        ~DictionaryBox();
    };
    using Storage = std::variant<std::monostate, bool, long long, double, std::string,
                                 foundation::Data, foundation::Date, foundation::Array,
                                 DictionaryBox, foundation::Decimal>;
    Storage v_;
};

class Dictionary {
public:
    static constexpr std::size_t kIndexedSize = 12;

    using Entry = std::pair<std::string, Value>;

    Dictionary();
    Dictionary(std::initializer_list<Entry> entries);
    // Takes the entries in their order; a repeated key keeps its first position and its last
    // value, as successive set() calls would give.
    explicit Dictionary(std::vector<Entry> entries);
    Dictionary(const Dictionary&);
    Dictionary(Dictionary&&) noexcept;
    Dictionary& operator=(const Dictionary&);
    Dictionary& operator=(Dictionary&&) noexcept;
    ~Dictionary();

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    bool contains(std::string_view key) const;
    // The stored value, or nullptr when the key is absent.
    const Value* find(std::string_view key) const;
    Value* find(std::string_view key);
    // The stored value, or a shared null value when the key is absent.
    const Value& operator[](std::string_view key) const;
    // Inserts null under a new key at the end and returns it.
    Value& operator[](std::string_view key);
    // Replaces in place (keeping the key's position) or appends.
    void set(std::string_view key, Value value);
    bool remove(std::string_view key);
    void clear();
    void reserve(std::size_t count);
    std::vector<std::string> keys() const;

    const Entry* begin() const { return entries_; }
    const Entry* end() const { return entries_ + size_; }
    Entry* begin();
    Entry* end();

    bool operator==(const Dictionary& other) const; // order-insensitive, like the platform

    // For readers that build a dictionary entry by entry in document order: append() adds an
    // entry without looking for its key, and settle() then gives the entries the meaning
    // successive set() calls would have had: a repeated key keeps its first position and its
    // last value, and an entry whose index is in `removals` (ascending) removes its key instead.
    // Until settle(), nothing but append(), size(), clear() and destruction may be used.
    template <class Key, class... Args> Value& append(Key&& key, Args&&... args);
    void settle(std::span<const std::size_t> removals = {});
    // settle() for a reader that has made sure no two keys are the same.
    void settleDistinct() { rebuildIndex(); }

private:
    friend class Value;
    // A dictionary followed in the same heap block by room for `capacity` entries; released
    // with destroy().
    static Dictionary* allocate(std::size_t capacity, DictionaryArena* arena = nullptr);
    static void destroy(Dictionary* dictionary) noexcept;
    // Moves `count` entries in after the last one (there is room) and gives repeated keys the
    // meaning successive set() calls would.
    void adopt(Entry* first, std::size_t count);
    void settleRepeatedKeys();
    void grow(std::size_t capacity);
    void releaseEntries() noexcept;
    void takeEntries(Dictionary& other) noexcept;

    std::size_t indexOf(std::string_view key) const;
    void ensureIndex();
    void rebuildIndex();
    void indexEntry(std::size_t index);
    void appended();

    Entry* entries_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
    // entries_ is a buffer of its own, rather than the room after a dictionary made by allocate().
    bool ownsEntries_ = false;
    // The arena block this dictionary was carved from, or nullptr for a block of its own.
    BlockArena::Block* arenaBlock_ = nullptr;
    // Open-addressing table, load at most one half; a slot holds entry index + 1, 0 when empty.
    // Empty when the dictionary is small or the index was dropped.
    std::vector<std::uint32_t> slots_;
};

template <class Key, class... Args> Value& Dictionary::append(Key&& key, Args&&... args) {
    if (size_ == capacity_) {
        // The key is taken before the entries move: it may be text inside them.
        std::string owned(std::forward<Key>(key));
        grow(capacity_ < 4 ? 4 : capacity_ * 2);
        return append(std::move(owned), std::forward<Args>(args)...);
    }
    Entry* added = ::new (static_cast<void*>(entries_ + size_)) Entry(
        std::piecewise_construct, std::forward_as_tuple(std::forward<Key>(key)), std::forward_as_tuple(std::forward<Args>(args)...));
    ++size_;
    return added->second;
}

inline Value::DictionaryBox::~DictionaryBox() {
    if (p) Dictionary::destroy(p);
}

inline Value::DictionaryBox& Value::DictionaryBox::operator=(DictionaryBox&& o) noexcept {
    // Taken before ours is let go: `o` may live inside our dictionary.
    Dictionary* old = std::exchange(p, std::exchange(o.p, nullptr));
    if (old) Dictionary::destroy(old);
    return *this;
}

// Moves and destruction are defined here, where every alternative is complete, so that building
// and tearing down large trees (JSON, property lists) inlines them. Move assignment is not
// inlined: it keeps a value of its own, which would grow the frames of recursive readers.
inline Value::Value(Value&&) noexcept = default;

inline Value::~Value() = default;

// The platform's text readers, independent of the process locale.
// True when the first character after blanks, an optional sign and leading zeros is one of
// Y y T t or 1-9.
bool parseBool(std::string_view text);
// Leading blanks, optional sign, digits; anything else gives 0. Saturates on overflow.
long long parseInteger(std::string_view text);
// Leading blanks, optional sign, digits with an optional fraction and exponent; else 0.
double parseDouble(std::string_view text);
// Shortest text that reads back to the same double ("1", "0.5", "1e+100").
std::string formatDouble(double value);

} // namespace quillan::foundation
