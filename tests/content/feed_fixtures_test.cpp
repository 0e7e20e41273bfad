// Whole parsed feeds against recorded results: every sample feed of the demo and every seed of the
// feed fuzz corpus is parsed and the whole Feed (its fields, links and every entry with its links
// and point) is printed as text and compared with the record under tests/fixtures/feeds/.
// QUILLAN_RECORD_FEEDS=1 writes the records instead (only after checking a change is meant).
//
// The corpus seeds named web-… are feeds as sites publish them (undeclared HTML references, bare
// ampersands, byte-order marks, legacy encodings, a namespaced RSS 2.0): a table checks their
// text field by field too.
#include "src/content/AbstractParser.h"
#include "src/content/DataStore.h"
#include "src/content/Entities.h"
#include "src/content/FeedParser.h"

#include "platform/foundation/Locale.h"
#include "platform/foundation/Log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using namespace quillan;
using namespace quillan::content;

namespace {

namespace fs = std::filesystem;

// Quoted with C escapes for control bytes, or "-" when absent.
std::string shown(const std::optional<std::string>& text) {
    if (!text) return "-";
    std::string out = "\"";
    for (unsigned char c : *text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

template <class T> std::string shownValue(const std::optional<T>& value) {
    if (!value) return "-";
    std::ostringstream out;
    out.precision(9);
    out << *value;
    return out.str();
}

template <class L> std::vector<std::shared_ptr<L>> byOrder(std::vector<std::shared_ptr<L>> list) {
    std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
        if (a->order() != b->order()) return a->order() < b->order();
        return a->href() < b->href();
    });
    return list;
}

template <class L> void printLinks(std::ostream& out, const std::vector<std::shared_ptr<L>>& links, const char* indent) {
    for (const auto& link : byOrder(links))
        out << indent << "link order=" << shownValue(link->order()) << " href=" << shown(link->href())
            << " rel=" << shown(link->rel()) << " type=" << shown(link->type()) << " title=" << shown(link->title())
            << "\n";
}

} // namespace

// The whole feed as text, entries in their order.
std::string describeFeed(const std::shared_ptr<Feed>& feed) {
    std::ostringstream out;
    if (!feed) return "no feed\n";
    out << "feed host=" << shown(feed->host()) << " url=" << shown(feed->url()) << " key=" << shown(feed->key()) << "\n";
    printLinks(out, feed->links(), "  ");
    auto entries = feed->entries();
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a->order() < b->order(); });
    for (const auto& e : entries) {
        out << "entry order=" << shownValue(e->order()) << "\n"
            << "  guid=" << shown(e->guid()) << "\n"
            << "  title=" << shown(e->title()) << "\n"
            << "  author=" << shown(e->author()) << "\n"
            << "  updated=" << shown(e->updated()) << "\n"
            << "  summary=" << shown(e->summary()) << "\n"
            << "  content=" << shown(e->content()) << "\n"
            << "  formattedDescription=" << shown(e->formattedDescription()) << "\n"
            << "  mediaSummary=" << shown(e->mediaSummary()) << "\n"
            << "  type=" << shown(e->type()) << "\n"
            << "  useHost=" << shownValue(e->useHost()) << "\n"
            << "  thumbnailURL=" << shown(e->thumbnailURL()) << "\n"
            << "  fullSizedImageURL=" << shown(e->fullSizedImageURL()) << "\n";
        printLinks(out, e->links(), "  ");
        if (auto point = e->geoPoint()) out << "  point lat=" << shownValue(point->lat()) << " lng=" << shownValue(point->lng()) << "\n";
        if (e->feed() != feed) out << "  (belongs to another feed)\n";
    }
    return out.str();
}

namespace {

struct FeedFixturesTest : ::testing::Test {
    void SetUp() override {
        DataStore::shutdown();
        DataStore::wipeout();
        foundation::setCurrentLocaleIdentifier("en_US");
        foundation::setSystemTimeZoneName("UTC");
        AbstractParser::setMaxEntries(0);
        foundation::setLogSink([](const std::string&) {});
        store = DataStore::create();
    }
    void TearDown() override {
        store.reset();
        foundation::setLogSink(nullptr);
        foundation::setSystemTimeZoneName("");
    }

    std::shared_ptr<Feed> parse(const fs::path& file) {
        std::ifstream in(file, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        parser = FeedParser::initWithData(foundation::Data(bytes.begin(), bytes.end()));
        parser->setObjectStore(store);
        return parser->startProcessingData();
    }
    std::string parsed(const fs::path& file) { return describeFeed(parse(file)); }

    std::shared_ptr<DataStore> store;
    std::shared_ptr<FeedParser> parser;
};

std::vector<fs::path> sampleFeeds() {
    std::vector<fs::path> files;
    for (const char* folder : {"demo/feeds", "fuzz/corpus/feed"})
        for (const auto& entry : fs::directory_iterator(fs::path(QUILLAN_SOURCE_DIR) / folder))
            if (entry.is_regular_file()) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
}

// tests/fixtures/feeds/demo-news.xml.txt for demo/feeds/news.xml, corpus-… for the corpus.
fs::path recordOf(const fs::path& sample) {
    const char* prefix = sample.parent_path().filename() == "feeds" ? "demo-" : "corpus-";
    return fs::path(QUILLAN_FIXTURES) / "feeds" / (prefix + sample.filename().string() + ".txt");
}

TEST_F(FeedFixturesTest, EverySampleFeedParsesAsRecorded) {
    const bool record = std::getenv("QUILLAN_RECORD_FEEDS") != nullptr;
    auto samples = sampleFeeds();
    ASSERT_FALSE(samples.empty());
    std::size_t compared = 0;
    for (const auto& sample : samples) {
        SCOPED_TRACE(sample.string());
        std::string text = parsed(sample);
        fs::path file = recordOf(sample);
        if (record) {
            fs::create_directories(file.parent_path());
            std::ofstream(file, std::ios::binary) << text;
            continue;
        }
        std::ifstream in(file, std::ios::binary);
        if (!in) continue; // a seed added later (crashers, new fixtures) has no record
        std::string expected((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(text, expected);
        ++compared;
    }
    if (!record) {
        EXPECT_GE(compared, 10u);
    }
}

TEST_F(FeedFixturesTest, FeedsAsTheWebPublishesThem) {
    struct Case {
        const char* file;
        const char* encoding; // what the body was read as
        const char* title;
        const char* summary;
        const char* link;
        const char* guid;
    };
    const Case cases[] = {
        // Declared encodings beyond the three fixed rules, read through ICU.
        {"web-windows-1251.xml", "windows-1251", "Новости дня", "Привет, мир", "http://example.org/1", "item-1"},
        {"web-koi8-r.xml", "KOI8-R", "Новости", "Привет, мир", "http://example.org/1", "item-1"},
        {"web-iso-8859-15.xml", "ISO-8859-15", "Prix : 5 €", "Œuvre complète", "http://example.org/1", "item-1"},
        {"web-euc-kr.xml", "EUC-KR", "오늘의 뉴스", "안녕하세요 세계", "http://example.org/1", "item-1"},
        {"web-shift_jis.xml", "Shift_JIS", "今日のニュース", "こんにちは世界", "http://example.org/1", "item-1"},
        {"web-gb2312.xml", "GB2312", "今天的新闻", "你好世界", "http://example.org/1", "item-1"},
        {"web-big5.xml", "Big5", "今天的新聞", "你好世界", "http://example.org/1", "item-1"},
        // A byte-order mark decides before the declaration.
        {"web-utf-16be-bom.xml", "UTF-16BE", "Grüße aus Köln", "Ünïcödé ✓ 𝄞", "http://example.org/1", "item-1"},
        {"web-utf-32le-bom.xml", "UTF-32LE", "Grüße aus Köln", "Ünïcödé ✓ 𝄞", "http://example.org/1", "item-1"},
        {"web-utf-32be-bom.xml", "UTF-32BE", "Grüße aus Köln", "Ünïcödé ✓ 𝄞", "http://example.org/1", "item-1"},
        // An undeclared HTML name before a link with "&amp;": neither is lost; double-escaped
        // text is still the entity converter's.
        {"web-html-entities.xml", "UTF-8", "Café — menu…", "Tom & Jerry, &eacute;", "http://example.org/?a=1&b=2",
         "http://example.org/?a=1&b=2"},
        // A bare "&" is kept, and so is every reference after it.
        {"web-bare-ampersand.xml", "UTF-8", "Fish & Chips", "Salt & vinegar", "http://example.org/?a=1&b=2", "a&b&c"},
        {"web-nbsp-numeric.xml", "UTF-8", "It’s\u00A0here", "Don’t\u00A0stop © 2026", "http://example.org/it’s", "nbsp-1"},
        // RSS 2.0 in a default namespace.
        {"web-namespaced-rss2.xml", "UTF-8", "Namespaced", "Found by local name", "http://example.org/1", "ns-1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        auto feed = parse(fs::path(QUILLAN_SOURCE_DIR) / "fuzz/corpus/feed" / c.file);
        ASSERT_TRUE(feed);
        EXPECT_EQ(parser->documentEncoding(), c.encoding);
        auto entries = feed->entries();
        ASSERT_EQ(entries.size(), 1u);
        const auto& entry = entries[0];
        EXPECT_EQ(entry->title(), c.title);
        EXPECT_EQ(entry->summary(), c.summary);
        auto links = entry->links();
        ASSERT_EQ(links.size(), 1u);
        EXPECT_EQ(links[0]->href(), c.link);
        EXPECT_EQ(entry->guid(), c.guid);
        auto feedLinks = feed->links();
        ASSERT_EQ(feedLinks.size(), 1u);
        EXPECT_EQ(feedLinks[0]->href(), "http://example.org/");
    }
}

} // namespace
