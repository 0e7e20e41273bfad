#include "src/content/AbstractParser.h"

#include "platform/foundation/Locale.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Text.h"
#include "platform/foundation/URL.h"
#include "src/content/FeedParser.h"
#include "src/content/FeedText.h"

#include <libxml/tree.h>
#include <unicode/calendar.h>
#include <unicode/dtfmtsym.h>
#include <unicode/locid.h>
#include <unicode/numsys.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <type_traits>

namespace quillan::content {

using foundation::hasPrefix;
using FeedText::trimmed;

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
// Dates
//
// Every date goes through ICU with the device's locale and zone, strictly (as the platform's
// formatters are by default) and only when the whole text is the date. Reading a date through
// SimpleDateFormat costs several microseconds, most of it in its general number parser, so the
// two shapes feeds write most ("Sat, 12 Dec 2026 17:05:09" and "2026-12-12T17:05:09Z") are read
// here by hand when they appear exactly so: the fields go into a clone of the formatter's own
// strict calendar, which validates them as the formatter would, and the result is printed from
// that calendar's fields with the locale's own names. Anything else, a locale whose calendar is
// not Gregorian or whose digits are not ASCII, and every other pattern take the ICU formatters.

struct AbstractParser::Dates {
    std::string locale;
    std::string zone;
    std::map<std::string, std::unique_ptr<icu::SimpleDateFormat>> formatters;

    bool fastPrepared = false;
    bool fastUsable = false;
    std::unique_ptr<icu::Calendar> local; // the device zone
    std::unique_ptr<icu::Calendar> utc;
    std::map<std::string, int, std::less<>> weekdays; // short name → 1...7
    std::map<std::string, int, std::less<>> months;   // short name → 0...11
    std::vector<std::string> weekdayNames, monthNames, amPm;

    icu::SimpleDateFormat* formatter(const std::string& pattern) {
        auto it = formatters.find(pattern);
        if (it != formatters.end()) return it->second.get();
        UErrorCode status = U_ZERO_ERROR;
        icu::Locale loc(locale.c_str());
        auto f = std::make_unique<icu::SimpleDateFormat>(icu::UnicodeString::fromUTF8(pattern), loc, status);
        if (U_FAILURE(status)) f.reset();
        if (f) {
            f->adoptTimeZone(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(zone)));
            f->setLenient(false);
        }
        return formatters.emplace(pattern, std::move(f)).first->second.get();
    }

    static std::string utf8(const icu::UnicodeString& s) {
        std::string out;
        s.toUTF8String(out);
        return out;
    }

    void prepareFast() {
        fastPrepared = true;
        icu::SimpleDateFormat* in = formatter(kFirstPattern);
        icu::SimpleDateFormat* out = formatter(kNormalisedDatePattern);
        if (!in || !out) return;
        if (std::strcmp(in->getCalendar()->getType(), "gregorian") != 0) return;
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::NumberingSystem> digits(icu::NumberingSystem::createInstance(icu::Locale(locale.c_str()), status));
        if (U_FAILURE(status) || !digits || std::strcmp(digits->getName(), "latn") != 0) return;
        const icu::DateFormatSymbols* symbols = out->getDateFormatSymbols();
        int32_t count = 0;
        const icu::UnicodeString* w = symbols->getShortWeekdays(count);
        if (count < 8) return;
        weekdayNames.assign(8, std::string());
        for (int i = 1; i <= 7; ++i) weekdays[weekdayNames[i] = utf8(w[i])] = i;
        const icu::UnicodeString* m = symbols->getShortMonths(count);
        if (count < 12) return;
        for (int i = 0; i < 12; ++i) months[utf8(m[i])] = i;
        for (int i = 0; i < 12; ++i) monthNames.push_back(utf8(m[i]));
        const icu::UnicodeString* a = symbols->getAmPmStrings(count);
        if (count < 2) return;
        amPm = {utf8(a[0]), utf8(a[1])};
        // Names that are empty or hold the separators would make the hand reading ambiguous.
        auto plain = [](const std::string& name) { return !name.empty() && name.find_first_of(" ,:") == std::string::npos; };
        if (!std::all_of(weekdayNames.begin() + 1, weekdayNames.end(), plain) ||
            !std::all_of(monthNames.begin(), monthNames.end(), plain))
            return;
        if (weekdays.size() != 7 || months.size() != 12) return;
        local.reset(in->getCalendar()->clone());
        utc.reset(in->getCalendar()->clone());
        if (!local || !utc) return;
        utc->setTimeZone(*icu::TimeZone::getGMT());
        fastUsable = true;
    }

    // The local fields of years 1600 to 9999 (well past the Julian change-over, where the
    // calendar is plainly Gregorian), by arithmetic from the zone's offset at that instant;
    // false for any other date, which the calendar itself reads.
    bool plainFields(UDate date, int& year, int& month, int& day, int& weekday, int& hourOfDay, int& minute,
                     int& second) const {
        constexpr double kDay = 86400000.0;
        // 1600-01-01 and 10000-01-01, in days from 1970-01-01.
        constexpr double kFirstDay = -135140.0, kEndDay = 2932897.0;
        if (!(date >= (kFirstDay + 1) * kDay && date < (kEndDay - 1) * kDay)) return false;
        UErrorCode status = U_ZERO_ERROR;
        int32_t raw = 0, dst = 0;
        local->getTimeZone().getOffset(date, false, raw, dst, status);
        if (U_FAILURE(status)) return false;
        const double localMillis = date + raw + dst;
        const double days = std::floor(localMillis / kDay);
        if (days < kFirstDay || days >= kEndDay) return false;
        const auto millisOfDay = static_cast<long long>(std::floor(localMillis - days * kDay));
        if (millisOfDay < 0 || millisOfDay >= 86400000LL) return false;
        // Civil date from a day count (days since 0000-03-01 in 400-year eras).
        const long long z = static_cast<long long>(days) + 719468;
        const long long era = z / 146097; // z is positive in the range above
        const long long dayOfEra = z - era * 146097;
        const long long yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
        const long long dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
        const long long mp = (5 * dayOfYear + 2) / 153;
        day = static_cast<int>(dayOfYear - (153 * mp + 2) / 5 + 1);
        month = static_cast<int>(mp < 10 ? mp + 2 : mp - 10); // 0-based
        year = static_cast<int>(yearOfEra + era * 400 + (month <= 1 ? 1 : 0));
        weekday = static_cast<int>(((static_cast<long long>(days) % 7 + 7 + 4) % 7) + 1); // 1 = Sunday
        hourOfDay = static_cast<int>(millisOfDay / 3600000);
        minute = static_cast<int>(millisOfDay / 60000 % 60);
        second = static_cast<int>(millisOfDay / 1000 % 60);
        return true;
    }

    // "yyyy" at least four digits, the others as written.
    std::optional<std::string> print(UDate date) {
        int era = 1, year, month, day, weekday, hour, minute, second, half;
        int hourOfDay;
        UErrorCode status = U_ZERO_ERROR;
        if (plainFields(date, year, month, day, weekday, hourOfDay, minute, second)) {
            hour = hourOfDay % 12;
            half = hourOfDay / 12;
        } else {
            local->setTime(date, status);
            era = local->get(UCAL_ERA, status);
            year = local->get(UCAL_YEAR, status);
            month = local->get(UCAL_MONTH, status);
            day = local->get(UCAL_DATE, status);
            weekday = local->get(UCAL_DAY_OF_WEEK, status);
            hour = local->get(UCAL_HOUR, status);
            minute = local->get(UCAL_MINUTE, status);
            second = local->get(UCAL_SECOND, status);
            half = local->get(UCAL_AM_PM, status);
        }
        if (U_FAILURE(status) || era != 1 || month < 0 || month > 11 || weekday < 1 || weekday > 7 || half < 0 || half > 1)
            return std::nullopt;
        if (year < 0 || day < 0 || hour < 0 || minute < 0 || second < 0) {
            char numbers[64];
            std::snprintf(numbers, sizeof numbers, "%04d", year);
            std::string out = weekdayNames[weekday] + ", " + std::to_string(day) + " " + monthNames[month] + " " + numbers;
            std::snprintf(numbers, sizeof numbers, " %d:%02d:%02d ", hour == 0 ? 12 : hour, minute, second);
            return out + numbers + amPm[half];
        }
        // The same text as "%04d" and " %d:%02d:%02d " give, without the printf machinery.
        std::string out;
        out.reserve(weekdayNames[weekday].size() + monthNames[month].size() + amPm[half].size() + 24);
        out.append(weekdayNames[weekday]).append(", ");
        appendNumber(out, day, 1);
        out.append(" ").append(monthNames[month]).append(" ");
        appendNumber(out, year, 4);
        out += ' ';
        appendNumber(out, hour == 0 ? 12 : hour, 1);
        out += ':';
        appendNumber(out, minute, 2);
        out += ':';
        appendNumber(out, second, 2);
        out += ' ';
        return out.append(amPm[half]);
    }

    // A non-negative number in decimal, zero-padded to at least `width` digits.
    static void appendNumber(std::string& out, int value, int width) {
        char digits[16];
        int n = 0;
        do {
            digits[n++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value > 0);
        for (int i = n; i < width; ++i) out += '0';
        while (n > 0) out += digits[--n];
    }

    static constexpr const char* kFirstPattern = "EEE, d MMM yyyy HH:mm:ss";
    static constexpr const char* kSecondPattern = "yyyy-MM-dd'T'HH:mm:ssz";

    // Reads `count` ASCII digits (between min and max of them) at pos.
    static bool digitsAt(std::string_view text, std::size_t& pos, std::size_t min, std::size_t max, int& value) {
        std::size_t start = pos;
        value = 0;
        while (pos < text.size() && pos - start < max && text[pos] >= '0' && text[pos] <= '9')
            value = value * 10 + (text[pos++] - '0');
        return pos - start >= min;
    }
    static bool literalAt(std::string_view text, std::size_t& pos, std::string_view literal) {
        if (text.substr(pos, literal.size()) != literal) return false;
        pos += literal.size();
        return true;
    }

    // Sets the fields on a cleared strict calendar; the time, or nullopt when the calendar
    // refuses them (31 February, hour 24, ...), as the formatter would.
    static std::optional<UDate> timeOf(icu::Calendar& cal, int year, int month, int day, int hour, int minute, int second) {
        cal.clear();
        cal.set(UCAL_YEAR, year);
        cal.set(UCAL_MONTH, month);
        cal.set(UCAL_DATE, day);
        cal.set(UCAL_HOUR_OF_DAY, hour);
        cal.set(UCAL_MINUTE, minute);
        cal.set(UCAL_SECOND, second);
        UErrorCode status = U_ZERO_ERROR;
        UDate t = cal.getTime(status);
        if (U_FAILURE(status)) return std::nullopt;
        return t;
    }

    // handled = false when the text is not in the exact shape read here.
    std::optional<std::string> fast(std::string_view text, std::string_view pattern, bool& handled) {
        handled = false;
        const bool first = pattern == kFirstPattern;
        if (!first && pattern != kSecondPattern) return std::nullopt;
        if (!fastPrepared) prepareFast();
        if (!fastUsable) return std::nullopt;
        std::size_t pos = 0;
        int year, month, day, hour, minute, second;
        std::optional<UDate> date;
        if (first) {
            std::size_t comma = text.find(", ");
            if (comma == std::string_view::npos || !weekdays.count(text.substr(0, comma))) return std::nullopt;
            pos = comma + 2;
            if (!digitsAt(text, pos, 1, 2, day) || !literalAt(text, pos, " ")) return std::nullopt;
            std::size_t blank = text.find(' ', pos);
            if (blank == std::string_view::npos) return std::nullopt;
            auto m = months.find(text.substr(pos, blank - pos));
            if (m == months.end()) return std::nullopt;
            month = m->second;
            pos = blank + 1;
            if (!digitsAt(text, pos, 4, 4, year) || !literalAt(text, pos, " ") || !digitsAt(text, pos, 2, 2, hour) ||
                !literalAt(text, pos, ":") || !digitsAt(text, pos, 2, 2, minute) || !literalAt(text, pos, ":") ||
                !digitsAt(text, pos, 2, 2, second) || pos != text.size())
                return std::nullopt;
            handled = true;
            date = timeOf(*local, year, month, day, hour, minute, second);
        } else {
            int mm;
            if (!digitsAt(text, pos, 4, 4, year) || !literalAt(text, pos, "-") || !digitsAt(text, pos, 2, 2, mm) ||
                !literalAt(text, pos, "-") || !digitsAt(text, pos, 2, 2, day) || !literalAt(text, pos, "T") ||
                !digitsAt(text, pos, 2, 2, hour) || !literalAt(text, pos, ":") || !digitsAt(text, pos, 2, 2, minute) ||
                !literalAt(text, pos, ":") || !digitsAt(text, pos, 2, 2, second))
                return std::nullopt;
            int offset = 0; // minutes east of UTC
            if (literalAt(text, pos, "Z")) {
                offset = 0;
            } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
                int sign = text[pos++] == '-' ? -1 : 1;
                int oh, om;
                if (!digitsAt(text, pos, 2, 2, oh)) return std::nullopt;
                literalAt(text, pos, ":");
                if (!digitsAt(text, pos, 2, 2, om) || oh > 23 || om > 59) return std::nullopt;
                offset = sign * (oh * 60 + om);
            } else {
                return std::nullopt;
            }
            if (pos != text.size()) return std::nullopt;
            handled = true;
            date = timeOf(*utc, year, mm - 1, day, hour, minute, second);
            if (date) *date -= offset * 60000.0;
        }
        if (!date) return std::nullopt;
        auto printed = print(*date);
        if (!printed) handled = false; // out of the plain range: let ICU print it
        return printed;
    }
};

// ---------------------------------------------------------------------------------------------
// Settings and life

long long AbstractParser::maxEntries() { return gMaxEntries.load(std::memory_order_relaxed); }

void AbstractParser::setMaxEntries(long long count) { gMaxEntries.store(capOf(count), std::memory_order_relaxed); }

AbstractParser::AbstractParser(std::shared_ptr<formats::XMLDocument> doc, std::weak_ptr<FeedParser> object)
    : object_(std::move(object)),
      doc_(std::move(doc)),
      // The third reads a fraction of a second ("SS"), not seconds: its seconds are lost.
      dateFormatArray_{"EEE, d MMM yyyy HH:mm:ss", "yyyy-MM-dd'T'HH:mm:ssz", "yyyy-MM-dd'T'HH:mm:SS"},
      entryLimit_(maxEntries()) {
    std::string locale = foundation::currentLocaleIdentifier();
    std::string zone = foundation::systemTimeZoneName();
    // Making the formatters costs more than reading a short feed: the last parser of this thread
    // leaves its own behind for the next one with the same locale and zone.
    std::unique_ptr<Dates>& spare = spareDates();
    if (spare && spare->locale == locale && spare->zone == zone) {
        dates_ = std::move(spare);
    } else {
        dates_ = std::make_unique<Dates>();
        dates_->locale = std::move(locale);
        dates_->zone = std::move(zone);
    }
}

AbstractParser::~AbstractParser() {
    if (dates_) spareDates() = std::move(dates_);
}

std::unique_ptr<AbstractParser::Dates>& AbstractParser::spareDates() {
    static thread_local std::unique_ptr<Dates> spare;
    return spare;
}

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

std::optional<std::string> AbstractParser::attributeText(const formats::XMLElement& element, const char* name) {
    // A plain value (one text node, the usual case) is read in place; anything else (entity
    // references, no value) through the tree's own reading, which finds the same first match.
    if (xmlNodePtr n = element.node()) {
        for (xmlAttrPtr a = n->properties; a; a = a->next) {
            if (!a->name || std::strcmp(name, reinterpret_cast<const char*>(a->name)) != 0) continue;
            xmlNodePtr value = a->children;
            if (value && value->type == XML_TEXT_NODE && !value->next && value->content)
                return std::string(reinterpret_cast<const char*>(value->content));
            auto attribute = element.attributeForName(name);
            if (!attribute) return std::nullopt;
            return attribute->stringValue();
        }
        return std::nullopt; // no attribute of that name
    }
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
    if (address) address = trimmed(*address);
    // A relative address is completed with the feed's host; with no host known yet it stays as
    // written.
    if (address && !hasPrefix(*address, "http") && host_) address = *host_ + *address;

    auto link = createObjectOfClass<L>();
    if (!link) return nullptr;
    if constexpr (std::is_same_v<L, FeedLink>) firstLinkHostKnown_ = false;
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

void AbstractParser::EntryFields::moveTo(Entry& e) {
    // A fresh entry has nothing set, so only present values need writing; an entry read back by
    // EntryFields::of gets every value, absent ones included.
    const bool fresh = !e.guid() && !e.title() && !e.summary() && !e.content() && !e.author() && !e.updated();
    auto put = [&](auto& value, auto setter) {
        if (value || !fresh) (e.*setter)(std::move(value));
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
        // Line breaks are taken out before looking (copying only when there are any).
        std::string flat;
        std::string_view body = *source;
        if (body.find('\n') != std::string_view::npos || body.find('\r') != std::string_view::npos) {
            flat.reserve(source->size());
            for (char c : *source)
                if (c != '\n' && c != '\r') flat += c;
            body = flat;
        }
        if (auto found = FeedText::firstImageSource(body)) {
            std::string src = trimmed(*found);
            std::string address;
            if (!firstLinkHostKnown_) {
                firstLinkHost_ = feedLinks_.empty() ? std::nullopt : hostOf(feedLinks_.front()->href());
                firstLinkHostKnown_ = true;
            }
            const OptionalString& firstLinkHost = firstLinkHost_;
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
            std::string clean = trimmed(*href);
            if (clean != *href) link->setHref(std::move(clean));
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
    if (f.mediaSummary) f.mediaSummary = trimmed(*f.mediaSummary);
    else f.mediaSummary = f.summary;

    // 9. Position and membership.
    f.moveTo(*entry);
    entry->setOrder(entryCount_++);
    if (feed_) entry->setFeed(feed_);

    // 10. Progress.
    if (auto object = object_.lock()) object->feedParserIncrementProcessingProgress();
}

std::optional<std::string> AbstractParser::formatDate(const std::string& text, const std::string& pattern) {
    if (!dates_) return std::nullopt;
    bool handled = false;
    auto quick = dates_->fast(text, pattern, handled);
    if (handled) return quick;

    icu::SimpleDateFormat* in = dates_->formatter(pattern);
    icu::SimpleDateFormat* out = dates_->formatter(kNormalisedDatePattern);
    if (!in || !out) return std::nullopt;
    icu::UnicodeString input = icu::UnicodeString::fromUTF8(text);
    icu::ParsePosition position(0);
    UDate date = in->parse(input, position);
    // The whole text must be the date: "… 17:00:00 GMT" is not the first pattern.
    if (position.getErrorIndex() >= 0 || position.getIndex() == 0 || position.getIndex() != input.length())
        return std::nullopt;
    icu::UnicodeString printed;
    out->format(date, printed);
    return Dates::utf8(printed);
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
    // Every child of an item comes through here: its name is looked at in place.
    xmlNodePtr node = element.node();
    std::optional<std::string_view> name;
    if (node && node->name) name = std::string_view(reinterpret_cast<const char*>(node->name));
    std::optional<std::string> named;
    if (!node) {
        named = element.localName();
        if (named) name = *named;
    }
    if (!name) return;
    OptionalString latitude, longitude;
    if (*name == "lat") {
        latitude = element.stringValue();
    } else if (*name == "long") {
        longitude = element.stringValue();
    } else if (*name == "point") {
        std::string text = trimmed(element.stringValue().value_or(""));
        QLOG(this, "####### POINT %s", text.c_str());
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
            latitude = std::string(pieces[0]);
            longitude = std::string(pieces[1]);
        }
    } else {
        return;
    }
    if (!latitude && !longitude) return;
    // The entry being read keeps the point made for it (saves a lookup per element).
    std::shared_ptr<EntryGeoPoint> point = entry == lastEntry_ ? lastPoint_ : entry->geoPoint();
    if (!point) {
        auto created = std::dynamic_pointer_cast<EntryGeoPoint>(createObjectOfClass(EntryGeoPoint::entityName()));
        if (!created) return;
        entry->setGeoPoint(created);
        point = created;
    }
    lastEntry_ = entry;
    lastPoint_ = point;
    if (latitude) point->setLat(coordinate(*latitude));
    if (longitude) point->setLng(coordinate(*longitude));
}

} // namespace quillan::content
