/*
 * Fetches one http(s) address and hands the result to a weakly held delegate through a success or
 * failure callback. loadContentsOfURLAtString checks the address, builds the request and starts a
 * connection on the main thread, or queues an operation that turns its own run loop until the load
 * ends. The connection's callbacks gather data_ and lead to finish or fail, where ended_ lets the
 * first one through. mutex_ guards the shared fields and is released before calling out. Whoever
 * starts a main-thread download must hold on to it, as the list of started ones refers to it
 * weakly.
 */
#include "src/ads/banzo/BanzoURLDownload.h"

#include "platform/foundation/Bundle.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/OperationQueue.h"
#include "platform/foundation/Text.h"
#include "platform/security/Digest.h"
#include "platform/ui/Application.h"
#include "src/ads/banzo/BanzoLocalizer.h"
#include "src/ads/banzo/BanzoWire.h"

#include <algorithm>
#include <string>

namespace quillan::banzo {

using foundation::Data;
using foundation::Dictionary;
using foundation::Error;
using foundation::RunLoop;

namespace {

// The private mode a background download's loop runs in.
constexpr const char* kBackgroundMode = "BanzoURLDownloadBackgroundMode";
// The header carrying the hashed device identifier.
constexpr const char* kISUHeader = "X-BANZO-ISU";

// Why an answer past the download's limit failed it.
std::string answerTooLongReason(std::size_t maximum) {
    return "the answer is longer than the " + std::to_string(maximum) + " bytes the download takes";
}

bool isHTTPScheme(std::string_view scheme) {
    return foundation::asciiEqualsIgnoringCase(scheme, "http") || foundation::asciiEqualsIgnoringCase(scheme, "https");
}

// Guards gAnswerer, since a load may start on a thread other than the one that sets it.
std::mutex gAnswererMutex;
BanzoURLDownload::Answerer gAnswerer;

BanzoURLDownload::Answerer answerer() {
    std::lock_guard lock(gAnswererMutex);
    return gAnswerer;
}

// Every download started, so that the app's termination can give up those still on their way.
struct Started {
    std::mutex mutex;
    std::vector<std::weak_ptr<BanzoURLDownload>> downloads;
};

Started& started() {
    static auto* s = new Started();
    return *s;
}

void remember(const std::shared_ptr<BanzoURLDownload>& download) {
    auto& s = started();
    std::lock_guard lock(s.mutex);
    // Entries are weak, so listing a download does not keep it alive; the dead ones are dropped at
    // each start, which keeps the list from growing with finished downloads.
    std::erase_if(s.downloads, [](const std::weak_ptr<BanzoURLDownload>& d) { return d.expired(); });
    s.downloads.push_back(download);
}

// The queue background downloads run in: each holds a worker thread while it lasts. Its
// operations are background traffic, which nothing the app shows waits for beyond the first
// second each connection counts among the loads.
const std::shared_ptr<foundation::OperationQueue>& backgroundQueue() {
    static auto* queue = [] {
        auto made = foundation::OperationQueue::create();
        made->setBackgroundTraffic(true);
        return new std::shared_ptr<foundation::OperationQueue>(std::move(made));
    }();
    return *queue;
}

std::string describe(const foundation::Value& value) {
    if (const std::string* text = value.string()) return *text;
    if (value.isNumber()) return value.stringValue();
    return value.description();
}

} // namespace

// Runs a background download as a queue operation. It owns the download, so one whose starter has
// let go still lives until the load is over.
class BanzoURLDownload::BackgroundLoad : public foundation::Operation {
public:
    BackgroundLoad(std::shared_ptr<BanzoURLDownload> download, network::URLRequest request)
        : download_(std::move(download)), request_(std::move(request)) {}
    void main() override { download_->loadInBackground(request_); }
    // The queue is cancelled as the app quits: the download stops where it is.
    void cancel() override {
        foundation::Operation::cancel();
        download_->cancel();
    }

private:
    std::shared_ptr<BanzoURLDownload> download_;
    network::URLRequest request_;
};

void BanzoURLDownload::cancelAllDownloads() {
    std::vector<std::shared_ptr<BanzoURLDownload>> live;
    {
        auto& s = started();
        std::lock_guard lock(s.mutex);
        for (const auto& weak : s.downloads)
            if (auto download = weak.lock()) live.push_back(std::move(download));
        s.downloads.clear();
    }
    // Cancelled after the list's lock is released, so no download's own lock is taken under it;
    // the strong pointers in live keep the downloads alive until then.
    for (const auto& download : live) download->cancel();
}

std::size_t BanzoURLDownload::backgroundDownloadCount() { return backgroundQueue()->operationCount(); }

void BanzoURLDownload::answerAllForTesting(Answerer answerer) {
    std::lock_guard lock(gAnswererMutex);
    gAnswerer = std::move(answerer);
}

std::shared_ptr<BanzoURLDownload> BanzoURLDownload::create() { return std::make_shared<BanzoURLDownload>(); }

BanzoURLDownload::~BanzoURLDownload() {
    // Nobody holds the download any more: its connection, if still loading, has no one to tell.
    std::shared_ptr<network::URLConnection> connection;
    {
        std::lock_guard lock(mutex_);
        connection = std::move(connection_);
    }
    // A main-thread connection is cancelled on the main thread, and the lambda holds it until
    // then. A background load needs nothing here, as its operation owns the download until the
    // loop is done.
    if (connection && !inBackground_) {
        if (RunLoop::isMainThread()) connection->cancel();
        else foundation::performOnMainThread([connection] { connection->cancel(); }, false);
    }
}

void BanzoURLDownload::setDelegate(std::weak_ptr<void> delegate) {
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
}

std::shared_ptr<void> BanzoURLDownload::delegate() const {
    std::lock_guard lock(mutex_);
    return delegate_.lock();
}

void BanzoURLDownload::setSuccessSelector(Callback callback) {
    std::lock_guard lock(mutex_);
    success_ = std::move(callback);
}

void BanzoURLDownload::setFailureSelector(Callback callback) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(callback);
}

void BanzoURLDownload::setIdentifier(std::string identifier) {
    std::lock_guard lock(mutex_);
    identifier_ = std::move(identifier);
}

std::string BanzoURLDownload::identifier() const {
    std::lock_guard lock(mutex_);
    return identifier_;
}

void BanzoURLDownload::setUserInfo(Dictionary userInfo) {
    std::lock_guard lock(mutex_);
    userInfo_ = std::move(userInfo);
}

Dictionary BanzoURLDownload::userInfo() const {
    std::lock_guard lock(mutex_);
    return userInfo_;
}

void BanzoURLDownload::setCachePolicy(unsigned policy) {
    std::lock_guard lock(mutex_);
    cachePolicy_ = policy;
}

unsigned BanzoURLDownload::cachePolicy() const {
    std::lock_guard lock(mutex_);
    return cachePolicy_;
}

void BanzoURLDownload::setInBackground(bool inBackground) {
    std::lock_guard lock(mutex_);
    inBackground_ = inBackground;
}

bool BanzoURLDownload::inBackground() const {
    std::lock_guard lock(mutex_);
    return inBackground_;
}

void BanzoURLDownload::setMaximumLength(std::size_t bytes) {
    std::lock_guard lock(mutex_);
    // Clamped, so a caller can lower the limit but not lift it above kMaximumLength.
    maximumLength_ = std::min(bytes, kMaximumLength);
}

std::size_t BanzoURLDownload::maximumLength() const {
    std::lock_guard lock(mutex_);
    return maximumLength_;
}

Data BanzoURLDownload::data() const {
    std::lock_guard lock(mutex_);
    return data_;
}

std::optional<Error> BanzoURLDownload::error() const {
    std::lock_guard lock(mutex_);
    return error_;
}

std::string BanzoURLDownload::targetURL() const {
    std::lock_guard lock(mutex_);
    return targetURL_;
}

std::optional<std::string> BanzoURLDownload::redirectFreeURL() const {
    std::lock_guard lock(mutex_);
    return redirectFreeURL_;
}

void BanzoURLDownload::loadContentsOfURLAtString(const std::string& url) {
    loadContentsOfURLAtString(url, std::nullopt, "");
}

void BanzoURLDownload::loadContentsOfURLAtString(const std::string& url, const std::optional<Data>& postBody,
                                                 const std::string& contentType) {
    if (url.empty()) {
        // Fails before returning, so the failure callback may run inside this call; the callbacks
        // must be set first.
        fail(kBanzoURLDownloadErrorNoURL, "there is no address to load");
        return;
    }
    std::string target = foundation::trimWhitespaceAndNewlines(url);
    unsigned policy;
    bool background;
    {
        std::lock_guard lock(mutex_);
        targetURL_ = target;
        policy = cachePolicy_;
        background = inBackground_;
    }
    auto parsed = foundation::URL::parse(target);
    if (!parsed) {
        // Text that makes no URL: the platform raises while building the request.
        fail(kBanzoURLDownloadErrorNoURL, "\"" + target + "\" is no address");
        return;
    }
    if (!isHTTPScheme(parsed->scheme())) {
        // Only the web is fetched: a file: or any other scheme is never opened.
        fail(kBanzoURLDownloadErrorNoConnection, "only http and https addresses are loaded");
        return;
    }
    // Values 0 to 5 are passed on as the platform's policies; a greater one, such as 7, becomes
    // the protocol's default.
    auto cache = policy <= 5 ? static_cast<network::URLRequestCachePolicy>(policy)
                             : network::URLRequestCachePolicy::UseProtocolCachePolicy;
    network::URLRequest request(*parsed, cache, kTimeoutInterval);
    request.setValueForHTTPHeaderField(userAgent(), "USER-AGENT");
    if (auto isu = hashedISU()) request.setValueForHTTPHeaderField(*isu, kISUHeader);
    // The canned answer replaces the network: this branch returns before the download is listed or
    // a connection made. It goes through the same finish and fail as a real answer, so the
    // callbacks behave alike.
    if (auto answer = answerer()) {
        auto self = shared_from_this();
        foundation::performOnMainThread(
            [self, answer, target, postBody] {
                auto data = answer(target, postBody);
                std::size_t maximum;
                {
                    std::lock_guard lock(self->mutex_);
                    if (self->cancelled_) return;
                    maximum = self->maximumLength_;
                    if (data && data->size() <= maximum) self->data_ = *data;
                }
                if (data && data->size() > maximum) self->fail(kBanzoURLDownloadErrorConnection, answerTooLongReason(maximum));
                else if (data) self->finish();
                else self->fail(kBanzoURLDownloadErrorConnection);
            },
            false);
        return;
    }
    if (postBody) {
        request.setHTTPMethod("POST");
        request.setHTTPBody(*postBody);
        request.setValueForHTTPHeaderField(contentType.empty() ? "application/x-www-form-urlencoded" : contentType,
                                           "CONTENT-TYPE");
    }
    // Listed before it is handed over, so that one still waiting for its thread can be cancelled
    // too.
    remember(shared_from_this());
    if (background) {
        runInBackground(std::move(request));
    } else if (RunLoop::isMainThread()) {
        startOnMainThread(std::move(request));
    } else {
        auto self = shared_from_this();
        foundation::performOnMainThread([self, request] { self->startOnMainThread(request); }, false);
    }
}

void BanzoURLDownload::setLoadGroup(std::shared_ptr<network::LoadGroup> loads) {
    std::lock_guard lock(mutex_);
    loads_ = std::move(loads);
}

// Shared by both paths, which start the connection themselves. maximumLength() takes mutex_
// itself, so the lock below comes after it.
std::shared_ptr<network::URLConnection> BanzoURLDownload::makeConnection(const network::URLRequest& request) {
    auto connection = std::make_shared<network::URLConnection>(request, weak_from_this());
    connection->setMaximumResponseLength(maximumLength());
    connection->setTotalTimeoutInterval(kTotalTimeoutInterval);
    connection->setLoadingCountInterval(network::URLConnection::kBriefLoadingCountInterval);
    std::lock_guard lock(mutex_);
    connection->setLoadGroup(loads_);
    return connection;
}

void BanzoURLDownload::startOnMainThread(network::URLRequest request) {
    {
        std::lock_guard lock(mutex_);
        // A cancel made while the start was on its way to the main thread found no connection to
        // stop; this check keeps one from being made.
        if (cancelled_) return;
    }
    // The app's termination gives up what is still on its way.
    static const bool observing = [] {
        static int token;
        foundation::NotificationCenter::defaultCenter().addObserver(
            &token, ui::kApplicationWillTerminateNotification, nullptr,
            [](const foundation::Notification&) { cancelAllDownloads(); });
        return true;
    }();
    (void)observing;
    auto connection = makeConnection(request);
    {
        std::lock_guard lock(mutex_);
        connection_ = connection;
    }
    connection->start();
}

void BanzoURLDownload::runInBackground(network::URLRequest request) {
    backgroundQueue()->addOperation(std::make_shared<BackgroundLoad>(shared_from_this(), std::move(request)));
}

// Blocks the operation's thread until the load ends. The connection is scheduled in a private
// mode, so turning the loop serves it and the cancels posted to that mode, and nothing scheduled
// in other modes.
void BanzoURLDownload::loadInBackground(const network::URLRequest& request) {
    auto self = shared_from_this();
    RunLoop& loop = RunLoop::current();
    auto connection = makeConnection(request);
    connection->scheduleInRunLoop(loop, kBackgroundMode);
    {
        std::lock_guard lock(mutex_);
        // cancel() sets cancelled_ under the same lock: it either came before and is seen here, or
        // comes later and finds backgroundLoop_ to post to.
        if (cancelled_) return;
        connection_ = connection;
        backgroundLoop_ = &loop;
    }
    connection->start();
    while (!ended_.load()) {
        auto result = loop.runMode(kBackgroundMode, foundation::Date::distantFuture());
        // A finished run means the mode had nothing left to wait for; without this exit a
        // connection that went quiet would leave the loop spinning.
        if (result == RunLoop::Result::Finished && !ended_.load() && !connection->isLoading()) break;
    }
    bool cancelled;
    {
        std::lock_guard lock(mutex_);
        backgroundLoop_ = nullptr;
        connection_.reset();
        cancelled = cancelled_;
    }
    // The loop ran dry without a word from the connection.
    if (!ended_.load() && !cancelled) fail(network::kURLErrorUnknown);
}

// Ends the load in silence: with the delegate and callbacks cleared, a finish or fail that has not
// yet read them tells nobody. cancelled_ is not set back here, so a cancelled object does not load
// again.
void BanzoURLDownload::cancel() {
    std::shared_ptr<network::URLConnection> connection;
    {
        std::lock_guard lock(mutex_);
        cancelled_ = true;
        delegate_.reset();
        success_ = nullptr;
        failure_ = nullptr;
        data_.clear();
        connection = connection_;
        if (backgroundLoop_ && connection) {
            // Stopped on its own thread, whose loop then ends.
            auto self = shared_from_this();
            // ended_ is set in the posted block and not here, because the loop must wake to see
            // it; the block does both.
            backgroundLoop_->perform(
                [self, connection] {
                    connection->cancel();
                    self->ended_ = true;
                },
                kBackgroundMode);
            return;
        }
        connection_.reset();
    }
    ended_ = true;
    if (!connection) return;
    if (RunLoop::isMainThread()) connection->cancel();
    else foundation::performOnMainThread([connection] { connection->cancel(); }, false);
}

void BanzoURLDownload::finish() {
    // A finish after a failure, or a second one, stops here, so the delegate hears of the end at
    // most once.
    if (ended_.exchange(true)) return;
    Callback callback;
    std::shared_ptr<void> delegate;
    {
        std::lock_guard lock(mutex_);
        // Copied under the lock and called without it, since the callback may ask for data(),
        // which locks too. A dead delegate means no call.
        delegate = delegate_.lock();
        callback = success_;
    }
    // The download stays alive while it calls out.
    auto self = shared_from_this();
    if (delegate && callback) callback(self);
}

void BanzoURLDownload::fail(long long code, const std::string& reason) {
    if (ended_.exchange(true)) return;
    Callback callback;
    std::shared_ptr<void> delegate;
    {
        std::lock_guard lock(mutex_);
        error_ = Error(kBanzoURLDownloadErrorDomain, code);
        if (!reason.empty()) error_->userInfo.set(foundation::kLocalizedDescriptionKey, foundation::Value(reason));
        // A failed download keeps no partial answer: data() is already empty when the failure
        // callback runs.
        data_.clear();
        delegate = delegate_.lock();
        callback = failure_;
    }
    auto self = shared_from_this();
    if (delegate && callback) callback(self);
}

std::optional<network::URLRequest> BanzoURLDownload::willSendRequest(
    const std::shared_ptr<network::URLConnection>& connection, const network::URLRequest& request,
    const network::URLResponse& redirectResponse) {
    {
        std::lock_guard lock(mutex_);
        // Each redirect overwrites this, so after two of them it holds the address that sent the
        // second.
        redirectFreeURL_ = redirectResponse.url().absoluteString();
    }
    // The device's identifier is for the origin the download was meant for: a redirect that leaves
    // it goes on without, and a later one back does not bring it again (each next request is made
    // from the one before).
    if (!network::sameOrigin(connection->originalRequest().url(), request.url())) {
        network::URLRequest onward = request;
        onward.setValueForHTTPHeaderField(std::nullopt, kISUHeader);
        return onward;
    }
    return request;
}

void BanzoURLDownload::didReceiveResponse(const std::shared_ptr<network::URLConnection>& connection,
                                          const network::URLResponse& response) {
    {
        std::lock_guard lock(mutex_);
        // A new response starts a new body, so bytes of an earlier one must not stay in front of
        // it.
        data_.clear();
    }
    // Statuses up to 399 pass. For a 404 the connection is stopped first, then fail reports it
    // with the status error code; the body of the error page is not delivered as data.
    if (response.statusCode() >= 400) {
        connection->cancel();
        fail(kBanzoURLDownloadErrorStatus, "the server answered " + std::to_string(response.statusCode()));
    }
}

void BanzoURLDownload::didReceiveData(const std::shared_ptr<network::URLConnection>&, const Data& data) {
    std::lock_guard lock(mutex_);
    // cancel() has emptied data_, and a piece arriving after it must not fill it again. The length
    // limit is left to the connection, which got it in makeConnection.
    if (cancelled_) return;
    data_.insert(data_.end(), data.begin(), data.end());
}

void BanzoURLDownload::connectionDidFinishLoading(const std::shared_ptr<network::URLConnection>&) { finish(); }

void BanzoURLDownload::didFailWithError(const std::shared_ptr<network::URLConnection>&, const Error& error) {
    bool background;
    {
        std::lock_guard lock(mutex_);
        background = backgroundLoop_ != nullptr;
    }
    if (error.code == network::kURLErrorDataLengthExceedsMaximum) {
        fail(kBanzoURLDownloadErrorConnection, answerTooLongReason(maximumLength()));
        return;
    }
    const std::string why = error.localizedDescription();
    // The main-thread path folds the remaining network failures into one code of its own, while
    // the background path passes the platform's code on. Both carry the download's error domain,
    // so a caller must know the path to read the code.
    if (!background) fail(kBanzoURLDownloadErrorConnection, why);
    else fail(error.code, why);
}

std::string BanzoURLDownload::userAgent() {
    // Built once and kept for the process, so a locale changed later does not show. A system
    // version "4.3.2" goes in as "4_3_2" and a locale "en_US" as "en_us".
    static const std::string agent = [] {
        ui::Device& device = ui::Device::currentDevice();
        std::string model = device.model();
        if (model == "iPad" && device.userInterfaceIdiom() == 0) model = "iPad compatibility";
        std::string version = foundation::replacingOccurrences(device.systemVersion(), ".", "_");
        std::string locale = foundation::lowercaseString(BanzoLocalizer::sharedLocalizer().currentLocale().value_or(""));
        foundation::Value sdk = foundation::infoDictionaryValue("DTSDKName");
        std::string sdkName = sdk.isString() ? "; " + *sdk.string() : "";
        return "Mozilla/5.0 (" + model + "; U; CPU " + device.systemName() + " " + version + " like Mac OS X; HW " +
               device.machine() + "; " + locale + ") AppleWebKit/525.18.1 (KHTML, like Gecko) (Banzo-iSDK-" +
               kBanzoVersion + sdkName + ")";
    }();
    return agent;
}

// The MD5 of the identifier as 32 uppercase hex digits; nullopt when the device gives none, and
// the request then goes without the header.
std::optional<std::string> BanzoURLDownload::hashedISU() {
    std::string identifier = ui::Device::currentDevice().uniqueIdentifier();
    if (identifier.empty()) return std::nullopt;
    return foundation::uppercaseString(security::hexString(security::md5(identifier)));
}

// Keys and values are escaped apart, so the '&' and '=' added here stay the only separators: key
// "q" with value "a&b" gives "q=a%26b". An empty dictionary gives an empty string.
std::string BanzoURLDownload::queryStringFromDictionary(const Dictionary& dictionary) {
    std::string query;
    for (const auto& [key, value] : dictionary) {
        if (!query.empty()) query += '&';
        query += encodeURL(key);
        query += '=';
        query += encodeURL(describe(value));
    }
    return query;
}

Dictionary BanzoURLDownload::dictionaryFromQueryString(std::string_view query) {
    Dictionary result;
    std::size_t start = 0;
    // The bound is <= and start ends at size + 1, so an empty query makes one pass over an empty
    // pair, which has no '=' and adds nothing.
    while (start <= query.size()) {
        std::size_t end = start;
        while (end < query.size() && query[end] != '&' && query[end] != ';') ++end;
        std::string_view pair = query.substr(start, end - start);
        // A pair of exactly one '=': its key, and its value.
        const std::size_t equals = pair.find('=');
        // "A=1&b;c=2=3&D=x%20y" gives a = "1" and d = "x y": "b" has no '=' and "c=2=3" has two,
        // so both are dropped. Keys are lowercased, so they must be looked up in lower case.
        if (equals != std::string_view::npos && pair.find('=', equals + 1) == std::string_view::npos) {
            auto key = foundation::replacingPercentEscapes(pair.substr(0, equals), foundation::kUTF8StringEncoding);
            auto value = foundation::replacingPercentEscapes(pair.substr(equals + 1), foundation::kUTF8StringEncoding);
            if (key && value) result.set(foundation::lowercaseString(*key), *value);
        }
        start = end + 1;
    }
    return result;
}

std::string BanzoURLDownload::encodeURL(std::string_view text) {
    // Taking the reserved characters and '%' out of the allowed set means they are escaped too:
    // "a+b" becomes "a%2Bb", and text already escaped is escaped again, "%20" to "%2520".
    static const foundation::CharacterSet allowed = foundation::CharacterSet::urlLegal().removing("!*'();:@&=+$,/?%#[]");
    return foundation::addingPercentEncoding(text, allowed);
}

} // namespace quillan::banzo
