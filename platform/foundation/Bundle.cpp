#include "platform/foundation/Bundle.h"

#include "platform/foundation/FileManager.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/PropertyList.h"

#include <mutex>

namespace quillan::foundation {

namespace {

struct Cache {
    std::mutex mutex;
    std::string infoBundle;
    bool infoRead = false;
    Dictionary info;
    std::string stringsBundle;
    bool stringsRead = false;
    Dictionary strings;
};

Cache& cache() {
    static Cache* c = new Cache(); // read from any thread while the program exits
    return *c;
}

Dictionary readDictionary(const std::string& path) {
    if (path.empty()) return {};
    Error error;
    auto value = PropertyList::readFile(path, &error);
    if (!value || !value->isDictionary()) {
        QLOG(nullptr, "Could not read %s: %s", path.c_str(), error.localizedDescription().c_str());
        return {};
    }
    return *value->dictionary();
}

} // namespace

Dictionary infoDictionary() {
    auto& c = cache();
    const std::string bundle = bundleDirectory();
    std::lock_guard lock(c.mutex);
    if (!c.infoRead || c.infoBundle != bundle) {
        c.info = readDictionary(pathForResource("Info", "plist"));
        c.infoBundle = bundle;
        c.infoRead = true;
    }
    return c.info;
}

Value infoDictionaryValue(std::string_view key) {
    auto info = infoDictionary();
    const Value* value = info.find(key);
    return value ? *value : Value();
}

std::string localizedString(std::string_view key, std::string_view fallback) {
    auto& c = cache();
    const std::string bundle = bundleDirectory();
    std::lock_guard lock(c.mutex);
    if (!c.stringsRead || c.stringsBundle != bundle) {
        std::string path = pathForResource("Localizable", "strings");
        if (path.empty()) path = pathForResource("Localizable", "strings", "en.lproj");
        c.strings = readDictionary(path);
        c.stringsBundle = bundle;
        c.stringsRead = true;
    }
    if (const Value* value = c.strings.find(key); value && value->isString()) return value->stringValue();
    return std::string(fallback.empty() ? key : fallback);
}

void resetBundleCaches() {
    auto& c = cache();
    std::lock_guard lock(c.mutex);
    c.infoRead = false;
    c.stringsRead = false;
    c.info = {};
    c.strings = {};
}

} // namespace quillan::foundation
