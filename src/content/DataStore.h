#pragma once
// DataStore: the store front the application calls. Each front owns one repository and so one
// object context on the shared store; the process-wide default front belongs to the main thread.
// Background work makes its own front (its own context), saves it and lets it go; a background
// writer into the default front brackets create-to-save with lock()/unlock().
//
// A class argument names an entity by its class name; the templates take the entity class:
//   auto feed = store->createObjectOfClass<Feed>();
//   auto feed = store->retrieveSingleEntityForClass<Feed>(Value(key), "key");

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
    // Serialises, across threads, the work that looks up, replaces and saves the feed stored under
    // one key, so two fetches of one key can never leave two feeds behind.
    static std::unique_lock<std::mutex> lockForKey(const std::string& key);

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
    // this front (gone at its next save).
    std::shared_ptr<store::ManagedObject> retrieveSingleEntityForClass(const std::string& className,
                                                                       const foundation::Value& value,
                                                                       const std::string& attribute);
    template <class T>
    std::shared_ptr<T> retrieveSingleEntityForClass(const foundation::Value& value, const std::string& attribute) {
        return std::dynamic_pointer_cast<T>(retrieveSingleEntityForClass(T::entityName(), value, attribute));
    }

    const std::shared_ptr<CoreDataRepository>& repository() const { return s_repository; }
    std::shared_ptr<store::ManagedObjectContext> managedObjectContext() const;

private:
    std::shared_ptr<CoreDataRepository> s_repository;
};

} // namespace quillan::content
