#pragma once
// Byte input streams the HTTP read stream takes a request body from: over data in memory or a
// file. Reads are synchronous; a stream reports its first failure through streamError().

#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

namespace quillan::network {

class InputStream {
public:
    virtual ~InputStream() = default;
    virtual bool open() = 0;
    // Up to `max` bytes; 0 at the end, -1 on failure.
    virtual long read(std::uint8_t* buffer, std::size_t max) = 0;
    virtual bool hasBytesAvailable() const = 0;
    virtual void close() = 0;
    virtual std::optional<foundation::Error> streamError() const { return error_; }

protected:
    std::optional<foundation::Error> error_;
};

class DataInputStream : public InputStream {
public:
    explicit DataInputStream(foundation::Data data) : data_(std::move(data)) {}
    bool open() override { return true; }
    long read(std::uint8_t* buffer, std::size_t max) override;
    bool hasBytesAvailable() const override { return offset_ < data_.size(); }
    void close() override {}

private:
    foundation::Data data_;
    std::size_t offset_ = 0;
};

class FileInputStream : public InputStream {
public:
    explicit FileInputStream(std::string path) : path_(std::move(path)) {}
    ~FileInputStream() override;
    bool open() override;
    long read(std::uint8_t* buffer, std::size_t max) override;
    bool hasBytesAvailable() const override;
    void close() override;

private:
    std::string path_;
    std::FILE* file_ = nullptr;
    bool atEnd_ = false;
};

} // namespace quillan::network
