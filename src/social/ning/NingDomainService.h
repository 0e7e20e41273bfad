#pragma once
// Main thread only.
// The client of one community network's REST API: it logs a member in (name and password for an
// OAuth access token, kept across runs), and updates the member's status, adds a photo or a blog
// post and reads the member's profile. Every call is a PLAINTEXT-signed form request and ends in
// exactly one serviceCallBack to the delegate, carrying the call's tag and the decoded reply or
// the failure.
//
// The consumer key (user default "NING_CONSUMER_KEY"), the consumer secret (keychain item
// "NING_CONSUMER_SECRET") and the network's name (user default "NING_SUBDOMAIN") are written by
// the shell from the module's settings. Where the service lives is a setting too:
// "ning_api_base" (scheme, host and optional port of the REST API) and "ning_web_host" (the host
// whose subdomains are the networks' web sites).

#include "platform/foundation/Error.h"
#include "platform/foundation/URL.h"
#include "platform/foundation/Value.h"
#include "src/net/HTTPRequest.h"
#include "src/social/oauth/OAOrventFormDataRequest.h"
#include "src/social/oauth/OAuthConsumer.h"

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace quillan::ui {
class Image;
}

namespace quillan::social {

// The tags the screens also use.
inline constexpr const char* NingUpdateStatusApi = "NING_UPDATE_STATUS";
inline constexpr const char* NingAddPhotoApi = "NING_ADD_PHOTO";
inline constexpr const char* NingAddBlogPostApi = "NING_ADD_BLOGPOST";
inline constexpr const char* NingAuthenticateApi = "NING_AUTHENTICATE";
inline constexpr const char* NingGetUserInfoApi = "NING_GET_USERINFO";

inline constexpr const char* kNingConsumerKeyDefault = "NING_CONSUMER_KEY";
inline constexpr const char* kNingConsumerSecretItem = "NING_CONSUMER_SECRET";
inline constexpr const char* kNingSubdomainDefault = "NING_SUBDOMAIN";
inline constexpr const char* kNingAuthorDefault = "NING_AUTHOR";
// The token's storage: provider "Ning", prefix the subdomain.
inline constexpr const char* kNingServiceProviderName = "Ning";

inline constexpr const char* kNingAPIBaseSetting = "ning_api_base";
inline constexpr const char* kNingWebHostSetting = "ning_web_host";
inline constexpr const char* kNingDefaultAPIBase = "https://api.ning.example";
inline constexpr const char* kNingDefaultWebHost = "ning.example";

// The service's own failures (a network that cannot be used).
inline constexpr const char* kNingServiceErrorDomain = "NingDomainServiceErrorDomain";
inline constexpr long long kNingServiceNotConfigured = 1;
inline constexpr const char* kNingInvalidConsumerKey = "Invalid consumer key";
inline constexpr const char* kNingInvalidConsumerSecret = "Invalid consumer secret";
inline constexpr const char* kNingInvalidSubdomain = "Invalid Ning network (subdomain) name";
inline constexpr const char* kNingNotConfiguredReason = "Community Not Available";

// The key of an error's failure reason in its user info, and the reason (empty when none).
inline constexpr const char* kLocalizedFailureReasonKey = "NSLocalizedFailureReason";
std::string localizedFailureReason(const foundation::Error& error);

// What serviceCallBack hands over: the tag of the call that ended, and either the reply read as a
// JSON object (absent when it is not one) or the failure.
struct NingServiceResult {
    std::string type;
    std::optional<foundation::Dictionary> response;
    std::optional<foundation::Error> error;
    // The HTTP status the reply came with (0 when none came).
    int statusCode = 0;
};

class NingDomainServiceDelegate {
public:
    virtual ~NingDomainServiceDelegate() = default;
    virtual void serviceCallBack(const NingServiceResult& result) = 0;
};

class NingDomainService : public net::HTTPRequestDelegate, public std::enable_shared_from_this<NingDomainService> {
public:
    // The most of a reply the service takes. A reply holds one entry: a token, a member's five
    // profile fields, or the status, photo or blog post just added, which may echo the post's
    // text; 256 KiB holds a long post, escaped, a few times over. A longer one fails its call as
    // soon as its length is known, with the reason.
    static constexpr std::size_t kMaximumReplyLength = 256 * 1024;

    // Reads the configuration and the stored login. A missing key, secret or network name leaves
    // the service unusable: logged out, and every call answers with the reason as its error.
    static std::shared_ptr<NingDomainService> create();
    NingDomainService();
    ~NingDomainService() override;
    NingDomainService(const NingDomainService&) = delete;
    NingDomainService& operator=(const NingDomainService&) = delete;

    const OAConsumer& consumer() const { return consumer_; }
    const std::optional<OAToken>& accessToken() const { return accessToken_; }
    const std::string& author() const { return author_; }
    const std::string& subDomainName() const { return subDomainName_; }
    std::shared_ptr<NingDomainServiceDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(std::weak_ptr<NingDomainServiceDelegate> delegate) { delegate_ = std::move(delegate); }
    // Why the service cannot be used (one of the three messages above); empty when it can.
    const std::string& configurationProblem() const { return configurationProblem_; }
    // The request in flight (the one last started), if any.
    OAOrventFormDataRequestPtr request() const;

    // YES exactly when the access token's key and secret are both set.
    bool userIsLoggedin() const;
    // Empties the token's key and secret, here and in its storage.
    void logout();
    // "https://" + the network's name + "." + the web host.
    std::string registrationUrlString() const;
    // The API base + "/xn/rest/" + the network's name (as one path segment) + "/1.0" + path.
    std::optional<foundation::URL> fullURLforApi(const std::string& path) const;

    void loginWithUsername(const std::string& username, const std::string& password);
    void updateStatus(const std::string& text);
    void addPhoto(const std::shared_ptr<ui::Image>& image, const std::string& title, const std::string& description);
    void addBlogPost(const std::string& text, const std::string& title);
    void getUserInformation();
    // Drops the request in flight (no callback for it follows).
    void cancelRequest();
    void clearRequest();

    // A reply that came back for the call with this tag: read as a JSON object, applied (a login
    // reply's token and author), then handed to the delegate. Whatever the bytes; bytes or values
    // past what the service takes are the call's failure, with the reason.
    void replyReceived(const std::string& tag, const std::optional<foundation::Data>& body, int statusCode = 0);

    void requestFinished(const net::HTTPRequestPtr& request) override;
    void requestFailed(const net::HTTPRequestPtr& request) override;
    bool respondsToAuthenticationNeeded() const override { return true; }
    void authenticationNeededForRequest(const net::HTTPRequestPtr& request) override;

private:
    // A signed request for the call, or nothing (the call has then been answered with an error).
    OAOrventFormDataRequestPtr makeRequest(const char* tag, const std::string& path, bool withToken);
    void start(const OAOrventFormDataRequestPtr& request);
    void answerUnusable(const char* tag, const std::string& reason);
    void applyLoginReply(const foundation::Dictionary& reply);
    // Forgets the request when the field still holds it.
    void releaseIfCurrent(const net::HTTPRequestPtr& request);
    void deliver(const NingServiceResult& result);

    OAConsumer consumer_{"", ""};
    std::optional<OAToken> accessToken_;
    std::string author_;
    std::weak_ptr<NingDomainServiceDelegate> delegate_;
    OAOrventFormDataRequestPtr request_;
    std::string subDomainName_;
    std::string configurationProblem_;
    mutable std::recursive_mutex lock_;
};

// The API base and the web host the settings name (the defaults when unset or unreadable).
std::string ningAPIBase();
std::string ningWebHost();

} // namespace quillan::social
