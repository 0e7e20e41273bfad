/*
 * Declares the text constants that MMResourceExpander's constructor copies into its table, one for
 * each built-in file name. The extern is needed because a const at namespace scope otherwise has
 * internal linkage, and the definitions in another source file would then not be found by the
 * linker.
 */
#pragma once
// The Base64 text of each built-in image of the SDK (generated at build time from
// src/mirabel/ads/resources).

namespace quillan::mirabel::resources {

extern const char* const back_png;
extern const char* const back_png_iPad;
extern const char* const back_disabled_png;
extern const char* const back_disabled_png_iPad;
extern const char* const forward_png;
extern const char* const forward_png_iPad;
extern const char* const forward_disabled_png;
extern const char* const forward_disabled_png_iPad;
extern const char* const close_png;
extern const char* const close_png_iPad;
extern const char* const toolbar_slice_png;
extern const char* const toolbar_slice_png_iPad;
extern const char* const closebtn_png;
extern const char* const AdsByMirabelOverlay_png;
extern const char* const More_png;
extern const char* const Skip_png;
extern const char* const bg_a_jpg;
extern const char* const bg_b_jpg;
extern const char* const bg_c_jpg;
extern const char* const ml_logo_a_png;
extern const char* const ml_logo_b_png;

} // namespace quillan::mirabel::resources
