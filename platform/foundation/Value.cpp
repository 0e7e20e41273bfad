/*
 * Implements a dynamically typed value, the insertion-ordered dictionary it can hold, and the
 * conversions between numbers and text. A dictionary keeps its entries in one contiguous run,
 * either in the same block as the dictionary or in a buffer it owns, and larger ones add a hash
 * index of entry positions in slots_. Whatever moves or renames entries must therefore clear or
 * rebuild that index. Bulk input is first moved in unchecked, then settled so that each key
 * appears once. Lookups that miss return one shared null value, and conversions from an unsuitable
 * type return zero, false or empty text.
 */
#include "platform/foundation/Value.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <optional>

namespace quillan::foundation {

// The bytes are copied as they are in both directions: no encoding is checked, and zero bytes are
// kept.
Data dataFromString(std::string_view text) { return Data(text.begin(), text.end()); }
std::string stringFromData(const Data& data) { return std::string(data.begin(), data.end()); }

// ---- Dictionary -------------------------------------------------------------------------

namespace {

// Equal keys have equal signatures (length, first and last byte), so comparing signatures
// first leaves a full comparison only for likely repeats.
std::uint64_t keySignature(const std::string& key) {
    // front() and back() may not be called on an empty string. For "ab" the result is 0x26162:
    // length 2, then 0x61, then 0x62.
    if (key.empty()) return 0;
    auto byte = [](char c) { return static_cast<std::uint64_t>(static_cast<unsigned char>(c)); };
    return (static_cast<std::uint64_t>(key.size()) << 16) | (byte(key.front()) << 8) | byte(key.back());
}

} // namespace

// allocate() places the first entry exactly sizeof(Dictionary) bytes into the block, so that
// offset has to suit an entry's alignment.
static_assert(sizeof(Dictionary) % alignof(Dictionary::Entry) == 0, "entries follow a dictionary in its block");

namespace {

// Returns raw storage with no entry constructed in it. The caller constructs the entries, destroys
// them, and frees the storage with ::operator delete.
Dictionary::Entry* allocateEntries(std::size_t count) {
    // Checked by division, because the product itself would wrap and give a buffer that is too
    // small.
    if (count > std::numeric_limits<std::size_t>::max() / sizeof(Dictionary::Entry)) throw std::bad_array_new_length();
    return static_cast<Dictionary::Entry*>(::operator new(count * sizeof(Dictionary::Entry)));
}

// Moves `count` entries to uninitialised storage at `to`, leaving none at `from`.
void relocateEntries(Dictionary::Entry* from, std::size_t count, Dictionary::Entry* to) noexcept {
    for (std::size_t i = 0; i < count; ++i) {
        // Each source entry is destroyed right after its move, so the caller must not destroy it
        // again and only has the old storage left to deal with.
        new (to + i) Dictionary::Entry(std::move(from[i]));
        std::destroy_at(from + i);
    }
}

} // namespace

// Makes the dictionary and room for `capacity` entries in a single block. The room is not marked
// as owned, so it goes only when the whole block does. Pair each call with destroy(), not with
// delete.
Dictionary* Dictionary::allocate(std::size_t capacity, DictionaryArena* arena) {
    // The header's size is taken off the limit first, so neither the product nor the sum below can
    // wrap.
    if (capacity > (std::numeric_limits<std::size_t>::max() - sizeof(Dictionary)) / sizeof(Entry))
        throw std::bad_array_new_length();
    const std::size_t bytes = sizeof(Dictionary) + capacity * sizeof(Entry);
    BlockArena::Block* arenaBlock = nullptr;
    // The arena is asked only when there is room for entries to hand out. If it returns null, the
    // heap is used instead, and a null arenaBlock later tells destroy() which of the two to give
    // the block back to.
    void* block = arena && capacity > 0 ? arena->take(bytes, arenaBlock) : nullptr;
    if (!block) block = ::operator new(bytes);
    auto* dictionary = new (block) Dictionary();
    dictionary->arenaBlock_ = arenaBlock;
    if (capacity > 0) {
        dictionary->entries_ = reinterpret_cast<Entry*>(static_cast<char*>(block) + sizeof(Dictionary));
        dictionary->capacity_ = capacity;
    }
    return dictionary;
}

void Dictionary::destroy(Dictionary* dictionary) noexcept {
    // Read before the destructor runs, since the field no longer exists afterwards.
    BlockArena::Block* arenaBlock = dictionary->arenaBlock_;
    dictionary->~Dictionary();
    if (!arenaBlock) {
        ::operator delete(static_cast<void*>(dictionary));
        return;
    }
    // Its entries may have moved out to a buffer of their own: only the dictionary's own part of
    // the room is known to be its.
    BlockArena::giveBack(arenaBlock, dictionary, sizeof(Dictionary));
}

Dictionary::Dictionary() = default;
// Entries go in through set(), so a repeated key keeps its first position and takes its last
// value: a=1, b=2, a=3 gives a=3, b=2.
Dictionary::Dictionary(std::initializer_list<Entry> entries) {
    reserve(entries.size());
    for (const auto& e : entries) set(e.first, e.second);
}
Dictionary::Dictionary(std::vector<Entry> entries) {
    // adopt() does not grow the buffer, so the room has to be there first.
    reserve(entries.size());
    adopt(entries.data(), entries.size());
}
Dictionary::Dictionary(const Dictionary& other) : slots_(other.slots_) {
    if (other.size_ == 0) return;
    // The copy gets just enough room for the entries, whatever spare capacity the source has.
    // Positions stay the same, which is why slots_ could be copied unchanged.
    entries_ = allocateEntries(other.size_);
    capacity_ = other.size_;
    ownsEntries_ = true;
    try {
        // size_ itself is the loop counter, so if a copy throws, releaseEntries() destroys exactly
        // the entries already built.
        for (; size_ < other.size_; ++size_) new (entries_ + size_) Entry(other.entries_[size_]);
    } catch (...) {
        releaseEntries(); // a constructor that throws runs no destructor
        throw;
    }
}
Dictionary::Dictionary(Dictionary&& other) noexcept : slots_(std::move(other.slots_)) {
    other.slots_.clear();
    if (other.ownsEntries_) {
        // An owned buffer changes hands by pointer and no entry moves. The index stays valid in
        // both branches, because entries keep their positions.
        takeEntries(other);
    } else if (other.size_ > 0) {
        // Entries in the room of another dictionary's block stay with that block: move them.
        entries_ = allocateEntries(other.size_);
        capacity_ = other.size_;
        ownsEntries_ = true;
        relocateEntries(other.entries_, other.size_, entries_);
        // relocateEntries() has already destroyed the source's entries. Without the zero, its
        // destructor would destroy them a second time.
        size_ = std::exchange(other.size_, 0);
    }
}
Dictionary& Dictionary::operator=(const Dictionary& other) {
    // The copy is complete before this dictionary changes, so a copy that throws leaves it as it
    // was.
    if (this != &other) *this = Dictionary(other);
    return *this;
}
Dictionary& Dictionary::operator=(Dictionary&& other) noexcept {
    if (this == &other) return *this;
    // `other` may live inside one of our own values: take it before letting ours go.
    Dictionary taken(std::move(other));
    releaseEntries();
    // The move constructor leaves `taken` either owning its buffer or empty, which is what
    // takeEntries() needs.
    takeEntries(taken);
    slots_ = std::move(taken.slots_);
    return *this;
}
Dictionary::~Dictionary() { releaseEntries(); }

// Destroys the entries and frees the buffer if it is owned. Room inside the dictionary's own block
// keeps its pointer and capacity, so it can be filled again. slots_ is not touched: a caller that
// goes on using the dictionary must replace it.
void Dictionary::releaseEntries() noexcept {
    for (std::size_t i = 0; i < size_; ++i) entries_[i].~Entry();
    size_ = 0;
    if (ownsEntries_) {
        ::operator delete(static_cast<void*>(entries_));
        entries_ = nullptr;
        capacity_ = 0;
        ownsEntries_ = false;
    }
}

// Takes the buffer of `other` (which owns one, or has none); we hold no entries.
void Dictionary::takeEntries(Dictionary& other) noexcept {
    // With nothing to take, the room in our own block is kept rather than swapped for a null
    // pointer.
    if (!other.ownsEntries_ && other.size_ == 0) return;
    entries_ = std::exchange(other.entries_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    ownsEntries_ = std::exchange(other.ownsEntries_, false);
}

// Moves the entries to a larger buffer of their own. `capacity` must be at least size_. Order is
// unchanged, so slots_ remains valid, but pointers to values do not.
void Dictionary::grow(std::size_t capacity) {
    Entry* fresh = allocateEntries(capacity);
    relocateEntries(entries_, size_, fresh);
    // Room inside the dictionary's block is not freed here, as it is not an allocation of its own.
    if (ownsEntries_) ::operator delete(static_cast<void*>(entries_));
    entries_ = fresh;
    capacity_ = capacity;
    ownsEntries_ = true;
}

// `count` is the total wanted, not the number to add. Nothing ever shrinks here.
void Dictionary::reserve(std::size_t count) {
    if (count > capacity_) grow(count);
}

// Moves `count` entries in behind the present ones, then deals with repeated keys. The capacity
// must already cover size_ + count. The source entries are left moved-from, and their owner still
// destroys them.
void Dictionary::adopt(Entry* first, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) new (entries_ + size_ + i) Entry(std::move(first[i]));
    size_ += count;
    settleRepeatedKeys();
}

// `removals` holds positions of entries that stand for "remove this key" instead of setting it.
// They must be ascending and without repeats, since only the next one is compared at each step.
// With keys a, b, a and removals {2}, a and b are set, then a is removed, leaving b alone.
void Dictionary::settle(std::span<const std::size_t> removals) {
    if (removals.empty()) {
        settleRepeatedKeys();
        return;
    }
    // The entries are moved out and replayed in order, so a removal affects only what came before
    // it; a later entry with the same key adds it again at the end.
    std::vector<Entry> all(std::make_move_iterator(begin()), std::make_move_iterator(end()));
    clear();
    std::size_t next = 0;
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (next < removals.size() && removals[next] == i) {
            remove(all[i].first);
            ++next;
        } else {
            set(all[i].first, std::move(all[i].second));
        }
    }
}

namespace {
// Below this many entries, settling a dictionary checks its keys with a table on the stack and
// leaves the index to be built when first needed.
constexpr std::size_t kUnindexedSettleSize = 32;
} // namespace

// Looks for a repeated key and does no more than that in the usual case where there is none. Only
// when one is found are all entries taken out and set again.
void Dictionary::settleRepeatedKeys() {
    slots_.clear();
    bool repeated = false;
    if (size_ < kUnindexedSettleSize) {
        // The signatures go into a small open-addressing table (at most half full); only keys
        // whose signature is already there are compared in full. A dictionary this small that is
        // large enough for an index gets it from its first lookup that may build one, not here.
        constexpr std::uint64_t kTaken = std::uint64_t{1} << 63;
        // Up to 15 entries use 32 slots and up to 31 use 64, so there is always a free slot to end
        // a probe.
        const unsigned slotBits = size_ < 16 ? 5 : 6;
        const std::size_t mask = (std::size_t{1} << slotBits) - 1;
        std::uint64_t table[64];
        std::fill_n(table, mask + 1, 0);
        for (std::size_t i = 0; i < size_ && !repeated; ++i) {
            // The top bit keeps a stored signature from being 0, which marks a free slot; the
            // empty key's own signature is 0.
            const std::uint64_t signature = keySignature(entries_[i].first) | kTaken;
            // The top slotBits bits of the product pick the first slot, giving 0 to 31 or 0 to 63.
            std::size_t slot = static_cast<std::size_t>((signature * 0x9E3779B97F4A7C15ULL) >> (64 - slotBits));
            for (; table[slot] != 0; slot = (slot + 1) & mask) {
                if (table[slot] != signature) continue;
                // A shared signature is only a hint: "abc" and "axc" have the same one. The table
                // does not record which entry left it, so all earlier keys are compared.
                for (std::size_t j = 0; j < i && !repeated; ++j) repeated = entries_[i].first == entries_[j].first;
                break;
            }
            table[slot] = signature;
        }
    } else {
        // Built the way rebuildIndex() does, noticing on the way a key an earlier entry holds.
        std::size_t capacity = 32;
        while (capacity < size_ * 2) capacity *= 2;
        slots_.assign(capacity, 0);
        const std::size_t mask = capacity - 1;
        for (std::size_t index = 0; index < size_ && !repeated; ++index) {
            std::size_t i = std::hash<std::string_view>{}(entries_[index].first) & mask;
            for (; slots_[i] != 0 && !repeated; i = (i + 1) & mask)
                repeated = entries_[slots_[i] - 1].first == entries_[index].first;
            // Slots hold the position plus one, leaving 0 for free. After a repeat this may
            // overwrite another entry's slot, which does not matter because the index is then
            // thrown away below.
            slots_[i] = static_cast<std::uint32_t>(index + 1);
        }
    }
    if (!repeated) return;
    std::vector<Entry> all(std::make_move_iterator(begin()), std::make_move_iterator(end()));
    // clear() keeps the buffer, so the replay fits without growing.
    clear();
    for (auto& entry : all) set(entry.first, std::move(entry.second));
}

// Returns the entry's position, or size_ when the key is not there. It never builds the index:
// without one it scans the entries from the front.
std::size_t Dictionary::indexOf(std::string_view key) const {
    if (!slots_.empty()) {
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = std::hash<std::string_view>{}(key) & mask;; i = (i + 1) & mask) {
            std::uint32_t slot = slots_[i];
            // A free slot proves the key absent, because remove() rebuilds the index and so leaves
            // no gaps in a probe run.
            if (slot == 0) return size_;
            if (entries_[slot - 1].first == key) return slot - 1;
        }
    }
    for (std::size_t i = 0; i < size_; ++i)
        if (entries_[i].first == key) return i;
    return size_;
}

// Needs a free slot in the table and a key that is not indexed yet, as it does not compare keys.
void Dictionary::indexEntry(std::size_t index) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = std::hash<std::string_view>{}(entries_[index].first) & mask;
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = static_cast<std::uint32_t>(index + 1);
}

// Makes the index afresh from the entries. Below kIndexedSize it only drops the old one, and
// lookups scan instead.
void Dictionary::rebuildIndex() {
    slots_.clear();
    if (size_ < kIndexedSize) return;
    std::size_t capacity = 32;
    while (capacity < size_ * 2) capacity *= 2;
    slots_.assign(capacity, 0);
    for (std::size_t i = 0; i < size_; ++i) indexEntry(i);
}

// Called by the lookups that may change the dictionary. The const ones do not call it, so they
// write nothing.
void Dictionary::ensureIndex() {
    if (slots_.empty() && size_ >= kIndexedSize) rebuildIndex();
}

// Indexes the newest entry and must be called after size_ has been raised. A 32-slot table takes
// its 16th entry in place; the 17th makes 34 > 32 and brings a rebuild with 64 slots.
void Dictionary::appended() {
    if (size_ < kIndexedSize) return;
    if (slots_.empty() || size_ * 2 > slots_.size()) rebuildIndex();
    else indexEntry(size_ - 1);
}

bool Dictionary::contains(std::string_view key) const { return indexOf(key) < size_; }

const Value* Dictionary::find(std::string_view key) const {
    auto i = indexOf(key);
    return i < size_ ? &entries_[i].second : nullptr;
}
// The pointer leads into the entry buffer, so it is good only until the dictionary grows, removes
// an entry or is cleared.
Value* Dictionary::find(std::string_view key) {
    ensureIndex();
    auto i = indexOf(key);
    return i < size_ ? &entries_[i].second : nullptr;
}
const Value& Dictionary::operator[](std::string_view key) const {
    const Value* v = find(key);
    // A miss adds nothing here, unlike in the non-const operator below.
    return v ? *v : Value::null();
}
// Adds a null value when the key is missing. The reference is good until entries next move.
Value& Dictionary::operator[](std::string_view key) {
    ensureIndex();
    auto i = indexOf(key);
    if (i < size_) return entries_[i].second;
    // The key is copied before growing: it may view text held in one of our values.
    std::string copied(key);
    // Doubling from a minimum of 4 (4, 8, 16, ...) keeps the moves per added entry constant on
    // average.
    if (size_ == capacity_) grow(capacity_ < 4 ? 4 : capacity_ * 2);
    Entry* added = new (entries_ + size_) Entry(std::piecewise_construct, std::forward_as_tuple(std::move(copied)), std::forward_as_tuple());
    // Raised only once the entry is built, so a constructor that throws leaves no half-made entry
    // counted. appended() relies on the new size.
    ++size_;
    appended();
    return added->second;
}
// `value` is a parameter of its own, so it stays intact even if the lookup moves the entries it
// was copied from.
void Dictionary::set(std::string_view key, Value value) { (*this)[key] = std::move(value); }
// Keeps the order of the remaining entries by shifting the later ones down, so the cost grows with
// the size.
bool Dictionary::remove(std::string_view key) {
    ensureIndex();
    auto i = indexOf(key);
    if (i == size_) return false;
    std::move(entries_ + i + 1, entries_ + size_, entries_ + i);
    // After the shift the last place holds only a moved-from entry. The key is not used past this
    // point, since it may have viewed the removed text.
    entries_[--size_].~Entry();
    // Every entry behind the removed one now has a position one lower, so the old slots would
    // point at the wrong entries.
    rebuildIndex();
    return true;
}
// Unlike releaseEntries(), this keeps even an owned buffer, and it empties the index.
void Dictionary::clear() {
    for (std::size_t i = 0; i < size_; ++i) entries_[i].~Entry();
    size_ = 0;
    slots_.clear();
}
std::vector<std::string> Dictionary::keys() const {
    std::vector<std::string> out;
    out.reserve(size_);
    for (const auto& e : *this) out.push_back(e.first);
    return out;
}
// Keys may be changed through mutable iterators, so the index cannot be trusted afterwards.
Dictionary::Entry* Dictionary::begin() {
    // Until the next non-const lookup builds the index again, const lookups have to scan.
    slots_.clear();
    return entries_;
}
Dictionary::Entry* Dictionary::end() {
    slots_.clear();
    return entries_ + size_;
}

// Order does not count. As keys are unique, equal sizes and finding each of our keys in `other`
// are enough; no check the other way is needed.
bool Dictionary::operator==(const Dictionary& other) const {
    if (size() != other.size()) return false;
    for (const auto& e : *this) {
        const Value* v = other.find(e.first);
        if (!v || !(*v == e.second)) return false;
    }
    return true;
}

// ---- Value ------------------------------------------------------------------------------

Value::Value() = default;
Value::Value(std::nullptr_t) {}
Value::Value(bool b) : v_(b) {}
// Integers of each width are stored as long long, so the rest of the code has a single integer
// case to handle.
Value::Value(int i) : v_(static_cast<long long>(i)) {}
Value::Value(long i) : v_(static_cast<long long>(i)) {}
Value::Value(long long i) : v_(i) {}
Value::Value(unsigned i) : v_(static_cast<long long>(i)) {}
Value::Value(unsigned long i) : v_(static_cast<long long>(i)) {}
Value::Value(unsigned long long i) : v_(static_cast<long long>(i)) {}
Value::Value(double d) : v_(d) {}
// Text is made in its slot, not in a temporary that is then moved there; from a range of
// characters, which the string's own copy code takes without a call of its own.
Value::Value(const char* s) : Value(std::string_view(s ? s : "")) {}
Value::Value(std::string s) : v_(std::in_place_type<std::string>, std::move(s)) {}
Value::Value(std::string_view s) : v_(std::in_place_type<std::string>, s.begin(), s.end()) {}
Value::Value(foundation::Data d) : v_(std::move(d)) {}
Value::Value(foundation::Date d) : v_(d) {}
Value::Value(foundation::Array a) : v_(std::in_place_type<foundation::Array>, std::move(a)) {}
Value::Value(foundation::Dictionary d) : v_(DictionaryBox(std::move(d))) {}
Value::Value(foundation::Decimal d) : v_(d) {}
// A copy is deep: a dictionary is copied through DictionaryBox, so the two values share no
// entries.
Value::Value(const Value&) = default;
Value& Value::operator=(Value&& other) noexcept {
    // A null value holds nothing `other` could live in, and nothing to release: the value is
    // moved straight in (the usual case when a record's fields are first written).
    if (v_.index() == 0 && this != &other) {
        std::destroy_at(&v_);
        std::construct_at(&v_, std::move(other.v_));
        return *this;
    }
    // Taken before ours is released: `other` may live inside this value.
    Storage taken(std::move(other.v_));
    v_ = std::move(taken);
    return *this;
}

// Copied before anything is released: `other` may live inside this value (an element of its
// array, say), and the array is held in place, not behind a pointer.
Value& Value::operator=(const Value& other) {
    if (this != &other) *this = Value(other);
    return *this;
}

Value::DictionaryBox::DictionaryBox() : p(Dictionary::allocate(0)) {}
// Starts with an empty block, then move assignment takes over the buffer of `d`, or moves the
// entries out if they sit in another dictionary's block.
Value::DictionaryBox::DictionaryBox(Dictionary&& d) : p(Dictionary::allocate(0)) { *p = std::move(d); }
Value::DictionaryBox::DictionaryBox(const DictionaryBox& o) : p(nullptr) {
    if (!o.p) return;
    const Dictionary& from = *o.p;
    // The block has room for exactly the source's entries, so the copy needs no second allocation
    // for them.
    Dictionary* copy = Dictionary::allocate(from.size_);
    try {
        // The copy's size_ counts the entries built so far, so destroy() cleans up just those if
        // one throws.
        for (; copy->size_ < from.size_; ++copy->size_)
            new (copy->entries_ + copy->size_) Dictionary::Entry(from.entries_[copy->size_]);
        copy->slots_ = from.slots_;
    } catch (...) {
        Dictionary::destroy(copy);
        throw;
    }
    p = copy;
}
Value::DictionaryBox& Value::DictionaryBox::operator=(const DictionaryBox& o) {
    if (this != &o) *this = DictionaryBox(o);
    return *this;
}

// Builds a dictionary from entries in input order, which are moved from. Repeated keys are allowed
// and end with the last value in the first position. `removals` follows the rules of settle().
Value Value::fromDictionaryEntries(std::span<Dictionary::Entry> entries, std::span<const std::size_t> removals,
                                   DictionaryArena* arena) {
    Value out = dictionaryWithRoom(entries.size(), arena);
    Dictionary* dictionary = out.dictionary();
    if (removals.empty()) {
        dictionary->adopt(entries.data(), entries.size());
    } else {
        // settle() matches removals by position, so it counts on the entries standing at the same
        // indexes as in `entries`.
        for (auto& entry : entries) dictionary->append(std::move(entry.first), std::move(entry.second));
        dictionary->settle(removals);
    }
    return out;
}

// The room lies in the dictionary's own block. Filling past it is allowed: grow() then moves the
// entries to a separate buffer.
Value Value::dictionaryWithRoom(std::size_t room, DictionaryArena* arena) {
    Value out;
    out.v_.emplace<DictionaryBox>(Dictionary::allocate(room, arena));
    return out;
}

const Value& Value::null() {
    // One object for the whole program, built on first use. It lets lookups that miss return a
    // reference that never dangles.
    static const Value kNull;
    return kNull;
}

// Like the accessors below, gives nullptr when the value is of another type, so a caller can test
// the pointer instead of the type first.
const std::string* Value::string() const { return std::get_if<std::string>(&v_); }
std::string* Value::string() { return std::get_if<std::string>(&v_); }
const Data* Value::data() const { return std::get_if<foundation::Data>(&v_); }
const Date* Value::date() const { return std::get_if<foundation::Date>(&v_); }
const Array* Value::array() const {
    return std::get_if<foundation::Array>(&v_);
}
Array* Value::array() {
    return std::get_if<foundation::Array>(&v_);
}
const Dictionary* Value::dictionary() const {
    auto* b = std::get_if<DictionaryBox>(&v_);
    return b ? b->p : nullptr;
}
Dictionary* Value::dictionary() {
    auto* b = std::get_if<DictionaryBox>(&v_);
    return b ? b->p : nullptr;
}
const Decimal* Value::decimal() const { return std::get_if<foundation::Decimal>(&v_); }

// Text follows parseBool(), so "YES" is true and "0" is false. Null, data, dates and containers
// are false.
bool Value::boolValue() const {
    switch (type()) {
    case Type::Boolean: return std::get<bool>(v_);
    case Type::Integer: return std::get<long long>(v_) != 0;
    case Type::Real: return std::get<double>(v_) != 0.0;
    case Type::Decimal: return !std::get<foundation::Decimal>(v_).isZero();
    case Type::String: return parseBool(std::get<std::string>(v_));
    default: return false;
    }
}

long long Value::integerValue() const {
    switch (type()) {
    case Type::Boolean: return std::get<bool>(v_) ? 1 : 0;
    case Type::Integer: return std::get<long long>(v_);
    case Type::Real: {
        double d = std::get<double>(v_);
        // NaN fails both range tests below and would reach the cast, which is undefined for it.
        if (std::isnan(d)) return 0;
        // The limit is 2 to the power 63, the first double too large for long long. Values past
        // either end are clamped; the rest lose their fraction, so -2.9 gives -2.
        if (d >= 9.2233720368547758e18) return std::numeric_limits<long long>::max();
        if (d <= -9.2233720368547758e18) return std::numeric_limits<long long>::min();
        return static_cast<long long>(d);
    }
    case Type::Decimal: return std::get<foundation::Decimal>(v_).integerValue();
    case Type::String: return parseInteger(std::get<std::string>(v_));
    default: return 0;
    }
}

double Value::doubleValue() const {
    switch (type()) {
    case Type::Boolean: return std::get<bool>(v_) ? 1.0 : 0.0;
    case Type::Integer: return static_cast<double>(std::get<long long>(v_));
    case Type::Real: return std::get<double>(v_);
    case Type::Decimal: return std::get<foundation::Decimal>(v_).doubleValue();
    case Type::String: return parseDouble(std::get<std::string>(v_));
    default: return 0.0;
    }
}

std::string Value::stringValue() const {
    switch (type()) {
    case Type::String: return std::get<std::string>(v_);
    // "1" and "0" are read back by parseBool() as the same boolean.
    case Type::Boolean: return std::get<bool>(v_) ? "1" : "0";
    case Type::Integer: return std::to_string(std::get<long long>(v_));
    case Type::Real: return formatDouble(std::get<double>(v_));
    case Type::Decimal: return std::get<foundation::Decimal>(v_).text();
    default: return {};
    }
}

const Value& Value::operator[](std::string_view key) const {
    const Dictionary* d = dictionary();
    // A miss gives a null value that can be indexed again, so v["a"]["b"] needs no check in
    // between.
    return d ? (*d)[key] : null();
}

const Value& Value::at(std::size_t index) const {
    const Array* a = array();
    return a && index < a->size() ? (*a)[index] : null();
}

std::size_t Value::count() const {
    if (const Array* a = array()) return a->size();
    if (const Dictionary* d = dictionary()) return d->size();
    // Text and data count as 0 too: this is the number of elements, not a length.
    return 0;
}

namespace {
// A boolean, integer or decimal number as a decimal (for exact comparison).
Decimal asDecimal(const Value& number) {
    if (const Decimal* d = number.decimal()) return *d;
    // A boolean passes through integerValue(), so true compares as 1.
    return Decimal::fromInteger(number.integerValue());
}
} // namespace

bool Value::operator==(const Value& other) const {
    // Numbers compare by value across integer, real and boolean, as the platform's do.
    if (isNumber() && other.isNumber()) {
        // Tested first, so one real on either side makes the comparison a double one, even against
        // a decimal.
        if (isReal() || other.isReal()) return doubleValue() == other.doubleValue();
        if (isDecimal() || other.isDecimal()) return asDecimal(*this) == asDecimal(other);
        return integerValue() == other.integerValue();
    }
    // Text is not converted: "1" and the integer 1 differ.
    if (type() != other.type()) return false;
    switch (type()) {
    case Type::Null: return true;
    case Type::String: return *string() == *other.string();
    case Type::Data: return *data() == *other.data();
    case Type::Date: return date()->seconds == other.date()->seconds;
    case Type::Array: return *array() == *other.array();
    case Type::Dictionary: return *dictionary() == *other.dictionary();
    default: return false;
    }
}

namespace {

bool isPlainWord(const std::string& s) {
    // An empty string must be quoted, or it would leave no trace in the description.
    if (s.empty()) return false;
    // Explicit ranges keep the result independent of the locale; bytes above 127, as in UTF-8
    // letters, lead to quoting.
    return std::all_of(s.begin(), s.end(), [](unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
               c == '.' || c == '/' || c == '$' || c == ':';
    });
}

// a.b stays as it is, while a text with a space gets quotes. Only quotes, backslashes, newlines
// and tabs are escaped; other bytes pass unchanged.
std::string quoted(const std::string& s) {
    if (isPlainWord(s)) return s;
    std::string out = "\"";
    for (char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        default: out += c;
        }
    }
    return out + "\"";
}

// Appends the text of `v` to `out`, calling itself for nested values. The caller has already
// placed the start of the line, so `pad` is used only for the lines that follow, with children one
// level (four spaces) deeper.
void describe(const Value& v, std::string& out, int indent) {
    std::string pad(static_cast<std::size_t>(indent) * 4, ' ');
    switch (v.type()) {
    case Value::Type::Null: out += "<null>"; break;
    case Value::Type::Boolean: out += v.boolValue() ? "1" : "0"; break;
    case Value::Type::Integer:
    case Value::Type::Real:
    case Value::Type::Decimal: out += v.stringValue(); break;
    case Value::Type::String: out += quoted(*v.string()); break;
    case Value::Type::Data: {
        static const char* hex = "0123456789abcdef";
        out += "<";
        std::size_t i = 0;
        for (auto b : *v.data()) {
            // A space goes before each group of four bytes but the first: 01 02 03 04 05 becomes
            // <01020304 05>.
            if (i && i % 4 == 0) out += ' ';
            out += hex[b >> 4];
            out += hex[b & 15];
            ++i;
        }
        out += ">";
        break;
    }
    case Value::Type::Date: {
        char buf[64];
        std::snprintf(buf, sizeof buf, "<date %.3f>", v.date()->seconds);
        out += buf;
        break;
    }
    case Value::Type::Array: {
        out += "(\n";
        const auto& a = *v.array();
        for (std::size_t i = 0; i < a.size(); ++i) {
            out += pad + "    ";
            describe(a[i], out, indent + 1);
            // Array elements are separated, so the last has no comma, whereas each dictionary
            // entry below ends with a semicolon.
            out += i + 1 < a.size() ? ",\n" : "\n";
        }
        out += pad + ")";
        break;
    }
    case Value::Type::Dictionary: {
        out += "{\n";
        for (const auto& [key, value] : *v.dictionary()) {
            out += pad + "    " + quoted(key) + " = ";
            describe(value, out, indent + 1);
            out += ";\n";
        }
        out += pad + "}";
        break;
    }
    }
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

} // namespace

std::string Value::description() const {
    std::string out;
    describe(*this, out, 0);
    return out;
}

// Skips blanks, one sign and zeros, then decides on the next character alone: " +007" is true for
// its 7, "00" is false as nothing is left, and "no" is false.
bool parseBool(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && isBlank(text[i])) ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    while (i < text.size() && text[i] == '0') ++i;
    if (i == text.size()) return false;
    char c = text[i];
    return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

// Reads the digits at the start and ignores what follows: " -7" gives -7, "12abc" gives 12 and
// "abc" gives 0. Numbers out of range are clamped to the nearest limit.
long long parseInteger(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && isBlank(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    unsigned long long magnitude = 0;
    bool overflow = false;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        unsigned digit = static_cast<unsigned>(text[i] - '0');
        // Tested before multiplying, because unsigned arithmetic would wrap silently. Once set,
        // the flag decides the result whatever the magnitude holds.
        if (magnitude > (std::numeric_limits<unsigned long long>::max() - digit) / 10) overflow = true;
        else magnitude = magnitude * 10 + digit;
    }
    constexpr auto kMax = static_cast<unsigned long long>(std::numeric_limits<long long>::max());
    if (negative) {
        if (overflow || magnitude > kMax + 1) return std::numeric_limits<long long>::min();
        // The lowest long long has a magnitude of kMax + 1, which does not fit a positive long
        // long, so it is returned directly rather than negated.
        return magnitude == kMax + 1 ? std::numeric_limits<long long>::min() : -static_cast<long long>(magnitude);
    }
    if (overflow || magnitude > kMax) return std::numeric_limits<long long>::max();
    return static_cast<long long>(magnitude);
}

namespace {

// A plain decimal ("-71.0625", "45", ".5") whose digits fit in a double's 53 bits with at most 22
// of them after the point: the digits as an integer and the power of ten are then both exact, so
// their quotient is the correctly rounded value from_chars gives, in a fraction of its time
// (feeds carry such numbers by the thousand). Anything else (an exponent, more digits, no digit)
// is left to from_chars.
std::optional<double> plainDecimal(std::string_view text) {
    // 1e22 is the largest power of ten a double holds exactly, hence the limit of 22 digits after
    // the point.
    static constexpr double kPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                         1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    std::size_t i = 0;
    const bool negative = i < text.size() && text[i] == '-';
    if (negative) ++i;
    std::uint64_t digits = 0;
    std::size_t count = 0, fraction = 0;
    bool point = false;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c >= '0' && c <= '9') {
            // Nineteen digits cannot overflow; more are left to from_chars.
            if (++count > 19) return std::nullopt;
            digits = digits * 10 + static_cast<unsigned>(c - '0');
            if (point) ++fraction;
        } else if (c == '.' && !point) {
            point = true;
        } else {
            // Stops at the first other character and keeps the number before it, so "12kg" gives
            // 12 and "1.2.3" gives 1.2.
            break;
        }
    }
    if (count == 0 || digits > (std::uint64_t(1) << 53) || fraction > 22) return std::nullopt;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) return std::nullopt;
    // For "-71.0625" digits is 710625 and fraction is 4, so 710625 / 10000 gives 71.0625, negated
    // below. A single division of exact operands rounds only once.
    const double value = static_cast<double>(digits) / kPowers[fraction];
    return negative ? -value : value;
}

} // namespace

// Tries the quick route first and falls back to from_chars, which ignores the locale but skips no
// leading blanks, so that is done here.
double parseDouble(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && isBlank(text[i])) ++i;
    std::size_t start = i;
    if (i < text.size() && text[i] == '+') start = ++i; // from_chars takes no '+'
    if (auto plain = plainDecimal(text.substr(start))) return *plain;
    double value = 0;
    auto [ptr, ec] = std::from_chars(text.data() + start, text.data() + text.size(), value,
                                     std::chars_format::general);
    if (ec == std::errc::result_out_of_range) {
        // Keep the sign and the magnitude's direction, as strtod does.
        bool negative = start < text.size() && text[start] == '-';
        std::string_view rest = text.substr(start + (negative ? 1 : 0));
        bool tiny = rest.find_first_of("eE") != std::string_view::npos &&
                    rest.find("e-") != std::string_view::npos;
        if (tiny) return negative ? -0.0 : 0.0;
        return negative ? -HUGE_VAL : HUGE_VAL;
    }
    // Text that starts with no number, such as "abc" or an empty one, gives 0.0 rather than an
    // error.
    if (ec != std::errc()) return 0.0;
    (void)ptr;
    return value;
}

std::string formatDouble(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    char buf[64];
    auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, value);
    if (ec != std::errc()) return "0";
    return std::string(buf, ptr);
}

} // namespace quillan::foundation
