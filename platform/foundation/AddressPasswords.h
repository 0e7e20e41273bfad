#pragma once
// What is printed and logged never shows an address's password: the printer's values
// (oneLineText) and every log line (oneLogLine) have it masked here, the one place.

#include <cstddef>
#include <string>
#include <string_view>

namespace quillan::foundation {

// The text with the password of every address in it ("scheme://user:password@host", wherever it
// stands in the text) replaced whole by "****", so that nothing of it shows: "http://bob:****@h/".
// The user name stays, and an address with a user name alone is left as it is. An address's
// authority ends where a browser ends it ('/', '?', '#' or a backslash) or at a blank, and its
// password runs from the first ':' of it to its last '@' (a password may hold one); text without
// "://" is returned as it is.
std::string maskingAddressPasswords(std::string_view text);

// Where `text` may be cut at `end` or before it so that no address's authority is cut in part (its
// password would show in part, where the masking finds none whole): `end`, or just after the "://"
// of the address whose authority `end` falls in.
std::size_t cutBeforeAnAddressAuthority(std::string_view text, std::size_t end);

} // namespace quillan::foundation
