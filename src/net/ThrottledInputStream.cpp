#include "src/net/ThrottledInputStream.h"

#include "src/net/HTTPRequest.h"

namespace quillan::net {

namespace {
// Serialises the accounting of every upload, never the reads themselves.
std::mutex& readLock() {
    static std::mutex* m = new std::mutex;
    return *m;
}
} // namespace

std::shared_ptr<ThrottledInputStream> ThrottledInputStream::inputStreamWithFileAtPath(
    const std::string& path, std::weak_ptr<HTTPRequest> request) {
    return std::make_shared<ThrottledInputStream>(std::make_shared<network::FileInputStream>(path),
                                                  std::move(request));
}

std::shared_ptr<ThrottledInputStream> ThrottledInputStream::inputStreamWithData(
    const foundation::Data& data, std::weak_ptr<HTTPRequest> request) {
    return std::make_shared<ThrottledInputStream>(std::make_shared<network::DataInputStream>(data),
                                                  std::move(request));
}

std::size_t ThrottledInputStream::accountForRead(std::size_t max) {
    std::lock_guard lock(readLock());
    std::size_t amount = max;
    if (HTTPRequest::isBandwidthThrottled()) {
        unsigned long allowed = HTTPRequest::maxUploadReadLength();
        amount = allowed == 0 ? 1 : std::min<std::size_t>(allowed, max);
        // The read runs inside the transfer's own callback, where the stream cannot be paused;
        // the request's status timer pauses it from the wake-up time this measurement sets.
        HTTPRequest::measureBandwidthUsage();
    }
    HTTPRequest::incrementBandwidthUsedInLastSecond(static_cast<unsigned long>(amount));
    return amount;
}

long ThrottledInputStream::read(std::uint8_t* buffer, std::size_t max) {
    if (!stream_) return -1;
    if (max == 0) return 0;
    return stream_->read(buffer, accountForRead(max));
}

} // namespace quillan::net
