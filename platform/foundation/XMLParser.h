#pragma once
// The platform's event-driven XML parser, on libxml2's SAX2 reader. It walks a document held in
// memory and tells its delegate of each element start (with attributes), element end and run of
// text as it goes, then of the end or of the first error.
//
// Safe on outside input: no DTD is loaded, no external entity is ever read (only entities
// declared inside the document itself are expanded, within libxml2's amplification limits), no
// network is touched, and elements nested deeper than kMaximumDepth are an error (the limit
// libxml2 keeps for whole documents, held here for the incremental reading too), so whatever a
// delegate builds from the events is never deeper than that.
//
// Namespace processing is off unless asked for: element and attribute names are then reported
// as written ("atom:link"), with namespace declarations among the attributes.

#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// libxml2's encoding handler (libxml/encoding.h).
struct _xmlCharEncodingHandler;

namespace quillan::foundation {

inline constexpr const char* kXMLParserErrorDomain = "NSXMLParserErrorDomain";
// Codes are libxml2's error numbers, as the platform's are; these two are the platform's own.
inline constexpr long long kXMLParserInternalError = 1;
inline constexpr long long kXMLParserDocumentEmptyError = 4;
inline constexpr long long kXMLParserDelegateAbortedParseError = 512;
// Keys of an error's user info.
inline constexpr const char* kXMLParserErrorLineKey = "NSXMLParserErrorLineNumber";
inline constexpr const char* kXMLParserErrorColumnKey = "NSXMLParserErrorColumn";

// Makes libxml2's process-wide state (its encoding handlers among it) once. Every first use of
// libxml2 on any thread goes through here: libxml2 makes that state lazily and without a lock, so
// two threads that both used it first would each make it, and one's would be lost.
void initXMLLibrary();

// `bytes` decoded into UTF-8 by `decoder` (one of libxml2's, which this closes) as far as they decode:
// the text, and how many bytes at their end did not decode (a parser reads on past one it cannot
// decode by rules of its own). nullopt when libxml2 could not make room for the work.
struct LibxmlDecoding {
    std::string text;
    std::size_t undecoded = 0;
};
std::optional<LibxmlDecoding> decodedByLibxml(std::string_view bytes, ::_xmlCharEncodingHandler* decoder);

class XMLParser;

// Every operation is optional. Texts are valid only during the call.
class XMLParserDelegate {
public:
    virtual ~XMLParserDelegate() = default;
    virtual void parserDidStartDocument(XMLParser&) {}
    virtual void parserDidEndDocument(XMLParser&) {}
    // With namespace processing off, `elementName` is the name as written and the other two are
    // empty; with it on, the local name, its namespace and the name as written.
    virtual void didStartElement(XMLParser&, std::string_view /*elementName*/, std::string_view /*namespaceURI*/,
                                 std::string_view /*qualifiedName*/, const Dictionary& /*attributes*/) {}
    virtual void didEndElement(XMLParser&, std::string_view /*elementName*/, std::string_view /*namespaceURI*/,
                               std::string_view /*qualifiedName*/) {}
    // Only when namespace prefixes are reported.
    virtual void didStartMappingPrefix(XMLParser&, std::string_view /*prefix*/, std::string_view /*namespaceURI*/) {}
    virtual void didEndMappingPrefix(XMLParser&, std::string_view /*prefix*/) {}
    // Text, white space included; one run may come in several calls.
    virtual void foundCharacters(XMLParser&, std::string_view) {}
    virtual void foundIgnorableWhitespace(XMLParser&, std::string_view) {}
    // A CDATA section; by default its text goes to foundCharacters.
    virtual void foundCDATA(XMLParser& parser, const Data& block);
    virtual void foundComment(XMLParser&, std::string_view) {}
    virtual void foundProcessingInstruction(XMLParser&, std::string_view /*target*/, std::string_view /*data*/) {}
    // The first fatal error; parsing stops with it.
    virtual void parseErrorOccurred(XMLParser&, const Error&) {}
};

class XMLParser {
public:
    static constexpr int kMaximumDepth = 256;

    explicit XMLParser(Data data);
    // Reads bytes it does not own: they must stay as they are until parse() returns.
    XMLParser(const std::uint8_t* bytes, std::size_t size);
    ~XMLParser();
    XMLParser(const XMLParser&) = delete;
    XMLParser& operator=(const XMLParser&) = delete;

    void setDelegate(std::weak_ptr<XMLParserDelegate> delegate) { delegate_ = std::move(delegate); }
    void setShouldProcessNamespaces(bool on) { processNamespaces_ = on; }
    bool shouldProcessNamespaces() const { return processNamespaces_; }
    void setShouldReportNamespacePrefixes(bool on) { reportPrefixes_ = on; }
    bool shouldReportNamespacePrefixes() const { return reportPrefixes_; }
    // With a bound, a document that uses more than `names` different element, attribute and prefix
    // names is refused (a fatal error with the reason) at the start tag that passes it. libxml2 keeps
    // every name a document uses in a table that stops growing at a few thousand slots, so past that
    // each new name walks a longer chain: 150,000 different names (2 MiB) took it half a second, more
    // than all else a reader does with them. Replies of a known kind use a few dozen. 0: no bound.
    void setMaximumNames(std::size_t names) { maximumNames_ = names; }

    // Parses the whole document; true when it was well-formed and not aborted. One parse per
    // parser.
    bool parse();
    // From a delegate callback: stops at once; parse() then answers false with
    // kXMLParserDelegateAbortedParseError.
    void abortParsing();
    const std::optional<Error>& parserError() const { return error_; }
    // Where the parser is (1-based); 0 outside parse().
    int lineNumber() const;
    int columnNumber() const;

    struct Callbacks;

private:
    void fatal(long long code, std::string message, int line, int column);

    Data data_;
    const std::uint8_t* bytes_ = nullptr;
    std::size_t size_ = 0;
    std::weak_ptr<XMLParserDelegate> delegate_;
    std::shared_ptr<XMLParserDelegate> current_; // held for the parse
    bool processNamespaces_ = false;
    bool reportPrefixes_ = false;
    std::size_t maximumNames_ = 0;
    bool parsed_ = false;
    bool aborted_ = false;
    bool ended_ = false;
    std::optional<Error> error_;
    void* context_ = nullptr; // xmlParserCtxtPtr during parse()
    std::string scratch_;
    std::vector<std::vector<std::string>> prefixStack_;
    int depth_ = 0; // elements open
};

} // namespace quillan::foundation
