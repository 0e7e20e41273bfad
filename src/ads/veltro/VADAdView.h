#pragma once
// Main thread only.
// The view a Veltro ad shows in: a web view running the ad page inside a view the host places.
// Native code calls into the page (callJSFunction); a "resize" message from the page expands
// the ad over the screen or collapses it; a touch outside an expanded ad is told to the page.

#include "platform/foundation/Value.h"
#include "platform/ui/Color.h"
#include "platform/ui/View.h"
#include "platform/ui/WebView.h"

#include <memory>
#include <optional>
#include <string>

namespace quillan::veltro {

class VADJavascriptRunner {
public:
    virtual ~VADJavascriptRunner() = default;
    // name(<JSON of the parameter, {} when none>) in the page; the result is not used.
    virtual void callJSFunction(const std::string& name, const std::optional<foundation::Dictionary>& param) = 0;
};

// The ad's web view. Hit tests answer the view the page found on the systems that deliver
// touches there (3.2, and 4.0 on); elsewhere the web view takes the touch and forwards it.
class VADAdWebView : public ui::WebView {
public:
    using ui::WebView::WebView;
    std::shared_ptr<ui::View> hitTest(ui::Point point, const ui::Event* event) override;
    void touchesBegan(const ui::TouchSet& touches, const ui::Event& event) override;
    void touchesMoved(const ui::TouchSet& touches, const ui::Event& event) override;
    void touchesEnded(const ui::TouchSet& touches, const ui::Event& event) override;
    void touchesCancelled(const ui::TouchSet& touches, const ui::Event& event) override;

private:
    std::weak_ptr<ui::View> responder_;
};

class VADAdView;

class VADAdViewPrivate {
public:
    explicit VADAdViewPrivate(const std::shared_ptr<VADAdView>& adView);

    void callJSFunction(const std::string& name, const std::optional<foundation::Dictionary>& param);
    void touchesEnded(const ui::TouchSet& touches, const ui::Event& event);
    bool resize(int left, int top, int right, int bottom);
    void loadHTMLString(const std::string& html, const std::string& baseURL);
    bool isAdExpanded() const { return expanded_; }
    const std::string& html() const { return html_; }
    std::shared_ptr<VADAdWebView> webView() const { return webView_; }
    void notifyExpandedAdOfClickOutsideAd(ui::Point point);

private:
    void setUpWebView();
    std::weak_ptr<VADAdView> adView_;
    std::shared_ptr<VADAdWebView> webView_;
    std::string html_;
    ui::Rect savedAdFrame_, savedWebFrame_;
    bool expanded_ = false;
    std::optional<ui::Color> savedBackground_;
};

class VADAdView : public ui::View, public VADJavascriptRunner {
public:
    static std::shared_ptr<VADAdView> create(const ui::Rect& frame = {});
    explicit VADAdView(const ui::Rect& frame);
    ~VADAdView() override;

    void callJSFunction(const std::string& name, const std::optional<foundation::Dictionary>& param) override;
    static std::string stringToCallJSFunction(const std::string& name,
                                              const std::optional<foundation::Dictionary>& param);
    void touchesBegan(const ui::TouchSet&, const ui::Event&) override {}
    void touchesEnded(const ui::TouchSet& touches, const ui::Event& event) override;
    void touchesCancelled(const ui::TouchSet&, const ui::Event&) override {}
    // True when the ad is expanded afterwards.
    bool resize(int left, int top, int right, int bottom);
    void loadHTMLString(const std::string& html, const std::string& baseURL);
    bool isAdExpanded() const;
    std::string html() const;
    std::shared_ptr<ui::WebViewDelegate> delegate() const;
    void setDelegate(std::weak_ptr<ui::WebViewDelegate> delegate);
    std::shared_ptr<VADAdWebView> webView() const;

    std::string describeProperties() const override;

private:
    std::shared_ptr<VADAdViewPrivate> impl() const;
};

} // namespace quillan::veltro
