#include "src/core/GlobalVariables.h"

#include "src/net/HTTPRequest.h"
#include "src/net/LogRedaction.h"
#include "src/net/Reachability.h"

#include "platform/foundation/FileManager.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/Text.h"
#include "platform/foundation/URL.h"
#include "platform/foundation/UserDefaults.h"

#include <charconv>

#include <sys/stat.h>

namespace quillan::core {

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
    auto value = foundation::PropertyList::readFile(path);
    if (!value || !value->isDictionary()) return std::nullopt;
    return *value->dictionary();
}

} // namespace

// ---- The holder ---------------------------------------------------------------------------------

GlobalVariables::GlobalVariables() {
    std::optional<Dictionary> dictionary;
    std::string path = copyPlistToConfigurationDirectory(&dictionary);
    QLOG(this, "## the path is going to be %s", path.c_str());
    if (dictionary) {
        plist_ = std::move(*dictionary);
        loaded_ = true;
    } else {
        QLOG(this, "%s (no readable configuration at %s)", kGlobalVariablesInitError,
             path.empty() ? "the bundle's global.plist" : path.c_str());
    }
}

GlobalVariables::~GlobalVariables() = default;

std::shared_ptr<GlobalVariables> GlobalVariables::instanceLocked() {
    auto& slot = sharedSlot();
    if (!slot) slot.reset(new GlobalVariables());
    return slot;
}

std::shared_ptr<GlobalVariables> GlobalVariables::vars() {
    std::lock_guard lock(classLock());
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

std::string GlobalVariables::storedCopyPath() {
    auto defaults = foundation::UserDefaults::standardUserDefaults();
    const std::string stored = textValue(defaults->objectForKey(kGlobalPlistDefaultsKey)).value_or("");
    if (stored.empty()) return {};
    const std::string home = foundation::homeDirectory();
    const std::string copy = foundation::stringByAppendingPathComponent(home, kConfigurationCopyRelativePath);
    if (stored == kConfigurationCopyRelativePath) return copy;
    // An absolute path from an older version (or anything else): it may name another home's
    // file, so it is read this once and replaced by the copy's place in this home.
    QLOG(nullptr, "The stored configuration path %s is replaced by %s in this home", stored.c_str(),
         kConfigurationCopyRelativePath);
    defaults->setObject(Value(kConfigurationCopyRelativePath), kGlobalPlistDefaultsKey);
    defaults->synchronize();
    return copy;
}

std::string GlobalVariables::copyPlistToConfigurationDirectory(std::optional<Dictionary>* loaded) {
    auto& files = foundation::FileManager::defaultManager();
    auto defaults = foundation::UserDefaults::standardUserDefaults();
    if (loaded) loaded->reset();

    const std::string stored = storedCopyPath();
    if (!stored.empty() && files.fileExistsAtPath(stored)) {
        if (auto dictionary = loadDictionary(stored)) {
            ::chmod(stored.c_str(), 0600); // a copy an older version left readable to all
            if (loaded) *loaded = std::move(dictionary);
            return stored;
        }
        // Kept for whoever wants to see what went wrong, out of the way of a fresh copy.
        const std::string aside = stored + ".corrupt";
        files.removeItemAtPath(aside);
        if (files.moveItemAtPath(stored, aside))
            QLOG(nullptr, "The configuration copy %s is not a readable dictionary: moved it to %s and seeding it again",
                 stored.c_str(), aside.c_str());
        else
            QLOG(nullptr, "The configuration copy %s is not a readable dictionary and could not be moved to %s",
                 stored.c_str(), aside.c_str());
    }

    std::string dir = foundation::stringByAppendingPathComponent(foundation::documentsDirectory(), "configuration");
    bool haveDir = files.isDirectory(dir) || files.createDirectoryAtPath(dir, false);
    std::string seed = foundation::pathForResource("global", "plist");

    if (haveDir && !seed.empty()) {
        std::string dest = foundation::stringByAppendingPathComponent(dir, "global.plist");
        files.removeItemAtPath(dest);
        // The copy may hold the app's service secrets: readable by the user alone.
        auto bytes = files.contentsAtPath(seed);
        if (bytes && files.writeAtomically(dest, *bytes, nullptr, 0600)) {
            defaults->setObject(Value(kConfigurationCopyRelativePath), kGlobalPlistDefaultsKey);
            defaults->synchronize();
            if (loaded) *loaded = loadDictionary(dest);
            return dest;
        }
    }
    if (loaded) *loaded = loadDictionary(seed);
    return seed;
}

bool GlobalVariables::overWriteCurrentPlistWith(const Dictionary& dictionary) {
    std::string path = storedCopyPath();
    if (path.size() <= 1) return false;
    return foundation::PropertyList::writeFile(Value(dictionary), path, foundation::PropertyListFormat::XML, nullptr,
                                               0600);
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
    if (scheme == "file") {
        body = foundation::FileManager::defaultManager().contentsAtPath(parsed->path());
    } else if (scheme == "http" || scheme == "https") {
        auto request = net::HTTPRequest::requestWithURL(*parsed);
        request->startSynchronous();
        const int status = request->responseStatusCode();
        if (!request->error() && status >= 200 && status <= 299) body = request->responseData().value_or(Data());
    }
    const auto value = body ? convertToDictionaryWithData(*body) : std::nullopt;
    if (value && value->isDictionary()) persistWithNewDictionary(*value->dictionary());
    else QLOG(this, "No property list dictionary at %s; configuration unchanged", net::urlForLog(url).c_str());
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

bool GlobalVariables::installUpdateReply(int statusCode, const Data& body) {
    if (statusCode < 200 || statusCode > 299) {
        QLOG(this, "Configuration update answered with status %d; configuration unchanged", statusCode);
        return false;
    }
    auto parsed = convertToDictionaryWithData(body);
    if (!parsed || !parsed->isDictionary()) {
        QLOG(this, "Configuration update reply is not a property list dictionary; configuration unchanged");
        return false;
    }
    return persistWithNewDictionary(*parsed->dictionary());
}

void GlobalVariables::startUpdateWithDelegate(std::weak_ptr<GlobalVariablesDelegate> delegate) {
    if (!isInternetReachable()) {
        if (auto strong = delegate.lock()) strong->globalVarsUpdateCompleted();
        return;
    }
    {
        std::lock_guard lock(delegateMutex_);
        delegate_ = std::move(delegate);
    }
    std::string url = updateURLText();
    QLOG(this, "Updating global plist from URL:%s.", url.c_str());
    auto request = net::HTTPRequest::requestWithURL(url);
    request->setDelegate(std::weak_ptr<net::HTTPRequestDelegate>(shared_from_this()));
    request->startAsynchronous();
}

void GlobalVariables::requestFinished(const net::HTTPRequestPtr& request) {
    if (request) installUpdateReply(request->responseStatusCode(), request->responseData().value_or(Data()));
    finishUpdate();
}

void GlobalVariables::requestFailed(const net::HTTPRequestPtr& request) {
    std::string description =
        request && request->error() ? request->error()->localizedDescription() : std::string("(null)");
    QLOG(this, "Synching Global vars pList failed requestFailed --> %s", description.c_str());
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
