// The boxed script heap proxy scripts and web pages run in: the clock holds inside the engine's
// own loops (a regular expression's matcher, built-in functions walking a claimed length), code
// cannot catch its way past it, another thread can stop it, and allocations stop at the cap.
#include "platform/script/ScriptHeap.h"
#include "tests/script/heap_run.h"
#include "tests/support/HostileScripts.h"
#include "tests/support/ThreadClock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

using quillan::script::ScriptHeap;
using quillan::test::runInHeap;

namespace {

// A character class of 8,000 code points and a text it backtracks over: hours of matching in the
// engine's own step limit. Made with the clock stopped.
void prepareHostileRegExp(ScriptHeap& heap) {
    ASSERT_EQ(runInHeap(heap,
                  "var a = []; for (var i = 0; i < 8000; i++) a.push(String.fromCharCode(0x4e00 + 2 * i));"
                  "var re = new RegExp('[' + a.join('') + 'a]*b'); var text = new Array(20001).join('a');",
                  600),
              "");
}

} // namespace

TEST(ScriptHeap, TheClockHoldsInsideTheEnginesOwnLoops) {
    ScriptHeap heap(64u << 20);
    ASSERT_TRUE(heap.context());
    prepareHostileRegExp(heap);
    const struct {
        const char* code;
    } cases[] = {
        {"re.test(text)"},
        {"text.replace(re, 'x')"},
        {"for (;;) { try { re.exec(text); } catch (e) {} }"},
        {"Array.prototype.indexOf.call({ length: 2147483647 }, 1)"},
        {"Array.prototype.lastIndexOf.call({ length: 2147483647 }, 1)"},
        {"Array.prototype.join.call({ length: 2147483647 }, '')"},
        {"for (;;) { try { for (;;) {} } catch (e) {} }"},
        // Case-folding a class of thousands of ranges over the whole plane, in the compiler.
        {"new RegExp('[' + '\\u0000-\\uffff'.repeat(4000) + ']', 'i')"},
    };
    for (const auto& c : cases) {
        const double start = quillan::test::threadSeconds();
        EXPECT_EQ(runInHeap(heap, c.code, 0.2), "RangeError: execution timeout") << c.code;
        EXPECT_LT(quillan::test::threadSeconds() - start, 1.2) << c.code;
        // Out of an entry nothing is out of time: the heap serves the next one.
        EXPECT_FALSE(heap.outOfTime());
        EXPECT_EQ(runInHeap(heap, "re.test('aab') && 1 + 1 === 2 ? '' : (function () { throw 'wrong'; })()", 5), "");
    }
}

TEST(ScriptHeap, AnotherThreadStopsWhatRunsAndEveryLaterEntry) {
    ScriptHeap heap(64u << 20);
    prepareHostileRegExp(heap);
    auto flag = std::make_shared<std::atomic<bool>>(false);
    heap.watchStopFlag(flag);
    std::thread stopper([flag] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        flag->store(true);
    });
    EXPECT_EQ(runInHeap(heap, "re.test(text)", 600), "RangeError: execution timeout");
    stopper.join();
    EXPECT_TRUE(heap.stopped());
    EXPECT_EQ(runInHeap(heap, "for (;;) {}", 600), "RangeError: execution timeout");
}

TEST(ScriptHeap, AllocationsStopAtTheCap) {
    ScriptHeap heap(4u << 20);
    EXPECT_NE(runInHeap(heap, "var s = 'x'; for (var i = 0; i < 30; i++) s += s;", 30), "");
    EXPECT_TRUE(heap.memoryRefused());
    EXPECT_LE(heap.memoryUsed(), heap.memoryLimit());
    heap.clearMemoryRefused();
    // Memory held outside the engine counts against the same cap.
    EXPECT_FALSE(heap.reserve(8u << 20));
    EXPECT_TRUE(heap.memoryRefused());
    EXPECT_TRUE(heap.reserve(1024));
    heap.release(1024);
    // The engine's own object, through which code could set finalizers, is not there.
    EXPECT_EQ(runInHeap(heap, "if (typeof Duktape !== 'undefined') throw 'visible';", 5), "");
}

// Code that runs into the cap: a loop that catches every refusal and asks again, and one call whose
// many small allocations run out; each refusal used to cost ten rounds of collection over the whole
// heap, the emergency ones compacting every object with an error thrown for each. The heap is first
// filled close to the cap with small objects, with the clock stopped, so that the code meets the cap
// at once however slowly the build runs; each then ends on the clock, within a second of it (more for a
// slower build), in processor time a busy machine does not inflate.
TEST(ScriptHeap, CodeThatKeepsRunningIntoTheCapEndsOnTheClock) {
    const struct {
        const char* setUp;
        const char* code;
        bool endsOnTheClock; // else it may end by itself, at the refusal
    } cases[] = {
        {"", "for (;;) { try { keep.push({ a: 1, b: [1, 2] }); } catch (e) {} }", true},
        {"var json = '[' + '[1,2,3,{\"a\":[4,5]}],'.repeat(300000) + '0]';", "JSON.parse(json)", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        ScriptHeap heap(64u << 20);
        ASSERT_TRUE(heap.context());
        ASSERT_EQ(runInHeap(heap, c.setUp, 600), "");
        ASSERT_EQ(runInHeap(heap, "var keep = []; try { for (;;) keep.push({ a: 1, b: [1, 2] }); } catch (e) {} keep.length -= 1000;", 600), "");
        ASSERT_TRUE(heap.memoryRefused());
        heap.clearMemoryRefused();
        const double clock = 0.5;
        const double start = quillan::test::threadSeconds();
        const std::string error = runInHeap(heap, c.code, clock);
        const double spent = quillan::test::threadSeconds() - start;
        EXPECT_TRUE(heap.memoryRefused());
        if (c.endsOnTheClock) {
            EXPECT_EQ(error, "RangeError: execution timeout");
        } else {
            EXPECT_NE(error, "");
        }
        EXPECT_LT(spent, clock + 1.0 * quillan::test::kSlowBuildFactor) << error;
    }
}

// Work the engine does in its own code, between two of its looks at the clock, that a few lines of
// script can make take seconds: a call over megabytes or a deep chain (uncharged, or a loop of
// natives calling natives with no bytecode between them), the regular-expression compiler and
// matcher, the compiler's labels, name lookups through nested scopes, garbage collection over a list
// linked from older objects to newer, and freeing a long chain. Built-ins that loop in C over work
// they charge or chains they walk, with little or no bytecode between their steps, are stopped where
// the work is done: the result of an exec whose groups each intern megabytes, conversions of tens of
// thousands of arguments of a mebibyte each, writes that each walk ten thousand prototypes, and a
// matcher saving a million capture slots at each try. Each is set up with the clock stopped, then run
// against a clock of a fifth of a second: it ends within a second of it, in processor time.
TEST(ScriptHeap, TheClockHoldsWhereverTheEngineWorksInItsOwnCode) {
    enum class End { Clock, ClockOrCap, ByItself };
    struct Case {
        std::string what, setUp, code;
        End end;
    };
    std::vector<Case> cases = {
        {"a collection over a list linked forwards, for one refusal",
         "var head = {}, cur = head; for (var i = 0; i < 200000; i++) { var n = {}; cur.next = n; cur = n; } cur = null;",
         "try { new ArrayBuffer(1e8); } catch (e) {}", End::ByItself},
        {"collections over a list linked forwards", "var head = {}, cur = head; for (var i = 0; i < 200000; i++) "
                                                    "{ var n = {}; cur.next = n; cur = n; } cur = null;",
         "for (;;) { var t = {}; }", End::Clock},
        {"forEach calling a native over megabytes",
         "var a = new Buffer(12 << 20), b = new Buffer(12 << 20), arr = []; for (var i = 0; i < 4000; i++) arr.push(b);",
         "arr.forEach(a.equals, a)", End::Clock},
        {"forEach calling a native that calls a native",
         "var s = 'A'.repeat(1 << 20), arr = []; for (var i = 0; i < 4000; i++) arr.push(s);",
         "arr.forEach(Function.prototype.call, String.prototype.toLowerCase)", End::Clock},
        {"sort of strings of megabytes",
         "var x = 'x'.repeat(12 << 20), s1 = x + 'a', s2 = x + 'b'; x = null; var arr = [];"
         "for (var i = 0; i < 10000; i++) arr.push(i & 1 ? s1 : s2);",
         "arr.sort()", End::Clock},
        {"a typed array set element by element", "var s = new Uint8Array(4 << 20), d = new Float32Array(4 << 20);",
         "for (;;) { d.set(s); d.set(s); d.set(s); d.set(s); }", End::Clock},
        {"a buffer filled with a pattern", "var a = new Buffer(14 << 20);",
         "for (;;) { a.fill('ab'); a.fill('ab'); a.fill('ab'); a.fill('ab'); }", End::Clock},
        {"a date parsed from megabytes", "var a = ' '.repeat(8 << 20) + '2000';",
         "for (;;) { Date.parse(a); Date.parse(a); Date.parse(a); Date.parse(a); }", End::Clock},
        {"a bound function of 700,000 arguments",
         "var arr = [null]; for (var i = 0; i < 700000; i++) arr.push(i); var b = Function.prototype.bind.apply(Math.max, arr);"
         "arr = null;",
         "for (;;) { b(); b(); b(); b(); b(); b(); b(); b(); }", End::Clock},
        {"case conversion of two million characters without case", "var s = '\\u4e2d'.repeat(2 << 20);",
         "s.toUpperCase()", End::Clock},
        {"a pattern of 200,000 alternatives", "var p = 'a|'.repeat(200000);", "new RegExp(p)", End::Clock},
        {"a pattern of quantifiers nested three deep", "", "new RegExp('(?:(?:(?:a|b){0,4}){0,1000}){0,1000}')", End::Clock},
        {"back references of a megabyte each",
         "var p = '(a)'; for (var i = 2; i <= 20; i++) p += '(\\\\' + (i - 1) + '\\\\' + (i - 1) + ')';"
         "var re = new RegExp(p + '\\\\20'.repeat(14) + 'b', 'i'); var s = 'a'.repeat((1 << 20) * 16 + 100000);",
         "re.test(s)", End::Clock},
        {"a chain of 300,000 prototypes dropped at once",
         "var deep = {}; for (var i = 0; i < 300000; i++) deep = Object.create(deep);", "deep = null; for (;;) {}", End::Clock},
        {"200,000 labels", "var a = []; for (var i = 0; i < 200000; i++) a.push('l' + i + ':'); var src = a.join('') + ';';",
         "new Function(src)", End::Clock},
        {"a name looked up through 100 scopes over a chain of 10,000 prototypes",
         "var o = {}; for (var i = 0; i < 9999; i++) o = Object.create(o); var zz = 1;"
         "eval('with (o)'.repeat(100) + '{ g = function () { for (;;) { zz; zz; zz; zz; zz; zz; zz; zz; } }; }');",
         "g()", End::Clock},
    };
    const std::string nested = "var re = new RegExp('('.repeat(4900) + 'a*' + ')'.repeat(4900)), s = 'a'.repeat(16 << 20);";
    const std::string digits = "var d = '1234567890'.repeat(104858).slice(0, 1 << 20), many = [];"
                               "for (var i = 0; i < 30000; i++) many.push(d);";
    const std::string deep = "var o = {}; for (var i = 0; i < 9990; i++) o = Object.create(o); var big = [];"
                             "for (var i = 0; i < 100000; i++) big.push(i);";
    cases.insert(cases.end(),
                 {
                     {"split by 4,900 nested groups", nested, "s.split(re).length", End::ClockOrCap},
                     {"replace by 4,900 nested groups with a function", nested,
                      "s.replace(re, function () { return ''; })", End::ClockOrCap},
                     {"String.fromCharCode.apply over 30,000 copies of 1 MiB of digits", digits,
                      "String.fromCharCode.apply(null, many)", End::ClockOrCap},
                     {"unshift.apply over a chain of 9,990 prototypes", deep, "Array.prototype.unshift.apply(o, big)",
                      End::ClockOrCap},
                     {"splice.apply over a chain of 9,990 prototypes", deep,
                      "Array.prototype.splice.apply(o, [0, 0].concat(big))", End::ClockOrCap},
                     {"a quantified group of 1,000,000 capture groups",
                      "var re = new RegExp('(?:b' + '()'.repeat(1000000) + ')*c'), s = 'a'.repeat(100000);", "re.test(s)",
                      End::ClockOrCap},
                 });
    for (const auto& script : quillan::test::clockedEngineScripts())
        cases.push_back({script.what, script.setUp, script.call, End::ClockOrCap});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptHeap heap(64u << 20);
        ASSERT_TRUE(heap.context());
        ASSERT_EQ(runInHeap(heap, c.setUp, 600), "");
        const double start = quillan::test::threadSeconds();
        const std::string error = runInHeap(heap, c.code, 0.2);
        const double spent = quillan::test::threadSeconds() - start;
        EXPECT_LT(spent, 1.2) << "ended with \"" << error << "\"";
        // The clock stopped it (the compiler says where it was), or the cap.
        if (c.end == End::Clock) {
            EXPECT_EQ(error.rfind("RangeError: execution timeout", 0), 0u) << error;
        } else if (c.end == End::ClockOrCap) {
            EXPECT_TRUE(error == "RangeError: execution timeout" || heap.memoryRefused()) << error;
        }
    }
}

// Work the engine does in C within one call or one step of its own, which its looks at the clock by
// calls and by steps do not see: a built-in reading, writing or checking element after element of an
// object over a chain of 9,990 prototypes walks the whole chain for each (looks by its calls come every
// 16,384 of them, half a second apart), and a matcher saves and restores capture slots at each try of a
// lookahead or a quantified group. Each step up a chain and each slot copied counts as work, so the
// engine asks the clock as it goes: at least once for every 16,384 of them. Counted rather than timed,
// as no machine's load blurs a count.
TEST(ScriptHeap, TheEngineAsksTheClockAsItWalksChainsAndCopiesCaptureSlots) {
    const std::string chain = "var o = { length: 2000 }; for (var i = 0; i < 9990; i++) o = Object.create(o);"
                              "var items = []; for (var i = 0; i < 2000; i++) items.push(i);";
    const std::string text = "var s = 'a'.repeat(100000);";
    const struct {
        const char* what;
        std::string setUp, code;
        double work; // steps up a chain, or capture slots copied
    } cases[] = {
        {"indexOf reading 2,000 elements through the chain", chain, "Array.prototype.indexOf.call(o, 1)",
         2000 * 9991.0},
        {"push writing 2,000 elements through the chain", chain, "Array.prototype.push.apply(o, items)", 2000 * 9991.0},
        {"every checking 2,000 elements through the chain", chain,
         "Array.prototype.every.call(o, function () { return true; })", 2000 * 9991.0},
        // 100 groups and the whole match: 202 slots saved and restored at each of 100,000 tries.
        {"a lookahead among 100 groups", text + "var re = new RegExp('(?=b)' + '()'.repeat(100));", "re.test(s)",
         100000 * 404.0},
        // The group's 200 slots, saved and restored at each try.
        {"a quantified group of 100 groups", text + "var re = new RegExp('(?:b' + '()'.repeat(100) + ')*c');",
         "re.test(s)", 100000 * 400.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptHeap heap(64u << 20);
        ASSERT_TRUE(heap.context());
        ASSERT_EQ(runInHeap(heap, c.setUp, 600), "");
        const std::uint64_t before = heap.timeChecks();
        ASSERT_EQ(runInHeap(heap, c.code, 600), "");
        const auto checks = static_cast<double>(heap.timeChecks() - before);
        EXPECT_GE(checks, c.work / 16384);
    }
}
