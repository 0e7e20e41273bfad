#include "platform/foundation/FileLock.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillan::foundation {

namespace {

// Whether `fd` is still the file at `path`: another holder may have removed or replaced the lock
// file between its opening here and the lock.
bool isFileAt(int fd, const std::string& path) {
    struct stat open {}, named {};
    return ::fstat(fd, &open) == 0 && ::lstat(path.c_str(), &named) == 0 && open.st_dev == named.st_dev &&
           open.st_ino == named.st_ino;
}

} // namespace

FileLock::FileLock(const std::string& path, double wait) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(std::max(wait, 0.0));
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            problem_ = errno == ELOOP ? path + " is a symbolic link, which is not followed" : std::strerror(errno);
            return;
        }
        int err = 0;
        while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            err = errno;
            if (err != EINTR) break;
            err = 0;
        }
        if (err == 0 && isFileAt(fd, path)) {
            fd_ = fd;
            return;
        }
        ::close(fd); // locked elsewhere, or the name now leads to another file, which is the lock
        if (err != 0 && err != EWOULDBLOCK) {
            problem_ = std::strerror(err);
            return;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            heldElsewhere_ = true;
            return;
        }
        if (err == 0) continue;
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
}

FileLock::~FileLock() {
    if (fd_ >= 0) ::close(fd_); // closing lets the lock go
}

} // namespace quillan::foundation
