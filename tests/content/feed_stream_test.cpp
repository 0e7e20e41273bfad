// Items read while the document is parsed against the whole document: each document of the table
// is parsed both ways into a fresh store and the feeds (every field, link, entry, entry link and
// point), the rows saved, the progress reports and the log lines must be the same. The table also
// says which documents are read while parsing, so a change that quietly falls back to the whole
// document (or streams one it must not) shows.
#include "src/content/AbstractParser.h"
#include "src/content/DataStore.h"
#include "src/content/Entities.h"
#include "src/content/FeedParser.h"
#include "src/content/LinkUtilities.h"

#include "platform/foundation/Locale.h"
#include "platform/foundation/Log.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

using namespace quillan;
using namespace quillan::content;

// The whole feed as text (feed_fixtures_test.cpp).
std::string describeFeed(const std::shared_ptr<Feed>& feed);

namespace {

// Receives the parser's callbacks. It counts the progress steps so that the two ways of reading
// can be compared by number, and notes that the parser reported an end. The feed handed to the
// done callback is ignored, because readFeed describes the one that startProcessingData returns.
struct StreamProgress : FeedParserObject {
    int steps = 0;
    bool done = false;
    void feedParserIncrementProcessingProgress() override { ++steps; }
    void feedParserDoneCallback(const std::shared_ptr<Feed>&) override { done = true; }
};

// What one reading gave.
struct Reading {
    // Everything kept here is plain text or a number, so a Reading stays usable after the next
    // readFeed call wipes the store its feed came from.
    std::string feed;
    std::string rows;
    std::string log;
    int steps = 0;
    // What the parser says it did, not what it was asked to do: a reading asked to stream may
    // still end up using the whole document.
    bool streamed = false;
    // Root element name and document encoding joined as "name in encoding", so one comparison
    // covers both.
    std::string root;
};

// The log without the object addresses, which differ between runs.
std::string withoutAddresses(const std::string& log) {
    // Only the digits go and the "0x" stays, so "0x7fa0" and "0x81c4" both become "0x" and a line
    // that gained or lost an address still differs. The pattern matches lowercase hex digits only.
    return std::regex_replace(log, std::regex("0x[0-9a-f]+"), "0x");
}

// Parses the bytes once in a fresh store and gathers all that the two ways of reading must agree
// on. whileParsing is a request that the parser may decline. Both readings of a case go through
// here, so any difference between them comes from that flag.
Reading readFeed(const std::string& bytes, bool whileParsing, long long cap) {
    // The wipe must come before create, or rows from the previous reading would be counted in this
    // one.
    DataStore::wipeout();
    auto store = DataStore::create();
    auto progress = std::make_shared<StreamProgress>();
    auto parser = FeedParser::initWithData(foundation::dataFromString(bytes));
    parser->setObjectStore(store);
    parser->setObject(progress);
    parser->setReadsEntriesWhileParsing(whileParsing);
    // A cap of 0 makes no call at all, so the limit already in force applies.
    if (cap) parser->setMaxEntries(cap);
    Reading reading;
    {
        // The capture lives only for this block, which keeps the later save and row queries out of
        // it. The text is taken before describeFeed runs, so nothing logged while describing the
        // feed gets into the comparison.
        foundation::LogCapture log;
        auto feed = parser->startProcessingData();
        reading.log = withoutAddresses(log.text());
        reading.feed = describeFeed(feed);
    }
    // Expected for every document, the truncated and malformed ones included: broken input must
    // still end in the done callback.
    EXPECT_TRUE(progress->done);
    reading.steps = progress->steps;
    // Asked only after parsing, since some documents show what rules out streaming near their end,
    // such as a channel link behind the items.
    reading.streamed = parser->readEntriesWhileParsing();
    reading.root = parser->rootElementName() + " in " + parser->documentEncoding();
    // Nothing stored twice or left over from a reading given up.
    EXPECT_TRUE(store->save());
    // The fixed order of names makes the text comparable as a whole. Two entries and no points
    // would give "Entry=2" and "EntryGeoPoint=0" among the parts, so a failure shows which kind of
    // row differs.
    for (const char* entity : {"Feed", "FeedLink", "Entry", "EntryLink", "EntryGeoPoint"})
        reading.rows += std::string(entity) + "=" + std::to_string(store->retrieveEntityIDsForClass(entity)->size()) + " ";
    return reading;
}

// ASCII text as UTF-16LE behind its byte-order mark.
std::string utf16(const std::string& ascii) {
    // The byte-order mark in little-endian order, which is what tells the parser the encoding, as
    // the document passed in carries no XML declaration.
    std::string out = "\xFF\xFE";
    for (char c : ascii) {
        out += c;
        // The low byte comes first and the high byte is zero, which holds for ASCII only: "u"
        // becomes 75 00. It has to be a char, since appending the literal "\0" as a string would
        // add nothing.
        out += '\0';
    }
    return out;
}

// The body goes in as it stands, with no escaping or balancing. Cases rely on this: one body
// closes the item itself, puts a link between, and opens another item, so a single call yields two
// items.
std::string rssItem(const std::string& body) { return "<item>" + body + "</item>"; }

// One item that touches many fields at once: escaped text, a relative link with spaces around it,
// an image inside CDATA, media, an enclosure, a point and a lone latitude. Its prefixes are
// declared by rss(), so it has to be placed in a document built there.
const std::string kFullItem =
    "<title>Full &amp; rich</title><link> /relative/path </link><guid>g1</guid>"
    "<pubDate>Sat, 5 Dec 2026 17:10:00 GMT</pubDate>"
    "<description><![CDATA[<p>Body <img src=\"/i/1.jpg\"> text</p>]]></description>"
    "<media:thumbnail url=\"http://example.com/t.jpg\"/><media:description>caption</media:description>"
    "<enclosure url=\"http://example.com/a.mp3\" type=\"audio/mpeg\"/><georss:point>45.5 -71.25</georss:point>"
    "<geo:lat>1.5</geo:lat><dc:creator>ann</dc:creator>";

// Wraps channel content in a complete document. rootAttributes is pasted right behind a closing
// quote, so it must begin with a space, as in " base=...". No channel link is added, so each case
// decides whether there is one and where it stands.
std::string rss(const std::string& channel, const std::string& rootAttributes = "") {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<rss version=\"2.0\" xmlns:media=\"http://search.yahoo.com/mrss/\" "
           "xmlns:georss=\"http://www.georss.org/georss\" xmlns:geo=\"http://www.w3.org/2003/01/geo/wgs84_pos#\" "
           "xmlns:dc=\"http://purl.org/dc/elements/1.1/\"" +
           rootAttributes + ">\n<channel>\n" + channel + "</channel>\n</rss>\n";
}

// Three entries of falling completeness: the first has links, an id, XHTML content, an author and
// a point, the second has no link or id, and the third has just a title and a thumbnail. The title
// "second" also marks a cut: the truncated case keeps 10 characters from "<title>second", so the
// document ends at "<title>sec".
const std::string kAtomEntries =
    "<entry><title>first</title><link href=\"/e/1\"/><link rel=\"enclosure\" type=\"image/png\" href=\"http://i.example/1.png\"/>"
    "<id>urn:1</id><updated>2026-12-05T17:10:00Z</updated><summary>sum &amp; more</summary>"
    "<content type=\"xhtml\"><div xmlns=\"http://www.w3.org/1999/xhtml\"><p>x <img src=\"/a.png\"/></p></div></content>"
    "<author><name>ann</name></author><georss:point>4 5</georss:point></entry>\n"
    "<entry><title>second</title><content>  plain  </content><published>2026-12-06T01:00:00Z</published></entry>\n"
    "<entry><title>third</title><media:thumbnail url=\"http://t.example/3.jpg\"/></entry>\n";

// The feed title always precedes the body, so a case controls only what follows it, above all
// whether a feed link stands before or after the entries.
std::string atom(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<feed xmlns=\"http://www.w3.org/2005/Atom\" "
           "xmlns:georss=\"http://www.georss.org/georss\" xmlns:media=\"http://search.yahoo.com/mrss/\">\n"
           "<title>Atom site</title>\n" +
           body + "</feed>\n";
}

// One row of the table. The cap comes last with a default, so most rows can leave it out.
struct Case {
    const char* name;
    std::string bytes;
    // Checked in both directions: a row with true fails if the parser falls back, and a row with
    // false fails if it streams. It is false as well for a document that has no items.
    bool streams; // read while parsing (else the whole document)
    long long cap = 0;
};

// Builds the table afresh on each call. The documents are made by joining strings, and several
// rows reuse one document with a different cut or cap.
std::vector<Case> cases() {
    // The items differ in how they give a position: the first has a point with a space and a lone
    // latitude, the third a point with a comma and a lone longitude.
    const std::string three = rssItem(kFullItem) + "\n" + rssItem("<title>two</title><link>http://b.example/2</link>") + "\n" +
                              rssItem("<title>three</title><georss:point>1,2</georss:point><geo:long>3</geo:long>");
    // The channel link stands before the items, which lets this document stream. The title "three"
    // is also a cut mark: keeping 12 characters from "<title>three" ends the document just inside
    // that title. If the text were renamed, find would return npos, and adding 12 would wrap round
    // to 11, leaving a stub of 11 characters.
    const std::string full = rss("<title>Site</title><link>http://example.com/</link>\n" + three);
    // More entries than the stream reads at a time.
    std::string batch, atomBatch;
    // The count must stay above the parser's batch size, or the batch rows would pass without
    // crossing a batch boundary. Entries run from e0 to e39, and the truncated Atom row cuts at
    // the last one, keeping "<title>e3" of "<title>e39".
    for (int i = 0; i < 40; ++i) {
        batch += rssItem("<title>b" + std::to_string(i) + "</title><link>/b/" + std::to_string(i) + "</link>") + "\n";
        atomBatch += "<entry><title>e" + std::to_string(i) + "</title><id>urn:" + std::to_string(i) + "</id></entry>\n";
    }
    // Holds 41 items, the extra one named so that a cut can be placed after the 40 others: 8
    // characters from "<title>last" leave "<title>l".
    const std::string batched = rss("<link>http://example.com/</link>" + batch + rssItem("<title>last</title>"));
    // Many rows are near twins in which one detail changes the expected way of reading. An Atom
    // link after the entries needs the whole document, but with a cap of 1 the same bytes stream,
    // as the link lies past the last entry wanted. The late links behind 40 items check that
    // giving up after a full batch leaves no duplicate rows or steps. Keep both halves of such a
    // pair when changing a row.
    return {
        {"plain", full, true},
        {"no channel link: the host comes from an entry's link",
         rss(rssItem("<title>a</title><link>http://first.example/x</link>") + rssItem("<title>b</title><link>/rel</link>")), true},
        {"base host", rss(rssItem("<title>a</title><link>/rel</link>"), " base=\"http://base.example\""), true},
        {"nested items, outer first",
         rss(rssItem("<title>outer</title><x><item><title>inner</title><y><item><title>innermost</title></item></y></item></x>") +
             rssItem("<title>next</title>")),
         true},
        {"items under the root and in other elements",
         "<rss><item><title>root child</title></item><channel><link>http://example.com/</link></channel>"
         "<wrap><item><title>wrapped</title></item></wrap></rss>",
         false},
        {"channel link after an item", rss(rssItem("<title>a</title><description><![CDATA[<img src=\"/x.png\">]]></description>") +
                                           "<link>http://late.example/</link>"),
         false},
        {"second channel with a link after the items",
         "<rss><channel><item><title>a</title></item></channel><channel><link>http://second.example/</link></channel></rss>",
         false},
        {"channel link left open by the end", "<rss><channel><item><title>a</title></item><link>http://open.example/", false},
        {"an item inside a channel link", rss("<link>http://a.example/<item><title>in a link</title></item>/rest</link>" +
                                              rssItem("<title>b</title>")),
         false},
        {"Atom link left open by the end",
         "<feed xmlns=\"http://www.w3.org/2005/Atom\">" + kAtomEntries + "<link href=\"http://open.example/\"><x>", false},
        {"a channel past the cap is not read", "<rss><channel><item><title>a</title></item></channel><other/>"
                                               "<channel><link>http://ignored.example/</link></channel></rss>",
         true, 2},
        {"microblog base, title after the items",
         rss(rssItem("<title>bob: hello</title>") + "<title>Twitter / bob</title>", " base=\"http://twitter.com/bob\""), false},
        {"microblog host from the channel link",
         rss("<link>http://twitter.com/bob</link><title>Twitter / bob</title>" + rssItem("<title>bob: hi</title>")), false},
        {"search microblog host from an entry link",
         rss(rssItem("<title>x</title><author>ann (Ann Smith)</author><link>http://search.twitter.com/s</link>") +
             rssItem("<author>bob (Bob)</author>")),
         true},
        {"RDF", "<?xml version=\"1.0\"?><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\" "
                "xmlns=\"http://purl.org/rss/1.0/\"><channel><link>http://rdf.example/</link></channel>"
                "<item><title>r1</title><link>http://rdf.example/1</link></item><item><title>r2</title></item></rdf:RDF>",
         false},
        {"RSS 2.0 in a namespace", "<rss xmlns=\"http://example.com/ns\"><channel><link>http://ns.example/</link>"
                                   "<item><title>n1</title></item></channel></rss>",
         false},
        {"Atom", atom("<link href=\"http://atom.example/\"/><link rel=\"alternate\" href=\"/home\"/>" + kAtomEntries), true},
        {"Atom link after an entry", atom(kAtomEntries + "<link href=\"http://late.example/\"/>"), false},
        {"Atom link past the cap", atom(kAtomEntries + "<link href=\"http://late.example/\"/>"), true, 1},
        {"Atom cap", atom("<link href=\"http://atom.example/\"/>" + kAtomEntries), true, 1},
        {"Atom truncated inside an entry", atom(kAtomEntries).substr(0, atom(kAtomEntries).find("<title>second") + 10), true},
        {"feed in no namespace", "<feed><link href=\"http://x.example/\"/><entry><title>e</title></entry></feed>", false},
        {"Atom entries in another element", atom("<group>" + kAtomEntries + "</group>"), false},
        {"an item for a root", "<item><title>alone</title><x><item><title>inside</title></item></x></item>", false},
        {"no items", rss("<title>t</title><link>http://example.com/</link>"), false},
        {"truncated inside an item", full.substr(0, full.find("<title>three") + 12), true},
        {"truncated inside a nested item",
         "<rss><channel><item><title>a</title></item><item><title>open</title><x><item><title>in", true},
        // Recovery ends the item at "</title>": its link is the channel's, read after an item.
        {"mismatched tags closing an item early",
         rss(rssItem("<title>x</b></title><link>http://m.example/1</link>") + rssItem("<title>z</title>")), false},
        // The parser drops a start tag it cannot finish without closing the element: the link
        // becomes the channel's, unseen.
        {"a start tag the parser cannot finish",
         rss(rssItem("<title>a</title></item><link rel=\"a\x01b\">/x</link><item><title>b</title>")), false},
        {"an element left open in an item",
         rss(rssItem("<title>y<description>unclosed</title><link>http://m.example/2</link>") + rssItem("<title>z</title>")), true},
        {"bad and HTML references", rss(rssItem("<title>caf&eacute; &bogus; a & b &#233;</title>") + rssItem("<title>&lt;b&gt;</title>")),
         true},
        {"an entity whose content holds an item",
         "<?xml version=\"1.0\"?><!DOCTYPE rss [<!ENTITY e \"<item><title>in entity</title></item>\"><!ENTITY t \"typed\">]>"
         "<rss><channel>&e;<item><title>&t; title</title></item>&e;</channel></rss>",
         true},
        {"extra content after the root", rss(rssItem("<title>a</title>")) + "<item><title>after</title></item>", true},
        {"cap smaller than the items", full, true, 2},
        {"more items than a batch", batched, true},
        {"truncated after more items than a batch", batched.substr(0, batched.find("<title>last") + 8), true},
        {"channel link after more items than a batch", rss(batch + "<link>http://late.example/</link>"), false},
        {"Atom link after more entries than a batch", atom(atomBatch + "<link href=\"http://late.example/\"/>"), false},
        {"more Atom entries than a batch, truncated", atom(atomBatch).substr(0, atom(atomBatch).find("<title>e39") + 9), true},
        {"cap inside nested items",
         rss(rssItem("<title>o</title><x><item><title>i1</title></item><item><title>i2</title></item></x>") + rssItem("<title>n</title>")),
         true, 2},
        {"xml:id and a namespaced item", rss(rssItem("<title>a</title>") + "<media:item><title>no</title></media:item>" +
                                             "<item xml:id=\"i2\"><title>b</title></item>"),
         true},
        {"Latin-1", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><rss><channel><item><title>caf\xE9</title></item></channel></rss>",
         true},
        {"byte-order mark, UTF-16", utf16("<rss><channel><item><title>u</title></item></channel></rss>"), true},
    };
}

// Pins the settings shared by the whole process, so results do not depend on the machine or on
// tests that ran earlier.
struct FeedStreamTest : ::testing::Test {
    void SetUp() override {
        DataStore::shutdown();
        foundation::setCurrentLocaleIdentifier("en_US");
        foundation::setSystemTimeZoneName("UTC");
        // Set on the class rather than on a parser, so a value left by another test would
        // otherwise reach the rows that give no cap of their own.
        AbstractParser::setMaxEntries(0);
    }
    void TearDown() override {
        DataStore::wipeout();
        // Replaces the "UTC" set above, so that it does not carry over into later tests.
        foundation::setSystemTimeZoneName("");
    }
};

TEST_F(FeedStreamTest, ReadingWhileParsingGivesWhatTheWholeDocumentGives) {
    // The line the process writes once (on its first link with an extension) is out of the way.
    {
        // Swallows that line. Otherwise the whole-document reading of the first such case would
        // log it and the streamed reading after it would not, and their logs would differ for no
        // reason to do with streaming.
        foundation::LogCapture once;
        LinkUtilities::initialize();
    }
    for (const auto& c : cases()) {
        // Adds the row's name to each failure below. The checks are all EXPECT, so one bad row
        // does not hide the results of those after it.
        SCOPED_TRACE(c.name);
        // The whole-document reading is the reference. No expected feed text is written out, so a
        // mistake common to both ways does not show here.
        const Reading whole = readFeed(c.bytes, false, c.cap);
        const Reading streamed = readFeed(c.bytes, true, c.cap);
        EXPECT_EQ(streamed.root, whole.root);
        // Guards the comparison itself: if the reference had streamed too, the equal results below
        // would prove nothing.
        EXPECT_FALSE(whole.streamed);
        EXPECT_EQ(streamed.streamed, c.streams);
        EXPECT_EQ(streamed.feed, whole.feed);
        EXPECT_EQ(streamed.rows, whole.rows);
        EXPECT_EQ(streamed.steps, whole.steps);
        EXPECT_EQ(streamed.log, whole.log);
    }
}

// A large feed: every entry as the whole document gives it, with its points logged in order.
TEST_F(FeedStreamTest, ALongFeedReadsTheSameWhileParsing) {
    std::string items;
    // Item 7, for example, has the title n7, the relative link /p/7 and the point "7 2", so every
    // item is distinct and one that is lost, repeated or out of place changes the feed text.
    for (int i = 0; i < 300; ++i)
        items += rssItem("<title>n" + std::to_string(i) + "</title><link>/p/" + std::to_string(i) + "</link><georss:point>" +
                      std::to_string(i) + " 2</georss:point>") +
                 "\n";
    const std::string bytes = rss("<link>http://long.example/</link>" + items);
    // The cap of 1000 is well above the 300 items, so it never cuts the feed short.
    const Reading whole = readFeed(bytes, false, 1000);
    const Reading streamed = readFeed(bytes, true, 1000);
    EXPECT_TRUE(streamed.streamed);
    EXPECT_EQ(streamed.feed, whole.feed);
    // A fixed number instead of the other reading's count: one progress step for each item,
    // however the items are divided into batches.
    EXPECT_EQ(streamed.steps, 300);
    // The logs are compared as one text, so the same lines in another order would fail.
    EXPECT_EQ(streamed.log, whole.log);
}

} // namespace
