#include "src/formats/XMLReferences.h"

#include "platform/foundation/Text.h"
#include "src/formats/XMLEntities.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <unordered_set>

namespace quillan::formats::XMLReferences {

namespace {

bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(unsigned char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isLetter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// Bytes of non-ASCII characters count as name characters: such a name is never one we rewrite,
// and reading it whole keeps the decision to the "&" alone.
bool isNameStart(unsigned char c) { return isLetter(c) || c == '_' || c == ':' || c >= 0x80; }
bool isNameChar(unsigned char c) { return isNameStart(c) || isDigit(c) || c == '.' || c == '-'; }
bool isBlank(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::optional<char32_t> predefined(std::string_view name) {
    if (name == "amp") return U'&';
    if (name == "lt") return U'<';
    if (name == "gt") return U'>';
    if (name == "quot") return U'"';
    if (name == "apos") return U'\'';
    return std::nullopt;
}

class Rewriter {
public:
    explicit Rewriter(std::string_view in) : in_(in) {}

    std::optional<std::string> run() {
        std::size_t i = 0;
        std::size_t region = nextRegion(0);
        for (;;) {
            const void* found = i < in_.size() ? std::memchr(in_.data() + i, '&', in_.size() - i) : nullptr;
            if (!found) break;
            const std::size_t amp = static_cast<std::size_t>(static_cast<const char*>(found) - in_.data());
            // Step over every comment, CDATA section, instruction or declaration that starts
            // before the ampersand; one that also ends after it holds it.
            bool inside = false;
            while (region < amp) {
                i = skipRegion(region);
                region = nextRegion(i);
                if (i > amp) {
                    inside = true;
                    break;
                }
            }
            if (inside) continue;
            i = reference(amp);
        }
        if (!changed_) return std::nullopt;
        out_.append(in_.substr(copied_));
        return std::move(out_);
    }

private:
    // The next "<!" or "<?" at or after `from`; the end when there is none. Markup has far fewer
    // "!" and "?" than "<", so those are what is searched for, each kind from where its last
    // search ended.
    std::size_t nextRegion(std::size_t from) {
        return std::min(nextOpening('!', from, bang_), nextOpening('?', from, question_));
    }

    std::size_t nextOpening(char second, std::size_t from, std::size_t& found) const {
        if (found != kUnsearched && found >= from) return found;
        std::size_t at = from + 1;
        while (at < in_.size()) {
            const void* hit = std::memchr(in_.data() + at, second, in_.size() - at);
            if (!hit) break;
            std::size_t position = static_cast<std::size_t>(static_cast<const char*>(hit) - in_.data());
            if (in_[position - 1] == '<') return found = position - 1;
            at = position + 1;
        }
        return found = in_.size();
    }

    std::size_t after(std::size_t from, std::string_view end) const {
        std::size_t at = in_.find(end, from);
        return at == std::string_view::npos ? in_.size() : at + end.size();
    }

    bool startsWith(std::size_t at, std::string_view text) const { return in_.substr(at, text.size()) == text; }

    // Where the region starting at `at` ("<!" or "<?") ends; just past its opening when it is
    // none of the kinds kept whole.
    std::size_t skipRegion(std::size_t at) {
        if (startsWith(at, "<?")) return after(at + 2, "?>");
        if (startsWith(at, "<!--")) return after(at + 4, "-->");
        if (startsWith(at, "<![CDATA[")) return after(at + 9, "]]>");
        if (startsWith(at, "<!DOCTYPE")) return skipDocumentType(at + 9);
        return at + 2;
    }

    std::size_t skipQuoted(std::size_t at) const {
        std::size_t close = in_.find(in_[at], at + 1);
        return close == std::string_view::npos ? in_.size() : close + 1;
    }

    // The document type declaration, noting the general entities its internal subset declares.
    std::size_t skipDocumentType(std::size_t i) {
        while (i < in_.size()) {
            const char c = in_[i];
            if (c == '"' || c == '\'') {
                i = skipQuoted(i);
            } else if (c == '>') {
                return i + 1;
            } else if (c == '[') {
                i = skipInternalSubset(i + 1);
            } else {
                ++i;
            }
        }
        return in_.size();
    }

    std::size_t skipInternalSubset(std::size_t i) {
        while (i < in_.size()) {
            const char c = in_[i];
            if (c == ']') return i + 1;
            if (c == '"' || c == '\'') {
                i = skipQuoted(i);
            } else if (startsWith(i, "<!--")) {
                i = after(i + 4, "-->");
            } else if (startsWith(i, "<?")) {
                i = after(i + 2, "?>");
            } else if (startsWith(i, "<!ENTITY")) {
                i += 8;
                while (i < in_.size() && isBlank(static_cast<unsigned char>(in_[i]))) ++i;
                if (i < in_.size() && in_[i] == '%') continue; // a parameter entity
                std::size_t start = i;
                while (i < in_.size() && isNameChar(static_cast<unsigned char>(in_[i]))) ++i;
                if (i > start) declared_.insert(in_.substr(start, i - start));
            } else {
                ++i;
            }
        }
        return in_.size();
    }

    bool isDeclared(std::string_view name) const { return declared_.count(name) != 0; }

    void replace(std::size_t from, std::size_t to, std::string_view with) {
        if (!changed_) {
            out_.reserve(in_.size() + in_.size() / 32 + 16);
            changed_ = true;
        }
        out_.append(in_.substr(copied_, from - copied_));
        out_.append(with);
        copied_ = to;
    }

    void replaceWithCharacter(std::size_t from, std::size_t to, char32_t c) {
        char text[16] = "&#";
        auto [end, ec] = std::to_chars(text + 2, text + sizeof text - 1, static_cast<unsigned long>(c));
        (void)ec;
        *end++ = ';';
        replace(from, to, std::string_view(text, static_cast<std::size_t>(end - text)));
    }

    // Handles the "&" at `amp`; returns where the search goes on.
    std::size_t reference(std::size_t amp) {
        const std::size_t n = in_.size();
        std::size_t k = amp + 1;
        if (k < n && in_[k] == '#') {
            ++k;
            const bool hex = k < n && in_[k] == 'x';
            if (hex) ++k;
            const std::size_t digits = k;
            while (k < n && (hex ? isHexDigit(static_cast<unsigned char>(in_[k])) : isDigit(static_cast<unsigned char>(in_[k]))))
                ++k;
            if (k > digits && k < n && in_[k] == ';') return k + 1; // a character reference
        } else if (k < n && isNameStart(static_cast<unsigned char>(in_[k]))) {
            while (k < n && isNameChar(static_cast<unsigned char>(in_[k]))) ++k;
            if (k < n && in_[k] == ';') {
                std::string_view name = in_.substr(amp + 1, k - amp - 1);
                if (auto c = predefined(name)) {
                    replaceWithCharacter(amp, k + 1, *c);
                    return k + 1;
                }
                if (isDeclared(name)) return k + 1;
                if (auto c = XMLEntities::namedReference(name)) {
                    replaceWithCharacter(amp, k + 1, *c);
                    return k + 1;
                }
            }
        }
        // No reference: the ampersand is text.
        replace(amp, amp + 1, "&#38;");
        return amp + 1;
    }

    std::string_view in_;
    std::string out_;
    std::size_t copied_ = 0;
    bool changed_ = false;
    // The general entities the internal subset declares (a set: a hostile document may declare
    // many and refer to them often).
    std::unordered_set<std::string_view> declared_;
    static constexpr std::size_t kUnsearched = static_cast<std::size_t>(-1);
    std::size_t bang_ = kUnsearched;
    std::size_t question_ = kUnsearched;
};

} // namespace

std::optional<std::string> resolvingReferences(std::string_view markup) {
    if (markup.empty() || !std::memchr(markup.data(), '&', markup.size())) return std::nullopt;
    return Rewriter(markup).run();
}

bool isASCIICompatibleEncoding(std::string_view name) {
    const std::string lower = foundation::asciiLowercase(name);
    return lower == "utf-8" || lower == "utf8" || lower == "us-ascii" || lower == "ascii" ||
           foundation::hasPrefix(lower, "iso-8859-") || foundation::hasPrefix(lower, "windows-125");
}

} // namespace quillan::formats::XMLReferences
