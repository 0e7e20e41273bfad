#pragma once
// Text from outside (a page's file name, a device name, an error message, a record's fields, an ad's
// title) that native code places inside a quoted JavaScript string literal goes through one
// function, so no value can end the literal or the statement around it. Function expressions a page
// hands in (callbacks) are its own code and are placed as they are.

#include <string>
#include <string_view>

namespace quillan::formats {

// The text as the content of a JavaScript string literal in either quote: backslash, both
// quotes, control characters, U+2028 and U+2029 escaped; bytes that are not UTF-8 become U+FFFD.
// Other text is unchanged.
std::string escapeJavaScriptString(std::string_view text);

// JSON text made safe to evaluate as script: JSON allows U+2028 and U+2029 raw inside strings,
// where older script engines end the line; they become \u2028 and \u2029, which mean the same.
std::string scriptSafeJSON(std::string json);

} // namespace quillan::formats
