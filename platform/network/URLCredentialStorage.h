#pragma once
// The platform's URL credential storage: user names and passwords filed by protection space
// (host, port, protocol, realm and authentication method, or a proxy's host and port), with one
// default credential per space. Credentials kept for the session live in memory; permanent ones
// go to the keychain (security::Keychain::shared()) and are found there in later runs. Nothing
// is written anywhere else.

#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace quillan::network {

inline constexpr const char* kURLProtectionSpaceHTTP = "http";
inline constexpr const char* kURLProtectionSpaceHTTPS = "https";
inline constexpr const char* kURLProtectionSpaceHTTPProxy = "http";
inline constexpr const char* kURLAuthenticationMethodDefault = "NSURLAuthenticationMethodDefault";
inline constexpr const char* kURLAuthenticationMethodHTTPBasic = "NSURLAuthenticationMethodHTTPBasic";
inline constexpr const char* kURLAuthenticationMethodHTTPDigest = "NSURLAuthenticationMethodHTTPDigest";
inline constexpr const char* kURLAuthenticationMethodNTLM = "NSURLAuthenticationMethodNTLM";

struct URLProtectionSpace {
    std::string host;
    int port = 0;
    std::string protocol;               // server spaces
    std::optional<std::string> realm;
    std::string authenticationMethod = kURLAuthenticationMethodDefault;
    std::string proxyType;              // proxy spaces: kURLProtectionSpaceHTTPProxy; else empty

    static URLProtectionSpace server(std::string host, int port, std::string protocol, std::optional<std::string> realm,
                                     std::string method = kURLAuthenticationMethodDefault);
    static URLProtectionSpace proxy(std::string host, int port, std::string type, std::optional<std::string> realm,
                                    std::string method = kURLAuthenticationMethodDefault);
    bool isProxy() const { return !proxyType.empty(); }
    // One text naming the space (host compared without case).
    std::string key() const;
    bool operator==(const URLProtectionSpace& o) const { return key() == o.key(); }
};

enum class URLCredentialPersistence { None, ForSession, Permanent };

struct URLCredential {
    std::string user;
    std::string password;
    URLCredentialPersistence persistence = URLCredentialPersistence::ForSession;

    static URLCredential credentialWithUser(std::string user, std::string password, URLCredentialPersistence p) {
        return URLCredential{std::move(user), std::move(password), p};
    }
    bool operator==(const URLCredential& o) const { return user == o.user && password == o.password; }
};

class URLCredentialStorage {
public:
    static URLCredentialStorage& sharedCredentialStorage();

    // Credentials with persistence None are not kept.
    void setCredential(const URLCredential& credential, const URLProtectionSpace& space);
    void setDefaultCredential(const URLCredential& credential, const URLProtectionSpace& space);
    std::optional<URLCredential> defaultCredentialForProtectionSpace(const URLProtectionSpace& space);
    // By user name.
    std::map<std::string, URLCredential> credentialsForProtectionSpace(const URLProtectionSpace& space);
    void removeCredential(const URLCredential& credential, const URLProtectionSpace& space);
    // Tests: forget what is held in memory (the keychain keeps its items).
    void removeAllSessionCredentials();

private:
    std::mutex mutex_;
    // Session credentials: space key → user → credential; default user per space.
    std::map<std::string, std::map<std::string, URLCredential>> session_;
    std::map<std::string, std::string> sessionDefaults_;
};

} // namespace quillan::network
