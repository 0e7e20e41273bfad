/*
 * Maps each of the app's places in Documents to its name on disk, builds paths from it and tells
 * whether a given entry name belongs to one. A single table drives all of this, so a path made
 * here and the check on names cannot drift apart.
 */
#include "src/formats/AppDocuments.h"

#include "platform/foundation/FileManager.h"
#include "platform/foundation/Text.h"

#include <array>

namespace quillan::formats {

namespace {

using Place = AppDocumentsPlace;

constexpr std::array<AppDocumentsPlaceInfo, 10> kAppDocumentsPlaces{{
    {Place::ContentStore, "PlexaDataModel.sqlite", false},
    {Place::FeedArchives, "feed_archives", true},
    {Place::ObjectArchives, "archived_objects", true},
    {Place::EntryImages, "images", true},
    {Place::AdStore, "MMAdViewClient.sqlite", false},
    {Place::KestrelResponses, "kestrelResponse", false},
    {Place::KestrelLog, "kestrel.logfile.txt", false},
    {Place::BanzoCaches, "banzo", true},
    {Place::MirabelTrackingV1, "Mirabel", true},
    {Place::LegacyConfiguration, "configuration", true},
}};

constexpr bool inEnumerationOrder() {
    for (std::size_t i = 0; i < kAppDocumentsPlaces.size(); ++i)
        if (static_cast<std::size_t>(kAppDocumentsPlaces[i].place) != i) return false;
    // Ties the table's length to the last enumerator (9 + 1 = 10 rows), so a row for a place added
    // after it compiles only once this line names the new last one.
    return static_cast<std::size_t>(Place::LegacyConfiguration) + 1 == kAppDocumentsPlaces.size();
}
static_assert(inEnumerationOrder(), "one row per place, in the order of the enumeration");

// Indexes by enumerator value, which is sound only because of the assertion above.
const AppDocumentsPlaceInfo& infoOf(Place place) { return kAppDocumentsPlaces[static_cast<std::size_t>(place)]; }

std::string nameInPlace(Place place, std::string_view rest) {
    const AppDocumentsPlaceInfo& info = infoOf(place);
    std::string name = info.name;
    // A folder gets a slash, a family of files a bare suffix: FeedArchives with "a" gives
    // "feed_archives/a", ContentStore with "-wal" gives "PlexaDataModel.sqlite-wal".
    if (!rest.empty()) name += (info.folder ? "/" : "") + std::string(rest);
    return name;
}

// The name as a file system that ignores case and trailing dots sees it.
std::string comparable(std::string_view name) {
    while (name.size() > 1 && name.back() == '.') name.remove_suffix(1);
    // The dots are gone by now, so "Images.." compares equal to "images"; a lone "." is kept.
    return foundation::caseFolded(name);
}

} // namespace

std::span<const AppDocumentsPlaceInfo> appDocumentsPlaces() { return kAppDocumentsPlaces; }

std::string appDocumentsRelativePath(AppDocumentsPlace place, std::string_view rest) {
    return "Documents/" + nameInPlace(place, rest);
}

std::string appDocumentsPath(AppDocumentsPlace place, std::string_view rest) {
    return foundation::stringByAppendingPathComponent(foundation::documentsDirectory(), nameInPlace(place, rest));
}

bool isAppDocumentsEntry(std::string_view name) {
    // The places' names as they are compared, folded once.
    static const std::array<std::string, kAppDocumentsPlaces.size()> kComparable = [] {
        std::array<std::string, kAppDocumentsPlaces.size()> names;
        for (std::size_t i = 0; i < names.size(); ++i) names[i] = comparable(kAppDocumentsPlaces[i].name);
        return names;
    }();
    // Must be a single entry name and not a path: "images/x" does not equal the folder's name and
    // would not match.
    const std::string entry = comparable(name);
    for (std::size_t i = 0; i < kComparable.size(); ++i) {
        const std::string& own = kComparable[i];
        // Folders match whole names, so "images2" is free, while families match by prefix, so
        // "kestrel.logfile.txt.1" is taken.
        if (kAppDocumentsPlaces[i].folder ? entry == own : entry.starts_with(own) || entry.starts_with("." + own))
            return true;
    }
    return false;
}

} // namespace quillan::formats
