/*
 * Derives a locale identifier and an ordered list of languages from POSIX environment variables,
 * and keeps the process-wide locale and time zone settings. The environment functions take a
 * lookup callback, with overloads that pass getenv, and build on one another: the locale is
 * settled first, the language list depends on it, and the defaults dictionary combines both. None
 * of them changes the stored settings, which start as "en_US" and an empty zone name until a
 * setter is called. Two small checks also rule out text by its length or digit runs before it is
 * read as a date or number.
 */
#include "platform/foundation/Locale.h"

#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string_view>

namespace quillan::foundation {

namespace {

// Guards both settings below. Their accessors return references, so the lock must be held while
// one is used; the public getters hand out copies made under it.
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

// Asks ICU for the host's zone once and keeps the answer, so a later change of the host's zone is
// not noticed. A missing, empty or unknown zone becomes "UTC".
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

// Compares ASCII ranges, so the answer does not depend on the C locale. Empty text passes, here
// and in allDigits, so callers check the length themselves.
bool allLetters(std::string_view s) {
    for (char c : s)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
    return true;
}

bool allDigits(std::string_view s) {
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// "language[_TERRITORY]" from a POSIX locale name; "" when it is not one.
std::string identifierOfPOSIXName(std::string_view name) {
    // Drops the encoding and modifier: "de_AT.UTF-8@euro" becomes "de_AT".
    name = name.substr(0, name.find_first_of(".@"));
    std::string_view language = name.substr(0, name.find('_'));
    if (language.size() < 2 || language.size() > 3 || !allLetters(language)) return "";
    std::string out;
    for (char c : language) out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (language.size() == name.size()) return out;
    std::string_view territory = name.substr(language.size() + 1);
    // Case is normalised, so "PT_br" gives "pt_BR". Three-digit regions pass below, as in
    // "es_419"; anything else after the underscore, as in "en_USA", rejects the whole name.
    if (territory.size() == 2 && allLetters(territory)) {
        out += '_';
        for (char c : territory) out += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
        return out;
    }
    if (territory.size() == 3 && allDigits(territory)) return out + "_" + std::string(territory);
    return "";
}

// The handheld's name of a language from "language[_TERRITORY]": the language alone, but for
// the written forms of Chinese, European Portuguese and British English, which it lists apart.
std::string languageOfIdentifier(std::string_view identifier) {
    const std::string_view language = identifier.substr(0, identifier.find('_'));
    const std::string_view territory =
        language.size() < identifier.size() ? identifier.substr(language.size() + 1) : std::string_view();
    // Chinese without one of these three territories, or with none at all, counts as Simplified.
    if (language == "zh") return territory == "TW" || territory == "HK" || territory == "MO" ? "zh-Hant" : "zh-Hans";
    if (language == "pt" && territory == "PT") return "pt-PT";
    if (language == "en" && territory == "GB") return "en-GB";
    if (language == "no") return "nb";
    return std::string(language);
}

constexpr std::string_view kPOSIXLocale = "en_US_POSIX";

} // namespace

std::vector<std::string> preferredLanguagesFromEnvironment(const std::function<const char*(const char*)>& lookup) {
    std::vector<std::string> languages;
    auto add = [&](const std::string& identifier) {
        if (identifier.empty()) return;
        std::string language = languageOfIdentifier(identifier);
        // Duplicates are judged after mapping, so "de_AT" and "de_DE" yield a single "de", at the
        // place of the first.
        for (const auto& known : languages)
            if (known == language) return;
        languages.push_back(std::move(language));
    };
    const std::string locale = localeIdentifierFromEnvironment(lookup);
    // In the POSIX locale LANGUAGE is ignored, as gettext does, and the result is just "en".
    if (locale != kPOSIXLocale) {
        if (const char* list = lookup("LANGUAGE")) {
            std::string_view rest(list);
            // Entries keep their order of preference, and empty or unreadable ones are skipped by
            // add. With LANGUAGE "fr_CA::de" and LANG "en_GB.UTF-8" the list is fr, de, en-GB, en.
            while (!rest.empty()) {
                const auto colon = rest.find(':');
                add(identifierOfPOSIXName(rest.substr(0, colon)));
                rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
            }
        }
        add(locale);
    }
    add("en");
    return languages;
}

Dictionary localeDefaultsFromEnvironment(const std::function<const char*(const char*)>& lookup) {
    Array languages;
    for (auto& language : preferredLanguagesFromEnvironment(lookup)) languages.push_back(Value(std::move(language)));
    std::string locale = localeIdentifierFromEnvironment(lookup);
    // The POSIX marker is useful for the comparison above but is not passed on as a user's locale.
    if (locale == kPOSIXLocale) locale = "en_US";
    Dictionary defaults;
    defaults.set(kAppleLanguagesKey, Value(std::move(languages)));
    defaults.set(kAppleLocaleKey, Value(std::move(locale)));
    return defaults;
}

Dictionary localeDefaultsFromEnvironment() {
    return localeDefaultsFromEnvironment([](const char* name) { return static_cast<const char*>(std::getenv(name)); });
}

std::string localeIdentifierFromEnvironment(const std::function<const char*(const char*)>& lookup) {
    const std::string kPOSIX(kPOSIXLocale);
    // The first variable that is set and not empty decides, even when its name cannot be read:
    // with LC_ALL "en_USA" and LANG "de_DE" the answer is the POSIX locale, not German.
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = lookup(variable);
        if (!value || !*value) continue;
        const std::string_view name(value);
        if (name == "C" || name == "POSIX" || name.starts_with("C.")) return kPOSIX;
        const std::string identifier = identifierOfPOSIXName(name);
        return identifier.empty() ? kPOSIX : identifier;
    }
    return kPOSIX;
}

std::string localeIdentifierFromEnvironment() {
    return localeIdentifierFromEnvironment([](const char* name) { return static_cast<const char*>(std::getenv(name)); });
}

std::string currentLocaleIdentifier() {
    std::lock_guard<std::mutex> lock(settingsMutex());
    return localeSetting();
}

void setCurrentLocaleIdentifier(const std::string& identifier) {
    std::lock_guard<std::mutex> lock(settingsMutex());
    // An empty identifier restores the initial "en_US".
    localeSetting() = identifier.empty() ? std::string("en_US") : identifier;
}

bool mayReadAsDate(std::string_view text) {
    if (text.size() > kLongestDateText) return false;
    std::size_t digits = 0;
    for (char c : text) {
        // Counts the current run of digits and starts again at any other character. "2024-01-15"
        // peaks at 4 and passes; ten digits in a row are refused.
        digits = c >= '0' && c <= '9' ? digits + 1 : 0;
        if (digits > 9) return false;
    }
    return true;
}

bool mayReadAsNumber(std::string_view text) { return text.size() <= kLongestDateText; }

std::string systemTimeZoneName() {
    {
        // The lock covers just the override. It is released before the host's zone is looked up,
        // which needs no lock because a local static is initialised once even with several
        // threads.
        std::lock_guard<std::mutex> lock(settingsMutex());
        if (!timeZoneSetting().empty()) return timeZoneSetting();
    }
    return startupTimeZoneName();
}

void setSystemTimeZoneName(const std::string& name) {
    std::lock_guard<std::mutex> lock(settingsMutex());
    // An empty name removes the override, so systemTimeZoneName answers with the host's zone
    // again.
    timeZoneSetting() = name;
}

} // namespace quillan::foundation
