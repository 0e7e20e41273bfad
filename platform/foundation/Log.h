#pragma once
// The one diagnostic line of the program: "<%p %@:(%d)> %@" (object, source file name, line,
// message) on standard error. Tests may capture the lines instead.

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

namespace quillan::foundation {

// printf-style formatting into a std::string.
std::string stringWithFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The longest log line let through: past it, the line is cut (never inside an address's user
// information, nor a character) and says how many bytes were left out (" ... (N more bytes left
// out)") before anything masks, escapes or writes it, so a reply quoted in a line costs no more.
inline constexpr std::size_t kLogLineLimit = 64 * 1024;

void logLine(const void* object, const char* file, int line, std::string_view message);
// The message given in pieces, joined: a line whose parts are text already needs no formatting.
void logLine(const void* object, const char* file, int line, std::initializer_list<std::string_view> message);

// A log line as one line, whatever text from outside it carries: its line breaks and carriage
// returns shown escaped ("\n", "\r"), those at its end dropped, addresses' passwords masked. Every
// writer of log lines (the log file, the terminal) writes them so: no line forges another.
std::string oneLogLine(std::string_view line);

using LogSink = std::function<void(const std::string& line)>;
// Replaces where log lines go (nullptr restores standard error); returns the previous sink.
LogSink setLogSink(LogSink sink);

// Collects every log line while alive (tests).
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    std::string text() const;
    bool contains(const std::string& needle) const;

private:
    struct State;
    std::shared_ptr<State> state_;
    LogSink previous_;
};

} // namespace quillan::foundation

#define QLOG(object, ...) \
    ::quillan::foundation::logLine((object), __FILE__, __LINE__, ::quillan::foundation::stringWithFormat(__VA_ARGS__))
