#pragma once
// URL: a parsed URL reference (RFC 3986), kept as a value. A URL is built only from valid text:
// parse() refuses characters that may not appear in a URL (blanks, quotes, braces, controls, of
// ASCII and beyond), malformed percent escapes, a second '#', a port that is not a number and
// bytes that are not UTF-8, and a server name (of a scheme that names servers) no server can
// have by its length. It reads letters of any script as a browser does: their UTF-8 bytes
// percent-escaped in the user, path, query and fragment, and a server name that holds them
// written in ASCII by IDNA (UTS #46); escapes already written stay as they are. The parts, and the
// text, are returned as so written except where a name says otherwise.

#include <optional>
#include <string>
#include <string_view>

namespace quillan::foundation {

class URL {
public:
    URL() = default; // the empty relative reference ""

    static std::optional<URL> parse(std::string_view text);
    // Why parse() refuses `text` when the reason is more than its syntax (a server name IDNA
    // cannot write, bytes that are not UTF-8, a blank or control character beyond ASCII); ""
    // otherwise, and when it is a URL.
    static std::string whyRefused(std::string_view text);
    // whyRefused() when parse() refuses `text` for its server name's length alone: longer than
    // the DNS lets a name be (253 bytes, 63 in a part, 127 parts) once written in ASCII, or, in
    // other scripts, than any such name is before (4 KiB: such a name is refused before IDNA,
    // whose time grows faster than the name, is asked). "" otherwise.
    static std::string whyServerNameTooLong(std::string_view text);
    // An address that holds characters beyond ASCII as parse() writes it; nullopt when the text
    // holds none or is no address.
    static std::optional<std::string> writtenInASCII(std::string_view text);
    // Text from outside made an address to send: as writtenInASCII writes it when it can (escaping
    // byte by byte would make a server name of another script one no server has), else with every
    // byte a URL may not hold anywhere (blanks, controls, non-ASCII, quotes, braces, "%")
    // percent-escaped as UTF-8; reserved characters and "#" stay as they are.
    static std::string escapedForSending(std::string_view text);
    // `text` resolved against `base` (RFC 3986 section 5); the result holds the resolved text.
    static std::optional<URL> parse(std::string_view text, const URL& base);
    // "file://" URL of a local path (made absolute against the working folder), escaped.
    static URL fileURLWithPath(std::string_view path);

    const std::string& absoluteString() const { return text_; }
    std::string description() const { return text_; }
    // Without the ':'; "" for a relative reference.
    const std::string& scheme() const { return scheme_; }
    bool hasAuthority() const { return hasAuthority_; }
    // IPv6 brackets removed.
    std::string host() const;
    std::optional<int> port() const { return port_; }
    // The user and password of the authority, percent escapes removed.
    std::string user() const;
    std::string password() const;
    bool hasPassword() const { return hasPassword_; }
    // Escapes removed and a trailing '/' dropped (except for "/"); "" for an opaque URL such as
    // "mailto:a@b".
    std::string path() const;
    const std::string& percentEncodedPath() const { return path_; }
    // Without the '?' / '#'.
    const std::string& query() const { return query_; }
    bool hasQuery() const { return hasQuery_; }
    const std::string& fragment() const { return fragment_; }
    bool hasFragment() const { return hasFragment_; }
    // Everything after "scheme:" ("a@b?subject=x" of "mailto:a@b?subject=x").
    std::string resourceSpecifier() const;
    // The path and query as sent in a request line ("/" when the path is empty).
    std::string requestTarget() const;
    std::string lastPathComponent() const;
    std::string pathExtension() const;
    bool isFileURL() const;
    // Same text, fragment removed.
    URL withoutFragment() const;

    bool operator==(const URL& other) const { return text_ == other.text_; }
    bool operator!=(const URL& other) const { return text_ != other.text_; }

private:
    // A relative reference's server name is read as one of its base's scheme.
    // `nameTooLong` is set when the server name's length is what refuses the text.
    static std::optional<URL> parseReference(std::string_view text, std::string_view schemeOfBase, std::string* why,
                                             bool* nameTooLong = nullptr);
    void recompose();

    std::string text_;
    std::string scheme_;
    bool hasAuthority_ = false;
    std::string userInfo_;
    bool hasUserInfo_ = false;
    bool hasPassword_ = false;
    std::string host_;       // as written, brackets included
    std::string portText_;   // as written, its ':' included ("" when none)
    std::optional<int> port_;
    std::string path_;
    std::string query_;
    bool hasQuery_ = false;
    std::string fragment_;
    bool hasFragment_ = false;
};

// A path with its "." and ".." segments taken away as text (RFC 3986 section 5.2.4): ".." takes the
// segment before it, never past the front; empty segments and a trailing "/" stay. Nothing is
// looked up, and its time grows with the path alone.
std::string removeDotSegments(std::string_view path);

} // namespace quillan::foundation
