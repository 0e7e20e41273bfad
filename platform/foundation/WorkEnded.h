#pragma once
// Work others wait for (a queued operation, a background job, a running request) calls
// noteWorkEnded as it ends, from whichever thread it ends on. While a source is set here it is
// signalled then, and a loop that has the source wakes: a wait for the program's work to end
// (the command line's, before it prints a screen) ends with the work instead of polling for it.

#include "platform/foundation/RunLoop.h"

#include <memory>

namespace quillan::foundation {

// Null stops the signals.
void setWorkEndedSource(std::shared_ptr<RunLoopSource> source);
void noteWorkEnded();

} // namespace quillan::foundation
