#include "platform/foundation/URL.h"

#include "platform/foundation/Text.h"

#include <array>
#include <cctype>
#include <filesystem>

namespace quillan::foundation {

namespace {

bool isSchemeText(std::string_view s) {
    if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
    for (char c : s)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
    return true;
}

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Characters that may appear in URL text, escapes aside: a table of the bytes, read once from
// the set (every character of every URL parsed is looked up).
const std::array<bool, 256>& urlCharacters() {
    static const std::array<bool, 256> table = [] {
        const CharacterSet set = CharacterSet::urlLegal().unionWith(CharacterSet::fromCharacters("[]"));
        std::array<bool, 256> allowed{};
        for (char32_t c = 0; c < 128; ++c) allowed[c] = set.contains(c);
        return allowed;
    }();
    return table;
}

// RFC 3986 section 5.2.4.
std::string removeDotSegments(std::string_view input) {
    std::string in(input);
    std::string out;
    while (!in.empty()) {
        if (in.rfind("../", 0) == 0) {
            in.erase(0, 3);
        } else if (in.rfind("./", 0) == 0) {
            in.erase(0, 2);
        } else if (in.rfind("/./", 0) == 0) {
            in.erase(0, 2);
        } else if (in == "/.") {
            in = "/";
        } else if (in.rfind("/../", 0) == 0 || in == "/..") {
            in = in == "/.." ? "/" : in.substr(3);
            auto slash = out.rfind('/');
            out.erase(slash == std::string::npos ? 0 : slash);
        } else if (in == "." || in == "..") {
            in.clear();
        } else {
            std::size_t next = in.find('/', in[0] == '/' ? 1 : 0);
            if (next == std::string::npos) next = in.size();
            out += in.substr(0, next);
            in.erase(0, next);
        }
    }
    return out;
}

} // namespace

std::optional<URL> URL::parse(std::string_view text) {
    bool seenHash = false;
    const std::array<bool, 256>& allowed = urlCharacters();
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%') {
            if (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2])) return std::nullopt;
            i += 2;
            continue;
        }
        if (!allowed[static_cast<unsigned char>(c)]) return std::nullopt;
        if (c == '#') {
            if (seenHash) return std::nullopt;
            seenHash = true;
        }
    }

    URL url;
    url.text_ = std::string(text);
    std::string_view rest = text;

    std::size_t colon = rest.find(':');
    std::size_t firstDelimiter = rest.find_first_of("/?#");
    if (colon != std::string_view::npos && (firstDelimiter == std::string_view::npos || colon < firstDelimiter) &&
        isSchemeText(rest.substr(0, colon))) {
        url.scheme_ = std::string(rest.substr(0, colon));
        rest.remove_prefix(colon + 1);
    }

    std::size_t hash = rest.find('#');
    if (hash != std::string_view::npos) {
        url.hasFragment_ = true;
        url.fragment_ = std::string(rest.substr(hash + 1));
        rest = rest.substr(0, hash);
    }
    std::size_t question = rest.find('?');
    if (question != std::string_view::npos) {
        url.hasQuery_ = true;
        url.query_ = std::string(rest.substr(question + 1));
        rest = rest.substr(0, question);
    }

    if (rest.rfind("//", 0) == 0) {
        url.hasAuthority_ = true;
        rest.remove_prefix(2);
        std::size_t end = rest.find('/');
        std::string_view authority = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
        std::size_t at = authority.rfind('@');
        if (at != std::string_view::npos) {
            url.hasUserInfo_ = true;
            url.userInfo_ = std::string(authority.substr(0, at));
            url.hasPassword_ = url.userInfo_.find(':') != std::string::npos;
            authority.remove_prefix(at + 1);
        }
        std::string_view hostPort = authority;
        std::size_t portColon = std::string_view::npos;
        if (!hostPort.empty() && hostPort[0] == '[') {
            std::size_t close = hostPort.find(']');
            if (close == std::string_view::npos) return std::nullopt;
            if (close + 1 < hostPort.size()) {
                if (hostPort[close + 1] != ':') return std::nullopt;
                portColon = close + 1;
            }
        } else {
            portColon = hostPort.rfind(':');
            if (hostPort.find_first_of("[]") != std::string_view::npos) return std::nullopt;
        }
        if (portColon != std::string_view::npos) {
            url.host_ = std::string(hostPort.substr(0, portColon));
            url.portText_ = std::string(hostPort.substr(portColon + 1));
            if (!url.portText_.empty()) {
                if (url.portText_.size() > 5) return std::nullopt;
                int port = 0;
                for (char c : url.portText_) {
                    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
                    port = port * 10 + (c - '0');
                }
                if (port > 65535) return std::nullopt;
                url.port_ = port;
            }
        } else {
            url.host_ = std::string(hostPort);
        }
    }
    url.path_ = std::string(rest);
    if (url.path_.find_first_of("[]") != std::string::npos) return std::nullopt;
    return url;
}

std::optional<URL> URL::parse(std::string_view text, const URL& base) {
    std::optional<URL> reference = parse(text);
    if (!reference) return std::nullopt;
    const URL& r = *reference;
    URL t;
    if (!r.scheme_.empty()) {
        t = r;
        t.path_ = removeDotSegments(r.path_);
    } else {
        t.scheme_ = base.scheme_;
        if (r.hasAuthority_) {
            t.hasAuthority_ = true;
            t.userInfo_ = r.userInfo_;
            t.hasUserInfo_ = r.hasUserInfo_;
            t.hasPassword_ = r.hasPassword_;
            t.host_ = r.host_;
            t.portText_ = r.portText_;
            t.port_ = r.port_;
            t.path_ = removeDotSegments(r.path_);
            t.query_ = r.query_;
            t.hasQuery_ = r.hasQuery_;
        } else {
            t.hasAuthority_ = base.hasAuthority_;
            t.userInfo_ = base.userInfo_;
            t.hasUserInfo_ = base.hasUserInfo_;
            t.hasPassword_ = base.hasPassword_;
            t.host_ = base.host_;
            t.portText_ = base.portText_;
            t.port_ = base.port_;
            if (r.path_.empty()) {
                t.path_ = base.path_;
                t.query_ = r.hasQuery_ ? r.query_ : base.query_;
                t.hasQuery_ = r.hasQuery_ || base.hasQuery_;
            } else {
                if (r.path_[0] == '/') {
                    t.path_ = removeDotSegments(r.path_);
                } else {
                    std::string merged;
                    if (base.hasAuthority_ && base.path_.empty()) {
                        merged = "/" + r.path_;
                    } else {
                        auto slash = base.path_.rfind('/');
                        merged = (slash == std::string::npos ? std::string() : base.path_.substr(0, slash + 1)) + r.path_;
                    }
                    t.path_ = removeDotSegments(merged);
                }
                t.query_ = r.query_;
                t.hasQuery_ = r.hasQuery_;
            }
        }
    }
    t.fragment_ = r.fragment_;
    t.hasFragment_ = r.hasFragment_;
    t.recompose();
    return t;
}

void URL::recompose() {
    std::string s;
    if (!scheme_.empty()) s += scheme_ + ":";
    if (hasAuthority_) {
        s += "//";
        if (hasUserInfo_) s += userInfo_ + "@";
        s += host_;
        if (!portText_.empty()) s += ":" + portText_;
    }
    s += path_;
    if (hasQuery_) s += "?" + query_;
    if (hasFragment_) s += "#" + fragment_;
    text_ = std::move(s);
}

URL URL::fileURLWithPath(std::string_view path) {
    std::filesystem::path p{std::string(path)};
    std::error_code ignored;
    if (p.is_relative()) p = std::filesystem::absolute(p, ignored);
    std::string escaped = addingPercentEncoding(p.string(), CharacterSet::urlPathAllowed());
    return *parse("file://" + escaped);
}

std::string URL::host() const {
    if (host_.size() >= 2 && host_.front() == '[' && host_.back() == ']') return host_.substr(1, host_.size() - 2);
    return host_;
}

std::string URL::user() const {
    std::string raw = userInfo_.substr(0, userInfo_.find(':'));
    return removingPercentEncoding(raw).value_or(raw);
}

std::string URL::password() const {
    auto colon = userInfo_.find(':');
    if (colon == std::string::npos) return "";
    std::string raw = userInfo_.substr(colon + 1);
    return removingPercentEncoding(raw).value_or(raw);
}

std::string URL::path() const {
    if (!scheme_.empty() && !hasAuthority_ && (path_.empty() || path_[0] != '/')) return "";
    std::string p = removingPercentEncoding(path_).value_or(path_);
    if (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}

std::string URL::resourceSpecifier() const {
    if (scheme_.empty()) return text_;
    return text_.substr(scheme_.size() + 1);
}

std::string URL::requestTarget() const {
    std::string s = path_.empty() ? "/" : path_;
    if (hasQuery_) s += "?" + query_;
    return s;
}

std::string URL::lastPathComponent() const {
    std::string p = path();
    if (p == "/") return p;
    auto slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::string URL::pathExtension() const {
    std::string last = lastPathComponent();
    auto dot = last.rfind('.');
    if (dot == std::string::npos || dot == 0) return "";
    return last.substr(dot + 1);
}

bool URL::isFileURL() const { return equalsIgnoringCase(scheme_, "file"); }

URL URL::withoutFragment() const {
    URL u = *this;
    u.hasFragment_ = false;
    u.fragment_.clear();
    u.recompose();
    return u;
}

} // namespace quillan::foundation
