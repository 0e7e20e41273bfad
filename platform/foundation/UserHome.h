#pragma once
// Where the user's own files go when nothing names a place for them: the sandbox's default home
// (".quillan" in it, see homeDirectory) and the keychain key's folder (".config" in it) start from
// the user's home folder, never from a shared place such as /tmp, where another user could make
// the folder first.

#include <functional>
#include <optional>
#include <string>

namespace quillan::foundation {

// The user's own home folder: $HOME when set, else the home the system's user database gives the
// user this program runs as; nothing when neither names one (an entry whose home is empty or no
// absolute path names none).
std::optional<std::string> userHomeDirectory();
// The same rule over a value of HOME (nullptr when unset) and a lookup of the user's home in the
// user database (nothing when the user has no entry).
std::optional<std::string> userHomeDirectory(const char* home,
                                             const std::function<std::optional<std::string>()>& userDatabase);

// What homeDirectory() throws when neither --home, $QUILLAN_HOME nor the user's home names one.
inline constexpr const char* kNoHomeException = "QuillanNoHomeException";

} // namespace quillan::foundation
