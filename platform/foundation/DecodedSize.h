#pragma once
// What decoded property-list values occupy, as the readers count it against a list's allowance
// and the writers check it before they write (see PropertyList::kDecodedBytes). Text and data are
// copied into every place they are decoded to, however often the list stores them.

#include "platform/foundation/Value.h"

#include <cstdint>
#include <string>

namespace quillan::foundation::decoded {

// What the heap adds to each block it hands out.
inline constexpr std::uint64_t kAllocation = 16;
// A value in its array (or as the root), or as a dictionary entry's value.
inline constexpr std::uint64_t kValue = sizeof(Value);
// A dictionary entry's key, beside its value.
inline constexpr std::uint64_t kKey = sizeof(Dictionary::Entry) - sizeof(Value);
// A dictionary's own block (its entries count as keys and values).
inline constexpr std::uint64_t kDictionary = sizeof(Dictionary) + kAllocation;
// An array's block (its places count as values).
inline constexpr std::uint64_t kArray = kAllocation;

// The longest text a string holds inside itself, with nothing on the heap.
std::size_t textInPlace();
// Text of `length` bytes, beyond the string that holds it.
inline std::uint64_t text(std::uint64_t length) { return length <= textInPlace() ? 0 : length + 1 + kAllocation; }
// Data of `length` bytes, beyond the value that holds it.
inline std::uint64_t data(std::uint64_t length) { return length == 0 ? 0 : length + kAllocation; }

// A list's allowance, spent as it is decoded.
class Budget {
public:
    explicit Budget(std::uint64_t allowed) : allowed_(allowed) {}
    // Counts `bytes` more, unless that would pass the allowance (which then stays spent).
    bool spend(std::uint64_t bytes) {
        if (bytes > allowed_ - spent_) {
            spent_ = allowed_;
            return false;
        }
        spent_ += bytes;
        return true;
    }
    std::uint64_t allowed() const { return allowed_; }
    // Why a list past its allowance is refused.
    std::string why() const {
        return "it would decode to more than " + std::to_string(allowed_) + " bytes, past what a list of its size may";
    }

private:
    std::uint64_t allowed_;
    std::uint64_t spent_ = 0;
};

// Why a writer refuses a value that would decode to `size` bytes from a list of `bytes` bytes,
// which may decode to `allowed`; "" when it may be written.
inline std::string pastAllowance(std::uint64_t size, std::uint64_t bytes, std::uint64_t allowed) {
    if (size <= allowed) return "";
    return "it would decode to " + std::to_string(size) + " bytes, more than a list of its " + std::to_string(bytes) +
           " bytes may (" + std::to_string(allowed) + "), so it would not read back";
}

} // namespace quillan::foundation::decoded
