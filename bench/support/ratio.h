#pragma once
// Runs the registered benchmarks and prints, as the last line, "ratio <name>: <ours / baseline>"
// from the mean real time of the two named benchmarks.
namespace quillan::bench {
int runWithRatio(int argc, char** argv, const char* name, const char* ours, const char* baseline);
}
