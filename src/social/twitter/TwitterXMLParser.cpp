/*
 * Turns a Twitter XML reply into an array of records while the event parser walks it. parse()
 * drives that parser with this object as its delegate: a start event remembers the name and lets
 * the class's rules open a record or a text value, character events gather the text, and the next
 * start or end event stores it. All of that works on the current record, which the rules of each
 * subclass move between top-level and nested ones. Repeated names stay in the records until
 * settleRecords(), which must run before the delegate is handed the array.
 */
#include "src/social/twitter/TwitterXMLParser.h"

#include <cstring>
#include <utility>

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

std::optional<foundation::Error> twitterReplyRefusal(std::size_t bytes) {
    // The limit itself is still accepted: 2097152 bytes are read, 2097153 are refused.
    if (bytes <= kTwitterMaximumReplyLength) return std::nullopt;
    Dictionary info;
    info.set(foundation::kLocalizedDescriptionKey, "The reply is refused: it is " + std::to_string(bytes) +
                                                       " bytes long, more than the " +
                                                       std::to_string(kTwitterMaximumReplyLength) + " its reader takes");
    return foundation::Error(foundation::kXMLParserErrorDomain, foundation::kXMLParserInternalError, std::move(info));
}

// Needs an object already owned by a shared_ptr, which run() provides, because shared_from_this()
// throws without one. A refused reply leaves parsedObjects() empty, and an expired delegate is
// simply not told.
void TwitterXMLParser::parse(const Data& xml) {
    if (auto refusal = twitterReplyRefusal(xml.size())) {
        if (auto d = delegate_.lock()) d->parsingFailedForRequest(identifier_, responseType_, *refusal);
        return;
    }
    XMLParser parser(xml.data(), xml.size());
    parser.setDelegate(shared_from_this());
    parser.setShouldProcessNamespaces(false);
    parser.setShouldReportNamespacePrefixes(false);
    parser.setMaximumNames(kTwitterMaximumNames);
    parser.parse();
    // After a failure the text of the element left open goes nowhere; the element keeps its place.
    pendingValue_ = nullptr;
    pendingText_.clear();
    flushText();
    settleRecords();
    currentNode_ = nullptr;
}

namespace {

// Goes depth first: if a status holds "user" twice, both user records are settled before the
// status keeps just the later one.
void settleTree(Dictionary& record) {
    for (auto& [name, value] : record)
        if (value.isDictionary()) settleTree(*value.dictionary());
    record.settle();
}

// The names whose text becomes a boolean: all three are nine letters long.
[[gnu::always_inline]] inline bool isBooleanName(std::string_view name) {
    // The length test spares most names the three comparisons, so a name of another length added
    // here would never match until that test changes too.
    return name.size() == 9 && (name == "protected" || name == "truncated" || name == "following");
}

// Copies a name of at most 24 bytes with a few fixed-size moves (which overlap rather than
// stepping byte by byte) instead of a call.
[[gnu::always_inline]] inline void copyShortName(char* to, const char* from, std::size_t size) {
    // The second move ends at the last byte and may overlap the first: 9 bytes go as 0-7 and 1-8,
    // 20 bytes as 0-15 and 12-19. At 24 the two just meet; at 25 byte 16 would be missed.
    if (size >= 8) {
        if (size > 16) {
            std::memcpy(to, from, 16);
            std::memcpy(to + size - 8, from + size - 8, 8);
        } else {
            std::memcpy(to, from, 8);
            std::memcpy(to + size - 8, from + size - 8, 8);
        }
    } else if (size >= 4) {
        std::memcpy(to, from, 4);
        std::memcpy(to + size - 4, from + size - 4, 4);
    } else if (size > 0) {
        // First, middle and last cover one to three bytes: size 3 writes 0, 1, 2, and size 1
        // writes byte 0 three times.
        to[0] = from[0];
        to[size / 2] = from[size / 2];
        to[size - 1] = from[size - 1];
    }
}

} // namespace

void TwitterXMLParser::settleRecords() {
    // A successful parse gets here twice, from parserDidEndDocument() and again from parse(); the
    // second call must do nothing.
    if (settled_) return;
    settled_ = true;
    // Nested records before the ones holding them: settling a record drops the values its
    // repeated names replaced.
    for (Value& record : parsedObjects_)
        if (Dictionary* d = record.dictionary()) settleTree(*d);
}

// Searches from the end because an unsettled record may hold a name several times. A value still
// waiting in pendingText_ is not found, so callers flush first. The pointer leads into the record:
// use it before anything more is appended there.
Value* TwitterXMLParser::currentValue(std::string_view name) const {
    if (!currentNode_) return nullptr;
    Dictionary::Entry* const first = currentNode_->begin();
    for (auto* entry = first + currentNode_->size(); entry != first;)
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

// Without a name the old bytes stay in the buffer; hasLastOpened_ alone says whether they count.
void TwitterXMLParser::setLastOpenedElement(std::optional<std::string_view> name) {
    flushText(); // the entry waiting is stored under the name it was opened with
    hasLastOpened_ = name.has_value();
    if (name) rememberOpened(*name);
}

[[gnu::always_inline]] inline void TwitterXMLParser::rememberOpened(std::string_view name) {
    // The size is set for both buffers since lastOpenedName() chooses between them by it: 24 bytes
    // are read from the short one, 25 from the string.
    lastOpenedSize_ = name.size();
    if (name.size() > sizeof lastOpenedShort_) lastOpened_.assign(name);
    else copyShortName(lastOpenedShort_, name.data(), name.size());
}

void TwitterXMLParser::didStartElement(XMLParser&, std::string_view name, std::string_view, std::string_view,
                                       const Dictionary&) {
    // Must come before rememberOpened(): a waiting entry takes its key from lastOpenedName(). When
    // an element with a child opens that child, its own value would otherwise be stored under the
    // child's name.
    flushText();
    hasLastOpened_ = true;
    rememberOpened(name);
    startElement(name);
}

void TwitterXMLParser::didEndElement(XMLParser&, std::string_view name, std::string_view, std::string_view) {
    // The value waiting belongs to the element closing now (nothing came in between), in the
    // current record: one of the boolean names gets its boolean as it is stored, rather than
    // stored as text, looked up again and replaced.
    if (pendingEntry_ && pendingNode_ == currentNode_ && isBooleanName(name) && name == lastOpenedName()) {
        pendingEntry_ = false;
        pendingNode_->append(name, std::string_view(pendingText_) == "true");
        pendingText_.clear();
        closedAsBoolean_ = true;
    } else {
        // endElementRules() and the subclass rules look the value up in the record, so it has to
        // be there before endElement() runs.
        flushText();
    }
    endElement(name);
}

void TwitterXMLParser::foundCharacters(XMLParser&, std::string_view text) {
    if (pendingEntry_) { // the usual text: an element's value, which is waiting for it
        pendingText_.append(text);
        return;
    }
    // Only text inside an open element reaches a record; text after an element's end (the
    // indentation between siblings) has no element to go to.
    if (!hasLastOpened_ || !currentNode_) return;
    if (!pendingValue_) {
        // Indentation right after a record's opening tag ends here: after "status" opens, the new
        // record has no value of that name, so the text is dropped.
        Value* value = currentValue(lastOpenedName());
        if (!value || !value->isString()) return;
        pendingValue_ = value;
        pendingText_.clear();
    }
    pendingText_.append(text);
}

// An entry and a value never wait together, which is why they can share pendingText_:
// foundCharacters() picks a value only when no entry waits, and storeEmptyText() flushes before it
// sets an entry.
void TwitterXMLParser::storePending() {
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

void TwitterXMLParser::endElement(std::string_view name) { endElementRules(name); }

[[gnu::always_inline]] inline void TwitterXMLParser::endElementRules(std::string_view name) {
    hasLastOpened_ = false;
    // Reads and clears the flag in one step. Every endElement() override has to reach this line,
    // or the flag would make the next element's end skip its conversion.
    if (std::exchange(closedAsBoolean_, false)) return; // stored as its boolean already
    if (!currentNode_) return;
    if (isBooleanName(name)) {
        // Reached when the text was stored before the end tag, as when a child element opened
        // inside "following". The text "true" becomes true, any other text false.
        if (Value* value = currentValue(name)) *value = Value(value->isString() && *value->string() == "true");
    }
}

void TwitterXMLParser::startTopLevelRecord() {
    flushText();
    // Measured before the push, while the last record is still the previous one. Its count
    // includes the source key added at its close.
    const std::size_t room = parsedObjects_.empty() ? 0 : parsedObjects_.back().count();
    parsedObjects_.push_back(Value::dictionaryWithRoom(room));
    currentNode_ = parsedObjects_.back().dictionary();
}

void TwitterXMLParser::startNestedRecord(std::string_view name) {
    flushText();
    if (!currentNode_) {
        // Values of a nested element met outside any record collect here and never reach
        // parsedObjects_; the next such element replaces them.
        detached_ = Value::dictionaryWithRoom(0);
        currentNode_ = detached_.dictionary();
        return;
    }
    // The current record now lies inside its parent, and nothing is appended to the parent until
    // returnToLastRecord() leaves the child.
    currentNode_ = currentNode_->append(name, Value::dictionaryWithRoom(nestedRoom_)).dictionary();
}

// Goes to the top-level record, not to whichever record held the closing one, so the rules support
// one level of nesting.
void TwitterXMLParser::returnToLastRecord() {
    if (currentNode_) nestedRoom_ = currentNode_->size();
    currentNode_ = parsedObjects_.empty() ? nullptr : parsedObjects_.back().dictionary();
}

[[gnu::always_inline]] inline void TwitterXMLParser::storeEmptyText() {
    flushText();
    if (!currentNode_ || !hasLastOpened_) return;
    pendingEntry_ = true;
    // Remembers the record the element was opened in, so its value is stored there even if the
    // current record changes first.
    pendingNode_ = currentNode_;
    pendingText_.clear();
}

void TwitterXMLParser::addSource() {
    flushText();
    // The lookup keeps a second call on the same record from adding the key again.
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
    // Runs while the closing element's record is still current, since it looks the name up there;
    // the steps below change the current record.
    endElementRules(name);
    if (name == "user") {
        returnToLastRecord();
    } else if (name == "status") {
        addSource();
        // With no current record, elements and text between two statuses are ignored.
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
    // The parent's rules treat "status" as top-level: they add the source key to the nested status
    // and leave no current record. The step below then makes the user current again, so the values
    // after its status still reach it. For "user" they merely select the last record, the one
    // being closed.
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
        // Back to the message, so a recipient following a sender is stored beside it and not
        // inside it.
        returnToLastRecord();
    } else if (name == "direct_message") {
        addSource();
        setCurrentNode(nullptr);
    }
}

// ---- Miscellaneous values -------------------------------------------------------------------

void TwitterMiscParser::startElement(std::string_view) {
    // The first element, the root included, opens the record and is also stored in it as a text
    // value. Later elements join the same record at whatever depth they stand.
    if (!currentNode()) startTopLevelRecord();
    storeEmptyText();
}

void TwitterMiscParser::endElement(std::string_view name) {
    TwitterStatusesParser::endElement(name);
    if (name == "remaining_hits" && currentNode()) {
        // didEndElement() has stored the text by now, so "150" is found as a string and replaced
        // by the integer 150.
        if (Value* value = currentValue(name)) *value = Value(foundation::parseInteger(value->stringValue()));
    }
}

} // namespace quillan::social
