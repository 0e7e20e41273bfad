// Reads arbitrary bytes as a sound file: any input must end in packets or a refusal.
#include "platform/ui/Audio.h"

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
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
