// Arbitrary bytes through FeedParser into a store front, as the feed service hands it a response
// body: encoding detection and every fall-back, the format parsers and the store. The store lives
// under a private home on a memory file system where there is one, and is wiped now and then.
// Each input is read twice, entries while the document is parsed and from the whole document,
// and the two feeds must be the same; a third reading refreshes the saved feed in place, which
// must then read as it did.
#include "src/content/DataStore.h"
#include "src/content/Entities.h"
#include "src/content/FeedParser.h"
#include "src/content/FeedService.h"

#include <algorithm>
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

void add(std::string& out, const std::optional<std::string>& text) {
    out += text ? "\"" + *text + "\"" : std::string("-");
    out += '|';
}

template <class L> void addLinks(std::string& out, std::vector<std::shared_ptr<L>> links) {
    std::sort(links.begin(), links.end(), [](const auto& a, const auto& b) { return a->order() < b->order(); });
    for (const auto& link : links) {
        out += std::to_string(link->order().value_or(-1)) + ":";
        for (const auto& text : {link->href(), link->rel(), link->type(), link->title()}) add(out, text);
    }
    out += '\n';
}

// Everything the parse stored of the feed, as text.
std::string summary(const std::shared_ptr<content::Feed>& feed) {
    std::string out;
    add(out, feed->host());
    addLinks(out, feed->links());
    auto entries = feed->entries();
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a->order() < b->order(); });
    for (const auto& e : entries) {
        for (const auto& text : {e->guid(), e->title(), e->author(), e->updated(), e->summary(), e->content(),
                                 e->formattedDescription(), e->mediaSummary(), e->type(), e->thumbnailURL(),
                                 e->fullSizedImageURL()})
            add(out, text);
        out += std::to_string(e->useHost().value_or(false)) + (e->useHost() ? "" : "-");
        if (auto point = e->geoPoint()) out += std::to_string(point->lat().value_or(0)) + "," + std::to_string(point->lng().value_or(0));
        addLinks(out, e->links());
    }
    return out;
}

std::shared_ptr<content::Feed> parse(const std::shared_ptr<content::DataStore>& store, const std::uint8_t* data,
                                     std::size_t size, bool whileParsing) {
    auto parser = content::FeedParser::initWithData(foundation::Data(data, data + size));
    parser->setObjectStore(store);
    parser->setReadsEntriesWhileParsing(whileParsing);
    // Relative addresses are resolved against the feed's address, as the feed service has them.
    parser->setDocumentAddress("http://127.0.0.1:8731/feeds/fuzz.xml");
    // A small cap now and then, so the cut is exercised too.
    if (size && data[size - 1] % 4 == 0) parser->setMaxEntries(data[size - 1] % 7 + 1);
    return parser->startProcessingData();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    useScratchHome();
    static unsigned runs = 0;
    {
        auto store = content::DataStore::create();
        auto feed = parse(store, data, size, true);
        if (!feed) __builtin_trap();
        // Entries read while the document is parsed are the ones the whole document gives.
        auto wholeStore = content::DataStore::create();
        auto whole = parse(wholeStore, data, size, false);
        if (!whole || summary(feed) != summary(whole)) __builtin_trap();
        wholeStore->managedObjectContext()->reset();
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
        // The same document again refreshes the saved feed in place: the same feed, the same rows.
        const std::string saved = summary(feed);
        const std::size_t rows = feed->entries().size();
        auto again = parse(store, data, size, true);
        if (!again) __builtin_trap();
        content::FeedService::refreshStoredFeed(feed, again);
        store->save();
        if (summary(feed) != saved || feed->entries().size() != rows || !again->isDeleted()) __builtin_trap();
    }
    if (++runs % 32 == 0) content::DataStore::wipeout();
    return 0;
}
