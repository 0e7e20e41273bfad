# The JavaScript engine for proxy auto-configuration scripts and web pages, built from the source
# the system's duktape package ships. The packaged shared library is configured without the
# interrupt hook, and code that never returns must be stoppable, so the same source is compiled
# here with the execution-time check switched on (it calls quillan_duk_exec_timeout_check with the
# heap's user data, see platform/script/ScriptHeap.cpp) and changes of our own, so that the check
# also holds where the engine loops in C rather than in its bytecode:
# - the regular-expression matcher asks it every few thousand steps, and a character class counts
#   as many steps as it has ranges (a class of thousands of code points run against a long text
#   would otherwise take minutes within the engine's own step limit);
# - property reads, writes, deletions and existence checks made through the engine's API, which its
#   built-in functions loop over (indexOf or push over an object claiming a length of two billion),
#   ask it every few thousand calls while code runs, and every step up a prototype chain counts;
# - it asks every thousand instructions rather than every quarter of a million, and work done in
#   C over long strings and buffers (comparisons, scans, conversions) stops the engine where it is
#   done once it takes the engine past its clock; work charged where nothing may be thrown (what is
#   allocated, the strings interned) stops it at its next allocation, as memory that is not there would;
# - the string functions that search for a string search in time linear in the text and the
#   needle, and ask it after every mebibyte of the text;
# - a function of ours that finds the time up has the engine ask again at its next instruction;
# and a heap is freed without the garbage collection rounds that would run finalizers, and made
# without the collection that would find nothing as its set-up ends (see below).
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

# Replaces every one of the `count` occurrences of `anchor` in the variable `text` by `replacement`.
function(quillan_duktape_patch_all text anchor replacement count)
  string(LENGTH "${${text}}" before)
  string(REPLACE "${anchor}" "" without "${${text}}")
  string(LENGTH "${without}" after)
  string(LENGTH "${anchor}" anchor_length)
  math(EXPR found "(${before} - ${after}) / ${anchor_length}")
  if(NOT found EQUAL count)
    message(FATAL_ERROR "duktape source: the text to patch occurs ${found} times, not ${count}:\n${anchor}")
  endif()
  string(REPLACE "${anchor}" "${replacement}" patched "${${text}}")
  set(${text} "${patched}" PARENT_SCOPE)
endfunction()

# Replaces `anchor`, which must occur exactly once, in the variable `text` by `replacement`.
function(quillan_duktape_patch text anchor replacement)
  quillan_duktape_patch_all(${text} "${anchor}" "${replacement}" 1)
  set(${text} "${${text}}" PARENT_SCOPE)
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
\t\t\tquillan_check_now(re_ctx->thr);
\t\t} else {
\t\t\tre_ctx->quillan_steps_to_check--;
\t\t}
")
quillan_duktape_patch(duk_source "\t\t\tn = duk__bc_get_u32(re_ctx, &pc);\n"
  "\t\t\tn = duk__bc_get_u32(re_ctx, &pc);
\t\t\tquillan_re_steps(re_ctx, n);
")
# Property reads and existence checks of the API, while code runs (never at the host's top level,
# where nothing would catch the error).
quillan_duktape_patch(duk_source "DUK_EXTERNAL duk_bool_t duk_get_prop(duk_hthread *thr, duk_idx_t obj_idx) {\n"
  "static thread_local duk_uint32_t quillan_api_steps = 0;
DUK_LOCAL void quillan_api_step(duk_hthread *thr) {
\tif (((++quillan_api_steps & 0x3fffU) != 0 && !quillan_check_due) || !quillan_may_stop(thr)) {
\t\treturn;
\t}
\tquillan_check_now(thr);
}

DUK_EXTERNAL duk_bool_t duk_get_prop(duk_hthread *thr, duk_idx_t obj_idx) {
\tquillan_api_step(thr);
")
quillan_duktape_patch(duk_source "\trc = duk_hobject_hasprop(thr, tv_obj, tv_key);\n\tDUK_ASSERT(rc == 0 || rc == 1);\n\n\tduk_pop(thr); /* remove key */\n"
  "\tquillan_api_step(thr);\n\trc = duk_hobject_hasprop(thr, tv_obj, tv_key);\n\tDUK_ASSERT(rc == 0 || rc == 1);\n\n\tduk_pop(thr); /* remove key */\n")
# The engine asks the clock once every so many instructions, and one instruction may stand for work
# over a whole string: a loop over a call or an operator that takes a millisecond on a string of
# megabytes (a slice, a comparison, a search) ran for minutes between two looks at the clock. The
# engine looks every thousand instructions instead of every quarter of a million (a look costs a
# reading of the coarse clock), and work in C over long strings and buffers is charged: past a
# mebibyte of it, the engine looks at once (see "Charged work stops the engine" below), and at its
# next instruction besides. The allocator charges what it hands out
# (see platform/script/ScriptHeap.cpp); the engine charges its scans that allocate nothing: string
# comparison, startsWith and endsWith, the search below, the walk from a character offset to its
# byte, the parse of a number from a string and trimming.
quillan_duktape_patch(duk_source "#define DUK_HTHREAD_INTCTR_DEFAULT (256L * 1024L)\n"
  "#define DUK_HTHREAD_INTCTR_DEFAULT 1024L\n")
quillan_duktape_patch(duk_source "static thread_local duk_uint32_t quillan_api_steps = 0;\n"
  "static thread_local duk_size_t quillan_work_bytes = 0;
static thread_local duk_bool_t quillan_check_due = 0;
/* Only marks the check as due: the allocator and the string table charge from places where nothing
 * may be thrown (a collection, a property table being rebuilt). */
DUK_LOCAL void quillan_charge_deferred(duk_hthread *thr, duk_size_t bytes) {
\tquillan_work_bytes += bytes;
\tif (quillan_work_bytes >= ((duk_size_t) 1 << 20)) {
\t\tquillan_work_bytes = 0;
\t\tquillan_check_due = 1;
\t\tif (thr->heap->curr_thread != NULL) {
\t\t\tthr->heap->curr_thread->interrupt_counter = 0;
\t\t}
\t}
}

static thread_local duk_uint32_t quillan_api_steps = 0;\n")
quillan_duktape_patch(duk_source
  "\tidx = duk_require_normalize_index(thr, idx); /* Accept symbols. */\n\th = duk_require_hstring(thr, idx);\n\tDUK_ASSERT(h != NULL);\n\n\tp_start = DUK_HSTRING_GET_DATA(h);\n"
  "\tidx = duk_require_normalize_index(thr, idx); /* Accept symbols. */\n\th = duk_require_hstring(thr, idx);\n\tDUK_ASSERT(h != NULL);\n\tquillan_charge(thr, DUK_HSTRING_GET_BYTELEN(h));\n\n\tp_start = DUK_HSTRING_GET_DATA(h);\n")
quillan_duktape_patch(duk_source "\tret = duk_js_string_compare(h1, h2); /* retval is directly usable */\n"
  "\tquillan_charge(thr, DUK_HSTRING_GET_BYTELEN(h1));\n\tret = duk_js_string_compare(h1, h2); /* retval is directly usable */\n")
quillan_duktape_patch(duk_source "\t\t\trc = duk_js_string_compare(h1, h2);\n"
  "\t\t\tquillan_charge(thr, DUK_HSTRING_GET_BYTELEN(h1));\n\t\t\trc = duk_js_string_compare(h1, h2);\n")
quillan_duktape_patch(duk_source "\trc = (duk_small_int_t) duk_memcmp((const void *) DUK_HSTRING_GET_DATA(h1),\n"
  "\tquillan_charge(thr, prefix_len);\n\trc = (duk_small_int_t) duk_memcmp((const void *) DUK_HSTRING_GET_DATA(h1),\n")
quillan_duktape_patch(duk_source "\t\tif (duk_memcmp_unsafe((const void *) p_cmp_start, (const void *) p_search, (size_t) blen_search) == 0) {\n"
  "\t\tquillan_charge(thr, blen_search);\n\t\tif (duk_memcmp_unsafe((const void *) p_cmp_start, (const void *) p_search, (size_t) blen_search) == 0) {\n")
quillan_duktape_patch(duk_source "scan_done:\n\n\tif (DUK_UNLIKELY(p_found == NULL)) {\n"
  "scan_done:\n\tquillan_charge(thr, DUK_HSTRING_GET_BYTELEN(h));\n\n\tif (DUK_UNLIKELY(p_found == NULL)) {\n")
quillan_duktape_patch(duk_source "\tduk_native_stack_check(thr);\n\tduk__numconv_parse_raw(thr, radix, flags);\n"
  "\tduk_native_stack_check(thr);\n\tif (duk_is_string(thr, -1)) {\n\t\tquillan_charge(thr, DUK_HSTRING_GET_BYTELEN(duk_known_hstring(thr, -1)));\n\t}\n\tduk__numconv_parse_raw(thr, radix, flags);\n")
# The string functions that search for a string (indexOf, lastIndexOf, includes, split and replace)
# compared the needle again at every byte of the text: text × needle steps in one call, minutes for
# a needle of a megabyte. They search through platform/script/TextSearch.h instead, linear whatever
# the bytes and asking the clock after every mebibyte of starting places, and count a match's
# character offset as the byte scan did: one for every byte between it and where the scan began
# that is not a continuation byte.
string(PREPEND duk_source "#include \"platform/script/TextSearch.h\"\n")
quillan_duktape_patch(duk_source "DUK_LOCAL duk_int_t\nduk__str_search_shared("
  "DUK_LOCAL void quillan_search_step(duk_hthread *thr) {
\tif (thr->callstack_curr != NULL) {
\t\tquillan_check_now(thr);
\t}
}

DUK_LOCAL const duk_uint8_t *quillan_find_first(duk_hthread *thr, const duk_uint8_t *text, duk_size_t length, const duk_uint8_t *needle, duk_size_t needle_length) {
\tconst duk_uint8_t *match = quillan::script::text_search::findFirst(text, length, needle, needle_length, [thr] { quillan_search_step(thr); });
\tquillan_charge(thr, match != NULL ? (duk_size_t) (match - text) + needle_length : length);
\treturn match;
}

DUK_LOCAL const duk_uint8_t *quillan_find_last(duk_hthread *thr, const duk_uint8_t *text, duk_size_t length, const duk_uint8_t *needle, duk_size_t needle_length) {
\tconst duk_uint8_t *match = quillan::script::text_search::findLast(text, length, needle, needle_length, [thr] { quillan_search_step(thr); });
\tquillan_charge(thr, match != NULL ? (duk_size_t) (text + length - match) : length);
\treturn match;
}

DUK_LOCAL duk_uint32_t quillan_char_starts(const duk_uint8_t *from, const duk_uint8_t *to) {
\treturn (duk_uint32_t) quillan::script::text_search::countCharacterStarts(from, to);
}

DUK_LOCAL duk_int_t\nduk__str_search_shared(")
# indexOf, lastIndexOf and includes: forwards, the offset grows by the character starts in
# [start, match); backwards, where the scan began at the start of a character (or at the string's
# terminating NUL), it shrinks by those in (match, start].
quillan_duktape_patch(duk_source "\t/* This loop is optimized for size.  For speed, there should be
\t * two separate loops, and we should ensure that memcmp() can be
\t * used without an extra \"will searchstring fit\" check.  Doing
\t * the preconditioning for 'p' and 'p_end' is easy but cpos
\t * must be updated if 'p' is wound back (backward scanning).
\t */

\tfirstbyte = q_start[0]; /* leading byte of match string */
\twhile (p <= p_end && p >= p_start) {
\t\tt = *p;

\t\t/* For ECMAScript strings, this check can only match for
\t\t * initial UTF-8 bytes (not continuation bytes).  For other
\t\t * strings all bets are off.
\t\t */

\t\tif ((t == firstbyte) && ((duk_size_t) (p_end - p) >= (duk_size_t) q_blen)) {
\t\t\tDUK_ASSERT(q_blen > 0);
\t\t\tif (duk_memcmp((const void *) p, (const void *) q_start, (size_t) q_blen) == 0) {
\t\t\t\treturn cpos;
\t\t\t}
\t\t}

\t\t/* track cpos while scanning */
\t\tif (backwards) {
\t\t\t/* when going backwards, we decrement cpos 'early';
\t\t\t * 'p' may point to a continuation byte of the char
\t\t\t * at offset 'cpos', but that's OK because we'll
\t\t\t * backtrack all the way to the initial byte.
\t\t\t */
\t\t\tif ((t & 0xc0) != 0x80) {
\t\t\t\tcpos--;
\t\t\t}
\t\t\tp--;
\t\t} else {
\t\t\tif ((t & 0xc0) != 0x80) {
\t\t\t\tcpos++;
\t\t\t}
\t\t\tp++;
\t\t}
\t}

\t/* Not found.  Empty string case is handled specially above. */
\treturn -1;
}
"
  "\tif (!backwards) {
\t\tp = quillan_find_first(thr, p, (duk_size_t) (p_end - p), q_start, (duk_size_t) q_blen);
\t\tif (p == NULL) {
\t\t\treturn -1;
\t\t}
\t\treturn cpos + (duk_int_t) quillan_char_starts(p_start + bpos, p);
\t}
\tif ((duk_size_t) (p_end - p) > (duk_size_t) q_blen) {
\t\tp_end = p + q_blen; /* no match may start past the start */
\t}
\tp = quillan_find_last(thr, p_start, (duk_size_t) (p_end - p_start), q_start, (duk_size_t) q_blen);
\tif (p == NULL) {
\t\treturn -1;
\t}
\treturn cpos - (duk_int_t) quillan_char_starts(p + 1, p_start + bpos + 1);
}
")
# replace with a string: the first match in the whole input.
quillan_duktape_patch(duk_source "\t\t\tif (q_blen > p_blen) {
\t\t\t\tbreak; /* no match */
\t\t\t}

\t\t\tp_end -= q_blen; /* ensure full memcmp() fits in while */
\t\t\tDUK_ASSERT(p_end >= p);

\t\t\tmatch_start_coff = 0;

\t\t\twhile (p <= p_end) {
\t\t\t\tDUK_ASSERT(p + q_blen <= DUK_HSTRING_GET_DATA(h_input) + DUK_HSTRING_GET_BYTELEN(h_input));
\t\t\t\tif (duk_memcmp((const void *) p, (const void *) q_start, (size_t) q_blen) == 0) {
\t\t\t\t\tduk_dup_0(thr);
\t\t\t\t\th_match = duk_known_hstring(thr, -1);
#if defined(DUK_USE_REGEXP_SUPPORT)
\t\t\t\t\tmatch_caps = 0;
#endif
\t\t\t\t\tgoto found;
\t\t\t\t}

\t\t\t\t/* track utf-8 non-continuation bytes */
\t\t\t\tif ((p[0] & 0xc0) != 0x80) {
\t\t\t\t\tmatch_start_coff++;
\t\t\t\t}
\t\t\t\tp++;
\t\t\t}

\t\t\t/* not found */
\t\t\tbreak;
\t\t}
\tfound:
"
  "\t\t\tif (q_blen > p_blen) {
\t\t\t\tbreak; /* no match */
\t\t\t}

\t\t\tp = quillan_find_first(thr, p_start, p_blen, q_start, q_blen);
\t\t\tif (p != NULL) {
\t\t\t\tmatch_start_coff = quillan_char_starts(p_start, p);
\t\t\t\tduk_dup_0(thr);
\t\t\t\th_match = duk_known_hstring(thr, -1);
#if defined(DUK_USE_REGEXP_SUPPORT)
\t\t\t\tmatch_caps = 0;
#endif
\t\t\t\tgoto found;
\t\t\t}

\t\t\t/* not found */
\t\t\tbreak;
\t\t}
\tfound:
")
# split with a string: the next match from the end of the last one.
quillan_duktape_patch(duk_source "\t\t\tDUK_ASSERT(q_blen > 0 && q_clen > 0);
\t\t\twhile (p <= p_end) {
\t\t\t\tDUK_ASSERT(p + q_blen <= DUK_HSTRING_GET_DATA(h_input) + DUK_HSTRING_GET_BYTELEN(h_input));
\t\t\t\tDUK_ASSERT(q_blen > 0); /* no issues with empty memcmp() */
\t\t\t\tif (duk_memcmp((const void *) p, (const void *) q_start, (size_t) q_blen) == 0) {
\t\t\t\t\t/* never an empty match, so step 13.c.iii can't be triggered */
\t\t\t\t\tgoto found;
\t\t\t\t}

\t\t\t\t/* track utf-8 non-continuation bytes */
\t\t\t\tif ((p[0] & 0xc0) != 0x80) {
\t\t\t\t\tmatch_start_coff++;
\t\t\t\t}
\t\t\t\tp++;
\t\t\t}

\t\tnot_found:
"
  "\t\t\tDUK_ASSERT(q_blen > 0 && q_clen > 0);
\t\t\t{
\t\t\t\tconst duk_uint8_t *match = quillan_find_first(thr, p, (duk_size_t) (p_end + q_blen - p), q_start, q_blen);
\t\t\t\tif (match != NULL) {
\t\t\t\t\tmatch_start_coff += quillan_char_starts(p, match);
\t\t\t\t\tp = match;
\t\t\t\t\tgoto found;
\t\t\t\t}
\t\t\t}

\t\tnot_found:
")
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
# A heap is not collected as soon as its set-up ends: its first allocation after the set-up would
# run a whole mark-and-sweep (a twentieth of a page's load) that finds nothing to free, for
# reference counting has freed whatever the set-up let go and all else it made is reachable from
# its built-ins. The next collection is due as after one that kept everything, so every later one
# comes after the same allocations as before, over the same heap. While the set-up runs a
# collection cannot run at all, so its allocations no longer each take the slow path to be refused
# one. An allocation that fails still collects and tries again.
quillan_duktape_patch(duk_source "\t/* res->ms_trigger_counter == 0 -> now causes immediate GC; which is OK */\n"
  "\tres->ms_trigger_counter = DUK_INT_MAX;\n")
quillan_duktape_patch(duk_source "\n\tres->ms_prevent_count = 0;\n\tres->pf_prevent_count = 0;\n"
  "\n\t{
\t\tduk_size_t quillan_kept = (duk_size_t) res->st_count;
\t\tduk_heaphdr *quillan_hdr;
\t\tfor (quillan_hdr = res->heap_allocated; quillan_hdr != NULL; quillan_hdr = DUK_HEAPHDR_GET_NEXT(res, quillan_hdr)) {
\t\t\tquillan_kept++;
\t\t}
\t\tres->ms_trigger_counter = (duk_int_t) ((quillan_kept / 256) * DUK_HEAP_MARK_AND_SWEEP_TRIGGER_MULT +
\t\t                                       DUK_HEAP_MARK_AND_SWEEP_TRIGGER_ADD);
\t}
\tres->ms_prevent_count = 0;\n\tres->pf_prevent_count = 0;\n")
# The built-ins are made for every heap, a page's every load: each is given room for the properties
# it is about to get, as the set-up reads their count, rather than grown a few entries at a time
# (every step a copy and a new hash of what it held). The built-ins are compacted as they were once
# all are made, so each ends as it did before.
foreach(kind "normal valued" "native function")
  quillan_duktape_patch(duk_source "\t\t/* ${kind} properties */\n\t\tnum = (duk_small_uint_t) duk_bd_decode_varuint(bd);\n"
    "\t\t/* ${kind} properties */\n\t\tnum = (duk_small_uint_t) duk_bd_decode_varuint(bd);
\t\tif (DUK_HOBJECT_GET_ENEXT(h) + num > DUK_HOBJECT_GET_ESIZE(h)) {
\t\t\tduk_hobject_resize_entrypart(thr, h, DUK_HOBJECT_GET_ENEXT(h) + num);
\t\t}\n")
endforeach()
# The built-ins' own strings (names and values that are not among the heap's strings) were decoded
# from their packed form for every heap, a few hundred instructions each, a sixteenth of a page's
# load: a thread decodes each once and every later heap it makes takes it as it stands. Where a
# string starts in the packed data (the byte the decoder reads next and the bits it holds) says
# what it decodes to and where the decoder then stands, which is restored. Each thread keeps its
# own, so heaps made on several threads at once share nothing.
string(PREPEND duk_source "#include <string>\n#include <unordered_map>\n")
quillan_duktape_patch(duk_source "\tduk_uint8_t tmp[DUK_BD_BITPACKED_STRING_MAXLEN];
\tduk_small_uint_t len;

\tlen = duk_bd_decode_bitpacked_string(bd, tmp);
\tduk_push_lstring(thr, (const char *) tmp, (duk_size_t) len);
"
  "\tstruct quillan_decoded {
\t\tstd::string text;
\t\tduk_size_t offset;
\t\tduk_uint32_t currval;
\t\tduk_small_int_t currbits;
\t};
\tthread_local std::unordered_map<duk_size_t, quillan_decoded> quillan_strings;
\tconst duk_size_t quillan_at = (bd->offset << 5) | (duk_size_t) bd->currbits;
\tauto found = quillan_strings.find(quillan_at);
\tif (found == quillan_strings.end()) {
\t\tduk_uint8_t tmp[DUK_BD_BITPACKED_STRING_MAXLEN];
\t\tconst duk_small_uint_t len = duk_bd_decode_bitpacked_string(bd, tmp);
\t\tfound = quillan_strings
\t\t            .emplace(quillan_at,
\t\t                     quillan_decoded{ std::string((const char *) tmp, len), bd->offset, bd->currval, bd->currbits })
\t\t            .first;
\t} else {
\t\tbd->offset = found->second.offset;
\t\tbd->currval = found->second.currval;
\t\tbd->currbits = found->second.currbits;
\t}
\tduk_push_lstring(thr, found->second.text.data(), found->second.text.size());
")
# split makes a piece for every match, a million of them from two megabytes: it asks the clock as
# the API's reads do, every few thousand pieces.
quillan_duktape_patch(duk_source "\t\tduk_put_prop_index(thr, 3, arr_idx);\n\t\tarr_idx++;\n\t\tif (arr_idx >= limit) {\n\t\t\tgoto hit_limit;\n\t\t}\n\n#if defined(DUK_USE_REGEXP_SUPPORT)\n\t\tif (is_regexp) {\n"
  "\t\tduk_put_prop_index(thr, 3, arr_idx);\n\t\tarr_idx++;\n\t\tif (arr_idx >= limit) {\n\t\t\tgoto hit_limit;\n\t\t}\n\t\tquillan_api_step(thr);\n\n#if defined(DUK_USE_REGEXP_SUPPORT)\n\t\tif (is_regexp) {\n")
# Strings are filed under a hash that reads every byte and is keyed with random bits of each heap's
# own (platform/script/StringHash.h): the engine's hash read one byte in every (length / 32) + 1, so
# code could make strings that all share one chain of the string table (and of an object's
# properties), and every new one walked the whole chain: a JSON.parse of two megabytes ran for minutes.
string(PREPEND duk_source "#include \"platform/script/StringHash.h\"\n")
quillan_duktape_patch(duk_source "\tduk_uint32_t hash_seed;\n"
  "\tduk_uint32_t hash_seed;\n\tquillan::script::string_hash::Key quillan_hash_key;\n")
quillan_duktape_patch(duk_source "\tres->hash_seed = (duk_uint32_t) (duk_uintptr_t) res;\n"
  "\tres->hash_seed = (duk_uint32_t) (duk_uintptr_t) res;\n\tres->quillan_hash_key = quillan::script::string_hash::randomKey();\n")
quillan_duktape_patch(duk_source "\thash = heap->hash_seed ^ ((duk_uint32_t) len); /* Bernstein hash init value is normally 5381 */
\tstep = (len >> DUK_USE_STRHASH_SKIP_SHIFT) + 1;
\tfor (off = len; off >= step; off -= step) {
\t\tDUK_ASSERT(off >= 1); /* off >= step, and step >= 1 */
\t\thash = (hash * 33) + str[off - 1];
\t}
"
  "\tDUK_UNREF(step);
\tDUK_UNREF(off);
\thash = quillan::script::string_hash::keyed(str, len, heap->quillan_hash_key);
\tif (heap->curr_thread != NULL) {
\t\tquillan_charge_deferred(heap->curr_thread, len);
\t}
")
# Every heap (every page a web view loads) decoded its built-in strings from their packed form, a few
# hundred instructions each: they are decoded once, the first time a heap is made, and every later heap
# takes them as they stand. Together with the keyed hash above, a heap costs what it did to set up.
quillan_duktape_patch(duk_source "\t\tlen = duk_bd_decode_bitpacked_string(bd, tmp);\n\n\t\t/* No need to length check string: it will never exceed even\n"
  "\t\tstatic const auto *quillan_decoded = [] {
\t\t\tstruct decoded_string {
\t\t\t\tduk_uint8_t bytes[DUK_STRDATA_MAX_STRLEN];
\t\t\t\tduk_small_uint_t length;
\t\t\t};
\t\t\tauto *table = new decoded_string[DUK_HEAP_NUM_STRINGS];
\t\t\tduk_bitdecoder_ctx all;
\t\t\tduk_memzero(&all, sizeof(all));
\t\t\tall.data = (const duk_uint8_t *) duk_strings_data;
\t\t\tall.length = (duk_size_t) DUK_STRDATA_DATA_LENGTH;
\t\t\tfor (duk_small_uint_t k = 0; k < DUK_HEAP_NUM_STRINGS; k++) {
\t\t\t\ttable[k].length = duk_bd_decode_bitpacked_string(&all, table[k].bytes);
\t\t\t}
\t\t\treturn table;
\t\t}();
\t\tDUK_UNREF(bd);
\t\tlen = quillan_decoded[i].length;
\t\tduk_memcpy((void *) tmp, (const void *) quillan_decoded[i].bytes, (size_t) len);

\t\t/* No need to length check string: it will never exceed even\n")
# Enumerating an object sorted its keys by insertion, one memmove for each key out of place: the
# keys of an object filled from its highest index down took minutes in one Object.keys. They are
# sorted in n log n, stably, as the insertion sort did.
string(PREPEND duk_source "#include <algorithm>\n")
quillan_duktape_patch(duk_source "\tkeys = DUK_HOBJECT_E_GET_KEY_BASE(thr->heap, h_obj);

\tfor (idx = idx_start + 1; idx < idx_end; idx++) {
\t\tduk_hstring *h_curr;
\t\tduk_int_fast32_t idx_insert;
\t\tduk__sort_key_t val_curr;

\t\th_curr = keys[idx];
\t\tDUK_ASSERT(h_curr != NULL);

\t\t/* Scan backwards for insertion place.  This works very well
\t\t * when the elements are nearly in order which is the common
\t\t * (and optimized for) case.
\t\t */

\t\tval_curr = duk__hstring_sort_key(h_curr); /* Remains same during scanning. */
\t\tfor (idx_insert = idx - 1; idx_insert >= idx_start; idx_insert--) {
\t\t\tduk_hstring *h_insert;
\t\t\th_insert = keys[idx_insert];
\t\t\tDUK_ASSERT(h_insert != NULL);

\t\t\tif (duk__sort_compare_es6(h_insert, h_curr, val_curr)) {
\t\t\t\tbreak;
\t\t\t}
\t\t}
\t\t/* If we're out of indices, idx_insert == idx_start - 1 and idx_insert++
\t\t * brings us back to idx_start.
\t\t */
\t\tidx_insert++;
\t\tDUK_ASSERT(idx_insert >= 0 && idx_insert <= idx);

\t\t/*        .-- p_insert   .-- p_curr
\t\t *        v              v
\t\t *  | ... | insert | ... | curr
\t\t */

\t\t/* This could also done when the keys are in order, i.e.
\t\t * idx_insert == idx.  The result would be an unnecessary
\t\t * memmove() but we use an explicit check because the keys
\t\t * are very often in order already.
\t\t */
\t\tif (idx != idx_insert) {
\t\t\tduk_memmove((void *) (keys + idx_insert + 1),
\t\t\t            (const void *) (keys + idx_insert),
\t\t\t            ((size_t) (idx - idx_insert) * sizeof(duk_hstring *)));
\t\t\tkeys[idx_insert] = h_curr;
\t\t}
\t}

"
  "\tkeys = DUK_HOBJECT_E_GET_KEY_BASE(thr->heap, h_obj);
\tstd::stable_sort(keys + idx_start, keys + idx_end, [](duk_hstring *a, duk_hstring *b) {
\t\treturn duk__hstring_sort_key(a) < duk__hstring_sort_key(b);
\t});
\tDUK_UNREF(idx);

")
# Work the engine does in C over many items in one call asks the clock by the items, wherever an
# error can be caught (never at the host's top level, where nothing would): JSON.parse for each value
# it reads and JSON.stringify for each it writes, the compiler for each token, an enumeration for each
# key it gathers (and the regular-expression compiler below). Each of those ran without a look at the
# clock until it was done.
quillan_duktape_patch(duk_source "static thread_local duk_uint32_t quillan_api_steps = 0;\n"
  "static thread_local duk_uint32_t quillan_work_items = 0;
DUK_LOCAL void quillan_check_now(duk_hthread *thr) {
\tquillan_check_due = 0;
\tif (DUK_USE_EXEC_TIMEOUT_CHECK(thr->heap->heap_udata)) {
\t\tDUK_ERROR_RANGE(thr, \"execution timeout\");
\t}
}
/* Whether an error may be thrown here: something will catch it, and no error is being made (an error
 * thrown while one is made ends the entry with a double fault rather than the stop). */
DUK_LOCAL duk_bool_t quillan_may_throw(duk_hthread *thr) {
\treturn thr->heap->lj.jmpbuf_ptr != NULL && !thr->heap->creating_error;
}
DUK_LOCAL void quillan_work_step(duk_hthread *thr) {
\tif (((++quillan_work_items & 0xfffU) != 0 && !quillan_check_due) || !quillan_may_throw(thr)) {
\t\treturn;
\t}
\tquillan_check_now(thr);
}
/* Whether the stop may be thrown here, and code runs: not the host at its top level (reading the error
 * an entry ended with, say). */
DUK_LOCAL duk_bool_t quillan_may_stop(duk_hthread *thr) {
\treturn thr->callstack_curr != NULL && quillan_may_throw(thr);
}
DUK_LOCAL void quillan_stop_if_due(duk_hthread *thr) {
\tif (DUK_UNLIKELY(quillan_check_due) && quillan_may_stop(thr)) {
\t\tquillan_check_now(thr);
\t}
}
/* Charged work stops the engine where it is charged, once it takes the engine past its clock. */
DUK_LOCAL void quillan_charge(duk_hthread *thr, duk_size_t bytes) {
\tquillan_charge_deferred(thr, bytes);
\tquillan_stop_if_due(thr);
}
/* A step up a prototype chain counts as 256 bytes of work, so that a read or a write through a chain
 * of thousands of objects asks the clock every few of them. */
DUK_LOCAL void quillan_hop(duk_hthread *thr) {
\tquillan_charge(thr, 256);
}
/* The same in a walk that must not throw: the step only marks the check. */
DUK_LOCAL void quillan_hop_marking(duk_hthread *thr, duk_bool_t must_not_throw) {
\tif (must_not_throw) {
\t\tquillan_charge_deferred(thr, 256);
\t} else {
\t\tquillan_hop(thr);
\t}
}
static thread_local duk_uint32_t quillan_calls = 0;
DUK_LOCAL void quillan_call_step(duk_hthread *thr) {
\tif (((++quillan_calls & 0x3fU) != 0 && !quillan_check_due) || !quillan_may_stop(thr)) {
\t\treturn;
\t}
\tquillan_check_now(thr);
}

static thread_local duk_uint32_t quillan_api_steps = 0;\n")
quillan_duktape_patch(duk_source "\tx = duk__json_dec_get_nonwhite(js_ctx);\n\n\tDUK_DDD(DUK_DDDPRINT(\"parse_value: initial x=%ld\", (long) x));\n"
  "\tquillan_work_step(thr);\n\tx = duk__json_dec_get_nonwhite(js_ctx);\n\n\tDUK_DDD(DUK_DDDPRINT(\"parse_value: initial x=%ld\", (long) x));\n")
quillan_duktape_patch(duk_source "\ttv_holder = DUK_GET_TVAL_POSIDX(thr, idx_holder);\n\tDUK_ASSERT(DUK_TVAL_IS_OBJECT(tv_holder));\n\ttv_key = DUK_GET_TVAL_NEGIDX(thr, -1);\n"
  "\tquillan_work_step(thr);\n\ttv_holder = DUK_GET_TVAL_POSIDX(thr, idx_holder);\n\tDUK_ASSERT(DUK_TVAL_IS_OBJECT(tv_holder));\n\ttv_key = DUK_GET_TVAL_NEGIDX(thr, -1);\n")
quillan_duktape_patch(duk_source "DUK_LOCAL void duk__advance_helper(duk_compiler_ctx *comp_ctx, duk_small_int_t expect) {\n\tduk_hthread *thr = comp_ctx->thr;\n\tduk_bool_t regexp;\n"
  "DUK_LOCAL void duk__advance_helper(duk_compiler_ctx *comp_ctx, duk_small_int_t expect) {\n\tduk_hthread *thr = comp_ctx->thr;\n\tduk_bool_t regexp;\n\n\tquillan_work_step(thr);\n")
# The regular-expression compiler, for a character class that ignores case, works out each range's
# case-folded ranges a discontinuity at a time: milliseconds for a range over the whole plane, so a
# class of a few thousand such ranges, a few kilobytes of pattern, took seconds.
quillan_duktape_patch(duk_source "\t\tr_disc = duk__re_canon_next_discontinuity(i, r2);\n"
  "\t\tquillan_work_step(re_ctx->thr);\n\t\tr_disc = duk__re_canon_next_discontinuity(i, r2);\n")
quillan_duktape_patch(duk_source "\tduk_push_hstring(thr, k);\n\tduk_push_true(thr);\n\tduk_put_prop(thr, -3);\n}\n"
  "\tduk_push_hstring(thr, k);\n\tduk_push_true(thr);\n\tduk_put_prop(thr, -3);\n\tquillan_work_step(thr);\n}\n")
# An allocation the cap refuses cost ten rounds of garbage collection, and each emergency round
# compacted every object of the heap, each compaction a protected call that needs memory in turn, so
# that each failed with an error thrown and caught: tens of seconds in one call for a heap of many
# small objects at its cap. No heap of ours has finalizers, so a second round frees nothing a first
# did not: one ordinary round and one emergency round, and compaction ends at its first failure.
quillan_duktape_patch(duk_source "#define DUK_HEAP_ALLOC_FAIL_MARKANDSWEEP_LIMIT \\\n\t10 /* "
  "#define DUK_HEAP_ALLOC_FAIL_MARKANDSWEEP_LIMIT \\\n\t2 /* ")
quillan_duktape_patch(duk_source "#define DUK_HEAP_ALLOC_FAIL_MARKANDSWEEP_EMERGENCY_LIMIT \\\n\t3 /* "
  "#define DUK_HEAP_ALLOC_FAIL_MARKANDSWEEP_EMERGENCY_LIMIT \\\n\t2 /* ")
quillan_duktape_patch(duk_source "\t\tduk_safe_call(thr, duk__protected_compact_object, NULL, 1, 0);\n"
  "\t\tif (duk_safe_call(thr, duk__protected_compact_object, NULL, 1, 0) != DUK_EXEC_SUCCESS) {\n\t\t\tbreak;\n\t\t}\n")
# What runs in C between two instructions asks the clock too. Charged work of a mebibyte makes the next
# step ask, wherever it comes: a built-in's read through the API, an item of the work above, or a call.
# A call made while code runs asks at least every 64 calls, so a built-in that calls back into natives
# (forEach over a native function, sort) is stopped in time however little bytecode runs; a call the
# host makes at the top (reading the error an entry ended with) never does. Throwing there is what a
# call past the recursion limit does.
quillan_duktape_patch(duk_source "\tduk__call_c_recursion_limit_check(thr);
\tthr->heap->call_recursion_depth++;
\tduk_require_stack(thr, DUK__CALL_HANDLING_REQUIRE_STACK);
"
  "\tquillan_call_step(thr);
\tduk__call_c_recursion_limit_check(thr);
\tthr->heap->call_recursion_depth++;
\tduk_require_stack(thr, DUK__CALL_HANDLING_REQUIRE_STACK);
")
# Work in C that grows with a buffer or a table is charged: comparing, copying, filling and writing
# buffers, a typed array's set, the arguments a bound function adds to each call, the slots an array's
# shortened length and an enumeration look at, a date's text; a typed array's set element by element,
# case conversion a character at a time and an enumeration's slots ask the clock as they go.
quillan_duktape_patch(duk_source "\tif (DUK_HBUFOBJ_VALID_SLICE(h_bufarg1) && DUK_HBUFOBJ_VALID_SLICE(h_bufarg2)) {
\t\tcomp_res = duk_js_data_compare(
"
  "\tquillan_charge(thr, (duk_size_t) h_bufarg1->length);
\tif (DUK_HBUFOBJ_VALID_SLICE(h_bufarg1) && DUK_HBUFOBJ_VALID_SLICE(h_bufarg2)) {
\t\tcomp_res = duk_js_data_compare(
")
quillan_duktape_patch(duk_source "\tp = (DUK_HBUFOBJ_GET_SLICE_BASE(thr->heap, h_this) + fill_offset);
\tfill_length = (duk_size_t) (fill_end - fill_offset);
"
  "\tp = (DUK_HBUFOBJ_GET_SLICE_BASE(thr->heap, h_this) + fill_offset);
\tfill_length = (duk_size_t) (fill_end - fill_offset);
\tquillan_charge(thr, fill_length);
")
quillan_duktape_patch(duk_source "\tDUK_ASSERT(copy_size >= 1);
\tDUK_ASSERT(source_ustart <= (duk_uint_t) source_length);
"
  "\tquillan_charge(thr, (duk_size_t) copy_size);
\tDUK_ASSERT(copy_size >= 1);
\tDUK_ASSERT(source_ustart <= (duk_uint_t) source_length);
")
quillan_duktape_patch(duk_source "\t\tduk_memcpy_unsafe((void *) (DUK_HBUFOBJ_GET_SLICE_BASE(thr->heap, h_this) + offset),
"
  "\t\tquillan_charge(thr, (duk_size_t) length);
\t\tduk_memcpy_unsafe((void *) (DUK_HBUFOBJ_GET_SLICE_BASE(thr->heap, h_this) + offset),
")
quillan_duktape_patch(duk_source "\t\t\tduk_memmove_unsafe((void *) p_dst_base, (const void *) p_src_base, (size_t) dst_length);
\t\t\treturn 0;
"
  "\t\t\tquillan_charge(thr, (duk_size_t) dst_length);
\t\t\tduk_memmove_unsafe((void *) p_dst_base, (const void *) p_src_base, (size_t) dst_length);
\t\t\treturn 0;
")
quillan_duktape_patch(duk_source "\t\t\tduk_hbufobj_validated_write(thr, h_this, p_dst, dst_elem_size);
\t\t\tduk_pop(thr);
"
  "\t\t\tduk_hbufobj_validated_write(thr, h_this, p_dst, dst_elem_size);
\t\t\tduk_pop(thr);
\t\t\tquillan_work_step(thr);
")
quillan_duktape_patch(duk_source "\t\t\tlen = h_bound->nargs;
\t\t\tDUK_ASSERT(len == 0 || tv_args != NULL);
"
  "\t\t\tlen = h_bound->nargs;
\t\t\tDUK_ASSERT(len == 0 || tv_args != NULL);
\t\t\tquillan_charge(thr, (duk_size_t) len * sizeof(duk_tval));
")
quillan_duktape_patch(duk_source "\t\tDUK_ASSERT(i <= DUK_HOBJECT_GET_ASIZE(obj));

\t\twhile (i > new_len) {
"
  "\t\tif (i > new_len) {
\t\t\tquillan_charge_deferred(thr, (duk_size_t) (i - new_len) * sizeof(duk_tval));
\t\t}
\t\tDUK_ASSERT(i <= DUK_HOBJECT_GET_ASIZE(obj));

\t\twhile (i > new_len) {
")
quillan_duktape_patch(duk_source "\t\ttarget_len = new_len;
\t\tif (force_flag) {
"
  "\t\tquillan_charge_deferred(thr, (duk_size_t) DUK_HOBJECT_GET_ENEXT(obj) * 2 * sizeof(duk_tval));
\t\ttarget_len = new_len;
\t\tif (force_flag) {
")
quillan_duktape_patch(duk_source "\t\t\t\ttv = DUK_HOBJECT_A_GET_VALUE_PTR(thr->heap, curr, i);
\t\t\t\tif (DUK_TVAL_IS_UNUSED(tv)) {
\t\t\t\t\tcontinue;
\t\t\t\t}
\t\t\t\tk = duk_heap_strtable_intern_u32_checked(thr, (duk_uint32_t) i); /* Fragile reachability. */
"
  "\t\t\t\tquillan_work_step(thr);
\t\t\t\ttv = DUK_HOBJECT_A_GET_VALUE_PTR(thr->heap, curr, i);
\t\t\t\tif (DUK_TVAL_IS_UNUSED(tv)) {
\t\t\t\t\tcontinue;
\t\t\t\t}
\t\t\t\tk = duk_heap_strtable_intern_u32_checked(thr, (duk_uint32_t) i); /* Fragile reachability. */
")
quillan_duktape_patch(duk_source "\t\t\tk = DUK_HOBJECT_E_GET_KEY(thr->heap, curr, i);
\t\t\tif (!k) {
\t\t\t\tcontinue;
\t\t\t}
\t\t\tif (!(enum_flags & DUK_ENUM_INCLUDE_NONENUMERABLE) &&
"
  "\t\t\tquillan_work_step(thr);
\t\t\tk = DUK_HOBJECT_E_GET_KEY(thr->heap, curr, i);
\t\t\tif (!k) {
\t\t\t\tcontinue;
\t\t\t}
\t\t\tif (!(enum_flags & DUK_ENUM_INCLUDE_NONENUMERABLE) &&
")
quillan_duktape_patch(duk_source "\tDUK_ASSERT(str != NULL);
\tDUK_DDD(DUK_DDDPRINT(\"parse datetime from string '%s'\", (const char *) str));
"
  "\tDUK_ASSERT(str != NULL);
\tDUK_DDD(DUK_DDDPRINT(\"parse datetime from string '%s'\", (const char *) str));
\tquillan_charge(thr, strlen(str));
")
quillan_duktape_patch(duk_source "DUK_INTERNAL void duk_unicode_case_convert_string(duk_hthread *thr, duk_bool_t uppercase) {\n"
  "DUK_LOCAL_DECL void quillan_work_step(duk_hthread *thr);\nDUK_INTERNAL void duk_unicode_case_convert_string(duk_hthread *thr, duk_bool_t uppercase) {\n")
quillan_duktape_patch(duk_source "\t\t\tduk__case_transform_helper(thr, bw, (duk_codepoint_t) curr, prev, next, uppercase);
"
  "\t\t\tquillan_work_step(thr);
\t\t\tduk__case_transform_helper(thr, bw, (duk_codepoint_t) curr, prev, next, uppercase);
")
# A lookup of a name walks every scope (a with statement's object and its prototypes, each); ten
# thousand nested scopes over ten thousand prototypes took most of a second in one instruction. The
# walk asks the clock as it goes, where it may already throw.
quillan_duktape_patch(duk_source "\tsanity = DUK_HOBJECT_PROTOTYPE_CHAIN_SANITY;
\twhile (env != NULL) {
\t\tduk_small_uint_t cl;
\t\tduk_uint_t attrs;
"
  "\tsanity = DUK_HOBJECT_PROTOTYPE_CHAIN_SANITY;
\twhile (env != NULL) {
\t\tduk_small_uint_t cl;
\t\tduk_uint_t attrs;

\t\tquillan_work_step(thr);
")
# The compiler looks for a duplicate among all active labels for each label: the clock is asked by the
# labels compared.
quillan_duktape_patch(duk_source "\twhile (li > li_start) {
\t\tli--;

\t\tif (li->h_label == h_label && h_label != DUK_HTHREAD_STRING_EMPTY_STRING(thr)) {
"
  "\twhile (li > li_start) {
\t\tli--;
\t\tquillan_work_step(thr);

\t\tif (li->h_label == h_label && h_label != DUK_HTHREAD_STRING_EMPTY_STRING(thr)) {
")
# The regular-expression compiler inserts each alternative and each optional copy of a quantified atom
# in front of what it emitted before, moving all of it: the bytes moved are charged, and the compiler
# asks the clock at each token and each copy. The matcher counts a back reference as the characters
# it compares, not as one step.
quillan_duktape_patch(duk_source "\tDUK_BW_INSERT_ENSURE_BYTES(re_ctx->thr, &re_ctx->bw, offset, buf, (duk_size_t) len);
"
  "\tquillan_charge(re_ctx->thr, (duk_size_t) DUK__RE_BUFLEN(re_ctx) - offset);
\tDUK_BW_INSERT_ENSURE_BYTES(re_ctx->thr, &re_ctx->bw, offset, buf, (duk_size_t) len);
")
quillan_duktape_patch(duk_source "\tDUK_BW_INSERT_ENSURE_SLICE(re_ctx->thr, &re_ctx->bw, offset, data_offset, data_length);
"
  "\tquillan_charge(re_ctx->thr, (duk_size_t) DUK__RE_BUFLEN(re_ctx) - offset + data_length);
\tDUK_BW_INSERT_ENSURE_SLICE(re_ctx->thr, &re_ctx->bw, offset, data_offset, data_length);
")
quillan_duktape_patch(duk_source "\tDUK_BW_REMOVE_ENSURE_SLICE(re_ctx->thr, &re_ctx->bw, data_offset, data_length);
"
  "\tquillan_charge(re_ctx->thr, (duk_size_t) DUK__RE_BUFLEN(re_ctx) - data_offset);
\tDUK_BW_REMOVE_ENSURE_SLICE(re_ctx->thr, &re_ctx->bw, data_offset, data_length);
")
quillan_duktape_patch(duk_source "\tfor (;;) {
\t\t/* atom_char_length, atom_start_offset, atom_start_offset reflect the
"
  "\tfor (;;) {
\t\tquillan_work_step(re_ctx->thr);
\t\t/* atom_char_length, atom_start_offset, atom_start_offset reflect the
")
quillan_duktape_patch(duk_source "\t\t\t\twhile (tmp_qmin > 0) {
"
  "\t\t\t\twhile (tmp_qmin > 0) {
\t\t\t\t\tquillan_charge(re_ctx->thr, (duk_size_t) atom_code_length);
\t\t\t\t\tquillan_work_step(re_ctx->thr);
")
quillan_duktape_patch(duk_source "\t\t\t\t\twhile (tmp_qmax > 0) {
"
  "\t\t\t\t\twhile (tmp_qmax > 0) {
\t\t\t\t\t\tquillan_work_step(re_ctx->thr);
")
quillan_duktape_patch(duk_source "\t\t\tp = re_ctx->saved[idx];
\t\t\twhile (p < re_ctx->saved[idx + 1]) {
"
  "\t\t\tquillan_re_steps(re_ctx, (duk_size_t) (re_ctx->saved[idx + 1] - re_ctx->saved[idx]));
\t\t\tp = re_ctx->saved[idx];
\t\t\twhile (p < re_ctx->saved[idx + 1]) {
")
# Marking for garbage collection goes 256 objects deep and flags the object it stops at; every flagged
# round then scanned the whole heap, and a list linked from older objects to newer ones needed a round
# for every 256 of them: minutes of collection in one allocation, which can neither throw nor ask the
# clock. Objects the marking stops at wait on a list of their own instead, and are marked from there,
# each once (the flag and the scans are left for a list that overflows).
string(PREPEND duk_source "#include <vector>\n")
quillan_duktape_patch(duk_source "/* Mark any duk_heaphdr type.  Recursion tracking happens only here. */
"
  "static thread_local std::vector<duk_heaphdr *> quillan_mark_pending;
static thread_local duk_bool_t quillan_mark_overflowed = 0;
DUK_LOCAL DUK_NOINLINE DUK_COLD duk_bool_t quillan_mark_defer(duk_heaphdr *h) {
\ttry {
\t\tif (quillan_mark_pending.size() >= ((duk_size_t) 1 << 16)) {
\t\t\treturn 0;
\t\t}
\t\tif (quillan_mark_pending.capacity() == 0) {
\t\t\tquillan_mark_pending.reserve((duk_size_t) 1 << 16);
\t\t}
\t\tquillan_mark_pending.push_back(h);
\t\treturn 1;
\t} catch (...) {
\t\treturn 0;
\t}
}

/* Mark any duk_heaphdr type.  Recursion tracking happens only here. */
")
quillan_duktape_patch(duk_source "\t\tDUK_HEAP_SET_MARKANDSWEEP_RECLIMIT_REACHED(heap);
\t\tDUK_HEAPHDR_SET_TEMPROOT(h);
\t\treturn;
"
  "\t\tDUK_HEAP_SET_MARKANDSWEEP_RECLIMIT_REACHED(heap);
\t\tif (!quillan_mark_defer(h)) {
\t\t\tDUK_HEAPHDR_SET_TEMPROOT(h);
\t\t\tquillan_mark_overflowed = 1;
\t\t}
\t\treturn;
")
quillan_duktape_patch(duk_source "DUK_LOCAL void duk__mark_temproots_by_heap_scan(duk_heap *heap) {
"
  "/* Marks from each waiting object in turn; true when no object was flagged instead (no scan is due). */
DUK_LOCAL duk_bool_t quillan_mark_drain(duk_heap *heap) {
\twhile (!quillan_mark_pending.empty()) {
\t\tduk_heaphdr *h = quillan_mark_pending.back();
\t\tquillan_mark_pending.pop_back();
\t\tDUK_HEAPHDR_CLEAR_REACHABLE(h);
\t\tduk__mark_heaphdr_nonnull(heap, h);
\t}
\tif (quillan_mark_overflowed) {
\t\tquillan_mark_overflowed = 0;
\t\treturn 0;
\t}
\treturn 1;
}

DUK_LOCAL void duk__mark_temproots_by_heap_scan(duk_heap *heap) {
")
quillan_duktape_patch(duk_source "\t\tDUK_HEAP_CLEAR_MARKANDSWEEP_RECLIMIT_REACHED(heap);

\t\thdr = heap->heap_allocated;
"
  "\t\tDUK_HEAP_CLEAR_MARKANDSWEEP_RECLIMIT_REACHED(heap);
\t\tif (quillan_mark_drain(heap)) {
\t\t\tcontinue;
\t\t}

\t\thdr = heap->heap_allocated;
")
# Freeing an object, by its last reference or in a collection, checks whether it or any of its
# prototypes has a finalizer, a walk of up to ten thousand prototypes for each object: dropping a chain
# of 300,000 objects took seconds in one assignment, which can neither throw nor ask the clock. Only
# the engine's own API sets a finalizer, and no heap of ours does (code has no way to): until one is
# set anywhere, no object has one and no walk is made.
string(PREPEND duk_source "#include <atomic>\nstatic std::atomic<bool> quillan_finalizer_set{false};\n")
quillan_duktape_patch(duk_source "\tif (callable) {
\t\tDUK_HOBJECT_SET_HAVE_FINALIZER(h);
"
  "\tif (callable) {
\t\tquillan_finalizer_set.store(true, std::memory_order_relaxed);
\t\tDUK_HOBJECT_SET_HAVE_FINALIZER(h);
")
quillan_duktape_patch(duk_source "\tsanity = DUK_HOBJECT_PROTOTYPE_CHAIN_SANITY;
\tdo {
\t\tif (DUK_UNLIKELY(DUK_HOBJECT_HAS_HAVE_FINALIZER(obj))) {
"
  "\tif (!quillan_finalizer_set.load(std::memory_order_relaxed)) {
\t\treturn 0;
\t}
\tsanity = DUK_HOBJECT_PROTOTYPE_CHAIN_SANITY;
\tdo {
\t\tif (DUK_UNLIKELY(DUK_HOBJECT_HAS_HAVE_FINALIZER(obj))) {
")
# Charged work stops the engine where it is charged: a charge that takes the engine past its clock
# throws the stop there, rather than marking a check that a loop in C may never reach (the result of
# an exec with thousands of groups, each interned over megabytes; a built-in converting tens of
# thousands of arguments of a mebibyte each). Where a charge is made from a place that cannot throw
# (the allocator, the string table's hash, an array's length being cut), it only marks the check, and
# every place that can already fail for memory (an allocation, an interned string, a buffer, a value
# stack or a property table that must grow; each throws when the memory is not there) asks it first:
# an engine past its clock stops there as at an allocation that fails.
quillan_duktape_patch(duk_source "DUK_INTERNAL DUK_INLINE_PERF DUK_HOT void *duk_heap_mem_alloc_checked(duk_hthread *thr, duk_size_t size) {
\tvoid *res;
"
  "DUK_INTERNAL DUK_INLINE_PERF DUK_HOT void *duk_heap_mem_alloc_checked(duk_hthread *thr, duk_size_t size) {
\tvoid *res;

\tquillan_stop_if_due(thr);
")
quillan_duktape_patch(duk_source "DUK_INTERNAL DUK_INLINE_PERF DUK_HOT void *duk_heap_mem_alloc_checked_zeroed(duk_hthread *thr, duk_size_t size) {
\tvoid *res;
"
  "DUK_INTERNAL DUK_INLINE_PERF DUK_HOT void *duk_heap_mem_alloc_checked_zeroed(duk_hthread *thr, duk_size_t size) {
\tvoid *res;

\tquillan_stop_if_due(thr);
")
quillan_duktape_patch(duk_source "\tres = duk_heap_strtable_intern(thr->heap, str, blen);
\tif (DUK_UNLIKELY(res == NULL)) {
"
  "\tquillan_stop_if_due(thr);
\tres = duk_heap_strtable_intern(thr->heap, str, blen);
\tif (DUK_UNLIKELY(res == NULL)) {
")
quillan_duktape_patch(duk_source "\tres = duk_heap_strtable_intern_u32(thr->heap, val);
"
  "\tquillan_stop_if_due(thr);
\tres = duk_heap_strtable_intern_u32(thr->heap, val);
")
quillan_duktape_patch(duk_source "\th = duk_hbuffer_alloc(thr->heap, size, flags, &buf_data);
"
  "\tquillan_stop_if_due(thr);
\th = duk_hbuffer_alloc(thr->heap, size, flags, &buf_data);
")
quillan_duktape_patch(duk_source "\t\tDUK_ERROR_RANGE(thr, \"buffer too long\");
\t\tDUK_WO_NORETURN(return;);
\t}
"
  "\t\tDUK_ERROR_RANGE(thr, \"buffer too long\");
\t\tDUK_WO_NORETURN(return;);
\t}
\tquillan_stop_if_due(thr);
")
quillan_duktape_patch(duk_source "\tmin_size = min_bytes / sizeof(duk_tval); /* from bytes to slots */
"
  "\tmin_size = min_bytes / sizeof(duk_tval); /* from bytes to slots */
\tif (throw_on_error) {
\t\tquillan_stop_if_due(thr);
\t}
")
quillan_duktape_patch(duk_source "\tif (new_e_size_adjusted + new_a_size > DUK_HOBJECT_MAX_PROPERTIES) {
"
  "\tquillan_stop_if_due(thr);
\tif (new_e_size_adjusted + new_a_size > DUK_HOBJECT_MAX_PROPERTIES) {
")
# Writes and deletions through the API count as its reads do, and every step of a walk up a prototype
# chain counts as work (quillan_hop): a built-in writing element after element into an object over a
# chain of ten thousand prototypes walked the chain for each write without a look at the clock. A walk
# that must not throw (a check for a property the engine makes internally) only marks the check.
quillan_duktape_patch(duk_source "\tthrow_flag = duk_is_strict_call(thr);

\trc = duk_hobject_putprop(thr, tv_obj, tv_key, tv_val, throw_flag);
"
  "\tthrow_flag = duk_is_strict_call(thr);

\tquillan_api_step(thr);
\trc = duk_hobject_putprop(thr, tv_obj, tv_key, tv_val, throw_flag);
")
quillan_duktape_patch(duk_source "\trc = duk_hobject_delprop(thr, tv_obj, tv_key, throw_flag);
\tDUK_ASSERT(rc == 0 || rc == 1);

\tduk_pop(thr); /* remove key */
"
  "\tquillan_api_step(thr);
\trc = duk_hobject_delprop(thr, tv_obj, tv_key, throw_flag);
\tDUK_ASSERT(rc == 0 || rc == 1);

\tduk_pop(thr); /* remove key */
")
quillan_duktape_patch_all(duk_source "\tnext_in_chain:
\t\t/* XXX: option to pretend property doesn't exist if sanity limit is
\t\t * hit might be useful.
\t\t */
"
  "\tnext_in_chain:
\t\tquillan_hop(thr);
\t\t/* XXX: option to pretend property doesn't exist if sanity limit is
\t\t * hit might be useful.
\t\t */
" 2)
quillan_duktape_patch(duk_source "\t\t/* not found in 'curr', next in prototype chain; impose max depth */
"
  "\t\tquillan_hop_marking(thr, (flags & DUK_GETDESC_FLAG_IGNORE_PROTOLOOP) != 0);
\t\t/* not found in 'curr', next in prototype chain; impose max depth */
")
quillan_duktape_patch(duk_source "\t\tif (sanity-- == 0) {
\t\t\tif (ignore_loop) {
\t\t\t\tbreak;
"
  "\t\tquillan_hop_marking(thr, ignore_loop);
\t\tif (sanity-- == 0) {
\t\t\tif (ignore_loop) {
\t\t\t\tbreak;
")
quillan_duktape_patch(duk_source "\t\tDUK_ASSERT(val != NULL);
\t\tval = DUK_HOBJECT_GET_PROTOTYPE(thr->heap, val);
\t} while (--sanity > 0);
"
  "\t\tDUK_ASSERT(val != NULL);
\t\tquillan_hop(thr);
\t\tval = DUK_HOBJECT_GET_PROTOTYPE(thr->heap, val);
\t} while (--sanity > 0);
")
quillan_duktape_patch(duk_source "\t\tduk_get_prototype(thr, -1);
\t\tduk_remove(thr, -2);
\t}
\treturn 1;
"
  "\t\tquillan_hop(thr);
\t\tduk_get_prototype(thr, -1);
\t\tduk_remove(thr, -2);
\t}
\treturn 1;
")
# The matcher counts the capture slots it saves and restores as steps: a lookahead saves every slot,
# and a pattern of a million groups made each try a copy of sixteen megabytes counted as one step.
quillan_duktape_patch(duk_source "DUK_LOCAL const duk_uint8_t *duk__match_regexp(duk_re_matcher_ctx *re_ctx, const duk_uint8_t *pc, const duk_uint8_t *sp) {
"
  "DUK_LOCAL void quillan_re_steps(duk_re_matcher_ctx *re_ctx, duk_size_t n) {
\tre_ctx->quillan_steps_to_check = n >= re_ctx->quillan_steps_to_check ? 0 : re_ctx->quillan_steps_to_check - (duk_uint32_t) n;
}

DUK_LOCAL const duk_uint8_t *duk__match_regexp(duk_re_matcher_ctx *re_ctx, const duk_uint8_t *pc, const duk_uint8_t *sp) {
")
quillan_duktape_patch(duk_source "\t\t\tduk_memcpy(range_save, re_ctx->saved + idx_start, sizeof(duk_uint8_t *) * idx_count);
"
  "\t\t\tquillan_re_steps(re_ctx, idx_count);
\t\t\tduk_memcpy(range_save, re_ctx->saved + idx_start, sizeof(duk_uint8_t *) * idx_count);
")
quillan_duktape_patch(duk_source "\t\t\tduk_memcpy((void *) (re_ctx->saved + idx_start),
\t\t\t           (const void *) range_save,
"
  "\t\t\tquillan_re_steps(re_ctx, idx_count);
\t\t\tduk_memcpy((void *) (re_ctx->saved + idx_start),
\t\t\t           (const void *) range_save,
")
quillan_duktape_patch(duk_source "\t\t\tduk_memcpy(full_save, re_ctx->saved, sizeof(duk_uint8_t *) * re_ctx->nsaved);
"
  "\t\t\tquillan_re_steps(re_ctx, re_ctx->nsaved);
\t\t\tduk_memcpy(full_save, re_ctx->saved, sizeof(duk_uint8_t *) * re_ctx->nsaved);
")
quillan_duktape_patch(duk_source "\t\t\tduk_memcpy((void *) re_ctx->saved, (const void *) full_save, sizeof(duk_uint8_t *) * re_ctx->nsaved);
"
  "\t\t\tquillan_re_steps(re_ctx, re_ctx->nsaved);
\t\t\tduk_memcpy((void *) re_ctx->saved, (const void *) full_save, sizeof(duk_uint8_t *) * re_ctx->nsaved);
")
# The allocator charges what it hands out while code runs.
string(APPEND duk_source "
extern \"C\" void quillan_duk_charge(duk_context *ctx, duk_size_t bytes) {
\tquillan_charge_deferred((duk_hthread *) ctx, bytes);
}
")
# Whatever runs asks the clock at its next instruction: after a function of ours found the time up
# and threw the stop, so that code that catches the error cannot run on until the next periodic
# check; and after the cap refused an allocation, so that a loop whose every turn runs into the cap
# (each turn a round or two of garbage collection over the whole heap) is stopped in time.
string(APPEND duk_source "
extern \"C\" void quillan_duk_check_soon(duk_context *ctx) {
\tduk_hthread *thr = (duk_hthread *) ctx;
\tif (thr->heap->curr_thread != NULL) {
\t\tthr->heap->curr_thread->interrupt_counter = 0;
\t}
}
")
# Written beside and copied only when changed, so a new configure does not rebuild the engine.
file(WRITE ${QUILLAN_DUKTAPE_DIR}/duktape.cpp.new "${duk_source}")
configure_file(${QUILLAN_DUKTAPE_DIR}/duktape.cpp.new ${QUILLAN_DUKTAPE_DIR}/duktape.cpp COPYONLY)

add_library(quillan_duktape STATIC ${QUILLAN_DUKTAPE_DIR}/duktape.cpp)
target_include_directories(quillan_duktape BEFORE PUBLIC ${QUILLAN_DUKTAPE_DIR})
target_include_directories(quillan_duktape PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_options(quillan_duktape PRIVATE -w -fno-sanitize=all -O2)
target_link_libraries(quillan_duktape PUBLIC m)
