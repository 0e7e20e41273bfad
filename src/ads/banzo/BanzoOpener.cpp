/*
 * Turns an ad's action dictionary into something on screen or an application launch.
 * populateWithDictionary reads the dictionary, and open sends the accounting pings and then acts
 * by kind: a page, a canvas, a call question, a movie or a launch. The openers share one count of
 * downloads in flight and one pending launch, both under gLaunchMutex; a launch waits until the
 * count is 0, so pings get out before the application is left. An opener keeps itself alive while
 * it has downloads, and downloadDidEnd decides by identifier what each one was for.
 */
#include "src/ads/banzo/BanzoOpener.h"

#include "platform/foundation/RunLoop.h"
#include "platform/ui/Application.h"
#include "platform/ui/WebView.h"
#include "src/ads/banzo/BanzoAnalyticsData.h"
#include "src/ads/banzo/BanzoDelegateWrapper.h"
#include "src/ads/banzo/BanzoImageCache.h"
#include "src/ads/banzo/BanzoVideoInfo.h"
#include "src/ads/banzo/BanzoVideoViewController.h"
#include "src/ads/banzo/BanzoBrowserController.h"
#include "src/ads/banzo/BanzoClickToCallAlert.h"
#include "src/ads/banzo/BanzoURLDownload.h"
#include "src/ads/banzo/BanzoView.h"
#include "src/ads/banzo/BanzoWebViewController.h"
#include "platform/foundation/URL.h"
#include "src/ads/banzo/BanzoWire.h"
#include "platform/foundation/Text.h"
#include "src/formats/JSONDeserializer.h"

#include <algorithm>
#include <cstdlib>

#include <mutex>

namespace quillan::banzo {

namespace {

// The application launch waiting for the opener downloads in flight, and who asked for it.
struct PendingLaunch {
    // Candidates in order of preference: the first one the application can open is launched and
    // the others are ignored.
    std::vector<std::string> urls;
    // Weak, because the host may go away while the launch waits for downloads.
    std::weak_ptr<BanzoDelegateWrapper> delegate;
    // A call or message the user already said yes to.
    bool confirmed = false;
};

// Guards the two globals below. It is not recursive, so it must be released before calling
// anything that may come back to launchApplication or addDownload.
std::mutex gLaunchMutex;
// Counts the downloads of all openers together, so a ping sent through one opener holds back a
// launch asked for by another.
int gDownloadsInFlight = 0;
// There is one slot: a newer launch replaces one that is still waiting.
std::optional<PendingLaunch> gPendingLaunch;

// A value that is not text, such as a number, counts as absent.
std::optional<std::string> textFor(const foundation::Value& dictionary, const char* key) {
    if (const std::string* text = dictionary[key].string()) return *text;
    return std::nullopt;
}

// A pair of integers as [a, b] (absent: none); negatives become 0 when asked.
std::optional<std::pair<double, double>> pairFor(const foundation::Value& dictionary, const char* key, bool clamp) {
    // Fewer than two entries give none, entries past the second are ignored and one that is not a
    // number reads as 0. With clamp, [-5, 20] becomes (0, 20); without it, the -5 stays, as for
    // the close button's origin.
    const foundation::Array* list = dictionary[key].array();
    if (!list || list->size() < 2) return std::nullopt;
    auto number = [&](const foundation::Value& v) {
        double n = v.isNumber() ? static_cast<double>(v.integerValue()) : 0;
        return clamp && n < 0 ? 0 : n;
    };
    return std::make_pair(number((*list)[0]), number((*list)[1]));
}

} // namespace

std::vector<std::string> BanzoOpener::storeHosts() {
    static const char* defaults[4] = {"store.example", "apps.store.example", "music.store.example",
                                      "phobos.store.example"};
    std::vector<std::string> hosts;
    for (int i = 0; i < 4; ++i) hosts.push_back(banzoSetting(kStoreHostSettings[i], defaults[i]));
    return hosts;
}

std::string BanzoOpener::affiliateHost() { return banzoSetting(kAffiliateHostSetting, "click.affiliate.example"); }

// The "itms" scheme is enough with any host; otherwise the host must be one of the store hosts or
// the affiliate host. Scheme and host are lowercased before they are compared.
bool BanzoOpener::isITunesURL(const std::string& text) {
    auto url = foundation::URL::parse(text);
    if (!url) return false;
    if (foundation::lowercaseString(url->scheme()) == "itms") return true;
    const std::string host = foundation::lowercaseString(url->host());
    auto hosts = storeHosts();
    return std::find(hosts.begin(), hosts.end(), host) != hosts.end() || host == affiliateHost();
}

// True for any URL that parses and whose host is not a store host, so the answer means something
// only for a URL that has already passed isITunesURL. The affiliate host passes both tests and is
// therefore resolved before it is launched.
bool BanzoOpener::iTunesURLMightHaveRedirects(const std::string& text) {
    auto url = foundation::URL::parse(text);
    if (!url) return false;
    auto hosts = storeHosts();
    return std::find(hosts.begin(), hosts.end(), foundation::lowercaseString(url->host())) == hosts.end();
}

std::shared_ptr<BanzoOpener> BanzoOpener::createWithJSON(const foundation::Data& json,
                                                         std::weak_ptr<BanzoDelegateWrapper> publisherDelegate) {
    auto parsed = formats::JSONDeserializer(formats::JSONLimits::capped(kMaximumJSONLength)).deserializeAsDictionary(json);
    if (!parsed) return nullptr;
    return createWithDictionary(foundation::Value(*parsed), std::move(publisherDelegate));
}

std::shared_ptr<BanzoOpener> BanzoOpener::create() { return std::make_shared<BanzoOpener>(); }

// Null when the dictionary is refused, so a caller never gets an opener without an action or a
// URL.
std::shared_ptr<BanzoOpener> BanzoOpener::createWithDictionary(const foundation::Value& dictionary,
                                                               std::weak_ptr<BanzoDelegateWrapper> publisherDelegate) {
    auto opener = create();
    if (!opener->populateWithDictionary(dictionary, std::move(publisherDelegate))) return nullptr;
    return opener;
}

BanzoOpener::~BanzoOpener() {
    for (const auto& controller : controllers_) controller->setPubDelegate({});
    for (const auto& download : activeDownloads_) download->cancel();
    if (!activeDownloads_.empty()) {
        std::lock_guard lock(gLaunchMutex);
        // The callbacks hold the opener weakly and can no longer reach downloadDidEnd, so the
        // count is corrected here. Left too high, it would hold back every later launch.
        gDownloadsInFlight -= static_cast<int>(activeDownloads_.size());
    }
}

void BanzoOpener::setPublisherDelegate(std::weak_ptr<BanzoDelegateWrapper> delegate) {
    publisherDelegate_ = std::move(delegate);
    for (const auto& controller : controllers_) controller->setPubDelegate(publisherDelegate_);
    // The page is told separately because one created ahead of open is not yet among controllers_.
    if (webViewController_) webViewController_->setPubDelegate(publisherDelegate_);
}

// The match is exact: "url" is known, while "URL" gives kActionNone, which populateWithDictionary
// refuses.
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

// Returns false without a known action or any URL, and the opener should then not be used:
// createWithDictionary drops it. Optional keys that are missing mostly leave the member as it was.
bool BanzoOpener::populateWithDictionary(const foundation::Value& dictionary,
                                         std::weak_ptr<BanzoDelegateWrapper> publisherDelegate) {
    if (!dictionary.isDictionary()) return false;
    openParameters_ = dictionary;
    publisherDelegate_ = std::move(publisherDelegate);
    action_ = dictionary["a"].isString() ? actionFromString(*dictionary["a"].string()) : kActionNone;
    const std::string* first = dictionary["u"].string();
    const foundation::Array* further = dictionary["ua"].array();
    if (action_ == kActionNone || (!first && !further)) return false;

    // "u" comes first and the texts of "ua" follow: "u" of A with "ua" of [B, 3, C] gives A, B, C.
    // Most actions use only the front one; a launch tries them in order.
    urlArray_.clear();
    if (first) urlArray_.push_back(*first);
    if (further)
        for (const auto& url : *further)
            if (const std::string* text = url.string()) urlArray_.push_back(*text);
    // A "ua" of no text at all names no URL either: such an opener would open nothing.
    if (urlArray_.empty()) return false;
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
    // Only the text "1" turns this on; the number 1 turns it off.
    if (dictionary.dictionary()->contains("p"))
        prompt_ = dictionary["p"].isString() && *dictionary["p"].string() == "1";
    acquisitionURL_ = textFor(dictionary, "acquisition_url");
    if (const foundation::Dictionary* contact = dictionary["contact"].dictionary()) contactInfo_ = *contact;
    // The presence of the key decides, not its value: "t" set to "0" also makes the background
    // transparent.
    transparentBackground_ = dictionary.dictionary()->contains("t");
    title_ = textFor(dictionary, "title");
    if (action_ == kActionScreen && dictionary.dictionary()->contains("pf")) createFullScreenBrowser();
    if (const std::string* style = dictionary["mps"].string())
        modalPresentationStyle_ = *style == "p" ? 1 : *style == "f" ? 2 : *style == "c" ? 3 : 0;
    if (auto size = pairFor(dictionary, "fss", true)) formSheetModalSize_ = ui::Size{size->first, size->second};
    if (auto origin = pairFor(dictionary, "co", false)) closeButtonOrigin_ = ui::Point{origin->first, origin->second};
    if (auto size = pairFor(dictionary, "cs", true)) contentSize_ = ui::Size{size->first, size->second};
    return true;
}

// The pings start before the action, so they are already counted when a launch checks
// gDownloadsInFlight. With both "au" and "tu" the count goes up by 2, and the launch waits until
// both have ended, whether they succeed or fail. The URLs are cleared once used, so opening again
// does not report twice.
void BanzoOpener::open() {
    if (urlArray_.empty()) return;
    fireAccountingURL(accountingURL_, accountingURLPostBody_, "application/json");
    accountingURL_.reset();
    accountingURLPostBody_.reset();
    fireAccountingURL(thirdPartyTrackingURL_);
    thirdPartyTrackingURL_.reset();
    switch (action_) {
    case kActionURL:
        presentBrowser(urlArray_.front());
        break;
    case kActionScreen:
        if (!webViewController_) createFullScreenBrowser();
        // The page is reused when the opener is opened again, so it must not be added a second
        // time.
        if (std::find(controllers_.begin(), controllers_.end(), webViewController_) == controllers_.end())
            controllers_.push_back(webViewController_);
        takeScreen(webViewController_);
        break;
    case kActionCanvas: {
        auto canvas = std::make_shared<BanzoCanvasController>(transparentBackground_);
        canvas->setPubDelegate(publisherDelegate_);
        canvas->setAllowedOrientations(allowedOrientations_);
        canvas->setAnalytics(analytics_);
        controllers_.push_back(canvas);
        canvas->presentCanvasFromView(animationFromAdView(), urlArray_.front(), title_.value_or(""), publisherDelegate_);
        break;
    }
    case kActionCall:
        // Always asked: an ad's "p" of 0 (or the old system that did not ask) would let a remote
        // answer dial on its own.
        if (auto alert = BanzoClickToCallAlert::create(urlArray_.front(), true, acquisitionURL_, publisherDelegate_))
            alert->show();
        break;
    case kActionApp:
    case kActionITunes:
        openStoreOrApplication();
        break;
    case kActionMap:
    case kActionVideo:
    case kActionAudio:
        launchApplication();
        break;
    case kActionMovie:
        loadVideoPlayer();
        break;
    default:
        break;
    }
}

void BanzoOpener::takeScreen(const std::shared_ptr<BanzoModalViewController>& controller) {
    controller->commandeerScreenFromAdView(animationFromAdView(), animation_, publisherDelegate_);
}

// Off the main thread this runs itself again there and returns. open uses webViewController_ right
// after the call, which is why this hop passes true where the other hops pass false.
void BanzoOpener::createFullScreenBrowser() {
    if (!foundation::RunLoop::isMainThread()) {
        std::weak_ptr<BanzoOpener> weak = weak_from_this();
        foundation::performOnMainThread(
            [weak] {
                if (auto self = weak.lock()) self->createFullScreenBrowser();
            },
            true);
        return;
    }
    auto page = std::make_shared<BanzoWebViewController>(transparentBackground_);
    // The page may decide its first link as it starts loading: whatever it opens then must
    // already know the host, or it would take the screen in a window of its own.
    page->setPubDelegate(publisherDelegate_);
    page->setAllowedOrientations(allowedOrientations_);
    page->setAnalytics(analytics_);
    if (ui::Device::currentDevice().userInterfaceIdiom() == 1) {
        page->setModalPresentationStyle(modalPresentationStyle_);
        page->setResizeFormSheetSize(formSheetModalSize_);
        page->setContentSize(contentSize_);
    }
    // Without "sc" the page keeps its own default; a value of 0 hides the close button.
    if (openParameters_.isDictionary() && openParameters_.dictionary()->contains("sc")) {
        const foundation::Value& show = openParameters_["sc"];
        page->setShowCloseButton(show.integerValue() != 0);
    }
    page->setCloseButtonOrigin(closeButtonOrigin_);
    if (!urlArray_.empty()) page->load(urlArray_.front());
    webViewController_ = page;
}

// An affiliate link is followed by a download first, and downloadDidEnd puts the address it led to
// in its place before launching. A link already on a store host, or one that is no store link at
// all, is launched directly.
void BanzoOpener::openStoreOrApplication() {
    const std::string& first = urlArray_.front();
    if (isITunesURL(first) && iTunesURLMightHaveRedirects(first)) {
        addDownload(first, "affiliateLink", std::nullopt, "", {}, 4);
        return;
    }
    launchApplication();
}

// Does not go through open, so no accounting ping is sent.
void BanzoOpener::displayMovie(const std::string& url, std::weak_ptr<BanzoDelegateWrapper> delegate) {
    setURL(url);
    setPublisherDelegate(std::move(delegate));
    movieControls_ = 0;
    allowedOrientations_ = 1;
    action_ = kActionMovie;
    loadVideoPlayer();
}

// Collects the images listed under "$" before showing the player. queueingAssets_ covers a
// download that ends while the loop still runs: pendingAssets_ may then be empty although more
// images are to come, and downloadDidEnd must not show the player yet. If nothing is left to load
// after the loop, because there were no images or they were all cached, the player is shown from
// here.
void BanzoOpener::loadVideoPlayer() {
    queueingAssets_ = true;
    if (const foundation::Dictionary* entries = openParameters_["$"].dictionary()) {
        for (const auto& [name, entry] : *entries) {
            if (!entry.isDictionary()) continue;
            const std::string* url = entry["u"].string();
            if (!url) continue;
            addImageDownload(*url, name, entry.dictionary()->contains("c"), entry.dictionary()->contains("s"));
        }
    }
    queueingAssets_ = false;
    if (!loadingAssets_) {
        std::weak_ptr<BanzoOpener> weak = weak_from_this();
        foundation::performOnMainThread(
            [weak] {
                if (auto self = weak.lock()) self->displayVideoPlayer();
            },
            false);
    }
}

namespace {
// The caps stop just short of the middle, so the corners keep their shape: a 20 by 10 image gets
// caps of 9 and 4. The image must not be null.
std::shared_ptr<ui::Image> stretched(const std::shared_ptr<ui::Image>& image) {
    const ui::Size size = image->size();
    return image->stretchableImage(static_cast<int>(size.width * 0.5 - 1), static_cast<int>(size.height * 0.5 - 1));
}
} // namespace

void BanzoOpener::addImageDownload(const std::string& url, const std::string& name, bool cacheResult,
                                   bool makeStretchable) {
    auto& cache = BanzoImageCache::sharedCache();
    // An image reported as cached but not returned by the fetch falls through to the download.
    if (cacheResult && cache.imageIsInCache(name)) {
        if (auto image = cache.fetchImageNamed(name)) {
            assets_[name] = makeStretchable ? stretched(image) : image;
            return;
        }
    }
    // The two flags travel with the download, where downloadDidEnd reads them again by the same
    // keys.
    foundation::Dictionary userInfo;
    if (cacheResult) userInfo.set("c", "1");
    if (makeStretchable) userInfo.set("s", "1");
    // Noted before the download starts, since downloadDidEnd recognises an asset by finding its
    // name in pendingAssets_.
    loadingAssets_ = true;
    pendingAssets_.insert(name);
    addDownload(url, name, std::nullopt, "", userInfo, 0);
}

// A movie already playing is stopped first, so two never run together. The player gets whatever is
// in assets_ by now; an image that failed is simply missing there.
void BanzoOpener::displayVideoPlayer() {
    if (auto playing = BanzoVideoViewController::lastPlayerOrNil()) playing->stopForAnotherMovie();
    if (urlArray_.empty()) return;
    auto info = BanzoVideoInfo::fromAction(openParameters_, urlArray_.front(), title_, movieControls_, assets_,
                                           publisherDelegate_);
    auto player = std::make_shared<BanzoVideoViewController>(info);
    player->setAnalytics(analytics_);
    player->setAllowedOrientations(allowedOrientations_);
    if (ui::Device::currentDevice().userInterfaceIdiom() == 1) player->setModalPresentationStyle(0);
    controllers_.push_back(player);
    takeScreen(player);
}

void BanzoOpener::displayBrowser(const std::string& url, std::weak_ptr<BanzoDelegateWrapper> delegate) {
    setURL(url);
    setPublisherDelegate(std::move(delegate));
    action_ = kActionURL;
    presentBrowser(url);
}

void BanzoOpener::presentBrowser(const std::string& url) {
    auto browser = std::make_shared<BanzoBrowserController>(false);
    // Before the load: see createFullScreenBrowser.
    browser->setPubDelegate(publisherDelegate_);
    browser->setAllowedOrientations(allowedOrientations_);
    browser->setAnalytics(analytics_);
    browser->load(url);
    controllers_.push_back(browser);
    takeScreen(browser);
}

void BanzoOpener::launchNewApplication(const std::string& url, std::weak_ptr<BanzoDelegateWrapper> delegate) {
    setURL(url);
    setPublisherDelegate(std::move(delegate));
    launchApplication();
}

void BanzoOpener::launchConfirmedApplication(const std::string& url, std::weak_ptr<BanzoDelegateWrapper> delegate) {
    setURL(url);
    setPublisherDelegate(std::move(delegate));
    launchApplication(true);
}

// When the text does not parse as a URL, the scheme is taken from a web request instead, so a
// malformed number is still asked about. Upper case makes no difference: "TEL:5" counts as "tel".
bool BanzoOpener::needsConfirmation(const std::string& text) {
    auto url = foundation::URL::parse(text);
    std::string scheme = url ? url->scheme() : ui::WebRequest(text).scheme();
    scheme = foundation::lowercaseString(scheme);
    return scheme == "tel" || scheme == "sms";
}

// Copies the URLs and the delegate into the shared slot, so the launch no longer depends on this
// opener. The lock ends with the block because the next call takes it again.
void BanzoOpener::launchApplication(bool confirmed) {
    {
        std::lock_guard lock(gLaunchMutex);
        gPendingLaunch = PendingLaunch{urlArray_, publisherDelegate_, confirmed};
    }
    openNewApplicationIfSupposedTo();
}

// Called whenever a launch may have become possible, and does nothing if none is pending or
// downloads still run. The first check spares a needless hop to the main thread.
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
        // Checked again because another thread may have started a download or taken the launch
        // since the first check. Moving it out under the lock means that it is opened once. The
        // lock is released before the application, the alert or the delegate is called, as they
        // may ask for another launch.
        if (!gPendingLaunch || gDownloadsInFlight > 0) return;
        launch = std::move(*gPendingLaunch);
        gPendingLaunch.reset();
    }
    auto& application = ui::Application::sharedApplication();
    auto target = std::find_if(launch.urls.begin(), launch.urls.end(),
                               [&](const std::string& url) { return application.canOpenURL(url); });
    // If no URL can be opened, the launch is dropped and not tried again later.
    if (target == launch.urls.end()) return;
    if (!launch.confirmed && needsConfirmation(*target)) {
        // The question of the call action; its answer launches the URL again, confirmed.
        if (auto alert = BanzoClickToCallAlert::create(*target, true, std::nullopt, launch.delegate)) alert->show();
        return;
    }
    // The host hears of the launch from whoever asked for it, also when a ping released it.
    if (auto delegate = launch.delegate.lock()) delegate->applicationWillTerminate();
    application.openURL(*target);
}

void BanzoOpener::fireAccountingURL(const std::optional<std::string>& url) {
    fireAccountingURL(url, std::nullopt, "");
}

void BanzoOpener::fireAccountingURL(const std::optional<std::string>& url, const std::optional<foundation::Data>& body,
                                    const std::string& contentType) {
    if (!url || url->empty()) return;
    // Each ping gets an opener of its own, which lives until its download ends, so the ping
    // survives the opener that sent it. The empty identifier leads to the last branch of
    // downloadDidEnd.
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
    // A deliberate cycle that keeps the opener alive until downloadDidEnd breaks it. The opener
    // must already be owned by a shared_ptr, as one from create is; otherwise shared_from_this
    // throws.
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
    // Entered and counted before the load starts: downloadDidEnd ignores a download it does not
    // find here, so one that ended at once would otherwise be missed.
    activeDownloads_.insert(download);
    {
        std::lock_guard lock(gLaunchMutex);
        ++gDownloadsInFlight;
    }
    download->loadContentsOfURLAtString(url, body, contentType);
}

void BanzoOpener::downloadDidEnd(const std::shared_ptr<BanzoURLDownload>& download) {
    // A second report for the same download stops here, so the count falls only once for each.
    if (!activeDownloads_.erase(download)) return;
    {
        std::lock_guard lock(gLaunchMutex);
        // Lowered before the branches below, because a launch made from them checks the count and
        // would otherwise wait for the download that has just ended.
        --gDownloadsInFlight;
    }
    if (auto pending = pendingAssets_.find(download->identifier()); pending != pendingAssets_.end()) {
        // A video asset: kept under its name (a failed one is left out).
        pendingAssets_.erase(pending);
        std::shared_ptr<ui::Image> image = ui::Image::imageWithData(download->data());
        if (image) {
            const foundation::Dictionary& info = download->userInfo();
            // Stored before stretching, as addImageDownload applies the stretch itself to an image
            // from the cache.
            if (info.contains("c")) BanzoImageCache::sharedCache().storeImage(image, download->identifier());
            if (info.contains("s")) image = stretched(image);
            assets_[download->identifier()] = image;
        }
        if (pendingAssets_.empty()) {
            loadingAssets_ = false;
            // While loadVideoPlayer is still queueing, it decides after its loop whether to show
            // the player.
            if (!queueingAssets_) displayVideoPlayer();
        }
    } else if (download->identifier() == "affiliateLink") {
        // Where the store link led, or the link itself when it did not redirect or failed.
        if (auto resolved = download->redirectFreeURL(); resolved && !urlArray_.empty()) urlArray_.front() = *resolved;
        launchApplication();
    } else {
        // A ping: the application launch it held back may go now.
        openNewApplicationIfSupposedTo();
    }
    download->cancel();
    // With other downloads still running, the opener keeps its reference to itself until the last
    // one ends.
    if (activeDownloads_.empty()) {
        // Let go last: this may be the opener's last reference.
        auto self = std::move(selfWhileDownloading_);
    }
}

} // namespace quillan::banzo
