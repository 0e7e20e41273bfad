#pragma once
// Runs of decimal digits in number text, read eight bytes at a time where eight can be read: the
// digits of a run are found and converted with a few word operations instead of a loop (and a
// mispredicted exit) per digit.

#include <bit>
#include <cstdint>
#include <cstring>

namespace quillan::formats {

namespace detail {

// The number of ASCII digits at the start of the eight bytes `word` (first byte lowest).
inline unsigned leadingDigitCount(std::uint64_t word) {
    constexpr std::uint64_t kHighNibbles = 0xF0F0F0F0F0F0F0F0ULL;
    constexpr std::uint64_t kZeros = 0x3030303030303030ULL;
    // A byte is a digit when its high nibble is 3 and adding 6 keeps it so. A carry out of a
    // byte comes only from a byte at 0xFA or above, which ends the run before it matters.
    const std::uint64_t notDigits = ((word & kHighNibbles) ^ kZeros) |
                                    (((word + 0x0606060606060606ULL) & kHighNibbles) ^ kZeros);
    return notDigits ? static_cast<unsigned>(std::countr_zero(notDigits)) / 8 : 8;
}

// The value of the first `count` (1 to 8) bytes of `word`, all digits.
inline std::uint64_t digitsValue(std::uint64_t word, unsigned count) {
    // Bytes past the run may borrow, but only from those after them, which shift out.
    std::uint64_t d = word - 0x3030303030303030ULL;
    if (count < 8) d <<= 8 * (8 - count); // the run moves up; zeros before it lead
    d = d * 10 + (d >> 8);
    d = (((d & 0x000000FF000000FFULL) * (100 + (1000000ULL << 32))) +
         (((d >> 16) & 0x000000FF000000FFULL) * (1 + (10000ULL << 32)))) >> 32;
    return d & 0xFFFFFFFFULL;
}

inline constexpr std::uint64_t kPowersOfTen[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};

} // namespace detail

// Reads the run of ASCII digits at `p` (before `end`) onto `value` (each digit appends to it, as
// value * 10 + digit would, wrapping past 2^64) and answers the end of the run.
inline const std::uint8_t* readDigits(const std::uint8_t* p, const std::uint8_t* end, std::uint64_t& value) {
    if constexpr (std::endian::native == std::endian::little) {
        while (end - p >= 8) {
            std::uint64_t word;
            std::memcpy(&word, p, sizeof word);
            const unsigned count = detail::leadingDigitCount(word);
            if (count == 0) return p;
            value = value * detail::kPowersOfTen[count] + detail::digitsValue(word, count);
            p += count;
            if (count < 8) return p;
        }
    }
    for (unsigned d; p < end && (d = static_cast<unsigned>(*p) - '0') <= 9; ++p) value = value * 10 + d;
    return p;
}

// The end of the run of '0' bytes at `p` (before `end`).
inline const std::uint8_t* skipZeros(const std::uint8_t* p, const std::uint8_t* end) {
    while (p < end && *p == '0') ++p;
    return p;
}

} // namespace quillan::formats
