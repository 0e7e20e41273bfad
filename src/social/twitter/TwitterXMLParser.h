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
    // its records still readable.
    static std::shared_ptr<TwitterXMLParser> parserWithXML(foundation::Data xml,
                                                           std::weak_ptr<TwitterParserDelegate> delegate,
                                                           std::string identifier, int requestType, int responseType);

    TwitterXMLParser(foundation::Data xml, std::weak_ptr<TwitterParserDelegate> delegate, std::string identifier,
                     int requestType, int responseType);
    ~TwitterXMLParser() override;

    const foundation::Array& parsedObjects() const { return parsedObjects_; }
    const std::string& identifier() const { return identifier_; }
    int requestType() const { return requestType_; }
    int responseType() const { return responseType_; }
    std::optional<std::string> lastOpenedElement() const {
        return hasLastOpened_ ? std::optional<std::string>(lastOpened_) : std::nullopt;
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
    static std::shared_ptr<Parser> run(foundation::Data xml, std::weak_ptr<TwitterParserDelegate> delegate,
                                       std::string identifier, int requestType, int responseType) {
        auto parser = std::make_shared<Parser>(std::move(xml), std::move(delegate), std::move(identifier),
                                               requestType, responseType);
        parser->parse();
        return parser;
    }
    void parse();

    // The rules of each class; a subclass's end rules run after its parent's.
    virtual void startElement(std::string_view name);
    virtual void endElement(std::string_view name);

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
    void storeEmptyText(std::string_view name);
    void addSource();

private:
    void flushText();

    foundation::Data xml_;
    std::weak_ptr<TwitterParserDelegate> delegate_;
    std::string identifier_;
    int requestType_;
    int responseType_;
    foundation::Array parsedObjects_;
    foundation::Dictionary* currentNode_ = nullptr; // inside parsedObjects_ or detached_
    foundation::Dictionary detached_;
    // The name is kept in one buffer reused from element to element.
    std::string lastOpened_;
    bool hasLastOpened_ = false;
    // Text collected for the current record's value under lastOpenedElement, written at the next
    // element event.
    foundation::Value* pendingValue_ = nullptr;
    std::string pendingText_;
};

class TwitterStatusesParser : public TwitterXMLParser {
public:
    using TwitterXMLParser::TwitterXMLParser;
    static std::shared_ptr<TwitterStatusesParser> parserWithXML(foundation::Data xml,
                                                                std::weak_ptr<TwitterParserDelegate> delegate,
                                                                std::string identifier, int requestType,
                                                                int responseType) {
        return run<TwitterStatusesParser>(std::move(xml), std::move(delegate), std::move(identifier), requestType,
                                          responseType);
    }

protected:
    void startElement(std::string_view name) override;
    void endElement(std::string_view name) override;
};

class TwitterUsersParser : public TwitterStatusesParser {
public:
    using TwitterStatusesParser::TwitterStatusesParser;
    static std::shared_ptr<TwitterUsersParser> parserWithXML(foundation::Data xml,
                                                             std::weak_ptr<TwitterParserDelegate> delegate,
                                                             std::string identifier, int requestType, int responseType) {
        return run<TwitterUsersParser>(std::move(xml), std::move(delegate), std::move(identifier), requestType,
                                       responseType);
    }

protected:
    void startElement(std::string_view name) override;
    void endElement(std::string_view name) override;
};

class TwitterMessagesParser : public TwitterStatusesParser {
public:
    using TwitterStatusesParser::TwitterStatusesParser;
    static std::shared_ptr<TwitterMessagesParser> parserWithXML(foundation::Data xml,
                                                                std::weak_ptr<TwitterParserDelegate> delegate,
                                                                std::string identifier, int requestType,
                                                                int responseType) {
        return run<TwitterMessagesParser>(std::move(xml), std::move(delegate), std::move(identifier), requestType,
                                          responseType);
    }

protected:
    void startElement(std::string_view name) override;
    void endElement(std::string_view name) override;
};

class TwitterMiscParser : public TwitterStatusesParser {
public:
    using TwitterStatusesParser::TwitterStatusesParser;
    static std::shared_ptr<TwitterMiscParser> parserWithXML(foundation::Data xml,
                                                            std::weak_ptr<TwitterParserDelegate> delegate,
                                                            std::string identifier, int requestType, int responseType) {
        return run<TwitterMiscParser>(std::move(xml), std::move(delegate), std::move(identifier), requestType,
                                      responseType);
    }

protected:
    void startElement(std::string_view name) override;
    void endElement(std::string_view name) override;
};

} // namespace quillan::social
