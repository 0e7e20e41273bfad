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

} // namespace quillan::test
