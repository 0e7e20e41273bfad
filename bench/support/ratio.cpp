#include "bench/support/ratio.h"

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace quillan::bench {
namespace {

class RecordingReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> perIteration;
    std::set<std::string> medians;

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            const std::string& name = run.run_name.function_name;
            if (run.iterations > 0 && run.run_type == Run::RT_Iteration && !medians.count(name))
                perIteration[name] = run.GetAdjustedRealTime();
            // With repetitions, the median of them is the measure (one slow run on a busy
            // machine does not move it), whether or not the single runs are reported.
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
                medians.insert(name);
                perIteration[name] = run.GetAdjustedRealTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

// This machine's speed drifts from one minute to the next, so one run of each side in turn can
// put the two sides in different phases. By default every benchmark runs five times with the
// runs of all benchmarks shuffled together, and each side's measure is the median of its runs:
// a slow phase then lands on both sides alike. Flags given on the command line come later and
// win (e.g. --benchmark_repetitions=1 for the old single run).
std::vector<char*> withDefaultRepetitions(int argc, char** argv) {
    static char repetitions[] = "--benchmark_repetitions=5";
    static char interleaving[] = "--benchmark_enable_random_interleaving=true";
    static char aggregatesOnly[] = "--benchmark_display_aggregates_only=true";
    std::vector<char*> arguments{argv[0], repetitions, interleaving, aggregatesOnly};
    arguments.insert(arguments.end(), argv + 1, argv + argc);
    arguments.push_back(nullptr);
    return arguments;
}

} // namespace

int runWithRatio(int argc, char** argv, const char* name, const char* ours, const char* baseline,
                 std::initializer_list<ExtraBaseline> extras, std::initializer_list<NamedRatio> others) {
    std::vector<char*> arguments = withDefaultRepetitions(argc, argv);
    argc = static_cast<int>(arguments.size()) - 1;
    argv = arguments.data();
    benchmark::Initialize(&argc, argv);
    RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    auto a = reporter.perIteration.find(ours);
    for (const auto& extra : extras) {
        auto o = extra.ours ? reporter.perIteration.find(extra.ours) : a;
        auto e = reporter.perIteration.find(extra.baseline);
        if (o != reporter.perIteration.end() && e != reporter.perIteration.end() && e->second > 0)
            std::printf("ratio %s (%s): %.3f\n", name, extra.label, o->second / e->second);
    }
    for (const auto& other : others) {
        auto o = reporter.perIteration.find(other.ours);
        auto e = reporter.perIteration.find(other.baseline);
        if (o != reporter.perIteration.end() && e != reporter.perIteration.end() && e->second > 0)
            std::printf("ratio %s: %.3f\n", other.name, o->second / e->second);
        else
            std::printf("ratio %s: unavailable\n", other.name);
    }
    auto b = reporter.perIteration.find(baseline);
    if (a == reporter.perIteration.end() || b == reporter.perIteration.end() || b->second <= 0) {
        std::printf("ratio %s: unavailable\n", name);
        return 1;
    }
    std::printf("ratio %s: %.3f\n", name, a->second / b->second);
    return 0;
}

double peakResidentMB() {
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

} // namespace quillan::bench
