#pragma once
// Run-time failures travel as Error values handed to delegates; programmer misuse throws an
// Exception carrying the name and reason the caller can test for.

#include "platform/foundation/Value.h"

#include <exception>
#include <string>

namespace quillan::foundation {

inline constexpr const char* kLocalizedDescriptionKey = "NSLocalizedDescription";
inline constexpr const char* kUnderlyingErrorKey = "NSUnderlyingError";

struct Error {
    std::string domain;
    long long code = 0;
    Dictionary userInfo;

    Error() = default;
    Error(std::string domain, long long code, Dictionary userInfo = {})
        : domain(std::move(domain)), code(code), userInfo(std::move(userInfo)) {}
    // An error whose user info holds only the localized description.
    static Error withDescription(std::string domain, long long code, std::string description);

    // The user-info description, else "The operation couldn’t be completed. (<domain> error <code>.)"
    std::string localizedDescription() const;
    std::string description() const;
    bool operator==(const Error& other) const {
        return domain == other.domain && code == other.code && userInfo == other.userInfo;
    }
};

class Exception : public std::exception {
public:
    Exception(std::string name, std::string reason, Dictionary userInfo = {})
        : name_(std::move(name)), reason_(std::move(reason)), userInfo_(std::move(userInfo)) {}
    const std::string& name() const { return name_; }
    const std::string& reason() const { return reason_; }
    const Dictionary& userInfo() const { return userInfo_; }
    const char* what() const noexcept override { return reason_.c_str(); }

private:
    std::string name_;
    std::string reason_;
    Dictionary userInfo_;
};

// Common exception names of the platform.
inline constexpr const char* kInvalidArgumentException = "NSInvalidArgumentException";
inline constexpr const char* kRangeException = "NSRangeException";
inline constexpr const char* kInternalInconsistencyException = "NSInternalInconsistencyException";
inline constexpr const char* kMallocException = "NSMallocException";

} // namespace quillan::foundation
