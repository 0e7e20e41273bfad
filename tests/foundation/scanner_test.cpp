// The platform's string scanner: skipping, case, UTF-16 locations.
#include "platform/foundation/Error.h"
#include "platform/foundation/Scanner.h"

#include <gtest/gtest.h>

using namespace quillan::foundation;

namespace {

TEST(Scanner, ScansAfterTheSkippedCharacters) {
    Scanner scanner("  width = 42;\n");
    std::string text;
    EXPECT_FALSE(scanner.isAtEnd());
    EXPECT_TRUE(scanner.scanUpToString("=", &text));
    EXPECT_EQ(text, "width ");
    EXPECT_FALSE(scanner.scanString("42"));
    EXPECT_EQ(scanner.scanLocation(), 8u);
    EXPECT_TRUE(scanner.scanString("="));
    EXPECT_TRUE(scanner.scanCharactersFromSet(CharacterSet::fromCharacters("0123456789"), &text));
    EXPECT_EQ(text, "42");
    EXPECT_FALSE(scanner.scanCharactersFromSet(CharacterSet::fromCharacters("0123456789"), &text));
    EXPECT_EQ(text, "42"); // untouched on failure
    EXPECT_TRUE(scanner.scanUpToCharactersFromSet(CharacterSet::newline(), &text));
    EXPECT_EQ(text, ";");
    EXPECT_TRUE(scanner.isAtEnd()); // only a line break is left
    EXPECT_FALSE(scanner.scanUpToString("x"));
}

TEST(Scanner, CaseAndWhatIsSkipped) {
    Scanner scanner("BEGIN end");
    EXPECT_TRUE(scanner.scanString("begin"));
    scanner.setCaseSensitive(true);
    EXPECT_FALSE(scanner.scanString("END"));
    EXPECT_TRUE(scanner.scanString("end"));

    Scanner raw(" x");
    raw.setCharactersToBeSkipped(CharacterSet());
    EXPECT_FALSE(raw.scanString("x"));
    EXPECT_TRUE(raw.scanString(" x"));
    // A string not found: the run goes to the end.
    Scanner upTo("abc");
    std::string text;
    EXPECT_TRUE(upTo.scanUpToString("zz", &text));
    EXPECT_EQ(text, "abc");
}

TEST(Scanner, LocationsCountUTF16Units) {
    Scanner scanner("\xF0\x9D\x84\x9E" "caf\xC3\xA9"); // U+1D11E takes two units
    EXPECT_EQ(scanner.units().size(), 6u);
    scanner.setScanLocation(2);
    std::string text;
    EXPECT_TRUE(scanner.scanUpToString("\xC3\xA9", &text));
    EXPECT_EQ(text, "caf");
    EXPECT_EQ(scanner.scanLocation(), 5u);
    EXPECT_THROW(scanner.setScanLocation(7), Exception);
    EXPECT_EQ(scanner.string(), "\xF0\x9D\x84\x9E" "caf\xC3\xA9");
}

} // namespace
