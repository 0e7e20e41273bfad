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

// `elements` nested elements of 1000 declarations each, then `tags` empty tags.
foundation::Data manyDeclarationsInScope(int elements = 250, int tags = 900000) {
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    for (int e = 0; e < elements; ++e) {
        xml += "<e";
        for (int i = 0; i < 1000; ++i) xml += " xmlns:p" + std::to_string(1000 * e + i) + "='u'";
        xml += ">";
    }
    xml.reserve(xml.size() + 4 * static_cast<std::size_t>(tags) + 4 * static_cast<std::size_t>(elements));
    for (int i = 0; i < tags; ++i) xml += "<a/>";
    for (int e = 0; e < elements; ++e) xml += "</e>";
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
    // The service replies are refused past a megabyte or two whatever they hold: they are given
    // the same declarations, in fewer elements before fewer tags, within the bytes they take.
    const foundation::Data reply = manyDeclarationsInScope(40, 20000);
    ASSERT_LT(reply.size(), social::SNRequest::kMaximumReplyLength);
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
             EXPECT_FALSE(social::SNRequest::parseXMLResponse(reply, "socialnet.example", &error));
             return error.localizedDescription();
         },
         "The document is refused: " + kReason},
        {"a Twitter reply, read by the engine's parsers",
         [&] {
             auto failure = std::make_shared<Failure>();
             social::TwitterStatusesParser::parserWithXML(reply, failure, "t", 0, 0);
             EXPECT_FALSE(failure->succeeded);
             return failure->message;
         },
         "The document is refused: " + kReason},
        {"a Twitter reply, read by the text reader",
         [&] {
             auto failure = std::make_shared<Failure>();
             social::TwitterStatusesLibXMLParser::parserWithXML(reply, failure, "t", 0, 0, "");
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

// The service replies' readers take the bytes the service's replies come in, and a few dozen names:
// a reply past either is refused before it costs more than its like, and says why; one at the bound
// is read.
TEST(XMLReaderRefusals, ServiceRepliesPastTheirBytesOrNamesAreRefusedSayingWhy) {
    // A status of `fields` different names, its text padded to `size` bytes when given.
    const auto status = [](std::size_t fields, std::size_t size = 0) {
        std::string inside;
        for (std::size_t i = 0; i < fields; ++i) inside += "<f" + std::to_string(i) + ">v</f" + std::to_string(i) + ">";
        const std::string before = "<?xml version=\"1.0\"?><statuses><status><text>", middle = "</text>",
                          after = "</status></statuses>";
        const std::size_t fixed = before.size() + middle.size() + inside.size() + after.size();
        return foundation::dataFromString(before + std::string(size > fixed ? size - fixed : 1, 'x') + middle + inside +
                                          after);
    };
    struct Reader {
        const char* what;
        std::size_t cap;
        // The reader's error, or "" when it read the reply.
        std::function<std::string(const foundation::Data&)> read;
        std::string refusedAs; // how its refusals begin
    } const readers[] = {
        {"a SocialNet reply", social::SNRequest::kMaximumReplyLength,
         [](const foundation::Data& reply) {
             foundation::Error error;
             return social::SNRequest::parseXMLResponse(reply, "socialnet.example", &error) ? std::string()
                                                                                              : error.localizedDescription();
         },
         "The document is refused: "},
        {"a Twitter reply, read by the engine's parsers", social::kTwitterMaximumReplyLength,
         [](const foundation::Data& reply) {
             auto failure = std::make_shared<Failure>();
             social::TwitterStatusesParser::parserWithXML(reply, failure, "t", 0, 0);
             EXPECT_NE(failure->succeeded, !failure->message.empty());
             return failure->message;
         },
         "The document is refused: "},
        {"a Twitter reply, read by the text reader", social::kTwitterMaximumReplyLength,
         [](const foundation::Data& reply) {
             auto failure = std::make_shared<Failure>();
             social::TwitterStatusesLibXMLParser::parserWithXML(reply, failure, "t", 0, 0, "");
             EXPECT_NE(failure->succeeded, !failure->message.empty());
             return failure->message;
         },
         "The reply is refused: "},
    };
    static_assert(social::SNRequest::kMaximumNames == social::kTwitterMaximumNames);
    const std::string names = std::to_string(social::kTwitterMaximumNames);
    for (const auto& reader : readers) {
        SCOPED_TRACE(reader.what);
        const std::string cap = std::to_string(reader.cap);
        const std::string past = std::to_string(reader.cap + 1);
        struct Reply {
            const char* name;
            foundation::Data bytes;
            std::string told;
        } const replies[] = {
            {"the bytes its reader takes", status(2, reader.cap), ""},
            {"a byte more", status(2, reader.cap + 1),
             "The reply is refused: it is " + past + " bytes long, more than the " + cap + " its reader takes"},
            {"a thousand names", status(1000), ""},
            {"more names than its reader takes", status(1100), reader.refusedAs + "it uses more than " + names + " different names"},
        };
        for (const auto& reply : replies) {
            SCOPED_TRACE(reply.name);
            if (std::string(reply.name) == "the bytes its reader takes") {
                ASSERT_EQ(reply.bytes.size(), reader.cap);
            }
            EXPECT_EQ(reader.read(reply.bytes), reply.told);
        }
    }
}
