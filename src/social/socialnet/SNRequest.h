#pragma once
// One call of the SocialNet REST API: the protocol parameters are added and signed (an MD5 "sig"
// over the sorted pairs and a secret), the session paces it, it travels as a multipart POST (or,
// for a plain address with parameters, as a GET), and the XML reply is read into plain values
// (SNXMLHandler) and handed to the delegate; an "error_response" reply is a failure.
//
// A request keeps itself alive while its transfer is in flight; while it waits for the burst limit
// its session's queue holds it. It refers to its session without owning it.
//
// Main thread only: the transfer reports on the run loop of the thread that started it.

#include "platform/foundation/Date.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"
#include "platform/network/URLConnection.h"
#include "platform/ui/Image.h"

#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace quillan::social {

class SNSession;
class SNRequest;

// Failures found before anything is sent (no session key, an address that does not parse).
inline constexpr const char* kSNRequestErrorDomain = "SNRequestErrorDomain";
inline constexpr long long kSNRequestNotConnectedError = 1;
inline constexpr long long kSNRequestBadAddressError = 2;
// User-info key of an "error_response" failure: the request's arguments as the server echoed them.
inline constexpr const char* kSNRequestArgsKey = "request_args";

// Every operation is optional.
class SNRequestDelegate {
public:
    virtual ~SNRequestDelegate() = default;
    virtual void requestLoading(SNRequest&) {}
    virtual void requestDidReceiveResponse(SNRequest&, const network::URLResponse&) {}
    // The reply's root value: a dictionary, an array, a string or null.
    virtual void requestDidLoad(SNRequest&, const foundation::Value& /*result*/) {}
    virtual void requestDidFailWithError(SNRequest&, const foundation::Error&) {}
    virtual void requestWasCancelled(SNRequest&) {}
};

// The file part of a call: none, an image (sent as PNG) or raw bytes.
using SNDataParam = std::variant<std::monostate, std::shared_ptr<ui::Image>, foundation::Data>;

class SNRequest : public network::URLConnectionDelegate, public std::enable_shared_from_this<SNRequest> {
public:
    static constexpr const char* kAPIVersion = "1.0";
    static constexpr const char* kAPIFormat = "XML";
    static constexpr const char* kUserAgent = "SocialNetConnect";
    static constexpr const char* kStringBoundary = "9p8hbSri9fIPjVshVpsnXhZlIzIFwuMNDmuw8t5t";
    static constexpr double kTimeoutInterval = 180.0;
    // Replies longer than this fail the request, and the reader refuses them: read whole, on the
    // main thread, they would take any amount of memory and time a server chose. The replies the
    // app asks for (a session, a first name, a post) are under a kilobyte; a list of 5,000 friends
    // is some 150 KB.
    static constexpr std::size_t kMaximumReplyLength = 1024 * 1024;
    // The most different element and attribute names a reply may use (a table's columns are some
    // dozens); past it the reply is refused (see foundation::XMLParser::setMaximumNames).
    static constexpr std::size_t kMaximumNames = 1024;

    // The shared session when none is given.
    static std::shared_ptr<SNRequest> request();
    static std::shared_ptr<SNRequest> requestWithDelegate(std::weak_ptr<SNRequestDelegate> delegate);
    static std::shared_ptr<SNRequest> requestWithSession(const std::shared_ptr<SNSession>& session);
    static std::shared_ptr<SNRequest> requestWithSession(const std::shared_ptr<SNSession>& session,
                                                         std::weak_ptr<SNRequestDelegate> delegate);
    // initWithSession:
    explicit SNRequest(const std::shared_ptr<SNSession>& session);
    // Cancels a transfer still in flight (no delegate message).
    ~SNRequest() override;

    // "socialnet.auth.getSession" and "socialnet.auth.createToken" need no session key and are
    // signed with the application secret.
    static bool isSpecialMethod(const std::string& method);

    // A signed call of the method, handed to the session. A call that needs a session key on a
    // session without one fails at once (requestDidFailWithError) and sends nothing.
    void call(const std::string& method, const foundation::Dictionary& params = {}, SNDataParam dataParam = {});
    // A GET of the address with the parameters in its query (names and values escaped), unsigned.
    void post(const std::string& url, const foundation::Dictionary& params = {});
    // Stops a transfer in flight and tells the delegate; does nothing when none is in flight.
    void cancel();
    // Starts the transfer; the session calls it.
    void connect();

    std::shared_ptr<SNRequestDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(std::weak_ptr<SNRequestDelegate> delegate) { delegate_ = std::move(delegate); }
    std::shared_ptr<SNSession> session() const { return session_.lock(); }
    const std::string& url() const { return url_; }
    const std::optional<std::string>& method() const { return method_; }
    const foundation::Dictionary& params() const { return params_; }
    const SNDataParam& dataParam() const { return dataParam_; }
    const foundation::Value& userInfo() const { return userInfo_; }
    void setUserInfo(foundation::Value userInfo) { userInfo_ = std::move(userInfo); }
    foundation::Date timestamp() const { return timestamp_; }
    bool loading() const { return connection_ != nullptr; }
    // "<SNRequest method>" (the address when there is no method).
    std::string description() const;

    // The pieces of the wire form, for the session's pacing and for tests.
    // The "sig" of the parameters: MD5, lower-case hex, over "name=value" of every string value in
    // case-insensitive name order, followed by the secret.
    static std::string generateSig(const foundation::Dictionary& params, const std::string& secret);
    // The multipart body: one part per parameter in order, then the data part; every part ends
    // with a boundary line and there is no closing "--".
    static foundation::Data generatePostBody(const foundation::Dictionary& params, const SNDataParam& dataParam);
    // The address of a request without a method: the parameters appended to its query.
    static std::string addressWithQuery(const std::string& url, const foundation::Dictionary& params);
    // Reads a reply: the root value, or nullopt with `error` set (the parser's error, or for an
    // "error_response" an error of `errorDomain` with its "error_code", "error_msg" and
    // "request_args"). A reply past kMaximumReplyLength is refused unread, with the reason.
    static std::optional<foundation::Value> parseXMLResponse(const foundation::Data& data, const std::string& errorDomain,
                                                             foundation::Error* error);

    // Transfer events.
    void didReceiveResponse(const std::shared_ptr<network::URLConnection>&, const network::URLResponse&) override;
    void didReceiveData(const std::shared_ptr<network::URLConnection>&, const foundation::Data&) override;
    std::optional<network::CachedURLResponse> willCacheResponse(const std::shared_ptr<network::URLConnection>&,
                                                                const network::CachedURLResponse&) override;
    void connectionDidFinishLoading(const std::shared_ptr<network::URLConnection>&) override;
    void didFailWithError(const std::shared_ptr<network::URLConnection>&, const foundation::Error&) override;

private:
    // The secret that signs this request's parameters ("" when the session has none).
    std::string signingSecret(const SNSession& session) const;
    void failNow(const foundation::Error& error);
    void handleResponseData(const foundation::Data& data);
    void finishTransfer();

    std::weak_ptr<SNSession> session_;
    std::weak_ptr<SNRequestDelegate> delegate_;
    std::string url_;
    std::optional<std::string> method_;
    foundation::Dictionary params_;
    SNDataParam dataParam_;
    foundation::Value userInfo_;
    foundation::Date timestamp_;
    std::shared_ptr<network::URLConnection> connection_;
    std::shared_ptr<SNRequest> selfRetain_; // while the transfer is in flight
    foundation::Data responseText_;
};

} // namespace quillan::social
