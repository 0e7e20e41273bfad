// The boxed script heap proxy scripts and web pages run in: the clock holds inside the engine's
// own loops (a regular expression's matcher, built-in functions walking a claimed length), code
// cannot catch its way past it, another thread can stop it, and allocations stop at the cap.
#include "platform/script/ScriptHeap.h"
#include "tests/support/ThreadClock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

using quillan::script::ScriptHeap;

namespace {

// Runs `code` in the heap against a clock of `seconds`; the error text, or "" when it succeeded.
std::string run(ScriptHeap& heap, const std::string& code, double seconds) {
    heap.startClock(seconds);
    duk_context* ctx = heap.context();
    const bool ok = duk_peval_lstring(ctx, code.data(), code.size()) == DUK_EXEC_SUCCESS;
    std::string error = ok ? "" : duk_safe_to_string(ctx, -1);
    duk_pop(ctx);
    heap.stopClock();
    return error;
}

// A character class of 8,000 code points and a text it backtracks over: hours of matching in the
// engine's own step limit. Made with the clock stopped.
void prepareHostileRegExp(ScriptHeap& heap) {
    ASSERT_EQ(run(heap,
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
        EXPECT_EQ(run(heap, c.code, 0.2), "RangeError: execution timeout") << c.code;
        EXPECT_LT(quillan::test::threadSeconds() - start, 1.2) << c.code;
        // Out of an entry nothing is out of time: the heap serves the next one.
        EXPECT_FALSE(heap.outOfTime());
        EXPECT_EQ(run(heap, "re.test('aab') && 1 + 1 === 2 ? '' : (function () { throw 'wrong'; })()", 5), "");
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
    EXPECT_EQ(run(heap, "re.test(text)", 600), "RangeError: execution timeout");
    stopper.join();
    EXPECT_TRUE(heap.stopped());
    EXPECT_EQ(run(heap, "for (;;) {}", 600), "RangeError: execution timeout");
}

TEST(ScriptHeap, AllocationsStopAtTheCap) {
    ScriptHeap heap(4u << 20);
    EXPECT_NE(run(heap, "var s = 'x'; for (var i = 0; i < 30; i++) s += s;", 30), "");
    EXPECT_TRUE(heap.memoryRefused());
    EXPECT_LE(heap.memoryUsed(), heap.memoryLimit());
    heap.clearMemoryRefused();
    // Memory held outside the engine counts against the same cap.
    EXPECT_FALSE(heap.reserve(8u << 20));
    EXPECT_TRUE(heap.memoryRefused());
    EXPECT_TRUE(heap.reserve(1024));
    heap.release(1024);
    // The engine's own object, through which code could set finalizers, is not there.
    EXPECT_EQ(run(heap, "if (typeof Duktape !== 'undefined') throw 'visible';", 5), "");
}

// Code that runs into the cap: a loop that catches every refusal and asks again, and one call whose
// many small allocations run out; each refusal used to cost ten rounds of collection over the whole
// heap, the emergency ones compacting every object with an error thrown for each. Each ends on the
// clock, in processor time a busy machine does not inflate.
TEST(ScriptHeap, CodeThatKeepsRunningIntoTheCapEndsOnTheClock) {
    const char* cases[] = {
        "var keep = []; for (;;) { try { keep.push({ a: 1, b: [1, 2] }); } catch (e) {} }",
        "JSON.parse('[' + '[1,2,3,{\"a\":[4,5]}],'.repeat(300000) + '0]')",
    };
    for (const char* code : cases) {
        ScriptHeap heap(64u << 20);
        ASSERT_TRUE(heap.context());
        const double start = quillan::test::threadSeconds();
        EXPECT_NE(run(heap, code, 0.5), "") << code;
        EXPECT_TRUE(heap.memoryRefused()) << code;
        EXPECT_LT(quillan::test::threadSeconds() - start, 1.5) << code;
    }
}
