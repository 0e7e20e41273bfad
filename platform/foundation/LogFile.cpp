/*
 * Appends timed lines to a log file and moves the file aside when the next line would take it past
 * its limit. open prepares a State and then installs a log sink that shares it; that sink and
 * write both end in State::put, which needs the State's mutex held. close removes the sink first,
 * then writes the end mark and closes the file.
 */
#include "platform/foundation/LogFile.h"

#include "platform/foundation/Log.h"

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <unistd.h>

namespace quillan::foundation {

struct LogFile::State {
    std::mutex mutex;
    std::string path;
    std::uintmax_t limit = kDefaultLimit;
    std::FILE* file = nullptr;
    std::uintmax_t size = 0;

    bool openFile(const char* mode = "a") {
        file = std::fopen(path.c_str(), mode);
        if (!file) return false;
        // Appending goes on from the bytes already there; a size that cannot be read counts as 0.
        std::error_code error;
        const auto existing = std::filesystem::file_size(path, error);
        size = error ? 0 : existing;
        return true;
    }

    // The file goes aside as "<path>.1" and a new one begins.
    void moveAside() {
        // file stays null if the reopening below fails, and put then drops its lines.
        if (file) std::fclose(file);
        file = nullptr;
        std::error_code error;
        std::filesystem::rename(path, previousPath(path), error);
        // A file that cannot be moved aside is begun again: the log stays bounded either way.
        openFile(error ? "w" : "a");
        const std::string previous = std::filesystem::path(previousPath(path)).filename().string();
        if (error) put("---- the log before this line was dropped: it could not be moved to " + previous);
        else put("---- the log before this line is in " + previous);
    }

    // One line with its time (one line of the file, whatever it carries); the caller holds the
    // mutex.
    void put(const std::string& given) {
        if (!file) return;
        const std::string line = oneLogLine(given);
        std::string text = timestamp(std::chrono::system_clock::now()) + " ";
        if (line.size() > kLineLimit) {
            text.append(line, 0, kLineLimit);
            text += " ... (" + std::to_string(line.size() - kLineLimit) + " more bytes left out)";
        } else {
            text += line;
        }
        text += '\n';
        // The size > 0 test lets a new file take a line of any length. It also ends the recursion:
        // moveAside calls put for its own mark when size is 0. With a limit of 100 and 90 bytes
        // written, a 20-byte line moves the file aside first.
        if (size > 0 && size + text.size() > limit) {
            moveAside();
            if (!file) return;
        }
        if (std::fwrite(text.data(), 1, text.size(), file) == text.size()) size += text.size();
        // Flushed for each line, so lines already written are not lost in the stdio buffer if the
        // process dies.
        std::fflush(file);
    }
};

LogFile::~LogFile() { close(); }

std::string LogFile::previousPath(const std::string& path) { return path + ".1"; }

std::string LogFile::timestamp(std::chrono::system_clock::time_point time) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count() % 1000;
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[40];
    const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    // strftime has written 19 characters, and the milliseconds go over its terminating NUL.
    std::snprintf(text + length, sizeof text - length, ".%03d", static_cast<int>(millis < 0 ? millis + 1000 : millis));
    return text;
}

bool LogFile::open(const std::string& path, std::uintmax_t limit) {
    close();
    auto state = std::make_shared<State>();
    state->path = path;
    // A limit of 0 means the default.
    state->limit = limit > 0 ? limit : kDefaultLimit;
    std::error_code error;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), error);
    if (!state->openFile()) return false;
    {
        std::lock_guard lock(state->mutex);
        // Done before the start mark, so that the mark opens the run in the new file.
        if (state->size >= state->limit) state->moveAside();
        state->put("---- run started (process " + std::to_string(::getpid()) + ") ----");
    }
    state_ = state;
    setLogSink([state](const std::string& line) {
        std::lock_guard lock(state->mutex);
        state->put(line);
    });
    return true;
}

void LogFile::write(const std::string& line) {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->put(line);
}

bool LogFile::isOpen() const { return state_ && state_->file; }

void LogFile::close() {
    if (!state_) return;
    // Moving state_ out leaves it null, so a second close, such as the destructor's, does nothing.
    const std::shared_ptr<State> state = std::move(state_);
    // Lines from now on go to standard error.
    setLogSink(nullptr);
    // Taken only after setLogSink has returned: logLine holds the sink mutex while the sink waits
    // for this one, so the opposite order here could deadlock.
    std::lock_guard lock(state->mutex);
    state->put("---- run ended (process " + std::to_string(::getpid()) + ") ----");
    // Writing the end mark may itself have moved the file aside and failed to reopen it.
    if (state->file) std::fclose(state->file);
    state->file = nullptr;
}

} // namespace quillan::foundation
