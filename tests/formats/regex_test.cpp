/*
 * Exercises regular expression calls on UTF-8 strings whose ranges count UTF-16 units. A table of
 * rows goes through run(), which picks the call and renders its result as text; each row runs
 * twice to reach the cache, and eight threads later run the same table together. Other tests cover
 * errors, exceptions, the time limit and the cache of compiled patterns and converted subjects.
 * The cache, the time limit and the clock are shared between tests, so those that change the limit
 * or the clock put it back.
 */
#include "src/formats/RegexStrings.h"

#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace quillan;
using namespace quillan::formats;
namespace rx = quillan::formats::RegexStringsAdditions;
using foundation::Error;
using foundation::Exception;
using foundation::Range;

namespace {

// Selects the call that run() makes for a row. Matched asks only whether there is a match, while
// Matched4 collects one capture from every match.
enum class Op { Matched, RangeOf, ByMatching, Split, Matched4, Captures, ArrayOfCaptures, Replace, ReplaceInPlace };

// The count in front tells an empty list, 0[], from a list holding one empty string, 1[], which
// the brackets alone would not.
std::string render(const std::vector<std::string>& list) {
    std::string out = std::to_string(list.size()) + "[";
    for (std::size_t i = 0; i < list.size(); ++i) out += (i ? "|" : "") + list[i];
    return out + "]";
}

// A missing location is written as NF, so the expected texts do not depend on the number behind
// kRXNotFound.
std::string render(Range r) {
    return "{" + (r.location == kRXNotFound ? std::string("NF") : std::to_string(r.location)) + "," +
           std::to_string(r.length) + "}";
}

// One call and its expected text. The capture is read only for RangeOf, ByMatching and Matched4,
// and the replacement only for the two replacing operations; other rows hold 0 and nullptr there.
// A null expected text makes expectedOf() supply it.
struct Row {
    Op op;
    const char* pattern;
    RXRegexOptions options;
    const char* subject;
    Range range;
    int capture;
    const char* replacement;
    const char* expected;
};

// Runs one row through the long form of its operation and renders the result as text.
std::string run(const Row& row) {
    // ReplaceInPlace edits its subject, so each run works on its own copy and the row can be run
    // again.
    std::string subject = row.subject;
    switch (row.op) {
    case Op::Matched:
        return rx::isMatchedByRegex(subject, row.pattern, row.options, row.range, nullptr) ? "YES" : "NO";
    case Op::RangeOf:
        return render(rx::rangeOfRegex(subject, row.pattern, row.options, row.range, row.capture, nullptr));
    case Op::ByMatching:
        return rx::stringByMatching(subject, row.pattern, row.options, row.range, row.capture, nullptr).value_or("nil");
    case Op::Split:
        return render(rx::componentsSeparatedByRegex(subject, row.pattern, row.options, row.range, nullptr));
    case Op::Matched4:
        return render(rx::componentsMatchedByRegex(subject, row.pattern, row.options, row.range, row.capture, nullptr));
    case Op::Captures:
        return render(rx::captureComponentsMatchedByRegex(subject, row.pattern, row.options, row.range, nullptr));
    // Joins the rendered capture lists of all matches with nothing between them, so two matches of
    // a pattern with one group read as 2[..|..]2[..|..]. With no match the text would be empty,
    // hence the word none.
    case Op::ArrayOfCaptures: {
        std::string out;
        for (const auto& match : rx::arrayOfCaptureComponentsMatchedByRegex(subject, row.pattern, row.options, row.range, nullptr))
            out += render(match);
        return out.empty() ? "none" : out;
    }
    case Op::Replace:
        return rx::stringByReplacingOccurrencesOfRegex(subject, row.pattern, row.replacement, row.options, row.range, nullptr)
            .value_or("nil");
    case Op::ReplaceInPlace: {
        // The count must be taken before the text is built, since the call also rewrites subject;
        // "2:a#b#c" means two replacements and the string they left.
        long count = rx::replaceOccurrencesOfRegex(subject, row.pattern, row.replacement, row.options, row.range, nullptr);
        return std::to_string(count) + ":" + subject;
    }
    }
    // Every Op has a case that returns, so only a value outside the enum gets here.
    return "?";
}

constexpr Range W = kRXWholeRange;
// A macro rather than a constant, because the rows rely on adjacent string literals being joined.
// Its four bytes count as two units, so in "a" SMILE "b" the b is at 3, not at 2 or 5.
#define SMILE "\xF0\x9F\x98\x80" // U+1F600, two UTF-16 units

// Some rows pin down rules that are easy to break. Splitting "a,b," drops the empty last piece,
// but ",a" keeps the empty first one. Captures are put between the pieces, with an empty string
// for a group that took no part: "a-b+c" gives a, -, empty, b, empty, +, c. On "baaac", a* matches
// empty at 0, aaa at 1, then empty at 4 and at 5. In the last row the range covers units 1 to 4,
// so it takes in the 2 at unit 3 and ends halfway through the second smile, which must survive
// whole.
const Row kRows[] = {
    // Matching and ranges.
    {Op::Matched, "x*", 0, "abc", W, 0, nullptr, "YES"},
    {Op::Matched, "x*", 0, "", W, 0, nullptr, "YES"},
    {Op::Matched, "z", 0, "abc", W, 0, nullptr, "NO"},
    {Op::Matched, "<img[^>]*>", 0, "<IMG src=x>", W, 0, nullptr, "NO"},
    {Op::Matched, "<img[^>]*>", kRXCaseless, "<IMG src=x>", W, 0, nullptr, "YES"},
    {Op::Matched, "a", 0, "abca", Range{1, 2}, 0, nullptr, "NO"},
    {Op::RangeOf, "b(a)(z)?", 0, "foo bar", W, 1, nullptr, "{5,1}"},
    {Op::RangeOf, "b(a)(z)?", 0, "foo bar", W, 2, nullptr, "{NF,0}"},
    {Op::RangeOf, "q", 0, "foo bar", W, 0, nullptr, "{NF,0}"},
    {Op::RangeOf, "a", 0, "abcabc", Range{1, 5}, 0, nullptr, "{3,1}"},
    {Op::RangeOf, "^", 0, "abc", W, 0, nullptr, "{0,0}"},
    {Op::RangeOf, "b", 0, "a" SMILE "b", W, 0, nullptr, "{3,1}"},
    {Op::RangeOf, SMILE, 0, "a" SMILE "b", W, 0, nullptr, "{1,2}"},
    {Op::RangeOf, "$", 0, SMILE, W, 0, nullptr, "{2,0}"},
    {Op::ByMatching, "x=(\\d+)", 0, "a x=42 b", W, 1, nullptr, "42"},
    {Op::ByMatching, "x=(\\d+)", 0, "a y=42 b", W, 1, nullptr, "nil"},
    {Op::ByMatching, "<\\?xml.*?encoding=[\"'](.*?)[\"']", 0, "<?xml version=\"1.0\" encoding=\"windows-1256\"?><rss>", W, 1, nullptr, "windows-1256"},
    {Op::ByMatching, ".", 0, "a" SMILE, Range{1, 2}, 0, nullptr, SMILE},
    // Splitting.
    {Op::Split, ",", 0, "a,b,", W, 0, nullptr, "2[a|b]"},
    {Op::Split, ",", 0, ",a", W, 0, nullptr, "2[|a]"},
    {Op::Split, ",", 0, "a,,b", W, 0, nullptr, "3[a||b]"},
    {Op::Split, "(\\d)", 0, "a1b2c", W, 0, nullptr, "5[a|1|b|2|c]"},
    {Op::Split, "(-)|(\\+)", 0, "a-b+c", W, 0, nullptr, "7[a|-||b||+|c]"},
    {Op::Split, "x*", 0, "abc", W, 0, nullptr, "3[a|b|c]"},
    {Op::Split, "z", 0, "abc", W, 0, nullptr, "1[abc]"},
    {Op::Split, "z", 0, "", W, 0, nullptr, "1[]"},
    {Op::Split, ",", 0, "a,b,c", Range{2, 3}, 0, nullptr, "2[b|c]"},
    {Op::Split, SMILE, 0, "x" SMILE "y" SMILE "z", W, 0, nullptr, "3[x|y|z]"},
    {Op::Split, "(?:)", 0, SMILE SMILE, W, 0, nullptr, "2[" SMILE "|" SMILE "]"},
    // Every match.
    {Op::Matched4, "\\d+", 0, "a1b22c333", W, 0, nullptr, "3[1|22|333]"},
    {Op::Matched4, "(\\w)(\\d)", 0, "a1 b2", W, 2, nullptr, "2[1|2]"},
    {Op::Matched4, "(\\w)(x)?", 0, "ab", W, 2, nullptr, "2[|]"},
    {Op::Matched4, "(?:)", 0, "a" SMILE, W, 0, nullptr, "3[||]"},
    {Op::Matched4, ".", 0, SMILE "a" SMILE, W, 0, nullptr, "3[" SMILE "|a|" SMILE "]"},
    {Op::Matched4, "z", 0, "abc", W, 0, nullptr, "0[]"},
    {Op::Matched4, "a*", 0, "baaac", W, 0, nullptr, "4[|aaa||]"},
    {Op::Captures, "(a)(x)?", 0, "zab", W, 0, nullptr, "3[a|a|]"},
    {Op::Captures, "(a)(x)?", 0, "zzz", W, 0, nullptr, "0[]"},
    {Op::Captures, "(\\w+)@(\\w+)", 0, "me@here you@there", W, 0, nullptr, "3[me@here|me|here]"},
    {Op::ArrayOfCaptures, "(\\w+)=(\\w*)", 0, "k1=v1;k2=", W, 0, nullptr, "3[k1=v1|k1|v1]3[k2=|k2|]"},
    {Op::ArrayOfCaptures, "<img[^>]+src=\"([^\"]+)\"", kRXCaseless, "<p><IMG SRC=\"a.png\"><img src=\"b.png\">", W, 0, nullptr, "2[<IMG SRC=\"a.png\"|a.png]2[<img src=\"b.png\"|b.png]"},
    {Op::ArrayOfCaptures, "q", 0, "abc", W, 0, nullptr, "none"},
    // Replacing.
    {Op::Replace, "\\.", 0, "a.b.c", W, 0, "-", "a-b-c"},
    {Op::Replace, "z", 0, "a.b.c", W, 0, "-", "a.b.c"},
    {Op::Replace, "\\d", 0, "a1b2", W, 0, "", "ab"},
    {Op::Replace, "(\\w)(\\d)", 0, "a1 b2", W, 0, "$2$1", "1a 2b"},
    {Op::Replace, "\\d", 0, "a1", W, 0, "\\$", "a$"},
    {Op::Replace, "x*", 0, "abc", W, 0, "-", "-a-b-c-"},
    {Op::Replace, "(?:)", 0, SMILE SMILE, W, 0, "-", "-" SMILE "-" SMILE "-"},
    {Op::Replace, "a", 0, "aaaa", Range{1, 2}, 0, "b", "abba"},
    {Op::Replace, "<[^>]*>", 0, "<p>Hi <b>there</b></p>", W, 0, " ", " Hi  there  "},
    {Op::Replace, "[\\n\\r]", 0, "a\r\nb\n", W, 0, "", "ab"},
    {Op::Replace, "^.*$", 0, "", W, 0, "", ""},
    {Op::Replace, "a", 0, "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", W, 0, "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx",
     // 40 × 62 = 2480 units: past the first buffer, so the one retry.
     nullptr},
    {Op::ReplaceInPlace, "\\d+", 0, "a1b22c", W, 0, "#", "2:a#b#c"},
    {Op::ReplaceInPlace, "\\d+", 0, "abc", W, 0, "#", "0:abc"},
    {Op::ReplaceInPlace, "\\d", 0, "1" SMILE "2" SMILE "3", Range{1, 4}, 0, "<$0>", "1:1" SMILE "<2>" SMILE "3"},
};

// Builds the one result too long to spell out in the table. Another row with a null expected text
// would be given this same string, so such a row needs its own handling here.
std::string expectedOf(const Row& row) {
    if (row.expected) return row.expected;
    return std::string(40 * 62, 'x'); // the overflow row
}

} // namespace

TEST(RegexStrings, OperationTable) {
    for (const auto& row : kRows) {
        EXPECT_EQ(run(row), expectedOf(row)) << row.pattern << " on \"" << row.subject << "\"";
        // Asked again, the cached pattern, subject and last match give the same answer.
        EXPECT_EQ(run(row), expectedOf(row)) << row.pattern << " on \"" << row.subject << "\" (cached)";
    }
}

TEST(RegexStrings, ShortFormsShareTheLongForms) {
    std::string s = "name: Ada, age: 36";
    EXPECT_TRUE(rx::isMatchedByRegex(s, "Ada"));
    EXPECT_EQ(rx::rangeOfRegex(s, "(\\d+)", 1), (Range{16, 2}));
    // The range covers units 2 to 11. It leaves out the a at 1, and the capital A at 6 does not
    // match, so the first hit is at 8.
    EXPECT_EQ(rx::rangeOfRegex(s, "a", Range{2, 10}), (Range{8, 1}));
    EXPECT_EQ(rx::stringByMatching(s, "(\\w+):", 1), "name");
    EXPECT_EQ(rx::componentsSeparatedByRegex(s, ",\\s*").size(), 2u);
    EXPECT_EQ(rx::componentsMatchedByRegex(s, "(\\w+): (\\w+)", 2), (std::vector<std::string>{"Ada", "36"}));
    // Three entries from the first match alone: the whole match and its two groups. The next call
    // returns one such list for each of the two matches.
    EXPECT_EQ(rx::captureComponentsMatchedByRegex(s, "(\\w+): (\\w+)").size(), 3u);
    EXPECT_EQ(rx::arrayOfCaptureComponentsMatchedByRegex(s, "(\\w+): (\\w+)").size(), 2u);
    EXPECT_EQ(rx::stringByReplacingOccurrencesOfRegex(s, "\\d", "#"), "name: Ada, age: ##");
    // A nested group counts like any other, so (b(c)) adds two.
    EXPECT_EQ(rx::captureCountForRegex("(a)(b(c))"), 3);
    EXPECT_EQ(rx::captureCount(std::string("(a)")), 1);
    EXPECT_TRUE(rx::isRegexValid("a+"));
    std::string m = "x1y2";
    EXPECT_EQ(rx::replaceOccurrencesOfRegex(m, "\\d", ""), 2);
    EXPECT_EQ(m, "xy");
}

TEST(RegexStrings, InvalidPatternGivesEmptyValuesAndAnError) {
    Error error;
    // A pattern that does not compile raises nothing. Each call returns its own empty value: -1
    // for a count, nullopt for a string, the not-found range, an empty list, or 0 replacements.
    // The Error argument is optional, as the last calls of this test show.
    EXPECT_EQ(rx::captureCountForRegex("a(b", 0, &error), -1);
    EXPECT_EQ(error.domain, kRXICURegexErrorDomain);
    EXPECT_EQ(error.code, 66310); // U_REGEX_MISMATCHED_PAREN
    EXPECT_EQ(error.localizedDescription(), "There was an error compiling the regular expression.");
    EXPECT_EQ(*error.userInfo[kRXICURegexRegexErrorKey].string(), "a(b");
    EXPECT_EQ(*error.userInfo[kRXICURegexErrorNameErrorKey].string(), "U_REGEX_MISMATCHED_PAREN");
    const std::string* reason = error.userInfo[kLocalizedFailureReasonKey].string();
    ASSERT_TRUE(reason);
    EXPECT_NE(reason->find("<<HERE>>"), std::string::npos) << *reason;
    // Position 0 means the reason has to begin with this sentence, not merely contain it.
    EXPECT_EQ(reason->find("The error U_REGEX_MISMATCHED_PAREN occurred at line "), 0u) << *reason;
    EXPECT_FALSE(rx::isRegexValid("("));

    std::string s = "abc";
    // Separate objects, so the details of one failed call cannot be mistaken for those of the
    // next.
    Error e1, e2, e3, e4;
    EXPECT_EQ(rx::stringByMatching(s, "(", 0, W, 0, &e1), std::nullopt);
    EXPECT_EQ(e1.code, 66310);
    EXPECT_EQ(rx::rangeOfRegex(s, "[", 0, W, 0, &e2), kRXNotFoundRange);
    EXPECT_EQ(e2.domain, kRXICURegexErrorDomain);
    EXPECT_TRUE(rx::componentsSeparatedByRegex(s, "(", 0, W, &e3).empty());
    EXPECT_EQ(rx::replaceOccurrencesOfRegex(s, "(", "x", 0, W, &e4), 0);
    EXPECT_EQ(s, "abc");
    EXPECT_EQ(rx::stringByReplacingOccurrencesOfRegex(s, "(", "x"), std::nullopt);
    EXPECT_FALSE(rx::isMatchedByRegex(s, "("));
}

TEST(RegexStrings, ErrorContextOfAPatternFullOfSupplementaryCharactersStaysInItsBuffer) {
    // ICU fills its 16-unit context buffers to the brim around this error, with no NUL after.
    const std::string hex = "f09f98b4409fb4ae7d9ffff09798b4242727272727272727f09f98b4409fb4ae7d9fffffffcdcdcdcdcdcdffff";
    std::string pattern;
    // Each pair of hex digits becomes one byte of the pattern.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) pattern += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    Error error;
    EXPECT_EQ(rx::captureCountForRegex(pattern, 0, &error), -1);
    ASSERT_EQ(error.domain, kRXICURegexErrorDomain);
    for (const char* key : {kRXICURegexPreContextErrorKey, kRXICURegexPostContextErrorKey}) {
        const std::string* context = error.userInfo[key].string();
        ASSERT_TRUE(context) << key;
        EXPECT_LE(foundation::utf16Length(*context), 16u) << key; // the size of ICU's buffer
        // A full buffer can begin or end between the two units of a supplementary character. Valid
        // UTF-8 shows that no lone half was passed on.
        EXPECT_TRUE(foundation::isValidUTF8(*context)) << key;
    }
}

// An empty group under a lazy star before an anchor sends ICU's matcher round a loop it never
// leaves; the match gives up at a time limit with ICU's error instead of hanging.
TEST(RegexStrings, AMatchThatNeverEndsFailsAtTheTimeLimit) {
    const std::string pattern = "()*?$1\xEF\xBF\xBD";
    std::string subject = "a1 b <img src=x> c2";
    try {
        Error error;
        (void)rx::stringByReplacingOccurrencesOfRegex(subject, pattern, "x", 0, kRXWholeRange, &error);
        FAIL() << "the match ended by itself";
    } catch (const Exception& e) {
        EXPECT_EQ(e.name(), kRXICURegexException);
        // Either ICU's own time limit or a callback telling ICU to stop may end the match first,
        // so both error names are accepted.
        EXPECT_TRUE(e.reason().find("U_REGEX_TIME_OUT") != std::string::npos ||
                    e.reason().find("U_REGEX_STOPPED_BY_CALLER") != std::string::npos)
            << e.reason();
    }
    // Uses the same subject right after the aborted match, so state left behind by the failure
    // would show here.
    EXPECT_EQ(rx::stringByReplacingOccurrencesOfRegex(subject, "(\\w)(\\d)", "$2$1"), "1a b <img src=x> 2c")
        << "the cache still answers";
}

// The limit holds a whole operation, however many matches it runs: every form of it fails as an
// ICU failure once the operation's time is up, and the next operation starts afresh.
TEST(RegexStrings, AWholeOperationIsBoundedNotOnlyEachMatch) {
    // Each match finishes by itself, but its lookahead runs over all the remaining letters. Over
    // 200000 matches that comes to about 200000 × 200000 / 2, or 20 billion steps, so a limit on
    // single matches alone would not stop the operation.
    const std::string subject(200000, 'a');
    struct Case {
        const char* what;
        std::function<void()> run;
    } cases[] = {
        {"replace", [&] { (void)rx::stringByReplacingOccurrencesOfRegex(subject, "(a)(?=a*)", "$1b"); }},
        {"replace in place",
         [&] {
             // The in-place form needs a string it may change, so it gets a copy of the shared
             // const subject.
             std::string text = subject;
             (void)rx::replaceOccurrencesOfRegex(text, "(a)(?=a*)", "$1b", 0, kRXWholeRange, nullptr);
         }},
        {"split", [&] { (void)rx::componentsSeparatedByRegex(subject, "a(?=a*)"); }},
        {"captures", [&] { (void)rx::arrayOfCaptureComponentsMatchedByRegex(subject, "(a)(?=a*)"); }},
    };
    // No time at all: the first check stops each.
    const double before = rx_setOperationTimeLimit(0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            c.run();
            // ADD_FAILURE does not leave the test as FAIL would, so the remaining cases still run
            // and the time limit is restored after the loop.
            ADD_FAILURE() << "the operation ran to its end";
        } catch (const Exception& e) {
            EXPECT_EQ(e.name(), kRXICURegexException);
            EXPECT_NE(e.reason().find("U_REGEX_STOPPED_BY_CALLER"), std::string::npos) << e.reason();
        }
    }
    // The setter returned the previous limit. Without putting it back, the replacement below and
    // later operations would still run with no time allowed.
    rx_setOperationTimeLimit(before);
    EXPECT_EQ(rx::stringByReplacingOccurrencesOfRegex(std::string("aaa"), "(a)(?=a*)", "$1b"), "ababab");
    // The six bytes a fuzzer found: a template that would have run for seconds over four short
    // texts now fails (or finishes) in its limit.
    for (const char* text : {"", "a1 b <img src=x> c2", "\xF0\x9F\x98\x80x\xF0\x9F\x98\x80", "$1\\"}) {
        try {
            std::string inPlace = text;
            (void)rx::replaceOccurrencesOfRegex(inPlace, "()*?$", "", 0, kRXWholeRange, nullptr);
        } catch (const Exception& e) {
            EXPECT_EQ(e.name(), kRXICURegexException);
        }
    }
}

// Misuse raises, unlike a pattern that fails to compile. With s of 3 units, a range of 5 units
// from 2 would end at 7, and a location of 4 is already past the end; (a) has one group, so
// captures 2 and -1 are refused. A template naming group 2 is reported as an ICU error instead.
// The null cases fill in the request by hand, and the caller given there supplies the sign, class
// and selector shown in the reason.
TEST(RegexStrings, ExceptionTable) {
    std::string s = "abc";
    struct Case {
        const char* what;
        std::function<void()> call;
        const char* name;
        const char* reason;
    } cases[] = {
        {"range past the end", [&] { rx::rangeOfRegex(s, "a", 0, Range{2, 5}, 0, nullptr); },
         foundation::kRangeException, "*** -[NSString rangeOfRegex:options:inRange:capture:error:]: Range or index out of bounds."},
        {"location past the end", [&] { rx::componentsSeparatedByRegex(s, "a", 0, Range{4, kRXRangeToEnd}, nullptr); },
         foundation::kRangeException, "*** -[NSString componentsSeparatedByRegex:options:range:error:]: Range or index out of bounds."},
        {"not-found range", [&] { rx::isMatchedByRegex(s, "a", kRXNotFoundRange); },
         foundation::kRangeException, "*** -[NSString isMatchedByRegex:options:inRange:error:]: Range or index out of bounds."},
        {"capture above the groups", [&] { rx::rangeOfRegex(s, "(a)", 2); },
         foundation::kInvalidArgumentException, "*** -[NSString rangeOfRegex:options:inRange:capture:error:]: The capture argument is not valid."},
        {"negative capture", [&] { rx::componentsMatchedByRegex(s, "(a)", -1); },
         foundation::kInvalidArgumentException, "*** -[NSString componentsMatchedByRegex:options:range:capture:error:]: The capture argument is not valid."},
        {"template group missing", [&] { rx::stringByReplacingOccurrencesOfRegex(s, "(a)", "$2"); },
         kRXICURegexException, "*** -[NSString stringByReplacingOccurrencesOfRegex:withString:options:range:error:]: ICU regular expression error #8, U_INDEX_OUTOFBOUNDS_ERROR."},
        {"in-place template group missing", [&] { rx::replaceOccurrencesOfRegex(s, "(a)", "$2"); },
         kRXICURegexException, "*** -[NSMutableString replaceOccurrencesOfRegex:withString:options:range:error:]: ICU regular expression error #8, U_INDEX_OUTOFBOUNDS_ERROR."},
        {"nil pattern", [&] { RXOpRequest r; r.op = kRXRangeOp; r.matchString = &s; r.caller.selector = "x:"; rx_performRegexOp(r); },
         foundation::kInvalidArgumentException, "*** -[NSString x:]: The regular expression argument is NULL."},
        {"nil subject", [&] { std::string p = "a"; RXOpRequest r; r.op = kRXRangeOp; r.regex = &p; r.caller.selector = "x:"; rx_performRegexOp(r); },
         foundation::kInternalInconsistencyException, "*** -[NSString x:]: The match string argument is NULL."},
        {"nil template", [&] { std::string p = "a"; RXOpRequest r; r.op = kRXReplaceOp; r.regex = &p; r.matchString = &s; r.caller.selector = "x:"; rx_performRegexOp(r); },
         foundation::kInvalidArgumentException, "*** -[NSString x:]: The replacement string argument is NULL."},
        {"unknown operation", [&] { std::string p = "a"; RXOpRequest r; r.op = 7; r.regex = &p; r.matchString = &s; r.caller.selector = "x:"; rx_performRegexOp(r); },
         foundation::kInternalInconsistencyException, "*** -[NSString x:]: Unknown regexOp code."},
        {"nil pattern, class form", [&] { int n; rx_isRegexValid(RXCaller{'+', "NSString", "y:"}, nullptr, 0, &n, nullptr); },
         foundation::kInvalidArgumentException, "*** +[NSString y:]: The regular expression argument is NULL."},
    };
    // The reasons are compared whole, so the selector text each call reports is part of what must
    // stay the same.
    for (const auto& c : cases) {
        try {
            c.call();
            ADD_FAILURE() << c.what << ": no exception";
        } catch (const Exception& e) {
            EXPECT_EQ(e.name(), c.name) << c.what;
            EXPECT_EQ(e.reason(), c.reason) << c.what;
        }
    }
    // The in-place case worked on this very string, so its failure must have left the text as it
    // was.
    EXPECT_EQ(s, "abc");
    // The ICU exception carries the regex user information.
    try {
        rx::stringByReplacingOccurrencesOfRegex(s, "(a)", "$2");
    } catch (const Exception& e) {
        EXPECT_EQ(*e.userInfo()[kRXICURegexRegexErrorKey].string(), "(a)");
        EXPECT_EQ(e.userInfo()[kRXICURegexErrorCodeErrorKey].integerValue(), 8);
    }
    // The engine is still sound after every failure.
    EXPECT_EQ(rx::componentsMatchedByRegex(s, "[abc]").size(), 3u);
}

TEST(RegexStrings, CollidingPatternsEvictEachOtherAndStayCorrect) {
    std::string first = "b+", second;
    // Tries a{0}b+, a{1}b+ and so on until one falls into the same cache slot as b+. Which number
    // that is depends on the slot calculation.
    for (int i = 0; second.empty(); ++i) {
        std::string candidate = "a{" + std::to_string(i) + "}b+";
        if (rx_slotIndexForRegex(candidate) == rx_slotIndexForRegex(first)) second = candidate;
    }
    ASSERT_NE(first, second);
    rx::clearStringCache();
    const std::string subject = "abbb aabbbb";
    // Since the number in the second pattern is not known beforehand, its result is taken once
    // with no rival in the cache and used as the reference.
    const auto secondAlone = rx::componentsMatchedByRegex(subject, second);
    rx::clearStringCache();
    auto before = rx_cacheStatistics();
    // The calls alternate so that each pattern pushes the other out. The first round compiles b+,
    // the other pattern and b+ again; each of the five later rounds finds b+ in place and compiles
    // twice. That makes 13, above the 12 required below.
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(render(rx::componentsMatchedByRegex(subject, first)), "2[bbb|bbbb]");
        EXPECT_EQ(rx::componentsMatchedByRegex(subject, second), secondAlone);
        EXPECT_EQ(rx::stringByReplacingOccurrencesOfRegex(subject, first, "-"), "a- aa-");
    }
    auto after = rx_cacheStatistics();
    // Each switch recompiled: one pattern per slot.
    EXPECT_GE(after.compilations - before.compilations, 12u);
    EXPECT_LE(after.liveSlots, kRXCacheSlotCount);
}

TEST(RegexStrings, SubjectChangedInPlaceGivesNewResults) {
    std::string s = "cat hat mat";
    EXPECT_EQ(render(rx::componentsMatchedByRegex(s, "c\\w+")), "1[cat]");
    // Changes the text while its address and length stay the same, so a cache that compared only
    // those would return the old single match.
    s[4] = 'c';
    EXPECT_EQ(render(rx::componentsMatchedByRegex(s, "c\\w+")), "2[cat|cat]");
    // Starting at unit 1 leaves out the c of the first cat, so the match is the one written in at
    // 4.
    EXPECT_EQ(rx::rangeOfRegex(s, "c\\w+", Range{1, 10}), (Range{4, 3}));

    // A long subject changed in the middle, same length.
    std::string longer(5000, 'x');
    EXPECT_FALSE(rx::isMatchedByRegex(longer, "y"));
    // The change lies far from both ends, so a check that sampled only the start and end of the
    // subject would miss it.
    longer[2500] = 'y';
    EXPECT_EQ(rx::rangeOfRegex(longer, "y"), (Range{2500, 1}));
    // The caller's buffer going away never matters: the engine holds its own copy.
    {
        std::string temporary = "abc 123";
        EXPECT_EQ(rx::stringByMatching(temporary, "\\d+"), "123");
    }
    // Has the same seven-byte length as the string that just went away and may occupy the same
    // memory, yet must give its own digits.
    std::string reuse = "xyz 987";
    EXPECT_EQ(rx::stringByMatching(reuse, "\\d+"), "987");
    rx::flushCachedRegexData(reuse);
    // Flushing drops cached data only; the next call has to work out the answer again.
    EXPECT_EQ(rx::stringByMatching(reuse, "\\d+"), "987");
}

TEST(RegexStrings, SameSubjectIsConvertedOnce) {
    rx::clearStringCache();
    std::string s(3000, 'q');
    auto before = rx_cacheStatistics();
    // Ten calls with two patterns over one unchanged subject. They may convert it to UTF-16 only
    // once between them.
    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(rx::isMatchedByRegex(s, "q+"));
        EXPECT_FALSE(rx::isMatchedByRegex(s, "z"));
    }
    // Taking the difference keeps conversions made by earlier tests out of the count.
    EXPECT_EQ(rx_cacheStatistics().subjectConversions - before.subjectConversions, 1u);
}

TEST(RegexStrings, MemoryWarningClearsTheCacheWithoutWaiting) {
    rx::captureCountForRegex("warm(up)");
    ASSERT_GT(rx_cacheStatistics().liveSlots, 0u);
    // With the virtual clock, the retries fall due when the test advances the time, not while it
    // is still checking the state before them.
    foundation::Clock::useVirtual();
    {
        // Stands in for an operation in progress. An observer that waited for this lock would
        // never return, since this same thread holds it.
        std::unique_lock<std::mutex> busy(rx_cacheSpinLock());
        // Posted while an operation holds the lock: the observer returns at once, here and on
        // another thread.
        foundation::NotificationCenter::defaultCenter().post("UIApplicationDidReceiveMemoryWarningNotification");
        std::thread other([] {
            foundation::NotificationCenter::defaultCenter().post("UIApplicationDidReceiveMemoryWarningNotification");
        });
        // Joining before the lock is released proves that the observer on the other thread did not
        // wait either.
        other.join();
    }
    // The warnings have been delivered but could not clear anything, so the cache must still be
    // filled at this point.
    EXPECT_GT(rx_cacheStatistics().liveSlots, 0u);
    // Let the other thread's hop to the main loop arrive, then the 0.1 s retries fall due.
    foundation::RunLoop::main().runUntil([] { return false; }, 0.05);
    foundation::Clock::advance(0.1);
    // The clearing runs from the main loop, so the loop has to turn until the slots are empty; 5.0
    // is the longest it may take.
    EXPECT_TRUE(foundation::RunLoop::main().runUntil([] { return rx_cacheStatistics().liveSlots == 0; }, 5.0));
    foundation::Clock::useReal();

    rx::captureCountForRegex("again(x)");
    foundation::NotificationCenter::defaultCenter().post("UIApplicationDidReceiveMemoryWarningNotification");
    // With the lock free, the observer clears the cache during the post itself, so no turn of the
    // run loop is needed.
    EXPECT_EQ(rx_cacheStatistics().liveSlots, 0u);
}

TEST(RegexStrings, ThreadsAgreeWithOneThread) {
    std::vector<std::string> expected;
    // The reference results are made before any thread starts, so they come from undisturbed
    // calls.
    for (const auto& row : kRows) expected.push_back(run(row));
    const std::size_t n = std::size(kRows);
    std::vector<std::thread> threads;
    // One counter for each thread, all created beforehand. A thread touches only its own element,
    // so the counters need no lock.
    std::vector<int> mismatches(8, 0);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            // A fixed seed per thread repeats the same choice of rows on each run; only the
            // interleaving of the threads differs.
            std::mt19937 random(static_cast<unsigned>(t) + 1);
            for (int i = 0; i < 300; ++i) {
                std::size_t k = random() % n;
                if (run(kRows[k]) != expected[k]) ++mismatches[t];
                // Clears at i = 0, 97, 194 and 291, so each thread empties the shared cache four
                // times while others may be in the middle of their calls.
                if (i % 97 == 0) rx::clearStringCache();
            }
        });
    }
    // All threads must have ended before the counters are read.
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < 8; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}
