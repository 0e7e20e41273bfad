#pragma once
// Character references in feed titles and descriptions replaced by their characters, from a
// fixed table of 72 references. Some rows deliberately simplify ("&nbsp;" gives a plain blank,
// "&ndash;" a hyphen, curly apostrophes and closing quotes straight ones); references not in
// the table stay as written and are logged so the table can grow.

#include <string>
#include <string_view>
#include <unordered_map>

namespace quillan::formats {

class HTMLEntitiesConverter {
public:
    // Fills the shared table on first use.
    HTMLEntitiesConverter();

    // One left-to-right pass over every "&[#a-zA-Z0-9]*;": a replacement is never scanned
    // again, so "&amp;lt;" gives "&lt;", not "<". References are matched exactly (case counts;
    // hexadecimal ones are not in the table).
    std::string convertEntiesInString(std::string_view text) const;

    // Reference text ("&eacute;") → replacement, UTF-8. Shared by every converter for the run.
    static const std::unordered_map<std::string, std::string>& knownEntities();
};

} // namespace quillan::formats
