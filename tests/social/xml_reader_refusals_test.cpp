// Every reader of XML from outside, given a document whose namespace declarations its tags would
// look through far more often than its length says: 250 nested elements of 1000 declarations each,
// then 900,000 empty tags (7.5 MB), which libxml2 took a minute and a half to read. Each refuses it
// before the parser reaches the costly part, at once, and says why where it can say anything.
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/XMLParser.h"
#include "src/content/DataStore.h"
#include "src/content/FeedParser.h"
#include "src/formats/XMLDocument.h"
#include "src/social/ShareSettings.h"
#include "src/social/socialnet/SNRequest.h"
#include "src/social/twitter/TwitterLibXMLParser.h"
#include "src/social/twitter/TwitterXMLParser.h"
#include "tests/support/ThreadClock.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

using namespace quillan;

namespace {

const std::string kReason = "its tags would look through too many namespace declarations in scope";

foundation::Data manyDeclarationsInScope() {
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    for (int e = 0; e < 250; ++e) {
        xml += "<e";
        for (int i = 0; i < 1000; ++i) xml += " xmlns:p" + std::to_string(1000 * e + i) + "='u'";
        xml += ">";
    }
    xml.reserve(xml.size() + 4 * 900000 + 4 * 250);
    for (int i = 0; i < 900000; ++i) xml += "<a/>";
    for (int e = 0; e < 250; ++e) xml += "</e>";
    return foundation::dataFromString(xml);
}

struct Failure : social::TwitterParserDelegate {
    std::string message;
    bool succeeded = false;
    void parsingSucceededForRequest(const std::string&, int, const foundation::Array&) override { succeeded = true; }
    void parsingFailedForRequest(const std::string&, int, const foundation::Error& error) override {
        message = error.localizedDescription();
    }
};

} // namespace

TEST(XMLReaderRefusals, EveryReaderRefusesADocumentOfTooManyLookupsAtOnceSayingWhy) {
    const foundation::Data document = manyDeclarationsInScope();
    struct Reader {
        const char* what;
        // What the reader tells of the document: its error, or what it gave instead.
        std::function<std::string()> read;
        std::string told;
    } readers[] = {
        {"the event-driven parser (SocialNet and Twitter replies, property lists)",
         [&] {
             foundation::XMLParser parser(document);
             EXPECT_FALSE(parser.parse());
             return parser.parserError() ? parser.parserError()->localizedDescription() : std::string();
         },
         "The document is refused: " + kReason},
        {"a SocialNet reply",
         [&] {
             foundation::Error error;
             EXPECT_FALSE(social::SNRequest::parseXMLResponse(document, "socialnet.example", &error));
             return error.localizedDescription();
         },
         "The document is refused: " + kReason},
        {"a Twitter reply, read by the engine's parsers",
         [&] {
             auto failure = std::make_shared<Failure>();
             social::TwitterStatusesParser::parserWithXML(document, failure, "t", 0, 0);
             EXPECT_FALSE(failure->succeeded);
             return failure->message;
         },
         "The document is refused: " + kReason},
        {"a Twitter reply, read by the text reader",
         [&] {
             auto failure = std::make_shared<Failure>();
             social::TwitterStatusesLibXMLParser::parserWithXML(document, failure, "t", 0, 0, "");
             EXPECT_FALSE(failure->succeeded);
             return failure->message;
         },
         "The reply is refused: " + kReason},
        {"a feed, read up to the part refused",
         [&] {
             content::DataStore::shutdown();
             content::DataStore::wipeout();
             auto store = content::DataStore::create();
             auto parser = content::FeedParser::initWithData(document);
             parser->setObjectStore(store);
             EXPECT_TRUE(parser->startProcessingData());
             return parser->parseError() ? parser->parseError()->description() : std::string();
         },
         "line 2: " + kReason},
        {"an XML document of a string",
         [&] {
             foundation::Error error;
             EXPECT_FALSE(formats::XMLDocument::initWithXMLString(std::string(document.begin(), document.end()), 0,
                                                                  &error));
             return error.domain;
         },
         formats::kXMLErrorDomain},
        {"a property list (Mirabel's tables and ad controls)",
         [&] {
             foundation::Error error;
             EXPECT_FALSE(foundation::PropertyList::read(document, &error));
             return foundation::PropertyList::reasonOf(error);
         },
         "line 2: The document is refused: " + kReason},
        {"the link shortener's reply, which leaves the long link",
         [&] { return social::shortLinkFromReply(document, "http://long.example/x"); }, "http://long.example/x"},
    };
    for (auto& reader : readers) {
        SCOPED_TRACE(reader.what);
        const double began = test::threadSeconds();
        const std::string told = reader.read();
        const double spent = test::threadSeconds() - began;
        EXPECT_EQ(told, reader.told);
        // Hundredths of a second in the release build (the parser took a minute and a half); room
        // for a slow build on a busy machine.
        EXPECT_LT(spent, 1.0 * test::kSlowBuildFactor);
    }
}
