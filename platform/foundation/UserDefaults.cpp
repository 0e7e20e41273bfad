#include "platform/foundation/UserDefaults.h"

#include "platform/foundation/FileLock.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Locale.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/PropertyList.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <sys/stat.h>

namespace quillan::foundation {

namespace {
// Both live for the run: background work finishing while the program exits may still read a
// setting, and must not find the shared instance already destroyed.
std::mutex& sharedMutex() {
    static auto* m = new std::mutex();
    return *m;
}
std::shared_ptr<UserDefaults>& sharedInstance() {
    static auto* instance = new std::shared_ptr<UserDefaults>();
    return *instance;
}

// A file that reads but holds no dictionary, moved out of the way of the next save so no save
// destroys it. Answers why it could not be moved, or "" once it was (and logged).
std::string moveDamagedFileAside(const void* owner, const std::string& path, const std::string& why) {
    auto& fm = FileManager::defaultManager();
    const std::string aside = path + ".corrupt";
    fm.removeItemAtPath(aside);
    Error moveError;
    if (!fm.moveItemAtPath(path, aside, &moveError))
        return "is not a property-list dictionary (" + why + ") and could not be moved aside to " + aside + " (" +
               moveError.localizedDescription() + ")";
    QLOG(owner, "unreadable defaults %s moved aside to %s: %s", path.c_str(), aside.c_str(), why.c_str());
    return "";
}

// The defaults file as it stands.
struct StoredFile {
    bool exists = false;
    std::optional<Dictionary> dictionary; // when it reads as one
    std::string damage;                   // why it reads as no dictionary
    std::string unreadable;               // why it cannot be read at all
};

StoredFile readStoredFile(const std::string& path) {
    StoredFile file;
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 && errno == ENOENT) return file;
    file.exists = true;
    // Only a file that reads but holds no dictionary is damaged; a file that cannot be read
    // (permissions, a folder in its place, the disk) may hold every setting.
    Error error;
    auto bytes = FileManager::defaultManager().contentsAtPath(path, &error);
    if (!bytes) {
        file.unreadable = error.localizedDescription();
        return file;
    }
    file.dictionary = PropertyList::readDictionary(*bytes, &file.damage);
    return file;
}

// The lock on a file beside the defaults, held while one save reads, merges and writes them, so
// saves of several processes (or objects) on one file follow one another; it is waited for a
// bounded time (see FileLock).
class SaveLock {
public:
    SaveLock(const std::string& path, double wait) : lock_(path, wait) {
        if (lock_.held()) return;
        if (!lock_.heldElsewhere()) why_ = lock_.problem();
        // Not waited for at all once an earlier save waited in vain.
        else if (wait > 0)
            why_ = "another process has held its lock " + path + " for " + stringWithFormat("%g", wait) + " seconds";
        else
            why_ = "another process still holds its lock " + path + ", as it did through an earlier " +
                   "save's wait of " + stringWithFormat("%g", UserDefaults::kSaveLockWait) + " seconds";
    }
    bool held() const { return lock_.held(); }
    // Not held because another held it throughout the wait.
    bool heldElsewhere() const { return lock_.heldElsewhere(); }
    // Why it is not held, or "".
    const std::string& why() const { return why_; }

private:
    FileLock lock_;
    std::string why_;
};

// Applies one key's entry changes to the dictionary the file holds under it.
void applyEntryChanges(Dictionary& merged, const std::string& key,
                       const std::map<std::string, std::optional<Value>, std::less<>>& entries) {
    const Value* current = merged.find(key);
    const bool setsAny = std::any_of(entries.begin(), entries.end(), [](const auto& entry) { return entry.second.has_value(); });
    // Removals from something that is no dictionary leave it as it is.
    if (current && !current->isDictionary() && !setsAny) return;
    Dictionary dictionary = current && current->isDictionary() ? *current->dictionary() : Dictionary();
    for (const auto& [entry, value] : entries) {
        if (value) dictionary.set(entry, *value);
        else dictionary.remove(entry);
    }
    if (dictionary.empty()) merged.remove(key);
    else merged.set(key, Value(std::move(dictionary)));
}
} // namespace

std::shared_ptr<UserDefaults> UserDefaults::standardUserDefaults() {
    std::lock_guard lock(sharedMutex());
    auto& instance = sharedInstance();
    if (!instance) {
        // Found, not made: the folder is made by the first save, so a run that saves nothing leaves
        // the home as it found it.
        instance = std::make_shared<UserDefaults>(homeDirectory() + "/Library/Preferences/quillan.plist");
        // What the handheld keeps for every application, answered here from the process locale.
        instance->registerDefaults(localeDefaultsFromEnvironment());
    }
    return instance;
}

void UserDefaults::resetStandardUserDefaults() {
    std::lock_guard lock(sharedMutex());
    sharedInstance().reset();
}

UserDefaults::UserDefaults(std::string path) : path_(std::move(path)) {
    StoredFile file = readStoredFile(path_);
    if (file.dictionary) values_ = std::move(*file.dictionary);
    else if (!file.unreadable.empty()) keepFileAsItIs("cannot be read (" + file.unreadable + ")");
    else damaged_ = std::move(file.damage);
}

void UserDefaults::keepFileAsItIs(const std::string& why) {
    problem_ = "The defaults file " + path_ + " " + why +
               ": it is left as it is, and this run keeps its settings in memory without saving them";
    QLOG(this, "%s", problem_.c_str());
}

void UserDefaults::repairFile() {
    bool damaged;
    {
        std::lock_guard lock(mutex_);
        damaged = !damaged_.empty() && problem_.empty();
    }
    if (damaged) {
        // Under the save lock, as it is then: another run may have saved over it meanwhile. A lock
        // that cannot be had at all is had by no other run either.
        SaveLock saveLock(path_ + ".lock", kSaveLockWait);
        std::lock_guard lock(mutex_);
        if (!saveLock.heldElsewhere() && !damaged_.empty()) {
            StoredFile file = readStoredFile(path_);
            if (!file.damage.empty()) {
                if (std::string failure = moveDamagedFileAside(this, path_, file.damage); !failure.empty())
                    keepFileAsItIs(failure);
            }
            damaged_.clear();
        }
        return;
    }
    // Not through a link at its name: that would change a file elsewhere.
    const int fd = ::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return;
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 077) != 0) ::fchmod(fd, 0600);
    ::close(fd);
}

std::string UserDefaults::problem() const {
    std::lock_guard lock(mutex_);
    return problem_;
}

std::string UserDefaults::lockFailure() const {
    std::lock_guard lock(mutex_);
    return lockFailure_;
}

Value UserDefaults::objectForKey(std::string_view key) const {
    std::lock_guard lock(mutex_);
    if (const Value* v = values_.find(key)) return *v;
    if (const Value* v = registered_.find(key)) return *v;
    return Value();
}

std::string UserDefaults::stringForKey(std::string_view key) const {
    Value v = objectForKey(key);
    return v.isString() || v.isNumber() ? v.stringValue() : std::string();
}

long long UserDefaults::integerForKey(std::string_view key) const { return objectForKey(key).integerValue(); }
double UserDefaults::doubleForKey(std::string_view key) const { return objectForKey(key).doubleValue(); }
bool UserDefaults::boolForKey(std::string_view key) const { return objectForKey(key).boolValue(); }

Data UserDefaults::dataForKey(std::string_view key) const {
    Value v = objectForKey(key);
    return v.isData() ? *v.data() : Data();
}

Array UserDefaults::arrayForKey(std::string_view key) const {
    Value v = objectForKey(key);
    return v.isArray() ? *v.array() : Array();
}

Dictionary UserDefaults::dictionaryForKey(std::string_view key) const {
    Value v = objectForKey(key);
    return v.isDictionary() ? *v.dictionary() : Dictionary();
}

void UserDefaults::setObject(Value value, std::string_view key) {
    if (value.isNull()) {
        removeObjectForKey(key);
        return;
    }
    std::lock_guard lock(mutex_);
    values_.set(key, value);
    if (auto entries = entryChanges_.find(key); entries != entryChanges_.end()) entryChanges_.erase(entries);
    changes_.insert_or_assign(std::string(key), std::move(value));
}

void UserDefaults::removeObjectForKey(std::string_view key) {
    std::lock_guard lock(mutex_);
    values_.remove(key);
    if (auto entries = entryChanges_.find(key); entries != entryChanges_.end()) entryChanges_.erase(entries);
    changes_.insert_or_assign(std::string(key), std::nullopt);
}

void UserDefaults::setDictionaryEntry(std::string_view key, std::string_view entry, Value value) {
    std::lock_guard lock(mutex_);
    const Value* current = values_.find(key);
    Dictionary dictionary = current && current->isDictionary() ? *current->dictionary() : Dictionary();
    if (value.isNull()) dictionary.remove(entry);
    else dictionary.set(entry, value);
    std::optional<Value> whole;
    if (!dictionary.empty()) whole = Value(std::move(dictionary));
    if (whole) values_.set(key, *whole);
    else values_.remove(key);
    // A change of the whole key waiting to be saved takes the entry in; else the entry is saved alone.
    if (auto pending = changes_.find(key); pending != changes_.end()) {
        pending->second = std::move(whole);
        return;
    }
    auto& entries = entryChanges_[std::string(key)];
    if (value.isNull()) entries.insert_or_assign(std::string(entry), std::nullopt);
    else entries.insert_or_assign(std::string(entry), std::move(value));
}

void UserDefaults::registerDefaults(const Dictionary& defaults) {
    std::lock_guard lock(mutex_);
    for (const auto& [key, value] : defaults) registered_.set(key, value);
}

Dictionary UserDefaults::dictionaryRepresentation() const {
    std::lock_guard lock(mutex_);
    Dictionary all = registered_;
    for (const auto& [key, value] : values_) all.set(key, value);
    return all;
}

bool UserDefaults::synchronize(Error* error) {
    auto fail = [&](long long code, const std::string& why) {
        if (error) *error = Error::withDescription(kCocoaErrorDomain, code, why);
        return false;
    };
    bool wait = true;
    {
        std::lock_guard lock(mutex_);
        if (!hasChanges()) return true;
        // Writing would replace a file that could not be read with what little this run knows.
        if (!problem_.empty()) return fail(kFileWriteNoPermissionError, problem_);
        // Removals alone, and no file to remove them from: nothing to write.
        const bool removalsOnly =
            std::none_of(changes_.begin(), changes_.end(), [](const auto& c) { return c.second.has_value(); }) &&
            std::none_of(entryChanges_.begin(), entryChanges_.end(), [](const auto& key) {
                return std::any_of(key.second.begin(), key.second.end(), [](const auto& c) { return c.second.has_value(); });
            });
        struct stat info {};
        if (removalsOnly && ::lstat(path_.c_str(), &info) != 0 && errno == ENOENT) {
            changes_.clear();
            entryChanges_.clear();
            lockFailure_.clear();
            return true;
        }
        wait = !lockHeldLong_;
    }
    auto& fm = FileManager::defaultManager();
    const std::string folder = stringByDeletingLastPathComponent(path_);
    if (!folder.empty() && !fm.isDirectory(folder) && !fm.createDirectoryAtPath(folder, true, error)) return false;
    // Taken before this object's own lock, so that reads (and sets) go on while it is waited for.
    SaveLock saveLock(path_ + ".lock", wait ? kSaveLockWait : 0);
    std::lock_guard lock(mutex_);
    if (!saveLock.held()) {
        lockHeldLong_ = saveLock.heldElsewhere();
        const std::string why = "The defaults file " + path_ + " cannot be locked for saving: " + saveLock.why();
        QLOG(this, "%s; the settings are not saved", why.c_str());
        lockFailure_ = why;
        return fail(kFileWriteUnknownError, why);
    }
    lockHeldLong_ = false;
    lockFailure_.clear();
    // Another thread may have saved them, or found the file unusable, meanwhile.
    if (!hasChanges()) return true;
    if (!problem_.empty()) return fail(kFileWriteNoPermissionError, problem_);
    // The file as it is now: what other processes saved since this one read it stays.
    StoredFile file = readStoredFile(path_);
    if (!file.unreadable.empty())
        return fail(kFileWriteNoPermissionError, "The defaults file " + path_ + " cannot be read (" + file.unreadable +
                                                     "): it is left as it is, and the settings are not saved");
    if (!file.damage.empty()) {
        if (std::string failure = moveDamagedFileAside(this, path_, file.damage); !failure.empty())
            return fail(kFileWriteNoPermissionError, "The defaults file " + path_ + " " + failure);
    }
    damaged_.clear();
    Dictionary merged = file.dictionary ? *file.dictionary : Dictionary();
    for (const auto& [key, value] : changes_) {
        if (value) merged.set(key, *value);
        else merged.remove(key);
    }
    for (const auto& [key, entries] : entryChanges_) applyEntryChanges(merged, key, entries);
    // Private to the user: the defaults may hold what a user typed or the app was configured with.
    const bool unchanged = file.dictionary ? merged == *file.dictionary : merged.empty() && !file.exists;
    if (!unchanged && !PropertyList::writeFile(Value(merged), path_, PropertyListFormat::Binary, error, 0600))
        return false;
    values_ = std::move(merged);
    changes_.clear();
    entryChanges_.clear();
    return true;
}

} // namespace quillan::foundation
