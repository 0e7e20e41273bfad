# The JavaScript engine for proxy auto-configuration scripts, built from the source the system's
# duktape package ships. The packaged shared library is configured without the interrupt hook,
# and a script that never returns must be stoppable, so the same source is compiled here with the
# execution-time check switched on (it calls quillan_duk_exec_timeout_check with the heap's
# user data). Sanitizers are off for the engine itself: its internals are not ours to fix.
pkg_get_variable(DUKTAPE_PREFIX duktape prefix)
if(NOT DUKTAPE_PREFIX)
  set(DUKTAPE_PREFIX /usr)
endif()
set(DUKTAPE_SOURCE_DIR ${DUKTAPE_PREFIX}/share/duktape)
if(NOT EXISTS ${DUKTAPE_SOURCE_DIR}/duktape.c)
  message(FATAL_ERROR "duktape source not found in ${DUKTAPE_SOURCE_DIR} (install duktape-dev)")
endif()

set(QUILLAN_DUKTAPE_DIR ${CMAKE_BINARY_DIR}/duktape)
file(READ ${DUKTAPE_SOURCE_DIR}/duk_config.h duk_config)
string(REPLACE "#undef DUK_USE_INTERRUPT_COUNTER" "#define DUK_USE_INTERRUPT_COUNTER" duk_config "${duk_config}")
string(REPLACE "#undef DUK_USE_EXEC_TIMEOUT_CHECK"
  "#ifdef __cplusplus\nextern \"C\"\n#endif\nint quillan_duk_exec_timeout_check(void* udata);\n#define DUK_USE_EXEC_TIMEOUT_CHECK(udata) quillan_duk_exec_timeout_check(udata)"
  duk_config "${duk_config}")
file(CONFIGURE OUTPUT ${QUILLAN_DUKTAPE_DIR}/duk_config.h CONTENT "${duk_config}" @ONLY)
configure_file(${DUKTAPE_SOURCE_DIR}/duktape.h ${QUILLAN_DUKTAPE_DIR}/duktape.h COPYONLY)
configure_file(${DUKTAPE_SOURCE_DIR}/duktape.c ${QUILLAN_DUKTAPE_DIR}/duktape.c COPYONLY)

add_library(quillan_duktape STATIC ${QUILLAN_DUKTAPE_DIR}/duktape.c)
set_source_files_properties(${QUILLAN_DUKTAPE_DIR}/duktape.c PROPERTIES LANGUAGE C)
target_include_directories(quillan_duktape BEFORE PUBLIC ${QUILLAN_DUKTAPE_DIR})
target_compile_options(quillan_duktape PRIVATE -w -fno-sanitize=all -O2)
target_link_libraries(quillan_duktape PUBLIC m)
