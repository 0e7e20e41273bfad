// Fontconfig drops a few hundred bytes of its own for some font patterns it matches the first
// time (blocks it no longer points to, inside the library): the fuzzers and the replays look for
// leaks of ours, so the library's are left out of their reports.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
