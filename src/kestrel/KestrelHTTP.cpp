/*
 * Sends one HTTP request and either blocks until its outcome is known or hands it to a web view
 * and returns no answer. On the blocking route the connection always runs on the main run loop,
 * and a delegate gathers response, body and error under its lock until it is marked done. The
 * calling thread waits for that mark, by turning the loop if it is the main thread and on a
 * condition variable otherwise. The outcome becomes a response value, which can also be written to
 * and read from a property list.
 */
#include "src/kestrel/KestrelHTTP.h"

#include "platform/foundation/Date.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Text.h"
#include "platform/ui/WebView.h"
#include "src/formats/AppDocuments.h"
#include "src/kestrel/KestrelReportPoster.h"
#include "src/kestrel/KestrelUtil.h"
#include "src/kestrel/ads/KestrelAdParser.h"

#include <cmath>

namespace quillan::kestrel {

// A report's answer is the ad stream: the transfer takes what its reader does.
static_assert(KestrelConnectionDelegate::kMaximumBodyLength == KestrelAdParser::kMaximumReplyLength);

using foundation::Data;
using foundation::Dictionary;
using foundation::Value;

namespace {

std::mutex& webViewMutex() {
    // Allocated and never freed, so a thread still running while the program's statics are
    // destroyed finds a live mutex. The web view slot below is kept the same way.
    static std::mutex* m = new std::mutex();
    return *m;
}

std::shared_ptr<ui::WebView>& lastWebViewSlot() {
    static auto* view = new std::shared_ptr<ui::WebView>();
    return *view;
}

bool isHTTPAuthenticationMethod(const std::string& method) {
    return method == network::kURLAuthenticationMethodDefault || method == network::kURLAuthenticationMethodHTTPBasic ||
           method == network::kURLAuthenticationMethodHTTPDigest || method == network::kURLAuthenticationMethodNTLM;
}

// Has the domain and code of an ordinary cancelled load plus the failing address. It also stands
// for a connection that could not be made or that stopped without reporting an end.
foundation::Error cancelledError(const foundation::URL& url) {
    auto error = foundation::Error::withDescription(network::kURLErrorDomain, network::kURLErrorCancelled, "cancelled");
    error.userInfo.set(network::kURLErrorFailingURLStringKey, Value(url.absoluteString()));
    return error;
}

} // namespace

// ---- KestrelHTTPResponse ----

KestrelHTTPResponse::KestrelHTTPResponse(const std::optional<network::URLResponse>& response,
                                         std::optional<Data> body, std::optional<foundation::Error> error)
    : error_(std::move(error)) {
    // Without a response the body is dropped as well and the status keeps its default. sendMethod
    // relies on this to discard the partial body of a failed load.
    if (!response) return;
    body_ = std::move(body);
    statusCode_ = response->statusCode();
    headers_ = response->allHeaderFields();
}

KestrelHTTPResponse::KestrelHTTPResponse(std::optional<Data> body, std::int32_t statusCode,
                                         std::optional<Dictionary> headers, std::optional<foundation::Error> error)
    : body_(std::move(body)), statusCode_(statusCode), error_(std::move(error)), headers_(std::move(headers)) {}

std::string KestrelHTTPResponse::description() const {
    std::string errorText = error_ ? error_->localizedDescription() : "(null)";
    std::optional<std::string> text;
    // A body that cannot be decoded as UTF-8 prints as (null), just like a missing one.
    if (body_) text = foundation::stringFromData(*body_, foundation::kUTF8StringEncoding);
    return foundation::stringWithFormat("status:%d error:%s body:%s", statusCode_, errorText.c_str(),
                                        text ? text->c_str() : "(null)");
}

std::string KestrelHTTPResponse::filePath(std::int32_t seconds) {
    return formats::appDocumentsPath(formats::AppDocumentsPlace::KestrelResponses, std::to_string(seconds));
}

std::optional<std::string> KestrelHTTPResponse::saveToDisk() const {
    // The error is not written, so a saved failure reads back without one. A missing body or
    // missing headers simply leave their key out.
    Dictionary plist;
    plist.set("statusCode", Value(statusCode_));
    if (body_) plist.set("body", Value(*body_));
    if (headers_) plist.set("headers", Value(*headers_));
    auto bytes = foundation::PropertyList::write(Value(std::move(plist)), foundation::PropertyListFormat::XML);
    if (!bytes) return std::nullopt;
    // The file is named by the whole second, so two saves within one second share a path and the
    // later replaces the earlier.
    double now = std::floor(foundation::Date::now().unix());
    // Clamped before the cast because converting a double outside the 32-bit range is undefined in
    // C++.
    std::string path = filePath(static_cast<std::int32_t>(std::clamp(now, -2147483648.0, 2147483647.0)));
    if (!foundation::FileManager::defaultManager().writeAtomically(path, *bytes)) return std::nullopt;
    return path;
}

KestrelHTTPResponse KestrelHTTPResponse::readFromURL(const std::string& url) {
    std::string path = url;
    // Text without a scheme is used as a path as it stands, and a file URL gives its path. Any
    // other scheme answers an empty response with status 0; nothing is fetched.
    if (auto parsed = foundation::URL::parse(url); parsed && !parsed->scheme().empty()) {
        if (!parsed->isFileURL()) return KestrelHTTPResponse(std::nullopt, 0, std::nullopt, std::nullopt);
        path = parsed->path();
    }
    auto plist = foundation::PropertyList::readFile(path);
    const Dictionary* entries = plist ? plist->dictionary() : nullptr;
    if (!entries) return KestrelHTTPResponse(std::nullopt, 0, std::nullopt, std::nullopt);
    // Each entry is checked for its kind on its own: a body that is not data or headers that are
    // not a table count as missing, and a status that is not a number becomes 0, while the other
    // entries are still used.
    const Value& body = (*plist)["body"];
    const Value& status = (*plist)["statusCode"];
    const Value& headers = (*plist)["headers"];
    long long code = status.isNumber() ? status.integerValue() : 0;
    return KestrelHTTPResponse(body.isData() ? std::optional<Data>(*body.data()) : std::nullopt,
                               static_cast<std::int32_t>(std::clamp<long long>(code, INT32_MIN, INT32_MAX)),
                               headers.isDictionary() ? std::optional<Dictionary>(*headers.dictionary()) : std::nullopt,
                               std::nullopt);
}

// ---- KestrelConnectionDelegate ----

std::optional<network::URLRequest> KestrelConnectionDelegate::willSendRequest(
    const std::shared_ptr<network::URLConnection>&, const network::URLRequest& request, const network::URLResponse&) {
    // Returning the request unchanged lets a redirect go ahead as proposed.
    return request;
}

void KestrelConnectionDelegate::didReceiveAuthenticationChallenge(
    const std::shared_ptr<network::URLConnection>& connection, const network::URLAuthenticationChallenge& challenge) {
    // A server's request for a password may have the credential stored for it; nothing else
    // (a certificate to trust, a proxy) is answered that way.
    const auto& space = challenge.protectionSpace;
    // The failure count must be 0, so a credential the server has refused once is not offered
    // again in an endless exchange.
    if (challenge.proposedCredential && !space.isProxy() && isHTTPAuthenticationMethod(space.authenticationMethod) &&
        challenge.previousFailureCount == 0) {
        connection->useCredential(*challenge.proposedCredential, challenge);
        return;
    }
    connection->continueWithoutCredential(challenge);
}

void KestrelConnectionDelegate::didReceiveResponse(const std::shared_ptr<network::URLConnection>&,
                                                   const network::URLResponse& response) {
    KESTREL_DEBUG("Kestrel: HTTP connection delegate received response[%d %s]", response.statusCode(),
                  response.url().absoluteString().c_str());
    std::lock_guard lock(mutex_);
    response_ = response;
}

void KestrelConnectionDelegate::didReceiveData(const std::shared_ptr<network::URLConnection>&, const Data& data) {
    std::lock_guard lock(mutex_);
    // The body arrives in pieces and is joined here without a length check; the limit is set on
    // the connection in sendMethod.
    body_.insert(body_.end(), data.begin(), data.end());
}

std::optional<network::CachedURLResponse> KestrelConnectionDelegate::willCacheResponse(
    const std::shared_ptr<network::URLConnection>&, const network::CachedURLResponse&) {
    return std::nullopt;
}

void KestrelConnectionDelegate::connectionDidFinishLoading(const std::shared_ptr<network::URLConnection>&) { markDone(); }

void KestrelConnectionDelegate::didFailWithError(const std::shared_ptr<network::URLConnection>&,
                                                 const foundation::Error& error) {
    finishWithError(error);
}

void KestrelConnectionDelegate::finishWithError(const std::optional<foundation::Error>& error) {
    {
        std::lock_guard lock(mutex_);
        // The first end counts. After a cancel has marked the transfer done, a failure reported
        // later by the connection cannot replace the cancelled error, and a cancel that comes
        // after a normal finish does not turn it into a failure.
        if (done_) return;
        if (error) error_ = error;
    }
    // Called after the block above has released the lock, because markDone takes it again.
    markDone();
}

void KestrelConnectionDelegate::markDone() {
    {
        std::lock_guard lock(mutex_);
        // Set under the lock, so a waiter cannot test the flag, miss the change and then sleep
        // through the notification.
        done_ = true;
    }
    doneChanged_.notify_all();
    // A main thread turning its loop for the answer must see it: a perform ends that turn, where
    // an end reached from a timer (a time-out) would leave it waiting.
    foundation::RunLoop::main().perform([] {}, foundation::kDefaultRunLoopMode);
}

bool KestrelConnectionDelegate::isDone() const {
    std::lock_guard lock(mutex_);
    return done_;
}

void KestrelConnectionDelegate::waitUntilDone() {
    std::unique_lock lock(mutex_);
    // The condition covers both a wake-up without cause and a transfer that ended before the wait
    // began. Not for the main thread, whose loop delivers the connection's callbacks.
    doneChanged_.wait(lock, [&] { return done_; });
}

Data KestrelConnectionDelegate::body() const {
    std::lock_guard lock(mutex_);
    return body_;
}

std::optional<network::URLResponse> KestrelConnectionDelegate::response() const {
    std::lock_guard lock(mutex_);
    return response_;
}

std::optional<foundation::Error> KestrelConnectionDelegate::error() const {
    std::lock_guard lock(mutex_);
    return error_;
}

// ---- KestrelHTTPEater ----

std::optional<KestrelHTTPResponse> KestrelHTTPEater::sendMethod(const std::string& method, const std::string& url,
                                                                const std::optional<Data>& body,
                                                                const Dictionary& headerFields, int timeoutInterval,
                                                                bool useWebView, KestrelSendCancellation* cancellation,
                                                                double deadline) {
    // Only the web view route returns nothing; an address that cannot be parsed still gives a
    // response, carrying a bad URL error. The time-out belongs to the request, while the deadline
    // limits the transfer as a whole.
    KESTREL_DEBUG("Kestrel: %s: %s", method.c_str(), url.c_str());
    auto parsed = foundation::URL::parse(url);
    if (!parsed) {
        auto error = foundation::Error::withDescription(network::kURLErrorDomain, network::kURLErrorBadURL, "bad URL");
        return KestrelHTTPResponse(std::optional<network::URLResponse>(), std::nullopt, error);
    }
    // The report is never cached: the policy ignores stored answers and the delegate refuses to
    // store this one. (The shared cache itself is left alone: other parts of the program use it.)
    network::URLRequest request(*parsed, network::URLRequestCachePolicy::ReloadIgnoringLocalAndRemoteCacheData,
                                timeoutInterval);
    for (const auto& [name, value] : headerFields) request.setValueForHTTPHeaderField(value.stringValue(), name);
    request.setHTTPMethod(method);
    request.setHTTPBody(body);
    // Keeps the program's stored cookies out of the request, and cookies in the answer out of the
    // store.
    request.setHTTPShouldHandleCookies(false);
    request.setNetworkServiceType(network::URLRequestNetworkServiceType::Background);

    if (useWebView) {
        ui::WebRequest webRequest(url);
        // Method and headers are copied from the finished request, so both routes send the same
        // ones. The cancellation object plays no part on this route.
        webRequest.method = request.HTTPMethod();
        for (const auto& [name, value] : request.allHTTPHeaderFields()) webRequest.headers[name] = value;
        webRequest.body = body.value_or(Data());
        webRequest.timeoutInterval = timeoutInterval;
        foundation::performOnMainThread(
            [webRequest, deadline] {
                auto view = std::make_shared<ui::WebView>(ui::Rect(10, 10, 10, 10));
                // A report is never waited for: the view's fetch is background traffic with the
                // report's own deadline, given up as the app quits.
                view->setFetchPolicy(ui::WebFetchPolicy::backgroundTraffic(deadline));
                view->loadRequest(webRequest);
                // The slot keeps the view alive after this block returns. The next request sent
                // this way replaces it.
                std::lock_guard lock(webViewMutex());
                lastWebViewSlot() = view;
            },
            true);
        return std::nullopt;
    }

    auto delegate = std::make_shared<KestrelConnectionDelegate>();
    // A shared slot for a connection that does not exist yet: start fills it, and the cancel
    // handler and the loop below read it. All of them touch it on the main thread only, so it
    // needs no lock.
    auto connection = std::make_shared<std::shared_ptr<network::URLConnection>>();
    auto start = [request, delegate, connection, deadline] {
        auto c = network::URLConnection::connectionWithRequest(request, delegate, false);
        // With no connection nobody would ever call the delegate, so the wait has to be ended
        // here.
        if (!c) {
            delegate->finishWithError(cancelledError(request.url()));
            return;
        }
        // Limits and run loop are set before start, so they hold from the first byte and the
        // callbacks arrive on the main loop whichever thread made the request.
        c->setMaximumResponseLength(KestrelConnectionDelegate::kMaximumBodyLength);
        c->setTotalTimeoutInterval(deadline);
        c->scheduleInRunLoop(foundation::RunLoop::main(), foundation::kDefaultRunLoopMode);
        *connection = c;
        c->start();
    };
    // Cancelling releases the waiting thread at once with a cancelled error, and the connection is
    // stopped afterwards on the main thread. If the slot is still empty by then, there is nothing
    // to stop.
    if (cancellation)
        cancellation->setCancelHandler([delegate, connection, url = request.url()] {
            delegate->finishWithError(cancelledError(url));
            foundation::performOnMainThread(
                [connection] {
                    if (*connection) (*connection)->cancel();
                },
                false);
        });

    // The main thread may not simply block: the connection's callbacks come through its own loop.
    // It turns the loop until the delegate is done, and other work in the default mode can run
    // meanwhile.
    if (foundation::RunLoop::isMainThread()) {
        start();
        auto& loop = foundation::RunLoop::main();
        while (!delegate->isDone()) {
            // Has no time limit of its own; the empty perform queued by markDone is what ends the
            // last turn.
            auto result = loop.runMode(foundation::kDefaultRunLoopMode, foundation::Date::distantFuture());
            // Finished with no loading connection means no callback is left to end the wait, so it
            // is ended as cancelled and the loop does not spin forever. Done is tested again
            // because the transfer may have ended during this very turn.
            if (result == foundation::RunLoop::Result::Finished && !delegate->isDone() &&
                !(*connection && (*connection)->isLoading()))
                delegate->finishWithError(cancelledError(request.url()));
        }
    } else {
        // Only queues the start, then blocks this thread. The main thread must keep turning its
        // loop in the default mode; if it were itself waiting for this thread, neither would go
        // on.
        foundation::performOnMainThread(start, false);
        delegate->waitUntilDone();
    }
    // The cancellation belongs to the caller and may outlive this call. Clearing the handler lets
    // go of the delegate and connection and leaves a late cancel without effect here.
    if (cancellation) cancellation->setCancelHandler(nullptr);
    // A failed load (refused, timed out, too long, cancelled) answers no status, body or headers,
    // whatever arrived before it failed.
    auto error = delegate->error();
    KestrelHTTPResponse response(error ? std::nullopt : delegate->response(), delegate->body(), error);
    KESTREL_DEBUG("Kestrel: HTTP Response[%s]", response.description().c_str());
    return response;
}

std::optional<KestrelHTTPResponse> KestrelHTTPEater::get(const std::string& url, const Dictionary& headerFields) {
    // Not sent through a web view, so the result always holds a response, if only one with an
    // error. The same goes for post.
    return sendMethod("GET", url, std::nullopt, headerFields, 20, false);
}

std::optional<KestrelHTTPResponse> KestrelHTTPEater::post(const std::string& url, const Data& body,
                                                          const Dictionary& headerFields) {
    return sendMethod("POST", url, body, headerFields, 20, false);
}

std::optional<foundation::URL> KestrelHTTPEater::urlWithProtocol(const std::optional<std::string>& protocol,
                                                                 const std::optional<std::string>& host,
                                                                 std::int32_t port,
                                                                 const std::optional<std::string>& path,
                                                                 const Query& query) {
    std::string text = (protocol ? *protocol : std::string("http")) + "://";
    if (host) text += *host;
    if (port != 0 && port != 80) text += ":" + std::to_string(port);
    if (path) text += "/" + *path;
    if (const auto* table = std::get_if<Dictionary>(&query)) text += "?" + queryDictionaryToString(*table);
    else if (const auto* string = std::get_if<std::string>(&query)) text += "?" + *string;
    return foundation::URL::parse(text);
}

std::string KestrelHTTPEater::queryDictionaryToString(const Dictionary& query) {
    std::string out;
    for (const auto& [key, value] : query) {
        if (!out.empty()) out += "&";
        // Keys and values go in as they stand, without percent-encoding, so a caller must already
        // have escaped any "&" or "=" inside them. The entries a: 1 and b: 2 give a=1&b=2.
        out += key + "=" + value.stringValue();
    }
    return out;
}

std::shared_ptr<ui::WebView> KestrelHTTPEater::lastWebView() {
    // Empty until a first request has gone through a web view. The caller shares ownership, so the
    // view outlives its replacement in the slot.
    std::lock_guard lock(webViewMutex());
    return lastWebViewSlot();
}

} // namespace quillan::kestrel
