#pragma once
// GlobalVariables: the process's configuration property list. It keeps a writable copy
// (Library/configuration/global.plist, readable by the user alone and out of reach of the html
// modules' file commands, which see only Documents) seeded from the bundle's "global.plist",
// loads it, hands the whole dictionary to every reader, and replaces it as a whole with the
// dictionary the app-manager server answers each time the application becomes active. A reply
// is installed only when it is a successful (2xx) answer whose body is a property list with a
// dictionary at its root that passes the check the start-up makes (configurationProblem), and
// only once it has been written to the copy: file and memory change together or not at all. A
// reply the check refuses leaves the configuration as it is, and says why.
//
// Beside the copy lies the SHA-256 of the bundle file it was seeded from. While the bundle's file
// is the same the copy (with whatever the server sent) is used; once it differs (an app update,
// another bundle) the copy is seeded again from it. The secrets the keychain keeps for the
// modules (a mail relay's password, a community's consumer secret) stay out of the copy: they
// are held in the keychain item kConfigurationSecretsItem and put back into the configuration
// when the copy they were taken from is read. Where the keychain holds none for the copy (one
// this run's key cannot open, say), the seed's are put back into the modules the copy holds as
// the seed has them but for their secrets.

#include "src/net/HTTPRequest.h"

#include "platform/foundation/Value.h"

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quillan::core {

inline constexpr const char* kGlobalPlistDefaultsKey = "global_plist";
// Where the writable copy lives, relative to the sandbox's home; "global_plist" holds this, so a
// home that is copied or moved keeps finding its own copy.
inline constexpr const char* kConfigurationCopyRelativePath = "Library/configuration/global.plist";
// Beside the copy: the lower-case hexadecimal SHA-256 of the bundle file it was seeded from.
inline constexpr const char* kConfigurationSeedDigestSuffix = ".bundle-sha256";
// The keychain item holding the module secrets the copy leaves out (a property list of
// "<module index>.<field>" to text, and "copy_sha256" to the SHA-256 of the copy they were taken
// out of).
inline constexpr const char* kConfigurationSecretsItem = "configuration_secrets";
inline constexpr const char* kBuildNumberPreferenceKey = "build_number_preference";
inline constexpr const char* kGlobalVariablesInitError = "Error initializing global variables!";

class GlobalVariablesDelegate {
public:
    virtual ~GlobalVariablesDelegate() = default;
    // Sent when an update ends, whatever the outcome.
    virtual void globalVarsUpdateCompleted() = 0;
};

class GlobalVariables : public net::HTTPRequestDelegate, public std::enable_shared_from_this<GlobalVariables> {
public:
    // The current configuration (a copy: later updates do not change it). Creates the holder
    // on first use. Empty when nothing could be loaded (see isLoaded).
    static foundation::Dictionary getPlist();
    // The one holder, created on first use.
    static std::shared_ptr<GlobalVariables> vars();
    // For a run that may yet be refused: makes the holder, unless there is one, from the
    // configuration the home and the bundle hold as they stand (the copy a holder made by vars()
    // would use, else the seed), writing nothing: no copy seeded, moved or set aside, no setting
    // stored, no keychain item read or written, so the module secrets are left out. Such a holder
    // installs no update (persistWithNewDictionary answers NO) until openForWriting.
    static std::shared_ptr<GlobalVariables> openWithoutWriting();
    // Once the run goes ahead: a holder made by openWithoutWriting gives way to one made as vars()
    // makes it (the copy seeded or replaced as need be). Answers the holder.
    static std::shared_ptr<GlobalVariables> openForWriting();

    // The most modules a configuration may list. A tab bar shows five tabs and lists the rest
    // under "More"; a real app has a few dozen modules at most. Every module is a screen made at
    // launch and a tab a run shows, so a list of many thousands (an update of 130,000 empty
    // modules takes 130 KB) would make every later run slow and large. A thousand is far above
    // any real app's.
    static constexpr std::size_t kMaximumModules = 1000;
    // The most stories a feed may keep ("configuration.max_stories"; 0 or none means 100). Each
    // is a row every refresh merges, stores and a run prints, and a refresh keeps that many of
    // those it saw before: a count of a million let a feed's store grow by all it listed, run
    // after run. Five thousand is far above what a real feed lists, a long podcast's archive too.
    static constexpr long long kMaximumStories = 5000;
    // The most bytes of a configuration an update takes (from the server, or a file it names).
    // A real configuration is a few KiB (the demo's is 4 KiB), a large one a few hundred KiB; a
    // list of kMaximumModules modules, each with its fields, is about 1 MiB. Reading a property
    // list costs up to 20 ms a MiB, so a reply of the request's default 64 MiB would hold the
    // update's reader for more than a second; one past this fails the update, and says so.
    static constexpr std::size_t kMaximumConfigurationLength = 2 * 1024 * 1024;

    // Why the app cannot run with `configuration`, or nothing: it makes no tab ("modules" missing,
    // not a list, or empty), lists more modules than kMaximumModules, gives a module a "url"
    // whose server name is longer than a server's name can be (URL::whyServerNameTooLong), gives a
    // "max_stories" that is no whole number from 0 to kMaximumStories, or turns the login on with
    // no http or https address to log in at. The one check of a configuration, made of the one a run starts with and of every
    // update before it is kept: every number the configuration gives that sizes the work of a run
    // is bounded here.
    static std::optional<std::string> configurationProblem(const foundation::Dictionary& configuration);
    // Why `url` is no address a login can be posted to (an http or https address naming its
    // server), or "".
    static std::string loginAddressProblem(std::string_view url);

    // False when neither the writable copy nor the bundle's seed could be read as a dictionary
    // at creation; the application cannot go on (kGlobalVariablesInitError says why).
    bool isLoaded() const;
    foundation::Dictionary plist() const;
    // The file the configuration was read from when the holder was made (the copy, or the seed).
    const std::string& sourcePath() const { return sourcePath_; }

    // The path the configuration is read from: the writable copy (made from the seed when
    // missing, or when the seed is no longer the file it was made from), or the seed itself
    // when the copy cannot be made. A copy that is not a readable dictionary is moved aside to
    // "<copy>.corrupt" (and logged with both names) and seeded again. A copy an older version
    // kept in Documents is moved here first. With `loaded`, the dictionary read from the
    // answered path, its secrets put back (empty when none).
    static std::string copyPlistToConfigurationDirectory(std::optional<foundation::Dictionary>* loaded = nullptr);
    // Where the writable copy lives in this home (whether or not it exists yet).
    static std::string copyPath();
    // The writable copy "global_plist" names, in this home: always copyPath(), since a path
    // another version stored (absolute, or in Documents) may lead to another home's file or to
    // one a page can write. Empty when no copy was made.
    static std::string storedCopyPath();
    // Writes the dictionary atomically (mode 0600) to the copy "global_plist" names, its module
    // secrets to the keychain instead; NO when there is no such copy or the write fails.
    bool overWriteCurrentPlistWith(const foundation::Dictionary& dictionary);
    // Writes, then (only when written) makes it the configuration. Nothing → NO.
    bool persistWithNewDictionary(const std::optional<foundation::Dictionary>& dictionary);
    // The property list in the bytes (XML, binary or old-style text), or nothing when they are
    // not one.
    static std::optional<foundation::Value> convertToDictionaryWithData(const foundation::Data& data);
    // Loads a property list from a file: or http(s): URL, synchronously, and installs it when it
    // is a dictionary, by the write-then-swap rule of persistWithNewDictionary (an http(s) reply
    // counts only with a 2xx status). Answers the configuration as it then stands. The load
    // runs outside the class lock, so readers are not held up by the network.
    foundation::Dictionary replaceWithContentsOfURL(const std::string& url);

    // Starts the remote update; the delegate (kept weakly) hears globalVarsUpdateCompleted once
    // when it ends, at once when the network is not reachable. Its request is background traffic:
    // nothing the app shows waits for it (updateState says what became of it).
    void startUpdateWithDelegate(std::weak_ptr<GlobalVariablesDelegate> delegate);
    // How long the one who starts the update means to wait for it, in seconds from its start: its
    // request is not timed out for want of bytes before then (a longer time-out of the request's
    // own stands). 0, the default, leaves the request's own.
    void setUpdateWait(double seconds) { updateWait_.store(seconds); }
    // The update URL text for the current configuration and build number.
    std::string updateURLText() const;
    // The update's reply: installs the body when the status is 2xx and the body is a property
    // list whose root is a dictionary without a configurationProblem; anything else changes
    // nothing (`statusReason`, the status line's reason, says why along with the code). Answers
    // whether installed.
    bool installUpdateReply(int statusCode, const foundation::Data& body, const std::string& statusReason = {});
    // Why the last update the server answered was not installed although it answered (a 2xx
    // reply that is no configuration the app can run with), or "" (none was, or the last one
    // was installed). Said in the log as it happens; a run says it again when it ends.
    std::string updateRefusal() const;
    // What became of the last remote update this process started.
    struct UpdateState {
        enum class Stage {
            NotAsked,    // none was started
            Unreachable, // the network was not reachable: nothing was asked
            Loading,     // asked, no answer yet
            Installed,   // the reply is the configuration now
            Refused,     // the reply is no configuration the app can run with (updateRefusal says why)
            Failed,      // no reply came, or no usable one (reason says why)
        };
        Stage stage = Stage::NotAsked;
        std::string address; // where it was asked, as the log shows it (a password in it masked)
        std::string reason;  // why it was refused or failed
    };
    UpdateState updateState() const;
    // The update request's callbacks (main thread).
    void requestFinished(const net::HTTPRequestPtr& request) override;
    void requestFailed(const net::HTTPRequestPtr& request) override;

    // Whether the shared reachability object finds the internet reachable right now.
    static bool isInternetReachable();

    // ---- Typed readers -----------------------------------------------------------------------
    // A key path ("configuration.max_stories", "modules.0.fields.name") into the current
    // configuration; numbers and booleans may be stored as numbers or as text. An absent key
    // reads as NO, 0, 0.0 or nothing.
    static foundation::Value valueForKeyPath(std::string_view keyPath);
    static bool boolForKeyPath(std::string_view keyPath);
    static long long integerForKeyPath(std::string_view keyPath);
    static double floatForKeyPath(std::string_view keyPath);
    static std::optional<std::string> textForKeyPath(std::string_view keyPath);
    // The same readers over any value (a module's fields, say).
    static const foundation::Value& lookup(const foundation::Value& root, std::string_view keyPath);
    static std::optional<std::string> textValue(const foundation::Value& value);

    // Tests only: forgets the holder so the next use creates (and loads) a new one.
    static void resetForTesting();

    GlobalVariables(const GlobalVariables&) = delete;
    GlobalVariables& operator=(const GlobalVariables&) = delete;
    ~GlobalVariables();

private:
    explicit GlobalVariables(bool writes);
    static std::shared_ptr<GlobalVariables> instanceLocked();
    // copyPlistToConfigurationDirectory, or with `writes` off the path and dictionary it would
    // answer, found without changing anything.
    static std::string findConfiguration(std::optional<foundation::Dictionary>* loaded, bool writes);
    void finishUpdate();

    // Keeps (and logs) why an update was refused; "" once one is installed.
    void setUpdateRefusal(std::string why);

    const bool writes_;
    std::string sourcePath_;
    bool loaded_ = false;
    foundation::Dictionary plist_; // guarded by the class lock
    mutable std::mutex delegateMutex_;
    std::weak_ptr<GlobalVariablesDelegate> delegate_;
    std::string updateRefusal_; // guarded by delegateMutex_
    UpdateState update_;        // guarded by delegateMutex_
    std::atomic<double> updateWait_{0};
    // The update ends as `stage`, said why.
    void setUpdateStage(UpdateState::Stage stage, std::string reason = {});
};

} // namespace quillan::core
