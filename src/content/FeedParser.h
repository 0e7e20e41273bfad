#pragma once
// FeedParser turns the raw bytes of a downloaded feed into a Feed in a given store front: it
// finds the text encoding (a byte-order mark, else the XML declaration in the first 75 bytes,
// read through ICU when it names an encoding other than UTF-8, ISO-8859-1 and Windows-1256, then
// fixed fall-backs),
// builds the XML document and hands it to the format parser its root element calls for
// (ATOMParser for a root named "feed", RSSParser for anything else, including no document).
// The entries of RSS 2.0 and Atom documents are read while they are parsed, each element freed
// once its entry is made, so a large feed never stands whole in memory (see FeedParser.cpp); the
// feed is the one the whole document would give.
//
// The feed service runs one parser per response body on a background thread:
//   auto parser = FeedParser::initWithData(body);
//   parser->setObjectStore(store);            // the service's own store front
//   std::shared_ptr<Feed> feed = parser->startProcessingData();
// Bytes in no recognisable encoding still give a Feed, with no entries and no links.

#include "platform/foundation/Value.h"
#include "src/content/AbstractParser.h"
#include "src/content/DataStore.h"
#include "src/content/Entities.h"
#include "src/formats/XMLDocument.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quillan::content {

// What a FeedParser reports to its `object`; both arrive on the main thread.
class FeedParserObject {
public:
    virtual ~FeedParserObject() = default;
    virtual void feedParserIncrementProcessingProgress() {}
    virtual void feedParserDoneCallback(const std::shared_ptr<Feed>& /*feed*/) {}
};

class FeedParser : public std::enable_shared_from_this<FeedParser> {
public:
    // How many bytes of the head are searched for the declared encoding.
    static constexpr std::size_t kHeadLength = 75;

    static std::shared_ptr<FeedParser> initWithData(foundation::Data data);
    explicit FeedParser(foundation::Data data);
    ~FeedParser();
    FeedParser(const FeedParser&) = delete;
    FeedParser& operator=(const FeedParser&) = delete;

    // The store front the feed is created in; the first use without one takes the default store.
    const std::shared_ptr<DataStore>& objectStore();
    void setObjectStore(std::shared_ptr<DataStore> store) { objectStore_ = std::move(store); }

    // Target of the progress and completion reports (not owned; none by default).
    std::shared_ptr<FeedParserObject> object() const { return object_.lock(); }
    void setObject(std::weak_ptr<FeedParserObject> object) { object_ = std::move(object); }

    // The cap on RSS 2.0 and Atom stories for this parser; AbstractParser::maxEntries() unless set.
    void setMaxEntries(long long count) { maxEntries_ = count; }

    // The address the body was fetched from: relative link and image addresses are resolved
    // against it (AbstractParser::setDocumentAddress).
    void setDocumentAddress(std::string address) { documentAddress_ = std::move(address); }
    const std::string& documentAddress() const { return documentAddress_; }
    // The entries of the feed last parsed whose identity resolving a relative link changed.
    const FormerIdentities& formerIdentities() const { return formerIdentities_; }

    // Encoding detection, document creation and dispatch; the feed, or null when the store
    // front could not create one, or when the reading took more than its processor time (see
    // ranOutOfTime).
    std::shared_ptr<Feed> startProcessingData();

    // The processor time startProcessingData may take, from the first byte read to the last entry
    // made: a few MiB of real feed take a tenth of that, while a reply shaped to be slow (millions
    // of empty tags, comments or links of one entry) would hold the worker for seconds more.
    static constexpr double kReadingTimeLimit = 2.0;
    void setReadingTimeLimit(double seconds) { readingTimeLimit_ = seconds; }
    double readingTimeLimit() const { return readingTimeLimit_; }
    // The processor time the last startProcessingData ran out of, when it stopped there (its limit,
    // or what was left of a budget it ran under). It then made no feed; what it had made in the
    // store front is still there, unsaved, for its owner to discard.
    const std::optional<double>& ranOutOfTime() const { return ranOutOfTime_; }
    // Dispatch by root element; the document may be null.
    std::shared_ptr<Feed> parseDocument(const std::shared_ptr<formats::XMLDocument>& document);

    // Sent by the format parsers after each entry; forwarded to `object` on the main thread.
    void feedParserIncrementProcessingProgress();

    // The local name of the root element of the document last parsed ("" when there was none).
    const std::string& rootElementName() const { return rootElementName_; }
    // Whether a root of this local name is one of the feeds this parser reads: RSS 2.0 (<rss>),
    // RSS 1.0 (<rdf:RDF>) or Atom (<feed>). Any other document (a web page, a server's error
    // document, an outline of feeds) is no feed, whatever elements it holds.
    static bool isFeedRootName(const std::string& localName);
    // The first error the XML parser recovered from in the document last parsed: the feed holds
    // what it could read. None for a well-formed document.
    const std::optional<formats::XMLParseError>& parseError() const { return parseError_; }

    // The character set the document was finally built with by startProcessingData ("" before).
    const std::string& documentEncoding() const { return documentEncoding_; }

    // Whether entries may be read while the document is parsed (the default), or only once it
    // is whole; the feed is the same either way.
    void setReadsEntriesWhileParsing(bool reads) { readsEntriesWhileParsing_ = reads; }
    // Whether the entries of the document last parsed were read while it was parsed.
    bool readEntriesWhileParsing() const { return readEntriesWhileParsing_; }

private:
    class Stream;

    std::shared_ptr<Feed> processData();
    std::shared_ptr<formats::XMLDocument> build(const std::string& encoding);
    // The document of the bytes in `encoding`, its items read on the way when it has any.
    std::shared_ptr<formats::XMLDocument> parse(const foundation::Data& data, const std::string& encoding);
    // A document of text already decoded (UTF-8) from the body in `encoding`.
    std::shared_ptr<formats::XMLDocument> buildFromText(const std::string& text, const std::string& encoding);
    // The document read in the encoding of the body's byte-order mark; null without one.
    std::shared_ptr<formats::XMLDocument> buildByByteOrderMark(std::string_view body);
    // The document read in the encoding the declaration names, when ICU knows it, it reads markup
    // as ASCII does and the body is text in it; null otherwise (and for UTF-8, ISO-8859-1 and
    // Windows-1256, which the fixed rules read).
    std::shared_ptr<formats::XMLDocument> buildByDeclaredName(std::string_view body, const std::string& name);

    foundation::Data itemsData_;
    std::weak_ptr<FeedParserObject> object_;
    std::shared_ptr<DataStore> objectStore_;
    std::optional<long long> maxEntries_;
    std::string documentAddress_;
    FormerIdentities formerIdentities_;
    std::string documentEncoding_;
    std::string rootElementName_;
    std::optional<formats::XMLParseError> parseError_;
    // The reading of the document last parsed, when it read entries (parseDocument goes on with it).
    std::unique_ptr<Stream> stream_;
    bool readsEntriesWhileParsing_ = true;
    bool readEntriesWhileParsing_ = false;
    double readingTimeLimit_ = kReadingTimeLimit;
    std::optional<double> ranOutOfTime_;
};

} // namespace quillan::content
