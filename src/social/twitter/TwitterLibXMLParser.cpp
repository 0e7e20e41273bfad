/*
 * Turns an XML reply into an array of dictionaries and hands it, or an error, to the delegate with
 * the call's identifier. parse() checks the reply's length and shape, then walks it once with
 * libxml2's text reader, which Reader wraps. Reader::record() and Reader::value() start on an
 * element's opening tag and consume through its end, so the loops calling them go on with the next
 * sibling. Field tables decide which texts in a record become integers, booleans or dates. Records
 * gather in parsedObjects_ and are reported only after the reply has been read to its end without
 * an error.
 */
#include "src/social/twitter/TwitterLibXMLParser.h"

#include "platform/foundation/Text.h"
#include "platform/foundation/XMLParser.h"
#include "platform/foundation/XMLShape.h"

#include <libxml/xmlerror.h>
#include <libxml/xmlreader.h>

#include <array>
#include <charconv>
#include <algorithm>
#include <cstdint>
#include <cstring>

namespace quillan::social {

using foundation::Data;
using foundation::Dictionary;
using foundation::Value;

namespace {

// Reader options: CDATA as text, no blank nodes, quiet, and never the network.
constexpr int kReaderOptions = XML_PARSE_NOCDATA | XML_PARSE_NOBLANKS | XML_PARSE_NOWARNING | XML_PARSE_NOERROR |
                               XML_PARSE_NONET;

// Succeeds when the text has exactly the given length and the number takes up all of it, so "1x"
// fails for a width of 2. out may have been written even when the answer is false.
bool readNumber(std::string_view text, int digits, int& out) {
    if (text.size() != static_cast<std::size_t>(digits)) return false;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
}

// Days from 1 January 1970 to a Gregorian date. Years are counted from March, so the leap day
// falls at the end of a year and January and February belong to the year before. For 1970-01-01, y
// becomes 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 is 0.
long long daysFromCivil(long long y, unsigned m, unsigned d) {
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

enum class Type { Text, Integer, Boolean, Date };

// Pairs an element name with the type its text is converted to. The tables below list just the
// names that need converting; lookup() answers Text for the others.
struct Field {
    const char* name;
    Type type;
};

constexpr Field kStatusFields[] = {{"id", Type::Integer},        {"in_reply_to_user_id", Type::Integer},
                                   {"in_reply_to_status_id", Type::Integer}, {"truncated", Type::Boolean},
                                   {"favorited", Type::Boolean}, {"created_at", Type::Date}};
constexpr Field kUserFields[] = {{"id", Type::Integer},
                                 {"followers_count", Type::Integer},
                                 {"friends_count", Type::Integer},
                                 {"favourites_count", Type::Integer},
                                 {"statuses_count", Type::Integer},
                                 {"protected", Type::Boolean}};
constexpr Field kMessageFields[] = {{"id", Type::Integer},        {"sender_id", Type::Integer},
                                    {"recipient_id", Type::Integer}, {"protected", Type::Boolean},
                                    {"created_at", Type::Date}};
constexpr Field kHashFields[] = {{"hourly-limit", Type::Integer},
                                 {"remaining-hits", Type::Integer},
                                 {"reset-time-in-seconds", Type::Integer}};

// Selects the field table for a record's children and, in Reader::record(), which children are
// users nested inside it.
enum class Record { Status, User, Message, Hash };

template <std::size_t N>
Type lookup(const Field (&fields)[N], std::string_view name) {
    for (const auto& f : fields)
        if (name == f.name) return f.type;
    return Type::Text;
}

Type typeOf(Record record, std::string_view name) {
    switch (record) {
    case Record::Status: return lookup(kStatusFields, name);
    case Record::User: return lookup(kUserFields, name);
    case Record::Message: return lookup(kMessageFields, name);
    case Record::Hash: return lookup(kHashFields, name);
    }
    return Type::Text;
}

// Converts by the type from the tables. A boolean is true for exactly "true" and false for other
// text, "1" included. A date field can hold either a Date or a string, so readers of the record
// must be ready for both.
Value typed(Type type, std::string text) {
    switch (type) {
    case Type::Integer: return Value(foundation::parseInteger(text));
    case Type::Boolean: return Value(text == "true");
    case Type::Date:
        if (auto date = twitterDateFromString(text)) return Value(*date);
        return Value(std::move(text)); // kept as written rather than lost
    case Type::Text: break;
    }
    return Value(std::move(text));
}

// Maps libxml2's null to an empty view. The characters belong to the reader, and a node's value
// may go when it moves on, so callers copy what they keep across next().
std::string_view view(const xmlChar* s) {
    return s ? std::string_view(reinterpret_cast<const char*>(s)) : std::string_view();
}

} // namespace

std::optional<foundation::Date> twitterDateFromString(std::string_view text) {
    static constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    auto parts = foundation::componentsSeparatedByString(text, " ");
    // The six parts are weekday, month, day, clock, offset and year, as in "Thu Jan 01 00:01:05
    // +0000 1970". Other offsets are refused because the sum below applies none.
    if (parts.size() != 6 || parts[4] != "+0000") return std::nullopt;
    // The weekday must be a known English abbreviation, but it is not compared with the date
    // itself.
    if (std::find(kDays.begin(), kDays.end(), parts[0]) == kDays.end()) return std::nullopt;
    auto month = std::find(kMonths.begin(), kMonths.end(), parts[1]);
    if (month == kMonths.end()) return std::nullopt;
    int day = 0, year = 0, hour = 0, minute = 0, second = 0;
    const std::string& dayText = parts[2];
    // Takes the day with or without a leading zero: "07" matches the first width, "7" the second.
    if (!(readNumber(dayText, 2, day) || readNumber(dayText, 1, day)) || day < 1 || day > 31) return std::nullopt;
    const std::string& clock = parts[3];
    // The length and both colons are checked first, so the three substr() calls stay inside the
    // text. Second 60 is let through for leap seconds and comes to the same instant as the next
    // minute's second 0.
    if (clock.size() != 8 || clock[2] != ':' || clock[5] != ':' || !readNumber(clock.substr(0, 2), 2, hour) ||
        !readNumber(clock.substr(3, 2), 2, minute) || !readNumber(clock.substr(6, 2), 2, second) || hour > 23 ||
        minute > 59 || second > 60)
        return std::nullopt;
    if (!readNumber(parts[5], 4, year)) return std::nullopt;
    // The month's index in the table starts at 0, hence the + 1. For "Thu Jan 01 00:01:05 +0000
    // 1970" days is 0 and the result is 65 seconds.
    const long long days = daysFromCivil(year, static_cast<unsigned>(month - kMonths.begin() + 1), static_cast<unsigned>(day));
    return foundation::Date::fromUnix(static_cast<double>(days * 86400 + hour * 3600 + minute * 60 + second));
}

// One pass over the reply with the text reader.
struct TwitterLibXMLParser::Reader {
    xmlTextReaderPtr reader = nullptr;
    // Once set, next() answers false without touching the reader again, so nested value() and
    // record() loops all unwind and parse() sees the failure.
    bool failed = false;
    // Why the reply was refused, when it was (rather than found not well-formed).
    std::string refusal;

    ~Reader() {
        if (reader) xmlFreeTextReader(reader);
    }

    bool next() {
        if (failed) return false;
        int rc = xmlTextReaderRead(reader);
        if (rc < 0) failed = true;
        // Names past the bound cost libxml2 more than the rest of the reply (see
        // foundation::XMLParser::setMaximumNames).
        const xmlNodePtr node = rc == 1 ? xmlTextReaderCurrentNode(reader) : nullptr;
        // libxml2 interns names in the document's dictionary, so its size tells how many have been
        // met. Checking after each successful read stops the reply soon after it passes the bound
        // instead of at its end.
        if (node && node->doc && node->doc->dict &&
            xmlDictSize(node->doc->dict) > static_cast<int>(kTwitterMaximumNames)) {
            failed = true;
            refusal = "The reply is refused: it uses more than " + std::to_string(kTwitterMaximumNames) + " different names";
            return false;
        }
        return rc == 1;
    }
    int type() const { return xmlTextReaderNodeType(reader); }
    int depth() const { return xmlTextReaderDepth(reader); }
    std::string_view name() const { return view(xmlTextReaderConstName(reader)); }
    bool isEmpty() const { return xmlTextReaderIsEmptyElement(reader) == 1; }
    // The reader gives an end tag the same depth as its start tag, so the depth noted at the start
    // finds the matching end even when an inner element has the same name.
    bool atEnd(int d) const { return type() == XML_READER_TYPE_END_ELEMENT && depth() == d; }

    // From an element's start to its end: the text of its last text node, with the entities
    // the service escapes twice put right; none for an element without text.
    std::optional<std::string> value() {
        // An element written as <a/> has no end tag event. Without this return the loop would run
        // on past the element looking for one.
        if (isEmpty()) return std::nullopt;
        const int d = depth();
        std::optional<std::string> last;
        while (next() && !atEnd(d)) {
            // Text at any depth inside the element counts and a later node replaces an earlier
            // one: <a>x<b>y</b></a> gives "y".
            if (type() == XML_READER_TYPE_TEXT || type() == XML_READER_TYPE_CDATA)
                last = std::string(view(xmlTextReaderConstValue(reader)));
        }
        if (!last) return std::nullopt;
        // A reply holding "&amp;lt;3" leaves the XML reader as "&lt;3" and becomes "<3" here.
        return foundation::replacingOccurrences(foundation::replacingOccurrences(*last, "&gt;", ">"), "&lt;", "<");
    }

    // From an element's start to its end: one record of its child elements.
    Dictionary record(Record kind) {
        Dictionary d;
        if (isEmpty()) return d;
        const int depthOfRecord = depth();
        while (next() && !atEnd(depthOfRecord)) {
            // Skips whatever is not a direct child element, such as comments or stray text.
            if (type() != XML_READER_TYPE_ELEMENT || depth() != depthOfRecord + 1) continue;
            std::string child(name());
            const bool nestedUser = (kind == Record::Status && child == "user") ||
                                    (kind == Record::Message && (child == "sender" || child == "recipient"));
            // Nested users become dictionaries, empty for <user/>. Other children are flattened by
            // value(), even those with elements of their own, and a child without text leaves no
            // key in the record.
            if (nestedUser) {
                d.set(child, record(Record::User));
            } else if (auto text = value()) {
                d.set(child, typed(typeOf(kind, child), std::move(*text)));
            }
        }
        return d;
    }
};

TwitterLibXMLParser::TwitterLibXMLParser(Kind kind, Data xml, std::weak_ptr<TwitterParserDelegate> delegate,
                                         std::string identifier, int requestType, int responseType, std::string URL)
    : kind_(kind), xml_(std::move(xml)), delegate_(std::move(delegate)), identifier_(std::move(identifier)),
      requestType_(requestType), responseType_(responseType), URL_(std::move(URL)) {}

TwitterLibXMLParser::~TwitterLibXMLParser() = default;

// False means no reader could be run and the delegate was told nothing. True means the reply was
// dealt with, which covers failures passed to the delegate and a delegate that no longer exists.
bool TwitterLibXMLParser::parse() {
    foundation::initXMLLibrary();
    // Clears an error left by earlier libxml2 work on this thread, which the failure report below
    // could otherwise pick up as its own.
    xmlResetLastError();
    // libxml2 takes the length as an int, so a longer reply must stop before the cast below.
    if (xml_.size() > static_cast<std::size_t>(INT32_MAX)) return false;
    if (auto refusal = twitterReplyRefusal(xml_.size())) {
        if (auto delegate = delegate_.lock()) delegate->parsingFailedForRequest(identifier_, responseType_, *refusal);
        return true;
    }
    // A reply the reader would take far longer than its length to read is none it reads: a failure,
    // with the reason.
    if (const foundation::XMLShape shape =
            foundation::XMLShape::of(std::string_view(reinterpret_cast<const char*>(xml_.data()), xml_.size()));
        !shape.readable) {
        if (auto delegate = delegate_.lock()) {
            foundation::Dictionary info;
            info.set(foundation::kLocalizedDescriptionKey, "The reply is refused: " + shape.why);
            info.set(foundation::kXMLParserErrorLineKey, static_cast<long long>(shape.line));
            delegate->parsingFailedForRequest(
                identifier_, responseType_,
                foundation::Error(foundation::kXMLParserErrorDomain, foundation::kXMLParserInternalError, std::move(info)));
        }
        return true;
    }
    Reader r;
    r.reader = xmlReaderForMemory(reinterpret_cast<const char*>(xml_.data()), static_cast<int>(xml_.size()),
                                  URL_.empty() ? nullptr : URL_.c_str(), nullptr, kReaderOptions);
    if (!r.reader) return false;

    // For Kind::Misc these three choices fall to the direct message ones and go unused, as its
    // branch in the loop never reaches them.
    const char* recordName = kind_ == Kind::Statuses ? "status" : kind_ == Kind::Users ? "user" : "direct_message";
    const char* listName = kind_ == Kind::Statuses ? "statuses" : kind_ == Kind::Users ? "users" : "direct-messages";
    const Record recordKind = kind_ == Kind::Statuses ? Record::Status : kind_ == Kind::Users ? Record::User : Record::Message;
    // Tags statuses and direct messages with the request type, so the delegate can tell which sort
    // of call a record came from.
    auto withSource = [&](Dictionary d) {
        if (kind_ != Kind::Users) d.set(kTwitterSourceRequestTypeKey, static_cast<long long>(requestType_));
        return d;
    };

    while (r.next()) {
        if (kind_ == Kind::Misc) {
            if (r.type() == XML_READER_TYPE_END_ELEMENT) break;
            if (r.type() != XML_READER_TYPE_ELEMENT) continue;
            std::string element(r.name());
            if (element == "hash") {
                parsedObjects_.emplace_back(r.record(Record::Hash));
            } else if (auto text = r.value()) {
                // A lone element such as <ok>true</ok> becomes {"ok": "true"}; its text stays a
                // string because no field table applies. An empty element adds nothing, and the
                // call then succeeds with an empty array.
                Dictionary one;
                one.set(element, std::move(*text));
                parsedObjects_.emplace_back(std::move(one));
            }
            break; // the first element read ends the reply
        }
        // Matches a record wherever it stands, so a reply whose root is a single <status> gives an
        // array of one. An empty list such as <statuses/> gives an empty array and counts as
        // success.
        if (r.type() == XML_READER_TYPE_ELEMENT && r.name() == recordName) {
            parsedObjects_.emplace_back(withSource(r.record(recordKind)));
        } else if (r.type() == XML_READER_TYPE_END_ELEMENT && r.name() == listName) {
            break;
        }
    }
    // The rest must be well-formed too: a broken reply is a failure, not a shorter list.
    while (!r.failed && r.next()) {
    }

    auto delegate = delegate_.lock();
    if (!delegate) return true;
    if (r.failed) {
        // The reader's own refusal comes first, then libxml2's last error, then a general message.
        // The error code below follows the same order, so a leftover libxml2 code is not paired
        // with a refusal's text.
        const xmlError* e = xmlGetLastError();
        foundation::Dictionary info;
        std::string message = !r.refusal.empty()       ? r.refusal
                              : e && e->message ? e->message
                                                : "The reply is not well-formed XML";
        while (!message.empty() && message.back() == '\n') message.pop_back();
        info.set(foundation::kLocalizedDescriptionKey, message);
        delegate->parsingFailedForRequest(identifier_, responseType_,
                                          foundation::Error(foundation::kXMLParserErrorDomain,
                                                            e && e->code && r.refusal.empty() ? e->code
                                                                                              : foundation::kXMLParserInternalError,
                                                            std::move(info)));
        // Drops the records read before the failure, so a partial list does not stay in the
        // parser.
        parsedObjects_.clear();
        return true;
    }
    delegate->parsingSucceededForRequest(identifier_, responseType_, parsedObjects_);
    return true;
}

} // namespace quillan::social
