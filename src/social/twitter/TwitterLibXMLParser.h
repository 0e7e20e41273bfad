#pragma once
// The second family of Twitter reply readers: libxml2's text reader, with typed values (integer
// ids and counts, booleans, dates) in place of texts. Same delegate contract as the event-driven
// family; the engine does not choose it. A reply that is not well-formed is reported as a
// failure, never as the records read before the fault.

#include "src/social/twitter/TwitterXMLParser.h"

#include <memory>
#include <optional>
#include <string>

namespace quillan::social {

// "Wed Aug 27 13:08:45 +0000 2008", read in UTC whatever the device's zone and language.
std::optional<foundation::Date> twitterDateFromString(std::string_view text);

class TwitterLibXMLParser : public std::enable_shared_from_this<TwitterLibXMLParser> {
public:
    enum class Kind { Statuses, Users, Messages, Misc };

    TwitterLibXMLParser(Kind kind, foundation::Data xml, std::weak_ptr<TwitterParserDelegate> delegate,
                        std::string identifier, int requestType, int responseType, std::string URL);
    virtual ~TwitterLibXMLParser();

    const foundation::Array& parsedObjects() const { return parsedObjects_; }
    const std::string& identifier() const { return identifier_; }
    const std::string& URL() const { return URL_; }

protected:
    // Reads the reply and answers the delegate; false when no reader could be made (nothing is
    // reported then).
    bool parse();

    template <class Parser>
    static std::shared_ptr<Parser> run(foundation::Data xml, std::weak_ptr<TwitterParserDelegate> delegate,
                                       std::string identifier, int requestType, int responseType, std::string URL) {
        auto parser = std::make_shared<Parser>(std::move(xml), std::move(delegate), std::move(identifier),
                                               requestType, responseType, std::move(URL));
        if (!parser->parse()) return nullptr;
        return parser;
    }

private:
    struct Reader;
    Kind kind_;
    foundation::Data xml_;
    std::weak_ptr<TwitterParserDelegate> delegate_;
    std::string identifier_;
    int requestType_;
    int responseType_;
    std::string URL_;
    foundation::Array parsedObjects_;
};

// One class per reply family; each parses in its creation and answers nullptr when no reader
// could be made.
template <TwitterLibXMLParser::Kind K>
class TwitterLibXMLParserOf : public TwitterLibXMLParser {
public:
    TwitterLibXMLParserOf(foundation::Data xml, std::weak_ptr<TwitterParserDelegate> delegate, std::string identifier,
                          int requestType, int responseType, std::string URL)
        : TwitterLibXMLParser(K, std::move(xml), std::move(delegate), std::move(identifier), requestType,
                              responseType, std::move(URL)) {}
    static std::shared_ptr<TwitterLibXMLParserOf> parserWithXML(foundation::Data xml,
                                                                std::weak_ptr<TwitterParserDelegate> delegate,
                                                                std::string identifier, int requestType,
                                                                int responseType, std::string URL) {
        return run<TwitterLibXMLParserOf>(std::move(xml), std::move(delegate), std::move(identifier), requestType,
                                          responseType, std::move(URL));
    }
};

using TwitterStatusesLibXMLParser = TwitterLibXMLParserOf<TwitterLibXMLParser::Kind::Statuses>;
using TwitterUsersLibXMLParser = TwitterLibXMLParserOf<TwitterLibXMLParser::Kind::Users>;
using TwitterMessagesLibXMLParser = TwitterLibXMLParserOf<TwitterLibXMLParser::Kind::Messages>;
using TwitterMiscLibXMLParser = TwitterLibXMLParserOf<TwitterLibXMLParser::Kind::Misc>;

} // namespace quillan::social
