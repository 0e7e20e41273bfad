#pragma once

#include <cstddef>
#include <string_view>

namespace quillan::ui::web {

// Markup's own space characters: what separates class names, selector parts and attribute words.
inline bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// The next blank-separated word of `text` from `at` on, `at` moved past it; "" when none is left.
inline std::string_view nextWord(std::string_view text, std::size_t& at) {
    while (at < text.size() && isBlank(text[at])) ++at;
    const std::size_t start = at;
    while (at < text.size() && !isBlank(text[at])) ++at;
    return text.substr(start, at - start);
}

// Whether `word` is one of the text's blank-separated words (an empty word never is).
inline bool hasWord(std::string_view text, std::string_view word) {
    if (word.empty()) return false;
    for (std::size_t at = 0;;) {
        const std::string_view next = nextWord(text, at);
        if (next.empty()) return false;
        if (next == word) return true;
    }
}

} // namespace quillan::ui::web
