#pragma once
// Programs we did not write, run as the tests' peers: the system's python3 (Debian's, which has
// the packages the peers import) and node. A peer script prints its port (or a first line of its
// choosing) when it is ready; PeerProcess reads that line and stops the program when it goes.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillan::test {

// Debian's interpreter when present (a user's own python3 earlier on PATH may lack the
// packages), else whatever "python3" is on PATH.
std::string python3Path();
std::string nodePath();
// <source>/tests/support/<name>
std::string supportFile(std::string_view name);

struct ProcessResult {
    int status = -1; // exit status; -1 when it could not run, timed out or died of a signal
    std::string out, err;
    long peakResident = -1; // the most the program held resident, in bytes (-1 when unknown)
    // When standard output came: for each piece read, the seconds since the start and how much of
    // `out` had come then; and when both outputs had ended (the program's exit, as a rule).
    std::vector<std::pair<double, std::size_t>> outArrivals;
    double ended = -1;
    // The seconds since the start when `out` first held its first `size` bytes (-1 when it never did).
    double outArrival(std::size_t size) const;
};

// Runs a program to its end with `input` on its standard input; it is killed after `timeout`
// seconds.
ProcessResult runProcess(const std::vector<std::string>& argv, std::string_view input = {}, double timeout = 60);

// Memory a call holds, measured in a process of its own: `peakResident` is the most this process
// has held resident so far (VmHWM), in bytes. `runTestAlone` runs one test of this very program
// (disabled ones included) with `environment` added, freed memory handed back at once so that
// what is resident is what is held; `printedResidentGrowth` reads the "resident growth: N" line
// such a test prints (-1 when there is none).
long peakResident();
ProcessResult runTestAlone(const std::string& filter, const std::vector<std::string>& environment,
                           double timeout = 240);

#if defined(__has_feature)
#define QUILLAN_TEST_HAS_FEATURE(feature) __has_feature(feature)
#else
#define QUILLAN_TEST_HAS_FEATURE(feature) 0
#endif
// Whether this program runs under ThreadSanitizer, whose shadow of every page touched counts as
// resident: a test of resident memory has nothing to measure there.
constexpr bool underThreadSanitizer() {
#if defined(__SANITIZE_THREAD__) || QUILLAN_TEST_HAS_FEATURE(thread_sanitizer)
    return true;
#else
    return false;
#endif
}
// Whether this program runs under AddressSanitizer, whose red zones around every block make what
// a program holds resident a few times larger.
constexpr bool underAddressSanitizer() {
#if defined(__SANITIZE_ADDRESS__) || QUILLAN_TEST_HAS_FEATURE(address_sanitizer)
    return true;
#else
    return false;
#endif
}
long printedResidentGrowth(const std::string& out);

// A long-running peer: started in the constructor, which waits (up to `startTimeout` seconds)
// for the first line of its standard output; stopped (SIGTERM, then SIGKILL) by the destructor.
// Its standard error goes to the test's.
class PeerProcess {
public:
    explicit PeerProcess(const std::vector<std::string>& argv, double startTimeout = 30);
    ~PeerProcess();
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    bool started() const { return pid_ > 0 && !firstLine_.empty(); }
    const std::string& firstLine() const { return firstLine_; }
    // The first line read as a port number; 0 when it is not one.
    int port() const;
    // The next line of its output (without the line end); "" at its end or after `timeout`.
    std::string readLine(double timeout = 30);
    void stop();

private:
    int pid_ = -1;
    int out_ = -1;
    std::string buffer_;
    std::string firstLine_;
};

// A program whose standard output and error go to files, as a shell's redirection sends them (a
// file holds only what the program has written out). The test may signal it while it runs; the
// destructor kills one still running.
class RedirectedProcess {
public:
    RedirectedProcess(const std::vector<std::string>& argv, const std::string& outPath, const std::string& errPath);
    ~RedirectedProcess();
    RedirectedProcess(const RedirectedProcess&) = delete;
    RedirectedProcess& operator=(const RedirectedProcess&) = delete;

    bool started() const { return pid_ > 0; }
    void signal(int number) const;
    // Waits up to `timeout` seconds for its end: the number of the signal that ended it, 0 when it
    // exited of itself, -1 when it was still running (it is killed then).
    int endingSignal(double timeout);

private:
    int pid_ = -1;
};

} // namespace quillan::test
