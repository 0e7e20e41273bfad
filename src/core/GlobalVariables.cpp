#include "src/core/GlobalVariables.h"

#include "src/net/HTTPRequest.h"
#include "src/net/LogRedaction.h"
#include "src/net/Reachability.h"
#include "src/net/WebAddress.h"

#include "platform/foundation/FileManager.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/Text.h"
#include "platform/foundation/URL.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/security/Digest.h"
#include "platform/security/Keychain.h"
#include "src/formats/AppDocuments.h"
#include "src/formats/KeychainItem.h"

#include <charconv>
#include <cmath>

#include <sys/stat.h>
#include <unistd.h>

namespace quillan::core {

using foundation::Array;
using foundation::Data;
using foundation::Dictionary;
using foundation::Value;

namespace {

// The class lock: instance creation, reads of the whole configuration and its swap.
std::recursive_mutex& classLock() {
    static std::recursive_mutex m;
    return m;
}
std::shared_ptr<GlobalVariables>& sharedSlot() {
    static std::shared_ptr<GlobalVariables> instance;
    return instance;
}
std::optional<Dictionary> loadDictionary(const std::string& path) {
    if (path.empty()) return std::nullopt;
    return foundation::PropertyList::readDictionaryFile(path);
}

} // namespace

// ---- The holder ---------------------------------------------------------------------------------

GlobalVariables::GlobalVariables(bool writes) : writes_(writes) {
    std::optional<Dictionary> dictionary;
    const std::string path = findConfiguration(&dictionary, writes);
    sourcePath_ = path;
    // A look before the run goes ahead says nothing: the holder that follows it says it all.
    if (writes) QLOG(this, "## the path is going to be %s", path.c_str());
    if (dictionary) {
        plist_ = std::move(*dictionary);
        loaded_ = true;
    } else if (writes) {
        QLOG(this, "%s (no readable configuration at %s)", kGlobalVariablesInitError,
             path.empty() ? "the bundle's global.plist" : path.c_str());
    }
}

GlobalVariables::~GlobalVariables() = default;

std::shared_ptr<GlobalVariables> GlobalVariables::instanceLocked() {
    auto& slot = sharedSlot();
    if (!slot) slot.reset(new GlobalVariables(true));
    return slot;
}

std::shared_ptr<GlobalVariables> GlobalVariables::vars() {
    std::lock_guard lock(classLock());
    return instanceLocked();
}

std::shared_ptr<GlobalVariables> GlobalVariables::openWithoutWriting() {
    std::lock_guard lock(classLock());
    auto& slot = sharedSlot();
    if (!slot) slot.reset(new GlobalVariables(false));
    return slot;
}

std::shared_ptr<GlobalVariables> GlobalVariables::openForWriting() {
    std::shared_ptr<GlobalVariables> old;
    std::lock_guard lock(classLock());
    auto& slot = sharedSlot();
    if (slot && !slot->writes_) old = std::move(slot);
    return instanceLocked();
}

Dictionary GlobalVariables::getPlist() {
    std::lock_guard lock(classLock());
    return instanceLocked()->plist_;
}

Dictionary GlobalVariables::plist() const {
    std::lock_guard lock(classLock());
    return plist_;
}

bool GlobalVariables::isLoaded() const {
    std::lock_guard lock(classLock());
    return loaded_;
}

void GlobalVariables::resetForTesting() {
    std::shared_ptr<GlobalVariables> old;
    {
        std::lock_guard lock(classLock());
        old = std::move(sharedSlot());
    }
}

// ---- The writable copy --------------------------------------------------------------------------

namespace {

// The module settings the keychain keeps, which the copy leaves out.
constexpr const char* kSecretFields[] = {"password", "secret"};

Dictionary* moduleSettings(Value& module) {
    Dictionary* dictionary = module.dictionary();
    for (const char* key : {"fields", "settings", "fields"}) {
        Value* inner = dictionary ? dictionary->find(key) : nullptr;
        dictionary = inner ? inner->dictionary() : nullptr;
    }
    return dictionary;
}

// Takes the module secrets out of `configuration`, keyed "<module index>.<field>".
Dictionary takeSecrets(Dictionary& configuration) {
    Dictionary secrets;
    Value* modules = configuration.find("modules");
    Array* list = modules ? modules->array() : nullptr;
    if (!list) return secrets;
    for (std::size_t i = 0; i < list->size(); ++i) {
        Dictionary* settings = moduleSettings((*list)[i]);
        if (!settings) continue;
        for (const char* field : kSecretFields) {
            const Value* secret = settings->find(field);
            if (!secret || !secret->isString()) continue;
            secrets.set(std::to_string(i) + "." + field, *secret);
            settings->remove(field);
        }
    }
    return secrets;
}

// Puts secrets taken by takeSecrets back where the copy left them out.
void putSecrets(Dictionary& configuration, const Dictionary& secrets) {
    Value* modules = configuration.find("modules");
    Array* list = modules ? modules->array() : nullptr;
    if (!list) return;
    for (const auto& [key, secret] : secrets) {
        const auto dot = key.find('.');
        if (dot == std::string::npos) continue;
        std::size_t index = 0;
        auto [end, ec] = std::from_chars(key.data(), key.data() + dot, index);
        if (ec != std::errc() || end != key.data() + dot || index >= list->size()) continue;
        Dictionary* settings = moduleSettings((*list)[index]);
        const std::string field = key.substr(dot + 1);
        if (settings && !settings->contains(field) && secret.isString()) settings->set(field, secret);
    }
}

// Beside the secrets in their keychain item: the SHA-256 of the copy they were taken out of.
constexpr const char* kSecretsCopyDigestKey = "copy_sha256";

std::string digestOf(const Data& bytes) { return security::lowercaseHex(security::sha256(bytes)); }

// The secrets the keychain keeps for the copy whose bytes have `copyDigest`; nothing when it
// keeps none, or those of another copy (one written while the keychain could not be, say): a
// secret goes back only into the module it was taken from, never into another one that now has
// its place in the list.
std::optional<Dictionary> keychainSecrets(const std::string& copyDigest) {
    const std::string text =
        formats::KeychainItem(kConfigurationSecretsItem).objectForKey(security::kSecValueData).stringValue();
    if (text.empty()) return std::nullopt;
    auto value = foundation::PropertyList::read(foundation::dataFromString(text));
    if (!value || !value->isDictionary()) return std::nullopt;
    Dictionary secrets = *value->dictionary();
    // Kept by a version that did not record the copy: taken as this copy's.
    if (const Value* digest = secrets.find(kSecretsCopyDigestKey)) {
        if (digest->stringValue() != copyDigest) {
            QLOG(nullptr, "The configuration's secrets in the keychain are those of another copy; not used");
            return std::nullopt;
        }
        secrets.remove(kSecretsCopyDigestKey);
    }
    return secrets;
}

void storeKeychainSecrets(Dictionary secrets, const std::string& copyDigest) {
    formats::KeychainItem item(kConfigurationSecretsItem);
    if (secrets.empty()) {
        if (!item.objectForKey(security::kSecValueData).stringValue().empty()) item.resetKeychainItem();
        return;
    }
    secrets.set(kSecretsCopyDigestKey, copyDigest);
    auto bytes = foundation::PropertyList::write(Value(std::move(secrets)), foundation::PropertyListFormat::XML);
    if (!bytes || !item.setObject(Value(foundation::stringFromData(*bytes)), security::kSecValueData))
        QLOG(nullptr, "Could not keep the configuration's secrets in the keychain; the copy is written without them");
}

// Writes `configuration` to the copy at `path` without its module secrets, which go to the
// keychain once the copy is written.
bool writeCopy(const std::string& path, Dictionary configuration) {
    Dictionary secrets = takeSecrets(configuration);
    auto bytes = foundation::PropertyList::write(Value(std::move(configuration)), foundation::PropertyListFormat::XML);
    if (!bytes || !foundation::FileManager::defaultManager().writeAtomically(path, *bytes, nullptr, 0600)) return false;
    storeKeychainSecrets(std::move(secrets), digestOf(*bytes));
    return true;
}

// Where the keychain has no secrets for the copy (it was emptied, or cannot be opened with this
// run's key), those of the bundle's seed, each into the module of the copy at the same place when
// that module is the seed's but for its secrets: the same relay or community, whose secret it is.
void putSeedSecrets(Dictionary& configuration, const std::optional<Data>& seedBytes) {
    auto seed = seedBytes ? foundation::PropertyList::read(*seedBytes) : std::nullopt;
    if (!seed || !seed->isDictionary()) return;
    Dictionary seedConfiguration = *seed->dictionary();
    const Dictionary secrets = takeSecrets(seedConfiguration);
    if (secrets.empty()) return;
    Dictionary copyWithout = configuration;
    takeSecrets(copyWithout);
    const Value* copyModules = copyWithout.find("modules");
    const Value* seedModules = seedConfiguration.find("modules");
    if (!copyModules || !copyModules->isArray() || !seedModules || !seedModules->isArray()) return;
    const Array& copyList = *copyModules->array();
    const Array& seedList = *seedModules->array();
    Dictionary same;
    for (const auto& [key, secret] : secrets) {
        std::size_t index = 0; // takeSecrets keys them "<index>.<field>"
        std::from_chars(key.data(), key.data() + key.size(), index);
        if (index < copyList.size() && index < seedList.size() && copyList[index] == seedList[index])
            same.set(key, secret);
    }
    putSecrets(configuration, same);
}

// The copy's dictionary with its secrets back in place: those the keychain keeps for it, else
// those of the bundle's seed that belong to it. Nothing when it is none, `why` saying why.
std::optional<Dictionary> loadCopy(const std::string& path, const std::optional<Data>& seedBytes, std::string* why) {
    foundation::Error error;
    auto bytes = foundation::FileManager::defaultManager().contentsAtPath(path, &error);
    if (!bytes) {
        *why = error.localizedDescription();
        return std::nullopt;
    }
    auto read = foundation::PropertyList::readDictionary(*bytes, why);
    if (!read) return std::nullopt;
    Dictionary dictionary = std::move(*read);
    if (auto secrets = keychainSecrets(digestOf(*bytes))) putSecrets(dictionary, *secrets);
    else putSeedSecrets(dictionary, seedBytes);
    return dictionary;
}

std::string seedDigest(const std::optional<Data>& seedBytes) { return seedBytes ? digestOf(*seedBytes) : std::string(); }

std::string recordedDigest(const std::string& copy) {
    auto bytes = foundation::FileManager::defaultManager().contentsAtPath(copy + kConfigurationSeedDigestSuffix);
    return bytes ? std::string(foundation::asciiTrim(foundation::stringFromData(*bytes))) : std::string();
}

bool recordDigest(const std::string& copy, const std::string& digest) {
    return foundation::FileManager::defaultManager().writeAtomically(copy + kConfigurationSeedDigestSuffix,
                                                                     foundation::dataFromString(digest + "\n"), nullptr,
                                                                     0600);
}

bool makeCopyFolder(const std::string& copy) {
    auto& files = foundation::FileManager::defaultManager();
    const std::string dir = foundation::stringByDeletingLastPathComponent(copy);
    if (files.isDirectory(dir)) return true;
    if (!files.isDirectory(foundation::libraryDirectory()) && !files.createDirectoryAtPath(foundation::libraryDirectory(), true))
        return false;
    return files.createDirectoryAtPath(dir, false);
}

void storeCopyPathInDefaults() {
    auto defaults = foundation::UserDefaults::standardUserDefaults();
    if (defaults->stringForKey(kGlobalPlistDefaultsKey) == kConfigurationCopyRelativePath) return;
    defaults->setObject(Value(kConfigurationCopyRelativePath), kGlobalPlistDefaultsKey);
    defaults->synchronize();
}

// Where older versions kept the copy; found without making anything (not even Documents).
std::string legacyCopyPath() {
    return foundation::stringByAppendingPathComponent(
        foundation::homeDirectory(), formats::appDocumentsRelativePath(formats::AppDocumentsPlace::LegacyConfiguration, "global.plist"));
}

// A copy an older version kept in Documents, where a page's file commands could read and rewrite
// it: moved to the copy's place (its secrets to the keychain) when no copy is there yet, and
// removed from Documents either way. Done once: afterwards "global_plist" names the new place,
// and a file a page later writes in Documents is never taken for the configuration.
void moveLegacyCopy(const std::string& copy, const std::string& digest) {
    auto& files = foundation::FileManager::defaultManager();
    const std::string legacy = legacyCopyPath();
    const bool haveLegacy = files.fileExistsAtPath(legacy);
    bool moved = false;
    if (haveLegacy && !files.fileExistsAtPath(copy) && makeCopyFolder(copy)) {
        if (auto dictionary = loadDictionary(legacy); dictionary && writeCopy(copy, *dictionary)) {
            // It holds whatever the server last sent for this bundle: kept as this bundle's copy.
            moved = digest.empty() || recordDigest(copy, digest);
            QLOG(nullptr, "Moved the configuration copy from %s to %s", legacy.c_str(), copy.c_str());
        }
    }
    if (haveLegacy && !moved) QLOG(nullptr, "The configuration copy %s was not moved; it is removed", legacy.c_str());
    // Secrets in the clear where pages read: gone, whatever became of the move.
    files.removeItemAtPath(legacy);
    files.removeItemAtPath(legacy + ".corrupt");
    ::rmdir(foundation::stringByDeletingLastPathComponent(legacy).c_str()); // only when empty
    if (files.fileExistsAtPath(copy)) {
        storeCopyPathInDefaults();
    } else {
        auto defaults = foundation::UserDefaults::standardUserDefaults();
        defaults->removeObjectForKey(kGlobalPlistDefaultsKey);
        defaults->synchronize();
    }
}

// A copy in Documents that "global_plist" does not name (a home whose defaults were lost or reset,
// or a file a page wrote there) may hold the same secrets where pages read: it is never taken for
// the configuration, and goes at every launch.
void removeStrayLegacyCopy() {
    auto& files = foundation::FileManager::defaultManager();
    const std::string legacy = legacyCopyPath();
    bool removed = false;
    for (const std::string& path : {legacy, legacy + ".corrupt"}) {
        if (!files.fileExistsAtPath(path)) continue;
        foundation::Error error;
        if (files.removeItemAtPath(path, &error)) {
            removed = true;
        } else {
            QLOG(nullptr, "A configuration copy %s is where pages read and could not be removed: %s", path.c_str(),
                 error.localizedDescription().c_str());
        }
    }
    if (!removed) return;
    QLOG(nullptr, "Removed the configuration copy %s that no setting names: it is not read", legacy.c_str());
    ::rmdir(foundation::stringByDeletingLastPathComponent(legacy).c_str()); // only when empty
}

} // namespace

std::string GlobalVariables::copyPath() {
    return foundation::stringByAppendingPathComponent(foundation::homeDirectory(), kConfigurationCopyRelativePath);
}

std::string GlobalVariables::storedCopyPath() {
    auto defaults = foundation::UserDefaults::standardUserDefaults();
    const std::string stored = textValue(defaults->objectForKey(kGlobalPlistDefaultsKey)).value_or("");
    if (stored.empty()) return {};
    return copyPath();
}

std::string GlobalVariables::copyPlistToConfigurationDirectory(std::optional<Dictionary>* loaded) {
    return findConfiguration(loaded, true);
}

std::string GlobalVariables::findConfiguration(std::optional<Dictionary>* loaded, bool writes) {
    auto& files = foundation::FileManager::defaultManager();
    if (loaded) loaded->reset();

    const std::string seed = foundation::pathForResource("global", "plist");
    const std::optional<Data> seedBytes = seed.empty() ? std::nullopt : files.contentsAtPath(seed);
    const std::string digest = seedDigest(seedBytes);
    const std::string copy = copyPath();

    const std::string stored = textValue(
        foundation::UserDefaults::standardUserDefaults()->objectForKey(kGlobalPlistDefaultsKey)).value_or("");
    // Whether "global_plist" names the copy once an older version's path is dealt with.
    bool named = !stored.empty();
    if (!stored.empty() && stored != kConfigurationCopyRelativePath) {
        // An older version's path (absolute, or in Documents): it may name another home's file,
        // so only this home's old copy is taken over.
        if (writes) {
            QLOG(nullptr, "The stored configuration path %s is replaced by %s in this home", stored.c_str(),
                 kConfigurationCopyRelativePath);
            moveLegacyCopy(copy, digest);
            named = !storedCopyPath().empty();
        } else if (files.fileExistsAtPath(copy)) {
            named = true;
        } else {
            // The old copy would be moved here and used as it is.
            const std::string legacy = legacyCopyPath();
            if (auto dictionary = loadDictionary(legacy)) {
                if (loaded) *loaded = std::move(dictionary);
                return legacy;
            }
            named = false;
        }
    }
    if (writes) removeStrayLegacyCopy();

    if (named && files.fileExistsAtPath(copy)) {
        std::string why;
        if (auto dictionary = writes ? loadCopy(copy, seedBytes, &why) : loadDictionary(copy)) {
            const std::string recorded = recordedDigest(copy);
            // Without a seed to compare with, the copy is all there is.
            if (digest.empty() || recorded == digest) {
                if (writes) ::chmod(copy.c_str(), 0600); // a copy an older version left readable to all
                if (loaded) *loaded = std::move(dictionary);
                return copy;
            }
            if (writes)
                QLOG(nullptr, "The bundle's global.plist (SHA-256 %s) is not the file the configuration copy was seeded "
                              "from (%s): seeding the copy again from it",
                     digest.c_str(), recorded.empty() ? "unrecorded" : recorded.c_str());
        } else if (writes) {
            // Kept for whoever wants to see what went wrong, out of the way of a fresh copy.
            const std::string aside = copy + ".corrupt";
            files.removeItemAtPath(aside);
            if (files.moveItemAtPath(copy, aside))
                QLOG(nullptr,
                     "The configuration copy %s is not a readable dictionary (%s): moved it to %s and seeding it again",
                     copy.c_str(), why.c_str(), aside.c_str());
            else
                QLOG(nullptr, "The configuration copy %s is not a readable dictionary (%s) and could not be moved to %s",
                     copy.c_str(), why.c_str(), aside.c_str());
        }
    }

    auto seedDictionary = seedBytes ? foundation::PropertyList::read(*seedBytes) : std::nullopt;
    if (writes && seedDictionary && seedDictionary->isDictionary() && makeCopyFolder(copy)) {
        files.removeItemAtPath(copy + kConfigurationSeedDigestSuffix);
        if (writeCopy(copy, *seedDictionary->dictionary()) && recordDigest(copy, digest)) {
            storeCopyPathInDefaults();
            if (loaded) *loaded = *seedDictionary->dictionary();
            return copy;
        }
    }
    if (loaded && seedDictionary && seedDictionary->isDictionary()) *loaded = *seedDictionary->dictionary();
    return seed;
}

bool GlobalVariables::overWriteCurrentPlistWith(const Dictionary& dictionary) {
    if (!writes_) return false;
    std::string path = storedCopyPath();
    if (path.size() <= 1) return false;
    return writeCopy(path, dictionary);
}

bool GlobalVariables::persistWithNewDictionary(const std::optional<Dictionary>& dictionary) {
    std::lock_guard lock(classLock());
    if (!dictionary) return false;
    bool written = overWriteCurrentPlistWith(*dictionary);
    if (written) plist_ = *dictionary;
    return written;
}

std::optional<Value> GlobalVariables::convertToDictionaryWithData(const Data& data) {
    return foundation::PropertyList::read(data);
}

Dictionary GlobalVariables::replaceWithContentsOfURL(const std::string& url) {
    QLOG(this, "Retrieving plist from URL->%s", net::urlForLog(url).c_str());
    std::optional<Data> body;
    const auto parsed = foundation::URL::parse(url);
    const std::string scheme = parsed ? foundation::asciiLowercase(parsed->scheme()) : std::string();
    std::string why = "nothing was read";
    if (scheme == "file") {
        foundation::Error error;
        body = foundation::FileManager::defaultManager().contentsAtPath(parsed->path(), kMaximumConfigurationLength, &error);
        if (!body) why = error.localizedDescription();
    } else if (scheme == "http" || scheme == "https") {
        auto request = net::HTTPRequest::requestWithURL(*parsed);
        request->setMaxResponseBodySize(kMaximumConfigurationLength);
        request->startSynchronous();
        const int status = request->responseStatusCode();
        if (!request->error() && status >= 200 && status <= 299) body = request->responseData().value_or(Data());
        else if (request->error()) why = request->error()->localizedDescription();
    }
    const auto dictionary = body ? foundation::PropertyList::readDictionary(*body, &why) : std::nullopt;
    if (!dictionary)
        QLOG(this, "No property list dictionary at %s (%s); configuration unchanged", net::urlForLog(url).c_str(),
             why.c_str());
    else if (auto problem = configurationProblem(*dictionary))
        QLOG(this, "The configuration at %s is refused: %s; configuration unchanged", net::urlForLog(url).c_str(),
             problem->c_str());
    else
        persistWithNewDictionary(*dictionary);
    return plist();
}

// ---- Remote update ------------------------------------------------------------------------------

bool GlobalVariables::isInternetReachable() {
    return net::Reachability::sharedReachability().internetConnectionStatus() != net::NotReachable;
}

std::string GlobalVariables::updateURLText() const {
    Dictionary root = plist();
    auto host = textValue(root["tarsel_host"]);
    auto build = textValue(foundation::UserDefaults::standardUserDefaults()->objectForKey(kBuildNumberPreferenceKey));
    return host.value_or("(null)") + "/app_manager/edit_app/plexa/update_app_config/?build=" + build.value_or("(null)");
}

namespace {

// The whole number a setting reads as (a number, or text of digits as a setting may be written),
// or nothing when it is none: a fraction, a switch, text of anything else. Beyond what a
// long long holds it reads as the largest (or smallest) one.
std::optional<long long> wholeNumberSetting(const Value& value) {
    if (value.isInteger()) return value.integerValue();
    if (value.isReal() || value.isDecimal()) {
        const double number = value.doubleValue();
        if (!std::isfinite(number) || number != std::floor(number)) return std::nullopt;
        return value.integerValue();
    }
    const std::string* text = value.string();
    if (!text) return std::nullopt;
    std::string_view digits = foundation::asciiTrim(*text);
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    return value.integerValue();
}

// Why the configuration's "max_stories" is no count of stories a feed may keep, or nothing.
std::optional<std::string> storyCountProblem(const Value& value) {
    if (value.isNull()) return {};
    const auto count = wholeNumberSetting(value);
    if (!count) return "the configuration's \"max_stories\" is not a whole number of stories";
    if (*count < 0) return "the configuration's \"max_stories\" is " + std::to_string(*count) + ", fewer than none";
    if (*count > GlobalVariables::kMaximumStories)
        return "the configuration's \"max_stories\" is " + std::to_string(*count) + ", more than the " +
               std::to_string(GlobalVariables::kMaximumStories) + " stories a feed may keep";
    return {};
}

} // namespace

std::optional<std::string> GlobalVariables::configurationProblem(const Dictionary& configuration) {
    // Looked at in place: a configuration refused for its size is not copied first.
    const Value& modules = configuration["modules"];
    if (modules.isNull()) return "the configuration has no \"modules\", so there is no tab to show";
    if (!modules.isArray()) return "the configuration's \"modules\" is not a list of modules";
    if (modules.array()->empty()) return "the configuration's \"modules\" is an empty list, so there is no tab to show";
    if (modules.array()->size() > kMaximumModules)
        return "the configuration's \"modules\" lists " + std::to_string(modules.array()->size()) +
               " modules, more than the " + std::to_string(kMaximumModules) + " an app may have";
    // A feed address whose server name no server can have makes every run that loads it refuse it,
    // and one far past the bound costs its reading: a configuration holding one is refused here.
    const Array& listed = *modules.array();
    for (std::size_t i = 0; i < listed.size(); ++i) {
        const std::string* url = listed[i]["fields"]["url"].string();
        if (!url) continue;
        if (std::string why = foundation::URL::whyServerNameTooLong(*url); !why.empty())
            return "the configuration's module " + std::to_string(i + 1) + " (\"" +
                   listed[i]["fields"]["name"].stringValue() + "\") has a \"url\" that is no address (" + why + ")";
    }
    const Value& settings = configuration["configuration"];
    if (auto problem = storyCountProblem(lookup(settings, "max_stories"))) return problem;
    // As the launch reads them: the login screen needs an address to post to. Kept, one it cannot
    // post to would make every later login fail, said as a login the server did not take.
    if (lookup(settings, "login").boolValue()) {
        const std::string loginURL = textValue(lookup(settings, "login_url")).value_or("");
        if (loginURL.empty()) return "the configuration turns \"login\" on with no \"login_url\" to log in at";
        if (std::string why = loginAddressProblem(loginURL); !why.empty())
            return "the configuration's \"login_url\" \"" + loginURL + "\" is no address to log in at: " + why;
    }
    return {};
}

std::string GlobalVariables::loginAddressProblem(std::string_view url) {
    return net::whyNoWebAddress(url, "a login is posted to", "https://example.com/login");
}

std::string GlobalVariables::updateRefusal() const {
    std::lock_guard lock(delegateMutex_);
    return updateRefusal_;
}

void GlobalVariables::setUpdateRefusal(std::string why) {
    if (!why.empty()) QLOG(this, "Configuration update refused: %s; the configuration in use is kept", why.c_str());
    std::lock_guard lock(delegateMutex_);
    updateRefusal_ = std::move(why);
}

GlobalVariables::UpdateState GlobalVariables::updateState() const {
    std::lock_guard lock(delegateMutex_);
    return update_;
}

void GlobalVariables::setUpdateStage(UpdateState::Stage stage, std::string reason) {
    std::lock_guard lock(delegateMutex_);
    update_.stage = stage;
    update_.reason = std::move(reason);
}

bool GlobalVariables::installUpdateReply(int statusCode, const Data& body, const std::string& statusReason) {
    if (statusCode < 200 || statusCode > 299) {
        QLOG(this, "Configuration update answered with status %d; configuration unchanged", statusCode);
        setUpdateStage(UpdateState::Stage::Failed, "the server answered " + std::to_string(statusCode) +
                                                        (statusReason.empty() ? "" : " " + statusReason));
        return false;
    }
    std::string why;
    auto parsed = foundation::PropertyList::readDictionary(body, &why);
    if (!parsed) {
        setUpdateRefusal("its reply is not a property list with a dictionary at its root: " + why);
        setUpdateStage(UpdateState::Stage::Refused, updateRefusal());
        return false;
    }
    // Kept, it would be what every later run starts with: one the start-up refuses would stop
    // them all, and no run would ask the server again.
    if (auto problem = configurationProblem(*parsed)) {
        setUpdateRefusal(*problem);
        setUpdateStage(UpdateState::Stage::Refused, *problem);
        return false;
    }
    if (!persistWithNewDictionary(*parsed)) {
        QLOG(this, "The configuration update could not be written to the copy; configuration unchanged");
        setUpdateStage(UpdateState::Stage::Failed, "it could not be written to the configuration's copy");
        return false;
    }
    setUpdateRefusal("");
    setUpdateStage(UpdateState::Stage::Installed);
    return true;
}

void GlobalVariables::startUpdateWithDelegate(std::weak_ptr<GlobalVariablesDelegate> delegate) {
    std::string url = updateURLText();
    {
        std::lock_guard lock(delegateMutex_);
        update_ = UpdateState{UpdateState::Stage::Loading, net::urlForLog(url), ""};
    }
    if (!isInternetReachable()) {
        setUpdateStage(UpdateState::Stage::Unreachable, "there is no connection to the Internet");
        if (auto strong = delegate.lock()) strong->globalVarsUpdateCompleted();
        return;
    }
    {
        std::lock_guard lock(delegateMutex_);
        delegate_ = std::move(delegate);
    }
    QLOG(this, "Updating global plist from URL:%s.", url.c_str());
    auto request = net::HTTPRequest::requestWithURL(url);
    request->setDelegate(std::weak_ptr<net::HTTPRequestDelegate>(shared_from_this()));
    request->setMaxResponseBodySize(kMaximumConfigurationLength);
    // The app's own errand, for the configuration later launches start with: no tab waits for it.
    request->setBackgroundTraffic(true);
    // A server slow to answer is given the whole wait the update has, not cut at the default.
    if (const double wait = updateWait_.load(); wait > request->timeOutSeconds()) request->setTimeOutSeconds(wait);
    request->startAsynchronous();
}

void GlobalVariables::requestFinished(const net::HTTPRequestPtr& request) {
    if (!request) {
        setUpdateStage(UpdateState::Stage::Failed, "no reply came");
    } else {
        // The status line's reason goes with the code ("404 Not Found").
        std::string line = request->responseStatusMessage(), reason;
        if (line.rfind("HTTP/", 0) == 0)
            if (auto code = line.find(' '); code != std::string::npos)
                if (auto after = line.find(' ', code + 1); after != std::string::npos) reason = line.substr(after + 1);
        installUpdateReply(request->responseStatusCode(), request->responseData().value_or(Data()), reason);
    }
    finishUpdate();
}

void GlobalVariables::requestFailed(const net::HTTPRequestPtr& request) {
    std::string description =
        request && request->error() ? request->error()->localizedDescription() : std::string("(null)");
    QLOG(this, "Synching Global vars pList failed requestFailed --> %s", description.c_str());
    setUpdateStage(UpdateState::Stage::Failed, description);
    finishUpdate();
}

void GlobalVariables::finishUpdate() {
    std::shared_ptr<GlobalVariablesDelegate> delegate;
    {
        std::lock_guard lock(delegateMutex_);
        delegate = delegate_.lock();
    }
    if (delegate) delegate->globalVarsUpdateCompleted();
}

// ---- Typed readers ------------------------------------------------------------------------------

const Value& GlobalVariables::lookup(const Value& root, std::string_view keyPath) {
    const Value* current = &root;
    while (true) {
        size_t dot = keyPath.find('.');
        std::string_view component = keyPath.substr(0, dot);
        if (current->isDictionary()) {
            current = &(*current)[component];
        } else if (current->isArray()) {
            size_t index = 0;
            auto [end, ec] = std::from_chars(component.data(), component.data() + component.size(), index);
            if (ec != std::errc() || end != component.data() + component.size()) return Value::null();
            current = &current->at(index);
        } else {
            return Value::null();
        }
        if (dot == std::string_view::npos) return *current;
        keyPath.remove_prefix(dot + 1);
    }
}

std::optional<std::string> GlobalVariables::textValue(const Value& value) {
    if (value.isString() || value.isNumber()) return value.stringValue();
    return std::nullopt;
}

Value GlobalVariables::valueForKeyPath(std::string_view keyPath) {
    Value root(getPlist());
    return lookup(root, keyPath);
}

bool GlobalVariables::boolForKeyPath(std::string_view keyPath) { return valueForKeyPath(keyPath).boolValue(); }
long long GlobalVariables::integerForKeyPath(std::string_view keyPath) { return valueForKeyPath(keyPath).integerValue(); }
double GlobalVariables::floatForKeyPath(std::string_view keyPath) { return valueForKeyPath(keyPath).doubleValue(); }
std::optional<std::string> GlobalVariables::textForKeyPath(std::string_view keyPath) {
    return textValue(valueForKeyPath(keyPath));
}

} // namespace quillan::core
