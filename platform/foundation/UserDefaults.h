#pragma once
// User defaults: the app's small persistent settings, a dictionary kept in memory and saved by
// synchronize() as a binary property list in Library/Preferences, readable by the user alone. Registered defaults answer
// for keys never set and are not saved. Safe to use from any thread.
//
// Several runs may share one home, each reading the file once and saving now and then: a save
// writes back only the keys this object set or removed since its last save (and, for a key set
// entry by entry, only those entries), over the file as it is at that moment (so another run's
// settings, saved meanwhile, stay), under an advisory lock on "<file>.lock" beside it, and then
// reads that merged dictionary as its own. No save waits long for another: a lock held past
// kSaveLockWait fails the save, which says so.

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

    // How long a save waits for another's lock before it fails.
    static constexpr double kSaveLockWait = 5;

    // Defaults kept in the given file, read as it stands: reading writes nothing, so a run that
    // is then refused leaves the home as it found it. A file that reads but is not a
    // property-list dictionary gives no stored settings (see repairFile). A file that cannot be
    // read is left alone: the run starts with no stored settings, keeps what it sets in memory
    // and never writes the file (synchronize fails), and problem() says why.
    explicit UserDefaults(std::string path);
    // For a run that goes on: a file that reads but is not a property-list dictionary is moved
    // aside to "<path>.corrupt" (replacing an older one; logged once moved) so a later save
    // cannot destroy it, and a file others may read (as an older version left it) becomes the
    // user's alone. One that cannot be moved aside is left as it is, as one that cannot be read.
    // A save does the first itself, should it come first.
    void repairFile();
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

    // Setting null removes the key (saved as a removal, even of a key this object never saw: another
    // run may have saved it meanwhile).
    void setObject(Value value, std::string_view key);
    void setInteger(long long value, std::string_view key) { setObject(Value(value), key); }
    void setDouble(double value, std::string_view key) { setObject(Value(value), key); }
    void setBool(bool value, std::string_view key) { setObject(Value(value), key); }
    void setString(std::string value, std::string_view key) { setObject(Value(std::move(value)), key); }
    void removeObjectForKey(std::string_view key);
    // One entry of the dictionary under `key` (anything else there reads as an empty dictionary);
    // setting null removes the entry, and the key goes with its last entry. A save changes only
    // these entries of the dictionary the file holds then, so entries another run saved under the
    // same key meanwhile stay.
    void setDictionaryEntry(std::string_view key, std::string_view entry, Value value);
    void removeDictionaryEntry(std::string_view key, std::string_view entry) { setDictionaryEntry(key, entry, Value()); }
    void registerDefaults(const Dictionary& defaults);

    // Stored values over registered defaults.
    Dictionary dictionaryRepresentation() const;
    // When anything was set or removed since the last save: under the file's lock, reads the file
    // as it is now, applies those changes to it, writes it atomically (unless that changes nothing)
    // and takes it as the stored values. A file that reads but holds no dictionary by then is moved
    // aside first; one that cannot be read is never written over (the changes wait for a later
    // save). The lock is waited for kSaveLockWait at most (after one such wait, not at all until
    // a save gets it again); a lock file that is a symbolic link is not followed. Either fails
    // the save, and the changes wait for a later one. Reads never wait for the lock.
    bool synchronize(Error* error = nullptr);
    // Why changes wait unsaved because the last save could not have the file's lock (held by
    // another past the wait, or a link at its name), or "" when it had it or none was tried.
    std::string lockFailure() const;
    const std::string& path() const { return path_; }

private:
    using Changes = std::map<std::string, std::optional<Value>, std::less<>>;

    void keepFileAsItIs(const std::string& why);
    bool hasChanges() const { return !changes_.empty() || !entryChanges_.empty(); }

    const std::string path_;
    mutable std::mutex mutex_;
    std::string problem_;   // guarded by mutex_
    // Why the file read as no dictionary, while it is still to be moved aside; guarded by mutex_.
    std::string damaged_;
    Dictionary values_;     // guarded by mutex_
    Dictionary registered_; // guarded by mutex_
    // What was set (a value) or removed (nothing) since the last save, by key; guarded by mutex_.
    Changes changes_;
    // The same for entries of a dictionary under a key that changes_ does not hold; guarded by mutex_.
    std::map<std::string, Changes, std::less<>> entryChanges_;
    // A save found the lock held past the wait: the next ones try it without waiting. Guarded by
    // mutex_.
    bool lockHeldLong_ = false;
    // Why the last save could not have the lock; guarded by mutex_.
    std::string lockFailure_;
};

} // namespace quillan::foundation
