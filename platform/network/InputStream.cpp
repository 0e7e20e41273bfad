/*
 * Hands out bytes from memory or a file in order, each read moving the position on; a file not yet
 * open is opened by the first read.
 */
#include "platform/network/InputStream.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace quillan::network {

long DataInputStream::read(std::uint8_t* buffer, std::size_t max) {
    // offset_ never passes the size, so the subtraction cannot wrap: with 10 bytes, offset 8 and
    // max 4 this gives 2, then 0.
    std::size_t n = std::min(max, data_.size() - offset_);
    if (n) std::memcpy(buffer, data_.data() + offset_, n);
    offset_ += n;
    return static_cast<long>(n);
}

FileInputStream::~FileInputStream() { close(); }

bool FileInputStream::open() {
    // Opening twice keeps the position; opening after close() starts again at the first byte.
    if (file_) return true;
    file_ = std::fopen(path_.c_str(), "rb");
    if (!file_) {
        error_ = foundation::Error::withDescription("NSPOSIXErrorDomain", errno, std::strerror(errno));
        return false;
    }
    atEnd_ = false;
    return true;
}

long FileInputStream::read(std::uint8_t* buffer, std::size_t max) {
    if (!file_ && !open()) return -1;
    std::size_t n = std::fread(buffer, 1, max, file_);
    if (n == 0) {
        if (std::ferror(file_)) {
            error_ = foundation::Error::withDescription("NSPOSIXErrorDomain", EIO, "Read error");
            return -1;
        }
        atEnd_ = true;
    }
    return static_cast<long>(n);
}

bool FileInputStream::hasBytesAvailable() const { return file_ && !atEnd_; }

void FileInputStream::close() {
    if (file_) std::fclose(file_);
    file_ = nullptr;
}

} // namespace quillan::network
