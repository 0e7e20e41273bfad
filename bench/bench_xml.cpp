// Parse + walk of a 1,000-item RSS document through XMLDocument, beside the bare libxml2 parse +
// walk of the same bytes with the same parser options.
#include "bench/support/ratio.h"
#include "src/formats/XMLDocument.h"

#include <benchmark/benchmark.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <string>

using namespace quillan;

namespace {

const foundation::Data& rssDocument() {
    static const foundation::Data data = [] {
        std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<rss version=\"2.0\" "
                          "xmlns:media=\"http://search.yahoo.com/mrss/\"><channel><title>Bench feed</title>"
                          "<link>http://example.com/</link><description>A generated feed</description>\n";
        for (int i = 0; i < 1000; ++i) {
            std::string n = std::to_string(i);
            xml += "<item><title>Item number " + n + " &amp; friends</title><link>http://example.com/items/" + n +
                   "</link><guid isPermaLink=\"false\">guid-" + n + "</guid><pubDate>Sat, 12 Dec 2026 17:00:00 GMT"
                   "</pubDate><description><![CDATA[<p>Body of item " + n + " with <b>markup</b> and text that runs "
                   "on for a while, as feed summaries do.</p>]]></description><media:thumbnail url=\"http://"
                   "example.com/t/" + n + ".jpg\" width=\"75\" height=\"75\"/></item>\n";
        }
        xml += "</channel></rss>\n";
        return foundation::dataFromString(xml);
    }();
    return data;
}

void BM_XMLDocument(benchmark::State& state) {
    const auto& data = rssDocument();
    for (auto _ : state) {
        std::size_t total = 0;
        auto doc = formats::XMLDocument::initWithData(data, 1);
        auto channel = std::static_pointer_cast<formats::XMLElement>(doc->rootElement()->childAtIndex(0));
        for (const auto& item : channel->elementsForName("item")) {
            for (const auto& field : item->children()) {
                if (auto name = field->name()) total += name->size();
                if (auto value = field->stringValue()) total += value->size();
                if (auto element = std::dynamic_pointer_cast<formats::XMLElement>(field))
                    for (const auto& attribute : element->attributes())
                        if (auto value = attribute->stringValue()) total += value->size();
            }
        }
        benchmark::DoNotOptimize(total);
    }
}
BENCHMARK(BM_XMLDocument);

std::size_t valueSize(xmlDocPtr doc, xmlNodePtr list) {
    xmlChar* s = xmlNodeListGetString(doc, list, 1);
    if (!s) return 0;
    std::string value(reinterpret_cast<const char*>(s));
    xmlFree(s);
    return value.size();
}

void BM_BareLibxml2(benchmark::State& state) {
    const auto& data = rssDocument();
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
}
BENCHMARK(BM_BareLibxml2);

} // namespace

int main(int argc, char** argv) {
    formats::initXMLParser();
    return bench::runWithRatio(argc, argv, "xml", "BM_XMLDocument", "BM_BareLibxml2");
}
