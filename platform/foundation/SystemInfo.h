#pragma once
// The kernel's hardware information, asked for by name as the handheld's sysctl names it.

#include <optional>
#include <string>
#include <string_view>

namespace quillan::foundation {

// "hw.machine": the machine's hardware name (uname's machine, such as "x86_64"). Names this
// system does not answer give nothing.
std::optional<std::string> hardwareInfoString(std::string_view name);

} // namespace quillan::foundation
