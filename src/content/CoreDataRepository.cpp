/*
 * Gives access to the content store through one coordinator shared by the process and a managed
 * object context for each repository. Constructing a repository creates the shared coordinator if
 * needed and attaches a new context to it; destroying the repository saves what is pending in that
 * context. Fetches of both kinds run through one common function, and deleting by class is built
 * on fetching IDs. The reason the store could not be opened is kept apart under its own lock,
 * because it is written while other locks are held.
 */
#include "src/content/CoreDataRepository.h"

#include "platform/foundation/FileManager.h"
#include "platform/foundation/Log.h"
#include "src/content/Creation.h"
#include "src/content/Entities.h"
#include "src/formats/AppDocuments.h"

#include <mutex>

#include <sqlite3.h>

namespace quillan::content {

using foundation::Error;
using foundation::Value;

namespace {

// Guards the shared coordinator pointer. Apart from initialize, users hold it just long enough to
// copy the pointer and call the coordinator after releasing it.
std::mutex& sharedCoordinatorMutex() {
    static std::mutex m;
    return m;
}
// Null until initialize has run; the functions below that copy it must allow for that.
std::shared_ptr<store::PersistentStoreCoordinator>& sharedCoordinator() {
    static std::shared_ptr<store::PersistentStoreCoordinator> c;
    return c;
}

// Why the store cannot be opened, as the last attempt found; "" while it opens.
std::mutex& openProblemMutex() {
    // Separate from the coordinator's mutex because initialize holds that one while the store is
    // opened, and the opening calls setOpenProblem. Locking the same non-recursive mutex again
    // there would deadlock.
    static std::mutex m;
    return m;
}
std::string& openProblem() {
    static std::string problem;
    return problem;
}
void setOpenProblem(std::string problem) {
    std::lock_guard lock(openProblemMutex());
    openProblem() = std::move(problem);
}

// Falls back to "(null)" when the error carries no reason or one that is not a string, so the
// result can go straight into a log line.
std::string failureReason(const Error& e) {
    const Value* v = e.userInfo.find("NSLocalizedFailureReason");
    return v && v->string() ? *v->string() : "(null)";
}

// Strings are returned as they are; other values go through their description.
std::string text(const Value& v) {
    if (v.isNull()) return "(null)";
    if (const std::string* s = v.string()) return *s;
    return v.description();
}

} // namespace

bool CoreDataRepository::isCorruptStoreError(const Error& error) {
    // The same number means something else in another error domain, so the code is looked at only
    // for SQLite errors.
    if (error.domain != store::kSQLiteErrorDomain) return false;
    // For example, the extended code 267 is 11 + 256; 267 & 0xff gives 11, which is
    // SQLITE_CORRUPT. Comparing the full code would miss it.
    const long long primary = error.code & 0xff; // extended result codes carry the primary one low
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

void CoreDataRepository::initialize() {
    // Held during the whole opening, so threads that arrive together get one coordinator, and the
    // later ones wait until the first attempt has ended.
    std::lock_guard lock(sharedCoordinatorMutex());
    if (!sharedCoordinator()) sharedCoordinator() = persistentStoreCoordinatorWithManagedObjectModel(PlexaDataModel());
}

std::string CoreDataRepository::storePath() { return formats::appDocumentsPath(formats::AppDocumentsPlace::ContentStore); }

// Returns a coordinator even when the store cannot be opened. The caller learns of the failure
// through storeOpenProblem, not through a null result.
std::shared_ptr<store::PersistentStoreCoordinator>
CoreDataRepository::persistentStoreCoordinatorWithManagedObjectModel(std::shared_ptr<const store::ManagedObjectModel> model) {
    auto coordinator = std::make_shared<store::PersistentStoreCoordinator>(std::move(model));
    // A file SQLite finds corrupt or not a database only held content that can be fetched again:
    // it is set aside and the store starts over empty. Any other failure (permissions, a read-only
    // or full disk, a lock) says nothing about the file, which is left as it is; the failure is
    // logged once per kind, as every use of the store tries to open it again.
    auto lastReported = std::make_shared<long long>(-1);
    // Set before addSQLiteStore so that it already covers the first opening. The coordinator is
    // captured as a raw pointer, since a shared one stored in its own handler would keep it alive
    // forever. The last code sits behind a shared pointer because the lambda is not mutable and
    // cannot change its own captures.
    coordinator->setRecoveryHandler([raw = coordinator.get(), lastReported](const Error& error) {
        const std::string path = storePath();
        if (isCorruptStoreError(error)) {
            QLOG(raw, "The store file %s is damaged (%s): moving it to %s.corrupt and starting an empty store",
                 path.c_str(), error.localizedDescription().c_str(), path.c_str());
            *lastReported = -1;
            // The last reported code has just gone back to -1, so a failure after the fresh start
            // is logged even if its code was seen before.
            return true;
        }
        // Recorded on each failure, even when the log line below is skipped as a repeat.
        setOpenProblem(error.localizedDescription());
        // With failures 14, 14, 10 in a row, the first and third are logged and the second is not.
        if (*lastReported != error.code) {
            QLOG(raw, "Cannot open the store file %s: %s (SQLite error %lld). The file is left as it is; nothing is "
                      "saved until it can be opened.",
                 path.c_str(), error.localizedDescription().c_str(), error.code);
            *lastReported = error.code;
        }
        return false;
    });
    // The store holds only what the servers send, fetched again on the next refresh: a power loss
    // may undo the last refreshes rather than each refresh waiting for the disk. A save that
    // deletes entries still waits, as their image files go right after it.
    coordinator->setDurability(store::PersistentStoreCoordinator::Durability::Deletions);
    Error error;
    if (coordinator->addSQLiteStore(storePath(), &error)) {
        // Clears what the handler may have recorded during this same opening.
        setOpenProblem("");
    } else {
        setOpenProblem(error.localizedDescription());
        QLOG(coordinator.get(), "Unresolved error %s, %s", error.description().c_str(),
             Value(error.userInfo).description().c_str());
    }
    return coordinator;
}

// Returns an empty string when the store is open or no coordinator exists yet. The recorded text
// may be out of date after a later successful opening, which is why hasStore decides first.
std::string CoreDataRepository::storeOpenProblem() {
    std::shared_ptr<store::PersistentStoreCoordinator> coordinator;
    {
        std::lock_guard lock(sharedCoordinatorMutex());
        coordinator = sharedCoordinator();
    }
    // A later attempt that opened it has put the problem behind. The coordinator is asked before
    // the problem's lock is taken: its own lock is held while it reports a failed opening here,
    // so holding ours while asking it would take the two in the other order.
    if (!coordinator || coordinator->hasStore()) return {};
    std::lock_guard lock(openProblemMutex());
    return openProblem();
}

// The shared coordinator stays in place, so repositories holding it keep a valid pointer. Does
// nothing before the first initialize.
void CoreDataRepository::closeStore() {
    std::shared_ptr<store::PersistentStoreCoordinator> coordinator;
    {
        std::lock_guard lock(sharedCoordinatorMutex());
        coordinator = sharedCoordinator();
    }
    if (coordinator) coordinator->closeStore();
}

// Deletes the stored content. With a coordinator the deletion goes through it, as it may have the
// file open; without one the file is removed directly, and a file that does not exist counts as
// success. A failure is only logged, so the caller gets no sign of it.
void CoreDataRepository::wipeout() {
    std::shared_ptr<store::PersistentStoreCoordinator> coordinator;
    {
        std::lock_guard lock(sharedCoordinatorMutex());
        coordinator = sharedCoordinator();
    }
    Error error;
    bool ok = coordinator ? coordinator->destroyStore(&error)
                          : (!foundation::FileManager::defaultManager().fileExistsAtPath(storePath()) ||
                             foundation::FileManager::defaultManager().removeItemAtPath(storePath(), &error));
    if (!ok)
        QLOG(nullptr, "Data Store error:%s - %s", failureReason(error).c_str(),
             error.description().c_str());
}

CoreDataRepository::CoreDataRepository() {
    // Must come first: persistentStoreCoordinator only picks up the shared coordinator and does
    // not create it.
    initialize();
    persistentStoreCoordinator_ = persistentStoreCoordinator();
    if (persistentStoreCoordinator_)
        managedObjectContext_ = std::make_shared<store::ManagedObjectContext>(persistentStoreCoordinator_);
}

// Unsaved changes are written here, but a failure is merely logged. Code that needs to know the
// outcome calls save before the repository goes away.
CoreDataRepository::~CoreDataRepository() { saveContext(); }

// Returns a reference to the member, valid as long as the repository. The pointer is null when
// there is no coordinator, so callers check it.
const std::shared_ptr<store::ManagedObjectContext>& CoreDataRepository::managedObjectContext() {
    if (!managedObjectContext_) {
        if (auto coordinator = persistentStoreCoordinator())
            managedObjectContext_ = std::make_shared<store::ManagedObjectContext>(coordinator);
    }
    return managedObjectContext_;
}

std::shared_ptr<const store::ManagedObjectModel> CoreDataRepository::managedObjectModel() {
    if (!managedObjectModel_) managedObjectModel_ = PlexaDataModel();
    return managedObjectModel_;
}

// The first non-null result is kept in the repository, so later calls need no lock.
std::shared_ptr<store::PersistentStoreCoordinator> CoreDataRepository::persistentStoreCoordinator() {
    if (!persistentStoreCoordinator_) {
        std::lock_guard lock(sharedCoordinatorMutex());
        persistentStoreCoordinator_ = sharedCoordinator();
    }
    return persistentStoreCoordinator_;
}

void CoreDataRepository::saveContext() {
    // Reads the member directly, because managedObjectContext() could create a context just to
    // find nothing to save.
    auto& context = managedObjectContext_;
    if (!context || !context->hasChanges()) return;
    Error error;
    if (!context->save(&error))
        QLOG(this, "Unresolved error %s, %s", error.description().c_str(), Value(error.userInfo).description().c_str());
}

// Returns null both without a context and when the insert throws; the exception goes no further
// than the log.
std::shared_ptr<store::ManagedObject> CoreDataRepository::createObjectOfClass(const std::string& className) {
    auto& context = managedObjectContext();
    if (!context) return nullptr;
    try {
        return context->insertNewObject(className);
    } catch (const foundation::Exception& e) {
        QLOG(this, "Data Store error:%s", e.reason().c_str());
        return nullptr;
    }
}

void CoreDataRepository::deleteEntity(const std::shared_ptr<store::ManagedObject>& entity) {
    // A null entity is ignored, which lets deleteEntitiesForClass pass on an ID that no longer
    // leads to an object.
    if (auto& context = managedObjectContext(); context && entity) context->deleteObject(entity);
}

// Fetches the matching IDs, then deletes the objects one by one in the context. Without a
// predicate the fetch is not narrowed, so this covers the whole class. Nothing is saved here; that
// takes a later save or the end of the repository. After a failed fetch nothing is deleted and
// error holds the cause.
void CoreDataRepository::deleteEntitiesForClass(const std::string& className,
                                                const std::optional<store::Predicate>& predicate, Error* error) {
    auto ids = retrieveEntityIDsForClass(className, {}, predicate, error);
    if (!ids) return;
    for (const auto& id : *ids) deleteEntity(entityWithID(id));
}

void CoreDataRepository::updateEntity(const std::shared_ptr<store::ManagedObject>& entity, const std::string& property,
                                      const Value& value) {
    // An exception from setValue, such as for a value of the wrong type, reaches the caller; it is
    // not caught as in createObjectOfClass.
    if (entity) entity->setValue(value, property);
}

// Unlike saveContext, this reports the result and does not check for changes first. Without a
// context it returns false and leaves error untouched, so callers must not rely on error being
// filled.
bool CoreDataRepository::save(Error* error) {
    auto& context = managedObjectContext();
    if (!context) return false;
    // A local error is used so that the details can be logged even when the caller passes null.
    Error failure;
    if (context->save(&failure)) return true;
    QLOG(this, "Data Store error:%s - %s", failureReason(failure).c_str(),
         failure.description().c_str());
    // A save can fail for several reasons at once; they are then listed under this key and logged
    // one by one.
    if (const Value* detailed = failure.userInfo.find("NSDetailedErrors"); detailed && detailed->array()) {
        const foundation::Array* details = detailed->array();
        for (const Value& d : *details)
            QLOG(this, "  DetailedError: %s - %s", text(d["NSLocalizedRecoverySuggestion"]).c_str(), d.description().c_str());
    }
    if (error) *error = failure;
    return false;
}

// Does the work for both kinds of fetch. With idOnly the results go to ids and the returned list
// stays empty, so an empty list means success and nullopt means failure.
std::optional<ObjectList> CoreDataRepository::retrieveEntitiesForClass(const std::string& className,
                                                                       const std::vector<store::SortDescriptor>& sortDescriptors,
                                                                       const std::optional<store::Predicate>& predicate,
                                                                       bool idOnly, ObjectIDList* ids, Error* error) {
    auto& context = managedObjectContext();
    // Checks the class name against the model before a request is built, so an unknown name ends
    // as an ordinary error.
    if (!context || !context->persistentStoreCoordinator()->managedObjectModel()->entity(className)) {
        if (error) *error = Creation::errorWithMessage("Attempted to fetch a class of invalid type '%s' from Core Data",
                                                       className.c_str());
        return std::nullopt;
    }
    store::FetchRequest request;
    request.entityName = className;
    request.sortDescriptors = sortDescriptors;
    request.predicate = predicate;
    Error failure;
    ObjectList objects;
    bool ok;
    if (idOnly) {
        auto found = context->executeFetchRequestForIDs(request, &failure);
        ok = found.has_value();
        // The caller's list is replaced, not extended, and is left untouched when the fetch fails.
        if (ok && ids) *ids = std::move(*found);
    } else {
        auto found = context->executeFetchRequest(request, &failure);
        ok = found.has_value();
        if (ok) objects = std::move(*found);
    }
    if (!ok) {
        QLOG(this, "Error getting %s(s) with %s: %s", className.c_str(),
             predicate ? predicate->predicateFormat().c_str() : "(null)", failure.description().c_str());
        if (error) *error = failure;
        return std::nullopt;
    }
    return objects;
}

std::optional<ObjectIDList> CoreDataRepository::retrieveEntityIDsForClass(const std::string& className,
                                                                          const std::vector<store::SortDescriptor>& sortDescriptors,
                                                                          const std::optional<store::Predicate>& predicate,
                                                                          Error* error) {
    ObjectIDList ids;
    // Tests whether a list came back, not whether it has members: it is empty on success too, as
    // the IDs arrive through the pointer.
    if (!retrieveEntitiesForClass(className, sortDescriptors, predicate, true, &ids, error)) return std::nullopt;
    return ids;
}

// The overload for whole objects: passes false for idOnly and no ID list.
std::optional<ObjectList> CoreDataRepository::retrieveEntitiesForClass(const std::string& className,
                                                                       const std::vector<store::SortDescriptor>& sortDescriptors,
                                                                       const std::optional<store::Predicate>& predicate,
                                                                       Error* error) {
    return retrieveEntitiesForClass(className, sortDescriptors, predicate, false, nullptr, error);
}

// Looks the object up in this repository's own context, so the result belongs with its other
// objects. Null when there is no context.
std::shared_ptr<store::ManagedObject> CoreDataRepository::entityWithID(const store::ObjectID& objectID) {
    auto& context = managedObjectContext();
    return context ? context->objectWithID(objectID) : nullptr;
}

} // namespace quillan::content
