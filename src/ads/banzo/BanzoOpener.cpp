#include "src/ads/banzo/BanzoOpener.h"

#include "platform/foundation/RunLoop.h"
#include "platform/ui/Application.h"
#include "src/ads/banzo/BanzoAnalyticsData.h"
#include "src/ads/banzo/BanzoDelegateWrapper.h"
#include "src/ads/banzo/BanzoURLDownload.h"

#include <mutex>

namespace quillan::banzo {

namespace {

// The application launch waiting for the opener downloads in flight, and who asked for it.
struct PendingLaunch {
    std::vector<std::string> urls;
    std::weak_ptr<BanzoDelegateWrapper> delegate;
};

std::mutex gLaunchMutex;
int gDownloadsInFlight = 0;
std::optional<PendingLaunch> gPendingLaunch;

std::optional<std::string> textFor(const foundation::Value& dictionary, const char* key) {
    if (const std::string* text = dictionary[key].string()) return *text;
    return std::nullopt;
}

} // namespace

std::shared_ptr<BanzoOpener> BanzoOpener::create() { return std::make_shared<BanzoOpener>(); }

std::shared_ptr<BanzoOpener> BanzoOpener::createWithDictionary(const foundation::Value& dictionary,
                                                               std::weak_ptr<BanzoDelegateWrapper> publisherDelegate) {
    auto opener = create();
    if (!opener->populateWithDictionary(dictionary, std::move(publisherDelegate))) return nullptr;
    return opener;
}

BanzoOpener::~BanzoOpener() {
    for (const auto& download : activeDownloads_) download->cancel();
    if (!activeDownloads_.empty()) {
        std::lock_guard lock(gLaunchMutex);
        gDownloadsInFlight -= static_cast<int>(activeDownloads_.size());
    }
}

int BanzoOpener::actionFromString(const std::string& name) {
    static const std::pair<const char*, int> names[] = {
        {"url", kActionURL},         {"screen", kActionScreen}, {"canvas", kActionCanvas}, {"call", kActionCall},
        {"contact", kActionContact}, {"app", kActionApp},       {"itunes", kActionITunes}, {"map", kActionMap},
        {"video", kActionVideo},     {"movie", kActionMovie},   {"audio", kActionAudio},
    };
    for (const auto& [text, code] : names)
        if (name == text) return code;
    return kActionNone;
}

bool BanzoOpener::populateWithDictionary(const foundation::Value& dictionary,
                                         std::weak_ptr<BanzoDelegateWrapper> publisherDelegate) {
    if (!dictionary.isDictionary()) return false;
    openParameters_ = dictionary;
    publisherDelegate_ = std::move(publisherDelegate);
    action_ = dictionary["a"].isString() ? actionFromString(*dictionary["a"].string()) : kActionNone;
    const std::string* first = dictionary["u"].string();
    const foundation::Array* further = dictionary["ua"].array();
    if (action_ == kActionNone || (!first && !further)) return false;

    urlArray_.clear();
    if (first) urlArray_.push_back(*first);
    if (further)
        for (const auto& url : *further)
            if (const std::string* text = url.string()) urlArray_.push_back(*text);
    accountingURL_ = textFor(dictionary, "au");
    thirdPartyTrackingURL_ = textFor(dictionary, "tu");
    if (const foundation::Value& stats = dictionary["stats"]; stats.isDictionary()) {
        auto wrapper = publisherDelegate_.lock();
        analytics_ = BanzoAnalyticsData::create(textFor(stats, "id"),
                                                wrapper ? std::optional(wrapper->publisherId()) : std::nullopt,
                                                textFor(stats, "url"));
    }
    if (dictionary.dictionary()->contains("or"))
        allowedOrientations_ = dictionary["or"].isString() && *dictionary["or"].string() == "l" ? 1 : 0;
    if (dictionary.dictionary()->contains("p"))
        prompt_ = dictionary["p"].isString() && *dictionary["p"].string() == "1";
    acquisitionURL_ = textFor(dictionary, "acquisition_url");
    if (const foundation::Dictionary* contact = dictionary["contact"].dictionary()) contactInfo_ = *contact;
    transparentBackground_ = dictionary.dictionary()->contains("t");
    title_ = textFor(dictionary, "title");
    return true;
}

void BanzoOpener::open() {
    if (urlArray_.empty()) return;
    fireAccountingURL(accountingURL_, accountingURLPostBody_, "application/json");
    accountingURL_.reset();
    accountingURLPostBody_.reset();
    fireAccountingURL(thirdPartyTrackingURL_);
    thirdPartyTrackingURL_.reset();
}

void BanzoOpener::launchNewApplication(const std::string& url, std::weak_ptr<BanzoDelegateWrapper> delegate) {
    setURL(url);
    setPublisherDelegate(std::move(delegate));
    launchApplication();
}

void BanzoOpener::launchApplication() {
    {
        std::lock_guard lock(gLaunchMutex);
        gPendingLaunch = PendingLaunch{urlArray_, publisherDelegate_};
    }
    openNewApplicationIfSupposedTo();
}

void BanzoOpener::openNewApplicationIfSupposedTo() {
    {
        std::lock_guard lock(gLaunchMutex);
        if (!gPendingLaunch || gDownloadsInFlight > 0) return;
    }
    if (!foundation::RunLoop::isMainThread()) {
        foundation::performOnMainThread([] { openNewApplicationIfSupposedTo(); }, false);
        return;
    }
    PendingLaunch launch;
    {
        std::lock_guard lock(gLaunchMutex);
        if (!gPendingLaunch || gDownloadsInFlight > 0) return;
        launch = std::move(*gPendingLaunch);
        gPendingLaunch.reset();
    }
    // The host hears of the launch from whoever asked for it, also when a ping released it.
    if (auto delegate = launch.delegate.lock()) delegate->applicationWillTerminate();
    auto& application = ui::Application::sharedApplication();
    for (const auto& url : launch.urls) {
        if (application.canOpenURL(url)) {
            application.openURL(url);
            break;
        }
    }
}

void BanzoOpener::fireAccountingURL(const std::optional<std::string>& url) {
    fireAccountingURL(url, std::nullopt, "");
}

void BanzoOpener::fireAccountingURL(const std::optional<std::string>& url, const std::optional<foundation::Data>& body,
                                    const std::string& contentType) {
    if (!url || url->empty()) return;
    create()->addDownload(*url, "", body, contentType, {}, 4);
}

int BanzoOpener::downloadsInFlight() {
    std::lock_guard lock(gLaunchMutex);
    return gDownloadsInFlight;
}

void BanzoOpener::addDownload(const std::string& url, const std::string& identifier,
                              const std::optional<foundation::Data>& body, const std::string& contentType,
                              const foundation::Dictionary& userInfo, unsigned cachePolicy) {
    if (url.empty()) return;
    selfWhileDownloading_ = shared_from_this();
    auto download = BanzoURLDownload::create();
    std::weak_ptr<BanzoOpener> weak = weak_from_this();
    auto ended = [weak](const std::shared_ptr<BanzoURLDownload>& d) {
        if (auto self = weak.lock()) self->downloadDidEnd(d);
    };
    download->setDelegate(weak_from_this());
    download->setSuccessSelector(ended);
    download->setFailureSelector(ended);
    download->setIdentifier(identifier);
    download->setUserInfo(userInfo);
    download->setCachePolicy(cachePolicy);
    activeDownloads_.insert(download);
    {
        std::lock_guard lock(gLaunchMutex);
        ++gDownloadsInFlight;
    }
    download->loadContentsOfURLAtString(url, body, contentType);
}

void BanzoOpener::downloadDidEnd(const std::shared_ptr<BanzoURLDownload>& download) {
    if (!activeDownloads_.erase(download)) return;
    {
        std::lock_guard lock(gLaunchMutex);
        --gDownloadsInFlight;
    }
    // A ping: the application launch it held back may go now.
    openNewApplicationIfSupposedTo();
    download->cancel();
    if (activeDownloads_.empty()) {
        // Let go last: this may be the opener's last reference.
        auto self = std::move(selfWhileDownloading_);
    }
}

} // namespace quillan::banzo
