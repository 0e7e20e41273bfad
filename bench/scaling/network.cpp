// What servers send in the protocol itself: HTTP heads (fields, cookies, challenges, NTLM, dates,
// compressed bodies), proxy scripts and their answers, a script's text by its charset, the mail
// relay's replies and OAuth token bodies.
#include "bench/scaling/Check.h"

#include "platform/foundation/RunLoop.h"
#include "platform/foundation/URL.h"
#include "platform/network/HTTPAuthentication.h"
#include "platform/network/HTTPCookie.h"
#include "platform/network/HTTPMessage.h"
#include "platform/network/MIMEType.h"
#include "platform/network/NTLM.h"
#include "platform/network/ProxyAutoConfiguration.h"
#include "platform/network/SocketStream.h"
#include "src/messages/EmailViewController.h"
#include "src/messages/SMTPMessage.h"
#include "src/net/HTTPRequest.h"
#include "src/social/oauth/OAuthConsumer.h"
#include "src/social/twitter/OAuthTwitterEngine.h"

#include <cstdint>

namespace quillan::scaling {

namespace {

// libcurl refuses a response whose header fields pass 300 KiB together.
constexpr std::size_t kHead = 300 * kKiB;
// Text that goes with kHead wherever it is passed as a limit. It repeats the 300, so the two must
// change together.
const char* const kHeadDoor = "300 KiB head (libcurl)";

// Each field in fields must bring its own CRLF: the CRLF added here is the blank line that ends
// the head. With no fields, head("") is still a complete head, a status line and a blank line.
std::string head(const std::string& fields) { return "HTTP/1.1 200 OK\r\n" + fields + "\r\n"; }

// Reads the block, then asks for the fields both ways, as a whole and by one name. A block that is
// refused ends the work at the parse.
void readHead(const std::string& block) {
    if (auto message = network::HTTPMessage::responseFromHeaderBlock(block)) {
        (void)message->allHeaderFields();
        (void)message->headerFieldValue("Set-Cookie");
    }
}

// Takes a reply's cookies all the way: head, fields, cookies, storage, and back out for the same
// URL. Since the URL that sets them is also the one that asks, cookies with Path=/ and no Domain
// apply to it.
void readCookies(const std::string& block) {
    static const auto url = *foundation::URL::parse("http://www.news.example/dir/page");
    auto message = network::HTTPMessage::responseFromHeaderBlock(block);
    if (!message) return;
    auto cookies = network::HTTPCookie::cookiesWithResponseHeaderFields(message->allHeaderFields(), url);
    // The storage is local, so each call fills one of its own and the cost measured is that of
    // this block's cookies.
    network::HTTPCookieStorage storage;
    storage.setCookies(cookies);
    (void)storage.cookiesForURL(url);
}

// An NTLM challenge whose target information holds n pairs.
std::string ntlmChallenge(std::size_t n) {
    // Each pair is 6 bytes: a two-byte identifier, a two-byte length of 2, and "a" as one UTF-16
    // little-endian unit. The bytes are appended singly because a zero inside a plain literal
    // would end it.
    std::string info;
    for (std::size_t i = 0; i < n; ++i) {
        info += '\x02';
        info += '\x00';
        info += '\x02';
        info += '\x00';
        info += "a";
        info += '\x00';
    }
    // Four zero bytes, identifier 0 and length 0, end the list of pairs, so info holds 6n + 4
    // bytes.
    info += std::string(4, '\0');
    // Little-endian, low byte first. Only the low 16 bits are kept, so the length written for info
    // holds up to 65535: 10921 pairs make 65530 bytes and fit, while 10922 make 65536, which would
    // be written as 0.
    const auto u16 = [](std::size_t v) { return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8 & 0xFF)}; };
    const auto u32 = [&](std::size_t v) { return u16(v & 0xFFFF) + u16(v >> 16); };
    // The size of the fixed part, and so where info begins: 8 signature + 4 type + 8 target name +
    // 4 flags + 16 challenge and reserved + 8 target information + 8 version = 56. A field added
    // or removed below must change this number too.
    const std::size_t offset = 56;
    // The explicit length of 8 keeps the signature's closing zero, which a plain conversion from
    // the literal would drop.
    std::string m = std::string("NTLMSSP\0", 8) + u32(2);
    // An empty target name: both lengths are 0, and its offset is the same as that of the target
    // information.
    m += u16(0) + u16(0) + u32(offset);                    // target name
    m += u32(network::ntlm::kNegotiateUnicode | network::ntlm::kNegotiateNTLM | network::ntlm::kNegotiateTargetInfo);
    m += std::string(8, '\x11') + std::string(8, '\0');    // challenge, reserved
    // Length, allocated space and offset of info, which is appended last, straight after the
    // version.
    m += u16(info.size()) + u16(info.size()) + u32(offset); // target information
    m += std::string(8, '\0');                              // version
    return m + info;
}

// A mail delivery that has connected and greeted: the relay's reply is then fed to it.
struct Delivery {
    std::shared_ptr<network::MemoryStreamPair> pair;
    std::shared_ptr<messages::SMTPMessage> message;
};

// The pair made most recently by the factory in readRelayReply. The factory is called from inside
// the stream code, so this shared slot is how the peer's end gets back to the function that
// started the delivery. The reference returned lets callers replace or clear it.
std::shared_ptr<network::MemoryStreamPair>& latestPair() {
    static std::shared_ptr<network::MemoryStreamPair> pair;
    return pair;
}

// Gives the main run loop a fixed number of turns. The limit date of each is the present moment,
// so a turn handles what is ready and is not given time to wait for more.
void settle(std::size_t rounds) {
    for (std::size_t i = 0; i < rounds; ++i)
        foundation::RunLoop::main().runMode(foundation::kDefaultRunLoopMode, foundation::Date::now(), true);
}

// Plays the relay against a real SMTPMessage over memory streams: start the send, let it connect,
// feed the greeting, then the reply, then close. The turns between the steps let the message act
// on one before the next arrives. An empty greeting makes the reply itself the first thing the
// relay says.
void readRelayReply(const std::string& reply, const std::string& greeting) {
    // A static initializer runs once, so the factory is installed on the first call and stays in
    // place for later ones.
    static const bool factory = [] {
        network::SocketStream::setPairFactory([](const std::string& host, std::uint16_t port) {
            latestPair() = network::MemoryStreamPair::create(host, port);
            return latestPair()->takeStreams();
        });
        return true;
    }();
    (void)factory;
    auto m = messages::SMTPMessage::create();
    m->setRelayHost("relay.example");
    // One port gives the delivery one place to connect to, which suits latestPair, as it keeps
    // just the last pair made.
    m->setRelayPorts({587});
    m->setFromEmail("me@example.org");
    m->setToEmail("a@example.net");
    m->setSubject("Subject");
    m->setParts({messages::EmailViewController::textPart("body")});
    // A message that refuses to start has nothing to read a reply with, so the shape ends here.
    if (!m->send()) return;
    settle(8);
    // A copy of the shared pointer, so this pair stays alive here even if the slot is given
    // another. It is null when no stream was opened during the turns above.
    auto pair = latestPair();
    if (!pair) return;
    pair->send(greeting);
    settle(8);
    pair->send(reply);
    // The reply is read a kilobyte at a time, a turn of the run loop for each.
    settle(reply.size() / 1024 + 16);
    // Closing after the reply has been read, with a few more turns, lets the message see the end
    // of the stream before it is released.
    pair->closeFromPeer();
    settle(8);
    // Clears the slot so that the next call cannot pick up this call's pair if its own delivery
    // opens none.
    latestPair().reset();
}

} // namespace

// Registers each reader with the shapes of input that grow with n. A shape is a maker that turns n
// into text or bytes, a function that reads the result, and the limit that applies to such input,
// with its wording. Where a maker adds a closing item, it comes after the n others, so the reader
// has to pass all of them to reach it.
void addNetworkReaders(Registry& r) {
    const char* const heads = "HTTP head (HTTPMessage::responseFromHeaderBlock, allHeaderFields)";
    r.add({heads, "n fields", [](std::size_t n) { return head(numbered("X-F%: v\r\n", n)); }, readHead, kHead, kHeadDoor});
    // The same name each time, so the values meet under one field. This is also the shape in which
    // readHead's lookup of Set-Cookie finds something.
    r.add({heads, "one field repeated n times", [](std::size_t n) { return head(repeat("Set-Cookie: a=b\r\n", n)); }, readHead,
           kHead, kHeadDoor});
    // A line that begins with a space continues the field before it, so X-F has to come first and
    // its value grows by a piece with each line.
    r.add({heads, "n folded lines", [](std::size_t n) { return head("X-F: v\r\n" + repeat(" w\r\n", n)); }, readHead, kHead,
           kHeadDoor});
    r.add({heads, "value of n characters", [](std::size_t n) { return head("X-F: " + repeat("v", n) + "\r\n"); }, readHead,
           kHead, kHeadDoor});
    // Each interim reply is a whole head with its own blank line. The final 200 head comes after
    // all n of them.
    r.add({heads, "n interim replies", [](std::size_t n) { return repeat("HTTP/1.1 100 Continue\r\n\r\n", n) + head(""); },
           readHead, kHead, kHeadDoor});

    const char* const cookies = "cookies of a reply (HTTPCookie::cookiesWithResponseHeaderFields, HTTPCookieStorage)";
    r.add({cookies, "n cookies", [](std::size_t n) { return head(numbered("Set-Cookie: c%=v; Path=/\r\n", n)); }, readCookies,
           kHead, kHeadDoor});
    // Name, host and path are the same each time, so these are n settings of one cookie, where the
    // shape above has n separate ones to keep.
    r.add({cookies, "one cookie n times", [](std::size_t n) { return head(repeat("Set-Cookie: c=v; Path=/\r\n", n)); },
           readCookies, kHead, kHeadDoor});
    r.add({cookies, "one cookie of n attributes",
           [](std::size_t n) { return head("Set-Cookie: c=v" + repeat("; Path=/", n) + "\r\n"); }, readCookies, kHead,
           kHeadDoor});
    // The comma is the separator here, though it may also occur inside a cookie's date. The
    // closing z=1 leaves the list without a trailing comma.
    r.add({cookies, "n cookies joined in one field",
           [](std::size_t n) { return head("Set-Cookie: " + numbered("c%=v, ", n) + "z=1\r\n"); }, readCookies, kHead,
           kHeadDoor});
    // The n stray tokens stand before a complete date, so the parser must go through them before
    // it meets a part it can use.
    r.add({"cookie date (HTTPCookie::parseCookieDate)", "date of n tokens",
           [](std::size_t n) { return repeat("x ", n) + "Wed, 09 Jun 2021 10:18:14 GMT"; },
           [](const std::string& text) { (void)network::HTTPCookie::parseCookieDate(text); }, kHead, kHeadDoor});

    // Commas separate challenges and also the parameters within one, so the parser must tell at
    // each comma which of the two follows. Here each is a new challenge; in the next shape they
    // all belong to one Digest.
    r.add({"authentication challenges (HTTPAuthentication::parseChallenges)", "n challenges",
           [](std::size_t n) { return repeat("Basic realm=\"r\", ", n) + "Digest realm=\"x\""; },
           [](const std::string& text) { (void)network::HTTPAuthentication::parseChallenges(text); }, kHead, kHeadDoor});
    r.add({"authentication challenges (HTTPAuthentication::parseChallenges)", "n parameters",
           [](std::size_t n) { return "Digest " + numbered("p%=\"v\", ", n) + "realm=\"x\""; },
           [](const std::string& text) { (void)network::HTTPAuthentication::parseChallenges(text); }, kHead, kHeadDoor});
    // Each repeat is two characters, a backslash and a quote. None of these quotes ends the value;
    // the last one, unescaped, does.
    r.add({"authentication challenges (HTTPAuthentication::parseChallenges)", "quoted value of n escapes",
           [](std::size_t n) { return "Digest realm=\"" + repeat("\\\"", n) + "\""; },
           [](const std::string& text) { (void)network::HTTPAuthentication::parseChallenges(text); }, kHead, kHeadDoor});
    r.add({"NTLM challenge (ntlm::parseChallenge)", "n target information pairs", ntlmChallenge,
           [](const std::string& m) {
               // The answer is built only from a challenge that parsed. It is given the raw
               // message as well as the parsed form, and a fixed nonce, so equal input means equal
               // work.
               if (auto challenge = network::ntlm::parseChallenge(m))
                   (void)network::ntlm::authenticateMessage({"user", "password", "DOMAIN"}, *challenge, m,
                                                            network::ntlm::ClientNonce{std::string(8, 'z'), 1});
           },
           64 * kKiB, "64 KiB (its length field)"});

    r.add({"keep-alive field (HTTPRequest::keepAliveTimeout)", "n parameters",
           [](std::size_t n) { return repeat("max=5, ", n) + "timeout=5"; },
           [](const std::string& text) { (void)net::HTTPRequest::keepAliveTimeout(text); }, kHead, kHeadDoor});
    r.add({"date field (HTTPRequest::dateFromRFC1123String)", "n characters",
           [](std::size_t n) { return "Sun, 06 Nov 1994 08:49:37 GMT" + repeat(" ", n); },
           [](const std::string& text) { (void)net::HTTPRequest::dateFromRFC1123String(text); }, kHead, kHeadDoor});
    // Here n counts the KiB after inflation, not the bytes handed to the reader, which are far
    // fewer since zeros compress well. The highest n is therefore the byte limit divided by kKiB:
    // 16 MiB gives 16384.
    r.add({"compressed body (HTTPRequest::uncompressZippedData)", "n KiB of zeros, compressed",
           [](std::size_t n) {
               const auto packed = net::HTTPRequest::compressData(foundation::Data(n * kKiB, 0));
               return packed ? std::string(packed->begin(), packed->end()) : std::string();
           },
           [](const std::string& bytes) { (void)net::HTTPRequest::uncompressZippedData(foundation::Data(bytes.begin(), bytes.end())); },
           net::HTTPRequest::kDefaultMaxInMemoryBodySize, "16 MiB inflated (HTTPRequest's default; a request's own cap when lower)",
           false, 16, net::HTTPRequest::kDefaultMaxInMemoryBodySize / kKiB});

    // Proxy scripts: run under their own time limit; their answer and charset are read outside it.
    const auto runScript = [](const std::string& script) {
        static const auto url = *foundation::URL::parse("http://www.example.test:8080/dir/page?q=1");
        network::PACOptions options = network::defaultPACOptions();
        // Fixed answers for name lookups and for the machine's own address, so the time measured
        // does not depend on a name server or on the network in use.
        options.resolve = [](const std::string&) -> std::optional<std::string> { return std::string("10.0.0.1"); };
        options.myIpAddress = [] { return std::string("192.168.0.2"); };
        std::string error;
        (void)network::proxiesForURLFromPACScript(script, url, options, &error);
    };
    const char* const pac = "proxy script (proxiesForURLFromPACScript)";
    r.add({pac, "n statements",
           [](std::size_t n) { return "function FindProxyForURL(u, h) { var x = 0; " + repeat("x = x + 1; ", n) + "return 'DIRECT'; }"; },
           runScript, kMiB, "1 MiB script; its time limit", true});
    r.add({pac, "shExpMatch of a pattern of n '*'",
           [](std::size_t n) {
               return "function FindProxyForURL(u, h) { return shExpMatch(h + '" + repeat("a", n) + "', '" + repeat("*a", n) +
                      "b') ? 'PROXY p:1' : 'DIRECT'; }";
           },
           runScript, kMiB, "1 MiB script; its time limit", true});
    r.add({"proxy script's answer (parsePACResult)", "n entries",
           [](std::size_t n) { return numbered("PROXY p%.example:8080; ", n) + "DIRECT"; },
           [](const std::string& text) { (void)network::parsePACResult(text, "http"); }, network::kMaximumPACAnswerLength,
           "16 KiB answer (its cap)"});
    // Nothing stands between the separators, so the parser meets n empty entries before the one
    // real answer.
    r.add({"proxy script's answer (parsePACResult)", "n separators",
           [](std::size_t n) { return repeat(";", n) + "DIRECT"; },
           [](const std::string& text) { (void)network::parsePACResult(text, "http"); }, network::kMaximumPACAnswerLength,
           "16 KiB answer (its cap)"});
    // The byte E9 followed by "x" is not valid UTF-8, and the content type names no charset, so
    // the text has to be read some other way.
    r.add({"script text by its charset (scriptTextFromBytes)", "n bytes of Latin-1",
           [](std::size_t n) { return repeat("\xE9x", n); },
           [](const std::string& bytes) { (void)network::scriptTextFromBytes(bytes, "application/x-ns-proxy-autoconfig"); },
           kMiB, "1 MiB script"});
    // The script stays at three bytes and the content type grows. The charset is its last
    // parameter, found after the n others.
    r.add({"script text by its charset (scriptTextFromBytes)", "content type of n parameters",
           [](std::size_t n) { return "text/plain; " + numbered("p%=v; ", n) + "charset=iso-8859-1"; },
           [](const std::string& type) { (void)network::scriptTextFromBytes("\xE9t\xE9", type); }, kHead, kHeadDoor});

    const char* const relay = "mail relay's replies (SMTPMessage)";
    // The empty greeting makes these lines the relay's first words. In SMTP a hyphen after the
    // code means more lines follow and a space marks the last, so the greeting is complete only at
    // "220 ready".
    r.add({relay, "greeting of n lines", [](std::size_t n) { return repeat("220-hello\r\n", n) + "220 ready\r\n"; },
           [](const std::string& reply) { readRelayReply(reply, ""); }, 0, "a stream, read a KiB a turn; its watchdog", true});
    // A one-line greeting goes first, so the n lines arrive as the answer to what the client says
    // next.
    r.add({relay, "n capabilities", [](std::size_t n) { return numbered("250-X%\r\n", n) + "250 OK\r\n"; },
           [](const std::string& reply) { readRelayReply(reply, "220 ready\r\n"); }, 0,
           "a stream, read a KiB a turn; its watchdog", true});
    // One line with no break for n characters: it reaches the reader in many kilobyte pieces, and
    // its end is in the last of them.
    r.add({relay, "line of n characters", [](std::size_t n) { return "250-" + repeat("x", n) + "\r\n250 OK\r\n"; },
           [](const std::string& reply) { readRelayReply(reply, "220 ready\r\n"); }, 0,
           "a stream, read a KiB a turn; its watchdog", true});
    r.add({relay, "n blank lines", [](std::size_t n) { return repeat("\r\n", n) + "250 OK\r\n"; },
           [](const std::string& reply) { readRelayReply(reply, "220 ready\r\n"); }, 0,
           "a stream, read a KiB a turn; its watchdog", true});

    // The pairs that matter come last, behind n others that the reader must split and pass over.
    r.add({"OAuth token body (OAToken::fromHTTPResponseBody)", "n pairs",
           [](std::size_t n) { return numbered("k%=v&", n) + "oauth_token=t&oauth_token_secret=s"; },
           [](const std::string& body) { (void)social::OAToken::fromHTTPResponseBody(body); }, kMiB, "1 MiB reply"});
    r.add({"OAuth token body (OAuthTwitterEngine::extractUsernameFromHTTPBody)", "n pairs",
           [](std::size_t n) { return numbered("k%=v&", n) + "screen_name=me"; },
           [](const std::string& body) { (void)social::OAuthTwitterEngine::extractUsernameFromHTTPBody(body); }, kMiB,
           "1 MiB reply"});
}

} // namespace quillan::scaling
