#include "src/content/AbstractParser.h"

#include "platform/foundation/Locale.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Text.h"
#include "platform/foundation/URL.h"
#include "src/content/FeedParser.h"
#include "src/content/FeedText.h"

#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <atomic>

namespace quillan::content {

using foundation::hasPrefix;
using foundation::trimWhitespaceAndNewlines;

namespace {

constexpr long long kDefaultMaxEntries = 100;
std::atomic<long long> gMaxEntries{kDefaultMaxEntries};

long long capOf(long long count) { return count > 0 ? count : kDefaultMaxEntries; }

bool contains(const OptionalString& text, std::string_view needle) {
    return text && text->find(needle) != std::string::npos;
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
      entryLimit_(maxEntries()),
      localeIdentifier_(foundation::currentLocaleIdentifier()),
      timeZoneName_(foundation::systemTimeZoneName()) {}

AbstractParser::~AbstractParser() = default;

void AbstractParser::setEntryLimit(long long count) { entryLimit_ = capOf(count); }

std::shared_ptr<Feed> AbstractParser::parse() { return nullptr; }

void AbstractParser::setFeed(std::shared_ptr<Feed> feed) {
    feed_ = std::move(feed);
    host_ = feed_ ? feed_->host() : std::nullopt;
    entryCount_ = feed_ ? static_cast<long long>(feed_->entries().size()) : 0;
    feedLinks_.clear();
    if (feed_) {
        auto links = feed_->links();
        std::sort(links.begin(), links.end(),
                  [](const auto& a, const auto& b) { return a->order().value_or(0) < b->order().value_or(0); });
        feedLinks_ = std::move(links);
    }
}

void AbstractParser::setFeedHost(OptionalString host) {
    host_ = std::move(host);
    if (feed_) feed_->setHost(host_);
}

std::shared_ptr<store::ManagedObject> AbstractParser::createObjectOfClass(const std::string& className) {
    if (!objectStore_) return nullptr;
    return objectStore_->createObjectOfClass(className);
}

// ---------------------------------------------------------------------------------------------
// Reading elements

std::vector<std::shared_ptr<formats::XMLElement>> AbstractParser::childElements(const formats::XMLNode& node) {
    std::vector<std::shared_ptr<formats::XMLElement>> out;
    for (auto& child : node.children())
        if (child && child->kind() == formats::kXMLElementKind)
            out.push_back(std::static_pointer_cast<formats::XMLElement>(child));
    return out;
}

std::optional<std::string> AbstractParser::textOf(const formats::XMLNode& node) { return node.stringValue(); }

std::optional<std::string> AbstractParser::attributeText(const formats::XMLElement& element, const std::string& name) {
    auto attribute = element.attributeForName(name);
    if (!attribute) return std::nullopt;
    return attribute->stringValue();
}

std::string AbstractParser::textOrXML(const formats::XMLNode& node) {
    if (auto text = node.stringValue()) return *text;
    return node.XMLStringWithOptions(3);
}

// ---------------------------------------------------------------------------------------------
// Links

template <class L>
std::shared_ptr<L> AbstractParser::storeLink(const formats::XMLElement& element, std::vector<std::shared_ptr<L>>& links) {
    auto type = attributeText(element, "type");
    auto title = attributeText(element, "title");
    auto rel = attributeText(element, "rel");
    OptionalString address = attributeText(element, "href");
    if (!address) address = attributeText(element, "url");
    if (!address) address = textOf(element);
    // Feeds often wrap the address in white space and line breaks; read around them, so a full
    // address is not mistaken for a relative one.
    if (address) address = trimWhitespaceAndNewlines(*address);
    // A relative address is completed with the feed's host; with no host known yet it stays as
    // written.
    if (address && !hasPrefix(*address, "http") && host_) address = *host_ + *address;

    auto link = createObjectOfClass<L>();
    if (!link) return nullptr;
    link->setHref(address);
    link->setType(type);
    link->setTitle(title);
    link->setRel(rel);
    if (rel && *rel == "alternate") {
        // The alternate link goes first; the others move down one, so `order` stays each link's
        // position and the first link is never a tie.
        links.insert(links.begin(), link);
        for (std::size_t i = 0; i < links.size(); ++i) links[i]->setOrder(static_cast<long long>(i));
    } else {
        link->setOrder(static_cast<long long>(links.size()));
        links.push_back(link);
    }
    if (!host_) {
        if (auto host = hostOf(address)) setFeedHost("http://" + *host);
    }
    return link;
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

void AbstractParser::EntryFields::writeTo(Entry& e) const {
    // A fresh entry has nothing set, so only present values need writing; an entry read back by
    // EntryFields::of gets every value, absent ones included.
    const bool fresh = !e.guid() && !e.title() && !e.summary() && !e.content() && !e.author() && !e.updated();
    auto put = [&](const auto& value, auto setter) {
        if (value || !fresh) (e.*setter)(value);
    };
    put(guid, &Entry::setGuid);
    put(title, &Entry::setTitle);
    put(author, &Entry::setAuthor);
    put(updated, &Entry::setUpdated);
    put(summary, &Entry::setSummary);
    put(content, &Entry::setContent);
    put(formattedDescription, &Entry::setFormattedDescription);
    put(mediaSummary, &Entry::setMediaSummary);
    put(type, &Entry::setType);
    put(thumbnailURL, &Entry::setThumbnailURL);
    put(fullSizedImageURL, &Entry::setFullSizedImageURL);
    put(useHost, &Entry::setUseHost);
}

void AbstractParser::addObjectWithEntry(const std::shared_ptr<Entry>& entry) {
    if (!entry) return;
    auto fields = EntryFields::of(*entry);
    auto links = entry->links();
    std::sort(links.begin(), links.end(),
              [](const auto& a, const auto& b) { return a->order().value_or(0) < b->order().value_or(0); });
    finishEntry(entry, fields, links);
}

void AbstractParser::finishEntry(const std::shared_ptr<Entry>& entry, EntryFields& f,
                                 const std::vector<std::shared_ptr<EntryLink>>& links) {
    // 1. Thumbnail from the first image of the body, unless the body carries tracking images.
    const OptionalString& source = (f.content && !f.content->empty()) ? f.content : f.summary;
    if (source && source->find("tracking") == std::string::npos) {
        std::string flat;
        flat.reserve(source->size());
        for (char c : *source)
            if (c != '\n' && c != '\r') flat += c;
        if (auto found = FeedText::firstImageSource(flat)) {
            std::string src = trimWhitespaceAndNewlines(*found);
            std::string address;
            OptionalString firstLinkHost = feedLinks_.empty() ? std::nullopt : hostOf(feedLinks_.front()->href());
            if (hasPrefix(src, "http")) {
                address = src;
                f.useHost = false;
            } else if (firstLinkHost) {
                address = "http://" + *firstLinkHost + src;
                f.useHost = true;
            } else {
                address = host_ ? *host_ + src : src;
                f.useHost = true;
            }
            auto unescaped = foundation::replacingPercentEscapes(address, foundation::kUTF8StringEncoding);
            if (!f.thumbnailURL && unescaped) f.thumbnailURL = *unescaped;
        }
    }

    // 2. Else an image-typed link of the item.
    if (!f.thumbnailURL) {
        for (const auto& link : links)
            if (contains(link->type(), "image")) f.thumbnailURL = link->href();
    }

    // 3. Microblog rules by the feed's host.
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

    // 4. Link addresses trimmed.
    for (const auto& link : links) {
        if (auto href = link->href()) {
            std::string trimmed = trimWhitespaceAndNewlines(*href);
            if (trimmed != *href) link->setHref(trimmed);
        }
    }

    // 5. Identity: the first link and the title, when the feed gives none.
    if (!f.guid) {
        if (!links.empty()) {
            OptionalString href = links.front()->href();
            if (href || f.title) f.guid = href.value_or("") + f.title.value_or("");
        } else {
            f.guid = f.title;
        }
    }

    // 6. One plain line for list rows.
    if (f.summary || f.content) f.formattedDescription = FeedText::cleaned(f.summary ? *f.summary : *f.content);
    if (FeedText::isBlank(f.formattedDescription)) f.formattedDescription = f.title;
    if (FeedText::isBlank(f.formattedDescription)) f.formattedDescription = f.author;

    // 7. Date normalised by the first pattern that reads it.
    if (f.updated) {
        for (const auto& pattern : dateFormatArray_) {
            if (auto normalised = formatDate(*f.updated, pattern)) {
                f.updated = std::move(normalised);
                break;
            }
        }
    }

    // 8. Caption.
    if (f.mediaSummary) f.mediaSummary = trimWhitespaceAndNewlines(*f.mediaSummary);
    else f.mediaSummary = f.summary;

    // 9. Position and membership.
    f.writeTo(*entry);
    entry->setOrder(entryCount_++);
    if (feed_) entry->setFeed(feed_);

    // 10. Progress.
    if (auto object = object_.lock()) object->feedParserIncrementProcessingProgress();
}

// ---------------------------------------------------------------------------------------------
// Dates

icu::SimpleDateFormat* AbstractParser::formatterFor(const std::string& pattern) {
    auto it = formatters_.find(pattern);
    if (it != formatters_.end()) return it->second.get();
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale locale(localeIdentifier_.c_str());
    auto formatter = std::make_unique<icu::SimpleDateFormat>(icu::UnicodeString::fromUTF8(pattern), locale, status);
    if (U_FAILURE(status)) formatter.reset();
    if (formatter) {
        formatter->adoptTimeZone(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(timeZoneName_)));
        // Strict, as the platform's formatters are by default: no 31 February, no 25 o'clock.
        formatter->setLenient(false);
    }
    return formatters_.emplace(pattern, std::move(formatter)).first->second.get();
}

std::optional<std::string> AbstractParser::formatDate(const std::string& text, const std::string& pattern) {
    icu::SimpleDateFormat* in = formatterFor(pattern);
    icu::SimpleDateFormat* out = formatterFor(kNormalisedDatePattern);
    if (!in || !out) return std::nullopt;
    icu::UnicodeString input = icu::UnicodeString::fromUTF8(text);
    icu::ParsePosition position(0);
    UDate date = in->parse(input, position);
    // The whole text must be the date: "… 17:00:00 GMT" is not the first pattern.
    if (position.getErrorIndex() >= 0 || position.getIndex() == 0 || position.getIndex() != input.length())
        return std::nullopt;
    icu::UnicodeString printed;
    out->format(date, printed);
    std::string result;
    printed.toUTF8String(result);
    return result;
}

// ---------------------------------------------------------------------------------------------
// Geo

std::shared_ptr<store::ManagedObject> GeoParser::createObjectOfClass(const std::string& className) {
    if (!objectStore_) return nullptr;
    return objectStore_->createObjectOfClass(className);
}

namespace {

// The leading number of the text, as a single-precision value (0 when there is none).
double coordinate(const std::string& text) {
    double value = foundation::parseDouble(text);
    if (value > std::numeric_limits<float>::max()) return std::numeric_limits<double>::infinity();
    if (value < -std::numeric_limits<float>::max()) return -std::numeric_limits<double>::infinity();
    return static_cast<double>(static_cast<float>(value));
}

} // namespace

void GeoParser::parseGeoWithEntry(const std::shared_ptr<Entry>& entry, const formats::XMLElement& element) {
    if (!entry) return;
    auto name = element.localName();
    if (!name) return;
    OptionalString latitude, longitude;
    if (*name == "lat") {
        latitude = element.stringValue();
    } else if (*name == "long") {
        longitude = element.stringValue();
    } else if (*name == "point") {
        std::string text = trimWhitespaceAndNewlines(element.stringValue().value_or(""));
        QLOG(this, "####### POINT %s", text.c_str());
        // "lat long" or "lat,long"; empty pieces ("lat, long") are skipped.
        std::vector<std::string> pieces;
        std::string piece;
        for (char c : text + ' ') {
            if (c == ' ' || c == ',') {
                if (!piece.empty()) pieces.push_back(std::move(piece));
                piece.clear();
            } else {
                piece += c;
            }
        }
        if (pieces.size() >= 2) {
            latitude = pieces[0];
            longitude = pieces[1];
        }
    } else {
        return;
    }
    if (!latitude && !longitude) return;
    auto point = entry->geoPoint();
    if (!point) {
        auto created = std::dynamic_pointer_cast<EntryGeoPoint>(createObjectOfClass(EntryGeoPoint::entityName()));
        if (!created) return;
        entry->setGeoPoint(created);
        point = created;
    }
    if (latitude) point->setLat(coordinate(*latitude));
    if (longitude) point->setLng(coordinate(*longitude));
}

} // namespace quillan::content
