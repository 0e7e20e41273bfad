/*
 * Records what happens during one run of the app and delivers it to a server in binary reports.
 * The current session is archived to its own file as it changes; when it ends undelivered, or its
 * file is found at the next start, it is encoded as a block and joins the saved list. A report is
 * a header followed by the saved blocks and, for some sends, the current session's; delivery
 * removes the carried blocks from the list. Process state, saved list, first timestamp, running
 * sends and each session have separate locks.
 */
#include "src/kestrel/KestrelSession.h"

#include "platform/foundation/Bundle.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Locale.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/OperationQueue.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Text.h"
#include "platform/location/LocationManager.h"
#include "platform/security/Digest.h"
#include "platform/ui/Application.h"
#include "src/kestrel/KestrelAPI.h"
#include "src/kestrel/KestrelFileCache.h"
#include "src/kestrel/KestrelLocation.h"
#include "src/kestrel/KestrelProtocolData.h"
#include "src/kestrel/KestrelUtil.h"

#include <unicode/calendar.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <limits>

namespace quillan::kestrel {

using foundation::Array;
using foundation::Data;
using foundation::Date;
using foundation::Dictionary;
using foundation::FileManager;
using foundation::Value;
using P = KestrelProtocolData;

namespace {

// What the process keeps beside the sessions themselves.
struct ProcessState {
    // Guards the fields below. It is a plain mutex and the innermost one: code that holds a
    // session's lock or the saved-list lock comes here through fileKey() or maxSessions(). While
    // it is held, currentSession(), fileKey() and maxSessions() must not be called, since they
    // lock it again.
    std::mutex mutex;
    // Null until a session is created, and again once that session has been saved away or
    // delivered at its end.
    std::shared_ptr<KestrelSession> current;
    std::string fileKey; // the API key the file names are made from
    // Kept for the process and not for a session, so the minimum gap between counted page views
    // also holds across a change of session.
    std::optional<Date> lastPageView;
    int maxSessions = KestrelSession::kDefaultMaxSessions;
    KestrelReportPoster poster;
    KestrelSession::AdReplyHandler adReplyHandler;
    // The last report of this run that was not delivered (none once one is): where and why.
    std::string undeliveredURL, undeliveredReason;
};

ProcessState& process() {
    static ProcessState* state = new ProcessState(); // report threads may outlive static teardown
    return *state;
}

// The saved-sessions file is read, changed and written under this lock by every thread.
std::mutex& savedSessionsMutex() {
    static std::mutex* m = new std::mutex();
    return *m;
}

std::mutex& initialTimestampMutex() {
    static std::mutex* m = new std::mutex();
    return *m;
}

// Sends still running: the detached ones are counted, every one can be cancelled.
struct Sends {
    std::mutex mutex;
    // Signalled when the detached count falls to zero; awaitSends() waits on it off the main
    // thread.
    std::condition_variable idle;
    std::size_t detached = 0;
    std::vector<std::shared_ptr<KestrelSendCancellation>> running;
};

Sends& sends() {
    static Sends* s = new Sends();
    return *s;
}

// Registers a send's cancellation while it is posting.
class RunningSend {
public:
    // The cancellation is shared with the list, so cancelSends() can copy it out and still use it
    // after this send is over. Being registered from construction to destruction makes it
    // reachable for just as long as the poster runs.
    RunningSend() : cancellation_(std::make_shared<KestrelSendCancellation>()) {
        std::lock_guard lock(sends().mutex);
        sends().running.push_back(cancellation_);
    }
    ~RunningSend() {
        std::lock_guard lock(sends().mutex);
        auto& running = sends().running;
        running.erase(std::remove(running.begin(), running.end(), cancellation_), running.end());
    }
    RunningSend(const RunningSend&) = delete;
    RunningSend& operator=(const RunningSend&) = delete;
    KestrelSendCancellation& cancellation() { return *cancellation_; }

private:
    std::shared_ptr<KestrelSendCancellation> cancellation_;
};

std::string fileKey() {
    std::lock_guard lock(process().mutex);
    return process().fileKey;
}

std::string libraryFile(const std::string& name) {
    return foundation::stringByAppendingPathComponent(foundation::libraryDirectory(), name);
}

// The hash of the API key is part of each file name, so changing the key changes which files are
// read and written. The key therefore has to be set before a path is asked for.
std::string oldName(const char* format) { return foundation::stringWithFormat(format, foundation::stableStringHash(fileKey())); }

// The dot-less name when a file of that name exists (older installs), else the dotted one.
std::string pathFor(const char* format) {
    // Tested afresh on each call: as long as the dot-less file exists, reads and writes both go to
    // it, and once it has been removed the next call answers the dotted name.
    std::string old = libraryFile(oldName(format));
    if (FileManager::defaultManager().fileExistsAtPath(old)) return old;
    return libraryFile("." + oldName(format));
}

constexpr const char* kStoredFormat = "kestrelStored%d.archive";
constexpr const char* kCurrentFormat = "kestrelCurrent%d.archive";
constexpr const char* kSentFormat = "kestrelSent%d.archive";
constexpr const char* kInitialFormat = "initialTimestamp%d.archive";

// ---- The saved list, with savedSessionsMutex held ----

std::vector<Data> readSavedSessionsLocked() {
    auto& files = FileManager::defaultManager();
    std::string path = KestrelSession::sessionsFilePath();
    // A missing file is an ordinary empty list. Only a file that exists and cannot be read or
    // decoded goes on to the renaming below.
    if (!files.fileExistsAtPath(path)) return {};
    foundation::Error error;
    std::optional<std::vector<Data>> list;
    if (auto bytes = files.contentsAtPath(path, KestrelSession::kMaximumFileLength, &error))
        list = KestrelSession::savedSessionsWithArchiveData(*bytes, &error);
    if (list) return *list;
    // Keep the unreadable file for whoever can read it, and go on with an empty list, so new
    // sessions are still saved.
    std::error_code ec;
    // The rename replaces an earlier .corrupt file, so the last unreadable list is the one kept.
    // If renaming fails the file is deleted, or the next read would stumble over it again.
    std::filesystem::rename(path, path + ".corrupt", ec);
    if (ec) files.removeItemAtPath(path);
    KESTREL_DEBUG("Kestrel: Saved sessions unreadable (%s), moved to %s.corrupt", error.localizedDescription().c_str(),
                  foundation::lastPathComponent(path).c_str());
    return {};
}

// Writes a session file, unless its archive is longer than a session file may be: the file's
// reader would refuse it, so the file there stays as it is.
bool writeSessionFile(const std::optional<Data>& archive, const std::string& path, foundation::Error* error) {
    // Without an archive there is nothing to write; the callers hand the same error object to the
    // archiver first, so its message is the one they log.
    if (!archive) return false;
    // The error is written without a null check here, so a caller has to pass one. An archive of
    // exactly the maximum length is still accepted, as it is by the reader.
    if (archive->size() > KestrelSession::kMaximumFileLength) {
        *error = foundation::Error::withDescription(
            foundation::kCocoaErrorDomain, foundation::kFileWriteUnknownError,
            "its archive is " + std::to_string(archive->size()) + " bytes, more than the " +
                std::to_string(KestrelSession::kMaximumFileLength) + " a session file may be");
        return false;
    }
    return FileManager::defaultManager().writeAtomically(path, *archive, error);
}

bool writeSavedSessionsLocked(const std::vector<Data>& sessions) {
    Array list;
    list.reserve(sessions.size());
    // Blocks are stored as plain data values in one array, the shape
    // savedSessionsWithArchiveData() insists on.
    for (const auto& block : sessions) list.emplace_back(block);
    foundation::Error error;
    if (writeSessionFile(foundation::KeyedArchiver::archivedDataWithRootObject(Value(std::move(list)), &error),
                         KestrelSession::sessionsFilePath(), &error))
        return true;
    KESTREL_DEBUG("Kestrel: Saved sessions not written: %s", error.localizedDescription().c_str());
    return false;
}

// A delivered report removes the blocks it carried, and only those: a session saved while it was
// on its way stays for the next report.
void removeDeliveredSessions(const std::vector<Data>& delivered) {
    if (delivered.empty()) return;
    std::lock_guard lock(savedSessionsMutex());
    auto list = readSavedSessionsLocked();
    bool changed = false;
    for (const auto& block : delivered) {
        // Blocks are matched by their bytes and one entry is taken out per delivered block: with
        // A, A, B saved and A delivered, A and B remain. A block that is no longer in the list,
        // for instance because the list was trimmed meanwhile, is passed over.
        auto it = std::find(list.begin(), list.end(), block);
        if (it == list.end()) continue;
        list.erase(it);
        changed = true;
    }
    if (changed) writeSavedSessionsLocked(list);
}

KestrelReportPoster currentPoster() {
    // The poster is returned by value, so it runs after this lock is released. That matters
    // because a send may last many seconds and other threads need the process state.
    std::lock_guard lock(process().mutex);
    return process().poster ? process().poster : KestrelReportPoster(postSessionReport);
}

// January 1 of the year `age` years before this one, local time.
std::optional<Date> januaryFirstYearsAgo(int age) {
    UErrorCode status = U_ZERO_ERROR;
    std::string zoneName = foundation::systemTimeZoneName();
    icu::TimeZone* zone = icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(zoneName));
    // The calendar adopts the zone, so the zone is not deleted here. The root locale is used so
    // that the user's regional calendar does not decide how years are numbered.
    std::unique_ptr<icu::Calendar> calendar(icu::Calendar::createInstance(zone, icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !calendar) return std::nullopt;
    calendar->setTime(Date::now().unix() * 1000.0, status);
    int year = calendar->get(UCAL_YEAR, status);
    if (U_FAILURE(status)) return std::nullopt;
    // Clearing first removes the milliseconds and the other fields of the present moment; the date
    // then falls exactly on midnight. With 2024 as the current year, an age of 30 gives January 1,
    // 1994.
    calendar->clear();
    calendar->set(year - age, UCAL_JANUARY, 1, 0, 0, 0);
    UDate millis = calendar->getTime(status);
    if (U_FAILURE(status)) return std::nullopt;
    return Date::fromUnix(millis / 1000.0);
}

std::string joined(const std::string& first, const std::string& second) { return first + ": " + second; }

// Converting a double beyond the float range is undefined, so the value is clamped first: 1e300
// becomes the largest float. A NaN stays a NaN.
float clampedFloat(double value) {
    if (std::isnan(value)) return std::numeric_limits<float>::quiet_NaN();
    double limit = std::numeric_limits<float>::max();
    return static_cast<float>(std::clamp(value, -limit, limit));
}

// Null passes and leaves the output as it was, which is how a field omitted by the encoder comes
// back. A value of another type fails, and initWithCoder() then refuses the whole session.
bool optionalString(const Value& value, std::optional<std::string>* out) {
    if (value.isNull()) return true;
    if (!value.isString()) return false;
    *out = *value.string();
    return true;
}

bool optionalDate(const Value& value, std::optional<Date>* out) {
    if (value.isNull()) return true;
    if (!value.isDate()) return false;
    *out = *value.date();
    return true;
}

bool isErrorRecord(const Value& value) {
    const Array* fields = value.array();
    // The order is time, error ID, message, text, as encodeWithCoder() writes it. The size is
    // tested before the elements are indexed.
    return fields && fields->size() == 4 && (*fields)[0].isDate() && (*fields)[1].isString() &&
           (*fields)[2].isString() && (*fields)[3].isString();
}

} // namespace

// ---- Archives ----

void KestrelSession::registerArchiveClasses() {
    static std::once_flag once;
    // The classes have to be registered before a session archive is decoded, and call_once lets
    // several threads ask for it. The saved list needs none of this, as it holds only plain data
    // values.
    std::call_once(once, [] {
        using foundation::KeyedUnarchiver;
        KeyedUnarchiver::registerClass(kClassName, [](KeyedUnarchiver& d) -> std::shared_ptr<foundation::Coding> {
            return KestrelSession::initWithCoder(d);
        });
        KeyedUnarchiver::registerClass(KestrelEvent::kClassName, [](KeyedUnarchiver& d) -> std::shared_ptr<foundation::Coding> {
            return KestrelEvent::initWithCoder(d);
        });
        KeyedUnarchiver::registerClass(KestrelAdImpression::kClassName,
                                       [](KeyedUnarchiver& d) -> std::shared_ptr<foundation::Coding> {
                                           return KestrelAdImpression::initWithCoder(d);
                                       });
        KeyedUnarchiver::registerClass(KestrelAdState::kClassName, [](KeyedUnarchiver& d) -> std::shared_ptr<foundation::Coding> {
            return KestrelAdState::initWithCoder(d);
        });
    });
}

namespace {
// Whether `data` is longer than a session file may be, the error then saying so.
bool longerThanASessionFile(const Data& data, foundation::Error* error) {
    if (data.size() <= KestrelSession::kMaximumFileLength) return false;
    if (error)
        *error = foundation::Error::withDescription(
            foundation::kCocoaErrorDomain, foundation::kFileReadTooLargeError,
            "The archive is " + std::to_string(data.size()) + " bytes, more than the " +
                std::to_string(KestrelSession::kMaximumFileLength) + " a session file may be.");
    return true;
}
} // namespace

std::shared_ptr<KestrelSession> KestrelSession::sessionWithArchiveData(const Data& data, foundation::Error* error) {
    // The size is checked before decoding, so an oversized archive costs no decoding work.
    if (longerThanASessionFile(data, error)) return nullptr;
    registerArchiveClasses();
    auto object = foundation::KeyedUnarchiver::unarchiveCodingObjectWithData(data, error);
    auto session = std::dynamic_pointer_cast<KestrelSession>(object);
    // Null has two causes. When decoding fails, the unarchiver reports it; when decoding yields an
    // object of another class, the error is set here.
    if (!session && object && error)
        *error = foundation::Error::withDescription(foundation::kCocoaErrorDomain, foundation::kCoderReadCorruptError,
                                                    "The archive does not hold a session.");
    return session;
}

std::optional<std::vector<Data>> KestrelSession::savedSessionsWithArchiveData(const Data& data, foundation::Error* error) {
    if (longerThanASessionFile(data, error)) return std::nullopt;
    auto root = foundation::KeyedUnarchiver::unarchiveObjectWithData(data, error);
    if (!root) return std::nullopt;
    const Array* list = root->array();
    // One element that is not data rejects the whole list, while an empty list passes and gives an
    // empty result. The two differ for the caller: nullopt makes it set the file aside.
    bool blocks = list && std::all_of(list->begin(), list->end(), [](const Value& v) { return v.isData(); });
    if (!blocks) {
        if (error)
            *error = foundation::Error::withDescription(foundation::kCocoaErrorDomain, foundation::kCoderReadCorruptError,
                                                        "The archive does not hold a list of session blocks.");
        return std::nullopt;
    }
    std::vector<Data> out;
    out.reserve(list->size());
    for (const auto& block : *list) out.push_back(*block.data());
    return out;
}

std::shared_ptr<KestrelSession> KestrelSession::initWithCoder(foundation::KeyedUnarchiver& decoder) {
    // A missing version counts as 0 and is accepted. A higher one than this code writes is
    // refused, because its fields may mean something else.
    auto version = archivedInteger(decoder.decodeObjectForKey("serializationVersion")).value_or(0);
    if (version > kSerializationVersion) return nullptr;
    Value start = decoder.decodeObjectForKey("startTime");
    // The start time is the one field a session cannot do without, since its length and the times
    // of its events are measured from it.
    if (!start.isDate()) return nullptr;
    auto session = std::shared_ptr<KestrelSession>(new KestrelSession());
    session->serializationVersion_ = static_cast<std::int32_t>(version);
    session->startTime_ = *start.date();
    std::optional<std::string> apiKey, appVersion, locale, timeZone;
    // The chain stops at the first field of a wrong type, and the session is then refused
    // outright. Damage in the tables further down is treated differently: it is only flagged.
    bool wellTyped = optionalDate(decoder.decodeObjectForKey("endTime"), &session->endTime_) &&
                     optionalDate(decoder.decodeObjectForKey("pauseTime"), &session->pauseTime_) &&
                     optionalDate(decoder.decodeObjectForKey("age"), &session->age_) &&
                     optionalString(decoder.decodeObjectForKey("apiKey"), &apiKey) &&
                     optionalString(decoder.decodeObjectForKey("appVersion"), &appVersion) &&
                     optionalString(decoder.decodeObjectForKey("userID"), &session->userID_) &&
                     optionalString(decoder.decodeObjectForKey("locale"), &locale) &&
                     optionalString(decoder.decodeObjectForKey("timeZone"), &timeZone);
    if (!wellTyped) return nullptr;
    session->apiKey_ = apiKey.value_or("");
    session->appVersion_ = appVersion.value_or("");
    session->locale_ = locale.value_or("");
    session->timeZone_ = timeZone.value_or("");
    session->totalPauseIntervalMillis_ = archivedInteger(decoder.decodeObjectForKey("pauseIntervalMillis")).value_or(0);

    // A damaged table sets a bit in malformed_ and decoding goes on. The session object is still
    // returned, but data() answers nothing for it, so it does not reach a report.
    Value counts = decoder.decodeObjectForKey("eventCounts");
    if (const Dictionary* table = counts.dictionary()) {
        session->eventCounts_ = *table;
        for (const auto& [name, count] : *table)
            if (!count.isNumber()) session->malformed_ |= kMalformedEventCounts;
    } else if (!counts.isNull()) {
        session->malformed_ |= kMalformedEventCounts;
    }
    for (const auto& object : decoder.decodeCodingObjectsForKey("eventLog")) {
        // A null object or one of another class fails the cast and marks the log, so a log with
        // gaps is not passed off as a whole one.
        if (auto event = std::dynamic_pointer_cast<KestrelEvent>(object)) session->eventLog_.push_back(event);
        else session->malformed_ |= kMalformedEventLog;
    }
    session->eventLogComplete_ = decoder.decodeBoolForKey("eventLogComplete");
    Value errors = decoder.decodeObjectForKey("errors");
    if (const Array* list = errors.array()) {
        for (const auto& record : *list) {
            if (!isErrorRecord(record)) {
                session->malformed_ |= kMalformedErrors;
                continue;
            }
            const Array& fields = *record.array();
            session->errors_.push_back(KestrelError{*fields[0].date(), *fields[1].string(), *fields[2].string(),
                                                    *fields[3].string()});
        }
    } else if (!errors.isNull()) {
        session->malformed_ |= kMalformedErrors;
    }
    // Counts are archived as 64-bit integers; clamping keeps an oversized number from wrapping to
    // a negative one.
    session->totalErrorCount_ = P::clampToInt32(archivedInteger(decoder.decodeObjectForKey("totalErrorCount")).value_or(0));
    for (const auto& object : decoder.decodeCodingObjectsForKey("adLog")) {
        if (auto impression = std::dynamic_pointer_cast<KestrelAdImpression>(object)) session->adLog_.push_back(impression);
        else session->malformed_ |= kMalformedAdLog;
    }
    session->latitude_ = decoder.decodeDoubleForKey("latitude");
    session->longitude_ = decoder.decodeDoubleForKey("longitude");
    session->accuracy_ = clampedFloat(decoder.decodeDoubleForKey("accuracy"));
    session->crashed_ = decoder.decodeBoolForKey("crashed");
    session->pageViewCount_ = P::clampToInt32(archivedInteger(decoder.decodeObjectForKey("pageViewCount")).value_or(0));
    session->internetAvailable_ = decoder.decodeBoolForKey("internetAvailable");
    session->gender_ = P::clampToInt32(archivedInteger(decoder.decodeObjectForKey("gender")).value_or(0));
    // The switches are not archived: a session read back only waits to be reported.
    session->eventLoggingEnabled_ = false;
    session->sessionReportsOnCloseEnabled_ = false;
    session->sessionReportsOnPauseEnabled_ = false;
    return session;
}

// The keys here must match those in initWithCoder(). Optional values are left out when absent and
// decode as null. saveToDisk() calls this with the session's lock already held, so mutex_ has to
// be re-entrant.
void KestrelSession::encodeWithCoder(foundation::KeyedArchiver& coder) const {
    std::lock_guard lock(mutex_);
    // The version written is that of this code, also for a session that was read from an older
    // archive.
    coder.encodeInteger(kSerializationVersion, "serializationVersion");
    coder.encodeObject(Value(startTime_), "startTime");
    if (endTime_) coder.encodeObject(Value(*endTime_), "endTime");
    if (pauseTime_) coder.encodeObject(Value(*pauseTime_), "pauseTime");
    coder.encodeInteger(totalPauseIntervalMillis_, "pauseIntervalMillis");
    coder.encodeObject(Value(eventCounts_), "eventCounts");
    std::vector<std::shared_ptr<const foundation::Coding>> events(eventLog_.begin(), eventLog_.end());
    coder.encodeObjects(events, "eventLog");
    coder.encodeBool(eventLogComplete_, "eventLogComplete");
    Array errors;
    errors.reserve(errors_.size());
    // Order and types of these four values are what isErrorRecord() checks; change both together.
    for (const auto& e : errors_) errors.emplace_back(Array{Value(e.time), Value(e.errorID), Value(e.message), Value(e.text)});
    coder.encodeObject(Value(std::move(errors)), "errors");
    coder.encodeInteger(totalErrorCount_, "totalErrorCount");
    std::vector<std::shared_ptr<const foundation::Coding>> impressions(adLog_.begin(), adLog_.end());
    coder.encodeObjects(impressions, "adLog");
    coder.encodeDouble(latitude_, "latitude");
    coder.encodeDouble(longitude_, "longitude");
    coder.encodeDouble(accuracy_, "accuracy");
    coder.encodeBool(crashed_, "crashed");
    coder.encodeObject(Value(apiKey_), "apiKey");
    coder.encodeObject(Value(appVersion_), "appVersion");
    if (userID_) coder.encodeObject(Value(*userID_), "userID");
    coder.encodeInteger(pageViewCount_, "pageViewCount");
    coder.encodeObject(Value(locale_), "locale");
    coder.encodeObject(Value(timeZone_), "timeZone");
    coder.encodeBool(internetAvailable_, "internetAvailable");
    if (age_) coder.encodeObject(Value(*age_), "age");
    coder.encodeInteger(gender_, "gender");
}

// ---- The current session ----

KestrelSession::KestrelSession(std::string apiKey, std::string appVersion)
    : startTime_(Date::now()), apiKey_(std::move(apiKey)), appVersion_(std::move(appVersion)),
      locale_(foundation::currentLocaleIdentifier()), timeZone_(foundation::systemTimeZoneName()) {}

std::shared_ptr<KestrelSession> KestrelSession::createActiveKestrelSession(const std::string& apiKey) {
    {
        // The key goes in first, because the file paths used below are made from it.
        std::lock_guard lock(process().mutex);
        process().fileKey = apiKey;
    }
    auto& files = FileManager::defaultManager();
    std::string path = currentSessionFilePath();
    // This file is removed when a session is saved away or delivered at its end, so finding one
    // here means the run that wrote it did not get that far.
    if (files.fileExistsAtPath(path)) {
        std::shared_ptr<KestrelSession> former;
        foundation::Error error;
        if (auto bytes = files.contentsAtPath(path, kMaximumFileLength, &error)) former = sessionWithArchiveData(*bytes, &error);
        if (!former) KESTREL_DEBUG("Kestrel: Former session unreadable (%s), removed", error.localizedDescription().c_str());
        if (former) {
            // The run that wrote it never ended its session.
            former->setCrashed(true);
            // The former session moves to the saved list before the new session is written, since
            // saveToDisk() below uses the same path and overwrites its archive.
            addToSavedSessions(*former);
            KESTREL_DEBUG("Kestrel: Add crashed former session");
        } else {
            files.removeItemAtPath(path);
        }
    }
    std::string version = KestrelAPI::appVersion().value_or(foundation::infoDictionaryValue("CFBundleVersion").stringValue());
    auto session = std::make_shared<KestrelSession>(apiKey, version);
    // Saved before it becomes current, and before the lock below is taken: saveToDisk() works out
    // its path through fileKey(), which locks the process mutex itself and would deadlock.
    session->saveToDisk();
    std::lock_guard lock(process().mutex);
    process().current = session;
    return session;
}

std::shared_ptr<KestrelSession> KestrelSession::currentSession() {
    std::lock_guard lock(process().mutex);
    return process().current;
}

// ---- Saved sessions ----

std::string KestrelSession::waitingSessionsLine() {
    // The list is read from disk, before the process lock is taken, because reading it needs that
    // lock for the file name. One session gives "1 session waits", three give "3 sessions wait".
    const std::size_t waiting = savedSessions().size();
    if (waiting == 0) return "no session waits for the next run's report";
    std::string line = std::to_string(waiting) + (waiting == 1 ? " session waits" : " sessions wait") +
                       " for the next run's report";
    bool undelivered;
    {
        std::lock_guard lock(process().mutex);
        // Either text alone is enough, as a failed send may come with an empty address or an empty
        // reason.
        undelivered = !process().undeliveredURL.empty() || !process().undeliveredReason.empty();
    }
    // Where the report went and why it failed are in the log.
    return undelivered ? line + ", as this run's was not delivered (the log says why)" : line;
}

std::vector<Data> KestrelSession::savedSessions() {
    std::lock_guard lock(savedSessionsMutex());
    return readSavedSessionsLocked();
}

bool KestrelSession::setSavedSessions(const std::vector<Data>& sessions) {
    std::lock_guard lock(savedSessionsMutex());
    return writeSavedSessionsLocked(sessions);
}

void KestrelSession::addToSavedSessions(const KestrelSession& session) {
    // Encoded before the list lock is taken, so the session's own lock is not requested while the
    // list is held. A malformed session gives no block.
    auto block = session.data();
    std::lock_guard lock(savedSessionsMutex());
    auto list = readSavedSessionsLocked();
    // New blocks go to the end, which makes the list run from oldest to newest; trimming relies on
    // that order.
    if (block) list.push_back(std::move(*block));
    std::size_t before = list.size();
    list = removeOldSessionsIfNecessary(std::move(list));
    // The optional still counts as set after its content was moved out, so a new block leads to a
    // write. Without one, the file is rewritten only if trimming dropped something.
    if (block || list.size() != before) writeSavedSessionsLocked(list);
}

std::vector<Data> KestrelSession::removeOldSessionsIfNecessary(std::vector<Data> sessions) {
    // A negative maximum counts as 0 and empties the list. With a maximum of 10 and 12 blocks, the
    // first two, the oldest, are dropped.
    int maximum = std::max(0, maxSessions());
    if (sessions.size() > static_cast<std::size_t>(maximum)) {
        std::size_t excess = sessions.size() - static_cast<std::size_t>(maximum);
        KESTREL_DEBUG("Kestrel: Max sessions allowed[%d] exceeded", maximum);
        KESTREL_DEBUG("Kestrel: Removing [%d] sessions from saved sessions", static_cast<int>(excess));
        sessions.erase(sessions.begin(), sessions.begin() + static_cast<std::ptrdiff_t>(excess));
    }
    // The newest blocks whose archive fits in a session file: each block takes its bytes and a
    // few more (its marker, length, offset and place in the list), the archive a few hundred.
    constexpr std::size_t kArchiveBytes = 4096, kBlockBytes = 32;
    std::size_t kept = 0, bytes = kArchiveBytes;
    // Walks from the newest block back and stops at the first that does not fit, so what is kept
    // is an unbroken run of the newest, even if a smaller, older block would still have fitted.
    // Two blocks of 1,000 bytes bring the estimate to 4096 + 2 * 1032 = 6,160.
    for (auto it = sessions.rbegin(); it != sessions.rend() && bytes + it->size() + kBlockBytes <= kMaximumFileLength; ++it) {
        bytes += it->size() + kBlockBytes;
        ++kept;
    }
    if (kept < sessions.size()) {
        KESTREL_DEBUG("Kestrel: Removing [%d] sessions from saved sessions to keep its file within %zu bytes",
                      static_cast<int>(sessions.size() - kept), kMaximumFileLength);
        // Without this cut, writeSessionFile() would refuse the archive and the newest session
        // would not be stored.
        sessions.erase(sessions.begin(), sessions.end() - static_cast<std::ptrdiff_t>(kept));
    }
    return sessions;
}

void KestrelSession::setMaxSessions(int maximum) {
    std::lock_guard lock(process().mutex);
    // Nothing is trimmed at this moment; the new limit is applied when a session is next added to
    // the list.
    process().maxSessions = maximum;
}

int KestrelSession::maxSessions() {
    std::lock_guard lock(process().mutex);
    return process().maxSessions;
}

// ---- Files ----

std::string KestrelSession::sessionsFilePath() { return pathFor(kStoredFormat); }
std::string KestrelSession::currentSessionFilePath() { return pathFor(kCurrentFormat); }
std::string KestrelSession::sessionSentFilePath() { return pathFor(kSentFormat); }
std::string KestrelSession::initialTimestampFilePath() { return pathFor(kInitialFormat); }
std::string KestrelSession::oldSessionsFilePath() { return libraryFile(oldName(kStoredFormat)); }
std::string KestrelSession::oldCurrentSessionFilePath() { return libraryFile(oldName(kCurrentFormat)); }
std::string KestrelSession::oldSessionSentFilePath() { return libraryFile(oldName(kSentFormat)); }
std::string KestrelSession::oldInitialTimestampFilePath() { return libraryFile(oldName(kInitialFormat)); }

bool KestrelSession::sentSession() { return FileManager::defaultManager().fileExistsAtPath(sessionSentFilePath()); }

void KestrelSession::setSentSession() {
    auto& files = FileManager::defaultManager();
    std::string path = sessionSentFilePath();
    // The file's existence is the whole message, so its content stays empty and a file already
    // there is left alone.
    if (!files.fileExistsAtPath(path)) files.writeAtomically(path, Data());
}

Date KestrelSession::initialTimestamp() {
    // Held from the look-up to the write, so two reports being built at once cannot each settle on
    // a different first time.
    std::lock_guard lock(initialTimestampMutex());
    std::string path = initialTimestampFilePath();
    if (FileManager::defaultManager().fileExistsAtPath(path)) {
        // A stored date wins for good. A file that cannot be decoded, or holds something else, is
        // replaced by the time chosen below.
        auto stored = foundation::KeyedUnarchiver::unarchiveObjectWithFile(path);
        if (stored && stored->isDate()) return *stored->date();
    }
    auto current = currentSession();
    // Both calls take locks, the process lock and then the session's, so a caller of this method
    // must not be holding the process lock.
    Date first = current ? current->startTime() : Date::now();
    foundation::KeyedArchiver::archiveRootObject(Value(first), path);
    return first;
}

// ---- Reports ----

Data KestrelSession::dataForSessions(const std::vector<KestrelReportItem>& sessions, bool requestAds) {
    Data d;
    // The header has no field names or tags: a reader finds each value by its position and width.
    // The order and widths below therefore have to stay as they are, and absent values are written
    // as zeros or empty strings.
    P::appendUshort(kProtocolVersion, d);
    P::appendUshort(requestAds ? 1 : 0, d);
    auto images = KestrelImageCache::instance();
    // Without an image cache the timestamp is 0 and the count below is 0, so the layout does not
    // change.
    P::appendLong(images ? images->cacheUpdateTimestamp() : 0, d);
    std::vector<std::int64_t> stored = images ? images->storedIds() : std::vector<std::int64_t>{};
    // The count is 16 bits: never more items than it says.
    std::size_t items = std::min<std::size_t>(stored.size(), 0xFFFF);
    P::appendUshort(items, d);
    for (std::size_t i = 0; i < items; ++i) {
        // Each entry takes nine bytes, one marker byte and a 64-bit ID, so three stored images add
        // 27 bytes.
        P::appendByte(1, d);
        P::appendLong(stored[i], d);
    }
    P::appendUshort(kPlatform, d);
    P::appendUshort(42, d);
    P::appendTimestamp(Date::now(), d);
    // A current session is optional. Without one, two empty strings stand here and 0 stands for
    // its start time further down.
    auto current = currentSession();
    if (current) {
        P::appendString(current->apiKey(), d);
        P::appendString(current->appVersion(), d);
    } else {
        P::appendString(std::nullopt, d);
        P::appendString(std::nullopt, d);
    }
    if (KestrelAPI::udidEnabled()) {
        // The number tells the reader which form of identity follows: 0 for the ID as text, 1 for
        // its SHA-1 digest. The digest has 20 bytes, so its length prefix is 00 14.
        P::appendUshort(0, d);
        P::appendString(phoneID(), d);
    } else {
        P::appendUshort(1, d);
        Data id = kestrelID();
        P::appendShortData(&id, d);
    }
    P::appendTimestamp(initialTimestamp(), d);
    P::appendTimestamp(current ? std::optional<Date>(current->startTime()) : std::nullopt, d);
    P::appendUshort(1, d);
    P::appendString("device.model.1", d);
    P::appendString("iOS4Device", d);

    // The blocks are gathered apart because their count comes before them and is known only at the
    // end: of three sessions, one that cannot be encoded is skipped and the count says 2.
    Data blocks;
    std::size_t count = 0;
    for (const auto& item : sessions) {
        if (count == 0xFFFF) break;
        try {
            std::optional<Data> block;
            if (const Data* stored = std::get_if<Data>(&item)) {
                // A stored block is already in report form and is copied byte for byte; only
                // session objects have to be encoded.
                blocks.insert(blocks.end(), stored->begin(), stored->end());
                ++count;
                continue;
            }
            if (const auto& session = std::get<std::shared_ptr<const KestrelSession>>(item)) block = session->data();
            if (!block) continue;
            blocks.insert(blocks.end(), block->begin(), block->end());
            // Raised only after the block's bytes are in, so count and content stay in step if
            // encoding a session throws. The loop then goes on with the next item.
            ++count;
        } catch (...) {
            KestrelUtil::handleCurrentException();
        }
    }
    P::appendUshort(count, d);
    d.insert(d.end(), blocks.begin(), blocks.end());
    return d;
}

// ---- Sending ----

void KestrelSession::sendSessionsToServerWithTimeout(bool timeout, bool useWebView, bool requestAds,
                                                     bool sendCurrentSession, const AdReplyHandler& adReply) {
    sendReport(timeout, useWebView, requestAds, sendCurrentSession, nullptr, adReply);
}

bool KestrelSession::sendReport(bool timeout, bool useWebView, bool requestAds, bool sendCurrentSession,
                                std::vector<Data>* carriedSaved, const AdReplyHandler& adReply) {
    bool delivered = false;
    guardedCall([&] {
        KestrelReportRequest request;
        // This snapshot is kept apart from the request's blocks, because a delivered report may
        // take only saved sessions off the list; the current session was never on it.
        std::vector<Data> carried = savedSessions();
        // Handed out before the send, so that the end-of-session path knows what to remove once
        // the server has answered.
        if (carriedSaved) *carriedSaved = carried;
        request.sessionBlocks = carried;
        if (sendCurrentSession)
            if (auto current = currentSession())
                if (auto block = current->data()) request.sessionBlocks.push_back(std::move(*block));
        // The current session is encoded just now, so its block is as fresh as the session.
        request.body = dataForSessions(std::vector<KestrelReportItem>(request.sessionBlocks.begin(),
                                                                      request.sessionBlocks.end()),
                                       requestAds);
        request.serverURL = KestrelAPI::serverURL();
        request.savedResponseURL = KestrelAPI::savedResponseURL().value_or("");
        request.headerFields.set("Content-Type", Value("application/octet-stream"));
        request.timeoutInterval = timeout ? 5 : 20;
        // A report sent as the app pauses or quits is waited for: it gets a few seconds in all,
        // whatever the server does; the others may take longer, but not for ever.
        request.deadline = timeout ? kQuittingReportDeadline : kReportDeadline;
        request.useWebView = useWebView;
        request.requestAds = requestAds;
        request.saveResponse = KestrelUtil::isDebugModeUnlocked();

        KestrelReportReply reply;
        {
            // The registration lives in its own scope and ends as soon as the poster returns; the
            // bookkeeping and the ad handler below are no longer part of a cancellable send.
            RunningSend send;
            reply = currentPoster()(request, send.cancellation());
        }
        // Set ahead of the early return below, because callers using the time-out flag depend on
        // this result to settle the files themselves.
        delivered = reply.delivered;
        {
            std::lock_guard lock(process().mutex);
            // Overwritten by each report, whether it was waited for or not: a later success clears
            // the failure that waitingSessionsLine() mentions.
            process().undeliveredURL = reply.delivered ? std::string() : request.serverURL;
            process().undeliveredReason = reply.delivered ? std::string() : reply.failure;
        }
        if (!reply.delivered)
            QLOG(nullptr, "Kestrel: the report to %s was not delivered%s%s; each run whose report is not delivered "
                          "keeps its session for a later one, up to %d",
                 request.serverURL.c_str(), reply.failure.empty() ? "" : ": ", reply.failure.c_str(), maxSessions());
        // A report sent with the time-out flag (pause, end) changes nothing on disk here.
        if (timeout) return;
        auto current = currentSession();
        if (reply.delivered) {
            if (current) current->setInternetAvailable(true);
            // Removes just the blocks in the snapshot. The list is read again under its lock, so a
            // session added during the send is kept.
            removeDeliveredSessions(carried);
            setSentSession();
            KESTREL_DEBUG("Kestrel: Sent %d session(s).", static_cast<int>(request.sessionBlocks.size()));
        } else {
            if (current) current->setInternetAvailable(false);
            KESTREL_DEBUG("Kestrel: Could not connect to server.");
        }
        if (requestAds) {
            // The caller's handler takes precedence over the process-wide one. Either is held as a
            // copy and called without the process lock, so it may call back into this class.
            AdReplyHandler handler = adReply;
            if (!handler) {
                std::lock_guard lock(process().mutex);
                handler = process().adReplyHandler;
            }
            // The body is passed only for a delivered report; otherwise the handler gets false and
            // a null pointer.
            if (handler) handler(reply.delivered, reply.delivered ? &reply.body : nullptr);
        }
    });
    return delivered;
}

void KestrelSession::sendSessionsToServerForAppRing(const AdReplyHandler& adReply) {
    // Carries the saved sessions and leaves out the one in progress. It runs without the time-out
    // flag, so its outcome is recorded on disk and in the current session.
    sendSessionsToServerWithTimeout(false, false, KestrelAPI::appRingEnabled(), false, adReply);
}

void KestrelSession::sendSessionsToServerForSessionPause() {
    sendSessionsToServerWithTimeout(true, false, false, true);
    // The send is synchronous, so the background task is stopped only after the report has been
    // answered or given up.
    KestrelAPI::stopBackgroundTask();
}

bool KestrelSession::sendSessionsToServerForEndOfSession(std::vector<Data>* carriedSaved) {
    // With the time-out flag, sendReport() leaves the files alone; endSessionAndSend() removes the
    // carried blocks when this answers true.
    return sendReport(true, false, false, true, carriedSaved);
}

void KestrelSession::sendSessionsToServerForAdditionalInfo() { sendSessionsToServerWithTimeout(true, true, false, false); }

void KestrelSession::setReportPoster(KestrelReportPoster poster) {
    std::lock_guard lock(process().mutex);
    process().poster = std::move(poster);
}

void KestrelSession::setAdReplyHandler(AdReplyHandler handler) {
    std::lock_guard lock(process().mutex);
    process().adReplyHandler = std::move(handler);
}

void KestrelSession::performDetachedSend(std::function<void()> send) {
    {
        std::lock_guard lock(sends().mutex);
        // Counted before the work is queued, so awaitSends() called right after this already sees
        // it.
        ++sends().detached;
    }
    foundation::performInBackground([send = std::move(send)]() mutable {
        guardedCall(send);
        // Drops whatever the closure captured before the count falls, so a waiter that wakes does
        // not find those objects still held by this send.
        send = nullptr;
        std::lock_guard lock(sends().mutex);
        // The count changes and the signal is given under the lock the waiter tests it with, so a
        // wake-up cannot be missed.
        if (--sends().detached == 0) sends().idle.notify_all();
    });
}

std::size_t KestrelSession::sendsInFlight() {
    std::lock_guard lock(sends().mutex);
    return sends().detached;
}

void KestrelSession::cancelSends() {
    std::vector<std::shared_ptr<KestrelSendCancellation>> running;
    {
        std::lock_guard lock(sends().mutex);
        // Copied out so that the handlers run without this lock: cancelling may let a send finish,
        // and its RunningSend needs the same lock to leave the list.
        running = sends().running;
    }
    for (const auto& cancellation : running) cancellation->cancel();
}

bool KestrelSession::awaitSends(double timeout) {
    if (foundation::RunLoop::isMainThread()) {
        // A send may need the main loop to finish (its connection's events arrive there).
        return foundation::RunLoop::main().runUntil([] { return sendsInFlight() == 0; }, timeout);
    }
    std::unique_lock lock(sends().mutex);
    // Only detached sends are counted; one running directly on its caller's thread is not waited
    // for. With none in flight this returns true at once.
    return sends().idle.wait_for(lock, std::chrono::duration<double>(timeout), [] { return sends().detached == 0; });
}

// ---- Device and identity ----

std::string KestrelSession::getAgentVersion() { return foundation::stringWithFormat("%d", 42); }

double KestrelSession::reduceLocationPrecision(double value) {
    // Keeps three decimals and cuts toward zero: 52.37456 becomes 52374 and then 52.374, and
    // -0.0019 becomes -0.001.
    double scaled = std::trunc(value * 1000.0);
    if (std::isnan(scaled)) return 0;
    // Brings infinities and huge values into the 32-bit range, as the cast below would otherwise
    // be undefined. NaN has been turned into 0 before, since clamping does not remove it.
    scaled = std::clamp(scaled, static_cast<double>(std::numeric_limits<std::int32_t>::min()),
                        static_cast<double>(std::numeric_limits<std::int32_t>::max()));
    return static_cast<std::int32_t>(scaled) / 1000.0;
}

std::string KestrelSession::phoneID() { return "IPHONE" + ui::Device::currentDevice().uniqueIdentifier(); }

Data KestrelSession::kestrelID() { return hashData(foundation::dataFromString(phoneID())); }

Data KestrelSession::hashData(const Data& data) { return security::sha1(data); }

std::string KestrelSession::hashDataToHexString(const Data& data, std::size_t length) {
    // The length counts bytes and not digits: 4 gives eight hexadecimal characters. One longer
    // than the data takes all of it.
    Data prefix(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(std::min(length, data.size())));
    return security::lowercaseHex(prefix);
}

std::string KestrelSession::devicePlatform() { return ui::Device::currentDevice().machine(); }

std::int64_t KestrelSession::deviceMemory() {
    // Divides by 2^20 and rounds down, so 536,870,912 gives 512.
    return static_cast<std::int64_t>(ui::Device::currentDevice().physicalMemory() / 1048576);
}

std::int64_t KestrelSession::deviceCPUFrequency() {
    // The minimum is taken while the value is still unsigned; a frequency above the signed maximum
    // would otherwise turn negative.
    return static_cast<std::int64_t>(std::min<std::uint64_t>(ui::Device::currentDevice().cpuFrequency(),
                                                             std::numeric_limits<std::int64_t>::max()));
}

// ---- One session ----

void KestrelSession::pauseSession() {
    std::lock_guard lock(mutex_);
    pauseTime_ = Date::now();
    // Saved at once, so the pause is on disk if the app is ended without resuming. The lock is
    // already held here and saveToDisk() takes it again, which needs a re-entrant mutex.
    saveToDisk();
}

void KestrelSession::resumeSession() {
    std::lock_guard lock(mutex_);
    // Resuming a session that is not paused changes nothing, so a second call in a row does not
    // add the same pause twice.
    if (!pauseTime_) return;
    // Pauses add up: one of 3,000 ms and one of 4,500 ms make 7,500 ms.
    totalPauseIntervalMillis_ += P::timeIntervalFrom(*pauseTime_, Date::now());
    pauseTime_.reset();
    saveToDisk();
}

void KestrelSession::endSessionAndSend(bool send, bool removeCurrentSession) {
    {
        std::lock_guard lock(mutex_);
        // The end time has to be set before endTimedEvents(), which stamps the open events with
        // it. The lock is released before the report goes out, so other threads are not kept from
        // the session during a slow send.
        endTime_ = Date::now();
        endTimedEvents();
        if (auto service = KestrelLocation::existingInstance())
            if (auto fix = service->location()) takeLocation(*fix);
    }
    std::vector<Data> carried;
    // Three conditions must hold for true: the caller wants a report, reports on close are
    // enabled, and the server took it. If one of the first two fails, nothing is sent.
    const bool delivered = send && sessionReportsOnCloseEnabled() && sendSessionsToServerForEndOfSession(&carried);
    // The caller can keep the session: it then stays current, and neither its file nor the saved
    // list is changed here.
    if (!removeCurrentSession) return;
    if (!delivered) {
        // An undelivered session joins the saved list and waits there for a later report.
        saveSession();
        return;
    }
    // The report that ended the session carried it and the saved ones, and the server has them:
    // none goes again at the next start (the server would count it twice).
    removeDeliveredSessions(carried);
    setSentSession();
    setInternetAvailable(true);
    KESTREL_DEBUG("Kestrel: Sent %d session(s).", static_cast<int>(carried.size() + 1));
    // If the file stayed, the next start would take this delivered session for a crashed one and
    // save it again.
    FileManager::defaultManager().removeItemAtPath(currentSessionFilePath());
    std::lock_guard lock(process().mutex);
    // Another session may have become current in the meantime, so only this one is cleared.
    if (process().current.get() == this) process().current.reset();
}

void KestrelSession::saveSession() {
    // The session is added to the list before its own file is deleted; the other order would leave
    // a moment with no copy on disk.
    addToSavedSessions(*this);
    FileManager::defaultManager().removeItemAtPath(currentSessionFilePath());
    std::lock_guard lock(process().mutex);
    if (process().current.get() == this) process().current.reset();
}

bool KestrelSession::saveToDisk() {
    std::lock_guard lock(mutex_);
    foundation::Error error;
    if (writeSessionFile(foundation::KeyedArchiver::archivedDataWithRootObject(
                             std::static_pointer_cast<const foundation::Coding>(shared_from_this()), &error),
                         currentSessionFilePath(), &error))
        return true;
    KESTREL_DEBUG("Kestrel: Session not saved to disk: %s", error.localizedDescription().c_str());
    return false;
}

void KestrelSession::recordEvent(const std::string& name, const std::optional<Dictionary>& parameters, bool timed) {
    std::lock_guard lock(mutex_);
    // An event with too many parameters or an empty name is neither counted nor logged, but the
    // log is marked incomplete so that the report shows the gap.
    if ((parameters && parameters->size() > kMaxParameters) || name.empty()) {
        eventLogComplete_ = false;
        KESTREL_DEBUG("Kestrel: Event eventName[%s] with parameters[%s] not recorded", name.c_str(),
                      parameters ? Value(*parameters).description().c_str() : "(null)");
    } else {
        bool counted = false;
        // Counting and logging have separate limits. A known name is counted further even when the
        // table of names is full; a new name needs room in it.
        if (Value* count = eventCounts_.find(name)) {
            *count = Value(archivedInteger(*count).value_or(0) + 1);
            // The third event of one name raises its count from 2 to 3. A stored count that cannot
            // be read as an integer starts again at 1.
            counted = true;
        } else if (eventCounts_.size() < kMaxEventNames) {
            eventCounts_.set(name, Value(1));
            counted = true;
        }
        // A log entry needs a counted event, room in the log and logging switched on. If one is
        // lacking, the count may still have gone up, and the log is marked incomplete.
        if (counted && eventLog_.size() < kMaxEvents && eventLoggingEnabled_)
            eventLog_.push_back(std::make_shared<KestrelEvent>(name, timed, parameters));
        else
            eventLogComplete_ = false;
    }
    saveToDisk();
}

void KestrelSession::endTimedEvent(const std::string& name, const std::optional<Dictionary>& parameters) {
    std::lock_guard lock(mutex_);
    Date now = Date::now();
    for (auto& event : eventLog_) {
        // Ends each open timed event of this name, not just the latest. Events that already have
        // an end keep it.
        if (!event->timed() || event->ended() || event->name() != name) continue;
        event->setEnded(now);
        // Parameters given at the end replace those from the start; without any, the original ones
        // stay.
        if (parameters) event->setParameters(parameters);
    }
}

void KestrelSession::endTimedEvents() {
    std::lock_guard lock(mutex_);
    for (auto& event : eventLog_) {
        // Events ended by an earlier call are included, so if the session is ended a second time
        // they take the later end time. Events the app ended itself are left alone.
        if (!event->isUnterminated() && !event->automaticallyEnded()) continue;
        event->setEnded(endTime_);
        event->setAutomaticallyEnded(true);
        KESTREL_DEBUG("Kestrel: forcefully terminated event named[%s]", event->name().c_str());
    }
}

void KestrelSession::recordError(const std::string& errorID, const std::string& message,
                                 const foundation::Exception* exception) {
    // With an exception, the stored text is its name and reason joined by a colon; without one it
    // is the word "nil".
    recordError(errorID, message, exception ? joined(exception->name(), exception->reason()) : std::string("nil"));
}

void KestrelSession::recordError(const std::string& errorID, const std::string& message, const foundation::Error* error) {
    if (!error) {
        recordError(errorID, message, std::string("nil"));
        return;
    }
    // A missing failure reason, or one that is not a string, is written as "(null)", giving for
    // example "Connection lost: (null)".
    const Value& reason = error->userInfo["NSLocalizedFailureReason"];
    recordError(errorID, message,
                joined(error->localizedDescription(), reason.isString() ? *reason.string() : std::string("(null)")));
}

void KestrelSession::recordError(const std::string& errorID, const std::string& message,
                                 const std::string& exceptionString) {
    std::lock_guard lock(mutex_);
    // The total also counts errors that are not kept below, so it may exceed the number of records
    // in the report. It stops at the 32-bit maximum instead of overflowing.
    if (totalErrorCount_ < std::numeric_limits<std::int32_t>::max()) ++totalErrorCount_;
    if (errors_.size() < kMaxErrors) {
        errors_.push_back(KestrelError{Date::now(), errorID, message, exceptionString});
        KESTREL_DEBUG("Kestrel: Error id[%s] updated", errorID.c_str());
    } else {
        KESTREL_DEBUG("Kestrel: Error id[%s] not recorded", errorID.c_str());
    }
    saveToDisk();
}

void KestrelSession::recordAdImpression(const std::shared_ptr<KestrelAdImpression>& impression) {
    if (!impression) return;
    // Impressions are told apart by their pointer: one with equal content in another object gets
    // an entry of its own.
    std::lock_guard lock(mutex_);
    if (adLog_.size() >= kMaxImpressions) {
        KESTREL_DEBUG("Kestrel: Impression not recorded because max impression is reached");
        return;
    }
    // The same impression, recorded again after a change, keeps its place.
    if (std::find(adLog_.begin(), adLog_.end(), impression) == adLog_.end()) adLog_.push_back(impression);
    saveToDisk();
}

void KestrelSession::maybeIncrementPageView() {
    Date now = Date::now();
    {
        // This lock is released before the session's is taken. Elsewhere the session's lock is
        // held while the process lock is requested, as in saveToDisk(), so nesting them the other
        // way round here could deadlock.
        std::lock_guard lock(process().mutex);
        auto& last = process().lastPageView;
        // The stored time moves only when a view is counted, so a stream of quick views still
        // counts one each time the interval has passed.
        if (last && now.timeIntervalSince(*last) <= kPageViewInterval) return;
        last = now;
    }
    std::lock_guard lock(mutex_);
    // Not saved at once; the new count reaches the disk with the next change that saves the
    // session.
    ++pageViewCount_;
}

void KestrelSession::takeLocation(const location::Location& location) {
    // The callers hold the session's lock, so position and accuracy change together.
    latitude_ = reduceLocationPrecision(location.coordinate().latitude);
    longitude_ = reduceLocationPrecision(location.coordinate().longitude);
    // The mean of both accuracies without their signs: 10 and -1 give 5.5.
    accuracy_ = clampedFloat(
        reduceLocationPrecision((std::fabs(location.horizontalAccuracy()) + std::fabs(location.verticalAccuracy())) / 2));
}

void KestrelSession::setLocation(const location::Location& location) {
    std::lock_guard lock(mutex_);
    takeLocation(location);
    saveToDisk();
}

void KestrelSession::setUserID(std::optional<std::string> userID) {
    std::lock_guard lock(mutex_);
    userID_ = std::move(userID);
}

void KestrelSession::setGender(const std::string& gender) {
    std::lock_guard lock(mutex_);
    // The comparison is exact, so "M" gives -1 like any other text. In the report this is a single
    // byte, where -1 is written as 255.
    gender_ = gender == "m" ? 1 : gender == "f" ? 0 : -1;
}

void KestrelSession::setAge(int age) {
    // Ages outside 1 to 150 are ignored and an earlier value stays in place.
    if (age < 1 || age > 150) return;
    // Worked out before the lock is taken, as it needs nothing from the session. What is kept is a
    // date, so the report can carry it as a timestamp.
    auto birth = januaryFirstYearsAgo(age);
    if (!birth) return;
    std::lock_guard lock(mutex_);
    age_ = birth;
}

void KestrelSession::setEventLoggingEnabled(bool enabled) {
    std::lock_guard lock(mutex_);
    eventLoggingEnabled_ = enabled;
}

void KestrelSession::setSessionReportsOnCloseEnabled(bool enabled) {
    std::lock_guard lock(mutex_);
    sessionReportsOnCloseEnabled_ = enabled;
}

void KestrelSession::setSessionReportsOnPauseEnabled(bool enabled) {
    std::lock_guard lock(mutex_);
    sessionReportsOnPauseEnabled_ = enabled;
}

std::int64_t KestrelSession::timeIntervalSinceSessionStart(Date date) const {
    std::lock_guard lock(mutex_);
    return P::timeIntervalFrom(startTime_, date);
}

std::int64_t KestrelSession::sessionLength() const {
    std::lock_guard lock(mutex_);
    // A session that has not ended has length -1, which a report sent during a pause carries as
    // eight FF bytes.
    return endTime_ ? P::timeIntervalFrom(startTime_, *endTime_) : -1;
}

std::optional<Data> KestrelSession::data() const {
    std::lock_guard lock(mutex_);
    // A session read back with a damaged table gives no block at all; callers have to expect an
    // empty answer and leave the session out.
    if (malformed_) {
        if (malformed_ & kMalformedEventCounts) KESTREL_DEBUG("Kestrel: eventName corrupted, session discarded");
        else if (malformed_ & kMalformedEventLog) KESTREL_DEBUG("Kestrel: event corrupted, session discarded");
        else if (malformed_ & kMalformedErrors) KESTREL_DEBUG("Kestrel: error corrupted, session discarded");
        else KESTREL_DEBUG("Kestrel: adImpression corrupted, session discarded");
        return std::nullopt;
    }
    Data d;
    // An estimate that saves reallocations; the buffer still grows if the entries turn out longer.
    d.reserve(256 + eventLog_.size() * 48 + adLog_.size() * 64);
    // From here the order is the block's format. Blocks are saved in this form and sent later
    // unchanged, so old and new ones can travel in the same report.
    P::appendUshort(kSerializationVersion, d);
    P::appendString(appVersion_, d);
    P::appendTimestamp(startTime_, d);
    P::appendLong(sessionLength(), d);
    P::appendLong(totalPauseIntervalMillis_, d);
    P::appendString(locale_, d);
    P::appendString(timeZone_, d);
    P::appendBoolean(internetAvailable_, d);
    P::appendString(userID_.value_or(""), d);
    P::appendBoolean(true, d);
    P::appendDouble(latitude_, d);
    P::appendDouble(longitude_, d);
    P::appendFloat(accuracy_, d);
    P::appendInt(pageViewCount_, d);
    P::appendByte(0, d);
    P::appendByte(0, d);
    P::appendByte(gender_, d);
    // The flag says whether a timestamp follows, so this part takes one byte without an age and
    // nine with one.
    P::appendBoolean(age_.has_value(), d);
    if (age_) P::appendTimestamp(*age_, d);

    // Tables longer than a 16-bit count can say are cut to what the count says.
    std::size_t names = std::min<std::size_t>(eventCounts_.size(), 0xFFFF);
    P::appendUshort(names, d);
    std::size_t written = 0;
    for (const auto& [name, count] : eventCounts_) {
        // Stops once the announced number is written: with two names announced, the third pass
        // breaks before anything is appended.
        if (written++ == names) break;
        P::appendString(name, d);
        P::appendInt(P::clampToInt32(archivedInteger(count).value_or(0)), d);
    }
    std::size_t events = std::min<std::size_t>(eventLog_.size(), 0xFFFF);
    P::appendUshort(events, d);
    // The start time is passed along because events are written relative to it.
    for (std::size_t i = 0; i < events; ++i) eventLog_[i]->dataRelativeToSessionStart(startTime_, d);
    P::appendBoolean(eventLogComplete_, d);
    // The total comes first and the number of records after it; the two differ when errors were
    // counted but not kept.
    P::appendInt(totalErrorCount_, d);
    std::size_t errors = std::min<std::size_t>(errors_.size(), 0xFFFF);
    P::appendUshort(errors, d);
    for (std::size_t i = 0; i < errors; ++i) {
        P::appendTimestamp(errors_[i].time, d);
        P::appendString(errors_[i].errorID, d);
        P::appendString(errors_[i].message, d);
        P::appendString(errors_[i].text, d);
    }
    std::size_t impressions = std::min<std::size_t>(adLog_.size(), 0xFFFF);
    P::appendUshort(impressions, d);
    for (std::size_t i = 0; i < impressions; ++i) adLog_[i]->data(d);
    return d;
}

// ---- Accessors ----

Date KestrelSession::startTime() const {
    // This accessor and those below return copies made under the lock, so a value in the caller's
    // hands does not change while other threads go on recording.
    std::lock_guard lock(mutex_);
    return startTime_;
}
std::optional<Date> KestrelSession::endTime() const {
    std::lock_guard lock(mutex_);
    return endTime_;
}
std::optional<Date> KestrelSession::pauseTime() const {
    std::lock_guard lock(mutex_);
    return pauseTime_;
}
std::int64_t KestrelSession::totalPauseIntervalMillis() const {
    std::lock_guard lock(mutex_);
    return totalPauseIntervalMillis_;
}
bool KestrelSession::internetAvailable() const {
    std::lock_guard lock(mutex_);
    return internetAvailable_;
}
void KestrelSession::setInternetAvailable(bool available) {
    std::lock_guard lock(mutex_);
    internetAvailable_ = available;
}
int KestrelSession::pageViewCount() const {
    std::lock_guard lock(mutex_);
    return pageViewCount_;
}
std::string KestrelSession::appVersion() const {
    std::lock_guard lock(mutex_);
    return appVersion_;
}
std::string KestrelSession::apiKey() const {
    std::lock_guard lock(mutex_);
    return apiKey_;
}
bool KestrelSession::crashed() const {
    std::lock_guard lock(mutex_);
    return crashed_;
}
void KestrelSession::setCrashed(bool crashed) {
    std::lock_guard lock(mutex_);
    crashed_ = crashed;
}
std::string KestrelSession::userID() const {
    std::lock_guard lock(mutex_);
    return userID_.value_or("");
}
int KestrelSession::gender() const {
    std::lock_guard lock(mutex_);
    return gender_;
}
std::optional<Date> KestrelSession::age() const {
    std::lock_guard lock(mutex_);
    return age_;
}
double KestrelSession::latitude() const {
    std::lock_guard lock(mutex_);
    return latitude_;
}
double KestrelSession::longitude() const {
    std::lock_guard lock(mutex_);
    return longitude_;
}
float KestrelSession::accuracy() const {
    std::lock_guard lock(mutex_);
    return accuracy_;
}
std::string KestrelSession::locale() const {
    std::lock_guard lock(mutex_);
    return locale_;
}
std::string KestrelSession::timeZone() const {
    std::lock_guard lock(mutex_);
    return timeZone_;
}
Dictionary KestrelSession::eventCounts() const {
    std::lock_guard lock(mutex_);
    return eventCounts_;
}
std::vector<std::shared_ptr<const KestrelEvent>> KestrelSession::eventLog() const {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<const KestrelEvent>> out;
    out.reserve(eventLog_.size());
    // Copies: the session changes its events only under its lock.
    for (const auto& event : eventLog_) out.push_back(std::make_shared<KestrelEvent>(*event));
    return out;
}
bool KestrelSession::eventLogComplete() const {
    std::lock_guard lock(mutex_);
    return eventLogComplete_;
}
std::vector<KestrelError> KestrelSession::errors() const {
    std::lock_guard lock(mutex_);
    return errors_;
}
int KestrelSession::totalErrorCount() const {
    std::lock_guard lock(mutex_);
    return totalErrorCount_;
}
std::vector<std::shared_ptr<KestrelAdImpression>> KestrelSession::adLog() const {
    std::lock_guard lock(mutex_);
    // The list is a copy but the impressions are the session's own objects, unlike in eventLog():
    // a change made through them shows up in the next archive or report.
    return adLog_;
}
bool KestrelSession::eventLoggingEnabled() const {
    std::lock_guard lock(mutex_);
    return eventLoggingEnabled_;
}
bool KestrelSession::sessionReportsOnCloseEnabled() const {
    std::lock_guard lock(mutex_);
    return sessionReportsOnCloseEnabled_;
}
bool KestrelSession::sessionReportsOnPauseEnabled() const {
    std::lock_guard lock(mutex_);
    return sessionReportsOnPauseEnabled_;
}

void KestrelSession::resetForTesting() {
    // Sends are cancelled and awaited, for up to ten seconds, before the state is cleared. The
    // process lock comes after the wait, because a finishing send needs it to record its outcome.
    cancelSends();
    awaitSends(10);
    std::lock_guard lock(process().mutex);
    process().current.reset();
    process().fileKey.clear();
    process().lastPageView.reset();
    process().maxSessions = kDefaultMaxSessions;
    process().poster = nullptr;
    process().adReplyHandler = nullptr;
}

} // namespace quillan::kestrel
