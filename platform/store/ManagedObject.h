#pragma once
// Managed objects, their identifiers, and the fetch request with its predicate and sort order.
//
// An object belongs to the context that created or fetched it and is only touched through that
// context (every accessor takes the context's lock). Attribute values are foundation::Value;
// relationships are other objects of the same context. A fetched object may be a fault: its row
// is read on first access. A clean object re-reads its row when another context of the process
// has saved a change to it since it was read, so objects a context keeps never go stale.

#include "platform/foundation/Value.h"
#include "platform/store/Model.h"

#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace quillan::store {

class ManagedObjectContext;

namespace detail {

// A fixed-size run of per-object bookkeeping (change flags, relationship slots) kept inside the
// object when the entity needs at most N of them, so making an object does not allocate one
// block for each. Larger entities spill to the heap.
template <class T, std::size_t N> class SmallArray {
public:
    SmallArray() = default;
    SmallArray(const SmallArray&) = delete;
    SmallArray& operator=(const SmallArray&) = delete;

    void assign(std::size_t count, const T& value) {
        if (count <= N) {
            heap_.reset();
            for (std::size_t i = 0; i < N; ++i) inline_[i] = i < count ? value : T{};
        } else {
            for (auto& slot : inline_) slot = T{};
            heap_ = std::make_unique<T[]>(count);
            for (std::size_t i = 0; i < count; ++i) heap_[i] = value;
        }
        size_ = static_cast<std::uint32_t>(count);
    }
    // The same as assign(count, T{}) for an array that holds nothing yet (every slot is still
    // T{}), without writing the slots again.
    void sizeEmpty(std::size_t count) {
        if (size_ != 0) return assign(count, T{});
        if (count > N) heap_ = std::make_unique<T[]>(count);
        size_ = static_cast<std::uint32_t>(count);
    }
    std::size_t size() const { return size_; }
    T* begin() { return size_ <= N ? inline_.data() : heap_.get(); }
    T* end() { return begin() + size_; }
    const T* begin() const { return size_ <= N ? inline_.data() : heap_.get(); }
    const T* end() const { return begin() + size_; }
    T& operator[](std::size_t i) { return begin()[i]; }
    const T& operator[](std::size_t i) const { return begin()[i]; }

private:
    std::array<T, N> inline_{};
    // A spilled run has a size of its own; a block and a 32-bit count keep the object small.
    std::unique_ptr<T[]> heap_;
    std::uint32_t size_ = 0;
};

// The attribute values of one object. An object made by newObject has them in its own heap
// block, after the object and its shared count (one allocation for both); any other object
// gets a block of them when its context prepares it.
class ValueSlots {
public:
    ValueSlots();
    ~ValueSlots();
    ValueSlots(const ValueSlots&) = delete;
    ValueSlots& operator=(const ValueSlots&) = delete;

    // `count` null values.
    void reset(std::size_t count);
    std::size_t size() const { return size_; }
    foundation::Value* begin() { return data_; }
    foundation::Value* end() { return data_ + size_; }
    const foundation::Value* begin() const { return data_; }
    const foundation::Value* end() const { return data_ + size_; }
    foundation::Value& operator[](std::size_t i) { return data_[i]; }
    const foundation::Value& operator[](std::size_t i) const { return data_[i]; }

private:
    void release();

    foundation::Value* data_ = nullptr;
    std::uint32_t size_ = 0;
    // The values made in the object's block (none when they have a block of their own).
    std::uint32_t inBlock_ = 0;
    bool ownBlock_ = false;
    // Nothing was written to the values made in the block yet.
    bool fresh_ = false;
};

// The new objects of a context are carved from shared blocks: a feed's entries, links and
// positions are made by the thousand and mostly let go of together. The arena belongs to one
// context and is used under its lock.
class ObjectArena : public foundation::BlockArena {
public:
    ObjectArena() noexcept : BlockArena(16 * 1024) {}
};
// The arena the objects being made come from (set by the context making them), or none.
inline thread_local ObjectArena* tObjectArena = nullptr;

// Makes the arena the one objects come from while it lives.
class ArenaScope {
public:
    explicit ArenaScope(ObjectArena& arena) : previous_(tObjectArena) { tObjectArena = &arena; }
    ~ArenaScope() { tObjectArena = previous_; }
    ArenaScope(const ArenaScope&) = delete;
    ArenaScope& operator=(const ArenaScope&) = delete;

private:
    ObjectArena* previous_;
};

// Room for attribute values handed from an allocation to the object constructed in it.
struct PendingSlots {
    void* area = nullptr;
    std::size_t count = 0;
};
inline thread_local PendingSlots tPendingSlots;
// How many attribute values the entity whose object is being made has (set by makeObject).
inline thread_local std::size_t tSlotsWanted = 0;

// Allocates the shared block of an object with room for `slots` values after it.
template <class T> struct SlotsAllocator {
    using value_type = T;
    std::size_t slots;
    explicit SlotsAllocator(std::size_t count) noexcept : slots(count) {}
    template <class U> SlotsAllocator(const SlotsAllocator<U>& other) noexcept : slots(other.slots) {}

    // Every room starts with the arena block it was taken from (null for a room of the heap's).
    static constexpr std::size_t kRoomHeader = sizeof(void*);
    static_assert(alignof(T) <= kRoomHeader && alignof(foundation::Value) <= kRoomHeader);

    static constexpr std::size_t headSize(std::size_t n) {
        constexpr std::size_t align = alignof(foundation::Value);
        return (n * sizeof(T) + align - 1) / align * align;
    }
    std::size_t roomSize(std::size_t n) const {
        return (kRoomHeader + headSize(n) + slots * sizeof(foundation::Value) + kRoomHeader - 1) & ~(kRoomHeader - 1);
    }
    T* allocate(std::size_t n) {
        const std::size_t head = headSize(n);
        const std::size_t bytes = roomSize(n);
        ObjectArena::Block* from = nullptr;
        void* room = tObjectArena ? tObjectArena->take(bytes, from) : nullptr;
        if (!room) room = ::operator new(bytes);
        *static_cast<ObjectArena::Block**>(room) = from;
        char* object = static_cast<char*>(room) + kRoomHeader;
        tPendingSlots = {object + head, slots};
        return reinterpret_cast<T*>(object);
    }
    void deallocate(T* p, std::size_t n) noexcept {
        void* room = reinterpret_cast<char*>(p) - kRoomHeader;
        if (ObjectArena::Block* from = *static_cast<ObjectArena::Block**>(room)) ObjectArena::giveBack(from, room, roomSize(n));
        else ::operator delete(room);
    }
    template <class U> bool operator==(const SlotsAllocator<U>& other) const noexcept { return slots == other.slots; }
};

} // namespace detail

// Identifies an object across contexts once it is saved. Objects not yet saved have a
// temporary identifier (negative key) that only their own context knows.
struct ObjectID {
    const EntityDescription* entity = nullptr;
    std::int64_t pk = 0;

    bool isNull() const { return entity == nullptr; }
    bool isTemporaryID() const { return pk < 0; }
    // "x-store://<Entity>/p<key>" (temporary: "t<key>").
    std::string URIRepresentation() const;
    bool operator==(const ObjectID& o) const {
        return pk == o.pk && (entity == o.entity || (entity && o.entity && entity->rootEntity() == o.entity->rootEntity()));
    }
    bool operator!=(const ObjectID& o) const { return !(*this == o); }
};

class ManagedObject : public std::enable_shared_from_this<ManagedObject> {
public:
    ManagedObject() = default;
    virtual ~ManagedObject();
    ManagedObject(const ManagedObject&) = delete;
    ManagedObject& operator=(const ManagedObject&) = delete;

    const EntityDescription& entity() const { return *entity_; }
    ObjectID objectID() const;
    // nullptr once the context is gone.
    ManagedObjectContext* managedObjectContext() const { return context_; }
    bool isInserted() const;
    bool isDeleted() const;
    bool isUpdated() const;
    bool isFault() const;
    bool hasChanges() const;

    // Attributes. Unknown keys throw foundation::Exception "NSUnknownKeyException"; a value of
    // the wrong type throws "NSInvalidArgumentException". Null clears the attribute.
    foundation::Value valueForKey(std::string_view key) const;
    void setValue(foundation::Value value, std::string_view key);

    // To-one relationships (setting one keeps its inverse in step).
    std::shared_ptr<ManagedObject> objectForKey(std::string_view key) const;
    void setObject(const std::shared_ptr<ManagedObject>& object, std::string_view key);
    // To-many relationships: an unordered set, answered in no particular order.
    std::vector<std::shared_ptr<ManagedObject>> objectsForKey(std::string_view key) const;
    void addObject(const std::shared_ptr<ManagedObject>& object, std::string_view key);
    void removeObject(const std::shared_ptr<ManagedObject>& object, std::string_view key);
    void setObjects(const std::vector<std::shared_ptr<ManagedObject>>& objects, std::string_view key);

    // Called by the context after each save that wrote this object (isDeleted() tells a
    // deletion); the object's values are still readable during the call.
    virtual void didSave() {}

protected:
    // Typed helpers for entity classes.
    std::optional<std::string> stringForKey(std::string_view key) const;
    std::optional<long long> integerForKey(std::string_view key) const;
    std::optional<double> doubleForKey(std::string_view key) const;
    std::optional<bool> boolForKey(std::string_view key) const;
    std::optional<foundation::Date> dateForKey(std::string_view key) const;
    std::optional<foundation::Data> dataForKey(std::string_view key) const;
    // setValue for text (or nothing), without the general conversion of values.
    void setStringForKey(std::optional<std::string> text, std::string_view key);
    // The same through a key that remembers the attribute's position (an accessor's static).
    std::optional<std::string> stringForKey(const AttributeKey& key) const;
    std::optional<long long> integerForKey(const AttributeKey& key) const;
    std::optional<double> doubleForKey(const AttributeKey& key) const;
    std::optional<bool> boolForKey(const AttributeKey& key) const;
    std::optional<foundation::Date> dateForKey(const AttributeKey& key) const;
    void setStringForKey(std::optional<std::string> text, const AttributeKey& key);
    // Several text attributes written in order under one taking of the context's lock, as
    // setStringForKey would write them one by one (an attribute that is not text throws as
    // there); an absent text is passed over when `presentOnly`, else it clears its attribute.
    struct TextWrite {
        const AttributeKey& key;
        std::optional<std::string>& text;
    };
    // Values of other kinds (a link's order, a position's coordinates) written in order under one
    // taking of the context's lock, as setValue would write them one by one; when a value is not
    // one its attribute takes, they are written one by one, so that one throws as there.
    struct ValueWrite {
        const AttributeKey& key;
        foundation::Value& value;
    };
    // The texts, then the values, under one taking of the lock.
    void setStringsForKeys(std::initializer_list<TextWrite> writes, bool presentOnly,
                           std::initializer_list<ValueWrite> values = {});
    void setValuesForKeys(std::initializer_list<ValueWrite> values) { setStringsForKeys({}, true, values); }
    // Whether the attribute holds text that passes the test, read in place.
    bool stringSatisfies(const AttributeKey& key, bool (*test)(std::string_view text)) const;
    void setValue(foundation::Value value, const AttributeKey& key);
    template <class T> std::shared_ptr<T> objectAs(std::string_view key) const {
        return std::dynamic_pointer_cast<T>(objectForKey(key));
    }
    template <class T> std::vector<std::shared_ptr<T>> objectsAs(std::string_view key) const {
        std::vector<std::shared_ptr<T>> out;
        for (auto& o : objectsForKey(key))
            if (auto t = std::dynamic_pointer_cast<T>(o)) out.push_back(std::move(t));
        return out;
    }
    // setObjects for a list of a subclass, read in place rather than copied into a list of the
    // base class.
    template <class T> void setObjectsFrom(const std::vector<std::shared_ptr<T>>& objects, std::string_view key) {
        setObjectsOf(&objects, objects.size(), [](const void* list, std::size_t i) -> ManagedObject* {
            return (*static_cast<const std::vector<std::shared_ptr<T>>*>(list))[i].get();
        }, key);
    }
    template <class T> static foundation::Value optionalValue(const std::optional<T>& v) {
        return v ? foundation::Value(*v) : foundation::Value();
    }
    template <class T> static foundation::Value optionalValue(std::optional<T>&& v) {
        return v ? foundation::Value(std::move(*v)) : foundation::Value();
    }

private:
    friend class ManagedObjectContext;
    // Runs `read` on the attribute's value under the context's lock (the fault fired first).
    template <class Read> auto readAttribute(std::string_view key, Read read) const;
    template <class Read> auto readAttribute(const AttributeKey& key, Read read) const;
    template <class Read> auto readSlot(std::size_t index, Read read) const;
    // The attribute's position, or throws NSUnknownKeyException.
    std::size_t attributeSlot(std::string_view key) const;
    std::size_t attributeSlot(const AttributeKey& key) const;
    void setStringAt(std::size_t index, std::optional<std::string> text, std::string_view key);
    void setValueAt(std::size_t index, foundation::Value value);
    // Stores a value of the attribute's kind, marking the change.
    void storeAttribute(std::size_t index, foundation::Value&& value);
    // Runs `write(tracked)` under the context's lock, the object's fault fired first; with
    // `tracked`, it marks what it changes and answers whether it changed anything (the object
    // is then dirty). Without a context it runs untracked.
    template <class Write> void writeAttributes(Write write);
    // setObjects over the `count` objects `at` finds in `list` (null ones are passed over).
    void setObjectsOf(const void* list, std::size_t count, ManagedObject* (*at)(const void* list, std::size_t i),
                      std::string_view key);

    struct ToManyCache {
        bool loaded = false;
        std::uint64_t version = 0;
        // While `holes` is not 0, removed members leave a null in their place until the list is
        // next read; `positions` (made at the first removal from a long list) says where each
        // member stands, so moving many members out costs in step with their number.
        // The index lives in a block of its own, made only for such a list: every object has
        // room for its to-many caches, and most never need one.
        std::vector<std::shared_ptr<ManagedObject>> members;
        std::unique_ptr<std::unordered_map<const ManagedObject*, std::size_t>> positions;
        std::size_t holes = 0;

        ToManyCache() = default;
        ToManyCache(const ToManyCache& o) : loaded(o.loaded), version(o.version), members(o.members), holes(o.holes) {
            if (o.positions) positions = std::make_unique<std::unordered_map<const ManagedObject*, std::size_t>>(*o.positions);
        }
        ToManyCache& operator=(const ToManyCache& o) {
            if (this != &o) *this = ToManyCache(o);
            return *this;
        }
        ToManyCache(ToManyCache&&) noexcept = default;
        ToManyCache& operator=(ToManyCache&&) noexcept = default;

        // Whether the positions are indexed (an index emptied by removals counts as none).
        bool indexed() const { return positions && !positions->empty(); }
        void clear() {
            members.clear();
            positions.reset();
            holes = 0;
        }
    };

    ManagedObjectContext* context_ = nullptr;
    const EntityDescription* entity_ = nullptr;
    std::int64_t pk_ = 0;
    std::int64_t pendingPk_ = 0; // the key a save in progress gives a new object
    bool loaded_ = false;
    bool inserted_ = false;
    bool deleted_ = false;
    bool missing_ = false; // the row was not in the store when read
    std::uint64_t snapshot_ = 0;
    detail::ValueSlots attrs_;
    detail::SmallArray<std::shared_ptr<ManagedObject>, 4> toOne_;
    detail::SmallArray<char, 16> attrChanged_;
    detail::SmallArray<char, 8> toOneChanged_;
    detail::SmallArray<ToManyCache, 1> toMany_;
};

// An object of class T for the entity being made (an entity's factory): its attribute values are
// allocated with it, in one block.
template <class T> std::shared_ptr<ManagedObject> newObject() {
    static_assert(std::is_base_of_v<ManagedObject, T>);
    const std::size_t slots = detail::tSlotsWanted;
    if (slots == 0) return std::make_shared<T>();
    auto object = std::allocate_shared<T>(detail::SlotsAllocator<T>(slots));
    detail::tPendingSlots = {};
    return object;
}

// An equality predicate: every comparison "key == value" must hold. The key names an attribute
// (null matches an absent value) or a to-one relationship (compared with an object's identifier).
class Predicate {
public:
    struct Comparison {
        std::string key;
        foundation::Value value;
        std::optional<ObjectID> object;
    };

    static Predicate equal(std::string key, foundation::Value value);
    static Predicate equalObject(std::string key, const ObjectID& object);
    Predicate operator&&(const Predicate& other) const;

    const std::vector<Comparison>& comparisons() const { return comparisons_; }
    bool evaluate(const ManagedObject& object) const;
    // Readable form for logs: key == "value" AND ...
    std::string predicateFormat() const;

private:
    std::vector<Comparison> comparisons_;
};

// The objects for which the predicate holds, in their order (evaluated on the objects themselves,
// unsaved changes included).
template <class T>
std::vector<std::shared_ptr<T>> filteredArray(const std::vector<std::shared_ptr<T>>& objects, const Predicate& predicate) {
    std::vector<std::shared_ptr<T>> out;
    for (const auto& o : objects)
        if (o && predicate.evaluate(*o)) out.push_back(o);
    return out;
}

struct SortDescriptor {
    std::string key;
    bool ascending = true;
};

struct FetchRequest {
    enum class ResultType { Objects, ObjectIDs };

    std::string entityName;
    std::vector<SortDescriptor> sortDescriptors;
    std::optional<Predicate> predicate;
    ResultType resultType = ResultType::Objects;
    bool includesSubentities = true;
    std::size_t fetchLimit = 0; // 0: no limit
};

} // namespace quillan::store
