/*
 * Stores feeds and named objects as keyed-archive files and reads them back. Archiving turns its
 * input into bytes on the calling thread, then startBackgroundArchiveWrite hands those bytes to a
 * worker; one process-wide Writes record orders the writes and counts the unfinished ones. A feed
 * first goes through snapshot, which makes plain values of it, and rebuild turns such values back
 * into managed objects in the archiver's scratch context. Reading goes straight to the disk
 * without waiting for pending writes, so code that must read back what it has just archived calls
 * waitUntilAllWritesAreFinished first.
 */
#include "src/content/Archivers.h"

#include "src/content/CoreDataRepository.h"
#include "src/formats/AppDocuments.h"
#include "src/formats/MD5.h"

#include "platform/foundation/FileManager.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/OperationQueue.h"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>

namespace quillan::content {

using foundation::Array;
using foundation::Data;
using foundation::Dictionary;
using foundation::Value;

namespace {

using formats::AppDocumentsPlace;

// ---- Background writes --------------------------------------------------------------------------

// Each write runs on the background workers. A write carries a ticket taken when it was asked for;
// an older ticket never replaces a file a newer one has written, so a feed archived twice in a
// row ends with its later state whichever thread runs first.
struct Writes {
    // Guards running, nextTicket and written. When both locks are needed, writeLock is taken first
    // and this one inside it; the opposite order could deadlock with a worker.
    std::mutex mutex;
    std::condition_variable idle;
    // Counts writes asked for and not yet ended, including those still queued.
    int running = 0;
    std::uint64_t nextTicket = 0;
    std::map<std::string, std::uint64_t> written; // path → ticket of the last write
    std::mutex writeLock;                         // one file write at a time
};

Writes& writes() {
    static Writes* w = new Writes; // lives past static destruction: background writers may still end
    return *w;
}

// For example, two writes of one path get tickets 1 and 2. If 2 runs first, it records
// written[path] = 2; when 1 runs, 2 > 1 makes it stale and the newer file stays.
void startBackgroundArchiveWrite(const std::string& path, Data data) {
    Writes& w = writes();
    std::uint64_t ticket;
    {
        std::lock_guard lock(w.mutex);
        ticket = ++w.nextTicket;
        // Counted here and not in the worker, so that a wait started right after this call also
        // covers a write no thread has picked up yet.
        ++w.running;
    }
    foundation::performInBackground([path, data = std::move(data), ticket] {
        Writes& w = writes();
        {
            // Held from the stale check to the recording of the ticket. Without it, two writes of
            // one path could both pass the check and the older one could land last.
            std::lock_guard writing(w.writeLock);
            bool stale;
            {
                std::lock_guard lock(w.mutex);
                // A path not written before gets the entry 0 here. Tickets start at 1, so its
                // first write is not stale.
                stale = w.written[path] > ticket;
            }
            if (!stale) {
                auto& files = foundation::FileManager::defaultManager();
                std::string folder = foundation::stringByDeletingLastPathComponent(path);
                foundation::Error error;
                // The mutex is not held during the disk work, so other threads can queue writes
                // meanwhile. The folder is made each time because removeAllArchivedData may have
                // deleted it.
                bool ok = files.createDirectoryAtPath(folder, true, &error) && files.writeAtomically(path, data, &error);
                if (!ok) QLOG(nullptr, "Write Object Failed.");
                std::lock_guard lock(w.mutex);
                // A failed write leaves the ticket as it was, so an older write of the same path
                // that is still queued can go ahead.
                if (ok) w.written[path] = ticket;
            }
        }
        // Stale and failed writes are counted down too, otherwise a waiting thread would never
        // wake. The lock taken after the file write has ended with its block, so locking the same
        // mutex again is fine.
        std::lock_guard lock(w.mutex);
        if (--w.running == 0) w.idle.notify_all();
    });
}

void removeFolder(const std::string& folder) {
    auto& files = foundation::FileManager::defaultManager();
    if (!files.fileExistsAtPath(folder)) return;
    files.removeItemAtPath(folder); // a failure is ignored: the archives are only a cache
}

// ---- The feed graph as plain values --------------------------------------------------------------

// An object is { "entity": name, "attributes": {...}, "relationships": {...} }. Only the
// relationships that own their targets (the cascading ones) are followed, so the walk from a
// feed is a tree: its links and entries, and each entry's links, position and image records.
Value snapshot(const store::ManagedObject& object) {
    const store::EntityDescription& entity = object.entity();
    Dictionary attributes;
    for (const auto& a : entity.attributes()) {
        Value v = object.valueForKey(a.name);
        // Null attributes are left out, so rebuild does not set them at all.
        if (!v.isNull()) attributes.set(a.name, std::move(v));
    }
    Dictionary relationships;
    for (const auto* r : entity.toOneRelationships()) {
        // Links that do not own their target, such as one leading back to an owner, would make
        // this recursion endless or drag in unrelated objects.
        if (r->deleteRule != store::DeleteRule::Cascade) continue;
        if (auto target = object.objectForKey(r->name)) relationships.set(r->name, snapshot(*target));
    }
    for (const auto* r : entity.toManyRelationships()) {
        if (r->deleteRule != store::DeleteRule::Cascade) continue;
        Array members;
        for (auto& m : object.objectsForKey(r->name)) members.push_back(snapshot(*m));
        // Set even when the list is empty, whereas an empty to-one relationship is left out.
        relationships.set(r->name, Value(std::move(members)));
    }
    return Value(Dictionary{{"entity", Value(entity.name())},
                            {"attributes", Value(std::move(attributes))},
                            {"relationships", Value(std::move(relationships))}});
}

// Thrown by rebuild when the archive does not fit the data model; unarchiveWithTitle catches it
// and logs the reason.
struct Corrupt {
    std::string why;
};

// Reverses snapshot: inserts an object into the context, sets its attributes, then calls itself
// for each owned target and attaches the result. The file's content is checked against the model
// at each level. A throw can leave objects already inserted in the context, and the caller has to
// discard them.
std::shared_ptr<store::ManagedObject> rebuild(const Value& value, store::ManagedObjectContext& context,
                                              const store::EntityDescription& expected) {
    const Dictionary* d = value.dictionary();
    if (!d) throw Corrupt{"an object is not a dictionary"};
    const std::string* name = (*d)["entity"].string();
    if (!name) throw Corrupt{"an object names no entity"};
    const store::EntityDescription* entity = PlexaDataModel()->entity(*name);
    // The entity may be the expected one or a kind of it, but it must be concrete, as it is about
    // to be instantiated.
    if (!entity || entity->isAbstract() || !entity->isKindOf(&expected))
        throw Corrupt{"unexpected entity '" + *name + "'"};
    auto object = context.insertNewObject(*name);
    // An "attributes" or "relationships" part that is not a dictionary is skipped, not treated as
    // corrupt.
    if (const Dictionary* attributes = (*d)["attributes"].dictionary()) {
        for (const auto& [key, v] : *attributes) {
            if (entity->attributeIndex(key) < 0) throw Corrupt{"unknown attribute '" + key + "'"};
            object->setValue(v, key); // a value of the wrong type throws
        }
    }
    if (const Dictionary* relationships = (*d)["relationships"].dictionary()) {
        for (const auto& [key, v] : *relationships) {
            const store::RelationshipDescription* r = entity->relationship(key);
            // Accepts just the relationships that snapshot follows, so both functions must keep
            // the same cascade rule.
            if (!r || r->deleteRule != store::DeleteRule::Cascade) throw Corrupt{"unexpected relationship '" + key + "'"};
            if (r->toMany) {
                const Array* members = v.array();
                if (!members) throw Corrupt{"'" + key + "' is not a list"};
                for (const Value& m : *members) object->addObject(rebuild(m, context, *r->destination), key);
            } else {
                object->setObject(rebuild(v, context, *r->destination), key);
            }
        }
    }
    return object;
}

// Expects the MD5 name already made, while objectArchivePath below takes the plain name and hashes
// it itself.
std::string feedArchivePath(const std::string& md5Name) {
    return formats::appDocumentsPath(AppDocumentsPlace::FeedArchives, md5Name);
}

std::string objectArchivePath(const std::string& name) {
    return formats::appDocumentsPath(AppDocumentsPlace::ObjectArchives, formats::MD5::hash(name));
}

} // namespace

// ---- FeedArchiver -------------------------------------------------------------------------------

FeedArchiver::~FeedArchiver() {
    // The feed belongs to the scratch context, so this reference goes before the context is
    // emptied.
    feed_.reset();
    if (scratch_) scratch_->reset();
}

void FeedArchiver::archiveWithFeed(const std::shared_ptr<Feed>& feed, const std::string& title) {
    feed_ = feed;
    title_ = formats::MD5::hash(title);
    // A null feed still replaces the held feed and title, but writes nothing and leaves an
    // existing archive in place.
    if (!feed) return;
    std::string path = feedArchivePath(title_);
    // The feed's context stays locked while the graph is read, so the archive is one consistent
    // state of the feed.
    Value root;
    if (auto* context = feed->managedObjectContext()) {
        std::lock_guard lock(*context);
        root = snapshot(*feed);
    } else {
        root = snapshot(*feed);
    }
    foundation::Error error;
    auto data = foundation::KeyedArchiver::archivedDataWithRootObject(root, &error);
    if (!data) {
        QLOG(this, "Write Object Failed.");
        return;
    }
    // The worker gets finished bytes and never touches the managed objects, which may change as
    // soon as the lock above is released.
    startBackgroundArchiveWrite(path, std::move(*data));
}

std::shared_ptr<Feed> FeedArchiver::unarchiveWithTitle(const std::string& title) {
    title_ = formats::MD5::hash(title);
    std::string path = feedArchivePath(title_);
    if (!foundation::FileManager::defaultManager().fileExistsAtPath(path)) return nullptr;
    foundation::Error error;
    auto root = foundation::KeyedUnarchiver::unarchiveObjectWithFile(path, &error);
    if (!root) {
        QLOG(this, "archived feed '%s' is unreadable: %s", path.c_str(), error.description().c_str());
        return nullptr;
    }
    // The temporary repository serves to reach the shared coordinator, creating it if this is the
    // first use. The scratch context is kept for later calls on this archiver.
    if (!scratch_) scratch_ = std::make_shared<store::ManagedObjectContext>(CoreDataRepository().persistentStoreCoordinator());
    try {
        auto feed = std::dynamic_pointer_cast<Feed>(rebuild(*root, *scratch_, *PlexaDataModel()->entity("Feed")));
        feed_ = feed;
        return feed;
    } catch (const Corrupt& c) {
        QLOG(this, "archived feed '%s' is unreadable: %s", path.c_str(), c.why.c_str());
    } catch (const foundation::Exception& e) {
        QLOG(this, "archived feed '%s' is unreadable: %s", path.c_str(), e.reason().c_str());
    }
    // Drops the objects inserted before the failure, so that a half-built feed does not stay in
    // the scratch context.
    scratch_->reset();
    return nullptr;
}

void FeedArchiver::removeAllArchivedData() { removeFolder(formats::appDocumentsPath(AppDocumentsPlace::FeedArchives)); }

void FeedArchiver::waitUntilAllWritesAreFinished() {
    Writes& w = writes();
    std::unique_lock lock(w.mutex);
    // Returns at once when nothing is pending. Writes asked for during the wait raise the same
    // count and prolong it.
    w.idle.wait(lock, [&] { return w.running == 0; });
}

// ---- ObjectArchiver / ObjectUnarchiver ----------------------------------------------------------

ObjectArchiver::ObjectArchiver(std::shared_ptr<const foundation::Coding> object, const std::string& name)
    : object_(std::move(object)), path_(objectArchivePath(name)) {
    QLOG(this, "%s archiving object to path: %s", name.c_str(), path_.c_str());
    // With a null object nothing is written, though path() is already set.
    if (!object_) return;
    auto data = foundation::KeyedArchiver::archivedDataWithRootObject(object_);
    if (!data) {
        QLOG(this, "Write Object Failed.");
        return;
    }
    startBackgroundArchiveWrite(path_, std::move(*data));
}

// Unlike the constructor for coded objects, this one has no null check: a null value is handed to
// the archiver like any other.
ObjectArchiver::ObjectArchiver(Value object, const std::string& name)
    : value_(std::move(object)), path_(objectArchivePath(name)) {
    QLOG(this, "%s archiving object to path: %s", name.c_str(), path_.c_str());
    auto data = foundation::KeyedArchiver::archivedDataWithRootObject(value_);
    if (!data) {
        QLOG(this, "Write Object Failed.");
        return;
    }
    startBackgroundArchiveWrite(path_, std::move(*data));
}

void ObjectArchiver::removeAllArchivedData() { removeFolder(formats::appDocumentsPath(AppDocumentsPlace::ObjectArchives)); }

// The name is hashed just as in ObjectArchiver, so it must match exactly, including case. Objects
// stored as plain values are read with getValueWithName instead.
std::shared_ptr<foundation::Coding> ObjectUnarchiver::getObjectWithName(const std::string& name) {
    if (name.empty()) return nullptr;
    std::string path = objectArchivePath(name);
    if (!foundation::FileManager::defaultManager().fileExistsAtPath(path)) return nullptr;
    return foundation::KeyedUnarchiver::unarchiveCodingObjectWithFile(path);
}

std::optional<Value> ObjectUnarchiver::getValueWithName(const std::string& name) {
    if (name.empty()) return std::nullopt;
    std::string path = objectArchivePath(name);
    if (!foundation::FileManager::defaultManager().fileExistsAtPath(path)) return std::nullopt;
    return foundation::KeyedUnarchiver::unarchiveObjectWithFile(path);
}

} // namespace quillan::content
