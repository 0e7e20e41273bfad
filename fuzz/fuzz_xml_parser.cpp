// Runs the event-driven XML parser over arbitrary bytes, with namespace processing and prefix
// reports switched by the first byte, checking that element starts and ends pair up, that an
// error comes at most once and never beside the end of the document, and that an abort from a
// callback holds.
#include "platform/foundation/XMLParser.h"

#include <cstddef>
#include <cstdint>

using namespace quillan::foundation;

namespace {

class Checker : public XMLParserDelegate {
public:
    int depth = 0;
    int errors = 0;
    bool ended = false;
    std::size_t events = 0;
    std::size_t abortAfter = 0;

    void tick(XMLParser& p) {
        if (ended || errors) __builtin_trap();
        if (abortAfter && ++events == abortAfter) p.abortParsing();
    }
    void parserDidEndDocument(XMLParser&) override {
        if (depth != 0 || errors) __builtin_trap();
        ended = true;
    }
    void didStartElement(XMLParser& p, std::string_view name, std::string_view, std::string_view,
                         const Dictionary& attributes) override {
        if (name.empty()) __builtin_trap();
        for (const auto& [k, v] : attributes) (void)v.stringValue().size();
        ++depth;
        tick(p);
    }
    void didEndElement(XMLParser& p, std::string_view, std::string_view, std::string_view) override {
        if (--depth < 0) __builtin_trap();
        tick(p);
    }
    void foundCharacters(XMLParser& p, std::string_view text) override {
        (void)text.size();
        tick(p);
    }
    void parseErrorOccurred(XMLParser&, const Error&) override { ++errors; }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    auto checker = std::make_shared<Checker>();
    checker->abortAfter = (data[0] & 0x04) ? data[0] >> 3 : 0;
    XMLParser parser(Data(data + 1, data + size));
    parser.setDelegate(checker);
    parser.setShouldProcessNamespaces(data[0] & 0x01);
    parser.setShouldReportNamespacePrefixes(data[0] & 0x02);
    const bool ok = parser.parse();
    if (ok != checker->ended) __builtin_trap();
    if (checker->errors > 1) __builtin_trap();
    if (!ok && !parser.parserError()) __builtin_trap();
    return 0;
}
