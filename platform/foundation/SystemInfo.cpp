#include "platform/foundation/SystemInfo.h"

#include <sys/utsname.h>

namespace quillan::foundation {

std::optional<std::string> hardwareInfoString(std::string_view name) {
    if (name == "hw.machine") {
        utsname system{};
        if (::uname(&system) != 0) return std::nullopt;
        return std::string(system.machine);
    }
    return std::nullopt;
}

} // namespace quillan::foundation
