#include "platform/foundation/Log.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

using namespace quillan::foundation;

// Every line reads "<%p file:(line)> message", with the object exactly as printf shows it.
TEST(Log, LinesCarryObjectFileLineAndMessage) {
    const void* objects[] = {nullptr, reinterpret_cast<const void*>(std::uintptr_t{1}),
                             reinterpret_cast<const void*>(std::uintptr_t{0xdeadbeef}),
                             reinterpret_cast<const void*>(~std::uintptr_t{0}), &objects};
    for (const void* object : objects) {
        LogCapture capture;
        logLine(object, "/some/dir/Source.cpp", 42, stringWithFormat("value %d of %s", 7, "seven"));
        char expected[64];
        std::snprintf(expected, sizeof expected, "<%p ", object);
        EXPECT_EQ(capture.text(), std::string(expected) + "Source.cpp:(42)> value 7 of seven\n");
    }
    // Long messages are formatted whole.
    LogCapture capture;
    std::string longText(2000, 'x');
    QLOG(nullptr, "%s|%d", longText.c_str(), 5);
    EXPECT_TRUE(capture.contains(longText + "|5\n"));
}
