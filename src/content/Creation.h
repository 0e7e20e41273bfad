#pragma once
// The store's helpers for predicates, error objects and file paths.

#include "platform/foundation/Date.h"
#include "platform/foundation/Error.h"
#include "platform/store/ManagedObject.h"

#include <optional>
#include <string>

namespace quillan::content {

inline constexpr const char* kDataStoreErrorDomain = "Vantry Harbor";
inline constexpr long long kDataStoreErrorCode = 1;

namespace Creation {

// "attribute == value" (an absent value matches an absent attribute).
store::Predicate predicateWithValue(const foundation::Value& value, const std::string& attribute);

// Errors in the store's domain ("Vantry Harbor", code 1).
foundation::Error errorWithMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));
foundation::Error errorWithMessageContainingError(const std::string& message, const foundation::Error& containingError);
foundation::Error errorWithValue(const foundation::Value& value, const std::string& key);

} // namespace Creation

namespace Paths {
// The bundle's path for a resource name with no type ("" when there is none).
std::string pathForResource(const std::string& name);
} // namespace Paths

namespace Metadata {
// The file's modification date; nullopt with *error when it cannot be read.
std::optional<foundation::Date> lastModifiedDateForPath(const std::string& path, foundation::Error* error);
} // namespace Metadata

} // namespace quillan::content
