#include "src/social/twitter/TwitterXMLParser.h"

#include <cstring>

namespace quillan::social {

using foundation::Data;
using foundation::Dictionary;
using foundation::Value;
using foundation::XMLParser;

TwitterXMLParser::TwitterXMLParser(std::weak_ptr<TwitterParserDelegate> delegate, std::string identifier,
                                   int requestType, int responseType)
    : delegate_(std::move(delegate)), identifier_(std::move(identifier)), requestType_(requestType),
      responseType_(responseType) {}

TwitterXMLParser::~TwitterXMLParser() = default;

std::shared_ptr<TwitterXMLParser> TwitterXMLParser::parserWithXML(const Data& xml,
                                                                  std::weak_ptr<TwitterParserDelegate> delegate,
                                                                  std::string identifier, int requestType,
                                                                  int responseType) {
    return run<TwitterXMLParser>(xml, std::move(delegate), std::move(identifier), requestType, responseType);
}

void TwitterXMLParser::parse(const Data& xml) {
    XMLParser parser(xml.data(), xml.size());
    parser.setDelegate(shared_from_this());
    parser.setShouldProcessNamespaces(false);
    parser.setShouldReportNamespacePrefixes(false);
    parser.parse();
    // After a failure the text of the element left open goes nowhere; the element keeps its place.
    pendingValue_ = nullptr;
    pendingText_.clear();
    flushText();
    settleRecords();
    currentNode_ = nullptr;
}

namespace {

void settleTree(Dictionary& record) {
    for (auto& [name, value] : record)
        if (Dictionary* nested = value.dictionary()) settleTree(*nested);
    record.settle();
}

} // namespace

void TwitterXMLParser::settleRecords() {
    if (settled_) return;
    settled_ = true;
    // Nested records before the ones holding them: settling a record drops the values its
    // repeated names replaced.
    for (Value& record : parsedObjects_)
        if (Dictionary* d = record.dictionary()) settleTree(*d);
}

Value* TwitterXMLParser::currentValue(std::string_view name) const {
    if (!currentNode_) return nullptr;
    for (auto* entry = currentNode_->end(); entry != currentNode_->begin();)
        if ((--entry)->first == name) return &entry->second;
    return nullptr;
}

void TwitterXMLParser::parserDidEndDocument(XMLParser&) {
    flushText();
    settleRecords();
    if (auto d = delegate_.lock()) d->parsingSucceededForRequest(identifier_, responseType_, parsedObjects_);
}

void TwitterXMLParser::parseErrorOccurred(XMLParser&, const foundation::Error& error) {
    if (auto d = delegate_.lock()) d->parsingFailedForRequest(identifier_, responseType_, error);
}

void TwitterXMLParser::setLastOpenedElement(std::optional<std::string_view> name) {
    flushText(); // the entry waiting is stored under the name it was opened with
    hasLastOpened_ = name.has_value();
    if (!name) return;
    lastOpenedSize_ = name->size();
    if (name->size() > sizeof lastOpenedShort_) lastOpened_.assign(*name);
    else if (!name->empty()) std::memcpy(lastOpenedShort_, name->data(), name->size());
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
    if (!pendingValue_ && !pendingEntry_) {
        Value* value = currentValue(lastOpenedName());
        if (!value || !value->isString()) return;
        pendingValue_ = value;
        pendingText_.clear();
    }
    pendingText_.append(text);
}

void TwitterXMLParser::flushText() {
    if (pendingEntry_) {
        pendingEntry_ = false;
        pendingNode_->append(lastOpenedName(), std::string_view(pendingText_));
        pendingText_.clear();
        return;
    }
    if (!pendingValue_) return;
    // Copied rather than moved out: the value gets a block of its size, and the buffer keeps its
    // room for the next one.
    if (std::string* held = pendingValue_->string()) held->append(pendingText_);
    else *pendingValue_ = Value(pendingText_);
    pendingText_.clear();
    pendingValue_ = nullptr;
}

void TwitterXMLParser::startElement(std::string_view) { storeEmptyText(); }

void TwitterXMLParser::endElement(std::string_view name) {
    hasLastOpened_ = false;
    if (!currentNode_) return;
    if (name == "protected" || name == "truncated" || name == "following") {
        if (Value* value = currentValue(name)) *value = Value(value->isString() && *value->string() == "true");
    }
}

void TwitterXMLParser::startTopLevelRecord() {
    flushText();
    const std::size_t room = parsedObjects_.empty() ? 0 : parsedObjects_.back().count();
    parsedObjects_.push_back(Value::dictionaryWithRoom(room));
    currentNode_ = parsedObjects_.back().dictionary();
}

void TwitterXMLParser::startNestedRecord(std::string_view name) {
    flushText();
    if (!currentNode_) {
        detached_ = Value::dictionaryWithRoom(0);
        currentNode_ = detached_.dictionary();
        return;
    }
    currentNode_ = currentNode_->append(name, Value::dictionaryWithRoom(nestedRoom_)).dictionary();
}

void TwitterXMLParser::returnToLastRecord() {
    if (currentNode_) nestedRoom_ = currentNode_->size();
    currentNode_ = parsedObjects_.empty() ? nullptr : parsedObjects_.back().dictionary();
}

void TwitterXMLParser::storeEmptyText() {
    flushText();
    if (!currentNode_ || !hasLastOpened_) return;
    pendingEntry_ = true;
    pendingNode_ = currentNode_;
    pendingText_.clear();
}

void TwitterXMLParser::addSource() {
    flushText();
    if (currentNode_ && !currentValue(kTwitterSourceRequestTypeKey))
        currentNode_->append(kTwitterSourceRequestTypeKey, static_cast<long long>(requestType_));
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

void TwitterMiscParser::startElement(std::string_view) {
    if (!currentNode()) startTopLevelRecord();
    storeEmptyText();
}

void TwitterMiscParser::endElement(std::string_view name) {
    TwitterStatusesParser::endElement(name);
    if (name == "remaining_hits" && currentNode()) {
        if (Value* value = currentValue(name)) *value = Value(foundation::parseInteger(value->stringValue()));
    }
}

} // namespace quillan::social
