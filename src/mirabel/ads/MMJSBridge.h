#pragma once
// Main thread only (the audio player's state notice is handed over to it).
// The bridge between a rich-media ad's page and the app. The page asks for native services by
// navigating to "mmbridge:<method>?<key>=<value>&..." (its core script does this through
// call_MMBridgeFunc); the web view's delegate hands every load to the bridge, which either runs
// the command and cancels the load or routes ordinary links (stores, maps, mail, SMS, phone,
// video, web) to where they belong. The app answers by evaluating short statements that call the
// page's Device object: an answer to a page's call (or to what it subscribed to) goes to that page
// at once; what the app says on its own (Device.init, the expansion phases) goes to the page the
// view is loading once it has loaded, with its core script, in order, after Device.init (dropped
// when another load takes the page's place). The bridge also owns the accelerometer subscription
// of ad pages and the one sound an ad may play.
//
// What a page tracks is bounded: an event's key at most kMaximumKeyBytes and its values
// kMaximumTrackedBytes in all, and the ad's event at most kMaximumEventValues values of each kind
// (strings, numbers, durations, timers), each key kMaximumKeyBytes and each text
// kMaximumValueBytes; a request past them does nothing, and the page's log says why. A
// "batchedEvents" request carries what the core script batches, the values of the ad's event
// (isBatched), kMaximumBatchedRequests of them at most (four kinds of kMaximumEventValues), and
// nothing else: one request of a page does no unbounded work (a batch of a thousand tracked
// events, each written to the queue's file, held the main thread four seconds).
//
// Requests run only while the web view shows the ad's own page (HTML based at the ad's folder,
// or a file in it); local files an ad names are opened only inside its own folder, and its web
// views read no other file (adFolderReach): not another ad's, nor anything else of the home.

#include "platform/foundation/Value.h"
#include "platform/ui/Accelerometer.h"
#include "platform/ui/WebView.h"
#include "src/mirabel/tracking/MirabelAnalyticsManager.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillan::mirabel {

class MirabelAdView;
class MirabelAdViewController;
class MirabelEvent;
class MMAudioPlayer;

// The party that expands or dismisses the ad while the bridge serves its page.
class MMJSBridgeDelegate {
public:
    virtual ~MMJSBridgeDelegate() = default;
    virtual void expandAd() {}
    virtual void dismissAd() {}
    virtual void saveContentEventWithDictionary(const foundation::Dictionary&) {}
};

// A web view's delegate that answers for an ad: the controller the bridge's requests concern.
class MMAdPageOwner {
public:
    virtual ~MMAdPageOwner() = default;
    // The ad view controller (nothing when gone).
    virtual std::shared_ptr<MirabelAdViewController> adViewController() const = 0;
    virtual std::shared_ptr<MirabelEvent> adEvent() const;
    virtual void showClickThroughInMiniBrowser(const std::string& url);
    virtual bool isModalAdVC() const { return false; }
};

// The arguments of a request: keys in their sorted order, each once (the last value wins).
using MMBridgeArgs = std::map<std::string, std::string>;

struct MMBridgeRequest {
    std::string method;
    std::optional<MMBridgeArgs> args;
};

// The four hosts links are routed out of the app for (under a reserved example domain).
inline constexpr const char* kMMMusicStoreHost = "music.store.example";
inline constexpr const char* kMMAppStoreHost = "apps.store.example";
inline constexpr const char* kMMVideoSiteHost = "video.example";
inline constexpr const char* kMMMapsHost = "maps.example";

inline constexpr const char* kMMJSBridgeCoreJSKey = "MMJSBridgeCoreJS";

class MMJSBridge : public ui::AccelerometerDelegate, public std::enable_shared_from_this<MMJSBridge> {
public:
    static constexpr std::size_t kMaximumKeyBytes = 50;
    static constexpr std::size_t kMaximumTrackedBytes = 4096;
    static constexpr std::size_t kMaximumValueBytes = 1024;
    static constexpr std::size_t kMaximumEventValues = 64;
    static constexpr std::size_t kMaximumBatchedRequests = 4 * kMaximumEventValues;
    // Why a request would keep more than a page may (see above); "" when it keeps within.
    static std::string whyNotKept(const std::string& method, const std::optional<MMBridgeArgs>& args,
                                  const MirabelEvent* event);

    static std::shared_ptr<MMJSBridge> sharedInstance();
    ~MMJSBridge() override;

    static std::string jsBridgeURLScheme() { return "mmbridge"; }
    static std::string coreJSFileName() { return "mmbridge.js"; }
    // The stored replacement script, else the built-in one.
    static std::string coreJS();
    static void setCoreJS(const std::string& script);
    static const std::string& builtInCoreJS();

    // ---- Request grammar ------------------------------------------------------------------------
    static std::string methodFromBridgeURL(const std::string& url);
    // An ad's request sets a few values, a batch at most kMaximumBatchedRequests: a request of more
    // than kMaximumArguments arguments is refused whole (it has none), and this says why ("" when
    // it is not).
    static constexpr std::size_t kMaximumArguments = 2 * kMaximumBatchedRequests;
    static std::string argumentsRefusal(std::string_view text);
    static std::optional<MMBridgeArgs> argumentsFromBridgeString(const std::string& text);
    // The same grammar with another unescaping of the trimmed keys and values (the ad view's).
    static std::optional<MMBridgeArgs> argumentsFromBridgeString(const std::string& text,
                                                                 std::string (*decode)(const std::string&));
    // The same, logging each argument when `logging` (the SDK's internal log is on).
    static std::optional<MMBridgeArgs> argumentsFromBridgeString(const std::string& text,
                                                                 std::string (*decode)(const std::string&), bool logging);
    // The requests a "batchedEvents" command names that it runs, in the order they run: the first
    // kMaximumBatchedRequests that set values of the ad's event.
    static std::vector<MMBridgeRequest> batchedRequests(const MMBridgeArgs& args);
    // Whether a batch runs the method: one that sets a value of the ad's event.
    static bool isBatched(const std::string& method);

    // The event key counted for a link the app hands to another app (a store, the video site, maps,
    // mail, messages, the phone), checked in that order; none for any other link. Both the ad's
    // page and the embedded browser route these links alike.
    static const char* externalLinkKey(const std::string& host, const std::string& scheme);

    // ---- Loads ---------------------------------------------------------------------------------
    // YES lets the web view load the request, NO cancels it.
    bool webViewShouldStartLoad(ui::WebView& webView, const ui::WebRequest& request, ui::WebViewNavigationType type,
                                const std::shared_ptr<MirabelAdView>& adView, const std::string& basePath);
    bool processMMBridgeMethod(const std::string& method, ui::WebView& webView,
                               const std::optional<MMBridgeArgs>& args, const std::string& basePath);
    void webViewDidStartLoad(ui::WebView& webView);
    void webViewDidFinishLoad(ui::WebView& webView);
    void webViewInitWithBridgeJS(ui::WebView& webView);

    // ---- Page events ---------------------------------------------------------------------------
    void setOnExpandStart(ui::WebView& webView);
    void setOnExpandComplete(ui::WebView& webView);
    void setOnCollapseStart(ui::WebView& webView);
    void setOnCollapseComplete(ui::WebView& webView);
    void getOrientation(ui::WebView& webView, int angle);
    int initOrientation();
    int flip() const { return flip_; }

    void getLocationForWebView(ui::WebView& webView);
    void getBatteryLevel(ui::WebView& webView);
    void getDeviceID(ui::WebView& webView);
    void getSDKVersion(ui::WebView& webView);
    void getAdID(ui::WebView& webView);

    // ---- Acceleration --------------------------------------------------------------------------
    void observeAcceleration(const std::shared_ptr<ui::WebView>& webView, bool start, float frequency,
                             float shakeThreshold, float filteringFactor);
    void removeAccelerationObserver(const ui::WebView& webView);
    void accelerometerDidAccelerate(ui::Accelerometer& accelerometer, const ui::Acceleration& acceleration) override;
    float rollingX() const { return rollingX_; }
    float rollingY() const { return rollingY_; }
    float rollingZ() const { return rollingZ_; }
    std::size_t accelerationObserverCount();

    // ---- Sound ----------------------------------------------------------------------------------
    void playSound(const std::optional<std::string>& file, const std::optional<std::string>& basePath);
    void audioQueueStateChangeCallback(MMAudioPlayer& player);
    void vibrate();
    std::shared_ptr<MMAudioPlayer> audioPlayer() const { return audioPlayer_; }
    void setAudioPlayer(std::shared_ptr<MMAudioPlayer> player) { audioPlayer_ = std::move(player); }

    // The ad went away: sound stopped, acceleration observers dropped.
    void adDismissed();

    // ---- Accessors ------------------------------------------------------------------------------
    std::shared_ptr<MMJSBridgeDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(std::weak_ptr<MMJSBridgeDelegate> delegate) { delegate_ = std::move(delegate); }
    const std::optional<std::string>& alternateURL() const { return alternateURL_; }
    void setAlternateURL(std::optional<std::string> url) { alternateURL_ = std::move(url); }
    const std::string& initJS() const { return initJS_; }

    // Whether the web view shows the ad's own page: HTML based at `basePath`, or a file in it.
    static bool showsOwnPage(const ui::WebView& webView, const std::string& basePath);
    // The file a "file:" URL or a name relative to `basePath` means, when it lies inside
    // `basePath` (real paths compared); nothing otherwise.
    static std::optional<std::string> fileInsideFolder(const std::string& nameOrURL, const std::string& basePath);
    // What a web view showing an ad reads of this machine's files: the ad's own folder in the cache
    // and nothing else (nothing at all for an ad without one).
    static ui::WebFileReach adFolderReach(const std::optional<std::string>& folder);

    // Tests: the next bridge starts afresh.
    static void resetForTesting();

private:
    MMJSBridge();
    void buildInitJS();
    // An answer to the page the view shows now.
    void send(ui::WebView& webView, const std::string& statement, const char* logLine);
    // The app's own statement: to the page once it has loaded (waiting while a load is on its way).
    void sendToLoadedPage(ui::WebView& webView, const std::string& statement, const char* logLine);
    std::shared_ptr<MirabelAdViewController> controllerFor(const ui::WebView& webView) const;
    MMAdPageOwner* ownerFor(const ui::WebView& webView) const;
    std::shared_ptr<MirabelEvent> eventFor(const ui::WebView& webView) const;
    // Counts `key` in the ad's event, within the bounds of what the page tracks (a key of a video's
    // address may be as long as the address): a new key past them is not counted, and the log says why.
    void count(ui::WebView& webView, const std::string& key) const;
    void showInMiniBrowser(const ui::WebView& webView, const std::string& url) const;
    void runBatch(const MMBridgeArgs& args, ui::WebView& webView, const std::string& basePath);

    // The app's statements waiting for the page a view is loading. Only the app's own wait (never
    // a page's answers), so a page cannot make the line grow.
    struct WaitingStatements {
        std::weak_ptr<ui::WebView> view;
        const ui::WebView* key = nullptr;
        std::vector<std::string> statements;
    };
    std::vector<WaitingStatements> waiting_;
    std::vector<WaitingStatements>::iterator waitingFor(const ui::WebView& webView);

    std::string initJS_;
    std::optional<std::string> alternateURL_;
    std::vector<std::weak_ptr<ui::WebView>> accelerationObservers_;
    std::shared_ptr<MMAudioPlayer> audioPlayer_;
    std::weak_ptr<MMJSBridgeDelegate> delegate_;
    float rollingX_ = 0, rollingY_ = 0, rollingZ_ = 0;
    float kFilteringFactor_ = 0.1f;
    float kShakeAccelerationThreshold_ = 2.0f;
    int flip_ = 0;
};

// While it lives, the SDK's lines count against the log allowance of the page the web view shows
// and are cut as that page's own lines are (ui::WebView::logAboutPage): an ad's web view makes one
// around each load it is asked about, so that what a page asks for, however large or frequent,
// takes no more of the log than the page's own lines may.
class MMPageCallLogScope {
public:
    explicit MMPageCallLogScope(ui::WebView& webView);

private:
    MirabelAnalyticsManager::LogRoute route_;
};

// The text as the body of a quoted JavaScript string literal: quotes, backslashes, control
// characters, U+2028/U+2029 and "</" escaped.
std::string mmJavaScriptString(const std::string& text);

} // namespace quillan::mirabel
