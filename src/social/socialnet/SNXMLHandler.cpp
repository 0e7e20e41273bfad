/*
 * Turns parser events into a tree of plain values, using two stacks that grow and shrink together:
 * the values of the open elements and their names. Text is gathered across events and settled when
 * the next tag opens or closes. A closed element moves into its parent, and the outermost one
 * becomes the root object.
 */
#include "src/social/socialnet/SNXMLHandler.h"

#include "platform/foundation/Text.h"

namespace quillan::social {

using foundation::Value;

void SNXMLHandler::didStartElement(foundation::XMLParser&, std::string_view elementName, std::string_view,
                                   std::string_view, const foundation::Dictionary& attributes) {
    flushCharacters();
    const Value& list = attributes["list"];
    // Other elements start as null and take their kind from their content; an empty one stays
    // null.
    if (list.string() && *list.string() == "true") stack_.emplace_back(foundation::Array{});
    else stack_.emplace_back();
    nameStack_.emplace_back(elementName);
}

void SNXMLHandler::foundCharacters(foundation::XMLParser&, std::string_view text) {
    // A parser may deliver one run of text in several pieces, so they are joined here.
    if (!chars_) chars_.emplace();
    chars_->append(text);
}

void SNXMLHandler::didEndElement(foundation::XMLParser&, std::string_view, std::string_view, std::string_view) {
    flushCharacters();
    if (stack_.empty()) return;
    Value value = std::move(stack_.back());
    std::string name = std::move(nameStack_.back());
    stack_.pop_back();
    nameStack_.pop_back();
    if (stack_.empty()) {
        rootObject_ = std::move(value);
        rootName_ = std::move(name);
        return;
    }
    // The stack is not empty here, so the pointer is valid, and a parent that is still null
    // becomes a dictionary.
    Value* parent = topObject(true);
    // Text collected before this child gives way: an element with children is a dictionary.
    if (parent->isString()) *parent = foundation::Dictionary{};
    if (auto* array = parent->array()) array->push_back(std::move(value));
    else if (auto* dictionary = parent->dictionary()) dictionary->set(name, std::move(value));
}

void SNXMLHandler::parseErrorOccurred(foundation::XMLParser&, const foundation::Error& error) { parseError_ = error; }

Value* SNXMLHandler::topObject(bool create) {
    if (stack_.empty()) return nullptr;
    Value& top = stack_.back();
    if (create && top.isNull()) top = foundation::Dictionary{};
    return &top;
}

Value* SNXMLHandler::topContainer() {
    if (stack_.size() < 2) return nullptr;
    Value& container = stack_[stack_.size() - 2];
    if (container.isNull()) container = foundation::Dictionary{};
    return &container;
}

void SNXMLHandler::flushCharacters() {
    if (!chars_) return;
    std::string text = std::move(*chars_);
    chars_.reset();
    // Blank text, such as the indentation between tags, is dropped so that it cannot replace a
    // value.
    if (stack_.empty() || foundation::trimWhitespaceAndNewlines(text).empty()) return;
    Value* container = topContainer();
    // Array entries carry no name, so text directly inside a list keeps its element name in a
    // dictionary: a list holding <uid>5</uid> yields [{uid: "5"}], while elsewhere the value is
    // just "5".
    if (container && container->isArray()) stack_.back() = foundation::Dictionary{{nameStack_.back(), Value(std::move(text))}};
    else stack_.back() = Value(std::move(text));
}

} // namespace quillan::social
