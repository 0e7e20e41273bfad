// The SocialNet reply reader: the shapes replies take (lists, one-entry dictionaries in lists,
// null markers, blank text dropped), and how a request maps a reply to a result or an error.
#include "platform/foundation/XMLParser.h"
#include "src/social/socialnet/SNRequest.h"
#include "src/social/socialnet/SNXMLHandler.h"
#include "tests/social/socialnet_fixture.h"

#include <gtest/gtest.h>

#include <ostream>

using namespace quillan;
using namespace quillan::social;
using foundation::Array;
using foundation::Dictionary;
using foundation::Value;

namespace {

// One reply and what the reader must make of it. A null Value() as expected means the element held
// no text and no children, which differs from an empty array. The name becomes part of the test's
// name, so it must be unique in the suite and hold nothing but letters, digits and underscores.
struct ReaderCase {
    const char* name;
    const char* xml;
    const char* rootName;
    Value expected;
};

class ReaderCases : public ::testing::TestWithParam<ReaderCase> {};

// The parser feeds the handler as it goes, so the root name and root object are read only after
// parse() has returned. A failed parse ends the test there, since a half-built tree would say
// nothing about the shape.
TEST_P(ReaderCases, ReadsTheShape) {
    const auto& c = GetParam();
    auto handler = std::make_shared<SNXMLHandler>();
    foundation::XMLParser parser(foundation::dataFromString(c.xml));
    parser.setDelegate(handler);
    ASSERT_TRUE(parser.parse());
    EXPECT_FALSE(handler->parseError());
    EXPECT_EQ(handler->rootName(), c.rootName);
    EXPECT_EQ(handler->rootObject(), c.expected) << handler->rootObject().description();
    // The type is checked beside the value so that a null, a text and an empty container cannot
    // stand in for one another, whatever the equality above lets through.
    EXPECT_EQ(handler->rootObject().type(), c.expected.type());
}

// In a list, an entry with children becomes their dictionary and loses its own name: the user
// holding first_name Ann reads as {first_name: Ann}. An entry with text alone keeps its name as
// the key, so uid 1 and uid 2 read as {uid: 1} and {uid: 2}. Outside a list the names are keys and
// a repeated one overwrites: a=1, b=x, a=2 ends as a=2, b=x.
INSTANTIATE_TEST_SUITE_P(
    SNXMLHandler, ReaderCases,
    ::testing::Values(
        ReaderCase{"list_of_one_user",
                   "<users_getInfo_response list=\"true\">\n  <user>\n    <first_name>Ann</first_name>\n  </user>\n"
                   "</users_getInfo_response>",
                   "users_getInfo_response", Value(Array{Value(Dictionary{{"first_name", "Ann"}})})},
        ReaderCase{"empty_child_is_null",
                   "<r list=\"true\"><user><first_name/></user></r>", "r",
                   Value(Array{Value(Dictionary{{"first_name", Value()}})})},
        ReaderCase{"texts_in_a_list_become_one_entry_dictionaries",
                   "<friends_get_response list=\"true\">\n <uid>1</uid>\n <uid>2</uid>\n</friends_get_response>",
                   "friends_get_response",
                   Value(Array{Value(Dictionary{{"uid", "1"}}), Value(Dictionary{{"uid", "2"}})})},
        ReaderCase{"root_text", "<r>abc</r>", "r", Value("abc")},
        ReaderCase{"text_keeps_its_blanks", "<r>  a b \n</r>", "r", Value("  a b \n")},
        ReaderCase{"blank_root_is_null", "<r>  \n\t\n </r>", "r", Value()},
        ReaderCase{"empty_list_stays_an_array", "<r list=\"true\">\n</r>", "r", Value(Array{})},
        ReaderCase{"later_child_replaces_earlier", "<r><a>1</a><b>x</b><a>2</a></r>", "r",
                   Value(Dictionary{{"a", "2"}, {"b", "x"}})},
        ReaderCase{"nested_dictionaries",
                   "<auth_getSession_response><session_key>k</session_key><uid>9</uid>"
                   "<user><name>N</name><pic/></user></auth_getSession_response>",
                   "auth_getSession_response",
                   Value(Dictionary{{"session_key", "k"}, {"uid", "9"},
                                    {"user", Value(Dictionary{{"name", "N"}, {"pic", Value()}})}})},
        ReaderCase{"list_inside_a_dictionary", "<r><ids list=\"true\"><id>4</id></ids><n>1</n></r>", "r",
                   Value(Dictionary{{"ids", Value(Array{Value(Dictionary{{"id", "4"}})})}, {"n", "1"}})},
        ReaderCase{"list_attribute_must_be_true", "<r list=\"yes\"><a>1</a></r>", "r", Value(Dictionary{{"a", "1"}})},
        // Text before a child element gives way to the children (it used to crash the reader).
        ReaderCase{"mixed_content_becomes_a_dictionary", "<r>lead<a>1</a></r>", "r", Value(Dictionary{{"a", "1"}})},
        ReaderCase{"text_after_children_wins", "<r><a>1</a>tail</r>", "r", Value("tail")},
        ReaderCase{"cdata_is_text", "<r><a><![CDATA[x<y]]></a></r>", "r", Value(Dictionary{{"a", "x<y"}})}),
    [](const ::testing::TestParamInfo<ReaderCase>& info) { return std::string(info.param.name); });

// The domain is compared for failing replies alone. A code of 0 means the case does not pin the
// code.
struct MappingCase {
    const char* name;
    const char* reply;
    bool succeeds;
    long long code;
    const char* domain;
};

class MappingCases : public ::testing::TestWithParam<MappingCase> {};

// Success is judged by whether a result comes back; the error is looked at only when the case
// expects a failure.
TEST_P(MappingCases, MapsTheReply) {
    const auto& c = GetParam();
    foundation::Error error;
    auto result = SNRequest::parseXMLResponse(foundation::dataFromString(c.reply), "api.example", &error);
    EXPECT_EQ(result.has_value(), c.succeeds);
    if (!c.succeeds) {
        EXPECT_EQ(error.domain, c.domain);
        // The empty error response and the replies that do not parse settle the domain and leave
        // the code open.
        if (c.code) {
            EXPECT_EQ(error.code, c.code);
        }
    }
}

// Two kinds of failure are told apart by domain. A well-formed reply whose root is error_response
// gives the domain passed in, here api.example, with its error_code as the code. A reply that does
// not parse, such as one that ends before its closing tag, gives the parser's own domain.
INSTANTIATE_TEST_SUITE_P(
    SNRequest, MappingCases,
    ::testing::Values(MappingCase{"result", "<a><b>1</b></a>", true, 0, ""},
                      MappingCase{"error_response",
                                  "<error_response><error_code>104</error_code><error_msg>Incorrect signature"
                                  "</error_msg></error_response>",
                                  false, 104, "api.example"},
                      MappingCase{"empty_error_response", "<error_response/>", false, 0, "api.example"},
                      MappingCase{"cut_off", "<a><b>1</b>", false, 0, foundation::kXMLParserErrorDomain},
                      MappingCase{"empty", "", false, 0, foundation::kXMLParserErrorDomain},
                      MappingCase{"not_xml", "{\"json\": true}", false, 0, foundation::kXMLParserErrorDomain}),
    [](const ::testing::TestParamInfo<MappingCase>& info) { return std::string(info.param.name); });

// The arguments come back through the same list rule as any reply: each arg has children, so it
// turns into a dictionary of key and value and the name arg is dropped.
TEST(SNRequestReply, ErrorResponseCarriesMessageAndArguments) {
    foundation::Error error;
    auto result = SNRequest::parseXMLResponse(
        foundation::dataFromString("<error_response><error_code>3</error_code><error_msg>Unknown method</error_msg>"
                                   "<request_args list=\"true\"><arg><key>method</key><value>x.y</value></arg>"
                                   "</request_args></error_response>"),
        "api.example", &error);
    ASSERT_FALSE(result);
    EXPECT_EQ(error.code, 3);
    EXPECT_EQ(error.localizedDescription(), "Unknown method");
    EXPECT_EQ(error.userInfo[kSNRequestArgsKey],
              Value(Array{Value(Dictionary{{"key", "method"}, {"value", "x.y"}})}));
}

} // namespace
