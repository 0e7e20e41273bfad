/*
 * Turns API calls into HTTP requests and carries their replies back to a delegate. A call picks a
 * path, parameters and a pair of request and response types; sendRequest, which the OAuth engine
 * overrides, builds the request, and startConnection files the connection in connections_ under
 * the identifier the caller gets back. The connection callbacks act on a connection only while it
 * is filed there, so removing the entry silences it. The response type then decides whether the
 * body is ignored, made into an image or given to a parser, whose result comes back through
 * parsingSucceededForRequest.
 */
#include "src/social/twitter/TwitterEngine.h"

#include "platform/foundation/Text.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/network/HTTPCookie.h"
#include "src/social/twitter/TwitterCategories.h"

#include <cmath>
#include <cstdio>
#include <ctime>

namespace quillan::social {

using foundation::Array;
using foundation::Data;
using foundation::Error;
using network::URLConnection;
using network::URLRequest;
using network::URLResponse;

namespace {

// Absent and empty text count the same, so calls that need a user or a text return no identifier
// for either and send nothing.
bool given(const std::optional<std::string>& text) { return text && !text->empty(); }

// The first `limit` characters (UTF-16 units, as the service counts them), never half of one.
std::string cutToCharacters(const std::string& text, std::size_t limit) {
    // Walks whole UTF-8 sequences, with i as the byte position and units as the UTF-16 length so
    // far, so the cut falls between characters and not inside one.
    std::size_t units = 0, i = 0;
    while (i < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const std::size_t length = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        // A four-byte sequence is a surrogate pair in UTF-16 and counts 2. With 139 of 140 units
        // used, such a character would make 141, so the text ends before it at 139.
        const std::size_t width = length == 4 ? 2 : 1;
        if (units + width > limit) break;
        units += width;
        // A sequence cut short at the end of the text would carry i past it; the clamp keeps i
        // within the string.
        i = std::min(text.size(), i + length);
    }
    return text.substr(0, i);
}

// Used for the text of description() only. Types without a case here, such as
// kTwitterImageRequest, share the default wording.
const char* describeRequestType(int type) {
    switch (type) {
    case kTwitterStatusesRequest: return "Twitter statuses timeline request";
    case kTwitterDirectMessagesRequest: return "Twitter direct messages timeline request";
    case kTwitterAccountRequest: return "Twitter account action request";
    case kTwitterUserInfoRequest: return "Twitter user information request";
    case kTwitterStatusSend: return "Twitter status send";
    case kTwitterDirectMessageSend: return "Twitter direct message send";
    default: return "Twitter other action";
    }
}

} // namespace

// ---- Connection record ----------------------------------------------------------------------

TwitterHTTPURLConnection::TwitterHTTPURLConnection(const URLRequest& request,
                                                   std::weak_ptr<network::URLConnectionDelegate> delegate,
                                                   int requestType, int responseType)
    : URLConnection(request, std::move(delegate)), requestType_(requestType), responseType_(responseType),
      identifier_(UUID::stringWithNewUUID()), URL_(request.url()) {}

std::shared_ptr<TwitterHTTPURLConnection> TwitterHTTPURLConnection::start(const URLRequest& request,
                                                                         std::weak_ptr<network::URLConnectionDelegate> delegate,
                                                                         int requestType, int responseType) {
    auto connection = std::make_shared<TwitterHTTPURLConnection>(request, std::move(delegate), requestType, responseType);
    // The length limit depends on the response type and is set before loading starts, so that it
    // holds from the first byte.
    connection->setMaximumResponseLength(responseType == kTwitterImage ? TwitterEngine::kMaximumImageReplyLength
                                                                       : TwitterEngine::kMaximumReplyLength);
    // The base class has to be named because the static start of this class hides the inherited
    // one.
    connection->URLConnection::start();
    return connection;
}

std::string TwitterHTTPURLConnection::description() const {
    return std::string(describeRequestType(requestType_)) + " (" + identifier_ + ")";
}

// ---- Engine ---------------------------------------------------------------------------------

std::shared_ptr<TwitterEngine> TwitterEngine::twitterEngineWithDelegate(std::weak_ptr<TwitterEngineDelegate> delegate) {
    // The engine has to be owned by a shared_ptr: startConnection passes on weak_from_this, and
    // the reply callbacks call shared_from_this, which throws when there is no such owner.
    return std::make_shared<TwitterEngine>(std::move(delegate));
}

// The host is read from the user defaults once, here; a later change of that setting reaches this
// engine only when setAPIDomain is called with no domain or an empty one.
TwitterEngine::TwitterEngine(std::weak_ptr<TwitterEngineDelegate> delegate)
    : delegate_(std::move(delegate)), APIDomain_(defaultAPIDomain()) {}

TwitterEngine::~TwitterEngine() {
    // The delegate goes before the connections are cancelled, so nothing set off by the cancelling
    // can reach it from an engine that is being destroyed.
    delegate_.reset();
    closeAllConnections();
}

std::string TwitterEngine::defaultAPIDomain() {
    std::string host = foundation::UserDefaults::standardUserDefaults()->stringForKey(kTwitterAPIDomainSetting);
    return host.empty() ? kTwitterDefaultAPIDomain : host;
}

// Replaces both credentials at once, and either may be none. With clearsCookies_ set, the cookies
// held for the present scheme and API host go too, so the old user's session does not outlast the
// change; cookies of a host used earlier are not touched. If the host makes no valid URL, the
// credentials are changed all the same.
void TwitterEngine::setUsername(std::optional<std::string> username, std::optional<std::string> password) {
    username_ = std::move(username);
    password_ = std::move(password);
    if (!clearsCookies_) return;
    auto url = foundation::URL::parse(std::string(secureConnection_ ? "https" : "http") + "://" + APIDomain_);
    if (!url) return;
    auto& store = network::HTTPCookieStorage::sharedHTTPCookieStorage();
    for (const auto& cookie : store.cookiesForURL(*url)) store.deleteCookie(cookie);
}

// Nothing is sent here: name, version and URL are read by addClientHeaders and the token by
// postBody, so a change affects requests built afterwards, not those already running.
void TwitterEngine::setClientName(std::string name, std::string version, std::string URL, std::string token) {
    clientName_ = std::move(name);
    clientVersion_ = std::move(version);
    clientURL_ = std::move(URL);
    clientSourceToken_ = std::move(token);
}

void TwitterEngine::setAPIDomain(std::optional<std::string> domain) {
    // No domain or an empty one goes back to the default, reading the user defaults again.
    // Connections already started keep the URL they were made with.
    APIDomain_ = given(domain) ? std::move(*domain) : defaultAPIDomain();
}

// Gives copies, so a caller can close connections while it walks the list.
std::vector<std::string> TwitterEngine::connectionIdentifiers() const {
    std::vector<std::string> ids;
    for (const auto& [id, c] : connections_) ids.push_back(id);
    return ids;
}

// Cancels without telling the delegate. The entry is erased before the cancel, so a callback that
// still arrives finds nothing in connectionFor and is ignored; an unknown or finished identifier
// does nothing.
void TwitterEngine::closeConnection(const std::string& identifier) {
    auto it = connections_.find(identifier);
    if (it == connections_.end()) return;
    // Keeps the connection alive past the erase, which may drop the last other reference to it.
    auto connection = it->second;
    connections_.erase(it);
    connection->cancel();
}

void TwitterEngine::closeAllConnections() {
    // The map is emptied into a local before the first cancel, so code that runs during the loop
    // and changes connections_ cannot invalidate the iteration. The clear() gives the moved-from
    // map a definite empty state.
    auto all = std::move(connections_);
    connections_.clear();
    for (auto& [id, c] : all) c->cancel();
}

// ---- Request building -----------------------------------------------------------------------

std::string TwitterEngine::encodeString(std::string_view text) {
    // Built once and kept. Everything outside the unreserved set is escaped, so a value such as
    // "a&b" becomes "a%26b" and cannot start a new parameter.
    static const foundation::CharacterSet unreserved = foundation::CharacterSet::urlUnreserved();
    return foundation::addingPercentEncoding(text, unreserved);
}

std::string TwitterEngine::queryStringWithBase(const std::optional<std::string>& base, const TwitterParameters& parameters,
                                               bool prefixed) {
    // Only values are encoded; names are written as they come and must already be fit for a URL.
    // With base "favorites.xml", page 2 and prefixed set, the result is "favorites.xml?page=2";
    // with no base and no prefix it is "page=2", the form used for bodies. Without parameters the
    // base comes back unchanged.
    std::string text = base.value_or("");
    bool first = true;
    for (const auto& [name, value] : parameters) {
        if (first) {
            if (prefixed) text += '?';
            first = false;
        } else {
            text += '&';
        }
        text += name + "=" + encodeString(value);
    }
    return text;
}

// The day and month names come from fixed tables and not from strftime, whose names follow the
// locale, while HTTP dates are English. Time 0 gives "Thu, 01 Jan 1970 00:00:00 GMT"; a time
// gmtime_r cannot convert gives an empty string.
std::string TwitterEngine::dateToHTTP(foundation::Date date) {
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Floor and not a plain cast, which rounds towards zero: half a second before 1970 must become
    // second -1, not 0.
    const std::time_t seconds = static_cast<std::time_t>(std::floor(date.unix()));
    std::tm t{};
    if (!gmtime_r(&seconds, &t)) return {};
    char text[40];
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[t.tm_wday % 7], t.tm_mday,
                  kMonths[t.tm_mon % 12], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
    return text;
}

// The cookie date parser does the reading, so its rules decide which forms are accepted.
std::optional<foundation::Date> TwitterEngine::HTTPToDate(std::string_view text) {
    return network::HTTPCookie::parseCookieDate(std::string(text));
}

// The path comes without a leading slash and with its escapes and query already in place, since
// nothing is encoded here.
std::string TwitterEngine::baseURLString(const std::string& path) const {
    return std::string(secureConnection_ ? "https" : "http") + "://" + APIDomain_ + "/" + path;
}

void TwitterEngine::addClientHeaders(URLRequest& request) const {
    request.setValueForHTTPHeaderField(clientName_, "X-Twitter-Client");
    request.setValueForHTTPHeaderField(clientVersion_, "X-Twitter-Client-Version");
    request.setValueForHTTPHeaderField(clientURL_, "X-Twitter-Client-URL");
}

std::string TwitterEngine::postBody(const std::optional<std::string>& body) const {
    std::string text = body.value_or("");
    if (!clientSourceToken_.empty()) text += (text.empty() ? "?" : "&") + std::string("source=") + clientSourceToken_;
    return text;
}

// Last step for API calls and image fetches alike. The connection gets only a weak reference, so a
// running load does not keep the engine alive. Its entry is made after the start, and callbacks
// count only once it is there, because connectionFor turns away a connection it cannot find.
TwitterEngine::Identifier TwitterEngine::startConnection(const URLRequest& request, int requestType, int responseType) {
    auto connection = TwitterHTTPURLConnection::start(request, weak_from_this(), requestType, responseType);
    if (!connection) return std::nullopt;
    connections_[connection->identifier()] = connection;
    return connection->identifier();
}

// Parameters go into the query string whatever the method, and a body is sent for POST alone. The
// path must be encoded by the caller, while parameter values must not be, as queryStringWithBase
// does that. No identifier means that the URL could not be parsed and nothing was sent.
TwitterEngine::Identifier TwitterEngine::sendRequest(const std::string& method, const std::string& path,
                                                     const TwitterParameters& queryParameters,
                                                     const std::optional<std::string>& body, int requestType,
                                                     int responseType) {
    std::string fullPath = path;
    if (!queryParameters.empty()) fullPath = queryStringWithBase(path, queryParameters, true);
    auto url = foundation::URL::parse(baseURLString(fullPath));
    if (!url) return std::nullopt;
    URLRequest request(*url, network::URLRequestCachePolicy::ReloadIgnoringLocalCacheData, kTimeoutInterval);
    if (!method.empty()) request.setHTTPMethod(method);
    // Keeps the shared cookie store out of API calls, so a stored session does not compete with
    // the credentials below over who is calling.
    request.setHTTPShouldHandleCookies(false);
    addClientHeaders(request);
    // Both parts must be set, though an empty string counts as set; otherwise the call goes out
    // without the header. Sending it up front saves waiting for the server to ask;
    // didReceiveAuthenticationChallenge covers the case where it asks anyway.
    if (username_ && password_) {
        // One unbroken line: a header cannot carry line breaks.
        const std::string credentials = *username_ + ":" + *password_;
        request.setValueForHTTPHeaderField(
            "Basic " + Base64::base64EncodingWithLineLength(Data(credentials.begin(), credentials.end()), 0),
            "Authorization");
    }
    // The comparison is exact, so the method must be written in capitals; with another method the
    // body argument is ignored.
    if (method == "POST") {
        const std::string text = postBody(body);
        request.setHTTPBody(Data(text.begin(), text.end()));
    }
    return startConnection(request, requestType, responseType);
}

TwitterEngine::Identifier TwitterEngine::timeline(const std::string& basePath, const User& user,
                                                  TwitterParameters parameters, int requestType, int responseType) {
    // The user becomes a path segment: base "favorites" with user "a b" gives
    // "favorites/a%20b.xml", and without a user "favorites.xml", which leaves the choice of user
    // to the service.
    const std::string path = given(user) ? basePath + "/" + encodeString(*user) + ".xml" : basePath + ".xml";
    return sendRequest("GET", path, parameters, std::nullopt, requestType, responseType);
}

// ---- API calls ------------------------------------------------------------------------------

namespace {
// Zero and negative numbers stand for "not given": the parameter is left out and the service
// applies its own default.
void addPositive(TwitterParameters& p, const char* name, int value) {
    if (value > 0) p.emplace_back(name, std::to_string(value));
}
// The date text holds spaces, a comma and colons; it is added raw here because queryStringWithBase
// escapes it later.
void addSince(TwitterParameters& p, const std::optional<foundation::Date>& since) {
    if (since) p.emplace_back("since", TwitterEngine::dateToHTTP(*since));
}
} // namespace

// The generic response type makes didReceiveResponse settle the call on the status alone: below
// 400 the delegate hears requestSucceeded, and a 401 arrives as requestFailed with code 401. The
// body is not read.
TwitterEngine::Identifier TwitterEngine::checkUserCredentials() {
    return sendRequest("GET", "account/verify_credentials.xml", {}, std::nullopt, kTwitterAccountRequest, kTwitterGeneric);
}

// Only the service is told. username_ and password_ stay as they are, so the next call still
// carries them.
TwitterEngine::Identifier TwitterEngine::endUserSession() {
    return sendRequest("GET", "account/end_session", {}, std::nullopt, kTwitterAccountRequest, kTwitterGeneric);
}

TwitterEngine::Identifier TwitterEngine::enableUpdatesFor(const User& user) {
    if (!given(user)) return std::nullopt;
    // The name is encoded because it is part of the path: "a/b" becomes "a%2Fb" and stays one
    // segment. The reply describes a user and reaches the delegate through userInfoReceived.
    return sendRequest("POST", "friendships/create/" + encodeString(*user) + ".xml", {}, std::nullopt,
                       kTwitterAccountRequest, kTwitterUser);
}

TwitterEngine::Identifier TwitterEngine::disableUpdatesFor(const User& user) {
    if (!given(user)) return std::nullopt;
    return sendRequest("POST", "friendships/destroy/" + encodeString(*user) + ".xml", {}, std::nullopt,
                       kTwitterAccountRequest, kTwitterUser);
}

TwitterEngine::Identifier TwitterEngine::isUserReceivingUpdatesFor(const User& user, const User& followee) {
    if (!given(user) || !given(followee)) return std::nullopt;
    // Both names are passed raw, since they travel as parameters. Encoding them here as well would
    // escape them twice, turning a space into "%2520".
    return sendRequest("GET", "friendships/exists.xml", {{"user_a", *user}, {"user_b", *followee}}, std::nullopt,
                       kTwitterAccountRequest, kTwitterMiscellaneous);
}

TwitterEngine::Identifier TwitterEngine::enableNotificationsFor(const User& user) {
    if (!given(user)) return std::nullopt;
    return sendRequest("POST", "notifications/follow/" + encodeString(*user) + ".xml", {}, std::nullopt,
                       kTwitterAccountRequest, kTwitterUser);
}

TwitterEngine::Identifier TwitterEngine::disableNotificationsFor(const User& user) {
    if (!given(user)) return std::nullopt;
    return sendRequest("POST", "notifications/leave/" + encodeString(*user) + ".xml", {}, std::nullopt,
                       kTwitterAccountRequest, kTwitterUser);
}

TwitterEngine::Identifier TwitterEngine::getRateLimitStatus() {
    return sendRequest("GET", "account/rate_limit_status.xml", {}, std::nullopt, kTwitterAccountRequest,
                       kTwitterMiscellaneous);
}

TwitterEngine::Identifier TwitterEngine::setLocation(const std::optional<std::string>& location) {
    if (!given(location)) return std::nullopt;
    // The cut comes before the encoding, so the limit counts characters and not escapes: "é"
    // counts 1 although it is sent as "%C3%A9", and no escape can be split.
    TwitterParameters p{{"location", cutToCharacters(*location, kLocationLength)}};
    // The same list makes the query and the body, so the two copies carry the same cut text.
    return sendRequest("POST", "account/update_location.xml", p, queryStringWithBase(std::nullopt, p, false),
                       kTwitterAccountRequest, kTwitterGeneric);
}

TwitterEngine::Identifier TwitterEngine::setNotificationsDeliveryMethod(const std::optional<std::string>& method) {
    // Unlike the calls that refuse a missing argument, this one sends the word "none", so passing
    // nothing is itself a request to the service.
    TwitterParameters p{{"device", given(method) ? *method : std::string("none")}};
    return sendRequest("POST", "account/update_delivery_device.xml", p, std::nullopt, kTwitterAccountRequest,
                       kTwitterGeneric);
}

TwitterEngine::Identifier TwitterEngine::block(const User& user) {
    if (!given(user)) return std::nullopt;
    // The reply is read as a user, so it arrives through userInfoReceived like that of
    // enableUpdatesFor.
    return sendRequest("POST", "blocks/create/" + encodeString(*user) + ".xml", {}, std::nullopt, kTwitterAccountRequest,
                       kTwitterUser);
}

TwitterEngine::Identifier TwitterEngine::unblock(const User& user) {
    if (!given(user)) return std::nullopt;
    return sendRequest("POST", "blocks/destroy/" + encodeString(*user) + ".xml", {}, std::nullopt,
                       kTwitterAccountRequest, kTwitterUser);
}

TwitterEngine::Identifier TwitterEngine::testService() {
    return sendRequest("GET", "help/test.xml", {}, std::nullopt, kTwitterAccountRequest, kTwitterGeneric);
}

TwitterEngine::Identifier TwitterEngine::getDowntimeSchedule() {
    return sendRequest("GET", "help/downtime_schedule.xml", {}, std::nullopt, kTwitterAccountRequest,
                       kTwitterMiscellaneous);
}

TwitterEngine::Identifier TwitterEngine::getFollowedTimelineFor(const User& user, const Since& since, int page, int count) {
    TwitterParameters p;
    addSince(p, since);
    addPositive(p, "page", page);
    // The count is sent in every case here, with 20 in place of zero or less; the user timelines
    // below leave it out instead.
    p.emplace_back("count", std::to_string(count > 0 ? count : 20));
    return timeline("statuses/friends_timeline", user, std::move(p), kTwitterStatusesRequest, kTwitterStatuses);
}

TwitterEngine::Identifier TwitterEngine::getFollowedTimelineForSinceID(const User& user, int sinceID, int page, int count) {
    TwitterParameters p;
    // A sinceID of 0 or less sets no lower bound, because addPositive drops it.
    addPositive(p, "since_id", sinceID);
    addPositive(p, "page", page);
    p.emplace_back("count", std::to_string(count > 0 ? count : 20));
    return timeline("statuses/friends_timeline", user, std::move(p), kTwitterStatusesRequest, kTwitterStatuses);
}

TwitterEngine::Identifier TwitterEngine::getUserTimelineFor(const User& user, const Since& since, int page, int count) {
    TwitterParameters p;
    addSince(p, since);
    addPositive(p, "page", page);
    // Without a positive count the parameter is missing and the service decides how many updates
    // to return.
    addPositive(p, "count", count);
    return timeline("statuses/user_timeline", user, std::move(p), kTwitterStatusesRequest, kTwitterStatuses);
}

TwitterEngine::Identifier TwitterEngine::getUserTimelineForSinceID(const User& user, int sinceID, int page, int count) {
    TwitterParameters p;
    addPositive(p, "since_id", sinceID);
    addPositive(p, "page", page);
    addPositive(p, "count", count);
    return timeline("statuses/user_timeline", user, std::move(p), kTwitterStatusesRequest, kTwitterStatuses);
}

TwitterEngine::Identifier TwitterEngine::getUserUpdatesArchiveStartingAtPage(int page) {
    TwitterParameters p;
    addPositive(p, "page", page);
    return sendRequest("GET", "account/archive.xml", p, std::nullopt, kTwitterStatusesRequest, kTwitterStatuses);
}

TwitterEngine::Identifier TwitterEngine::getPublicTimelineSinceID(int sinceID) {
    TwitterParameters p;
    addPositive(p, "since_id", sinceID);
    return sendRequest("GET", "statuses/public_timeline.xml", p, std::nullopt, kTwitterStatusesRequest, kTwitterStatuses);
}

TwitterEngine::Identifier TwitterEngine::getRepliesStartingAtPage(int page) {
    TwitterParameters p;
    addPositive(p, "page", page);
    // Replies have a request type of their own but the response type of a timeline, so they are
    // parsed as statuses and come in through statusesReceived; the identifier tells the delegate
    // which call they answer.
    return sendRequest("GET", "statuses/replies.xml", p, std::nullopt, kTwitterRepliesRequest, kTwitterStatuses);
}

TwitterEngine::Identifier TwitterEngine::getFavoriteUpdatesFor(const User& user, int page) {
    TwitterParameters p;
    addPositive(p, "page", page);
    return timeline("favorites", user, std::move(p), kTwitterStatusesRequest, kTwitterStatuses);
}

TwitterEngine::Identifier TwitterEngine::getUpdate(int updateID) {
    // The number goes into the path unchecked, so zero or a negative one is sent too. The single
    // status still reaches the delegate as an array through statusesReceived.
    return sendRequest("GET", "statuses/show/" + std::to_string(updateID) + ".xml", {}, std::nullopt,
                       kTwitterStatusesRequest, kTwitterStatus);
}

TwitterEngine::Identifier TwitterEngine::getDirectMessagesSince(const Since& since, int page) {
    TwitterParameters p;
    addSince(p, since);
    addPositive(p, "page", page);
    // This path and "direct_messages/sent.xml" share both types, so received and sent messages
    // reach the delegate by the same method and are told apart by identifier.
    return sendRequest("GET", "direct_messages.xml", p, std::nullopt, kTwitterDirectMessagesRequest,
                       kTwitterDirectMessages);
}

TwitterEngine::Identifier TwitterEngine::getDirectMessagesSinceID(int sinceID, int page) {
    TwitterParameters p;
    addPositive(p, "since_id", sinceID);
    addPositive(p, "page", page);
    return sendRequest("GET", "direct_messages.xml", p, std::nullopt, kTwitterDirectMessagesRequest,
                       kTwitterDirectMessages);
}

TwitterEngine::Identifier TwitterEngine::getSentDirectMessagesSince(const Since& since, int page) {
    TwitterParameters p;
    addSince(p, since);
    addPositive(p, "page", page);
    return sendRequest("GET", "direct_messages/sent.xml", p, std::nullopt, kTwitterDirectMessagesRequest,
                       kTwitterDirectMessages);
}

TwitterEngine::Identifier TwitterEngine::getSentDirectMessagesSinceID(int sinceID, int page) {
    TwitterParameters p;
    addPositive(p, "since_id", sinceID);
    addPositive(p, "page", page);
    return sendRequest("GET", "direct_messages/sent.xml", p, std::nullopt, kTwitterDirectMessagesRequest,
                       kTwitterDirectMessages);
}

TwitterEngine::Identifier TwitterEngine::getUserInformationFor(const User& user) {
    if (!given(user)) return std::nullopt;
    return sendRequest("GET", "users/show/" + encodeString(*user) + ".xml", {}, std::nullopt, kTwitterUserInfoRequest,
                       kTwitterUser);
}

TwitterEngine::Identifier TwitterEngine::getUserInformationForEmail(const std::optional<std::string>& email) {
    if (!given(email)) return std::nullopt;
    // An address cannot take the place of the name in the path used above, so it goes as a
    // parameter to the plain "users/show.xml"; queryStringWithBase turns its "@" into "%40".
    return sendRequest("GET", "users/show.xml", {{"email", *email}}, std::nullopt, kTwitterUserInfoRequest, kTwitterUser);
}

TwitterEngine::Identifier TwitterEngine::getRecentlyUpdatedFriendsFor(const User& user, int page) {
    TwitterParameters p;
    addPositive(p, "page", page);
    return timeline("statuses/friends", user, std::move(p), kTwitterUserInfoRequest, kTwitterUsers);
}

TwitterEngine::Identifier TwitterEngine::getFollowersIncludingCurrentStatus(bool includeStatus) {
    TwitterParameters p;
    // The parameter is sent only to leave the status out; asking for the status sends no
    // parameter.
    if (!includeStatus) p.emplace_back("lite", "true");
    return sendRequest("GET", "statuses/followers.xml", p, std::nullopt, kTwitterUserInfoRequest, kTwitterUsers);
}

TwitterEngine::Identifier TwitterEngine::getFeaturedUsers() {
    return sendRequest("GET", "statuses/featured.xml", {}, std::nullopt, kTwitterUserInfoRequest, kTwitterUsers);
}

TwitterEngine::Identifier TwitterEngine::sendUpdate(const std::optional<std::string>& status, int inReplyTo) {
    if (!given(status)) return std::nullopt;
    TwitterParameters p{{"status", cutToCharacters(*status, kStatusLength)}};
    // Added before the call below, which builds query and body from p, so that both contain it. An
    // inReplyTo of zero or less makes an ordinary update.
    addPositive(p, "in_reply_to_status_id", inReplyTo);
    return sendRequest("POST", "statuses/update.xml", p, queryStringWithBase(std::nullopt, p, false), kTwitterStatusSend,
                       kTwitterStatus);
}

TwitterEngine::Identifier TwitterEngine::deleteUpdate(int updateID) {
    // Settled on the status alone, so the delegate hears requestSucceeded and gets no parsed
    // object for the removed update.
    return sendRequest("POST", "statuses/destroy/" + std::to_string(updateID) + ".xml", {}, std::nullopt,
                       kTwitterAccountRequest, kTwitterGeneric);
}

TwitterEngine::Identifier TwitterEngine::markUpdate(int updateID, bool asFavorite) {
    // Update 12 gives "favorites/create/12.xml" or "favorites/destroy/12.xml"; both answers are
    // parsed as a status.
    return sendRequest("POST",
                       std::string("favorites/") + (asFavorite ? "create" : "destroy") + "/" + std::to_string(updateID) +
                           ".xml",
                       {}, std::nullopt, kTwitterAccountRequest, kTwitterStatus);
}

TwitterEngine::Identifier TwitterEngine::sendDirectMessage(const std::optional<std::string>& text, const User& to) {
    if (!given(text) || !given(to)) return std::nullopt;
    // Only the text is cut to the limit; the recipient goes out whole, since a shortened name
    // would be a different user.
    TwitterParameters p{{"text", cutToCharacters(*text, kStatusLength)}, {"user", *to}};
    return sendRequest("POST", "direct_messages/new.xml", p, queryStringWithBase(std::nullopt, p, false),
                       kTwitterDirectMessageSend, kTwitterDirectMessage);
}

TwitterEngine::Identifier TwitterEngine::deleteDirectMessage(int messageID) {
    return sendRequest("POST", "direct_messages/destroy/" + std::to_string(messageID) + ".xml", {}, std::nullopt,
                       kTwitterAccountRequest, kTwitterGeneric);
}

// Does not go through sendRequest: the address is already complete, so no API host, client headers
// or Authorization header is added. The image response type selects the image length limit at the
// start and imageReceived at the end.
TwitterEngine::Identifier TwitterEngine::getImageAtURL(const std::optional<std::string>& address) {
    if (!given(address)) return std::nullopt;
    auto url = foundation::URL::parse(foundation::URL::escapedForSending(*address));
    if (!url) return std::nullopt;
    URLRequest request(*url, network::URLRequestCachePolicy::ReloadIgnoringLocalCacheData, kTimeoutInterval);
    return startConnection(request, kTwitterImageRequest, kTwitterImage);
}

// ---- Replies --------------------------------------------------------------------------------

std::shared_ptr<TwitterHTTPURLConnection> TwitterEngine::connectionFor(const std::shared_ptr<URLConnection>& c) const {
    // A connection counts only if it is of this engine's type, its identifier is still filed and
    // the entry is this very object. The callbacks below do nothing on null, which is how late
    // events of a closed connection are dropped.
    auto twitter = std::dynamic_pointer_cast<TwitterHTTPURLConnection>(c);
    if (!twitter) return nullptr;
    auto it = connections_.find(twitter->identifier());
    return it != connections_.end() && it->second == twitter ? twitter : nullptr;
}

// Removes the entry without stopping the load, so didReceiveResponse, which may act in mid-load,
// cancels first.
void TwitterEngine::forget(const std::string& identifier) { connections_.erase(identifier); }

void TwitterEngine::didReceiveAuthenticationChallenge(const std::shared_ptr<URLConnection>& connection,
                                                      const network::URLAuthenticationChallenge& challenge) {
    // The credentials are offered once. A previous failure means that a login was already refused,
    // and offering the same pair again could go round without end; then, or when a part is
    // missing, the load goes on without them and a 401 is handled in didReceiveResponse.
    if (challenge.previousFailureCount == 0 && !challenge.proposedCredential && username_ && password_) {
        connection->useCredential(network::URLCredential::credentialWithUser(
                                      *username_, *password_, network::URLCredentialPersistence::ForSession),
                                  challenge);
        return;
    }
    connection->continueWithoutCredential(challenge);
}

void TwitterEngine::didReceiveResponse(const std::shared_ptr<URLConnection>& c, const URLResponse& response) {
    auto connection = connectionFor(c);
    if (!connection) return;
    // The delegate may release its last reference to the engine while it is being called; this one
    // keeps the object alive until the method returns.
    auto keep = shared_from_this();
    // Each response starts a new body, so bytes gathered under an earlier one do not end up in
    // front of it.
    connection->resetDataLength();
    const std::string identifier = connection->identifier();
    const int status = response.statusCode();
    if (status >= 400) {
        // Stopping the load and removing the entry before the delegate is told makes this the
        // final word on the request: a later finish or failure finds no entry, and a delegate that
        // retries at once no longer sees the old identifier.
        connection->cancel();
        forget(identifier);
        if (auto d = delegate()) d->requestFailed(identifier, Error(kTwitterErrorDomain, status));
        return;
    }
    // Here the status is the whole answer and the body is not needed. A 304 to a timeline call
    // gives requestSucceeded and then statusesReceived with an empty array, without running a
    // parser.
    if (status == 304 || connection->responseType() == kTwitterGeneric) {
        connection->cancel();
        forget(identifier);
        if (auto d = delegate()) d->requestSucceeded(identifier);
        // Nothing new: the delegate hears of an empty list of the kind it asked for.
        if (status == 304) parsingSucceededForRequest(identifier, connection->responseType(), {});
    }
}

void TwitterEngine::didReceiveData(const std::shared_ptr<URLConnection>& c, const Data& data) {
    if (auto connection = connectionFor(c)) connection->appendData(data);
}

void TwitterEngine::didFailWithError(const std::shared_ptr<URLConnection>& c, const Error& error) {
    auto connection = connectionFor(c);
    if (!connection) return;
    auto keep = shared_from_this();
    // The entry goes first, so the delegate can start the request again from inside requestFailed;
    // the local pointer keeps the connection, and with it the identifier, valid.
    forget(connection->identifier());
    if (auto d = delegate()) d->requestFailed(connection->identifier(), error);
}

void TwitterEngine::connectionDidFinishLoading(const std::shared_ptr<URLConnection>& c) {
    auto connection = connectionFor(c);
    if (!connection) return;
    auto keep = shared_from_this();
    const std::string identifier = connection->identifier();
    // Success means here that the transfer is complete. It is reported before the body is looked
    // at, so a reply that cannot be parsed brings requestSucceeded first and requestFailed after
    // it for the same identifier.
    if (auto d = delegate()) d->requestSucceeded(identifier);
    if (connection->responseType() == kTwitterImage) {
        // The delegate is fetched anew because it is held weakly and may have gone away during the
        // call above.
        if (auto d = delegate()) d->imageReceived(ui::Image::imageWithData(connection->data()), identifier);
    } else {
        parseXMLForConnection(*connection);
    }
    // Until this line the request is still listed in connectionIdentifiers. If the delegate closed
    // it meanwhile, erasing the missing key does nothing.
    forget(identifier);
}

void TwitterEngine::parseXMLForConnection(const TwitterHTTPURLConnection& connection) {
    const std::string identifier = connection.identifier();
    Data xml = connection.data();
    const int request = connection.requestType();
    const int response = connection.responseType();
    // The parsers report to the engine and not to its delegate; their results come in through
    // parsingSucceededForRequest and parsingFailedForRequest.
    auto self = std::static_pointer_cast<TwitterParserDelegate>(shared_from_this());
    // A single object and a list of its kind share a parser. Images and generic replies have no
    // case because they are settled earlier, in connectionDidFinishLoading and didReceiveResponse.
    switch (response) {
    case kTwitterStatuses:
    case kTwitterStatus: TwitterStatusesParser::parserWithXML(std::move(xml), self, identifier, request, response); break;
    case kTwitterUsers:
    case kTwitterUser: TwitterUsersParser::parserWithXML(std::move(xml), self, identifier, request, response); break;
    case kTwitterDirectMessages:
    case kTwitterDirectMessage:
        TwitterMessagesParser::parserWithXML(std::move(xml), self, identifier, request, response);
        break;
    case kTwitterMiscellaneous: TwitterMiscParser::parserWithXML(std::move(xml), self, identifier, request, response); break;
    default: break;
    }
}

// Takes parser results as well as the empty array didReceiveResponse passes for a 304. Its cases
// mirror those in parseXMLForConnection: a response type added there needs one here too, or its
// objects are silently dropped. Single objects arrive as arrays like lists do.
void TwitterEngine::parsingSucceededForRequest(const std::string& identifier, int responseType, const Array& parsedObjects) {
    auto d = delegate();
    if (!d) return;
    switch (responseType) {
    case kTwitterStatuses:
    case kTwitterStatus: d->statusesReceived(parsedObjects, identifier); break;
    case kTwitterUsers:
    case kTwitterUser: d->userInfoReceived(parsedObjects, identifier); break;
    case kTwitterDirectMessages:
    case kTwitterDirectMessage: d->directMessagesReceived(parsedObjects, identifier); break;
    case kTwitterMiscellaneous: d->miscInfoReceived(parsedObjects, identifier); break;
    default: break;
    }
}

// Shares requestFailed with transport and HTTP errors, so the delegate tells a parse failure from
// those by the error itself.
void TwitterEngine::parsingFailedForRequest(const std::string& identifier, int, const Error& error) {
    if (auto d = delegate()) d->requestFailed(identifier, error);
}

} // namespace quillan::social
