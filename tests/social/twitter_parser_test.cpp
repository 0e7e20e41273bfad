// The Twitter reply readers of both families, on small replies of the service's shapes.
#include "src/social/twitter/TwitterLibXMLParser.h"
#include "src/social/twitter/TwitterXMLParser.h"
#include "platform/foundation/XMLParser.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace quillan;
using namespace quillan::social;
using foundation::Array;
using foundation::Dictionary;
using foundation::Value;

namespace {

// Serves both reader families through their common delegate. It counts successes and failures
// separately, so a test can tell a single answer from none, from two and from one of each kind.
// The other fields keep the latest answer.
class Collector : public TwitterParserDelegate {
public:
    int successes = 0, failures = 0;
    Array objects;
    std::string identifier;
    // Starts at -1 because 0 is a type the tests pass; a reader that never answers cannot look
    // like one that answered with type 0.
    int responseType = -1;
    std::optional<foundation::Error> error;

    void parsingSucceededForRequest(const std::string& id, int type, const Array& parsed) override {
        ++successes;
        identifier = id;
        responseType = type;
        // Takes a copy, so the test can look at the records after the parser is gone.
        objects = parsed;
    }
    void parsingFailedForRequest(const std::string& id, int type, const foundation::Error& e) override {
        ++failures;
        identifier = id;
        responseType = type;
        error = e;
    }
};

foundation::Data bytes(const std::string& s) { return foundation::dataFromString(s); }

// Several oddities here are deliberate. The text is escaped twice, in_reply_to_status_id is empty,
// "TRUE" is in capitals, and the line breaks and indentation between elements must not end up in
// any value. Both reader families are run on it, with different results.
const char* kTimeline = R"(<?xml version="1.0" encoding="UTF-8"?>
<statuses type="array">
  <status>
    <created_at>Wed Aug 27 13:08:45 +0000 2008</created_at>
    <id>101</id>
    <text>first &amp;gt; second</text>
    <truncated>false</truncated>
    <favorited>true</favorited>
    <in_reply_to_status_id></in_reply_to_status_id>
    <user>
      <id>7</id>
      <name>Quill</name>
      <protected>TRUE</protected>
      <followers_count>12</followers_count>
    </user>
  </status>
  <status>
    <created_at>Thu Aug 28 01:02:03 +0000 2008</created_at>
    <id>102</id>
    <text>two</text>
    <truncated>true</truncated>
    <user>
      <id>8</id>
      <protected>false</protected>
    </user>
  </status>
</statuses>
)";

// Each user is a record, and the first holds a status inside it, the reverse of the nesting in
// kTimeline. The second user has neither a status nor any booleans.
const char* kUsers = R"(<?xml version="1.0" encoding="UTF-8"?>
<users type="array">
  <user>
    <id>7</id>
    <screen_name>quill</screen_name>
    <protected>true</protected>
    <following>false</following>
    <status>
      <id>55</id>
      <text>latest</text>
      <truncated>false</truncated>
    </status>
  </user>
  <user><id>9</id><screen_name>other</screen_name></user>
</users>
)";

// Sender and recipient have children with the same names as the message itself, such as id. They
// must not overwrite the message's own values.
const char* kMessages = R"(<?xml version="1.0" encoding="UTF-8"?>
<direct-messages type="array">
  <direct_message>
    <id>3</id>
    <sender_id>7</sender_id>
    <text>hello</text>
    <recipient_id>8</recipient_id>
    <created_at>Wed Aug 27 13:08:45 +0000 2008</created_at>
    <sender><id>7</id><screen_name>quill</screen_name></sender>
    <recipient><id>8</id><screen_name>pen</screen_name></recipient>
  </direct_message>
</direct-messages>
)";

// Mixes hyphenated names with one underscored name, remaining_hits, whose value has text after the
// number. The type attributes are there to show what the readers make of them.
const char* kRateLimit = R"(<?xml version="1.0" encoding="UTF-8"?>
<hash>
  <remaining-hits type="integer">19</remaining-hits>
  <hourly-limit type="integer">20</hourly-limit>
  <reset-time-in-seconds type="integer">1219843200</reset-time-in-seconds>
  <reset-time type="datetime">2008-08-27T13:20:00+00:00</reset-time>
  <remaining_hits>18 left</remaining_hits>
</hash>
)";

} // namespace

TEST(TwitterStatusesParser, TimelineGivesOneRecordPerStatusWithItsUser) {
    auto c = std::make_shared<Collector>();
    // Parsing runs to its end inside this call. The delegate has been told by the time it returns,
    // so the results are checked without running a loop.
    TwitterStatusesParser::parserWithXML(bytes(kTimeline), c, "id-1", 0, 0);
    ASSERT_EQ(c->successes, 1);
    EXPECT_EQ(c->identifier, "id-1");
    EXPECT_EQ(c->responseType, 0);
    ASSERT_EQ(c->objects.size(), 2u);
    const Value& first = c->objects[0];
    EXPECT_EQ(first["id"], Value("101"));
    // The XML reader turns "&amp;gt;" into "&gt;", and this family leaves it there. The typed
    // family decodes once more and gives ">".
    EXPECT_EQ(first["text"], Value("first &gt; second"));
    EXPECT_EQ(first["created_at"], Value("Wed Aug 27 13:08:45 +0000 2008"));
    EXPECT_EQ(first["truncated"], Value(false));
    EXPECT_EQ(first["favorited"], Value("true")); // only three names become booleans
    // An empty element is kept as an empty string, so its key is present. The typed readers leave
    // such an entry out.
    EXPECT_EQ(first["in_reply_to_status_id"], Value(""));
    EXPECT_EQ(first[kTwitterSourceRequestTypeKey], Value(0LL));
    ASSERT_TRUE(first["user"].isDictionary());
    EXPECT_EQ(first["user"]["name"], Value("Quill"));
    EXPECT_EQ(first["user"]["protected"], Value(false)); // "TRUE" is not "true"
    EXPECT_EQ(first["user"]["followers_count"], Value("12"));
    EXPECT_EQ(c->objects[1]["truncated"], Value(true));
    EXPECT_EQ(c->objects[1]["user"]["protected"], Value(false));
    // The indentation between siblings is stored nowhere.
    for (const auto& [k, v] : *first.dictionary())
        if (v.isString()) {
            EXPECT_EQ(v.stringValue().find('\n'), std::string::npos) << k;
        }
}

// Of the two numbers passed, 4 and 2, the first is stored under kTwitterSourceRequestTypeKey, in
// the user and in the status nested in it. The booleans are converted at both levels.
TEST(TwitterUsersParser, NestedStatusesCarryTheRequestKindToo) {
    auto c = std::make_shared<Collector>();
    TwitterUsersParser::parserWithXML(bytes(kUsers), c, "u", 4, 2);
    ASSERT_EQ(c->successes, 1);
    ASSERT_EQ(c->objects.size(), 2u);
    const Value& user = c->objects[0];
    EXPECT_EQ(user["screen_name"], Value("quill"));
    EXPECT_EQ(user["protected"], Value(true));
    EXPECT_EQ(user["following"], Value(false));
    EXPECT_EQ(user[kTwitterSourceRequestTypeKey], Value(4LL));
    ASSERT_TRUE(user["status"].isDictionary());
    EXPECT_EQ(user["status"]["text"], Value("latest"));
    EXPECT_EQ(user["status"][kTwitterSourceRequestTypeKey], Value(4LL));
    EXPECT_EQ(user["status"]["truncated"], Value(false));
    EXPECT_EQ(c->objects[1]["screen_name"], Value("other"));
}

// The nested people become dictionaries under their element names, while the message keeps its own
// text. The request kind, 2, is stored on the message.
TEST(TwitterMessagesParser, SenderAndRecipientAreNestedRecords) {
    auto c = std::make_shared<Collector>();
    TwitterMessagesParser::parserWithXML(bytes(kMessages), c, "m", 2, 4);
    ASSERT_EQ(c->objects.size(), 1u);
    const Value& m = c->objects[0];
    EXPECT_EQ(m["text"], Value("hello"));
    EXPECT_EQ(m["sender"]["screen_name"], Value("quill"));
    EXPECT_EQ(m["recipient"]["screen_name"], Value("pen"));
    EXPECT_EQ(m[kTwitterSourceRequestTypeKey], Value(2LL));
}

// This reader needs no particular record element: it puts all elements of the reply, the root
// included, into one flat record.
TEST(TwitterMiscParser, OneRecordOfEveryElementName) {
    auto c = std::make_shared<Collector>();
    TwitterMiscParser::parserWithXML(bytes(kRateLimit), c, "r", 3, 8);
    ASSERT_EQ(c->objects.size(), 1u);
    const Value& r = c->objects[0];
    EXPECT_EQ(r["hash"], Value("\n  ")); // the root's own text: what came before its first child
    // The type="integer" attribute has no effect in this family, so the hyphenated names keep
    // their text.
    EXPECT_EQ(r["remaining-hits"], Value("19"));
    EXPECT_EQ(r["reset-time"], Value("2008-08-27T13:20:00+00:00"));
    // The underscored name is converted, and from its leading digits alone: "18 left" gives 18.
    EXPECT_EQ(r["remaining_hits"], Value(18LL));

    // When the root is the only element, it is the whole record. The comparison covers the
    // complete dictionary, so an added request kind would fail it.
    auto friends = std::make_shared<Collector>();
    TwitterMiscParser::parserWithXML(bytes("<friends>true</friends>"), friends, "f", 3, 8);
    ASSERT_EQ(friends->objects.size(), 1u);
    EXPECT_EQ(friends->objects[0], Value(Dictionary{{"friends", "true"}}));
}

// Only a status element opens a record for this reader. The loose text and the user before it have
// no record to go into, so id 1 is dropped and only id 2 remains.
TEST(TwitterXMLParser, TextOutsideARecordGoesNowhere) {
    auto c = std::make_shared<Collector>();
    TwitterStatusesParser::parserWithXML(bytes("<statuses>loose<user><id>1</id></user><status><id>2</id></status></statuses>"),
                                         c, "x", 0, 0);
    ASSERT_EQ(c->successes, 1);
    ASSERT_EQ(c->objects.size(), 1u);
    EXPECT_EQ(c->objects[0]["id"], Value("2"));
}

// A value is its element's text up to the next element, in as many pieces as the reader gives it;
// a reply cut short keeps, readable on the parser, the element it left open at its place, empty.
TEST(TwitterXMLParser, TextUpToTheNextElementAndWhatACutReplyLeaves) {
    auto c = std::make_shared<Collector>();
    // The text arrives in pieces, "a & b", the CDATA " <c> " and "d", which are joined to "a & b
    // <c> d". The element x then ends the collecting, so "after" is lost.
    TwitterStatusesParser::parserWithXML(
        bytes("<statuses><status><text>a &amp; b<![CDATA[ <c> ]]>d<x/>after</text><id>3</id></status></statuses>"), c,
        "x", 0, 0);
    ASSERT_EQ(c->objects.size(), 1u);
    EXPECT_EQ(c->objects[0]["text"], Value("a & b <c> d"));
    // An element inside a text element becomes a neighbour of it in the same record, not a child.
    EXPECT_EQ(c->objects[0]["x"], Value(""));
    // The keys come in the order in which their elements opened, with the request kind added last.
    EXPECT_EQ(c->objects[0].dictionary()->keys(), (std::vector<std::string>{"text", "x", "id", kTwitterSourceRequestTypeKey}));

    auto cut = std::make_shared<Collector>();
    // The delegate hears only of the failure, but the unfinished record stays readable on the
    // returned parser. The text "lost" was still being collected and never reached the record, and
    // the request kind is missing because the status did not close.
    auto parser = TwitterStatusesParser::parserWithXML(bytes("<statuses><status><id>1</id><text>lost"), cut, "x", 0, 0);
    EXPECT_EQ(cut->failures, 1);
    ASSERT_EQ(parser->parsedObjects().size(), 1u);
    EXPECT_EQ(parser->parsedObjects()[0].dictionary()->keys(), (std::vector<std::string>{"id", "text"}));
    EXPECT_EQ(parser->parsedObjects()[0]["text"], Value(""));
    EXPECT_EQ(parser->lastOpenedElement(), std::optional<std::string>("text"));
}

struct BadReply {
    const char* name;
    std::string xml;
};

TEST(TwitterXMLParser, EveryClassReportsMalformedRepliesAsFailures) {
    // Each fails for its own reason: a wrong end tag, no root at all, text in place of markup, and
    // a second root, which XML does not allow. In the last case the first root is complete, yet no
    // success may be reported for it.
    const BadReply cases[] = {{"unclosed", "<statuses><status><id>1</id></statuses>"},
                              {"empty", ""},
                              {"not xml", "Service Unavailable"},
                              {"two roots", "<status/><status/>"}};
    using Make = std::function<void(foundation::Data, std::shared_ptr<Collector>)>;
    // The wrappers give the four classes one signature, so each of them meets each bad reply, 16
    // combinations in all. The numbers are those the tests above pass to the same classes.
    const std::pair<const char*, Make> classes[] = {
        {"statuses", [](foundation::Data d, std::shared_ptr<Collector> c) { TwitterStatusesParser::parserWithXML(d, c, "i", 0, 0); }},
        {"users", [](foundation::Data d, std::shared_ptr<Collector> c) { TwitterUsersParser::parserWithXML(d, c, "i", 4, 2); }},
        {"messages", [](foundation::Data d, std::shared_ptr<Collector> c) { TwitterMessagesParser::parserWithXML(d, c, "i", 2, 4); }},
        {"misc", [](foundation::Data d, std::shared_ptr<Collector> c) { TwitterMiscParser::parserWithXML(d, c, "i", 3, 8); }},
    };
    for (const auto& [className, make] : classes) {
        for (const auto& bad : cases) {
            SCOPED_TRACE(std::string(className) + ": " + bad.name);
            auto c = std::make_shared<Collector>();
            make(bytes(bad.xml), c);
            // Both counts matter: a reader that reports a success and then a failure would pass on
            // the second check alone.
            EXPECT_EQ(c->successes, 0);
            EXPECT_EQ(c->failures, 1);
            ASSERT_TRUE(c->error);
            EXPECT_EQ(c->error->domain, foundation::kXMLParserErrorDomain);
        }
    }
}

// ---- The typed family -----------------------------------------------------------------------

TEST(TwitterLibXMLParser, StatusesAreTyped) {
    // Same input as the untyped timeline test, so the differences between the families can be read
    // side by side. Numbers, dates and favorited are converted here, where the other family keeps
    // text. The last argument is an extra one that the untyped readers do not take.
    auto c = std::make_shared<Collector>();
    auto p = TwitterStatusesLibXMLParser::parserWithXML(bytes(kTimeline), c, "t", 0, 0, "https://api.twitter.example/x.xml");
    ASSERT_TRUE(p);
    ASSERT_EQ(c->successes, 1);
    ASSERT_EQ(c->objects.size(), 2u);
    const Value& s = c->objects[0];
    EXPECT_EQ(s["id"], Value(101LL));
    // Decoded twice: the XML reader makes "&gt;" of the source, and this family makes ">" of that.
    EXPECT_EQ(s["text"], Value("first > second"));
    EXPECT_EQ(s["truncated"], Value(false));
    EXPECT_EQ(s["favorited"], Value(true));
    EXPECT_FALSE(s.dictionary()->contains("in_reply_to_status_id")); // empty: no entry
    ASSERT_TRUE(s["created_at"].isDate());
    EXPECT_DOUBLE_EQ(s["created_at"].date()->unix(), 1219842525.0);
    EXPECT_EQ(s[kTwitterSourceRequestTypeKey], Value(0LL));
    EXPECT_EQ(s["user"]["id"], Value(7LL));
    EXPECT_EQ(s["user"]["followers_count"], Value(12LL));
    // "TRUE" in capitals does not count as true in this family either.
    EXPECT_EQ(s["user"]["protected"], Value(false));
    // Only the status carries the request kind, not the user inside it.
    EXPECT_FALSE(s["user"].dictionary()->contains(kTwitterSourceRequestTypeKey));
}

TEST(TwitterLibXMLParser, UsersMessagesAndHashes) {
    auto users = std::make_shared<Collector>();
    TwitterUsersLibXMLParser::parserWithXML(bytes(kUsers), users, "u", 4, 2, "");
    ASSERT_EQ(users->objects.size(), 2u);
    EXPECT_EQ(users->objects[0]["id"], Value(7LL));
    EXPECT_EQ(users->objects[0]["protected"], Value(true));
    // Differs from the untyped reader, which stores the kind on its users. The typed messages
    // below do carry it.
    EXPECT_FALSE(users->objects[0].dictionary()->contains(kTwitterSourceRequestTypeKey));

    auto messages = std::make_shared<Collector>();
    TwitterMessagesLibXMLParser::parserWithXML(bytes(kMessages), messages, "m", 2, 4, "");
    ASSERT_EQ(messages->objects.size(), 1u);
    const Value& m = messages->objects[0];
    EXPECT_EQ(m["sender_id"], Value(7LL));
    EXPECT_EQ(m["recipient"]["screen_name"], Value("pen"));
    EXPECT_TRUE(m["created_at"].isDate());
    EXPECT_EQ(m[kTwitterSourceRequestTypeKey], Value(2LL));

    auto hash = std::make_shared<Collector>();
    TwitterMiscLibXMLParser::parserWithXML(bytes(kRateLimit), hash, "h", 3, 8, "");
    ASSERT_EQ(hash->objects.size(), 1u);
    // Here the hyphenated counters become numbers, which the untyped reader leaves as text. The
    // reset-time below stays text, even though created_at values elsewhere become dates.
    EXPECT_EQ(hash->objects[0]["remaining-hits"], Value(19LL));
    EXPECT_EQ(hash->objects[0]["reset-time-in-seconds"], Value(1219843200LL));
    EXPECT_EQ(hash->objects[0]["reset-time"], Value("2008-08-27T13:20:00+00:00"));

    auto single = std::make_shared<Collector>();
    TwitterMiscLibXMLParser::parserWithXML(bytes("<friends>true</friends>"), single, "s", 3, 8, "");
    // The value stays the string "true", not a boolean, and the record has no other entry.
    EXPECT_EQ(single->objects, (Array{Value(Dictionary{{"friends", "true"}})}));
}

TEST(TwitterLibXMLParser, BrokenRepliesFailInsteadOfGivingPartialRecords) {
    // The first status is complete and only the second is cut off. Even so the reply as a whole
    // fails, and the finished record is not reported as a success.
    const char* truncated = "<statuses><status><id>1</id></status><status><id>2</id>";
    auto c = std::make_shared<Collector>();
    TwitterStatusesLibXMLParser::parserWithXML(bytes(truncated), c, "b", 0, 0, "");
    EXPECT_EQ(c->successes, 0);
    EXPECT_EQ(c->failures, 1);
    auto trailing = std::make_shared<Collector>();
    // The root is complete here, but the rest of the input still counts, and the broken tag after
    // it makes the reply fail.
    TwitterMiscLibXMLParser::parserWithXML(bytes("<friends>true</friends><oops"), trailing, "t", 3, 8, "");
    EXPECT_EQ(trailing->failures, 1);
}

// An empty unix means that the text must be refused.
struct DateCase {
    const char* text;
    std::optional<double> unix;
};

TEST(TwitterLibXMLParser, DatesAreReadInUTCWithEnglishNames) {
    // The leap day row is one second before 1583020800, the start of 1 March 2020 in UTC. An
    // offset other than +0000 is refused, not converted. A foreign month or day name, an hour of
    // 25 and empty text give no date either.
    const DateCase cases[] = {
        {"Wed Aug 27 13:08:45 +0000 2008", 1219842525.0},
        {"Thu Jan 01 00:00:00 +0000 1970", 0.0},
        {"Sat Feb 29 23:59:59 +0000 2020", 1583020799.0},
        {"Wed Aug 27 13:08:45 +0100 2008", std::nullopt},
        {"Mer Aoû 27 13:08:45 +0000 2008", std::nullopt},
        {"Wed Aug 27 25:08:45 +0000 2008", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto date = twitterDateFromString(c.text);
        // Compares presence first and stops on a mismatch, so the expected value is read only
        // where both sides have one.
        ASSERT_EQ(date.has_value(), c.unix.has_value());
        if (date) {
            EXPECT_DOUBLE_EQ(date->unix(), *c.unix);
        }
    }
}

// Replies nested up to a million deep, inside a record and at the top, in every reader of both
// families: each answers once, and nothing it hands over is deeper than the XML reader's limit.
TEST(TwitterParsers, DeeplyNestedRepliesAnswerOnceWithoutRunningTheStackOut) {
    // Counts levels of nesting: a plain value is 1, and a list holding a record of strings is 3.
    // The lambda receives itself as an argument because it cannot name itself in its own body. It
    // is recursive too, so it relies on the readers to keep their results shallow.
    auto depthOf = [](const Value& v, auto&& self) -> int {
        int deepest = 0;
        if (const auto* a = v.array())
            for (const auto& x : *a) deepest = std::max(deepest, self(x, self));
        if (const auto* d = v.dictionary())
            for (const auto& [k, x] : *d) deepest = std::max(deepest, self(x, self));
        return deepest + 1;
    };
    // The sizes rise from a thousand levels to a million, so a reader that recursed once for each
    // level of input would run out of stack here.
    for (std::size_t depth : {std::size_t{1000}, std::size_t{60000}, std::size_t{1000000}}) {
        for (bool insideRecord : {true, false}) {
            std::string nested;
            // Each level takes 3 bytes to open and 4 to close, so the deepest reply is about seven
            // million bytes; reserving avoids repeated copying as it grows.
            nested.reserve(7 * depth + 64);
            for (std::size_t i = 0; i < depth; ++i) nested += "<a>";
            nested += "x";
            for (std::size_t i = 0; i < depth; ++i) nested += "</a>";
            // Without the wrapper the root itself is the first nested element, and the status
            // readers meet no record at all.
            const std::string xml = insideRecord ? "<statuses><status>" + nested + "</status></statuses>" : nested;
            // Kinds 0 to 3 are the untyped readers and 4 to 7 the typed ones, in the same order;
            // the default branch is kind 7.
            for (int kind = 0; kind < 8; ++kind) {
                SCOPED_TRACE(std::to_string(depth) + (insideRecord ? " in a record, reader " : " at the top, reader ") +
                             std::to_string(kind));
                auto c = std::make_shared<Collector>();
                switch (kind) {
                case 0: TwitterStatusesParser::parserWithXML(bytes(xml), c, "id", 0, 0); break;
                case 1: TwitterUsersParser::parserWithXML(bytes(xml), c, "id", 4, 2); break;
                case 2: TwitterMessagesParser::parserWithXML(bytes(xml), c, "id", 2, 4); break;
                case 3: TwitterMiscParser::parserWithXML(bytes(xml), c, "id", 3, 8); break;
                case 4: TwitterStatusesLibXMLParser::parserWithXML(bytes(xml), c, "id", 0, 0, ""); break;
                case 5: TwitterUsersLibXMLParser::parserWithXML(bytes(xml), c, "id", 4, 2, ""); break;
                case 6: TwitterMessagesLibXMLParser::parserWithXML(bytes(xml), c, "id", 2, 4, ""); break;
                default: TwitterMiscLibXMLParser::parserWithXML(bytes(xml), c, "id", 3, 8, ""); break;
                }
                // Success and failure are both accepted, as readers may take or refuse such input.
                // What counts is exactly one answer.
                EXPECT_EQ(c->successes + c->failures, 1);
                // After a failure the list is empty and has depth 1. After a success the limit
                // covers the whole result, the outer list and the record included.
                EXPECT_LE(depthOf(Value(c->objects), depthOf), foundation::XMLParser::kMaximumDepth);
            }
        }
    }
}
