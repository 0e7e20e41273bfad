#include "platform/ui/web/Selector.h"

#include "platform/foundation/Text.h"
#include "platform/ui/web/HTMLText.h"

#include <utility>

namespace quillan::ui::web {

namespace {

bool isNameChar(char c) {
    const auto u = static_cast<unsigned char>(c);
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           u >= 0x80;
}

// Reads a selector's text, refusing what the grammar leaves out. The checkpoint is asked every so
// many bytes read.
class Reader {
public:
    Reader(std::string_view text, const std::function<void()>& checkpoint) : text_(text), checkpoint_(checkpoint) {}

    bool atEnd() const { return at_ >= text_.size(); }
    char peek() const { return atEnd() ? '\0' : text_[at_]; }
    void skipBlanks() {
        while (!atEnd() && isBlank(text_[at_])) {
            ++at_;
            tick();
        }
    }
    bool take(char c) {
        if (peek() != c) return false;
        ++at_;
        return true;
    }
    // A name (an identifier, with backslash escapes); "" when none is here.
    std::string name() {
        std::string out;
        while (!atEnd()) {
            tick();
            const char c = text_[at_];
            if (c == '\\' && at_ + 1 < text_.size()) {
                out += text_[at_ + 1];
                at_ += 2;
            } else if (isNameChar(c)) {
                out += c;
                ++at_;
            } else {
                break;
            }
        }
        return out;
    }
    // A quoted string; nullopt when it does not end.
    std::optional<std::string> quoted() {
        const char quote = text_[at_++];
        std::string out;
        while (!atEnd()) {
            tick();
            const char c = text_[at_++];
            if (c == quote) return out;
            if (c == '\\' && !atEnd()) out += text_[at_++];
            else out += c;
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

std::optional<Selector> Selector::parse(std::string_view text, std::string* error, Budget budget) {
    Selector selector(std::move(budget));
    Reader in(text, selector.budget_.checkpoint);
    in.skipBlanks();
    auto refuse = [&](const std::string& why) -> std::optional<Selector> {
        in.fail(error, why);
        return std::nullopt;
    };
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
            compound.tag = "*";
            any = true;
        } else if (std::string tag = in.name(); !tag.empty()) {
            compound.tag = foundation::asciiLowercase(std::move(tag));
            any = true;
        }
        for (;;) {
            if (in.take('#')) {
                std::string id = in.name();
                if (id.empty()) return refuse("an id without a name");
                compound.ids.push_back(std::move(id));
            } else if (in.take('.')) {
                std::string name = in.name();
                if (name.empty()) return refuse("a class without a name");
                compound.classes.push_back(std::move(name));
            } else if (in.take('[')) {
                in.skipBlanks();
                Attribute attribute;
                attribute.name = foundation::asciiLowercase(in.name());
                if (attribute.name.empty()) return refuse("an attribute without a name");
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
                    } else {
                        attribute.value = in.name();
                        if (attribute.value.empty()) return refuse("an attribute test without a value");
                    }
                    in.skipBlanks();
                    if (!in.take(']')) return refuse("an attribute test that does not end");
                }
                compound.attributes.push_back(std::move(attribute));
            } else {
                break;
            }
            any = true;
        }
        if (!any) return refuse("no element to match");
        // Charged once read whole: until then it holds no more than a copy of the text read.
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
        if (in.take('>')) {
            in.skipBlanks();
            childNext = true;
            continue;
        }
        if (blank) continue; // the descendant combinator
        const char c = in.peek();
        if (c == ':') return refuse("pseudo-classes are not supported");
        if (c == '+' || c == '~') return refuse("sibling combinators are not supported");
        return refuse(std::string("'") + c + "' is not part of a selector this engine supports");
    }
    return selector;
}

bool Selector::matchesCompound(const Compound& compound, const Node& element, std::size_t& steps) const {
    step(steps, 1);
    if (!element.isElement()) return false;
    if (!compound.tag.empty() && compound.tag != "*" && element.name != compound.tag) return false;
    // A step for each attribute of the element an attribute is looked up among, and for every 64
    // bytes of a value compared.
    auto lookup = [&](std::string_view name) {
        step(steps, element.attributes.size());
        return element.attribute(name);
    };
    auto scan = [&](std::string_view value) { step(steps, value.size() / 64); };
    for (const std::string& id : compound.ids) {
        const std::string* value = lookup("id");
        if (!value || *value != id) return false;
    }
    if (!compound.classes.empty()) {
        const std::string* classes = lookup("class");
        if (!classes) return false;
        for (const std::string& name : compound.classes) {
            scan(*classes);
            if (!hasWord(*classes, name)) return false;
        }
    }
    for (const Attribute& a : compound.attributes) {
        const std::string* value = lookup(a.name);
        if (!value) return false;
        const std::string_view v(*value), want(a.value);
        if (a.op) scan(v);
        switch (a.op) {
        case 0: break;
        case '=':
            if (v != want) return false;
            break;
        case '~':
            if (!hasWord(v, want)) return false;
            break;
        case '|':
            if (!(v == want || (v.size() > want.size() && v.substr(0, want.size()) == want && v[want.size()] == '-')))
                return false;
            break;
        case '^':
            if (want.empty() || v.substr(0, want.size()) != want) return false;
            break;
        case '$':
            if (want.empty() || v.size() < want.size() || v.substr(v.size() - want.size()) != want) return false;
            break;
        case '*':
            if (want.empty() || v.find(want) == std::string_view::npos) return false;
            break;
        }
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
