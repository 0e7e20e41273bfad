#pragma once
// Byte searches for the script engine's string functions (indexOf, lastIndexOf, includes, split
// and replace with a string): a search that compares the needle again at every byte of the text
// takes text × needle steps, minutes for a needle of a megabyte in two of nearly matching text,
// all in one call of the engine where no clock is asked. These take steps in proportion to the
// text and the needle whatever they hold, and hand control back to the caller after every stretch
// of about a mebibyte of starting places (`between`, which may throw to end the search: the
// engine asks its clock there).
//
// The engine compiles this into its own source (see cmake/duktape.cmake); header-only, so that it
// stands alone there and its tests exercise the very same code.

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace quillan::script::text_search {

// The starting places one stretch covers; a needle longer than that makes a stretch as long as
// itself, so that the overlap between stretches never costs more than the stretches themselves.
inline constexpr std::size_t kStretch = std::size_t{1} << 20;

namespace detail {

// The bytes of a range read from its end: index 0 is the last byte.
struct Backwards {
    const unsigned char* end;
    unsigned char operator[](std::ptrdiff_t i) const { return end[-1 - i]; }
};

// The start of the maximal suffix of x[0, m) and its period, under the byte order or (`inverted`)
// its reverse.
template <class Bytes>
std::ptrdiff_t maximalSuffix(const Bytes& x, std::ptrdiff_t m, bool inverted, std::ptrdiff_t& period) {
    std::ptrdiff_t start = -1, j = 0, k = 1;
    period = 1;
    while (j + k < m) {
        const unsigned char a = x[j + k], b = x[start + k];
        if (a == b) {
            if (k == period) {
                j += period;
                k = 1;
            } else {
                ++k;
            }
        } else if ((a < b) != inverted) {
            j += k;
            k = 1;
            period = j - start;
        } else {
            start = j;
            j = start + 1;
            k = period = 1;
        }
    }
    return start;
}

// The first place at which x[0, m) occurs in y[0, n), or -1 (m ≥ 1): the two-way search, which
// splits the needle where its two halves cannot both match at shifts shorter than its period, so
// that every comparison either advances the window or is never made again; at most 2n of them.
template <class Bytes>
std::ptrdiff_t twoWay(const Bytes& x, std::ptrdiff_t m, const Bytes& y, std::ptrdiff_t n) {
    std::ptrdiff_t p = 1, q = 1;
    const std::ptrdiff_t byOrder = maximalSuffix(x, m, false, p);
    const std::ptrdiff_t byInverse = maximalSuffix(x, m, true, q);
    const std::ptrdiff_t split = std::max(byOrder, byInverse);
    std::ptrdiff_t period = byOrder > byInverse ? p : q;
    bool periodic = true;
    for (std::ptrdiff_t i = 0; i <= split && periodic; ++i) periodic = x[i] == x[i + period];
    if (periodic) {
        // What matched of the left part at the last shift by the period needs no second look.
        std::ptrdiff_t known = -1;
        for (std::ptrdiff_t j = 0; j <= n - m;) {
            std::ptrdiff_t i = std::max(split, known) + 1;
            while (i < m && x[i] == y[i + j]) ++i;
            if (i < m) {
                j += i - split;
                known = -1;
                continue;
            }
            i = split;
            while (i > known && x[i] == y[i + j]) --i;
            if (i <= known) return j;
            j += period;
            known = m - period - 1;
        }
        return -1;
    }
    period = std::max(split + 1, m - split - 1) + 1;
    for (std::ptrdiff_t j = 0; j <= n - m;) {
        std::ptrdiff_t i = split + 1;
        while (i < m && x[i] == y[i + j]) ++i;
        if (i < m) {
            j += i - split;
            continue;
        }
        i = split;
        while (i >= 0 && x[i] == y[i + j]) --i;
        if (i < 0) return j;
        j += period;
    }
    return -1;
}

// The last place at which needle[0, m) occurs wholly within text[0, n), or nullptr (m ≥ 1).
inline const unsigned char* lastIn(const unsigned char* text, std::size_t n, const unsigned char* needle, std::size_t m) {
    if (n < m) return nullptr;
    if (m == 1) return static_cast<const unsigned char*>(memrchr(text, needle[0], n));
    const std::ptrdiff_t j = twoWay(Backwards{needle + m}, static_cast<std::ptrdiff_t>(m), Backwards{text + n},
                                    static_cast<std::ptrdiff_t>(n));
    return j < 0 ? nullptr : text + (n - static_cast<std::size_t>(j) - m);
}

} // namespace detail

// The first place at which needle[0, needleLength) occurs wholly within text[0, length), or
// nullptr; an empty needle occurs at the start.
template <class Between>
const unsigned char* findFirst(const unsigned char* text, std::size_t length, const unsigned char* needle,
                               std::size_t needleLength, Between&& between) {
    if (needleLength == 0) return text;
    if (length < needleLength) return nullptr;
    const std::size_t starts = length - needleLength + 1;
    const std::size_t stretch = std::max(kStretch, needleLength);
    for (std::size_t from = 0; from < starts; from += stretch) {
        if (from != 0) between();
        const std::size_t count = std::min(stretch, starts - from);
        if (const void* hit = memmem(text + from, count + needleLength - 1, needle, needleLength))
            return static_cast<const unsigned char*>(hit);
    }
    return nullptr;
}

// The last place at which the needle occurs wholly within text[0, length), or nullptr; an empty
// needle occurs at the end.
template <class Between>
const unsigned char* findLast(const unsigned char* text, std::size_t length, const unsigned char* needle,
                              std::size_t needleLength, Between&& between) {
    if (needleLength == 0) return text + length;
    if (length < needleLength) return nullptr;
    const std::size_t starts = length - needleLength + 1;
    const std::size_t stretch = std::max(kStretch, needleLength);
    for (std::size_t done = 0; done < starts; done += stretch) {
        if (done != 0) between();
        const std::size_t count = std::min(stretch, starts - done);
        const std::size_t from = starts - done - count;
        if (const unsigned char* hit = detail::lastIn(text + from, count + needleLength - 1, needle, needleLength))
            return hit;
    }
    return nullptr;
}

// The bytes of [from, to) that are not continuation bytes of the engine's UTF-8 (10xxxxxx): the
// characters that start there, as the engine counts its character offsets.
inline std::size_t countCharacterStarts(const unsigned char* from, const unsigned char* to) {
    std::size_t starts = 0;
    for (; from < to; ++from) starts += (*from & 0xc0) != 0x80;
    return starts;
}

} // namespace quillan::script::text_search
