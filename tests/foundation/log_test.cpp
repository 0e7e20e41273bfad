#include "platform/foundation/Log.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>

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

// A message given in pieces reads as the same pieces formatted into one, whatever the line number.
TEST(Log, PiecesJoinIntoTheSameLine) {
    for (int line : {0, 7, -3, 2147483647}) {
        LogCapture joined;
        logLine(&line, "Geo.cpp", line, {"####### POINT ", "", "45.1 -71.1"});
        const std::string pieces = joined.text();
        LogCapture formatted;
        QLOG(&line, "####### POINT %s", "45.1 -71.1");
        const std::string expected = formatted.text();
        const std::string head = "<" + stringWithFormat("%p", static_cast<const void*>(&line)) + " Geo.cpp:(" +
                                 std::to_string(line) + ")> ####### POINT 45.1 -71.1\n";
        EXPECT_EQ(pieces, head);
        EXPECT_EQ(expected.substr(expected.find(")> ")), pieces.substr(pieces.find(")> ")));
    }
}

// Without a sink a line goes to standard error as one line of the terminal: what a page or a feed
// put in it (line breaks, a carriage return, a control sequence) is shown escaped.
TEST(Log, ALineOnStandardErrorIsOneLineWhateverItCarries) {
    std::FILE* captured = std::tmpfile();
    ASSERT_NE(captured, nullptr);
    const LogSink previous = setLogSink(nullptr);
    std::fflush(stderr);
    const int saved = ::dup(STDERR_FILENO);
    ::dup2(::fileno(captured), STDERR_FILENO);
    logLine(nullptr, "Page.cpp", 9, "console: one\nTab 9: Fake\r\x1b[2Jtwo\n");
    std::fflush(stderr);
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    setLogSink(previous);
    std::rewind(captured);
    std::string text;
    for (int c; (c = std::fgetc(captured)) != EOF;) text += static_cast<char>(c);
    std::fclose(captured);
    EXPECT_EQ(text, "<" + stringWithFormat("%p", static_cast<const void*>(nullptr)) +
                        " Page.cpp:(9)> console: one\\nTab 9: Fake\\r\\x1b[2Jtwo\n");
}
