#pragma once
// The feed element mapping: format parsers walk a parsed feed document and create one Feed with
// its links and entries (with their links and positions) in a store front.
//
//   RSSParser   RSS 2.0 items, or the items of RSS 1.0 (RDF) documents
//   ATOMParser  Atom entries
//   GeoParser   W3C geo "lat"/"long" and GeoRSS "point" elements, for both
//
// AbstractParser is their common base: it stores links, finishes each entry (thumbnail, the
// microblog rules, text cleaning, identity, date normalisation) and adds it to the feed.
//
// A parser is used once, on one thread, and writes only into its own store front.

#include "platform/foundation/URL.h"
#include "src/content/DataStore.h"
#include "src/content/Entities.h"
#include "src/content/FeedDates.h"
#include "src/formats/XMLDocument.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>


namespace quillan::content {

class FeedParser;

// What reading entries reports (progress, the geo reader's log lines), held back in its order
// while the reading may still be undone, then sent or dropped.
struct HeldReports {
    struct Line {
        std::size_t afterProgress; // progress reports made before the line
        const void* object;
        int line;
        // The line is `lead` (text that outlives the parse) followed by `text`.
        const char* lead;
        std::string text;
    };
    bool holding = false;
    std::size_t progress = 0;
    std::vector<Line> lines;
};

// The objects a reading created, in their order, so that it can be undone.
using CreatedObjects = std::vector<std::shared_ptr<store::ManagedObject>>;

// Entries whose identity (made of their first link and title) changed because a relative link is
// now resolved by the URL rules: the new identity, and the one the plain concatenation of the
// feed's host and the link gave them, under which a stored copy of the feed may still hold them.
using FormerIdentities = std::unordered_map<std::string, std::string>;

class GeoParser {
public:
    GeoParser() = default;

    std::shared_ptr<store::ManagedObject> createObjectOfClass(const std::string& className);
    const std::shared_ptr<DataStore>& objectStore() const { return objectStore_; }
    void setObjectStore(std::shared_ptr<DataStore> store) { objectStore_ = std::move(store); }

    // Reads one child element of an item: "lat", "long", or a "point" holding a latitude and a
    // longitude separated by blanks or a comma. Gives the entry an EntryGeoPoint when it has none.
    void parseGeoWithEntry(const std::shared_ptr<Entry>& entry, const formats::XMLElement& element);
    // The entry was just made, so it has no point yet: its first point element need not ask it.
    void beginNewEntry(const std::shared_ptr<Entry>& entry) {
        lastEntry_ = entry;
        lastPoint_.reset();
    }

    // Where created objects are listed and log lines held (not owned; none by default).
    void setCreatedObjects(CreatedObjects* created) { created_ = created; }
    void setHeldReports(HeldReports* held) { held_ = held; }

    // From holdPoints on, the coordinates read are kept, in their order, for placeHeldPoints to
    // make and fill the points of (an entry read meanwhile is new: it has no point before).
    // placeHeldPoints and dropHeldPoints end the holding.
    void holdPoints() { holdingPoints_ = true; }
    void placeHeldPoints();
    void dropHeldPoints();

private:
    void placePoint(const std::shared_ptr<Entry>& entry, std::shared_ptr<EntryGeoPoint> point,
                    std::optional<double> latitude, std::optional<double> longitude);

    CreatedObjects* created_ = nullptr;
    HeldReports* held_ = nullptr;
    std::shared_ptr<DataStore> objectStore_;
    std::shared_ptr<Entry> lastEntry_;
    std::shared_ptr<EntryGeoPoint> lastPoint_;
    struct HeldPoint {
        std::shared_ptr<Entry> entry;
        std::optional<double> latitude, longitude;
    };
    std::vector<HeldPoint> heldPoints_;
    bool holdingPoints_ = false;
};

class AbstractParser {
public:
    // How many stories an RSS 2.0 or Atom document may add (the items of an RSS 1.0 document are
    // all kept). Class-wide; set by whoever reads the configuration's `max_stories`. 0, a
    // negative number or never set gives 100.
    static long long maxEntries();
    static void setMaxEntries(long long count);

    // The output pattern of every normalised date.
    static constexpr const char* kNormalisedDatePattern = FeedDates::kNormalisedDatePattern;

    // Keeps the document (may be null) and the progress target, which hears of each finished
    // entry; fills the date patterns.
    AbstractParser(std::shared_ptr<formats::XMLDocument> doc, std::weak_ptr<FeedParser> object);
    virtual ~AbstractParser();
    AbstractParser(const AbstractParser&) = delete;
    AbstractParser& operator=(const AbstractParser&) = delete;

    // Builds and returns the feed; the base class builds nothing (null).
    virtual std::shared_ptr<Feed> parse();

    std::shared_ptr<store::ManagedObject> createObjectOfClass(const std::string& className);
    template <class T> std::shared_ptr<T> createObjectOfClass() {
        return std::dynamic_pointer_cast<T>(createObjectOfClass(T::entityName()));
    }

    // The address the document was fetched from. A relative link or image address is resolved by
    // the URL rules (RFC 3986) against it and the xml:base attributes around it (nested ones
    // each against the one outside); without an address or an absolute xml:base, against the
    // feed's host, as a parser given no address always did. An address that is not an absolute
    // http(s) one is ignored.
    void setDocumentAddress(const std::string& address);
    const std::optional<foundation::URL>& documentAddress() const { return documentBase_; }
    // The entries this parser gave a new identity by resolving a relative first link.
    const FormerIdentities& formerIdentities() const { return formerIdentities_; }

    // Makes a link (FeedLink or EntryLink) of the element's "href" (else "url", else its text),
    // a relative one resolved (setDocumentAddress), and puts it in `links`:
    // a link with rel "alternate" at the front, any other at the end. Every link's `order` is its
    // position in the list. The first link also gives the feed its host when it has none. The
    // caller attaches the whole list to its owner. Null when the store cannot create it.
    std::shared_ptr<FeedLink> storeLinks(const formats::XMLElement& element, std::vector<std::shared_ptr<FeedLink>>& links);
    std::shared_ptr<EntryLink> storeLinks(const formats::XMLElement& element, std::vector<std::shared_ptr<EntryLink>>& links);

    // Finishes the entry (thumbnail, microblog rules, cleaning, identity, date) and adds it to
    // the feed as its next entry.
    void addObjectWithEntry(const std::shared_ptr<Entry>& entry);

    // The text read with the pattern and printed with kNormalisedDatePattern, in the device's
    // locale and time zone; nullopt when the whole text does not read as that pattern.
    std::optional<std::string> formatDate(const std::string& text, const std::string& pattern);

    const std::shared_ptr<Feed>& feed() const { return feed_; }
    void setFeed(std::shared_ptr<Feed> feed);
    const std::shared_ptr<formats::XMLDocument>& doc() const { return doc_; }
    void setDoc(std::shared_ptr<formats::XMLDocument> doc) { doc_ = std::move(doc); }
    const std::shared_ptr<DataStore>& objectStore() const { return objectStore_; }
    void setObjectStore(std::shared_ptr<DataStore> store) { objectStore_ = std::move(store); }
    const std::vector<std::string>& dateFormatArray() const { return dateFormatArray_; }
    // Entries added to the feed by this parser.
    long long entryCount() const { return entryCount_; }

    // This parser's cap; maxEntries() unless set (0 or less gives 100).
    long long entryLimit() const { return entryLimit_; }
    void setEntryLimit(long long count);

    // Reading while the document is parsed (FeedParser), as parse() reads the whole document,
    // for a format whose entries are elements that nothing in the rest of the document changes:
    // The feed and its links, once the root and what precedes the first entry are read. False
    // (the caller undoes what was created) when only the whole document can tell.
    virtual bool beginStream(const formats::XMLElement& root);
    // An entry element the parser has completed (for RSS, an item inside no other item: its
    // entry, then those of the items inside it), within the cap.
    virtual void streamItem(const formats::XMLElement& item);
    // The entries of the elements still in the document (the ones the parse left open), after the
    // ones already read.
    virtual std::shared_ptr<Feed> finishStream(std::shared_ptr<formats::XMLDocument> document);

    // While set, every object this parser creates is added to the list (not owned).
    void setCreatedObjects(CreatedObjects* created) {
        created_ = created;
        streamGeo_.setCreatedObjects(created);
    }
    // Holds the reports back until releaseReports (sends them) or dropReports.
    void holdReports();
    void releaseReports();
    void dropReports();

protected:
    // An entry's text attributes while it is being mapped and finished; written to the entry
    // once, when it is added to the feed.
    struct EntryFields : Entry::Texts {
        OptionalBool useHost;
        // The entry was made for these fields and nothing has been written to it yet.
        bool forNewEntry = false;
        // The elements the entry, its content and its summary were read from, while the entry is
        // read from a document (their xml:base is the base of the body's addresses).
        const _xmlNode* entryNode = nullptr;
        const _xmlNode* contentNode = nullptr;
        const _xmlNode* summaryNode = nullptr;

        static EntryFields of(const Entry& entry);
        // Moves the values into the entry, and the order when given.
        void moveTo(Entry& entry, OptionalInteger order = std::nullopt);
    };

    using EntryLinks = std::vector<std::shared_ptr<EntryLink>>;
    // How a format maps one child element of an entry into its fields and links.
    using ChildMapping = std::function<void(const formats::XMLElement& child, EntryFields& fields, EntryLinks& links)>;
    // A last look at an entry's fields once its children are mapped.
    using FieldsHook = std::function<void(EntryFields& fields)>;

    // Makes the feed this parser builds; null when the store cannot.
    std::shared_ptr<Feed> beginFeed();
    // The feed's own links, in their order.
    void attachFeedLinks(std::vector<std::shared_ptr<FeedLink>> links);

    // One entry for each of the first entryLimit() nodes (parseEntry), with positions read from
    // every child element.
    void parseEntries(const formats::XMLNode::NodeList& nodes, const ChildMapping& mapChild,
                      const FieldsHook& childrenMapped = {});
    // A new entry of the node's child elements: each goes to the geo reader (when given), then to
    // `mapChild`; then `childrenMapped`, and the entry is finished and added to the feed.
    void parseEntry(const formats::XMLNode& node, GeoParser* geo, const ChildMapping& mapChild,
                    const FieldsHook& childrenMapped = {});

    // Finishes an entry whose links are `links` (already attached to it) and adds it to the feed.
    void finishEntry(const std::shared_ptr<Entry>& entry, EntryFields& fields, const EntryLinks& links);
    // The same without the progress report.
    void completeEntry(const std::shared_ptr<Entry>& entry, EntryFields& fields, const EntryLinks& links);

public:
    // While one lives, parseEntry leaves the finishing of its entries (making their points,
    // attaching their links, then completeEntry) to the end of a run of them: at every
    // kEntryBatch entries and at finish(), each step of finishing goes over the whole run before
    // the next. Reading one entry runs more code than the processor keeps at hand, so each step
    // then runs while its code is cached rather than fetched again for every entry. The entries
    // are finished and added to the feed in the order they were read, with their progress reports
    // after them. One left unfinished when the batch ends without finish() (an exception went
    // through) stays as it was read. Batches do not nest.
    class EntryBatch {
    public:
        explicit EntryBatch(AbstractParser& parser);
        ~EntryBatch();
        EntryBatch(const EntryBatch&) = delete;
        EntryBatch& operator=(const EntryBatch&) = delete;
        void finish();

    private:
        AbstractParser& parser_;
    };
    static constexpr std::size_t kEntryBatch = 32;

protected:
    // Child elements of an element, in document order.
    static std::vector<std::shared_ptr<formats::XMLElement>> childElements(const formats::XMLNode& node);
    static std::optional<std::string> textOf(const formats::XMLNode& node);
    static std::optional<std::string> attributeText(const formats::XMLElement& element, const std::string& name);
    static std::optional<std::string> attributeText(const formats::XMLElement& element, const char* name);
    // The element's text, else its markup.
    static std::string textOrXML(const formats::XMLNode& node);

    // The base the addresses written in `node` are read against: the document's address, then
    // every xml:base from the outermost element down to `node`; none when nothing absolute is
    // given.
    std::optional<foundation::URL> baseOf(const _xmlNode* node) const;
    // A relative `address` written in `node` resolved against its base, else against
    // `fallback`; an absolute one (any scheme), an empty one, or one that cannot be resolved is
    // nullopt (the caller keeps what it has).
    std::optional<std::string> resolvedAddress(const std::string& address, const _xmlNode* node,
                                               const std::optional<foundation::URL>& fallback) const;
    // Whether resolvedAddress has anything to do with the address: it is neither empty nor has a
    // scheme. Saves finding the fallback base of every absolute address.
    static bool isRelative(const std::string& address);
    // The feed's host as the base of a link written where no absolute base is given.
    const std::optional<foundation::URL>& hostAsBase() const;
    // A media thumbnail's address, resolved when it is relative.
    OptionalString thumbnailAddress(OptionalString address, const _xmlNode* node) const;

    // The stream's next entry of the element, unless the cap is reached.
    void streamEntry(const formats::XMLNode& node, const ChildMapping& mapChild, const FieldsHook& childrenMapped = {});
    // Readies the stream's geo reader.
    void beginStreamingEntries();

    // The feed's links as stored so far (the first is the one of lowest order).
    std::vector<std::shared_ptr<FeedLink>> feedLinks_;
    // The feed's host as last set.
    OptionalString host_;
    // The host of the feed's first link, once asked for (the feed's links are stored before its
    // entries).
    OptionalString firstLinkHost_;
    bool firstLinkHostKnown_ = false;

private:
    template <class L>
    std::shared_ptr<L> storeLink(const formats::XMLElement& element, std::vector<std::shared_ptr<L>>& links);
    // Once a list of links is whole: its alternate links first (see storeLink), each link numbered.
    template <class L> static void placeAlternateLinksFirst(std::vector<std::shared_ptr<L>>& links);
    void setFeedHost(OptionalString host);

    // The steps of finishing an entry, in their order.
    void takeThumbnailFromBody(EntryFields& f);
    static void takeThumbnailFromImageLinks(EntryFields& f, const EntryLinks& links);
    void applyTitleRules(EntryFields& f) const;
    static void trimLinkAddresses(const EntryLinks& links);
    void fillIdentity(EntryFields& f, const EntryLinks& links);
    static void fillFormattedDescription(EntryFields& f);
    void normaliseDate(EntryFields& f);
    static void fillMediaSummary(EntryFields& f);
    void addToFeed(const std::shared_ptr<Entry>& entry, EntryFields& f);
    // The first steps, up to the identity.
    void readBody(EntryFields& f, const EntryLinks& links);
    void finishPendingEntries();
    void reportProgress();
    // The host of the feed's first link (lowest order), once the feed's links are stored.
    const OptionalString& firstLinkHost();

    void sendProgress();

    // The stream's geo reader and count of entries taken (parse() has its own).
    GeoParser streamGeo_;
    long long streamTaken_ = 0;

    std::weak_ptr<FeedParser> object_;
    CreatedObjects* created_ = nullptr;
    HeldReports held_;
    std::shared_ptr<Feed> feed_;
    std::shared_ptr<formats::XMLDocument> doc_;
    std::vector<std::string> dateFormatArray_;
    std::shared_ptr<DataStore> objectStore_;
    long long entryLimit_;
    long long entryCount_ = 0;
    // The date formatters of this parser, for the device's locale and zone (from its first date).
    std::unique_ptr<FeedDates> dates_;
    // The links of the entry being read (parseEntry).
    std::vector<std::shared_ptr<EntryLink>> entryLinks_;
    std::optional<foundation::URL> documentBase_;
    // hostAsBase() of the host it was last read from.
    mutable std::optional<foundation::URL> hostBase_;
    mutable OptionalString hostBaseOf_;
    mutable bool hostBaseKnown_ = false;
    using FormerHrefs = std::vector<std::pair<const EntryLink*, std::string>>;
    // The entry links whose relative address was resolved, with the address the host gave them
    // before (cleared with each finished entry).
    FormerHrefs formerHrefs_;
    FormerIdentities formerIdentities_;
    // The entries read and not finished yet while an EntryBatch lives, in their order.
    struct PendingEntry {
        std::shared_ptr<Entry> entry;
        EntryFields fields;
        EntryLinks links;
        FormerHrefs formerHrefs;
    };
    std::vector<PendingEntry> pendingEntries_;
    // The geo reader holding their points.
    GeoParser* pendingGeo_ = nullptr;
    bool batching_ = false;
};


class RSSParser : public AbstractParser {
public:
    using AbstractParser::AbstractParser;
    std::shared_ptr<Feed> parse() override;

    bool beginStream(const formats::XMLElement& root) override;
    void streamItem(const formats::XMLElement& item) override;
    std::shared_ptr<Feed> finishStream(std::shared_ptr<formats::XMLDocument> document) override;
    // Whether the node is an item parse() reads as an RSS 2.0 entry: an element named "item" in
    // no namespace.
    static bool isItem(const _xmlNode* node);

private:
    // The feed, its host (the root's "base") and the channels' links, attached; null when the
    // store cannot make the feed.
    std::shared_ptr<Feed> beginRSSFeed(const formats::XMLElement* root);
    void streamRSSEntry(const formats::XMLNode& item);
    // How an RSS 2.0 item's children are mapped, and the microblog channel author given to it.
    ChildMapping itemChildMapping();
    FieldsHook channelAuthorHook();

    // The channel's links, and the channel author of a microblog timeline.
    void readChannels(const formats::XMLElement& root, std::vector<std::shared_ptr<FeedLink>>& links);
    // One child of an RSS 2.0 item, and one of an RSS 1.0 item.
    void mapItemChild(const formats::XMLElement& child, EntryFields& fields, EntryLinks& links);
    void mapRDFItemChild(const formats::XMLElement& child, EntryFields& fields, EntryLinks& links);

    OptionalString channelAuthor_;
};

class ATOMParser : public AbstractParser {
public:
    using AbstractParser::AbstractParser;
    std::shared_ptr<Feed> parse() override;

    bool beginStream(const formats::XMLElement& root) override;
    void streamItem(const formats::XMLElement& entry) override;
    std::shared_ptr<Feed> finishStream(std::shared_ptr<formats::XMLDocument> document) override;
    static constexpr const char* kNamespace = "http://www.w3.org/2005/Atom";
    // Whether the element is an entry parse() reads: an Atom "entry" child of an Atom "feed" root.
    static bool isEntry(const _xmlNode* element, const _xmlNode* root);

private:
    // The feed's links among the root's first children, attached.
    void readRootLinks(const formats::XMLElement* root);
    ChildMapping entryChildMapping();
    void mapEntryChild(const formats::XMLElement& child, EntryFields& fields, EntryLinks& links);
};

} // namespace quillan::content
