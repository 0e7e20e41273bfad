/*
 * Compares MD5 digests, written as upper-case hex, with known values and checks where the hashed
 * input ends.
 */
#include "src/formats/MD5.h"

#include <gtest/gtest.h>

using quillan::formats::MD5;
using namespace std::string_literals;

TEST(MD5Test, UpperCaseHexDigests) {
    const std::pair<std::string, const char*> table[] = {
        {"", "D41D8CD98F00B204E9800998ECF8427E"},
        {"abc", "900150983CD24FB0D6963F7D28E17F72"},
        {"message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
        {"\xc3\xa9", "66DDCD97CFDEABB2F6FB8A999B4BC76F"}, // UTF-8 bytes of U+00E9
    };
    for (const auto& [text, digest] : table) {
        SCOPED_TRACE(text);
        EXPECT_EQ(MD5::hash(text), digest);
    }
}

// Input counts only up to its first NUL, so text that starts with one hashes like the empty
// string.
TEST(MD5Test, EmbeddedNulEndsTheInput) {
    EXPECT_EQ(MD5::hash("abc\0def"s), MD5::hash("abc"));
    EXPECT_EQ(MD5::hash("abc\0def"s), MD5::hash("abc\0xyz"s));
    EXPECT_EQ(MD5::hash("\0abc"s), "D41D8CD98F00B204E9800998ECF8427E");
}
