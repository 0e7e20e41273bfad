#pragma once
// The hash the script engine files its strings under (its string table, and the hash part of every
// object's properties). The engine's own hash read one byte in every (length / 32) + 1, or mixed all
// of them in a way a seed does not change, so code could make a hundred thousand strings that share
// one chain of the string table, and interning each walked the whole chain: a page's JSON.parse of
// two megabytes ran for minutes in one call. This one reads every byte and is keyed with random bits
// of each heap's own (SipHash-1-3): which strings collide cannot be known from outside the heap, so
// chains stay short whatever the code makes.
//
// The engine compiles this into its own source (see cmake/duktape.cmake); header-only, so that it
// stands alone there and its tests exercise the very same code.

#include <sys/random.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>

namespace quillan::script::string_hash {

struct Key {
    std::uint64_t k0 = 0;
    std::uint64_t k1 = 0;
};

// Random bits for one heap; the system's generator, or if it cannot answer, the standard library's.
inline Key randomKey() {
    Key key;
    unsigned char bytes[16];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got == sizeof bytes) {
        std::memcpy(&key.k0, bytes, 8);
        std::memcpy(&key.k1, bytes + 8, 8);
    } else {
        std::random_device device;
        key.k0 = (std::uint64_t{device()} << 32) ^ device();
        key.k1 = (std::uint64_t{device()} << 32) ^ device();
    }
    return key;
}

namespace detail {

constexpr std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct State {
    std::uint64_t v0, v1, v2, v3;
    void round() {
        v0 += v1;
        v1 = rotl(v1, 13);
        v1 ^= v0;
        v0 = rotl(v0, 32);
        v2 += v3;
        v3 = rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotl(v1, 17);
        v1 ^= v2;
        v2 = rotl(v2, 32);
    }
    template <int rounds>
    void absorb(std::uint64_t m) {
        v3 ^= m;
        for (int i = 0; i < rounds; ++i) round();
        v0 ^= m;
    }
};

inline std::uint64_t littleEndian64(const unsigned char* p) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    return v;
}

// The last (length % 8) bytes, little-endian, under the length's low byte.
inline std::uint64_t lastWord(const unsigned char* p, std::size_t length) {
    std::uint64_t last = static_cast<std::uint64_t>(length & 0xff) << 56;
    switch (length & 7) {
    case 7: last |= static_cast<std::uint64_t>(p[6]) << 48; [[fallthrough]];
    case 6: last |= static_cast<std::uint64_t>(p[5]) << 40; [[fallthrough]];
    case 5: last |= static_cast<std::uint64_t>(p[4]) << 32; [[fallthrough]];
    case 4: last |= static_cast<std::uint64_t>(p[3]) << 24; [[fallthrough]];
    case 3: last |= static_cast<std::uint64_t>(p[2]) << 16; [[fallthrough]];
    case 2: last |= static_cast<std::uint64_t>(p[1]) << 8; [[fallthrough]];
    case 1: last |= static_cast<std::uint64_t>(p[0]); break;
    default: break;
    }
    return last;
}

} // namespace detail

// SipHash of `data` under `key`, with `compression` rounds a word and `finalization` to finish.
template <int compression, int finalization>
std::uint64_t sipHash(const unsigned char* data, std::size_t length, const Key& key) {
    detail::State s{key.k0 ^ 0x736f6d6570736575ULL, key.k1 ^ 0x646f72616e646f6dULL, key.k0 ^ 0x6c7967656e657261ULL,
                    key.k1 ^ 0x7465646279746573ULL};
    const unsigned char* p = data;
    const unsigned char* wholeEnd = data + (length & ~std::size_t{7});
    for (; p != wholeEnd; p += 8) s.absorb<compression>(detail::littleEndian64(p));
    s.absorb<compression>(detail::lastWord(p, length));
    s.v2 ^= 0xff;
    for (int i = 0; i < finalization; ++i) s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

// SipHash-1-3: fast enough for every string the engine makes, and as unknowable without the key.
inline std::uint64_t keyed64(const unsigned char* data, std::size_t length, const Key& key) {
    return sipHash<1, 3>(data, length, key);
}

// The engine keeps 32 bits of a string's hash.
inline std::uint32_t keyed(const unsigned char* data, std::size_t length, const Key& key) {
    const std::uint64_t h = keyed64(data, length, key);
    return static_cast<std::uint32_t>(h ^ (h >> 32));
}

} // namespace quillan::script::string_hash
