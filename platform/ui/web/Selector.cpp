#include "platform/ui/web/Selector.h"

#include "platform/foundation/Text.h"
#include "platform/ui/web/HTMLText.h"

namespace quillan::ui::web {

namespace {

bool isNameChar(char c) {
    const auto u = static_cast<unsigned char>(c);
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           u >= 0x80;
}

// Reads a selector's text, refusing what the grammar leaves out.
class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    bool atEnd() const { return at_ >= text_.size(); }
    char peek() const { return atEnd() ? '\0' : text_[at_]; }
    void skipBlanks() {
        while (!atEnd() && isBlank(text_[at_])) ++at_;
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

private:
    std::string_view text_;
    std::size_t at_ = 0;
};

} // namespace

bool hasClass(const Node& element, std::string_view name) {
    const std::string* classes = element.attribute("class");
    if (!classes || name.empty()) return false;
    const std::string_view all(*classes);
    std::size_t at = 0;
    while (at < all.size()) {
        while (at < all.size() && isBlank(all[at])) ++at;
        std::size_t end = at;
        while (end < all.size() && !isBlank(all[end])) ++end;
        if (all.substr(at, end - at) == name) return true;
        at = end;
    }
    return false;
}

std::optional<Selector> Selector::parse(std::string_view text, std::string* error) {
    Reader in(text);
    Selector selector;
    in.skipBlanks();
    auto refuse = [&](const std::string& why) -> std::optional<Selector> {
        in.fail(error, why);
        return std::nullopt;
    };
    if (in.atEnd()) return refuse("an empty selector");
    Complex complex;
    bool childNext = false;
    for (;;) {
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
        complex.push_back(std::move(compound));
        const bool blank = isBlank(in.peek());
        in.skipBlanks();
        if (in.atEnd() || in.peek() == ',') {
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

bool Selector::matchesCompound(const Compound& compound, const Node& element) {
    if (!element.isElement()) return false;
    if (!compound.tag.empty() && compound.tag != "*" && element.name != compound.tag) return false;
    for (const std::string& id : compound.ids) {
        const std::string* value = element.attribute("id");
        if (!value || *value != id) return false;
    }
    for (const std::string& name : compound.classes)
        if (!hasClass(element, name)) return false;
    for (const Attribute& a : compound.attributes) {
        const std::string* value = element.attribute(a.name);
        if (!value) return false;
        const std::string_view v(*value), want(a.value);
        switch (a.op) {
        case 0: break;
        case '=':
            if (v != want) return false;
            break;
        case '~': {
            // One of its blank-separated words.
            bool found = false;
            std::size_t at = 0;
            while (!found && at < v.size()) {
                while (at < v.size() && isBlank(v[at])) ++at;
                std::size_t end = at;
                while (end < v.size() && !isBlank(v[end])) ++end;
                found = end > at && v.substr(at, end - at) == want;
                at = end;
            }
            if (!found) return false;
            break;
        }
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

bool Selector::matchesComplex(const Complex& complex, const Node& element, std::size_t& steps) {
    // Right to left: the element, then its ancestors for the compounds before it (trying each
    // ancestor a descendant combinator allows, as far as the ones after it need).
    struct Matcher {
        const Complex& complex;
        std::size_t& steps;
        bool match(std::size_t i, const Node& node) const {
            if (!matchesCompound(complex[i], node)) return false;
            if (i == 0) return true;
            const bool child = complex[i].childOfNext;
            for (const Node* up = node.parent; up && up->isElement(); up = up->parent) {
                ++steps;
                if (match(i - 1, *up)) return true;
                if (child) return false;
            }
            return false;
        }
    };
    return Matcher{complex, steps}.match(complex.size() - 1, element);
}

bool Selector::matches(const Node& element, std::size_t& steps) const {
    for (const Complex& complex : list_)
        if (matchesComplex(complex, element, steps)) return true;
    return false;
}

} // namespace quillan::ui::web
