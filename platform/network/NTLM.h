#pragma once
// NTLM for HTTP authentication: the NEGOTIATE, CHALLENGE and AUTHENTICATE messages of the
// published protocol, answered with NTLMv2 responses (HMAC-MD5 keyed with the MD4 hash of the
// password). The password itself never leaves: only keyed hashes of it over the server's and our
// own challenge do. Neither signing nor sealing is negotiated (HTTP needs neither), so no session
// key travels either; when the server's challenge carries a time stamp the AUTHENTICATE message
// carries its integrity code (MIC), as the protocol asks.
//
// Messages are raw bytes in std::string; text comes in and goes out as UTF-8.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillan::network::ntlm {

// Negotiate flags (the protocol's bit values).
enum NegotiateFlag : std::uint32_t {
    kNegotiateUnicode = 0x00000001,
    kNegotiateOEM = 0x00000002,
    kRequestTarget = 0x00000004,
    kNegotiateNTLM = 0x00000200,
    kNegotiateAlwaysSign = 0x00008000,
    kNegotiateExtendedSessionSecurity = 0x00080000,
    kNegotiateTargetInfo = 0x00800000,
    kNegotiateVersion = 0x02000000,
    kNegotiate128 = 0x20000000,
    kNegotiateKeyExchange = 0x40000000,
    kNegotiate56 = 0x80000000,
};

// Attribute ids of the target information (AV pairs).
enum AvId : std::uint16_t {
    kAvEOL = 0,
    kAvNbComputerName = 1,
    kAvNbDomainName = 2,
    kAvDnsComputerName = 3,
    kAvDnsDomainName = 4,
    kAvDnsTreeName = 5,
    kAvFlags = 6,
    kAvTimestamp = 7,
};

// The flags this client asks for in its NEGOTIATE message.
inline constexpr std::uint32_t kClientFlags = kNegotiateUnicode | kNegotiateOEM | kRequestTarget | kNegotiateNTLM |
                                              kNegotiateAlwaysSign | kNegotiateExtendedSessionSecurity |
                                              kNegotiate128 | kNegotiate56;

// The NEGOTIATE message (type 1): no domain or workstation is named in it.
std::string negotiateMessage();

// What a server's CHALLENGE message (type 2) says.
struct Challenge {
    std::uint32_t flags = 0;
    std::string serverChallenge;            // 8 bytes
    std::string targetName;                 // as sent
    std::string targetInfo;                 // the AV pairs as sent, MsvAvEOL included; may be empty
    std::optional<std::uint64_t> timestamp; // MsvAvTimestamp, when the target info carries one
};
// nullopt unless `message` is a well-formed CHALLENGE message: the signature, type 2, every
// field inside the message, and target information (when present) a run of AV pairs that ends
// with MsvAvEOL and holds no time stamp of the wrong size.
std::optional<Challenge> parseChallenge(std::string_view message);

struct Credentials {
    std::string user;
    std::string password;
    std::string domain;
};

// NTOWFv2: HMAC-MD5 keyed with MD4(UTF-16LE password) over UTF-16LE(upper-case user + domain).
std::string responseKeyNT(const Credentials& credentials);

struct Responses {
    std::string lmChallengeResponse; // LMv2 (24 bytes), or 24 zero bytes beside a time stamp
    std::string ntChallengeResponse; // NTProofStr followed by the client's blob
    std::string sessionBaseKey;      // HMAC-MD5(ResponseKeyNT, NTProofStr)
};
// The NTLMv2 responses to `serverChallenge`, with the client challenge (8 bytes), the time (in
// 100 ns units since 1601) and the target information that go into the client's blob.
Responses computeResponses(const std::string& responseKeyNT, std::string_view serverChallenge,
                           std::string_view clientChallenge, std::uint64_t time, std::string_view targetInfo,
                           bool lmResponse = true);

// What goes into an AUTHENTICATE message besides credentials and challenge; random and the
// present time unless a test fixes them.
struct ClientNonce {
    std::string clientChallenge; // 8 bytes
    std::uint64_t time = 0;
};
ClientNonce freshClientNonce();

// The AUTHENTICATE message (type 3) answering `challenge` (whose raw bytes, with the NEGOTIATE
// message sent before it, go into the MIC). nullopt when the credentials cannot be written in
// the character set the server chose (non-ASCII text to a server that takes no Unicode).
std::optional<std::string> authenticateMessage(const Credentials& credentials, const Challenge& challenge,
                                               std::string_view challengeMessage, const ClientNonce& nonce);

// UTF-16LE bytes of UTF-8 text.
std::string utf16le(std::string_view utf8);

} // namespace quillan::network::ntlm
