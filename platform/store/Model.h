#pragma once
// The entity model of the object store, declared in code: entities (possibly abstract, possibly
// sub-entities of another), their attributes and their relationships with inverses. A model is
// built once, finalised, and then shared read-only by every coordinator and context.
//
// Storage layout (used by the coordinator): one table per root entity holding the rows of the
// whole hierarchy, a text column naming each row's concrete entity, one column per attribute
// and one key column per to-one relationship. A to-many relationship has no column: its members
// are the rows whose inverse to-one points back, so every to-many needs a to-one inverse.

#include "platform/foundation/Value.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quillan::store {

// Name tables are looked up with string views, without making a string for each lookup.
struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
};

class ManagedObject;
class EntityDescription;

enum class AttributeType { String, Integer, Double, Boolean, Date, Data };
enum class DeleteRule { Nullify, Cascade };

struct AttributeDescription {
    std::string name;
    AttributeType type = AttributeType::String;
    std::string column; // set when the model is finalised
};

struct RelationshipDescription {
    std::string name;
    std::string destinationName;
    std::string inverseName; // empty: no inverse (only allowed for to-one)
    bool toMany = false;
    DeleteRule deleteRule = DeleteRule::Nullify;

    // Resolved when the model is finalised.
    const EntityDescription* destination = nullptr;
    const RelationshipDescription* inverse = nullptr;
    const EntityDescription* owner = nullptr; // entity that declares it
    std::string column;                        // to-one only
    int slot = -1; // index among the owner's to-one (or to-many) relationships, inherited first
};

class EntityDescription {
public:
    using Factory = std::function<std::shared_ptr<ManagedObject>()>;

    const std::string& name() const { return name_; }
    bool isAbstract() const { return abstract_; }
    const EntityDescription* superentity() const { return parent_; }
    const EntityDescription* rootEntity() const;
    // This entity and every entity below it (self first).
    const std::vector<const EntityDescription*>& selfAndSubentities() const { return family_; }
    bool isKindOf(const EntityDescription* other) const;

    // Inherited properties come first, so a sub-entity keeps its parent's indexes.
    const std::vector<AttributeDescription>& attributes() const { return attributes_; }
    const std::vector<const RelationshipDescription*>& toOneRelationships() const { return toOne_; }
    const std::vector<const RelationshipDescription*>& toManyRelationships() const { return toMany_; }
    int attributeIndex(std::string_view name) const;      // -1 when absent
    const RelationshipDescription* relationship(std::string_view name) const;

    // Fluent declaration (before the model is finalised).
    EntityDescription& setAbstract(bool abstract);
    EntityDescription& addAttribute(std::string name, AttributeType type);
    EntityDescription& addToOne(std::string name, std::string destination, std::string inverse = {},
                                DeleteRule rule = DeleteRule::Nullify);
    EntityDescription& addToMany(std::string name, std::string destination, std::string inverse,
                                 DeleteRule rule = DeleteRule::Nullify);

    // Table of the hierarchy and the SQL the coordinator uses for this concrete entity.
    const std::string& table() const { return rootEntity()->table_; }
    // Columns of a row of this entity: attributes, then to-one keys, in index order.
    const std::string& selectColumns() const { return selectColumns_; }
    const std::string& insertSql() const { return insertSql_; }

    std::shared_ptr<ManagedObject> makeObject() const;

    // Distinct for every entity description the process makes (never 0), so a position learned
    // for one is never taken for another that later lives at the same address.
    std::uint64_t serial() const { return serial_; }

private:
    EntityDescription& addRelationship(std::string name, std::string destination, std::string inverse, bool toMany,
                                       DeleteRule rule);
    friend class ManagedObjectModel;
    static std::uint64_t nextSerial();
    std::uint64_t serial_ = nextSerial();
    std::string name_;
    std::string parentName_;
    bool abstract_ = false;
    Factory factory_;
    const EntityDescription* parent_ = nullptr;
    std::vector<const EntityDescription*> family_;
    std::vector<AttributeDescription> ownAttributes_;
    std::vector<std::unique_ptr<RelationshipDescription>> ownRelationships_;

    std::vector<AttributeDescription> attributes_;
    std::vector<const RelationshipDescription*> toOne_;
    std::vector<const RelationshipDescription*> toMany_;
    std::unordered_map<std::string, int, NameHash, std::equal_to<>> attributeIndex_;
    // Open-addressing table over attributes_ (index + 1, 0 when empty; at most half full): every
    // attribute access looks a name up, so this stays a few compares.
    std::vector<std::uint32_t> attributeSlots_;
    static std::size_t nameHash(std::string_view name);
    // The relationships by name: an object's relationships are looked up by name whenever they are
    // set, and a few names compared by length first cost less than hashing the name.
    std::vector<std::pair<std::string_view, const RelationshipDescription*>> relationshipIndex_;
    std::string table_;
    std::string selectColumns_;
    std::string insertSql_;
};

// An attribute name an accessor uses on every call: it remembers the attribute's position in the
// last entity it was looked up in, so the usual call (the same entity over and over) does not
// hash and compare the name. Safe to share between threads (the entity and position are one
// word); meant to be a static of the accessor.
class AttributeKey {
public:
    constexpr explicit AttributeKey(std::string_view name) : name_(name) {}
    AttributeKey(const AttributeKey&) = delete;
    AttributeKey& operator=(const AttributeKey&) = delete;

    std::string_view name() const { return name_; }
    // As entity.attributeIndex(name()): -1 when the entity has no such attribute.
    int indexIn(const EntityDescription& entity) const {
        const std::uint64_t seen = seen_.load(std::memory_order_relaxed);
        if (seen != 0 && (seen >> kIndexBits) == entity.serial()) return static_cast<int>(seen & kIndexMask);
        const int index = entity.attributeIndex(name_);
        // Only positions found are kept: an entity's attributes do not change once it has any.
        if (index >= 0 && static_cast<std::uint64_t>(index) <= kIndexMask && entity.serial() < (1ull << (64 - kIndexBits)))
            seen_.store((entity.serial() << kIndexBits) | static_cast<std::uint64_t>(index), std::memory_order_relaxed);
        return index;
    }

private:
    static constexpr int kIndexBits = 16;
    static constexpr std::uint64_t kIndexMask = (1ull << kIndexBits) - 1;
    std::string_view name_;
    mutable std::atomic<std::uint64_t> seen_{0};
};

class ManagedObjectModel {
public:
    ManagedObjectModel() = default;
    ManagedObjectModel(const ManagedObjectModel&) = delete;
    ManagedObjectModel& operator=(const ManagedObjectModel&) = delete;

    // Declares an entity. The factory makes the object class for the entity (a plain
    // ManagedObject when empty). Throws when the model is already finalised or the name is taken.
    EntityDescription& addEntity(std::string name, EntityDescription::Factory factory = {},
                                 std::string parent = {});
    // Resolves parents, inverses and columns and checks the model; throws
    // foundation::Exception (NSInternalInconsistencyException) on a malformed model.
    void finalize();
    bool isFinalized() const { return finalized_; }

    const EntityDescription* entity(std::string_view name) const; // nullptr when absent
    std::vector<const EntityDescription*> entities() const;
    std::vector<const EntityDescription*> rootEntities() const;
    // Every column of a root entity's table (name and SQL type), id and entity columns excluded.
    std::vector<std::pair<std::string, std::string>> tableColumns(const EntityDescription* root) const;
    // Every to-one relationship stored in a table (for key indexes and for clearing keys that
    // point at a deleted row).
    std::vector<const RelationshipDescription*> allToOneRelationships() const;

private:
    bool finalized_ = false;
    std::vector<std::unique_ptr<EntityDescription>> entities_;
    std::unordered_map<std::string, EntityDescription*, NameHash, std::equal_to<>> byName_;
    // The same in the order declared, for entity(): every object made looks its entity up by name,
    // and a model's few names compared by length first cost less than hashing the name.
    std::vector<std::pair<std::string_view, EntityDescription*>> entityNames_;
};

} // namespace quillan::store
