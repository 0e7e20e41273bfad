#pragma once
// Main thread only.
// The Meridian banner: a view that asks the Meridian ad server for an ad page, shows it in one of
// its two web views with a crossfade, refreshes it on a timer while it is in a window and the
// application is active, opens an overlay when the page is tapped or asks to open a URL, lets the
// page resize the banner, and reports to its delegate. It also sends the conversion request, once
// per install.
//
// Everything that runs later (its timer, its two requests, its ads' polls, its overlay) holds the
// view weakly, and tearDown() (also run when the view goes) stops all of it: nothing reaches the
// delegate after that.

#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Value.h"
#include "platform/network/URLConnection.h"
#include "platform/ui/View.h"
#include "platform/ui/WebView.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace quillan::foundation {
class Timer;
}

namespace quillan::meridian {

class MMAd;
class MMOverlayView;
class MeridianAdView;

inline constexpr const char* kMeridianVersion = "3.5.8-10.7.1.i";
// Settings (user defaults) with the servers' base addresses; the click handler lives on the ad
// server's host.
inline constexpr const char* kMeridianAdServerSetting = "meridian_ad_server";
inline constexpr const char* kMeridianDefaultAdServer = "http://ads.meridian.example";
inline constexpr const char* kMeridianConversionServerSetting = "meridian_conversion_server";
inline constexpr const char* kMeridianDefaultConversionServer = "http://conversion.meridian.example";
// The banner height from which the page's resize stops the refresh.
inline constexpr double kMeridianTallBanner = 54;
// The most an ad or conversion reply may bring: beyond it the request fails (an ad page needs
// far less).
inline constexpr std::size_t kMeridianMaximumReplyLength = 8 * 1024 * 1024;
// The seconds each request gets in all, however steadily a server trickles its bytes. A banner's
// requests and the fetches of its web views (its pages and their scripts) count among the loads the
// app waits for in one group (network::LoadGroup): the host's, or one of the banner's own that
// counts for URLConnection's kBriefLoadingCountInterval in all, however many pages an ad's page
// leads to; then they go on as background traffic. So do an overlay's: an ad page leads anywhere.
inline constexpr double kMeridianRequestDeadline = 30;

// The ad server's base address ("…/getAd.php5" follows), without a trailing "/".
std::string meridianAdServer();
std::string meridianConversionServer();
// The host (and port) of the ad server, as the click handler's links name it.
std::string meridianAdServerHost();

// What a Meridian banner asks and tells its host. Every question is optional: nullopt is "does
// not answer".
class MMAdDelegate {
public:
    virtual ~MMAdDelegate() = default;
    virtual std::optional<foundation::Dictionary> requestData() { return std::nullopt; }
    virtual std::optional<long long> adRefreshDuration() { return std::nullopt; }
    virtual std::optional<bool> accelerometerEnabled() { return std::nullopt; }
    virtual std::optional<bool> testMode() { return std::nullopt; }
    virtual void adRequestSucceeded(MeridianAdView&) {}
    virtual void adRequestFailed(MeridianAdView&) {}
    virtual void adDidRefresh(MeridianAdView&) {}
    virtual void adWasTapped(MeridianAdView&) {}
    virtual void applicationWillTerminateFromAd() {}
    virtual void adModalWillAppear() {}
    virtual void adModalDidAppear() {}
    virtual void adModalWasDismissed() {}
};

// The public face: the factory and the operations a host calls. The base's own refresh and
// conversion operations do nothing.
class MeridianAdView : public ui::View {
public:
    static std::string version() { return kMeridianVersion; }
    // Types 1-3 banners of the frame given, 4 and 5 full-screen ads of zero size, anything else a
    // type 1 banner. A missing delegate throws "Invalid delegate". Its loads count in `loads` (see
    // kMeridianRequestDeadline), or in a group of its own.
    static std::shared_ptr<MeridianAdView> adWithFrame(const ui::Rect& frame, int type,
                                                       std::optional<std::string> apid,
                                                       std::weak_ptr<MMAdDelegate> delegate,
                                                       std::shared_ptr<network::LoadGroup> loads = nullptr);

    std::shared_ptr<MMAdDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(std::weak_ptr<MMAdDelegate> delegate) { delegate_ = std::move(delegate); }

    virtual void refreshAd() {}
    virtual void enableAdRefresh() {}
    virtual void disableAdRefresh() {}
    virtual void startConversionTrackerWithGoalId(const std::string&) {}
    // Goes quiet: no timer, request, poll, overlay or callback any more.
    virtual void tearDown() {}

protected:
    using ui::View::View;
    std::weak_ptr<MMAdDelegate> delegate_;
};

class MMGenericAdView : public MeridianAdView,
                        public ui::WebViewDelegate,
                        public network::URLConnectionDelegate {
public:
    explicit MMGenericAdView(const ui::Rect& frame);
    ~MMGenericAdView() override;

    // The initialiser's steps after the frame: delegate, type, id, then initAd. The banner's loads
    // count in `loads` (a group of its own when none is given).
    void setUp(std::weak_ptr<MMAdDelegate> delegate, int type, std::optional<std::string> apid,
               std::shared_ptr<network::LoadGroup> loads = nullptr);
    const std::shared_ptr<network::LoadGroup>& loadGroup() const { return loads_; }
    void initAd();

    const std::string& apid() const { return apid_; }
    // A given id replaces the id; none keeps one already set, else takes the Info.plist "APID",
    // else "357".
    void setApid(std::optional<std::string> apid);
    int adType() const { return adType_; }
    bool isAdRefreshEnabled() const { return enableAdRefresh_; }
    long long refreshAdTime() const { return refreshAdTime_; }
    const foundation::Dictionary& additionalRequestParameters() const { return additionalRequestParameters_; }
    void setRequestData(const foundation::Dictionary& data) { additionalRequestParameters_ = data; }
    std::shared_ptr<foundation::Timer> refreshAdTimer() const { return refreshAdTimer_; }
    bool isRequestInFlight() const { return connection_ != nullptr; }
    bool isConversionInFlight() const { return conversionConnection_ != nullptr; }
    std::shared_ptr<ui::WebView> webView() const { return webView_; }
    std::shared_ptr<ui::WebView> transitionWebView() const { return transitionWebView_; }
    std::shared_ptr<MMAd> ad() const { return ad_; }
    std::shared_ptr<MMOverlayView> overlayView() const { return overlayView_; }
    bool isShowingOverlay() const { return showingOverlay_; }
    const std::string& XTransition() const { return XTransition_; }
    // Why the last ad request failed, in words ("" while none has).
    const std::string& failureReason() const { return failureReason_; }

    void refreshAd() override;
    void enableAdRefresh() override;
    void disableAdRefresh() override;
    void startConversionTrackerWithGoalId(const std::string& goalId) override;
    void tearDown() override;

    std::string transition();
    bool isAccelerometerEnabled() const;
    static foundation::Dictionary UIDeviceValues();
    std::string buildRequestUrl();
    // The "&key=value" pairs of the extra parameters (each escaped on its own).
    std::string additionalParameters() const;

    // Sent by the page and the overlays.
    void overlayClosed();
    // The height is kept on the screen: at most the screen's height (a page's "1e999" too).
    void resizeToHeight(double height);

    void setFrame(const ui::Rect& frame) override;

    // The refresh timer.
    void updateTimerDuration();
    void startTimer();
    void stopTimer();
    void timerRefreshAd();

    void connect(const network::URLRequest& request);
    void showOverlayForOpenURL(const ui::WebRequest& request);
    virtual void showWebViewController(const ui::WebRequest& request);

    // Web views.
    bool webViewShouldStartLoadWithRequest(ui::WebView& webView, const ui::WebRequest& request,
                                           ui::WebViewNavigationType type) override;
    void webViewDidFinishLoad(ui::WebView& webView) override;

    // Connections.
    void didReceiveResponse(const std::shared_ptr<network::URLConnection>& connection,
                            const network::URLResponse& response) override;
    void didReceiveData(const std::shared_ptr<network::URLConnection>& connection, const foundation::Data& data) override;
    void connectionDidFinishLoading(const std::shared_ptr<network::URLConnection>& connection) override;
    void didFailWithError(const std::shared_ptr<network::URLConnection>& connection,
                          const foundation::Error& error) override;

    std::string describeProperties() const override;

protected:
    std::shared_ptr<MMGenericAdView> self();
    // Makes, sets up and shows an overlay for the request; `withTransition` gives it the view's.
    void openOverlay(const ui::WebRequest& request, bool withTransition);
    void makeAd(std::optional<std::string> contents);
    void tellFailed(std::string reason);
    // A connection, not yet started, for one of the view's requests: capped, with its deadline,
    // counted among the app's loads only briefly.
    std::shared_ptr<network::URLConnection> makeConnection(const network::URLRequest& request);
    // Stops both requests (termination, teardown).
    void cancelRequests();

    std::string apid_;
    int adType_ = 1;
    bool enableAdRefresh_ = false;
    long long refreshAdTime_ = 60;
    foundation::Dictionary additionalRequestParameters_;
    std::shared_ptr<foundation::Timer> refreshAdTimer_;
    std::shared_ptr<network::URLConnection> connection_, conversionConnection_;
    bool connectionAccepted_ = false;
    foundation::Data adData_;
    bool conversionAnswered_ = false; // the conversion reply brought bytes (they are not kept)
    int conversionStatus_ = 0;
    std::shared_ptr<ui::WebView> webView_, transitionWebView_;
    std::shared_ptr<network::LoadGroup> loads_;
    std::string XTransition_;
    bool showingOverlay_ = false;
    std::shared_ptr<MMAd> ad_, transitionAd_;
    std::shared_ptr<MMOverlayView> overlayView_;
    bool observing_ = false;
    // Whether the application is active, as its notifications last said (it starts active).
    bool applicationActive_ = true;
    bool tornDown_ = false;
    unsigned crossfade_ = 0;
    std::string failureReason_;
};

class MMBannerAdView : public MMGenericAdView {
public:
    using MMGenericAdView::MMGenericAdView;
    void showWebViewController(const ui::WebRequest& request) override;
};

class MMIntersticialAdView : public MMGenericAdView {
public:
    using MMGenericAdView::MMGenericAdView;
    void showWebViewController(const ui::WebRequest& request) override;
};

} // namespace quillan::meridian
