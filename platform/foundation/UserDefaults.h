#pragma once
// User defaults: the app's small persistent settings, a dictionary kept in memory and saved by
// synchronize() as a binary property list in Library/Preferences, readable by the user alone. Registered defaults answer
// for keys never set and are not saved. Safe to use from any thread.

#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace quillan::foundation {

class UserDefaults {
public:
    // The shared instance, loaded from <Library/Preferences>/quillan.plist on first use, with the
    // locale's defaults ("AppleLanguages", "AppleLocale") registered from the environment.
    static std::shared_ptr<UserDefaults> standardUserDefaults();
    // Forgets the shared instance (unsaved changes included); the next call loads it again from
    // the file, as a relaunch would. For tests.
    static void resetStandardUserDefaults();

    // Defaults kept in the given file. A file that is not a readable property-list dictionary
    // is moved aside to "<path>.corrupt" (and logged) so a later save cannot destroy it.
    explicit UserDefaults(std::string path);

    // The stored value, else the registered default, else null.
    Value objectForKey(std::string_view key) const;
    // Readers with the platform's conversions: numbers and number-like text both read.
    std::string stringForKey(std::string_view key) const; // text, or a number's text; else ""
    long long integerForKey(std::string_view key) const;
    double doubleForKey(std::string_view key) const;
    bool boolForKey(std::string_view key) const;
    Data dataForKey(std::string_view key) const;            // empty unless data
    Array arrayForKey(std::string_view key) const;          // empty unless an array
    Dictionary dictionaryForKey(std::string_view key) const; // empty unless a dictionary

    // Setting null removes the key.
    void setObject(Value value, std::string_view key);
    void setInteger(long long value, std::string_view key) { setObject(Value(value), key); }
    void setDouble(double value, std::string_view key) { setObject(Value(value), key); }
    void setBool(bool value, std::string_view key) { setObject(Value(value), key); }
    void setString(std::string value, std::string_view key) { setObject(Value(std::move(value)), key); }
    void removeObjectForKey(std::string_view key);
    void registerDefaults(const Dictionary& defaults);

    // Stored values over registered defaults.
    Dictionary dictionaryRepresentation() const;
    // Writes the stored values atomically when they changed since the last save.
    bool synchronize(Error* error = nullptr);
    const std::string& path() const { return path_; }

private:
    const std::string path_;
    mutable std::mutex mutex_;
    Dictionary values_;     // guarded by mutex_
    Dictionary registered_; // guarded by mutex_
    bool dirty_ = false;    // guarded by mutex_
};

} // namespace quillan::foundation
