#include "src/ads/banzo/BanzoURLDownload.h"

#include "platform/foundation/Bundle.h"
#include "platform/foundation/OperationQueue.h"
#include "platform/foundation/Text.h"
#include "platform/security/Digest.h"
#include "platform/ui/Application.h"
#include "src/ads/banzo/BanzoLocalizer.h"
#include "src/ads/banzo/BanzoWire.h"

namespace quillan::banzo {

using foundation::Data;
using foundation::Dictionary;
using foundation::Error;
using foundation::RunLoop;

namespace {

// The private mode a background download's loop runs in.
constexpr const char* kBackgroundMode = "BanzoURLDownloadBackgroundMode";

bool isHTTPScheme(std::string_view scheme) {
    return foundation::asciiEqualsIgnoringCase(scheme, "http") || foundation::asciiEqualsIgnoringCase(scheme, "https");
}

std::mutex gAnswererMutex;
BanzoURLDownload::Answerer gAnswerer;

BanzoURLDownload::Answerer answerer() {
    std::lock_guard lock(gAnswererMutex);
    return gAnswerer;
}

std::string describe(const foundation::Value& value) {
    if (const std::string* text = value.string()) return *text;
    if (value.isNumber()) return value.stringValue();
    return value.description();
}

} // namespace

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
        fail(kBanzoURLDownloadErrorNoURL);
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
        fail(kBanzoURLDownloadErrorNoURL);
        return;
    }
    if (!isHTTPScheme(parsed->scheme())) {
        // Only the web is fetched: a file: or any other scheme is never opened.
        fail(kBanzoURLDownloadErrorNoConnection);
        return;
    }
    auto cache = policy <= 5 ? static_cast<network::URLRequestCachePolicy>(policy)
                             : network::URLRequestCachePolicy::UseProtocolCachePolicy;
    network::URLRequest request(*parsed, cache, kTimeoutInterval);
    request.setValueForHTTPHeaderField(userAgent(), "USER-AGENT");
    if (auto isu = hashedISU()) request.setValueForHTTPHeaderField(*isu, "X-BANZO-ISU");
    if (auto answer = answerer()) {
        auto self = shared_from_this();
        foundation::performOnMainThread(
            [self, answer, target, postBody] {
                auto data = answer(target, postBody);
                {
                    std::lock_guard lock(self->mutex_);
                    if (self->cancelled_) return;
                    if (data) self->data_ = *data;
                }
                if (data) self->finish();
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
    if (background) {
        runInBackground(std::move(request));
    } else if (RunLoop::isMainThread()) {
        startOnMainThread(std::move(request));
    } else {
        auto self = shared_from_this();
        foundation::performOnMainThread([self, request] { self->startOnMainThread(request); }, false);
    }
}

void BanzoURLDownload::startOnMainThread(network::URLRequest request) {
    {
        std::lock_guard lock(mutex_);
        if (cancelled_) return;
    }
    auto connection = network::URLConnection::connectionWithRequest(request, weak_from_this(), false);
    if (!connection) {
        fail(kBanzoURLDownloadErrorNoConnection);
        return;
    }
    connection->setMaximumResponseLength(kMaximumLength);
    {
        std::lock_guard lock(mutex_);
        connection_ = connection;
    }
    connection->start();
}

void BanzoURLDownload::runInBackground(network::URLRequest request) {
    auto self = shared_from_this();
    foundation::performInBackground([self, request = std::move(request)] {
        RunLoop& loop = RunLoop::current();
        auto connection = std::make_shared<network::URLConnection>(request, self);
        connection->setMaximumResponseLength(kMaximumLength);
        connection->scheduleInRunLoop(loop, kBackgroundMode);
        {
            std::lock_guard lock(self->mutex_);
            if (self->cancelled_) return;
            self->connection_ = connection;
            self->backgroundLoop_ = &loop;
        }
        connection->start();
        while (!self->ended_.load()) {
            auto result = loop.runMode(kBackgroundMode, foundation::Date::distantFuture());
            if (result == RunLoop::Result::Finished && !self->ended_.load() && !connection->isLoading()) break;
        }
        bool cancelled;
        {
            std::lock_guard lock(self->mutex_);
            self->backgroundLoop_ = nullptr;
            self->connection_.reset();
            cancelled = self->cancelled_;
        }
        // The loop ran dry without a word from the connection.
        if (!self->ended_.load() && !cancelled) self->fail(network::kURLErrorUnknown);
    });
}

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
    if (ended_.exchange(true)) return;
    Callback callback;
    std::shared_ptr<void> delegate;
    {
        std::lock_guard lock(mutex_);
        delegate = delegate_.lock();
        callback = success_;
    }
    // The download stays alive while it calls out.
    auto self = shared_from_this();
    if (delegate && callback) callback(self);
}

void BanzoURLDownload::fail(long long code) {
    if (ended_.exchange(true)) return;
    Callback callback;
    std::shared_ptr<void> delegate;
    {
        std::lock_guard lock(mutex_);
        error_ = Error(kBanzoURLDownloadErrorDomain, code);
        data_.clear();
        delegate = delegate_.lock();
        callback = failure_;
    }
    auto self = shared_from_this();
    if (delegate && callback) callback(self);
}

std::optional<network::URLRequest> BanzoURLDownload::willSendRequest(const std::shared_ptr<network::URLConnection>&,
                                                                     const network::URLRequest& request,
                                                                     const network::URLResponse& redirectResponse) {
    std::lock_guard lock(mutex_);
    redirectFreeURL_ = redirectResponse.url().absoluteString();
    return request;
}

void BanzoURLDownload::didReceiveResponse(const std::shared_ptr<network::URLConnection>& connection,
                                          const network::URLResponse& response) {
    {
        std::lock_guard lock(mutex_);
        data_.clear();
    }
    if (response.statusCode() >= 400) {
        connection->cancel();
        fail(kBanzoURLDownloadErrorStatus);
    }
}

void BanzoURLDownload::didReceiveData(const std::shared_ptr<network::URLConnection>&, const Data& data) {
    std::lock_guard lock(mutex_);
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
    if (error.code == network::kURLErrorDataLengthExceedsMaximum || !background) fail(kBanzoURLDownloadErrorConnection);
    else fail(error.code);
}

std::string BanzoURLDownload::userAgent() {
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

std::optional<std::string> BanzoURLDownload::hashedISU() {
    std::string identifier = ui::Device::currentDevice().uniqueIdentifier();
    if (identifier.empty()) return std::nullopt;
    return foundation::uppercaseString(security::hexString(security::md5(identifier)));
}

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
    while (start <= query.size()) {
        std::size_t end = query.find_first_of("&;", start);
        if (end == std::string_view::npos) end = query.size();
        std::string_view pair = query.substr(start, end - start);
        auto parts = foundation::componentsSeparatedByString(pair, "=");
        if (parts.size() == 2) {
            auto key = foundation::replacingPercentEscapes(parts[0], foundation::kUTF8StringEncoding);
            auto value = foundation::replacingPercentEscapes(parts[1], foundation::kUTF8StringEncoding);
            if (key && value) result.set(foundation::lowercaseString(*key), *value);
        }
        start = end + 1;
    }
    return result;
}

std::string BanzoURLDownload::encodeURL(std::string_view text) {
    static const foundation::CharacterSet allowed = foundation::CharacterSet::urlLegal().removing("!*'();:@&=+$,/?%#[]");
    return foundation::addingPercentEncoding(text, allowed);
}

} // namespace quillan::banzo
