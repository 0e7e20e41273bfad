#pragma once
// The device's regional settings: the locale and the time zone that date formatters take by
// default. A headless device has no settings screen, so both are plain values the program (or a
// test) may set; ICU names them ("en_US", "Europe/Paris", "UTC").

#include "platform/foundation/Value.h"

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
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

// Whether ICU's date parser may be given `text`, from outside, to read as a date: at most
// kLongestDateText bytes, and no run of more than 9 digits (a date's longest is its nanoseconds).
// The parser's time grows with the square of a run of digits (a megabyte of them took it half a
// minute), and a run of more than 32 digits of fractional seconds has it divide by zero, which
// ends the process. Text refused is no date of any pattern.
inline constexpr std::size_t kLongestDateText = 128;
bool mayReadAsDate(std::string_view text);
// Whether ICU's number parser may be given `text` to read as a number: at most kLongestDateText
// bytes (its time grows with the square of a run of digits too).
bool mayReadAsNumber(std::string_view text);

// The zone the process was started in (TZ, else the system's) until set.
std::string systemTimeZoneName();
// An empty name goes back to the zone the process was started in.
void setSystemTimeZoneName(const std::string& name);

} // namespace quillan::foundation
