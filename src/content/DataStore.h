#pragma once
// DataStore: the store front the application calls. Each front owns one repository and so one
// object context on the shared store; the process-wide default front belongs to the main thread.
// Background work makes its own front (its own context), saves it and lets it go; a background
// writer into the default front brackets create-to-save with lock()/unlock().
//
// A class argument names an entity by its class name; the templates take the entity class:
//   auto feed = store->createObjectOfClass<Feed>();
//   auto feed = store->retrieveSingleEntityForClass<Feed>(Value(key), "key");

#include "platform/foundation/FileLock.h"
#include "platform/foundation/Value.h"
#include "src/content/CoreDataRepository.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quillan::content {

class DataStore {
public:
    // Creates the default store once, the first time the class is used.
    static void initialize();
    // Under the class lock: creates the default store when there is none.
    static void initializeDataStore();
    // Under the class lock: saves the default store and lets it go (defaultStore() is then null).
    static void shutdown();
    static std::shared_ptr<DataStore> defaultStore();
    // A new front with its own context on the shared store.
    static std::shared_ptr<DataStore> create();
    // Removes the store file (every front then sees an empty store).
    static void wipeout();
    // Held from reading what the store holds to saving what replaces it, so that the runs sharing
    // the store file follow one another there: a lock on a file beside it, waited for
    // kStoreLockWait at most (past it, or when it cannot be had at all, the work goes on without
    // it and the log says so, naming `what`). The threads of one run follow one another too.
    static constexpr double kStoreLockWait = 5;
    static std::unique_ptr<foundation::FileLock> lockStore(const std::string& what);
    // The file whose lock lockStore takes: beside the store file.
    static std::string storeLockPath();
    // Held from looking up the feed stored under one key to saving what replaces it, so that two
    // fetches of one key never leave two feeds behind, nor one replace rows the other has just
    // saved without seeing them: those of one key in this run follow one another, and, through
    // lockStore, those of every run sharing the store.
    class KeyLock {
    public:
        KeyLock(std::unique_lock<std::mutex> key, std::unique_ptr<foundation::FileLock> store);
        // Whether the other runs are held off (the store's lock is held).
        bool holdsStore() const;

    private:
        // Let go in the reverse order: the store's lock first.
        std::unique_lock<std::mutex> key_;
        std::unique_ptr<foundation::FileLock> store_;
    };
    static KeyLock lockForKey(const std::string& key);

    DataStore();
    ~DataStore();
    DataStore(const DataStore&) = delete;
    DataStore& operator=(const DataStore&) = delete;

    // nullptr (and a log line) for a class that is not an entity or is abstract.
    std::shared_ptr<store::ManagedObject> createObjectOfClass(const std::string& className);
    template <class T> std::shared_ptr<T> createObjectOfClass() {
        return std::dynamic_pointer_cast<T>(createObjectOfClass(T::entityName()));
    }
    void deleteEntity(const std::shared_ptr<store::ManagedObject>& entity);
    // Saves the context; failures are logged (and rolled back), not returned.
    bool save();
    // Held from creating an object to saving it by writers on other threads.
    void lock();
    void unlock();
    // Re-reads the object from the store; without merging its unsaved changes are dropped, with
    // merging they are kept on top of the saved values.
    void refreshEntity(const std::shared_ptr<store::ManagedObject>& entity, bool mergeChanges = false);
    std::shared_ptr<store::ManagedObject> entityWithID(const store::ObjectID& objectID);
    template <class T> std::shared_ptr<T> entityWithID(const store::ObjectID& objectID) {
        return std::dynamic_pointer_cast<T>(entityWithID(objectID));
    }

    // Identifier lookups; nullopt (logged) when the class is not an entity or the store fails.
    std::optional<ObjectIDList> retrieveEntityIDsForClass(const std::string& className);
    std::optional<ObjectIDList> retrieveEntityIDsForClass(const std::string& className, const foundation::Value& value,
                                                          const std::string& attribute);
    std::optional<ObjectIDList> retrieveEntityIDsForClass(const std::string& className, const store::Predicate& predicate);
    std::optional<ObjectIDList> retrieveEntityIDsForClass(const std::string& className,
                                                          const std::vector<store::SortDescriptor>& sortDescriptors);
    std::optional<ObjectIDList> retrieveEntityIDsForClass(const std::string& className,
                                                          const std::vector<store::SortDescriptor>& sortDescriptors,
                                                          const std::optional<store::Predicate>& predicate);
    std::optional<ObjectList> retrieveEntitiesForClass(const std::string& className,
                                                       const std::vector<store::SortDescriptor>& sortDescriptors,
                                                       const std::optional<store::Predicate>& predicate);
    template <class T>
    std::optional<std::vector<std::shared_ptr<T>>> retrieveEntitiesForClass(
        const std::vector<store::SortDescriptor>& sortDescriptors = {},
        const std::optional<store::Predicate>& predicate = std::nullopt) {
        auto found = retrieveEntitiesForClass(T::entityName(), sortDescriptors, predicate);
        if (!found) return std::nullopt;
        std::vector<std::shared_ptr<T>> out;
        for (auto& o : *found)
            if (auto t = std::dynamic_pointer_cast<T>(o)) out.push_back(std::move(t));
        return out;
    }

    // The one object whose attribute equals the value, or nullptr when there is none. When
    // several match (two feeds under one key), the line "Found N <class> entities with the same
    // <attribute> (<value>)" is logged, the newest is answered and the others are deleted from
    // this front (gone at its next save). nullptr too when the store could not be asked (logged),
    // which `error`, when given, then holds.
    std::shared_ptr<store::ManagedObject> retrieveSingleEntityForClass(const std::string& className,
                                                                       const foundation::Value& value,
                                                                       const std::string& attribute,
                                                                       foundation::Error* error = nullptr);
    template <class T>
    std::shared_ptr<T> retrieveSingleEntityForClass(const foundation::Value& value, const std::string& attribute,
                                                    foundation::Error* error = nullptr) {
        return std::dynamic_pointer_cast<T>(retrieveSingleEntityForClass(T::entityName(), value, attribute, error));
    }

    const std::shared_ptr<CoreDataRepository>& repository() const { return s_repository; }
    std::shared_ptr<store::ManagedObjectContext> managedObjectContext() const;

private:
    std::shared_ptr<CoreDataRepository> s_repository;
};

} // namespace quillan::content
