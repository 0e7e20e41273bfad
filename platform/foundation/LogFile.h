#pragma once
// The program's log file. While open, every log line (Log.h) is written to it after the local
// time it was written ("2025-06-01 14:03:07.123 <0x... File.cpp:(12)> message"); a run begins
// with a line marking its start and ends with one marking its end, so the runs that share a file
// are told apart (a run that died shows no end mark, and the next start mark follows it).
//
// The file is kept to a size: when a line would take it past the limit (8 MiB unless given), it
// is renamed "<name>.1", replacing the one before, and a new file is begun with a line saying
// so; the two together hold about twice the limit at most, whatever a run writes. A line longer
// than kLineLimit is cut, saying how much was left out.

#include "platform/foundation/Log.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace quillan::foundation {

class LogFile {
public:
    static constexpr std::uintmax_t kDefaultLimit = 8u * 1024 * 1024;
    static constexpr std::size_t kLineLimit = kLogLineLimit;

    LogFile() = default;
    // Closes the file (with the end mark) when it is still open.
    ~LogFile();
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    // Opens the file for appending (creating its folder), moves it aside first when it is
    // already past the limit, writes the start mark and makes it where log lines go. False when
    // the file cannot be written (log lines then go where they went before).
    bool open(const std::string& path, std::uintmax_t limit = kDefaultLimit);
    // Writes one line as a log line is written (lines logged before the file was opened).
    void write(const std::string& line);
    // Writes the end mark, sends log lines back to standard error and closes the file.
    void close();
    bool isOpen() const;

    // The file the lines went to before it was last moved aside: "<path>.1".
    static std::string previousPath(const std::string& path);
    // "YYYY-MM-DD HH:MM:SS.mmm" in local time.
    static std::string timestamp(std::chrono::system_clock::time_point time);

private:
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace quillan::foundation
