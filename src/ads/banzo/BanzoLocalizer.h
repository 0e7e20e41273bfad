#pragma once
// Any thread.
// The SDK's few user-visible texts in the user's language: a strings file per language,
// downloaded once from the static content host into Documents/banzo/localization_cache/20100614
// and read on the first lookup, which keeps the table for the life of the process.

#include "platform/foundation/Value.h"

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quillan::banzo {

class BanzoURLDownload;

class BanzoLocalizer : public std::enable_shared_from_this<BanzoLocalizer> {
public:
    static BanzoLocalizer& sharedLocalizer();
    // The most bytes of a strings table the SDK takes, downloaded or read back. A table holds the
    // texts of a few prompts and buttons, a few KiB in any language; one past this is not kept,
    // and a file past it is not read (its texts stay the keys).
    static constexpr std::size_t kMaximumStringsLength = 256 * 1024;
    // Tests: the next use starts as a new process would (language and table read afresh).
    static void resetSharedLocalizer();

    // The first of the user defaults' "AppleLanguages"; "en" when they name none.
    std::string preferredLanguage() const;
    // The user defaults' "AppleLocale" when it is text.
    std::optional<std::string> currentLocale() const;
    // The table's text for the key when it has a non-empty one, else the key itself.
    std::string localizedStringForKey(std::string_view key);
    // Fetches the preferred language's strings file unless it is on disk already. A language
    // the server does not have (status 400 or more) gets an empty file, so it is not asked for
    // again; other failures leave no file and the next ad request tries again.
    void downloadResourcesIfNecessary();
    std::string stringsPathForLanguage(std::string_view language) const;
    static std::string cacheDirectory();

    BanzoLocalizer();

private:
    void downloadDidFinish(const std::shared_ptr<BanzoURLDownload>& download, bool succeeded);

    std::string language_;
    mutable std::mutex mutex_;
    std::optional<foundation::Dictionary> strings_;
    std::shared_ptr<BanzoURLDownload> download_;
};

} // namespace quillan::banzo
