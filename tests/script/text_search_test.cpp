// The engine's string searches: the byte searches beneath them agree with a plain scan everywhere
// and hand control back between stretches; in the engine, indexOf, lastIndexOf, includes, split and
// replace give what the engine gave when it scanned byte by byte (empty needles, positions out of
// range, characters of two to four bytes, surrogates, strings a host pushed as they came); and a loop
// over calls that each work through megabytes is stopped on the clock.
#include "platform/script/ScriptHeap.h"
#include "platform/script/TextSearch.h"
#include "tests/support/ThreadClock.h"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

using quillan::script::ScriptHeap;
namespace text_search = quillan::script::text_search;

namespace {

const unsigned char* bytes(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Where a plain scan finds the needle first and last in the text (-1 for nowhere).
std::pair<long, long> scan(const std::string& text, const std::string& needle) {
    long first = -1, last = -1;
    for (std::size_t at = 0; at + needle.size() <= text.size(); ++at)
        if (text.compare(at, needle.size(), needle) == 0) {
            if (first < 0) first = static_cast<long>(at);
            last = static_cast<long>(at);
        }
    return {first, last};
}

std::pair<long, long> search(const std::string& text, const std::string& needle, int* stretches = nullptr) {
    auto between = [&] {
        if (stretches) ++*stretches;
    };
    const unsigned char* first = text_search::findFirst(bytes(text), text.size(), bytes(needle), needle.size(), between);
    const unsigned char* last = text_search::findLast(bytes(text), text.size(), bytes(needle), needle.size(), between);
    return {first ? first - bytes(text) : -1, last ? last - bytes(text) : -1};
}

// Runs `code` in the heap against a clock of `seconds`; its value as a string, or the error text.
std::string evaluate(ScriptHeap& heap, const std::string& code, double seconds = 30) {
    heap.startClock(seconds);
    duk_context* ctx = heap.context();
    const bool ok = duk_peval_lstring(ctx, code.data(), code.size()) == DUK_EXEC_SUCCESS;
    std::string result = ok ? duk_safe_to_string(ctx, -1) : std::string("error: ") + duk_safe_to_string(ctx, -1);
    duk_pop(ctx);
    heap.stopClock();
    return result;
}

void defineHostString(ScriptHeap& heap, const char* name, const std::string& value) {
    duk_push_lstring(heap.context(), value.data(), value.size());
    duk_put_global_string(heap.context(), name);
}

} // namespace

TEST(TextSearch, FindsWhatAPlainScanFindsWhateverTheBytes) {
    std::mt19937 random(97);
    // Small alphabets make needles that nearly match everywhere and periodic ones, the hard cases.
    for (int alphabet = 1; alphabet <= 4; ++alphabet) {
        for (int round = 0; round < 40000; ++round) {
            std::string text(random() % 48, 'a'), needle(1 + random() % 12, 'a');
            for (char& c : text) c = static_cast<char>('a' + random() % alphabet);
            for (char& c : needle) c = static_cast<char>('a' + random() % alphabet);
            if (random() % 3 == 0 && text.size() >= needle.size())
                text.replace(random() % (text.size() - needle.size() + 1), needle.size(), needle);
            ASSERT_EQ(search(text, needle), scan(text, needle)) << "text " << text << ", needle " << needle;
        }
    }
    // An empty needle occurs at the start, and last at the end.
    EXPECT_EQ(search("abc", ""), std::make_pair(0L, 3L));
}

TEST(TextSearch, StretchesMeetWithoutLosingAMatchAndEachCanEndTheSearch) {
    const std::size_t stretch = text_search::kStretch;
    struct Case {
        const char* what;
        std::size_t length;
        std::string needle;
        // Where the needle is written into a text of 'a', in order: each needle holds a byte other
        // than 'a', so it occurs there and nowhere else.
        std::vector<std::size_t> at;
    } cases[] = {
        {"one byte at the last start of the first stretch", 3 * stretch, "b", {stretch - 1}},
        {"one byte at the first start of the second stretch", 3 * stretch, "b", {stretch}},
        {"a needle across the seam of two stretches", 3 * stretch, "bcdefg", {stretch - 3}},
        {"a needle that ends the text", 3 * stretch + 5, "bcd", {3 * stretch + 2}},
        {"matches in the first and the last stretch", 3 * stretch, "ab", {10, 3 * stretch - 2}},
        {"a periodic needle across a seam", 3 * stretch, std::string(300, 'b') + "c", {2 * stretch - 150}},
        {"a needle longer than a stretch", 3 * stretch, "b" + std::string(stretch + 7, 'a') + "c", {stretch / 2}},
        {"nowhere, in a text that nearly matches everywhere", 3 * stretch, std::string(1000, 'a') + "b", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string text(c.length, 'a');
        for (std::size_t at : c.at) text.replace(at, c.needle.size(), c.needle);
        int stretches = 0;
        const std::pair<long, long> expected =
            c.at.empty() ? std::make_pair(-1L, -1L)
                         : std::make_pair(static_cast<long>(c.at.front()), static_cast<long>(c.at.back()));
        EXPECT_EQ(search(text, c.needle, &stretches), expected);
        // A search that finds nothing hands back control between every two of its three stretches,
        // forwards and backwards.
        if (c.at.empty()) {
            EXPECT_EQ(stretches, 4);
        }
    }
    // What is handed control may end the search.
    const std::string text(4 * stretch, 'a');
    EXPECT_THROW(text_search::findFirst(bytes(text), text.size(), bytes("b"), 1, [] { throw std::runtime_error("stop"); }),
                 std::runtime_error);
    EXPECT_THROW(text_search::findLast(bytes(text), text.size(), bytes("b"), 1, [] { throw std::runtime_error("stop"); }),
                 std::runtime_error);
}

// What the engine gave for each call when it scanned byte by byte.
TEST(TextSearch, TheEnginesStringFunctionsGiveWhatTheyGave) {
    ScriptHeap heap(64u << 20);
    ASSERT_TRUE(heap.context());
    // Strings a host pushes as they came: a character outside the basic plane in four bytes (one
    // character to the engine), and a stray continuation byte.
    defineHostString(heap, "hostAstral", "a\xF0\x9F\x98\x80" "b\xF0\x9F\x98\x80" "c");
    defineHostString(heap, "hostStray", "a\x80" "b");
    const struct {
        const char* code;
        const char* result;
    } cases[] = {
        {"'abcabc'.indexOf('')", "0"},
        {"'abcabc'.indexOf('', 4)", "4"},
        {"'abcabc'.indexOf('', 99)", "6"},
        {"'abcabc'.lastIndexOf('')", "6"},
        {"'abcabc'.lastIndexOf('', 2)", "2"},
        {"'abcabc'.lastIndexOf('', -5)", "0"},
        {"'abcabc'.indexOf('c', -3)", "2"},
        {"'abcabc'.indexOf('bc', 2)", "4"},
        {"'abcabc'.lastIndexOf('bc', 3)", "1"},
        {"'abcabc'.lastIndexOf('bc', 4)", "4"},
        {"'abcabc'.lastIndexOf('bc', NaN)", "4"},
        {"'abcabc'.lastIndexOf('abc', Infinity)", "3"},
        {"'abcabc'.indexOf('abc', Infinity)", "-1"},
        {"'abc'.indexOf('abcd')", "-1"},
        {"'abc'.lastIndexOf('abcd')", "-1"},
        {"'abcabc'.includes('ca', 3)", "false"},
        {"'abcabc'.includes('ca', 2)", "true"},
        {"'abcabc'.includes('')", "true"},
        {"'héllo wörld héllo'.indexOf('llo', 3)", "14"},
        {"'héllo wörld héllo'.lastIndexOf('é')", "13"},
        {"'héllo wörld héllo'.lastIndexOf('é', 11)", "1"},
        {"'日本語日本'.lastIndexOf('本')", "4"},
        {"'日本語日本'.indexOf('語日')", "2"},
        {"'日本語日本'.includes('本日')", "false"},
        {"'a\\uD83D\\uDE00b\\uD83D\\uDE00'.indexOf('\\uDE00')", "2"},
        {"'a\\uD83D\\uDE00b\\uD83D\\uDE00'.lastIndexOf('\\uD83D')", "4"},
        {"'a\\uD83D\\uDE00b\\uD83D\\uDE00'.indexOf('\\uD83D\\uDE00', 2)", "4"},
        {"'a\\uD83D\\uDE00b\\uD83D\\uDE00'.lastIndexOf('b\\uD83D')", "3"},
        {"'x\\uD800y\\uD800'.lastIndexOf('\\uD800y')", "1"},
        {"[hostAstral.length, hostAstral.indexOf('b'), hostAstral.lastIndexOf('c'),"
         " hostAstral.indexOf('\\uD83D\\uDE00'), hostAstral.lastIndexOf('b', 2)].join()",
         "5,2,4,-1,2"},
        {"[hostStray.length, hostStray.indexOf('b'), hostStray.lastIndexOf('a'), hostStray.includes('ab')].join()",
         "2,1,0,false"},
        {"JSON.stringify('a,b,,c'.split(','))", "[\"a\",\"b\",\"\",\"c\"]"},
        {"JSON.stringify('abc'.split(''))", "[\"a\",\"b\",\"c\"]"},
        {"JSON.stringify('a,b,c'.split(',', 2))", "[\"a\",\"b\"]"},
        {"JSON.stringify(''.split(','))", "[\"\"]"},
        {"JSON.stringify(''.split(''))", "[]"},
        {"JSON.stringify('aaa'.split('aa'))", "[\"\",\"a\"]"},
        {"JSON.stringify('é中é'.split('中'))", "[\"é\",\"é\"]"},
        {"'a\\uD83D\\uDE00b'.split('\\uDE00').map(function (s) { return s.length; }).join()", "2,1"},
        {"hostAstral.split('b').map(function (s) { return s.length; }).join()", "2,2"},
        {"'abcabc'.replace('bc', '[$&|$`|$\\'|$$|$1]')", "a[bc|a|abc|$|$1]abc"},
        {"'abc'.replace('', '-')", "-abc"},
        {"'abc'.replace('abcd', '-')", "abc"},
        {"'é中é中'.replace('中', function (m, o, s) { return '<' + m + o + '>'; })", "é<中1>é中"},
        {"hostAstral.replace('c', function (m, o) { return '<' + o + '>'; }).length", "7"},
        // Over more than one stretch, with characters of two bytes before the match.
        {"var big = 'é'.repeat(700000) + 'x' + 'a'.repeat(1500000) + 'xy';"
         "[big.indexOf('x'), big.indexOf('x', 700001), big.lastIndexOf('x'), big.lastIndexOf('x', 2200000),"
         " big.lastIndexOf('x', 700000), big.split('x').length,"
         " big.replace('xy', function (m, o) { return o; }).length, big.includes('ax', 1000000)].join()",
         "700000,2200001,2200001,700000,700000,3,2200008,true"},
    };
    for (const auto& c : cases) EXPECT_EQ(evaluate(heap, c.code), c.result) << c.code;
}

// Loops over calls or operators that each work through megabytes in C (a search, a comparison, a
// copy, a scan) take a handful of instructions per round: each is stopped within its clock and a
// second, where minutes passed between two looks at the clock.
TEST(TextSearch, LoopsOverCallsThatEachWorkThroughMegabytesStopOnTheClock) {
    ScriptHeap heap(64u << 20);
    ASSERT_TRUE(heap.context());
    ASSERT_EQ(evaluate(heap,
                       "var hay = 'a'.repeat(2000000), needle = 'a'.repeat(1000000) + 'b';"
                       "var big = 'a'.repeat(8 << 20), bigB = big + 'b', bigC = big + 'c';"
                       "var wide = '\\u00e9'.repeat(4 << 20), blank = ' '.repeat(8 << 20); 'ready'"),
              "ready");
    const char* loops[] = {
        "for (;;) hay.indexOf(needle)",
        "for (;;) hay.lastIndexOf('b' + needle.slice(1))",
        "for (;;) big.includes('aaaaaaab')",
        "for (;;) hay.split(needle)",
        "for (;;) hay.replace(needle, 'x')",
        "for (;;) big.slice(1)",
        "for (;;) bigB < bigC",
        "for (;;) bigB.localeCompare(bigC)",
        "for (;;) bigB.startsWith(big)",
        "for (;;) +blank",
        "for (;;) blank.trim()",
        "for (var i = 0; ; i = (i + 1999993) % wide.length) wide.charCodeAt(i)",
        "for (;;) big.toUpperCase()",
    };
    for (const char* loop : loops) {
        // The processor time it took: a busy machine may keep the thread waiting past any wall bound.
        const double start = quillan::test::threadSeconds();
        EXPECT_EQ(evaluate(heap, loop, 0.2), "error: RangeError: execution timeout") << loop;
        EXPECT_LT(quillan::test::threadSeconds() - start, 1.2) << loop;
    }
}
