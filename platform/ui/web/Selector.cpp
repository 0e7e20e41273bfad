#include "platform/ui/web/Selector.h"

#include "platform/foundation/Text.h"
#include "platform/ui/web/HTMLText.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace quillan::ui::web {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) { return foundation::hexDigitValue(c) >= 0; }
bool isLineBreak(char c) { return c == '\n' || c == '\r' || c == '\f'; }
// What may start a name: a letter, '_' or any byte of a character beyond ASCII.
bool isNameStart(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || static_cast<unsigned char>(c) >= 0x80;
}
bool isNameChar(char c) { return isNameStart(c) || isDigit(c) || c == '-'; }

constexpr char32_t kReplacementCharacter = 0xFFFD;

// The attributes whose values HTML compares ignoring ASCII case (its keywords and the like), in order.
constexpr std::string_view kCaselessAttributes[] = {
    "accept",   "accept-charset", "align",     "alink",    "axis",     "bgcolor",   "charset",   "checked",
    "clear",    "codetype",       "color",     "compact",  "declare",  "defer",     "dir",       "direction",
    "disabled", "enctype",        "face",      "frame",    "hreflang", "http-equiv", "lang",     "language",
    "link",     "media",          "method",    "multiple", "nohref",   "noresize",  "noshade",   "nowrap",
    "readonly", "rel",            "rev",       "rules",    "scope",    "scrolling", "selected",  "shape",
    "target",   "text",           "type",      "valign",   "valuetype", "vlink"};
static_assert(std::ranges::is_sorted(kCaselessAttributes));

bool comparedIgnoringCase(std::string_view attribute) {
    return std::ranges::binary_search(kCaselessAttributes, attribute);
}

// Whether the texts are the same, ignoring ASCII case when `fold`.
bool same(std::string_view text, std::string_view want, bool fold) {
    return fold ? foundation::asciiEqualsIgnoringCase(text, want) : text == want;
}

// Whether `word` is one of the text's blank-separated words, compared as `same` does.
bool hasWordAs(std::string_view text, std::string_view word, bool fold) {
    if (!fold) return hasWord(text, word);
    if (word.empty()) return false;
    for (std::size_t at = 0;;) {
        const std::string_view next = nextWord(text, at);
        if (next.empty()) return false;
        if (same(next, word, true)) return true;
    }
}

// Whether `want` (not empty) occurs in the text, in one pass over it: where a partial match fails,
// the search goes on from the longest prefix of `want` that the bytes matched so far end with, as
// `fallback` gives it, so no byte of the text is read again.
template <bool Fold>
bool occursIn(std::string_view text, std::string_view want, const std::vector<std::uint32_t>& fallback) {
    std::size_t matched = 0;
    for (char c : text) {
        if constexpr (Fold) c = foundation::asciiLower(c);
        while (matched > 0 && want[matched] != c) matched = fallback[matched - 1];
        if (want[matched] == c && ++matched == want.size()) return true;
    }
    return false;
}

// Reads a selector's text as style sheets write it, refusing what the grammar leaves out. The
// checkpoint is asked every so many bytes read.
class Reader {
public:
    Reader(std::string_view text, const std::function<void()>& checkpoint) : text_(text), checkpoint_(checkpoint) {}

    bool atEnd() const { return at_ >= text_.size(); }
    char peek(std::size_t ahead = 0) const { return at_ + ahead < text_.size() ? text_[at_ + ahead] : '\0'; }
    void skipBlanks() {
        while (!atEnd() && isBlank(text_[at_])) {
            ++at_;
            tick();
        }
    }
    bool take(char c) {
        if (atEnd() || text_[at_] != c) return false;
        ++at_;
        return true;
    }

    // What starts here: a name (a letter, '_', a character beyond ASCII or an escape, after at most
    // one '-'; or "--"), what a number starts with (a digit, after at most one '-'), or neither.
    enum class Start { Name, Number, Neither };
    Start start() const {
        std::size_t at = at_;
        if (at < text_.size() && text_[at] == '-') {
            ++at;
            if (at < text_.size() && text_[at] == '-') return Start::Name;
        }
        if (at >= text_.size()) return Start::Neither;
        if (isNameStart(text_[at]) || escapeAt(at)) return Start::Name;
        return isDigit(text_[at]) ? Start::Number : Start::Neither;
    }
    // The name that starts here (start() says one does), its escapes decoded.
    std::string name() {
        std::string out;
        while (!atEnd()) {
            tick();
            const char c = text_[at_];
            if (isNameChar(c)) {
                out += c;
                ++at_;
            } else if (escapeAt(at_)) {
                escape(out);
            } else {
                break;
            }
        }
        return out;
    }
    // The quoted string that starts here, its escapes decoded; nullopt when it does not end, or a
    // line ends in it unescaped.
    std::optional<std::string> quoted() {
        const char quote = text_[at_++];
        std::string out;
        while (!atEnd()) {
            tick();
            const char c = text_[at_];
            if (c == quote) {
                ++at_;
                return out;
            }
            if (isLineBreak(c)) return std::nullopt;
            if (c != '\\') {
                out += c;
                ++at_;
            } else if (at_ + 1 == text_.size()) {
                ++at_; // a backslash at the very end stands for nothing
            } else if (isLineBreak(text_[at_ + 1])) {
                // An escaped line break continues the string (CR LF is one).
                at_ += text_[at_ + 1] == '\r' && at_ + 2 < text_.size() && text_[at_ + 2] == '\n' ? 3 : 2;
            } else {
                escape(out);
            }
        }
        return std::nullopt;
    }
    void fail(std::string* error, const std::string& why) const {
        if (error) *error = why + " (at character " + std::to_string(at_ + 1) + ")";
    }
    void tick() {
        if (at_ < checkAt_) return;
        checkAt_ = at_ + kBytesPerCheckpoint;
        if (checkpoint_) checkpoint_();
    }

private:
    static constexpr std::size_t kBytesPerCheckpoint = 16384;

    // A backslash not followed by a line break (at the very end it stands for U+FFFD).
    bool escapeAt(std::size_t at) const {
        return text_[at] == '\\' && (at + 1 == text_.size() || !isLineBreak(text_[at + 1]));
    }
    // The escape at the reader (escapeAt says one is), decoded: up to six hex digits and one blank
    // after them (a character's number; 0, a surrogate or one beyond Unicode stand for U+FFFD), else
    // the byte after the backslash as it is.
    void escape(std::string& out) {
        ++at_;
        if (atEnd()) {
            foundation::appendUTF8(out, kReplacementCharacter);
            return;
        }
        if (!isHexDigit(text_[at_])) {
            out += text_[at_++];
            return;
        }
        std::uint32_t code = 0;
        for (int digits = 0; digits < 6 && !atEnd() && isHexDigit(text_[at_]); ++digits)
            code = code * 16 + static_cast<std::uint32_t>(foundation::hexDigitValue(text_[at_++]));
        if (!atEnd() && isBlank(text_[at_]))
            at_ += text_[at_] == '\r' && at_ + 1 < text_.size() && text_[at_ + 1] == '\n' ? 2 : 1;
        if (code == 0 || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) code = kReplacementCharacter;
        foundation::appendUTF8(out, static_cast<char32_t>(code));
    }

    std::string_view text_;
    const std::function<void()>& checkpoint_;
    std::size_t at_ = 0;
    std::size_t checkAt_ = kBytesPerCheckpoint;
};

// What a part of a selector holds of the process's memory besides its own bytes: each allocation
// with the allocator's header.
constexpr std::size_t kAllocationHeader = 16;

std::size_t heldBy(const std::string& text) {
    static const std::size_t inlineCapacity = std::string().capacity();
    return text.capacity() > inlineCapacity ? text.capacity() + 1 + kAllocationHeader : 0;
}

template <class T>
std::size_t heldBy(const std::vector<T>& items) {
    return items.capacity() ? items.capacity() * sizeof(T) + kAllocationHeader : 0;
}

} // namespace

Selector::~Selector() {
    if (charged_ && budget_.release) budget_.release(charged_);
}

Selector::Selector(Selector&& other) noexcept
    : budget_(std::move(other.budget_)), charged_(std::exchange(other.charged_, 0)), list_(std::move(other.list_)) {}

bool Selector::charge(std::size_t bytes) {
    if (budget_.reserve && !budget_.reserve(bytes)) return false;
    charged_ += bytes;
    return true;
}

void Selector::step(std::size_t& steps, std::size_t count) const {
    const std::size_t before = steps / kStepsPerCheckpoint;
    steps += count;
    if (steps / kStepsPerCheckpoint != before && budget_.checkpoint) budget_.checkpoint();
}

std::size_t Selector::cost(const Compound& compound) {
    // Its place in its complex's array, which may be twice as long as it needs.
    std::size_t bytes = 2 * sizeof(Compound) + heldBy(compound.tag) + heldBy(compound.ids) +
                        heldBy(compound.classes) + heldBy(compound.attributes);
    for (const std::string& id : compound.ids) bytes += heldBy(id);
    for (const std::string& name : compound.classes) bytes += heldBy(name);
    for (const Attribute& a : compound.attributes) bytes += heldBy(a.name) + heldBy(a.value);
    return bytes;
}

bool Selector::prepareSearch(Attribute& attribute) {
    const std::string& want = attribute.value;
    if (want.size() > std::numeric_limits<std::uint32_t>::max()) return false;
    if (!charge(want.size() * sizeof(std::uint32_t) + kAllocationHeader)) return false;
    attribute.fallback.assign(want.size(), 0);
    for (std::size_t i = 1, matched = 0; i < want.size(); ++i) {
        if (i % kStepsPerCheckpoint == 0 && budget_.checkpoint) budget_.checkpoint();
        while (matched > 0 && want[i] != want[matched]) matched = attribute.fallback[matched - 1];
        if (want[i] == want[matched]) ++matched;
        attribute.fallback[i] = static_cast<std::uint32_t>(matched);
    }
    return true;
}

std::optional<Selector> Selector::parse(std::string_view text, std::string* error, Budget budget) {
    Selector selector(std::move(budget));
    Reader in(text, selector.budget_.checkpoint);
    in.skipBlanks();
    auto refuse = [&](const std::string& why) -> std::optional<Selector> {
        in.fail(error, why);
        return std::nullopt;
    };
    // Where a name is wanted, what a number starts with is not one (`what` names the part).
    auto notAName = [&](const std::string& what) {
        return refuse(what + (in.peek() == '-' ? " that starts with '-' and a digit" : " that starts with a digit"));
    };
    // What the selector asks for here that this engine leaves out, named; nullptr for anything else.
    auto unsupported = [&]() -> const char* {
        switch (in.peek()) {
        case ':': return in.peek(1) == ':' ? "pseudo-elements are not supported" : "pseudo-classes are not supported";
        case '+':
        case '~': return "sibling combinators are not supported";
        case '|': return "namespaces are not supported";
        default: return nullptr;
        }
    };
    using Start = Reader::Start;
    if (in.atEnd()) return refuse("an empty selector");
    Complex complex;
    bool childNext = false;
    for (;;) {
        in.tick();
        Compound compound;
        compound.childOfNext = childNext;
        childNext = false;
        bool any = false;
        if (in.take('*')) {
            any = true; // any element: the tag stays empty
        } else if (const Start start = in.start(); start == Start::Name) {
            compound.tag = foundation::asciiLowercase(in.name());
            any = true;
        } else if (start == Start::Number) {
            return notAName("an element name");
        }
        for (;;) {
            if (in.take('#')) {
                const Start start = in.start();
                if (start == Start::Number) return notAName("an id");
                if (start == Start::Neither) return refuse("an id without a name");
                compound.ids.push_back(in.name());
            } else if (in.take('.')) {
                const Start start = in.start();
                if (start == Start::Number) return notAName("a class name");
                if (start == Start::Neither) return refuse("a class without a name");
                compound.classes.push_back(in.name());
            } else if (in.take('[')) {
                in.skipBlanks();
                Attribute attribute;
                const Start start = in.start();
                if (start == Start::Number) return notAName("an attribute name");
                if (start == Start::Neither) return refuse("an attribute without a name");
                attribute.name = foundation::asciiLowercase(in.name());
                in.skipBlanks();
                if (!in.take(']')) {
                    const char op = in.peek();
                    if (op == '=') {
                        in.take('=');
                        attribute.op = '=';
                    } else if (op == '~' || op == '|' || op == '^' || op == '$' || op == '*') {
                        in.take(op);
                        if (!in.take('=')) return refuse("an attribute test this engine does not know");
                        attribute.op = op;
                    } else {
                        return refuse("an attribute test this engine does not know");
                    }
                    in.skipBlanks();
                    if (in.peek() == '"' || in.peek() == '\'') {
                        auto value = in.quoted();
                        if (!value) return refuse("a quoted value that does not end");
                        attribute.value = std::move(*value);
                    } else if (const Start valueStart = in.start(); valueStart == Start::Name) {
                        attribute.value = in.name();
                    } else if (valueStart == Start::Number) {
                        return notAName("an attribute value not quoted");
                    } else {
                        return refuse("an attribute test without a value");
                    }
                    in.skipBlanks();
                    if (!in.take(']')) return refuse("an attribute test that does not end");
                    attribute.ignoresCase = comparedIgnoringCase(attribute.name);
                    if (attribute.ignoresCase) attribute.value = foundation::asciiLowercase(attribute.value);
                    if (attribute.op == '*' && !attribute.value.empty() && !selector.prepareSearch(attribute))
                        return refuse("not enough memory for it");
                }
                compound.attributes.push_back(std::move(attribute));
            } else {
                break;
            }
            any = true;
        }
        if (!any) {
            if (const char* why = unsupported()) return refuse(why);
            return refuse("no element to match");
        }
        // Charged once read whole: until then it holds no more than a copy of the text read (and
        // the substring tests' tables, charged as they were built).
        if (!selector.charge(cost(compound))) return refuse("not enough memory for it");
        complex.push_back(std::move(compound));
        const bool blank = isBlank(in.peek());
        in.skipBlanks();
        if (in.atEnd() || in.peek() == ',') {
            // Its place in the list, which may be twice as long as it needs, and its array's header.
            if (!selector.charge(2 * sizeof(Complex) + kAllocationHeader)) return refuse("not enough memory for it");
            selector.list_.push_back(std::move(complex));
            complex.clear();
            if (in.atEnd()) break;
            in.take(',');
            in.skipBlanks();
            if (in.atEnd()) return refuse("nothing after a comma");
            continue;
        }
        if (const char* why = unsupported()) return refuse(why);
        if (in.take('>')) {
            in.skipBlanks();
            childNext = true;
            continue;
        }
        if (blank) continue; // the descendant combinator
        return refuse(std::string("'") + in.peek() + "' is not part of a selector this engine supports");
    }
    return selector;
}

const std::string* Selector::attributeOf(const Node& element, std::string_view name, std::size_t& steps) const {
    for (const auto& [attribute, value] : element.attributes) {
        // Names of different lengths differ at once; others are compared byte by byte.
        step(steps, 1 + (attribute.size() == name.size() ? attribute.size() / kBytesPerStep : 0));
        if (attribute == name) return &value;
    }
    return nullptr;
}

bool Selector::passes(const Attribute& test, std::string_view value) const {
    const std::string_view want(test.value);
    const bool fold = test.ignoresCase;
    switch (test.op) {
    case '=': return same(value, want, fold);
    case '~': return hasWordAs(value, want, fold);
    case '|':
        return same(value, want, fold) || (value.size() > want.size() && value[want.size()] == '-' &&
                                           same(value.substr(0, want.size()), want, fold));
    case '^': return !want.empty() && value.size() >= want.size() && same(value.substr(0, want.size()), want, fold);
    case '$':
        return !want.empty() && value.size() >= want.size() &&
               same(value.substr(value.size() - want.size()), want, fold);
    case '*':
        if (want.empty() || value.size() < want.size()) return false;
        return fold ? occursIn<true>(value, want, test.fallback) : occursIn<false>(value, want, test.fallback);
    default: return true;
    }
}

bool Selector::matchesCompound(const Compound& compound, const Node& element, std::size_t& steps) const {
    step(steps, 1);
    if (!element.isElement()) return false;
    // Every test is a step, and a step more for every kBytesPerStep bytes it may compare: texts of
    // different lengths differ at once, a value tested is read once at most (twice by a substring
    // test, whose search never goes back).
    auto equal = [&](std::string_view text, std::string_view want) {
        step(steps, text.size() == want.size() ? text.size() / kBytesPerStep : 0);
        return text == want;
    };
    if (!compound.tag.empty() && !equal(element.name, compound.tag)) return false;
    for (const std::string& id : compound.ids) {
        const std::string* value = attributeOf(element, "id", steps);
        if (!value || !equal(*value, id)) return false;
    }
    if (!compound.classes.empty()) {
        const std::string* classes = attributeOf(element, "class", steps);
        if (!classes) return false;
        for (const std::string& name : compound.classes) {
            step(steps, 1 + classes->size() / kBytesPerStep);
            if (!hasWord(*classes, name)) return false;
        }
    }
    for (const Attribute& a : compound.attributes) {
        const std::string* value = attributeOf(element, a.name, steps);
        if (!value) return false;
        if (!a.op) continue;
        step(steps, 1 + value->size() / kBytesPerStep);
        if (!passes(a, *value)) return false;
    }
    return true;
}

Selector::Fit Selector::fitRun(const Complex& complex, std::size_t first, std::size_t last, const Node*& node,
                               std::size_t& steps) const {
    const Node* at = node;
    for (std::size_t i = last;; --i) {
        if (!matchesCompound(complex[i], *at, steps)) return Fit::Mismatched;
        if (i == first) break;
        at = at->parent;
        if (!at || !at->isElement()) return Fit::OutOfAncestors;
    }
    node = at;
    return Fit::Matched;
}

bool Selector::matchesComplex(const Complex& complex, const Node& element, std::size_t& steps) const {
    // Right to left, a run of compounds joined by '>' at a time: the last run at the element
    // itself, each run before it at the nearest ancestor above the run after it where it fits. The
    // nearest fit is as good as any other: it leaves the runs before it every ancestor a fit further
    // up would leave them, and more. So no choice is ever undone, and the work stays linear in the
    // element's depth for each compound.
    auto runStart = [&](std::size_t last) {
        while (last > 0 && complex[last].childOfNext) --last;
        return last;
    };
    std::size_t first = runStart(complex.size() - 1);
    const Node* top = &element;
    if (fitRun(complex, first, complex.size() - 1, top, steps) != Fit::Matched) return false;
    while (first > 0) {
        const std::size_t last = first - 1;
        first = runStart(last);
        for (const Node* up = top->parent;; up = up->parent) {
            if (!up || !up->isElement()) return false;
            step(steps, 1);
            const Node* at = up;
            const Fit fit = fitRun(complex, first, last, at, steps);
            if (fit == Fit::Matched) {
                top = at;
                break;
            }
            // Further up, fewer ancestors still.
            if (fit == Fit::OutOfAncestors) return false;
        }
    }
    return true;
}

bool Selector::matches(const Node& element, std::size_t& steps) const {
    for (const Complex& complex : list_)
        if (matchesComplex(complex, element, steps)) return true;
    return false;
}

} // namespace quillan::ui::web
