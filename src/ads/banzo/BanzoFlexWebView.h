#pragma once
// Main thread only.
// The web element of a flex ad: a transparent Banzo web view whose page gets the ad's data
// through its own "banzo.init(data, sdkData)" and answers with a "banzo://ready?success=…" link.
// The element counts as loaded once the page is ready, and fails when the page does not answer
// within 10 s, cannot load, or its first load is refused.

#include "platform/foundation/RunLoop.h"
#include "src/ads/banzo/BanzoFlexAdViewProtocol.h"
#include "src/ads/banzo/BanzoWebView.h"

#include <optional>
#include <string>
#include <vector>

namespace quillan::banzo {

class BanzoFlexWebView : public BanzoWebView, public BanzoFlexAdViewProtocol {
public:
    static constexpr double kAnswerWait = 10;

    static std::shared_ptr<BanzoFlexWebView> create(const ui::Rect& frame);
    explicit BanzoFlexWebView(const ui::Rect& frame);
    ~BanzoFlexWebView() override;

    // Loads the page; an address that is no page the web view shows itself (a command, a call,
    // the store, a file, …) or a load its own link decision refuses fails the element at once.
    void loadContentURL(const std::string& url);
    // Loads the markup (against the base only when that is such a page) and counts the element
    // ready at once.
    void loadElementHTML(const std::string& html, const std::string& baseURL);
    void passInData(const foundation::Value& data);
    void passInSDKData(const foundation::Dictionary& data);
    // "banzo.init(…)" once the page has loaded (once).
    void feedDataThroughJavaScript();
    void readyToShow();
    void webViewDidNotRespond();
    // The script that hands the data over: both as JSON objects, "null" when absent.
    std::string initScript() const;

    bool preventClicks() const { return preventClicks_; }
    bool webViewHasLoaded() const { return webViewHasLoaded_; }
    bool dataProcessed() const { return dataProcessed_; }

    std::shared_ptr<BanzoFlexAd> flexAd() const { return flexAd_.lock(); }
    void setFlexAd(std::weak_ptr<BanzoFlexAd> flexAd) override { flexAd_ = std::move(flexAd); }
    void setPubDelegate(std::weak_ptr<BanzoDelegateWrapper> delegate) override {
        BanzoWebView::setPubDelegate(std::move(delegate));
    }
    bool requiresAsset() const override { return true; }
    void setContainerView(std::weak_ptr<BanzoFlexAdContainerView> container) override { container_ = std::move(container); }
    std::optional<foundation::Value> userInteractionHistory() const override;
    std::string describeProperties() const override;
    void viewDidAppear() override;
    void applicationWillTerminate() override;
    void willPresentFullScreenModal() override;
    void didPresentFullScreenModal() override;
    void willDismissFullScreenModal() override;
    void didDismissFullScreenModal() override;

    // Screens opened for the element's links come in from the banner the element sits in.
    std::shared_ptr<BanzoOpener> openerForLink(const std::string& link, const std::optional<std::string>& json) override;
    bool webViewShouldStartLoadWithRequest(ui::WebView&, const ui::WebRequest&, ui::WebViewNavigationType) override;
    void webViewDidFinishLoad(ui::WebView&) override;
    void webViewDidFailLoadWithError(ui::WebView&, const foundation::Error&) override;

    void touchesBegan(const ui::TouchSet& touches, const ui::Event& event) override;
    void touchesEnded(const ui::TouchSet& touches, const ui::Event& event) override;

private:
    // The element could not be had: what it loads and why, for the ad to say.
    void fail(const std::string& address, const std::string& reason);
    void record(const ui::TouchSet& touches, bool isTouchEnd);

    std::weak_ptr<BanzoFlexAdContainerView> container_;
    std::vector<std::string> storedTouches_;
    std::weak_ptr<BanzoFlexAd> flexAd_;
    bool notifiedReadyState_ = false;
    bool notifiedFailure_ = false;
    std::optional<foundation::Value> dataForWebView_;
    std::optional<foundation::Dictionary> sdkDataForWebView_;
    bool passedDataToWebView_ = false;
    bool fedData_ = false;
    bool webViewHasLoaded_ = false;
    bool dataProcessed_ = false;
    bool preventClicks_ = false;
    std::shared_ptr<foundation::Timer> answerTimer_;
};

} // namespace quillan::banzo
