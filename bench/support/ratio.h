#pragma once
// Runs the registered benchmarks and prints, as the last line, "ratio <name>: <ours / baseline>"
// from the real time of the two named benchmarks: the median of five runs of each, the runs of
// all benchmarks shuffled together (--benchmark_repetitions on the command line overrides the
// count; with one, the single run's mean). Further baselines, when given, get a
// line "ratio <name> (<label>): <ours / baseline>" each (an extra that names its own benchmark
// of ours compares that one instead), and further named ratios a line "ratio <name>: ..." each,
// all printed before the last line.
#include <initializer_list>

namespace quillan::bench {
struct ExtraBaseline {
    const char* label;
    const char* baseline;
    const char* ours = nullptr;
};
// A further measure of its own name, printed as "ratio <name>: <ours / baseline>" before the
// last line.
struct NamedRatio {
    const char* name;
    const char* ours;
    const char* baseline;
};
int runWithRatio(int argc, char** argv, const char* name, const char* ours, const char* baseline,
                 std::initializer_list<ExtraBaseline> extras = {}, std::initializer_list<NamedRatio> others = {});

// The process's peak resident memory so far, in MB (a benchmark's `peak_rss_MB` counter).
double peakResidentMB();
}
