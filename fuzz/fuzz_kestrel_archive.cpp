// The analytics SDK's Library and cache files: any bytes read as a current-session file, a
// saved-sessions file and an image-cache index give a session, blocks, a cache or nothing, never
// a crash; whatever is read can be reported and written back.
#include "platform/foundation/KeyedArchiver.h"
#include "src/kestrel/KestrelFileCache.h"
#include "src/kestrel/KestrelSession.h"

#include <cstdint>
#include <memory>

using namespace quillan;
using kestrel::KestrelImageCache;
using kestrel::KestrelSession;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    foundation::Data bytes(data, data + size);
    if (auto session = KestrelSession::sessionWithArchiveData(bytes)) {
        (void)session->data();
        (void)session->sessionLength();
        (void)foundation::KeyedArchiver::archivedDataWithRootObject(std::static_pointer_cast<const foundation::Coding>(session));
        for (const auto& impression : session->adLog()) {
            foundation::Data record;
            impression->data(record);
            (void)impression->currentState();
        }
    }
    if (auto blocks = KestrelSession::savedSessionsWithArchiveData(bytes))
        (void)KestrelSession::removeOldSessionsIfNecessary(std::move(*blocks));
    if (auto cache = KestrelImageCache::cacheWithArchiveData(bytes)) {
        (void)cache->storedIds();
        (void)foundation::KeyedArchiver::archivedDataWithRootObject(std::static_pointer_cast<const foundation::Coding>(cache));
    }
    return 0;
}
