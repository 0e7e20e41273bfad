/*
 * Turns a declared object model into resolved lookup tables and SQL text. Declaring entities and
 * properties only records names. One finalising pass then links parents, flattens inherited
 * properties into each entity, pairs relationships with their inverses and builds the statements.
 * Property lookups, object creation and the column listings read those derived lists, so they find
 * nothing useful until finalising has succeeded. Entity lookup by name works as soon as an entity
 * is added. Malformed models are refused by throwing.
 */
#include "platform/store/Model.h"

#include "platform/foundation/Error.h"
#include "platform/store/ManagedObject.h"

#include <algorithm>
#include <cctype>
#include <set>

namespace quillan::store {

using foundation::Exception;
using foundation::kInternalInconsistencyException;

namespace {

// Up to this many entities, entity() compares names in a list rather than hashing.
constexpr std::size_t kListedEntities = 32;

[[noreturn]] void fail(const std::string& reason) {
    throw Exception(kInternalInconsistencyException, reason);
}

// Names become SQL identifiers (quoted), so only plain identifiers are accepted.
void checkName(const std::string& name) {
    // The casts matter: isalpha and isalnum are undefined for a negative char, which a byte above
    // 127 can be where char is signed.
    if (name.empty() || !(std::isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_'))
        fail("invalid name in object model: '" + name + "'");
    for (char c : name)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_'))
            fail("invalid name in object model: '" + name + "'");
}

// For example "title" becomes "ZTITLE". The result depends on the name alone, so two sub-entities
// that declare the same property name share one column of their common table.
std::string columnName(const std::string& property) {
    std::string out = "Z";
    for (char c : property) out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// Integer and Boolean share a type, as do Double and Date, so such pairs also pass the column
// agreement check in finalize().
const char* sqlType(AttributeType type) {
    switch (type) {
    case AttributeType::String: return "TEXT";
    case AttributeType::Integer:
    case AttributeType::Boolean: return "INTEGER";
    case AttributeType::Double:
    case AttributeType::Date: return "REAL";
    case AttributeType::Data: return "BLOB";
    }
    // Reached only by a value outside the enumerators. The switch has no default, which lets a
    // compiler warn when a new type is not handled.
    return "BLOB";
}

} // namespace

// The first value is 1, which leaves 0 free for AttributeKey to mean that nothing is remembered
// yet. Relaxed order is enough because only uniqueness matters, and the atomic add gives that
// across threads.
std::uint64_t EntityDescription::nextSerial() {
    static std::atomic<std::uint64_t> last{0};
    return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

// An entity without a parent is its own root. Parents are linked by finalize(), so before that
// this returns the entity itself.
const EntityDescription* EntityDescription::rootEntity() const {
    const EntityDescription* e = this;
    while (e->parent_) e = e->parent_;
    return e;
}

// Compares addresses, starting with the entity itself, so an entity is a kind of itself. A null
// argument gives false.
bool EntityDescription::isKindOf(const EntityDescription* other) const {
    for (const EntityDescription* e = this; e; e = e->parent_)
        if (e == other) return true;
    return false;
}

std::size_t EntityDescription::nameHash(std::string_view name) {
    std::size_t h = 14695981039346656037ull; // FNV-1a: names are short
    for (char c : name) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    // Folds high bits into the low ones, since callers mask the hash down to the low bits of a
    // small table.
    return h ^ (h >> 29);
}

int EntityDescription::attributeIndex(std::string_view name) const {
    // The slots stay empty until finalize() builds them; until then the lookup goes through the
    // map.
    if (attributeSlots_.empty()) {
        auto it = attributeIndex_.find(name);
        return it == attributeIndex_.end() ? -1 : it->second;
    }
    // The slot count is a power of two, so the mask replaces a modulo and also wraps the probe:
    // with 8 slots, the one after 7 is 0.
    const std::size_t mask = attributeSlots_.size() - 1;
    // The loop has no bound of its own. It ends because the table is at most half full, so a probe
    // reaches either the name or an empty slot. Filling the table further would risk an endless
    // loop on an absent name.
    for (std::size_t i = nameHash(name) & mask;; i = (i + 1) & mask) {
        std::uint32_t slot = attributeSlots_[i];
        if (slot == 0) return -1;
        if (attributes_[slot - 1].name == name) return static_cast<int>(slot - 1);
    }
}

const RelationshipDescription* EntityDescription::relationship(std::string_view name) const {
    // Covers inherited relationships too, to-one before to-many. Order does not affect the answer,
    // as finalize() refuses duplicate names within an entity.
    for (const auto& [known, r] : relationshipIndex_)
        if (known == name) return r;
    return nullptr;
}

EntityDescription& EntityDescription::setAbstract(bool abstract) {
    abstract_ = abstract;
    return *this;
}

EntityDescription& EntityDescription::addAttribute(std::string name, AttributeType type) {
    checkName(name);
    // The column is left empty and duplicates are not checked here, because inherited names are
    // unknown until finalize() links the parents.
    ownAttributes_.push_back(AttributeDescription{std::move(name), type, {}});
    return *this;
}

EntityDescription& EntityDescription::addRelationship(std::string name, std::string destination, std::string inverse,
                                                      bool toMany, DeleteRule rule) {
    checkName(name);
    // Held by pointer so its address survives growth of the list: the flattened lists, the name
    // index and the inverse links all keep raw pointers to it.
    auto r = std::make_unique<RelationshipDescription>();
    r->name = std::move(name);
    // Destination and inverse are kept as names, so entities may refer to one another in any order
    // of declaration. finalize() resolves them and refuses unknown ones.
    r->destinationName = std::move(destination);
    r->inverseName = std::move(inverse);
    r->toMany = toMany;
    r->deleteRule = rule;
    ownRelationships_.push_back(std::move(r));
    return *this;
}

EntityDescription& EntityDescription::addToOne(std::string name, std::string destination, std::string inverse,
                                               DeleteRule rule) {
    return addRelationship(std::move(name), std::move(destination), std::move(inverse), false, rule);
}

EntityDescription& EntityDescription::addToMany(std::string name, std::string destination, std::string inverse,
                                                DeleteRule rule) {
    return addRelationship(std::move(name), std::move(destination), std::move(inverse), true, rule);
}

std::shared_ptr<ManagedObject> EntityDescription::makeObject() const {
    // A factory that makes its object through newObject allocates the entity's values with it.
    struct Wanted {
        // Runs before the constructor body overwrites the count, so it captures the outer value.
        // The destructor puts that back even when the factory throws or itself makes another
        // object.
        std::size_t previous = detail::tSlotsWanted;
        explicit Wanted(std::size_t count) { detail::tSlotsWanted = count; }
        ~Wanted() { detail::tSlotsWanted = previous; }
    } wanted(attributes_.size());
    if (factory_) return factory_();
    return newObject<ManagedObject>();
}

EntityDescription& ManagedObjectModel::addEntity(std::string name, EntityDescription::Factory factory,
                                                 std::string parent) {
    if (finalized_) fail("the object model is finalised; entity '" + name + "' cannot be added");
    checkName(name);
    if (byName_.count(name)) fail("entity '" + name + "' is declared twice");
    auto e = std::make_unique<EntityDescription>();
    e->name_ = name;
    e->parentName_ = std::move(parent);
    e->factory_ = std::move(factory);
    // The entity lives on the heap, so this pointer and the returned reference stay valid as more
    // entities are added.
    EntityDescription* raw = e.get();
    entities_.push_back(std::move(e));
    byName_[name] = raw;
    // The view must refer to the entity's own name, not to the parameter, which is gone when this
    // returns. Changing name_ later would break the lookup.
    entityNames_.emplace_back(raw->name_, raw);
    return *raw;
}

const EntityDescription* ManagedObjectModel::entity(std::string_view name) const {
    // Both containers hold the same entries, so the limit affects speed and not the result: 32
    // entities are scanned, 33 are hashed.
    if (entityNames_.size() <= kListedEntities) {
        for (const auto& [known, e] : entityNames_)
            if (known == name) return e;
        return nullptr;
    }
    auto it = byName_.find(name);
    return it == byName_.end() ? nullptr : it->second;
}

std::vector<const EntityDescription*> ManagedObjectModel::entities() const {
    std::vector<const EntityDescription*> out;
    for (auto& e : entities_) out.push_back(e.get());
    return out;
}

// Meaningful after finalize(): before it no parent is linked and every entity counts as a root.
std::vector<const EntityDescription*> ManagedObjectModel::rootEntities() const {
    std::vector<const EntityDescription*> out;
    for (auto& e : entities_)
        if (!e->parent_) out.push_back(e.get());
    return out;
}

std::vector<std::pair<std::string, std::string>> ManagedObjectModel::tableColumns(const EntityDescription* root) const {
    std::vector<std::pair<std::string, std::string>> out;
    // Family members repeat their inherited columns. With a root attribute "title" and two
    // sub-entities, "ZTITLE" turns up three times and is listed once, at its first place.
    std::set<std::string> seen;
    for (const EntityDescription* e : root->family_) {
        for (auto& a : e->attributes_)
            if (seen.insert(a.column).second) out.emplace_back(a.column, sqlType(a.type));
        for (auto* r : e->toOne_)
            if (seen.insert(r->column).second) out.emplace_back(r->column, "INTEGER");
    }
    return out;
}

std::vector<const RelationshipDescription*> ManagedObjectModel::allToOneRelationships() const {
    std::vector<const RelationshipDescription*> out;
    // Walks the declared relationships, not the flattened ones, so an inherited relationship is
    // listed once, under the entity that declares it.
    for (auto& e : entities_)
        for (auto& r : e->ownRelationships_)
            if (!r->toMany) out.push_back(r.get());
    return out;
}

// The passes build on one another and their order matters. A failure throws with finalized_ still
// false and the earlier passes' results left in place.
void ManagedObjectModel::finalize() {
    if (finalized_) return;
    // Parents, and the family lists (parents before children, in declaration order).
    for (auto& e : entities_) {
        if (e->parentName_.empty()) continue;
        auto it = byName_.find(e->parentName_);
        if (it == byName_.end()) fail("entity '" + e->name_ + "' has an unknown parent '" + e->parentName_ + "'");
        e->parent_ = it->second;
    }
    for (auto& e : entities_) {
        // A valid chain has fewer ancestors than there are entities, so a longer one must loop.
        // With A under B and B under A, the depth reaches 3 against 2 entities. This has to come
        // before the ordering below, which would not end on a loop.
        int depth = 0;
        for (const EntityDescription* p = e->parent_; p; p = p->parent_)
            if (++depth > static_cast<int>(entities_.size())) fail("entity '" + e->name_ + "' inherits from itself");
    }
    std::vector<EntityDescription*> ordered; // every parent before its children
    std::set<const EntityDescription*> placed;
    // Sweeps until all are placed. A child declared before its parent waits for a later sweep;
    // without loops, every sweep places at least one entity.
    while (ordered.size() < entities_.size()) {
        for (auto& e : entities_) {
            if (placed.count(e.get())) continue;
            if (e->parent_ && !placed.count(e->parent_)) continue;
            ordered.push_back(e.get());
            placed.insert(e.get());
        }
    }
    for (EntityDescription* e : ordered) {
        e->family_.clear();
        // Adds the entity to its own family and to that of every ancestor.
        for (const EntityDescription* p = e; p; p = p->parent_)
            const_cast<EntityDescription*>(p)->family_.push_back(e);
    }
    for (auto& e : entities_) { // self first, then descendants in declaration order
        auto& f = e->family_;
        auto self = std::find(f.begin(), f.end(), e.get());
        std::rotate(f.begin(), self, self + 1);
    }

    // Inherited properties first, then the entity's own.
    for (EntityDescription* e : ordered) {
        // Copies the parent's finished lists, which relies on the parent having been handled
        // earlier in this loop. If the parent has two attributes, they keep positions 0 and 1 and
        // the entity's own start at 2.
        e->attributes_ = e->parent_ ? e->parent_->attributes_ : std::vector<AttributeDescription>{};
        e->toOne_ = e->parent_ ? e->parent_->toOne_ : std::vector<const RelationshipDescription*>{};
        e->toMany_ = e->parent_ ? e->parent_->toMany_ : std::vector<const RelationshipDescription*>{};
        for (auto a : e->ownAttributes_) {
            a.column = columnName(a.name);
            e->attributes_.push_back(a);
        }
        for (auto& r : e->ownRelationships_) {
            r->owner = e;
            if (r->toMany) {
                // Taken before the push, so it is the position the relationship is about to get,
                // counted after the inherited ones.
                r->slot = static_cast<int>(e->toMany_.size());
                e->toMany_.push_back(r.get());
            } else {
                r->column = columnName(r->name);
                r->slot = static_cast<int>(e->toOne_.size());
                e->toOne_.push_back(r.get());
            }
        }
        // One set spans attributes and both kinds of relationship, inherited included, so a
        // sub-entity cannot redeclare a parent's property, even as another kind.
        std::set<std::string> names;
        e->attributeIndex_.clear();
        e->relationshipIndex_.clear();
        for (std::size_t i = 0; i < e->attributes_.size(); ++i) {
            if (!names.insert(e->attributes_[i].name).second)
                fail("entity '" + e->name_ + "' declares '" + e->attributes_[i].name + "' twice");
            e->attributeIndex_[e->attributes_[i].name] = static_cast<int>(i);
        }
        // Doubling from 8 keeps the power of two that masking needs and at least half the slots
        // empty: 4 attributes fit in 8 slots, 5 need 16.
        std::size_t capacity = 8;
        while (capacity < e->attributes_.size() * 2) capacity *= 2;
        e->attributeSlots_.assign(capacity, 0);
        for (std::size_t i = 0; i < e->attributes_.size(); ++i) {
            // Must use the same hash, mask and step as attributeIndex(), or stored names would not
            // be found.
            std::size_t at = EntityDescription::nameHash(e->attributes_[i].name) & (capacity - 1);
            while (e->attributeSlots_[at] != 0) at = (at + 1) & (capacity - 1);
            e->attributeSlots_[at] = static_cast<std::uint32_t>(i + 1);
        }
        for (auto* r : e->toOne_) {
            if (!names.insert(r->name).second) fail("entity '" + e->name_ + "' declares '" + r->name + "' twice");
            e->relationshipIndex_.emplace_back(r->name, r);
        }
        for (auto* r : e->toMany_) {
            if (!names.insert(r->name).second) fail("entity '" + e->name_ + "' declares '" + r->name + "' twice");
            e->relationshipIndex_.emplace_back(r->name, r);
        }
    }

    // Destinations and inverses.
    for (auto& e : entities_) {
        for (auto& r : e->ownRelationships_) {
            auto it = byName_.find(r->destinationName);
            if (it == byName_.end())
                fail("relationship '" + e->name_ + "." + r->name + "' has an unknown destination '" + r->destinationName + "'");
            r->destination = it->second;
            // The family includes the entity itself, so a size above 1 means it has sub-entities.
            if (!r->toMany && r->destination->family_.size() > 1)
                fail("to-one relationship '" + e->name_ + "." + r->name + "' must point at an entity without sub-entities");
        }
    }
    // A separate pass, because the match below reads the inverse's destination, which may belong
    // to an entity declared later.
    for (auto& e : entities_) {
        for (auto& r : e->ownRelationships_) {
            if (r->inverseName.empty()) {
                if (r->toMany) fail("to-many relationship '" + e->name_ + "." + r->name + "' needs a to-one inverse");
                continue;
            }
            const RelationshipDescription* inv = r->destination->relationship(r->inverseName);
            if (!inv) fail("relationship '" + e->name_ + "." + r->name + "' has an unknown inverse '" + r->inverseName + "'");
            // The inverse must name this relationship back, and must point at this entity or one
            // of its ancestors.
            if (inv->inverseName != r->name || !e->isKindOf(inv->destination) )
                fail("relationships '" + e->name_ + "." + r->name + "' and its inverse do not match");
            // Neither side of such a pair would have a key column to store the link. One-to-one
            // pairs pass.
            if (r->toMany && inv->toMany)
                fail("many-to-many relationship '" + e->name_ + "." + r->name + "' is not supported");
            r->inverse = inv;
        }
    }

    // Columns shared by a hierarchy must agree on their type.
    for (auto& e : entities_) {
        // Only roots get a table name; table() reaches it from a sub-entity through rootEntity().
        if (e->parent_) continue;
        e->table_ = columnName(e->name_);
        std::unordered_map<std::string, std::string> types;
        for (const EntityDescription* m : e->family_) {
            for (auto& a : m->attributes_) {
                // The first use of a column fixes its type, and inherited repeats agree with it.
                // Siblings declaring "size" as String and as Integer give TEXT against INTEGER and
                // are refused.
                auto [it, fresh] = types.emplace(a.column, sqlType(a.type));
                if (!fresh && it->second != sqlType(a.type))
                    fail("column '" + a.column + "' of '" + e->name_ + "' has two types");
            }
            for (auto* r : m->toOne_) {
                auto [it, fresh] = types.emplace(r->column, "INTEGER");
                if (!fresh && it->second != "INTEGER") fail("column '" + r->column + "' of '" + e->name_ + "' has two types");
            }
        }
    }

    // Needs the table names from the loop above, since a sub-entity may be declared before its
    // root.
    for (auto& e : entities_) {
        // Both strings grow together, so placeholders line up with columns. A root "Note" with
        // attribute "title" and to-one "folder" inserts into "ZNOTE" (Z_PK, Z_ENT, "ZTITLE",
        // "ZFOLDER") with values (?, 'Note', ?, ?): the key is bound first, then attributes, then
        // to-one keys.
        std::string cols, marks;
        for (auto& a : e->attributes_) {
            cols += ", \"" + a.column + "\"";
            marks += ", ?";
        }
        for (auto* r : e->toOne_) {
            cols += ", \"" + r->column + "\"";
            marks += ", ?";
        }
        // Two fixed columns lead, so the attribute at index i is result column i + 2, counting
        // from 0.
        e->selectColumns_ = "Z_PK, Z_ENT" + cols;
        // The kind is the same in every row the entity writes: it is part of the statement (the
        // name is a plain identifier), not a value bound for each row.
        e->insertSql_ = "INSERT INTO \"" + e->rootEntity()->table_ + "\" (Z_PK, Z_ENT" + cols + ") VALUES (?, '" + e->name_ +
                        "'" + marks + ")";
    }
    // Set last, so a model that failed a check does not report itself as finalised.
    finalized_ = true;
}

} // namespace quillan::store
