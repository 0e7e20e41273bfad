#pragma once
// Main thread only.
// The selectors pages find their elements with: a type (a tag name or *), #id, .class, [name] and
// [name=value] with its ~=, |=, ^=, $= and *= forms (the value bare or quoted), any compound of
// these, the descendant (a b) and child (a > b) combinators, and lists (a, b). Anything else (pseudo
// classes, sibling combinators, namespaces) is refused when the selector is read: a page asking for
// more learns so at once instead of getting a wrong answer.

#include "platform/ui/web/Document.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillan::ui::web {

class Selector {
public:
    // nullopt when the text is not a selector of that grammar; `error` then says why.
    static std::optional<Selector> parse(std::string_view text, std::string* error = nullptr);

    // Whether the element matches one of the list's selectors. `steps` grows with the work done
    // (the ancestors visited), for callers that bound it.
    bool matches(const Node& element, std::size_t& steps) const;

private:
    struct Attribute {
        std::string name;
        char op = 0; // 0: present; '=', '~', '|', '^', '$', '*'
        std::string value;
    };
    struct Compound {
        std::string tag; // "" or "*": any
        std::vector<std::string> ids;
        std::vector<std::string> classes;
        std::vector<Attribute> attributes;
        bool childOfNext = false; // joined to the compound before it by '>' rather than a blank
    };
    // Compounds left to right; the last is the element itself.
    using Complex = std::vector<Compound>;

    static bool matchesCompound(const Compound& compound, const Node& element);
    static bool matchesComplex(const Complex& complex, const Node& element, std::size_t& steps);

    std::vector<Complex> list_;
};

// Whether the element's class attribute holds `name` as one of its blank-separated words.
bool hasClass(const Node& element, std::string_view name);

} // namespace quillan::ui::web
