// Every function of the engine's built-in objects and their prototypes, found by walking everything
// reachable from the global object (not listed by hand), called with what a hostile page would hand
// it: tens of thousands of copies of one huge string as its arguments, a receiver over a chain of
// thousands of prototypes, lengths and counts at the edge of what the language allows, and patterns of
// thousands of nested groups or hundreds of thousands of numbered ones. Each call, and each construction
// of a constructor, ends within its clock and a second: a loop in the engine's own code that reaches
// no look at the clock is found here, whether or not anyone has named it.
#include "platform/script/ScriptHeap.h"
#include "tests/script/heap_run.h"
#include "tests/support/ThreadClock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

using quillan::script::ScriptHeap;
using quillan::test::runInHeap;

namespace {

// The walk: every function reachable from the global object through own properties (their values,
// getters and setters, under names and symbols) and prototypes, each once, in an order every fresh heap
// repeats. `sweepFound` holds them with the path they were found at.
const char* kSweepWalk = R"(
var sweepFound = (function () {
  var global = (function () { return this; })(), seen = [], found = [];
  // Breadth first, and prototypes only once no property leads further, so that each function is named
  // by its shortest path of properties (Function.prototype.apply, not through Object's prototype).
  var byProperty = [], byPrototype = [];
  function see(value, name, queue) {
    if (value === null || (typeof value !== 'object' && typeof value !== 'function')) return;
    if (seen.indexOf(value) < 0) queue.push({ value: value, name: name });
  }
  function visit(value, name) {
    if (typeof value === 'function') found.push({ name: name, fn: value });
    var keys = Object.getOwnPropertyNames(value);
    if (Object.getOwnPropertySymbols) keys = keys.concat(Object.getOwnPropertySymbols(value));
    for (var i = 0; i < keys.length; i++) {
      var key = keys[i];
      if (value === global && typeof key === 'string' && key.indexOf('sweep') === 0) continue;
      var path = (value === global ? '' : name + '.') + String(key);
      var d = Object.getOwnPropertyDescriptor(value, key);
      if ('value' in d) see(d.value, path, byProperty);
      if (d.get) see(d.get, 'get ' + path, byProperty);
      if (d.set) see(d.set, 'set ' + path, byProperty);
    }
    see(Object.getPrototypeOf(value), 'Object.getPrototypeOf(' + name + ')', byPrototype);
  }
  see(global, 'the global object', byProperty);
  while (byProperty.length || byPrototype.length) {
    var next = byProperty.length ? byProperty.shift() : byPrototype.shift();
    if (seen.indexOf(next.value) >= 0) continue;
    seen.push(next.value);
    visit(next.value, next.name);
  }
  return found;
})();
)";
// What the functions are given, made once in each function's heap with the clock stopped: every
// shape has names of its own, so that a call that changes what it was given (a receiver it writes to)
// changes nothing another shape hands over.
const char* kSweepShapesSetUp =
    "var digits = '1234567890'.repeat(104858).slice(0, 1 << 20), manyDigits = [];"
    "for (var i = 0; i < 30000; i++) manyDigits.push(digits);"
    "var deep = {}; for (var i = 0; i < 9990; i++) deep = Object.create(deep);"
    "var numbers = []; for (var i = 0; i < 30000; i++) numbers.push(i);"
    "var deepLong = { length: 4294967295 }; for (var i = 0; i < 9990; i++) deepLong = Object.create(deepLong);"
    "var huge = { length: 9007199254740991 };"
    "var nested = new RegExp('('.repeat(4900) + 'a*' + ')'.repeat(4900)), nestedText = 'a'.repeat(4 << 20);"
    "var look = new RegExp('(?=b)' + '()'.repeat(250000)), lookText = 'a'.repeat(100000);";

struct SweepShape {
    const char* what;
    const char* receiver;  // an expression
    const char* arguments; // an expression giving an array
};

const SweepShape kSweepShapes[] = {
    {"30,000 copies of one 1 MiB string of digits", "digits", "manyDigits"},
    {"a receiver over 9,990 prototypes and 30,000 arguments", "deep", "numbers"},
    {"a receiver of length 2^32 - 1 over 9,990 prototypes", "deepLong", "[deepLong, 1, deepLong]"},
    {"an array-like of length 2^53 - 1 and the largest counts", "huge",
     "[9007199254740991, 4294967295, -9007199254740991]"},
    {"a short string and the largest counts", "'ab'", "[2147483647, 'x', 4294967295]"},
    {"a pattern of 4,900 nested groups over 4 MiB", "nestedText", "[nested, function () { return ''; }]"},
    {"a pattern of 4,900 nested groups as the receiver, over 4 MiB", "nested",
     "[nestedText, function () { return ''; }]"},
    {"a lookahead among 250,000 groups", "lookText", "[look, '']"},
    {"a lookahead among 250,000 groups as the receiver", "look", "[lookText, '']"},
};

constexpr double kSweepClock = 0.2;
constexpr int kSweepShards = 8;

// The functions the walk finds, by path (asked of a heap of its own).
std::vector<std::string> builtinNames() {
    ScriptHeap heap(64u << 20);
    EXPECT_EQ(runInHeap(heap, kSweepWalk, 600), "");
    EXPECT_EQ(runInHeap(heap, "sweepNames = sweepFound.map(function (f) { return f.name; }).join('\\n');", 600), "");
    duk_context* ctx = heap.context();
    duk_get_global_string(ctx, "sweepNames");
    std::string all = duk_safe_to_string(ctx, -1);
    duk_pop(ctx);
    std::vector<std::string> names;
    for (std::size_t at = 0; at <= all.size();) {
        const std::size_t end = std::min(all.find('\n', at), all.size());
        names.push_back(all.substr(at, end - at));
        at = end + 1;
    }
    return names;
}

class BuiltInSweep : public testing::TestWithParam<int> {};

} // namespace

TEST(BuiltInWalk, FindsTheBuiltInsOfEveryKind) {
    const std::vector<std::string> names = builtinNames();
    // The walk reaches every kind: constructors, their statics and prototypes, accessors, the
    // prototypes of prototypes (the typed arrays' shared one), and the global functions.
    for (const char* expected : {"Math.max", "String.fromCharCode", "String.prototype.replace", "Array.prototype.push",
                                 "Object.defineProperty", "RegExp.prototype.exec", "get RegExp.prototype.source",
                                 "JSON.parse", "Number.prototype.toString", "Date.UTC", "Function.prototype.apply",
                                 "Reflect.construct", "parseInt", "encodeURIComponent"})
        EXPECT_NE(std::find(names.begin(), names.end(), expected), names.end()) << expected;
    EXPECT_GT(names.size(), 250u);
}

TEST_P(BuiltInSweep, EveryCallEndsWithinItsClockWhateverItIsGiven) {
    const std::vector<std::string> names = builtinNames();
    for (std::size_t index = static_cast<std::size_t>(GetParam()); index < names.size(); index += kSweepShards) {
        // A heap of its own for each function, with what it is given made afresh; a call that leaves
        // it too full for the next one's arguments is followed by a fresh heap.
        std::unique_ptr<ScriptHeap> heap;
        bool constructor = false;
        auto prepare = [&] {
            heap = std::make_unique<ScriptHeap>(64u << 20);
            ASSERT_TRUE(heap->context());
            ASSERT_EQ(runInHeap(*heap, kSweepWalk, 600), "") << names[index];
            ASSERT_EQ(runInHeap(*heap, "var sweepFn = sweepFound[" + std::to_string(index) + "].fn;", 600), "");
            constructor = runInHeap(*heap, "if (!sweepFn.hasOwnProperty('prototype')) throw 0;", 600).empty();
            ASSERT_EQ(runInHeap(*heap, kSweepShapesSetUp, 600), "") << names[index];
        };
        ASSERT_NO_FATAL_FAILURE(prepare());
        for (const SweepShape& shape : kSweepShapes) {
            // Every function is called; constructors are constructed too.
            for (const bool construct : {false, true}) {
                if (construct && !constructor) continue;
                const std::string what = (construct ? "new " : "") + names[index] + " with " + shape.what;
                duk_gc(heap->context(), 0);
                if (heap->memoryUsed() > heap->memoryLimit() / 2) { ASSERT_NO_FATAL_FAILURE(prepare()); }
                const std::string call =
                    construct ? std::string("Reflect.construct(sweepFn, ") + shape.arguments + ")"
                              : std::string("Function.prototype.apply.call(sweepFn, ") + shape.receiver + ", " +
                                    shape.arguments + ")";
                const double start = quillan::test::threadSeconds();
                const std::string error = runInHeap(*heap, call, kSweepClock);
                const double spent = quillan::test::threadSeconds() - start;
                EXPECT_LT(spent, kSweepClock + 1.0) << what << ": ran " << spent << " s of processor time, ended with \""
                                               << error.substr(0, 200) << "\"";
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(EveryShard, BuiltInSweep, testing::Range(0, kSweepShards));
