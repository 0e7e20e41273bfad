#include "src/content/FeedParser.h"

#include "platform/foundation/Log.h"
#include "platform/foundation/ProcessorBudget.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Text.h"
#include "src/content/AbstractParser.h"
#include "src/content/FeedText.h"

#include <libxml/tree.h>
#include <unicode/ucnv.h>

#include <algorithm>
#include <climits>
#include <cstring>

namespace quillan::content {

// ---------------------------------------------------------------------------------------------
// Reading entries while the document is parsed
//
// The parser tells the stream of each element it completes. At the first entry element (an RSS
// 2.0 item inside no other item, or an Atom entry of an Atom feed), the stream makes the feed and
// its links as the format parser's parse() would: the root, the channels and the feed's links
// before that element are read by then. From then on the entry elements give their entries (an
// RSS item also those of the items inside it), in their order and in batches, and are freed. The
// ones the parse leaves open or still holds at its end (a truncated document) are read from the
// document afterwards, after the others, which precede them. The document is never changed
// otherwise and a completed element never changes again, so every entry reads what it would in
// the whole document, in the same order.
//
// What only the whole document can tell leaves it whole: no entry element at all (RSS 1.0, RSS
// 2.0 in a namespace), a microblog host (whose channel titles, wherever they are, name every
// entry's author). A feed link completed after the first entry (parse() stores the feed's links
// before any entry), or left open by a truncated document, undoes everything the stream
// created, and the document is parsed again whole; one still open when the stream would begin
// (an entry inside it) leaves the document whole. Progress reports and log lines wait until the
// parse is over, so an undone reading reports nothing. The same holds from an error after which
// the parser may close an element without saying so.
class FeedParser::Stream final : public formats::XMLParseObserver {
public:
    enum class State { Waiting, Streaming, Whole, Undone };

    explicit Stream(FeedParser& owner) : owner_(owner) {}

    Completion elementCompleted(xmlNodePtr element) override;
    // Once streaming, every entry element is given up (see elementCompleted).
    bool givesUp(const _xmlNode* parent, const xmlChar* localName, const xmlChar* URI) override;
    // An element the stream did not hear of would be read out of its order, or not at all.
    void completionsMayBeMissed() override {
        if (state == State::Streaming) state = State::Undone;
        if (state == State::Waiting) state = State::Whole;
    }
    // Deletes every object the stream created, and drops its reports.
    void undo();
    // The parse is over: a feed link left open at the end (a truncated document) was not read.
    void checkOpenLinks(const formats::XMLDocument& document);
    // The parse is over and the stream stands for the document (until it is committed or undone).
    void settle(const formats::XMLDocument& document);
    // The document is the feed's: the reports go out and nothing is undone any more.
    void commit();

    State state = State::Waiting;
    std::unique_ptr<AbstractParser> parser;
    // The libxml2 document read (settle).
    const void* document = nullptr;

private:
    bool begin(xmlDocPtr doc, xmlNodePtr root, xmlNodePtr entry, bool atom);
    bool isFeedLink(xmlNodePtr element, xmlNodePtr root, bool atom) const;

    FeedParser& owner_;
    CreatedObjects created_;
    // The feed links there were when the stream began (it read them).
    std::vector<xmlNodePtr> linksRead_;
    // Items freed that were children of the root (they counted among its first children).
    long long rootItemsGone_ = 0;
    // The root and its format, while streaming.
    xmlNodePtr root_ = nullptr;
    bool atom_ = false;
    // The entry elements completed and not read yet, in document order. Entries are read in
    // batches: reading one runs a good deal of code, which put the parser's own out of the
    // processor's cache at every entry, and the other way round. A batch of elements is read as
    // one batch of entries.
    std::vector<xmlNodePtr> held_;
    static constexpr std::size_t kBatch = AbstractParser::kEntryBatch;
    // Reads the entries held, which are then given up.
    void readHeld(xmlDocPtr doc);
};

namespace {

bool named(xmlNodePtr node, const char* name) {
    return node && node->type == XML_ELEMENT_NODE && node->name && std::strcmp(reinterpret_cast<const char*>(node->name), name) == 0;
}

// Where an element sits: below an item, or in the document's tree outside every item.
enum class Place { InsideItem, OutsideItems, Elsewhere };

// Where a child of `parent` sits.
Place placeUnder(const _xmlNode* parent) {
    const _xmlNode* p = parent;
    for (; p && p->type == XML_ELEMENT_NODE; p = p->parent)
        if (RSSParser::isItem(p)) return Place::InsideItem;
    return p && p->type == XML_DOCUMENT_NODE ? Place::OutsideItems : Place::Elsewhere;
}

Place placeOf(xmlNodePtr element) { return placeUnder(element->parent); }

} // namespace

FeedParser::Stream::Completion FeedParser::Stream::elementCompleted(xmlNodePtr element) {
    if (state == State::Whole || state == State::Undone) return Completion::Keep;
    xmlDocPtr doc = element->doc;
    // Once streaming, the root is the one the stream began under (it stays open to the end).
    xmlNodePtr root = state == State::Streaming ? root_ : doc ? xmlDocGetRootElement(doc) : nullptr;
    if (!root) return Completion::Keep;
    // The dispatch parseDocument makes.
    const bool atom = state == State::Streaming ? atom_ : named(root, "feed");
    if (state == State::Streaming && isFeedLink(element, root, atom)) {
        state = State::Undone;
        return Completion::Keep;
    }
    // The root stays, whatever it is: the document and its root's name are read afterwards. It
    // completes last, so the entries still held are read then; those a parse that ends without
    // it holds stay in the document, whose reading afterwards reads them in their order.
    if (element == root) {
        if (held_.empty()) return Completion::Keep;
        readHeld(doc);
        return Completion::ReleaseHeld;
    }
    const bool entry = atom ? ATOMParser::isEntry(element, root)
                            : RSSParser::isItem(element) && placeOf(element) == Place::OutsideItems;
    if (!entry) return Completion::Keep;
    if (state == State::Waiting && !begin(doc, root, element, atom)) return Completion::Keep;
    held_.push_back(element);
    if (held_.size() < kBatch) return Completion::Hold;
    readHeld(doc);
    return Completion::GiveUp;
}

void FeedParser::Stream::readHeld(xmlDocPtr doc) {
    {
        // Wrappers live for these entries only: they are freed once they are gone.
        auto view = formats::XMLDocument::borrowing(doc);
        AbstractParser::EntryBatch batch(*parser);
        for (xmlNodePtr element : held_) {
            if (auto item = formats::XMLNode::nodeWithLibXMLNode(element))
                parser->streamItem(static_cast<const formats::XMLElement&>(*item));
            if (element->parent == root_) ++rootItemsGone_;
        }
        // Finished while the elements are there: the bodies' addresses read their xml:base.
        batch.finish();
    }
    held_.clear();
}

bool FeedParser::Stream::givesUp(const _xmlNode* parent, const xmlChar* localName, const xmlChar* URI) {
    if (state != State::Streaming || !localName) return false;
    const char* name = reinterpret_cast<const char*>(localName);
    if (atom_) {
        return parent == root_ && URI && std::strcmp(name, "entry") == 0 &&
               std::strcmp(reinterpret_cast<const char*>(URI), ATOMParser::kNamespace) == 0;
    }
    // An item in no namespace, inside no other item.
    return !URI && std::strcmp(name, "item") == 0 && placeUnder(parent) == Place::OutsideItems;
}

bool FeedParser::Stream::begin(xmlDocPtr doc, xmlNodePtr root, xmlNodePtr entry, bool atom) {
    state = State::Whole;
    if (atom) parser = std::make_unique<ATOMParser>(nullptr, owner_.weak_from_this());
    else parser = std::make_unique<RSSParser>(nullptr, owner_.weak_from_this());
    parser->setObjectStore(owner_.objectStore());
    if (owner_.maxEntries_) parser->setEntryLimit(*owner_.maxEntries_);
    parser->setDocumentAddress(owner_.documentAddress_);
    // The open elements are the entry's ancestors: a feed link among them is not whole yet.
    for (xmlNodePtr p = entry->parent; p && p != root; p = p->parent)
        if (isFeedLink(p, root, atom)) {
            parser.reset();
            return false;
        }
    for (xmlNodePtr c = root->children; c; c = c->next) {
        if (atom && isFeedLink(c, root, atom)) linksRead_.push_back(c);
        if (!atom && named(c, "channel"))
            for (xmlNodePtr link = c->children; link; link = link->next)
                if (isFeedLink(link, root, atom)) linksRead_.push_back(link);
    }
    parser->setCreatedObjects(&created_);
    parser->holdReports();
    bool begun = false;
    {
        auto view = formats::XMLDocument::borrowing(doc);
        auto rootElement = formats::XMLNode::nodeWithLibXMLNode(root);
        begun = rootElement && parser->beginStream(static_cast<const formats::XMLElement&>(*rootElement));
    }
    if (!begun) {
        undo();
        return false;
    }
    root_ = root;
    atom_ = atom;
    state = State::Streaming;
    return true;
}

// A link parse() stores before any entry: a "link" child of a "channel" among the root's first
// children (RSS), or a "link" among the root's first children (Atom).
bool FeedParser::Stream::isFeedLink(xmlNodePtr element, xmlNodePtr root, bool atom) const {
    // Where it stands first: most elements stand deeper, and that costs no name comparison.
    xmlNodePtr rootChild = atom ? element : element->parent;
    if (!rootChild || rootChild->parent != root) return false;
    if (!named(element, "link")) return false;
    if (!atom && !named(rootChild, "channel")) return false;
    long long before = rootItemsGone_;
    for (xmlNodePtr p = rootChild->prev; p; p = p->prev) before += p->type == XML_ELEMENT_NODE;
    return before < parser->entryLimit();
}

void FeedParser::Stream::undo() {
    if (parser) {
        parser->dropReports();
        parser->setCreatedObjects(nullptr);
        const auto& store = parser->objectStore();
        for (auto it = created_.rbegin(); it != created_.rend(); ++it)
            if (store) store->deleteEntity(*it);
    }
    created_.clear();
    parser.reset();
}

void FeedParser::Stream::checkOpenLinks(const formats::XMLDocument& doc) {
    xmlNodePtr top = doc.node();
    xmlNodePtr root = top ? xmlDocGetRootElement(reinterpret_cast<xmlDocPtr>(top)) : nullptr;
    if (!root) return;
    const bool atom = named(root, "feed");
    // Each element left open is the last child of the one before (nothing follows it); the
    // others were looked at when they were completed.
    for (xmlNodePtr n = root->last; n && n->type == XML_ELEMENT_NODE; n = n->last)
        if (isFeedLink(n, root, atom) && std::find(linksRead_.begin(), linksRead_.end(), n) == linksRead_.end())
            state = State::Undone;
}

void FeedParser::Stream::settle(const formats::XMLDocument& doc) { document = doc.node(); }

void FeedParser::Stream::commit() {
    parser->setCreatedObjects(nullptr);
    created_ = CreatedObjects();
    parser->releaseReports();
}

// ---------------------------------------------------------------------------------------------

std::shared_ptr<FeedParser> FeedParser::initWithData(foundation::Data data) {
    return std::make_shared<FeedParser>(std::move(data));
}

FeedParser::FeedParser(foundation::Data data) : itemsData_(std::move(data)) {}

// A stream no feed was made of leaves nothing behind.
FeedParser::~FeedParser() {
    if (stream_) stream_->undo();
}

std::shared_ptr<formats::XMLDocument> FeedParser::parse(const foundation::Data& data, const std::string& encoding) {
    if (stream_) stream_->undo();
    stream_.reset();
    if (!readsEntriesWhileParsing_) return formats::XMLDocument::initWithData(data, encoding, 1);
    auto stream = std::make_unique<Stream>(*this);
    std::shared_ptr<formats::XMLDocument> document;
    try {
        document = formats::XMLDocument::initWithData(data, encoding, 1, nullptr, stream.get());
    } catch (...) {
        stream->undo();
        throw;
    }
    if (stream->state == Stream::State::Streaming && document) stream->checkOpenLinks(*document);
    if (stream->state == Stream::State::Streaming && document) {
        stream->settle(*document);
        stream_ = std::move(stream);
    } else if (stream->state != Stream::State::Whole && stream->state != Stream::State::Waiting) {
        stream->undo();
        document = formats::XMLDocument::initWithData(data, encoding, 1);
    }
    return document;
}

const std::shared_ptr<DataStore>& FeedParser::objectStore() {
    if (!objectStore_) objectStore_ = DataStore::defaultStore();
    return objectStore_;
}

std::shared_ptr<formats::XMLDocument> FeedParser::build(const std::string& encoding) {
    documentEncoding_ = encoding;
    return parse(itemsData_, encoding);
}

std::shared_ptr<formats::XMLDocument> FeedParser::buildFromText(const std::string& text, const std::string& encoding) {
    documentEncoding_ = encoding;
    return parse(foundation::Data(text.begin(), text.end()), "UTF-8");
}

namespace {

using namespace std::string_view_literals;

bool isEmpty(const std::shared_ptr<formats::XMLDocument>& document) { return !document || document->childCount() == 0; }

struct ConverterCloser {
    void operator()(UConverter* converter) const { ucnv_close(converter); }
};
using Converter = std::unique_ptr<UConverter, ConverterCloser>;

// Only names written as charset names are, so text from a feed never reaches ICU's lookup of
// converter data as anything else (a path, options).
bool isCharsetName(std::string_view name) {
    if (name.empty() || name.size() > 40) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
               c == '.' || c == ':' || c == '+';
    });
}

Converter openConverter(const std::string& name) {
    if (!isCharsetName(name)) return nullptr;
    UErrorCode status = U_ZERO_ERROR;
    Converter converter(ucnv_open(name.c_str(), &status));
    if (U_FAILURE(status)) return nullptr;
    return converter;
}

// The bytes decoded by the converter into UTF-8. Strictly, bytes that are not text in its
// encoding give nullopt; otherwise they read as U+FFFD.
std::optional<std::string> decode(UConverter* converter, std::string_view bytes, bool strict) {
    if (bytes.size() > static_cast<std::size_t>(INT32_MAX / 4)) return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    ucnv_reset(converter);
    if (strict) ucnv_setToUCallBack(converter, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
    if (U_FAILURE(status)) return std::nullopt;
    // A byte gives at most one UTF-16 unit in the encodings met in practice; more is measured
    // and tried again.
    std::u16string units(bytes.size() + 16, u'\0');
    const auto source = static_cast<int32_t>(bytes.size());
    int32_t length = ucnv_toUChars(converter, reinterpret_cast<UChar*>(units.data()), static_cast<int32_t>(units.size()),
                                   bytes.data(), source, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        units.assign(static_cast<std::size_t>(length) + 1, u'\0');
        status = U_ZERO_ERROR;
        ucnv_reset(converter);
        length = ucnv_toUChars(converter, reinterpret_cast<UChar*>(units.data()), static_cast<int32_t>(units.size()),
                               bytes.data(), source, &status);
    }
    if (U_FAILURE(status)) return std::nullopt;
    units.resize(static_cast<std::size_t>(length));
    return foundation::fromUTF16(units);
}

// The canonical ICU name of the converter for `name`.
std::string canonicalName(const char* name) {
    Converter converter = openConverter(name);
    if (!converter) return {};
    UErrorCode status = U_ZERO_ERROR;
    const char* canonical = ucnv_getName(converter.get(), &status);
    return U_SUCCESS(status) && canonical ? canonical : "";
}

// A byte-order mark at the start of the body: the encoding it names and its length.
struct ByteOrderMark {
    const char* encoding;
    std::size_t length;
};

std::optional<ByteOrderMark> byteOrderMark(std::string_view body) {
    auto starts = [body](std::string_view mark) { return body.substr(0, mark.size()) == mark; };
    // The UTF-32 marks first: the little-endian one begins with the UTF-16 one.
    if (starts("\x00\x00\xFE\xFF"sv)) return ByteOrderMark{"UTF-32BE", 4};
    if (starts("\xFF\xFE\x00\x00"sv)) return ByteOrderMark{"UTF-32LE", 4};
    if (starts("\xFE\xFF"sv)) return ByteOrderMark{"UTF-16BE", 2};
    if (starts("\xFF\xFE"sv)) return ByteOrderMark{"UTF-16LE", 2};
    if (starts("\xEF\xBB\xBF"sv)) return ByteOrderMark{"UTF-8", 3};
    return std::nullopt;
}

bool hasNonASCII(std::string_view bytes) {
    return std::any_of(bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

} // namespace

std::shared_ptr<formats::XMLDocument> FeedParser::buildByByteOrderMark(std::string_view body) {
    auto mark = byteOrderMark(body);
    if (!mark) return nullptr;
    if (std::string_view(mark->encoding) == "UTF-8") return build("UTF-8");
    Converter converter = openConverter(mark->encoding);
    if (!converter) return nullptr;
    auto text = decode(converter.get(), body.substr(mark->length), false);
    if (!text) return nullptr;
    return buildFromText(*text, mark->encoding);
}

std::shared_ptr<formats::XMLDocument> FeedParser::buildByDeclaredName(std::string_view body, const std::string& name) {
    Converter converter = openConverter(name);
    if (!converter) return nullptr;
    // The three names the rules below read keep those rules, whatever the spelling.
    static const std::string kRuled[] = {canonicalName("UTF-8"), canonicalName("ISO-8859-1"), canonicalName("windows-1256")};
    UErrorCode status = U_ZERO_ERROR;
    const char* canonical = ucnv_getName(converter.get(), &status);
    if (U_FAILURE(status) || !canonical) return nullptr;
    if (std::find(std::begin(kRuled), std::end(kRuled), canonical) != std::end(kRuled)) return nullptr;
    // The declaration was read as ASCII, so an encoding that does not read markup as ASCII does
    // (UTF-16 or EBCDIC named by mistake) cannot be the document's.
    constexpr std::string_view kMarkup = "<?xml version=\"1.0\" encoding=\"x\"?><rss>&amp;</rss>";
    if (decode(converter.get(), kMarkup, true) != std::string(kMarkup)) return nullptr;
    // Valid UTF-8 beyond ASCII is a feed that names the wrong encoding: the rules read it as UTF-8.
    if (hasNonASCII(body) && foundation::isValidUTF8(body)) return nullptr;
    auto text = decode(converter.get(), body, true);
    if (!text) return nullptr;
    return buildFromText(*text, name);
}

std::shared_ptr<Feed> FeedParser::startProcessingData() {
    ranOutOfTime_.reset();
    foundation::ProcessorBudget budget(readingTimeLimit_);
    try {
        return processData();
    } catch (const foundation::ProcessorBudget::Exhausted& exhausted) {
        if (stream_) stream_->undo();
        stream_.reset();
        ranOutOfTime_ = exhausted.seconds();
        rootElementName_.clear();
        parseError_.reset();
        formerIdentities_ = {};
        readEntriesWhileParsing_ = false;
        QLOG(this, "the feed's reading stopped after %g s of processing", exhausted.seconds());
        return nullptr;
    }
}

std::shared_ptr<Feed> FeedParser::processData() {
    std::string_view body(reinterpret_cast<const char*>(itemsData_.data()), itemsData_.size());

    // A byte-order mark names the encoding before any declaration does.
    std::shared_ptr<formats::XMLDocument> document = buildByByteOrderMark(body);
    if (!isEmpty(document)) return parseDocument(document);

    const std::string name = FeedText::declaredEncoding(body.substr(0, std::min(kHeadLength, body.size())));
    if (name == "UTF-8" || name == "utf-8") {
        document = build("UTF-8");
    } else if (foundation::asciiLowercase(name) == "iso-8859-1") {
        document = build("ISO-8859-1");
    } else {
        // Any other encoding the declaration names and the body is written in.
        document = buildByDeclaredName(body, name);
        if (!isEmpty(document)) return parseDocument(document);
        document = nullptr;
        // Every byte is a character in Windows-1256 and its ASCII bytes are ASCII, so the text
        // names the encoding exactly when the bytes do.
        if (foundation::asciiLowercase(body).find("encoding=\"windows-1256\"") != std::string::npos) {
            document = build("windows-1256");
        } else if (foundation::isValidUTF8(body)) {
            document = build("UTF-8");
        }
        // Bytes that are not UTF-8 make no UTF-8 document (the XML parser would read them as
        // replacement characters), so an undeclared Latin-1 body reaches its fall-back.
        if (isEmpty(document)) document = build("ISO-8859-1");
        if (isEmpty(document)) document = build("UTF-16");
        if (isEmpty(document)) document = build("ASCII");
    }
    return parseDocument(document);
}

bool FeedParser::isFeedRootName(const std::string& localName) {
    return localName == "rss" || localName == "RDF" || localName == "feed";
}

std::shared_ptr<Feed> FeedParser::parseDocument(const std::shared_ptr<formats::XMLDocument>& document) {
    std::unique_ptr<Stream> stream = std::move(stream_);
    readEntriesWhileParsing_ = false;
    std::shared_ptr<formats::XMLElement> root = document ? document->rootElement() : nullptr;
    rootElementName_ = root ? root->localName().value_or(std::string()) : std::string();
    parseError_ = document ? document->parseError() : std::nullopt;
    std::unique_ptr<AbstractParser> parser;
    std::shared_ptr<Feed> feed;
    if (stream && document && stream->document == document->node()) {
        // The entries read while parsing; the ones left open are in the document.
        stream->commit();
        feed = stream->parser->finishStream(document);
        parser = std::move(stream->parser);
        readEntriesWhileParsing_ = true;
    } else {
        if (stream) stream->undo();
        if (root && root->localName() == "feed") parser = std::make_unique<ATOMParser>(document, weak_from_this());
        else parser = std::make_unique<RSSParser>(document, weak_from_this());
        parser->setObjectStore(objectStore());
        if (maxEntries_) parser->setEntryLimit(*maxEntries_);
        parser->setDocumentAddress(documentAddress_);
        feed = parser->parse();
    }
    const long long count = feed ? parser->entryCount() : 0;
    formerIdentities_ = parser->formerIdentities();
    parser.reset();

    auto target = object();
    QLOG(this, "feed parsed %lld items, calling back object %p", count, static_cast<const void*>(target.get()));
    if (target) foundation::performOnMainThread([target, feed] { target->feedParserDoneCallback(feed); }, true);
    return feed;
}

void FeedParser::feedParserIncrementProcessingProgress() {
    if (auto target = object())
        foundation::performOnMainThread([target] { target->feedParserIncrementProcessingProgress(); }, true);
}

} // namespace quillan::content
