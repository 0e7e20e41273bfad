/*
 * Gives keyed access to a stored object's attributes and relationships, and tests objects against
 * equality predicates. An attribute read or write first turns its key into a position, then takes
 * the context's lock, brings the context's epoch up to date and fires the object's fault before
 * touching the slot; a tracked write also sets a change flag and marks the object dirty. Edits to
 * a to-many relationship are carried out as writes to the to-one inverse of each member concerned.
 * Attribute values live in room allocated with the object or in a separate block. Without a
 * context, attributes can still be read and written, with no lock and no change tracking.
 */
#include "platform/store/ManagedObject.h"

#include "platform/foundation/Error.h"
#include "platform/store/Context.h"

namespace quillan::store {

using foundation::Exception;
using foundation::Value;

std::string ObjectID::URIRepresentation() const {
    if (!entity) return "x-store://null";
    return "x-store://" + entity->name() + (pk < 0 ? "/t" + std::to_string(-pk) : "/p" + std::to_string(pk));
}

ManagedObject::~ManagedObject() = default;

namespace detail {

ValueSlots::ValueSlots() {
    // The values of an object allocated with room for them are made where the room is.
    PendingSlots pending = tPendingSlots;
    // The handover is cleared before any value is constructed, so that another object made on this
    // thread cannot claim the same room.
    tPendingSlots = {};
    if (!pending.area || pending.count == 0) return;
    data_ = static_cast<foundation::Value*>(pending.area);
    for (std::size_t i = 0; i < pending.count; ++i) new (data_ + i) foundation::Value();
    // inBlock_ records how many values were constructed here, which is the number release() must
    // destroy. size_ stays 0 until reset() says how many are in use.
    inBlock_ = static_cast<std::uint32_t>(pending.count);
    fresh_ = true;
}

ValueSlots::~ValueSlots() { release(); }

// Values in a block of their own go with delete[]. Those constructed inside the object's
// allocation are destroyed one by one, since that memory is freed by the allocator and not here.
// Clearing inBlock_ also gives up the room for good: a later reset() takes a heap block.
void ValueSlots::release() {
    if (ownBlock_) delete[] data_;
    else
        for (std::uint32_t i = 0; i < inBlock_; ++i) data_[i].~Value();
    data_ = nullptr;
    size_ = inBlock_ = 0;
    ownBlock_ = fresh_ = false;
}

void ValueSlots::reset(std::size_t count) {
    // Room made with the object is reused whenever it is large enough. With inBlock_ 5, reset(3)
    // keeps the room and sets size_ to 3, while reset(8) destroys the five values and allocates a
    // block of eight.
    if (!ownBlock_ && inBlock_ != 0 && count <= inBlock_) {
        // Values just constructed are still null, so the first reset skips clearing them. Later
        // ones clear the whole room, including positions beyond count, so that no old value stays
        // alive there.
        if (!fresh_)
            for (std::uint32_t i = 0; i < inBlock_; ++i) data_[i] = foundation::Value();
        fresh_ = false;
        size_ = static_cast<std::uint32_t>(count);
        return;
    }
    release();
    if (count == 0) return;
    data_ = new foundation::Value[count];
    ownBlock_ = true;
    size_ = static_cast<std::uint32_t>(count);
}

} // namespace detail

ObjectID ManagedObject::objectID() const {
    if (!context_) return ObjectID{entity_, pk_};
    // The key is read under the lock because a new object's temporary negative key gives way to a
    // permanent one when it is saved.
    std::lock_guard lock(context_->mutex_);
    return ObjectID{entity_, pk_};
}

// An object that was inserted and then deleted answers false here and true from isDeleted().
bool ManagedObject::isInserted() const {
    if (!context_) return false;
    std::lock_guard lock(context_->mutex_);
    return inserted_ && !deleted_;
}

bool ManagedObject::isDeleted() const {
    // Unlike the other state queries, this one still gives the stored flag once the context is
    // gone.
    if (!context_) return deleted_;
    std::lock_guard lock(context_->mutex_);
    return deleted_;
}

// The answer comes from membership in the context's updated set, not from the change flags. New
// and deleted objects are ruled out first, so at most one of the three states is reported.
bool ManagedObject::isUpdated() const {
    if (!context_) return false;
    std::lock_guard lock(context_->mutex_);
    return !inserted_ && !deleted_ && context_->updated_.count(const_cast<ManagedObject*>(this));
}

// Asks without firing the fault, so the question does not itself cause a row to be read.
bool ManagedObject::isFault() const {
    if (!context_) return false;
    std::lock_guard lock(context_->mutex_);
    return !loaded_;
}

// Looks at the inserted and deleted states, then at the attribute and to-one flags. To-many lists
// have no flag here, because changing one is recorded on the member whose to-one inverse changes.
bool ManagedObject::hasChanges() const {
    if (!context_) return false;
    std::lock_guard lock(context_->mutex_);
    if (inserted_ || deleted_) return true;
    for (char c : attrChanged_)
        if (c) return true;
    for (char c : toOneChanged_)
        if (c) return true;
    return false;
}

namespace {

// Being noreturn lets callers use the position or relationship straight after their check. It also
// serves keys that name a relationship of the wrong kind, such as a to-many key given to
// objectForKey.
[[noreturn]] void unknownKey(const EntityDescription& e, std::string_view key) {
    throw Exception("NSUnknownKeyException",
                    "[<" + e.name() + "> valueForUndefinedKey:]: the entity " + e.name() +
                        " is not key value coding-compliant for the key \"" + std::string(key) + "\".");
}

// The names appear in coerce's error text; the three numeric kinds share one name because any
// number is accepted for each of them.
const char* typeName(AttributeType t) {
    switch (t) {
    case AttributeType::String: return "NSString";
    case AttributeType::Integer:
    case AttributeType::Boolean:
    case AttributeType::Double: return "NSNumber";
    case AttributeType::Date: return "NSDate";
    case AttributeType::Data: return "NSData";
    }
    return "?";
}

// Makes the value the kind the attribute stores, in place (a value already of that kind is left
// as it is), or throws for a value of another kind.
void coerce(const AttributeDescription& a, Value& v) {
    // Null suits every attribute kind, which is how setting null clears an attribute.
    if (v.isNull()) return;
    switch (a.type) {
    case AttributeType::String:
        if (v.isString()) return;
        break;
    case AttributeType::Integer:
        if (v.isNumber()) {
            // A number of another kind is converted here, so an Integer attribute given a real
            // stores that real's integerValue(). The Boolean and Double cases work the same way.
            if (!v.isInteger()) v = Value(v.integerValue());
            return;
        }
        break;
    case AttributeType::Boolean:
        if (v.isNumber()) {
            if (!v.isBoolean()) v = Value(v.boolValue());
            return;
        }
        break;
    case AttributeType::Double:
        if (v.isNumber()) {
            if (!v.isReal()) v = Value(v.doubleValue());
            return;
        }
        break;
    case AttributeType::Date:
        if (v.isDate()) return;
        break;
    case AttributeType::Data:
        if (v.isData()) return;
        break;
    }
    // Reached by the break in each case, when the value is neither null nor convertible. The value
    // has not been altered at this point.
    throw Exception(foundation::kInvalidArgumentException,
                    "Unacceptable type of value for attribute: property = \"" + a.name + "\"; desired type = " +
                        typeName(a.type) + "; value = " + v.description() + ".");
}

// Whether coerce would keep the value as it is: null, or already the kind the attribute stores.
bool storedAsIs(const AttributeDescription& a, const Value& v) {
    // These answers must stay in step with coerce: a kind accepted here is stored by
    // setStringsForKeys without passing through coerce.
    if (v.isNull()) return true;
    switch (a.type) {
    case AttributeType::String: return v.isString();
    case AttributeType::Integer: return v.isInteger();
    case AttributeType::Boolean: return v.isBoolean();
    case AttributeType::Double: return v.isReal();
    case AttributeType::Date: return v.isDate();
    case AttributeType::Data: return v.isData();
    }
    return false;
}

} // namespace

// Syncing comes before firing the fault, so the row is loaded against the current state of the
// store. The const_cast is needed because loading fills in the object, even for a const read. The
// result is returned by value, so nothing refers into attrs_ after the lock is released.
template <class Read> auto ManagedObject::readSlot(std::size_t i, Read read) const {
    ManagedObjectContext* ctx = context_;
    if (!ctx) return read(attrs_[i]);
    std::lock_guard lock(ctx->mutex_);
    ctx->syncEpochLocked();
    ctx->fireFaultLocked(const_cast<ManagedObject&>(*this));
    return read(attrs_[i]);
}

// The key is resolved before the lock is taken, as that needs nothing but the entity; an unknown
// key therefore throws without locking or loading anything.
template <class Read> auto ManagedObject::readAttribute(std::string_view key, Read read) const {
    return readSlot(attributeSlot(key), read);
}

template <class Read> auto ManagedObject::readAttribute(const AttributeKey& key, Read read) const {
    return readSlot(attributeSlot(key), read);
}

Value ManagedObject::valueForKey(std::string_view key) const {
    return readAttribute(key, [](const Value& v) { return v; });
}

std::size_t ManagedObject::attributeSlot(std::string_view key) const {
    int i = entity_->attributeIndex(key);
    if (i < 0) unknownKey(*entity_, key);
    return static_cast<std::size_t>(i);
}

std::size_t ManagedObject::attributeSlot(const AttributeKey& key) const {
    int i = key.indexIn(*entity_);
    if (i < 0) unknownKey(*entity_, key.name());
    return static_cast<std::size_t>(i);
}

void ManagedObject::setValue(Value value, std::string_view key) { setValueAt(attributeSlot(key), std::move(value)); }

void ManagedObject::setValue(Value value, const AttributeKey& key) { setValueAt(attributeSlot(key), std::move(value)); }

// The value is converted before anything is stored, so a refused value leaves the attribute, its
// change flag and the object's dirty state as they were.
void ManagedObject::setValueAt(std::size_t idx, Value value) {
    coerce(entity_->attributes()[idx], value);
    storeAttribute(idx, std::move(value));
}

void ManagedObject::setStringForKey(std::optional<std::string> text, std::string_view key) {
    setStringAt(attributeSlot(key), std::move(text), key);
}

void ManagedObject::setStringForKey(std::optional<std::string> text, const AttributeKey& key) {
    setStringAt(attributeSlot(key), std::move(text), key.name());
}

// Text for a String attribute skips coerce. For another kind of attribute the call goes through
// setValue, where present text is refused but absent text becomes null and clears the attribute.
void ManagedObject::setStringAt(std::size_t idx, std::optional<std::string> text, std::string_view key) {
    if (entity_->attributes()[idx].type != AttributeType::String) {
        setValue(optionalValue(std::move(text)), key); // throws, as for any value of the wrong kind
        return;
    }
    storeAttribute(idx, text ? Value(std::move(*text)) : Value());
}

template <class Write> void ManagedObject::writeAttributes(Write write) {
    // The context is held in a local because syncing may set context_ to null, while the guard
    // must still unlock the same mutex.
    ManagedObjectContext* ctx = context_;
    if (!ctx) {
        write(false);
        return;
    }
    std::lock_guard lock(ctx->mutex_);
    ctx->syncEpochLocked();
    if (!context_) { // its store was destroyed: it is detached now
        write(false);
        return;
    }
    // The row is loaded before writing, so the new value lands on top of the stored ones and the
    // other attributes are filled in too.
    context_->fireFaultLocked(*this);
    // The object becomes dirty only if the callback reports a change; a batch in which every text
    // was absent and passed over leaves it as it was.
    if (write(true)) context_->markDirty(*this);
}

// There is no comparison with the old value: storing an equal one still sets the flag and makes
// the object dirty.
void ManagedObject::storeAttribute(std::size_t idx, Value&& value) {
    writeAttributes([&](bool tracked) {
        attrs_[idx] = std::move(value);
        if (tracked) attrChanged_[idx] = 1;
        return true;
    });
}

// Checks first and writes second. If every attribute and value fits as it is, all go in under one
// lock; otherwise the ordinary setters handle them one at a time. Texts and values are moved out
// of the caller's variables, which should not be relied on afterwards.
void ManagedObject::setStringsForKeys(std::initializer_list<TextWrite> writes, bool presentOnly,
                                      std::initializer_list<ValueWrite> values) {
    // The positions found by the check are kept for the write (an entry has eleven texts).
    constexpr std::size_t kKept = 16;
    std::size_t slots[kKept];
    // Eleven texts and three values make 14 positions and fit. With 17 or more nothing is kept,
    // and the write looks each position up again.
    const bool kept = writes.size() + values.size() <= kKept;
    std::size_t n = 0;
    bool oneByOne = false;
    // An unknown key found by these checks throws before anything is written. Checking stops at
    // the first entry that rules out the single write, so keys after it are checked only when
    // their own setter runs.
    for (const TextWrite& w : writes) {
        const std::size_t idx = attributeSlot(w.key);
        if (kept) slots[n++] = idx;
        if (entity_->attributes()[idx].type != AttributeType::String) {
            oneByOne = true;
            break;
        }
    }
    for (const ValueWrite& v : values) {
        if (oneByOne) break;
        const std::size_t idx = attributeSlot(v.key);
        if (kept) slots[n++] = idx;
        if (!storedAsIs(entity_->attributes()[idx], v.value)) oneByOne = true;
    }
    if (oneByOne) {
        // An attribute that is not text, or a value that is not of its attribute's kind: written
        // one by one, as setStringForKey and setValue do (converted, or refused there).
        for (const TextWrite& each : writes)
            if (!presentOnly || each.text) setStringForKey(std::move(each.text), each.key);
        // A value refused here throws after the entries before it have already been stored.
        for (const ValueWrite& each : values) setValue(std::move(each.value), each.key);
        return;
    }
    writeAttributes([&](bool tracked) {
        bool changed = false;
        std::size_t i = 0;
        for (const TextWrite& w : writes) {
            // The counter moves on even for a text that is passed over, to stay level with slots.
            // With three texts, the first value's position is slots[3] whether or not the second
            // text was present.
            const std::size_t at = i++;
            if (presentOnly && !w.text) continue;
            const std::size_t idx = kept ? slots[at] : attributeSlot(w.key);
            attrs_[idx] = w.text ? Value(std::move(*w.text)) : Value();
            if (tracked) attrChanged_[idx] = 1;
            changed = true;
        }
        for (const ValueWrite& v : values) {
            const std::size_t idx = kept ? slots[i++] : attributeSlot(v.key);
            attrs_[idx] = std::move(v.value);
            if (tracked) attrChanged_[idx] = 1;
            changed = true;
        }
        return changed;
    });
}

// The slot of a to-one relationship indexes toOne_, whereas that of a to-many indexes toMany_, so
// the toMany check must come before the slot is used.
std::shared_ptr<ManagedObject> ManagedObject::objectForKey(std::string_view key) const {
    const RelationshipDescription* r = entity_->relationship(key);
    if (!r || r->toMany) unknownKey(*entity_, key);
    ManagedObjectContext* ctx = context_;
    if (!ctx) return toOne_[static_cast<std::size_t>(r->slot)];
    std::lock_guard lock(ctx->mutex_);
    ctx->syncEpochLocked();
    ctx->fireFaultLocked(const_cast<ManagedObject&>(*this));
    return toOne_[static_cast<std::size_t>(r->slot)];
}

// Without a context this does nothing, unlike setValue, because keeping the inverse in step is the
// context's work. A null object is allowed and clears the relationship; an object that has lost
// its context is ignored.
void ManagedObject::setObject(const std::shared_ptr<ManagedObject>& object, std::string_view key) {
    const RelationshipDescription* r = entity_->relationship(key);
    if (!r || r->toMany) unknownKey(*entity_, key);
    ManagedObjectContext* ctx = context_;
    if (!ctx) return;
    std::lock_guard lock(ctx->mutex_);
    ctx->syncEpochLocked();
    // Checked after syncing, since that step can detach objects whose store was destroyed.
    if (!context_ || (object && !object->context_)) return;
    ctx->setToOneLocked(*this, r, object);
}

std::vector<std::shared_ptr<ManagedObject>> ManagedObject::objectsForKey(std::string_view key) const {
    const RelationshipDescription* r = entity_->relationship(key);
    if (!r || !r->toMany) unknownKey(*entity_, key);
    ManagedObjectContext* ctx = context_;
    if (!ctx) return {};
    std::lock_guard lock(ctx->mutex_);
    ctx->syncEpochLocked();
    if (!context_) return {};
    return ctx->toManyLocked(const_cast<ManagedObject&>(*this), r);
}

// Adding means pointing the member's to-one inverse at this object. shared_from_this() requires
// this object to be owned by a shared_ptr already.
void ManagedObject::addObject(const std::shared_ptr<ManagedObject>& object, std::string_view key) {
    const RelationshipDescription* r = entity_->relationship(key);
    if (!r || !r->toMany) unknownKey(*entity_, key);
    ManagedObjectContext* ctx = context_;
    if (!ctx || !object) return;
    std::lock_guard lock(ctx->mutex_);
    ctx->syncEpochLocked();
    if (!context_ || !object->context_) return;
    ctx->setToOneLocked(*object, r->inverse, shared_from_this());
}

void ManagedObject::removeObject(const std::shared_ptr<ManagedObject>& object, std::string_view key) {
    const RelationshipDescription* r = entity_->relationship(key);
    if (!r || !r->toMany) unknownKey(*entity_, key);
    ManagedObjectContext* ctx = context_;
    if (!ctx || !object) return;
    std::lock_guard lock(ctx->mutex_);
    ctx->syncEpochLocked();
    if (!context_ || !object->context_) return;
    context_->checkOwn(*object);
    // The member's fault is fired first, because until its row is read its slot does not tell
    // which object it belongs to.
    context_->fireFaultLocked(*object);
    // The link is cleared only if the member still points here; otherwise removing it from this
    // object would cut it off from a different owner.
    if (object->toOne_[static_cast<std::size_t>(r->inverse->slot)].get() == this)
        context_->setToOneLocked(*object, r->inverse, nullptr);
}

void ManagedObject::setObjects(const std::vector<std::shared_ptr<ManagedObject>>& objects, std::string_view key) {
    setObjectsFrom(objects, key);
}

// Replaces the membership in two passes: members missing from the list are let go, then each
// listed object is pointed here. With members A and B and the list B, C, null, A's inverse is
// cleared, B and C are set to this object and the null is skipped. An empty list lets every member
// go. The callback lets lists of different subclasses share this code without being copied.
void ManagedObject::setObjectsOf(const void* list, std::size_t count, ManagedObject* (*at)(const void*, std::size_t),
                                 std::string_view key) {
    const RelationshipDescription* r = entity_->relationship(key);
    if (!r || !r->toMany) unknownKey(*entity_, key);
    ManagedObjectContext* ctx = context_;
    if (!ctx) return;
    std::lock_guard lock(ctx->mutex_);
    ctx->syncEpochLocked();
    if (!context_) return;
    auto current = context_->toManyLocked(*this, r); // a copy: the cache changes below
    for (auto& member : current) {
        bool kept = false;
        // Members are matched by object identity, and the search ends at the first match. Its cost
        // grows with the current members times the length of the list.
        for (std::size_t i = 0; i < count && !kept; ++i) kept = at(list, i) == member.get();
        if (!kept) context_->setToOneLocked(*member, r->inverse, nullptr);
    }
    auto& cache = toMany_[static_cast<std::size_t>(r->slot)];
    // Reserves for the case where every listed object is new, so the list need not grow repeatedly
    // while they are added.
    if (cache.loaded) cache.members.reserve(cache.members.size() + count);
    const std::shared_ptr<ManagedObject> self = shared_from_this();
    for (std::size_t i = 0; i < count; ++i)
        if (ManagedObject* o = at(list, i)) context_->setToOneLocked(*o, r->inverse, self);
}

// The typed readers copy only what they hand back (a string once, not the value and then its
// text).
namespace {

std::optional<std::string> asString(const Value& v) {
    if (const std::string* s = v.string()) return *s;
    return std::nullopt;
}

// Accepts a number of any kind and converts it; null, text, dates and data give no value. The
// double and bool readers follow the same rule.
std::optional<long long> asInteger(const Value& v) {
    if (v.isNumber()) return v.integerValue();
    return std::nullopt;
}

std::optional<double> asDouble(const Value& v) {
    if (v.isNumber()) return v.doubleValue();
    return std::nullopt;
}

std::optional<bool> asBool(const Value& v) {
    if (v.isNumber()) return v.boolValue();
    return std::nullopt;
}

std::optional<foundation::Date> asDate(const Value& v) {
    if (const foundation::Date* d = v.date()) return *d;
    return std::nullopt;
}

} // namespace

std::optional<std::string> ManagedObject::stringForKey(std::string_view key) const { return readAttribute(key, asString); }
std::optional<std::string> ManagedObject::stringForKey(const AttributeKey& key) const { return readAttribute(key, asString); }

// The test runs while the context's lock is held and sees the stored text itself, so it must not
// keep the view after returning. An attribute that holds no text answers false without calling it.
bool ManagedObject::stringSatisfies(const AttributeKey& key, bool (*test)(std::string_view)) const {
    return readAttribute(key, [test](const Value& v) {
        const std::string* s = v.string();
        return s && test(*s);
    });
}

std::optional<long long> ManagedObject::integerForKey(std::string_view key) const { return readAttribute(key, asInteger); }
std::optional<long long> ManagedObject::integerForKey(const AttributeKey& key) const { return readAttribute(key, asInteger); }

std::optional<double> ManagedObject::doubleForKey(std::string_view key) const { return readAttribute(key, asDouble); }
std::optional<double> ManagedObject::doubleForKey(const AttributeKey& key) const { return readAttribute(key, asDouble); }

std::optional<bool> ManagedObject::boolForKey(std::string_view key) const { return readAttribute(key, asBool); }
std::optional<bool> ManagedObject::boolForKey(const AttributeKey& key) const { return readAttribute(key, asBool); }

std::optional<foundation::Date> ManagedObject::dateForKey(std::string_view key) const { return readAttribute(key, asDate); }
std::optional<foundation::Date> ManagedObject::dateForKey(const AttributeKey& key) const { return readAttribute(key, asDate); }

std::optional<foundation::Data> ManagedObject::dataForKey(std::string_view key) const {
    // The return type is spelled out because the two returns, a Data and nullopt, have different
    // types and none could be deduced.
    return readAttribute(key, [](const Value& v) -> std::optional<foundation::Data> {
        if (const foundation::Data* d = v.data()) return *d;
        return std::nullopt;
    });
}

Predicate Predicate::equal(std::string key, Value value) {
    Predicate p;
    p.comparisons_.push_back(Comparison{std::move(key), std::move(value), std::nullopt});
    return p;
}

// The value is left null; for a to-one relationship evaluate() looks at the identifier instead.
Predicate Predicate::equalObject(std::string key, const ObjectID& object) {
    Predicate p;
    p.comparisons_.push_back(Comparison{std::move(key), Value(), object});
    return p;
}

// Joins the two lists of comparisons into a new predicate, leaving both operands unchanged. An
// empty predicate adds no condition.
Predicate Predicate::operator&&(const Predicate& other) const {
    Predicate p = *this;
    p.comparisons_.insert(p.comparisons_.end(), other.comparisons_.begin(), other.comparisons_.end());
    return p;
}

bool Predicate::evaluate(const ManagedObject& object) const {
    for (const Comparison& c : comparisons_) {
        const RelationshipDescription* r = object.entity().relationship(c.key);
        if (r && !r->toMany) {
            auto target = object.objectForKey(c.key);
            // A comparison made by equal() carries no identifier, so on a to-one relationship it
            // becomes a null one, which matches only when no object is set.
            ObjectID want = c.object.value_or(ObjectID{});
            if (!target) {
                if (!want.isNull()) return false;
                continue;
            }
            // Identifiers are equal when the keys agree and the entities share a root, so a target
            // of a subentity can match an identifier given with its parent entity.
            if (target->objectID() != want) return false;
            continue;
        }
        // A key the entity lacks makes the predicate false. Checking here avoids the exception
        // valueForKey would throw, so lists of mixed entities can be filtered.
        if (object.entity().attributeIndex(c.key) < 0) return false;
        Value v = object.valueForKey(c.key);
        // Numbers are compared as doubles so that their kind does not matter: an Integer attribute
        // holding 1 matches a predicate value of 1.0. Other values, null included, go through
        // Value's own equality.
        if (v.isNumber() && c.value.isNumber()) {
            if (v.doubleValue() != c.value.doubleValue()) return false;
        } else if (!(v == c.value)) {
            return false;
        }
    }
    return true;
}

std::string Predicate::predicateFormat() const {
    std::string out;
    for (const Comparison& c : comparisons_) {
        if (!out.empty()) out += " AND ";
        out += c.key + " == ";
        if (c.object) out += c.object->URIRepresentation();
        else if (c.value.isNull()) out += "nil";
        else if (c.value.isString()) out += "\"" + *c.value.string() + "\"";
        else out += c.value.description();
    }
    return out;
}

} // namespace quillan::store
