#pragma once
// The device's regional settings: the locale and the time zone that date formatters take by
// default. A headless device has no settings screen, so both are plain values the program (or a
// test) may set; ICU names them ("en_US", "Europe/Paris", "UTC").

#include "platform/foundation/Value.h"

#include <functional>
#include <string>
#include <vector>

namespace quillan::foundation {

// "en_US" until set.
std::string currentLocaleIdentifier();
void setCurrentLocaleIdentifier(const std::string& identifier);

// The locale the environment names for the user's messages, read as the C library reads it:
// LC_ALL, else LC_MESSAGES, else LANG, the first that is set and not empty. A POSIX name
// "language[_TERRITORY][.codeset][@modifier]" gives "language_TERRITORY" ("fr_FR.UTF-8" gives
// "fr_FR"); "C" and "POSIX", nothing set, or text that is not a locale name (which the C library
// refuses too) give "en_US_POSIX".
std::string localeIdentifierFromEnvironment();
// The same over another lookup (tests).
std::string localeIdentifierFromEnvironment(const std::function<const char*(const char* name)>& lookup);

// The user's languages in order of preference, as the handheld names them ("en", "fr",
// "zh-Hans", "pt-PT"), from the same variables: LANGUAGE's colon-separated list first (which,
// as for the C library, counts only when the locale is not "C"), then the locale's own language;
// English ends the list when no entry named it.
std::vector<std::string> preferredLanguagesFromEnvironment(const std::function<const char*(const char* name)>& lookup);

// The user defaults the handheld keeps for every application: "AppleLanguages" (the list above)
// and "AppleLocale" (the environment's locale identifier; the C locale gives "en_US"). The
// shared user defaults register them when they are first made.
inline constexpr const char* kAppleLanguagesKey = "AppleLanguages";
inline constexpr const char* kAppleLocaleKey = "AppleLocale";
Dictionary localeDefaultsFromEnvironment(const std::function<const char*(const char* name)>& lookup);
Dictionary localeDefaultsFromEnvironment();

// The zone the process was started in (TZ, else the system's) until set.
std::string systemTimeZoneName();
// An empty name goes back to the zone the process was started in.
void setSystemTimeZoneName(const std::string& name);

} // namespace quillan::foundation
