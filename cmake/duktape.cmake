# The JavaScript engine for proxy auto-configuration scripts and web pages, built from the source
# the system's duktape package ships. The packaged shared library is configured without the
# interrupt hook, and code that never returns must be stoppable, so the same source is compiled
# here with the execution-time check switched on (it calls quillan_duk_exec_timeout_check with the
# heap's user data, see platform/script/ScriptHeap.cpp) and three changes of our own, so that the
# check also holds where the engine loops in C rather than in its bytecode:
# - the regular-expression matcher asks it every few thousand steps, and a character class counts
#   as many steps as it has ranges (a class of thousands of code points run against a long text
#   would otherwise take minutes within the engine's own step limit);
# - property reads and existence checks made through the engine's API, which its built-in
#   functions loop over (indexOf or sort over an object claiming a length of two billion), ask it
#   every few thousand calls while code runs;
# - a function of ours that finds the time up has the engine ask again at its next instruction;
# and a heap is freed without the garbage collection rounds that would run finalizers (see below).
# The engine is compiled as C++ so that its errors unwind as C++ exceptions: native functions
# of ours may hold objects with destructors. Sanitizers are off for the engine itself: its
# internals are not ours to fix.
pkg_get_variable(DUKTAPE_PREFIX duktape prefix)
if(NOT DUKTAPE_PREFIX)
  set(DUKTAPE_PREFIX /usr)
endif()
set(DUKTAPE_SOURCE_DIR ${DUKTAPE_PREFIX}/share/duktape)
if(NOT EXISTS ${DUKTAPE_SOURCE_DIR}/duktape.c)
  message(FATAL_ERROR "duktape source not found in ${DUKTAPE_SOURCE_DIR} (install duktape-dev)")
endif()

# Replaces `anchor` (which must occur exactly once) in the variable `text` by `replacement`.
function(quillan_duktape_patch text anchor replacement)
  string(LENGTH "${${text}}" before)
  string(REPLACE "${anchor}" "" without "${${text}}")
  string(LENGTH "${without}" after)
  string(LENGTH "${anchor}" anchor_length)
  math(EXPR removed "${before} - ${after}")
  if(NOT removed EQUAL anchor_length)
    message(FATAL_ERROR "duktape source: the text to patch does not occur exactly once:\n${anchor}")
  endif()
  string(REPLACE "${anchor}" "${replacement}" patched "${${text}}")
  set(${text} "${patched}" PARENT_SCOPE)
endfunction()

set(QUILLAN_DUKTAPE_DIR ${CMAKE_BINARY_DIR}/duktape)
file(READ ${DUKTAPE_SOURCE_DIR}/duk_config.h duk_config)
quillan_duktape_patch(duk_config "#undef DUK_USE_INTERRUPT_COUNTER" "#define DUK_USE_INTERRUPT_COUNTER")
quillan_duktape_patch(duk_config "#undef DUK_USE_EXEC_TIMEOUT_CHECK"
  "#ifdef __cplusplus\nextern \"C\"\n#endif\nint quillan_duk_exec_timeout_check(void* udata);\n#define DUK_USE_EXEC_TIMEOUT_CHECK(udata) quillan_duk_exec_timeout_check(udata)")
quillan_duktape_patch(duk_config "#undef DUK_USE_CPP_EXCEPTIONS" "#define DUK_USE_CPP_EXCEPTIONS")
file(CONFIGURE OUTPUT ${QUILLAN_DUKTAPE_DIR}/duk_config.h CONTENT "${duk_config}" @ONLY)
configure_file(${DUKTAPE_SOURCE_DIR}/duktape.h ${QUILLAN_DUKTAPE_DIR}/duktape.h COPYONLY)

file(READ ${DUKTAPE_SOURCE_DIR}/duktape.c duk_source)
# The matcher's own budget of steps until it next asks the clock.
quillan_duktape_patch(duk_source "\tduk_uint32_t steps_limit;\n"
  "\tduk_uint32_t steps_limit;\n\tduk_uint32_t quillan_steps_to_check;\n")
quillan_duktape_patch(duk_source "\t\tre_ctx->steps_count++;\n"
  "\t\tre_ctx->steps_count++;
\t\tif (re_ctx->quillan_steps_to_check == 0) {
\t\t\tre_ctx->quillan_steps_to_check = 4096;
\t\t\tif (DUK_USE_EXEC_TIMEOUT_CHECK(re_ctx->thr->heap->heap_udata)) {
\t\t\t\tDUK_ERROR_RANGE(re_ctx->thr, \"execution timeout\");
\t\t\t}
\t\t} else {
\t\t\tre_ctx->quillan_steps_to_check--;
\t\t}
")
quillan_duktape_patch(duk_source "\t\t\tn = duk__bc_get_u32(re_ctx, &pc);\n"
  "\t\t\tn = duk__bc_get_u32(re_ctx, &pc);
\t\t\tre_ctx->quillan_steps_to_check = n >= re_ctx->quillan_steps_to_check ? 0 : re_ctx->quillan_steps_to_check - n;
")
# Property reads and existence checks of the API, while code runs (never at the host's top level,
# where nothing would catch the error).
quillan_duktape_patch(duk_source "DUK_EXTERNAL duk_bool_t duk_get_prop(duk_hthread *thr, duk_idx_t obj_idx) {\n"
  "static thread_local duk_uint32_t quillan_api_steps = 0;
DUK_LOCAL void quillan_api_step(duk_hthread *thr) {
\tif ((++quillan_api_steps & 0x3fffU) != 0 || thr->callstack_curr == NULL) {
\t\treturn;
\t}
\tif (DUK_USE_EXEC_TIMEOUT_CHECK(thr->heap->heap_udata)) {
\t\tDUK_ERROR_RANGE(thr, \"execution timeout\");
\t}
}

DUK_EXTERNAL duk_bool_t duk_get_prop(duk_hthread *thr, duk_idx_t obj_idx) {
\tquillan_api_step(thr);
")
quillan_duktape_patch(duk_source "\trc = duk_hobject_hasprop(thr, tv_obj, tv_key);\n\tDUK_ASSERT(rc == 0 || rc == 1);\n\n\tduk_pop(thr); /* remove key */\n"
  "\tquillan_api_step(thr);\n\trc = duk_hobject_hasprop(thr, tv_obj, tv_key);\n\tDUK_ASSERT(rc == 0 || rc == 1);\n\n\tduk_pop(thr); /* remove key */\n")
# A heap going away runs three rounds of mark-and-sweep first, for finalizers; no heap of ours can
# have any (the engine's own object, through which code sets them, is hidden from code, and we set
# none), so those rounds, a seventh of a page's load and unload, are skipped.
quillan_duktape_patch(duk_source "\tduk_heap_mark_and_sweep(heap, 0);
\tDUK_D(DUK_DPRINT(\"forced gc #2 in heap destruction\"));
\tduk_heap_mark_and_sweep(heap, 0);
\tDUK_D(DUK_DPRINT(\"forced gc #3 in heap destruction (don't run finalizers)\"));
\theap->pf_skip_finalizers = 1;
\tduk_heap_mark_and_sweep(heap, 0); /* Skip finalizers; queue finalizable objects to heap_allocated. */
"
  "\theap->pf_skip_finalizers = 1;
")
# A function of ours found the time up and throws the stop: the engine asks the check again at its
# very next instruction, so code that catches the error cannot run on until the next periodic check.
string(APPEND duk_source "
extern \"C\" void quillan_duk_interrupt_soon(duk_context *ctx) {
\tduk_hthread *thr = (duk_hthread *) ctx;
\tthr->interrupt_counter = 0;
}
")
# Written beside and copied only when changed, so a new configure does not rebuild the engine.
file(WRITE ${QUILLAN_DUKTAPE_DIR}/duktape.cpp.new "${duk_source}")
configure_file(${QUILLAN_DUKTAPE_DIR}/duktape.cpp.new ${QUILLAN_DUKTAPE_DIR}/duktape.cpp COPYONLY)

add_library(quillan_duktape STATIC ${QUILLAN_DUKTAPE_DIR}/duktape.cpp)
target_include_directories(quillan_duktape BEFORE PUBLIC ${QUILLAN_DUKTAPE_DIR})
target_compile_options(quillan_duktape PRIVATE -w -fno-sanitize=all -O2)
target_link_libraries(quillan_duktape PUBLIC m)
