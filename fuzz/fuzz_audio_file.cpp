// Reads arbitrary bytes as a sound file: any input must end in packets or a refusal. The same
// bytes arriving in pieces, as a player judges a sound it loads, give the same part past their
// tags however they are cut, and no more of it than the player keeps.
#include "platform/ui/Audio.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

quillan::foundation::Data judged(const std::uint8_t* data, std::size_t size, std::size_t piece, std::size_t limit) {
    quillan::ui::SoundPrefix prefix(limit);
    for (std::size_t at = 0; at < size && !prefix.complete(); at += piece)
        prefix.take(data + at, std::min(piece, size - at));
    if (prefix.received() > size || prefix.bytes().size() > limit + 26) __builtin_trap();
    return prefix.bytes();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    constexpr std::size_t kLimit = 4096;
    const auto whole = judged(data, size, size ? size : 1, kLimit);
    if (judged(data, size, size ? data[size - 1] % 13 + 1 : 1, kLimit) != whole) __builtin_trap();
    (void)quillan::ui::AudioFile::openData(whole, 0, nullptr);

    quillan::ui::OSStatus status = 0;
    auto file = quillan::ui::AudioFile::openData(quillan::foundation::Data(data, data + size), 0, &status);
    if (!file) return 0;
    // Read the start and the end of what the header claims, a bounded number of packets each.
    const std::uint32_t bytesPerPacket = file->packetSizeUpperBound();
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(bytesPerPacket) * 4096);
    for (std::int64_t start : {std::int64_t{0}, file->packetCount() > 4096 ? file->packetCount() - 4096 : 0}) {
        std::uint32_t packets = 4096, bytes = 0;
        file->readPackets(start, packets, buffer.data(), static_cast<std::uint32_t>(buffer.size()), bytes);
        if (bytes > buffer.size()) __builtin_trap();
    }
    (void)file->duration();
    return 0;
}
