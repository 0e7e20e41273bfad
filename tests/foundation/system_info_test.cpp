#include "platform/foundation/SystemInfo.h"

#include <gtest/gtest.h>

using namespace quillan::foundation;

TEST(SystemInfo, HardwareFactsByTheirSysctlNames) {
    ASSERT_TRUE(hardwareInfoString("hw.machine"));
    EXPECT_FALSE(hardwareInfoString("hw.machine")->empty());
    auto memory = hardwareInfoInteger("hw.physmem");
    ASSERT_TRUE(memory);
    EXPECT_GT(*memory, 16ull * 1024 * 1024);
    if (auto clock = hardwareInfoInteger("hw.cpufrequency")) {
        EXPECT_GT(*clock, 1000000u) << "hertz, not megahertz";
    }
    EXPECT_FALSE(hardwareInfoInteger("hw.machine"));
    EXPECT_FALSE(hardwareInfoInteger("hw.nothing"));
}
