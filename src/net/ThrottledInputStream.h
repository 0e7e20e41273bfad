#pragma once
// The stream a request sends its body from. It wraps a file or data stream and passes every
// message on, except that each read goes through the class-wide bandwidth accounting and, while
// throttling is on, is cut to what the current second still allows.

#include "platform/network/InputStream.h"

#include <memory>
#include <mutex>
#include <string>

namespace quillan::net {

class HTTPRequest;

class ThrottledInputStream : public network::InputStream {
public:
    ThrottledInputStream(std::shared_ptr<network::InputStream> stream, std::weak_ptr<HTTPRequest> request)
        : stream_(std::move(stream)), request_(std::move(request)) {}

    static std::shared_ptr<ThrottledInputStream> inputStreamWithFileAtPath(const std::string& path,
                                                                            std::weak_ptr<HTTPRequest> request);
    static std::shared_ptr<ThrottledInputStream> inputStreamWithData(const foundation::Data& data,
                                                                      std::weak_ptr<HTTPRequest> request);

    const std::shared_ptr<network::InputStream>& stream() const { return stream_; }
    void setStream(std::shared_ptr<network::InputStream> stream) { stream_ = std::move(stream); }
    std::shared_ptr<HTTPRequest> request() const { return request_.lock(); }

    // Reads at most `max` bytes, fewer while throttled, never asking the wrapped stream for 0.
    long read(std::uint8_t* buffer, std::size_t max) override;
    bool open() override { return stream_ && stream_->open(); }
    void close() override {
        if (stream_) stream_->close();
    }
    bool hasBytesAvailable() const override { return stream_ && stream_->hasBytesAvailable(); }
    std::optional<foundation::Error> streamError() const override {
        return stream_ ? stream_->streamError() : std::nullopt;
    }

    // The amount a read of `max` bytes asks the wrapped stream for, counted as used.
    static std::size_t accountForRead(std::size_t max);

private:
    std::shared_ptr<network::InputStream> stream_;
    std::weak_ptr<HTTPRequest> request_;
};

} // namespace quillan::net
