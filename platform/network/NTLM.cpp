/*
 * Builds and reads the three NTLM messages as raw little-endian byte strings. A caller sends
 * negotiateMessage, passes the server's reply through parseChallenge, then gives the parsed
 * Challenge, the same raw reply and a ClientNonce to authenticateMessage, which derives the key,
 * computes the responses and lays them out behind a fixed header. No state is kept between calls,
 * so the raw challenge must travel with the parsed one: the integrity code covers its exact bytes.
 * The byte helpers do no range checks, so sizes are tested before they are called.
 */
#include "platform/network/NTLM.h"

#include "platform/foundation/Text.h"
#include "platform/security/Digest.h"

#include <openssl/rand.h>
#include <unicode/uchar.h>

#include <chrono>
#include <cstring>
#include <stdexcept>

namespace quillan::network::ntlm {

namespace {

// The length is spelled out because the literal holds a NUL: a view made from the pointer alone
// would stop after seven bytes.
constexpr std::string_view kSignature{"NTLMSSP\0", 8};
constexpr std::uint32_t kAvFlagsMICProvided = 0x00000002;
// The AUTHENTICATE header: the fixed fields, the version and the MIC.
constexpr std::size_t kAuthenticateHeaderSize = 88;
// The MIC fills the last 16 header bytes, 72 to 87, so the payload starts right behind it at 88.
constexpr std::size_t kMICOffset = 72;

// Both bytes pass through unsigned char because a plain char may be signed and would spread its
// sign over the high bits. Bytes 34 12 read as 0x1234.
std::uint16_t read16(std::string_view b, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}
std::uint32_t read32(std::string_view b, std::size_t at) {
    return std::uint32_t{read16(b, at)} | std::uint32_t{read16(b, at + 2)} << 16;
}
std::uint64_t read64(std::string_view b, std::size_t at) {
    return std::uint64_t{read32(b, at)} | std::uint64_t{read32(b, at + 4)} << 32;
}
// Overwrites bytes that must already exist; the append helpers below grow the string first and
// then write through here.
void put16(std::string& b, std::size_t at, std::uint16_t v) {
    b[at] = static_cast<char>(v & 0xff);
    b[at + 1] = static_cast<char>(v >> 8);
}
void put32(std::string& b, std::size_t at, std::uint32_t v) {
    put16(b, at, static_cast<std::uint16_t>(v & 0xffff));
    put16(b, at + 2, static_cast<std::uint16_t>(v >> 16));
}
void append16(std::string& b, std::uint16_t v) {
    b.append(2, '\0');
    put16(b, b.size() - 2, v);
}
void append32(std::string& b, std::uint32_t v) {
    b.append(4, '\0');
    put32(b, b.size() - 4, v);
}
void append64(std::string& b, std::uint64_t v) {
    append32(b, static_cast<std::uint32_t>(v));
    append32(b, static_cast<std::uint32_t>(v >> 32));
}

// A (length, allocated length, offset) field naming bytes of the message; nullopt when they
// reach outside it.
std::optional<std::string_view> field(std::string_view message, std::size_t at) {
    if (at + 8 > message.size()) return std::nullopt;
    // The allocated length at `at` + 2 is skipped: the actual length alone decides what is read.
    const std::size_t length = read16(message, at);
    const std::size_t offset = read32(message, at + 4);
    // Once the offset is known to be inside, the subtraction cannot wrap. In a 100-byte message,
    // offset 96 passes with length 4 and fails with length 5; an empty field may start right at
    // the end.
    if (offset > message.size() || length > message.size() - offset) return std::nullopt;
    return message.substr(offset, length);
}

struct AvPair {
    std::uint16_t id;
    std::string_view value;
};

// Calls `each` for every pair before MsvAvEOL; false when the run is malformed.
template <class F> bool forEachAvPair(std::string_view info, F each) {
    std::size_t at = 0;
    while (true) {
        if (at + 4 > info.size()) return false;
        const std::uint16_t id = read16(info, at), length = read16(info, at + 2);
        at += 4;
        if (length > info.size() - at) return false;
        // A run that ends without this terminator fails the size check above instead. Pairs handed
        // to `each` before a fault are not taken back, so a caller must drop what it gathered when
        // the result is false.
        if (id == kAvEOL) return length == 0;
        each(AvPair{id, info.substr(at, length)});
        at += length;
    }
}

// The target information with MsvAvFlags saying a MIC is provided.
std::string withMICFlag(std::string_view info) {
    // Copies the pairs in order and changes just the flags value, so 0x1 becomes 0x3. The walk's
    // result can be ignored because parseChallenge has already accepted these bytes. The walk does
    // not report the terminator, so it is written again at the end.
    std::string out;
    bool flagged = false;
    forEachAvPair(info, [&](const AvPair& p) {
        append16(out, p.id);
        append16(out, static_cast<std::uint16_t>(p.value.size()));
        if (p.id == kAvFlags && p.value.size() == 4) {
            append32(out, read32(p.value, 0) | kAvFlagsMICProvided);
            flagged = true;
        } else {
            out.append(p.value);
        }
    });
    if (!flagged) {
        append16(out, kAvFlags);
        append16(out, 4);
        append32(out, kAvFlagsMICProvided);
    }
    append16(out, kAvEOL);
    append16(out, 0);
    return out;
}

// Simple (one-to-one) upper-casing, as the protocol's reference implementation does.
std::string upperCased(std::string_view utf8) {
    std::u16string units = foundation::toUTF16(utf8);
    std::u16string out;
    out.reserve(units.size());
    for (std::size_t i = 0; i < units.size();) {
        UChar32 c = units[i];
        std::size_t width = 1;
        // A surrogate pair is joined before mapping, since neither half has an upper case of its
        // own. An unpaired half passes through as a single unit.
        if (U16_IS_LEAD(units[i]) && i + 1 < units.size() && U16_IS_TRAIL(units[i + 1])) {
            c = U16_GET_SUPPLEMENTARY(units[i], units[i + 1]);
            width = 2;
        }
        // u_toupper gives one code point for one, so "ß" stays as it is where a full mapping would
        // make "SS". The result feeds the key, so another mapping would give a different key.
        const UChar32 upper = u_toupper(c);
        if (upper > 0xffff) {
            out += static_cast<char16_t>(U16_LEAD(upper));
            out += static_cast<char16_t>(U16_TRAIL(upper));
        } else {
            out += static_cast<char16_t>(upper);
        }
        i += width;
    }
    return foundation::fromUTF16(out);
}

bool isASCII(std::string_view text) {
    for (unsigned char c : text)
        if (c >= 0x80) return false;
    return true;
}

} // namespace

std::string utf16le(std::string_view utf8) {
    std::string out;
    for (char16_t unit : foundation::toUTF16(utf8)) append16(out, static_cast<std::uint16_t>(unit));
    return out;
}

std::string negotiateMessage() {
    std::string m(kSignature);
    append32(m, 1);
    append32(m, kClientFlags);
    // Empty domain and workstation fields, their offsets at the end of the message.
    for (int i = 0; i < 2; ++i) {
        // Length, allocated length and offset. The offset 32 is the whole message: 8 signature
        // bytes, 4 for the type, 4 for the flags and two fields of 8.
        append16(m, 0);
        append16(m, 0);
        append32(m, 32);
    }
    return m;
}

std::optional<Challenge> parseChallenge(std::string_view message) {
    // 32 bytes reach just past the server challenge at 24 to 31, so the fixed reads below stay
    // inside the message.
    if (message.size() < 32 || message.substr(0, 8) != kSignature || read32(message, 8) != 2) return std::nullopt;
    Challenge c;
    auto target = field(message, 12);
    if (!target) return std::nullopt;
    c.targetName = std::string(*target);
    c.flags = read32(message, 20);
    c.serverChallenge = std::string(message.substr(24, 8));
    // Older servers end the message before the target information.
    if ((c.flags & kNegotiateTargetInfo) && message.size() >= 48) {
        auto info = field(message, 40);
        if (!info) return std::nullopt;
        // Empty target information is accepted without a walk, as it has no terminator to find;
        // the time stamp then stays unset.
        if (!info->empty()) {
            bool badTimestamp = false;
            if (!forEachAvPair(*info, [&](const AvPair& p) {
                    if (p.id != kAvTimestamp) return;
                    // The callback cannot stop the walk, so a wrong size is remembered and refused
                    // afterwards.
                    if (p.value.size() != 8) badTimestamp = true;
                    else c.timestamp = read64(p.value, 0);
                }) ||
                badTimestamp)
                return std::nullopt;
        }
        c.targetInfo = std::string(*info);
    }
    return c;
}

std::string responseKeyNT(const Credentials& credentials) {
    // The domain goes into the key as typed; only the user name is upper-cased.
    const std::string passwordHash = security::md4(utf16le(credentials.password));
    return security::hmacMD5(passwordHash, utf16le(upperCased(credentials.user) + credentials.domain));
}

Responses computeResponses(const std::string& key, std::string_view serverChallenge, std::string_view clientChallenge,
                           std::uint64_t time, std::string_view targetInfo, bool lmResponse) {
    // The blob is two 01 bytes, six zeros, the time, the client challenge, four zeros, the target
    // information and four zeros: 32 bytes plus the information.
    std::string blob;
    blob += '\x01';
    blob += '\x01';
    blob.append(6, '\0');
    append64(blob, time);
    blob.append(clientChallenge);
    blob.append(4, '\0');
    blob.append(targetInfo);
    blob.append(4, '\0');
    // The server challenge is hashed in front of the blob but not sent back in it. The proof takes
    // 16 bytes, so the NT response is 48 bytes longer than the target information.
    const std::string proof = security::hmacMD5(key, std::string(serverChallenge) + blob);
    Responses r;
    r.ntChallengeResponse = proof + blob;
    r.sessionBaseKey = security::hmacMD5(key, proof);
    r.lmChallengeResponse = lmResponse ? security::hmacMD5(key, std::string(serverChallenge) + std::string(clientChallenge)) +
                                             std::string(clientChallenge)
                                       : std::string(24, '\0');
    return r;
}

ClientNonce freshClientNonce() {
    ClientNonce n;
    n.clientChallenge.assign(8, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(n.clientChallenge.data()), 8) != 1)
        throw std::runtime_error("no random bytes for the NTLM client challenge");
    // 100 ns units since 1601-01-01.
    const auto since1970 = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    // Microseconds are shifted by the seconds between 1601 and 1970, then multiplied by ten. The
    // 1970 epoch itself gives 116444736000000000.
    n.time = (static_cast<std::uint64_t>(since1970.count()) + 11644473600ull * 1000000ull) * 10ull;
    return n;
}

std::optional<std::string> authenticateMessage(const Credentials& credentials, const Challenge& challenge,
                                               std::string_view challengeMessage, const ClientNonce& nonce) {
    const bool unicode = challenge.flags & kNegotiateUnicode;
    // Without Unicode the text is sent byte for byte, which is sound for ASCII alone. The password
    // is not tested because it enters only through its UTF-16 hash.
    if (!unicode && !(isASCII(credentials.user) && isASCII(credentials.domain))) return std::nullopt;
    auto text = [&](std::string_view s) { return unicode ? utf16le(s) : std::string(s); };

    // Beside the server's time stamp the client uses that time, sends no LMv2 response and
    // seals the three messages with a MIC.
    const bool mic = challenge.timestamp.has_value();
    // The flag must be in place before the responses are computed: the NT proof covers this
    // information, and a later change would no longer match it.
    const std::string info = mic ? withMICFlag(challenge.targetInfo) : challenge.targetInfo;
    const std::string key = responseKeyNT(credentials);
    const Responses responses = computeResponses(key, challenge.serverChallenge, nonce.clientChallenge,
                                                 mic ? *challenge.timestamp : nonce.time, info, !mic);

    std::uint32_t flags = kNegotiateNTLM | kNegotiateAlwaysSign | (unicode ? kNegotiateUnicode : kNegotiateOEM);
    // These options are echoed only where the server set them too.
    flags |= challenge.flags & (kRequestTarget | kNegotiateExtendedSessionSecurity | kNegotiateTargetInfo |
                                kNegotiate128 | kNegotiate56);

    const std::string domain = text(credentials.domain), user = text(credentials.user);
    std::string m(kAuthenticateHeaderSize, '\0');
    std::memcpy(m.data(), kSignature.data(), kSignature.size());
    put32(m, 8, 3);
    std::size_t payload = m.size();
    // Fills the field at `at` and appends its bytes, so the order of calls is the order of the
    // payload. With a 6-byte domain and a 6-byte user, the domain lies at 88, the user at 94, the
    // LM response at 100 and the NT response at 124.
    auto place = [&](std::size_t at, std::string_view bytes) {
        put16(m, at, static_cast<std::uint16_t>(bytes.size()));
        put16(m, at + 2, static_cast<std::uint16_t>(bytes.size()));
        put32(m, at + 4, static_cast<std::uint32_t>(payload));
        m.append(bytes);
        payload += bytes.size();
    };
    // A field's length is 16 bits: a server whose target information would push the response
    // past that is refused rather than answered with a length that wrapped.
    for (std::string_view part : {std::string_view(domain), std::string_view(user),
                                  std::string_view(responses.lmChallengeResponse),
                                  std::string_view(responses.ntChallengeResponse)})
        if (part.size() > 0xffff) return std::nullopt;
    place(28, domain);
    place(36, user);
    place(44, "");          // no workstation name is told
    place(12, responses.lmChallengeResponse);
    place(20, responses.ntChallengeResponse);
    place(52, "");          // no session key: nothing is signed or sealed
    put32(m, 60, flags);
    if (mic) {
        // The code is taken while the MIC bytes in m are still zero, and after all other fields
        // are final. negotiateMessage has no input, so it rebuilds the bytes it gave before. The
        // 16-byte result replaces 16 zeros, leaving the offsets valid.
        const std::string code = security::hmacMD5(responses.sessionBaseKey,
                                                   negotiateMessage() + std::string(challengeMessage) + m);
        m.replace(kMICOffset, code.size(), code);
    }
    return m;
}

} // namespace quillan::network::ntlm
