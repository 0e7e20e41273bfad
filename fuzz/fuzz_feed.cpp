// Arbitrary bytes through FeedParser into a store front, as the feed service hands it a response
// body: encoding detection and every fall-back, the format parsers and the store. The store lives
// under a private home on a memory file system where there is one, and is wiped now and then.
#include "src/content/DataStore.h"
#include "src/content/Entities.h"
#include "src/content/FeedParser.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

using namespace quillan;

namespace {

void useScratchHome() {
    static bool done = [] {
        std::filesystem::path base = std::filesystem::exists("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
        std::string pattern = (base / "quillan-fuzz-feed-XXXXXX").string();
        if (char* home = ::mkdtemp(pattern.data())) ::setenv("QUILLAN_HOME", home, 1);
        return true;
    }();
    (void)done;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    useScratchHome();
    static unsigned runs = 0;
    {
        auto store = content::DataStore::create();
        auto parser = content::FeedParser::initWithData(foundation::Data(data, data + size));
        parser->setObjectStore(store);
        // A small cap now and then, so the cut is exercised too.
        if (size && data[size - 1] % 4 == 0) parser->setMaxEntries(data[size - 1] % 7 + 1);
        auto feed = parser->startProcessingData();
        if (!feed) __builtin_trap();
        // The entries of a feed are numbered 0 to n-1 without gaps and all belong to it.
        auto entries = feed->entries();
        std::vector<bool> seen(entries.size(), false);
        for (const auto& entry : entries) {
            auto order = entry->order();
            if (!order || *order < 0 || static_cast<std::size_t>(*order) >= seen.size() || seen[*order]) __builtin_trap();
            seen[*order] = true;
            if (entry->feed() != feed) __builtin_trap();
            (void)entry->links();
            (void)entry->geoPoint();
        }
        for (const auto& link : feed->links()) (void)link->href();
        store->save();
    }
    if (++runs % 32 == 0) content::DataStore::wipeout();
    return 0;
}
