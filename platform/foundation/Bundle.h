#pragma once
// What the app's bundle says about itself: its Info.plist and its localized strings. Both are read
// once per bundle folder and cached; a different bundle folder (tests) reads afresh.

#include "platform/foundation/Value.h"

#include <string>
#include <string_view>

namespace quillan::foundation {

// The bundle's Info.plist as a dictionary (empty when the file is missing or unreadable).
Dictionary infoDictionary();
// One key of it, null when absent.
Value infoDictionaryValue(std::string_view key);

// The bundle's translation of `key` from "Localizable.strings" (in the bundle folder, else in
// "en.lproj"); when it has none, `fallback`, and when that is empty, the key itself.
std::string localizedString(std::string_view key, std::string_view fallback = {});

// Forgets what was cached (tests that rewrite a bundle in place).
void resetBundleCaches();

} // namespace quillan::foundation
