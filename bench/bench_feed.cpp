// The feed road: parse, map and store a generated 1,000-item RSS 2.0 feed (links, thumbnails,
// dates, positions) through FeedParser into a fresh store front, beside the bare libxml2 parse +
// walk of the same bytes in the same run. A second measure adds the save to the SQLite store.
// Each benchmark reports the process's peak resident memory once it has run.
#include "bench/support/ratio.h"
#include "platform/foundation/Locale.h"
#include "platform/foundation/Log.h"
#include "src/content/AbstractParser.h"
#include "src/content/DataStore.h"
#include "src/content/Entities.h"
#include "src/content/FeedParser.h"
#include "src/formats/XMLDocument.h"

#include <benchmark/benchmark.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <string>

using namespace quillan;

namespace {

const foundation::Data& feedDocument() {
    static const foundation::Data data = [] {
        std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<rss version=\"2.0\" "
                          "xmlns:media=\"http://search.yahoo.com/mrss/\" xmlns:georss=\"http://www.georss.org/georss\">"
                          "<channel><title>Bench feed</title><link>http://example.com/</link>"
                          "<description>A generated feed</description>\n";
        for (int i = 0; i < 1000; ++i) {
            std::string n = std::to_string(i);
            std::string day = std::to_string(i % 28 + 1);
            xml += "<item><title>Item number " + n + " &amp; friends</title><link>http://example.com/items/" + n +
                   "</link><guid isPermaLink=\"false\">guid-" + n + "</guid><pubDate>Sat, " + day +
                   " Dec 2026 17:" + std::to_string(10 + i % 50) + ":00</pubDate><description><![CDATA[<p>Body of item " + n +
                   " with <b>markup</b> &amp; an image <img src=\"/images/" + n + ".jpg\" alt=\"\"> and text that runs "
                   "on for a while, as feed summaries do.</p>]]></description><media:thumbnail url=\"http://"
                   "example.com/t/" + n + ".jpg\" width=\"75\" height=\"75\"/><enclosure url=\"http://example.com/a/" + n +
                   ".mp3\" type=\"audio/mpeg\" length=\"1000\"/><georss:point>45." + n + " -71." + n + "</georss:point></item>\n";
        }
        xml += "</channel></rss>\n";
        return foundation::dataFromString(xml);
    }();
    return data;
}

void reportPeakMemory(benchmark::State& state) {
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    state.counters["peak_rss_MB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

std::size_t valueSize(xmlDocPtr doc, xmlNodePtr list) {
    xmlChar* s = xmlNodeListGetString(doc, list, 1);
    if (!s) return 0;
    std::string value(reinterpret_cast<const char*>(s));
    xmlFree(s);
    return value.size();
}

void BM_BareLibxml2(benchmark::State& state) {
    const auto& data = feedDocument();
    for (auto _ : state) {
        std::size_t total = 0;
        xmlDocPtr doc = xmlReadMemory(reinterpret_cast<const char*>(data.data()), static_cast<int>(data.size()),
                                      nullptr, "UTF-8",
                                      XML_PARSE_RECOVER | XML_PARSE_NOWARNING | XML_PARSE_NOERROR | XML_PARSE_NONET);
        xmlNodePtr channel = xmlDocGetRootElement(doc)->children;
        for (xmlNodePtr item = channel->children; item; item = item->next) {
            if (item->type != XML_ELEMENT_NODE || std::string(reinterpret_cast<const char*>(item->name)) != "item")
                continue;
            for (xmlNodePtr field = item->children; field; field = field->next) {
                if (field->name) total += std::string(reinterpret_cast<const char*>(field->name)).size();
                if (field->type == XML_TEXT_NODE) {
                    if (field->content) total += std::string(reinterpret_cast<const char*>(field->content)).size();
                } else {
                    total += valueSize(doc, field->children);
                }
                if (field->type == XML_ELEMENT_NODE)
                    for (xmlAttrPtr a = field->properties; a; a = a->next) total += valueSize(doc, a->children);
            }
        }
        xmlFreeDoc(doc);
        benchmark::DoNotOptimize(total);
    }
    reportPeakMemory(state);
}
BENCHMARK(BM_BareLibxml2);

void BM_FeedParser(benchmark::State& state) {
    const auto& data = feedDocument();
    for (auto _ : state) {
        auto store = content::DataStore::create();
        auto parser = content::FeedParser::initWithData(data);
        parser->setObjectStore(store);
        auto feed = parser->startProcessingData();
        if (!feed) state.SkipWithError("no feed");
        benchmark::DoNotOptimize(feed);
        // The objects stay unsaved: dropping the front's changes keeps the store file out of it.
        store->managedObjectContext()->reset();
    }
    reportPeakMemory(state);
}
BENCHMARK(BM_FeedParser);

void BM_FeedParserAndSave(benchmark::State& state) {
    const auto& data = feedDocument();
    for (auto _ : state) {
        auto store = content::DataStore::create();
        auto parser = content::FeedParser::initWithData(data);
        parser->setObjectStore(store);
        auto feed = parser->startProcessingData();
        store->save();
        benchmark::DoNotOptimize(feed);
        state.PauseTiming();
        feed.reset();
        parser.reset();
        store.reset();
        content::DataStore::wipeout();
        state.ResumeTiming();
    }
    reportPeakMemory(state);
}
BENCHMARK(BM_FeedParserAndSave);

} // namespace

int main(int argc, char** argv) {
    std::string pattern = (std::filesystem::temp_directory_path() / "quillan-bench-feed-XXXXXX").string();
    char* home = ::mkdtemp(pattern.data());
    if (home) ::setenv("QUILLAN_HOME", home, 1);
    formats::initXMLParser();
    foundation::setCurrentLocaleIdentifier("en_US");
    foundation::setSystemTimeZoneName("UTC");
    // Every story of the document counts.
    content::AbstractParser::setMaxEntries(1000);
    foundation::setLogSink([](const std::string&) {});
    int result = bench::runWithRatio(argc, argv, "feed", "BM_FeedParser", "BM_BareLibxml2");
    if (home) {
        std::error_code ignored;
        std::filesystem::remove_all(home, ignored);
    }
    return result;
}
