/*
 * Answers HTTP 401 and 407 challenges: it parses the challenge field, picks the best scheme it can
 * use and writes the matching authorization field into a request. createFromResponse builds the
 * object, applyCredentials signs a request and remembers it, and responseReceived later finds the
 * objects that signed a rejected request and lets challengeAnswered decide between another round
 * and giving up. Once valid_ turns false, no more credentials are applied. Each object's state is
 * under its mutex_, the process-wide list of objects under registryMutex(), and the two locks are
 * taken in turn, not nested.
 */
#include "platform/network/HTTPAuthentication.h"

#include "platform/foundation/Text.h"
#include "platform/foundation/URL.h"
#include "platform/network/NTLM.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>

namespace quillan::network {

using foundation::Dictionary;
using foundation::Error;

namespace {

using foundation::asciiLowercase;
using foundation::asciiTrim;

bool isTokenChar(char c) {
    // The cast keeps bytes above 127 from turning negative; they fail the range test, as do
    // controls and the space.
    unsigned char u = static_cast<unsigned char>(c);
    return u > 32 && u < 127 && std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
}

// Splits on commas that are not inside a quoted string.
std::vector<std::string_view> splitElements(std::string_view value) {
    // The pieces are views into the argument, so its text must outlive them. An empty value gives
    // one empty piece.
    std::vector<std::string_view> out;
    bool quoted = false;
    std::size_t start = 0;
    for (std::size_t i = 0; i < value.size(); ++i) {
        char c = value[i];
        // Skips the escaped character, so that \" inside a quoted string does not end it. For
        // example, realm="a,b", nonce="c" splits into two pieces, not three.
        if (quoted && c == '\\') {
            ++i;
        } else if (c == '"') {
            quoted = !quoted;
        } else if (c == ',' && !quoted) {
            out.push_back(asciiTrim(value.substr(start, i - start)));
            start = i + 1;
        }
    }
    out.push_back(asciiTrim(value.substr(start)));
    return out;
}

std::string unquote(std::string_view v) {
    v = asciiTrim(v);
    // Text without a pair of quotes is returned trimmed but otherwise as it is.
    if (v.size() < 2 || v.front() != '"' || v.back() != '"') return std::string(v);
    std::string out;
    for (std::size_t i = 1; i + 1 < v.size(); ++i) {
        // A backslash right before the closing quote has nothing to escape and is kept: in the
        // four characters "a\" it stands at index 2, and 2 + 2 < 4 fails.
        if (v[i] == '\\' && i + 2 < v.size()) ++i;
        out += v[i];
    }
    return out;
}

// "name = value" with a non-empty value that does not itself start with '=' (which would be
// the padding of a token68).
std::optional<std::pair<std::string, std::string>> asParam(std::string_view element) {
    std::size_t i = 0;
    while (i < element.size() && isTokenChar(element[i])) ++i;
    if (i == 0) return std::nullopt;
    std::string_view name = element.substr(0, i);
    std::string_view rest = asciiTrim(element.substr(i));
    // This is what tells a parameter from a new challenge: in Basic realm="x" the token is
    // followed by another word, not by '=', so the element is no parameter.
    if (rest.empty() || rest.front() != '=') return std::nullopt;
    rest = asciiTrim(rest.substr(1));
    // Turns away padding: "YWI=" leaves nothing after its '=' and "YQ==" leaves another '='.
    if (rest.empty() || rest.front() == '=') return std::nullopt;
    return std::make_pair(asciiLowercase(name), unquote(rest));
}

std::string quoted(const std::string& v) {
    std::string out = "\"";
    for (char c : v) {
        // The reverse of unquote: without the backslash, a quote in a user name or realm would end
        // the string early.
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

bool hasLineBreak(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; }

std::string canonicalScheme(const std::string& scheme) {
    // Schemes are compared with the constants elsewhere by exact text, so known names get one
    // spelling here; an unknown one keeps its own and ranks 0.
    std::string l = asciiLowercase(scheme);
    if (l == "basic") return kHTTPAuthenticationSchemeBasic;
    if (l == "digest") return kHTTPAuthenticationSchemeDigest;
    if (l == "ntlm") return kHTTPAuthenticationSchemeNTLM;
    if (l == "negotiate") return kHTTPAuthenticationSchemeNegotiate;
    return scheme;
}

// The hash a Digest algorithm names ("MD5-sess" → "MD5"); "" when unsupported.
std::string digestHash(const std::string& algorithm) {
    std::string l = asciiLowercase(algorithm);
    if (l == "md5" || l == "md5-sess") return "MD5";
    if (l == "sha-256" || l == "sha-256-sess") return "SHA-256";
    return "";
}

bool digestAnswerable(const HTTPAuthentication::Challenge& c) {
    // A challenge that names no algorithm counts as MD5.
    if (!c.param("nonce") || digestHash(c.param("algorithm").value_or("MD5")).empty()) return false;
    if (auto qop = c.param("qop")) {
        // The server may offer a list: with "auth-int, auth" the second option matches. With no
        // qop at all, the shorter form of the response is used.
        for (auto option : splitElements(*qop))
            if (asciiLowercase(option) == "auth") return true;
        return false; // only integrity protection offered, which needs the body
    }
    return true;
}

// The order of preference when a server offers several schemes; 0 means the challenge cannot be
// answered.
int rank(const HTTPAuthentication::Challenge& c) {
    const std::string& s = c.scheme;
    if (s == kHTTPAuthenticationSchemeDigest) return digestAnswerable(c) ? 4 : 0;
    if (s == kHTTPAuthenticationSchemeNTLM) return 3;
    if (s == kHTTPAuthenticationSchemeBasic) return 2;
    if (s == kHTTPAuthenticationSchemeNegotiate) return 1;
    return 0;
}

std::string randomHex(std::size_t bytes) {
    std::vector<unsigned char> buf(bytes);
    if (RAND_bytes(buf.data(), static_cast<int>(buf.size())) != 1) return std::string(bytes * 2, '0');
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char b : buf) {
        // High half first, so the byte 0xa7 becomes "a7" and 16 bytes give 32 characters.
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// A server that calls every nonce stale would otherwise be answered for ever.
constexpr int kMaxStaleRenewals = 3;

// This mutex and the list below are allocated once and not freed, so they stay usable while other
// statics are destroyed at exit.
std::mutex& registryMutex() {
    static std::mutex* m = new std::mutex();
    return *m;
}
std::vector<std::weak_ptr<HTTPAuthentication>>& registry() {
    static auto* r = new std::vector<std::weak_ptr<HTTPAuthentication>>();
    return *r;
}

} // namespace

std::string hexDigest(const std::string& algorithm, const std::string& text) {
    // Names must match exactly, as digestHash returns them; an unknown one gives an empty string,
    // as does a failed digest.
    const EVP_MD* md = algorithm == "MD5" ? EVP_md5() : algorithm == "SHA-256" ? EVP_sha256() : nullptr;
    if (!md) return "";
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(text.data(), text.size(), out, &len, md, nullptr) != 1) return "";
    std::string hex;
    // Two digits and the terminator that snprintf writes.
    char two[3];
    for (unsigned i = 0; i < len; ++i) {
        std::snprintf(two, sizeof two, "%02x", out[i]);
        hex += two;
    }
    return hex;
}

std::string base64Encode(std::string_view bytes) {
    // Four characters for each started group of three bytes, plus one for the terminator
    // EVP_EncodeBlock writes. Five bytes need 4 * (7 / 3) + 1 = 9, and the resize then cuts the
    // text to 8.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(std::max(n, 0)));
    return out;
}

std::optional<std::string> base64Decode(std::string_view text) {
    text = asciiTrim(text);
    // Empty text decodes to an empty string, which is different from the nullopt for malformed
    // input.
    if (text.empty()) return std::string();
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out(3 * text.size() / 4 + 1, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) return std::nullopt;
    std::size_t len = static_cast<std::size_t>(n);
    // EVP_DecodeBlock counts three bytes for every four characters, padding included. "TWE=" gives
    // 3 and drops to 2; "TQ==" gives 3 and drops to 1.
    if (text.size() >= 1 && text.back() == '=') --len;
    if (text.size() >= 2 && text[text.size() - 2] == '=') --len;
    out.resize(len);
    return out;
}

std::optional<std::string> HTTPAuthentication::Challenge::param(const std::string& name) const {
    for (const auto& [k, v] : params)
        if (k == name) return v;
    return std::nullopt;
}

std::vector<HTTPAuthentication::Challenge> HTTPAuthentication::parseChallenges(std::string_view value) {
    std::vector<Challenge> out;
    for (std::string_view element : splitElements(value)) {
        if (element.empty()) continue;
        // Commas separate both parameters and challenges, so each element is first tried as a
        // parameter of the latest challenge. In Digest realm="a", nonce="b", Basic realm="c" the
        // second element joins Digest, while the third fails asParam and opens Basic.
        if (!out.empty()) {
            if (auto p = asParam(element)) {
                out.back().params.push_back(*p);
                continue;
            }
        }
        std::size_t i = 0;
        while (i < element.size() && isTokenChar(element[i])) ++i;
        if (i == 0) continue; // not a challenge: skip the stray element
        Challenge c;
        c.scheme = canonicalScheme(std::string(element.substr(0, i)));
        std::string_view rest = asciiTrim(element.substr(i));
        if (!rest.empty()) {
            if (auto p = asParam(rest)) c.params.push_back(*p);
            else c.token = std::string(rest);
        }
        out.push_back(std::move(c));
    }
    return out;
}

std::shared_ptr<HTTPAuthentication> HTTPAuthentication::createFromResponse(const HTTPMessage& response) {
    int status = response.responseStatusCode();
    if (status != 401 && status != 407) return nullptr;
    auto field = response.headerFieldValue(status == 407 ? "Proxy-Authenticate" : "WWW-Authenticate");
    if (!field) return nullptr;
    auto challenges = parseChallenges(*field);
    if (challenges.empty()) return nullptr;
    auto auth = std::make_shared<HTTPAuthentication>();
    auth->proxy_ = status == 407;
    const Challenge* best = &challenges.front();
    for (const auto& c : challenges)
        if (rank(c) > rank(*best)) best = &c;
    auth->challenge_ = *best;
    // The object is still returned when nothing can be answered, so the caller can ask isValid()
    // for the reason.
    if (rank(*best) == 0) {
        auth->valid_ = false;
        auth->invalidReason_ = kHTTPAuthenticationTypeUnsupported;
    }
    auth->algorithm_ = best->param("algorithm").value_or("MD5");
    // The response already carries the server's CHALLENGE, but this object did not write the
    // NEGOTIATE it replies to. With no message to match, whichever request is signed next may
    // answer it.
    if (best->scheme == kHTTPAuthenticationSchemeNTLM && !best->token.empty()) {
        auth->ntlm_.challengeToken = best->token;
        auth->ntlm_.answersAnyMessage = true;
    }
    return auth;
}

bool HTTPAuthentication::isValid(std::optional<Error>* reason) const {
    std::lock_guard lock(mutex_);
    if (reason) {
        // Cleared first, so a reason left from an earlier call does not survive a valid answer.
        reason->reset();
        if (!valid_)
            *reason = Error::withDescription(kHTTPStreamErrorDomain, invalidReason_,
                                             invalidReason_ == kHTTPAuthenticationTypeUnsupported
                                                 ? "Authentication scheme not supported"
                                                 : "Credentials were rejected");
    }
    return valid_;
}

std::string HTTPAuthentication::method() const {
    std::lock_guard lock(mutex_);
    return challenge_.scheme;
}

std::optional<std::string> HTTPAuthentication::realm() const {
    std::lock_guard lock(mutex_);
    // These two schemes take no realm from the challenge.
    if (challenge_.scheme == kHTTPAuthenticationSchemeNTLM || challenge_.scheme == kHTTPAuthenticationSchemeNegotiate)
        return std::nullopt;
    return challenge_.param("realm");
}

bool HTTPAuthentication::requiresAccountDomain() const {
    std::lock_guard lock(mutex_);
    return challenge_.scheme == kHTTPAuthenticationSchemeNTLM;
}

bool HTTPAuthentication::requiresUserNameAndPassword() const {
    std::lock_guard lock(mutex_);
    return challenge_.scheme == kHTTPAuthenticationSchemeBasic || challenge_.scheme == kHTTPAuthenticationSchemeDigest ||
           challenge_.scheme == kHTTPAuthenticationSchemeNTLM;
}

bool HTTPAuthentication::applyCredentials(const std::shared_ptr<HTTPMessage>& request, const Dictionary& credentials) {
    if (!request || !request->isRequest()) return false;
    {
        std::lock_guard lock(mutex_);
        if (!valid_ || !applyLocked(request, credentials)) return false;
        bool known = false;
        for (auto& w : applied_)
            if (w.lock() == request) known = true;
        std::erase_if(applied_, [](const std::weak_ptr<HTTPMessage>& w) { return w.expired(); });
        if (!known) applied_.push_back(request);
    }
    // mutex_ was released at the end of the block above, so the two locks do not overlap.
    std::lock_guard lock(registryMutex());
    auto& r = registry();
    std::erase_if(r, [](const std::weak_ptr<HTTPAuthentication>& w) { return w.expired(); });
    // Throws unless a shared_ptr owns this object, as createFromResponse arranges.
    auto me = shared_from_this();
    if (std::none_of(r.begin(), r.end(), [&](const auto& w) { return w.lock() == me; })) r.push_back(me);
    return true;
}

// Expects mutex_ to be held by the caller, as it changes the nonce count and the NTLM state.
bool HTTPAuthentication::applyLocked(const std::shared_ptr<HTTPMessage>& message, const Dictionary& credentials) {
    HTTPMessage& request = *message;
    const std::string* user = credentials[kHTTPAuthenticationUsername].string();
    const std::string* pass = credentials[kHTTPAuthenticationPassword].string();
    // A missing name or password stops here, before the request is changed.
    if (!user || !pass) return false;
    const char* field = proxy_ ? "Proxy-Authorization" : "Authorization";
    const std::string& scheme = challenge_.scheme;
    if (scheme == kHTTPAuthenticationSchemeBasic) {
        request.setHeaderFieldValue(field, "Basic " + base64Encode(*user + ":" + *pass));
        return true;
    }
    // The other schemes quote the user name into the field: a line break would start a field of
    // its own.
    if (hasLineBreak(*user)) return false;
    if (scheme == kHTTPAuthenticationSchemeDigest) {
        std::string hash = digestHash(algorithm_);
        std::string realm = challenge_.param("realm").value_or("");
        std::string nonce = challenge_.param("nonce").value_or("");
        auto url = foundation::URL::parse(request.requestURL());
        // The same string goes into the hash and into the uri field, since the server repeats the
        // calculation from what it receives. A URL that does not parse falls back to "/".
        std::string uri = url ? url->requestTarget() : "/";
        std::string cnonce = randomHex(16);
        char nc[9];
        // Eight hex digits and a terminator fill the nine bytes. The count goes up before use, so
        // the first request on a nonce sends 00000001 and the tenth 0000000a.
        std::snprintf(nc, sizeof nc, "%08x", ++nonceCount_);
        std::string ha1 = hexDigest(hash, *user + ":" + realm + ":" + *pass);
        // The session variants hash the account hash again together with both nonces.
        if (asciiLowercase(algorithm_).ends_with("-sess")) ha1 = hexDigest(hash, ha1 + ":" + nonce + ":" + cnonce);
        std::string ha2 = hexDigest(hash, request.requestMethod() + ":" + uri);
        bool qop = challenge_.param("qop").has_value();
        // With qop, the count and client nonce enter the hash, so both must also be sent in the
        // field below for the server to check it.
        std::string response = qop ? hexDigest(hash, ha1 + ":" + nonce + ":" + nc + ":" + cnonce + ":auth:" + ha2)
                                   : hexDigest(hash, ha1 + ":" + nonce + ":" + ha2);
        // The algorithm goes back in the server's own spelling; digestHash gave the name used for
        // hashing.
        std::string value = "Digest username=" + quoted(*user) + ", realm=" + quoted(realm) +
                            ", nonce=" + quoted(nonce) + ", uri=" + quoted(uri) + ", algorithm=" + algorithm_ +
                            ", response=" + quoted(response);
        // Handed back unchanged, and only when the server sent one.
        if (auto opaque = challenge_.param("opaque")) value += ", opaque=" + quoted(*opaque);
        if (qop) value += std::string(", qop=auth, nc=") + nc + ", cnonce=" + quoted(cnonce);
        request.setHeaderFieldValue(field, value);
        return true;
    }
    if (scheme == kHTTPAuthenticationSchemeNTLM) return applyNTLMLocked(message, credentials, field);
    // A Negotiate challenge ends here: no field is written and the caller gets false.
    return false;
}

bool HTTPAuthentication::applyNTLMLocked(const std::shared_ptr<HTTPMessage>& message, const Dictionary& credentials,
                                         const char* field) {
    // The handshake takes two signings of one message. The first sends NEGOTIATE;
    // challengeAnswered then stores the server's token, and the second signing of that message
    // sends AUTHENTICATE. A signing after that, or of another message, starts over.
    const bool answering = ntlm_.challengeToken && !ntlm_.authenticateSent &&
                           (ntlm_.answersAnyMessage || ntlm_.message.lock() == message);
    if (!answering) {
        // A message of its own (a new request, or credentials sent before any challenge)
        // starts the handshake on whatever connection it goes over.
        ntlm_ = NTLMExchange{message, false, std::nullopt, false};
        message->setHeaderFieldValue(field, "NTLM " + base64Encode(ntlm::negotiateMessage()));
        return true;
    }
    auto challengeMessage = base64Decode(*ntlm_.challengeToken);
    auto challenge = challengeMessage ? ntlm::parseChallenge(*challengeMessage) : std::nullopt;
    // Failing here or below leaves ntlm_ as it was, so the same challenge can be tried again with
    // other credentials.
    if (!challenge) return false;
    ntlm::Credentials account{credentials[kHTTPAuthenticationUsername].stringValue(),
                              credentials[kHTTPAuthenticationPassword].stringValue(),
                              credentials[kHTTPAuthenticationAccountDomain].stringValue()};
    // The user name already passed this test in applyLocked; the domain is read only here.
    if (hasLineBreak(account.domain)) return false;
    auto authenticate = ntlm::authenticateMessage(account, *challenge, *challengeMessage, ntlm::freshClientNonce());
    if (!authenticate) return false;
    // Ties the exchange to this message and closes it: once authenticateSent is set,
    // challengeAnswered treats another rejection as a refused account.
    ntlm_.message = message;
    ntlm_.answersAnyMessage = false;
    ntlm_.authenticateSent = true;
    message->setHeaderFieldValue(field, "NTLM " + base64Encode(*authenticate));
    return true;
}

// Decides what a rejection means. It returns early when the server offers another step, and
// otherwise marks the credentials as refused. It takes mutex_ itself, so the caller must not hold
// it.
void HTTPAuthentication::challengeAnswered(const std::shared_ptr<HTTPMessage>& request, const HTTPMessage& response) {
    auto field = response.headerFieldValue(proxy_ ? "Proxy-Authenticate" : "WWW-Authenticate");
    auto challenges = field ? parseChallenges(*field) : std::vector<Challenge>{};
    std::lock_guard lock(mutex_);
    if (!valid_) return;
    for (const auto& c : challenges) {
        // Only a challenge of the scheme already chosen can continue the exchange; there is no
        // change to another scheme.
        if (c.scheme != challenge_.scheme) continue;
        // The counter is last in the condition, so it rises only for a stale nonce that could be
        // answered. Three renewals are accepted and the fourth falls through to the refusal.
        if (c.scheme == kHTTPAuthenticationSchemeDigest && asciiLowercase(c.param("stale").value_or("")) == "true" &&
            digestAnswerable(c) && ++staleRenewals_ <= kMaxStaleRenewals) {
            // Right credentials, old nonce: answer the fresh one.
            challenge_ = c;
            algorithm_ = c.param("algorithm").value_or("MD5");
            // The count belongs to a nonce, so the next request starts again at 00000001.
            nonceCount_ = 0;
            return;
        }
        // The server's CHALLENGE to the NEGOTIATE message this object wrote into `request`;
        // anything after the AUTHENTICATE message means the account was refused.
        if (c.scheme == kHTTPAuthenticationSchemeNTLM && !c.token.empty() && !ntlm_.authenticateSent &&
            ntlm_.message.lock() == request) {
            ntlm_.challengeToken = c.token;
            return;
        }
    }
    // Reached also when the response has no challenge field, or none of this scheme.
    valid_ = false;
    invalidReason_ = kHTTPAuthenticationBadPassword;
}

void HTTPAuthentication::responseReceived(const std::shared_ptr<HTTPMessage>& request, const HTTPMessage& response) {
    int status = response.responseStatusCode();
    // A null request must be turned away: an expired weak pointer also locks to null and would
    // compare equal to it. Other statuses leave the entries in place.
    if (!request || (status != 401 && status != 407)) return;
    std::vector<std::shared_ptr<HTTPAuthentication>> concerned;
    {
        // Copies strong references and lets go of the lock, so the objects stay alive while each
        // one's own mutex is taken below.
        std::lock_guard lock(registryMutex());
        for (const auto& w : registry())
            if (auto a = w.lock()) concerned.push_back(a);
    }
    for (const auto& a : concerned) {
        // A 407 concerns only objects made for a proxy, a 401 only those made for a server.
        if (a->proxy_ != (status == 407)) continue;
        bool answered = false;
        {
            std::lock_guard lock(a->mutex_);
            for (auto it = a->applied_.begin(); it != a->applied_.end(); ++it)
                if (it->lock() == request) {
                    // Removed so that one signing is judged once; the request is listed again when
                    // it is next signed. The erase invalidates the iterator, hence the break.
                    a->applied_.erase(it);
                    answered = true;
                    break;
                }
        }
        // Called after the block has released a->mutex_, which challengeAnswered locks again.
        if (answered) a->challengeAnswered(request, response);
    }
}

} // namespace quillan::network
