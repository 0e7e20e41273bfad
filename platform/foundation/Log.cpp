/*
 * Builds each diagnostic line and hands it to one process-wide sink, or to standard error when no
 * sink is set. Both logLine overloads end in the one taking pieces, which assembles prefix,
 * message and cut note in a per-thread buffer before it takes the sink mutex. setLogSink swaps the
 * sink under that same mutex and the sink runs while it is held, so a sink must neither log nor
 * replace the sink. LogCapture installs a collecting sink and puts the previous one back when
 * destroyed, so nested captures must end in reverse order.
 */
#include "platform/foundation/Log.h"

#include "platform/foundation/AddressPasswords.h"
#include "platform/foundation/Text.h"

#include <algorithm>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>

namespace quillan::foundation {

std::string stringWithFormat(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    // The first vsnprintf uses up the copy, which leaves args unread for a second pass.
    va_copy(copy, args);
    // Most lines fit the stack buffer: formatted once; longer ones are formatted again at size.
    char buffer[512];
    int size = std::vsnprintf(buffer, sizeof buffer, format, copy);
    va_end(copy);
    std::string out;
    // vsnprintf counts without the terminating NUL, so 511 bytes is the longest text the buffer
    // holds. A negative size, a formatting error, leaves the result empty.
    if (size > 0 && static_cast<std::size_t>(size) < sizeof buffer) {
        out.assign(buffer, static_cast<std::size_t>(size));
    } else if (size > 0) {
        // One byte more for the NUL that vsnprintf writes; the last resize drops it.
        out.resize(static_cast<std::size_t>(size) + 1);
        std::vsnprintf(out.data(), out.size(), format, args);
        out.resize(static_cast<std::size_t>(size));
    }
    va_end(args);
    return out;
}

std::string oneLogLine(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    // Declared out here because line may point into it until the end of the function.
    std::string masked;
    if (line.find("://") != std::string_view::npos) {
        masked = maskingAddressPasswords(line);
        line = masked;
    }
    if (line.find_first_of("\r\n") == std::string_view::npos) return std::string(line);
    std::string out;
    out.reserve(line.size() + 16);
    for (char c : line) {
        if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else out += c;
    }
    return out;
}

namespace {
// Where a line of `room` bytes at most may end in `text`: before the character that would pass
// it, and before an address's authority that it would cut.
std::size_t cutWithin(std::string_view text, std::size_t room) {
    std::size_t end = std::min(room, text.size());
    // Returning here keeps text[end] below within the view. The loop then steps back over UTF-8
    // continuation bytes (10xxxxxx): a two-byte character with room for one byte gives 0.
    if (end == text.size()) return end;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return cutBeforeAnAddressAuthority(text, end);
}

std::mutex& sinkMutex() {
    static std::mutex m;
    return m;
}
LogSink& sink() {
    static LogSink s;
    return s;
}
} // namespace

LogSink setLogSink(LogSink newSink) {
    std::lock_guard lock(sinkMutex());
    LogSink previous = std::move(sink());
    sink() = std::move(newSink);
    return previous;
}

void logLine(const void* object, const char* file, int line, std::string_view message) {
    logLine(object, file, line, {message});
}

void logLine(const void* object, const char* file, int line, std::initializer_list<std::string_view> message) {
    const char* base = std::strrchr(file, '/');
    base = base ? base + 1 : file;
    // "<%p ": "0x" and lowercase hex, or "(nil)", written by hand as this runs for every line.
    char prefix[32];
    std::size_t at = 0;
    if (!object) {
        std::memcpy(prefix, "<(nil) ", 7);
        at = 7;
    } else {
        char hex[2 * sizeof(std::uintptr_t)];
        int n = 0;
        // Hex digits come out lowest first, so they are collected here and copied to the prefix in
        // reverse.
        for (auto v = reinterpret_cast<std::uintptr_t>(object); v != 0; v >>= 4) hex[n++] = "0123456789abcdef"[v & 0xF];
        prefix[at++] = '<';
        prefix[at++] = '0';
        prefix[at++] = 'x';
        while (n > 0) prefix[at++] = hex[--n];
        prefix[at++] = ' ';
    }
    char number[16];
    const std::size_t digits = static_cast<std::size_t>(std::to_chars(number, number + sizeof number, line).ptr - number);
    const std::string_view baseName(base);
    // 2 is for ":(" and 3 for ")> ".
    std::size_t size = at + baseName.size() + 2 + digits + 3;
    for (std::string_view piece : message) size += piece.size();
    // Each thread writes its lines into one buffer it keeps (a long line's room is given back).
    thread_local std::string text;
    constexpr std::size_t kKeptRoom = 1024;
    // Swapping with an empty string frees the memory, which clear() would keep.
    if (text.capacity() > kKeptRoom && size <= kKeptRoom) std::string().swap(text);
    text.clear();
    text.reserve(std::min(size, kLogLineLimit + 64));
    text.append(prefix, at).append(baseName).append(":(").append(number, digits).append(")> ");
    std::size_t leftOut = 0;
    for (std::string_view piece : message) {
        // Once a piece has been cut, the later ones are only counted, so text does not resume
        // after a gap.
        if (leftOut == 0 && text.size() + piece.size() <= kLogLineLimit) {
            text.append(piece);
            continue;
        }
        // With 65530 bytes written and a plain 10-byte piece, 6 bytes are kept and 4 counted as
        // left out. The inner min keeps the subtraction from wrapping when the prefix alone is
        // past the limit.
        const std::size_t kept = leftOut == 0 ? cutWithin(piece, kLogLineLimit - std::min(text.size(), kLogLineLimit)) : 0;
        text.append(piece.substr(0, kept));
        leftOut += piece.size() - kept;
    }
    if (leftOut > 0) text.append(" ... (").append(std::to_string(leftOut)).append(" more bytes left out)");
    std::lock_guard lock(sinkMutex());
    if (sink()) sink()(text);
    // On the terminal, as every line the program prints there: its other controls shown escaped too.
    else std::fprintf(stderr, "%s\n", oneLineText(oneLogLine(text)).c_str());
}

struct LogCapture::State {
    mutable std::mutex mutex;
    std::string text;
};

// The sink holds its own reference to the state and does not use the LogCapture object itself.
LogCapture::LogCapture() : state_(std::make_shared<State>()) {
    auto state = state_;
    previous_ = setLogSink([state](const std::string& line) {
        std::lock_guard lock(state->mutex);
        state->text += line;
        state->text += '\n';
    });
}

LogCapture::~LogCapture() { setLogSink(std::move(previous_)); }

std::string LogCapture::text() const {
    std::lock_guard lock(state_->mutex);
    return state_->text;
}

bool LogCapture::contains(const std::string& needle) const { return text().find(needle) != std::string::npos; }

} // namespace quillan::foundation
