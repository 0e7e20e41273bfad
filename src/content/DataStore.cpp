/*
 * Routes the application's object work to a repository owned by each front, and guards what the
 * fronts share. The default front sits in one slot that is filled and emptied under a class lock,
 * with a second lock on the pointer itself. Identifier lookups funnel into one full overload that
 * logs failures, while the single-object lookup goes to the repository itself and also deletes
 * duplicates. Work that replaces the content of a key can hold a per-key mutex and then a lock
 * file through its save.
 */
#include "src/content/DataStore.h"

#include "platform/foundation/FileManager.h"
#include "platform/foundation/Log.h"
#include "src/content/Creation.h"

#include <filesystem>
#include <map>

namespace quillan::content {

using foundation::Error;
using foundation::Value;

namespace {

// Serialises creating and shutting down the default front. Where both locks are needed this one is
// taken first and the pointer lock second; the opposite order could deadlock.
std::mutex& classLock() {
    static std::mutex m;
    return m;
}
// Guards only the pointer, so reading the default store never waits for a save in shutdown().
std::mutex& pointerLock() {
    static std::mutex m;
    return m;
}
// Read or change the slot only with pointerLock held.
std::shared_ptr<DataStore>& defaultInstance() {
    static std::shared_ptr<DataStore> s;
    return s;
}

// The reason prints as "(null)" when the key is absent or its value is not a string, so c_str() is
// never called on a null pointer.
void logFetchError(const void* self, const Error& error) {
    const Value* reason = error.userInfo.find("NSLocalizedFailureReason");
    QLOG(self, "Data Store error:%s - %s", reason && reason->string() ? reason->string()->c_str() : "(null)",
         error.description().c_str());
}

} // namespace

// The flag is spent after the first successful call, so a call after shutdown() does not bring the
// default front back; only a direct call of initializeDataStore() does.
void DataStore::initialize() {
    static std::once_flag once;
    std::call_once(once, [] { initializeDataStore(); });
}

void DataStore::initializeDataStore() {
    std::lock_guard lock(classLock());
    {
        std::lock_guard p(pointerLock());
        if (defaultInstance()) return;
    }
    // Built with the pointer lock released, so readers do not wait for it. The class lock is still
    // held, so no other thread can fill the slot between the check and the assignment.
    auto store = std::make_shared<DataStore>();
    std::lock_guard p(pointerLock());
    defaultInstance() = std::move(store);
}

void DataStore::shutdown() {
    std::lock_guard lock(classLock());
    std::shared_ptr<DataStore> store;
    {
        std::lock_guard p(pointerLock());
        // The slot is emptied before the save, so defaultStore() answers null while the save is
        // still running. The class lock stays held to the end, which keeps a new default front
        // from being created meanwhile.
        store = std::move(defaultInstance());
        defaultInstance().reset();
    }
    if (store) store->save();
}

// The caller gets its own shared reference, so a front obtained here outlives a later shutdown().
// Check for null.
std::shared_ptr<DataStore> DataStore::defaultStore() {
    initialize();
    std::lock_guard p(pointerLock());
    return defaultInstance();
}

std::shared_ptr<DataStore> DataStore::create() {
    initialize();
    return std::make_shared<DataStore>();
}

void DataStore::wipeout() { CoreDataRepository::wipeout(); }

DataStore::KeyLock::KeyLock(std::unique_lock<std::mutex> key, std::unique_ptr<foundation::FileLock> store)
    : key_(std::move(key)), store_(std::move(store)) {}

bool DataStore::KeyLock::holdsStore() const { return store_ && store_->held(); }

// Under Library, out of reach of the html modules' file commands (which see only Documents, where the
// store itself lies): a page cannot put a file or a link in the lock's place.
std::string DataStore::storeLockPath() { return foundation::libraryDirectory() + "/PlexaDataModel.sqlite.lock"; }

// The result is never null, but it may be a lock that was not obtained; ask held() to know. A
// failure to create the directory is ignored because only the state of the lock decides what is
// logged.
std::unique_ptr<foundation::FileLock> DataStore::lockStore(const std::string& what) {
    initialize();
    const std::string path = storeLockPath();
    std::error_code ignored;
    std::filesystem::create_directories(foundation::libraryDirectory(), ignored);
    auto lock = std::make_unique<foundation::FileLock>(path, kStoreLockWait);
    if (lock->heldElsewhere())
        QLOG(nullptr, "Another run has held the content store's lock %s for %g seconds: %s goes on without it",
             path.c_str(), kStoreLockWait, what.c_str());
    else if (!lock->held())
        QLOG(nullptr, "The content store's lock %s cannot be taken (%s): %s goes on without it", path.c_str(),
             lock->problem().c_str(), what.c_str());
    return lock;
}

// The key's mutex is taken first and the store's file lock second. The mutex is not recursive, so
// a thread must not ask for a key it already holds, and the KeyLock must be released on the thread
// that took it.
DataStore::KeyLock DataStore::lockForKey(const std::string& key) {
    static std::mutex mapLock;
    static std::map<std::string, std::unique_ptr<std::mutex>> locks;
    std::mutex* m;
    {
        std::lock_guard l(mapLock);
        // Entries are never erased, and each mutex lives on the heap, so the pointer stays valid
        // after mapLock is released. The map grows by one mutex for each distinct key.
        auto& slot = locks[key];
        if (!slot) slot = std::make_unique<std::mutex>();
        m = slot.get();
    }
    // Waiting happens outside mapLock; otherwise one busy key would stop threads from even looking
    // up the mutex of another.
    std::unique_lock<std::mutex> held(*m);
    return KeyLock(std::move(held), lockStore("the save of the feed \"" + key + "\""));
}

DataStore::DataStore() : s_repository(std::make_shared<CoreDataRepository>()) {}

DataStore::~DataStore() = default;

std::shared_ptr<store::ManagedObjectContext> DataStore::managedObjectContext() const {
    return s_repository->managedObjectContext();
}

std::shared_ptr<store::ManagedObject> DataStore::createObjectOfClass(const std::string& className) {
    return s_repository->createObjectOfClass(className);
}

void DataStore::deleteEntity(const std::shared_ptr<store::ManagedObject>& entity) { s_repository->deleteEntity(entity); }

// Passing nullptr drops the error details; the caller learns only success or failure.
bool DataStore::save() { return s_repository->save(nullptr); }

// Takes the same context lock that retrieveSingleEntityForClass holds, so its lookup and clean-up
// cannot run in the middle of another thread's create-to-save on this front. Pair it with
// unlock().
void DataStore::lock() {
    if (auto context = managedObjectContext()) context->lock();
}

void DataStore::unlock() {
    if (auto context = managedObjectContext()) context->unlock();
}

void DataStore::refreshEntity(const std::shared_ptr<store::ManagedObject>& entity, bool mergeChanges) {
    auto context = managedObjectContext();
    // An object from another front's context is silently skipped, as is a null one: a context may
    // refresh only its own objects.
    if (context && entity && entity->managedObjectContext() == context.get()) context->refreshObject(entity, mergeChanges);
}

std::shared_ptr<store::ManagedObject> DataStore::entityWithID(const store::ObjectID& objectID) {
    return s_repository->entityWithID(objectID);
}

std::optional<ObjectIDList> DataStore::retrieveEntityIDsForClass(const std::string& className) {
    return retrieveEntityIDsForClass(className, std::vector<store::SortDescriptor>{}, std::nullopt);
}

std::optional<ObjectIDList> DataStore::retrieveEntityIDsForClass(const std::string& className, const Value& value,
                                                                 const std::string& attribute) {
    return retrieveEntityIDsForClass(className, {}, Creation::predicateWithValue(value, attribute));
}

std::optional<ObjectIDList> DataStore::retrieveEntityIDsForClass(const std::string& className,
                                                                 const store::Predicate& predicate) {
    return retrieveEntityIDsForClass(className, {}, std::optional<store::Predicate>(predicate));
}

std::optional<ObjectIDList> DataStore::retrieveEntityIDsForClass(const std::string& className,
                                                                 const std::vector<store::SortDescriptor>& sortDescriptors) {
    return retrieveEntityIDsForClass(className, sortDescriptors, std::nullopt);
}

// The other identifier overloads end here, so a failure is logged once. The error itself is not
// handed on: callers see nullopt for a failure.
std::optional<ObjectIDList> DataStore::retrieveEntityIDsForClass(const std::string& className,
                                                                 const std::vector<store::SortDescriptor>& sortDescriptors,
                                                                 const std::optional<store::Predicate>& predicate) {
    Error error;
    auto ids = s_repository->retrieveEntityIDsForClass(className, sortDescriptors, predicate, &error);
    if (!ids) logFetchError(this, error);
    return ids;
}

std::optional<ObjectList> DataStore::retrieveEntitiesForClass(const std::string& className,
                                                              const std::vector<store::SortDescriptor>& sortDescriptors,
                                                              const std::optional<store::Predicate>& predicate) {
    Error error;
    auto objects = s_repository->retrieveEntitiesForClass(className, sortDescriptors, predicate, &error);
    if (!objects) logFetchError(this, error);
    return objects;
}

// Since nullptr means both "no match" and "could not ask", pass a fresh Error to tell them apart:
// it is written only on failure and not cleared otherwise.
std::shared_ptr<store::ManagedObject> DataStore::retrieveSingleEntityForClass(const std::string& className,
                                                                              const Value& value,
                                                                              const std::string& attribute,
                                                                              Error* error) {
    auto context = managedObjectContext();
    if (!context) {
        if (error) *error = Creation::errorWithMessage("There is no content store to look %s up in", className.c_str());
        return nullptr;
    }
    // One lock for the lookup and the clean-up, so another thread's work cannot slip between.
    std::lock_guard hold(*context);
    Error failure;
    // Asks the repository directly, because this class's own overload logs the error without
    // returning it.
    auto ids = s_repository->retrieveEntityIDsForClass(className, {}, Creation::predicateWithValue(value, attribute),
                                                       &failure);
    if (!ids) {
        logFetchError(this, failure);
        if (error) *error = failure;
        return nullptr;
    }
    if (ids->empty()) return nullptr;
    if (ids->size() == 1) return entityWithID(ids->front());

    std::string shown = value.isNull() ? "(null)" : value.isString() ? *value.string() : value.description();
    QLOG(this, "Found %d %s entities with the same %s (%s)", static_cast<int>(ids->size()), className.c_str(),
         attribute.c_str(), shown.c_str());
    // The newest (the highest key: keys only grow) wins; the rest are duplicates left by an
    // earlier fault and would make the object unfindable for good.
    auto newest = std::max_element(ids->begin(), ids->end(),
                                   [](const store::ObjectID& a, const store::ObjectID& b) { return a.pk < b.pk; });
    // With keys 12, 40 and 31, 40 is kept, 12 and 31 are deleted, and the log lines say 3 found
    // and 2 deleted.
    store::ObjectID keep = *newest;
    for (const auto& id : *ids)
        if (id != keep) deleteEntity(entityWithID(id));
    QLOG(this, "Keeping the newest %s; %d duplicates deleted", className.c_str(), static_cast<int>(ids->size() - 1));
    return entityWithID(keep);
}

} // namespace quillan::content
