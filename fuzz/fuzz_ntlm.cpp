// Reads arbitrary bytes as a server's NTLM CHALLENGE message and, when they parse, answers them:
// the AUTHENTICATE message must be well formed (every field inside it), and the same bytes sent
// as a challenge token through the platform's authentication object must never be read out of
// bounds or crash it.
#include "platform/network/HTTPAuthentication.h"
#include "platform/network/NTLM.h"

#include <cstdint>
#include <cstdlib>
#include <string>

using namespace quillan::network;

namespace {

std::uint32_t u32(const std::string& b, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b[at + i]);
    return v;
}

void checkFields(const std::string& m) {
    if (m.size() < 88 || m.compare(0, 8, std::string("NTLMSSP\0", 8)) != 0) std::abort();
    for (std::size_t at : {12u, 20u, 28u, 36u, 44u, 52u}) {
        const std::size_t length = static_cast<unsigned char>(m[at]) | static_cast<unsigned char>(m[at + 1]) << 8;
        const std::size_t offset = u32(m, at + 4);
        if (offset > m.size() || length > m.size() - offset) std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    const std::string message(reinterpret_cast<const char*>(bytes), size);
    if (auto challenge = ntlm::parseChallenge(message)) {
        const ntlm::ClientNonce nonce{std::string(8, '\x5a'), 1};
        if (auto m = ntlm::authenticateMessage({"user", "password", "DOMAIN"}, *challenge, message, nonce)) {
            checkFields(*m);
            // A MIC is written exactly when the server sent a time stamp.
            if (challenge->timestamp.has_value() == (m->substr(72, 16) == std::string(16, '\0'))) std::abort();
        }
    }
    auto response = HTTPMessage::responseFromHeaderBlock("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: NTLM " +
                                                        base64Encode(message) + "\r\n\r\n");
    if (!response) return 0;
    auto auth = HTTPAuthentication::createFromResponse(*response);
    if (!auth) return 0;
    auto request = HTTPMessage::createRequest("GET", "http://127.0.0.1/");
    quillan::foundation::Dictionary credentials{{kHTTPAuthenticationUsername, "user"},
                                                {kHTTPAuthenticationPassword, "password"},
                                                {kHTTPAuthenticationAccountDomain, "DOMAIN"}};
    if (auth->applyCredentials(request, credentials)) {
        auto sent = base64Decode(request->headerFieldValue("Authorization").value_or("NTLM ").substr(5));
        if (!sent) std::abort();
        // A NEGOTIATE message when the token was not a challenge to answer, else AUTHENTICATE.
        if (*sent != ntlm::negotiateMessage()) checkFields(*sent);
    }
    return 0;
}
