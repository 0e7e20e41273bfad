#pragma once
// FileLock: an exclusive advisory lock on a file of its own, held while the object lives, so that
// the processes (and the threads of one process) that take the lock of one file follow one
// another. It is waited for a bounded time: a process stopped while it holds the lock holds
// nobody else for longer. A link at the lock's name is not followed (it could make the program
// create a file anywhere), and a lock file removed or replaced between its opening and its
// locking is opened again: the lock taken is that of the file the name leads to.

#include <string>

namespace quillan::foundation {

class FileLock {
public:
    // Takes the lock of the file at `path` (made, the user's alone, when missing), waiting for it
    // at most `wait` seconds (0: only when it is free now).
    FileLock(const std::string& path, double wait);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    bool held() const { return fd_ >= 0; }
    // Not held because another holder had it throughout the wait.
    bool heldElsewhere() const { return heldElsewhere_; }
    // Why the file could not be locked at all (a link at its name, no such folder, ...), or "".
    const std::string& problem() const { return problem_; }

private:
    int fd_ = -1;
    bool heldElsewhere_ = false;
    std::string problem_;
};

} // namespace quillan::foundation
