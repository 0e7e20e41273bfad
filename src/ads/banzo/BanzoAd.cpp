/*
 * Fetches one Banzo ad, reports its outcome to the controller and then handles the taps on it.
 * Control runs from request() through the view controller check, the browser icons and the
 * server's answer to either a flex ad or a pair of images, and ends in requestDidSucceed or
 * requestDidFail. Downloads come back through downloadDidEnd, which reads state_ to know what a
 * result is for, so state_ has to match what is in flight. Methods that hold mutex_ call others
 * that lock it again, so it must be recursive. A click leaves a small record on disk, which the
 * next ad request reads, sends and deletes.
 */
#include "src/ads/banzo/BanzoAd.h"

#include "platform/foundation/FileManager.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Runtime.h"
#include "platform/foundation/Text.h"
#include "platform/ui/Application.h"
#include "src/ads/banzo/BanzoAppData.h"
#include "src/ads/banzo/BanzoBrowserController.h"
#include "src/ads/banzo/BanzoDelegate.h"
#include "src/ads/banzo/BanzoDelegateWrapper.h"
#include "src/ads/banzo/BanzoImageCache.h"
#include "src/ads/banzo/BanzoLocalizer.h"
#include "src/ads/banzo/BanzoModalHelper.h"
#include "src/ads/banzo/BanzoOpener.h"
#include "src/ads/banzo/BanzoURLDownload.h"
#include "src/ads/banzo/BanzoVideoViewController.h"
#include "src/ads/banzo/BanzoWire.h"
#include "src/formats/JSONDataSerializer.h"
#include "src/formats/JSONDeserializer.h"

#include <algorithm>
#include <cctype>

namespace quillan::banzo {

using foundation::Data;
using foundation::Dictionary;
using foundation::Value;

namespace {

// The process's ad requests: how many were built, and when the first was.
std::mutex gStatisticsMutex;
int gRequestsBuilt = 0;
// Set by the first request counted, so it means something only while gRequestsBuilt is above zero.
// Both are read and written under gStatisticsMutex.
foundation::Date gFirstRequest;

// A missing key and a value of another type both give nullopt, while an empty string is kept as a
// value.
std::optional<std::string> textFor(const Dictionary& dictionary, const char* key) {
    if (const std::string* text = dictionary[key].string()) return *text;
    return std::nullopt;
}

// Treats an empty string as absent, for the addresses where an empty one must not count as given.
std::optional<std::string> nonEmptyTextFor(const Dictionary& dictionary, const char* key) {
    auto text = textFor(dictionary, key);
    if (text && text->empty()) return std::nullopt;
    return text;
}

// Escapes only what may not stand in a URL, leaving escapes already made as they are.
std::string escapeIllegalCharacters(std::string_view text) {
    static const foundation::CharacterSet legal = foundation::CharacterSet::urlLegal();
    static const char* hex = "0123456789ABCDEF";
    auto isHex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The byte is made unsigned before it is compared and shifted: a plain char may be
        // negative, which would miss the 128 test and index outside the hex table.
        unsigned char c = static_cast<unsigned char>(text[i]);
        bool escape = c >= 128 || !legal.contains(c);
        // A '%' followed by two hex digits is an escape already made; escaping its '%' again would
        // change what the address means. The bound lets an escape at the very end count: in "%20"
        // i is 0 and 2 < 3.
        if (c == '%' && i + 2 < text.size() && isHex(text[i + 1]) && isHex(text[i + 2]))
            escape = false;
        if (escape) {
            out += '%';
            // The high four bits come first, then the low four: byte 195 gives 12 and 3, so "%C3".
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

} // namespace

// One path for the whole app, not one per ad: the record has to outlive the clicked ad to be read
// by the next one, and a newer click replaces an older record.
std::string BanzoAd::clickRecordPath() {
    return foundation::stringByAppendingPathComponent(foundation::cachesDirectory(), "banzo_sc");
}

// After this the next request counts as the first again and carries no "stats" parameters.
void BanzoAd::resetRequestStatistics() {
    std::lock_guard lock(gStatisticsMutex);
    gRequestsBuilt = 0;
    gFirstRequest = foundation::Date{};
}

std::shared_ptr<BanzoAd> BanzoAd::create(int format) { return std::make_shared<BanzoAd>(format); }

BanzoAd::BanzoAd(int format) : format_(format) {}

// The timer and the downloads hold the ad only weakly, so it can go while they are pending; they
// are stopped here because nobody is left to take their results.
BanzoAd::~BanzoAd() {
    if (checkTimer_) checkTimer_->invalidate();
    for (const auto& download : activeDownloads_) download->cancel();
}

int BanzoAd::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

bool BanzoAd::readyForDisplay() const {
    std::lock_guard lock(mutex_);
    // An ad waiting for the answer to its click is still on show, so it counts as ready.
    return state_ == kLoaded || state_ == kWaitingForClick;
}

std::size_t BanzoAd::activeDownloadCount() const {
    std::lock_guard lock(mutex_);
    return activeDownloads_.size();
}

void BanzoAd::setDelegate(std::weak_ptr<BanzoDelegateWrapper> delegate) {
    std::lock_guard lock(mutex_);
    // Kept for a flex ad or opener made later, which is given delegate_ when it is created; the
    // ones that already exist have to be told below.
    delegate_ = delegate;
    if (flexAd_) flexAd_->setPubDelegate(delegate);
    if (opener_) opener_->setPublisherDelegate(delegate);
}

void BanzoAd::request() {
    std::lock_guard lock(mutex_);
    // An ad is requested once: any state past kCreated, failure included, makes a further call do
    // nothing.
    if (state_ != kCreated) return;
    state_ = kCheckingViewController;
    // Until it is ready or has failed, the ad is on its way, between its downloads too.
    loading_ = network::LoadGroup::Hold(loads_);
    std::weak_ptr<BanzoAd> weak = weak_from_this();
    // The check runs from a timer, so request() returns before the app is asked for its view
    // controller or a failure is reported. The weak pointer keeps the timer from extending the
    // ad's life.
    checkTimer_ = foundation::performAfterDelay(
        [weak] {
            if (auto self = weak.lock()) self->checkViewController();
        },
        0.01);
}

void BanzoAd::checkViewController() {
    std::lock_guard lock(mutex_);
    checkTimer_.reset();
    auto wrapper = delegate_.lock();
    auto controller = wrapper ? wrapper->currentViewController() : nullptr;
    if (systemVersionIsAtLeast("3.0") && !BanzoModalHelper::isValidViewController(controller)) {
        QLOG(this, "<Banzo> The Banzo SDK requires a valid view controller to be returned from currentViewController "
                   "(BanzoDelegateProtocol).  Cancelling ad request.");
        requestDidFail("the app gave the ad no screen to show it from");
        return;
    }
    BanzoLocalizer::sharedLocalizer().downloadResourcesIfNecessary();
    loadBrowserIcons();
}

// Runs with mutex_ held by checkViewController. Only icons absent from the cache are fetched; the
// ad request follows at once if none is missing, otherwise when downloadDidEnd sees the last one
// arrive.
void BanzoAd::loadBrowserIcons() {
    state_ = kLoadingIcons;
    auto& cache = BanzoImageCache::sharedCache();
    for (const auto& name : BanzoBrowserController::browserIcons()) {
        if (!cache.imageIsInCache(name))
            startDownload(banzoStaticHostURL("/static/iphone/browser/" + name + ".png"), name, true);
    }
    if (!cache.imageIsInCache("close")) startDownload(banzoStaticHostURL("/static/iphone/img/close.png"), "close", true);
    // This test is sound only because results arrive a turn later: a download that ended inside
    // the loop could empty the set while icons were still to be started.
    if (activeDownloads_.empty()) {
        state_ = kIconsReady;
        requestAdFromServer();
    }
}

void BanzoAd::startDownload(const std::string& url, const std::string& identifier, bool inBackground,
                            const std::optional<Data>& body, const std::string& contentType, std::size_t maximumLength) {
    auto download = BanzoURLDownload::create();
    // Zero, meaning no limit was asked for, leaves the download's own setting alone.
    if (maximumLength) download->setMaximumLength(maximumLength);
    std::weak_ptr<BanzoAd> weak = weak_from_this();
    // Results are taken on the main thread, a turn later, so none arrives while the ad is
    // still starting its downloads.
    auto handler = [weak](bool succeeded) {
        // The queued call holds the download strongly, so its data and error can still be read
        // when the main thread gets to it, but the ad only weakly.
        return [weak, succeeded](const std::shared_ptr<BanzoURLDownload>& d) {
            foundation::performOnMainThread(
                [weak, d, succeeded] {
                    if (auto self = weak.lock()) self->downloadDidEnd(d, succeeded);
                },
                false);
        };
    };
    download->setDelegate(weak_from_this());
    download->setSuccessSelector(handler(true));
    download->setFailureSelector(handler(false));
    download->setIdentifier(identifier);
    download->setInBackground(inBackground);
    download->setLoadGroup(loads_);
    // Inserted before loading starts, because downloadDidEnd ignores a download that is not in
    // this set.
    activeDownloads_.insert(download);
    download->loadContentsOfURLAtString(url, body, contentType);
}

void BanzoAd::downloadDidEnd(const std::shared_ptr<BanzoURLDownload>& download, bool succeeded) {
    std::lock_guard lock(mutex_);
    // A download the ad let go of (a failure cancelled the others) reports nothing.
    if (!activeDownloads_.erase(download)) return;
    // Let go of once read: the download is done with either way.
    struct CancelAtEnd {
        std::shared_ptr<BanzoURLDownload> download;
        // Runs on every way out of the method, after the data or error has been read. As it is
        // declared after the lock, it runs while mutex_ is still held.
        ~CancelAtEnd() { download->cancel(); }
    } cancelAtEnd{download};
    if (!succeeded) {
        const auto error = download->error();
        const std::string why = error ? error->localizedDescription() : std::string();
        const std::string what = state_ == kLoadingIcons      ? "could not load Banzo's icons from its static host"
                                 : state_ == kWaitingForServer ? "could not get an ad from Banzo's ad server"
                                                               : "could not load the ad's image";
        // A failed load ends the ad, while a failed click leaves it on show and lets the user tap
        // again. In other states the failure is dropped.
        if (state_ == kLoadingIcons || state_ == kWaitingForServer || state_ == kLoadingImages)
            requestDidFail(why.empty() ? what : what + ": " + why);
        else if (state_ == kWaitingForClick) clickFailed(why.empty() ? "the click was not answered" : why);
        return;
    }
    switch (state_) {
    case kLoadingIcons: {
        BanzoImageCache::sharedCache().storeImage(ui::Image::imageWithData(download->data()), download->identifier());
        // The finished download was erased above, so an empty set means that this was the last
        // icon.
        if (activeDownloads_.empty()) {
            state_ = kIconsReady;
            requestAdFromServer();
        }
        break;
    }
    case kWaitingForServer:
        loadAdWithData(download->data());
        break;
    case kLoadingImages: {
        auto image = ui::Image::imageWithData(download->data());
        if (!image) {
            requestDidFail("the ad's image is no image this app can read");
            return;
        }
        if (download->identifier() == "userImage") userImage_ = image;
        else if (download->identifier() == "actionIcon") actionImage_ = image;
        // The two images may arrive in either order; whichever empties the set completes the ad.
        if (activeDownloads_.empty()) requestDidSucceed();
        break;
    }
    case kWaitingForClick: {
        // An ad with its own opener handles its click without a post from here, so no answer is
        // taken for it.
        if (openerIsSet_) return;
        Data body = download->data();
        if (body.empty()) {
            clickFailed("Banzo's ad server answered the click with nothing");
            return;
        }
        // Only an object is an answer: anything else fails the click, and the next tap asks again.
        foundation::Error error;
        auto answer = formats::JSONDeserializer(formats::JSONLimits::capped(kMaximumClickReplyLength))
                          .deserializeAsDictionary(body, &error);
        if (!answer) {
            clickFailed(formats::isJSONLimitError(error)
                            ? "Banzo's ad server answered the click with more than a click's answer may be: " +
                                  error.localizedDescription()
                            : "Banzo's ad server answered the click with something other than a JSON object");
            return;
        }
        clickData_ = *answer;
        clickAnswered(clickData_);
        break;
    }
    default:
        break;
    }
}

// Not a plain query: with lastClickInfo it consumes the click record, and each call raises the
// process's request count. Call it once for each request really sent.
Dictionary BanzoAd::buildParamsWithLastClickInfo(bool lastClickInfo) {
    Dictionary params;
    auto wrapper = delegate_.lock();
    params.set("s", wrapper ? wrapper->publisherId() : std::string());
    params.set("f", "jsonp");
    params.set("v", kBanzoRequestVersion);
    params.set("ex", "1");
    params.set("client_sdk", "1");
    params.set("ad_type", format_ == kFormatBar ? "bar" : "view");
    if (format_ == kFormatView) params.set("dim", banzoGeneral(size_.width, 3) + "x" + banzoGeneral(size_.height, 3));
    params.set("audio", std::to_string(BanzoVideoViewController::audioRoute()));
    params.set("so", ui::isLandscape(ui::Application::sharedApplication().statusBarOrientation()) ? "l" : "p");
    if (foundation::classExists("ARRollerView")) params.set("pub_data[ar]", "1");
    if (foundation::classExists("TapjoyConnect")) params.set("pub_data[tj]", "1");
    if (lastClickInfo) {
        if (auto record = readClickRecord()) params.set("pub_data[sc]", *record);
    }
    if (auto isu = BanzoURLDownload::hashedISU()) params.set("isu", *isu);
    auto& app = BanzoAppData::sharedAppData();
    if (auto name = app.bundleDisplayName()) params.set("pub_data[display_name]", *name);
    if (auto name = app.bundleName()) params.set("pub_data[name]", *name);
    if (auto identifier = app.bundleIdentifier()) params.set("pub_data[identifier]", *identifier);
    if (wrapper) {
        auto devices = wrapper->testDevices();
        std::string device = ui::Device::currentDevice().uniqueIdentifier();
        // Test mode is set only when this device's identifier is in the publisher's list, and the
        // test action is sent only then.
        if (std::find(devices.begin(), devices.end(), device) != devices.end()) {
            params.set("m", "test");
            if (auto action = wrapper->testAdAction()) params.set("test_action", *action);
        }
        for (const auto& [key, value] : wrapper->userDemographicInfo()) params.set(key, value);
    }
    params.set("l", BanzoLocalizer::sharedLocalizer().preferredLanguage());
    if (wrapper) {
        if (auto search = wrapper->searchString()) params.set("search", *search);
        if (auto keywords = wrapper->keywords()) params.set("k", *keywords);
    }
    std::lock_guard lock(gStatisticsMutex);
    ++gRequestsBuilt;
    // The first request only starts the clock. A third one made 90 seconds later sends a count of
    // 3 and a time of 90.
    if (gRequestsBuilt == 1) {
        gFirstRequest = foundation::Date::now();
    } else {
        params.set("stats[reqs]", std::to_string(gRequestsBuilt));
        params.set("stats[time]", banzoFixed(foundation::Date::now().timeIntervalSince(gFirstRequest), 6));
    }
    return params;
}

void BanzoAd::requestAdFromServer() {
    auto wrapper = delegate_.lock();
    // Callers move to kIconsReady first; the state then changes to kWaitingForServer, so one pass
    // through the icons cannot ask for two ads.
    if (state_ != kIconsReady || !wrapper) return;
    std::string query;
    try {
        query = BanzoURLDownload::queryStringFromDictionary(buildParamsWithLastClickInfo(true));
    } catch (const std::exception&) {
        query.clear();
    }
    state_ = kWaitingForServer;
    startDownload(wrapper->adserverEndpoint() + "?" + query, "", true, std::nullopt, "", kMaximumAdReplyLength);
}

void BanzoAd::loadAdWithData(const Data& data) {
    // Called off the main thread, it queues itself there and returns; the queued call holds the ad
    // strongly, so the ad lives until the data has been read.
    if (!foundation::RunLoop::isMainThread()) {
        auto self = shared_from_this();
        foundation::performOnMainThread([self, data] { self->loadAdWithData(data); }, false);
        return;
    }
    std::lock_guard lock(mutex_);
    std::optional<Dictionary> response;
    foundation::Error error;
    // An answer over the limit skips the text check and goes to the deserializer, so that it fails
    // as too large. One within the limit that is not valid UTF-8 is never parsed and ends as "no
    // ad" below.
    if (data.size() > kMaximumAdReplyLength || foundation::stringFromData(data, foundation::kUTF8StringEncoding))
        response = formats::JSONDeserializer(formats::JSONLimits::capped(kMaximumAdReplyLength))
                       .deserializeAsDictionary(data, &error);
    if (!response && formats::isJSONLimitError(error)) {
        requestDidFail("Banzo's ad server sent more than an ad may be: " + error.localizedDescription());
        return;
    }
    if (!response || response->empty()) {
        requestDidFail(data.empty() ? "Banzo's ad server sent no ad (an empty answer)"
                                    : "Banzo's ad server sent no ad (its answer is no JSON object with an ad in it)");
        return;
    }
    adData_ = *response;
    const Dictionary& ad = adData_;

    accountingPixelUrl_ = nonEmptyTextFor(ad, "cpm_url");
    if (auto tracking = nonEmptyTextFor(ad, "tracking_pixel")) {
        // A pixel that is not a valid URL as given gets its illegal characters escaped, and
        // nothing else: its "://" and query stay as they are.
        trackingPixelUrl_ = foundation::URL::parse(*tracking) ? *tracking : escapeIllegalCharacters(*tracking);
    }
    jsonpUrl_ = textFor(ad, "jsonp_url");
    // The interval may come as a number or as text; any other type leaves nextRefresh_ as it was.
    if (const Value* refresh = ad.find("refreshInterval"); refresh && (refresh->isNumber() || refresh->isString()))
        nextRefresh_ = refresh->doubleValue();
    std::optional<std::string> imageURL;
    // "banner" holds a complete address and makes this an image ad; "204" holds only a path on the
    // static host and leaves medium_ alone. With both present, "banner" wins.
    if (auto banner = textFor(ad, "banner")) {
        imageURL = *banner;
        medium_ = kMediumImage;
    } else if (auto path = textFor(ad, "204")) {
        imageURL = banzoStaticHostURL(*path);
    }
    // Checked after "banner", so the search medium replaces the image medium when both keys are
    // present.
    if (ad.contains("20")) medium_ = kMediumSearch;

    if (const Value* action = ad.find("o"); action) {
        opener_ = BanzoOpener::createWithDictionary(*action, delegate_);
        // Decides how clicks go from now on: true opens the ad's own opener directly, false posts
        // the click to jsonpUrl_ and waits for the answer.
        openerIsSet_ = opener_ != nullptr;
    } else {
        text_ = textFor(ad, "text");
        auto actionName = textFor(ad, "6");
        if (actionName) action_ = BanzoOpener::actionFromString(*actionName);
        actionImageName_ = textFor(ad, "18");
        // Without a picture name of its own, the action's name serves as the name of its icon.
        if (!actionImageName_) actionImageName_ = actionName;
        userString_ = textFor(ad, "8");
        suggestionUrl_ = textFor(ad, "suggestion_url");
        searchPlaceholder_ = textFor(ad, "21");
        searchHelpURL_ = textFor(ad, "22");
        opener_ = BanzoOpener::create();
        opener_->setAction(action_);
        opener_->setTitle(userString_);
        opener_->setPublisherDelegate(delegate_);
        // Without an opener from the server, a click needs both an action and an address to post
        // to, so the ad fails now and not at the first tap.
        if (!actionName || !jsonpUrl_) {
            requestDidFail("Banzo's ad server sent an ad without its action or click address");
            return;
        }
    }
    // Must come before the flex ad is created, since its frame is taken from size_.
    if (format_ == kFormatView && ad.contains("d")) size_ = BanzoFlexAd::sizeWithValue(ad["d"], size_);

    if (const Dictionary* markup = ad["markup"].dictionary()) {
        // Set before the flex ad is created, because flexAdDidLoad and its failure counterpart
        // ignore reports that come in another state.
        state_ = kLoadingFlexAd;
        flexAd_ = BanzoFlexAd::create(*markup, weak_from_this(), delegate_, ui::Rect(0, 0, size_.width, size_.height),
                                      loads_);
    } else if (actionImageName_ && imageURL && (text_ || medium_ != kMediumText)) {
        loadImages(*imageURL);
    } else {
        requestDidFail("Banzo's ad server sent an ad without its text or images");
    }
}

void BanzoAd::loadImages(const std::string& imageURL) {
    state_ = kLoadingImages;
    // Always downloaded, never looked up in the cache, so at least one download is in flight and
    // its end is what completes the ad.
    startDownload(imageURL, "userImage", true);
    auto& cache = BanzoImageCache::sharedCache();
    if (cache.imageIsInCache(*actionImageName_)) {
        actionImage_ = cache.fetchImageNamed(*actionImageName_);
    } else if (*actionImageName_ != "search") {
        startDownload(banzoStaticHostURL("/static/iphone/img/" + *actionImageName_ + ".png"), "actionIcon", true);
    }
}

void BanzoAd::flexAdDidLoad(const std::shared_ptr<BanzoFlexAd>&) {
    std::lock_guard lock(mutex_);
    if (state_ == kLoadingFlexAd) requestDidSucceed();
}

void BanzoAd::flexAdDidFailLoadWithError(const std::shared_ptr<BanzoFlexAd>& flexAd,
                                         const std::optional<foundation::Error>& error) {
    std::lock_guard lock(mutex_);
    if (state_ != kLoadingFlexAd) return;
    // Which element failed and why, as far as it said.
    std::string reason = "the flex ad could not be built";
    // A null flex ad gives an empty record, which leads to the general wording below.
    const BanzoFlexAd::FailedAsset failed = flexAd ? flexAd->failedAsset() : BanzoFlexAd::FailedAsset{};
    if (error && error->domain == kBanzoFlexAdErrorDomain)
        reason += ": its markup's list of pictures (\"$\") is malformed";
    else if (!failed.address.empty())
        reason += ": its element \"" + failed.address + "\" could not be loaded";
    else
        reason += ": one of its elements could not be loaded";
    if (!failed.reason.empty()) reason += ": " + failed.reason;
    requestDidFail(std::move(reason));
}

// The state is set and the load hold released before the controller is told, so it finds the ad
// ready. It is called with mutex_ held.
void BanzoAd::requestDidSucceed() {
    std::lock_guard lock(mutex_);
    state_ = kLoaded;
    loading_.release();
    if (auto controller = adDelegate_.lock()) controller->adDidLoad(shared_from_this());
}

std::string BanzoAd::failureReason() const {
    std::lock_guard lock(mutex_);
    return failureReason_;
}

// The reason is stored before the controller is told, so it can read failureReason() from its
// callback. Emptying activeDownloads_ also silences results already queued: downloadDidEnd no
// longer finds them.
void BanzoAd::requestDidFail(std::string reason) {
    std::lock_guard lock(mutex_);
    failureReason_ = std::move(reason);
    for (const auto& download : activeDownloads_) download->cancel();
    activeDownloads_.clear();
    state_ = kFailed;
    loading_.release();
    if (auto controller = adDelegate_.lock()) controller->adDidFailToLoad(shared_from_this());
}

void BanzoAd::loadAccountingPixel() {
    std::lock_guard lock(mutex_);
    if (accountingPixelLoaded_) return;
    // Set before firing, so showing the ad again does not count it twice.
    accountingPixelLoaded_ = true;
    BanzoOpener::fireAccountingURL(accountingPixelUrl_);
    BanzoOpener::fireAccountingURL(trackingPixelUrl_);
}

void BanzoAd::clickWithData(const std::optional<Dictionary>& data) {
    std::lock_guard lock(mutex_);
    // A repeated tap writes no new click record. With an opener it opens again; without one it is
    // ignored while the answer is awaited, and afterwards gets the stored answer.
    if (clicked_) {
        if (openerIsSet_) {
            opener_->open();
            clickAnswered(std::nullopt);
        } else if (state_ != kWaitingForClick) {
            // The answer already in hand is given again; no second post.
            clickAnswered(clickData_);
        }
        return;
    }
    clicked_ = true;
    clickFailure_.clear();
    state_ = kWaitingForClick;
    writeClickRecord();
    std::optional<Data> body;
    if (data) body = formats::JSONDataSerializer::serializer()->serializeDictionary(*data);
    if (!openerIsSet_) {
        // Ends in downloadDidEnd, which calls clickAnswered or clickFailed; until then the state
        // stays kWaitingForClick.
        startDownload(jsonpUrl_.value_or(""), "", false, body, "application/json", kMaximumClickReplyLength);
        return;
    }
    // Nothing is posted from here for such an ad, so the click address and its body are handed to
    // the opener before it opens.
    opener_->setAccountingURL(jsonpUrl_);
    opener_->setAccountingURLPostBody(body);
    opener_->open();
    clickAnswered(std::nullopt);
}

void BanzoAd::clickAnswered(const std::optional<Dictionary>& response) {
    state_ = kLoaded;
    if (auto controller = adDelegate_.lock()) controller->clickDidSucceed(shared_from_this(), response);
}

// Only logs and keeps the reason. Unlike clickFailed, it leaves state_ and clicked_ as they are
// and does not tell the controller.
void BanzoAd::noteClickFailure(std::string reason) {
    QLOG(this, "The click on the ad failed (%s): %s", jsonpUrl_.value_or("").c_str(), reason.c_str());
    clickFailure_ = std::move(reason);
}

void BanzoAd::clickFailed(std::string reason) {
    QLOG(this, "The click on the ad failed (%s): %s", jsonpUrl_.value_or("").c_str(), reason.c_str());
    clickFailure_ = std::move(reason);
    state_ = kLoaded;
    // Cleared so that the next tap posts the click again instead of being taken for a repeat.
    clicked_ = false;
    if (auto controller = adDelegate_.lock()) controller->clickDidFail(shared_from_this());
}

void BanzoAd::writeClickRecord() {
    std::string target;
    if (jsonpUrl_) {
        auto url = foundation::URL::parse(*jsonpUrl_);
        // Only the last part of the click's path is kept: "/click/abc" is recorded as "abc". Text
        // that does not parse as a URL is cut as a plain path, and without a click address the
        // target is empty.
        target = url ? url->lastPathComponent() : foundation::lastPathComponent(*jsonpUrl_);
    }
    Dictionary record;
    record.set("t", target);
    record.set("c", foundation::Date::now().seconds);
    foundation::PropertyList::writeFile(Value(std::move(record)), clickRecordPath());
}

void BanzoAd::setEngagementInterval(double seconds) {
    std::string path = clickRecordPath();
    // The record exists only between a click and the next ad request; after that there is no click
    // for the interval to belong to.
    if (!foundation::FileManager::defaultManager().fileExistsAtPath(path)) return;
    auto record = foundation::PropertyList::readFile(path);
    Dictionary updated = record && record->isDictionary() ? *record->dictionary() : Dictionary();
    updated.set("e", seconds);
    foundation::PropertyList::writeFile(Value(std::move(updated)), path);
}

std::optional<std::string> BanzoAd::readClickRecord() {
    std::string path = clickRecordPath();
    auto& files = foundation::FileManager::defaultManager();
    if (!files.fileExistsAtPath(path)) return std::nullopt;
    auto record = foundation::PropertyList::readFile(path);
    // Removed before it is checked, so a click is reported at most once and a damaged record is
    // not met again by every later request.
    files.removeItemAtPath(path);
    if (!record || !record->isDictionary()) return std::nullopt;
    const Value& target = (*record)["t"];
    const Value& clickedAt = (*record)["c"];
    if (!target.isString() || !clickedAt.isNumber()) return std::nullopt;
    double since = foundation::Date::now().seconds - clickedAt.doubleValue();
    // Written as a negation so that NaN is refused too. A clock set back since the click gives a
    // negative time, and the record is dropped.
    if (!(since > 0)) return std::nullopt;
    // Target, seconds since the click and, if known, the engagement: "abc" clicked at 1000 and
    // read at 1012.5 with an engagement of 4 gives abc, 12.5 and 4, joined by commas.
    std::string text = *target.string() + "," + banzoFixed(since, 2);
    if (const Value& engagement = (*record)["e"]; engagement.isNumber()) text += "," + banzoFixed(engagement.doubleValue(), 2);
    return text;
}

} // namespace quillan::banzo
