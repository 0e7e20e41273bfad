#pragma once
// Readers of the Twitter REST API's XML replies, built on the platform's event-driven parser.
// Each turns one reply into an array of records (dictionaries keyed by element name) and tells
// its delegate, the engine, before its creation returns. Which reader reads a reply is chosen by
// the reply's kind (TwitterEngine.h).
//
// A record's values are the element texts, apart from nested records, the booleans of
// "protected", "truncated" and "following" (true exactly when the text is "true"), and in
// miscellaneous replies "remaining_hits", an integer. Status, user and message records carry
// "source_api_request_type", the request kind, as an integer.

#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"
#include "platform/foundation/XMLParser.h"

#include <memory>
#include <optional>
#include <string>

namespace quillan::social {

inline constexpr const char* kTwitterSourceRequestTypeKey = "source_api_request_type";

// The most bytes of one XML reply that a reader takes (and the engine receives): a page of 200
// statuses, the largest the service sends, is some 600 to 800 KB. A longer reply is refused whole.
inline constexpr std::size_t kTwitterMaximumReplyLength = 2 * 1024 * 1024;
// The most different element and attribute names one reply may use (statuses, users and messages
// use some 60 between them); past it the reply is refused where it passes them (see
// foundation::XMLParser::setMaximumNames).
inline constexpr std::size_t kTwitterMaximumNames = 1024;
// The failure a reply of `bytes` gets before it is read, or none when the readers take it.
std::optional<foundation::Error> twitterReplyRefusal(std::size_t bytes);

class TwitterParserDelegate {
public:
    virtual ~TwitterParserDelegate() = default;
    virtual void parsingSucceededForRequest(const std::string& identifier, int responseType,
                                            const foundation::Array& parsedObjects) = 0;
    virtual void parsingFailedForRequest(const std::string& identifier, int responseType,
                                         const foundation::Error& error) = 0;
};

class TwitterXMLParser : public foundation::XMLParserDelegate,
                         public std::enable_shared_from_this<TwitterXMLParser> {
public:
    // Reads the reply with this class's rules and tells the delegate; the answer is the parser,
    // its records still readable. The reply's bytes are read where they are, during the call.
    static std::shared_ptr<TwitterXMLParser> parserWithXML(const foundation::Data& xml,
                                                           std::weak_ptr<TwitterParserDelegate> delegate,
                                                           std::string identifier, int requestType, int responseType);

    TwitterXMLParser(std::weak_ptr<TwitterParserDelegate> delegate, std::string identifier, int requestType,
                     int responseType);
    ~TwitterXMLParser() override;

    const foundation::Array& parsedObjects() const { return parsedObjects_; }
    const std::string& identifier() const { return identifier_; }
    int requestType() const { return requestType_; }
    int responseType() const { return responseType_; }
    std::optional<std::string> lastOpenedElement() const {
        return hasLastOpened_ ? std::optional<std::string>(lastOpenedName()) : std::nullopt;
    }
    void setLastOpenedElement(std::optional<std::string_view> name);

    // Parser events.
    void parserDidEndDocument(foundation::XMLParser&) override;
    void parseErrorOccurred(foundation::XMLParser&, const foundation::Error& error) override;
    void didStartElement(foundation::XMLParser&, std::string_view name, std::string_view, std::string_view,
                         const foundation::Dictionary&) override;
    void didEndElement(foundation::XMLParser&, std::string_view name, std::string_view, std::string_view) override;
    void foundCharacters(foundation::XMLParser&, std::string_view text) override;

protected:
    template <class Parser>
    static std::shared_ptr<Parser> run(const foundation::Data& xml, std::weak_ptr<TwitterParserDelegate> delegate,
                                       std::string identifier, int requestType, int responseType) {
        auto parser = std::make_shared<Parser>(std::move(delegate), std::move(identifier), requestType, responseType);
        parser->parse(xml);
        return parser;
    }
    void parse(const foundation::Data& xml);

    // The rules of each class; a subclass's end rules run after its parent's.
    virtual void startElement(std::string_view name);
    virtual void endElement(std::string_view name);
    // What endElement() of this class does, for a subclass to run inline before its own rules.
    void endElementRules(std::string_view name);

    // Record helpers.
    foundation::Dictionary* currentNode() const { return currentNode_; }
    void setCurrentNode(foundation::Dictionary* node) { currentNode_ = node; }
    // A new record at the end of the array, made current.
    void startTopLevelRecord();
    // A new record stored in the current one under `name`, made current (with no current
    // record, a record that belongs nowhere).
    void startNestedRecord(std::string_view name);
    // The last record of the array becomes current (none when the array is empty).
    void returnToLastRecord();
    // The element being opened gets a text value in the current record, empty until its text
    // comes.
    void storeEmptyText();
    void addSource();
    // The current record's value under `name` (the one stored last), or nullptr.
    foundation::Value* currentValue(std::string_view name) const;

private:
    // Stores the text waiting, if any.
    void flushText() {
        if (pendingEntry_ || pendingValue_) storePending();
    }
    void storePending();
    void rememberOpened(std::string_view name);
    // Records are built entry by entry in document order and given the meaning successive sets
    // would have (a repeated name keeps its first place and its last value) once the document is
    // over, before anyone sees them: no lookup or index per element while parsing.
    void settleRecords();

    std::weak_ptr<TwitterParserDelegate> delegate_;
    std::string identifier_;
    int requestType_;
    int responseType_;
    foundation::Array parsedObjects_;
    foundation::Dictionary* currentNode_ = nullptr; // inside parsedObjects_ or detached_
    foundation::Value detached_;
    bool settled_ = false;
    std::string_view lastOpenedName() const {
        return lastOpenedSize_ <= sizeof lastOpenedShort_ ? std::string_view(lastOpenedShort_, lastOpenedSize_)
                                                          : std::string_view(lastOpened_);
    }
    // The name is copied at every element start: a name as short as most are is copied into a
    // fixed buffer (a plain copy of its bytes), a longer one into a string reused from element
    // to element.
    char lastOpenedShort_[24] = {};
    std::size_t lastOpenedSize_ = 0;
    std::string lastOpened_;
    bool hasLastOpened_ = false;
    // Text collected for the current record's value under lastOpenedElement, written at the next
    // element event (once, at its size: the buffer is kept from one value to the next).
    foundation::Value* pendingValue_ = nullptr;
    std::string pendingText_;
    // The value of the element just opened is stored with its text at the next element event (or
    // the end of the parse): nothing else is stored in between, so it keeps the place it would
    // have had, and is made once, at its size, rather than made empty and then given its text.
    bool pendingEntry_ = false;
    foundation::Dictionary* pendingNode_ = nullptr;
    // The element just closed was stored with its boolean value (see didEndElement).
    bool closedAsBoolean_ = false;
    // Records of a reply are alike: each is made with room for as many values as the last one of
    // its kind held (the last top-level one is the array's last), rather than grown value by value.
    std::size_t nestedRoom_ = 0;
};

class TwitterStatusesParser : public TwitterXMLParser {
public:
    using TwitterXMLParser::TwitterXMLParser;
    static std::shared_ptr<TwitterStatusesParser> parserWithXML(const foundation::Data& xml,
                                                                std::weak_ptr<TwitterParserDelegate> delegate,
                                                                std::string identifier, int requestType,
                                                                int responseType) {
        return run<TwitterStatusesParser>(xml, std::move(delegate), std::move(identifier), requestType,
                                          responseType);
    }

protected:
    void startElement(std::string_view name) override;
    void endElement(std::string_view name) override;
};

class TwitterUsersParser : public TwitterStatusesParser {
public:
    using TwitterStatusesParser::TwitterStatusesParser;
    static std::shared_ptr<TwitterUsersParser> parserWithXML(const foundation::Data& xml,
                                                             std::weak_ptr<TwitterParserDelegate> delegate,
                                                             std::string identifier, int requestType, int responseType) {
        return run<TwitterUsersParser>(xml, std::move(delegate), std::move(identifier), requestType,
                                       responseType);
    }

protected:
    void startElement(std::string_view name) override;
    void endElement(std::string_view name) override;
};

class TwitterMessagesParser : public TwitterStatusesParser {
public:
    using TwitterStatusesParser::TwitterStatusesParser;
    static std::shared_ptr<TwitterMessagesParser> parserWithXML(const foundation::Data& xml,
                                                                std::weak_ptr<TwitterParserDelegate> delegate,
                                                                std::string identifier, int requestType,
                                                                int responseType) {
        return run<TwitterMessagesParser>(xml, std::move(delegate), std::move(identifier), requestType,
                                          responseType);
    }

protected:
    void startElement(std::string_view name) override;
    void endElement(std::string_view name) override;
};

class TwitterMiscParser : public TwitterStatusesParser {
public:
    using TwitterStatusesParser::TwitterStatusesParser;
    static std::shared_ptr<TwitterMiscParser> parserWithXML(const foundation::Data& xml,
                                                            std::weak_ptr<TwitterParserDelegate> delegate,
                                                            std::string identifier, int requestType, int responseType) {
        return run<TwitterMiscParser>(xml, std::move(delegate), std::move(identifier), requestType,
                                      responseType);
    }

protected:
    void startElement(std::string_view name) override;
    void endElement(std::string_view name) override;
};

} // namespace quillan::social
