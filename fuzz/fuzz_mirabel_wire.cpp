// The servers' replies: any bytes decode as a tracking reply and as a slot-zero list, or give no
// record, never a crash or a huge allocation; what decodes encodes back to bytes that decode to
// the same record, and describes itself.
#include "src/mirabel/tracking/WireRecords.h"

#include <cstdint>
#include <cstdlib>
#include <span>

using namespace quillan::mirabel;

namespace {

template <class Record> void check(std::span<const std::uint8_t> bytes) {
    auto record = decodeRecord<Record>(bytes);
    if (!record) return;
    auto again = decodeRecord<Record>(encodeRecord(*record));
    if (!again || !(*again == *record)) std::abort();
    if (description(*record).empty()) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> bytes(data, size);
    check<ECActionResponse>(bytes);
    check<MMSlotZeroResponse>(bytes);
    return 0;
}
