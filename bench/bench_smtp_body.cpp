// Writing an e-mail message with a 5 MB photo: composing the attachment part (base64 in lines)
// and writing the header block and parts through the client's writer to a stream pair held in
// memory, against OpenSSL's EVP_EncodeBlock of the same photo alone.
#include "bench/support/ratio.h"
#include "platform/network/SocketStream.h"
#include "src/messages/EmailViewController.h"
#include "src/messages/SMTPMessage.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <random>

using namespace quillan;

namespace {

const foundation::Data& photo() {
    static const foundation::Data bytes = [] {
        foundation::Data d(5 * 1024 * 1024);
        std::mt19937 random(7);
        for (auto& b : d) b = static_cast<std::uint8_t>(random());
        return d;
    }();
    return bytes;
}

void BM_SMTPBody(benchmark::State& state) {
    for (auto _ : state) {
        auto pair = network::MemoryStreamPair::create();
        auto [in, out] = pair->streams();
        out->scheduleInRunLoop(foundation::RunLoop::current(), foundation::kRunLoopCommonModes);
        out->open();
        auto message = messages::SMTPMessage::create();
        message->setRelayHost("relay.example");
        message->setFromEmail("me@example.org");
        message->setToEmail("you@example.net");
        message->setSubject("Tarsel Message");
        std::vector<foundation::Dictionary> parts;
        parts.push_back(messages::EmailViewController::textPart("Hello\nDevice ID:x"));
        parts.push_back(messages::EmailViewController::picturePart(photo()));
        message->setParts(std::move(parts));
        // As the client sends them: the header block, then the parts through its writer.
        const std::string header = message->headerBlock();
        messages::CFWriteStreamWriteFully(*out, reinterpret_cast<const std::uint8_t*>(header.data()), header.size());
        message->writeParts(*out);
        benchmark::DoNotOptimize(pair->written().size());
        out->close();
        in.reset();
    }
}
BENCHMARK(BM_SMTPBody)->Unit(benchmark::kMillisecond);

void BM_EVPEncodeBlock(benchmark::State& state) {
    const auto& bytes = photo();
    std::string out;
    for (auto _ : state) {
        out.assign((bytes.size() + 2) / 3 * 4 + 1, '\0');
        int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
        benchmark::DoNotOptimize(n);
    }
}
BENCHMARK(BM_EVPEncodeBlock)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    return quillan::bench::runWithRatio(argc, argv, "smtp_body", "BM_SMTPBody", "BM_EVPEncodeBlock");
}
