#pragma once
// A client of the Twitter REST API in its XML form. Each call builds one request, starts it on a
// connection of its own and answers the connection's identifier at once (none when a required
// argument is missing or no request could be made); the reply is read by the parser of its kind
// and handed to the delegate with that identifier. This engine signs with HTTP Basic
// credentials; OAuthTwitterEngine replaces that with OAuth.
//
// Main thread: connections are started on, and report to, the run loop of the calling thread.

#include "platform/foundation/Date.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"
#include "platform/network/URLConnection.h"
#include "platform/ui/Image.h"
#include "src/social/twitter/TwitterXMLParser.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quillan::social {

// User default naming the API host (default kTwitterDefaultAPIDomain).
inline constexpr const char* kTwitterAPIDomainSetting = "twitter_api_domain";
inline constexpr const char* kTwitterDefaultAPIDomain = "api.twitter.example";
inline constexpr const char* kTwitterErrorDomain = "HTTP";

enum TwitterRequestType : int {
    kTwitterStatusesRequest = 0,
    kTwitterRepliesRequest = 1,
    kTwitterDirectMessagesRequest = 2,
    kTwitterAccountRequest = 3,
    kTwitterUserInfoRequest = 4,
    kTwitterStatusSend = 5,
    kTwitterDirectMessageSend = 6,
    kTwitterImageRequest = 7,
};

enum TwitterResponseType : int {
    kTwitterStatuses = 0,
    kTwitterStatus = 1,
    kTwitterUsers = 2,
    kTwitterUser = 3,
    kTwitterDirectMessages = 4,
    kTwitterDirectMessage = 5,
    kTwitterGeneric = 6,
    kTwitterImage = 7,
    kTwitterMiscellaneous = 8,
};

// Every operation is optional.
class TwitterEngineDelegate {
public:
    virtual ~TwitterEngineDelegate() = default;
    virtual void requestSucceeded(const std::string& /*identifier*/) {}
    virtual void requestFailed(const std::string& /*identifier*/, const foundation::Error&) {}
    virtual void statusesReceived(const foundation::Array&, const std::string& /*identifier*/) {}
    virtual void userInfoReceived(const foundation::Array&, const std::string& /*identifier*/) {}
    virtual void directMessagesReceived(const foundation::Array&, const std::string& /*identifier*/) {}
    virtual void miscInfoReceived(const foundation::Array&, const std::string& /*identifier*/) {}
    // The image is null when the bytes are not an image.
    virtual void imageReceived(const std::shared_ptr<ui::Image>&, const std::string& /*identifier*/) {}
};

// One call's connection: the reply so far, the two kinds and the identifier (a new UUID).
class TwitterHTTPURLConnection : public network::URLConnection {
public:
    TwitterHTTPURLConnection(const network::URLRequest& request, std::weak_ptr<network::URLConnectionDelegate> delegate,
                             int requestType, int responseType);
    // Created and started at once, as the platform's connection; a reply longer than
    // TwitterEngine::kMaximumReplyLength (kMaximumImageReplyLength for a picture) fails it.
    static std::shared_ptr<TwitterHTTPURLConnection> start(const network::URLRequest& request,
                                                           std::weak_ptr<network::URLConnectionDelegate> delegate,
                                                           int requestType, int responseType);

    void resetDataLength() { data_.clear(); }
    void appendData(const foundation::Data& d) { data_.insert(data_.end(), d.begin(), d.end()); }
    const std::string& identifier() const { return identifier_; }
    const foundation::Data& data() const { return data_; }
    const foundation::URL& URL() const { return URL_; }
    int requestType() const { return requestType_; }
    int responseType() const { return responseType_; }
    // "Twitter status send (<identifier>)" and the like.
    std::string description() const;

private:
    foundation::Data data_;
    int requestType_;
    int responseType_;
    std::string identifier_;
    foundation::URL URL_;
};

using TwitterParameters = std::vector<std::pair<std::string, std::string>>;

class TwitterEngine : public TwitterParserDelegate,
                      public network::URLConnectionDelegate,
                      public std::enable_shared_from_this<TwitterEngine> {
public:
    static constexpr double kTimeoutInterval = 25;
    // XML replies longer than this fail the call, as their readers would refuse them.
    static constexpr std::size_t kMaximumReplyLength = kTwitterMaximumReplyLength;
    // A picture longer than this fails the call (a profile picture is far smaller).
    static constexpr std::size_t kMaximumImageReplyLength = 8 * 1024 * 1024;
    static constexpr std::size_t kStatusLength = 140;
    static constexpr std::size_t kLocationLength = 31;

    static std::shared_ptr<TwitterEngine> twitterEngineWithDelegate(std::weak_ptr<TwitterEngineDelegate> delegate);
    explicit TwitterEngine(std::weak_ptr<TwitterEngineDelegate> delegate);
    // Cancels every connection still open.
    ~TwitterEngine() override;
    TwitterEngine(const TwitterEngine&) = delete;
    TwitterEngine& operator=(const TwitterEngine&) = delete;

    static std::string version() { return "1.0.8"; }
    // The host from the setting, else the default.
    static std::string defaultAPIDomain();

    // ---- Settings --------------------------------------------------------------------------
    const std::optional<std::string>& username() const { return username_; }
    const std::optional<std::string>& password() const { return password_; }
    void setUsername(std::optional<std::string> username, std::optional<std::string> password);
    const std::string& clientName() const { return clientName_; }
    const std::string& clientVersion() const { return clientVersion_; }
    const std::string& clientURL() const { return clientURL_; }
    const std::string& clientSourceToken() const { return clientSourceToken_; }
    void setClientName(std::string name, std::string version, std::string URL, std::string token);
    const std::string& APIDomain() const { return APIDomain_; }
    // Absent or empty: the default host again.
    void setAPIDomain(std::optional<std::string> domain);
    bool usesSecureConnection() const { return secureConnection_; }
    void setUsesSecureConnection(bool secure) { secureConnection_ = secure; }
    bool clearsCookies() const { return clearsCookies_; }
    void setClearsCookies(bool clears) { clearsCookies_ = clears; }
    std::shared_ptr<TwitterEngineDelegate> delegate() const { return delegate_.lock(); }

    // ---- Connections -----------------------------------------------------------------------
    std::size_t numberOfConnections() const { return connections_.size(); }
    std::vector<std::string> connectionIdentifiers() const;
    void closeConnection(const std::string& identifier);
    void closeAllConnections();

    // ---- API calls ("user" is a name or an id) ---------------------------------------------
    using Identifier = std::optional<std::string>;
    using User = std::optional<std::string>;
    using Since = std::optional<foundation::Date>;

    Identifier checkUserCredentials();
    Identifier endUserSession();
    Identifier enableUpdatesFor(const User& user);
    Identifier disableUpdatesFor(const User& user);
    Identifier isUserReceivingUpdatesFor(const User& user, const User& followee);
    Identifier enableNotificationsFor(const User& user);
    Identifier disableNotificationsFor(const User& user);
    Identifier getRateLimitStatus();
    Identifier setLocation(const std::optional<std::string>& location);
    Identifier setNotificationsDeliveryMethod(const std::optional<std::string>& method);
    Identifier block(const User& user);
    Identifier unblock(const User& user);
    Identifier testService();
    Identifier getDowntimeSchedule();
    Identifier getFollowedTimelineFor(const User& user, const Since& since, int page, int count = 0);
    Identifier getFollowedTimelineForSinceID(const User& user, int sinceID, int page, int count);
    Identifier getUserTimelineFor(const User& user, const Since& since, int page, int count);
    Identifier getUserTimelineForSinceID(const User& user, int sinceID, int page, int count);
    Identifier getUserTimelineFor(const User& user, const Since& since, int count) {
        return getUserTimelineFor(user, since, 0, count);
    }
    Identifier getUserUpdatesArchiveStartingAtPage(int page);
    Identifier getPublicTimelineSinceID(int sinceID);
    Identifier getRepliesStartingAtPage(int page);
    Identifier getFavoriteUpdatesFor(const User& user, int page);
    Identifier getUpdate(int updateID);
    Identifier getDirectMessagesSince(const Since& since, int page);
    Identifier getDirectMessagesSinceID(int sinceID, int page);
    Identifier getSentDirectMessagesSince(const Since& since, int page);
    Identifier getSentDirectMessagesSinceID(int sinceID, int page);
    Identifier getUserInformationFor(const User& user);
    Identifier getUserInformationForEmail(const std::optional<std::string>& email);
    Identifier getRecentlyUpdatedFriendsFor(const User& user, int page);
    Identifier getFollowersIncludingCurrentStatus(bool includeStatus);
    Identifier getFeaturedUsers();
    Identifier sendUpdate(const std::optional<std::string>& status, int inReplyTo = 0);
    Identifier deleteUpdate(int updateID);
    Identifier markUpdate(int updateID, bool asFavorite);
    Identifier sendDirectMessage(const std::optional<std::string>& text, const User& to);
    Identifier deleteDirectMessage(int messageID);
    Identifier getImageAtURL(const std::optional<std::string>& address);

    // ---- Parser and connection events ------------------------------------------------------
    void parsingSucceededForRequest(const std::string& identifier, int responseType,
                                    const foundation::Array& parsedObjects) override;
    void parsingFailedForRequest(const std::string& identifier, int responseType,
                                 const foundation::Error& error) override;
    void didReceiveAuthenticationChallenge(const std::shared_ptr<network::URLConnection>& connection,
                                           const network::URLAuthenticationChallenge& challenge) override;
    void didReceiveResponse(const std::shared_ptr<network::URLConnection>& connection,
                            const network::URLResponse& response) override;
    void didReceiveData(const std::shared_ptr<network::URLConnection>& connection, const foundation::Data& data) override;
    void didFailWithError(const std::shared_ptr<network::URLConnection>& connection,
                          const foundation::Error& error) override;
    void connectionDidFinishLoading(const std::shared_ptr<network::URLConnection>& connection) override;

    // ---- Helpers (also used by the OAuth engine and tests) ---------------------------------
    // base, then "?" (when prefixed) or nothing before the first pair, "&" before the others;
    // names as given, values escaped.
    static std::string queryStringWithBase(const std::optional<std::string>& base, const TwitterParameters& parameters,
                                           bool prefixed);
    // Every byte but letters, digits and "-._~" escaped, so a value or a path segment stays one.
    static std::string encodeString(std::string_view text);
    // "EEE, dd MMM yyyy HH:mm:ss GMT" in UTC with English names.
    static std::string dateToHTTP(foundation::Date date);
    static std::optional<foundation::Date> HTTPToDate(std::string_view text);
    // "https://" or "http://" by the secure flag, the host, "/", the path.
    std::string baseURLString(const std::string& path) const;

protected:
    // The one place requests are built and started; the OAuth engine builds its own.
    virtual Identifier sendRequest(const std::string& method, const std::string& path,
                                   const TwitterParameters& queryParameters, const std::optional<std::string>& body,
                                   int requestType, int responseType);
    // The X-Twitter-Client headers.
    void addClientHeaders(network::URLRequest& request) const;
    // The POST body: the given text, then "source=<token>" after "&", or after "?" when there
    // was no text.
    std::string postBody(const std::optional<std::string>& body) const;
    Identifier startConnection(const network::URLRequest& request, int requestType, int responseType);

private:
    Identifier timeline(const std::string& basePath, const User& user, TwitterParameters parameters, int requestType,
                        int responseType);
    std::shared_ptr<TwitterHTTPURLConnection> connectionFor(const std::shared_ptr<network::URLConnection>& c) const;
    void forget(const std::string& identifier);
    void parseXMLForConnection(const TwitterHTTPURLConnection& connection);

    std::weak_ptr<TwitterEngineDelegate> delegate_;
    std::optional<std::string> username_, password_;
    std::map<std::string, std::shared_ptr<TwitterHTTPURLConnection>> connections_;
    std::string clientName_ = "TwitterEngine";
    std::string clientVersion_ = "1.0";
    std::string clientURL_ = "https://www.quillan.example/twitterengine";
    std::string clientSourceToken_ = "twitterengine";
    std::string APIDomain_;
    bool secureConnection_ = true;
    bool clearsCookies_ = false;
};

} // namespace quillan::social
