/*
 * Turns values and coded objects into a binary property list and rebuilds them from it. On the way
 * out, objects call back into a fresh nested archiver for their own keys, so the archive becomes a
 * tree of entries that mirrors the object tree. On the way in, the envelope is checked first, then
 * entries are decoded on request through factories looked up by class name in a process-wide,
 * mutex-guarded table. Classes must therefore be registered before their objects are decoded.
 * Nested decoders share one error slot, so a failure deep in the tree is visible at the root.
 */
#include "platform/foundation/KeyedArchiver.h"

#include "platform/foundation/FileManager.h"
#include "platform/foundation/PropertyList.h"

#include <mutex>
#include <unordered_map>

namespace quillan::foundation {

namespace {

// Written into the archive and compared exactly by create, as is the version below: changing
// either makes archives already on disk unreadable.
constexpr const char* kArchiverName = "QuillanKeyedArchive";
constexpr long long kArchiveVersion = 1;

// Held in a function-local static, like the table it guards, so registerClass also works from
// static initializers of other files, whatever order they run in.
std::mutex& factoriesMutex() {
    static std::mutex m;
    return m;
}
std::unordered_map<std::string, KeyedUnarchiver::Factory>& factories() {
    static std::unordered_map<std::string, KeyedUnarchiver::Factory> r;
    return r;
}

Error corruptArchive(const std::string& why) {
    return Error::withDescription(kCocoaErrorDomain, kCoderReadCorruptError,
                                  "The data couldn’t be read because it isn’t in the correct format. (" + why + ")");
}

// Writers and readers of single-root archives must agree on this key. Plain roots are stored under
// it in the values, coded roots in the objects.
constexpr const char* kRootKey = "root";

} // namespace

// ---- KeyedArchiver ------------------------------------------------------------------------------

void KeyedArchiver::encodeObject(const Value& value, std::string_view key) {
    // A null leaves the archiver untouched, so it does not erase a value stored earlier under the
    // same key.
    if (value.isNull()) return;
    values_.set(key, value);
}

// Encodes one object with its own archiver, so its keys cannot collide with those of its parent.
// The call recurses when encodeWithCoder encodes further objects. Each reference is written out in
// full: an object held by two parents appears twice and is decoded as two separate objects.
Value KeyedArchiver::objectEntry(const Coding& object) {
    KeyedArchiver nested;
    nested.values_.reserve(8); // most objects code a handful of keys
    object.encodeWithCoder(nested);
    Dictionary entry;
    entry.reserve(3);
    entry.set("$class", Value(object.classNameForCoder()));
    entry.set("$values", Value(std::move(nested.values_)));
    entry.set("$objects", Value(std::move(nested.objects_)));
    return Value(std::move(entry));
}

void KeyedArchiver::encodeObject(const std::shared_ptr<const Coding>& object, std::string_view key) {
    if (!object) return;
    objects_.set(key, objectEntry(*object));
}

void KeyedArchiver::encodeObjects(const std::vector<std::shared_ptr<const Coding>>& objects, std::string_view key) {
    Array list;
    list.reserve(objects.size());
    // Skipped nulls close up the list, so positions are not kept: {a, null, b} is stored as [a,
    // b].
    for (const auto& object : objects)
        if (object) list.push_back(objectEntry(*object));
    // Set even when the list is empty, so containsValueForKey tells an encoded empty list from a
    // key that was never encoded.
    objects_.set(key, Value(std::move(list)));
}

Dictionary KeyedArchiver::toDictionary() const {
    Dictionary archive;
    archive.set("$archiver", Value(kArchiverName));
    archive.set("$version", Value(kArchiveVersion));
    archive.set("$values", Value(values_));
    archive.set("$objects", Value(objects_));
    return archive;
}

// Works on copies of the two dictionaries, so the archiver keeps its contents and can go on
// encoding afterwards.
std::optional<Data> KeyedArchiver::encodedData(Error* error) const {
    return PropertyList::write(Value(toDictionary()), PropertyListFormat::Binary, error);
}

std::optional<Data> KeyedArchiver::takeEncodedData(Error* error) {
    // The encoded values move into the archive rather than being copied (archives of large
    // objects are written often).
    Dictionary archive;
    archive.set("$archiver", Value(kArchiverName));
    archive.set("$version", Value(kArchiveVersion));
    archive.set("$values", Value(std::move(values_)));
    archive.set("$objects", Value(std::move(objects_)));
    // A moved-from dictionary has no promised content, so both are emptied explicitly. The
    // archiver ends up empty whether or not the write below succeeds.
    values_.clear();
    objects_.clear();
    return PropertyList::write(Value(std::move(archive)), PropertyListFormat::Binary, error);
}

std::optional<Data> KeyedArchiver::archivedDataWithRootObject(const Value& root, Error* error) {
    KeyedArchiver archiver;
    archiver.encodeObject(root, kRootKey);
    return archiver.takeEncodedData(error);
}

std::optional<Data> KeyedArchiver::archivedDataWithRootObject(const std::shared_ptr<const Coding>& root, Error* error) {
    KeyedArchiver archiver;
    archiver.encodeObject(root, kRootKey);
    return archiver.takeEncodedData(error);
}

bool KeyedArchiver::archiveRootObject(const Value& root, const std::string& path, Error* error) {
    auto data = archivedDataWithRootObject(root, error);
    // When encoding failed, the write is not attempted: the file stays as it was and the error
    // from encoding is the one reported.
    return data && FileManager::defaultManager().writeAtomically(path, *data, error);
}

bool KeyedArchiver::archiveRootObject(const std::shared_ptr<const Coding>& root, const std::string& path, Error* error) {
    auto data = archivedDataWithRootObject(root, error);
    return data && FileManager::defaultManager().writeAtomically(path, *data, error);
}

// ---- KeyedUnarchiver ----------------------------------------------------------------------------

void KeyedUnarchiver::registerClass(const std::string& name, Factory factory) {
    std::lock_guard lock(factoriesMutex());
    // Registering a name again replaces its earlier factory.
    factories()[name] = std::move(factory);
}

// Builds a decoder from the root of an archive or from a nested object, since both carry the same
// two maps. A null map counts as empty, while one of another type is refused. The decoder starts
// with an error slot of its own, which decodeEntry swaps for its parent's. `why` must not be null.
std::optional<KeyedUnarchiver> KeyedUnarchiver::fromEntry(const Value& entry, std::string* why) {
    if (!entry.isDictionary()) {
        *why = "entry is not a dictionary";
        return std::nullopt;
    }
    const Value& values = entry["$values"];
    const Value& objects = entry["$objects"];
    if ((!values.isNull() && !values.isDictionary()) || (!objects.isNull() && !objects.isDictionary())) {
        *why = "malformed entry";
        return std::nullopt;
    }
    return KeyedUnarchiver(values.isDictionary() ? *values.dictionary() : Dictionary(),
                           objects.isDictionary() ? *objects.dictionary() : Dictionary(),
                           std::make_shared<std::optional<Error>>());
}

std::optional<KeyedUnarchiver> KeyedUnarchiver::create(const Data& data, Error* error) {
    // Read into a local error, so the reason can be wrapped in the corrupt-archive message even
    // when the caller passed no error pointer.
    Error readError;
    auto root = PropertyList::read(data, &readError);
    std::string why;
    if (!root) why = "not a property list: " + PropertyList::reasonOf(readError);
    else if (!root->isDictionary() || (*root)["$archiver"].stringValue() != kArchiverName || !(*root)["$archiver"].isString())
        why = "not a keyed archive";
    else if (!(*root)["$version"].isInteger() || (*root)["$version"].integerValue() != kArchiveVersion)
        why = "unknown archive version";
    // An empty `why` means the envelope passed every check so far. If fromEntry then refuses the
    // maps, it fills `why`, and both kinds of failure leave through the same report below.
    if (why.empty()) {
        auto unarchiver = fromEntry(*root, &why);
        if (unarchiver) return unarchiver;
    }
    if (error) *error = corruptArchive(why);
    return std::nullopt;
}

bool KeyedUnarchiver::containsValueForKey(std::string_view key) const {
    return values_.contains(key) || objects_.contains(key);
}

// Looks among the plain values alone: a key that holds a coded object reads as null here, though
// containsValueForKey answers true for it.
Value KeyedUnarchiver::decodeObjectForKey(std::string_view key) const {
    const Value* v = values_.find(key);
    return v ? *v : Value();
}

void KeyedUnarchiver::fail(const std::string& why) {
    // The first failure is kept. If a child names an unknown class and its parent's factory then
    // returns nullptr, the error still names the child's class rather than the parent's refusal.
    if (!*sharedError_) *sharedError_ = corruptArchive(why);
}

std::shared_ptr<Coding> KeyedUnarchiver::decodeEntry(const Value& entry) {
    std::string why;
    auto nested = fromEntry(entry, &why);
    if (!nested) {
        fail(why);
        return nullptr;
    }
    // Must happen before the factory runs, or failures inside the nested object would go to a slot
    // nobody reads.
    nested->sharedError_ = sharedError_;
    const Value& className = entry["$class"];
    if (!className.isString()) {
        fail("object without a class");
        return nullptr;
    }
    // The factory is copied out and the lock released before it is called. A factory may decode
    // child objects, which comes back here and locks the same non-recursive mutex.
    Factory factory;
    {
        std::lock_guard lock(factoriesMutex());
        auto it = factories().find(*className.string());
        if (it != factories().end()) factory = it->second;
    }
    if (!factory) {
        fail("unknown class " + *className.string());
        return nullptr;
    }
    auto object = factory(*nested);
    if (!object) fail("class " + *className.string() + " refused its archive");
    return object;
}

std::shared_ptr<Coding> KeyedUnarchiver::decodeCodingObjectForKey(std::string_view key) {
    const Value* entry = objects_.find(key);
    // An absent object is not a failure: error() stays as it was, which is how a caller tells it
    // from a malformed one.
    if (!entry) return nullptr;
    return decodeEntry(*entry);
}

std::vector<std::shared_ptr<Coding>> KeyedUnarchiver::decodeCodingObjectsForKey(std::string_view key) {
    std::vector<std::shared_ptr<Coding>> objects;
    const Value* entry = objects_.find(key);
    if (!entry) return objects;
    if (!entry->isArray()) {
        fail("object list is not an array");
        return objects;
    }
    for (const Value& item : *entry->array()) {
        auto object = decodeEntry(item);
        // One bad item discards the whole list, including the objects already decoded. An absent
        // key also gives an empty list, so check error() to tell the two apart.
        if (!object) return {};
        objects.push_back(std::move(object));
    }
    return objects;
}

std::optional<Value> KeyedUnarchiver::unarchiveObjectWithData(const Data& data, Error* error) {
    auto unarchiver = create(data, error);
    if (!unarchiver) return std::nullopt;
    // A readable archive without a plain root gives a null Value, not nullopt. Nullopt is kept for
    // data that is not a valid archive.
    return unarchiver->decodeObjectForKey(kRootKey);
}

std::optional<Value> KeyedUnarchiver::unarchiveObjectWithFile(const std::string& path, Error* error) {
    auto data = FileManager::defaultManager().contentsAtPath(path, error);
    if (!data) return std::nullopt;
    return unarchiveObjectWithData(*data, error);
}

std::shared_ptr<Coding> KeyedUnarchiver::unarchiveCodingObjectWithData(const Data& data, Error* error) {
    auto unarchiver = create(data, error);
    if (!unarchiver) return nullptr;
    auto object = unarchiver->decodeCodingObjectForKey(kRootKey);
    // Checked before the object itself: a factory may return an object although one of its
    // children failed to decode, and such a partial result is dropped here.
    if (unarchiver->error()) {
        if (error) *error = *unarchiver->error();
        return nullptr;
    }
    // Reached with no object when the root key is absent, as in an archive made from a nullptr
    // root, which is written without complaint.
    if (!object && error) *error = Error::withDescription(kCocoaErrorDomain, kCoderValueNotFoundError, "The archive holds no root object.");
    return object;
}

std::shared_ptr<Coding> KeyedUnarchiver::unarchiveCodingObjectWithFile(const std::string& path, Error* error) {
    auto data = FileManager::defaultManager().contentsAtPath(path, error);
    if (!data) return nullptr;
    return unarchiveCodingObjectWithData(*data, error);
}

} // namespace quillan::foundation
