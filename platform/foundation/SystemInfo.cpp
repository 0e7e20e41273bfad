/*
 * Answers a few named hardware questions on Linux from sysconf, uname and the small files the
 * kernel exposes under /sys and /proc. The two public functions match the name exactly and hand
 * the work to a helper. An unknown name and a fact that could not be read both give nullopt, so a
 * caller cannot tell them apart. Nothing is cached: each call asks the system again.
 */
#include "platform/foundation/SystemInfo.h"

#include "platform/foundation/Value.h"

#include <fstream>

#include <sys/utsname.h>
#include <unistd.h>

namespace quillan::foundation {

namespace {

std::optional<std::uint64_t> physicalMemory() {
    long pages = ::sysconf(_SC_PHYS_PAGES);
    long pageSize = ::sysconf(_SC_PAGESIZE);
    // sysconf returns -1 on failure, so the check comes while the values are still signed; after
    // the casts -1 would be a huge size.
    if (pages <= 0 || pageSize <= 0) return std::nullopt;
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
}

std::optional<std::uint64_t> cpuFrequency() {
    std::ifstream maximum("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq");
    unsigned long long kilohertz = 0;
    // The file holds kilohertz: 3600000 becomes 3600000000 Hz.
    if (maximum >> kilohertz && kilohertz > 0) return static_cast<std::uint64_t>(kilohertz) * 1000;
    std::ifstream info("/proc/cpuinfo");
    std::string line;
    while (std::getline(info, line)) {
        if (line.rfind("cpu MHz", 0) != 0) continue;
        auto colon = line.find(':');
        if (colon == std::string::npos) break;
        double megahertz = parseDouble(std::string_view(line).substr(colon + 1));
        // The upper bound keeps the cast in range, and a NaN fails both tests.
        if (megahertz > 0 && megahertz < 1e6) return static_cast<std::uint64_t>(megahertz * 1e6);
        break;
    }
    return std::nullopt;
}

// The first line of a small text file the kernel exposes, without surrounding blanks; nothing
// when it is missing, unreadable or blank.
std::optional<std::string> firstLineOf(const char* path) {
    std::ifstream file(path);
    std::string line;
    if (!std::getline(file, line)) return std::nullopt;
    const auto begin = line.find_first_not_of(" \t\r");
    if (begin == std::string::npos) return std::nullopt;
    return line.substr(begin, line.find_last_not_of(" \t\r") + 1 - begin);
}

} // namespace

std::optional<std::string> hardwareInfoString(std::string_view name) {
    if (name == "hw.model") return firstLineOf("/sys/class/dmi/id/product_name");
    if (name == "hw.machine") {
        utsname system{};
        if (::uname(&system) != 0) return std::nullopt;
        return std::string(system.machine);
    }
    return std::nullopt;
}

std::optional<std::uint64_t> hardwareInfoInteger(std::string_view name) {
    if (name == "hw.physmem") return physicalMemory();
    if (name == "hw.cpufrequency") return cpuFrequency();
    return std::nullopt;
}

} // namespace quillan::foundation
