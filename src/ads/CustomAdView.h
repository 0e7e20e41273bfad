#pragma once
// Main thread only.
// The custom banner: the page "custom_ad_tag.html" that each published app ships in its bundle,
// shown in a web view that is its own delegate. The page runs where it is: its scripts, its
// timers and the loads it makes of itself stay in the banner, while a link the user taps or a
// form the user sends slides out in the web panel over the whole window and the banner keeps its
// page. Every finished load is reported to the banner controller.
//
// The page is the publisher's, but the ad scripts it runs come from the network: the banner
// and its panel load only web pages and the bundle's own files: a file elsewhere, a script
// address or another app's scheme is refused, whoever asks, and the banner's web view reads no file
// outside the bundle (its file reach), however its page names it. What the banner fetches goes as the ad
// networks' requests do (a brief wait, kFetchDeadline in all, given up at termination): an ad
// host that trickles holds neither its tab nor the exit.

#include "platform/ui/WebView.h"

#include <functional>
#include <memory>

namespace quillan::ads {

// Where the custom page's taps open: the sliding web panel over the application's window. The
// panel and the window belong to the shell, which installs the opener at launch; without one a
// tap is logged and goes nowhere (the banner keeps its page either way).
using SlidingPanelOpener = std::function<void(const ui::WebRequest& request)>;
void setSlidingPanelOpener(SlidingPanelOpener opener);

class CustomAdViewDelegate {
public:
    virtual ~CustomAdViewDelegate() = default;
    // A load of the banner's page finished (once per finished load).
    virtual void customAdReceivedCallback() {}
};

class CustomAdView : public ui::WebView, public ui::WebViewDelegate {
public:
    // The bundle page this view shows: "custom_ad_tag" of type "html".
    static constexpr const char* kPageName = "custom_ad_tag";
    static constexpr const char* kPageType = "html";
    // The seconds each of the banner's fetches gets in all, as an ad network's request.
    static constexpr double kFetchDeadline = 30;

    // A web view with that frame, taking touches, its own web-view delegate, reporting to
    // `proxy` (kept weakly).
    static std::shared_ptr<CustomAdView> create(const ui::Rect& frame, std::weak_ptr<CustomAdViewDelegate> proxy);

    std::shared_ptr<CustomAdViewDelegate> proxyDelegate() const { return proxyDelegate_.lock(); }
    void setProxyDelegate(std::weak_ptr<CustomAdViewDelegate> proxy) { proxyDelegate_ = std::move(proxy); }

    // Loads the bundle's page by its file URL; false (nothing loaded) when the bundle has none.
    bool loadBundlePage();
    // Why the banner has no page to show ("" once it was given one): the bundle lacks it.
    const std::string& pageProblem() const { return pageProblem_; }

    // A link the user tapped or a form the user sent that the banner refused to open, and why.
    struct RefusedTap {
        std::string address;
        std::string reason;
    };
    // The last such refusal, and how many there were: a caller that taps compares the count.
    const RefusedTap& lastRefusedTap() const { return lastRefusedTap_; }
    std::size_t refusedTapCount() const { return refusedTaps_; }

    // The banner is going: the page stops (its load, its timers, its scripts' navigations), no
    // delegate is asked or told anything more.
    void tearDown();

    bool webViewShouldStartLoadWithRequest(ui::WebView& webView, const ui::WebRequest& request,
                                           ui::WebViewNavigationType type) override;
    void webViewDidFinishLoad(ui::WebView& webView) override;

    explicit CustomAdView(const ui::Rect& frame);

private:
    // Whether the banner may show this address in place.
    bool isOwnOrWebAddress(const ui::WebRequest& request) const;
    // Why it may not (the address is one isOwnOrWebAddress refuses).
    static std::string whyRefused(const ui::WebRequest& request);

    std::weak_ptr<CustomAdViewDelegate> proxyDelegate_;
    std::string bundleFolder_; // the folder of the bundle's page, once loaded
    std::string pageProblem_;
    RefusedTap lastRefusedTap_;
    std::size_t refusedTaps_ = 0;
    bool tornDown_ = false;
};

} // namespace quillan::ads
