#pragma once
// The app's own places in Documents. Documents is shared with the html modules' pages, whose File
// and Sound commands reach the names in it, so whatever the app keeps there lies in one of the
// places named here, each an entry of Documents itself: a folder and all it holds, or a family of
// files whose names begin alike (a database, its journals and the copy set aside when damaged).
// Every path of the app's in Documents is made by appDocumentsPath from one of these places (no
// other code names a path there: scripts/check-app-documents holds it), and the pages' commands
// refuse every name in them. A new file of the app's goes in a place, or is a new place here.
// The places are where earlier versions kept the same files: homes they made open as they did.

#include <span>
#include <string>
#include <string_view>

namespace quillan::formats {

enum class AppDocumentsPlace {
    ContentStore,         // the content store, its journals, a damaged store set aside
    FeedArchives,         // feeds archived by title
    ObjectArchives,       // objects archived by name
    EntryImages,          // the pictures of feed entries
    AdStore,              // the ad banner controller's object store
    KestrelResponses,     // analytics server answers saved for later
    KestrelLog,           // the analytics SDK's own log
    BanzoCaches,          // Banzo's strings, fetched once
    MirabelTrackingV1,    // the tracking database older versions kept here, moved to Library
    LegacyConfiguration,  // the configuration copy older versions kept here, moved to Library
};

struct AppDocumentsPlaceInfo {
    AppDocumentsPlace place;
    const char* name;
    // A folder with all it holds; otherwise every entry whose name begins with `name`.
    bool folder;
};

// Every place, in the order of the enumeration.
std::span<const AppDocumentsPlaceInfo> appDocumentsPlaces();

// "Documents/<name>/<rest>" for a folder ("Documents/<name>" when rest is empty), and
// "Documents/<name><rest>" for a family of files: the place's path relative to the home.
std::string appDocumentsRelativePath(AppDocumentsPlace place, std::string_view rest = {});
// The same in this home's Documents, which is made when missing (as every sandbox folder is).
std::string appDocumentsPath(AppDocumentsPlace place, std::string_view rest = {});

// Whether an entry of Documents by this name is in one of the places, or would be taken for one:
// compared as a file system that ignores case and trailing dots compares names, and a family's
// names also with a dot before them (the temporary file an atomic write makes beside its file).
bool isAppDocumentsEntry(std::string_view name);

} // namespace quillan::formats
