#include "platform/foundation/Locale.h"

#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <memory>
#include <mutex>

namespace quillan::foundation {

namespace {

std::mutex& settingsMutex() {
    static std::mutex m;
    return m;
}

std::string& localeSetting() {
    static std::string identifier = "en_US";
    return identifier;
}

std::string& timeZoneSetting() {
    static std::string name;
    return name;
}

std::string startupTimeZoneName() {
    static const std::string name = [] {
        std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::detectHostTimeZone());
        std::string id;
        if (zone) {
            icu::UnicodeString text;
            zone->getID(text);
            text.toUTF8String(id);
        }
        return id.empty() || id == "Etc/Unknown" ? std::string("UTC") : id;
    }();
    return name;
}

} // namespace

std::string currentLocaleIdentifier() {
    std::lock_guard<std::mutex> lock(settingsMutex());
    return localeSetting();
}

void setCurrentLocaleIdentifier(const std::string& identifier) {
    std::lock_guard<std::mutex> lock(settingsMutex());
    localeSetting() = identifier.empty() ? std::string("en_US") : identifier;
}

std::string systemTimeZoneName() {
    {
        std::lock_guard<std::mutex> lock(settingsMutex());
        if (!timeZoneSetting().empty()) return timeZoneSetting();
    }
    return startupTimeZoneName();
}

void setSystemTimeZoneName(const std::string& name) {
    std::lock_guard<std::mutex> lock(settingsMutex());
    timeZoneSetting() = name;
}

} // namespace quillan::foundation
