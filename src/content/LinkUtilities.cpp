/*
 * Tells video links by looking their extension up in a table read from the bundle, and escapes
 * text for script literals. The table, its loaded flag and its mutex sit in one process-wide
 * object. Callers that read the table take the mutex and then run loadLocked, so no call to
 * initialize is needed first; reset only clears it. The escaping function uses none of this state.
 */
#include "src/content/LinkUtilities.h"

#include "platform/foundation/FileManager.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/PropertyList.h"

#include <mutex>

namespace quillan::content {

using foundation::Dictionary;

namespace {

struct Table {
    std::mutex mutex;
    bool loaded = false;
    Dictionary types;
};

Table& table() {
    static Table t;
    return t;
}

// The caller must already hold t.mutex; nothing here locks it.
void loadLocked(Table& t) {
    if (t.loaded) return;
    // Set before the read, so a missing or malformed file is logged once and not tried again until
    // reset clears the flag.
    t.loaded = true;
    t.types = Dictionary();
    std::string path = foundation::pathForResource("mime_types", "plist");
    if (path.empty()) {
        QLOG(nullptr, "mime_types.plist is not in the bundle: no link is a video by its extension");
        return;
    }
    foundation::Error error;
    auto plist = foundation::PropertyList::readFile(path, &error);
    if (!plist || !plist->isDictionary()) {
        QLOG(nullptr, "mime_types.plist could not be read: %s", plist ? "not a dictionary" : error.description().c_str());
        return;
    }
    t.types = *plist->dictionary();
}

} // namespace

void LinkUtilities::initialize() {
    Table& t = table();
    std::lock_guard lock(t.mutex);
    loadLocked(t);
}

void LinkUtilities::reset() {
    Table& t = table();
    std::lock_guard lock(t.mutex);
    t.loaded = false;
    t.types = Dictionary();
}

Dictionary LinkUtilities::mimeTypes() {
    Table& t = table();
    std::lock_guard lock(t.mutex);
    loadLocked(t);
    return t.types;
}

OptionalString LinkUtilities::getHrefExtension(const OptionalString& href) {
    if (!href) return std::nullopt;
    auto dot = href->rfind('.');
    if (dot == std::string::npos) return std::nullopt;
    // "a/clip.mp4?x=1" gives "mp4?x=1"; a trailing dot gives an empty string, not nullopt.
    return href->substr(dot + 1);
}

bool LinkUtilities::isVideo(const OptionalString& href) {
    auto extension = getHrefExtension(href);
    if (!extension) return false;
    Table& t = table();
    std::lock_guard lock(t.mutex);
    loadLocked(t);
    // The lock stays held through the comparison below, because reset replaces the table.
    const foundation::Value* kind = t.types.find(*extension);
    return kind && kind->string() && *kind->string() == "video";
}

std::string stringByEscapingForJavascript(std::string_view text) {
    // A feed entry's whole text comes here: the runs between the bytes that need a look are copied
    // whole rather than a byte at a time.
    const auto plain = [](char c) {
        return c != '\\' && c != '\'' && c != '"' && c != '\r' && c != '\n' && c != '<' &&
               static_cast<unsigned char>(c) != 0xE2;
    };
    std::string out;
    out.reserve(text.size() + 16);
    std::size_t i = 0;
    while (i < text.size()) {
        // The run is empty when two bytes that need a look are adjacent; the append then adds
        // nothing.
        const std::size_t run = i;
        while (i < text.size() && plain(text[i])) ++i;
        out.append(text, run, i - run);
        if (i == text.size()) break;
        char c = text[i];
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\'': out += "\\'"; break;
        case '"': out += "\\\""; break;
        case '\r': out += "\\r"; break;
        case '\n': out += "\\n"; break;
        case '<':
            // "</script>" would end the page's script element; "<!--" would change how the
            // rest of it is read.
            if (text.substr(i, 2) == "</") {
                out += "<\\/";
                // Passes the "<"; the shared step after the switch passes the "/".
                ++i;
            } else if (text.substr(i, 4) == "<!--") {
                // A script reads \x3C back as "<", so the string's value is unchanged.
                out += "\\x3C!--";
                i += 3;
            } else {
                out += c;
            }
            break;
        default:
            // U+2028 and U+2029 (E2 80 A8/A9) end a line inside a script literal.
            if (i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
                out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
                i += 2;
            } else {
                // Another character that starts with E2, such as the euro sign (E2 82 AC): only
                // its first byte is copied here, and the other two go out with the next run.
                out += c;
            }
        }
        ++i;
    }
    return out;
}

} // namespace quillan::content
