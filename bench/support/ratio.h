#pragma once
// Runs the registered benchmarks and prints, as the last line, "ratio <name>: <ours / baseline>"
// from the mean real time of the two named benchmarks. Further baselines, when given, get a
// line "ratio <name> (<label>): <ours / baseline>" each, printed before the last line; an extra
// that names its own benchmark of ours compares that one instead.
#include <initializer_list>

namespace quillan::bench {
struct ExtraBaseline {
    const char* label;
    const char* baseline;
    const char* ours = nullptr;
};
int runWithRatio(int argc, char** argv, const char* name, const char* ours, const char* baseline,
                 std::initializer_list<ExtraBaseline> extras = {});
}
