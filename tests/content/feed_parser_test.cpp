/*
 * Small RSS 2.0, RSS 1.0 and Atom documents built as strings are parsed into a store, and the
 * feeds, entries, links and points that come out are compared with literal values. The builders
 * wrap fragments into whole documents, parse() runs a new FeedParser over the bytes, and the
 * sorting helpers put the results in order so that tests can index them. Locale, time zone, entry
 * cap and stored data are shared by the whole process, so the fixture sets them before each test
 * and a parse must come after any change to them. The last parser is kept, because its encoding,
 * former identities and time-out are asked for once the parse is over. The tests at the end check
 * the text helpers alone, without a store.
 */
#include "src/content/AbstractParser.h"
#include "src/content/DataStore.h"
#include "src/content/Entities.h"
#include "src/content/FeedParser.h"
#include "src/content/FeedText.h"
#include "src/formats/HTMLEntitiesConverter.h"
#include "src/formats/XMLDocument.h"

#include "platform/foundation/Locale.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/ProcessorBudget.h"
#include "platform/foundation/Text.h"
#include "platform/foundation/URL.h"
#include "tests/support/ThreadClock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

using namespace quillan;
using namespace quillan::content;

namespace {

// A second parse() in the same test replaces the parser but goes on with the same store. Tests
// that need options parse() doesn't offer, such as a document address, a progress receiver or a
// time limit, assign the parser member themselves.
struct FeedParserTest : ::testing::Test {
    // Stored data is wiped before the new store is created, so a test doesn't start with what
    // another saved. RDFKeepsEveryItemAndLeavesNoOrphan depends on this: it saves 150 entries and
    // then expects exactly 150 in a fresh store.
    void SetUp() override {
        DataStore::shutdown();
        DataStore::wipeout();
        // Dates are expected as text in English with AM and PM, and in UTC. Without these two
        // settings the expected strings would depend on the machine that runs the tests.
        foundation::setCurrentLocaleIdentifier("en_US");
        foundation::setSystemTimeZoneName("UTC");
        // Zero puts the default cap back and doesn't mean "no entries": RSS2AndAtomAreCut reads
        // 100 from maxEntries() after the same call.
        AbstractParser::setMaxEntries(0);
        store = DataStore::create();
    }
    // The store is released first, then the global settings are undone. The locale isn't reset
    // here; SetUp sets it again, and the test that changes it puts en_US back itself.
    void TearDown() override {
        store.reset();
        foundation::setSystemTimeZoneName("");
        AbstractParser::setMaxEntries(0);
    }

    // With cap 0 the parser gets no cap of its own and the class-wide one applies. A null feed is
    // recorded as a failure and still returned, because the ASSERT macros of GoogleTest can only
    // be used in functions returning void.
    std::shared_ptr<Feed> parse(const std::string& bytes, long long cap = 0) {
        parser = FeedParser::initWithData(foundation::dataFromString(bytes));
        // The store has to be given before processing starts. Without this call the parser works
        // in the default store, as DefaultStoreWhenNoneGiven shows, and not in the fixture's.
        parser->setObjectStore(store);
        if (cap) parser->setMaxEntries(cap);
        auto feed = parser->startProcessingData();
        EXPECT_TRUE(feed);
        return feed;
    }

    // Sorts a copy of the feed's list by position, since tests address entries by index. The order
    // is optional: an entry without one would sort before entry 0, because an empty optional
    // compares less than one with a value.
    static std::vector<std::shared_ptr<Entry>> entries(const std::shared_ptr<Feed>& feed) {
        auto list = feed->entries();
        std::sort(list.begin(), list.end(), [](auto& a, auto& b) { return a->order() < b->order(); });
        return list;
    }
    // Takes the list by value, so the caller's own list keeps its order. Being a template, it
    // serves both the links of a feed and those of an entry.
    template <class L> static std::vector<std::shared_ptr<L>> sorted(std::vector<std::shared_ptr<L>> list) {
        std::sort(list.begin(), list.end(), [](auto& a, auto& b) { return a->order() < b->order(); });
        return list;
    }
    static std::vector<std::string> hrefs(const std::vector<std::shared_ptr<EntryLink>>& links) {
        std::vector<std::string> out;
        for (auto& l : sorted(links)) out.push_back(l->href().value_or("<none>"));
        return out;
    }

    std::shared_ptr<DataStore> store;
    std::shared_ptr<FeedParser> parser;
};

// The prefixes media, content, dc, geo and georss are declared on the root, so item bodies can use
// them without declaring them. The root attributes are appended straight after a closing quote and
// therefore have to start with a blank, as in " base=\"…\"".
std::string rss2(const std::string& channel, const std::string& items, const std::string& rootAttributes = "") {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<rss version=\"2.0\" "
           "xmlns:media=\"http://search.yahoo.com/mrss/\" xmlns:content=\"http://purl.org/rss/1.0/modules/content/\" "
           "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" xmlns:geo=\"http://www.w3.org/2003/01/geo/wgs84_pos#\" "
           "xmlns:georss=\"http://www.georss.org/georss\"" +
           rootAttributes + "><channel>" + channel + items + "</channel></rss>";
}

// The body goes in as markup, unescaped. HTML meant to reach the parser as text has to be written
// with &lt; and &gt; or inside CDATA, otherwise it becomes child elements of the item.
std::string item(const std::string& body) { return "<item>" + body + "</item>\n"; }

// Receiver that counts the progress calls and keeps the feed handed over at the end, so a test can
// check that there was one step for each entry and that the feed is the very object
// startProcessingData() returned.
struct Progress : FeedParserObject {
    int steps = 0;
    std::shared_ptr<Feed> done;
    void feedParserIncrementProcessingProgress() override { ++steps; }
    void feedParserDoneCallback(const std::shared_ptr<Feed>& feed) override { done = feed; }
};

// ---------------------------------------------------------------------------------------------
// RSS 2.0

TEST_F(FeedParserTest, RSS2ItemsMapEveryElement) {
    // The first item gives several candidates for one field to show which wins: the first title
    // over the second, author over dc:creator, pubDate over dc:date. The second item has only the
    // fallbacks, so its author comes from dc:creator and its identity from link and title.
    auto feed = parse(rss2(
        "<title>Site</title><link>http://news.example.com/</link>",
        item("<title>First &amp; one</title><title>Second title</title>"
             "<description><![CDATA[<p>Hello <b>world</b></p>\n\t<img src=\"http://img.example.com/a%20b.jpg\">]]></description>"
             "<media:description>  Caption  </media:description>"
             "<content:encoded><![CDATA[<div>Full</div>]]></content:encoded>"
             "<guid>g-1</guid><author>\n\tann@example.com (Ann)\n</author><dc:creator>Nobody</dc:creator>"
             "<pubDate>Sat, 12 Dec 2026 17:05:09</pubDate><dc:date>2000-01-01T00:00:00Z</dc:date>"
             "<enclosure url=\"http://news.example.com/a.mp3\" type=\"audio/mpeg\"/>"
             "<link>http://news.example.com/1</link>") +
            item("<title>Plain</title><description>Only text</description>"
                 "<media:thumbnail url=\"http://img.example.com/t.jpg\"/><media:content url=\"http://img.example.com/big.jpg\" type=\"image/jpeg\"/>"
                 "<dc:creator>Bob</dc:creator>")));
    EXPECT_EQ(feed->host(), "http://news.example.com");
    ASSERT_EQ(feed->links().size(), 1u);
    auto list = entries(feed);
    ASSERT_EQ(list.size(), 2u);

    auto& a = list[0];
    EXPECT_EQ(a->order(), 0);
    EXPECT_EQ(a->title(), "First & one");
    // The summary keeps its tags, line break, tab and percent escape as written. Only the
    // formatted description below is cleaned.
    EXPECT_EQ(a->summary(), "<p>Hello <b>world</b></p>\n\t<img src=\"http://img.example.com/a%20b.jpg\">");
    EXPECT_EQ(a->content(), "<div>Full</div>");
    EXPECT_EQ(a->mediaSummary(), "Caption");
    EXPECT_EQ(a->guid(), "g-1");
    EXPECT_EQ(a->author(), "ann@example.com (Ann)");
    EXPECT_EQ(a->updated(), "Sat, 12 Dec 2026 5:05:09 PM");
    // Made from the description although the item has full content too. The two blanks are the one
    // after "Hello" and the one that replaces <b>; the blanks left by the outer tags are trimmed
    // away at the ends.
    EXPECT_EQ(a->formattedDescription(), "Hello  world");
    // The content has no image, so the body's thumbnail comes from the content only when it has
    // one: here the content wins as the source and has none.
    EXPECT_FALSE(a->thumbnailURL());
    // The enclosure is a link like any other and comes first only because it is written before the
    // link element.
    EXPECT_EQ(hrefs(a->links()), (std::vector<std::string>{"http://news.example.com/a.mp3", "http://news.example.com/1"}));
    EXPECT_EQ(a->feed(), feed);

    auto& b = list[1];
    EXPECT_EQ(b->order(), 1);
    EXPECT_EQ(b->summary(), "Only text");
    // With no media:description, the item's description also serves as its media summary.
    EXPECT_EQ(b->mediaSummary(), "Only text");
    EXPECT_EQ(b->thumbnailURL(), "http://img.example.com/t.jpg");
    EXPECT_EQ(b->fullSizedImageURL(), "http://img.example.com/big.jpg");
    EXPECT_EQ(b->author(), "Bob");
    EXPECT_EQ(b->guid(), "http://img.example.com/big.jpgPlain");
}

// The items are the elements ".//item" selects, in its order: nested or outside the channel,
// never namespaced ones, nor those only inside an entity's declaration.
TEST_F(FeedParserTest, ItemsAreTheElementsTheXPathSelects) {
    const std::string bytes =
        "<?xml version=\"1.0\"?><!DOCTYPE rss [<!ENTITY e \"<item><title>in entity</title></item>\">]>"
        "<rss xmlns:x=\"urn:x\"><item><title>before channel</title></item><channel>"
        "<item><title>one</title><item><title>nested</title></item></item>&e;"
        "<x:item><title>namespaced</title></x:item><group><item><title>deep</title></item></group>"
        "</channel><item><title>after</title></item></rss>";
    // The expected titles are taken by running the XPath on the same bytes instead of being listed
    // by hand, so the test ties the parser to the XPath's own selection and order: before channel,
    // one, nested, deep, after.
    auto document = formats::XMLDocument::initWithData(foundation::dataFromString(bytes), "UTF-8", 1);
    ASSERT_TRUE(document);
    std::vector<std::string> expected;
    for (const auto& node : document->nodesForXPath(".//item")) {
        // The cast relies on ".//item" selecting elements only. An item without a title adds an
        // empty string, which keeps the two lists aligned.
        auto titles = static_cast<const formats::XMLElement&>(*node).elementsForName("title");
        expected.push_back(titles.empty() ? "" : titles.front()->stringValue().value_or(""));
    }
    auto feed = parse(bytes);
    std::vector<std::string> titles;
    for (auto& e : entries(feed)) titles.push_back(e->title().value_or(""));
    EXPECT_EQ(titles, expected);
    // Fixes the number as well, because two lists that were both empty or both too short would
    // still be equal.
    EXPECT_EQ(titles.size(), 5u);
}

// The first item's nickName is used although displayName stands before it, so the choice goes by
// element name and not by position. The displayName serves only when there is no nickName, as in
// the second item.
TEST_F(FeedParserTest, RSS2AuthorFromNicknameOrDisplayName) {
    auto feed = parse(rss2("", item("<title>a</title><author>\n  <displayName>Shown</displayName><nickName>nick</nickName>\n</author>") +
                                   item("<title>b</title><author><displayName>Shown</displayName></author>") +
                                   item("<title>c</title><description>x</description><description xmlns=\"urn:other\" />"
                                        "<other:description xmlns:other=\"urn:o\">ignored</other:description>")));
    auto list = entries(feed);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0]->author(), "nick");
    EXPECT_EQ(list[1]->author(), "Shown");
    // A default namespace is no prefix: the last unprefixed description wins (here empty markup).
    EXPECT_EQ(list[2]->summary(), "<description></description>");
}

TEST_F(FeedParserTest, ThumbnailsFromTheBody) {
    struct Case {
        const char* name;
        std::string itemBody;
        std::optional<std::string> thumbnail;
        // Three outcomes: true when a site-relative image was completed with the host, false when
        // the address was already whole in the body or in media:thumbnail, and unset when no
        // thumbnail came from either of them, as when an image enclosure is used instead.
        std::optional<bool> useHost;
    };
    // Addresses are tidied on the way: blanks inside the quotes are dropped, so " /p/1.jpg "
    // becomes /p/1.jpg on the host, and percent escapes are decoded, so p%C3%A9.png becomes
    // pé.png. A plain line feed is removed before the search and doesn't hide an image, while the
    // bytes E2 80 A8 (U+2028) stay in the text and do end a match.
    std::vector<Case> cases = {
        {"absolute", "<description>&lt;p&gt;&lt;img alt='x' src='http://i.example.com/p%C3%A9.png'&gt;</description>",
         "http://i.example.com/pé.png", false},
        {"site-relative uses first link host", "<description>&lt;img src=\" /p/1.jpg \"&gt;</description>",
         "http://news.example.com/p/1.jpg", true},
        {"tracking pixel skipped", "<description>&lt;img src=\"http://t.example.com/tracking.gif\"&gt;</description>",
         std::nullopt, std::nullopt},
        {"tracking elsewhere still skips, image link used",
         "<description>&lt;img src=\"http://i.example.com/x.jpg\"&gt; tracking</description>"
         "<enclosure url=\"http://i.example.com/enc.jpg\" type=\"image/jpeg\"/>",
         "http://i.example.com/enc.jpg", std::nullopt},
        {"media thumbnail wins", "<media:thumbnail url=\"http://i.example.com/m.jpg\"/>"
                                 "<description>&lt;img src=\"http://i.example.com/body.jpg\"&gt;</description>",
         "http://i.example.com/m.jpg", false},
        {"content before summary", "<description>&lt;img src=\"http://i.example.com/s.jpg\"&gt;</description>"
                                   "<content:encoded>&lt;img src=\"http://i.example.com/c.jpg\"&gt;</content:encoded>",
         "http://i.example.com/c.jpg", false},
        {"match never crosses a line terminator",
         "<description>&lt;img\xE2\x80\xA8src=\"http://i.example.com/no.jpg\"&gt; &lt;img src='http://i.example.com/yes.jpg'&gt;</description>",
         "http://i.example.com/yes.jpg", false},
        {"line breaks removed first", "<description>&lt;img\nsrc=\"http://i.example.com/nl.jpg\"&gt;</description>",
         "http://i.example.com/nl.jpg", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The channel link is there for the site-relative case, which takes its host from it. The
        // other cases must give the same result with it present.
        auto feed = parse(rss2("<link>http://news.example.com/</link>", item("<title>t</title>" + c.itemBody)));
        auto list = entries(feed);
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0]->thumbnailURL(), c.thumbnail);
        EXPECT_EQ(list[0]->useHost(), c.useHost);
    }
}

TEST_F(FeedParserTest, RelativeImageWithoutFeedLinksUsesTheBaseHost) {
    auto feed = parse(rss2("", item("<description>&lt;img src=\"/a.jpg\"&gt;</description>"),
                           " xml:base=\"http://base.example.org\""));
    // Neither the channel nor the item has a link here, yet the feed gets a host: the one in the
    // root's xml:base, which also completes the image's path.
    EXPECT_EQ(feed->host(), "http://base.example.org");
    EXPECT_EQ(entries(feed)[0]->thumbnailURL(), "http://base.example.org/a.jpg");
}

// ---------------------------------------------------------------------------------------------
// Links

TEST_F(FeedParserTest, LinkAddressesAndOrder) {
    // The item writes five links: https, /relative/path, the enclosure, the alternate and an empty
    // one. The alternate moves to the front and the other four keep their order, so the expected
    // indexes below differ from the written ones.
    auto feed = parse(rss2("<link>\n   http://site.example.com/home\n  </link>",
                           item("<title>t</title>"
                                "<link>https://secure.example.com/x</link>"
                                "<link>/relative/path</link>"
                                "<enclosure url=\"media/file.mp3\" type=\"audio/mpeg\"/>"
                                "<atom:link xmlns:atom=\"http://www.w3.org/2005/Atom\" rel=\"alternate\" href=\"http://alt.example.com/\" title=\"Alt\"/>"
                                "<link></link>")));
    // The wrapped channel address is read as the absolute address it is.
    EXPECT_EQ(feed->host(), "http://site.example.com");
    auto feedLinks = feed->links();
    ASSERT_EQ(feedLinks.size(), 1u);
    EXPECT_EQ(feedLinks[0]->href(), "http://site.example.com/home");

    auto e = entries(feed)[0];
    auto links = sorted(e->links());
    ASSERT_EQ(links.size(), 5u);
    // Positions are numbered anew after the alternate has moved: 0 to 4 without gaps or repeats.
    for (std::size_t i = 0; i < links.size(); ++i) EXPECT_EQ(links[i]->order(), static_cast<long long>(i));
    EXPECT_EQ(links[0]->href(), "http://alt.example.com/");
    EXPECT_EQ(links[0]->rel(), "alternate");
    EXPECT_EQ(links[0]->title(), "Alt");
    EXPECT_EQ(links[1]->href(), "https://secure.example.com/x");
    EXPECT_EQ(links[2]->href(), "http://site.example.com/relative/path");
    // A relative path is read against the host as a URL (no longer glued onto it).
    EXPECT_EQ(links[3]->href(), "http://site.example.com/media/file.mp3");
    EXPECT_EQ(links[3]->type(), "audio/mpeg");
    // An empty link element has no address at all (not the host alone).
    EXPECT_FALSE(links[4]->href());
    // The identity uses the link that leads after the reordering, not the one written first.
    // Changing how links are ordered would therefore also change the identity of entries that have
    // no guid.
    EXPECT_EQ(e->guid(), "http://alt.example.com/t");
}

TEST_F(FeedParserTest, RelativeLinkBeforeAnyHostStaysAsWritten) {
    auto feed = parse(rss2("", item("<title>t</title><link>/only/path</link><link>http://later.example.com/x</link>")));
    auto links = sorted(entries(feed)[0]->links());
    ASSERT_EQ(links.size(), 2u);
    // When this link is read no host is known yet. The host comes from the link after it and isn't
    // applied backwards.
    EXPECT_EQ(links[0]->href(), "/only/path");
    EXPECT_EQ(feed->host(), "http://later.example.com");
}

// ---------------------------------------------------------------------------------------------
// Relative addresses: resolved by the URL rules against the feed's own address and xml:base

namespace {

// An RSS 2.0 and an Atom document with one entry whose link is `link` and whose body shows the
// image `link` + ".png"; `channelLink` adds a feed link to another site, `feedBase` and
// `entryBase` an xml:base on the channel (the feed) and on the item (the entry).
std::string rssWithLink(const std::string& link, bool channelLink, const std::string& feedBase,
                        const std::string& entryBase) {
    // An empty base writes no attribute at all, so those cases test a missing xml:base and not an
    // empty one. Addresses are inserted unescaped, so those in the table must not contain an
    // ampersand, a quote or an angle bracket.
    auto base = [](const std::string& b) { return b.empty() ? std::string() : " xml:base=\"" + b + "\""; };
    return "<?xml version=\"1.0\"?>\n<rss version=\"2.0\"><channel" + base(feedBase) + "><title>T</title>" +
           (channelLink ? "<link>http://site.example.org/</link>" : "") + "<item" + base(entryBase) +
           "><title>Four</title><link>" + link + "</link><description>&lt;img src=\"" + link +
           ".png\"&gt;</description></item></channel></rss>";
}

// Takes the same parameters as rssWithLink so that one table can drive both through a function
// pointer. Here the link stands in an href attribute, there in the text of an element.
std::string atomWithLink(const std::string& link, bool channelLink, const std::string& feedBase,
                         const std::string& entryBase) {
    auto base = [](const std::string& b) { return b.empty() ? std::string() : " xml:base=\"" + b + "\""; };
    return "<?xml version=\"1.0\"?>\n<feed xmlns=\"http://www.w3.org/2005/Atom\"" + base(feedBase) + "><title>T</title>" +
           (channelLink ? "<link rel=\"alternate\" href=\"http://site.example.org/\"/>" : "") + "<entry" + base(entryBase) +
           "><title>Four</title><id>urn:4</id><link href=\"" + link + "\"/><content type=\"html\">&lt;img src=\"" + link +
           ".png\"&gt;</content></entry></feed>";
}

} // namespace

TEST_F(FeedParserTest, RelativeAddressesFollowTheURLRules) {
    struct Case {
        std::string address;   // where the feed was fetched from
        std::string feedBase;  // xml:base of the channel / feed element ("" none)
        std::string entryBase; // xml:base of the item / entry ("" none)
        std::string link;      // as the entry writes it
        std::string expected;  // the entry's link as stored
    };
    // The two addresses differ in what a resolver could lose: the first has a port, the second has
    // https and a deeper path. "../p" drops the file name and one folder, so /feeds/rel.xml gives
    // /p and /a/b/feed.xml gives /a/p.
    const std::string local = "http://127.0.0.1:8731/feeds/rel.xml";
    const std::string secure = "https://news.example.com/a/b/feed.xml";
    const std::vector<Case> cases = {
        {local, "", "", "p/4", "http://127.0.0.1:8731/feeds/p/4"},
        {local, "", "", "/p/3", "http://127.0.0.1:8731/p/3"},
        {local, "", "", "../p", "http://127.0.0.1:8731/p"},
        {local, "", "", "//host.example/p", "http://host.example/p"},
        {local, "", "", "http://abs.example:81/x?y=1", "http://abs.example:81/x?y=1"},
        {local, "", "", "p/my page", "http://127.0.0.1:8731/feeds/p/my%20page"},
        {local, "", "", "mailto:desk@example.org", "mailto:desk@example.org"},
        {secure, "", "", "p/4", "https://news.example.com/a/b/p/4"},
        {secure, "", "", "/p/3", "https://news.example.com/p/3"},
        {secure, "", "", "../p", "https://news.example.com/a/p"},
        {secure, "", "", "//host.example/p", "https://host.example/p"},
        {secure, "", "", "?page=2", "https://news.example.com/a/b/feed.xml?page=2"},
        // xml:base: absolute on the feed, relative on the entry (against the one outside it).
        {local, "http://base.example:8080/x/", "", "p/4", "http://base.example:8080/x/p/4"},
        {local, "http://base.example:8080/x/", "", "/p/3", "http://base.example:8080/p/3"},
        {local, "http://base.example:8080/x/", "", "../p", "http://base.example:8080/p"},
        {local, "http://base.example:8080/x/", "y/", "p/4", "http://base.example:8080/x/y/p/4"},
        {local, "", "sub/", "p/4", "http://127.0.0.1:8731/feeds/sub/p/4"},
        {local, "", "/top/", "../p", "http://127.0.0.1:8731/p"},
        {secure, "//mirror.example/m/", "", "p/4", "https://mirror.example/m/p/4"},
        // A base that is no http(s) address is passed over.
        {local, "ftp://files.example/", "", "p/4", "http://127.0.0.1:8731/feeds/p/4"},
    };
    struct Format {
        const char* name;
        std::string (*document)(const std::string&, bool, const std::string&, const std::string&);
    };
    for (const Format& format : {Format{"RSS", rssWithLink}, Format{"Atom", atomWithLink}}) {
        for (const Case& c : cases) {
            // The channel link points to another site. The entry's link must come out the same
            // with and without it, because with a known document address the feed's host is not
            // the base.
            for (bool channelLink : {false, true}) {
                SCOPED_TRACE(std::string(format.name) + " " + c.address + " base " + c.feedBase + " / " + c.entryBase +
                             " link " + c.link + (channelLink ? " with a channel link" : ""));
                parser = FeedParser::initWithData(
                    foundation::dataFromString(format.document(c.link, channelLink, c.feedBase, c.entryBase)));
                parser->setObjectStore(store);
                // Has to be set before processing starts, since addresses are resolved while the
                // entries are read. This is why the test doesn't go through parse().
                parser->setDocumentAddress(c.address);
                auto feed = parser->startProcessingData();
                ASSERT_TRUE(feed);
                auto list = entries(feed);
                ASSERT_EQ(list.size(), 1u);
                EXPECT_EQ(hrefs(list[0]->links()), std::vector<std::string>{c.expected});
                // The body's image is resolved the same way (its percent escapes then read as
                // text, as image addresses always were).
                if (c.link.find(':') == std::string::npos) {
                    // Links containing a colon, the absolute one and the mailto one, don't get
                    // here. "p/my page" shows the difference between the two fields: the link is
                    // stored as …/p/my%20page, the image as …/p/my page.png.
                    auto image = foundation::replacingPercentEscapes(c.expected + ".png", foundation::kUTF8StringEncoding);
                    EXPECT_EQ(list[0]->thumbnailURL(), image);
                    EXPECT_EQ(list[0]->useHost(), true);
                }
                // The host keeps its form: "http://" and the host of the first link, without a port.
                if (channelLink) {
                    EXPECT_EQ(feed->host(), "http://site.example.org");
                } else if (auto url = foundation::URL::parse(c.expected); url && !url->host().empty()) {
                    EXPECT_EQ(feed->host(), "http://" + url->host());
                }
            }
        }
    }
}

// Without the address it was fetched from (a parser used on its own), a relative address is read
// against the feed's host, by the same rules.
TEST_F(FeedParserTest, WithoutAnAddressTheHostIsTheBase) {
    auto feed = parse(rss2("<link>http://site.example.com:8080/home/</link>",
                           item("<title>t</title><link>p/4</link><link>../up</link>"
                                "<description>&lt;img src=\"i/1.png\"&gt;</description>")));
    EXPECT_EQ(feed->host(), "http://site.example.com");
    EXPECT_EQ(hrefs(entries(feed)[0]->links()),
              (std::vector<std::string>{"http://site.example.com/p/4", "http://site.example.com/up"}));
    // The image takes the site of the feed's first link.
    EXPECT_EQ(entries(feed)[0]->thumbnailURL(), "http://site.example.com/i/1.png");
}

// The host can become known part way through a feed (from the first absolute link, or from the
// root's "base"): relative addresses read after that take it, those read before stay as written.
TEST_F(FeedParserTest, RelativeAddressesTakeTheHostKnownWhenTheyAreRead) {
    struct Case {
        const char* name;
        std::string channel;
        std::string rootAttributes;
        std::vector<std::string> expected; // the link of each item, in order
        std::string thumbnail;             // the last item's media thumbnail
    };
    const std::string items = item("<title>1</title><link>a/1</link>") +
                              item("<title>2</title><link>http://other.example.net/x</link>") +
                              item("<title>3</title><link>b/2</link><media:thumbnail url=\"t/3.jpg\"/>");
    // Once known, the host stays. In the last two cases the absolute link of item 2 doesn't
    // replace it, so "b/2" still goes to site.example.com or root.example.org; only in the first
    // case, where nothing else supplied a host, does it go to other.example.net.
    const Case cases[] = {
        {"no host until an item's link", "", "",
         {"a/1", "http://other.example.net/x", "http://other.example.net/b/2"},
         "http://other.example.net/t/3.jpg"},
        {"a relative channel link before the absolute one", "<link>home/</link><link>http://site.example.com/</link>", "",
         {"http://site.example.com/a/1", "http://other.example.net/x", "http://site.example.com/b/2"},
         "http://site.example.com/t/3.jpg"},
        {"the root's base", "", " base=\"http://root.example.org/\"",
         {"http://root.example.org/a/1", "http://other.example.net/x", "http://root.example.org/b/2"},
         "http://root.example.org/t/3.jpg"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto feed = parse(rss2(c.channel, items, c.rootAttributes));
        auto list = entries(feed);
        ASSERT_EQ(list.size(), 3u);
        std::vector<std::string> links;
        for (const auto& e : list) {
            auto each = hrefs(e->links());
            links.push_back(each.empty() ? "<none>" : each.front());
        }
        EXPECT_EQ(links, c.expected);
        EXPECT_EQ(list[2]->thumbnailURL(), c.thumbnail);
    }
}

// An entry known by its first link and title, whose link was relative: the identity the host's
// concatenation gave it before is reported, so a stored copy of the feed still finds it.
TEST_F(FeedParserTest, ResolvedLinksReportTheIdentityTheyReplace) {
    parser = FeedParser::initWithData(foundation::dataFromString(
        rss2("<link>http://127.0.0.1/</link>", item("<title>Four</title><link>p/4</link>") +
                                                   item("<title>Five</title><link>http://127.0.0.1:8731/p/5</link>") +
                                                   item("<title>Six</title><guid>g6</guid><link>p/6</link>"))));
    parser->setObjectStore(store);
    parser->setDocumentAddress("http://127.0.0.1:8731/feeds/rel.xml");
    auto feed = parser->startProcessingData();
    ASSERT_TRUE(feed);
    EXPECT_EQ(entries(feed)[0]->guid(), "http://127.0.0.1:8731/feeds/p/4Four");
    EXPECT_EQ(parser->formerIdentities(),
              (FormerIdentities{{"http://127.0.0.1:8731/feeds/p/4Four", "http://127.0.0.1p/4Four"}}));
}

// Entries are finished several at a time: across runs of them, streamed (RSS 2.0), read from the
// whole document (RSS 2.0 whose channel link follows the items) or from RSS 1.0 (whose items have
// no position), each entry keeps its own identity, former identity, date, description,
// thumbnail, position and order, and every one is reported.
TEST_F(FeedParserTest, EntriesFinishedTogetherKeepTheirOwnFields) {
    constexpr int kItems = 70; // more than two runs
    // Serves for both the input and the expected text. That works because the hours used are 10
    // and 11, which read the same on a 24-hour and a 12-hour clock; from 12 on, the " AM" expected
    // below would no longer hold.
    auto clock = [](int hour, int minute) {
        char text[16];
        std::snprintf(text, sizeof text, "%02d:%02d:00", hour, minute);
        return std::string(text);
    };
    enum class Kind { Streamed, Whole, RDF };
    for (const Kind kind : {Kind::Streamed, Kind::Whole, Kind::RDF}) {
        SCOPED_TRACE(kind == Kind::Streamed ? "streamed" : kind == Kind::Whole ? "whole" : "RSS 1.0");
        std::string items;
        for (int i = 0; i < kItems; ++i) {
            const std::string n = std::to_string(i);
            // Each item gets a minute of its own, from 10:00 for item 0 to 11:09 for item 69, so a
            // date that ended up on a neighbouring entry would be noticed.
            const std::string time = clock(10 + i / 60, i % 60);
            const std::string body = "&lt;p&gt;Body " + n + " &lt;img src=\"/img/" + n + ".jpg\"&gt;&lt;/p&gt;";
            // Every other entry has a point; every fourth has its longitude again after it.
            std::string geo = i % 2 ? "" : "<georss:point>" + n + ".5 -" + n + ".25</georss:point>";
            if (i % 4 == 0) geo += "<geo:long>7</geo:long>";
            const std::string fields = "<title>T" + n + "</title>" + geo + "<link>p/" + n + "</link>";
            items += kind == Kind::RDF ? "<item rdf:about=\"x" + n + "\">" + fields + "<dc:date>2026-12-12T" + time +
                                             "Z</dc:date><description>" + body + "</description></item>\n"
                                       : item(fields + "<pubDate>Sat, 12 Dec 2026 " + time + "</pubDate><description>" +
                                              body + "</description>");
        }
        const std::string channelLink = "<link>http://127.0.0.1/</link>";
        std::string document;
        if (kind == Kind::Streamed) document = rss2(channelLink, items);
        // The channel link, and with it the host, comes only after the items, yet the same links,
        // thumbnails and former identities are expected as in the streamed document.
        if (kind == Kind::Whole) document = rss2("", items + channelLink);
        if (kind == Kind::RDF)
            document = "<?xml version=\"1.0\"?>\n<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\" "
                       "xmlns=\"http://purl.org/rss/1.0/\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
                       "xmlns:geo=\"http://www.w3.org/2003/01/geo/wgs84_pos#\" "
                       "xmlns:georss=\"http://www.georss.org/georss\"><channel rdf:about=\"c\">" +
                       channelLink + "</channel>\n" + items + "</rdf:RDF>";
        auto progress = std::make_shared<Progress>();
        parser = FeedParser::initWithData(foundation::dataFromString(document));
        parser->setObjectStore(store);
        parser->setObject(progress);
        parser->setDocumentAddress("http://127.0.0.1:8731/feeds/rel.xml");
        auto feed = parser->startProcessingData();
        ASSERT_TRUE(feed);
        auto list = entries(feed);
        ASSERT_EQ(list.size(), static_cast<std::size_t>(kItems));
        // One step for each entry, however the entries are grouped while they are finished.
        EXPECT_EQ(progress->steps, kItems);
        FormerIdentities former;
        for (int i = 0; i < kItems; ++i) {
            SCOPED_TRACE(i);
            const std::string n = std::to_string(i);
            const std::string guid = "http://127.0.0.1:8731/feeds/p/" + n + "T" + n;
            EXPECT_EQ(list[i]->order(), i);
            EXPECT_EQ(list[i]->guid(), guid);
            EXPECT_EQ(list[i]->updated(), "Sat, 12 Dec 2026 " + clock(10 + i / 60, i % 60) + " AM");
            EXPECT_EQ(list[i]->formattedDescription(), "Body " + n);
            EXPECT_EQ(list[i]->thumbnailURL(), "http://127.0.0.1:8731/img/" + n + ".jpg");
            auto point = list[i]->geoPoint();
            // RSS 1.0 entries get no point although their items contain the same georss and geo
            // elements. In the other two kinds, only even items have one.
            ASSERT_EQ(point != nullptr, kind != Kind::RDF && i % 2 == 0);
            if (point) {
                // The fractions .5 and .25 are exact in binary, so plain equality works here even
                // if the coordinates pass through single precision.
                EXPECT_EQ(point->lat(), i + 0.5);
                // A geo:long after the point replaces the longitude and leaves the latitude: item
                // 4 has 4.5 and 7, while item 2 keeps 2.5 and -2.25.
                EXPECT_EQ(point->lng(), i % 4 == 0 ? 7.0 : -(i + 0.25));
            }
            former[guid] = "http://127.0.0.1p/" + n + "T" + n;
        }
        EXPECT_EQ(parser->formerIdentities(), former);
        // The next kind produces the same guids again, so it gets a store of its own.
        store = DataStore::create();
    }
}

// ---------------------------------------------------------------------------------------------
// Cleaning, identity, microblogs

TEST_F(FeedParserTest, FormattedDescriptionFallBacks) {
    struct Case {
        std::string body;
        std::optional<std::string> formatted;
        std::optional<std::string> guid;
    };
    // The description is used first, then the title, then the author. "<br/>" and "<p></p>" clean
    // to nothing, so the title steps in, and the text "(null)" is passed over in the same way,
    // though it still counts as a title for the guid. With neither link nor title there is no
    // guid. A "<" that is never closed is no tag and stays.
    std::vector<Case> cases = {
        {"<title>T &amp;amp; x</title><description>  &lt;p&gt;A&amp;amp;B&lt;/p&gt;\n\tC&#160;  </description>", "A&B C", "T & x"},
        {"<title>Title</title><description>&lt;br/&gt; \n &lt;p&gt;&lt;/p&gt;</description>", "Title", "Title"},
        {"<author>Ann</author><description>  &lt;hr/&gt; </description>", "Ann", std::nullopt},
        {"<title>(null)</title><description>(null)</description><dc:creator>Cy</dc:creator>", "Cy", "(null)"},
        {"<title>No body</title>", "No body", "No body"},
        {"<description>unterminated &lt;tag</description>", "unterminated <tag", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto list = entries(parse(rss2("", item(c.body))));
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0]->formattedDescription(), c.formatted);
        EXPECT_EQ(list[0]->guid(), c.guid);
    }
}

TEST_F(FeedParserTest, MicroblogRules) {
    // In a search feed the author is split at " (": the part before it becomes the title,
    // replacing "raw", and the part in parentheses becomes the author. The type is set on the
    // second entry too, where there is nothing to split.
    auto search = entries(parse(rss2("<link>http://search.twitter.com/search?q=x</link>",
                                     item("<title>raw</title><author>ann@example.com (Ann Example)</author>") +
                                         item("<title>kept</title><author>no-parenthesis</author>"))));
    ASSERT_EQ(search.size(), 2u);
    EXPECT_EQ(search[0]->title(), "ann@example.com");
    EXPECT_EQ(search[0]->author(), "Ann Example");
    EXPECT_EQ(search[0]->type(), "twitterSearch");
    // Without " (" the fields stay as they were.
    EXPECT_EQ(search[1]->title(), "kept");
    EXPECT_EQ(search[1]->author(), "no-parenthesis");
    EXPECT_EQ(search[1]->type(), "twitterSearch");

    // In a user's timeline the author comes from the channel title, from the part after " / ", and
    // replaces the item's own "x". The tags in the title are turned into blanks, which leaves two
    // of them in "a  post".
    auto timeline = entries(parse(rss2("<title>Service / someone</title><link>http://twitter.com/someone</link>",
                                       item("<title>a &lt;b&gt;post&lt;/b&gt;</title><author>x</author>"))));
    ASSERT_EQ(timeline.size(), 1u);
    EXPECT_EQ(timeline[0]->author(), "someone");
    EXPECT_EQ(timeline[0]->title(), "a  post");
    EXPECT_EQ(timeline[0]->type(), "twitterUserTimeline");

    // Without " / " in the channel title there is no name to take, so the item's own author stays.
    auto noSeparator = entries(parse(rss2("<title>Just a title</title><link>http://twitter.com/x</link>",
                                          item("<title>p</title><author>orig</author>"))));
    EXPECT_EQ(noSeparator[0]->author(), "orig");
}

// ---------------------------------------------------------------------------------------------
// Dates

TEST_F(FeedParserTest, DateTable) {
    struct Case {
        const char* in;
        const char* out;
    };
    // Times with an offset are moved to the UTC zone of the fixture: 17:05 at +05:30 is 11:35, and
    // 17:05 at -0800 is 01:05 on the next day, so the weekday changes too. Text that doesn't
    // parse, such as 31 February, is kept exactly as written and not dropped.
    const Case cases[] = {
        {"Sat, 12 Dec 2026 17:05:09", "Sat, 12 Dec 2026 5:05:09 PM"},
        {"Sun, 3 Jan 2027 00:00:01", "Sun, 3 Jan 2027 12:00:01 AM"},
        {"2026-12-12T17:05:09Z", "Sat, 12 Dec 2026 5:05:09 PM"},
        {"2026-12-12T17:05:09+05:30", "Sat, 12 Dec 2026 11:35:09 AM"},
        {"2026-12-12T17:05:09-0800", "Sun, 13 Dec 2026 1:05:09 AM"},
        // The third pattern reads "09" as a fraction of a second: the seconds are lost.
        {"2026-12-12T17:05:09", "Sat, 12 Dec 2026 5:05:00 PM"},
        // The whole text must be the date: a trailing zone is not the first pattern's.
        {"Sat, 12 Dec 2026 17:05:09 GMT", "Sat, 12 Dec 2026 17:05:09 GMT"},
        {"Sat, 12 Dec 2026 17:05:09 +0000", "Sat, 12 Dec 2026 17:05:09 +0000"},
        {"Sat, 31 Feb 2026 17:05:09", "Sat, 31 Feb 2026 17:05:09"},
        {"yesterday", "yesterday"},
        {"", ""},
    };
    // All dates go into one feed, so entry i belongs to case i. This holds as long as the table
    // stays within the default cap of 100 entries.
    std::string items;
    for (const auto& c : cases) items += item(std::string("<title>t</title><pubDate>") + c.in + "</pubDate>");
    auto list = entries(parse(rss2("", items)));
    ASSERT_EQ(list.size(), std::size(cases));
    for (std::size_t i = 0; i < list.size(); ++i) {
        SCOPED_TRACE(cases[i].in);
        // Tests for an empty input string. An empty pubDate leaves the field unset, while
        // unreadable text is kept.
        if (*cases[i].in) EXPECT_EQ(list[i]->updated(), cases[i].out);
        else EXPECT_FALSE(list[i]->updated());
    }
}

TEST_F(FeedParserTest, DatesFollowTheDeviceZoneAndLocale) {
    // Both settings are changed before the parse because the date text is made during it. Changing
    // them afterwards would have no effect on the strings stored in the entries.
    foundation::setSystemTimeZoneName("America/New_York");
    foundation::setCurrentLocaleIdentifier("fr_FR");
    auto list = entries(parse(rss2("", item("<title>t</title><pubDate>2026-12-12T17:05:09Z</pubDate>") +
                                           item("<title>t</title><pubDate>sam., 12 déc. 2026 17:05:09</pubDate>"))));
    // Put back before the first ASSERT, which could leave the test early. TearDown resets the zone
    // but not the locale.
    foundation::setCurrentLocaleIdentifier("en_US");
    ASSERT_EQ(list.size(), 2u);
    // 17:05:09 UTC is 12:05:09 in New York in December. The second date names no zone, so it is
    // read as local time and keeps its hour; its French day and month names are understood because
    // of the locale.
    EXPECT_EQ(list[0]->updated(), "sam., 12 déc. 2026 12:05:09 PM");
    EXPECT_EQ(list[1]->updated(), "sam., 12 déc. 2026 5:05:09 PM");
}

// ---------------------------------------------------------------------------------------------
// Geo

TEST_F(FeedParserTest, GeoPoints) {
    struct Case {
        std::string body;
        bool point;
        // Kept as float on purpose: coordinates are read in single precision, so 45.256 is stored
        // as the double nearest to 45.256f, and comparing with the double literal 45.256 would
        // fail.
        float lat, lng;
    };
    // A number is read as far as it goes: "12.5abc" gives 12.5 and "north" gives 0, and both still
    // make a point. A georss:point, in contrast, needs two numbers, separated by a blank, a comma
    // or both; with one or none the entry has no point.
    std::vector<Case> cases = {
        {"<georss:point>45.256 -71.92</georss:point>", true, 45.256f, -71.92f},
        {"<georss:point> 45.256,-71.92 </georss:point>", true, 45.256f, -71.92f},
        {"<georss:point>45.256, -71.92</georss:point>", true, 45.256f, -71.92f},
        {"<geo:lat>45.256</geo:lat><geo:long>-71.92</geo:long>", true, 45.256f, -71.92f},
        {"<geo:lat>12.5abc</geo:lat>", true, 12.5f, 0},
        {"<geo:long>north</geo:long>", true, 0, 0},
        {"<georss:point>45.256</georss:point>", false, 0, 0},
        {"<georss:point></georss:point>", false, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto list = entries(parse(rss2("", item("<title>t</title>" + c.body))));
        ASSERT_EQ(list.size(), 1u);
        auto point = list[0]->geoPoint();
        ASSERT_EQ(bool(point), c.point);
        if (!point) continue;
        // A zero in the table means that the coordinate isn't compared, here and for the
        // longitude.
        if (c.lat) {
            EXPECT_EQ(point->lat(), static_cast<double>(c.lat));
        }
        if (c.lng) {
            EXPECT_EQ(point->lng(), static_cast<double>(c.lng));
        }
        // With a geo:lat alone the longitude must be absent, which is not the same as 0.
        if (c.body.find("lat>") != std::string::npos && c.body.find("long>") == std::string::npos) {
            EXPECT_FALSE(point->lng());
        }
        // The point also refers back to the entry it belongs to.
        EXPECT_EQ(point->entry(), list[0]);
    }
}

// ---------------------------------------------------------------------------------------------
// RSS 1.0

std::string rdf(int items) {
    // The items stand beside the channel, as children of the root. Each has two titles and two
    // dates, because the last title wins here but the first date does; in RSS 2.0 the first title
    // wins.
    std::string xml = "<?xml version=\"1.0\"?>\n<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\" "
                      "xmlns=\"http://purl.org/rss/1.0/\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
                      "xmlns:content=\"http://purl.org/rss/1.0/modules/content/\">"
                      "<channel rdf:about=\"http://rdf.example.com/\"><title>RDF site</title>"
                      "<link>http://rdf.example.com/</link><description>d</description></channel>\n";
    for (int i = 0; i < items; ++i) {
        std::string n = std::to_string(i);
        xml += "<item rdf:about=\"http://rdf.example.com/" + n + "\"><title>Item " + n + "</title><title>Again " + n +
               "</title><link>/items/" + n + "</link><description>&lt;b&gt;Sum&lt;/b&gt; " + n +
               "</description><content:encoded><![CDATA[<p>Body</p>]]></content:encoded><dc:creator>C" + n +
               "</dc:creator><dc:date>2026-12-12T17:05:09Z</dc:date><dc:date>1999-01-01T00:00:00Z</dc:date></item>\n";
    }
    return xml + "</rdf:RDF>";
}

TEST_F(FeedParserTest, RSS1ItemsMapTheRDFTable) {
    auto feed = parse(rdf(2));
    // The channel is not a child of the root named "channel" in the RSS 2.0 sense, but it is one
    // here, so its link gives the host.
    EXPECT_EQ(feed->host(), "http://rdf.example.com");
    auto list = entries(feed);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]->title(), "Again 0");
    EXPECT_EQ(list[0]->summary(), "<b>Sum</b> 0");
    EXPECT_EQ(list[0]->content(), "<p>Body</p>");
    EXPECT_EQ(list[0]->author(), "C0");
    EXPECT_EQ(list[0]->updated(), "Sat, 12 Dec 2026 5:05:09 PM");
    // Made from the description and not from the full content. The blank that replaces </b> and
    // the one written before the number make two.
    EXPECT_EQ(list[0]->formattedDescription(), "Sum  0");
    EXPECT_EQ(hrefs(list[0]->links()), std::vector<std::string>{"http://rdf.example.com/items/0"});
    EXPECT_EQ(list[0]->guid(), "http://rdf.example.com/items/0Again 0");
    EXPECT_EQ(list[1]->order(), 1);
}

TEST_F(FeedParserTest, RDFKeepsEveryItemAndLeavesNoOrphan) {
    // A cap of 100 is passed and 150 entries are still expected: the cap that cuts RSS 2.0 and
    // Atom doesn't apply to RSS 1.0.
    auto feed = parse(rdf(150), 100);
    EXPECT_EQ(feed->entries().size(), 150u);
    ASSERT_TRUE(store->save());
    // A new store reads back what was saved. Asking it for the entries directly, and not through
    // the feed, would also turn up any that were saved without a feed.
    auto fresh = DataStore::create();
    auto all = fresh->retrieveEntitiesForClass<Entry>();
    ASSERT_TRUE(all);
    EXPECT_EQ(all->size(), 150u);
    std::vector<long long> orders;
    for (auto& e : *all) {
        ASSERT_TRUE(e->feed());
        // A missing order becomes -1, sorts to the front and so fails the comparison below. The
        // orders are sorted because the store promises no sequence of its own.
        orders.push_back(e->order().value_or(-1));
    }
    std::sort(orders.begin(), orders.end());
    for (long long i = 0; i < 150; ++i) EXPECT_EQ(orders[static_cast<std::size_t>(i)], i);
}

TEST_F(FeedParserTest, RSS2AndAtomAreCut) {
    std::string items;
    for (int i = 0; i < 7; ++i) items += item("<title>i" + std::to_string(i) + "</title>");
    // A cap set on the parser itself. The next parse passes none and is cut by the class-wide cap
    // of 3.
    EXPECT_EQ(parse(rss2("", items), 5)->entries().size(), 5u);
    AbstractParser::setMaxEntries(3);
    EXPECT_EQ(parse(rss2("", items))->entries().size(), 3u);
    AbstractParser::setMaxEntries(0);
    // Setting 0 restored the default rather than removing the limit.
    EXPECT_EQ(AbstractParser::maxEntries(), 100);

    std::string atom = "<feed xmlns=\"http://www.w3.org/2005/Atom\">";
    for (int i = 0; i < 7; ++i) atom += "<entry><title>e" + std::to_string(i) + "</title></entry>";
    atom += "</feed>";
    auto list = entries(parse(atom, 4));
    ASSERT_EQ(list.size(), 4u);
    // The cut keeps the first entries of the document and leaves out the last ones.
    EXPECT_EQ(list[3]->title(), "e3");
}

// ---------------------------------------------------------------------------------------------
// Atom

// Each alternate link goes first as it is read, so the last one read leads; the others keep their
// order after them. Placed once the list is whole, many alternate links take time in proportion
// to their number (moving every link down for each one took an entry of 20,000 of them minutes).
TEST_F(FeedParserTest, AlternateLinksGoFirstTheLastReadFirstInTimeGrowingWithTheirNumber) {
    // Both lists mix alternate and other links. In the feed a and c are alternates, so the order
    // becomes c, a, b, d; in the entry 2, 4 and 5 are, which gives 5, 4, 2, 1, 3. The entry's
    // relative links take their host from the feed's links.
    auto feed = parse("<feed xmlns=\"http://www.w3.org/2005/Atom\"><link rel=\"alternate\" href=\"http://h.example/a\"/>"
                      "<link href=\"http://h.example/b\"/><link rel=\"alternate\" href=\"http://h.example/c\"/>"
                      "<link rel=\"self\" href=\"http://h.example/d\"/><entry><title>t</title>"
                      "<link href=\"/1\"/><link rel=\"alternate\" href=\"/2\"/><link href=\"/3\"/>"
                      "<link rel=\"alternate\" href=\"/4\"/><link rel=\"alternate\" href=\"/5\"/></entry></feed>");
    std::vector<std::string> feedOrder;
    for (const auto& link : sorted(feed->links())) feedOrder.push_back(link->href().value_or(""));
    EXPECT_EQ(feedOrder, (std::vector<std::string>{"http://h.example/c", "http://h.example/a", "http://h.example/b",
                                                   "http://h.example/d"}));
    auto list = entries(feed);
    ASSERT_EQ(list.size(), 1u);
    auto links = sorted(list[0]->links());
    EXPECT_EQ(hrefs(links), (std::vector<std::string>{"http://h.example/5", "http://h.example/4", "http://h.example/2",
                                                      "http://h.example/1", "http://h.example/3"}));
    for (std::size_t i = 0; i < links.size(); ++i) EXPECT_EQ(links[i]->order(), static_cast<long long>(i));

    const auto entryOfAlternates = [](std::size_t count) {
        std::string body = "<feed xmlns=\"http://www.w3.org/2005/Atom\"><entry><title>t</title>";
        for (std::size_t i = 0; i < count; ++i) body += "<link rel=\"alternate\" href=\"http://h.example/" + std::to_string(i) + "\"/>";
        return body + "</entry></feed>";
    };
    const auto seconds = [&](std::size_t count) {
        const std::string bytes = entryOfAlternates(count);
        // The least of three rounds is used, since a disturbance can only make a round slower,
        // never faster than the work needs.
        double least = 1e9;
        for (int round = 0; round < 3; ++round) {
            const double start = test::threadSeconds();
            parse(bytes);
            least = std::min(least, test::threadSeconds() - start);
            // Drops the entities of this round so that they don't add to the next one's time. It
            // runs after the clock has been read and isn't counted.
            store->managedObjectContext()->reset();
        }
        return least;
    };
    // Four times the links, about four times the time: far from the sixteen of moving them all.
    const double small = seconds(2000), large = seconds(8000);
    // The bound of 8 lies a factor of two away from both the 4 of linear growth and the 16 of
    // quadratic growth, which leaves room for noise in either direction.
    EXPECT_LT(large, 8 * small) << small << " s for 2,000 alternate links, " << large << " s for 8,000";
}

TEST_F(FeedParserTest, AtomEntriesMapTheAtomTable) {
    // The first entry shows which element wins: the last title, published over updated, and only
    // the name out of the author element. The second covers xhtml content and has no link, id or
    // date at all.
    auto feed = parse(
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
        "<feed xmlns=\"http://www.w3.org/2005/Atom\" xmlns:media=\"http://search.yahoo.com/mrss/\" "
        "xmlns:georss=\"http://www.georss.org/georss\" xml:base=\"http://base.atom.example.com\">"
        "<title>Atom site</title><link rel=\"self\" href=\"http://atom.example.com/feed.xml\"/>"
        "<link rel=\"alternate\" type=\"text/html\" href=\"http://www.atom.example.com/\"/>"
        "<entry><title>One</title><title>Two</title><id>urn:1</id>"
        "<content type=\"html\">\n  &lt;p&gt;Body &lt;img src=\"/i/1.png\"&gt;&lt;/p&gt;  \n</content>"
        "<summary>Short</summary><author><name>Ann</name><email>a@x</email></author>"
        "<link rel=\"alternate\" href=\"http://atom.example.com/1\"/>"
        "<link rel=\"enclosure\" type=\"video/mp4\" href=\"/v/1.mp4\"/>"
        "<published>2026-12-12T17:05:09Z</published><updated>2020-01-01T00:00:00Z</updated>"
        "<georss:point>1.5 2.5</georss:point></entry>"
        "<entry><title type=\"xhtml\">X</title><content type=\"xhtml\"><div xmlns=\"http://www.w3.org/1999/xhtml\">Rich</div></content>"
        "<summary type=\"xhtml\"><div xmlns=\"http://www.w3.org/1999/xhtml\"><b>S</b></div></summary>"
        "<media:thumbnail url=\"http://atom.example.com/t.jpg\"/></entry>"
        "</feed>");
    // The first stored link gives the host (the xml:base is no host: it is the base of addresses).
    EXPECT_EQ(feed->host(), "http://atom.example.com");
    auto feedLinks = sorted(feed->links());
    ASSERT_EQ(feedLinks.size(), 2u);
    EXPECT_EQ(feedLinks[0]->rel(), "alternate");
    EXPECT_EQ(feedLinks[0]->order(), 0);
    EXPECT_EQ(feedLinks[1]->rel(), "self");
    EXPECT_EQ(feedLinks[1]->order(), 1);

    auto list = entries(feed);
    ASSERT_EQ(list.size(), 2u);
    auto& a = list[0];
    EXPECT_EQ(a->title(), "Two");
    EXPECT_EQ(a->guid(), "urn:1");
    // The white space around the content is trimmed, while its markup and the relative image
    // address inside stay as written. Only the thumbnail field gets the resolved address.
    EXPECT_EQ(a->content(), "<p>Body <img src=\"/i/1.png\"></p>");
    EXPECT_EQ(a->summary(), "Short");
    EXPECT_EQ(a->author(), "Ann");
    EXPECT_EQ(a->updated(), "Sat, 12 Dec 2026 5:05:09 PM");
    // The enclosure's address lands here although its type is video/mp4.
    EXPECT_EQ(a->fullSizedImageURL(), "http://base.atom.example.com/v/1.mp4");
    // The site-relative image is read against the xml:base too.
    EXPECT_EQ(a->thumbnailURL(), "http://base.atom.example.com/i/1.png");
    EXPECT_EQ(a->useHost(), true);
    EXPECT_EQ(a->formattedDescription(), "Short");
    EXPECT_EQ(a->mediaSummary(), "Short");
    EXPECT_EQ(hrefs(a->links()), (std::vector<std::string>{"http://atom.example.com/1", "http://base.atom.example.com/v/1.mp4"}));
    ASSERT_TRUE(a->geoPoint());
    EXPECT_EQ(a->geoPoint()->lat(), 1.5);
    EXPECT_EQ(a->geoPoint()->lng(), 2.5);

    auto& b = list[1];
    // Looks for a fragment only, so the test doesn't depend on how the surrounding div and its
    // namespace are written out. The markup itself must survive, as <b>S</b> in the summary shows.
    EXPECT_NE(b->content()->find("Rich"), std::string::npos);
    EXPECT_NE(b->summary()->find("<b>S</b>"), std::string::npos);
    EXPECT_EQ(b->title(), "X");
    EXPECT_EQ(b->thumbnailURL(), "http://atom.example.com/t.jpg");
    EXPECT_EQ(b->formattedDescription(), "S");
}

TEST_F(FeedParserTest, RootNamedFeedInAnyNamespaceIsAtom) {
    // Atom mapping, but entries are looked up in the Atom namespace only.
    auto feed = parse("<feed><link href=\"http://plain.example.com/\"/><entry><title>x</title></entry></feed>");
    // The root's link is read even without a namespace and gives the host, whereas the entry
    // without a namespace isn't found.
    EXPECT_EQ(feed->host(), "http://plain.example.com");
    EXPECT_EQ(feed->entries().size(), 0u);
    // An RSS root with an item named feed inside stays RSS.
    auto rss = parse(rss2("", item("<title>rss</title>")));
    EXPECT_EQ(rss->entries().size(), 1u);
}

// ---------------------------------------------------------------------------------------------
// Encodings

std::string padTo(std::string text, std::size_t size) {
    while (text.size() < size) text += ' ';
    // Text that already has the wanted size comes back unchanged; nothing is cut off.
    return text;
}

TEST_F(FeedParserTest, EncodingTable) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string encoding;   // the parser's last attempt
        std::string title;
    };
    const std::string body = "<rss version=\"2.0\"><channel><item><title>";
    const std::string end = "</title></item></channel></rss>";
    std::string utf16;
    for (char c : "<rss><channel><item><title>Hi \xC3\xA9</title></item></channel></rss>") {
        if (!c) break;
        utf16 += c;
        utf16 += '\0';
    }
    // "Hi é" as UTF-16LE: é is one unit 0x00E9.
    utf16 = std::string("\xFF\xFE", 2);
    // Every character here is below U+0100, so each unit is the byte itself followed by a zero
    // byte, low byte first: "H" becomes 48 00 and é becomes E9 00.
    for (unsigned char c : std::string("<rss><channel><item><title>Hi \xE9</title></item></channel></rss>")) {
        utf16 += static_cast<char>(c);
        utf16 += '\0';
    }
    // A Latin-1 document whose bytes happen to be valid UTF-8, with a two-byte sequence cut by
    // the 75-byte head: the declaration is still seen.
    std::string cut = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><rss><channel><item><title>";
    // Brings the text to 74 bytes, so that C3 is byte 75 and A9 byte 76, on either side of the
    // head's end. The prefix has 70 bytes, which gives 4 letters; a prefix longer than 74 would
    // make the unsigned subtraction wrap around.
    const std::string pad(74 - cut.size(), 'a');
    cut += pad;

    // The same bytes, caf C3 A9, are read differently by declared name: ISO-8859-1 is obeyed and
    // yields two characters for the last two bytes, while windows-1252 gives way to valid UTF-8.
    // With no usable name, valid UTF-8 is read as such and anything else as Latin-1, as caf E9
    // shows. A byte-order mark comes before any declaration.
    const std::vector<Case> cases = {
        {"utf-8 in single quotes", "<?xml version='1.0' encoding='utf-8'?>" + body + "caf\xC3\xA9" + end, "UTF-8", "café"},
        {"Iso-8859-1 on bytes that are also UTF-8", "<?xml version=\"1.0\" encoding=\"Iso-8859-1\"?>" + body +
         "caf\xC3\xA9" + end, "ISO-8859-1", "caf\xC3\x83\xC2\xA9"},
        {"WINDOWS-1256", "<?xml version=\"1.0\" encoding=\"WINDOWS-1256\"?>" + body + "\xC7\xE1" + end, "windows-1256",
         "\xD8\xA7\xD9\x84"},
        {"undeclared Latin-1", body + "caf\xE9" + end, "ISO-8859-1", "café"},
        {"declaration beyond byte 75 (Latin-1 name not seen)",
         padTo("<?xml version=\"1.0\"", 80) + " encoding=\"ISO-8859-1\"?>" + body + "plain" + end, "UTF-8", "plain"},
        {"declaration beyond byte 75 naming windows-1256",
         padTo("<?xml version=\"1.0\"", 80) + " encoding=\"windows-1256\"?>" + body + "\xC7" + end, "windows-1256",
         "\xD8\xA7"},
        {"body under 75 bytes", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><rss><item><title>\xE9</title></item></rss>",
         "ISO-8859-1", "é"},
        {"head split inside a character", cut + "\xC3\xA9" + end, "ISO-8859-1", pad + "\xC3\x83\xC2\xA9"},
        {"UTF-16 with a byte-order mark", utf16, "UTF-16LE", "Hi é"},
        {"UTF-8 spelt otherwise", "<?xml version=\"1.0\" encoding=\"Utf-8\"?>" + body + "caf\xC3\xA9" + end, "UTF-8", "café"},
        {"UTF-8 with a byte-order mark beats the declaration",
         "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>" + body + "caf\xC3\xA9" + end, "UTF-8", "café"},
        {"declared windows-1252", "<?xml version=\"1.0\" encoding=\"windows-1252\"?>" + body + "\x93" "caf\xE9\x94" + end,
         "windows-1252", "\xE2\x80\x9C" "caf\xC3\xA9\xE2\x80\x9D"},
        {"declared windows-1252 but written in UTF-8", "<?xml version=\"1.0\" encoding=\"windows-1252\"?>" + body +
         "caf\xC3\xA9" + end, "UTF-8", "café"},
        {"declared US-ASCII but written in Latin-1", "<?xml version=\"1.0\" encoding=\"US-ASCII\"?>" + body + "caf\xE9" + end,
         "ISO-8859-1", "café"},
        {"declared UTF-16 without a mark", "<?xml version=\"1.0\" encoding=\"UTF-16\"?>" + body + "plain" + end, "UTF-8",
         "plain"},
        {"declared name with converter options is no charset name",
         "<?xml version=\"1.0\" encoding=\"windows-1251,swaplfnl\"?>" + body + "\xCF\xF0" + end, "ISO-8859-1",
         "\xC3\x8F\xC3\xB0"},
        {"declared name no converter knows", "<?xml version=\"1.0\" encoding=\"x-no-such\"?>" + body + "caf\xC3\xA9" + end,
         "UTF-8", "café"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto feed = parse(c.bytes);
        // The name is reported in one fixed spelling whatever the document wrote: "utf-8" and
        // "Utf-8" both come back as "UTF-8", and "Iso-8859-1" as "ISO-8859-1".
        EXPECT_EQ(parser->documentEncoding(), c.encoding);
        auto list = entries(feed);
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0]->title(), c.title);
    }
}

TEST_F(FeedParserTest, GarbageGivesAnEmptyFeed) {
    // The length 15 is given explicitly because the text contains a zero byte, at which a plain C
    // string would end. Empty input is in the list too: it gives a feed without entries, not a
    // null one.
    for (const std::string& bytes : {std::string(), std::string("\x01\x02\x03garbage\xFF\xFE\x00zz", 15), std::string("not xml at all"),
                                    std::string("<?xml version=\"1.0\"?>")}) {
        auto feed = parse(bytes);
        ASSERT_TRUE(feed);
        EXPECT_EQ(feed->entries().size(), 0u);
        EXPECT_EQ(feed->links().size(), 0u);
    }
    // No document at all: the RSS parser runs on nothing.
    parser = FeedParser::initWithData({});
    parser->setObjectStore(store);
    auto feed = parser->parseDocument(nullptr);
    ASSERT_TRUE(feed);
    EXPECT_EQ(feed->entries().size(), 0u);
}

TEST_F(FeedParserTest, DeclaredEncodingScan) {
    using FeedText::declaredEncoding;
    EXPECT_EQ(declaredEncoding("<?xml version=\"1.0\" encoding=\"UTF-8\"?>"), "UTF-8");
    EXPECT_EQ(declaredEncoding("<?xml version=\"1.0\"\r\n encoding='x-y'?>"), "x-y");
    // Either kind of quote ends the value, even if the other kind opened it. A value without
    // quotes is passed over and the search goes on to the next "encoding=", while a value that is
    // never closed gives nothing.
    EXPECT_EQ(declaredEncoding("<?xml version=\"1.0\" encoding=\"mixed'?>"), "mixed");
    EXPECT_EQ(declaredEncoding("<?xml version=\"1.0\" encoding=utf-8 encoding=\"second\"?>"), "second");
    EXPECT_EQ(declaredEncoding("<?xml version=\"1.0\" encoding=\"open"), "");
    // Carriage return and line feed before the attribute are accepted above, but a form feed stops
    // the scan. Bytes that aren't valid UTF-8, as in the next check, don't.
    EXPECT_EQ(declaredEncoding("<?xml version=\"1.0\"\x0C encoding=\"UTF-8\"?>"), "");
    EXPECT_EQ(declaredEncoding("<?xml \xE9\xFF encoding=\"latin1\"?>"), "latin1");
    EXPECT_EQ(declaredEncoding("<rss>"), "");
}

// The first "<img" with a quoted "src=" after it, all within one line: a line end between the
// lead, the key and the quotes ends that line's chance, and the search goes on after it.
TEST_F(FeedParserTest, FirstImageSourceStaysWithinALine) {
    struct Case {
        const char* text;
        std::optional<std::string> source;
    };
    // An unquoted src is passed over, so c.gif gives way to d.gif in the same tag. C2 85 (U+0085)
    // ends a line, but a lone 85 byte is no character in UTF-8 and ends nothing. A src standing
    // before the "<img" doesn't count.
    const Case cases[] = {
        {"<p><img src=\"a.jpg\"></p>", "a.jpg"},
        {"<img alt='x' src='b.png'>", "b.png"},
        {"<img src=c.gif src=\"d.gif\">", "d.gif"},
        {"<img\nsrc=\"e.jpg\"> <img src=\"f.jpg\">", "f.jpg"},
        {"<img src=\"g.jpg\n\">", std::nullopt},
        {"<img src=\"g.jpg\n\"> <img src='h.jpg'>", "h.jpg"},
        {"<img src=\"i.jpg\n\">\n<img src='j.jpg'>", "j.jpg"},
        {"<img src=\xE2\x80\xA8\"k.jpg\">\xC2\x85<img src=\"l.jpg\">", "l.jpg"},
        {"\x85<img src=\"m.jpg\">", "m.jpg"},
        {"<img src=\"open", std::nullopt},
        {"<img src=", std::nullopt},
        {"src=\"n.jpg\" <img>", std::nullopt},
        {"no image", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Called directly, so the line feeds are still in the text. In a whole parse they are
        // removed first, which is why ThumbnailsFromTheBody finds an image where "<img" and "src"
        // are on separate lines.
        EXPECT_EQ(FeedText::firstImageSource(c.text), c.source);
    }
}

TEST_F(FeedParserTest, DefaultStoreWhenNoneGiven) {
    // Creates the default store, which this parser must pick up because setObjectStore() isn't
    // called. The shutdown at the end takes it down again.
    DataStore::initializeDataStore();
    auto p = FeedParser::initWithData(foundation::dataFromString(rss2("", item("<title>x</title>"))));
    EXPECT_EQ(p->objectStore(), DataStore::defaultStore());
    auto feed = p->startProcessingData();
    ASSERT_TRUE(feed);
    EXPECT_EQ(feed->entries().size(), 1u);
    DataStore::shutdown();
}

TEST_F(FeedParserTest, ProgressAndCompletionReachTheObject) {
    auto progress = std::make_shared<Progress>();
    parser = FeedParser::initWithData(foundation::dataFromString(rss2("", item("<title>a</title>") + item("<title>b</title>"))));
    parser->setObjectStore(store);
    parser->setObject(progress);
    // The capture has to exist before processing starts, or the line with the item count would be
    // logged without being seen.
    foundation::LogCapture log;
    auto feed = parser->startProcessingData();
    EXPECT_EQ(progress->steps, 2);
    EXPECT_EQ(progress->done, feed);
    EXPECT_TRUE(log.contains("feed parsed 2 items"));
}

// The feed's reading is held to its processor time from its first byte to its last entry: the
// entries read from a document already parsed are charged too (an entry of a million links is
// made as long as it is read), and a feed read past its limit is no feed.
TEST_F(FeedParserTest, TheReadingStopsWhereItsProcessorTimeRunsOut) {
    // A single entry holds all 20,000 links, so the work lies inside one entry and a check made
    // only between entries would come too late.
    std::string links;
    for (int i = 0; i < 20000; ++i) links += "<enclosure url=\"http://h.example/" + std::to_string(i) + ".mp3\" type=\"audio/mpeg\"/>";
    const std::string rss = rss2("<title>T</title>", item("<title>One</title>" + links));
    std::string atom = "<?xml version=\"1.0\"?><feed xmlns=\"http://www.w3.org/2005/Atom\"><title>T</title><entry><title>t</title>";
    for (int i = 0; i < 20000; ++i) atom += "<link rel=\"alternate\" href=\"http://h.example/" + std::to_string(i) + "\"/>";
    atom += "</entry></feed>";
    // The cast gives both pointers the same type, const std::string*; without it the type of the
    // braced list couldn't be deduced, since atom isn't const.
    for (const std::string* body : {&rss, static_cast<const std::string*>(&atom)}) {
        const bool isAtom = body == &atom;
        SCOPED_TRACE(isAtom ? "Atom" : "RSS");
        // Parsed before the budget below exists, so that budget is charged for reading entries out
        // of a finished document and not for parsing the XML.
        auto document = formats::XMLDocument::initWithData(foundation::dataFromString(*body), "UTF-8", 1);
        ASSERT_NE(document, nullptr);
        {
            std::unique_ptr<AbstractParser> reader;
            if (isAtom) reader = std::make_unique<ATOMParser>(document, std::weak_ptr<FeedParser>());
            else reader = std::make_unique<RSSParser>(document, std::weak_ptr<FeedParser>());
            reader->setObjectStore(store);
            // The reader isn't handed this object: it is charged to the budget in force while the
            // object lives, which is why it is created right before parse() and ends with the
            // block. Zero means that no time is left at all.
            foundation::ProcessorBudget spent(0);
            EXPECT_THROW(reader->parse(), foundation::ProcessorBudget::Exhausted);
        }
        // Throws away what the interrupted reading had already made, so the next run starts
        // without it.
        store->managedObjectContext()->reset();

        parser = FeedParser::initWithData(foundation::dataFromString(*body));
        parser->setObjectStore(store);
        // Here too zero is a limit of no time and not the absence of a limit. The parser catches
        // the exhaustion itself and returns no feed, and ranOutOfTime() then gives the limit that
        // was passed.
        parser->setReadingTimeLimit(0);
        EXPECT_EQ(parser->startProcessingData(), nullptr);
        EXPECT_EQ(parser->ranOutOfTime(), std::optional<double>(0));
        store->managedObjectContext()->reset();
        // With its time, the same feed is read whole.
        parser->setReadingTimeLimit(FeedParser::kReadingTimeLimit);
        // The same parser is started a second time on the data it holds. The earlier failure must
        // leave no trace: ranOutOfTime() is empty again and all the links are there.
        auto feed = parser->startProcessingData();
        ASSERT_NE(feed, nullptr);
        EXPECT_FALSE(parser->ranOutOfTime());
        ASSERT_EQ(feed->entries().size(), 1u);
        EXPECT_EQ(feed->entries().front()->links().size(), 20000u);
        store->managedObjectContext()->reset();
    }
}

} // namespace

namespace {

// Compares the helper with the platform function on blanks outside ASCII as well: U+00A0, U+3000,
// U+0085 and U+2028. A lone é must stay whole, although its UTF-8 form has bytes above 7F just as
// those blanks do.
TEST(FeedText, TrimmingMatchesThePlatformRule) {
    const std::string cases[] = {"", "  ", "\t\n x \r\n", "\xC2\xA0 x \xE3\x80\x80", "\xC3\xA9", " \xC3\xA9 ",
                                 "a\xC2\x85", "\xE2\x80\xA8x", "x y"};
    for (const auto& text : cases) EXPECT_EQ(FeedText::trimmed(text), foundation::trimWhitespaceAndNewlines(text)) << text;
}

// Cleaning works in one string; it must give what the steps give one after the other, with the
// ends a tag leaves (a blank), white space beyond ASCII inside or past them, and nothing left.
TEST(FeedText, CleaningMatchesItsStepsTakenOneByOne) {
    // "<a>&lt;b&gt;</a> " is the case that depends on the order of steps: entities are converted
    // first, so &lt;b&gt; turns into a tag and is removed like the others. "x\r\ny" must lose its
    // line break without gaining a blank.
    const std::string cases[] = {"", "<p></p>", "<p>Body &amp; more</p>", " \t<b>x</b>\n", "\xC2\xA0<i>x</i>\xC2\xA0",
                                 "<p>\xE3\x80\x80x y\xE3\x80\x80</p>", "<p>\xC3\xA9</p>", "a<", "<a>&lt;b&gt;</a> ",
                                 "x\r\ny"};
    const formats::HTMLEntitiesConverter converter;
    for (const auto& text : cases) {
        const std::string stepped = FeedText::trimmed(
            FeedText::removingLineBreaksAndTabs(FeedText::replacingTags(converter.convertEntiesInString(text))));
        EXPECT_EQ(FeedText::cleaned(text), stepped) << text;
    }
}

} // namespace
