#pragma once
// Runs of plain bytes inside the strings of JSON-like text: the bytes up to the next quotation
// mark or backslash (and, for a reader that refuses them raw, the next control byte), checked as
// UTF-8 on the way. Sixteen bytes are looked at at once where the machine allows, so text with
// accents or ideographs stays in the fast loop too. (JSONScanner keeps its own copy of the
// quote-and-backslash form: through this template its loop comes out a little slower.)

#include "src/formats/DataScanner.h"

#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quillan::formats {

namespace detail {

#if defined(__SSE2__)
// The bytes of the block that end a run: '"', '\\' and, with StopAtControls, those below 0x20.
template <bool StopAtControls> inline unsigned stopBytes(__m128i bytes) {
    __m128i stops = _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('"')), _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\')));
    if constexpr (StopAtControls)
        stops = _mm_or_si128(stops, _mm_cmpeq_epi8(_mm_min_epu8(bytes, _mm_set1_epi8(0x1F)), bytes));
    return static_cast<unsigned>(_mm_movemask_epi8(stops));
}

// Looks at the sixteen bytes at `p` (all inside the input) as part of a run of plain string
// bytes. Returns the number of bytes that are surely plain and well-formed, where the run goes
// on past them (16, or less when a character is cut by the block's end and is looked at again
// from its lead byte); sets `stop` instead when the run ends in the block at that offset, and
// returns -1 when the run holds a malformed sequence. All sixteen bytes are classified at once
// and every sequence is checked with masks.
template <bool StopAtControls> inline int plainBlock(const std::uint8_t* p, int& stop) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const unsigned stopMask = stopBytes<StopAtControls>(bytes);
    const unsigned high = static_cast<unsigned>(_mm_movemask_epi8(bytes));
    if ((stopMask | high) == 0) return 16;
    // Only the bytes before the first stop belong to the run; the stop itself is checked too,
    // as a continuation byte missing there cuts a character short.
    const unsigned considered = stopMask ? (stopMask ^ (stopMask - 1)) : 0xFFFFu;
    if ((high & considered) == 0) {
        stop = __builtin_ctz(stopMask);
        return 0;
    }
    // Signed compares: bytes 0x80..0xFF are -128..-1, below every ASCII byte.
    auto below = [&](int v) { return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmplt_epi8(bytes, _mm_set1_epi8(static_cast<char>(v))))); };
    auto is = [&](int v) { return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(static_cast<char>(v))))); };
    const unsigned belowC0 = below(0xC0), belowC2 = below(0xC2), belowE0 = below(0xE0), belowF0 = below(0xF0),
                   belowF5 = below(0xF5), belowA0 = below(0xA0), below90 = below(0x90);
    const unsigned cont = belowC0;                  // 80..BF
    const unsigned lead2 = belowE0 & ~belowC2;      // C2..DF
    const unsigned lead3 = belowF0 & ~belowE0;      // E0..EF
    const unsigned lead4 = belowF5 & ~belowF0;      // F0..F4
    const unsigned badLead = (belowC2 & ~belowC0) | (high & ~belowF5); // C0, C1, F5..FF
    const unsigned required = (lead2 << 1) | (lead3 << 1) | (lead3 << 2) | (lead4 << 1) | (lead4 << 2) | (lead4 << 3);
    // Second bytes with a narrower range: no overlong three- or four-byte forms, no encoded
    // surrogates, nothing above U+10FFFF.
    const unsigned narrow = ((is(0xE0) << 1) & belowA0) | ((is(0xED) << 1) & cont & ~belowA0) |
                            ((is(0xF0) << 1) & below90) | ((is(0xF4) << 1) & cont & ~below90);
    const unsigned errors = (((required ^ cont) | narrow | badLead) & considered) & 0xFFFFu;
    if (errors) return -1;
    if (stopMask) {
        stop = __builtin_ctz(stopMask);
        return 0;
    }
    const unsigned cut = (lead2 & 0x8000u) | (lead3 & 0xC000u) | (lead4 & 0xE000u);
    return cut ? __builtin_ctz(cut) : 16;
}
#endif

template <bool StopAtControls> inline bool isStop(std::uint8_t c) {
    return c == '"' || c == '\\' || (StopAtControls && c < 0x20);
}

// The whole check, for runs with more than ASCII in them.
template <bool StopAtControls>
[[gnu::noinline]] const std::uint8_t* mixedRunEnd(const std::uint8_t* p, const std::uint8_t* end) {
#if defined(__SSE2__)
    while (end - p >= 16) {
        int stop = -1;
        const int plain = plainBlock<StopAtControls>(p, stop);
        if (plain < 0) return nullptr;
        if (stop >= 0) return p + stop;
        p += plain;
    }
#endif
    // The last few bytes of the input, one character at a time.
    while (p < end) {
        const std::uint8_t c = *p;
        if (c < 0x80) {
            if (isStop<StopAtControls>(c)) return p;
            ++p;
            continue;
        }
        std::size_t n = utf8SequenceLength(p, end);
        if (n == 0) return nullptr;
        p += n;
    }
    return p;
}

} // namespace detail

// The end of the run of plain string bytes starting at `p` (before `end`): the first '"', '\\'
// or, with StopAtControls, byte below 0x20, or `end`. nullptr when the run is not valid UTF-8.
// Most runs are short ASCII ending at a quote: those are found here, inline, in the loop that
// skips plain ASCII blocks; anything else is left to the full check.
template <bool StopAtControls>
inline const std::uint8_t* stringRunEnd(const std::uint8_t* p, const std::uint8_t* end) {
#if defined(__SSE2__)
    while (end - p >= 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const unsigned stopMask = detail::stopBytes<StopAtControls>(bytes);
        const unsigned high = static_cast<unsigned>(_mm_movemask_epi8(bytes));
        if ((stopMask | high) == 0) {
            p += 16;
            continue;
        }
        if (stopMask && (high & (stopMask ^ (stopMask - 1))) == 0) return p + __builtin_ctz(stopMask);
        break;
    }
#endif
    return detail::mixedRunEnd<StopAtControls>(p, end);
}

} // namespace quillan::formats
