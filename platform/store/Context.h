#pragma once
// ManagedObjectContext: a scratch pad of objects over the shared coordinator. Inserts, changes
// and deletions stay private to the context until save(), which writes them all in one
// transaction. Fetches answer what is saved in the store (objects deleted in this context but
// not yet saved are left out; unsaved inserts and changes are not matched).
//
// Every operation, including each object accessor, holds the context's recursive lock, so a
// context may be shared between threads; lock()/unlock() let a caller keep it for a sequence of
// operations (create, fill, save) without another thread's work interleaving.

#include "platform/foundation/Error.h"
#include "platform/store/Coordinator.h"
#include "platform/store/ManagedObject.h"

#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace quillan::store {

class ManagedObjectContext : public std::enable_shared_from_this<ManagedObjectContext> {
public:
    explicit ManagedObjectContext(std::shared_ptr<PersistentStoreCoordinator> coordinator);
    ~ManagedObjectContext();
    ManagedObjectContext(const ManagedObjectContext&) = delete;
    ManagedObjectContext& operator=(const ManagedObjectContext&) = delete;

    const std::shared_ptr<PersistentStoreCoordinator>& persistentStoreCoordinator() const { return coordinator_; }

    // A new object of the named entity. Throws foundation::Exception
    // (NSInternalInconsistencyException) for an unknown entity, NSInvalidArgumentException for an
    // abstract one.
    std::shared_ptr<ManagedObject> insertNewObject(std::string_view entityName);
    template <class T> std::shared_ptr<T> insert() {
        return std::dynamic_pointer_cast<T>(insertNewObject(T::entityName()));
    }
    // Marks the object deleted (its cascade relationships with it; the others let go of it).
    // The row goes at the next save.
    void deleteObject(const std::shared_ptr<ManagedObject>& object);

    bool hasChanges() const;
    // Writes every change in one transaction. On failure the transaction is rolled back, *error
    // is set and the context keeps its unsaved changes.
    bool save(foundation::Error* error);

    // nullopt with *error when the entity is unknown, a key is not in the entity, or the
    // store fails.
    std::optional<std::vector<std::shared_ptr<ManagedObject>>> executeFetchRequest(const FetchRequest& request,
                                                                                   foundation::Error* error);
    std::optional<std::vector<ObjectID>> executeFetchRequestForIDs(const FetchRequest& request,
                                                                   foundation::Error* error);

    // The context's object for the identifier (a fault when not yet registered); nullptr for a
    // null identifier, an entity of another model or another context's temporary identifier.
    std::shared_ptr<ManagedObject> objectWithID(const ObjectID& id);
    // Without merging: unsaved changes are dropped and the object re-reads the store on next
    // access. With merging: the saved values are read now and the unsaved changes kept on top.
    void refreshObject(const std::shared_ptr<ManagedObject>& object, bool mergeChanges);
    // Forgets every object (they become detached) and every unsaved change.
    void reset();

    void lock() { mutex_.lock(); }
    void unlock() { mutex_.unlock(); }
    bool try_lock() { return mutex_.try_lock(); }

    std::size_t registeredObjectCount() const;

private:
    friend class ManagedObject;
    struct Key {
        const EntityDescription* root;
        std::int64_t pk;
        bool operator==(const Key& o) const { return root == o.root && pk == o.pk; }
    };
    struct KeyHash {
        std::size_t operator()(const Key& k) const {
            return std::hash<const void*>()(k.root) ^ (std::hash<std::int64_t>()(k.pk) * 1099511628211ull);
        }
    };

    std::shared_ptr<ManagedObject> registerLocked(const EntityDescription* entity, std::int64_t pk);
    void prepareObject(ManagedObject& o, const EntityDescription* entity, std::int64_t pk);
    void fireFaultLocked(ManagedObject& o) const;
    void loadRowLocked(ManagedObject& o, bool keepChanges) const;
    void fillFromRow(ManagedObject& o, class SqliteStatement& st, bool keepChanges, std::uint64_t generation) const;
    const std::vector<std::shared_ptr<ManagedObject>>& toManyLocked(ManagedObject& o, const RelationshipDescription* r);
    void setToOneRawLocked(ManagedObject& o, const RelationshipDescription* r, const std::shared_ptr<ManagedObject>& target);
    void setToOneLocked(ManagedObject& o, const RelationshipDescription* r, const std::shared_ptr<ManagedObject>& target);
    void markDirty(ManagedObject& o);
    void deleteLocked(const std::shared_ptr<ManagedObject>& object);
    void detachLocked(ManagedObject& o);
    bool fetchLocked(const FetchRequest& request, bool idsOnly, std::vector<std::shared_ptr<ManagedObject>>* objects,
                     std::vector<ObjectID>* ids, foundation::Error* error);
    void checkOwn(const ManagedObject& o) const;
    void syncEpochLocked() const;

    mutable std::recursive_mutex mutex_;
    std::shared_ptr<PersistentStoreCoordinator> coordinator_;
    const ManagedObjectModel* model_;
    mutable std::uint64_t epoch_ = 0;
    std::unordered_map<Key, std::shared_ptr<ManagedObject>, KeyHash> registered_;
    std::vector<std::shared_ptr<ManagedObject>> inserted_; // in insertion order
    std::unordered_set<ManagedObject*> updated_;           // saved objects with changes
    std::vector<std::shared_ptr<ManagedObject>> deleted_;  // saved objects marked deleted
    // Where this context's new objects are made (under the lock).
    detail::ObjectArena arena_;
};

} // namespace quillan::store
