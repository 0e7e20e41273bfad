#pragma once
// Main thread only.
// The selectors pages find their elements with: a type (a tag name or *), #id, .class, [name] and
// [name=value] with its ~=, |=, ^=, $= and *= forms (the value a name or quoted), any compound of
// these, the descendant (a b) and child (a > b) combinators, and lists (a, b). Names and quoted
// values are read as style sheets write them, escapes (\31 , \.) decoded; a name never starts with a
// digit. The values of the attributes HTML treats as keywords (type, rel, lang and the like) are
// compared ignoring ASCII case, as browsers compare them. Anything else (pseudo-classes, sibling
// combinators, namespaces) is refused when the selector is read: a page asking for more learns so
// at once instead of getting a wrong answer.
//
// A selector comes from outside and may be long: what it holds is charged to the budget it is read
// with for as long as it lives, and reading it or matching an element against it asks the budget's
// checkpoint as the work goes, so that the caller can end the work when its time is up.

#include "platform/ui/web/Document.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillan::ui::web {

class Selector {
public:
    // What a selector is held to. `reserve` is asked before the selector takes more memory (false
    // refuses it and the reading fails) and `release` given it back when the selector goes;
    // `checkpoint` is asked every few thousand steps of reading or matching and ends the work by
    // throwing (nothing is left half done). Each may be empty.
    struct Budget {
        std::function<bool(std::size_t bytes)> reserve;
        std::function<void(std::size_t bytes)> release;
        std::function<void()> checkpoint;
    };

    // nullopt when the text is not a selector of that grammar, or the budget refused its memory;
    // `error` then says why.
    static std::optional<Selector> parse(std::string_view text, std::string* error = nullptr, Budget budget = {});

    ~Selector();
    Selector(Selector&& other) noexcept;
    Selector& operator=(Selector&&) = delete;
    Selector(const Selector&) = delete;
    Selector& operator=(const Selector&) = delete;

    // Whether the element matches one of the list's selectors. `steps` grows with the work done:
    // one for every test and ancestor visited and every attribute looked at, and one more for every
    // kBytesPerStep bytes a test compares, for callers that bound it; the checkpoint is asked each
    // time it passes a multiple of kStepsPerCheckpoint. The work is linear in the element's depth
    // for each compound of the selector, and each test linear in the bytes it compares.
    bool matches(const Node& element, std::size_t& steps) const;

    static constexpr std::size_t kStepsPerCheckpoint = 4096;
    static constexpr std::size_t kBytesPerStep = 64;

private:
    struct Attribute {
        std::string name;
        char op = 0; // 0: present; '=', '~', '|', '^', '$', '*'
        std::string value; // in lower case when the test ignores case
        bool ignoresCase = false;
        // For '*': of each prefix of the value, the length of the longest prefix that is also a
        // proper suffix of it, where a search goes on after a partial match fails.
        std::vector<std::uint32_t> fallback;
    };
    struct Compound {
        std::string tag; // "": any
        std::vector<std::string> ids;
        std::vector<std::string> classes;
        std::vector<Attribute> attributes;
        bool childOfNext = false; // joined to the compound before it by '>' rather than a blank
    };
    // Compounds left to right; the last is the element itself.
    using Complex = std::vector<Compound>;
    // How a run of compounds joined by '>' fits an element and its ancestors.
    enum class Fit { Matched, Mismatched, OutOfAncestors };

    explicit Selector(Budget budget) : budget_(std::move(budget)) {}
    // Takes `bytes` more of the budget; false when it refuses.
    bool charge(std::size_t bytes);
    void step(std::size_t& steps, std::size_t count) const;
    static std::size_t cost(const Compound& compound);
    // Builds the value's fallback table for a substring test; false when the budget refuses it.
    bool prepareSearch(Attribute& attribute);

    // The element's value of the attribute, nullptr when it has none.
    const std::string* attributeOf(const Node& element, std::string_view name, std::size_t& steps) const;
    bool passes(const Attribute& test, std::string_view value) const;

    bool matchesCompound(const Compound& compound, const Node& element, std::size_t& steps) const;
    bool matchesComplex(const Complex& complex, const Node& element, std::size_t& steps) const;
    // Whether complex[first..last] fits `node` and the ancestors above it, the last compound at
    // `node`; on a fit, `node` becomes the topmost of them.
    Fit fitRun(const Complex& complex, std::size_t first, std::size_t last, const Node*& node,
               std::size_t& steps) const;

    Budget budget_;
    std::size_t charged_ = 0;
    std::vector<Complex> list_;
};

} // namespace quillan::ui::web
