// The event-driven XML parser: events and their order, namespaces on and off, entities kept
// inside the document, errors, abort.
#include "platform/foundation/XMLParser.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace quillan::foundation;

namespace {

// Writes every event as one line of text.
class Trace : public XMLParserDelegate {
public:
    // One entry per event in arrival order, so a test compares a whole run with a single vector.
    // Runs of text are the exception: foundCharacters joins them.
    std::vector<std::string> lines;
    std::optional<Error> error;
    // Runs after the element's own line is recorded, so a hook that aborts the parse still leaves
    // that line in the trace.
    std::function<void(XMLParser&, std::string_view)> onStart;

    void parserDidStartDocument(XMLParser&) override { lines.push_back("doc"); }
    void parserDidEndDocument(XMLParser&) override { lines.push_back("/doc"); }
    void didStartElement(XMLParser& p, std::string_view name, std::string_view ns, std::string_view qname,
                         const Dictionary& attributes) override {
        std::string line = "<" + std::string(name);
        // Braces appear when either the namespace or the qualified name is non-empty, so a bare
        // "<a" in an expected trace also asserts that both came empty.
        if (!ns.empty() || !qname.empty()) line += " {" + std::string(ns) + "}" + std::string(qname);
        // Attributes are written in the order the dictionary yields them. The expected lines rely
        // on that being the order in the document: xmlns:f stands before xmlns.
        for (const auto& [k, v] : attributes) line += " " + k + "=" + v.stringValue();
        lines.push_back(line);
        if (onStart) onStart(p, name);
    }
    void didEndElement(XMLParser&, std::string_view name, std::string_view, std::string_view) override {
        lines.push_back("</" + std::string(name));
    }
    void didStartMappingPrefix(XMLParser&, std::string_view prefix, std::string_view uri) override {
        lines.push_back("map " + std::string(prefix) + "=" + std::string(uri));
    }
    void didEndMappingPrefix(XMLParser&, std::string_view prefix) override { lines.push_back("unmap " + std::string(prefix)); }
    void foundCharacters(XMLParser&, std::string_view text) override {
        // The parser may hand over one run of text in several pieces, for instance around an
        // entity. Joining them keeps the expected lines independent of where it splits: "hi" and
        // "hi" become "text hihi". Any other event in between starts a new line.
        if (!lines.empty() && lines.back().rfind("text ", 0) == 0) lines.back() += std::string(text);
        else lines.push_back("text " + std::string(text));
    }
    void parseErrorOccurred(XMLParser&, const Error& e) override {
        lines.push_back("error");
        error = e;
    }
};

// The parser dies when this returns, so a test sees only what the trace kept, including its own
// copy of the error. Tests that need parserError() or a start hook build their parser themselves.
std::shared_ptr<Trace> run(const std::string& xml, bool namespaces = false, bool prefixes = false, bool* ok = nullptr) {
    auto trace = std::make_shared<Trace>();
    XMLParser parser(dataFromString(xml));
    parser.setDelegate(trace);
    parser.setShouldProcessNamespaces(namespaces);
    parser.setShouldReportNamespacePrefixes(prefixes);
    bool result = parser.parse();
    if (ok) *ok = result;
    return trace;
}

using Lines = std::vector<std::string>;

} // namespace

TEST(XMLParser, ReportsEventsInDocumentOrder) {
    bool ok = false;
    // The CDATA section arrives through foundCharacters like other text. It stays a line of its
    // own only because "</b" comes between it and the text before.
    auto t = run("<?xml version=\"1.0\"?>\n<a x=\"1\" y='two &amp; three'><b>hi &lt;there&gt;</b><![CDATA[<raw>]]><c/></a>",
                 false, false, &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(t->lines, (Lines{"doc", "<a x=1 y=two & three", "<b", "text hi <there>", "</b", "text <raw>", "<c", "</c",
                               "</a", "/doc"}));
}

TEST(XMLParser, NamespacesOffReportNamesAsWrittenWithDeclarationsAsAttributes) {
    const std::string xml = "<f:feed xmlns:f=\"urn:f\" xmlns=\"urn:d\"><f:e a:b=\"v\">t</f:e></f:feed>";
    auto off = run(xml);
    EXPECT_EQ(off->lines, (Lines{"doc", "<f:feed xmlns:f=urn:f xmlns=urn:d", "<f:e a:b=v", "text t", "</f:e", "</f:feed", "/doc"}));

    auto on = run(xml, true, true);
    // Declarations turn into map lines before their element starts and unmap lines after it ends,
    // and no longer show among the attributes. The default namespace has an empty prefix, hence
    // "unmap " with nothing after the space. The undeclared prefix in a:b is no error: the name
    // stays as written.
    EXPECT_EQ(on->lines, (Lines{"doc", "map f=urn:f", "map =urn:d", "<feed {urn:f}f:feed", "<e {urn:f}f:e a:b=v", "text t",
                                "</e", "</feed", "unmap f", "unmap ", "/doc"}));
}

TEST(XMLParser, OnlyEntitiesDeclaredInsideTheDocumentExpand) {
    auto secret = std::filesystem::temp_directory_path() / "xml_parser_secret.txt";
    // The temporary stream closes at the end of this statement, so the text is on disk before any
    // parse could look for it.
    std::ofstream(secret) << "TOPSECRET";
    const std::string internal = "<!DOCTYPE r [<!ENTITY e \"hi\">]><r>&e;&e;</r>";
    auto t = run(internal);
    EXPECT_EQ(t->lines, (Lines{"doc", "<r", "text hihi", "</r", "/doc"}));

    const std::string external = "<!DOCTYPE r [<!ENTITY x SYSTEM \"file://" + secret.string() + "\">]><r>&x;</r>";
    auto x = run(external);
    // Whether this parse succeeds is left open; the rule checked is that no event carries the
    // file's content.
    for (const auto& line : x->lines) EXPECT_EQ(line.find("TOPSECRET"), std::string::npos);

    const std::string dtd = "<!DOCTYPE r SYSTEM \"file://" + secret.string() + "\"><r>ok</r>";
    bool ok = false;
    auto d = run(dtd, false, false, &ok);
    // An external document type is not an error in itself: it goes unread and the document parses
    // as if it were not named.
    EXPECT_TRUE(ok);
    EXPECT_EQ(d->lines, (Lines{"doc", "<r", "text ok", "</r", "/doc"}));
    std::filesystem::remove(secret);
}

TEST(XMLParser, EntityExpansionBombsStopWithAnError) {
    std::string xml = "<!DOCTYPE r [<!ENTITY a \"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\">";
    char prev = 'a';
    // Each entity from b to k refers ten times to the one before it, so &k; stands for 10^10
    // copies of a's text while the document itself stays tiny.
    for (char c = 'b'; c <= 'k'; ++c) {
        xml += std::string("<!ENTITY ") + c + " \"";
        for (int i = 0; i < 10; ++i) xml += std::string("&") + prev + ";";
        xml += "\">";
        prev = c;
    }
    xml += "]><r>&k;</r>";
    bool ok = true;
    auto t = run(xml, false, false, &ok);
    EXPECT_FALSE(ok);
    EXPECT_TRUE(t->error);
}

// A document whose references to a long entity would take the parser long to read (it reads the
// text anew at each) is refused before a byte of it is read, with the reason and the line of the
// reference that passes the bound.
TEST(XMLParser, ReferencesToALongEntityPastTheBoundAreRefusedWithTheReason) {
    // The entity is 102,400 bytes, which weighs 1 + 102400 / 16 = 6401 readings. Ten references
    // make 64,010, within the bound of 65,536, and the eleventh passes it. The 8192 references
    // alone would be too few to be refused by number.
    const std::string xml = "<!DOCTYPE r [<!ENTITY e \"" + std::string(100 * 1024, 'x') + "\">]>\n<r><a>before</a>\n" +
                            [] {
                                std::string uses;
                                for (int i = 0; i < 8192; ++i) uses += "&e;";
                                return uses;
                            }() +
                            "</r>";
    bool ok = true;
    auto t = run(xml, false, false, &ok);
    EXPECT_FALSE(ok);
    ASSERT_TRUE(t->error);
    EXPECT_EQ(t->error->localizedDescription(),
              "The document is refused: it refers to the entities its document type declares more often than the "
              "length of their texts allows");
    EXPECT_EQ(t->error->userInfo[kXMLParserErrorLineKey].integerValue(), 3);
    // Not even "doc" is reported, nor the well-formed <a> ahead of the references, because the
    // refusal comes before parsing starts.
    EXPECT_EQ(t->lines, Lines{"error"});
}

struct BadCase {
    const char* name;
    // A std::string, not a C string, because one case holds zero bytes and has to give its length
    // of 17 explicitly.
    std::string xml;
};

TEST(XMLParser, MalformedDocumentsReportOneErrorAndNoEnd) {
    const BadCase cases[] = {
        {"empty", ""},
        {"unclosed", "<a><b></a>"},
        {"text only", "just text"},
        {"two roots", "<a/><b/>"},
        {"bad entity", "<a>&nope;</a>"},
        {"truncated", "<a x=\"1"},
        {"bytes that do not decode", std::string("<\0\0\0\x01\0\0\0<b/UTF-8>", 17)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bool ok = true;
        auto t = run(c.xml, false, false, &ok);
        EXPECT_FALSE(ok);
        ASSERT_TRUE(t->error);
        EXPECT_EQ(t->error->domain, kXMLParserErrorDomain);
        EXPECT_NE(t->error->code, 0);
        // Events ahead of the fault may be in the trace, so the two counts check only that the
        // error came once and the end never.
        EXPECT_EQ(std::count(t->lines.begin(), t->lines.end(), "error"), 1);
        EXPECT_EQ(std::count(t->lines.begin(), t->lines.end(), "/doc"), 0);
    }
    // These tags are never closed, so the document is malformed whatever the depth limit is; only
    // the failure is checked.
    std::string deep;
    for (int i = 0; i < 300; ++i) deep += "<a>";
    bool ok = true;
    run(deep, false, false, &ok);
    EXPECT_FALSE(ok);
}

// Elements nested past the limit stop the parse with one error, at any depth up to a million;
// the delegate never sees an element deeper than the limit.
TEST(XMLParser, NestingPastTheLimitFailsAtEveryDepth) {
    for (int depth : {XMLParser::kMaximumDepth, XMLParser::kMaximumDepth + 1, 60000, 1000000}) {
        SCOPED_TRACE(depth);
        std::string xml;
        // Seven bytes a level, "<a>" and "</a>", and one for the "x".
        xml.reserve(7 * static_cast<std::size_t>(depth) + 1);
        for (int i = 0; i < depth; ++i) xml += "<a>";
        xml += "x";
        for (int i = 0; i < depth; ++i) xml += "</a>";
        auto trace = std::make_shared<Trace>();
        int open = 0, deepest = 0;
        // The count never goes down. That still gives the depth here, since every element opens
        // before the first one closes.
        trace->onStart = [&](XMLParser&, std::string_view) { deepest = std::max(deepest, ++open); };
        XMLParser parser(Data(xml.begin(), xml.end()));
        parser.setDelegate(trace);
        const bool ok = parser.parse();
        EXPECT_LE(deepest, XMLParser::kMaximumDepth);
        if (depth <= XMLParser::kMaximumDepth) {
            EXPECT_TRUE(ok);
            continue;
        }
        EXPECT_FALSE(ok);
        ASSERT_TRUE(parser.parserError());
        // The message names the limit plus one even for a million levels, as the parse stops at
        // the first element too deep.
        EXPECT_EQ(parser.parserError()->localizedDescription(),
                  "Excessive depth in document: " + std::to_string(XMLParser::kMaximumDepth + 1));
        EXPECT_EQ(std::count(trace->lines.begin(), trace->lines.end(), "error"), 1);
    }
}

TEST(XMLParser, EmptyDocumentCode) {
    auto t = run("");
    ASSERT_TRUE(t->error);
    // The table of malformed documents asks only for a code other than 0; this pins the exact one
    // for empty input.
    EXPECT_EQ(t->error->code, kXMLParserDocumentEmptyError);
}

TEST(XMLParser, AbortStopsEveryEvent) {
    auto trace = std::make_shared<Trace>();
    trace->onStart = [](XMLParser& p, std::string_view name) {
        if (name == "stop") p.abortParsing();
    };
    XMLParser parser(dataFromString("<a><b/><stop/><c/></a>"));
    parser.setDelegate(trace);
    EXPECT_FALSE(parser.parse());
    // An abort is not announced to the delegate: there is no "error" line, and no "</stop" either.
    // The caller learns of it from parse() returning false and from parserError().
    EXPECT_EQ(trace->lines, (Lines{"doc", "<a", "<b", "</b", "<stop"}));
    ASSERT_TRUE(parser.parserError());
    EXPECT_EQ(parser.parserError()->code, kXMLParserDelegateAbortedParseError);
}

TEST(XMLParser, EncodingFromTheDeclaration) {
    std::string latin1 = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>caf\xe9</a>";
    auto t = run(latin1);
    // Entries 0 and 1 are "doc" and "<a". The single byte E9 reaches the delegate as the UTF-8
    // pair C3 A9.
    EXPECT_EQ(t->lines[2], "text caf\xc3\xa9");
}

TEST(XMLParser, WithoutADelegateItStillChecksTheDocument) {
    XMLParser good(dataFromString("<a/>"));
    EXPECT_TRUE(good.parse());
    EXPECT_FALSE(good.parse()); // one parse per parser
    XMLParser bad(dataFromString("<a>"));
    EXPECT_FALSE(bad.parse());
    EXPECT_TRUE(bad.parserError());
}

TEST(XMLParser, BytesTheDeclaredEncodingCannotDecodeWriteNothingToStandardError) {
    // libxml2 tells of a failed conversion outside the parser's own errors, on standard error
    // unless told otherwise, where it would pass for a line of the program's.
    for (const std::string& text : {std::string("<?xml version=\"1.0\" encoding=\"ISO-2022-JP\"?><a>\x1b$B\xff\xff</a>"),
                                    std::string("<?xml version=\"1.0\" encoding=\"UTF-16\"?><a/>"),
                                    std::string("\x4c\x6f\xa7\x94\x93\x40\xff\xfe")}) {
        // Capture begins before the parser is built, so output from its construction would count
        // too. The checks before the capture is read are EXPECTs, which do not leave the loop, so
        // each capture ends before the next begins.
        testing::internal::CaptureStderr();
        XMLParser parser(dataFromString(text));
        EXPECT_FALSE(parser.parse());
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << text;
    }
}
