#include "platform/foundation/URL.h"

#include "platform/foundation/Text.h"

#include <unicode/uchar.h>
#include <unicode/uidna.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>

namespace quillan::foundation {

namespace {

bool isSchemeText(std::string_view s) {
    if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
    for (char c : s)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
    return true;
}

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Characters that may appear in URL text as they are, the '%' of escapes included.
const CharacterSet& urlTextCharacters() {
    static const CharacterSet set = CharacterSet::urlLegal().unionWith(CharacterSet::fromCharacters("[]%"));
    return set;
}

// The same as a table of the bytes, read once from the set (every character of every URL parsed
// is looked up).
const std::array<bool, 256>& urlCharacters() {
    static const std::array<bool, 256> table = [] {
        std::array<bool, 256> allowed{};
        for (char32_t c = 0; c < 128; ++c) allowed[c] = urlTextCharacters().contains(c);
        return allowed;
    }();
    return table;
}

// Schemes whose host is a name a server is looked up by, which a browser writes in ASCII (IDNA);
// any other scheme's host is only escaped.
bool namesServers(std::string_view scheme) {
    for (std::string_view special : {"http", "https", "ws", "wss", "ftp", "file"})
        if (asciiEqualsIgnoringCase(scheme, special)) return true;
    return false;
}

bool hasNonASCII(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

// Every byte of a character outside ASCII as %XX, as a browser writes a path, query or fragment in
// UTF-8; URL text, escapes included, stays as written.
std::string escapingNonASCII(std::string_view text) { return addingPercentEncoding(text, urlTextCharacters()); }

// Why IDNA refuses a name, from the errors it reports.
std::string idnaRefusal(std::uint32_t errors) {
    if (errors & (UIDNA_ERROR_PUNYCODE | UIDNA_ERROR_INVALID_ACE_LABEL))
        return "a part beginning \"xn--\" is no name written in ASCII";
    if (errors & UIDNA_ERROR_LEADING_COMBINING_MARK) return "a part begins with a combining mark";
    if (errors & UIDNA_ERROR_BIDI) return "a part mixes right-to-left and left-to-right writing as no name may";
    if (errors & (UIDNA_ERROR_CONTEXTJ | UIDNA_ERROR_CONTEXTO_PUNCTUATION | UIDNA_ERROR_CONTEXTO_DIGITS))
        return "it holds a joiner or mark where none may stand";
    return "it holds a character no server name may hold";
}

// The DNS's bounds on a server name written in ASCII: 253 bytes (and the root's dot after them),
// at most 63 in a part, so at most 127 parts.
constexpr std::size_t kMaximumNameLength = 253;
constexpr std::size_t kMaximumPartLength = 63;
constexpr std::size_t kMaximumParts = 127;
// A name in other scripts is longer before IDNA writes it: four bytes of UTF-8 can be one letter
// of ASCII, nine (a syllable written as its three jamo) one letter of Punycode, and the
// characters mapping drops (soft hyphens, joiners, variation selectors) add any number more.
// 4 KiB holds any name of 253 bytes in ASCII with room for those; a longer one is refused unread,
// since the conversion's time grows faster than the name (with the square of its parts) and no
// clock counts it.
constexpr std::size_t kMaximumNameLengthBeforeIDNA = 4096;

// The length of a server name, its parts and its longest part, the root's dot that may end it
// left out. Parts are divided by the full stop and, in other scripts, by its ideographic,
// full-width and half-width forms, as IDNA reads them.
struct NameShape {
    std::size_t length = 0;
    std::size_t parts = 0;
    std::size_t longestPart = 0;
};

NameShape shapeOf(std::string_view name) {
    const auto separatorAt = [&](std::size_t i) -> std::size_t {
        if (name[i] == '.') return 1;
        const std::string_view three = name.substr(i, 3);
        return three == "\xE3\x80\x82" || three == "\xEF\xBC\x8E" || three == "\xEF\xBD\xA1" ? 3 : 0;
    };
    NameShape shape;
    std::size_t part = 0;
    for (std::size_t i = 0; i < name.size();) {
        if (const std::size_t separator = separatorAt(i)) {
            i += separator;
            if (i == name.size()) return shape; // the root's dot
            ++shape.parts;
            shape.length += separator;
            part = 0;
            continue;
        }
        ++i;
        ++shape.length;
        shape.longestPart = std::max(shape.longestPart, ++part);
    }
    if (!name.empty()) ++shape.parts;
    return shape;
}

// Why a server name of that shape cannot be a DNS name, or "": one in ASCII by the DNS's bounds,
// one in other scripts by the bound on what IDNA is given and the number of its parts (IDNA's
// result is held to the rest). Found in time that grows with the name, before any conversion.
std::string serverNameLengthProblem(const NameShape& shape, bool ascii) {
    const auto count = [](std::size_t n) { return std::to_string(n); };
    if (ascii && shape.length > kMaximumNameLength)
        return "its server name is " + count(shape.length) + " bytes long, longer than the " +
               count(kMaximumNameLength) + " a server name can be";
    if (!ascii && shape.length > kMaximumNameLengthBeforeIDNA)
        return "its server name is " + count(shape.length) +
               " bytes long, longer than a server name can be in any script (" + count(kMaximumNameLength) +
               " bytes written in ASCII)";
    if (shape.parts > kMaximumParts)
        return "its server name has " + count(shape.parts) + " parts, more than the " + count(kMaximumParts) +
               " a server name can have";
    if (ascii && shape.longestPart > kMaximumPartLength)
        return "a part of its server name is " + count(shape.longestPart) + " bytes long, longer than the " +
               count(kMaximumPartLength) + " a part can be";
    return "";
}

// The server name as a browser sends it: mapped and written in ASCII by UTS #46 (non-transitional,
// bidi and joiner rules checked, hyphens and empty parts not), held to the DNS's lengths as a name
// of ASCII is. nullopt, with the reason in `why`, when the name has none.
std::optional<std::string> asciiServerName(std::string_view name, std::string* why, bool* tooLong) {
    const auto refuse = [&](const std::string& reason) -> std::optional<std::string> {
        if (why) *why = "its server name \"" + std::string(name) + "\" cannot be written in ASCII: " + reason;
        return std::nullopt;
    };
    struct Close {
        void operator()(UIDNA* idna) const { uidna_close(idna); }
    };
    // Made once: a UTS #46 converter is immutable and may be used from any thread.
    static const std::unique_ptr<UIDNA, Close> converter = [] {
        UErrorCode status = U_ZERO_ERROR;
        UIDNA* idna =
            uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
        return std::unique_ptr<UIDNA, Close>(U_SUCCESS(status) ? idna : nullptr);
    }();
    if (std::string problem = serverNameLengthProblem(shapeOf(name), false); !problem.empty()) {
        if (why) *why = std::move(problem);
        if (tooLong) *tooLong = true;
        return std::nullopt;
    }
    if (!converter) return refuse("IDNA is not at hand");
    std::string out(name.size() * 4 + 64, '\0');
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    UErrorCode status = U_ZERO_ERROR;
    const auto convert = [&] {
        return uidna_nameToASCII_UTF8(converter.get(), name.data(), static_cast<int32_t>(name.size()), out.data(),
                                      static_cast<int32_t>(out.size()), &info, &status);
    };
    int32_t length = convert();
    if (status == U_BUFFER_OVERFLOW_ERROR && length > 0) {
        // Mapping can lengthen a character many times over: the size asked for is given.
        out.assign(static_cast<std::size_t>(length), '\0');
        info = UIDNA_INFO_INITIALIZER;
        status = U_ZERO_ERROR;
        length = convert();
    }
    // What a browser lets pass: empty parts, and hyphens anywhere. Past the DNS's lengths, which a
    // browser lets pass too, no server has a name: those are said below, with the figures.
    constexpr std::uint32_t kLetPass = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LEADING_HYPHEN |
                                       UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    constexpr std::uint32_t kTooLong = UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;
    // IDNA writes no part of more than 1,000 characters, which would be far past 63 bytes.
    if (status == U_INPUT_TOO_LONG_ERROR) {
        if (why) *why = "written in ASCII, a part of its server name is longer than the 63 bytes a part can be";
        if (tooLong) *tooLong = true;
        return std::nullopt;
    }
    if (U_FAILURE(status)) return refuse("IDNA could not convert it");
    if (info.errors & ~(kLetPass | kTooLong)) return refuse(idnaRefusal(info.errors));
    out.resize(static_cast<std::size_t>(length));
    // The bounds of a name of ASCII, so that what is written reads back as it is.
    std::string problem = serverNameLengthProblem(shapeOf(out), true);
    if (problem.empty() && (info.errors & kTooLong)) problem = "it is longer than a server name can be";
    if (!problem.empty()) {
        if (why) *why = "written in ASCII, " + problem;
        if (tooLong) *tooLong = true;
        return std::nullopt;
    }
    // Mapping may give ASCII that ends the host or is no URL text (a full-width solidus is '/'):
    // none may stand.
    const std::array<bool, 256>& allowed = urlCharacters();
    for (char c : out)
        if (!allowed[static_cast<unsigned char>(c)] || std::string_view("/:?#@[]%").find(c) != std::string_view::npos)
            return refuse("it holds a character no server name may hold");
    return out;
}

} // namespace

// RFC 3986 section 5.2.4, in time that grows with the path: the input is a view whose front moves
// on (erasing it from a string's front cost the rest of the path for every segment), and a segment
// taken off the output is one that was added to it.
std::string removeDotSegments(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    while (!in.empty()) {
        if (in.starts_with("../")) {
            in.remove_prefix(3);
        } else if (in.starts_with("./") || in.starts_with("/./")) {
            in.remove_prefix(2);
        } else if (in == "/.") {
            in = "/";
        } else if (in.starts_with("/../") || in == "/..") {
            if (in == "/..") in = "/";
            else in.remove_prefix(3);
            const std::size_t slash = out.rfind('/');
            out.erase(slash == std::string::npos ? 0 : slash);
        } else if (in == "." || in == "..") {
            in = {};
        } else {
            std::size_t next = in.find('/', in[0] == '/' ? 1 : 0);
            if (next == std::string_view::npos) next = in.size();
            out.append(in.substr(0, next));
            in.remove_prefix(next);
        }
    }
    return out;
}

std::optional<URL> URL::parse(std::string_view text) { return parseReference(text, {}, nullptr); }

std::string URL::whyRefused(std::string_view text) {
    std::string why;
    if (parseReference(text, {}, &why)) return "";
    return why;
}

std::string URL::whyServerNameTooLong(std::string_view text) {
    std::string why;
    bool tooLong = false;
    if (parseReference(text, {}, &why, &tooLong) || !tooLong) return "";
    return why;
}

std::optional<std::string> URL::writtenInASCII(std::string_view text) {
    if (!hasNonASCII(text)) return std::nullopt;
    std::optional<URL> url = parse(text);
    if (!url) return std::nullopt;
    return url->text_;
}

std::string URL::escapedForSending(std::string_view text) {
    if (auto written = writtenInASCII(text)) return *std::move(written);
    return addingPercentEncoding(text, CharacterSet::urlLegal());
}

std::optional<URL> URL::parseReference(std::string_view text, std::string_view schemeOfBase, std::string* why,
                                       bool* nameTooLong) {
    bool seenHash = false;
    bool nonASCII = false;
    const std::array<bool, 256>& allowed = urlCharacters();
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%') {
            if (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2])) return std::nullopt;
            i += 2;
            continue;
        }
        if (static_cast<unsigned char>(c) >= 0x80) {
            // A letter of any script is written as a browser writes it (below); a blank or a
            // control character beyond ASCII is refused as those within it are.
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data() + i);
            const auto length = static_cast<std::int32_t>(std::min<std::size_t>(4, text.size() - i));
            std::int32_t next = 0;
            UChar32 code;
            U8_NEXT(bytes, next, length, code);
            if (code < 0) {
                if (why) *why = "it holds bytes that are not UTF-8 text";
                return std::nullopt;
            }
            // Between U+00A0 and U+1680 no character is a blank or a control character: the
            // letters of most scripts are let through without asking ICU for each.
            const bool surelyALetter = code > 0xA0 && code < 0x1680;
            if (!surelyALetter && (u_isUWhiteSpace(code) || u_charType(code) == U_CONTROL_CHAR)) {
                if (why) {
                    char name[16];
                    std::snprintf(name, sizeof name, "U+%04X", static_cast<unsigned>(code));
                    *why = std::string("it holds ") + name + ", a blank or control character";
                }
                return std::nullopt;
            }
            nonASCII = true;
            i += static_cast<std::size_t>(next) - 1;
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
            url.portText_ = std::string(hostPort.substr(portColon));
            const std::string_view digits = std::string_view(url.portText_).substr(1);
            if (!digits.empty()) {
                if (digits.size() > 5) return std::nullopt;
                int port = 0;
                for (char c : digits) {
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
    // (Two scans of the bytes: find_first_of looks through its set at each byte of a 2 MiB path.)
    if (url.path_.find('[') != std::string::npos || url.path_.find(']') != std::string::npos) return std::nullopt;
    const std::string_view scheme = url.scheme_.empty() ? schemeOfBase : std::string_view(url.scheme_);
    const bool namesAServer = scheme.empty() || namesServers(scheme);
    // A server name no server can have is none, in ASCII as in other scripts (asciiServerName).
    if (namesAServer && !url.host_.empty() && url.host_.front() != '[' && !hasNonASCII(url.host_)) {
        if (std::string problem = serverNameLengthProblem(shapeOf(url.host_), true); !problem.empty()) {
            if (why) *why = std::move(problem);
            if (nameTooLong) *nameTooLong = true;
            return std::nullopt;
        }
    }
    if (!nonASCII) return url;

    // The address as a browser sends it: UTF-8 escapes in every part but the host, and a server
    // name in ASCII.
    url.userInfo_ = escapingNonASCII(url.userInfo_);
    if (hasNonASCII(url.host_)) {
        if (url.host_.front() == '[') return std::nullopt;
        if (namesAServer) {
            std::optional<std::string> name = asciiServerName(url.host_, why, nameTooLong);
            if (!name) return std::nullopt;
            url.host_ = std::move(*name);
        } else {
            url.host_ = escapingNonASCII(url.host_);
        }
    }
    url.path_ = escapingNonASCII(url.path_);
    url.query_ = escapingNonASCII(url.query_);
    url.fragment_ = escapingNonASCII(url.fragment_);
    url.recompose();
    return url;
}

std::optional<URL> URL::parse(std::string_view text, const URL& base) {
    std::optional<URL> reference = parseReference(text, base.scheme_, nullptr);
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
    // A path that begins "//" where there is no authority would read back as one: it is written
    // behind "/.", which names the same path, as a browser writes it.
    if (!t.hasAuthority_ && t.path_.rfind("//", 0) == 0) t.path_.insert(0, "/.");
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
        s += portText_;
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
