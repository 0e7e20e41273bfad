// The hash the engine files its strings under: it is SipHash (the reference vectors hold for the
// 2-4 variant built from the same code, the engine's 1-3 variant gives its own), it reads every byte,
// and under a random key strings that differ only where a sampling hash does not look spread over a
// table as any strings do.
#include "platform/script/StringHash.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace string_hash = quillan::script::string_hash;

namespace {

// The reference key 00 01 .. 0f and the message 00 01 .. (length - 1).
std::uint64_t referenceHash(std::size_t length, bool engines) {
    string_hash::Key key;
    for (int i = 0; i < 8; ++i) {
        key.k0 |= static_cast<std::uint64_t>(i) << (8 * i);
        key.k1 |= static_cast<std::uint64_t>(i + 8) << (8 * i);
    }
    std::vector<unsigned char> message(length);
    for (std::size_t i = 0; i < length; ++i) message[i] = static_cast<unsigned char>(i);
    return engines ? string_hash::keyed64(message.data(), length, key)
                   : string_hash::sipHash<2, 4>(message.data(), length, key);
}

} // namespace

TEST(StringHash, IsSipHash) {
    const struct {
        std::size_t length;
        std::uint64_t twoFour;
        std::uint64_t oneThree;
    } cases[] = {
        {0, 0x726fdb47dd0e0e31ULL, 0xabac0158050fc4dcULL},  {1, 0x74f839c593dc67fdULL, 0xc9f49bf37d57ca93ULL},
        {7, 0xab0200f58b01d137ULL, 0xd3927d989bb11140ULL},  {8, 0x93f5f5799a932462ULL, 0x369095118d299a8eULL},
        {15, 0xa129ca6149be45e5ULL, 0xd320d86d2a519956ULL}, {63, 0x958a324ceb064572ULL, 0x9d199062b7bbb3a8ULL},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(referenceHash(c.length, false), c.twoFour) << c.length;
        EXPECT_EQ(referenceHash(c.length, true), c.oneThree) << c.length;
    }
}

TEST(StringHash, StringsASamplingHashFilesAlikeSpreadUnderAnyKey) {
    // 100,000 strings of 32 bytes that differ only at even offsets, over a table of 131,072 chains.
    std::vector<std::string> alike;
    for (int i = 0; i < 100000; ++i) {
        std::string s(32, 'x');
        for (int j = 0, k = i; j < 16; ++j, k /= 7) s[2 * j] = static_cast<char>('a' + k % 7);
        alike.push_back(s);
    }
    for (int round = 0; round < 3; ++round) {
        const string_hash::Key key = string_hash::randomKey();
        std::vector<int> chains(1 << 17);
        for (const auto& s : alike)
            ++chains[string_hash::keyed(reinterpret_cast<const unsigned char*>(s.data()), s.size(), key) & ((1 << 17) - 1)];
        EXPECT_LE(*std::max_element(chains.begin(), chains.end()), 12) << round;
    }
    // Every byte counts, and two heaps' keys file the same string apart.
    const string_hash::Key key = string_hash::randomKey(), other = string_hash::randomKey();
    const std::string text(100, 'a');
    std::string changed = text;
    changed[1] = 'b';
    auto hash = [](const std::string& s, const string_hash::Key& k) {
        return string_hash::keyed64(reinterpret_cast<const unsigned char*>(s.data()), s.size(), k);
    };
    EXPECT_NE(hash(text, key), hash(changed, key));
    EXPECT_NE(hash(text, key), hash(text, other));
}
