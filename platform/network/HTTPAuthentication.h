#pragma once
// The platform's authentication object: made from a 401 (server) or 407 (proxy) response, it
// knows the challenge's scheme and realm and writes credentials into a request message as that
// scheme wants them ("Basic", "Digest" as RFC 7616 with qop=auth, and "NTLM": a NEGOTIATE
// message, then the AUTHENTICATE message answering the server's CHALLENGE, see NTLM.h; the
// password never travels). Once it has applied credentials to a message, a further challenge
// answering that message tells it the credentials were refused and it turns invalid, reporting
// why; the read stream passes every challenge it receives to responseReceived for this. A Digest
// challenge marked stale, or the NTLM CHALLENGE answering the NEGOTIATE message it wrote into
// that message, continues the exchange instead. NTLM authenticates a connection, not a request:
// the AUTHENTICATE message must go over the connection that carried the CHALLENGE.

#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"
#include "platform/network/HTTPMessage.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quillan::network {

// Scheme names.
inline constexpr const char* kHTTPAuthenticationSchemeBasic = "Basic";
inline constexpr const char* kHTTPAuthenticationSchemeDigest = "Digest";
inline constexpr const char* kHTTPAuthenticationSchemeNTLM = "NTLM";
inline constexpr const char* kHTTPAuthenticationSchemeNegotiate = "Negotiate";

// Keys of a credentials dictionary.
inline constexpr const char* kHTTPAuthenticationUsername = "kCFHTTPAuthenticationUsername";
inline constexpr const char* kHTTPAuthenticationPassword = "kCFHTTPAuthenticationPassword";
inline constexpr const char* kHTTPAuthenticationAccountDomain = "kCFHTTPAuthenticationAccountDomain";

// Why an authentication object is not valid: the domain of HTTP stream errors and its codes.
inline constexpr const char* kHTTPStreamErrorDomain = "kCFStreamErrorDomainHTTP";
inline constexpr long long kHTTPAuthenticationTypeUnsupported = -1000;
inline constexpr long long kHTTPAuthenticationBadUserName = -1001;
inline constexpr long long kHTTPAuthenticationBadPassword = -1002;

class HTTPAuthentication : public std::enable_shared_from_this<HTTPAuthentication> {
public:
    // nullptr unless the response is a 401 with a "WWW-Authenticate" field or a 407 with a
    // "Proxy-Authenticate" field holding at least one challenge. Among several challenges the
    // strongest known scheme is taken; with none known, the object is invalid (type unsupported).
    static std::shared_ptr<HTTPAuthentication> createFromResponse(const HTTPMessage& response);

    // `reason`, when given, receives why the object is invalid.
    bool isValid(std::optional<foundation::Error>* reason = nullptr) const;
    // The scheme name ("Basic", "Digest", "NTLM", "Negotiate", or what the server named).
    std::string method() const;
    // None for schemes without realms (NTLM, Negotiate).
    std::optional<std::string> realm() const;
    bool requiresAccountDomain() const;
    bool requiresUserNameAndPassword() const;
    // A proxy's challenge (407): credentials go into "Proxy-Authorization".
    bool isProxy() const { return proxy_; }

    // Writes the authorization field for these credentials into the request message. False when
    // the object is invalid, the credentials lack what the scheme needs or hold line breaks, or
    // the scheme cannot be answered with a user name and password.
    bool applyCredentials(const std::shared_ptr<HTTPMessage>& request, const foundation::Dictionary& credentials);

    // Called with each response head a read stream completes for `request`; a 401 or 407 that
    // answers a message this process applied credentials to updates the objects concerned.
    static void responseReceived(const std::shared_ptr<HTTPMessage>& request, const HTTPMessage& response);

    struct Challenge {
        std::string scheme;
        std::string token;                                        // NTLM/Negotiate data, if any
        std::vector<std::pair<std::string, std::string>> params;  // names in lower case
        std::optional<std::string> param(const std::string& name) const;
    };
    // Every challenge of one "WWW-Authenticate" / "Proxy-Authenticate" value (tests).
    static std::vector<Challenge> parseChallenges(std::string_view value);

    HTTPAuthentication() = default;

private:
    bool applyLocked(const std::shared_ptr<HTTPMessage>& request, const foundation::Dictionary& credentials);
    bool applyNTLMLocked(const std::shared_ptr<HTTPMessage>& request, const foundation::Dictionary& credentials,
                         const char* field);
    void challengeAnswered(const std::shared_ptr<HTTPMessage>& request, const HTTPMessage& response);

    mutable std::mutex mutex_;
    bool proxy_ = false;
    bool valid_ = true;
    long long invalidReason_ = 0;
    Challenge challenge_;
    // Digest.
    std::string algorithm_;
    unsigned nonceCount_ = 0;
    int staleRenewals_ = 0;
    // NTLM: the exchange under way. A NEGOTIATE message went out in `message`; the server's
    // CHALLENGE to it (a token) is answered once, on that same message. A CHALLENGE that came
    // with the response this object was made from answers whatever message comes first.
    struct NTLMExchange {
        std::weak_ptr<HTTPMessage> message;
        bool answersAnyMessage = false;
        std::optional<std::string> challengeToken;
        bool authenticateSent = false;
    };
    NTLMExchange ntlm_;
    // Messages this object wrote credentials into.
    std::vector<std::weak_ptr<HTTPMessage>> applied_;
};

// Hex digest of `text` with "MD5" or "SHA-256" (OpenSSL); "" for another algorithm.
std::string hexDigest(const std::string& algorithm, const std::string& text);
std::string base64Encode(std::string_view bytes);
std::optional<std::string> base64Decode(std::string_view text);

} // namespace quillan::network
