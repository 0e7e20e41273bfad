#pragma once
// The kernel's hardware information, asked for by name as the handheld's sysctl names it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillan::foundation {

// "hw.machine": the machine's hardware name (uname's machine, such as "x86_64"); "hw.model": its
// product name as the firmware gives it (/sys/class/dmi/id/product_name). Names this system does
// not answer (or facts it does not know) give nothing.
std::optional<std::string> hardwareInfoString(std::string_view name);

// "hw.physmem": the physical memory in bytes; "hw.cpufrequency": the CPU's highest clock in hertz
// (cpufreq's, else /proc/cpuinfo's). Names this system does not answer (or facts it does not
// know) give nothing.
std::optional<std::uint64_t> hardwareInfoInteger(std::string_view name);

} // namespace quillan::foundation
