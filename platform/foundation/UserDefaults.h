#pragma once
// User defaults: the app's small persistent settings, a dictionary kept in memory and saved by
// synchronize() as a binary property list in Library/Preferences, readable by the user alone. Registered defaults answer
// for keys never set and are not saved. Safe to use from any thread.
//
// Several runs may share one home, each reading the file once and saving now and then: a save
// writes back only the keys this object set or removed since its last save, over the file as it
// is at that moment (so another run's settings, saved meanwhile, stay), under an advisory lock on
// "<file>.lock" beside it, and then reads that merged dictionary as its own.

#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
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

    // Defaults kept in the given file. A file that reads but is not a property-list dictionary
    // is moved aside to "<path>.corrupt" (and logged once moved) so a later save cannot destroy
    // it. A file that cannot be read, or cannot be moved aside, is left alone: the run starts
    // with no stored settings, keeps what it sets in memory and never writes the file
    // (synchronize fails), and problem() says why.
    explicit UserDefaults(std::string path);
    // Why the file is not being used, or "".
    std::string problem() const;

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
    // When anything was set or removed since the last save: under the file's lock, reads the file
    // as it is now, applies those changes to it, writes it atomically and takes it as the stored
    // values. A file that reads but holds no dictionary by then is moved aside first; one that
    // cannot be read is never written over (the changes wait for a later save).
    bool synchronize(Error* error = nullptr);
    const std::string& path() const { return path_; }

private:
    void keepFileAsItIs(const std::string& why);

    const std::string path_;
    std::string problem_;   // set once, in the constructor
    mutable std::mutex mutex_;
    Dictionary values_;     // guarded by mutex_
    Dictionary registered_; // guarded by mutex_
    // What was set (a value) or removed (nothing) since the last save, by key; guarded by mutex_.
    std::map<std::string, std::optional<Value>, std::less<>> changes_;
};

} // namespace quillan::foundation
