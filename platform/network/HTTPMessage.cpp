#include "platform/network/HTTPMessage.h"

#include "platform/foundation/Text.h"

#include <array>
#include <cctype>
#include <string_view>
#include <unordered_map>

namespace quillan::network {

namespace {
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// The characters a token may hold: visible ASCII but the separators. Every header name of
// every request is checked, so this is one look-up a character.
constexpr std::array<bool, 256> kTokenCharacters = [] {
    std::array<bool, 256> table{};
    constexpr std::string_view separators = "()<>@,;:\\\"/[]?={}";
    for (int c = 33; c < 127; ++c) table[c] = separators.find(static_cast<char>(c)) == std::string_view::npos;
    return table;
}();

bool isToken(std::string_view s) {
    if (s.empty()) return false;
    for (unsigned char c : s)
        if (!kTokenCharacters[c]) return false;
    return true;
}

bool lowerSchemeIsHTTP(std::string_view url) {
    auto colon = url.find("://");
    if (colon == std::string_view::npos) return false;
    const std::string scheme = foundation::asciiLowercase(url.substr(0, colon));
    if (scheme != "http" && scheme != "https") return false;
    std::string_view rest = url.substr(colon + 3);
    auto end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    auto at = authority.rfind('@');
    if (at != std::string_view::npos) authority.remove_prefix(at + 1);
    if (authority.empty() || authority.front() == ':') return false;
    for (unsigned char c : url)
        if (c <= 32 || c == 127) return false;
    return true;
}
} // namespace

std::string canonicalHeaderName(std::string_view name) {
    // Every response field passes here: lower case, then each word's first letter raised (in
    // ASCII only, whatever the locale).
    std::string out = foundation::asciiLowercase(name);
    bool start = true;
    for (char& c : out) {
        if (start && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        start = (c == '-');
    }
    return out;
}

bool isValidHeaderFieldName(std::string_view name) { return isToken(name); }

bool isValidHeaderFieldValue(std::string_view value) {
    return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::shared_ptr<HTTPMessage> HTTPMessage::createRequest(std::string method, std::string url, std::string httpVersion) {
    if (!isToken(method) || !lowerSchemeIsHTTP(url)) return nullptr;
    if (httpVersion != kHTTPVersion1_0 && httpVersion != kHTTPVersion1_1) return nullptr;
    auto m = createEmptyResponse();
    m->isRequest_ = true;
    m->method_ = std::move(method);
    m->url_ = std::move(url);
    m->version_ = std::move(httpVersion);
    return m;
}

std::shared_ptr<HTTPMessage> HTTPMessage::createEmptyResponse() {
    // The message and its count in one allocation (the constructor is private to the class).
    struct Made : HTTPMessage {};
    return std::make_shared<Made>();
}

void HTTPMessage::setHeaderFieldValue(std::string_view name, std::optional<std::string> value) {
    std::erase_if(fields_, [&](const auto& f) { return foundation::asciiEqualsIgnoringCase(f.first, name); });
    if (value) fields_.emplace_back(std::string(name), std::move(*value));
}

std::optional<std::string> HTTPMessage::headerFieldValue(std::string_view name) const {
    std::optional<std::string> result;
    for (const auto& [n, v] : fields_) {
        if (!foundation::asciiEqualsIgnoringCase(n, name)) continue;
        if (result) *result += ", " + v;
        else result = v;
    }
    return result;
}

foundation::Dictionary HTTPMessage::allHeaderFields() const {
    // Repeated fields join in place, in the order of their first appearance: linear in the
    // head's size however many times a name repeats.
    // A short head (nearly every one) is searched in place; a long one through a map. The
    // entries are built as the dictionary takes them, with no list in between.
    constexpr std::size_t kSearchedInPlace = 16;
    const bool mapped = fields_.size() > kSearchedInPlace;
    std::vector<foundation::Dictionary::Entry> entries;
    entries.reserve(fields_.size());
    std::unordered_map<std::string, std::size_t> position;
    for (const auto& [n, v] : fields_) {
        std::string key = isRequest_ ? n : canonicalHeaderName(n);
        std::size_t at = entries.size();
        if (mapped) {
            at = position.try_emplace(key, entries.size()).first->second;
        } else {
            for (std::size_t i = 0; i < entries.size(); ++i)
                if (entries[i].first == key) {
                    at = i;
                    break;
                }
        }
        if (at == entries.size()) {
            entries.emplace_back(std::move(key), foundation::Value(v));
        } else {
            std::string& value = *entries[at].second.string();
            value += ", ";
            value += v;
        }
    }
    return foundation::Dictionary(std::move(entries));
}

bool HTTPMessage::appendResponseHeaderLine(std::string_view raw) {
    std::string_view line = raw;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.size() >= 5 && line.substr(0, 5) == "HTTP/") {
        // A new status line: informational responses before it are forgotten.
        fields_.clear();
        // A response head holds a handful of fields: room for them at once rather than growing
        // the list at the first, second and fourth.
        if (fields_.capacity() == 0) fields_.reserve(8);
        headerComplete_ = false;
        malformed_ = false;
        sawStatusLine_ = false;
        auto sp = line.find(' ');
        if (sp == std::string_view::npos) { malformed_ = true; return false; }
        version_ = std::string(line.substr(0, sp));
        std::string_view rest = line.substr(sp + 1);
        while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
        if (rest.size() < 3 || !std::isdigit(static_cast<unsigned char>(rest[0])) ||
            !std::isdigit(static_cast<unsigned char>(rest[1])) || !std::isdigit(static_cast<unsigned char>(rest[2])) ||
            (rest.size() > 3 && rest[3] != ' ')) {
            malformed_ = true;
            return false;
        }
        statusCode_ = (rest[0] - '0') * 100 + (rest[1] - '0') * 10 + (rest[2] - '0');
        statusLine_ = std::string(line);
        sawStatusLine_ = true;
        return true;
    }
    if (!sawStatusLine_ || malformed_) return false;
    if (line.empty()) {
        if (statusCode_ >= 100 && statusCode_ < 200) {
            sawStatusLine_ = false; // wait for the final response
            return true;
        }
        headerComplete_ = true;
        return true;
    }
    if (headerComplete_) return false;
    if ((line.front() == ' ' || line.front() == '\t') && !fields_.empty()) {
        fields_.back().second += " " + std::string(trim(line)); // obsolete line folding
        return true;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos || !isToken(line.substr(0, colon))) {
        malformed_ = true;
        return false;
    }
    fields_.emplace_back(std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
    return true;
}

std::shared_ptr<HTTPMessage> HTTPMessage::responseFromHeaderBlock(std::string_view block) {
    auto m = createEmptyResponse();
    while (!block.empty()) {
        auto nl = block.find('\n');
        std::string_view line = block.substr(0, nl);
        block = nl == std::string_view::npos ? std::string_view() : block.substr(nl + 1);
        if (!m->appendResponseHeaderLine(line)) return nullptr;
        if (m->isHeaderComplete()) break;
    }
    return m->isHeaderComplete() ? m : nullptr;
}

} // namespace quillan::network
