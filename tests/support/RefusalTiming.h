#pragma once
// Whether the refusal of a file a page names outside its folder tells the page what lies on the way:
// a name that passes through a folder outside hundreds of times ("there/../there/../...") is looked
// up to its end where the folder exists and given up at once where it does not. Refused by its name
// alone, both take the same processor time.

#include "tests/support/ThreadClock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

namespace quillan::test {

// `from`/`through`/`up`/`through`/`up`/.../`leaf`, through `through` `times` times and back up each
// time by `up` (".." or a page's "%2e%2e").
inline std::string nameThroughAgainAndAgain(const std::string& from, const std::string& through,
                                            const std::string& leaf, const std::string& up = "..", int times = 280) {
    std::string name = from + "/";
    for (int i = 0; i < times; ++i) name += through + "/" + up + "/";
    return name + leaf;
}

// The least processor time `calls` calls of each of two refusals take over `rounds` rounds taken in
// turn (so that a busy machine weighs on both alike), `between` run after each round: within a
// factor of three of each other (a refusal that looks the name up took eight times as long or more
// through a folder that exists).
inline void expectRefusalsTakeTheSameTime(const std::function<void()>& throughExisting,
                                          const std::function<void()>& throughMissing,
                                          const std::function<void()>& between = {}, int calls = 40, int rounds = 9) {
    auto seconds = [&](const std::function<void()>& refusal) {
        const double start = threadSeconds();
        for (int i = 0; i < calls; ++i) refusal();
        return threadSeconds() - start;
    };
    double existing = 1e9, missing = 1e9;
    for (int round = 0; round < rounds; ++round) {
        existing = std::min(existing, seconds(throughExisting));
        missing = std::min(missing, seconds(throughMissing));
        if (between) between();
    }
    EXPECT_LT(existing, 3 * missing) << existing << " s through a folder that exists, " << missing << " s through one that does not";
    EXPECT_LT(missing, 3 * existing) << missing << " s through a folder that does not exist, " << existing << " s through one that does";
}

} // namespace quillan::test
