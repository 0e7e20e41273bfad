#pragma once
// Main thread only.
// One Veltro banner: the host gives the ad size and an attribute dictionary; the controller
// checks it, builds the request and the small page that runs the network's ad script (kept in a
// local, HTTP-validated cache), follows the page's messages until the ad is shown, routes clicks
// to the system or to its own browser, refreshes on a timer and reports to its delegate.
//
// The public controller is a facade: its state lives in VADAdViewControllerPrivate, paired with
// it through VADUtilities' private-object table.

#include "platform/foundation/Date.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"
#include "platform/network/URLConnection.h"
#include "platform/ui/Control.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/WebView.h"
#include "src/ads/veltro/VADCachedFile.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace quillan::foundation {
class Timer;
}

namespace quillan::veltro {

class VADAdView;
class VADAdViewController;
class VADCallbacks;
class VADWebsiteViewController;

inline constexpr const char* kVADTextAdsClientID = "client";
inline constexpr const char* kVADTextAdsCompanyName = "cn";
inline constexpr const char* kVADTextAdsAppName = "an";
inline constexpr const char* kVADTextAdsApplicationAppleID = "msid";
inline constexpr const char* kVADAdType = "ad_type";
inline constexpr const char* kVADClickServeKeyname = "k";
inline constexpr const char* kVADClickServeSizeProfile = "sp";
inline constexpr const char* kVADBackgroundColor = "color_bg";
inline constexpr int kVADMinimumAutoRefreshSeconds = 180;
// Milliseconds from a click that opened the browser to its closing; the next TextAds request
// carries it once, as "pdt".
inline constexpr const char* kVADClickDwellDefaultsKey = "click_str";
inline constexpr const char* kVADClickDwellParameter = "pdt";

struct VADAdSize {
    std::uint32_t width = 320, height = 50;
    bool operator==(const VADAdSize&) const = default;
};
inline constexpr VADAdSize kVADAdSize320x50{320, 50};

// Every operation is optional. Those whose answer matters say "nullopt: not answered".
class VADAdViewControllerDelegate {
public:
    virtual ~VADAdViewControllerDelegate() = default;
    virtual void adControllerDidFinishLoading(VADAdViewController&) {}
    virtual void adControllerFailedWithError(VADAdViewController&, const foundation::Error&) {}
    // 0: the system opens the click; 1: the SDK's browser; other: nothing. nullopt: not answered.
    virtual std::optional<int> adControllerActionModelForAdClick(VADAdViewController&) { return std::nullopt; }
    // ClickServe only, given {"clickURL": …}; nullopt: not answered.
    virtual std::optional<int> adControllerActionModelForAdClickWithResults(VADAdViewController&,
                                                                           const foundation::Dictionary&) {
        return std::nullopt;
    }
    virtual void adControllerDidExpandAd(VADAdViewController&) {}
    virtual void adControllerDidCollapseAd(VADAdViewController&) {}
    virtual void adControllerDidCloseWebsiteView(VADAdViewController&) {}
    // Who presents the browser; null: nobody (the click then opens in the system instead).
    virtual std::shared_ptr<ui::ViewController> viewControllerForModalPresentation(VADAdViewController&) {
        return nullptr;
    }
    // The page's named callbacks.
    virtual void loadSucceededWithResults(VADAdViewController&, const foundation::Dictionary&) {}
    virtual void loadFailedWithError(VADAdViewController&, const foundation::Error&) {}
    virtual void showFailedWithError(VADAdViewController&, const foundation::Error&) {}
};

class VADAdViewControllerPrivate;

class VADAdViewController : public ui::ViewController {
public:
    static std::shared_ptr<VADAdViewController> initWithDelegate(std::weak_ptr<VADAdViewControllerDelegate> delegate);
    VADAdViewController() = default;
    ~VADAdViewController() override;

    VADAdSize adSize() const;
    void setAdSize(VADAdSize size);
    std::shared_ptr<VADAdViewControllerDelegate> delegate() const;
    void setDelegate(std::weak_ptr<VADAdViewControllerDelegate> delegate);
    int autoRefreshSeconds() const;
    void setAutoRefreshSeconds(int seconds);
    foundation::Dictionary currentRequest() const;
    void loadVeltroAd(const foundation::Dictionary& attributes);
    void showLoadedVeltroAd();
    void dismissWebsiteView();
    bool shouldAutorotateToInterfaceOrientation(int orientation) override { return orientation == 1; }

    std::shared_ptr<VADAdView> adView() const;
    std::shared_ptr<VADAdViewControllerPrivate> privateObject() const;
    // The group the banner's loads count in, its scripts and ads and its web view's pages (see
    // VADSettings.h); set before loadVeltroAd. Without one, each download and the web view count
    // on their own.
    void setLoadGroup(std::shared_ptr<network::LoadGroup> loads);

    void loadView() override;
    std::string describeController() const override;
    // The ad's page (before any ad, nothing is shown yet: still loading).
    ui::LoadOutcome loadOutcome() const override;
};

class VADAdViewControllerPrivate : public ui::WebViewDelegate,
                                   public VADCachedFileDelegate,
                                   public std::enable_shared_from_this<VADAdViewControllerPrivate> {
public:
    explicit VADAdViewControllerPrivate(const std::shared_ptr<VADAdViewController>& controller);
    ~VADAdViewControllerPrivate() override;
    void setLoadGroup(std::shared_ptr<network::LoadGroup> loads);
    const std::shared_ptr<network::LoadGroup>& loadGroup() const { return loads_; }
    // Observers and the signal collector; after the object is owned by a shared_ptr.
    void activate();

    // ---- As the public controller's ------------------------------------------------------------
    VADAdSize adSize() const { return adSize_; }
    void setAdSize(VADAdSize size) { adSize_ = size; }
    std::shared_ptr<VADAdViewControllerDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(std::weak_ptr<VADAdViewControllerDelegate> delegate) { delegate_ = std::move(delegate); }
    int autoRefreshSeconds() const { return autoRefreshSeconds_; }
    void setAutoRefreshSeconds(int seconds);
    const foundation::Dictionary& currentRequest() const { return currentRequest_; }
    void loadVeltroAd(const foundation::Dictionary& attributes);
    void showLoadedVeltroAd();
    void dismissWebsiteView();
    void cancelPendingActions();
    // The app quits: pending actions end and every download (scripts, content, audio) stops.
    void applicationWillTerminate();

    // ---- For the other parts of the SDK ---------------------------------------------------------
    std::shared_ptr<VADAdView> webView() const { return adView_; }
    std::string currentAdHTML() const;
    const std::string& currentURL() const { return currentURL_; }
    std::shared_ptr<VADCallbacks> callbacks();
    void setCallbacks(std::shared_ptr<VADCallbacks> callbacks);
    void setPlayAudioAlwaysFails();
    std::shared_ptr<VADWebsiteViewController> websiteViewController() const { return websiteViewController_; }
    void setWebsiteViewOpen(bool open) { websiteViewOpen_ = open; }
    bool isWebsiteViewOpen() const { return websiteViewOpen_; }
    bool callObjCMethod(const std::string& name, const foundation::Dictionary& params);
    void showSpinner();
    void hideSpinner();
    std::shared_ptr<ui::ActivityIndicatorView> spinner() const { return spinner_; }
    int requestKind() const { return adRequest_; }
    bool isTestAd() const { return testAd_; }
    std::shared_ptr<ui::View> watermark() const { return watermark_; }
    bool isRefreshScheduled() const { return refreshTimer_ != nullptr; }
    // When the scheduled refresh is due; none while none is scheduled.
    std::optional<foundation::Date> refreshFireDate() const;
    bool isActive() const { return active_; }

    // ---- Request and page ------------------------------------------------------------------------
    // Sets the request kind; an error when the attributes are not a valid request.
    std::optional<foundation::Error> isValidRequest(const foundation::Dictionary& attributes);
    static foundation::Dictionary applyDefaultTextAdsAttributes(const foundation::Dictionary& attributes);
    // The request dictionary (kept as the current request) and the page that hands it to the
    // script.
    foundation::Dictionary buildRequest(const foundation::Dictionary& attributes);
    foundation::Dictionary jsonAdjusted(const foundation::Dictionary& request);
    std::string generateAdHTML(const foundation::Dictionary& attributes);
    std::string pageForRequest(const foundation::Dictionary& request, bool audio);
    std::string validateAndFixHTML(const std::string& html) const;
    // Copies the user default under `key` into the request as `parameter` and removes it.
    static bool appendParameterWithUserDefaultsKey(const std::string& parameter, const std::string& key,
                                                   foundation::Dictionary& request);
    void renderAd(const std::string& html);
    void refreshAd();

    // ---- Click routing -----------------------------------------------------------------------------
    static bool isCallbackURL(const std::string& url);
    static std::string callbackMethod(const std::string& url);
    static foundation::Dictionary callbackParams(const std::string& url);
    int modifyAction(int action, std::string& url);
    void notifyDelegateWithClickURL(const std::string& url, int action);
    void presentPreferenceManagerWithURL(const std::string& url);
    void modallyPresentURLInWebsiteView(const std::string& url, bool enableSafari);

    // ---- Web view and cached files -------------------------------------------------------------------
    bool webViewShouldStartLoadWithRequest(ui::WebView&, const ui::WebRequest&, ui::WebViewNavigationType) override;
    void webViewDidFinishLoad(ui::WebView&) override;
    void webViewDidFailLoadWithError(ui::WebView&, const foundation::Error&) override;
    void cachedFileDownloadDidEnd(VADCachedFile& file) override;
    void cachedFileDownloadDidFail(VADCachedFile& file, const std::optional<foundation::Error>& error) override;
    std::optional<foundation::Error> cachedFileShouldRedirectToURL(VADCachedFile& file, const std::string& url) override;

private:
    std::shared_ptr<network::LoadGroup> loads_;
    std::shared_ptr<VADCachedFile> cachedScript(bool audio);
    void scheduleRefresh();
    void cancelRefresh();
    void updateWatermark();
    void adContentRequested(const foundation::Dictionary& userInfo);
    void resizeRequested(const foundation::Dictionary& userInfo);
    void failWith(const foundation::Error& error);

    std::weak_ptr<VADAdViewController> controller_;
    std::shared_ptr<VADWebsiteViewController> websiteViewController_;
    std::weak_ptr<VADAdViewControllerDelegate> delegate_;
    std::shared_ptr<ui::ViewController> presentingController_;
    int adRequest_ = 0;
    foundation::Dictionary lastAttributes_;
    VADAdSize adSize_ = kVADAdSize320x50;
    std::optional<foundation::Dictionary> pendingAttributes_;
    std::shared_ptr<VADCallbacks> callbacks_;
    std::shared_ptr<VADCachedFile> bannerScript_, audioScript_;
    std::shared_ptr<VADCachedFile> adContent_;
    foundation::Dictionary renderParameters_;
    std::shared_ptr<VADAdView> adView_;
    std::shared_ptr<ui::ActivityIndicatorView> spinner_;
    std::shared_ptr<ui::View> watermark_;
    bool testAd_ = false;
    double clickTime_ = 0;
    foundation::Dictionary currentRequest_;
    std::string currentURL_;
    int autoRefreshSeconds_ = 0;
    std::shared_ptr<foundation::Timer> refreshTimer_;
    bool active_ = true;
    bool websiteViewOpen_ = false;
    bool playAudioAlwaysFails_ = false;
    bool activated_ = false;
};

} // namespace quillan::veltro
