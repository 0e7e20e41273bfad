/*
 * Looks up texts in a strings table on disk and fetches that table when its file is missing. The
 * file is the only link between the two halves: a finished download writes it, and the first
 * lookup reads it into strings_. A table that arrives after that first lookup is therefore not
 * used until a new localizer is made. mutex_ guards strings_ and download_, while language_ is set
 * in the constructor and only read afterwards, so it needs no lock.
 */
#include "src/ads/banzo/BanzoLocalizer.h"

#include "platform/foundation/FileManager.h"
#include "platform/foundation/Locale.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/UserDefaults.h"
#include "src/ads/banzo/BanzoURLDownload.h"
#include "src/ads/banzo/BanzoWire.h"
#include "src/formats/AppDocuments.h"

namespace quillan::banzo {

namespace {

// Guards the holder below, not the localizer's own state.
std::mutex gSharedMutex;
// Never destroyed: downloads and report threads may ask for texts until the process ends.
std::shared_ptr<BanzoLocalizer>* gShared = nullptr;

} // namespace

BanzoLocalizer& BanzoLocalizer::sharedLocalizer() {
    std::lock_guard lock(gSharedMutex);
    // The localizer must be owned by a shared_ptr, because downloadResourcesIfNecessary() relies
    // on weak_from_this().
    if (!gShared) gShared = new std::shared_ptr<BanzoLocalizer>(std::make_shared<BanzoLocalizer>());
    return **gShared;
}

void BanzoLocalizer::resetSharedLocalizer() {
    std::lock_guard lock(gSharedMutex);
    // This drops the holder's old localizer, so a reference got from sharedLocalizer() earlier
    // must not be used afterwards.
    if (gShared) *gShared = std::make_shared<BanzoLocalizer>();
}

BanzoLocalizer::BanzoLocalizer() {
    foundation::Array languages =
        foundation::UserDefaults::standardUserDefaults()->arrayForKey(foundation::kAppleLanguagesKey);
    if (!languages.empty() && languages.front().isString() && !languages.front().string()->empty())
        language_ = *languages.front().string();
    else
        language_ = "en";
    foundation::FileManager::defaultManager().createDirectoryAtPath(cacheDirectory(), true);
}

std::string BanzoLocalizer::cacheDirectory() {
    // The version is part of the path, so a new kBanzoVersion starts with an empty folder and
    // fetches its tables again.
    return formats::appDocumentsPath(formats::AppDocumentsPlace::BanzoCaches,
                                     std::string("localization_cache/") + kBanzoVersion);
}

std::string BanzoLocalizer::preferredLanguage() const { return language_; }

std::optional<std::string> BanzoLocalizer::currentLocale() const {
    foundation::Value locale = foundation::UserDefaults::standardUserDefaults()->objectForKey(foundation::kAppleLocaleKey);
    if (const std::string* text = locale.string()) return *text;
    return std::nullopt;
}

std::string BanzoLocalizer::stringsPathForLanguage(std::string_view language) const {
    return foundation::stringByAppendingPathComponent(cacheDirectory(), std::string(language) + ".strings");
}

std::string BanzoLocalizer::localizedStringForKey(std::string_view key) {
    std::lock_guard lock(mutex_);
    if (!strings_) {
        foundation::Error error;
        auto bytes = foundation::FileManager::defaultManager().contentsAtPath(stringsPathForLanguage(language_),
                                                                              kMaximumStringsLength, &error);
        auto table = bytes ? foundation::PropertyList::read(*bytes) : std::nullopt;
        // A missing or unreadable file is remembered as an empty table, so the disk is tried once
        // and later lookups fall through to the key.
        strings_ = table && table->isDictionary() ? *table->dictionary() : foundation::Dictionary();
    }
    const foundation::Value& text = (*strings_)[key];
    if (const std::string* found = text.string(); found && !found->empty()) return *found;
    return std::string(key);
}

void BanzoLocalizer::downloadResourcesIfNecessary() {
    // Existence alone counts, whatever the content: after a 404 for "fr" an empty fr.strings
    // stands here and ends the call.
    if (foundation::FileManager::defaultManager().fileExistsAtPath(stringsPathForLanguage(language_))) return;
    std::shared_ptr<BanzoURLDownload> download;
    {
        // The lock covers only the claim on download_. It is released before the start below,
        // because downloadDidFinish() takes the same mutex and would deadlock if a callback ran
        // inside the start call.
        std::lock_guard lock(mutex_);
        if (download_) return; // one already on its way
        download_ = download = BanzoURLDownload::create();
    }
    // The callbacks hold the localizer weakly: a strong reference would close a cycle through
    // download_, and a localizer replaced meanwhile simply gets no callback.
    std::weak_ptr<BanzoLocalizer> weak = weak_from_this();
    download->setDelegate(weak_from_this());
    download->setIdentifier(language_);
    download->setMaximumLength(kMaximumStringsLength);
    download->setSuccessSelector([weak](const std::shared_ptr<BanzoURLDownload>& d) {
        if (auto self = weak.lock()) self->downloadDidFinish(d, true);
    });
    download->setFailureSelector([weak](const std::shared_ptr<BanzoURLDownload>& d) {
        if (auto self = weak.lock()) self->downloadDidFinish(d, false);
    });
    download->loadContentsOfURLAtString(banzoStaticHostURL(std::string("/static/iphone/i18n/") + kBanzoVersion + "/" +
                                                           BanzoURLDownload::encodeURL(language_) + ".strings"));
}

void BanzoLocalizer::downloadDidFinish(const std::shared_ptr<BanzoURLDownload>& download, bool succeeded) {
    std::string path = stringsPathForLanguage(download->identifier());
    auto& files = foundation::FileManager::defaultManager();
    files.createDirectoryAtPath(cacheDirectory(), true);
    if (succeeded) {
        // Only a table is kept: anything else would stop the language being asked for again.
        foundation::Data body = download->data();
        auto table = foundation::PropertyList::read(body);
        if (table && table->isDictionary()) files.writeAtomically(path, body);
    } else if (auto error = download->error(); error && error->code == kBanzoURLDownloadErrorStatus) {
        files.writeAtomically(path, {});
    } else if (error) {
        QLOG(this, "The strings table for %s is not kept: %s", download->identifier().c_str(),
             error->localizedDescription().c_str());
    }
    // The file is written before download_ is cleared, so a request that begins after the clear
    // finds the file instead of starting a second download.
    std::lock_guard lock(mutex_);
    if (download_ == download) download_.reset();
    download->cancel();
}

} // namespace quillan::banzo
