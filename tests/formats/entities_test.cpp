/*
 * Compares the output of two entity converters with exact expected strings. HTMLEntitiesConverter
 * is used through an instance and logs the references it doesn't know, while XMLEntities offers
 * static functions that encode, decode, strip tags and tidy white space. The two disagree on
 * purpose in these tables: &ndash; becomes a hyphen in the first and U+2013 in the second. Both
 * leave a name they don't know in the text as it stands.
 */
#include "src/formats/HTMLEntitiesConverter.h"
#include "src/formats/XMLEntities.h"

#include "platform/foundation/Log.h"
#include "tests/support/ThreadClock.h"

#include <gtest/gtest.h>

using namespace quillan::formats;
using quillan::foundation::LogCapture;

TEST(HTMLEntitiesConverterTest, Table) {
    HTMLEntitiesConverter converter;
    // Pins the size of the dictionary, so adding or dropping an entity means changing this number
    // too.
    EXPECT_EQ(HTMLEntitiesConverter::knownEntities().size(), 72u);
    const std::pair<const char*, const char*> table[] = {
        {"Fish &amp; Chips", "Fish & Chips"},
        {"caf&eacute; &Eacute;t&eacute;", "caf\u00e9 \u00c9t\u00e9"},
        {"a&nbsp;b &#160;c", "a b \u00a0c"},                   // nbsp is a plain blank, 160 is not
        {"1&ndash;2 &#8211; 3&shy;4", "1-2 \u2013 3-4"},
        {"it&rsquo;s &#8217; &#8221;q&rdquo;", "it's ' \"q\u201d"},
        {"x&#8820;y&#8821;z", "xyz"},
        {"line&#13;break", "line\nbreak"},
        {"&lt;b&gt; &quot;&apos;&#038;&#39;", "<b> \"'&'"},
        {"&euro;5 &sum; &hellip;", "\u20ac5 \u2211 \u2026"},
        {"&amp;lt; stays one step", "&lt; stays one step"},     // replacements never chain
        {"&& &amp", "&& &amp"},
        {"no references", "no references"},
    };
    for (const auto& [input, expected] : table) {
        SCOPED_TRACE(input);
        EXPECT_EQ(converter.convertEntiesInString(input), expected);
    }
}

TEST(HTMLEntitiesConverterTest, UnknownReferencesStayAndAreLoggedOnce) {
    HTMLEntitiesConverter converter;
    LogCapture log;
    // Names match by exact case, so &EURO; stays although &euro; is known. Hexadecimal references
    // stay here as well, while XMLEntities decodes &#x41; to A.
    EXPECT_EQ(converter.convertEntiesInString("&EURO; &#x41; &; &zzz; &zzz; &Amp;"),
              "&EURO; &#x41; &; &zzz; &zzz; &Amp;");
    for (const char* reference : {"&EURO;", "&#x41;", "&;", "&zzz;", "&Amp;"})
        EXPECT_TRUE(log.contains(std::string("Please add this entity to our dictionary: ") + reference)) << reference;
    std::string text = log.text();
    // The first and last positions agree only when the name occurs once. They would also agree if
    // it were absent, which the loop above rules out.
    EXPECT_EQ(text.find("&zzz;"), text.rfind("&zzz;"));
}

TEST(XMLEntitiesTest, Encoding) {
    EXPECT_EQ(XMLEntities::stringByEncodingXMLEntities("a&b'c\"d<e>f \u00e9"), "a&amp;b&apos;c&quot;d&lt;e&gt;f \u00e9");
    EXPECT_EQ(XMLEntities::stringByEncodingXMLEntities(""), "");
}

TEST(XMLEntitiesTest, Decoding) {
    // A numeric reference may end without its ';', but one with no valid digits stays as text.
    // Zero, a surrogate, and a number past the Unicode range each become U+FFFD.
    const std::pair<const char*, const char*> table[] = {
        {"&#x41;&#66;", "AB"},
        {"&#x41&#66 x", "AB x"},
        {"&amp;lt;", "&lt;"},
        {"&lt;&gt;&quot;&apos;", "<>\"'"},
        {"&nbsp;&laquo;&raquo;&ndash;&mdash;", "\u00a0\u00ab\u00bb\u2013\u2014"},
        {"&lsquo;&rsquo;&ldquo;&rdquo;&bull;&hellip;", "\u2018\u2019\u201c\u201d\u2022\u2026"},
        {"&eacute;&Eacute;&diams;&thetasym;", "\u00e9\u00c9\u2666\u03d1"},
        {"&EACUTE; &notaname; & alone &", "&EACUTE; &notaname; & alone &"},
        {"&#xZZ; &#; &#abc def", "&#xZZ; &#; &#abc def"},
        {"&#x1F600;", "\U0001F600"},
        {"&#0; &#xD800; &#99999999999;", "\ufffd \ufffd \ufffd"},
        {"plain", "plain"},
    };
    for (const auto& [input, expected] : table) {
        SCOPED_TRACE(input);
        EXPECT_EQ(XMLEntities::stringByDecodingXMLEntities(input), expected);
    }
}

// Text from outside is read in time that grows with its length, whatever it holds: a name is looked
// for only as far as the longest can reach (a ';' searched to the end of the text for every '&' took
// a million of them ten seconds).
TEST(XMLEntitiesTest, ReferencesAreReadInTimeGrowingWithTheText) {
    const std::pair<const char*, std::string> shapes[] = {
        {"a run of '&'", std::string(1000000, '&')},
        {"'&' and a letter, no ';'", [] {
             std::string text;
             for (int i = 0; i < 500000; ++i) text += "&a";
             return text;
         }()},
        {"'&' and a ';' far after", std::string(1000000, '&') + ";"},
    };
    for (const auto& [what, text] : shapes) {
        SCOPED_TRACE(what);
        const double start = quillan::test::threadSeconds();
        const std::string decoded = XMLEntities::stringByDecodingXMLEntities(text);
        // This reading ends the first span and starts the second. The comparisons wait until after
        // the last reading, so their cost is not timed.
        const double html = quillan::test::threadSeconds();
        const std::string converted = HTMLEntitiesConverter().convertEntiesInString(text);
        const double end = quillan::test::threadSeconds();
        EXPECT_EQ(decoded, text);
        EXPECT_EQ(converted, text);
        // The texts are about a million bytes, so the limit allows roughly 250 nanoseconds a byte
        // before the slow-build factor.
        EXPECT_LT(html - start, 0.25 * quillan::test::kSlowBuildFactor);
        EXPECT_LT(end - html, 0.25 * quillan::test::kSlowBuildFactor);
    }
}

TEST(XMLEntitiesTest, StrippingTags) {
    EXPECT_EQ(XMLEntities::stringByStrippingTags("<p>two <em>words</em></p>"), "two words");
    // A line break leaves a blank so that a and b don't join, while other tags vanish without one.
    EXPECT_EQ(XMLEntities::stringByStrippingTags("a<br/>b<strong>c</strong> <a>d</a>"), "a bc d");
    // A '<' that opens no tag is kept.
    EXPECT_EQ(XMLEntities::stringByStrippingTags("x < y"), "x < y");
    EXPECT_EQ(XMLEntities::stringByStrippingTags("no tags\n"), "no tags\n");
}

TEST(XMLEntitiesTest, WhiteSpaceAndLineBreaks) {
    EXPECT_EQ(XMLEntities::stringByRemovingNewLinesAndWhitespace("  a \t\n b\u2028\u2029c\u0085\f "), "a b c");
    EXPECT_EQ(XMLEntities::stringByRemovingNewLinesAndWhitespace(" \n "), "");
    // A carriage return with its line feed counts as one break, but two line feeds count as two.
    EXPECT_EQ(XMLEntities::stringWithNewLinesAsBRs("a\r\nb\n\nc\rd\u2028e"),
              "a<br />b<br /><br />c<br />d<br />e");
}
