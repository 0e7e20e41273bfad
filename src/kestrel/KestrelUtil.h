#pragma once
// The analytics SDK's utilities: its debug mode and debug log file, the handler every entry point
// gives the exceptions it catches (so the SDK's own failures never reach the host application),
// and small helpers of the ad views (screen bounds by canvas orientation, number parsing).

#include "platform/foundation/Error.h"
#include "platform/foundation/Log.h"
#include "platform/ui/Geometry.h"

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quillan::ui {
class View;
}

namespace quillan::kestrel {

// A text as the log writes it: "(null)" when there is none.
inline const char* shown(const std::optional<std::string>& text) { return text ? text->c_str() : "(null)"; }

// The setting that holds the debug secret; without it debug mode never unlocks.
inline constexpr const char* kDebugSecretSetting = "kestrel_debug_secret";

class KestrelUtil {
public:
    // Unlocks debug mode for the rest of the process when `code` is the lower-case hex SHA-1 of
    // the API key followed by the debug secret (compared in constant time).
    static void unlockDebugMode(const std::string& code, const std::string& apiKey);
    static bool isDebugModeUnlocked();

    // Appends the message to Documents/kestrel.logfile.txt, one scrambled line per piece between
    // control characters, each prefixed with the date.
    static void logToFile(const std::string& message);
    // The log's scrambling (a three-rail transposition of the characters) and its inverse.
    static std::string transposeEncode(std::string_view text);
    static std::string transposeDecode(std::string_view text);
    // Writes a debug line (console and log file) while debug mode is unlocked.
    static void debug(const std::string& line);

    static void setShowErrorInLogEnabled(bool enabled);
    static bool showErrorInLog();

    // Turn whatever was caught into debug lines; never rethrow.
    static void handleException(const foundation::Exception& exception);
    static void handleException(const foundation::Error& error);
    static void handleException(const std::string& other);
    // From inside a catch block: hands the exception being handled to the right handler.
    static void handleCurrentException();

    // An absent orientation compares equal to every name (so it counts as landscape).
    static ui::Rect screenBounds(const std::optional<std::string>& orientation);
    static bool canvasInLandscape(const std::optional<std::string>& orientation);
    static bool canvasInLandscapeRight(const std::optional<std::string>& orientation);
    static bool canvasInLandscapeLeft(const std::optional<std::string>& orientation);
    static void removeViewFromSuperview(const std::shared_ptr<ui::View>& view);
    // A decimal number in the current locale's style ("12", "1,234.5"); nothing for other text.
    static std::optional<double> convertStrToNum(std::string_view text);

    // The API key as debug lines may show it: its last four characters only.
    static std::string maskedKey(std::string_view apiKey);

    // Tests: debug mode off, flags cleared.
    static void resetForTesting();
};

// Runs `body`; an exception it raises goes to the handler and the call returns normally.
template <class Body> void guardedCall(Body&& body) {
    try {
        body();
    } catch (...) {
        KestrelUtil::handleCurrentException();
    }
}

} // namespace quillan::kestrel

// A debug line, formatted only while debug mode is unlocked.
#define KESTREL_DEBUG(...)                                                                      \
    do {                                                                                        \
        if (::quillan::kestrel::KestrelUtil::isDebugModeUnlocked())                             \
            ::quillan::kestrel::KestrelUtil::debug(::quillan::foundation::stringWithFormat(__VA_ARGS__)); \
    } while (0)
