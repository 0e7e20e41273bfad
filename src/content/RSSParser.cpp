#include "src/content/AbstractParser.h"

#include "platform/foundation/Text.h"
#include "src/content/FeedText.h"

#include <libxml/tree.h>

#include <cstring>

namespace quillan::content {

namespace {

constexpr const char* kRDFNamespace = "http://www.w3.org/1999/02/22-rdf-syntax-ns#";

bool hostHas(const OptionalString& host, std::string_view needle) {
    return host && host->find(needle) != std::string::npos;
}

// Calls `take` with every element named "item" in no namespace at or under `top` (the top
// itself only when asked), in document order, passing over the DTD and not entering entity
// references (whose children are their declarations), as the XPath descendant axis does.
template <class Take> void forEachItem(xmlNodePtr top, bool includeTop, Take&& take) {
    if (!top) return;
    if (includeTop && RSSParser::isItem(top)) take(top);
    xmlNodePtr n = top->children;
    if (!n || top->type == XML_ENTITY_REF_NODE) return;
    while (n) {
        if (RSSParser::isItem(n)) take(n);
        const bool enter = n->type != XML_DTD_NODE && n->type != XML_NAMESPACE_DECL && n->type != XML_ATTRIBUTE_NODE &&
                           n->children && n->children->type != XML_ENTITY_DECL;
        if (enter) {
            n = n->children;
            continue;
        }
        while (n && n != top && !n->next) n = n->parent;
        if (!n || n == top) break;
        n = n->next;
    }
}

// What ".//item" selects in the document.
formats::XMLNode::NodeList itemElements(const formats::XMLDocument& document) {
    formats::XMLNode::NodeList out;
    forEachItem(document.node(), false, [&out](xmlNodePtr n) {
        if (auto wrapper = formats::XMLNode::nodeWithLibXMLNode(n)) out.push_back(std::move(wrapper));
    });
    return out;
}

} // namespace

std::shared_ptr<Feed> RSSParser::beginRSSFeed(const formats::XMLElement* root) {
    auto feed = beginFeed();
    if (!feed) return nullptr;
    OptionalString base = root ? attributeText(*root, "base") : std::nullopt;
    host_ = base;
    feed->setHost(base);
    std::vector<std::shared_ptr<FeedLink>> links;
    if (root) readChannels(*root, links);
    attachFeedLinks(std::move(links));
    return feed;
}

RSSParser::ChildMapping RSSParser::itemChildMapping() {
    return [this](const formats::XMLElement& child, EntryFields& f, EntryLinks& l) { mapItemChild(child, f, l); };
}

RSSParser::FieldsHook RSSParser::channelAuthorHook() {
    return [this](EntryFields& f) {
        if (hostHas(host_, "//twitter.com") && channelAuthor_) f.author = channelAuthor_;
    };
}

std::shared_ptr<Feed> RSSParser::parse() {
    std::shared_ptr<formats::XMLElement> root = doc() ? doc()->rootElement() : nullptr;
    auto feed = beginRSSFeed(root.get());
    if (!feed) return nullptr;

    formats::XMLNode::NodeList nodes;
    bool rdf = false;
    if (doc()) {
        nodes = itemElements(*doc());
        if (nodes.empty()) {
            foundation::Dictionary mapping;
            mapping.set("rdf", foundation::Value(kRDFNamespace));
            nodes = doc()->nodesForXPath(".//rdf:RDF", mapping);
            rdf = true;
        }
        if (nodes.empty()) {
            // RSS 2.0 in a namespace of its own: its items are known by their local name, as
            // the elements of every item are.
            nodes = doc()->nodesForXPath(".//*[local-name()='item']");
            rdf = false;
        }
    }

    auto mapRDFChild = [this](const formats::XMLElement& child, EntryFields& f, EntryLinks& l) { mapRDFItemChild(child, f, l); };
    if (rdf) {
        // Each node is an rdf:RDF element: every "item" child is one story, and the element
        // itself is none (its other children map to nothing, and its items have no position).
        EntryBatch batch(*this);
        long long taken = 0;
        for (const auto& node : nodes) {
            if (taken++ >= entryLimit()) break;
            for (const auto& child : childElements(*node))
                if (child->localName() == "item") parseEntry(*child, nullptr, mapRDFChild);
        }
        batch.finish();
        return feed;
    }
    parseEntries(nodes, itemChildMapping(), channelAuthorHook());
    return feed;
}

bool RSSParser::isItem(const _xmlNode* n) {
    // Every element of a streamed item is asked: most differ in their first letter already.
    return n->type == XML_ELEMENT_NODE && !n->ns && n->name && n->name[0] == 'i' &&
           std::strcmp(reinterpret_cast<const char*>(n->name), "item") == 0;
}

bool RSSParser::beginStream(const formats::XMLElement& root) {
    OptionalString base = attributeText(root, "base");
    if (hostHas(base, "//twitter.com")) return false;
    if (!beginRSSFeed(&root)) return false;
    // A link may have made the host a microblog one; the caller undoes what was created.
    if (hostHas(host_, "//twitter.com")) return false;
    beginStreamingEntries();
    return true;
}

void RSSParser::streamItem(const formats::XMLElement& item) {
    forEachItem(item.node(), true, [this](xmlNodePtr n) {
        if (auto* wrapper = formats::XMLNode::wrapperOfLibXMLNode(n)) streamRSSEntry(*wrapper);
    });
}

std::shared_ptr<Feed> RSSParser::finishStream(std::shared_ptr<formats::XMLDocument> document) {
    setDoc(std::move(document));
    if (doc())
        for (const auto& node : itemElements(*doc())) streamRSSEntry(*node);
    return feed();
}

void RSSParser::streamRSSEntry(const formats::XMLNode& item) {
    streamEntry(item, itemChildMapping(), channelAuthorHook());
}

// Microblog timelines name their author in the channel title: "service / author".
void RSSParser::readChannels(const formats::XMLElement& root, std::vector<std::shared_ptr<FeedLink>>& links) {
    long long seen = 0;
    for (const auto& child : childElements(root)) {
        if (seen++ >= entryLimit()) break;
        if (child->localName() != "channel") continue;
        for (const auto& link : child->elementsForName("link"))
            storeLinks(static_cast<const formats::XMLElement&>(*link), links);
        for (const auto& title : child->elementsForName("title")) {
            if (!hostHas(host_, "//twitter.com")) continue;
            auto text = title->stringValue();
            if (!text) continue;
            auto pieces = foundation::componentsSeparatedByString(*text, " / ");
            if (pieces.size() >= 2) channelAuthor_ = pieces[1];
        }
    }
}

void RSSParser::mapItemChild(const formats::XMLElement& child, EntryFields& f, EntryLinks& links) {
    // Every child of every item comes through here: its name is looked at in place.
    std::optional<std::string> name;
    std::string_view n;
    if (xmlNodePtr node = child.node()) {
        if (!node->name) return;
        n = reinterpret_cast<const char*>(node->name);
    } else {
        name = child.localName();
        if (!name) return;
        n = *name;
    }
    if (n == "title") {
        if (!f.title) f.title = textOf(child);
    } else if (n == "description") {
        auto prefix = child.prefix();
        if (!prefix || prefix->empty()) {
            f.summary = textOrXML(child);
            f.summaryNode = child.node();
        } else if (*prefix == "media") {
            f.mediaSummary = textOf(child);
        }
    } else if (n == "encoded") {
        f.content = textOrXML(child);
        f.contentNode = child.node();
    } else if (n == "thumbnail") {
        auto url = attributeText(child, "url");
        f.thumbnailURL = thumbnailAddress(url ? std::move(url) : textOf(child), child.node());
    } else if (n == "content" || n == "url" || n == "link" || n == "enclosure") {
        auto link = storeLinks(child, links);
        if (n == "content" && link) f.fullSizedImageURL = link->href();
    } else if (n == "guid") {
        f.guid = textOf(child);
    } else if (n == "author") {
        if (f.author) return;
        std::string text = FeedText::trimmed(FeedText::removingLineBreaksAndTabs(textOf(child).value_or("")));
        if (!text.empty()) {
            f.author = std::move(text);
            return;
        }
        // Only child elements: a nickname wins, a display name stands in while there is none.
        for (const auto& part : childElements(child)) {
            auto partName = part->localName();
            if (partName == "nickName") f.author = textOf(*part);
            else if (partName == "displayName" && FeedText::isBlank(f.author)) f.author = textOf(*part);
        }
    } else if (n == "creator") {
        if (!f.author) f.author = textOf(child);
    } else if (n == "pubDate" || n == "date") {
        if (!f.updated) f.updated = textOf(child);
    }
}

void RSSParser::mapRDFItemChild(const formats::XMLElement& child, EntryFields& f, EntryLinks& links) {
    auto name = child.localName();
    if (!name) return;
    const std::string& n = *name;
    if (n == "description") {
        f.summary = textOrXML(child);
        f.summaryNode = child.node();
    } else if (n == "encoded") {
        f.content = textOrXML(child);
        f.contentNode = child.node();
    } else if (n == "link") storeLinks(child, links);
    else if (n == "title") f.title = textOf(child);
    else if (n == "date") {
        if (!f.updated) f.updated = textOf(child);
    } else if (n == "creator") f.author = textOf(child);
}

} // namespace quillan::content
