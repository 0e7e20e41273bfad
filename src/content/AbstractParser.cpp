#include "src/content/AbstractParser.h"

#include "platform/foundation/Log.h"
#include "platform/foundation/ProcessorBudget.h"
#include "platform/foundation/Text.h"
#include "platform/foundation/URL.h"
#include "src/content/FeedParser.h"
#include "src/content/FeedText.h"

#include <libxml/tree.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <mutex>
#include <type_traits>
#include <utility>

namespace quillan::content {

using foundation::hasPrefix;
using FeedText::trimmed;

namespace {

constexpr long long kDefaultMaxEntries = 100;
std::atomic<long long> gMaxEntries{kDefaultMaxEntries};

long long capOf(long long count) { return count > 0 ? count : kDefaultMaxEntries; }

// True when trimming cannot change the text: it starts and ends with a visible ASCII character,
// which no reading of white space counts. Saves a copy of every address already clean.
bool needsNoTrim(std::string_view text) {
    auto visible = [](char c) { return c > 0x20 && c < 0x7F; };
    return !text.empty() && visible(text.front()) && visible(text.back());
}

// Whether the address begins with a scheme ("http:", "mailto:"): it is absolute, whatever follows.
bool hasScheme(std::string_view text) {
    auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (text.empty() || !letter(text[0])) return false;
    for (std::size_t i = 1; i < text.size(); ++i) {
        const char c = text[i];
        if (c == ':') return true;
        if (!letter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
    }
    return false;
}

// The text as a base to resolve against: an absolute http(s) URL with a host.
std::optional<foundation::URL> httpBase(std::string_view text) {
    auto url = foundation::URL::parse(text);
    if (!url || !url->hasAuthority() || url->host().empty()) return std::nullopt;
    const std::string scheme = foundation::asciiLowercase(url->scheme());
    if (scheme != "http" && scheme != "https") return std::nullopt;
    return url;
}

// `address` resolved against `base`. Feeds leave blanks and quotes in addresses (letters of other
// scripts read as written): an address that does not read as written is read with those escaped.
std::optional<std::string> resolveAgainst(const std::string& address, const foundation::URL& base) {
    if (auto url = foundation::URL::parse(address, base)) return url->absoluteString();
    static const foundation::CharacterSet kKept =
        foundation::CharacterSet::urlLegal().unionWith(foundation::CharacterSet::fromCharacters("%"));
    if (auto url = foundation::URL::parse(foundation::addingPercentEncoding(address, kKept), base))
        return url->absoluteString();
    return std::nullopt;
}

// "http://" and the host of an address, when it has one.
OptionalString hostOf(const OptionalString& address) {
    if (!address) return std::nullopt;
    auto url = foundation::URL::parse(*address);
    if (!url) return std::nullopt;
    std::string host = url->host();
    if (host.empty()) return std::nullopt;
    return host;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Settings and life

long long AbstractParser::maxEntries() { return gMaxEntries.load(std::memory_order_relaxed); }

void AbstractParser::setMaxEntries(long long count) { gMaxEntries.store(capOf(count), std::memory_order_relaxed); }

AbstractParser::AbstractParser(std::shared_ptr<formats::XMLDocument> doc, std::weak_ptr<FeedParser> object)
    : object_(std::move(object)),
      doc_(std::move(doc)),
      // The third reads a fraction of a second ("SS"), not seconds: its seconds are lost.
      dateFormatArray_{"EEE, d MMM yyyy HH:mm:ss", "yyyy-MM-dd'T'HH:mm:ssz", "yyyy-MM-dd'T'HH:mm:SS"},
      entryLimit_(maxEntries()) {}

AbstractParser::~AbstractParser() { FeedDates::giveBack(std::move(dates_)); }

void AbstractParser::setEntryLimit(long long count) { entryLimit_ = capOf(count); }

std::shared_ptr<Feed> AbstractParser::parse() { return nullptr; }

void AbstractParser::setFeed(std::shared_ptr<Feed> feed) {
    feed_ = std::move(feed);
    host_ = feed_ ? feed_->host() : std::nullopt;
    entryCount_ = feed_ ? static_cast<long long>(feed_->entries().size()) : 0;
    feedLinks_.clear();
    firstLinkHostKnown_ = false;
    if (feed_) {
        auto links = feed_->links();
        std::sort(links.begin(), links.end(),
                  [](const auto& a, const auto& b) { return a->order().value_or(0) < b->order().value_or(0); });
        feedLinks_ = std::move(links);
    }
}

void AbstractParser::setDocumentAddress(const std::string& address) { documentBase_ = httpBase(address); }

std::optional<foundation::URL> AbstractParser::baseOf(const _xmlNode* node) const {
    // The xml:base values from the node outwards; most documents have none.
    std::vector<std::string> bases;
    for (auto* n = const_cast<xmlNodePtr>(node); n && n->type == XML_ELEMENT_NODE; n = n->parent) {
        for (xmlAttrPtr a = n->properties; a; a = a->next) {
            if (!a->ns || !a->ns->href || !xmlStrEqual(a->ns->href, XML_XML_NAMESPACE) ||
                !xmlStrEqual(a->name, reinterpret_cast<const xmlChar*>("base")))
                continue;
            xmlChar* value = xmlNodeListGetString(n->doc, a->children, 1);
            bases.push_back(value ? trimmed(reinterpret_cast<const char*>(value)) : std::string());
            if (value) xmlFree(value);
            break;
        }
    }
    std::optional<foundation::URL> base = documentBase_;
    // Each xml:base is read against the one outside it; one that gives no http(s) address is
    // passed over.
    for (auto it = bases.rbegin(); it != bases.rend(); ++it) {
        std::optional<std::string> resolved = base ? resolveAgainst(*it, *base) : std::optional<std::string>(*it);
        if (auto next = resolved ? httpBase(*resolved) : std::nullopt) base = std::move(next);
    }
    return base;
}

const std::optional<foundation::URL>& AbstractParser::hostAsBase() const {
    // Read again only when the host has changed since (it is set once per feed, but read for
    // every relative link).
    if (!hostBaseKnown_ || hostBaseOf_ != host_) {
        hostBase_ = host_ ? httpBase(*host_) : std::nullopt;
        hostBaseOf_ = host_;
        hostBaseKnown_ = true;
    }
    return hostBase_;
}

OptionalString AbstractParser::thumbnailAddress(OptionalString address, const _xmlNode* node) const {
    if (!address) return address;
    // An address already clean (the usual case) is looked at as it is, not copied.
    std::string trimmedAddress;
    const std::string* clean = &*address;
    if (!needsNoTrim(*address)) clean = &(trimmedAddress = trimmed(*address));
    if (!isRelative(*clean)) return address;
    if (auto resolved = resolvedAddress(*clean, node, hostAsBase())) return resolved;
    return address;
}

bool AbstractParser::isRelative(const std::string& address) { return !address.empty() && !hasScheme(address); }

std::optional<std::string> AbstractParser::resolvedAddress(const std::string& address, const _xmlNode* node,
                                                           const std::optional<foundation::URL>& fallback) const {
    if (!isRelative(address)) return std::nullopt;
    std::optional<foundation::URL> base = node ? baseOf(node) : documentBase_;
    if (!base) base = fallback;
    if (!base) return std::nullopt;
    return resolveAgainst(address, *base);
}

void AbstractParser::setFeedHost(OptionalString host) {
    host_ = std::move(host);
    if (feed_) feed_->setHost(host_);
}

namespace {

// A new object of the class in the store front, listed in `created` when a reading records them.
std::shared_ptr<store::ManagedObject> createRecorded(const std::shared_ptr<DataStore>& store, const std::string& className,
                                                     CreatedObjects* created) {
    if (!store) return nullptr;
    auto object = store->createObjectOfClass(className);
    if (object && created) created->push_back(object);
    return object;
}

} // namespace

std::shared_ptr<store::ManagedObject> AbstractParser::createObjectOfClass(const std::string& className) {
    return createRecorded(objectStore_, className, created_);
}

bool AbstractParser::beginStream(const formats::XMLElement&) { return false; }

void AbstractParser::streamItem(const formats::XMLElement&) {}

std::shared_ptr<Feed> AbstractParser::finishStream(std::shared_ptr<formats::XMLDocument> document) {
    setDoc(std::move(document));
    return feed_;
}

void AbstractParser::beginStreamingEntries() {
    streamGeo_.setObjectStore(objectStore_);
    streamGeo_.setHeldReports(&held_);
}

void AbstractParser::streamEntry(const formats::XMLNode& node, const ChildMapping& mapChild, const FieldsHook& childrenMapped) {
    if (streamTaken_ >= entryLimit_) return;
    ++streamTaken_;
    parseEntry(node, &streamGeo_, mapChild, childrenMapped);
}

void AbstractParser::holdReports() { held_.holding = true; }

void AbstractParser::releaseReports() {
    HeldReports held = std::move(held_);
    held_ = HeldReports();
    std::size_t sent = 0;
    for (const auto& line : held.lines) {
        for (; sent < line.afterProgress; ++sent) sendProgress();
        foundation::logLine(line.object, __FILE__, line.line, {line.lead, line.text});
    }
    for (; sent < held.progress; ++sent) sendProgress();
}

void AbstractParser::dropReports() { held_ = HeldReports(); }

// ---------------------------------------------------------------------------------------------
// Reading elements

// Only element children get a wrapper: the white space between them is never read.
std::vector<std::shared_ptr<formats::XMLElement>> AbstractParser::childElements(const formats::XMLNode& node) {
    std::vector<std::shared_ptr<formats::XMLElement>> out;
    xmlNodePtr n = node.node();
    if (!n || n->type != XML_ELEMENT_NODE) {
        for (auto& child : node.children())
            if (child && child->kind() == formats::kXMLElementKind)
                out.push_back(std::static_pointer_cast<formats::XMLElement>(child));
        return out;
    }
    std::size_t count = 0;
    for (xmlNodePtr c = n->children; c; c = c->next) count += c->type == XML_ELEMENT_NODE;
    // A list of a million children is read as long as it is made: the feed's time is charged.
    foundation::ProcessorBudget::charge(count);
    out.reserve(count);
    for (xmlNodePtr c = n->children; c; c = c->next)
        if (c->type == XML_ELEMENT_NODE)
            if (auto wrapper = formats::XMLNode::nodeWithLibXMLNode(c))
                out.push_back(std::static_pointer_cast<formats::XMLElement>(wrapper));
    return out;
}

std::optional<std::string> AbstractParser::textOf(const formats::XMLNode& node) { return node.stringValue(); }

std::optional<std::string> AbstractParser::attributeText(const formats::XMLElement& element, const std::string& name) {
    if (name.find('\0') == std::string::npos) return attributeText(element, name.c_str());
    // No attribute name holds a NUL: only the tree's reading can answer (nothing, or its failure).
    auto attribute = element.attributeForName(name);
    if (!attribute) return std::nullopt;
    return attribute->stringValue();
}

namespace {

// The value of the element's first attribute named as `a` (which is that attribute): a plain
// value (one text node, the usual case) is read in place; anything else (entity references, no
// value) through the tree's own reading, which finds the same first match.
OptionalString attributeValue(const formats::XMLElement& element, xmlAttrPtr a) {
    xmlNodePtr value = a->children;
    if (value && value->type == XML_TEXT_NODE && !value->next && value->content)
        return std::string(reinterpret_cast<const char*>(value->content));
    auto attribute = element.attributeForName(reinterpret_cast<const char*>(a->name));
    if (!attribute) return std::nullopt;
    return attribute->stringValue();
}

} // namespace

std::optional<std::string> AbstractParser::attributeText(const formats::XMLElement& element, const char* name) {
    if (xmlNodePtr n = element.node()) {
        for (xmlAttrPtr a = n->properties; a; a = a->next)
            if (a->name && std::strcmp(name, reinterpret_cast<const char*>(a->name)) == 0) return attributeValue(element, a);
        return std::nullopt; // no attribute of that name
    }
    auto attribute = element.attributeForName(name);
    if (!attribute) return std::nullopt;
    return attribute->stringValue();
}

std::string AbstractParser::textOrXML(const formats::XMLNode& node) {
    if (auto text = node.stringValue()) return std::move(*text);
    return node.XMLStringWithOptions(3);
}

// ---------------------------------------------------------------------------------------------
// Links

namespace {

// The values of the named attributes of an element, read in one walk over its attributes: each
// name gets what attributeText gives it (the value of its first attribute of that name). A link
// reads five of them.
template <std::size_t N>
void attributeTexts(const formats::XMLElement& element, const char* const (&names)[N], OptionalString (&values)[N]) {
    xmlNodePtr n = element.node();
    bool found[N] = {};
    std::size_t left = N;
    for (xmlAttrPtr a = n->properties; a && left; a = a->next) {
        if (!a->name) continue;
        const char* name = reinterpret_cast<const char*>(a->name);
        for (std::size_t i = 0; i < N; ++i) {
            if (found[i] || name[0] != names[i][0] || std::strcmp(name, names[i]) != 0) continue;
            found[i] = true;
            --left;
            values[i] = attributeValue(element, a);
            break;
        }
    }
}

} // namespace

template <class L>
std::shared_ptr<L> AbstractParser::storeLink(const formats::XMLElement& element, std::vector<std::shared_ptr<L>>& links) {
    OptionalString type, title, rel, address;
    if (element.node()) {
        static constexpr const char* kNames[] = {"type", "title", "rel", "href", "url"};
        OptionalString values[5];
        attributeTexts(element, kNames, values);
        type = std::move(values[0]);
        title = std::move(values[1]);
        rel = std::move(values[2]);
        address = values[3] ? std::move(values[3]) : std::move(values[4]);
    } else {
        type = attributeText(element, "type");
        title = attributeText(element, "title");
        rel = attributeText(element, "rel");
        address = attributeText(element, "href");
        if (!address) address = attributeText(element, "url");
    }
    if (!address) address = textOf(element);
    // Feeds often wrap the address in white space and line breaks; read around them, so a full
    // address is not mistaken for a relative one.
    if (address && !needsNoTrim(*address)) address = trimmed(*address);
    // A relative address is resolved; with no base known yet it stays as written. What the
    // host's plain concatenation made of it before is kept for the entry's former identity.
    std::optional<std::string> former;
    if (address && !hasPrefix(*address, "http")) former = host_ ? *host_ + *address : *address;
    if (address && isRelative(*address))
        if (auto resolved = resolvedAddress(*address, element.node(), hostAsBase())) address = std::move(resolved);

    auto link = createObjectOfClass<L>();
    if (!link) return nullptr;
    if constexpr (std::is_same_v<L, FeedLink>) firstLinkHostKnown_ = false;
    if constexpr (std::is_same_v<L, EntryLink>)
        if (former && *former != *address) formerHrefs_.emplace_back(link.get(), std::move(*former));
    const bool alternate = rel && *rel == "alternate";
    OptionalString host = host_ ? std::nullopt : hostOf(address);
    // A new link has none of these yet: only values that are there need writing. Its order goes
    // in with them, unless it is the alternate one.
    link->setPresentTexts(address, type, title, rel,
                          alternate ? std::nullopt : OptionalInteger(static_cast<long long>(links.size())));
    // An alternate link is kept without an order until the list is whole: placeAlternateLinksFirst
    // then puts it first, once, rather than moving every link down as each alternate comes.
    links.push_back(link);
    if (!host_ && host) setFeedHost("http://" + *host);
    return link;
}

template <class L> void AbstractParser::placeAlternateLinksFirst(std::vector<std::shared_ptr<L>>& links) {
    // Only an alternate link was stored without an order.
    std::vector<std::shared_ptr<L>> arranged;
    for (auto it = links.rbegin(); it != links.rend(); ++it)
        if (*it && !(*it)->order()) arranged.push_back(*it);
    if (arranged.empty()) return;
    // The alternate links go first, the last one read first, each one having gone to the front as
    // it came; the others follow in their order, so `order` is each link's position and the first
    // link is never a tie.
    for (auto& link : links)
        if (!link || link->order()) arranged.push_back(std::move(link));
    links = std::move(arranged);
    for (std::size_t i = 0; i < links.size(); ++i)
        if (links[i]) links[i]->setOrder(static_cast<long long>(i));
}

std::shared_ptr<FeedLink> AbstractParser::storeLinks(const formats::XMLElement& element,
                                                     std::vector<std::shared_ptr<FeedLink>>& links) {
    return storeLink(element, links);
}

std::shared_ptr<EntryLink> AbstractParser::storeLinks(const formats::XMLElement& element,
                                                      std::vector<std::shared_ptr<EntryLink>>& links) {
    return storeLink(element, links);
}

// ---------------------------------------------------------------------------------------------
// Entries

AbstractParser::EntryFields AbstractParser::EntryFields::of(const Entry& e) {
    EntryFields f;
    f.guid = e.guid();
    f.title = e.title();
    f.author = e.author();
    f.updated = e.updated();
    f.summary = e.summary();
    f.content = e.content();
    f.formattedDescription = e.formattedDescription();
    f.mediaSummary = e.mediaSummary();
    f.type = e.type();
    f.thumbnailURL = e.thumbnailURL();
    f.fullSizedImageURL = e.fullSizedImageURL();
    f.useHost = e.useHost();
    return f;
}

void AbstractParser::EntryFields::moveTo(Entry& e, OptionalInteger order) {
    // A fresh entry has nothing set, so only present values need writing; an entry read back by
    // EntryFields::of gets every value, absent ones included.
    const bool fresh = forNewEntry || (!e.guid() && !e.title() && !e.summary() && !e.content() && !e.author() && !e.updated());
    e.setTexts(*this, fresh, useHost || !fresh ? &useHost : nullptr, order);
}

void AbstractParser::addObjectWithEntry(const std::shared_ptr<Entry>& entry) {
    if (!entry) return;
    auto fields = EntryFields::of(*entry);
    auto links = entry->links();
    std::sort(links.begin(), links.end(),
              [](const auto& a, const auto& b) { return a->order().value_or(0) < b->order().value_or(0); });
    finishEntry(entry, fields, links);
}

std::shared_ptr<Feed> AbstractParser::beginFeed() {
    auto feed = createObjectOfClass<Feed>();
    if (feed) setFeed(feed);
    return feed;
}

void AbstractParser::attachFeedLinks(std::vector<std::shared_ptr<FeedLink>> links) {
    placeAlternateLinksFirst(links);
    feedLinks_ = links;
    if (feed_) feed_->setLinks(std::move(links));
}

void AbstractParser::parseEntries(const formats::XMLNode::NodeList& nodes, const ChildMapping& mapChild,
                                  const FieldsHook& childrenMapped) {
    GeoParser geo;
    geo.setObjectStore(objectStore_);
    EntryBatch batch(*this);
    long long taken = 0;
    for (const auto& node : nodes) {
        if (taken++ >= entryLimit_) break;
        foundation::ProcessorBudget::charge();
        parseEntry(*node, &geo, mapChild, childrenMapped);
    }
    batch.finish();
}

void AbstractParser::parseEntry(const formats::XMLNode& node, GeoParser* geo, const ChildMapping& mapChild,
                                const FieldsHook& childrenMapped) {
    // Every object of the entry is made and written under one taking of the store front's lock:
    // each accessor then takes it again without the atomic operations a first taking costs (some
    // twenty per entry otherwise). Another thread's work on the front waits at most one entry (or
    // the finishing of one batch of them), and the progress report (which may wait for the main
    // thread) goes out after it is let go.
    std::shared_ptr<store::ManagedObjectContext> context = objectStore_ ? objectStore_->managedObjectContext() : nullptr;
    std::unique_lock<store::ManagedObjectContext> hold;
    if (context) hold = std::unique_lock<store::ManagedObjectContext>(*context);
    auto entry = createObjectOfClass<Entry>();
    if (!entry) return;
    EntryFields fields;
    fields.forNewEntry = true;
    fields.entryNode = node.node();
    formerHrefs_.clear();
    // The list is the parser's, emptied for each entry: its block serves every entry.
    EntryLinks& links = entryLinks_;
    links.clear();
    if (geo) {
        geo->beginNewEntry(entry);
        if (batching_) {
            geo->holdPoints();
            pendingGeo_ = geo;
        }
    }
    // An entry of a million links or categories is read as long as it is made.
    foundation::ProcessorBudget* const budget = foundation::ProcessorBudget::current();
    auto mapOne = [&](const formats::XMLElement& child) {
        if (budget) budget->spendOrThrow();
        if (geo) geo->parseGeoWithEntry(entry, child);
        mapChild(child, fields, links);
    };
    xmlNodePtr n = node.node();
    if (n && n->type == XML_ELEMENT_NODE) {
        // The item's wrapper keeps the tree alive: its children are walked in place, without a
        // list of shares in the tree.
        for (xmlNodePtr c = n->children; c; c = c->next)
            if (c->type == XML_ELEMENT_NODE)
                if (auto* child = formats::XMLNode::wrapperOfLibXMLNode(c))
                    mapOne(static_cast<const formats::XMLElement&>(*child));
    } else {
        for (const auto& child : childElements(node)) mapOne(*child);
    }
    if (childrenMapped) childrenMapped(fields);
    if (batching_) {
        // The links and former addresses go with the entry; the parser's own start again, with
        // room for as many links as this entry had.
        const std::size_t linkCount = links.size();
        pendingEntries_.push_back({std::move(entry), std::move(fields), std::move(links), std::move(formerHrefs_)});
        formerHrefs_.clear();
        links.clear();
        links.reserve(linkCount);
        if (hold) hold.unlock();
        if (pendingEntries_.size() >= kEntryBatch) finishPendingEntries();
        return;
    }
    placeAlternateLinksFirst(links);
    entry->setLinks(links);
    completeEntry(entry, fields, links);
    links.clear(); // the links belong to the entry now, not to the parser
    if (hold) hold.unlock();
    reportProgress();
}

AbstractParser::EntryBatch::EntryBatch(AbstractParser& parser) : parser_(parser) { parser_.batching_ = true; }

void AbstractParser::EntryBatch::finish() { parser_.finishPendingEntries(); }

AbstractParser::EntryBatch::~EntryBatch() {
    parser_.batching_ = false;
    parser_.pendingEntries_.clear();
    if (parser_.pendingGeo_) std::exchange(parser_.pendingGeo_, nullptr)->dropHeldPoints();
}

void AbstractParser::finishPendingEntries() {
    if (pendingEntries_.empty()) return;
    {
        std::shared_ptr<store::ManagedObjectContext> context = objectStore_ ? objectStore_->managedObjectContext() : nullptr;
        std::unique_lock<store::ManagedObjectContext> hold;
        if (context) hold = std::unique_lock<store::ManagedObjectContext>(*context);
        // The points and links go to their entries, then completeEntry's steps, each over every
        // entry in turn.
        if (pendingGeo_) std::exchange(pendingGeo_, nullptr)->placeHeldPoints();
        for (auto& p : pendingEntries_) {
            placeAlternateLinksFirst(p.links);
            p.entry->setLinks(p.links);
        }
        for (auto& p : pendingEntries_) {
            formerHrefs_ = std::move(p.formerHrefs);
            readBody(p.fields, p.links);
        }
        for (auto& p : pendingEntries_) fillFormattedDescription(p.fields);
        for (auto& p : pendingEntries_) normaliseDate(p.fields);
        for (auto& p : pendingEntries_) {
            fillMediaSummary(p.fields);
            addToFeed(p.entry, p.fields);
        }
    }
    const std::size_t finished = pendingEntries_.size();
    pendingEntries_.clear();
    for (std::size_t i = 0; i < finished; ++i) reportProgress();
}

void AbstractParser::finishEntry(const std::shared_ptr<Entry>& entry, EntryFields& f, const EntryLinks& links) {
    completeEntry(entry, f, links);
    reportProgress();
}

void AbstractParser::completeEntry(const std::shared_ptr<Entry>& entry, EntryFields& f, const EntryLinks& links) {
    readBody(f, links);
    fillFormattedDescription(f);
    normaliseDate(f);
    fillMediaSummary(f);
    addToFeed(entry, f);
}

void AbstractParser::readBody(EntryFields& f, const EntryLinks& links) {
    takeThumbnailFromBody(f);
    takeThumbnailFromImageLinks(f, links);
    applyTitleRules(f);
    trimLinkAddresses(links);
    fillIdentity(f, links);
    formerHrefs_.clear();
}

const OptionalString& AbstractParser::firstLinkHost() {
    if (!firstLinkHostKnown_) {
        firstLinkHost_ = feedLinks_.empty() ? std::nullopt : hostOf(feedLinks_.front()->href());
        firstLinkHostKnown_ = true;
    }
    return firstLinkHost_;
}

// The first image of the body, unless the body carries tracking images; a media thumbnail
// already read wins.
void AbstractParser::takeThumbnailFromBody(EntryFields& f) {
    const OptionalString& source = (f.content && !f.content->empty()) ? f.content : f.summary;
    // One search for the word (a string's find looks again at every "t" of the body).
    constexpr std::string_view kTracking = "tracking";
    if (!source || ::memmem(source->data(), source->size(), kTracking.data(), kTracking.size())) return;
    // Line breaks are taken out before looking (copying only when there are any).
    std::string flat;
    std::string_view body = *source;
    if (body.find('\n') != std::string_view::npos || body.find('\r') != std::string_view::npos) {
        flat.reserve(source->size());
        for (char c : *source)
            if (c != '\n' && c != '\r') flat += c;
        body = flat;
    }
    auto found = FeedText::firstImageSource(body);
    if (!found) return;
    std::string src = trimmed(*found);
    const bool absolute = hasPrefix(src, "http");
    f.useHost = !absolute;
    if (f.thumbnailURL) return; // a media thumbnail read already wins: only useHost is news
    std::string address;
    // A relative source is read against the body's base (its element's xml:base, the entry's,
    // the feed's and the document's address); a document read without an address falls back
    // on the site of the feed's first link, else the feed's host.
    const _xmlNode* bodyNode = &source == &f.content ? f.contentNode : f.summaryNode;
    auto fallback = [&]() -> std::optional<foundation::URL> {
        std::optional<foundation::URL> site;
        if (const OptionalString& host = firstLinkHost()) site = foundation::URL::parse("http://" + *host);
        if (!site || site->host().empty()) site = hostAsBase();
        return site;
    };
    std::optional<std::string> resolved;
    if (!absolute) resolved = resolvedAddress(src, bodyNode ? bodyNode : f.entryNode, fallback());
    if (absolute) address = std::move(src);
    else if (resolved) address = std::move(*resolved);
    else if (hasScheme(src)) address = std::move(src);
    else if (const OptionalString& host = firstLinkHost()) address = "http://" + *host + src;
    else address = host_ ? *host_ + src : std::move(src);
    if (auto unescaped = foundation::replacingPercentEscapes(address, foundation::kUTF8StringEncoding))
        f.thumbnailURL = std::move(*unescaped);
}

// Else an image-typed link of the item (the last one met).
void AbstractParser::takeThumbnailFromImageLinks(EntryFields& f, const EntryLinks& links) {
    if (f.thumbnailURL) return;
    for (const auto& link : links)
        if (contains(link->type(), "image")) f.thumbnailURL = link->href();
}

// Microblog rules by the feed's host; every other title is cleaned.
void AbstractParser::applyTitleRules(EntryFields& f) const {
    if (contains(host_, "search.twitter.com")) {
        // "name (Full Name)": the title is the name, the author what the parentheses hold.
        if (f.author) {
            std::size_t open = f.author->find(" (");
            if (open != std::string::npos) {
                std::string rest = f.author->substr(open + 2);
                std::size_t close = rest.find(')');
                f.title = f.author->substr(0, open);
                f.author = close == std::string::npos ? rest : rest.substr(0, close);
            }
        }
        f.type = "twitterSearch";
    } else if (contains(host_, "twitter.com")) {
        if (f.title) f.title = FeedText::cleaned(*f.title);
        f.type = "twitterUserTimeline";
    } else if (f.title) {
        f.title = FeedText::cleaned(*f.title);
    }
}

void AbstractParser::trimLinkAddresses(const EntryLinks& links) {
    for (const auto& link : links) {
        if (link->hrefSatisfies(needsNoTrim)) continue; // the usual case, seen without a copy
        if (auto href = link->href()) {
            std::string clean = trimmed(*href);
            if (clean != *href) link->setHref(std::move(clean));
        }
    }
}

// The first link and the title, when the feed gives no identity.
void AbstractParser::fillIdentity(EntryFields& f, const EntryLinks& links) {
    if (f.guid) return;
    if (!links.empty()) {
        OptionalString href = links.front()->href();
        if (href || f.title) f.guid = href.value_or("") + f.title.value_or("");
        // A stored copy may know the entry by the link its host's concatenation made.
        for (const auto& [link, former] : formerHrefs_)
            if (link == links.front().get() && f.guid) formerIdentities_[*f.guid] = former + f.title.value_or("");
    } else {
        f.guid = f.title;
    }
}

// One plain line for list rows: the cleaned body, else the title, else the author.
void AbstractParser::fillFormattedDescription(EntryFields& f) {
    if (f.summary || f.content) f.formattedDescription = FeedText::cleaned(f.summary ? *f.summary : *f.content);
    if (FeedText::isBlank(f.formattedDescription)) f.formattedDescription = f.title;
    if (FeedText::isBlank(f.formattedDescription)) f.formattedDescription = f.author;
}

// The first pattern that reads the date rewrites it; otherwise it stays as the feed wrote it.
void AbstractParser::normaliseDate(EntryFields& f) {
    if (!f.updated) return;
    for (const auto& pattern : dateFormatArray_) {
        if (auto normalised = formatDate(*f.updated, pattern)) {
            f.updated = std::move(normalised);
            return;
        }
    }
}

// The caption: trimmed, or the summary as it is.
void AbstractParser::fillMediaSummary(EntryFields& f) {
    if (f.mediaSummary) f.mediaSummary = trimmed(*f.mediaSummary);
    else f.mediaSummary = f.summary;
}

void AbstractParser::addToFeed(const std::shared_ptr<Entry>& entry, EntryFields& f) {
    f.moveTo(*entry, entryCount_++);
    if (feed_) entry->setFeed(feed_);
}

void AbstractParser::reportProgress() {
    if (held_.holding) ++held_.progress;
    else sendProgress();
}

void AbstractParser::sendProgress() {
    if (auto object = object_.lock()) object->feedParserIncrementProcessingProgress();
}

std::optional<std::string> AbstractParser::formatDate(const std::string& text, const std::string& pattern) {
    // Taken at the first date: the parsers that read none (a feed parser whose entries another
    // reads, a geo parser) then never hold the thread's set while the one reading dates makes
    // another, only to give back the set that has done nothing in its place.
    if (!dates_) dates_ = FeedDates::borrow();
    return dates_->format(text, pattern);
}

// ---------------------------------------------------------------------------------------------
// Geo

std::shared_ptr<store::ManagedObject> GeoParser::createObjectOfClass(const std::string& className) {
    return createRecorded(objectStore_, className, created_);
}

namespace {

// The leading number of the text, as a single-precision value (0 when there is none).
double coordinate(std::string_view text) {
    double value = foundation::parseDouble(text);
    if (value > std::numeric_limits<float>::max()) return std::numeric_limits<double>::infinity();
    if (value < -std::numeric_limits<float>::max()) return -std::numeric_limits<double>::infinity();
    return static_cast<double>(static_cast<float>(value));
}

} // namespace

void GeoParser::parseGeoWithEntry(const std::shared_ptr<Entry>& entry, const formats::XMLElement& element) {
    if (!entry) return;
    // Every child of an item comes through here: its name is looked at in place.
    xmlNodePtr node = element.node();
    std::optional<std::string_view> name;
    if (node && node->name) name = std::string_view(reinterpret_cast<const char*>(node->name));
    std::optional<std::string> named;
    if (!node) {
        named = element.localName();
        if (named) name = *named;
    }
    // Most children are none of the three, and their first letter says so.
    if (!name || name->empty() || ((*name)[0] != 'l' && (*name)[0] != 'p')) return;
    std::optional<double> latitude, longitude;
    if (*name == "lat") {
        if (auto text = element.stringValue()) latitude = coordinate(*text);
    } else if (*name == "long") {
        if (auto text = element.stringValue()) longitude = coordinate(*text);
    } else if (*name == "point") {
        std::string text = trimmed(element.stringValue().value_or(""));
        // "lat long" or "lat,long"; empty pieces ("lat, long") are skipped.
        std::string_view pieces[2];
        std::size_t found = 0;
        std::size_t start = 0;
        for (std::size_t i = 0; i <= text.size() && found < 2; ++i) {
            if (i == text.size() || text[i] == ' ' || text[i] == ',') {
                if (i > start) pieces[found++] = std::string_view(text).substr(start, i - start);
                start = i + 1;
            }
        }
        if (found == 2) {
            latitude = coordinate(pieces[0]);
            longitude = coordinate(pieces[1]);
        }
        const int at = __LINE__; // one line, whether it is written now or held
        // A held line keeps the point's text alone (short enough to need no block of its own).
        constexpr const char* kLead = "####### POINT ";
        if (held_ && held_->holding) held_->lines.push_back({held_->progress, this, at, kLead, std::move(text)});
        else foundation::logLine(this, __FILE__, at, {kLead, text});
    } else {
        return;
    }
    if (!latitude && !longitude) return;
    if (holdingPoints_) {
        heldPoints_.push_back({entry, latitude, longitude});
        return;
    }
    // The entry being read keeps the point made for it (saves a lookup per element).
    placePoint(entry, entry == lastEntry_ ? lastPoint_ : entry->geoPoint(), latitude, longitude);
}

void GeoParser::placeHeldPoints() {
    holdingPoints_ = false;
    // Held entries were new when read: one not seen last has no point yet.
    for (auto& held : heldPoints_)
        placePoint(held.entry, held.entry == lastEntry_ ? lastPoint_ : nullptr, held.latitude, held.longitude);
    heldPoints_.clear();
}

void GeoParser::dropHeldPoints() {
    holdingPoints_ = false;
    heldPoints_.clear();
}

void GeoParser::placePoint(const std::shared_ptr<Entry>& entry, std::shared_ptr<EntryGeoPoint> point,
                           std::optional<double> latitude, std::optional<double> longitude) {
    if (!point) {
        auto created = std::dynamic_pointer_cast<EntryGeoPoint>(createObjectOfClass(EntryGeoPoint::entityName()));
        if (!created) return;
        entry->setGeoPoint(created);
        point = created;
    }
    lastEntry_ = entry;
    lastPoint_ = point;
    // A point's two coordinates go in together.
    if (latitude && longitude) point->setLatLng(*latitude, *longitude);
    else if (latitude) point->setLat(*latitude);
    else point->setLng(*longitude);
}

} // namespace quillan::content
