/*
 * Carries the SDK's diagnostics from a caught exception to the log, and holds a few small helpers
 * for screen bounds, number parsing and key masking. handleCurrentException sorts the exception in
 * flight by type into a handleException overload, which passes its lines to debug; debug prints
 * each line and gives it to logToFile, which masks, splits, dates and scrambles it. The path is
 * closed until unlockDebugMode accepts a code, though logToFile and the scrambling functions can
 * also be called directly. The state shared between threads is two atomic flags and the mutex
 * around the log file.
 */
#include "src/kestrel/KestrelUtil.h"

#include "platform/foundation/AddressPasswords.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Locale.h"
#include "platform/foundation/Text.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/security/Digest.h"
#include "platform/ui/View.h"
#include "src/formats/AppDocuments.h"

#include <unicode/fmtable.h>
#include <unicode/numfmt.h>
#include <unicode/parsepos.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <vector>

namespace quillan::kestrel {

namespace {

std::atomic<bool> gDebugModeUnlocked{false};
std::atomic<bool> gShowErrorInLog{false};

// One writer at a time: the main thread and a report thread may both log.
std::mutex& logFileMutex() {
    static std::mutex m;
    return m;
}

// Decodes UTF-8 so that later steps move whole characters, not bytes. An ill-formed sequence
// becomes U+FFFD, so such text does not come back byte for byte after encoding and decoding.
std::vector<char32_t> codePoints(std::string_view text) {
    std::vector<char32_t> out;
    out.reserve(text.size());
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    int32_t length = static_cast<int32_t>(text.size());
    for (int32_t i = 0; i < length;) {
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        out.push_back(c < 0 ? 0xFFFD : static_cast<char32_t>(c));
    }
    return out;
}

// The append macro checks neither the value nor the buffer. That holds because the values come
// from codePoints, which yields valid characters, each taking at most four bytes.
std::string utf8(const std::vector<char32_t>& points) {
    std::string out;
    out.reserve(points.size());
    for (char32_t c : points) {
        std::uint8_t buffer[4];
        int32_t n = 0;
        U8_APPEND_UNSAFE(buffer, n, static_cast<UChar32>(c));
        out.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
    }
    return out;
}

// Encoding and decoding both take the rail count from here; log lines written with a different
// count would no longer decode.
constexpr std::size_t kRails = 3;

// The rail (0, 1, 2, 1, 0, 1, 2, …) of each position of a text of `count` characters.
std::vector<std::size_t> railsOf(std::size_t count) {
    std::vector<std::size_t> rails(count);
    constexpr std::size_t cycle = 2 * (kRails - 1);
    for (std::size_t i = 0; i < count; ++i) {
        std::size_t phase = i % cycle;
        // With three rails the cycle is 4: phases 0, 1 and 2 are their own rails, and phase 3
        // turns back to rail 4 - 3 = 1.
        rails[i] = phase < kRails ? phase : cycle - phase;
    }
    return rails;
}

// The platform's description of a date: "2011-03-04 12:00:00 +0000".
std::string dateDescription(foundation::Date date) {
    double seconds = std::floor(date.unix());
    // A date that is not finite or is absurdly far away prints as the epoch, which keeps the cast
    // to time_t defined and the year within what gmtime_r can hold.
    if (!std::isfinite(seconds) || std::fabs(seconds) > 1e15) seconds = 0;
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm parts{};
    ::gmtime_r(&t, &parts);
    char text[64];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S +0000", &parts);
    return text;
}

// Format characters count too, not just line breaks and the like: a zero-width joiner, for
// example, splits a message and is dropped from it.
bool isControl(char32_t c) {
    auto type = u_charType(static_cast<UChar32>(c));
    return type == U_CONTROL_CHAR || type == U_FORMAT_CHAR;
}

bool equalsName(const std::optional<std::string>& orientation, std::string_view name) {
    return !orientation || foundation::caseInsensitiveCompare(*orientation, name) == 0;
}

} // namespace

void KestrelUtil::unlockDebugMode(const std::string& code, const std::string& apiKey) {
    // Once unlocked, a later call with a wrong code does not lock it again.
    if (gDebugModeUnlocked.load()) return;
    std::string secret = foundation::UserDefaults::standardUserDefaults()->stringForKey(kDebugSecretSetting);
    if (secret.empty()) return; // no secret configured: nothing unlocks
    std::string expected = security::lowercaseHex(security::sha1(apiKey + secret));
    if (security::constantTimeEquals(code, expected)) gDebugModeUnlocked.store(true);
}

bool KestrelUtil::isDebugModeUnlocked() { return gDebugModeUnlocked.load(); }

// Writes out the characters of rail 0, then rail 1, then rail 2. "ABCDEFG" lies on rails 0, 1, 2,
// 1, 0, 1, 2 and so becomes "AE" + "BDF" + "CG" = "AEBDFCG".
std::string KestrelUtil::transposeEncode(std::string_view text) {
    auto points = codePoints(text);
    auto rails = railsOf(points.size());
    std::vector<char32_t> out;
    out.reserve(points.size());
    for (std::size_t rail = 0; rail < kRails; ++rail)
        for (std::size_t i = 0; i < points.size(); ++i)
            if (rails[i] == rail) out.push_back(points[i]);
    return utf8(out);
}

std::string KestrelUtil::transposeDecode(std::string_view text) {
    auto points = codePoints(text);
    auto rails = railsOf(points.size());
    // Where each rail's run starts in the scrambled text.
    std::size_t next[kRails] = {};
    // Each character pushes the start of the later rails back by one. For seven characters the
    // rails hold 2, 3 and 2, so the runs start at 0, 2 and 5.
    for (std::size_t rail : rails)
        for (std::size_t later = rail + 1; later < kRails; ++later) ++next[later];
    std::vector<char32_t> out;
    out.reserve(points.size());
    // Walking the original positions, each takes the next unread character of its rail: "AEBDFCG"
    // is read at 0, 2, 5, 3, 1, 4, 6 and gives "ABCDEFG".
    for (std::size_t rail : rails) out.push_back(points[next[rail]++]);
    return utf8(out);
}

void KestrelUtil::logToFile(const std::string& message) {
    std::string path = formats::appDocumentsPath(formats::AppDocumentsPlace::KestrelLog);
    // Starting with one piece means that an empty message still writes a dated line. Two control
    // characters in a row leave an empty piece between them, so "a\r\nb" writes three lines.
    std::vector<std::string> pieces(1);
    // An address's password is kept out of this log as out of the program's own.
    for (char32_t c : codePoints(foundation::maskingAddressPasswords(message))) {
        if (isControl(c)) pieces.emplace_back();
        else pieces.back() += utf8({c});
    }
    std::string date = dateDescription(foundation::Date::now());
    // Held from opening to closing, so the pieces of one message stay together in the file.
    std::lock_guard lock(logFileMutex());
    std::FILE* file = std::fopen(path.c_str(), "a+");
    if (!file) {
        // Goes straight to the console: debug would call logToFile again, which would fail the
        // same way and try to take the mutex this thread already holds.
        QLOG(nullptr, "Kestrel: logToFile: Failed to open log file");
        return;
    }
    for (const auto& piece : pieces) {
        // Date and text are scrambled as one string, so a line has to be decoded whole before even
        // its date can be read.
        std::string line = transposeEncode(date + " " + piece);
        std::fprintf(file, "%s\n", line.c_str());
    }
    std::fclose(file);
}

void KestrelUtil::debug(const std::string& line) {
    if (!isDebugModeUnlocked()) return;
    QLOG(nullptr, "%s", line.c_str());
    logToFile(line);
}

void KestrelUtil::setShowErrorInLogEnabled(bool enabled) { gShowErrorInLog.store(enabled); }
bool KestrelUtil::showErrorInLog() { return gShowErrorInLog.load(); }

void KestrelUtil::handleException(const foundation::Exception& exception) {
    // debug makes the same check; making it here first spares building the descriptions while
    // debug mode is locked.
    if (!isDebugModeUnlocked()) return;
    debug("Kestrel: Caught Exception in Kestrel Analytics Code");
    debug("Kestrel: -----------------------------------------");
    debug("Kestrel: Name:" + exception.name() + " Reason:" + exception.reason());
    debug("Kestrel: " + foundation::Value(exception.userInfo()).description());
}

void KestrelUtil::handleException(const foundation::Error& error) {
    if (!isDebugModeUnlocked()) return;
    debug("Kestrel: Caught Error in Kestrel Analytics Code");
    debug("Kestrel: -----------------------------------------");
    debug(foundation::stringWithFormat("Kestrel: Code:%lld Domain:%s", error.code, error.domain.c_str()));
    debug("Kestrel: " + foundation::Value(error.userInfo).description());
}

void KestrelUtil::handleException(const std::string& other) {
    if (!isDebugModeUnlocked()) return;
    debug("Kestrel: Caught Error in Kestrel Analytics Code");
    debug("Kestrel: " + other);
}

void KestrelUtil::handleCurrentException() {
    try {
        // Raises the exception being handled once more so that the catches below can tell its
        // type. With no exception being handled, this statement ends the process.
        throw;
    } catch (const foundation::Exception& exception) {
        handleException(exception);
    } catch (const foundation::Error& error) {
        handleException(error);
    } catch (const std::exception& other) {
        handleException(std::string(other.what()));
    } catch (...) {
        handleException(std::string("an exception of unknown type"));
    }
}

ui::Rect KestrelUtil::screenBounds(const std::optional<std::string>& orientation) {
    // The sizes are fixed, not measured. No orientation gives 480 by 320, and a name that is
    // neither landscape one, such as "portrait", gives 320 by 480.
    return canvasInLandscape(orientation) ? ui::Rect(0, 0, 480, 320) : ui::Rect(0, 0, 320, 480);
}

bool KestrelUtil::canvasInLandscape(const std::optional<std::string>& orientation) {
    return canvasInLandscapeRight(orientation) || canvasInLandscapeLeft(orientation);
}

bool KestrelUtil::canvasInLandscapeRight(const std::optional<std::string>& orientation) {
    return equalsName(orientation, "landscapeRight");
}

bool KestrelUtil::canvasInLandscapeLeft(const std::optional<std::string>& orientation) {
    return equalsName(orientation, "landscapeLeft");
}

void KestrelUtil::removeViewFromSuperview(const std::shared_ptr<ui::View>& view) {
    if (view) view->removeFromSuperview();
}

std::optional<double> KestrelUtil::convertStrToNum(std::string_view text) {
    if (text.empty() || !foundation::mayReadAsNumber(text)) return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    // The locale decides what the signs mean: "1.234" is 1.234 in US English but 1234 in German.
    std::unique_ptr<icu::NumberFormat> format(
        icu::NumberFormat::createInstance(icu::Locale(foundation::currentLocaleIdentifier().c_str()), status));
    if (U_FAILURE(status) || !format) return std::nullopt;
    icu::UnicodeString input = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    icu::Formattable result;
    icu::ParsePosition position(0);
    format->parse(input, result, position);
    // ICU stops quietly at the first character it cannot use, so the whole text must have been
    // consumed: "12abc" stops at index 2 of 5 and gives nothing.
    if (position.getIndex() != input.length() || position.getErrorIndex() >= 0) return std::nullopt;
    status = U_ZERO_ERROR;
    double value = result.getDouble(status);
    if (U_FAILURE(status)) return std::nullopt;
    return value;
}

std::string KestrelUtil::maskedKey(std::string_view apiKey) {
    auto points = codePoints(apiKey);
    // For a key this short the last four characters would be the whole key, so none is shown.
    // Longer keys get the same four stars whatever their length: "abcdefgh" shows as "****efgh".
    if (points.size() <= 4) return "****";
    return "****" + utf8(std::vector<char32_t>(points.end() - 4, points.end()));
}

void KestrelUtil::resetForTesting() {
    gDebugModeUnlocked.store(false);
    gShowErrorInLog.store(false);
}

} // namespace quillan::kestrel
