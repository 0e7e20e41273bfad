#include "src/content/FeedParser.h"

#include "platform/foundation/Log.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Text.h"
#include "src/content/AbstractParser.h"
#include "src/content/FeedText.h"

#include <algorithm>

namespace quillan::content {

std::shared_ptr<FeedParser> FeedParser::initWithData(foundation::Data data) {
    return std::make_shared<FeedParser>(std::move(data));
}

FeedParser::FeedParser(foundation::Data data) : itemsData_(std::move(data)) {}

const std::shared_ptr<DataStore>& FeedParser::objectStore() {
    if (!objectStore_) objectStore_ = DataStore::defaultStore();
    return objectStore_;
}

std::shared_ptr<formats::XMLDocument> FeedParser::build(const std::string& encoding) {
    documentEncoding_ = encoding;
    return formats::XMLDocument::initWithData(itemsData_, encoding, 1);
}

std::shared_ptr<Feed> FeedParser::startProcessingData() {
    std::string_view body(reinterpret_cast<const char*>(itemsData_.data()), itemsData_.size());
    const std::string name = FeedText::declaredEncoding(body.substr(0, std::min(kHeadLength, body.size())));

    std::shared_ptr<formats::XMLDocument> document;
    if (name == "UTF-8" || name == "utf-8") {
        document = build("UTF-8");
    } else if (foundation::lowercaseString(name) == "iso-8859-1") {
        document = build("ISO-8859-1");
    } else {
        // Every byte is a character in Windows-1256 and its ASCII bytes are ASCII, so the text
        // names the encoding exactly when the bytes do.
        if (FeedText::containsIgnoringASCIICase(body, "encoding=\"windows-1256\"")) {
            document = build("windows-1256");
        } else if (foundation::isValidUTF8(body)) {
            document = build("UTF-8");
        }
        // Bytes that are not UTF-8 make no UTF-8 document (the XML parser would read them as
        // replacement characters), so an undeclared Latin-1 body reaches its fall-back.
        auto empty = [](const std::shared_ptr<formats::XMLDocument>& d) { return !d || d->childCount() == 0; };
        if (empty(document)) document = build("ISO-8859-1");
        if (empty(document)) document = build("UTF-16");
        if (empty(document)) document = build("ASCII");
    }
    return parseDocument(document);
}

std::shared_ptr<Feed> FeedParser::parseDocument(const std::shared_ptr<formats::XMLDocument>& document) {
    std::shared_ptr<formats::XMLElement> root = document ? document->rootElement() : nullptr;
    rootElementName_ = root ? root->localName().value_or(std::string()) : std::string();
    std::unique_ptr<AbstractParser> parser;
    if (root && root->localName() == "feed") parser = std::make_unique<ATOMParser>(document, weak_from_this());
    else parser = std::make_unique<RSSParser>(document, weak_from_this());
    parser->setObjectStore(objectStore());
    if (maxEntries_) parser->setEntryLimit(*maxEntries_);
    std::shared_ptr<Feed> feed = parser->parse();
    const long long count = feed ? parser->entryCount() : 0;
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
