// Markup: XML (the tree reader, the event-driven parser and the scan before both), the feeds read
// through them, HTML (the page engine's document and selectors, the app's reads of a page, a feed
// entry's text made safe), and the entity and tag helpers.
#include "bench/scaling/Check.h"

#include "platform/foundation/XMLParser.h"
#include "platform/foundation/XMLShape.h"
#include "platform/ui/web/Document.h"
#include "platform/ui/web/MarkupShape.h"
#include "platform/ui/web/Selector.h"
#include "src/content/DataStore.h"
#include "src/content/FeedDates.h"
#include "src/content/FeedParser.h"
#include "src/content/FeedService.h"
#include "src/content/FeedText.h"
#include "src/formats/HTMLEntitiesConverter.h"
#include "src/formats/HTMLSanitizer.h"
#include "src/formats/XMLDocument.h"
#include "src/formats/XMLEntities.h"
#include "src/social/twitter/TwitterXMLParser.h"

namespace quillan::scaling {

namespace {

// A feed's reply is held to the feed service's cap, and its reading (the XML tree, the entries and
// their texts) to its processor time.
constexpr std::size_t kFeedReply = content::kFeedServiceMaximumFeedLength;
// Only the seconds in these words are checked, by the assertion below. The 16 MiB is not tied to
// kFeedReply, so a change to the service's cap means a change here by hand.
const char* const kFeedDoor = "16 MiB feed reply; 2 s of its reading";
// The comparison of doubles is exact because 2.0 has an exact binary form. A new time limit stops
// the build until the words above are changed with it.
static_assert(content::FeedParser::kReadingTimeLimit == 2.0, "the door's words name the reading's time");
const char* const kUncalledDoor = "no caller; shown at a feed's 16 MiB";
// An entry's markup, as its page shows it: what sanitizedHTML reads of it.
constexpr std::size_t kEntryMarkup = formats::kMaximumEntryMarkup;
const char* const kEntryDoor = "256 KiB of an entry's markup";
// The size is counted on the markup that goes in. What the timed read works on is the output of
// sanitizedHTML, whose length may differ from that.
const char* const kEntryPageDoor = "the page of 256 KiB of an entry's markup";
// A page's body, fetched or read from a file (Fetch).
constexpr std::size_t kPageBody = 8 * kMiB;
// For the page cases with no clock on them. Those held to a clock spell out their own words, with
// the second per entry added.
const char* const kPageDoor = "8 MiB page";

// The XML shapes that stress a parser, each a whole document.
struct XMLShapeCase {
    // The name of the case as the registry gets it, in which n is the number handed to make. The
    // HTML pages further down use this struct as well.
    const char* shape;
    // Takes a count of pieces, not a length in bytes: n = 1000 of "<a/>" makes 4000 bytes and the
    // wrapper around them.
    std::function<std::string(std::size_t)> make;
};

// XML allows one root element only, so the body is put inside r. Without it a run of sibling tags
// or bare text would not be a well-formed document.
std::string xmlDocument(const std::string& body) { return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<r>" + body + "</r>"; }

// n namespace declarations in scope, 500 on each of n/500 nested elements, then n tags under them.
std::string declarationsInScope(std::size_t n) {
    std::string out = "<?xml version=\"1.0\"?>\n";
    // declared runs on across the elements, so no prefix is declared twice. For n = 1200 the loop
    // opens three elements with 500, 500 and 200 declarations, and depth ends at 3.
    std::size_t declared = 0, depth = 0;
    while (declared < n) {
        out += "<e";
        for (int i = 0; i < 500 && declared < n; ++i, ++declared)
            out += " xmlns:p" + std::to_string(declared) + "=\"u" + std::to_string(declared) + "\"";
        // The start tag is closed but its element stays open, so the next one nests in it and the
        // earlier declarations stay in scope.
        out += ">";
        ++depth;
    }
    // These tags sit in the innermost element, where all n declarations hold. A parser that walks
    // or copies the declarations in scope for each tag does n times n work here.
    out += repeat("<a/>", n);
    // One end tag for each element opened above. With n = 0 none was opened, and the result is the
    // XML declaration alone, without a root.
    for (std::size_t i = 0; i < depth; ++i) out += "</e>";
    return out;
}

// One list feeds the tree reader, the event-driven parser and the scan, so a shape added here
// becomes three cases. The makers capture nothing and can be copied freely.
std::vector<XMLShapeCase> xmlShapes() {
    return {
        {"n empty elements", [](std::size_t n) { return xmlDocument(repeat("<a/>", n)); }},
        {"n nested elements", [](std::size_t n) { return "<?xml version=\"1.0\"?>" + nest("<a>", "x", "</a>", n); }},
        {"n attributes on one tag",
         [](std::size_t n) { return xmlDocument("<a" + numbered(" a%=\"v\"", n) + "/>"); }},
        {"n tags of 1000 attributes",
         [](std::size_t n) {
             // The names are numbered because XML forbids the same attribute twice on one tag.
             // Such a tag is about 9 KB long, so 16 MiB holds fewer than 2000 of them.
             const std::string tag = "<a" + numbered(" a%=\"v\"", 1000) + "/>";
             return xmlDocument(repeat(tag, n));
         },
         },
        {"n namespace declarations in scope of n tags", declarationsInScope},
        {"n entity references", [](std::size_t n) { return xmlDocument("<a>" + repeat("&amp;", n) + "</a>"); }},
        {"n character references", [](std::size_t n) { return xmlDocument("<a>" + repeat("&#x41;", n) + "</a>"); }},
        {"n references in an attribute",
         [](std::size_t n) { return xmlDocument("<a v=\"" + repeat("&lt;", n) + "\"/>"); }},
        {"a run of n characters", [](std::size_t n) { return xmlDocument("<a>" + repeat("x", n) + "</a>"); }},
        {"n short lines", [](std::size_t n) { return xmlDocument("<a>" + repeat("x\n", n) + "</a>"); }},
        {"n comments", [](std::size_t n) { return xmlDocument(repeat("<!--c-->", n)); }},
        {"n CDATA sections", [](std::size_t n) { return xmlDocument(repeat("<![CDATA[x]]>", n)); }},
        {"n internal entities used", [](std::size_t n) {
             // The entity's text is markup, so each three-byte reference stands for a whole b
             // element, and n counts elements as well as references.
             return "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY e \"<b>t</b>\">]><r>" + repeat("&e;", n) + "</r>";
         }},
        {"n internal entities of text used", [](std::size_t n) {
             // Here the entity is plain text: no element comes of a reference, and the cost is
             // that of expanding and joining n one-letter pieces.
             return "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY e \"t\">]><r>" + repeat("&e;", n) + "</r>";
         }},
        {"n internal entities used in an attribute", [](std::size_t n) {
             // XML forbids a '<' in the text of an entity used in an attribute value, so this
             // entity holds a letter and not the tag used above.
             return "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY e \"t\">]><r><a v=\"" + repeat("&e;", n) + "\"/></r>";
         }},
        // The event-driven parser reads an entity's text anew at every reference: what one costs grows
        // with the text, and with the references the text holds.
        {"n uses of an entity whose tag holds 1000 references in a value", [](std::size_t n) {
             // The value takes single quotes because the entity's own text stands in double ones.
             // Expansion is two levels deep: n = 100 uses of e are 300 bytes in the body, yet lead
             // to 100,000 uses of a.
             return "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY a \"t\"><!ENTITY e \"<b v='" + repeat("&a;", 1000) +
                    "'/>\">]><r>" + repeat("&e;", n) + "</r>";
         }},
        {"n uses of an entity of 100 KB of text", [](std::size_t n) {
             // Small input, large output: n = 160 is 480 bytes of references standing for 16,000
             // KiB of text. The length of the document says little about the work.
             return "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY e \"" + repeat("x", 100 * 1024) + "\">]><r>" +
                    repeat("&e;", n) + "</r>";
         }},
        {"n uses of an entity of 1000 empty tags", [](std::size_t n) {
             // As above but with elements for text: n = 1000 references, 3000 bytes, stand for a
             // million empty b elements.
             return "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY e \"" + repeat("<b/>", 1000) + "\">]><r>" +
                    repeat("&e;", n) + "</r>";
         }},
        {"n default attributes declared", [](std::size_t n) {
             // The eight tags write no attributes, but under XML's rules each takes every default
             // declared for a, so n declarations can come to 8n attributes. The names differ
             // because a repeated declaration of one attribute is ignored.
             return "<?xml version=\"1.0\"?><!DOCTYPE r [<!ATTLIST a" + numbered(" d% CDATA \"v\"", n) + ">]><r>" +
                    repeat("<a/>", 8) + "</r>";
         }},
        {"element name of n characters",
         [](std::size_t n) { const std::string name(n, 'a'); return xmlDocument("<" + name + "/>"); }},
    };
}

// Overrides nothing, so events end in the base class's own handlers and the time measured is the
// parser's, not that of code acting on the events.
class QuietDelegate : public foundation::XMLParserDelegate {};

// Made on the first call and then shared by all the feed cases, so a run does not pay for creating
// a store. In return readFeed has to clear the context after itself.
std::shared_ptr<content::DataStore>& feedStore() {
    static std::shared_ptr<content::DataStore> store = content::DataStore::create();
    return store;
}

void readFeed(const std::string& bytes) {
    auto parser = content::FeedParser::initWithData(foundation::Data(bytes.begin(), bytes.end()));
    parser->setObjectStore(feedStore());
    // The most stories a configuration may keep.
    parser->setMaxEntries(5000);
    // The case of relative links needs a base to resolve against: by the URL rules "../a/7", from
    // a document under /feeds/, is /a/7.
    parser->setDocumentAddress("http://127.0.0.1:8731/feeds/feed.xml");
    (void)parser->startProcessingData();
    // The store outlives this call. Without the reset, what one reading left in the context would
    // still be there for the next, and later runs would be timed with earlier stories in memory.
    feedStore()->managedObjectContext()->reset();
}

// The georss and media prefixes are bound on the root so that the items of any case may use them.
// An item with another prefix must declare it or have it added here.
std::string rss(const std::string& items) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<rss version=\"2.0\" xmlns:georss=\"http://www.georss.org/georss\" "
           "xmlns:media=\"http://search.yahoo.com/mrss/\"><channel><title>T</title><link>http://h.example/</link>" +
           items + "</channel></rss>";
}

// Title, link, guid and date are fixed, so repeating the result gives items that share the guid g.
// Cases that need items to differ write their own item text.
std::string rssItem(const std::string& inside) {
    return "<item><title>One</title><link>http://h.example/1</link><guid>g</guid>"
           "<pubDate>Wed, 02 Oct 2002 13:00:00 GMT</pubDate>" +
           inside + "</item>";
}

// The default namespace on the root covers everything inside, so XHTML placed in an entry has to
// declare its own namespace again.
std::string atom(const std::string& entries) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<feed xmlns=\"http://www.w3.org/2005/Atom\"><title>T</title>" +
           entries + "</feed>";
}

// Says yes whatever number it is given, so Document::parse is never turned down by it and reads
// the page to the end.
bool everything(std::size_t) { return true; }

// The page a case read before its reads are timed.
std::unique_ptr<ui::web::Document>& parsedPage() {
    // Null until a preparing step fills it, and the reads that use it do not check. Storing a new
    // page frees the one before, so no pointer to a node may be kept across cases.
    static std::unique_ptr<ui::web::Document> page;
    return page;
}

// The entry's markup made safe, as the page the app reads holds it.
std::string& entryPage() {
    // Empty until the preparing step of the plain-text case fills it, and overwritten each time.
    // Without that step the timed read would run on an empty string and measure nothing.
    static std::string page;
    return page;
}

// A named function because three cases need the same page: the document's parse, the text as
// printed, and the selector matched at depth.
std::string nestedDivs(std::size_t n) { return "<html><body>" + nest("<div>", "x", "</div>", n) + "</body></html>"; }

} // namespace

// A row gives the reader's name, the shape, the maker of the input, the reading, the largest input
// in bytes and the words saying where that size comes from. Rows that pass a further function have
// it prepare shared state before the reading, which then ignores its own argument.
void addMarkupReaders(Registry& r) {
    for (const auto& s : xmlShapes()) {
        r.add({"XML tree (formats::XMLDocument::initWithData)", s.shape, s.make,
               [](const std::string& xml) {
                   (void)formats::XMLDocument::initWithData(foundation::Data(xml.begin(), xml.end()), "UTF-8", 1);
               },
               kFeedReply, kFeedDoor, true});
        // The same shapes under a smaller cap than the tree's, since this parser reads social
        // replies rather than feeds. The larger of the two services' caps is the one used.
        r.add({"XML events (foundation::XMLParser)", s.shape, s.make,
               [](const std::string& xml) {
                   // Static, so one delegate serves every run and making it is not part of each.
                   // It keeps no state of its own for the runs to pass on.
                   static auto delegate = std::make_shared<QuietDelegate>();
                   // The parser gets a pointer and a length. The string is the caller's and
                   // outlives this local parser, so the bytes stay valid throughout the parse.
                   foundation::XMLParser parser(reinterpret_cast<const std::uint8_t*>(xml.data()), xml.size());
                   parser.setDelegate(delegate);
                   // Asks for prefixes to be resolved, which is the work that the shape with n
                   // declarations in scope is there to stress. It has to be set before parse.
                   parser.setShouldProcessNamespaces(true);
                   (void)parser.parse();
               },
               social::kTwitterMaximumReplyLength, "2 MiB reply (Twitter; SocialNet: 1 MiB)"});
        // The scan runs ahead of the parser on the same bytes, so it is held to the same shapes:
        // one that is cheap to parse but slow to scan would still hold up a reading.
        r.add({"XML scan before the parser (XMLShape::of)", s.shape, s.make,
               [](const std::string& xml) { (void)foundation::XMLShape::of(xml); }, kFeedReply, kFeedDoor});
    }

    // Feeds, through the feed parser and into a store front, as the feed service reads them.
    const char* const feed = "feed (FeedParser, RSS 2.0)";
    r.add({feed, "n items", [](std::size_t n) { return rss(repeat(rssItem("<description>d</description>"), n)); },
           readFeed, kFeedReply, kFeedDoor, true});
    // All n fall in one item, so this shows the cost of gathering children into a single story,
    // where the case above shows the cost of many stories.
    r.add({feed, "one item of n categories",
           [](std::size_t n) { return rss(rssItem(numbered("<category>c%</category>", n))); }, readFeed, kFeedReply,
           kFeedDoor, true});
    r.add({feed, "one item of n enclosures",
           [](std::size_t n) {
               // Each enclosure has an address of its own, so a reader that drops repeats would
               // still have to keep all n.
               return rss(rssItem(numbered("<enclosure url=\"http://h.example/%.mp3\" type=\"audio/mpeg\" length=\"1\"/>", n)));
           },
           readFeed, kFeedReply, kFeedDoor, true});
    r.add({feed, "one item of n media thumbnails",
           [](std::size_t n) { return rss(rssItem(numbered("<media:thumbnail url=\"http://h.example/%.jpg\"/>", n))); },
           readFeed, kFeedReply, kFeedDoor, true});
    // The tags are escaped, so the XML parser sees one run of text and the tags appear only once
    // it is decoded: 20 bytes in the feed become the 8 of "<p>x</p>". The cleaning of the text
    // bears the load.
    r.add({feed, "description of n tags",
           [](std::size_t n) { return rss(rssItem("<description>" + repeat("&lt;p&gt;x&lt;/p&gt;", n) + "</description>")); },
           readFeed, kFeedReply, kFeedDoor, true});
    r.add({feed, "description of n images",
           [](std::size_t n) {
               return rss(rssItem("<description>" + repeat("&lt;img src=&quot;i.png&quot;&gt;", n) + "</description>"));
           },
           readFeed, kFeedReply, kFeedDoor, true});
    // Escaped twice: reading the XML turns "&amp;amp;" into "&amp;", which leaves one HTML
    // reference for the text's cleaning to decode.
    r.add({feed, "description of n entity references",
           [](std::size_t n) { return rss(rssItem("<description>" + repeat("&amp;amp;", n) + "</description>")); },
           readFeed, kFeedReply, kFeedDoor, true});
    r.add({feed, "description of n short lines",
           [](std::size_t n) { return rss(rssItem("<description>" + repeat("x\n\t", n) + "</description>")); }, readFeed,
           kFeedReply, kFeedDoor, true});
    // The x after the blanks keeps the title from being empty, and makes anything that trims the
    // front go through the whole run first.
    r.add({feed, "title of a run of n blanks",
           [](std::size_t n) { return rss("<item><title>" + repeat(" ", n) + "x</title></item>"); }, readFeed, kFeedReply,
           kFeedDoor, true});
    r.add({feed, "n items with one guid", [](std::size_t n) { return rss(repeat(rssItem(""), n)); }, readFeed, kFeedReply,
           kFeedDoor, true});
    r.add({feed, "n relative links",
           [](std::size_t n) { return rss(numbered("<item><title>t</title><link>../a/%</link></item>", n)); }, readFeed,
           kFeedReply, kFeedDoor, true});
    r.add({feed, "n GeoRSS points",
           [](std::size_t n) { return rss(numbered("<item><title>%</title><georss:point>45.1 -93.2</georss:point></item>", n)); },
           readFeed, kFeedReply, kFeedDoor, true});
    // A GeoRSS point is two numbers, latitude and longitude. This one goes on for n of them, which
    // shows what splitting the text costs when most of it is of no use.
    r.add({feed, "GeoRSS point of n numbers",
           [](std::size_t n) { return rss(rssItem("<georss:point>" + repeat("45.1 ", n) + "</georss:point>")); }, readFeed,
           kFeedReply, kFeedDoor, true});
    r.add({feed, "n namespace declarations in scope of n items",
           [](std::size_t n) {
               std::string out = "<?xml version=\"1.0\"?>\n<rss version=\"2.0\"><channel>";
               // Counts the x elements opened, for the end tags below. The outer loop steps it
               // once per element, while declared moves only in the inner loop: n = 1200 gives a
               // depth of 3.
               std::size_t depth = 0;
               for (std::size_t declared = 0; declared < n; ++depth) {
                   out += "<x";
                   for (int i = 0; i < 500 && declared < n; ++i, ++declared)
                       out += " xmlns:p" + std::to_string(declared) + "=\"u" + std::to_string(declared) + "\"";
                   out += ">";
               }
               // Placed inside the innermost x, so each item is read with all n declarations in
               // scope.
               out += repeat("<item/>", n);
               out += repeat("</x>", depth);
               return out + "</channel></rss>";
           },
           readFeed, kFeedReply, kFeedDoor, true});
    // What the XML tree takes longest over, in a feed: the reading's clock stops it.
    r.add({feed, "n items of 1000 attributes",
           [](std::size_t n) { return rss(repeat("<item" + numbered(" a%=\"v\"", 1000) + "/>", n)); }, readFeed,
           kFeedReply, kFeedDoor, true});
    r.add({feed, "n comments", [](std::size_t n) { return rss(repeat("<!--c-->", n)); }, readFeed, kFeedReply,
           kFeedDoor, true});
    const char* const atomFeed = "feed (FeedParser, Atom)";
    r.add({atomFeed, "n entries",
           [](std::size_t n) {
               return atom(numbered("<entry><title>%</title><id>%</id><link href=\"http://h.example/%\"/>"
                                    "<updated>2003-12-13T18:30:02Z</updated><content type=\"html\">c</content></entry>",
                                    n));
           },
           readFeed, kFeedReply, kFeedDoor, true});
    r.add({atomFeed, "one entry of n links",
           [](std::size_t n) {
               // All the links have the same rel, so rel alone cannot settle which one is the
               // entry's.
               return atom("<entry><title>t</title>" + numbered("<link rel=\"alternate\" href=\"http://h.example/%\"/>", n) +
                           "</entry>");
           },
           readFeed, kFeedReply, kFeedDoor, true});
    r.add({atomFeed, "n nested elements in content",
           [](std::size_t n) {
               // The depth stops at 200, and growth beyond that comes from the paragraphs: n =
               // 1000 gives 200 nested divs, closed again, and then 1000 p elements beside them.
               // Each element declares the XHTML namespace, as Atom's would apply otherwise.
               return atom("<entry><title>t</title><content type=\"xhtml\">" + nest("<div xmlns=\"http://www.w3.org/1999/xhtml\">", "x", "</div>", std::min<std::size_t>(n, 200)) +
                           repeat("<p xmlns=\"http://www.w3.org/1999/xhtml\">x</p>", n) + "</content></entry>");
           },
           readFeed, kFeedReply, kFeedDoor, true});

    r.add({"feed date (FeedDates)", "date of n characters",
           [](std::size_t n) { return "Wed, 02 Oct 2002 13:00:00 " + repeat("9", n); },
           [](const std::string& text) {
               // Borrowing and giving back are one pair in each run, so their cost is counted
               // along with the formatting.
               auto dates = content::FeedDates::borrow();
               (void)dates->format(text, "EEE, d MMM yyyy HH:mm:ss zzz");
               // The move hands ownership back, so dates must not be used after this line.
               content::FeedDates::giveBack(std::move(dates));
           },
           kFeedReply, kFeedDoor});
    // The markup is bare here, not escaped as in the feeds above, because cleaned works on text
    // the XML reader has already decoded.
    r.add({"feed text (FeedText::cleaned)", "n tags and line breaks",
           [](std::size_t n) { return repeat("<p>x</p>\n\t", n); },
           [](const std::string& text) { (void)content::FeedText::cleaned(text); }, kFeedReply, kFeedDoor});
    // The image comes last, so a search that stops at the first one still has to pass all n tags.
    r.add({"feed text (FeedText::firstImageSource)", "n tags before the image",
           [](std::size_t n) { return repeat("<b>x</b>", n) + "<img src=\"a.png\">"; },
           [](const std::string& text) { (void)content::FeedText::firstImageSource(text); }, kFeedReply, kFeedDoor});
    // No '>' ever comes. A search that looks for one from each "<img" runs to the end every time:
    // n = 1000 is 5000 bytes, but about 2.5 million steps.
    r.add({"feed text (FeedText::firstImageSource)", "n unfinished img tags",
           [](std::size_t n) { return repeat("<img ", n); },
           [](const std::string& text) { (void)content::FeedText::firstImageSource(text); }, kFeedReply, kFeedDoor});

    // HTML: the page engine's document, read as a page's first entry reads it.
    const std::vector<XMLShapeCase> html = {
        {"n elements", [](std::size_t n) { return "<html><body>" + repeat("<p>x</p>", n) + "</body></html>"; }},
        {"n nested elements", nestedDivs},
        {"n unclosed inline elements", [](std::size_t n) { return "<html><body>" + repeat("<b>x", n) + "</body></html>"; }},
        {"n unclosed font elements", [](std::size_t n) { return "<html><body>" + repeat("<font>x", n) + "</body></html>"; }},
        {"n misnested tags", [](std::size_t n) { return "<html><body>" + repeat("<b><i>x</b></i>", n) + "</body></html>"; }},
        {"n stray end tags", [](std::size_t n) { return "<html><body>" + repeat("</div>", n) + "x</body></html>"; }},
        {"n attributes on one tag", [](std::size_t n) { return "<html><body><p" + numbered(" a%=v", n) + ">x</p></body></html>"; }},
        {"n tags of 1000 attributes",
         [](std::size_t n) {
             // The names differ because an HTML parser drops a repeated attribute. The p elements
             // need no end tags: a new p closes the open one, so they end up side by side and not
             // nested.
             return "<html><body>" + repeat("<p" + numbered(" a%=v", 1000) + ">", n) + "</body></html>";
         }},
        {"n tags of 100 attributes",
         [](std::size_t n) {
             // With a tenth of the attributes, the same number of bytes holds about ten times as
             // many tags, which shifts the weight from the attributes to the elements.
             return "<html><body>" + repeat("<p" + numbered(" a%=v", 100) + ">", n) + "</body></html>";
         }},
        {"n entity references", [](std::size_t n) { return "<html><body>" + repeat("&amp;", n) + "</body></html>"; }},
        {"n unknown entity names", [](std::size_t n) { return "<html><body>" + repeat("&zzzzzz", n) + "</body></html>"; }},
        {"a run of n '<'", [](std::size_t n) { return "<html><body>" + repeat("<", n) + "</body></html>"; }},
        {"n comments", [](std::size_t n) { return "<html><body>" + repeat("<!--c-->", n) + "</body></html>"; }},
        {"n unclosed comments", [](std::size_t n) { return "<html><body>" + repeat("<!--", n) + "</body></html>"; }},
        {"n table cells", [](std::size_t n) { return "<html><body><table>" + repeat("<td>x", n) + "</table></body></html>"; }},
        {"n nested tables", [](std::size_t n) { return "<html><body>" + repeat("<table><tr><td>", n) + "</body></html>"; }},
        {"n short lines", [](std::size_t n) { return "<html><body><pre>" + repeat("x\n", n) + "</pre></body></html>"; }},
        {"n head elements in the body", [](std::size_t n) { return "<html><body>" + repeat("<meta a=b><title>t</title>", n) + "</body></html>"; }},
    };
    // Each page shape goes to four readers. The first two are held to a whole page's size, the
    // last two to the far smaller size of an entry's markup.
    for (const auto& s : html) {
        r.add({"page document (web::Document::parse)", s.shape, s.make,
               [](const std::string& page) { (void)ui::web::Document::parse(page, "", everything); }, kPageBody,
               "8 MiB page; 1 s per entry", true});
        r.add({"page markup scan (web::MarkupShape::of)", s.shape, s.make,
               [](const std::string& page) { (void)ui::web::MarkupShape::of(page); }, kPageBody, kPageDoor});
        r.add({"feed entry's text made safe (formats::sanitizedHTML)", s.shape, s.make,
               [](const std::string& page) { (void)formats::sanitizedHTML(page); }, kEntryMarkup, kEntryDoor});
        // The app reads the text of the page it made of the entry's markup, once made safe.
        r.add({"feed entry's text read (formats::plainTextFromHTML)", s.shape, s.make,
               [](const std::string&) { (void)formats::plainTextFromHTML(entryPage()); }, kEntryMarkup, kEntryPageDoor,
               false, 16, 0, [](const std::string& markup) { entryPage() = formats::sanitizedHTML(markup); }});
    }
    // What the app reads of a page to print it, once the page is read: no script of the page runs,
    // and no clock.
    const auto parsed = [](const std::string& page) { parsedPage() = ui::web::Document::parse(page, "", everything); };
    // Ignores its argument and reads parsedPage, so every row that uses it must also pass parsed,
    // which fills it from the same text. Without that the pointer would be null.
    const auto visible = [](const std::string&) {
        (void)parsedPage()->visibleText(4096);
        (void)parsedPage()->title();
    };
    const char* const printed = "page's text and title as printed (Document::visibleText, title)";
    r.add({printed, "n nested elements", nestedDivs, visible, kPageBody, kPageDoor, false, 16, 0, parsed});
    // Only the y at the end can be seen, so a read that stops once it has enough text must first
    // pass all n hidden elements.
    r.add({printed, "n hidden elements",
           [](std::size_t n) { return "<html><body>" + repeat("<p style=\"display: none\">x</p>", n) + "y</body></html>"; },
           visible, kPageBody, kPageDoor, false, 16, 0, parsed});
    // Blanks and breaks hold no words, so here too the y at the end is reached only after the
    // whole body.
    r.add({printed, "n blank runs and breaks",
           [](std::size_t n) { return "<html><body>" + repeat(" \n <br> ", n) + "y</body></html>"; }, visible, kPageBody,
           kPageDoor, false, 16, 0, parsed});
    r.add({printed, "title of n blank runs",
           [](std::size_t n) { return "<html><head><title>" + repeat(" x", n) + "</title></head></html>"; }, visible,
           kPageBody, kPageDoor, false, 16, 0, parsed});
    r.add({printed, "n words", [](std::size_t n) { return "<html><body>" + repeat("word ", n) + "</body></html>"; },
           visible, kPageBody, kPageDoor, false, 16, 0, parsed});

    // Selectors a page's script gives querySelectorAll, matched against every element.
    const auto matchAll = [](const std::string& page, const std::string& text) {
        // Parsed anew in each run and so part of its time, but the page handed in is small and
        // fixed. What grows with n is the selector's share.
        auto document = ui::web::Document::parse(page, "", everything);
        auto selector = ui::web::Selector::parse(text);
        // A selector the parser refuses gives null. The run then ends with only the parsing of
        // both texts counted.
        if (!selector) return;
        // Declared outside the walk, so every element is matched with the same counter and not
        // with a new one starting at 0.
        std::size_t steps = 0;
        ui::web::Document::forEachDescendant(document->root(), [&](const ui::web::Node* node) {
            // Text nodes are walked too but are not matched, since a selector applies to elements
            // only.
            if (node->isElement()) (void)selector->matches(*node, steps);
        });
    };
    // Holds 50 divs with a p in each, and its class, id and title are what the selectors below hit
    // or miss. The rows capture it by value: it is local to this function, and a reference would
    // dangle once that returns.
    const std::string small = "<html><body>" + repeat("<div class=a id=b><p title=t>x</p></div>", 50) + "</body></html>";
    // No element has class z, so for a p all n alternatives fail before the last one matches: n =
    // 1000 over 50 paragraphs is 50,000 failed tries.
    r.add({"selector (web::Selector)", "list of n selectors",
           [](std::size_t n) { return repeat("div.z > p,", n) + "p"; },
           [=](const std::string& text) { matchAll(small, text); }, 2 * kMiB, "2 MiB script string; 1 s per entry", true});
    // Each p has a single div above it, so from n = 2 on nothing matches, and the cost lies in
    // parsing the steps and in finding that out.
    r.add({"selector (web::Selector)", "n descendant steps",
           [](std::size_t n) { return repeat("div ", n) + "p"; },
           [=](const std::string& text) { matchAll(small, text); }, 2 * kMiB, "2 MiB script string; 1 s per entry", true});
    // Every title is t, so each test passes and none ends the match early: all n are tried on each
    // of the 50 paragraphs.
    r.add({"selector (web::Selector)", "n attribute tests",
           [](std::size_t n) { return "p" + repeat("[title*=t]", n); },
           [=](const std::string& text) { matchAll(small, text); }, 2 * kMiB, "2 MiB script string; 1 s per entry", true});
    r.add({"selector (web::Selector)", "substring test of n characters",
           [](std::size_t n) { return "p[title*=\"" + repeat("t", n) + "\"]"; },
           [=](const std::string& text) { matchAll(small, text); }, 2 * kMiB, "2 MiB script string; 1 s per entry", true});
    // The page has no x element, so each div searches all its ancestors in vain. With n = 1000
    // that is 499,500 looks at other divs, besides body and html.
    r.add({"selector (web::Selector)", "\"x div\" in a document n deep", nestedDivs,
           [](const std::string&) {
               auto selector = ui::web::Selector::parse("x div");
               std::size_t steps = 0;
               // Walks the page left by the preparing step and not the argument, so parsing the
               // page is kept out of the time measured here.
               ui::web::Document::forEachDescendant(parsedPage()->root(), [&](const ui::web::Node* node) {
                   if (node->isElement()) (void)selector->matches(*node, steps);
               });
           },
           kPageBody, "8 MiB page; 1 s per entry", true, 16, 0, parsed});

    // Entities and tags in text. Nothing in the app calls these four yet (what it reads of a feed's
    // text goes through the HTML converter below, and FeedText).
    r.add({"XML entities decoded (XMLEntities::stringByDecodingXMLEntities)", "n references",
           [](std::size_t n) { return repeat("&amp;&#65;&eacute;", n); },
           [](const std::string& t) { (void)formats::XMLEntities::stringByDecodingXMLEntities(t); },
           kFeedReply, kUncalledDoor, false, 16, 0, {}, true});
    // No reference is ever finished. A decoder that looks for the ';' from each '&' to the end
    // takes about n * n / 2 steps, 50 million for n = 10,000. The {} fills the place of a
    // preparing function, so that the last flag can be given.
    r.add({"XML entities decoded (XMLEntities::stringByDecodingXMLEntities)", "a run of n '&'",
           [](std::size_t n) { return repeat("&", n); },
           [](const std::string& t) { (void)formats::XMLEntities::stringByDecodingXMLEntities(t); },
           kFeedReply, kUncalledDoor, false, 16, 0, {}, true});
    r.add({"tags stripped (XMLEntities::stringByStrippingTags)", "n tags",
           [](std::size_t n) { return repeat("<span>x</span> ", n); },
           [](const std::string& t) { (void)formats::XMLEntities::stringByStrippingTags(t); },
           kFeedReply, kUncalledDoor, false, 16, 0, {}, true});
    // No tag is ever closed, so a search for '>' from each '<' finds nothing and may run to the
    // end n times.
    r.add({"tags stripped (XMLEntities::stringByStrippingTags)", "a run of n '<'",
           [](std::size_t n) { return repeat("<", n); },
           [](const std::string& t) { (void)formats::XMLEntities::stringByStrippingTags(t); },
           kFeedReply, kUncalledDoor, false, 16, 0, {}, true});
    // Each line ends in a carriage return and a line feed, so both characters of the pair have to
    // be dealt with on every line.
    r.add({"line breaks as <br> (XMLEntities::stringWithNewLinesAsBRs)", "n short lines",
           [](std::size_t n) { return repeat("x\r\n", n); },
           [](const std::string& t) { (void)formats::XMLEntities::stringWithNewLinesAsBRs(t); },
           kFeedReply, kUncalledDoor, false, 16, 0, {}, true});
    // Each run mixes a space, a line feed, a tab and a space before the x, so n counts runs of
    // four blanks to be collapsed, not single blanks.
    r.add({"white space collapsed (XMLEntities::stringByRemovingNewLinesAndWhitespace)", "n blank runs",
           [](std::size_t n) { return repeat(" \n\t x", n); },
           [](const std::string& t) { (void)formats::XMLEntities::stringByRemovingNewLinesAndWhitespace(t); }, kFeedReply,
           kUncalledDoor, false, 16, 0, {}, true});
    // The feed's reading cleans each entry's texts with it (FeedText::cleaned), under its clock.
    r.add({"HTML entities (HTMLEntitiesConverter)", "n references",
           [](std::size_t n) { return repeat("&amp;&#65;&eacute;&zz;", n); },
           [](const std::string& t) { (void)formats::HTMLEntitiesConverter().convertEntiesInString(t); }, kFeedReply,
           kFeedDoor, true});
    // A converter is made anew for each run, so nothing is carried from one size to the next. As
    // with the decoder above, no '&' here begins a finished reference.
    r.add({"HTML entities (HTMLEntitiesConverter)", "a run of n '&'", [](std::size_t n) { return repeat("&", n); },
           [](const std::string& t) { (void)formats::HTMLEntitiesConverter().convertEntiesInString(t); }, kFeedReply,
           kFeedDoor, true});
}

} // namespace quillan::scaling
