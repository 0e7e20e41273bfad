#include "platform/security/Digest.h"

#include <gtest/gtest.h>

using namespace quillan::security;

TEST(Digest, Sha1OfKnownTexts) {
    EXPECT_EQ(lowercaseHex(sha1("")), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    EXPECT_EQ(lowercaseHex(sha1("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(sha1("abc").size(), 20u);
}

TEST(Digest, ConstantTimeEquality) {
    EXPECT_TRUE(constantTimeEquals("", ""));
    EXPECT_TRUE(constantTimeEquals("secret", "secret"));
    EXPECT_FALSE(constantTimeEquals("secret", "secreT"));
    EXPECT_FALSE(constantTimeEquals("secret", "secrets"));
    EXPECT_EQ(lowercaseHex({0x00, 0x0f, 0xf0, 0xff}), "000ff0ff");
}
