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

// A line past the limit is cut before anything reads it, saying how much was left out; the cut
// never falls inside a character or an address's user information, whose password would show in
// part where the masking would find none whole.
TEST(Log, AnOverlongLineIsCutWhereNoPasswordShows) {
    const std::string head = "<(nil) Reply.cpp:(3)> ";
    const std::size_t room = kLogLineLimit - head.size();
    const struct {
        const char* name;
        std::string message;
        std::string kept;
    } cases[] = {
        {"plain text", std::string(room + 100, 'y'), std::string(room, 'y')},
        {"a character across the limit", std::string(room - 1, 'y') + "\xC3\xA9" + "tail", std::string(room - 1, 'y')},
        {"a password across the limit", std::string(room - 12, 'y') + " http://bob:secret@host/x",
         std::string(room - 12, 'y') + " http://"},
        {"an address's path across the limit", std::string(room - 20, 'y') + " http://host/some/path/further",
         std::string(room - 20, 'y') + " http://host/some/pa"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture capture;
        logLine(nullptr, "Reply.cpp", 3, c.message);
        const std::string leftOut = std::to_string(c.message.size() - c.kept.size());
        EXPECT_EQ(capture.text(), head + c.kept + " ... (" + leftOut + " more bytes left out)\n");
        EXPECT_EQ(capture.text().find("sec"), std::string::npos);
    }
    // A line at the limit is whole.
    LogCapture capture;
    logLine(nullptr, "Reply.cpp", 3, std::string(room, 'y'));
    EXPECT_EQ(capture.text(), head + std::string(room, 'y') + "\n");
}
