#pragma once
// Unique identifiers as the platform writes them.

#include <string>

namespace quillan::foundation {

// "8-4-4-4-12" upper-case hexadecimal text of a new random (version 4) UUID.
std::string newUUIDString();

} // namespace quillan::foundation
