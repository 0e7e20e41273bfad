#include "src/social/twitter/TwitterXMLParser.h"

namespace quillan::social {

using foundation::Data;
using foundation::Dictionary;
using foundation::Value;
using foundation::XMLParser;

TwitterXMLParser::TwitterXMLParser(Data xml, std::weak_ptr<TwitterParserDelegate> delegate, std::string identifier,
                                   int requestType, int responseType)
    : xml_(std::move(xml)), delegate_(std::move(delegate)), identifier_(std::move(identifier)),
      requestType_(requestType), responseType_(responseType) {}

TwitterXMLParser::~TwitterXMLParser() = default;

std::shared_ptr<TwitterXMLParser> TwitterXMLParser::parserWithXML(Data xml, std::weak_ptr<TwitterParserDelegate> delegate,
                                                                  std::string identifier, int requestType,
                                                                  int responseType) {
    return run<TwitterXMLParser>(std::move(xml), std::move(delegate), std::move(identifier), requestType, responseType);
}

void TwitterXMLParser::parse() {
    XMLParser parser(xml_.data(), xml_.size());
    parser.setDelegate(shared_from_this());
    parser.setShouldProcessNamespaces(false);
    parser.setShouldReportNamespacePrefixes(false);
    parser.parse();
    currentNode_ = nullptr;
    pendingValue_ = nullptr;
}

void TwitterXMLParser::parserDidEndDocument(XMLParser&) {
    flushText();
    if (auto d = delegate_.lock()) d->parsingSucceededForRequest(identifier_, responseType_, parsedObjects_);
}

void TwitterXMLParser::parseErrorOccurred(XMLParser&, const foundation::Error& error) {
    if (auto d = delegate_.lock()) d->parsingFailedForRequest(identifier_, responseType_, error);
}

void TwitterXMLParser::setLastOpenedElement(std::optional<std::string_view> name) {
    hasLastOpened_ = name.has_value();
    if (name) lastOpened_.assign(*name);
}

void TwitterXMLParser::didStartElement(XMLParser&, std::string_view name, std::string_view, std::string_view,
                                       const Dictionary&) {
    flushText();
    setLastOpenedElement(name);
    startElement(name);
}

void TwitterXMLParser::didEndElement(XMLParser&, std::string_view name, std::string_view, std::string_view) {
    flushText();
    endElement(name);
}

void TwitterXMLParser::foundCharacters(XMLParser&, std::string_view text) {
    // Only text inside an open element reaches a record; text after an element's end (the
    // indentation between siblings) has no element to go to.
    if (!hasLastOpened_ || !currentNode_) return;
    if (!pendingValue_) {
        Value* value = currentNode_->find(lastOpened_);
        if (!value || !value->isString()) return;
        pendingValue_ = value;
        pendingText_.clear();
    }
    pendingText_.append(text);
}

void TwitterXMLParser::flushText() {
    if (!pendingValue_) return;
    const std::string* held = pendingValue_->string();
    *pendingValue_ = Value(held && !held->empty() ? *held + pendingText_ : std::move(pendingText_));
    pendingText_.clear();
    pendingValue_ = nullptr;
}

void TwitterXMLParser::startElement(std::string_view name) { storeEmptyText(name); }

void TwitterXMLParser::endElement(std::string_view name) {
    hasLastOpened_ = false;
    if (!currentNode_) return;
    if (name == "protected" || name == "truncated" || name == "following") {
        if (Value* value = currentNode_->find(name)) *value = Value(value->isString() && *value->string() == "true");
    }
}

void TwitterXMLParser::startTopLevelRecord() {
    parsedObjects_.emplace_back(Dictionary());
    currentNode_ = parsedObjects_.back().dictionary();
}

void TwitterXMLParser::startNestedRecord(std::string_view name) {
    if (!currentNode_) {
        detached_ = Dictionary();
        currentNode_ = &detached_;
        return;
    }
    currentNode_->set(name, Dictionary());
    currentNode_ = currentNode_->find(name)->dictionary();
}

void TwitterXMLParser::returnToLastRecord() {
    currentNode_ = parsedObjects_.empty() ? nullptr : parsedObjects_.back().dictionary();
}

void TwitterXMLParser::storeEmptyText(std::string_view name) {
    if (currentNode_) currentNode_->set(name, std::string());
}

void TwitterXMLParser::addSource() {
    if (currentNode_ && !currentNode_->contains(kTwitterSourceRequestTypeKey))
        currentNode_->set(kTwitterSourceRequestTypeKey, static_cast<long long>(requestType_));
}

// ---- Statuses -------------------------------------------------------------------------------

void TwitterStatusesParser::startElement(std::string_view name) {
    if (name == "status") {
        startTopLevelRecord();
    } else if (name == "user") {
        startNestedRecord("user");
    } else {
        TwitterXMLParser::startElement(name);
    }
}

void TwitterStatusesParser::endElement(std::string_view name) {
    TwitterXMLParser::endElement(name);
    if (name == "user") {
        returnToLastRecord();
    } else if (name == "status") {
        addSource();
        setCurrentNode(nullptr);
    }
}

// ---- Users ----------------------------------------------------------------------------------

void TwitterUsersParser::startElement(std::string_view name) {
    if (name == "user") {
        startTopLevelRecord();
    } else if (name == "status") {
        startNestedRecord("status");
    } else {
        TwitterXMLParser::startElement(name);
    }
}

void TwitterUsersParser::endElement(std::string_view name) {
    TwitterStatusesParser::endElement(name);
    if (name == "status") {
        returnToLastRecord();
    } else if (name == "user") {
        addSource();
        setCurrentNode(nullptr);
    }
}

// ---- Direct messages ------------------------------------------------------------------------

void TwitterMessagesParser::startElement(std::string_view name) {
    if (name == "direct_message") {
        startTopLevelRecord();
    } else if (name == "sender" || name == "recipient") {
        startNestedRecord(name);
    } else {
        TwitterXMLParser::startElement(name);
    }
}

void TwitterMessagesParser::endElement(std::string_view name) {
    TwitterStatusesParser::endElement(name);
    if (name == "sender" || name == "recipient") {
        returnToLastRecord();
    } else if (name == "direct_message") {
        addSource();
        setCurrentNode(nullptr);
    }
}

// ---- Miscellaneous values -------------------------------------------------------------------

void TwitterMiscParser::startElement(std::string_view name) {
    if (!currentNode()) startTopLevelRecord();
    storeEmptyText(name);
}

void TwitterMiscParser::endElement(std::string_view name) {
    TwitterStatusesParser::endElement(name);
    if (name == "remaining_hits" && currentNode()) {
        if (Value* value = currentNode()->find(name)) *value = Value(foundation::parseInteger(value->stringValue()));
    }
}

} // namespace quillan::social
