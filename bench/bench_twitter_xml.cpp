// A 200-status home timeline, each status with its user, read by TwitterStatusesParser into
// records, beside a bare libxml2 SAX2 walk of the same bytes that looks at every element name and
// every run of text. The scan before the parser is measured alone too.
#include "bench/support/ratio.h"
#include "platform/foundation/XMLShape.h"
#include "src/social/twitter/TwitterXMLParser.h"

#include <benchmark/benchmark.h>
#include <libxml/parser.h>

#include <cstring>
#include <string>
#include <string_view>

using namespace quillan;

namespace {

// Builds the reply once and keeps it for the whole run, so all three benchmarks read the same
// bytes. Status 20, for example, has id 1000020 and user 20 % 17 = 3, so the 200 statuses share 17
// writers. The escaped &amp; and &lt; in the text and source, and the empty in_reply_to elements,
// make a parser handle entities and missing values as well as plain text.
const foundation::Data& timeline() {
    static const foundation::Data data = [] {
        std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<statuses type=\"array\">\n";
        for (int i = 0; i < 200; ++i) {
            const std::string id = std::to_string(1000000 + i);
            xml += "  <status>\n"
                   "    <created_at>Wed Aug 27 13:08:45 +0000 2008</created_at>\n"
                   "    <id>" + id + "</id>\n"
                   "    <text>Status number " + id + " with a link http://short.example/abc &amp; some words to fill "
                   "the hundred and forty characters a status may hold.</text>\n"
                   "    <source>&lt;a href=\"http://client.example/\"&gt;client&lt;/a&gt;</source>\n"
                   "    <truncated>false</truncated>\n"
                   "    <in_reply_to_status_id></in_reply_to_status_id>\n"
                   "    <in_reply_to_user_id></in_reply_to_user_id>\n"
                   "    <favorited>false</favorited>\n"
                   "    <in_reply_to_screen_name></in_reply_to_screen_name>\n"
                   "    <user>\n"
                   "      <id>" + std::to_string(i % 17) + "</id>\n"
                   "      <name>Writer " + std::to_string(i % 17) + "</name>\n"
                   "      <screen_name>writer" + std::to_string(i % 17) + "</screen_name>\n"
                   "      <location>Somewhere, Earth</location>\n"
                   "      <description>Writes things about other things, mostly in the evening.</description>\n"
                   "      <profile_image_url>http://images.example/profile/" + std::to_string(i % 17) + "/normal.png</profile_image_url>\n"
                   "      <url>http://writer.example/</url>\n"
                   "      <protected>false</protected>\n"
                   "      <followers_count>1234</followers_count>\n"
                   "      <friends_count>321</friends_count>\n"
                   "      <created_at>Mon Jan 05 10:00:00 +0000 2009</created_at>\n"
                   "      <favourites_count>12</favourites_count>\n"
                   "      <utc_offset>3600</utc_offset>\n"
                   "      <time_zone>Europe</time_zone>\n"
                   "      <statuses_count>4321</statuses_count>\n"
                   "      <following>true</following>\n"
                   "    </user>\n"
                   "  </status>\n";
        }
        xml += "</statuses>\n";
        return foundation::Data(xml.begin(), xml.end());
    }();
    return data;
}

// Receives the parser's results and adds up the records. A failure aborts the process, since a
// timing of a rejected reply would look like a very fast parse.
class Sink : public social::TwitterParserDelegate {
public:
    std::size_t records = 0;
    void parsingSucceededForRequest(const std::string&, int, const foundation::Array& parsed) override {
        records += parsed.size();
    }
    void parsingFailedForRequest(const std::string&, int, const foundation::Error&) override { std::abort(); }
};

void BM_TwitterStatusesParser(benchmark::State& state) {
    // One sink serves all iterations, so its count keeps growing until the check after the loop.
    auto sink = std::make_shared<Sink>();
    for (auto _ : state) {
        social::TwitterStatusesParser::parserWithXML(timeline(), sink, "bench", 0, 0);
        benchmark::DoNotOptimize(sink->records);
    }
    // Each pass must deliver all 200 statuses: three iterations have to leave 600 in the sink. The
    // check needs the results to have arrived by the time the loop ends.
    if (sink->records != 200 * static_cast<std::size_t>(state.iterations())) state.SkipWithError("records lost");
}
BENCHMARK(BM_TwitterStatusesParser);

// Totals the callbacks add to, so that the bare walk touches the names and text instead of merely
// passing over them.
struct Walk {
    std::size_t names = 0, text = 0;
};

// libxml2 hands back the Walk pointer given to xmlCreatePushParserCtxt as the first argument. The
// local name ends in a NUL, so strlen can measure it.
void bareStart(void* user, const xmlChar* localname, const xmlChar*, const xmlChar*, int, const xmlChar**, int, int,
               const xmlChar**) {
    static_cast<Walk*>(user)->names += std::strlen(reinterpret_cast<const char*>(localname));
}
void bareEnd(void* user, const xmlChar* localname, const xmlChar*, const xmlChar*) {
    static_cast<Walk*>(user)->names += std::strlen(reinterpret_cast<const char*>(localname));
}
// Text runs do not end in a NUL, so the length argument has to be used. libxml2 may split one
// element's text over several calls, for instance around an entity, and a running sum is not
// affected by that.
void bareCharacters(void* user, const xmlChar*, int len) { static_cast<Walk*>(user)->text += static_cast<std::size_t>(len); }

void BM_BareLibxml2SAX(benchmark::State& state) {
    const auto& data = timeline();
    for (auto _ : state) {
        // Zeroing leaves the other callbacks null, and libxml2 skips those. With no callbacks that
        // build nodes, no document tree is made, so freeing the context at the end is enough.
        xmlSAXHandler h;
        std::memset(&h, 0, sizeof h);
        // Without this mark libxml2 ignores the namespace-aware element callbacks set below and
        // looks for the older pair, which is null here.
        h.initialized = XML_SAX2_MAGIC;
        h.startElementNs = bareStart;
        h.endElementNs = bareEnd;
        h.characters = bareCharacters;
        Walk walk;
        xmlParserCtxtPtr ctxt = xmlCreatePushParserCtxt(&h, &walk, nullptr, 0, nullptr);
        // Options are set after the context exists but before any bytes are pushed, so they hold
        // for the whole document. NOENT replaces entities by their text, and NONET forbids
        // fetching anything over the network.
        xmlCtxtUseOptions(ctxt, XML_PARSE_NOENT | XML_PARSE_NONET);
        // The final 1 says that this chunk is the last, so the whole reply is parsed and finished
        // in one call.
        xmlParseChunk(ctxt, reinterpret_cast<const char*>(data.data()), static_cast<int>(data.size()), 1);
        xmlFreeParserCtxt(ctxt);
        benchmark::DoNotOptimize(walk.names + walk.text);
    }
}
BENCHMARK(BM_BareLibxml2SAX);

// The scan that looks at the reply before libxml2 reads it (part of the parser's measure above),
// alone: it should stay a small share of the bare walk.
void BM_XMLShapeScan(benchmark::State& state) {
    const auto& data = timeline();
    const std::string_view bytes(reinterpret_cast<const char*>(data.data()), data.size());
    for (auto _ : state) benchmark::DoNotOptimize(foundation::XMLShape::of(bytes).readable);
}
BENCHMARK(BM_XMLShapeScan);

} // namespace

int main(int argc, char** argv) {
    // Does libxml2's one-time global setup up front, so that neither parser's timing carries it.
    xmlInitParser();
    return bench::runWithRatio(argc, argv, "twitter_xml", "BM_TwitterStatusesParser", "BM_BareLibxml2SAX");
}
