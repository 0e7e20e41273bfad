#pragma once
// Any thread (it is the check itself).
// Views and controllers belong to the main thread. Debug builds stop the program, naming the
// function, when one is changed from another thread; release builds check nothing.

namespace quillan::ui {

#ifdef NDEBUG
inline void assertMainThread(const char* = nullptr) {}
#else
void assertMainThread(const char* where = __builtin_FUNCTION());
#endif

} // namespace quillan::ui
