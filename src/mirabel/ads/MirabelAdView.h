#pragma once
// Main thread only.
// The view a host puts in its layout to show one ad of the SDK in a named slot. It picks an ad
// for the slot from the local ad cache, hosts the ad's controller, draws it clipped to the ad's
// clip shape, can lift the ad into a full-screen container (interstitial, web-view placement)
// with a close button, counts the full-screen elements it shows over the host, relays the ad's
// life events to its delegate, and fills placeholder values into ad HTML. A load that finds no
// ad leaves the view waiting: the next ad downloaded that qualifies is loaded.

#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Value.h"
#include "platform/network/URLConnection.h"
#include "platform/ui/Control.h"
#include "platform/ui/View.h"
#include "src/mirabel/ads/MMAdNetworkPromoSlider.h"
#include "src/mirabel/ads/MMCachedAd.h"
#include "src/mirabel/ads/MirabelAdServer.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillan::ui {
class WebView;
namespace web {
class PageBudget;
}
} // namespace quillan::ui

namespace quillan::mirabel {

class MirabelAdView;
class MirabelAdViewController;
class MirabelAdServer;
class MMCachedCloseButton;

// Every method is optional. Those whose absence changes what the view does answer nothing
// (std::nullopt, or false for "not handled") by default.
class MirabelAdViewDelegate {
public:
    virtual ~MirabelAdViewDelegate() = default;
    virtual std::optional<bool> adViewCustomInteractionInterrogator(MirabelAdView&, const std::string& /*request*/,
                                                                    const std::string& /*host*/,
                                                                    const std::string& /*protocol*/,
                                                                    unsigned /*navigationType*/,
                                                                    const std::string& /*basePath*/) {
        return std::nullopt;
    }
    virtual void adViewWillDisplayInterstitial(MirabelAdView&) {}
    virtual void adViewDidDisplayInterstitial(MirabelAdView&) {}
    virtual void adViewWillDismissInterstitial(MirabelAdView&) {}
    virtual void adViewDidDismissInterstitial(MirabelAdView&) {}
    virtual void adViewWillStartFullScreen(MirabelAdView&) {}
    virtual void adViewDidStartFullScreen(MirabelAdView&) {}
    virtual void adViewWillEndFullScreen(MirabelAdView&) {}
    virtual void adViewDidEndFullScreen(MirabelAdView&) {}
    virtual void adViewWillExpand(MirabelAdView&) {}
    virtual void adViewDidExpand(MirabelAdView&) {}
    virtual void adViewWillCollapse(MirabelAdView&) {}
    virtual void adViewDidCollapse(MirabelAdView&) {}
    virtual void adViewWillDisplayEmbeddedBrowser(MirabelAdView&) {}
    virtual void adViewDidDisplayEmbeddedBrowser(MirabelAdView&) {}
    virtual void adViewWillDismissEmbeddedBrowser(MirabelAdView&) {}
    virtual void adViewDidDismissEmbeddedBrowser(MirabelAdView&) {}
    // True when the delegate handled it; otherwise the view loads the ad itself.
    virtual bool adViewDidBecomeAvailable(MirabelAdView&) { return false; }
    virtual void adViewDidFinishRendering(MirabelAdView&) {}
    // Nothing: hide.
    virtual std::optional<bool> adViewShouldHide(MirabelAdView&) { return std::nullopt; }
    virtual bool adViewDetectedGestureEvent(MirabelAdView&, int /*gestureType*/) { return false; }
};

class MirabelAdView : public ui::View, public MMAdNetworkPromoSliderDelegate {
public:
    // The common set-up (autoresizing subviews, clear, redraw).
    static std::shared_ptr<MirabelAdView> init();
    // The platform's own initialiser: fields zero, frame as given.
    static std::shared_ptr<MirabelAdView> initWithFrame(const ui::Rect& frame);
    explicit MirabelAdView(const ui::Rect& frame = {});
    ~MirabelAdView() override;

    // The ads the ad views of the process show now (the caches never remove them).
    static std::vector<std::shared_ptr<MMCachedAd>> adsOnScreen();
    // The group its ads' pages count in among the app's loads (network::LoadGroup); without one,
    // each ad's web view counts briefly on its own. Set before the ad loads.
    void setLoadGroup(std::shared_ptr<network::LoadGroup> loads) { loads_ = std::move(loads); }
    const std::shared_ptr<network::LoadGroup>& loadGroup() const { return loads_; }

    // ---- Preparation ------------------------------------------------------------------------------
    bool prepareWithSlotType(int slotType, const std::string& slotName, const std::vector<std::string>& keywords,
                             const std::vector<std::string>& blockKeywords, bool loadNow);
    bool prepareWithSlotType(int slotType, const std::string& slotName, const std::vector<std::string>& keywords,
                             const std::vector<std::string>& blockKeywords,
                             const std::optional<foundation::Dictionary>& keyValuePairs, bool loadNow);
    bool prepareWithSlotSize(ui::Size size, const std::string& slotName, const std::vector<std::string>& keywords,
                             const std::vector<std::string>& blockKeywords,
                             const std::optional<foundation::Dictionary>& keyValuePairs, bool loadNow);
    bool prepareWithadID(const std::string& slotID, const std::string& adID,
                         const std::optional<foundation::Dictionary>& keyValuePairs = std::nullopt);
    bool populateWithadID(const std::shared_ptr<ui::WebView>& webView, const std::string& adID,
                          const std::optional<foundation::Dictionary>& keyValuePairs = std::nullopt);
    bool populateWithadID1(const std::shared_ptr<ui::WebView>& webView, const std::string& adID,
                           const std::optional<foundation::Dictionary>& keyValuePairs);

    // ---- Loading ---------------------------------------------------------------------------------
    bool loadAd() { return loadAdWithID(std::nullopt, std::nullopt); }
    bool loadAdWithID(const std::optional<std::string>& adID, const std::optional<std::string>& parentID);
    bool loadAdIfNeeded();
    std::shared_ptr<MMCachedAd> nextQualifiedAd();
    void watchForAd();
    void newAdDidDownload(const foundation::Notification& notification);
    void initializeAdView();
    void loadAdView();
    void unloadAdView() { setNeedsDisplay(); }
    bool prepareWithadIDInternal(const std::optional<std::string>& slotKey, const std::string& adID);
    // The slot as ad selection reads it.
    MMAdSlot slot() const;
    bool isWatchingForAd() const { return watchToken_ != 0; }

    // ---- Placement and display ---------------------------------------------------------------------
    void displayInterstitial();
    void displayNonInterstitial();
    void placeAdOnPage(int y, int x);
    void displayWebViewAd(const std::shared_ptr<ui::WebView>& webView);
    static ui::Size contentViewSizeForCurrentOrientation();
    void placeCloseButtonInView(const std::shared_ptr<ui::View>& container);
    void placeCustomCloseButtonInView(const std::shared_ptr<ui::View>& container, const std::string& closeButtonName,
                                      bool landscapeLeft);
    static ui::Rect horizonalLeftPlaceCustomCloseButtonInCorner(const MMCachedCloseButton& button);
    static ui::Rect horizonalRightPlaceCustomCloseButtonInCorner(const MMCachedCloseButton& button);
    static ui::Rect verticalPlaceCustomCloseButtonInCorner(const MMCachedCloseButton& button);
    // The hit box of a custom close button from the image button's origin.
    enum class HitBoxCase { Vertical, HorizontalRight, HorizontalLeft };
    static ui::Rect hitBoxForCloseButton(const MMCachedCloseButton& button, HitBoxCase which, ui::Point imageOrigin);
    // The rotation (radians) and translation of the inner view for a landscape slot-type-6 ad.
    static ui::AffineTransform landscapeTransform(double slotFrameWidth, double contentWidth, int statusBarOrientation);
    void setFrame(const ui::Rect& frame) override;
    void setAdSlotType(int slotType);
    void drawRect(ui::GraphicsContext& context, const ui::Rect& rect) override;

    // ---- Dismissal ---------------------------------------------------------------------------------
    void dismissInterstitial();
    void dismissInterstitialAnimated(bool animated);
    void dismissTimerCallback() { dismissInterstitialAnimated(true); }
    void dismissInterstitialAnimationDidStop();
    void displayInterstitialAnimationDidStop();
    void dismissAd();
    void dismissWebViewAd();
    // The process-wide full-screen container now up (null when none).
    static std::shared_ptr<ui::View> interstitialContainer();

    // ---- Ad-driven calls ---------------------------------------------------------------------------
    void expandAd();
    void adViewDismissEmbeddedBrowser();
    void willExpand();
    void didExpand();
    void willCollapse();
    void didCollapse();
    void willDisplayEmbeddedBrowser();
    void didDisplayEmbeddedBrowser();
    void willDismissEmbeddedBrowser();
    void didDismissEmbeddedBrowser();
    void willDisplayInterstitialAd();
    void didDisplayInterstitialAd();
    void willDismissInterstitialAd();
    void didDismissInterstitialAd();
    void willAddBlocker();
    void didAddBlocker();
    void willRemoveBlocker();
    void didRemoveBlocker();
    bool willStartLoadWithRequest(const std::string& request, unsigned navigationType, const std::string& basePath);
    bool adVCclickedThroughTo(MirabelAdViewController& controller, const std::string& url, int navigationType);
    void promoDidDisplay(MMAdNetworkPromoSlider& slider) override;
    std::string updateURLWithKeyValuePairs(const std::string& html) const;
    // An ad page's HTML file as a web view of the ad gets it: read whole, the view's placeholders
    // filled (left as they are without a view). None when the file cannot be read.
    static std::optional<std::string> adPageHTML(const std::string& path, const std::shared_ptr<MirabelAdView>& view);
    static std::optional<foundation::Dictionary> prepareKeyValuePairs(const std::optional<foundation::Dictionary>& pairs);
    static std::optional<std::map<std::string, std::string>> argumentsFromBridgeString(const std::string& text);
    bool adInterrogator(const std::string& requestURL, const std::shared_ptr<ui::WebView>& webView, int navigationType);
    // Runs the expression in the web view's page; the JSON text of its value or of the error.
    static std::string runJS(const std::string& expression, ui::WebView& webView);

    // ---- Properties --------------------------------------------------------------------------------
    ui::Size adSlotSize() const { return adSlotSize_; }
    void setAdSlotSize(ui::Size size) { adSlotSize_ = size; }
    int adSlotType() const { return adSlotType_; }
    const std::optional<std::string>& adSlotKey() const { return adSlotKey_; }
    void setAdSlotKey(std::optional<std::string> key) { adSlotKey_ = std::move(key); }
    const std::vector<std::string>& adSlotKeywords() const { return adSlotKeywords_; }
    void setAdSlotKeywords(std::vector<std::string> k) { adSlotKeywords_ = std::move(k); }
    const std::vector<std::string>& adBlockKeywords() const { return adBlockKeywords_; }
    void setAdBlockKeywords(std::vector<std::string> k) { adBlockKeywords_ = std::move(k); }
    std::shared_ptr<MirabelAdViewController> adVC() const { return adVC_; }
    // Null detaches and unloads the current controller.
    void setAdVC(const std::shared_ptr<MirabelAdViewController>& controller);
    std::shared_ptr<MMAdNetworkPromoSlider> promoSlider() const { return promoSlider_; }
    std::shared_ptr<MirabelAdViewDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(std::weak_ptr<MirabelAdViewDelegate> delegate) { delegate_ = std::move(delegate); }
    bool adIsCurrentlyLoaded() const { return adIsCurrentlyLoaded_; }
    int blockers() const { return blockers_; }
    std::shared_ptr<ui::View> webPageView() const { return webPageView_; }
    const std::optional<foundation::Dictionary>& adKeyValuePairs() const { return adKeyValuePairs_; }
    // The web views of the slot's ads, one ad after another, take one share of the main thread.
    void sharePagesWith(ui::WebView& webView);

    std::string describeProperties() const override;

private:
    std::shared_ptr<MirabelAdView> self();
    bool installControllerForAd(MirabelAdServer& server, const std::shared_ptr<MMCachedAd>& ad, double started);
    void unloadCurrentForNewAd(const char* logLine);
    std::shared_ptr<MMCachedAd> installedAd() const;
    void commonSetUp();
    bool prepareSlot(int slotType, std::optional<ui::Size> size, const std::string& slotName,
                     const std::vector<std::string>& keywords, const std::vector<std::string>& blockKeywords,
                     const std::optional<foundation::Dictionary>& keyValuePairs, bool loadNow);
    void showContainer(const std::shared_ptr<ui::View>& container, const ui::Rect& target);
    void ensurePromoSlider(const ui::Rect& frame);
    void bridgePhase(const char* phase, bool needsExpandedAd);

    ui::Size adSlotSize_;
    int adSlotType_ = 0;
    std::optional<std::string> adSlotKey_;
    std::vector<std::string> adSlotKeywords_;
    std::vector<std::string> adBlockKeywords_;
    std::shared_ptr<MirabelAdViewController> adVC_;
    std::shared_ptr<network::LoadGroup> loads_;
    std::shared_ptr<MMAdNetworkPromoSlider> promoSlider_;
    std::weak_ptr<MirabelAdViewDelegate> delegate_;
    bool adIsCurrentlyLoaded_ = false;
    int blockers_ = 0;
    std::shared_ptr<ui::View> webPageView_;
    std::optional<foundation::Dictionary> adKeyValuePairs_;
    foundation::NotificationCenter::Token watchToken_ = 0;
    std::shared_ptr<ui::web::PageBudget> pagesBudget_;
};

} // namespace quillan::mirabel
