// The string scanner's extensions: single characters, stepping back, comments.
#include "platform/foundation/Error.h"
#include "src/formats/ScannerExtensions.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using namespace quillan;
using namespace quillan::formats::NSScanner_Extensions;
using foundation::Scanner;

namespace {

TEST(ScannerExtensions, CharactersAtTheScanLocation) {
    // The text is four bytes of UTF-8 but three characters, since \xC3\xA9 is the single character
    // 0xE9. Locations count characters, which is why the end is expected at 3.
    Scanner scanner(" a\xC3\xA9");
    // The single-character operations do not skip: the blank is a character.
    EXPECT_EQ(currentCharacter(scanner), ' ');
    EXPECT_EQ(scanCharacter(scanner), ' ');
    // A failed match must not move the location: the next line still finds the 'a' here.
    EXPECT_FALSE(scanCharacter(scanner, u'b'));
    EXPECT_TRUE(scanCharacter(scanner, u'a'));
    EXPECT_EQ(remainingString(scanner), "\xC3\xA9");
    EXPECT_EQ(scanCharacter(scanner), 0xE9);
    EXPECT_EQ(currentCharacter(scanner), kEndOfText);
    // Scanning at the end gives kEndOfText again and does not advance, so the location stays at 3
    // and the steps back below start from there.
    EXPECT_EQ(scanCharacter(scanner), kEndOfText);
    EXPECT_FALSE(scanCharacter(scanner, u'a'));
    EXPECT_EQ(scanner.scanLocation(), 3u);
    EXPECT_EQ(remainingString(scanner), "");

    // From 3 back to 1, just past the blank; one more step reaches 0.
    backtrack(scanner, 2);
    EXPECT_EQ(remainingString(scanner), "a\xC3\xA9");
    backtrack(scanner, 1);
    EXPECT_EQ(scanner.scanLocation(), 0u);
    try {
        backtrack(scanner, 1);
        FAIL();
    } catch (const foundation::Exception& e) {
        EXPECT_EQ(e.name(), "NSGenericException");
        EXPECT_EQ(e.reason(), "Backtracked too far.");
    }
    // The step that threw left the location where it was.
    EXPECT_EQ(scanner.scanLocation(), 0u);
}

TEST(ScannerExtensions, CStyleComments) {
    struct Case {
        const char* text;
        bool scanned;
        std::string comment;
        std::string rest;
        const char* thrown; // reason, or nullptr
    };
    // Blanks before the opener are skipped, those after the closer stay in the rest, and "/ *"
    // with a gap is no opener.
    const Case cases[] = {
        {"/* a comment */ next", true, " a comment ", " next", nullptr},
        {"  /**/x", true, "", "x", nullptr},
        {"/* caf\xC3\xA9 */", true, " caf\xC3\xA9 ", "", nullptr},
        {"no comment", false, "", "no comment", nullptr},
        {"/ * not one", false, "", "/ * not one", nullptr},
        {"/* open", false, "", "", "Started to scan a C style comment but it wasn't terminated."},
        {"/* outer /* inner */ */", false, "", "", "C style comments should not be nested."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Scanner scanner(c.text);
        std::string comment;
        if (c.thrown) {
            try {
                scanCStyleComment(scanner, &comment);
                // Unlike FAIL, this does not leave the test, so the remaining rows still run.
                ADD_FAILURE() << "no exception";
            } catch (const foundation::Exception& e) {
                EXPECT_EQ(e.name(), "NSGenericException");
                EXPECT_EQ(e.reason(), c.thrown);
            }
            // Rows that throw check only the exception; their comment and rest columns are not
            // compared.
            continue;
        }
        EXPECT_EQ(scanCStyleComment(scanner, &comment), c.scanned);
        EXPECT_EQ(comment, c.comment);
        EXPECT_EQ(remainingString(scanner), c.rest);
    }
}

TEST(ScannerExtensions, CPlusPlusStyleComments) {
    struct Case {
        const char* text;
        bool scanned;
        std::string comment;
        std::string rest;
    };
    // A whole run of line ends is consumed, as "\r\n\n" shows. U+2028 and form feed (\x0C) end the
    // comment, while vertical tab (\x0B) stays in it. The literals are split because a following b
    // or c would be read as another hex digit of the escape.
    const Case cases[] = {
        {"// to the end", true, " to the end", ""},
        {"// line\r\n\nnext", true, " line", "next"},
        {"//\nnext", true, "", "next"},
        {"  //x\xE2\x80\xA8y", true, "x", "y"},
        {"//a\x0B" "b\x0C" "c", true, "a\x0B" "b", "c"},
        {"/ /", false, "", "/ /"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Scanner scanner(c.text);
        std::string comment;
        // The end of the text closes this kind of comment too, so the first row succeeds where an
        // open C style comment throws.
        EXPECT_EQ(scanCPlusPlusStyleComment(scanner, &comment), c.scanned);
        EXPECT_EQ(comment, c.comment);
        EXPECT_EQ(remainingString(scanner), c.rest);
    }
}

} // namespace
