// Every reader of outside input, given 250,000 levels of nesting, plain and with closing tags hidden
// where its format hides markup (a comment, a CDATA section, a processing instruction, a document
// type declaration; for an XML property list also a quoted attribute value, and in a document it
// refuses partway): it refuses the input with its reason, or (the web page, whose parser reads no
// deeper than its limit and keeps what it read) keeps a tree no deeper than that. None runs the
// stack out, building the tree, walking it or freeing it. Here because the bridge's test program is
// the one that links every one of these readers.
#include "platform/foundation/PropertyList.h"
#include "platform/ui/web/Document.h"
#include "src/bridge/WBJSON.h"
#include "src/content/FeedParser.h"
#include "src/formats/JSONDeserializer.h"
#include "src/formats/XMLNode.h"

#include <gtest/gtest.h>
#include <libxml/parserInternals.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

using namespace quillan;

namespace {

constexpr std::size_t kLevels = 250000;

std::string times(std::string_view text, std::size_t count) {
    std::string out;
    out.reserve(text.size() * count);
    for (std::size_t i = 0; i < count; ++i) out += text;
    return out;
}

// What a reader made of the input: "refused: " and its reason, or "kept" and how deep its tree is.
using Reader = std::function<std::string(const std::string& input)>;

std::string refused(const foundation::Error& error) {
    return "refused: " + error.domain + " " + std::to_string(error.code) + " " + error.localizedDescription();
}

std::string propertyList(const std::string& input) {
    foundation::Error error;
    if (foundation::PropertyList::read(foundation::dataFromString(input), &error)) return "read";
    return refused(error);
}

// Arrays nested `levels` deep in the binary form, object i holding object i + 1.
std::string binaryPropertyList(std::size_t levels) {
    auto bigEndian = [](std::string& out, std::uint64_t value, int bytes) {
        for (int b = bytes - 1; b >= 0; --b) out += static_cast<char>((value >> (8 * b)) & 0xFF);
    };
    std::string out = "bplist00";
    std::vector<std::uint64_t> offsets;
    for (std::size_t i = 0; i < levels; ++i) {
        offsets.push_back(out.size());
        out += static_cast<char>(i + 1 < levels ? 0xA1 : 0xA0);
        if (i + 1 < levels) bigEndian(out, i + 1, 4);
    }
    const std::uint64_t table = out.size();
    for (std::uint64_t offset : offsets) bigEndian(out, offset, 4);
    out += std::string(6, '\0') + "\x04\x04";
    bigEndian(out, levels, 8);
    bigEndian(out, 0, 8);
    bigEndian(out, table, 8);
    return out;
}

std::string json(const std::string& input) {
    foundation::Error error;
    if (formats::JSONDeserializer::deserializer()->deserialize(foundation::dataFromString(input), &error)) return "read";
    return refused(error);
}

// Its errors trace the failure out from where it began: the first says why.
std::string bridgeJSON(const std::string& input) {
    bridge::WBJSON reader;
    if (reader.objectWithString(input, nullptr) || reader.errorTrace().empty()) return "read";
    return refused(reader.errorTrace().front());
}

std::string feed(const std::string& input) {
    auto parser = content::FeedParser::initWithData(foundation::dataFromString(input));
    if (!parser->startProcessingData()) return "no feed";
    if (const auto& error = parser->parseError()) return "refused: " + error->description();
    return "read";
}

std::string xmlDocument(const std::string& input) {
    foundation::Error error;
    auto document = formats::XMLDocument::initWithData(foundation::dataFromString(input), "UTF-8", 0, &error);
    if (!document) return refused(error);
    if (const auto& parseError = document->parseError()) return "refused: " + parseError->description();
    return "read";
}

std::string webPage(const std::string& input) {
    auto document = ui::web::Document::parse(input, "UTF-8", [](std::size_t) { return true; });
    if (!document) return "no document";
    // The depth of its deepest node, walked without recursion.
    std::size_t deepest = 0;
    std::vector<std::pair<const ui::web::Node*, std::size_t>> pending{{document->root(), 0}};
    while (!pending.empty()) {
        auto [node, depth] = pending.back();
        pending.pop_back();
        deepest = std::max(deepest, depth);
        for (const ui::web::Node* child = node->first; child; child = child->next) pending.emplace_back(child, depth + 1);
    }
    // Below the document, as deep as the parser reads and no deeper.
    if (deepest <= static_cast<std::size_t>(xmlParserMaxDepth) + 1) return "kept within the parser's depth";
    return "kept " + std::to_string(deepest) + " deep";
}

} // namespace

TEST(OutsideInput, DeepNestingPlainOrHiddenIsRefusedByEveryReader) {
    const std::string plist = "<array>", plistEnd = "</array>";
    const std::string element = "<x>", elementEnd = "</x>";
    const std::string division = "<div>", divisionEnd = "</div>";
    auto nested = [](const std::string& open, const std::string& close) {
        return times(open, kLevels) + times(close, kLevels);
    };
    // The document of the issue: closing tags hidden before a dictionary holding the nesting.
    auto propertyListXML = [&](const std::string& top, const std::string& inDictionary) {
        return top + "<plist>" + "<dict>" + inDictionary + "<key>modules</key>" + nested(plist, plistEnd) +
               "</dict></plist>";
    };
    const std::string closes = times(plistEnd, kLevels);
    // Refused partway, the document ending before its nesting closes: the library frees what it
    // built of it a level of the stack per level, so the check made before the parse is all that
    // stands between such a list and the stack. Each level hides closing tags, two of them: a
    // misread that ends the hiding markup at its first '>' would take the second for the level's
    // own.
    auto refusedPartway = [&](const std::string& level, const std::string& before = "") {
        return "<plist><array>" + before + times(level, kLevels);
    };
    const std::string rss = "<rss version=\"2.0\"><channel><title>T</title><item><title>a</title>";
    auto feedXML = [&](const std::string& top, const std::string& inItem) {
        return "<?xml version=\"1.0\"?>" + top + rss + inItem + "<description>" + nested(element, elementEnd) +
               "</description></item></channel></rss>";
    };
    const std::string hiddenElements = times(elementEnd, kLevels);
    auto page = [&](const std::string& top, const std::string& inBody) {
        return top + "<html><body>" + inBody + nested(division, divisionEnd) + "</body></html>";
    };
    const std::string hiddenDivisions = times(divisionEnd, kLevels);

    const std::string tooDeep = "nested too deeply";
    const std::string excessiveDepth = "Excessive depth in document";
    const std::string keptWithin = "kept within the parser's depth";
    const struct {
        const char* reader;
        const char* hidden;
        Reader read;
        std::string input;
        std::string expected; // found in what the reader made of it
    } cases[] = {
        {"XML property list", "plain", propertyList, propertyListXML("", ""), tooDeep},
        {"XML property list", "comment", propertyList, propertyListXML("", "<!--" + closes + "-->"), tooDeep},
        {"XML property list", "CDATA", propertyList,
         propertyListXML("", "<key>a</key><string><![CDATA[" + closes + "]]></string>"), tooDeep},
        {"XML property list", "instruction", propertyList, propertyListXML("", "<?hide " + closes + "?>"), tooDeep},
        {"XML property list", "document type", propertyList, propertyListXML("<!DOCTYPE plist [" + closes + "]>", ""),
         tooDeep},
        {"XML property list refused partway", "comment", propertyList, refusedPartway("<array><!--</array></array>-->"),
         tooDeep},
        {"XML property list refused partway", "CDATA", propertyList,
         refusedPartway("<array><string><![CDATA[</array></array>]]></string>"), tooDeep},
        {"XML property list refused partway", "instruction", propertyList,
         refusedPartway("<array><?hide </array></array>?>"), tooDeep},
        {"XML property list refused partway", "quoted in an instruction", propertyList,
         refusedPartway("<array><?hide \"?>\" </array></array>?>"), tooDeep},
        {"XML property list refused partway", "document type", propertyList,
         refusedPartway("<array><!DOCTYPE plist [ \"]>\" </array></array> ]>"), tooDeep},
        {"XML property list refused partway", "attribute value", propertyList,
         refusedPartway("<array x=\"</array></array>\">"), tooDeep},
        {"XML property list refused partway", "empty-looking attribute value", propertyList,
         refusedPartway("<array x=\"/>\">"), tooDeep},
        // Blanks that keep what the levels take within what a list of the size may.
        {"XML property list refused partway", "after an empty instruction", propertyList,
         refusedPartway("<array>" + std::string(20, ' '), "<?>"), tooDeep},
        {"binary property list", "plain", propertyList, binaryPropertyList(kLevels), tooDeep},
        {"old-style property list", "plain", propertyList, nested("(", ")"), tooDeep},
        {"old-style property list", "comment", propertyList, "/*" + times(")", kLevels) + "*/" + nested("(", ")"),
         tooDeep},
        {"old-style property list", "line comment", propertyList, "//" + times(")", kLevels) + "\n" + nested("(", ")"),
         tooDeep},
        {"JSON", "plain", json, nested("[", "]"), "JSONScannerErrorDomain -8"},
        {"bridge JSON", "plain", bridgeJSON, nested("[", "]"),
         "refused: " + std::string(bridge::kWBJSONErrorDomain) + " 7"},
        {"feed", "plain", feed, feedXML("", ""), excessiveDepth},
        {"feed", "comment", feed, feedXML("", "<!--" + hiddenElements + "-->"), excessiveDepth},
        {"feed", "CDATA", feed, feedXML("", "<![CDATA[" + hiddenElements + "]]>"), excessiveDepth},
        {"feed", "instruction", feed, feedXML("", "<?hide " + hiddenElements + "?>"), excessiveDepth},
        {"feed", "document type", feed, feedXML("<!DOCTYPE rss [<!ENTITY e \"" + hiddenElements + "\">]>", ""),
         excessiveDepth},
        {"XML document", "plain", xmlDocument, feedXML("", ""), excessiveDepth},
        {"XML document", "comment", xmlDocument, feedXML("", "<!--" + hiddenElements + "-->"), excessiveDepth},
        {"XML document", "CDATA", xmlDocument, feedXML("", "<![CDATA[" + hiddenElements + "]]>"), excessiveDepth},
        {"XML document", "instruction", xmlDocument, feedXML("", "<?hide " + hiddenElements + "?>"), excessiveDepth},
        {"XML document", "document type", xmlDocument,
         feedXML("<!DOCTYPE rss [<!ENTITY e \"" + hiddenElements + "\">]>", ""), excessiveDepth},
        {"web page", "plain", webPage, page("", ""), keptWithin},
        {"web page", "comment", webPage, page("", "<!--" + hiddenDivisions + "-->"), keptWithin},
        {"web page", "CDATA", webPage, page("", "<![CDATA[" + hiddenDivisions + "]]>"), keptWithin},
        {"web page", "instruction", webPage, page("", "<?hide " + hiddenDivisions + "?>"), keptWithin},
        {"web page", "document type", webPage, page("<!DOCTYPE html [" + hiddenDivisions + "]>", ""), keptWithin},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.reader) + ", " + c.hidden);
        const std::string made = c.read(c.input);
        EXPECT_NE(made.find(c.expected), std::string::npos) << made.substr(0, 300);
    }
}
