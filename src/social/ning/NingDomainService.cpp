/*
 * Turns member actions into signed REST calls for one community network and reports their outcomes
 * to a delegate. A call is built by makeRequest, filled in by its own method and sent by start;
 * its end comes back through requestFinished or requestFailed and goes out through deliver. A call
 * that cannot be built takes a shorter way, through answerUnusable, to the same deliver. The tag
 * set on the request is what ties an outcome to its call, and a login reply also replaces the
 * token and author that later calls use. The object must be owned by a shared_ptr, because
 * starting and answering calls use shared_from_this.
 */
#include "src/social/ning/NingDomainService.h"

#include "platform/foundation/Log.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Text.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/security/Keychain.h"
#include "platform/ui/Image.h"
#include "src/formats/JSONDeserializer.h"
#include "src/formats/KeychainItem.h"
#include "src/net/FormDataRequest.h"

namespace quillan::social {

using foundation::Dictionary;
using foundation::UserDefaults;
using foundation::Value;

namespace {

// Used for photo uploads alone; the other calls set no time-out of their own.
constexpr double kPhotoTimeOutSeconds = 40;

// A base address (scheme, host, optional port) from a setting, without a trailing "/".
std::string baseSetting(const char* key, const char* fallback) {
    std::string text(foundation::asciiTrim(UserDefaults::standardUserDefaults()->stringForKey(key)));
    auto url = foundation::URL::parse(text);
    if (text.empty() || !url || url->scheme().empty() || url->host().empty()) text = fallback;
    while (!text.empty() && text.back() == '/') text.pop_back();
    return text;
}

// Null stands for a missing key as well as for a value that is not a string, so callers have one
// test to make.
const std::string* stringIn(const Dictionary& dictionary, const char* key) {
    const Value* v = dictionary.find(key);
    return v && v->isString() ? v->string() : nullptr;
}

} // namespace

std::string ningAPIBase() { return baseSetting(kNingAPIBaseSetting, kNingDefaultAPIBase); }

std::string ningWebHost() {
    std::string host(foundation::asciiTrim(UserDefaults::standardUserDefaults()->stringForKey(kNingWebHostSetting)));
    while (!host.empty() && host.back() == '/') host.pop_back();
    // A host name and optional port only: anything that would end the host falls back.
    if (host.empty() || host.find_first_of("/?#@\\ ") != std::string::npos) host = kNingDefaultWebHost;
    return host;
}

std::string localizedFailureReason(const foundation::Error& error) {
    const Value* v = error.userInfo.find(kLocalizedFailureReasonKey);
    return v && v->isString() ? *v->string() : std::string();
}

std::shared_ptr<NingDomainService> NingDomainService::create() { return std::make_shared<NingDomainService>(); }

// The checks run in the order key, secret, network name, and only the first problem found is kept:
// with both key and secret missing, the key is reported. The early return leaves the author empty
// and the token unset.
NingDomainService::NingDomainService() {
    auto defaults = UserDefaults::standardUserDefaults();
    const std::string key = defaults->stringForKey(kNingConsumerKeyDefault);
    const std::string secret =
        formats::KeychainItem(kNingConsumerSecretItem).objectForKey(security::kSecValueData).stringValue();
    subDomainName_ = defaults->stringForKey(kNingSubdomainDefault);
    if (key.empty()) configurationProblem_ = kNingInvalidConsumerKey;
    else if (secret.empty()) configurationProblem_ = kNingInvalidConsumerSecret;
    else if (subDomainName_.empty()) configurationProblem_ = kNingInvalidSubdomain;
    if (!configurationProblem_.empty()) {
        // The tab stays, unusable; the program goes on.
        QLOG(this, "%s", configurationProblem_.c_str());
        return;
    }
    author_ = defaults->stringForKey(kNingAuthorDefault);
    consumer_ = OAConsumer(key, secret);
    // The token is looked up under the network's name, so changing that name does not pick up the
    // login stored for another network.
    accessToken_ = OAToken::fromUserDefaults(kNingServiceProviderName, subDomainName_);
}

NingDomainService::~NingDomainService() {
    std::lock_guard guard(lock_);
    if (request_) {
        // The delegate is removed before cancelling, so that the cancelled request has nobody here
        // to report to.
        request_->setDelegate({});
        request_->cancel();
        request_.reset();
    }
}

// Hands out a shared reference, which stays valid for the caller even when the field is cleared or
// replaced afterwards.
OAOrventFormDataRequestPtr NingDomainService::request() const {
    std::lock_guard guard(lock_);
    return request_;
}

bool NingDomainService::userIsLoggedin() const {
    if (!configurationProblem_.empty()) return false;
    // A token object may exist and still mean logged out, since logout keeps one with an empty key
    // and secret.
    return accessToken_ && !accessToken_->key().empty() && !accessToken_->secret().empty();
}

void NingDomainService::logout() {
    // With no token in memory an empty one is made, so that the stored copy is overwritten too.
    if (!accessToken_) accessToken_ = OAToken();
    accessToken_->setKey("");
    accessToken_->setSecret("");
    if (!subDomainName_.empty()) accessToken_->storeInUserDefaults(kNingServiceProviderName, subDomainName_);
}

std::string NingDomainService::registrationUrlString() const {
    return "https://" + subDomainName_ + "." + ningWebHost();
}

// The path is appended as it stands, so it must start with "/" and have its query values escaped
// already. For a network named "a/b" and the path "/User", the address ends in
// "/xn/rest/a%2Fb/1.0/User".
std::optional<foundation::URL> NingDomainService::fullURLforApi(const std::string& path) const {
    // The network's name is one path segment, whatever it holds.
    return foundation::URL::parse(ningAPIBase() + "/xn/rest/" + OAuthPercentEncode(subDomainName_) + "/1.0" + path);
}

// ---- Calls ----

void NingDomainService::answerUnusable(const char* tag, const std::string& reason) {
    NingServiceResult result;
    result.type = tag;
    foundation::Error error = foundation::Error::withDescription(kNingServiceErrorDomain, kNingServiceNotConfigured, reason);
    // The description holds the specific problem, while this general text is what
    // localizedFailureReason returns for the error.
    error.userInfo.set(kLocalizedFailureReasonKey, Value(std::string(kNingNotConfiguredReason)));
    result.error = std::move(error);
    // As a request would: later, on the main thread, once.
    std::weak_ptr<NingDomainService> weak = shared_from_this();
    // The weak pointer keeps a waiting answer from prolonging the service's life; if the service
    // is gone by then, no callback is made.
    foundation::performOnMainThread(
        [weak, result = std::move(result)] {
            if (auto self = weak.lock()) self->deliver(result);
        },
        false);
}

// Null means that an answer is already on its way. Callers must just return, as answering again
// would give the delegate two callbacks for one call.
OAOrventFormDataRequestPtr NingDomainService::makeRequest(const char* tag, const std::string& path, bool withToken) {
    if (!configurationProblem_.empty()) {
        answerUnusable(tag, configurationProblem_);
        return nullptr;
    }
    auto url = fullURLforApi(path);
    if (!url) {
        answerUnusable(tag, "The community service's address cannot be used.");
        return nullptr;
    }
    // The token is copied into the request, and login goes without one because it is the call that
    // obtains it.
    std::optional<OAToken> token;
    if (withToken && accessToken_) token = *accessToken_;
    auto request = OAOrventFormDataRequest::create(*url, consumer_, token, std::nullopt,
                                                   std::make_shared<OAPlaintextSignatureProvider>());
    request->setRequestNameTag(tag);
    request->setMaxResponseBodySize(kMaximumReplyLength);
    return request;
}

// The request must be fully set up before it gets here, since this sends it off. The lock covers
// only the change of the field and is released before the start.
void NingDomainService::start(const OAOrventFormDataRequestPtr& request) {
    request->setDelegate(std::weak_ptr<net::HTTPRequestDelegate>(shared_from_this()));
    {
        // The field holds the latest call; an earlier one still in flight reports to us with
        // its own tag.
        std::lock_guard guard(lock_);
        request_ = request;
    }
    request->startAsynchronous();
}

void NingDomainService::loginWithUsername(const std::string& username, const std::string& password) {
    auto request = makeRequest(NingAuthenticateApi, "/Token?xn_pretty=true", false);
    if (!request) return;
    request->addRequestHeader("Content-Type", "application/x-www-form-urlencoded");
    // Name and password go with the first request (Basic, over the https base): waiting for a
    // challenge would never log in, as challenges are cancelled.
    request->setUsername(username);
    request->setPassword(password);
    request->setShouldPresentCredentialsBeforeChallenge(true);
    net::HTTPRequest::clearSession();
    request->setUseCookiePersistence(false);
    start(request);
}

// Both the PUT method and the form header are set by hand here; the new status travels as the form
// field "statusMessage".
void NingDomainService::updateStatus(const std::string& text) {
    auto request = makeRequest(NingUpdateStatusApi, "/User", true);
    if (!request) return;
    request->setRequestMethod("PUT");
    request->addRequestHeader("Content-Type", "application/x-www-form-urlencoded");
    request->setPostValue(Value(text), "statusMessage");
    request->setAllowCompressedResponse(false);
    start(request);
}

void NingDomainService::addPhoto(const std::shared_ptr<ui::Image>& image, const std::string& title,
                                 const std::string& description) {
    std::optional<foundation::Data> jpeg;
    if (image) jpeg = image->jpegRepresentation(1.0);
    // The missing picture is answered here only when the configuration is good. Otherwise
    // makeRequest gives the answer, so a call with both problems still gets one callback.
    if (!jpeg && configurationProblem_.empty()) {
        answerUnusable(NingAddPhotoApi, "The photo could not be prepared for sending.");
        return;
    }
    auto request = makeRequest(NingAddPhotoApi, "/Photo?xn_pretty=true", true);
    if (!request) return;
    request->setRequestMethod("POST");
    request->setPostValue(Value(title), "title");
    request->setPostValue(Value(description), "description");
    // The JPEG is present by now: without it, either the check above or makeRequest has ended the
    // call. No urlencoded Content-Type is set in this method, as the body carries a file.
    request->setData(*jpeg, "photo.jpg", "image/jpeg", "file");
    request->setTimeOutSeconds(kPhotoTimeOutSeconds);
    request->setAllowCompressedResponse(false);
    start(request);
}

// The text comes first and the title second, the reverse of addPhoto's order of title and
// description. Both are strings, so swapped arguments would compile unnoticed.
void NingDomainService::addBlogPost(const std::string& text, const std::string& title) {
    auto request = makeRequest(NingAddBlogPostApi, "/BlogPost", true);
    if (!request) return;
    request->setRequestMethod("POST");
    request->addRequestHeader("Content-Type", "application/x-www-form-urlencoded");
    request->setPostValue(Value(title), "title");
    request->setPostValue(Value(text), "description");
    request->setAllowCompressedResponse(false);
    start(request);
}

// Asks about the member in author_, which comes from the user defaults or the last login reply
// naming one. An id of "a b" is sent as "a%20b".
void NingDomainService::getUserInformation() {
    // The member id is a query value, escaped as one.
    auto request = makeRequest(NingGetUserInfoApi,
                               "/User?author=" + OAuthPercentEncode(author_) +
                                   "&fields=statusMessage,fullName,id,createdDate,iconUrl",
                               true);
    if (!request) return;
    request->setRequestMethod("GET");
    request->setAllowCompressedResponse(false);
    start(request);
}

void NingDomainService::cancelRequest() { clearRequest(); }

void NingDomainService::clearRequest() {
    // Declared outside the locked block so that this reference is let go after the lock is
    // released.
    OAOrventFormDataRequestPtr dropped;
    {
        std::lock_guard guard(lock_);
        dropped = std::move(request_);
        request_.reset();
        if (dropped) {
            // As in the destructor, the delegate goes before the cancel; otherwise cancelling
            // could come back as a failure and reach the delegate.
            dropped->setDelegate({});
            dropped->cancel();
        }
    }
}

// If call A is followed by call B, the field holds B, and the end of A must leave it there.
// Comparing the pointers ensures that.
void NingDomainService::releaseIfCurrent(const net::HTTPRequestPtr& request) {
    std::lock_guard guard(lock_);
    if (request_ && request_ == request) {
        request_->setDelegate({});
        request_.reset();
    }
}

// ---- Replies ----

namespace {
// A request of another type yields an empty tag, which matches none of the calls.
std::string tagOf(const net::HTTPRequestPtr& request) {
    auto signed_ = std::dynamic_pointer_cast<OAOrventFormDataRequest>(request);
    return signed_ ? signed_->requestNameTag() : std::string();
}
} // namespace

void NingDomainService::applyLoginReply(const Dictionary& reply) {
    const Value* entryValue = reply.find("entry");
    const Dictionary* entry = entryValue && entryValue->isDictionary() ? entryValue->dictionary() : nullptr;
    // The old token is dropped from memory before the reply is examined, so a reply without a
    // usable entry leaves the member logged out. The author is taken over separately: an entry
    // with an author but no token secret updates author_ and sets no token.
    accessToken_.reset();
    if (!entry) return;
    if (const std::string* author = stringIn(*entry, "author"); author && !author->empty()) {
        author_ = *author;
        auto defaults = UserDefaults::standardUserDefaults();
        defaults->setString(author_, kNingAuthorDefault);
        defaults->synchronize();
    }
    const std::string* key = stringIn(*entry, "oauthToken");
    const std::string* secret = stringIn(*entry, "oauthTokenSecret");
    // Only a complete pair is accepted and stored; half of one could not sign a member's calls.
    if (key && secret && !key->empty() && !secret->empty()) {
        accessToken_ = OAToken(*key, *secret);
        accessToken_->storeInUserDefaults(kNingServiceProviderName, subDomainName_);
    }
}

void NingDomainService::requestFinished(const net::HTTPRequestPtr& request) {
    // The delegate may let go of its last reference to the service during the callback; this one
    // keeps the object alive until the method returns.
    auto keep = shared_from_this();
    const std::string tag = tagOf(request);
    // Reply bodies are not logged: a login reply holds the member's token secret.
    QLOG(this, "%s finished: HTTP %d", tag.c_str(), request->responseStatusCode());
    // Released before the delegate is told, so that request() no longer returns the ended call
    // during the callback.
    releaseIfCurrent(request);
    replyReceived(tag, request->responseData(), request->responseStatusCode());
}

// The HTTP status is passed on without being judged, so a JSON object that came with status 401 is
// delivered as a response with no error. A missing body, or one that is not a JSON object, gives
// neither response nor error, unless a limit was exceeded; then the error is set.
void NingDomainService::replyReceived(const std::string& tag, const std::optional<foundation::Data>& body,
                                      int statusCode) {
    NingServiceResult result;
    result.type = tag;
    result.statusCode = statusCode;
    if (body) {
        foundation::Error error;
        result.response = formats::JSONExtensions::dictionaryWithJSONData(
            *body, formats::JSONLimits::capped(kMaximumReplyLength), &error);
        // More than the service takes is a failure with its reason, not a reply that could not be read.
        if (!result.response && formats::isJSONLimitError(error)) result.error = error;
    }
    // Applied before delivery, so userIsLoggedin already reflects the reply when the delegate
    // asks. An unreadable login reply counts as an empty one and clears the token.
    if (result.type == NingAuthenticateApi) applyLoginReply(result.response.value_or(Dictionary{}));
    deliver(result);
}

// A failed login does not pass through applyLoginReply, so an earlier token stays in use.
void NingDomainService::requestFailed(const net::HTTPRequestPtr& request) {
    auto keep = shared_from_this();
    NingServiceResult result;
    result.type = tagOf(request);
    result.statusCode = request->responseStatusCode();
    // The substitute error guarantees that a failed call carries one, which the log line below
    // relies on.
    result.error = request->error().value_or(
        foundation::Error::withDescription(net::kHTTPRequestErrorDomain, net::kConnectionFailureErrorType, "The request failed."));
    QLOG(this, "%s failed: HTTP %d, %s", result.type.c_str(), request->responseStatusCode(),
         result.error->localizedDescription().c_str());
    releaseIfCurrent(request);
    deliver(result);
}

void NingDomainService::authenticationNeededForRequest(const net::HTTPRequestPtr& request) {
    QLOG(this, "athenticating");
    // Nobody is asked for credentials: the challenge ends the request as a failure.
    request->cancelAuthentication();
}

// The delegate is held weakly; when it no longer exists, the result is dropped.
void NingDomainService::deliver(const NingServiceResult& result) {
    if (auto d = delegate_.lock()) d->serviceCallBack(result);
}

} // namespace quillan::social
