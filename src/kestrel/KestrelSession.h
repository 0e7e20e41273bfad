#pragma once
// One analytics session of the host application: when it started, ended and was paused, what
// was logged in it (event counts, an event log, errors, page views, ad impressions), where the
// device was and what the user told about themselves. Exactly one session is current at a time.
// The class also owns the files that keep the current session across a crash and the sessions
// not yet delivered (all in Library, named after a hash of the API key), and the routine that
// sends reports.
//
// Threads: the main thread drives sessions; report sends run on the worker pool. A session's
// state is guarded by its own lock (a send encodes the current session under it), and the saved
// list is read, changed and written under one process-wide lock.

#include "platform/foundation/Date.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/KeyedArchiver.h"
#include "platform/foundation/Value.h"
#include "src/kestrel/KestrelAdImpression.h"
#include "src/kestrel/KestrelEvent.h"
#include "src/kestrel/KestrelReportPoster.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quillan::location {
class Location;
}

namespace quillan::kestrel {

// One kept error: [time, error id, message, exception or error text].
struct KestrelError {
    foundation::Date time;
    std::string errorID;
    std::string message;
    std::string text;
    bool operator==(const KestrelError&) const = default;
};

class KestrelSession;
// One session of a report: a saved block, sent byte for byte, or a live session, encoded now.
using KestrelReportItem = std::variant<foundation::Data, std::shared_ptr<const KestrelSession>>;

class KestrelSession : public foundation::Coding, public std::enable_shared_from_this<KestrelSession> {
public:
    static constexpr const char* kClassName = "KestrelSession";
    static constexpr int kSerializationVersion = 1;
    // Limits.
    static constexpr std::size_t kMaxParameters = 10;
    static constexpr std::size_t kMaxEventNames = 100;
    static constexpr std::size_t kMaxEvents = 1000;
    static constexpr std::size_t kMaxErrors = 10;
    static constexpr std::size_t kMaxImpressions = 1000;
    static constexpr int kDefaultMaxSessions = 50;
    // The most bytes a session file (the current session, the saved list) holds: the writers
    // write no more (the saved list lets its oldest blocks go to stay within it), so a longer
    // file is none of ours and is refused unread. A session of the most events, errors and
    // impressions with names and values of a few dozen characters archives to a few hundred
    // KiB, and its block, as a report carries it, to less; reading an archive costs up to
    // 30 ms a MiB.
    static constexpr std::size_t kMaximumFileLength = 2 * 1024 * 1024;
    // The longest a report may take in all, however steadily the server answers: one sent as
    // the app pauses or quits (which waits for it), and any other.
    static constexpr double kQuittingReportDeadline = 3;
    static constexpr double kReportDeadline = 30;
    // A page view this soon after the last counted one is not counted.
    static constexpr double kPageViewInterval = 0.3;

    // ---- The current session ----
    // Recovers a session a crash left in the current-session file into the saved list, then
    // makes a new session current and writes it to that file.
    static std::shared_ptr<KestrelSession> createActiveKestrelSession(const std::string& apiKey);
    static std::shared_ptr<KestrelSession> currentSession();

    // ---- Saved sessions (finished report blocks) ----
    // The saved list; empty when the file is absent. A file that cannot be read is moved aside
    // to "<name>.corrupt" (nothing is lost) and the list reads as empty.
    static std::vector<foundation::Data> savedSessions();
    // Writes the list (atomically: a failed write keeps the old file).
    static bool setSavedSessions(const std::vector<foundation::Data>& sessions);
    // Appends the session's block, trims to the maximum and writes, in one step.
    static void addToSavedSessions(const KestrelSession& session);
    // The newest maxSessions() blocks, fewer when their file would be past kMaximumFileLength.
    static std::vector<foundation::Data> removeOldSessionsIfNecessary(std::vector<foundation::Data> sessions);
    static void setMaxSessions(int maximum);
    static int maxSessions();
    // How many sessions wait for the next run's report, in one short sentence that says when this
    // run's report was not delivered ("3 sessions wait for the next run's report, as this run's was
    // not delivered (the log says why)"); where it went and why are logged as it fails. A session
    // is kept when the report that would carry it was not delivered, so with a server that cannot
    // be reached the count grows by one a run, up to maxSessions().
    static std::string waitingSessionsLine();

    // ---- Files in Library; each path is the dot-less name when such a file exists ----
    static std::string sessionsFilePath();
    static std::string currentSessionFilePath();
    static std::string sessionSentFilePath();
    static std::string initialTimestampFilePath();
    static std::string oldSessionsFilePath();
    static std::string oldCurrentSessionFilePath();
    static std::string oldSessionSentFilePath();
    static std::string oldInitialTimestampFilePath();
    static bool sentSession();
    static void setSentSession();
    // The first-use date, written on first use and kept from then on.
    static foundation::Date initialTimestamp();

    // ---- Reports ----
    static constexpr int kProtocolVersion = 15;
    static constexpr int kPlatform = 2;
    // The whole report body: the header (agent, device identity, the image cache's contents,
    // the current session's key, version and start), then the sessions. An item whose block
    // cannot be built is left out (its exception goes to the handler) and the count agrees.
    static foundation::Data dataForSessions(const std::vector<KestrelReportItem>& sessions, bool requestAds);
    static foundation::Data dataForSessions(const std::vector<KestrelReportItem>& sessions) {
        return dataForSessions(sessions, true);
    }

    // ---- Sending ----
    // Posts the saved blocks (and, when asked, the current session's) through the poster. With
    // the time-out flag the answer is not looked at; otherwise a delivered report removes the
    // blocks it carried from the saved list (blocks saved meanwhile stay) and leaves the sent
    // marker.
    // Told whether a report that asked for ads was delivered, with the answer's body then.
    using AdReplyHandler = std::function<void(bool delivered, const foundation::Data* body)>;
    // The ad reply goes to `adReply` when one is given, else to the process-wide handler.
    static void sendSessionsToServerWithTimeout(bool timeout, bool useWebView, bool requestAds, bool sendCurrentSession,
                                                const AdReplyHandler& adReply = nullptr);
    static void sendSessionsToServerForAppRing(const AdReplyHandler& adReply = nullptr);
    // Ends the application's background task when done.
    static void sendSessionsToServerForSessionPause();
    // Answers whether the report was delivered; `carriedSaved` (when given) receives the saved
    // blocks it carried.
    static bool sendSessionsToServerForEndOfSession(std::vector<foundation::Data>* carriedSaved = nullptr);
    static void sendSessionsToServerForAdditionalInfo();
    // nullptr puts back the SDK's own poster.
    static void setReportPoster(KestrelReportPoster poster);
    static void setAdReplyHandler(AdReplyHandler handler);
    // Runs a send on the worker pool, counted until it returns (exceptions go to the handler).
    static void performDetachedSend(std::function<void()> send);
    static std::size_t sendsInFlight();
    // Termination: cancels every running send, then waits for the detached ones to return
    // (turning the main loop meanwhile when called on the main thread). True when none is left.
    static void cancelSends();
    static bool awaitSends(double timeout);

    // ---- Device and identity ----
    static std::string getAgentVersion();
    static double reduceLocationPrecision(double value);
    static std::string phoneID();
    static foundation::Data kestrelID();
    static foundation::Data hashData(const foundation::Data& data);
    static std::string hashDataToHexString(const foundation::Data& data, std::size_t length);
    static std::string devicePlatform();
    // Megabytes of physical memory; the CPU's clock in hertz.
    static std::int64_t deviceMemory();
    static std::int64_t deviceCPUFrequency();

    // ---- Archives ----
    static void registerArchiveClasses();
    // A session from the bytes of a current-session file; nullptr (and the error) when they are
    // not a readable session archive of version 1 or below, or are more than kMaximumFileLength.
    static std::shared_ptr<KestrelSession> sessionWithArchiveData(const foundation::Data& data,
                                                                  foundation::Error* error = nullptr);
    // The blocks of a saved-sessions file; nullopt (and the error) when unreadable or more than
    // kMaximumFileLength.
    static std::optional<std::vector<foundation::Data>> savedSessionsWithArchiveData(const foundation::Data& data,
                                                                                    foundation::Error* error = nullptr);
    static std::shared_ptr<KestrelSession> initWithCoder(foundation::KeyedUnarchiver& decoder);
    std::string classNameForCoder() const override { return kClassName; }
    void encodeWithCoder(foundation::KeyedArchiver& coder) const override;

    // ---- One session ----
    KestrelSession(std::string apiKey, std::string appVersion);

    void pauseSession();
    void resumeSession();
    void endSession() { endSessionAndSend(true, true); }
    // With `removeCurrentSession` the session is saved for the next report, unless the end
    // report (sent with `send`) delivered it: then it and the saved blocks the report carried are
    // done with.
    void endSessionAndSend(bool send, bool removeCurrentSession);
    // Adds the session to the saved list, deletes the current-session file and makes no session
    // current (when this one was).
    void saveSession();
    bool saveToDisk();

    void recordEvent(const std::string& name, const std::optional<foundation::Dictionary>& parameters,
                     bool timed = false);
    void endTimedEvent(const std::string& name, const std::optional<foundation::Dictionary>& parameters);
    void endTimedEvents();
    void recordError(const std::string& errorID, const std::string& message, const foundation::Exception* exception);
    void recordError(const std::string& errorID, const std::string& message, const foundation::Error* error);
    void recordError(const std::string& errorID, const std::string& message, const std::string& exceptionString);
    void recordAdImpression(const std::shared_ptr<KestrelAdImpression>& impression);
    void maybeIncrementPageView();
    void setLocation(const location::Location& location);
    void setUserID(std::optional<std::string> userID);
    void setGender(const std::string& gender);
    void setAge(int age);
    void setEventLoggingEnabled(bool enabled);
    void setSessionReportsOnCloseEnabled(bool enabled);
    void setSessionReportsOnPauseEnabled(bool enabled);

    std::int64_t timeIntervalSinceSessionStart(foundation::Date date) const;
    // Milliseconds from start to end; −1 without an end.
    std::int64_t sessionLength() const;
    // The session's report block; nothing when a kept record is malformed (from an archive).
    std::optional<foundation::Data> data() const;

    foundation::Date startTime() const;
    std::optional<foundation::Date> endTime() const;
    std::optional<foundation::Date> pauseTime() const;
    std::int64_t totalPauseIntervalMillis() const;
    bool internetAvailable() const;
    void setInternetAvailable(bool available);
    int pageViewCount() const;
    std::string appVersion() const;
    std::string apiKey() const;
    bool crashed() const;
    void setCrashed(bool crashed);
    std::string userID() const; // "" when unset
    int gender() const;
    std::optional<foundation::Date> age() const;
    double latitude() const;
    double longitude() const;
    float accuracy() const;
    std::string locale() const;
    std::string timeZone() const;
    foundation::Dictionary eventCounts() const;
    std::vector<std::shared_ptr<const KestrelEvent>> eventLog() const;
    bool eventLogComplete() const;
    std::vector<KestrelError> errors() const;
    int totalErrorCount() const;
    std::vector<std::shared_ptr<KestrelAdImpression>> adLog() const;
    bool eventLoggingEnabled() const;
    bool sessionReportsOnCloseEnabled() const;
    bool sessionReportsOnPauseEnabled() const;

    // Tests: no current session, the process-wide state back to its start (the poster too).
    static void resetForTesting();

private:
    static bool sendReport(bool timeout, bool useWebView, bool requestAds, bool sendCurrentSession,
                           std::vector<foundation::Data>* carriedSaved, const AdReplyHandler& adReply = nullptr);
    KestrelSession() = default;
    void takeLocation(const location::Location& location);

    // Records of the wrong kind found in an archive; the block writer refuses such a session.
    enum Malformed : unsigned { kMalformedEventCounts = 1, kMalformedEventLog = 2, kMalformedErrors = 4,
                                kMalformedAdLog = 8 };

    mutable std::recursive_mutex mutex_;
    std::int32_t serializationVersion_ = kSerializationVersion;
    foundation::Date startTime_;
    std::optional<foundation::Date> endTime_;
    std::optional<foundation::Date> pauseTime_;
    std::int64_t totalPauseIntervalMillis_ = 0;
    double latitude_ = 0;
    double longitude_ = 0;
    float accuracy_ = 0;
    bool crashed_ = false;
    std::string apiKey_;
    std::string appVersion_;
    std::optional<std::string> userID_;
    foundation::Dictionary eventCounts_;
    std::vector<std::shared_ptr<KestrelEvent>> eventLog_;
    bool eventLogComplete_ = true;
    std::vector<KestrelError> errors_;
    std::int32_t totalErrorCount_ = 0;
    std::vector<std::shared_ptr<KestrelAdImpression>> adLog_;
    bool eventLoggingEnabled_ = true;
    bool sessionReportsOnCloseEnabled_ = true;
    bool sessionReportsOnPauseEnabled_ = false;
    std::int32_t pageViewCount_ = 0;
    std::string locale_;
    std::string timeZone_;
    bool internetAvailable_ = true;
    std::int32_t gender_ = -1;
    std::optional<foundation::Date> age_;
    unsigned malformed_ = 0;
};

} // namespace quillan::kestrel
