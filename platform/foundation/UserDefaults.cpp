#include "platform/foundation/UserDefaults.h"

#include "platform/foundation/FileManager.h"
#include "platform/foundation/Locale.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/PropertyList.h"

#include <cerrno>
#include <cstring>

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

// An exclusive advisory lock on a file beside the defaults, held while one save reads, merges and
// writes them, so saves of several processes (or objects) on one file follow one another.
class SaveLock {
public:
    explicit SaveLock(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
        if (fd_ < 0) {
            error_ = errno;
            return;
        }
        while (::flock(fd_, LOCK_EX) != 0) {
            if (errno == EINTR) continue;
            error_ = errno;
            ::close(fd_);
            fd_ = -1;
            return;
        }
    }
    ~SaveLock() {
        if (fd_ >= 0) ::close(fd_); // closing lets the lock go
    }
    SaveLock(const SaveLock&) = delete;
    SaveLock& operator=(const SaveLock&) = delete;
    // 0 when held, else why not.
    int error() const { return error_; }

private:
    int fd_ = -1;
    int error_ = 0;
};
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
    auto& fm = FileManager::defaultManager();
    struct stat info {};
    if (::stat(path_.c_str(), &info) != 0 && errno == ENOENT) return;
    // Only a file that reads but holds no dictionary is damaged; a file that cannot be read
    // (permissions, a folder in its place, the disk) may hold every setting and is left alone.
    Error error;
    auto bytes = fm.contentsAtPath(path_, &error);
    if (!bytes) {
        keepFileAsItIs("cannot be read (" + error.localizedDescription() + ")");
        return;
    }
    auto stored = PropertyList::read(*bytes, &error);
    if (stored && stored->isDictionary()) {
        values_ = *stored->dictionary();
        ::chmod(path_.c_str(), 0600); // a file an older version left readable to all
        return;
    }
    const std::string why = stored ? "not a dictionary" : error.localizedDescription();
    if (std::string failure = moveDamagedFileAside(this, path_, why); !failure.empty()) keepFileAsItIs(failure);
}

void UserDefaults::keepFileAsItIs(const std::string& why) {
    problem_ = "The defaults file " + path_ + " " + why +
               ": it is left as it is, and this run keeps its settings in memory without saving them";
    QLOG(this, "%s", problem_.c_str());
}

std::string UserDefaults::problem() const {
    std::lock_guard lock(mutex_);
    return problem_;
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
    changes_.insert_or_assign(std::string(key), std::move(value));
}

void UserDefaults::removeObjectForKey(std::string_view key) {
    std::lock_guard lock(mutex_);
    // Removing what this object does not hold changes nothing, and saves nothing.
    if (values_.remove(key)) changes_.insert_or_assign(std::string(key), std::nullopt);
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
    std::lock_guard lock(mutex_);
    if (changes_.empty()) return true;
    if (!problem_.empty()) {
        // Writing would replace a file that could not be read with what little this run knows.
        if (error) *error = Error::withDescription(kCocoaErrorDomain, kFileWriteNoPermissionError, problem_);
        return false;
    }
    auto& fm = FileManager::defaultManager();
    const std::string folder = stringByDeletingLastPathComponent(path_);
    if (!folder.empty() && !fm.isDirectory(folder) && !fm.createDirectoryAtPath(folder, true, error)) return false;
    SaveLock saveLock(path_ + ".lock");
    if (int err = saveLock.error()) {
        if (error)
            *error = Error::withDescription(kCocoaErrorDomain, kFileWriteUnknownError,
                                            "The defaults file " + path_ + " cannot be locked for saving: " +
                                                std::strerror(err));
        return false;
    }
    // The file as it is now: what other processes saved since this one read it stays.
    Dictionary merged;
    struct stat info {};
    if (::stat(path_.c_str(), &info) == 0 || errno != ENOENT) {
        Error readError;
        auto bytes = fm.contentsAtPath(path_, &readError);
        if (!bytes) {
            if (error)
                *error = Error::withDescription(kCocoaErrorDomain, kFileWriteNoPermissionError,
                                                "The defaults file " + path_ + " cannot be read (" +
                                                    readError.localizedDescription() +
                                                    "): it is left as it is, and the settings are not saved");
            return false;
        }
        auto stored = PropertyList::read(*bytes, &readError);
        if (stored && stored->isDictionary()) {
            merged = *stored->dictionary();
        } else if (std::string failure = moveDamagedFileAside(
                       this, path_, stored ? "not a dictionary" : readError.localizedDescription());
                   !failure.empty()) {
            if (error)
                *error = Error::withDescription(kCocoaErrorDomain, kFileWriteNoPermissionError,
                                                "The defaults file " + path_ + " " + failure);
            return false;
        }
    }
    for (const auto& [key, value] : changes_) {
        if (value) merged.set(key, *value);
        else merged.remove(key);
    }
    // Private to the user: the defaults may hold what a user typed or the app was configured with.
    if (!PropertyList::writeFile(Value(merged), path_, PropertyListFormat::Binary, error, 0600)) return false;
    values_ = std::move(merged);
    changes_.clear();
    return true;
}

} // namespace quillan::foundation
