#pragma once
// Main thread only.
// What a tap on a Banzo ad does: a click-action dictionary (from an ad response, a click
// answer, a video button or a page's link) read into an action with its URLs, plus the pings
// that go first. Opening fires the accounting and tracking pings once; an application launch
// waits until every opener download in flight (the pings of the click) has ended. A phone call
// or a text message never starts unasked: whatever the action or the ad says, the user confirms
// it first.

#include "platform/foundation/Value.h"
#include "platform/ui/Geometry.h"
#include "platform/ui/Image.h"

#include <map>
#include <cstddef>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quillan::banzo {

class BanzoAnalyticsData;
class BanzoDelegateWrapper;
class BanzoModalViewController;
class BanzoWebViewController;
class BanzoURLDownload;
class BanzoView;

class BanzoOpener : public std::enable_shared_from_this<BanzoOpener> {
public:
    enum Action : int {
        kActionNone = 0,
        kActionURL = 1,
        kActionScreen = 2,
        kActionCanvas = 3,
        kActionCall = 4,
        kActionContact = 5,
        kActionApp = 6,
        kActionITunes = 7,
        kActionMap = 9,
        kActionVideo = 10,
        kActionMovie = 11,
        kActionAudio = 12,
    };

    // init: the defaults.
    static std::shared_ptr<BanzoOpener> create();
    // initWithDictionary:publisherDelegate:, none when the dictionary is unusable (an unknown
    // action, or neither "u" nor "ua").
    static std::shared_ptr<BanzoOpener> createWithDictionary(const foundation::Value& dictionary,
                                                             std::weak_ptr<BanzoDelegateWrapper> publisherDelegate);
    // The most of a click action's JSON an ad's page may hand over: one action, a few hundred
    // bytes; 64 KiB holds it with room to spare.
    static constexpr std::size_t kMaximumJSONLength = 64 * 1024;
    // initWithJSON:publisherDelegate:, none when the bytes are no usable dictionary (or more than
    // an action may be).
    static std::shared_ptr<BanzoOpener> createWithJSON(const foundation::Data& json,
                                                       std::weak_ptr<BanzoDelegateWrapper> publisherDelegate);
    ~BanzoOpener();

    // The store hosts (four app store hosts and an affiliate-link host), settings with neutral
    // defaults.
    static constexpr const char* kStoreHostSettings[4] = {"banzo_store_host_1", "banzo_store_host_2",
                                                          "banzo_store_host_3", "banzo_store_host_4"};
    static constexpr const char* kAffiliateHostSetting = "banzo_affiliate_host";
    static std::vector<std::string> storeHosts();
    static std::string affiliateHost();
    // Whether the URL opens the store: its host is a store or affiliate host, or its scheme "itms".
    static bool isITunesURL(const std::string& url);
    // A store URL that is not on an app store host may redirect first.
    static bool iTunesURLMightHaveRedirects(const std::string& url);

    // Whether the dictionary was usable; the opener takes its settings from it.
    bool populateWithDictionary(const foundation::Value& dictionary,
                                std::weak_ptr<BanzoDelegateWrapper> publisherDelegate);
    // The pings (each once), then the action.
    void open();

    // A launch of the URL in another application, through the publisher delegate's notice.
    void launchNewApplication(const std::string& url, std::weak_ptr<BanzoDelegateWrapper> delegate);
    // The same for a call or message the user has just confirmed: it is not asked about again.
    void launchConfirmedApplication(const std::string& url, std::weak_ptr<BanzoDelegateWrapper> delegate);
    // Whether opening the URL places a call or sends a message (its scheme "tel" or "sms", in
    // any case).
    static bool needsConfirmation(const std::string& url);
    // The URL in the video player (no controls, landscape).
    void displayMovie(const std::string& url, std::weak_ptr<BanzoDelegateWrapper> delegate);
    // The URL in the in-app browser.
    void displayBrowser(const std::string& url, std::weak_ptr<BanzoDelegateWrapper> delegate);
    // The screens it presented, while they are up.
    const std::vector<std::shared_ptr<BanzoModalViewController>>& controllers() const { return controllers_; }
    void setPrompt(bool prompt) { prompt_ = prompt; }
    void setAllowedOrientations(int allowed) { allowedOrientations_ = allowed; }
    int movieControls() const { return movieControls_; }
    void setMovieControls(int controls) { movieControls_ = controls; }
    int modalPresentationStyle() const { return modalPresentationStyle_; }
    ui::Size formSheetModalSize() const { return formSheetModalSize_; }
    ui::Size contentSize() const { return contentSize_; }
    ui::Point closeButtonOrigin() const { return closeButtonOrigin_; }

    void setURL(const std::string& url) { urlArray_ = {url}; }
    const std::vector<std::string>& urlArray() const { return urlArray_; }
    // Also handed to every screen it presented (and the landing page made in advance).
    void setPublisherDelegate(std::weak_ptr<BanzoDelegateWrapper> delegate);
    std::shared_ptr<BanzoDelegateWrapper> publisherDelegate() const { return publisherDelegate_.lock(); }
    void setOpenAnimation(int animation, std::weak_ptr<BanzoView> fromAd) {
        animation_ = animation;
        animationFromAdView_ = std::move(fromAd);
    }
    int animation() const { return animation_; }
    std::shared_ptr<BanzoView> animationFromAdView() const { return animationFromAdView_.lock(); }
    void setAction(int action) { action_ = action; }
    int action() const { return action_; }
    void setTitle(std::optional<std::string> title) { title_ = std::move(title); }
    const std::optional<std::string>& title() const { return title_; }
    void setAcquisitionURL(std::optional<std::string> url) { acquisitionURL_ = std::move(url); }
    const std::optional<std::string>& acquisitionURL() const { return acquisitionURL_; }
    void setContactInfo(std::optional<foundation::Dictionary> info) { contactInfo_ = std::move(info); }
    const std::optional<foundation::Dictionary>& contactInfo() const { return contactInfo_; }
    void setAccountingURL(std::optional<std::string> url) { accountingURL_ = std::move(url); }
    const std::optional<std::string>& accountingURL() const { return accountingURL_; }
    void setAccountingURLPostBody(std::optional<foundation::Data> body) { accountingURLPostBody_ = std::move(body); }
    const std::optional<foundation::Data>& accountingURLPostBody() const { return accountingURLPostBody_; }
    void setThirdPartyTrackingURL(std::optional<std::string> url) { thirdPartyTrackingURL_ = std::move(url); }
    const std::optional<std::string>& thirdPartyTrackingURL() const { return thirdPartyTrackingURL_; }
    bool prompt() const { return prompt_; }
    int allowedOrientations() const { return allowedOrientations_; }
    bool transparentBackground() const { return transparentBackground_; }
    std::shared_ptr<BanzoAnalyticsData> analytics() const { return analytics_; }
    const foundation::Value& openParameters() const { return openParameters_; }
    // The video's images by name, as downloaded or taken from the image cache.
    const std::map<std::string, std::shared_ptr<ui::Image>>& assets() const { return assets_; }

    // Fire-and-forget pings (a POST when a body is given), each by an opener of its own.
    static void fireAccountingURL(const std::optional<std::string>& url);
    static void fireAccountingURL(const std::optional<std::string>& url, const std::optional<foundation::Data>& body,
                                  const std::string& contentType);
    // The action named (exactly, case and all); 0 for any other text.
    static int actionFromString(const std::string& name);
    // Opener downloads in flight, all openers together.
    static int downloadsInFlight();

    BanzoOpener() = default;

private:
    void addDownload(const std::string& url, const std::string& identifier, const std::optional<foundation::Data>& body,
                     const std::string& contentType, const foundation::Dictionary& userInfo, unsigned cachePolicy);
    void downloadDidEnd(const std::shared_ptr<BanzoURLDownload>& download);
    void launchApplication(bool confirmed = false);
    void openStoreOrApplication();
    void createFullScreenBrowser();
    // The "$" images first (from the image cache or downloaded), then the video player.
    void loadVideoPlayer();
    void addImageDownload(const std::string& url, const std::string& name, bool cacheResult, bool makeStretchable);
    void displayVideoPlayer();
    // The in-app browser on the URL, taking the screen.
    void presentBrowser(const std::string& url);
    // The take-over hands the screen the publisher delegate.
    void takeScreen(const std::shared_ptr<BanzoModalViewController>& controller);
    static void openNewApplicationIfSupposedTo();

    std::weak_ptr<BanzoDelegateWrapper> publisherDelegate_;
    std::set<std::shared_ptr<BanzoURLDownload>> activeDownloads_;
    bool loadingAssets_ = false;
    bool queueingAssets_ = false;
    std::multiset<std::string> pendingAssets_;
    std::map<std::string, std::shared_ptr<ui::Image>> assets_;
    foundation::Value openParameters_;
    int action_ = kActionNone;
    std::vector<std::string> urlArray_;
    int animation_ = 2;
    std::weak_ptr<BanzoView> animationFromAdView_;
    std::optional<std::string> accountingURL_;
    std::optional<foundation::Data> accountingURLPostBody_;
    std::optional<std::string> thirdPartyTrackingURL_;
    std::shared_ptr<BanzoAnalyticsData> analytics_;
    int allowedOrientations_ = 2;
    bool prompt_ = false;
    std::optional<std::string> acquisitionURL_;
    std::optional<foundation::Dictionary> contactInfo_;
    bool transparentBackground_ = false;
    std::optional<std::string> title_;
    int movieControls_ = 2;
    int modalPresentationStyle_ = 0;
    ui::Size formSheetModalSize_{0, 0};
    ui::Size contentSize_{0, 0};
    ui::Point closeButtonOrigin_{0, 0};
    std::shared_ptr<BanzoWebViewController> webViewController_;
    std::vector<std::shared_ptr<BanzoModalViewController>> controllers_;
    // Kept alive while its downloads run.
    std::shared_ptr<BanzoOpener> selfWhileDownloading_;
};

} // namespace quillan::banzo
