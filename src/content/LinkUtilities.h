#pragma once
// The table of file extensions behind the link media tests: the bundle resource
// "mime_types.plist", a dictionary from an extension (as written after the last dot of a URL) to
// a kind word ("video", "audio", "image", ...). Loaded once per process; safe from any thread.

#include "src/content/Entities.h"

#include "platform/foundation/Value.h"

#include <string>
#include <string_view>

namespace quillan::content {

class LinkUtilities {
public:
    // Loads the table unless it is loaded already. A missing or malformed resource is logged and
    // leaves the table empty (no href is then a video by its extension).
    static void initialize();
    // Forgets the table, so the next use reads the bundle again (after the bundle changed).
    static void reset();
    // The loaded table (loading it first when needed).
    static foundation::Dictionary mimeTypes();

    // nullopt for nullopt; else the text after the last "." of the whole string (query and
    // fragment included), or nullopt when there is no dot.
    static OptionalString getHrefExtension(const OptionalString& href);
    // YES when the table's kind for the href's extension is "video" (looked up exactly as written).
    static bool isVideo(const OptionalString& href);
};

// The text for the inside of a JavaScript string literal (single- or double-quoted) that is also
// safe inside an HTML script element: backslash, both quotes, CR, LF, U+2028, U+2029, "</" and
// "<!--" are escaped.
std::string stringByEscapingForJavascript(std::string_view text);

} // namespace quillan::content
