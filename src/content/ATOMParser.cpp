/*
 * Turns an Atom document into a Feed with its links and entries, either whole through parse() or
 * piece by piece through beginStream, streamItem and finishStream. Both ways read the root's links
 * before the entries, because the host and first link they set serve as fallbacks for relative
 * addresses inside entries. Entry children go through one shared mapping into EntryFields, which
 * the base class then completes and stores.
 */
#include "src/content/AbstractParser.h"

#include "platform/foundation/Text.h"
#include "src/content/FeedText.h"

#include <libxml/tree.h>

#include <cstring>

namespace quillan::content {

// The feed's host comes from its first stored link.
void ATOMParser::readRootLinks(const formats::XMLElement* root) {
    std::vector<std::shared_ptr<FeedLink>> links;
    if (root) {
        long long seen = 0;
        for (const auto& child : childElements(*root)) {
            // The limit counts the root's child elements of every name, so with a limit of 100 a
            // link that comes 101st is not read.
            if (seen++ >= entryLimit()) break;
            if (child->localName() == "link") storeLinks(*child, links);
        }
    }
    attachFeedLinks(std::move(links));
}

ATOMParser::ChildMapping ATOMParser::entryChildMapping() {
    return [this](const formats::XMLElement& child, EntryFields& f, EntryLinks& l) { mapEntryChild(child, f, l); };
}

std::shared_ptr<Feed> ATOMParser::parse() {
    auto feed = beginFeed();
    if (!feed) return nullptr;
    std::shared_ptr<formats::XMLElement> root = doc() ? doc()->rootElement() : nullptr;
    readRootLinks(root.get());

    formats::XMLNode::NodeList nodes;
    if (doc()) {
        foundation::Dictionary mapping;
        // Binding the prefix here makes the query match by namespace, whatever prefix the feed
        // itself uses.
        mapping.set("atom", foundation::Value(kNamespace));
        nodes = doc()->nodesForXPath("./atom:feed/atom:entry", mapping);
    }
    parseEntries(nodes, entryChildMapping());
    return feed;
}

// Asks of raw nodes what parse() asks through XPath: an Atom entry directly under an Atom feed
// root. The element must not be null.
bool ATOMParser::isEntry(const _xmlNode* element, const _xmlNode* root) {
    auto isAtom = [](const _xmlNode* n, const char* name) {
        return n && n->type == XML_ELEMENT_NODE && n->ns && n->ns->href && n->name &&
               std::strcmp(reinterpret_cast<const char*>(n->name), name) == 0 &&
               std::strcmp(reinterpret_cast<const char*>(n->ns->href), kNamespace) == 0;
    };
    return element->parent == root && isAtom(root, "feed") && isAtom(element, "entry");
}

bool ATOMParser::beginStream(const formats::XMLElement& root) {
    if (!beginFeed()) return false;
    readRootLinks(&root);
    beginStreamingEntries();
    return true;
}

void ATOMParser::streamItem(const formats::XMLElement& entry) {
    streamEntry(entry, entryChildMapping());
}

std::shared_ptr<Feed> ATOMParser::finishStream(std::shared_ptr<formats::XMLDocument> document) {
    setDoc(std::move(document));
    // Entries found in the tree go through streamItem, so they share one count, and one limit,
    // with those streamed earlier.
    if (std::shared_ptr<formats::XMLElement> root = doc() ? doc()->rootElement() : nullptr)
        for (xmlNodePtr n = root->node()->children; n; n = n->next)
            if (isEntry(n, root->node()))
                if (auto* wrapper = formats::XMLNode::wrapperOfLibXMLNode(n)) streamItem(static_cast<const formats::XMLElement&>(*wrapper));
    return feed();
}

void ATOMParser::mapEntryChild(const formats::XMLElement& child, EntryFields& f, EntryLinks& links) {
    auto name = child.localName();
    if (!name) return;
    const std::string& n = *name;
    if (n == "title") {
        f.title = textOf(child);
    } else if (n == "content") {
        auto text = textOf(child);
        if (text) text = FeedText::trimmed(*text);
        // Content that is blank once trimmed is kept as the element's own XML instead.
        f.content = (text && !text->empty()) ? *text : child.XMLStringWithOptions(3);
        // Kept so that a relative image in the body resolves against this element's xml:base.
        f.contentNode = child.node();
    } else if (n == "summary") {
        f.summary = textOrXML(child);
        f.summaryNode = child.node();
    } else if (n == "thumbnail") {
        auto url = attributeText(child, "url");
        f.thumbnailURL = thumbnailAddress(url ? std::move(url) : textOf(child), child.node());
    } else if (n == "link" || n == "enclosure") {
        auto link = storeLinks(child, links);
        // A later media link replaces an earlier one.
        if (link && link->isMedia()) f.fullSizedImageURL = link->href();
    } else if (n == "id") {
        f.guid = textOf(child);
    } else if (n == "author") {
        for (const auto& part : childElements(child))
            if (part->localName() == "name") f.author = textOf(*part);
    } else if (n == "updated" || n == "published") {
        // The first of the two to give text wins: published ahead of updated keeps the published
        // date.
        if (!f.updated) f.updated = textOf(child);
    }
}

} // namespace quillan::content
