/*
 * Builds, signs and sends calls to the service and turns the XML replies into values or errors for
 * the delegate. call() prepares a signed method call and post() a plain address with parameters;
 * both hand the request to the session for sending, and connect() opens the transfer. Whether
 * method_ is set tells the two apart: a method call becomes a multipart POST, the other a GET with
 * its parameters in the query. Received bytes gather in responseText_ until the connection
 * finishes and are then parsed in one go. From the start of the transfer until it finishes, fails
 * or is cancelled, the request owns itself through selfRetain_.
 */
#include "src/social/socialnet/SNRequest.h"

#include "platform/foundation/Log.h"
#include "platform/foundation/Text.h"
#include "platform/foundation/XMLParser.h"
#include "src/formats/MD5.h"
#include "src/social/socialnet/SNSession.h"
#include "src/social/socialnet/SNSettings.h"
#include "src/social/socialnet/SNXMLHandler.h"

#include <algorithm>
#include <cstdio>

namespace quillan::social {

using foundation::Data;
using foundation::Date;
using foundation::Dictionary;
using foundation::Error;
using foundation::Value;

namespace {

constexpr const char* kVideoUploadMethod = "socialnet.video.upload";

void appendText(Data& data, std::string_view text) { data.insert(data.end(), text.begin(), text.end()); }

} // namespace

// ---- Creation ----------------------------------------------------------------------------------

std::shared_ptr<SNRequest> SNRequest::request() { return std::make_shared<SNRequest>(SNSession::session()); }

std::shared_ptr<SNRequest> SNRequest::requestWithDelegate(std::weak_ptr<SNRequestDelegate> delegate) {
    auto request = SNRequest::request();
    request->delegate_ = std::move(delegate);
    return request;
}

std::shared_ptr<SNRequest> SNRequest::requestWithSession(const std::shared_ptr<SNSession>& session) {
    return std::make_shared<SNRequest>(session);
}

std::shared_ptr<SNRequest> SNRequest::requestWithSession(const std::shared_ptr<SNSession>& session,
                                                         std::weak_ptr<SNRequestDelegate> delegate) {
    auto request = std::make_shared<SNRequest>(session);
    request->delegate_ = std::move(delegate);
    return request;
}

// The session is held weakly, so a request does not keep it alive; call() and post() fail through
// the delegate if it has gone.
SNRequest::SNRequest(const std::shared_ptr<SNSession>& session) : session_(session) {}

SNRequest::~SNRequest() {
    // Goes straight to the connection, because cancel() needs shared_from_this(), which no longer
    // works here.
    if (connection_) connection_->cancel();
}

// These two methods come before a session exists, so they may go out unconnected, carry no
// session_key and are signed with the application secret.
bool SNRequest::isSpecialMethod(const std::string& method) {
    return method == "socialnet.auth.getSession" || method == "socialnet.auth.createToken";
}

std::string SNRequest::description() const { return "<SNRequest " + (method_ ? *method_ : url_) + ">"; }

// ---- Building ----------------------------------------------------------------------------------

void SNRequest::call(const std::string& method, const Dictionary& params, SNDataParam dataParam) {
    // A failure can be reported before this returns, and the delegate may drop its reference in
    // that callback, as SNLoginDialog does.
    auto keep = shared_from_this();
    auto session = session_.lock();
    method_ = method;
    params_ = params;
    dataParam_ = std::move(dataParam);
    url_ = method == kVideoUploadMethod ? socialNetVideoRESTServer() + "/restserver.php"
                                        : (session ? session->apiSecureURL() : socialNetRESTServer() + "/restserver.php");
    const bool special = isSpecialMethod(method);
    if (!session || (!special && !session->isConnected())) {
        // Such a call could only be refused by the server; nothing goes out without a session key.
        failNow(Error::withDescription(kSNRequestErrorDomain, kSNRequestNotConnectedError,
                                       "The SocialNet session is not connected."));
        return;
    }
    // Written after the caller's parameters are copied in, so these values win over entries of the
    // same name.
    params_.set("method", method);
    params_.set("api_key", session->apiKey());
    params_.set("v", kAPIVersion);
    params_.set("format", kAPIFormat);
    if (!special) {
        // Dereferenced without a check: this relies on a connected session having a key.
        params_.set("session_key", *session->sessionKey());
        char callId[48];
        // Prints whole seconds, rounded and without an exponent: 1700000000.6 becomes
        // "1700000001".
        std::snprintf(callId, sizeof callId, "%.0f", Date::now().unix());
        params_.set("call_id", std::string(callId));
        // Sent in just the case where signingSecret() picks the session secret, so the two
        // conditions must stay alike.
        if (session->sessionSecret()) params_.set("ss", "1");
    }
    // Has to be the last parameter set, since the signature covers the ones already present;
    // anything changed afterwards would not match it.
    params_.set("sig", generateSig(params_, signingSecret(*session)));
    session->send(keep);
}

void SNRequest::post(const std::string& url, const Dictionary& params) {
    auto keep = shared_from_this();
    url_ = url;
    params_ = params;
    // An unset method_ makes connect() send a GET with the parameters in the address. Both resets
    // matter when a request that made a call earlier is used again.
    method_.reset();
    dataParam_ = {};
    if (auto session = session_.lock()) session->send(keep);
    else failNow(Error::withDescription(kSNRequestErrorDomain, kSNRequestNotConnectedError, "There is no SocialNet session."));
}

// The special methods take the application secret even when a session secret exists. Other calls
// prefer the session secret and fall back to the application's, or to an empty string if there is
// neither.
std::string SNRequest::signingSecret(const SNSession& session) const {
    if (method_ && isSpecialMethod(*method_)) return session.apiSecret().value_or("");
    if (session.sessionSecret()) return *session.sessionSecret();
    return session.apiSecret().value_or("");
}

// Hashes the name=value pairs, sorted by name without regard to case and joined with no separator,
// followed by the secret. With b=2, A=1 and the secret "s" the hashed text is "A=1b=2s". The
// stable sort leaves names that differ only in case in the dictionary's order.
std::string SNRequest::generateSig(const Dictionary& params, const std::string& secret) {
    std::vector<std::string> names = params.keys();
    std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        return foundation::caseInsensitiveCompare(a, b) < 0;
    });
    std::string text;
    for (const auto& name : names) {
        const std::string* value = params[name].string();
        // Only string values are signed, so a number has to be set as text to count, as call()
        // does with call_id.
        if (!value) continue;
        text += name;
        text += '=';
        text += *value;
    }
    text += secret;
    return foundation::asciiLowercase(formats::MD5::hash(text));
}

// The first boundary is written up front, and each part then ends with the separator, which also
// opens the next part. The blank line after a part's headers marks where its content begins.
// kStringBoundary must be the one named in the Content-Type header that connect() sets.
Data SNRequest::generatePostBody(const Dictionary& params, const SNDataParam& dataParam) {
    const std::string separator = std::string("\r\n--") + kStringBoundary + "\r\n";
    Data body;
    appendText(body, std::string("--") + kStringBoundary + "\r\n");
    for (const auto& [name, value] : params) {
        appendText(body, "Content-Disposition: form-data; name=\"" + name + "\"\r\n\r\n");
        appendText(body, value.isString() ? *value.string() : value.stringValue());
        appendText(body, separator);
    }
    // At most one attachment follows the parameters: an image goes out as PNG, Data byte for byte.
    // A null image adds no part.
    if (const auto* image = std::get_if<std::shared_ptr<ui::Image>>(&dataParam); image && *image) {
        appendText(body, "Content-Disposition: form-data; filename=\"photo\"\r\n");
        appendText(body, "Content-Type: image/png\r\n\r\n");
        if (auto png = (*image)->pngRepresentation()) body.insert(body.end(), png->begin(), png->end());
        appendText(body, separator);
    } else if (const auto* bytes = std::get_if<Data>(&dataParam)) {
        appendText(body, "Content-Disposition: form-data; filename=\"data\"\r\n");
        appendText(body, "Content-Type: content/unknown\r\n\r\n");
        body.insert(body.end(), bytes->begin(), bytes->end());
        appendText(body, separator);
    }
    return body;
}

std::string SNRequest::addressWithQuery(const std::string& url, const Dictionary& params) {
    if (params.empty()) return url;
    std::string out = url;
    // Extends a query that is already there: "page?a=1" with b=x gives "page?a=1&b=x", while
    // "page" gives "page?b=x".
    out += url.find('?') == std::string::npos ? '?' : '&';
    bool first = true;
    for (const auto& [name, value] : params) {
        if (!first) out += '&';
        first = false;
        out += socialNetEscapeQueryComponent(name);
        out += '=';
        out += socialNetEscapeQueryComponent(value.stringValue());
    }
    return out;
}

// ---- Sending -----------------------------------------------------------------------------------

void SNRequest::failNow(const Error& error) {
    // If the delegate has gone, the error is dropped silently.
    if (auto d = delegate()) d->requestDidFailWithError(*this, error);
}

void SNRequest::connect() {
    auto keep = shared_from_this();
    // Sent before the address is checked, so a delegate can hear requestLoading() and then a
    // failure with no transfer between them.
    if (auto d = delegate()) d->requestLoading(*this);
    timestamp_ = Date::now();
    // A method call keeps its parameters for the body; otherwise they have to travel in the
    // address.
    const std::string address = method_ ? url_ : addressWithQuery(url_, params_);
    auto request = network::URLRequest::withString(address);
    if (!request) {
        QLOG(this, "Not a valid address: %s", address.c_str());
        failNow(Error::withDescription(kSNRequestErrorDomain, kSNRequestBadAddressError, "The address is not valid."));
        return;
    }
    request->setCachePolicy(network::URLRequestCachePolicy::ReloadIgnoringLocalCacheData);
    request->setTimeoutInterval(kTimeoutInterval);
    request->setValueForHTTPHeaderField(kUserAgent, "User-Agent");
    if (method_) {
        request->setHTTPMethod("POST");
        request->setValueForHTTPHeaderField(std::string("multipart/form-data; boundary=") + kStringBoundary,
                                            "Content-Type");
        request->setHTTPBody(generatePostBody(params_, dataParam_));
    }
    connection_ = network::URLConnection::connectionWithRequest(*request, weak_from_this(), false);
    if (!connection_) return;
    connection_->setMaximumResponseLength(kMaximumReplyLength);
    // Makes the request own itself, so callers may let go of it while it loads. finishTransfer()
    // or cancel() has to break this cycle. It is set before start(), as is the length limit, so
    // both hold when the first callback arrives.
    selfRetain_ = keep;
    connection_->start();
}

void SNRequest::cancel() {
    // With no connection open there is nothing to stop, and the delegate hears nothing.
    if (!connection_) return;
    auto keep = shared_from_this();
    connection_->cancel();
    // Reset before the delegate is told, so a cancel() from within that callback returns at once.
    connection_.reset();
    responseText_.clear();
    if (auto d = delegate()) d->requestWasCancelled(*this);
    selfRetain_.reset();
}

// Lets go of the connection, the buffer's memory and the request's hold on itself. Callers need
// their own shared_ptr across this call, since the last reference may go here, and must move the
// received bytes out first.
void SNRequest::finishTransfer() {
    connection_.reset();
    responseText_.clear();
    responseText_.shrink_to_fit();
    selfRetain_.reset();
}

// ---- Receiving ---------------------------------------------------------------------------------

void SNRequest::didReceiveResponse(const std::shared_ptr<network::URLConnection>&, const network::URLResponse& response) {
    auto keep = shared_from_this();
    // Starts the buffer afresh, so bytes gathered under an earlier response are not parsed
    // together with this one's.
    responseText_.clear();
    if (auto d = delegate()) d->requestDidReceiveResponse(*this, response);
}

void SNRequest::didReceiveData(const std::shared_ptr<network::URLConnection>&, const Data& data) {
    responseText_.insert(responseText_.end(), data.begin(), data.end());
}

std::optional<network::CachedURLResponse> SNRequest::willCacheResponse(const std::shared_ptr<network::URLConnection>&,
                                                                       const network::CachedURLResponse&) {
    // Storing nothing goes with the reload policy in connect(): replies neither come from the
    // cache nor enter it.
    return std::nullopt;
}

void SNRequest::connectionDidFinishLoading(const std::shared_ptr<network::URLConnection>&) {
    auto keep = shared_from_this();
    // Taken out before finishTransfer() empties the buffer. The transfer is fully wound up before
    // the delegate runs, so the delegate may start this request again from its callback.
    Data data = std::move(responseText_);
    finishTransfer();
    handleResponseData(data);
}

void SNRequest::didFailWithError(const std::shared_ptr<network::URLConnection>&, const Error& error) {
    auto keep = shared_from_this();
    // Wound up first here too, so the delegate finds no connection left when it hears of the
    // error.
    finishTransfer();
    failNow(error);
}

void SNRequest::handleResponseData(const Data& data) {
    Error error;
    // Errors that the service itself reports carry the REST server's host as their domain.
    auto result = parseXMLResponse(data, socialNetHostOf(socialNetRESTServer()), &error);
    if (!result) return failNow(error);
    if (auto d = delegate()) d->requestDidLoad(*this, *result);
}

// Gives the root value of a good reply, or nullopt for one that is too long, malformed or an
// error_response. The error pointer may be null, in which case the reason is lost but the result
// is the same.
std::optional<Value> SNRequest::parseXMLResponse(const Data& data, const std::string& errorDomain, Error* error) {
    // The same limit that connect() gives the connection, checked before the parser sees a byte. A
    // reply of exactly kMaximumReplyLength bytes still passes.
    if (data.size() > kMaximumReplyLength) {
        if (error)
            *error = Error::withDescription(foundation::kXMLParserErrorDomain, foundation::kXMLParserInternalError,
                                            "The reply is refused: it is " + std::to_string(data.size()) +
                                                " bytes long, more than the " + std::to_string(kMaximumReplyLength) +
                                                " its reader takes");
        return std::nullopt;
    }
    auto handler = std::make_shared<SNXMLHandler>();
    foundation::XMLParser parser(data.data(), data.size());
    parser.setDelegate(handler);
    parser.setMaximumNames(kMaximumNames);
    const bool parsed = parser.parse();
    // The handler can record an error of its own even when the parser reaches the end, so both are
    // asked. The handler's error is preferred, then the parser's, and a general one stands in if
    // neither gave a reason.
    if (!parsed || handler->parseError()) {
        if (error) {
            if (handler->parseError()) *error = *handler->parseError();
            else if (parser.parserError()) *error = *parser.parserError();
            else *error = Error(foundation::kXMLParserErrorDomain, foundation::kXMLParserInternalError);
        }
        return std::nullopt;
    }
    // A refusal by the service is well-formed XML, so only the root element's name tells it from a
    // result. An error_code of 102 becomes an Error with code 102, with the message and the
    // request arguments in its user info when the reply has them.
    if (handler->rootName() == "error_response") {
        const Value& root = handler->rootObject();
        Dictionary userInfo;
        if (const std::string* message = root["error_msg"].string())
            userInfo.set(foundation::kLocalizedDescriptionKey, *message);
        if (const Value& args = root["request_args"]; !args.isNull()) userInfo.set(kSNRequestArgsKey, args);
        if (error) *error = Error(errorDomain, root["error_code"].integerValue(), std::move(userInfo));
        return std::nullopt;
    }
    return handler->rootObject();
}

} // namespace quillan::social
