/*
 * Stateless helpers that build the predicates, errors and file facts the store code passes around.
 * The error builders put one domain and code on their results, so callers tell those errors apart
 * by the user info, not by the code. A file date that cannot be read is reported in the Cocoa
 * domain instead, through an out parameter.
 */
#include "src/content/Creation.h"

#include "platform/foundation/FileManager.h"
#include "platform/foundation/Log.h"

#include <cstdarg>
#include <cstdio>

namespace quillan::content {

using foundation::Dictionary;
using foundation::Error;
using foundation::Value;

namespace Creation {

store::Predicate predicateWithValue(const Value& value, const std::string& attribute) {
    return store::Predicate::equal(attribute, value);
}

Error errorWithMessage(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    // This pass on the copy only measures, since a va_list cannot be read twice; args stays fresh
    // for the real pass. A size of zero or below leaves the message empty.
    int size = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string message;
    if (size > 0) {
        // The extra byte holds the zero vsnprintf writes at the end; the last resize drops it. A
        // size of 44 gives a buffer of 45, then a string of 44.
        message.resize(static_cast<std::size_t>(size) + 1);
        std::vsnprintf(message.data(), message.size(), format, args);
        message.resize(static_cast<std::size_t>(size));
    }
    va_end(args);
    return Error(kDataStoreErrorDomain, kDataStoreErrorCode, Dictionary{{foundation::kLocalizedDescriptionKey, Value(message)}});
}

Error errorWithMessageContainingError(const std::string& message, const Error& containingError) {
    // The underlying error travels as a dictionary of its three parts.
    Dictionary underlying{{"domain", Value(containingError.domain)},
                          {"code", Value(containingError.code)},
                          {"userInfo", Value(containingError.userInfo)}};
    return Error(kDataStoreErrorDomain, kDataStoreErrorCode,
                 Dictionary{{foundation::kLocalizedDescriptionKey, Value(message)},
                            {foundation::kUnderlyingErrorKey, Value(std::move(underlying))}});
}

// The value goes in under the caller's key alone, with no description added.
Error errorWithValue(const Value& value, const std::string& key) {
    return Error(kDataStoreErrorDomain, kDataStoreErrorCode, Dictionary{{key, value}});
}

} // namespace Creation

namespace Paths {

std::string pathForResource(const std::string& name) { return foundation::pathForResource(name, ""); }

} // namespace Paths

namespace Metadata {

// On success *error keeps its old content, so test the returned optional, not the error.
std::optional<foundation::Date> lastModifiedDateForPath(const std::string& path, Error* error) {
    auto date = foundation::FileManager::defaultManager().modificationDateOfItemAtPath(path);
    if (!date && error) {
        *error = Error(foundation::kCocoaErrorDomain, foundation::kFileReadNoSuchFileError,
                       Dictionary{{foundation::kLocalizedDescriptionKey,
                                   Value("The file \"" + foundation::lastPathComponent(path) + "\" couldn't be opened.")},
                                  {foundation::kFilePathErrorKey, Value(path)}});
    }
    return date;
}

} // namespace Metadata

} // namespace quillan::content
