#pragma once
// Reads a SocialNet REST reply in XML into plain values while the platform's event-driven parser
// walks it:
// - an element with the attribute list="true" becomes an array of its children's values;
// - any other element with child elements becomes a dictionary from child name to child value
//   (a later child of a name replaces an earlier one);
// - an element whose only content is text becomes that text, except that directly inside a list
//   it becomes the one-entry dictionary {name: text};
// - an element with neither children nor text becomes null (an empty list stays an empty array).
// Text made only of white space and line breaks is dropped; other text stays whole.
// An element holding text before a child element becomes a dictionary once the child closes: the
// children win over the text.

#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"
#include "platform/foundation/XMLParser.h"

#include <optional>
#include <string>
#include <vector>

namespace quillan::social {

class SNXMLHandler : public foundation::XMLParserDelegate {
public:
    SNXMLHandler() = default;

    const foundation::Value& rootObject() const { return rootObject_; }
    const std::string& rootName() const { return rootName_; }
    const std::optional<foundation::Error>& parseError() const { return parseError_; }

    void didStartElement(foundation::XMLParser&, std::string_view elementName, std::string_view,
                         std::string_view, const foundation::Dictionary& attributes) override;
    void foundCharacters(foundation::XMLParser&, std::string_view text) override;
    void didEndElement(foundation::XMLParser&, std::string_view elementName, std::string_view,
                       std::string_view) override;
    void parseErrorOccurred(foundation::XMLParser&, const foundation::Error& error) override;

private:
    // The innermost open element's value; with `create`, a null there becomes a dictionary first.
    foundation::Value* topObject(bool create);
    // The value of the element around the innermost one (a null there becomes a dictionary);
    // nullptr when fewer than two elements are open.
    foundation::Value* topContainer();
    void flushCharacters();

    std::vector<foundation::Value> stack_;
    std::vector<std::string> nameStack_;
    foundation::Value rootObject_;
    std::string rootName_;
    std::optional<std::string> chars_;
    std::optional<foundation::Error> parseError_;
};

} // namespace quillan::social
