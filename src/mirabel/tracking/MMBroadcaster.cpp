/*
 * Turns tracked events into multipart form posts for the tracking server, sends them one upload at
 * a time and applies what the server answers. A send claims available_, lets URLRequestForEvents
 * build the body in the stored wire format, and notes the rows in inFlight_ before any byte
 * leaves. The reply arrives through the delegate callbacks or straight from the blocking call;
 * either way acceptsReply judges the status first, then processReceivedData decodes the body. That
 * last step consumes inFlight_, marks confirmed events, stores new tokens and addresses, and frees
 * available_ again unless the server ordered a shutdown. Grouping into runs happens on the way
 * out, and a run's start row is settled on the way back from the confirmations of its other
 * events.
 */
#include "src/mirabel/tracking/MMBroadcaster.h"

#include "platform/foundation/FileManager.h"
#include "platform/foundation/Locale.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Text.h"
#include "platform/foundation/URL.h"
#include "platform/foundation/UserDefaults.h"
#include "src/formats/Base64.h"
#include "src/mirabel/tracking/MirabelAnalyticsManager.h"
#include "src/mirabel/tracking/MirabelServers.h"

#include <unicode/basictz.h>
#include <unicode/gregocal.h>
#include <unicode/tztrans.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <zlib.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <set>

namespace quillan::mirabel {

using foundation::Data;
using foundation::Date;
using foundation::Value;

namespace {

// Returns the pointer by reference so that sharedInstance can fill it on first use and
// resetForTesting can empty it.
std::shared_ptr<MMBroadcaster>& sharedBroadcaster() {
    // Lives for the process, like the connection that may still be calling it.
    static auto* shared = new std::shared_ptr<MMBroadcaster>();
    return *shared;
}

// Stands in for a real token until the server hands one out.
constexpr const char* kPlaceholderClientToken = "MMCLIENT";
// The in-process copy of the token, and the last place broadcastClientToken looks. The string is
// never deleted, so no destructor takes it away while the process exits.
std::string& clientToken() {
    static auto* token = new std::string(kPlaceholderClientToken);
    return *token;
}

// An empty function means that nobody wants the ad instructions; processReceivedData tests for
// that before it calls.
MMBroadcaster::AdInstructionsHandler& adInstructionsHandler() {
    static auto* handler = new MMBroadcaster::AdInstructionsHandler();
    return *handler;
}

std::shared_ptr<foundation::UserDefaults> standardDefaults() { return foundation::UserDefaults::standardUserDefaults(); }

void append(Data& body, std::string_view text) { body.insert(body.end(), text.begin(), text.end()); }

// A value the server hands out and the upload sends back as a form part: a line end in it would
// start a part (or a header) of its own.
bool isPlainText(const std::string& text) {
    // The loop variable is unsigned so that UTF-8 bytes from 0x80 up pass. As a signed char they
    // would be negative, fall below 0x20 and be refused.
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7F) return false;
    // Empty text passes too, so a caller that needs a value has to test for emptiness itself, as
    // plainToken does in processReceivedData.
    return true;
}

bool isWebAddress(const std::string& text) {
    if (!isPlainText(text)) return false;
    auto url = foundation::URL::parse(text);
    if (!url || url->host().empty()) return false;
    std::string scheme = foundation::asciiLowercase(url->scheme());
    return scheme == "http" || scheme == "https";
}

// The boundary announced in this header has to be the kBoundary the body builders write between
// their parts; with any other value the server could not split the body.
network::URLRequest postRequest(const foundation::URL& url) {
    network::URLRequest request(url);
    request.setHTTPMethod("POST");
    // Nothing of the app waits for an upload.
    request.setNetworkServiceType(network::URLRequestNetworkServiceType::Background);
    request.setValueForHTTPHeaderField(
        foundation::stringWithFormat("multipart/form-data; boundary=%s", MMBroadcaster::kBoundary), "Content-Type");
    return request;
}

// These two event types mark where a run begins and ends when events carry no run number. The
// second one also decides whether a run counts as ended normally.
constexpr const char* kLaunchKey = "UIApplicationDidFinishLaunchingNotification";
constexpr const char* kTerminateKey = "UIApplicationWillTerminateNotification";

} // namespace

// Returns an empty string both for empty input and when the encoder fails. addString leaves out an
// empty value, so a failure here shows up as a missing part.
std::string base64Encoding2(std::span<const std::uint8_t> data) {
    if (data.empty()) return {};
    // One byte more than the estimated text, for the terminating NUL.
    std::size_t room = formats::EstimateBas64EncodedDataSize(data.size()) + 1;
    std::string out(room, '\0');
    if (!formats::Base64EncodeData(data.data(), data.size(), out.data(), &room, false)) return {};
    // Cuts the buffer at its first NUL, dropping the terminator and any slack. Base64 text holds
    // no NUL itself: three input bytes leave exactly four characters.
    out.resize(std::char_traits<char>::length(out.c_str()));
    return out;
}

// ---- Shared instance and stored values ---------------------------------------------------------------

std::shared_ptr<MMBroadcaster> MMBroadcaster::sharedInstance() {
    auto& shared = sharedBroadcaster();
    // The object has to be owned by a shared_ptr, because sendEvents calls shared_from_this to
    // name itself as the connection's delegate.
    if (!shared) shared = std::make_shared<MMBroadcaster>();
    return shared;
}

// Resets what lives in the process only. Values in the user defaults stay, so a token stored there
// is still found by broadcastClientToken afterwards.
void MMBroadcaster::resetForTesting() {
    auto& shared = sharedBroadcaster();
    if (shared && shared->connection_) shared->connection_->cancel();
    shared.reset();
    clientToken() = kPlaceholderClientToken;
    adInstructionsHandler() = nullptr;
}

void MMBroadcaster::setAdInstructionsHandler(AdInstructionsHandler handler) { adInstructionsHandler() = std::move(handler); }

std::string MMBroadcaster::broadcastURL() { return trackingServerURL(); }

// The environment wins over the user defaults, and those over the in-process copy. A variable that
// is set but empty counts as set; the empty token it gives is then left out of the upload by
// addString.
std::string MMBroadcaster::broadcastClientToken() {
    if (const char* environment = std::getenv(kBroadcastClientTokenKey)) return environment;
    Value stored = standardDefaults()->objectForKey(kBroadcastClientTokenKey);
    if (const std::string* token = stored.string()) return *token;
    return clientToken();
}

// Writes both the in-process copy and the user defaults. An environment variable still takes
// precedence when the token is read back.
void MMBroadcaster::setBroadcastClientToken(const std::string& token) {
    clientToken() = token;
    auto store = standardDefaults();
    store->setString(token, kBroadcastClientTokenKey);
    store->synchronize();
}

bool MMBroadcaster::sendClearDeviceID() {
    if (const char* environment = std::getenv(kSendClearDeviceIDKey)) return foundation::parseBool(environment);
    // A stored false must be told from nothing stored, hence the null test before the conversion;
    // without any setting the answer is true.
    Value stored = standardDefaults()->objectForKey(kSendClearDeviceIDKey);
    if (!stored.isNull()) return stored.boolValue();
    return true;
}

void MMBroadcaster::setSendClearDeviceID(bool send) { MirabelAnalyticsManager::setBool(send, kSendClearDeviceIDKey); }

// A stored value that is not a date reads as no time at all.
std::optional<Date> MMBroadcaster::lastRunLastEventTime() const {
    Value stored = standardDefaults()->objectForKey(kLastRunLastEventTimeKey);
    if (const Date* date = stored.date()) return *date;
    return std::nullopt;
}

// Without a date the key is removed, so that lastRunLastEventTime then finds nothing rather than
// an old time.
void MMBroadcaster::setLastRunLastEventTime(const std::optional<Date>& date) {
    auto store = standardDefaults();
    if (date) store->setObject(Value(*date), kLastRunLastEventTimeKey);
    else store->removeObjectForKey(kLastRunLastEventTimeKey);
    store->synchronize();
}

// Drops fractions of a second and gives local time with its offset: 2024-01-01 12:00 UTC in a zone
// one hour east becomes "2024-01-01T13:00:00+0100". The result is empty when ICU cannot build the
// formatter. All cached state is per thread, so calls on different threads share none of it.
std::string MMBroadcaster::iso8601stringFromDate(Date date) {
    // The digits and the calendar are the wire's whatever the device's language: only the time
    // zone is the device's. Every event of an upload carries a time or two, so the fields are
    // written here from the zone's offset; ICU's formatter writes only what this does not cover
    // (years before the Gregorian calendar took over or past four digits, offsets that are not
    // whole minutes).
    thread_local std::unique_ptr<icu::SimpleDateFormat> formatter;
    // The formatter, this zone, its name and the known stretch belong together and have to change
    // together; the name is the key that tells whether the others still hold.
    thread_local std::unique_ptr<icu::TimeZone> timeZone;
    thread_local std::string zone;
    // The stretch of time around the last date written over which the zone's offset stays the
    // same (between two of its transitions): the dates of one upload are mostly in one.
    struct SameOffset {
        // The starting range is empty (to lies below from), so no time falls into it and the first
        // date always leads to a lookup.
        double from = 0, to = -1; // seconds, [from, to)
        std::int32_t offset = 0;   // milliseconds east of UTC
    };
    thread_local SameOffset known;
    std::string current = foundation::systemTimeZoneName();
    if (!formatter || zone != current) {
        // The remembered offset belongs to the former zone and would put wrong times on dates
        // inside its stretch.
        known = SameOffset();
        UErrorCode status = U_ZERO_ERROR;
        formatter = std::make_unique<icu::SimpleDateFormat>(icu::UnicodeString::fromUTF8("yyyy-MM-dd'T'HH:mm:ssZ"),
                                                            icu::Locale("en_US_POSIX"), status);
        if (U_FAILURE(status)) {
            // Dropping the half-made formatter makes the next call try again instead of using it.
            formatter.reset();
            return {};
        }
        // The formatter takes ownership of the calendar. This comes before setTimeZone because the
        // zone is set on the formatter's calendar, and adopting a new one later would lose it.
        formatter->adoptCalendar(new icu::GregorianCalendar(status));
        timeZone.reset(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(current)));
        // The formatter gets a copy of the zone; the original stays in timeZone for the offset
        // lookups below.
        formatter->setTimeZone(*timeZone);
        zone = current;
    }
    // Rounds down before 1970 as well: -0.5 becomes -1, which is 23:59:59 on 31 December 1969, and
    // not 0.
    const double seconds = std::floor(date.unix());
    UErrorCode status = U_ZERO_ERROR;
    if (!(seconds >= known.from && seconds < known.to)) {
        std::int32_t rawOffset = 0, dstOffset = 0;
        timeZone->getOffset(seconds * 1000.0, false, rawOffset, dstOffset, status);
        // Good for this one second, which is all that can be promised for a zone that cannot list
        // its transitions. The block below widens it when the zone can.
        known = SameOffset{seconds, seconds + 1, rawOffset + dstOffset};
        if (U_SUCCESS(status)) {
            if (auto* zoneRules = dynamic_cast<icu::BasicTimeZone*>(timeZone.get())) {
                icu::TimeZoneTransition transition;
                // The previous transition is looked up inclusively and the next one exclusively,
                // which gives the half-open range. For Paris in July 2024 it runs from 31 March
                // 01:00 UTC up to 27 October 01:00 UTC with an offset of 7200000, so every summer
                // date in between is served by one lookup. A side without a transition is
                // unbounded.
                known.from = zoneRules->getPreviousTransition(seconds * 1000.0, true, transition)
                                 ? transition.getTime() / 1000.0
                                 : -std::numeric_limits<double>::infinity();
                known.to = zoneRules->getNextTransition(seconds * 1000.0, false, transition)
                               ? transition.getTime() / 1000.0
                               : std::numeric_limits<double>::infinity();
            }
        } else {
            // Forgets the failed lookup, so the next date asks again. The failed status keeps this
            // date out of the hand-written path and leaves it to ICU.
            known = SameOffset();
        }
    }
    const std::int32_t offset = known.offset; // milliseconds east of UTC
    // The integer division loses nothing where the result is used, since the condition below
    // admits whole minutes only: 19800000 gives 19800 seconds, or +0530. The year limits are
    // thereby tested against local time, the one that is written.
    const double local = seconds + offset / 1000;
    // 1600-01-01 and 10000-01-01 as seconds since 1970.
    if (U_SUCCESS(status) && offset % 60000 == 0 && local >= -11676096000.0 && local < 253402300800.0) {
        const auto whole = static_cast<std::int64_t>(local);
        std::int64_t days = whole / 86400, secondOfDay = whole % 86400;
        // Division rounds towards zero, so times before 1970 leave a negative rest. For -1 the
        // quotient is 0 and the rest -1, corrected to day -1 and second 86399.
        if (secondOfDay < 0) {
            secondOfDay += 86400;
            --days;
        }
        // Days since 1970 to a proleptic Gregorian date (eras of 400 years from 0000-03-01).
        days += 719468;
        // The arm for negative days makes the division round down. The lower limit on local keeps
        // days at 584328 or more here, so it is not reached from this call path.
        const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
        const std::int64_t dayOfEra = days - era * 146097;
        // Takes the leap days out before dividing by 365. For 2024-02-29, day 19782 since 1970,
        // days is 739250, the era 5 and dayOfEra 8765; 8765 less 6 leap days over 365 gives year
        // 23 of the era.
        const std::int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
        // Continuing that example, 8765 - (8395 + 5) is 365, the last day of a year that starts on
        // 1 March. Leap days always fall at the end of such a year, so the month arithmetic needs
        // no special case for them.
        const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
        // Months count from March as 0, where every five months in a row from there (31, 30, 31,
        // 30, 31) take 153 days. Day 365 gives (1825 + 2) / 153 = 11, which is February, and then
        // 365 - 337 + 1 = 29 as the day.
        const std::int64_t shiftedMonth = (5 * dayOfYear + 2) / 153;
        const int day = static_cast<int>(dayOfYear - (153 * shiftedMonth + 2) / 5 + 1);
        const int month = static_cast<int>(shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9);
        // January and February belong to the year that started the March before, so they need one
        // more: 23 + 5 * 400 + 1 is 2024.
        const int year = static_cast<int>(yearOfEra + era * 400 + (month <= 2 ? 1 : 0));
        const int minutesEast = offset / 60000;
        // The sign is written on its own, so hours and minutes are split from the absolute value.
        // An offset of -210 minutes becomes "-0330"; split with its sign, both fields would come
        // out negative and break the digits.
        const int zoneMinutes = std::abs(minutesEast);
        // "yyyy-MM-ddTHH:mm:ss+hhmm", every field in its width (the year has four digits here).
        char text[24];
        // Fills a field from its last digit to its first, so short values get leading zeros: 7 in
        // width 2 becomes "07". Digits beyond the width would be lost, which is why the year is
        // limited to four.
        auto put = [&text](int at, int value, int width) {
            for (int i = at + width - 1; i >= at; --i, value /= 10) text[i] = static_cast<char>('0' + value % 10);
        };
        put(0, year, 4);
        text[4] = '-';
        put(5, month, 2);
        text[7] = '-';
        put(8, day, 2);
        text[10] = 'T';
        put(11, static_cast<int>(secondOfDay / 3600), 2);
        text[13] = ':';
        put(14, static_cast<int>(secondOfDay / 60 % 60), 2);
        text[16] = ':';
        put(17, static_cast<int>(secondOfDay % 60), 2);
        text[19] = minutesEast < 0 ? '-' : '+';
        put(20, zoneMinutes / 60, 2);
        put(22, zoneMinutes % 60, 2);
        // The 24 characters fill the array with no terminator, so the length has to be passed.
        return std::string(text, sizeof text);
    }
    icu::UnicodeString text;
    // ICU counts dates in milliseconds since 1970.
    formatter->format(seconds * 1000.0, text);
    std::string out;
    text.toUTF8String(out);
    return out;
}

// ---- Uploading ---------------------------------------------------------------------------------------

void MMBroadcaster::setEventsInFlight(const std::vector<MirabelTrackedEvent>& events) {
    // Replaces the list of any earlier upload, so a reply can never be matched with rows it was
    // not sent for.
    inFlight_.clear();
    inFlight_.reserve(events.size());
    for (const auto& event : events) inFlight_.push_back({event.dbID, event.eventID, event.runID, event.isRunEvent()});
}

void MMBroadcaster::sendEvents(const std::vector<MirabelTrackedEvent>& events) {
    // One upload at a time: inFlight_, receivedData_ and statusCode_ have room for a single one.
    if (!available_) return;
    available_ = false;
    auto request = URLRequestForEvents(events);
    if (!request) return;
    // Must come before start(), since the reply is matched against this list.
    setEventsInFlight(events);
    statusCode_ = 0;
    connection_ = network::URLConnection::connectionWithRequest(
        *request, std::weak_ptr<network::URLConnectionDelegate>(shared_from_this()), false);
    if (!connection_) {
        manager().logInternal("can't create a connection for %s.", broadcastURL().c_str());
        manager().logDebug("server connection could not be established.");
        return;
    }
    // The size and time limits are set while the connection is still idle, so they hold from the
    // first byte of the reply.
    connection_->setMaximumResponseLength(kMaximumReplyLength);
    connection_->setTotalTimeoutInterval(kUploadDeadline);
    receivedData_ = Data();
    connection_->start();
}

// Blocks until the reply is in or the deadline passes. It keeps status and body in locals and
// leaves connection_, statusCode_ and receivedData_ alone; only available_ and inFlight_ are
// shared with the other way of sending.
void MMBroadcaster::sendEventsSynchronously(const std::vector<MirabelTrackedEvent>& events) {
    if (!available_) return;
    available_ = false;
    auto request = URLRequestForEvents(events);
    if (!request) return;
    setEventsInFlight(events);
    network::URLResponse response;
    foundation::Error error;
    auto body = network::URLConnection::sendSynchronousRequest(*request, &response, &error, kMaximumReplyLength,
                                                              kFinalUploadDeadline);
    if (!body) {
        manager().logInternal("-sendEventsSynchronously: failed with error: '%s'", error.localizedDescription().c_str());
        manager().logDebug("Could not send events to server.");
        return;
    }
    if (!acceptsReply(response.statusCode())) return;
    processReceivedData(*body);
}

// On true the caller goes on to processReceivedData, which takes care of inFlight_ and available_.
// On false both are settled here and the body must not be read.
bool MMBroadcaster::acceptsReply(int statusCode) {
    if (statusCode >= 200 && statusCode < 300) return true;
    // Not an answer to the upload (a proxy's page, a server error): nothing is confirmed, and a
    // later check may try again.
    manager().logDebugOrInternal("the tracking server answered with status %d; the reply is ignored", statusCode);
    inFlight_.clear();
    available_ = true;
    return false;
}

void MMBroadcaster::didReceiveResponse(const std::shared_ptr<network::URLConnection>& connection,
                                       const network::URLResponse& response) {
    // Callbacks of a connection that is no longer the current one are dropped, as they would mix
    // their data into another upload.
    if (connection != connection_) return;
    statusCode_ = response.statusCode();
    // Starts the body over, so bytes received before this response are not joined to it.
    receivedData_ = Data();
}

void MMBroadcaster::didReceiveData(const std::shared_ptr<network::URLConnection>& connection, const Data& data) {
    if (connection != connection_) return;
    if (!receivedData_) receivedData_ = Data();
    // The body comes in pieces and is decoded only once it is whole, in
    // connectionDidFinishLoading.
    receivedData_->insert(receivedData_->end(), data.begin(), data.end());
}

void MMBroadcaster::connectionDidFinishLoading(const std::shared_ptr<network::URLConnection>& connection) {
    if (connection != connection_) return;
    connection_.reset();
    // Moves the body out before the member is cleared. A reply that brought no data is processed
    // as an empty body.
    Data body = receivedData_ ? std::move(*receivedData_) : Data();
    receivedData_.reset();
    if (!acceptsReply(statusCode_)) return;
    processReceivedData(body);
}

void MMBroadcaster::didFailWithError(const std::shared_ptr<network::URLConnection>& connection,
                                     const foundation::Error& error) {
    if (connection != connection_) return;
    connection_.reset();
    receivedData_.reset();
    // The rows are let go without being marked, so no event of this upload counts as delivered.
    inFlight_.clear();
    manager().logInternal("server connection failed! Error - %s %s", error.localizedDescription().c_str(),
                          error.userInfo[network::kURLErrorFailingURLStringKey].stringValue().c_str());
    manager().logDebug("could not send events to server");
}

// ---- Requests -----------------------------------------------------------------------------------------

std::optional<network::URLRequest> MMBroadcaster::URLRequestForEvents(const std::vector<MirabelTrackedEvent>& events) {
    // The names are compared exactly; anything other than "v2z" and "v2m" gets the oldest format.
    std::string type = MirabelAnalyticsManager::stringForKey(kBroadcastTypeKey).value_or(kDefaultBroadcastType);
    std::optional<network::URLRequest> request;
    if (type == "v2z") request = V2Z_URLRequestForEvents(events);
    else if (type == "v2m") request = V2M_URLRequestForEvents(events);
    else request = V1_URLRequestForEvents(events);
    if (request) manager().logInternal("contacting tracking server at: %s", request->url().absoluteString().c_str());
    return request;
}

// Sends the compressed record as base64 text in an ordinary form field.
std::optional<network::URLRequest> MMBroadcaster::V2M_URLRequestForEvents(const std::vector<MirabelTrackedEvent>& events) {
    return compressedURLRequestForEvents(events, true);
}

// Sends the compressed bytes as they are, in a binary part, which saves the third that base64
// adds.
std::optional<network::URLRequest> MMBroadcaster::V2Z_URLRequestForEvents(const std::vector<MirabelTrackedEvent>& events) {
    return compressedURLRequestForEvents(events, false);
}

// A missing or empty value writes no part at all. The value goes in unescaped, which is why tokens
// from the server pass isPlainText before they are stored.
void MMBroadcaster::addString(const std::string& name, const std::optional<std::string>& value, Data& body,
                              const std::string& boundary) {
    if (!value || value->empty()) return;
    append(body, "--" + boundary + "\r\n");
    append(body, "Content-Disposition: form-data; name=\"" + name + "\"\r\n\r\n");
    append(body, *value);
    append(body, "\r\n");
}

// The bytes are copied by length and so may hold NULs or line ends; the content type declares the
// part binary.
void MMBroadcaster::addData(const std::string& name, std::span<const std::uint8_t> value, Data& body,
                            const std::string& boundary) {
    if (value.empty()) return;
    append(body, "--" + boundary + "\r\n");
    append(body, "Content-Disposition: form-data; name=\"" + name + "\"\r\n");
    append(body, "Content-Type: application/octet-stream\r\n\r\n");
    body.insert(body.end(), value.begin(), value.end());
    append(body, "\r\n");
}

std::optional<network::URLRequest> MMBroadcaster::compressedURLRequestForEvents(
    const std::vector<MirabelTrackedEvent>& events, bool dataIsMIME64) {
    auto url = foundation::URL::parse(broadcastURL());
    if (!url) return std::nullopt;
    network::URLRequest request = postRequest(*url);
    const std::string boundary = kBoundary;
    auto& m = manager();
    // The letter is appended to the version and tells the encoding of the data part: "3.1" becomes
    // "3.1M" or "3.1Z". With broadcast debugging on, "D" takes the place of either.
    const char* letter = m.broadcastDebugEnabled() ? "D" : dataIsMIME64 ? "M" : "Z";

    Data body;
    addString("v", MirabelAnalyticsManager::versionString() + letter, body, boundary);
    addString("b", std::to_string(MirabelAnalyticsManager::buildNumber()), body, boundary);
    addString("tok", broadcastClientToken(), body, boundary);
    addString("sys", MirabelAnalyticsManager::deviceSystemName(), body, boundary);
    addString("sysv", MirabelAnalyticsManager::deviceSystemVersion(), body, boundary);
    addString("dev", m.md5DeviceID(), body, boundary);
    addString("model", MirabelAnalyticsManager::deviceModel(), body, boundary);
    addString("app", m.appID(), body, boundary);
    addString("appv", m.appVersion(), body, boundary);
    addString("appTok", m.appToken(), body, boundary);
    addString("devTok", m.deviceToken(), body, boundary);

    Data serialized = encodeRecord(broadcastDataForEvents(events));
    // zlib's upper limit for the compressed size, so that a single call to compress has room
    // enough even for data that does not shrink.
    uLongf compressedLength = compressBound(static_cast<uLong>(serialized.size()));
    Data compressed(compressedLength);
    // compressedLength goes in as the room available and comes out as the bytes written.
    int status = compress(compressed.data(), &compressedLength, serialized.data(), static_cast<uLong>(serialized.size()));
    if (status != Z_OK) {
        if (status == Z_MEM_ERROR) m.logInternal("Can't serialize event data. Error is NOT ENOUGH MEMORY.");
        else if (status == Z_BUF_ERROR) m.logInternal("Can't serialize event data. Error is NOT ENOUGH ROOM IN OUTPUT BUFFER.");
        else m.logInternal("Can't serialize event data. Unknown error.");
        return std::nullopt;
    }
    // Without this cut the unused end of the buffer would travel as trailing zeros.
    compressed.resize(compressedLength);
    if (dataIsMIME64) {
        std::string text = base64Encoding2(compressed);
        m.logInternal("run data - serializedLength = %zu, compressedLength = %zu, mime64CompressedData = %zu",
                      serialized.size(), compressed.size(), text.size());
        addString("data", text, body, boundary);
    } else {
        m.logInternal("run data - serializedLength = %zu, compressedLength = %zu", serialized.size(), compressed.size());
        addData("data", compressed, body, boundary);
    }
    // The two dashes after the boundary close the form; no part may follow.
    append(body, "--" + boundary + "--\r\n");
    request.setHTTPBody(std::move(body));
    return request;
}

// The oldest format: no compression, with the events sent as the text description of an array of
// dictionaries, one for each event in the order given.
std::optional<network::URLRequest> MMBroadcaster::V1_URLRequestForEvents(const std::vector<MirabelTrackedEvent>& events) {
    auto url = foundation::URL::parse(broadcastURL());
    if (!url) return std::nullopt;
    network::URLRequest request = postRequest(*url);
    const std::string boundary = kBoundary;
    auto& m = manager();
    foundation::Array dictionaries;
    dictionaries.reserve(events.size());
    for (const auto& event : events) dictionaries.push_back(Value(event.dictionaryRepresentation()));

    Data body;
    addString("vers", std::string("1.0"), body, boundary);
    addString("clientToken", broadcastClientToken(), body, boundary);
    addString("appID", m.appID(), body, boundary);
    addString("appVersion", m.appVersion(), body, boundary);
    addString("deviceID", MirabelAnalyticsManager::deviceID(), body, boundary);
    addString("deviceModel", MirabelAnalyticsManager::deviceModel(), body, boundary);
    addString("deviceSystemName", MirabelAnalyticsManager::deviceSystemName(), body, boundary);
    addString("deviceSystemVersion", MirabelAnalyticsManager::deviceSystemVersion(), body, boundary);
    addString("runCount", std::to_string(m.runCount()), body, boundary);
    addString("eventsData", Value(std::move(dictionaries)).description(), body, boundary);
    append(body, "--" + boundary + "--\r\n");

    m.logInternal("contacting tracking server at: %s", broadcastURL().c_str());
    // The check saves copying the whole body into a string when the line would not be logged.
    if (MirabelAnalyticsManager::internalLoggingEnabled())
        m.logInternal("tracking server post: %s", std::string(body.begin(), body.end()).c_str());
    if (MirabelAnalyticsManager::debugLoggingEnabled()) {
        m.logDebug("uploading events:");
        for (const auto& event : events) m.logDebug("%s", event.loggingDescription().c_str());
    }
    // The body is moved away here, so this has to stay behind the logging that reads it.
    request.setHTTPBody(std::move(body));
    return request;
}

// ---- The envelope and its runs -----------------------------------------------------------------------

BroadcastData MMBroadcaster::broadcastDataForEvents(const std::vector<MirabelTrackedEvent>& events) {
    auto& m = manager();
    BroadcastData data;
    // (The generated setters copy: what is built here is moved into its field instead.)
    data.time = iso8601stringFromDate(Date::now());
    // Assigning the field directly does not raise its flag as the setter would, and Thrift leaves
    // an optional field without its flag out of the record.
    data.__isset.time = true;
    data.__set_locTrOn(m.locationTrackingEnabled());
    data.__set_locSrvOn(m.locationServicesEnabled());
    // Without a fix the five fields stay unset, which the server can tell from a real position at
    // 0, 0.
    if (const auto& fix = m.currentLocation()) {
        data.__set_lat(fix->coordinate().latitude);
        data.__set_lon(fix->coordinate().longitude);
        data.__set_alt(fix->altitude());
        data.__set_horizontalAccuracy(fix->horizontalAccuracy());
        data.__set_verticalAccuracy(fix->verticalAccuracy());
    }
    data.__set_rev(MirabelAnalyticsManager::deviceHardware());
    data.runs = runDataForEvents(events);
    data.__isset.runs = true;
    return data;
}

// Cuts the events wherever the run number changes between neighbours, so the events of a run must
// arrive side by side. Numbers 0, 0, 5, 5, 6 give the first two to runDataForLegacyEvents and one
// Run each for 5 and 6, whereas 7, 8, 7 would give two runs numbered 7.
std::vector<Run> MMBroadcaster::runDataForEvents(std::span<const MirabelTrackedEvent> events) {
    std::vector<Run> runs;
    auto close = [&](std::span<const MirabelTrackedEvent> group) {
        if (group.empty()) return;
        // Run number 0 stands for events stored without one; their runs have to be found from the
        // event types.
        if (group.front().runID != 0) {
            runs.push_back(runObjectForEvents(group));
            return;
        }
        for (auto& run : runDataForLegacyEvents(group)) runs.push_back(std::move(run));
    };
    std::size_t start = 0;
    for (std::size_t i = 1; i < events.size(); ++i) {
        if (events[i].runID == events[i - 1].runID) continue;
        close(events.subspan(start, i - start));
        start = i;
    }
    // The last group has no change of number behind it to close it. With no events at all this
    // closes an empty span, which adds nothing.
    close(events.subspan(start));
    return runs;
}

std::vector<Run> MMBroadcaster::runDataForLegacyEvents(std::span<const MirabelTrackedEvent> events) {
    std::vector<Run> runs;
    std::vector<MirabelTrackedEvent> group;
    auto close = [&] {
        if (!group.empty()) runs.push_back(runObjectForEvents(group));
        group.clear();
    };
    for (const auto& event : events) {
        const std::string key = event.eventType.value_or("");
        if (key == kLaunchKey && !group.empty()) {
            close();
            continue;
        }
        group.push_back(event);
        // The terminating event is added before the group closes, because runObjectForEvents looks
        // for it among the run's events. Launch, A, terminate, B thus become two runs, the second
        // holding B alone.
        if (key == kTerminateKey) close();
    }
    // A run that never saw its terminating event still goes out.
    close();
    return runs;
}

// Takes the head of the run from its first event and the duration from its last, so the span has
// to be in time order.
Run MMBroadcaster::runObjectForEvents(std::span<const MirabelTrackedEvent> events) {
    if (events.empty()) return Run();
    Run run = defaultRunObjectFromFirstEvent(events.front());
    const auto& first = events.front();
    const auto& last = events.back();
    long long duration = last.runDuration;
    // Falls back on the timestamps when the last event holds no duration, dropping fractions:
    // 100.2 to 160.9 seconds gives 60. A result of zero, or a negative one after the clock was set
    // back, leaves dur unset.
    if (duration == 0 && events.size() >= 2 && first.timestamp && last.timestamp)
        duration = static_cast<long long>(std::trunc(last.timestamp->timeIntervalSince(*first.timestamp)));
    if (duration > 0) run.__set_dur(static_cast<std::int16_t>(static_cast<std::uint16_t>(duration)));

    std::vector<Event> plain;
    std::vector<AdEvent> ads;
    plain.reserve(events.size());
    bool endedNormally = false;
    for (const auto& event : events) {
        // The start row has already given its data to the head of the run and is not sent as an
        // event.
        if (event.isRunEvent()) continue;
        auto record = event.thriftRepresentation();
        if (auto* ad = std::get_if<AdEvent>(&record)) {
            ads.push_back(std::move(*ad));
            continue;
        }
        plain.push_back(std::move(std::get<Event>(record)));
        if (event.eventType == std::optional<std::string>(kTerminateKey)) endedNormally = true;
    }
    // A run counts as ended abnormally unless the terminating event is among its plain events.
    run.__set_abEnd(!endedNormally);
    // An empty list leaves its field unset instead of sending a list of no events.
    if (!plain.empty()) {
        run.events = std::move(plain);
        run.__isset.events = true;
    }
    if (!ads.empty()) {
        run.adEvents = std::move(ads);
        run.__isset.adEvents = true;
    }
    return run;
}

Run MMBroadcaster::defaultRunObjectFromFirstEvent(const MirabelTrackedEvent& event) {
    Run run;
    run.id = std::to_string(event.runID);
    run.__isset.id = true;
    if (event.appVersion) run.__set_appVersion(*event.appVersion);
    if (event.systemVersion) run.__set_systemVersion(*event.systemVersion);
    // The interval is the whole seconds since the stored time of the previous run's last event. If
    // either time is missing the field stays unset, so a first run is not reported as an interval
    // of 0.
    if (auto since = lastRunLastEventTime(); since && event.timestamp)
        run.__set_interval(static_cast<std::int64_t>(std::trunc(event.timestamp->timeIntervalSince(*since))));
    if (event.timestamp) {
        run.start = iso8601stringFromDate(*event.timestamp);
        run.__isset.start = true;
    }
    run.__set_first(event.isFirstEver);
    run.__set_firstHr(event.isFirstForHour);
    run.__set_firstDay(event.isFirstForDay);
    run.__set_firstMon(event.isFirstForMonth);
    run.__set_countHr(static_cast<std::int16_t>(event.countForHour));
    run.__set_countDay(static_cast<std::int16_t>(event.countForDay));
    run.__set_countMon(static_cast<std::int16_t>(event.countForMonth));
    run.__set_rev(MirabelAnalyticsManager::deviceHardware());
    return run;
}

// ---- The reply ------------------------------------------------------------------------------------------

// A run's start row only heads its run on the wire, so the server never names it. It is done with
// once the server has confirmed every other event of its run in the upload; kept, it would be
// offered again with every later upload, one more for each run.
void MMBroadcaster::markDeliveredRunStarts(const ECActionResponse& reply,
                                           const std::vector<MirabelTrackedEventDatabase::SentRow>& sent) {
    // Both lists are joined because a run may hold plain and ad events, and its start row waits
    // for all of them.
    std::set<std::string> confirmed(reply.receivedEvents.begin(), reply.receivedEvents.end());
    confirmed.insert(reply.receivedAdEvents.begin(), reply.receivedAdEvents.end());
    // With start row 10 and events 11 and 12 of run 3, a reply naming only 11 puts run 3 in here
    // and row 10 waits; once one reply names both, row 10 is marked. A start row sent without
    // other events of its run has nothing to wait for.
    std::set<std::uint32_t> incomplete;
    for (const auto& row : sent)
        if (!row.runMarker && !confirmed.count(std::to_string(row.eventID))) incomplete.insert(row.runID);
    std::vector<MirabelTrackedEventDatabase::SentRow> starts;
    std::vector<std::string> ids;
    for (const auto& row : sent) {
        if (!row.runMarker || incomplete.count(row.runID)) continue;
        starts.push_back(row);
        ids.push_back(std::to_string(row.eventID));
    }
    if (!ids.empty()) manager().markEventsAsBroadcast(ids, &starts);
}

// Applies a reply in a fixed order: replies that are no record first, then a shutdown, then
// confirmations, then settings. The early exits leave the stored settings untouched.
void MMBroadcaster::processReceivedData(const Data& data) {
    auto& m = manager();
    // The rows move into a local, so they are gone from the member on every path out of here.
    std::vector<MirabelTrackedEventDatabase::SentRow> sent = std::move(inFlight_);
    // A vector that was moved from holds unspecified contents, so it is emptied explicitly.
    inFlight_.clear();
    static constexpr std::string_view kGood = "You're good";
    // The match is exact, with no line end allowed. This answer names no events, so none are
    // marked as delivered.
    if (std::string_view(reinterpret_cast<const char*>(data.data()), data.size()) == kGood) {
        available_ = true;
        return;
    }
    if (!data.empty() && data.front() == '<') {
        auto text = foundation::stringFromData(data, foundation::kISOLatin1StringEncoding).value_or("");
        m.logDebugOrInternal("received an unexpected HTML response from the tracking server: %s", text.c_str());
        available_ = true;
        return;
    }
    auto reply = decodeRecord<ECActionResponse>(data);
    // The address serves as the sign of a real reply: a record without one is refused whole,
    // confirmations included.
    if (!reply || !reply->__isset.broadcastURL || reply->broadcastURL.empty()) {
        m.logDebugOrInternal("did not receive an ECActionResponse object from the server");
        available_ = true;
        return;
    }
    if (reply->__isset.shutdown) {
        m.setShutdown(reply->shutdown);
        // Stopped for good: nothing else the reply says counts, and nothing goes up again.
        if (reply->shutdown) return;
    }
    if (reply->__isset.receivedEvents && !reply->receivedEvents.empty())
        m.markEventsAsBroadcast(reply->receivedEvents, &sent);
    if (reply->__isset.receivedAdEvents && !reply->receivedAdEvents.empty())
        m.markEventsAsBroadcast(reply->receivedAdEvents, &sent);
    // Runs on every accepted record, even one that confirms nothing, since a start row sent alone
    // needs no confirmation.
    markDeliveredRunStarts(*reply, sent);
    if (reply->__isset.minBroadcastInterval) m.setBroadcastInterval(reply->minBroadcastInterval);
    // An address that fails the test is not stored and the one in use stays; the rest of the reply
    // still counts.
    if (isWebAddress(reply->broadcastURL)) MirabelAnalyticsManager::setString(reply->broadcastURL, kTrackingServerURLKey);
    else m.logInternal("ignoring a tracking server address that is not an http or https URL");
    // An unset or empty token is passed over silently, so the present one stays. The log line for
    // a refused token names its kind and not its value.
    auto plainToken = [&](bool isSet, const std::string& token, const char* what) {
        if (!isSet || token.empty()) return false;
        if (isPlainText(token)) return true;
        m.logInternal("ignoring a %s with control characters", what);
        return false;
    };
    if (plainToken(reply->__isset.clientToken, reply->clientToken, "client token"))
        setBroadcastClientToken(reply->clientToken);
    if (plainToken(reply->__isset.appTok, reply->appTok, "app token")) m.setAppToken(reply->appTok);
    if (plainToken(reply->__isset.devTok, reply->devTok, "device token")) m.setDeviceToken(reply->devTok);
    if (reply->__isset.debugMessage && !reply->debugMessage.empty())
        m.logDebugOrInternal("tracking server response: %s", reply->debugMessage.c_str());
    if (reply->__isset.userMessage) {
        if (!reply->userMessage.empty()) m.log("latest version available: %s", reply->userMessage.c_str());
        // An empty message says there is no newer version: the stored one goes.
        m.recordVersionMessage(reply->userMessage.empty() ? std::nullopt : std::optional(reply->userMessage),
                               reply->__isset.userMessageURL ? std::optional(reply->userMessageURL) : std::nullopt);
    }
    // Calling an empty std::function would throw, hence the test for a handler.
    if (reply->__isset.adInstructions && adInstructionsHandler()) adInstructionsHandler()(reply->adInstructions);
    m.recordBroadcastSuccess();
    m.logDebugOrInternal("successfully sent events to server");
    // Set last, so that a send tried from within the handler or the manager's calls above is
    // turned away until the reply is fully applied.
    available_ = true;
}

// Reads a reply from a bundled resource instead of the network. A missing resource, an unreadable
// file and a record that does not decode all give nullopt.
std::optional<ECActionResponse> MMBroadcaster::fakeResponse() {
    std::string path = foundation::pathForResource("ECResponse", "thrifty");
    if (path.empty()) return std::nullopt;
    auto bytes = foundation::FileManager::defaultManager().contentsAtPath(path);
    if (!bytes) return std::nullopt;
    return decodeRecord<ECActionResponse>(*bytes);
}

} // namespace quillan::mirabel
