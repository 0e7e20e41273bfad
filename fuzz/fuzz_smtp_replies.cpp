// Feeds arbitrary relay bytes, in pieces the input chooses, to the SMTP client over a stream pair
// held in memory on the virtual clock, checking that the delivery ends with exactly one report
// whatever the relay says, splits, withholds or closes.
//
// Input: one byte of options (authentication, STARTTLS, a failing handshake, write pieces), then
// records: a length byte n and n bytes sent as one piece; n = 0 lets 21 seconds pass, n = 255
// closes the connection.
#include "platform/foundation/Date.h"
#include "platform/foundation/RunLoop.h"
#include "platform/network/SocketStream.h"
#include "src/messages/EmailViewController.h"
#include "src/messages/SMTPMessage.h"

#include <cstddef>
#include <cstdint>

using namespace quillan;

namespace {

struct Counter : messages::SMTPMessageDelegate {
    int reports = 0;
    void messageSent(messages::SMTPMessage&) override { ++reports; }
    void messageFailed(messages::SMTPMessage&, const foundation::Error& error) override {
        ++reports;
        if (error.domain.empty()) __builtin_trap();
    }
};

std::shared_ptr<network::MemoryStreamPair>& currentPair() {
    static std::shared_ptr<network::MemoryStreamPair> pair;
    return pair;
}

void settle() {
    for (int i = 0; i < 8; ++i)
        foundation::RunLoop::main().runMode(foundation::kDefaultRunLoopMode, foundation::Clock::now(), true);
}

void advance(double seconds) {
    foundation::Clock::advance(seconds);
    settle();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static bool once = [] {
        (void)foundation::RunLoop::main();
        foundation::Clock::useVirtual(foundation::Date{800000000});
        network::SocketStream::setPairFactory([](const std::string& host, std::uint16_t port) {
            currentPair() = network::MemoryStreamPair::create(host, port);
            return currentPair()->takeStreams();
        });
        return true;
    }();
    (void)once;
    if (size == 0) return 0;
    const std::uint8_t options = data[0];
    auto counter = std::make_shared<Counter>();
    {
        auto m = messages::SMTPMessage::create();
        m->setRelayHost("relay.example");
        m->setRelayPorts({587, 25});
        m->setFromEmail("me@example.org");
        m->setToEmail("a@example.net, b@example.net");
        m->setCcEmail("c@example.net");
        m->setSubject("Subject");
        m->setParts({messages::EmailViewController::textPart(".body\n.\n"),
                     messages::EmailViewController::picturePart(foundation::Data(100, 0xAB))});
        m->setDelegate(counter);
        m->setRequiresAuth(options & 1);
        m->setWantsSecure(options & 2);
        m->setAllowsInsecureAuth(options & 4);
        m->setLogin("me");
        m->setPass("pw");
        if (!m->send()) __builtin_trap();
    }
    settle();
    if (options & 8) currentPair()->setTLSFails(true);
    if (options & 16) currentPair()->setWriteChunk(7);
    std::size_t i = 1;
    while (i < size && counter->reports == 0) {
        const std::size_t n = data[i++];
        if (n == 0) {
            advance(21);
        } else if (n == 255) {
            currentPair()->closeFromPeer();
            settle();
        } else {
            const std::size_t take = std::min(n, size - i);
            currentPair()->send(std::string_view(reinterpret_cast<const char*>(data + i), take));
            i += take;
            settle();
        }
        currentPair()->takeWritten();
    }
    // Whatever state it was left in, the timers end it.
    for (int k = 0; k < 6 && counter->reports == 0; ++k) advance(61);
    if (counter->reports != 1) __builtin_trap();
    // And nothing afterwards.
    currentPair()->send("250 OK\r\n221 bye\r\n");
    currentPair()->closeFromPeer();
    advance(61);
    if (counter->reports != 1) __builtin_trap();
    currentPair().reset();
    return 0;
}
