/*
 * Debug builds only: prints the given name to stderr and aborts when the calling thread is not the
 * main one.
 */
#include "platform/ui/MainThread.h"

#include "platform/foundation/RunLoop.h"

#include <cstdio>
#include <cstdlib>

namespace quillan::ui {

#ifndef NDEBUG
void assertMainThread(const char* where) {
    if (foundation::RunLoop::isMainThread()) return;
    std::fprintf(stderr, "%s: called off the main thread\n", where ? where : "a view or controller");
    std::abort();
}
#endif

} // namespace quillan::ui
