#include "platform/foundation/AddressPasswords.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Text.h"

#include <gtest/gtest.h>

using namespace quillan::foundation;

namespace {

struct Utf16Case {
    const char* text;
    std::size_t length;
};

TEST(Text, Utf16LengthCountsUnits) {
    const Utf16Case cases[] = {
        {"", 0},
        {"abc", 3},
        {"caf\xC3\xA9", 4},                 // é: two bytes, one unit
        {"\xE2\x82\xAC" "1", 2},            // €: three bytes, one unit
        {"a\xF0\x9F\x98\x80" "b", 4},       // 😀: four bytes, a surrogate pair
        {"\xFF" "a", 2},                    // a bad byte reads as one U+FFFD
    };
    for (const auto& c : cases) EXPECT_EQ(utf16Length(c.text), c.length) << c.text;
}

TEST(Text, SubstringsAndIndexesAreInUtf16Units) {
    std::string text = "a\xF0\x9F\x98\x80" "b\xC3\xA9";
    EXPECT_EQ(characterAtIndex(text, 0), u'a');
    EXPECT_EQ(characterAtIndex(text, 1), 0xD83D);
    EXPECT_EQ(characterAtIndex(text, 2), 0xDE00);
    EXPECT_EQ(characterAtIndex(text, 4), 0xE9);
    EXPECT_EQ(substringWithRange(text, {1, 2}), "\xF0\x9F\x98\x80");
    EXPECT_EQ(substringFromIndex(text, 3), "b\xC3\xA9");
    EXPECT_EQ(substringToIndex(text, 1), "a");
    EXPECT_EQ(substringWithRange(text, {5, 0}), "");
    // Splitting a pair leaves a replacement character, not broken UTF-8.
    EXPECT_EQ(substringWithRange(text, {0, 2}), "a\xEF\xBF\xBD");
    EXPECT_EQ(byteOffsetOfUTF16Index(text, 3), 5u);
    EXPECT_EQ(utf16IndexOfByteOffset(text, 5), 3u);
}

TEST(Text, OutOfRangeThrowsRangeException) {
    try {
        substringWithRange("abc", {2, 2});
        FAIL() << "no exception";
    } catch (const Exception& e) {
        EXPECT_EQ(e.name(), kRangeException);
    }
    EXPECT_THROW(characterAtIndex("abc", 3), Exception);
    EXPECT_THROW(substringFromIndex("abc", 4), Exception);
    EXPECT_EQ(substringFromIndex("abc", 3), "");
}

TEST(Text, RangeOfString) {
    EXPECT_EQ(rangeOfString("\xC3\xA9t\xC3\xA9 Caf\xC3\xA9", "caf"), Range{});
    EXPECT_EQ(rangeOfString("\xC3\xA9t\xC3\xA9 Caf\xC3\xA9", "caf", true), (Range{4, 3}));
    EXPECT_EQ(rangeOfString("abc", ""), Range{});
    EXPECT_FALSE(rangeOfString("ab", "abc").found());
}

struct EscapeCase {
    const char* text;
    CharacterSet set;
    const char* escaped;
};

TEST(Text, PercentEncodingWithExplicitSets) {
    const EscapeCase cases[] = {
        {"a b&c=d/e?f", CharacterSet::urlQueryAllowed(), "a%20b&c=d/e?f"},
        {"a b&c=d/e?f", CharacterSet::urlUnreserved(), "a%20b%26c%3Dd%2Fe%3Ff"},
        {"50% \"off\"", CharacterSet::urlLegal(), "50%25%20%22off%22"},
        {"x#y:z@w", CharacterSet::urlLegal(), "x#y:z@w"},
        {"caf\xC3\xA9", CharacterSet::urlPathAllowed(), "caf%C3%A9"},
        {"{a|b}", CharacterSet::urlFragmentAllowed(), "%7Ba%7Cb%7D"},
        {"user:pw@", CharacterSet::urlUserAllowed(), "user%3Apw%40"},
        {"a+b", CharacterSet::urlQueryAllowed().removing("+&="), "a%2Bb"},
    };
    for (const auto& c : cases) EXPECT_EQ(addingPercentEncoding(c.text, c.set), c.escaped) << c.text;
}

TEST(Text, PercentDecoding) {
    EXPECT_EQ(removingPercentEncoding("a%20b%2fc"), "a b/c");
    EXPECT_EQ(removingPercentEncoding("caf%C3%A9"), "caf\xC3\xA9");
    EXPECT_EQ(removingPercentEncoding("plain+text"), "plain+text");
    EXPECT_EQ(removingPercentEncoding("bad%2"), std::nullopt);
    EXPECT_EQ(removingPercentEncoding("bad%zz"), std::nullopt);
    EXPECT_EQ(removingPercentEncoding("%FF"), std::nullopt); // not UTF-8
    EXPECT_EQ(replacingPercentEscapes("caf%E9", kISOLatin1StringEncoding), "caf\xC3\xA9");
}

TEST(Text, EncodingNumbersAndIanaNames) {
    struct Case {
        StringEncoding encoding;
        const char* name;
    } cases[] = {
        {kASCIIStringEncoding, "us-ascii"},       {kUTF8StringEncoding, "utf-8"},
        {kISOLatin1StringEncoding, "iso-8859-1"}, {kUnicodeStringEncoding, "utf-16"},
        {kWindowsCP1252StringEncoding, "windows-1252"}, {kShiftJISStringEncoding, "shift_jis"},
        {kUTF16BigEndianStringEncoding, "utf-16be"}, {0x80000632, "gb18030"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ianaCharsetNameOfStringEncoding(c.encoding), c.name);
        EXPECT_EQ(stringEncodingOfIANACharsetName(c.name), c.encoding) << c.name;
    }
    EXPECT_EQ(stringEncodingOfIANACharsetName("UTF-8"), kUTF8StringEncoding);
    EXPECT_EQ(stringEncodingOfIANACharsetName("utf8"), kUTF8StringEncoding);
    EXPECT_EQ(stringEncodingOfIANACharsetName("Latin1"), kISOLatin1StringEncoding);
    EXPECT_EQ(stringEncodingOfIANACharsetName("cp1252"), kWindowsCP1252StringEncoding);
    EXPECT_EQ(stringEncodingOfIANACharsetName("no-such-charset"), kInvalidStringEncoding);
    EXPECT_EQ(stringEncodingOfIANACharsetName(""), kInvalidStringEncoding);
    EXPECT_EQ(ianaCharsetNameOfStringEncoding(999), "");
}

TEST(Text, EncodingConversions) {
    const std::string euro = "\xE2\x82\xAC";
    struct Case {
        StringEncoding encoding;
        std::string text;
        Data bytes;
    } cases[] = {
        {kISOLatin1StringEncoding, "caf\xC3\xA9", {'c', 'a', 'f', 0xE9}},
        {kWindowsCP1252StringEncoding, euro, {0x80}},
        {kASCIIStringEncoding, "ok", {'o', 'k'}},
        {kUTF16BigEndianStringEncoding, "A" + euro, {0x00, 'A', 0x20, 0xAC}},
        {kUnicodeStringEncoding, "A", {0xFF, 0xFE, 'A', 0x00}},
        {kMacOSRomanStringEncoding, "\xC3\xA9", {0x8E}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(dataFromString(c.text, c.encoding), c.bytes) << c.encoding;
        EXPECT_EQ(stringFromData(c.bytes, c.encoding), c.text) << c.encoding;
    }
}

TEST(Text, UnrepresentableAndInvalidInput) {
    EXPECT_EQ(dataFromString("\xE2\x82\xAC", kISOLatin1StringEncoding), std::nullopt);
    EXPECT_EQ(dataFromString("a\xE2\x82\xAC", kASCIIStringEncoding, true), (Data{'a', '?'}));
    EXPECT_EQ(stringFromData(Data{0xC3, 0x28}, kUTF8StringEncoding), std::nullopt);
    EXPECT_EQ(stringFromData(Data{'a', 0xE9}, kASCIIStringEncoding), std::nullopt);
    EXPECT_EQ(stringFromData(Data{'a'}, 12345), std::nullopt);
    // Byte-order marks are read and dropped.
    EXPECT_EQ(stringFromData(Data{0xEF, 0xBB, 0xBF, 'x'}, kUTF8StringEncoding), "x");
    EXPECT_EQ(stringFromData(Data{0xFE, 0xFF, 0x00, 'x'}, kUnicodeStringEncoding), "x");
    EXPECT_EQ(stringFromData(Data{0xFF, 0xFE, 'x', 0x00}, kUnicodeStringEncoding), "x");
}

// Long texts are passed over many ASCII bytes at a time: a sequence anywhere in them, at every
// offset within and across those runs, is still judged, and one cut by the end of the text fails.
TEST(Text, ValidUTF8JudgesASequenceAtAnyOffsetOfALongText) {
    struct Case {
        const char* sequence;
        bool valid;
    };
    const Case cases[] = {
        {"\xC3\xA9", true},          {"\xE2\x82\xAC", true}, {"\xF0\x9F\x98\x80", true},
        {"\xC3\x28", false},         {"\xE9", false},         {"\xED\xA0\x80", false}, // a lone surrogate
        {"\xC0\xAF", false},                                                       // an overlong form
    };
    for (const Case& c : cases) {
        for (std::size_t at = 0; at <= 80; ++at) {
            std::string text(at, 'a');
            text += c.sequence;
            text += std::string(80, 'b');
            EXPECT_EQ(isValidUTF8(text), c.valid) << "sequence " << (&c - cases) << " at " << at;
            // Cut off by the end of the text, a sequence of more than one byte is not whole.
            std::string cut = std::string(at, 'a') + std::string(c.sequence).substr(0, 1);
            if (c.valid && std::string(c.sequence).size() > 1) {
                EXPECT_FALSE(isValidUTF8(cut)) << "cut at " << at;
            }
        }
    }
    EXPECT_TRUE(isValidUTF8(std::string(100, 'x')));
    EXPECT_TRUE(isValidUTF8(""));
}

TEST(Text, Trimming) {
    EXPECT_EQ(trimWhitespace(" \t a b \t"), "a b");
    EXPECT_EQ(trimWhitespace("\na\n"), "\na\n");
    EXPECT_EQ(trimWhitespaceAndNewlines("\r\n \xC2\xA0x y\xE2\x80\xA8\n"), "x y"); // NBSP, LINE SEPARATOR
    EXPECT_EQ(trimWhitespaceAndNewlines(" \n "), "");
    EXPECT_EQ(trimmingCharacters("--a-b--", CharacterSet::fromCharacters("-")), "a-b");
}

TEST(Text, CaseInsensitiveCompareAndCase) {
    EXPECT_EQ(caseInsensitiveCompare("HeLLo", "hello"), 0);
    EXPECT_LT(caseInsensitiveCompare("apple", "Banana"), 0);
    EXPECT_GT(caseInsensitiveCompare("b", "A"), 0);
    EXPECT_TRUE(equalsIgnoringCase("\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9"));
    EXPECT_TRUE(equalsIgnoringCase("Stra\xC3\x9F" "e", "STRASSE"));
    EXPECT_EQ(lowercaseString("\xC3\x89Ti"), "\xC3\xA9ti");
    EXPECT_EQ(uppercaseString("i"), "I"); // no Turkish dotted capital, whatever the locale
}

TEST(Text, SplitJoinReplace) {
    EXPECT_EQ(componentsSeparatedByString("a,,b", ","), (std::vector<std::string>{"a", "", "b"}));
    EXPECT_EQ(componentsSeparatedByString("", ","), (std::vector<std::string>{""}));
    EXPECT_EQ(componentsJoinedByString({"a", "b"}, ", "), "a, b");
    EXPECT_EQ(replacingOccurrences("a.b.c", ".", "::"), "a::b::c");
}

} // namespace

// What reaches a terminal shows its controls: nothing of outside text moves the cursor or sets
// the window's title, while letters of every script and the printer's own line breaks stay.
TEST(Text, EscapingControlCharactersShowsEachAsAnEscape) {
    const struct {
        std::string text, shown;
    } cases[] = {
        {"plain text, [brackets] and \\ stay", "plain text, [brackets] and \\ stay"},
        {"line one\nline two", "line one\nline two"},
        {"\x1b[2J\x1b]0;owned\x07", "\\x1b[2J\\x1b]0;owned\\x07"},
        {std::string("nul\0byte", 8), "nul\\x00byte"},
        {"tab\tcr\rdel\x7f", "tab\\tcr\\rdel\\x7f"},
        // C1 controls as UTF-8 (CSI, NEL), and bytes that are no UTF-8 (a lone CSI byte, a cut
        // sequence), each shown; the characters around them stay whole.
        {"a\xc2\x9b" "2Jb\xc2\x85" "c", "a\\u009b2Jb\\u0085c"},
        {"\x9b" "31m\xe2\x82", "\\x9b31m\\xe2\\x82"},
        {"caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x98\x80 \xc2\xa0", "caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x98\x80 \xc2\xa0"},
        // Marks and joiners that reorder nothing, and letters of right-to-left scripts, stay.
        {"\xef\xbb\xbf\xe2\x80\x8b\xe2\x80\x8d \xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d \xd8\xb3\xd9\x84\xd8\xa7\xd9\x85",
         "\xef\xbb\xbf\xe2\x80\x8b\xe2\x80\x8d \xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d \xd8\xb3\xd9\x84\xd8\xa7\xd9\x85"},
    };
    for (const auto& c : cases) EXPECT_EQ(escapingControlCharacters(c.text), c.shown) << c.text;
}

// What would reorder the text around it (a title that shows "gpj.exe" as "exe.jpg") or break the
// line where a terminal or viewer breaks it is shown as its code point, whatever follows it.
TEST(Text, EscapingControlCharactersShowsBidiControlsAndSeparators) {
    const struct {
        const char* utf8;
        const char* shown;
    } cases[] = {
        {"\xd8\x9c", "\\u061c"},       // arabic letter mark
        {"\xe2\x80\x8e", "\\u200e"},   // left-to-right mark
        {"\xe2\x80\x8f", "\\u200f"},   // right-to-left mark
        {"\xe2\x80\xa8", "\\u2028"},   // line separator
        {"\xe2\x80\xa9", "\\u2029"},   // paragraph separator
        {"\xe2\x80\xaa", "\\u202a"},   // left-to-right embedding
        {"\xe2\x80\xab", "\\u202b"},   // right-to-left embedding
        {"\xe2\x80\xac", "\\u202c"},   // pop directional formatting
        {"\xe2\x80\xad", "\\u202d"},   // left-to-right override
        {"\xe2\x80\xae", "\\u202e"},   // right-to-left override
        {"\xe2\x81\xa6", "\\u2066"},   // left-to-right isolate
        {"\xe2\x81\xa7", "\\u2067"},   // right-to-left isolate
        {"\xe2\x81\xa8", "\\u2068"},   // first strong isolate
        {"\xe2\x81\xa9", "\\u2069"},   // pop directional isolate
    };
    for (const auto& c : cases) {
        const std::string text = std::string("invoice ") + c.utf8 + "gpj.exe";
        const std::string shown = std::string("invoice ") + c.shown + "gpj.exe";
        EXPECT_EQ(escapingControlCharacters(text), shown) << c.shown;
        EXPECT_EQ(oneLineText(text), shown) << c.shown;
    }
    // Their neighbours reorder nothing and break no line: an Arabic semicolon, the zero-width
    // joiner, a hyphenation point, a narrow no-break space.
    for (const char* kept : {"\xd8\x9b", "\xe2\x80\x8d", "\xe2\x80\xa7", "\xe2\x80\xaf"})
        EXPECT_EQ(escapingControlCharacters(kept), kept);
}

// A value on a line someone else lays out stays on that line: its line breaks are shown as the
// other controls are, whatever surrounds them.
TEST(Text, OneLineTextShowsLineBreaksToo) {
    const struct {
        std::string text, shown;
    } cases[] = {
        {"plain text stays", "plain text stays"},
        {"News\nTab 9: Fake (feed list)", "News\\nTab 9: Fake (feed list)"},
        {"\n\nquillan: FORGED\n", "\\n\\nquillan: FORGED\\n"},
        {"a\r\nb\x1b[2K\xc2\x85" "c", "a\\r\\nb\\x1b[2K\\u0085c"},
        {"caf\xc3\xa9 \xe2\x80\x94 ok", "caf\xc3\xa9 \xe2\x80\x94 ok"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(oneLineText(c.text), c.shown) << c.text;
        EXPECT_EQ(oneLineText(c.text).find('\n'), std::string::npos) << c.text;
    }
}

// An address's password is printed and logged as "****", whole, wherever the address stands in
// the text and however it is written (as given, or escaped to be sent); its user name stays, and
// text that is no address with a password is left as it is.
TEST(Text, AddressPasswordsAreMaskedWhole) {
    const struct {
        const char* name;
        std::string text, shown;
    } cases[] = {
        {"update address", "http://bob:s3cretpw@apps.example/app_manager/?build=7",
         "http://bob:****@apps.example/app_manager/?build=7"},
        {"mid-sentence, quoted", "could not load \"http://bob:feedpw@127.0.0.1:8080/news.xml\": Not Found",
         "could not load \"http://bob:****@127.0.0.1:8080/news.xml\": Not Found"},
        {"no path", "configuration update from \"https://bob:pw@h\": failed", "configuration update from \"https://bob:****@h\": failed"},
        {"ends the text", "GET http://bob:pw@h", "GET http://bob:****@h"},
        {"two addresses", "http://a:one@h/ then ftp://b:two@g/x", "http://a:****@h/ then ftp://b:****@g/x"},
        {"an '@' in the password", "http://bob:p@ss:w@h:81/", "http://bob:****@h:81/"},
        {"as given, another script", "http://bob:p\xc3\xa4ss@h/", "http://bob:****@h/"},
        {"escaped to be sent", "http://bob:p%C3%A4ss@h/", "http://bob:****@h/"},
        {"an escaped ':' in the user name", "http://b%3Aob:pw@h/", "http://b%3Aob:****@h/"},
        {"IPv6 host and port", "http://bob:pw@[::1]:8080/x", "http://bob:****@[::1]:8080/x"},
        {"a scheme of its own", "custom+x.1://bob:pw@h/", "custom+x.1://bob:****@h/"},
        {"already masked", "http://bob:****@h/", "http://bob:****@h/"},
        {"user name alone", "http://bob@h/feed.xml", "http://bob@h/feed.xml"},
        {"empty password", "http://bob:@h/", "http://bob:@h/"},
        {"port, no user", "http://h:8080/p?mail=a:b@c", "http://h:8080/p?mail=a:b@c"},
        {"'@' in the path", "http://h/users/x:y@z", "http://h/users/x:y@z"},
        {"'@' in the fragment", "http://h#x:y@z", "http://h#x:y@z"},
        {"an address, then prose", "connecting to http://127.0.0.1:9 failed; ask ops:desk@example",
         "connecting to http://127.0.0.1:9 failed; ask ops:desk@example"},
        {"no scheme", "://bob:pw@h/ and 1://x:y@z", "://bob:pw@h/ and 1://x:y@z"},
        {"mail address", "mailto:bob:pw@h or bob:pw@h", "mailto:bob:pw@h or bob:pw@h"},
        {"no address", "plain text: a:b@c", "plain text: a:b@c"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(maskingAddressPasswords(c.text), c.shown) << c.name;
        // The printer's value and a log line show the same.
        EXPECT_EQ(oneLineText(c.text), c.shown) << c.name;
        EXPECT_EQ(oneLogLine(c.text), c.shown) << c.name;
    }
    // The line break that ends the address is escaped as ever, the password masked all the same.
    EXPECT_EQ(oneLineText("http://bob:s3cret@h\nnext"), "http://bob:****@h\\nnext");
}

TEST(Text, StableStringHashIsFixedAcrossRunsAndCountsUtf16Units) {
    // FNV-1a over UTF-16 units, low byte first: the values file names were made with stay valid.
    EXPECT_EQ(stableStringHash(""), static_cast<std::int32_t>(2166136261u));
    EXPECT_EQ(stableStringHash("a"), stableStringHash("a"));
    EXPECT_NE(stableStringHash("a"), stableStringHash("b"));
    EXPECT_EQ(stableStringHash("Q8M2TZK4RBN7XC5VD3PA"), stableStringHash(std::string("Q8M2TZK4RBN7XC5VD3PA")));
    // "é" as one unit 0x00E9, and U+1F600 as the pair D83D DE00.
    std::uint32_t h = 2166136261u;
    for (std::uint8_t b : {0xE9, 0x00}) h = (h ^ b) * 16777619u;
    EXPECT_EQ(stableStringHash("\xC3\xA9"), static_cast<std::int32_t>(h));
    h = 2166136261u;
    for (std::uint8_t b : {0x3D, 0xD8, 0x00, 0xDE}) h = (h ^ b) * 16777619u;
    EXPECT_EQ(stableStringHash("\xF0\x9F\x98\x80"), static_cast<std::int32_t>(h));
}
