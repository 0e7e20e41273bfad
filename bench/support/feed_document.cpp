/*
 * Builds a synthetic RSS document as a string and measures a plain libxml2 pass over such a
 * document. The generator and the walk are coupled by layout: the walk goes from the root to its
 * first child and then through the items, relying on the nesting the generator writes. The total
 * it returns depends on the field contents, so the reads have a visible result.
 */
#include "bench/support/feed_document.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <string>
#include <string_view>

namespace quillan::bench {

const foundation::Data& generatedRSSFeed() {
    // Built on the first call, with items 0 to 999; later calls return the same object.
    static const foundation::Data data = generateRSSFeed(1000);
    return data;
}

foundation::Data generateRSSFeed(int items, int first) {
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<rss version=\"2.0\" "
                      "xmlns:media=\"http://search.yahoo.com/mrss/\" xmlns:georss=\"http://www.georss.org/georss\">"
                      "<channel><title>Bench feed</title><link>http://example.com/</link>"
                      "<description>A generated feed</description>\n";
    for (int i = first; i < first + items; ++i) {
        std::string n = std::to_string(i);
        // Keeps the day within 1 to 28 for non-negative numbers: item 30 gives day 3. The minutes
        // below stay within 10 to 59, so they have two digits.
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
}

namespace {

// Joins a node list's text with entities substituted. The string is a fresh allocation, released
// here; an empty list gives null and counts as 0.
std::size_t valueSize(xmlDocPtr doc, xmlNodePtr list) {
    xmlChar* s = xmlNodeListGetString(doc, list, 1);
    if (!s) return 0;
    std::size_t size = std::string_view(reinterpret_cast<const char*>(s)).size();
    xmlFree(s);
    return size;
}

std::size_t length(const xmlChar* text) {
    return text ? std::string_view(reinterpret_cast<const char*>(text)).size() : 0;
}

} // namespace

std::size_t bareLibxml2ParseAndWalk(const foundation::Data& data) {
    std::size_t total = 0;
    xmlDocPtr doc = xmlReadMemory(reinterpret_cast<const char*>(data.data()), static_cast<int>(data.size()), nullptr,
                                  "UTF-8", XML_PARSE_RECOVER | XML_PARSE_NOWARNING | XML_PARSE_NOERROR | XML_PARSE_NONET);
    if (!doc) return 0;
    // The generator writes no whitespace between the rss and channel tags, so the first child is
    // the channel element, not a text node.
    xmlNodePtr channel = xmlDocGetRootElement(doc)->children;
    for (xmlNodePtr item = channel->children; item; item = item->next) {
        if (item->type != XML_ELEMENT_NODE || std::string_view(reinterpret_cast<const char*>(item->name)) != "item")
            continue;
        for (xmlNodePtr field = item->children; field; field = field->next) {
            total += length(field->name);
            if (field->type == XML_TEXT_NODE) total += length(field->content);
            else total += valueSize(doc, field->children);
            // Attribute values are node lists too, but attribute names are not counted. Item 7's
            // thumbnail adds 9 for its local name, 26 for the url and 2 each for width and height:
            // 39.
            if (field->type == XML_ELEMENT_NODE)
                for (xmlAttrPtr a = field->properties; a; a = a->next) total += valueSize(doc, a->children);
        }
    }
    xmlFreeDoc(doc);
    return total;
}

} // namespace quillan::bench
