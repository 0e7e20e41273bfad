// NTLM messages against the published protocol's worked example (user "User", domain "Domain",
// password "Password", server challenge 0123456789abcdef, client challenge aa…aa, time 0).
#include "platform/network/NTLM.h"
#include "platform/security/Digest.h"

#include <gtest/gtest.h>

namespace quillan::network::ntlm {
namespace {

std::string unhex(std::string_view hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    return out;
}
std::string hex(std::string_view bytes) { return security::hexString(bytes); }

std::uint16_t u16(std::string_view b, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}
std::uint32_t u32(std::string_view b, std::size_t at) { return u16(b, at) | std::uint32_t{u16(b, at + 2)} << 16; }
std::string fieldOf(std::string_view message, std::size_t at) {
    return std::string(message.substr(u32(message, at + 4), u16(message, at)));
}

// The example's CHALLENGE message: flags e28a8233, target name "Server", target information
// NbDomainName "Domain" and NbComputerName "Server".
const std::string kChallengeMessage = unhex(
    "4e544c4d53535000020000000c000c003800000033828ae20123456789abcdef00000000000000002400240044000000"
    "060070170000000f53006500720076006500720002000c0044006f006d00610069006e0001000c00530065007200760065"
    "00720000000000");
const std::string kTargetInfo =
    unhex("02000c0044006f006d00610069006e0001000c0053006500720076006500720000000000");
const Credentials kExample{"User", "Password", "Domain"};
const ClientNonce kExampleNonce{std::string(8, '\xaa'), 0};

TEST(NTLM, ResponsesMatchThePublishedVectors) {
    EXPECT_EQ(hex(security::md4(utf16le("Password"))), "a4f49c406510bdcab6824ee7c30fd852");
    const std::string key = responseKeyNT(kExample);
    EXPECT_EQ(hex(key), "0c868a403bfd7a93a3001ef22ef02e3f");
    Responses r = computeResponses(key, unhex("0123456789abcdef"), kExampleNonce.clientChallenge, 0, kTargetInfo);
    EXPECT_EQ(hex(r.ntChallengeResponse.substr(0, 16)), "68cd0ab851e51c96aabc927bebef6a1c");
    EXPECT_EQ(hex(r.sessionBaseKey), "8de40ccadbc14a82f15cb0ad0de95ca3");
    EXPECT_EQ(hex(r.lmChallengeResponse), "86c35097ac9cec102554764a57cccc19aaaaaaaaaaaaaaaa");
    // The blob: version bytes, reserved, time, client challenge, reserved, target info, reserved.
    EXPECT_EQ(hex(r.ntChallengeResponse.substr(16)),
              "0101000000000000" "0000000000000000" "aaaaaaaaaaaaaaaa" "00000000" + hex(kTargetInfo) + "00000000");
}

TEST(NTLM, ReadsThePublishedChallenge) {
    auto c = parseChallenge(kChallengeMessage);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->flags, 0xe28a8233u);
    EXPECT_EQ(hex(c->serverChallenge), "0123456789abcdef");
    EXPECT_EQ(c->targetName, utf16le("Server"));
    EXPECT_EQ(c->targetInfo, kTargetInfo);
    EXPECT_FALSE(c->timestamp);
}

TEST(NTLM, NegotiateMessageBytes) {
    EXPECT_EQ(hex(negotiateMessage()),
              "4e544c4d53535000" "01000000" "078208a0" "0000000020000000" "0000000020000000");
}

TEST(NTLM, AuthenticateMessageCarriesTheVectorResponsesAndNotThePassword) {
    auto c = parseChallenge(kChallengeMessage);
    ASSERT_TRUE(c);
    auto m = authenticateMessage(kExample, *c, kChallengeMessage, kExampleNonce);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->substr(0, 12), std::string("NTLMSSP\0\3\0\0\0", 12));
    EXPECT_EQ(hex(fieldOf(*m, 12)), "86c35097ac9cec102554764a57cccc19aaaaaaaaaaaaaaaa");
    EXPECT_EQ(hex(fieldOf(*m, 20).substr(0, 16)), "68cd0ab851e51c96aabc927bebef6a1c");
    EXPECT_EQ(fieldOf(*m, 28), utf16le("Domain"));
    EXPECT_EQ(fieldOf(*m, 36), utf16le("User"));
    EXPECT_EQ(fieldOf(*m, 44), "");        // no workstation
    EXPECT_EQ(fieldOf(*m, 52), "");        // no session key
    const std::uint32_t flags = u32(*m, 60);
    EXPECT_TRUE(flags & kNegotiateUnicode);
    EXPECT_TRUE(flags & kNegotiateNTLM);
    EXPECT_FALSE(flags & (kNegotiateKeyExchange | kNegotiateVersion));
    EXPECT_EQ(m->substr(72, 16), std::string(16, '\0')); // no MIC without a time stamp
    for (const std::string& secret : {std::string("Password"), utf16le("Password")})
        EXPECT_EQ(m->find(secret), std::string::npos);
}

// The example's target information with a time stamp added (which asks for a MIC).
std::string challengeWithTimestamp(std::uint64_t time) {
    std::string info = kTargetInfo.substr(0, kTargetInfo.size() - 4);
    info += std::string("\x07\x00\x08\x00", 4);
    for (int i = 0; i < 8; ++i) info += static_cast<char>(time >> (8 * i));
    info += std::string(4, '\0');
    std::string m = kChallengeMessage.substr(0, 0x38) + utf16le("Server");
    m[40] = static_cast<char>(info.size());
    m[42] = static_cast<char>(info.size());
    return m + info;
}

TEST(NTLM, AServerTimeStampIsUsedAndTheMessagesAreSealedWithAMIC) {
    const std::uint64_t serverTime = 0x01d0000000000000ull;
    const std::string challengeMessage = challengeWithTimestamp(serverTime);
    auto c = parseChallenge(challengeMessage);
    ASSERT_TRUE(c);
    ASSERT_EQ(c->timestamp, serverTime);
    auto m = authenticateMessage(kExample, *c, challengeMessage, kExampleNonce);
    ASSERT_TRUE(m);
    EXPECT_EQ(fieldOf(*m, 12), std::string(24, '\0')); // no LMv2 beside a time stamp
    const std::string nt = fieldOf(*m, 20);
    const std::string blob = nt.substr(16);
    std::string serverTimeBytes;
    for (int i = 0; i < 8; ++i) serverTimeBytes += static_cast<char>(serverTime >> (8 * i));
    EXPECT_EQ(blob.substr(8, 8), serverTimeBytes);
    // The blob's target information says a MIC is provided (MsvAvFlags bit 2).
    const std::string flagsPair = std::string("\x06\x00\x04\x00\x02\x00\x00\x00", 8);
    EXPECT_NE(blob.find(flagsPair), std::string::npos);
    // The proof is over that blob; the MIC over the three messages with the MIC zeroed.
    const std::string key = responseKeyNT(kExample);
    EXPECT_EQ(nt.substr(0, 16), security::hmacMD5(key, c->serverChallenge + blob));
    const std::string sessionBaseKey = security::hmacMD5(key, nt.substr(0, 16));
    std::string zeroed = *m;
    zeroed.replace(72, 16, std::string(16, '\0'));
    EXPECT_EQ(m->substr(72, 16), security::hmacMD5(sessionBaseKey, negotiateMessage() + challengeMessage + zeroed));
}

TEST(NTLM, MalformedChallengesAreRefused) {
    auto withByte = [](std::size_t at, char value) {
        std::string m = kChallengeMessage;
        m[at] = value;
        return m;
    };
    const struct {
        const char* name;
        std::string message;
    } cases[] = {
        {"empty", ""},
        {"too short", kChallengeMessage.substr(0, 31)},
        {"wrong signature", withByte(0, 'X')},
        {"a NEGOTIATE message", withByte(8, 1)},
        {"target name past the end", withByte(16, '\x70')},
        {"target info longer than the message", withByte(40, '\x7f')},
        {"target info without its end", withByte(40, '\x20')},
        {"AV pair longer than the run", withByte(0x44 + 2, '\x30')},
        {"time stamp of four bytes",
         [] {
             std::string m = challengeWithTimestamp(1);
             std::string info = m.substr(0x44);
             auto at = info.find(std::string("\x07\x00\x08\x00", 4));
             info.replace(at, 12, std::string("\x07\x00\x04\x00\x01\x00\x00\x00", 8));
             m = m.substr(0, 0x44) + info;
             m[40] = m[42] = static_cast<char>(info.size());
             return m;
         }()},
    };
    for (const auto& c : cases) EXPECT_FALSE(parseChallenge(c.message)) << c.name;
    // An old server's short message (no target information) is fine.
    std::string old = kChallengeMessage.substr(0, 32);
    old[22] = '\x0a';                 // no target information
    old[12] = old[14] = 0;            // an empty target name at the end
    old[16] = 32;
    auto parsed = parseChallenge(old);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->targetInfo, "");
}

TEST(NTLM, NamesGoAsUTF16ExceptToAServerWithoutUnicode) {
    auto c = parseChallenge(kChallengeMessage);
    ASSERT_TRUE(c);
    const Credentials zoe{"Zoë", "pw", "Dömain"};
    auto m = authenticateMessage(zoe, *c, kChallengeMessage, kExampleNonce);
    ASSERT_TRUE(m);
    EXPECT_EQ(fieldOf(*m, 36), utf16le("Zoë"));
    // The proof's key upper-cases the user name.
    EXPECT_EQ(responseKeyNT(zoe), responseKeyNT({"ZOË", "pw", "Dömain"}));
    EXPECT_NE(responseKeyNT(zoe), responseKeyNT({"Zoë", "pw", "DÖMAIN"}));

    Challenge oem = *c;
    oem.flags &= ~kNegotiateUnicode;
    EXPECT_FALSE(authenticateMessage(zoe, oem, kChallengeMessage, kExampleNonce));
    auto ascii = authenticateMessage(kExample, oem, kChallengeMessage, kExampleNonce);
    ASSERT_TRUE(ascii);
    EXPECT_EQ(fieldOf(*ascii, 36), "User");
    EXPECT_TRUE(u32(*ascii, 60) & kNegotiateOEM);
}

TEST(NTLM, FreshNoncesDiffer) {
    auto a = freshClientNonce(), b = freshClientNonce();
    EXPECT_EQ(a.clientChallenge.size(), 8u);
    EXPECT_NE(a.clientChallenge, b.clientChallenge);
    // 100 ns units since 1601: past 2020 (0x01d5…) and before 2100.
    EXPECT_GT(a.time, 0x01d5000000000000ull);
    EXPECT_LT(a.time, 0x0250000000000000ull);
}

} // namespace
} // namespace quillan::network::ntlm
