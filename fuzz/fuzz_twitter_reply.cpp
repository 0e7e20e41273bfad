// Reads arbitrary bytes as a Twitter reply with every reader class of both families (chosen by
// the first byte), checking that each answers its delegate exactly once and that a failure never
// comes with records.
#include "src/social/twitter/TwitterLibXMLParser.h"
#include "src/social/twitter/TwitterXMLParser.h"

#include <cstddef>
#include <cstdint>

using namespace quillan;
using namespace quillan::social;

namespace {

// Both outcomes add to one tally, so a reader that reports success and then failure shows as 2,
// and a silent one as 0.
class Counter : public TwitterParserDelegate {
public:
    int answers = 0;
    void parsingSucceededForRequest(const std::string&, int, const foundation::Array& parsed) override {
        ++answers;
        // An empty array passes; a record that is not a dictionary traps.
        for (const auto& record : parsed)
            if (!record.isDictionary()) __builtin_trap();
    }
    void parsingFailedForRequest(const std::string&, int, const foundation::Error& error) override {
        ++answers;
        if (error.domain.empty()) __builtin_trap();
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte only picks the reader, so a one-byte input hands it an empty document.
    foundation::Data xml(data + 1, data + size);
    auto counter = std::make_shared<Counter>();
    bool madeReader = true;
    // The remainder gives every byte value a reader: 13 % 8 is 5, the second family's users
    // reader.
    switch (data[0] % 8) {
    case 0: TwitterStatusesParser::parserWithXML(xml, counter, "id", 0, 0); break;
    case 1: TwitterUsersParser::parserWithXML(xml, counter, "id", 4, 2); break;
    case 2: TwitterMessagesParser::parserWithXML(xml, counter, "id", 2, 4); break;
    case 3: TwitterMiscParser::parserWithXML(xml, counter, "id", 3, 8); break;
    // Cases 4 to 7 may get null instead of a reader, and then no answer may come; cases 0 to 3
    // ignore the result and must answer once.
    case 4: madeReader = TwitterStatusesLibXMLParser::parserWithXML(xml, counter, "id", 0, 0, "http://h.example/") != nullptr; break;
    case 5: madeReader = TwitterUsersLibXMLParser::parserWithXML(xml, counter, "id", 4, 2, "") != nullptr; break;
    case 6: madeReader = TwitterMessagesLibXMLParser::parserWithXML(xml, counter, "id", 2, 4, "") != nullptr; break;
    default: madeReader = TwitterMiscLibXMLParser::parserWithXML(xml, counter, "id", 3, 8, "") != nullptr; break;
    }
    // Nothing runs between the call and this check, so the answer must arrive before parserWithXML
    // returns.
    if (counter->answers != (madeReader ? 1 : 0)) __builtin_trap();
    return 0;
}
