#pragma once
// Scripts whose one call the script engine would work through in its own code for far longer than
// their size, never reaching its clock, unless that code is linear or asks the clock as it goes:
// strings that a weak hash would file under one chain (read by JSON.parse, or written as a script's
// literals), and keys that an insertion sort would take quadratic time to order. The web view's tests
// run them as module pages and as remote ads, the proxy tests as proxy auto-configuration scripts.

#include <string>
#include <vector>

namespace quillan::test {

struct HostileScript {
    const char* what;
    // Run first, as an entry of its own (a page's first script, or a proxy script's top level).
    std::string setUp;
    // The call that must end in good time: an expression.
    std::string call;
};

// 32-byte strings, made of two halves, that differ only at even offsets: a hash that reads one byte
// in two (as a hash reading one byte in every (length / 32) + 1 does, from the end) sees them all alike.
inline std::string alikeStringsSetUp(int count) {
    return "var chars = 'abcdefghijklmnopqrstuvwxyz012345', halves = [];"
           "for (var i = 0; i < 1024; i++) halves.push(chars[i & 31] + 'x' + chars[i >> 5] + 'xaxaxaxaxaxax');"
           "var alike = []; for (var i = 0; i < " +
           std::to_string(count) + "; i++) alike.push(halves[i & 1023] + halves[i >> 10]);";
}

// The same strings, written out as the literals of two functions' arrays (a function holds at most
// 65,536 constants).
inline std::string alikeLiterals(int count) {
    const std::string chars = "abcdefghijklmnopqrstuvwxyz012345";
    auto half = [&](int i) { return std::string{chars[i & 31], 'x', chars[(i >> 5) & 31]} + "xaxaxaxaxaxax"; };
    std::string out;
    for (int part = 0; part < 2; ++part) {
        out += "function literals" + std::to_string(part) + "() { return [";
        for (int i = part * count / 2; i < (part + 1) * count / 2; ++i) {
            if (i != part * count / 2) out += ',';
            out += '"' + half(i & 1023) + half(i >> 10) + '"';
        }
        out += "]; }";
    }
    return out;
}

inline std::vector<HostileScript> hostileEngineScripts() {
    const std::string keys = "var keyed = {}; for (var i = 200000; i > 0; i--) keyed[i] = i;";
    return {
        {"JSON.parse of 200,000 strings that hash alike",
         alikeStringsSetUp(200000) + "var json = JSON.stringify(alike); alike = null;", "JSON.parse(json).length"},
        {"a script of 100,000 string literals that hash alike", alikeLiterals(100000),
         "literals0().length + literals1().length"},
        {"Object.keys over 200,000 index keys added from the top down", keys, "Object.keys(keyed).length"},
        {"for ... in over 200,000 index keys added from the top down", keys,
         "(function () { var n = 0; for (var k in keyed) n++; return n; })()"},
        {"JSON.stringify over 200,000 index keys added from the top down", keys, "JSON.stringify(keyed).length"},
    };
}

// Calls the engine works through in its own code, one built-in looping in C with little or no bytecode
// between its steps: each charges its work or walks a chain as it goes, and must be stopped by the
// clock (or the cap) however long the loop would run. The result of an exec whose every group interns
// the whole input; a built-in converting tens of thousands of arguments of a mebibyte each; writes
// that each walk a chain of thousands of prototypes; and a lookahead that saves every capture slot of
// a million groups at each try.
inline std::vector<HostileScript> clockedEngineScripts() {
    const std::string digits = "var d = '1234567890'.repeat(104858).slice(0, 1 << 20), many = [];"
                               "for (var i = 0; i < 30000; i++) many.push(d);";
    return {
        {"exec with 4,900 nested groups around a* over 16 MiB",
         "var re = new RegExp('('.repeat(4900) + 'a*' + ')'.repeat(4900)), s = 'a'.repeat(16 << 20);", "re.exec(s).length"},
        {"Math.max.apply over 30,000 copies of one 1 MiB string of digits", digits, "Math.max.apply(null, many)"},
        {"Array.prototype.push.apply onto an object over a chain of 9,990 prototypes",
         "var o = {}; for (var i = 0; i < 9990; i++) o = Object.create(o); var big = [];"
         "for (var i = 0; i < 100000; i++) big.push(i);",
         "Array.prototype.push.apply(o, big)"},
        {"a lookahead in a pattern of 1,000,000 capture groups",
         "var re = new RegExp('(?=b)' + '()'.repeat(1000000)), s = 'a'.repeat(100000);", "re.test(s)"},
    };
}

} // namespace quillan::test
