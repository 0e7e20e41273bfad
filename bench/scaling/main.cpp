// The scaling check's driver: finds for each case a size whose read takes a measurable time, reads
// it at n, 2n and 4n, then at the door's bound, and prints a row of the table for each (see
// Check.h and scripts/scaling-check). Its status is 1 when a fault was found.
#include "bench/scaling/Check.h"

#include "platform/foundation/FileManager.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/RunLoop.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace quillan::scaling {

std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    out.reserve(piece.size() * times);
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

std::string nest(std::string_view open, std::string_view middle, std::string_view close, std::size_t times) {
    return repeat(open, times) + std::string(middle) + repeat(close, times);
}

std::string numbered(std::string_view piece, std::size_t times) {
    std::string out;
    out.reserve((piece.size() + 6) * times);
    for (std::size_t i = 0; i < times; ++i) {
        const std::string index = std::to_string(i);
        for (char c : piece) {
            if (c == '%') out += index;
            else out += c;
        }
    }
    return out;
}

const std::string& scratchHome() {
    static const std::string home = [] {
        const std::filesystem::path base =
            std::filesystem::exists("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
        std::string pattern = (base / "quillan-scaling-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) {
            std::perror("scaling-check: no scratch home");
            std::exit(2);
        }
        return pattern;
    }();
    return home;
}

namespace {

// Below this a single read is repeated until the repetitions take it, so the clock's grain and
// a busy machine's jitter stay small beside what is measured.
constexpr double kFloor = 0.01;
// Past this at 2n, 4n is not read: the growth is plain by then.
constexpr double kGiveUp = 4.0;
// Growth per doubling of the input beyond which a reader is at fault (2 is linear; n log n
// stays well under).
constexpr double kGrowthLimit = 2.5;
// Below this at 4n and at the bound, growth is not judged: it is the memory's, not the reader's.
constexpr double kSmallest = 0.001;
// Cost at the door's bound beyond which a reader outside a clock is at fault.
constexpr double kBoundLimit = 0.1;
// The size a door that holds its input to none is judged at: what a reply may take in memory
// by default.
constexpr std::size_t kUnboundedSize = 64 * kMiB;

struct Options {
    std::vector<std::string> filters;
    std::size_t largest = 16 * kMiB; // the largest input read; beyond it the cost is extrapolated
    double boundReadLimit = 2;       // a read at the bound predicted longer is extrapolated
    bool list = false;
    std::size_t at = 0;     // read each case once at this n, untimed (for callgrind's count)
    long only = -1;         // with --at: the case of this index alone
    bool confirm = true;    // a growth in time is counted in instructions too, when valgrind is there
};

double processorSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

[[gnu::noinline]] double timedRead(const Case& c, const std::string& input) {
    const double start = processorSeconds();
    c.read(input);
    return processorSeconds() - start;
}

double readOnce(const Case& c, const std::string& input) {
    if (c.prepare) c.prepare(input);
    return timedRead(c, input);
}

// The processor time of one read: the least of a few, each repeated as needed to pass the floor.
double measure(const Case& c, const std::string& input) {
    if (c.prepare) c.prepare(input);
    const double single = timedRead(c, input);
    if (single > 0.3) return single;
    const int repeats = single >= kFloor ? 1 : static_cast<int>(std::min(1000.0, std::ceil(kFloor / std::max(single, 1e-7))));
    double best = single;
    for (int round = 0; round < 3; ++round) {
        const double start = processorSeconds();
        for (int i = 0; i < repeats; ++i) c.read(input);
        best = std::min(best, (processorSeconds() - start) / repeats);
    }
    return best;
}

// The instructions one read of case `index` at n takes, counted by callgrind running this program
// with --at (0 when they cannot be counted). Processor time on a busy machine, and a reader's memory
// outgrowing the caches, can make time grow faster than the work does; the count cannot.
unsigned long long instructions(long index, std::size_t n) {
    static const bool valgrind = std::system("valgrind --version >/dev/null 2>&1") == 0;
    if (!valgrind) return 0;
    char self[4096];
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) return 0;
    self[length] = '\0';
    // timedRead alone is counted: not the making of the input, nor what is prepared before it.
    const std::string command = "valgrind --tool=callgrind --callgrind-out-file=/dev/null --toggle-collect='*timedRead(*' '" +
                                std::string(self) + "' --at " + std::to_string(n) + " --case " + std::to_string(index) +
                                " 2>&1 >/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return 0;
    unsigned long long count = 0;
    char line[512];
    while (std::fgets(line, sizeof line, pipe))
        if (const char* at = std::strstr(line, "Collected :")) count = std::strtoull(at + 11, nullptr, 10);
    ::pclose(pipe);
    return count;
}

// The growth per doubling in instructions, from m to 4m, with m as near n as callgrind can count 4m
// in some twenty seconds (a billion instructions). Where the count of 4m will land is told by
// counts at n/16 and n/8 and the growth the time showed, whichever is faster.
double instructionGrowth(long index, std::size_t n, double timeGrowth) {
    constexpr double kCountBudget = 1e9;
    const std::size_t first = std::max<std::size_t>(n / 16, 1);
    const unsigned long long atFirst = instructions(index, first), atSecond = instructions(index, 2 * first);
    if (!atFirst || !atSecond) return 0;
    const double growth = std::max({timeGrowth, static_cast<double>(atSecond) / static_cast<double>(atFirst), 2.0});
    std::size_t m = 2 * first;
    for (double at4m = static_cast<double>(atSecond) * growth * growth; 2 * m <= n && at4m * growth <= kCountBudget;
         at4m *= growth)
        m *= 2;
    const unsigned long long small = m == 2 * first ? atSecond : instructions(index, m);
    const unsigned long long large = small ? instructions(index, 4 * m) : 0;
    if (!small || !large) return 0;
    return std::sqrt(static_cast<double>(large) / static_cast<double>(small));
}

std::string seconds(double s) {
    char text[32];
    if (s >= 100) std::snprintf(text, sizeof text, "%.0f s", s);
    else if (s >= 1) std::snprintf(text, sizeof text, "%.1f s", s);
    else if (s >= 0.001) std::snprintf(text, sizeof text, "%.0f ms", s * 1e3);
    else std::snprintf(text, sizeof text, "%.0f µs", s * 1e6);
    return text;
}

std::string bytes(std::size_t b) {
    char text[32];
    if (b >= kMiB) std::snprintf(text, sizeof text, "%.3g MiB", static_cast<double>(b) / kMiB);
    else if (b >= kKiB) std::snprintf(text, sizeof text, "%.3g KiB", static_cast<double>(b) / kKiB);
    else std::snprintf(text, sizeof text, "%zu B", b);
    return text;
}

struct Row {
    std::size_t size4 = 0;      // bytes read at 4n
    double step1 = 0, step2 = 0; // n → 2n, 2n → 4n
    double perDoubling = 0;
    double atBound = 0;
    std::size_t boundSize = 0;  // bytes the bound's cost is for
    bool extrapolated = false;
    double instructionGrowth = 0; // per doubling, from n to 4n, when counted
    bool fault = false;
    std::string verdict;
};

Row run(const Case& c, long index, const Options& options) {
    Row row;
    const std::size_t door = c.bound ? c.bound : kUnboundedSize;
    const std::size_t cap = std::min(door, options.largest);
    // A size whose read takes a measurable time, with room for 4n within what may be read.
    std::size_t n = std::max<std::size_t>(c.first, 1);
    for (;;) {
        const std::string input = c.make(n);
        const auto tooLarge = [&](std::size_t at, std::size_t size) {
            return size * 4 > cap || (c.boundUnits && at * 4 > c.boundUnits);
        };
        if (tooLarge(n, input.size()) && n > 1) {
            // Back to the last size whose 4n fits.
            while (n > 1 && tooLarge(n, c.make(n).size())) n /= 2;
            break;
        }
        const double t = readOnce(c, input);
        // A shape that stops growing before its door (its n capped) is read at the largest n a
        // size can still count.
        if (t >= kFloor || n >= (std::size_t{1} << 40)) break;
        // Linear growth would reach the floor after about this many doublings.
        const double factor = std::clamp(kFloor / std::max(t, 1e-6), 2.0, 64.0);
        n = static_cast<std::size_t>(static_cast<double>(n) * std::exp2(std::floor(std::log2(factor))));
    }
    const std::string in1 = c.make(n), in2 = c.make(2 * n);
    const std::string in4 = c.make(4 * n);
    double t1 = 0, t2 = 0, t4 = 0;
    // A busy machine (another's memory traffic, a page fault storm) can make one size look slow: a
    // growth past the limit is measured again, and the least of the tries stands.
    for (int attempt = 0; attempt < 3; ++attempt) {
        const double a1 = measure(c, in1), a2 = measure(c, in2);
        const double a4 = a2 < kGiveUp ? measure(c, in4) : 0;
        if (attempt == 0 || (a4 ? a4 / a1 : a2 / a1) < (t4 ? t4 / t1 : t2 / t1)) {
            t1 = a1;
            t2 = a2;
            t4 = a4;
        }
        const double growth = t4 ? std::sqrt(t4 / std::max(t1, 1e-9)) : t2 / std::max(t1, 1e-9);
        if (growth <= kGrowthLimit || std::max(t2, t4) < kSmallest || std::max(t2, t4) > kGiveUp) break;
    }
    const std::size_t size4 = t4 ? in4.size() : in2.size();
    const double largestTime = t4 ? t4 : t2;
    row.size4 = size4;
    row.step1 = t2 / std::max(t1, 1e-9);
    row.step2 = t4 ? t4 / std::max(t2, 1e-9) : 0;
    row.perDoubling = t4 ? std::sqrt(t4 / std::max(t1, 1e-9)) : row.step1;
    // A growth in time past the limit is counted in instructions too: a busy machine, or memory
    // outgrowing the caches, makes the time grow where the work does not. Where the count grows
    // slower, its growth is the reader's, and the cost at the bound is estimated with it.
    double growth = row.perDoubling;
    if (row.perDoubling > kGrowthLimit && options.confirm) {
        row.instructionGrowth = instructionGrowth(index, n, row.perDoubling);
        if (row.instructionGrowth) growth = std::min(growth, std::max(row.instructionGrowth, 2.0));
    }
    // The cost at the door's bound: read there, from 4n up, a doubling at a time, while a read
    // is predicted to end within the limit and the input to stay within the largest read; past
    // either, extrapolated from the growth of the last doubling read (so a reader that refuses
    // past some size is not taken for one that keeps growing).
    std::size_t targetN = c.boundUnits;
    if (!targetN) {
        targetN = static_cast<std::size_t>(static_cast<double>(4 * n) * static_cast<double>(door) / static_cast<double>(size4));
        for (int tries = 0; targetN > 1 && tries < 20; ++tries) {
            const std::size_t size = c.make(targetN).size();
            if (size <= door) break;
            targetN = static_cast<std::size_t>(static_cast<double>(targetN) * static_cast<double>(door) / static_cast<double>(size) * 0.99);
        }
    }
    targetN = std::max(targetN, 4 * n);
    std::size_t m = t4 ? 4 * n : 2 * n;
    double last = largestTime;
    double exponent = std::log2(std::max(growth, 1e-9));
    row.boundSize = size4;
    while (m < targetN) {
        const std::size_t next = std::min(2 * m, targetN);
        const double ratio = static_cast<double>(next) / static_cast<double>(m);
        if (last * std::pow(ratio, std::max(exponent, 1.0)) > options.boundReadLimit) break;
        const std::string input = c.make(next);
        if (!c.boundUnits && input.size() > options.largest) break;
        double t = readOnce(c, input);
        if (t < kFloor) t = measure(c, input);
        // The growth of the last doubling, but never more than the growth measured from n to 4n: a
        // busy machine's one slow read would otherwise make an estimate of hours.
        exponent = std::clamp(std::log(std::max(t, 1e-9) / std::max(last, 1e-9)) / std::log(ratio), 0.0,
                              std::max(std::log2(std::max(growth, 1e-9)), 1.0));
        last = t;
        m = next;
        row.boundSize = input.size();
    }
    row.atBound = last;
    if (m < targetN) {
        row.atBound = last * std::pow(static_cast<double>(targetN) / static_cast<double>(m), exponent);
        row.extrapolated = true;
        row.boundSize = c.boundUnits ? c.make(targetN).size() : door;
    }
    std::vector<std::string> faults;
    // Growth within a cost too small to matter at the bound (the cache's sizes, a copy) is no fault.
    if (growth > kGrowthLimit && std::max(largestTime, row.atBound) >= kSmallest) {
        char text[96];
        if (row.instructionGrowth)
            std::snprintf(text, sizeof text, "grows %.1f× per doubling (%.1f× in instructions)", row.perDoubling,
                          row.instructionGrowth);
        else std::snprintf(text, sizeof text, "grows %.1f× per doubling", row.perDoubling);
        faults.push_back(text);
    }
    if (!c.clocked && !c.uncalled && row.atBound > kBoundLimit)
        faults.push_back(std::string(c.bound ? "" : "no bound at its door: ") + seconds(row.atBound) + " at " +
                         (c.bound ? "its bound" : bytes(door)));
    row.fault = !faults.empty();
    if (faults.empty()) row.verdict = c.clocked ? "ok (clocked)" : c.uncalled ? "ok (no caller)" : "ok";
    for (const auto& f : faults) row.verdict += (row.verdict.empty() ? "FAULT: " : "; ") + f;
    return row;
}

std::string lowercase(std::string text) {
    for (char& ch : text) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return text;
}

bool selected(const Case& c, const Options& options) {
    if (options.filters.empty()) return true;
    const std::string name = lowercase(c.reader + " " + c.shape);
    for (const auto& f : options.filters)
        if (name.find(lowercase(f)) != std::string::npos) return true;
    return false;
}

void usage() {
    std::puts("usage: scaling_check [--list] [--largest MIB] [--bound-read SECONDS] [--at N] [FILTER...]\n"
              "  Reads every reader of outside input at n, 2n and 4n of each shape, then at its door's bound,\n"
              "  and prints a table. FILTER: only cases whose reader or shape holds one of these words.\n"
              "  --largest: the largest input read (16 MiB); a bound past it is extrapolated (marked ~).\n"
              "  --bound-read: a read at the bound predicted to take longer is extrapolated too (2 s).\n"
              "  --at N [--case I]: read each case (or case I alone) once at n = N, untimed, for callgrind to count.\n"
              "  --no-confirm: a growth in time is not counted in instructions too (with valgrind, it is).\n"
              "  Status 1 when a fault was found.");
}

} // namespace
} // namespace quillan::scaling

int main(int argc, char** argv) {
    using namespace quillan::scaling;
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--list") options.list = true;
        else if (arg == "--largest" && i + 1 < argc) options.largest = static_cast<std::size_t>(std::atof(argv[++i]) * kMiB);
        else if (arg == "--bound-read" && i + 1 < argc) options.boundReadLimit = std::atof(argv[++i]);
        else if (arg == "--at" && i + 1 < argc) options.at = static_cast<std::size_t>(std::atoll(argv[++i]));
        else if (arg == "--case" && i + 1 < argc) options.only = std::atol(argv[++i]);
        else if (arg == "--no-confirm") options.confirm = false;
        else if (arg == "-h" || arg == "--help") {
            usage();
            return 0;
        } else if (!arg.empty() && arg[0] == '-') {
            usage();
            return 2;
        } else options.filters.push_back(arg);
    }
    quillan::foundation::setLogSink([](const std::string&) {});
    ::setenv("QUILLAN_HOME", scratchHome().c_str(), 1);
    quillan::foundation::setHomeDirectory(scratchHome());
    (void)quillan::foundation::RunLoop::main();

    Registry registry;
    addAddressReaders(registry);
    addMarkupReaders(registry);
    addPropertyListReaders(registry);
    addJSONReaders(registry);
    addNetworkReaders(registry);
    addServiceReaders(registry);
    addTextReaders(registry);

    int faults = 0, shown = 0;
    std::puts("| reader | shape | 4n | growth per doubling (n→2n, 2n→4n) | cost at the bound | door | verdict |");
    std::puts("|---|---|---|---|---|---|---|");
    std::fflush(stdout);
    for (long index = 0; index < static_cast<long>(registry.cases().size()); ++index) {
        const Case& c = registry.cases()[static_cast<std::size_t>(index)];
        if (options.only >= 0 ? index != options.only : !selected(c, options)) continue;
        ++shown;
        if (options.at) {
            // One read of n, for a count of its instructions: `valgrind --tool=callgrind
            // --toggle-collect='*timedRead(*' scaling_check --at N WORDS`, then at 4N.
            const std::string input = c.make(options.at);
            std::printf("| %s | %s | %s | read once |\n", c.reader.c_str(), c.shape.c_str(), bytes(input.size()).c_str());
            (void)readOnce(c, input);
            continue;
        }
        if (options.list) {
            std::printf("| %s | %s | | | | %s | |\n", c.reader.c_str(), c.shape.c_str(), c.door.c_str());
            continue;
        }
        const Row row = run(c, index, options);
        char growth[96];
        if (row.step2) std::snprintf(growth, sizeof growth, "%.2f (%.2f, %.2f)", row.perDoubling, row.step1, row.step2);
        else std::snprintf(growth, sizeof growth, "%.2f (%.2f, -)", row.perDoubling, row.step1);
        if (row.instructionGrowth) {
            const std::size_t used = std::strlen(growth);
            std::snprintf(growth + used, sizeof growth - used, "; %.2f in instructions", row.instructionGrowth);
        }
        const std::string atBound = (row.extrapolated ? "~" : "") + seconds(row.atBound) + " (" + bytes(row.boundSize) + ")";
        std::printf("| %s | %s | %s | %s | %s | %s | %s |\n", c.reader.c_str(), c.shape.c_str(), bytes(row.size4).c_str(),
                    growth, atBound.c_str(), c.door.c_str(), row.verdict.c_str());
        std::fflush(stdout);
        if (row.fault) ++faults;
    }
    std::error_code ignored;
    std::filesystem::remove_all(scratchHome(), ignored);
    if (!options.list && !options.at) std::printf("\n%d of %d cases at fault.\n", faults, shown);
    return faults ? 1 : 0;
}
