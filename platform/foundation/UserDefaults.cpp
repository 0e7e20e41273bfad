#include "platform/foundation/UserDefaults.h"

#include "platform/foundation/FileManager.h"
#include "platform/foundation/Locale.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/PropertyList.h"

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
} // namespace

std::shared_ptr<UserDefaults> UserDefaults::standardUserDefaults() {
    std::lock_guard lock(sharedMutex());
    auto& instance = sharedInstance();
    if (!instance) {
        instance = std::make_shared<UserDefaults>(preferencesDirectory() + "/quillan.plist");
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
    if (!fm.fileExistsAtPath(path_)) return;
    Error error;
    auto stored = PropertyList::readFile(path_, &error);
    if (stored && stored->isDictionary()) {
        values_ = *stored->dictionary();
        ::chmod(path_.c_str(), 0600); // a file an older version left readable to all
        return;
    }
    std::string aside = path_ + ".corrupt";
    fm.removeItemAtPath(aside);
    fm.moveItemAtPath(path_, aside);
    QLOG(this, "unreadable defaults %s moved aside to %s: %s", path_.c_str(), aside.c_str(),
         stored ? "not a dictionary" : error.localizedDescription().c_str());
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
    values_.set(key, std::move(value));
    dirty_ = true;
}

void UserDefaults::removeObjectForKey(std::string_view key) {
    std::lock_guard lock(mutex_);
    if (values_.remove(key)) dirty_ = true;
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
    if (!dirty_) return true;
    // Private to the user: the defaults may hold what a user typed or the app was configured with.
    if (!PropertyList::writeFile(Value(values_), path_, PropertyListFormat::Binary, error, 0600)) return false;
    dirty_ = false;
    return true;
}

} // namespace quillan::foundation
