/*
 * Starts programs for the tests with posix_spawnp and collects what comes of them. A one-shot run
 * passes input and both outputs through pipes in a poll loop, then reaps the child under the same
 * deadline. The two classes keep a child's pid between calls instead, one reading lines from a
 * pipe, the other leaving output in files; there a positive pid means a child not yet reaped, and
 * reaping resets it to -1. The memory helpers read Linux's /proc, and rerun this same binary
 * through the one-shot path.
 */
#include "tests/support/ExternalPeer.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace quillan::test {

namespace {

// Seconds on the steady clock, so a change of the system's time can't stretch or cut a deadline.
// Only differences between two values mean anything.
double now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// The pointers borrow from the strings of `argv`, which must outlive the result; the closing null
// is how the spawn call finds the end of the list.
std::vector<char*> argvOf(const std::vector<std::string>& argv) {
    std::vector<char*> out;
    for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
    out.push_back(nullptr);
    return out;
}

// Spawns with the given pipes as standard input/output/error (-1 keeps the test's own).
int spawn(const std::vector<std::string>& argv, int in, int out, int err, const std::vector<int>& closeInChild) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copy dup2 makes doesn't carry close-on-exec, so it outlives the exec while the pipe
    // descriptors the callers opened with O_CLOEXEC close by themselves.
    if (in >= 0) posix_spawn_file_actions_adddup2(&actions, in, 0);
    if (out >= 0) posix_spawn_file_actions_adddup2(&actions, out, 1);
    if (err >= 0) posix_spawn_file_actions_adddup2(&actions, err, 2);
    for (int fd : closeInChild) posix_spawn_file_actions_addclose(&actions, fd);
    pid_t pid = -1;
    auto args = argvOf(argv);
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns an error number rather than setting errno; each failure becomes -1
    // here.
    return rc == 0 ? pid : -1;
}

// Its exit status (see ProcessResult), and in `peak`, when given, the most it held resident.
int waitFor(int pid, double deadline, long* peak = nullptr) {
    while (true) {
        int status = 0;
        struct rusage usage {};
        // wait4 rather than waitpid, because it also gives the resource usage of this one child.
        pid_t done = ::wait4(pid, &status, WNOHANG, &usage);
        if (done == pid) {
            // Linux counts ru_maxrss in KiB: 2048 becomes 2097152 bytes.
            if (peak) *peak = usage.ru_maxrss * 1024;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        if (done < 0) return -1;
        // Checked after the wait, so a child that has already exited gives its real status even
        // when the deadline is past. One killed here leaves `peak` untouched.
        if (now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        ::usleep(2000);
    }
}

} // namespace

std::string python3Path() {
    if (::access("/usr/bin/python3", X_OK) == 0) return "/usr/bin/python3";
    return "python3";
}

std::string nodePath() {
    if (::access("/usr/bin/node", X_OK) == 0) return "/usr/bin/node";
    if (::access("/usr/bin/nodejs", X_OK) == 0) return "/usr/bin/nodejs";
    return "node";
}

std::string supportFile(std::string_view name) {
    return std::string(QUILLAN_SOURCE_DIR) + "/tests/support/" + std::string(name);
}

ProcessResult runProcess(const std::vector<std::string>& argv, std::string_view input, double timeout) {
    ProcessResult result;
    int inPipe[2], outPipe[2], errPipe[2];
    // Without close-on-exec the child would inherit the write end of its own input pipe and never
    // see that input end.
    if (::pipe2(inPipe, O_CLOEXEC) != 0) return result;
    if (::pipe2(outPipe, O_CLOEXEC) != 0) {
        ::close(inPipe[0]);
        ::close(inPipe[1]);
        return result;
    }
    if (::pipe2(errPipe, O_CLOEXEC) != 0) {
        for (int fd : {inPipe[0], inPipe[1], outPipe[0], outPipe[1]}) ::close(fd);
        return result;
    }
    // The parent's copies of the child's ends are closed next: while it held a write end of an
    // output pipe, reading that pipe would never reach its end.
    int pid = spawn(argv, inPipe[0], outPipe[1], errPipe[1], {});
    ::close(inPipe[0]);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    if (pid < 0) {
        for (int fd : {inPipe[1], outPipe[0], errPipe[0]}) ::close(fd);
        return result;
    }
    const double started = now();
    double deadline = started + timeout;
    std::size_t written = 0;
    int inFd = inPipe[1];
    // Nothing to send: closing at once lets a program that reads its standard input see the end of
    // it.
    if (input.empty()) {
        ::close(inFd);
        inFd = -1;
    }
    int outFd = outPipe[0], errFd = errPipe[0];
    ::signal(SIGPIPE, SIG_IGN);
    while ((outFd >= 0 || errFd >= 0) && now() < deadline) {
        pollfd fds[3];
        int n = 0;
        if (inFd >= 0) fds[n++] = {inFd, POLLOUT, 0};
        if (outFd >= 0) fds[n++] = {outFd, POLLIN, 0};
        if (errFd >= 0) fds[n++] = {errFd, POLLIN, 0};
        // The 100 ms limit brings the loop back to its deadline check even when the child is
        // silent; an interrupted poll just goes round again.
        if (::poll(fds, static_cast<nfds_t>(n), 100) <= 0) continue;
        for (int i = 0; i < n; ++i) {
            // A hang-up or error is reported without being asked for, so a closed output also gets
            // to the read below, which then returns 0.
            if (!fds[i].revents) continue;
            if (fds[i].fd == inFd) {
                ssize_t w = ::write(inFd, input.data() + written, input.size() - written);
                if (w > 0) written += static_cast<std::size_t>(w);
                // With SIGPIPE ignored, writing to a child that has closed its input fails here
                // instead of ending the test; the rest of the input is dropped.
                if (w < 0 || written == input.size()) {
                    ::close(inFd);
                    inFd = -1;
                }
                continue;
            }
            char chunk[65536];
            ssize_t r = ::read(fds[i].fd, chunk, sizeof chunk);
            std::string& sink = fds[i].fd == outFd ? result.out : result.err;
            if (r > 0) {
                sink.append(chunk, static_cast<std::size_t>(r));
                // Sizes are running totals: pieces of 100 and then 50 bytes at 0.2 s and 0.5 s
                // give (0.2, 100) and (0.5, 150), so outArrival(120) is 0.5.
                if (fds[i].fd == outFd) result.outArrivals.emplace_back(now() - started, result.out.size());
            } else {
                ::close(fds[i].fd);
                (fds[i].fd == outFd ? outFd : errFd) = -1;
            }
        }
    }
    // Stays -1 when the deadline cut the reading short.
    if (outFd < 0 && errFd < 0) result.ended = now() - started;
    for (int fd : {inFd, outFd, errFd})
        if (fd >= 0) ::close(fd);
    // The deadline is shared with the reading, so a program that closes its outputs but runs on
    // gets only the time left.
    result.status = waitFor(pid, deadline, &result.peakResident);
    return result;
}

double ProcessResult::outArrival(std::size_t size) const {
    for (const auto& [seconds, had] : outArrivals)
        if (had >= size) return seconds;
    return -1;
}

PeerProcess::PeerProcess(const std::vector<std::string>& argv, double startTimeout) {
    int outPipe[2];
    if (::pipe2(outPipe, O_CLOEXEC) != 0) return;
    pid_ = spawn(argv, -1, outPipe[1], -1, {});
    ::close(outPipe[1]);
    out_ = outPipe[0];
    // The read end is already in `out_`, so stop() closes it even when nothing was started.
    if (pid_ < 0) return;
    firstLine_ = readLine(startTimeout);
}

PeerProcess::~PeerProcess() { stop(); }

int PeerProcess::port() const {
    char* end = nullptr;
    long value = std::strtol(firstLine_.c_str(), &end, 10);
    // Digits at the start are enough: "8080 ready" gives 8080, while "ready", "0" and "65536" give
    // 0.
    return end && end != firstLine_.c_str() && value > 0 && value < 65536 ? static_cast<int>(value) : 0;
}

std::string PeerProcess::readLine(double timeout) {
    double deadline = now() + timeout;
    while (out_ >= 0) {
        // The buffer is searched before reading, since one read may bring several lines: after
        // "8123\nready\n" the second call returns "ready" without touching the pipe.
        auto newline = buffer_.find('\n');
        if (newline != std::string::npos) {
            std::string line = buffer_.substr(0, newline);
            buffer_.erase(0, newline + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return line;
        }
        double left = deadline - now();
        // An unfinished line stays in `buffer_` for the next call.
        if (left <= 0) return "";
        pollfd fd{out_, POLLIN, 0};
        // The added millisecond rounds up, so that a last fraction of one doesn't become a zero
        // wait and a busy loop.
        if (::poll(&fd, 1, static_cast<int>(left * 1000) + 1) <= 0) continue;
        char chunk[4096];
        ssize_t r = ::read(out_, chunk, sizeof chunk);
        if (r <= 0) {
            ::close(out_);
            out_ = -1;
            break;
        }
        buffer_.append(chunk, static_cast<std::size_t>(r));
    }
    // At the end of output a last line without a newline is handed out once; later calls return
    // "".
    std::string rest;
    rest.swap(buffer_);
    return rest;
}

void PeerProcess::stop() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        waitFor(pid_, now() + 5); // kills outright when it lingers
        // Makes a second call harmless, as when the destructor follows an explicit stop(): the
        // system may have given the reaped pid to another process.
        pid_ = -1;
    }
    if (out_ >= 0) {
        ::close(out_);
        out_ = -1;
    }
}

RedirectedProcess::RedirectedProcess(const std::vector<std::string>& argv, const std::string& outPath,
                                     const std::string& errPath) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Started as a shell starts a command in the foreground, whatever the test's own signals are
    // (a test run in the background of a shell ignores SIGINT).
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults, none;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    // A signal mask is inherited too, and a blocked SIGINT or SIGTERM would stay pending in the
    // child; the empty set unblocks them.
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &none);
    // Both sets are ignored unless their flags are given.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    auto args = argvOf(argv);
    if (posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ) == 0) pid_ = pid;
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
}

RedirectedProcess::~RedirectedProcess() { endingSignal(0); }

void RedirectedProcess::signal(int number) const {
    // The guard matters: kill() with -1 would signal every process the user may signal.
    if (pid_ > 0) ::kill(pid_, number);
}

int RedirectedProcess::endingSignal(double timeout) {
    if (pid_ <= 0) return -1;
    const double deadline = now() + timeout;
    int status = 0;
    pid_t done = 0;
    while ((done = ::waitpid(pid_, &status, WNOHANG)) == 0 && now() < deadline) ::usleep(2000);
    // Still running at the deadline: `done` stays 0, so the result is -1 rather than the SIGKILL
    // sent here.
    if (done == 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    if (done <= 0) return -1;
    return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

long peakResident() {
    std::ifstream status("/proc/self/status");
    std::string line;
    // The kernel gives this line in kB, as "VmHWM:    2048 kB"; atol skips the blanks after the
    // six-character label and stops at the unit.
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6) * 1024;
    return -1;
}

ProcessResult runTestAlone(const std::string& filter, const std::vector<std::string>& environment, double timeout) {
    char self[4096] = {};
    // readlink adds no terminator, so the path is built from the returned length.
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) return {};
    // env takes the leading NAME=value arguments as settings, then replaces itself with the
    // program, so the status and peak are the test's own. The last setting of a name wins, so
    // ASAN_OPTIONS here overrides one in `environment`.
    std::vector<std::string> argv{"/usr/bin/env"};
    argv.insert(argv.end(), environment.begin(), environment.end());
    argv.insert(argv.end(), {"ASAN_OPTIONS=quarantine_size_mb=0:detect_leaks=0:abort_on_error=1",
                             std::string(self, static_cast<std::size_t>(length)), "--gtest_also_run_disabled_tests",
                             "--gtest_filter=" + filter});
    return runProcess(argv, {}, timeout);
}

long printedResidentGrowth(const std::string& out) {
    static constexpr std::string_view kLabel = "resident growth: ";
    const auto at = out.find(kLabel);
    return at == std::string::npos ? -1 : std::atol(out.c_str() + at + kLabel.size());
}

} // namespace quillan::test
