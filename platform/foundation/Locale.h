#pragma once
// The device's regional settings: the locale and the time zone that date formatters take by
// default. A headless device has no settings screen, so both are plain values the program (or a
// test) may set; ICU names them ("en_US", "Europe/Paris", "UTC").

#include <string>

namespace quillan::foundation {

// "en_US" until set.
std::string currentLocaleIdentifier();
void setCurrentLocaleIdentifier(const std::string& identifier);

// The zone the process was started in (TZ, else the system's) until set.
std::string systemTimeZoneName();
// An empty name goes back to the zone the process was started in.
void setSystemTimeZoneName(const std::string& name);

} // namespace quillan::foundation
