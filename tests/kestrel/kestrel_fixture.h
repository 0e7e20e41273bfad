/*
 * Gives Kestrel tests a clean process state, control over how report sends are answered, and a
 * decoder for the bytes a session produces. SetUp and TearDown of the fixture reset the shared
 * application, alert, device and API state around a test, while files live under a sandbox that
 * belongs to the fixture object. A test that cares about sends calls usePoster(), after which the
 * poster records requests and answers or holds them under one mutex and one condition variable.
 * Block bytes go through readBlock(), which pulls the fields from a Reader in their written order
 * and throws on short or surplus input.
 */
#pragma once
// A fresh sandbox, bundle and SDK state per test; a reader of session blocks; a scripted poster
// that answers (or holds) report sends.

#include "platform/foundation/Bundle.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Text.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/security/Digest.h"
#include "platform/ui/AlertView.h"
#include "platform/ui/Application.h"
#include "src/kestrel/KestrelAPI.h"
#include "src/kestrel/KestrelSession.h"
#include "src/kestrel/KestrelUtil.h"
#include "tests/support/Sandbox.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace kestrel_test {

using namespace quillan;
using foundation::Data;

inline constexpr const char* kKey = "Q8M2TZK4RBN7XC5VD3PA";
inline constexpr const char* kSecret = "let-me-see";

// ---- A report poster a test scripts ----

class ScriptedPoster {
public:
    // Whether reports count as delivered (default: no).
    void setDelivered(bool delivered) {
        std::lock_guard lock(mutex_);
        delivered_ = delivered;
    }
    // The next report waits until release() (or, with releaseOnCancel, its cancellation) and is
    // then answered `delivered`.
    void holdNext(bool delivered, bool releaseOnCancel = false) {
        std::lock_guard lock(mutex_);
        holdNext_ = true;
        heldDelivered_ = delivered;
        releaseOnCancel_ = releaseOnCancel;
        // Clears the flag an earlier release() left set, without which the newly held report would
        // be answered at once.
        released_ = false;
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        // A test in waitForRequests() and a held report can wait on the same condition variable,
        // so waking just one thread might wake the wrong one.
        changed_.notify_all();
    }
    // Waits (real time) until `count` reports have arrived.
    bool waitForRequests(std::size_t count, double seconds = 10) {
        // The count covers requests since the poster was made, not since the last wait. The result
        // is false when the time runs out first.
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return requests_.size() >= count; });
    }
    std::vector<kestrel::KestrelReportRequest> requests() const {
        // Returns a copy made under the lock, so a test can look through it while another thread
        // is still posting.
        std::lock_guard lock(mutex_);
        return requests_;
    }
    // The returned function keeps a pointer to this object, so the object must outlive the last
    // call to it.
    kestrel::KestrelReportPoster poster() {
        return [this](const kestrel::KestrelReportRequest& request, kestrel::KestrelSendCancellation& cancellation) {
            std::unique_lock lock(mutex_);
            // Recorded before the hold is looked at, so waitForRequests() can see a report that is
            // still waiting for its answer.
            requests_.push_back(request);
            changed_.notify_all();
            if (!holdNext_) return kestrel::KestrelReportReply{delivered_, {}};
            // A hold covers one report. Clearing it before the wait lets a second report that
            // arrives meanwhile go straight through with delivered_.
            holdNext_ = false;
            bool onCancel = releaseOnCancel_;
            // The cancel handler calls release(), which takes this same non-recursive mutex. Were
            // the handler to run during setCancelHandler() with the lock still held, the thread
            // would deadlock.
            lock.unlock();
            if (onCancel) cancellation.setCancelHandler([this] { release(); });
            lock.lock();
            // A release() that came while the lock was open is not lost: the flag is tested before
            // the first sleep.
            changed_.wait(lock, [&] { return released_; });
            return kestrel::KestrelReportReply{heldDelivered_, {}};
        };
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<kestrel::KestrelReportRequest> requests_;
    bool delivered_ = false;
    bool holdNext_ = false;
    bool heldDelivered_ = false;
    bool releaseOnCancel_ = false;
    bool released_ = false;
};

class KestrelTest : public ::testing::Test {
protected:
    void SetUp() override {
        writeInfo("2.5");
        ui::Application::sharedApplication().reset();
        ui::AlertView::clearRecords();
        ui::Device::currentDevice().reset();
        ui::Device::currentDevice().setUniqueIdentifier(std::string(40, 'a'));
        kestrel::KestrelAPI::resetForTesting();
        // Reports a test does not catch go nowhere: port 9 of this machine, where nobody listens.
        setDefault(kestrel::kReportServerSetting, "http://127.0.0.1:9/aap.do");
        setDefault(kestrel::kAdServerSetting, "http://127.0.0.1:9");
    }
    void TearDown() override {
        scripted.release(); // a report still held must not outlive the poster
        kestrel::KestrelAPI::resetForTesting();
        foundation::Clock::useReal();
        ui::Application::sharedApplication().reset();
    }

    void writeInfo(const std::string& version) {
        ASSERT_TRUE(foundation::PropertyList::writeFile(
            foundation::Value(foundation::Dictionary{{"CFBundleVersion", version}}), bundle_ + "/Info.plist"));
        // The cached bundle information must be dropped after the file is written, or a version
        // read earlier could still be served.
        foundation::resetBundleCaches();
    }
    static void setDefault(const std::string& key, foundation::Value value) {
        foundation::UserDefaults::standardUserDefaults()->setObject(std::move(value), key);
    }
    static void unlockDebugMode() {
        // The unlock call receives just the code and the key, so the secret has to be in the
        // settings before it runs. The code is the lowercase hex SHA-1 of the key followed
        // directly by the secret.
        setDefault(kestrel::kDebugSecretSetting, kSecret);
        std::string code = security::lowercaseHex(security::sha1(std::string(kKey) + kSecret));
        kestrel::KestrelUtil::unlockDebugMode(code, kKey);
        ASSERT_TRUE(kestrel::KestrelUtil::isDebugModeUnlocked());
    }
    // The debug log file, unscrambled, one entry per line.
    std::vector<std::string> logLines() const {
        std::vector<std::string> lines;
        auto bytes = foundation::FileManager::defaultManager().contentsAtPath(home_ + "/Documents/kestrel.logfile.txt");
        // No log file counts as an empty log, so logHas() is then false and does not fail the test
        // by itself.
        if (!bytes) return lines;
        std::string text = foundation::stringFromData(*bytes), line;
        for (char c : text) {
            if (c != '\n') {
                line += c;
                continue;
            }
            // Decoding works on one line without its newline. Text after the last newline is left
            // out: "ab\ncd" yields one entry, decoded from "ab".
            lines.push_back(kestrel::KestrelUtil::transposeDecode(line));
            line.clear();
        }
        return lines;
    }
    bool logHas(const std::string& needle) const {
        for (const auto& line : logLines())
            if (line.find(needle) != std::string::npos) return true;
        return false;
    }
    std::string library(const std::string& name) const { return home_ + "/Library/" + name; }
    // A Library file of the test key's (before any session has set the key the names use).
    std::string keyedPath(const std::string& stem) const {
        return library("." + stem + std::to_string(foundation::stableStringHash(kKey)) + ".archive");
    }
    void writeSavedForKey(const std::vector<Data>& blocks) const {
        foundation::Array list(blocks.begin(), blocks.end());
        // The archive may be written before a session has created the directory. An existing
        // directory is not an error here.
        std::filesystem::create_directories(home_ + "/Library");
        ASSERT_TRUE(foundation::KeyedArchiver::archiveRootObject(foundation::Value(list), keyedPath("kestrelStored")));
    }

    // Answers report sends once a test installs it with usePoster().
    void usePoster() { kestrel::KestrelSession::setReportPoster(scripted.poster()); }
    // Declared before the sandbox, so it is destroyed after it, as members go in reverse order.
    ScriptedPoster scripted;
    // Must stay above the three paths, which are initialised from it in declaration order.
    test::Sandbox sandbox_{"quillan-kestrel"};
    std::string root_ = sandbox_.root(), home_ = sandbox_.home(), bundle_ = sandbox_.bundle();
};

// ---- Reading report bytes back ----

class Reader {
public:
    // Keeps a reference, not a copy, so the data must live as long as the reader.
    explicit Reader(const Data& data) : data_(data) {}
    // Big-endian: earlier bytes are shifted up as later ones come in, so 05 DC gives 5 * 256 + 220
    // = 1500. The size is checked before the position moves. n may be at most 8, beyond which the
    // first bytes would be shifted out.
    std::uint64_t unsignedOf(std::size_t n) {
        if (at_ + n > data_.size()) throw std::runtime_error("read past the end");
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < n; ++i) v = (v << 8) | data_[at_++];
        return v;
    }
    // The result lies between 0 and 255, so a byte written from -1 reads back as 255.
    int byte() { return static_cast<int>(unsignedOf(1)); }
    bool boolean() { return unsignedOf(1) != 0; }
    unsigned ushort() { return static_cast<unsigned>(unsignedOf(2)); }
    // The cast brings the sign back: FF FF FF FE becomes -2.
    std::int32_t int32() { return static_cast<std::int32_t>(unsignedOf(4)); }
    std::int64_t int64() { return static_cast<std::int64_t>(unsignedOf(8)); }
    float float32() {
        auto bits = static_cast<std::uint32_t>(unsignedOf(4));
        float f;
        // Copies the bit pattern instead of converting the number, so 3F C0 00 00 becomes 1.5.
        std::memcpy(&f, &bits, 4);
        return f;
    }
    double float64() {
        auto bits = unsignedOf(8);
        double d;
        std::memcpy(&d, &bits, 8);
        return d;
    }
    std::string string() {
        // The two-byte prefix counts UTF-8 bytes, not characters: "hé" has the length 3.
        unsigned n = ushort();
        if (at_ + n > data_.size()) throw std::runtime_error("string past the end");
        std::string s(data_.begin() + static_cast<std::ptrdiff_t>(at_), data_.begin() + static_cast<std::ptrdiff_t>(at_ + n));
        at_ += n;
        return s;
    }
    Data bytes(std::size_t n) {
        if (at_ + n > data_.size()) throw std::runtime_error("bytes past the end");
        Data d(data_.begin() + static_cast<std::ptrdiff_t>(at_), data_.begin() + static_cast<std::ptrdiff_t>(at_ + n));
        at_ += n;
        return d;
    }
    bool atEnd() const { return at_ == data_.size(); }

private:
    const Data& data_;
    std::size_t at_ = 0;
};

struct EventRecord {
    std::string name;
    std::vector<std::pair<std::string, std::string>> parameters;
    // Milliseconds. The offset counts from the session's start, and an untimed event has the
    // duration 0.
    std::int64_t offset = 0, duration = 0;
};
struct ImpressionRecord {
    std::string hook;
    int format = 0;
    std::int64_t adId = 0, canvasId = 0;
    Data cookie;
    // Pairs of a state number and its time in milliseconds from the session's start, in written
    // order.
    std::vector<std::pair<int, std::int64_t>> states;
};
struct ErrorRecord {
    // Milliseconds since 1970, unlike an event's offset, which is relative to the session.
    std::int64_t time;
    std::string id, message, text;
};
struct Block {
    unsigned version = 0;
    std::string appVersion;
    std::int64_t start = 0, length = 0, paused = 0;
    std::string locale, timeZone;
    bool internet = false;
    std::string userID;
    bool locationPresent = false;
    double latitude = 0, longitude = 0;
    float accuracy = 0;
    std::int32_t pageViews = 0;
    // The reserved fields start at -1, a value byte() cannot return, so a 0 found there was really
    // read from the data.
    int reserved1 = -1, reserved2 = -1, gender = 0;
    bool agePresent = false;
    std::int64_t age = 0;
    std::vector<std::pair<std::string, std::int32_t>> counts;
    std::vector<EventRecord> events;
    bool complete = false;
    std::int32_t totalErrors = 0;
    std::vector<ErrorRecord> errors;
    std::vector<ImpressionRecord> impressions;
};

inline ImpressionRecord readImpression(Reader& r) {
    ImpressionRecord i;
    i.hook = r.string();
    i.format = r.byte();
    i.adId = r.int64();
    i.canvasId = r.int64();
    // The cookie's length takes a single byte, so at most 255 bytes follow it.
    i.cookie = r.bytes(static_cast<std::size_t>(r.byte()));
    for (unsigned n = r.ushort(); n > 0; --n) {
        // Read into a variable first, because the order in which function arguments are evaluated
        // is not fixed and the state byte comes before its time. The names and keys in readBlock()
        // are read ahead for the same reason.
        int state = r.byte();
        i.states.emplace_back(state, r.int64());
    }
    return i;
}

// Throws when the bytes are not exactly one block.
inline Block readBlock(const Data& data) {
    Reader r(data);
    Block b;
    // The fields carry no tags, so the order of these reads is the format itself: one read too
    // many or of the wrong width shifts what follows.
    b.version = r.ushort();
    b.appVersion = r.string();
    b.start = r.int64();
    b.length = r.int64();
    b.paused = r.int64();
    b.locale = r.string();
    b.timeZone = r.string();
    b.internet = r.boolean();
    b.userID = r.string();
    b.locationPresent = r.boolean();
    b.latitude = r.float64();
    b.longitude = r.float64();
    b.accuracy = r.float32();
    b.pageViews = r.int32();
    b.reserved1 = r.byte();
    b.reserved2 = r.byte();
    b.gender = r.byte();
    b.agePresent = r.boolean();
    // The eight bytes exist only when the flag is set. Reading them regardless would swallow the
    // counts that come next.
    if (b.agePresent) b.age = r.int64();
    for (unsigned n = r.ushort(); n > 0; --n) {
        std::string name = r.string();
        b.counts.emplace_back(name, r.int32());
    }
    for (unsigned n = r.ushort(); n > 0; --n) {
        EventRecord e;
        e.name = r.string();
        for (unsigned p = r.ushort(); p > 0; --p) {
            std::string key = r.string();
            e.parameters.emplace_back(key, r.string());
        }
        e.offset = r.int64();
        e.duration = r.int64();
        b.events.push_back(e);
    }
    b.complete = r.boolean();
    b.totalErrors = r.int32();
    for (unsigned n = r.ushort(); n > 0; --n) {
        ErrorRecord e;
        e.time = r.int64();
        e.id = r.string();
        e.message = r.string();
        e.text = r.string();
        b.errors.push_back(e);
    }
    for (unsigned n = r.ushort(); n > 0; --n) b.impressions.push_back(readImpression(r));
    // Leftover bytes mean that writer and reader disagree about the layout, even when the reads
    // above happened to succeed.
    if (!r.atEnd()) throw std::runtime_error("bytes after the block");
    return b;
}

} // namespace kestrel_test
