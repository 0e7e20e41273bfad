#pragma once
// The processor time the calling thread has used. A budget on the clock is kept in wall time, and a
// busy machine may hold a thread off the processor for seconds at a time: a test that a call ended in
// good time measures the processor time the call took, which such a wait does not inflate, and which a
// call that escaped the clock would run up.

#include <time.h>

namespace quillan::test {

inline double threadSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// How much slower than the release build a sanitizer build runs the code of ours around the script
// engine (its allocation callbacks, the page's document, the parser's callbacks) on a loaded machine.
// The thread sanitizer's build, at -O1 with every access checked, takes about three times as long;
// the address sanitizer's about twice as long alone, and a machine whose other jobs share its caches
// and fault its pages in adds as much again to the processor time a thread is charged (work that
// took 1.3 s on a quiet machine took 3 s on a loaded one). A budget test asserts what a clock
// promises, that it stopped the work and how soon after its limit, and gives the time a build takes
// to unwind and tear down what ran, or to run work that must end by itself, this much room: work
// whose time grows faster than its input, which such a test is there to catch, takes many times
// longer.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
inline constexpr double kSlowBuildFactor = 3;
#else
inline constexpr double kSlowBuildFactor = 1;
#endif

} // namespace quillan::test
