#pragma once
// The repository behind each store front: one object context on the process's one coordinator,
// whose store is Documents/"PlexaDataModel.sqlite". A class argument names an entity by its
// class name ("Feed", "Entry", ...).

#include "platform/foundation/Error.h"
#include "platform/store/Context.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillan::content {

using ObjectList = std::vector<std::shared_ptr<store::ManagedObject>>;
using ObjectIDList = std::vector<store::ObjectID>;

class ObjectRepositoryProtocol {
public:
    virtual ~ObjectRepositoryProtocol() = default;
    virtual std::shared_ptr<store::ManagedObject> createObjectOfClass(const std::string& className) = 0;
    virtual void deleteEntity(const std::shared_ptr<store::ManagedObject>& entity) = 0;
    virtual void deleteEntitiesForClass(const std::string& className, const std::optional<store::Predicate>& predicate,
                                        foundation::Error* error) = 0;
    virtual void updateEntity(const std::shared_ptr<store::ManagedObject>& entity, const std::string& property,
                              const foundation::Value& value) = 0;
    virtual bool save(foundation::Error* error) = 0;
    // Empty sort descriptors and an absent predicate stand for none.
    virtual std::optional<ObjectIDList> retrieveEntityIDsForClass(const std::string& className,
                                                                  const std::vector<store::SortDescriptor>& sortDescriptors,
                                                                  const std::optional<store::Predicate>& predicate,
                                                                  foundation::Error* error) = 0;
    virtual std::shared_ptr<store::ManagedObject> entityWithID(const store::ObjectID& objectID) = 0;
    virtual std::optional<ObjectList> retrieveEntitiesForClass(const std::string& className,
                                                               const std::vector<store::SortDescriptor>& sortDescriptors,
                                                               const std::optional<store::Predicate>& predicate,
                                                               foundation::Error* error) = 0;
};

class CoreDataRepository : public ObjectRepositoryProtocol {
public:
    // Builds the shared coordinator the first time (later calls do nothing).
    static void initialize();
    // A new coordinator for the model with one SQLite store at Documents/"PlexaDataModel.sqlite".
    // A file SQLite reports corrupt or not a database is logged, moved aside to
    // "PlexaDataModel.sqlite.corrupt" and recreated empty (the content can be fetched again);
    // any other failure to open leaves the file alone and is logged, and the store stays closed.
    static std::shared_ptr<store::PersistentStoreCoordinator>
    persistentStoreCoordinatorWithManagedObjectModel(std::shared_ptr<const store::ManagedObjectModel> model);
    // Why the store file could not be opened at the last attempt ("" when it opened): the
    // screens that show stored content say so.
    static std::string storeOpenProblem();
    // Whether an error opening the store says the file itself is damaged (corrupt, not a database).
    static bool isCorruptStoreError(const foundation::Error& error);
    static std::string storePath();
    // Removes the store file; every store front then sees an empty store (recreated on next use).
    static void wipeout();
    // Closes the shared store's file; the next use opens it again, as the next run would.
    static void closeStore();

    CoreDataRepository();
    ~CoreDataRepository() override; // saves unsaved changes first

    std::shared_ptr<store::ManagedObject> createObjectOfClass(const std::string& className) override;
    void deleteEntity(const std::shared_ptr<store::ManagedObject>& entity) override;
    void deleteEntitiesForClass(const std::string& className, const std::optional<store::Predicate>& predicate,
                                foundation::Error* error) override;
    void updateEntity(const std::shared_ptr<store::ManagedObject>& entity, const std::string& property,
                      const foundation::Value& value) override;
    bool save(foundation::Error* error) override;
    std::optional<ObjectIDList> retrieveEntityIDsForClass(const std::string& className,
                                                          const std::vector<store::SortDescriptor>& sortDescriptors,
                                                          const std::optional<store::Predicate>& predicate,
                                                          foundation::Error* error) override;
    std::shared_ptr<store::ManagedObject> entityWithID(const store::ObjectID& objectID) override;
    std::optional<ObjectList> retrieveEntitiesForClass(const std::string& className,
                                                       const std::vector<store::SortDescriptor>& sortDescriptors,
                                                       const std::optional<store::Predicate>& predicate,
                                                       foundation::Error* error) override;
    // The fetch behind every lookup.
    std::optional<ObjectList> retrieveEntitiesForClass(const std::string& className,
                                                       const std::vector<store::SortDescriptor>& sortDescriptors,
                                                       const std::optional<store::Predicate>& predicate, bool idOnly,
                                                       ObjectIDList* ids, foundation::Error* error);

    const std::shared_ptr<store::ManagedObjectContext>& managedObjectContext();
    std::shared_ptr<const store::ManagedObjectModel> managedObjectModel();
    std::shared_ptr<store::PersistentStoreCoordinator> persistentStoreCoordinator();
    // Saves when there are changes; a failure is logged and rolled back.
    void saveContext();

private:
    std::shared_ptr<store::ManagedObjectContext> managedObjectContext_;
    std::shared_ptr<const store::ManagedObjectModel> managedObjectModel_;
    std::shared_ptr<store::PersistentStoreCoordinator> persistentStoreCoordinator_;
};

} // namespace quillan::content
