#pragma once
// Main thread only.
// The web view Banzo landing pages, canvases and rich ads run in. It decides link by link what
// stays in the page: "banzo:" links are commands from the page's script (launch a URL, open a
// click action the page describes, close the canvas, log), the two that open something only
// from a tap on a link; mail links open the mail composer; store, video-site and movie links go
// to a click action (calls and messages ask first). It tells the page of SDK events
// through "banzo.onEvent(...)", records one analytics visit per page, and turns load errors into
// one short alert. Its pages are the ads' own, so it fetches them (and their scripts) as the SDK's
// downloads go: waited for briefly, BanzoURLDownload::kTotalTimeoutInterval in all, given up at
// termination.

#include "platform/foundation/Error.h"
#include "platform/foundation/URL.h"
#include "platform/foundation/Value.h"
#include "platform/ui/Media.h"
#include "platform/ui/WebView.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quillan::ui {
class AlertView;
}

namespace quillan::banzo {

class BanzoAnalyticsData;
class BanzoDelegateWrapper;
class BanzoModalViewController;
class BanzoOpener;

// Who listens to a Banzo web view's loads. A listener that decides links or handles failures
// says so; its answer then replaces the web view's own handling.
class BanzoWebViewListener {
public:
    virtual ~BanzoWebViewListener() = default;
    virtual bool decidesLinks() const { return false; }
    virtual bool handlesFailures() const { return false; }
    virtual bool banzoWebViewShouldStartLoad(ui::WebView&, const ui::WebRequest&, ui::WebViewNavigationType) {
        return true;
    }
    virtual void banzoWebViewDidStartLoad(ui::WebView&) {}
    virtual void banzoWebViewDidFinishLoad(ui::WebView&) {}
    virtual void banzoWebViewDidFailLoad(ui::WebView&, const foundation::Error&) {}
};

class BanzoWebView : public ui::WebView,
                     public ui::WebViewDelegate,
                     public ui::MailComposeViewControllerDelegate {
public:
    // The video-site hosts whose watch pages leave the app: settings with neutral defaults.
    static constexpr const char* kVideoSiteHostSetting = "banzo_video_site_host";
    static constexpr const char* kVideoSiteHostDefault = "video.example";
    static constexpr const char* kVideoSiteMobileHostSetting = "banzo_video_site_mobile_host";
    static constexpr const char* kVideoSiteMobileHostDefault = "m.video.example";
    // The click actions the view keeps for its pages' links (one per link), at most.
    static constexpr std::size_t kMaximumOpeners = 64;

    // Its own delegate; scales pages to fit; not opaque; black.
    static std::shared_ptr<BanzoWebView> create(const ui::Rect& frame);
    explicit BanzoWebView(const ui::Rect& frame);
    ~BanzoWebView() override;

    void setTransparent(bool transparent);
    bool transparent() const { return transparent_; }
    void setPubDelegate(std::weak_ptr<BanzoDelegateWrapper> delegate);
    std::shared_ptr<BanzoDelegateWrapper> pubDelegate() const { return pubDelegate_.lock(); }
    void setListener(std::weak_ptr<BanzoWebViewListener> listener) { listener_ = std::move(listener); }
    std::shared_ptr<BanzoWebViewListener> listener() const { return listener_.lock(); }
    void setBanzoViewController(std::weak_ptr<BanzoModalViewController> controller) {
        banzoViewController_ = std::move(controller);
    }
    std::shared_ptr<BanzoModalViewController> banzoViewController() const { return banzoViewController_.lock(); }
    void setAnalytics(std::shared_ptr<BanzoAnalyticsData> analytics) { analytics_ = std::move(analytics); }
    std::shared_ptr<BanzoAnalyticsData> analytics() const { return analytics_; }
    std::shared_ptr<ui::AlertView> failAlert() const { return failAlert_; }
    const std::map<std::string, std::shared_ptr<BanzoOpener>>& openers() const { return openers_; }

    // "banzo.onEvent('<name>', <payload>)": the payload is null but for "loaded".
    void notifyHtmlOfEvent(const std::string& name);
    // The "loaded" payload as JSON.
    std::string loadedPayload() const;
    // The opener kept for the link; a new one (from the JSON when given) when none.
    virtual std::shared_ptr<BanzoOpener> openerForLink(const std::string& link, const std::optional<std::string>& json);
    // Whether the web view itself loads the URL; else it went to the mail composer, the movie
    // player or another application.
    bool launchWithOpenerOrReturnYESForBrowser(const std::string& url);
    // Whether that decision would load the URL in the page, asking nothing else of anyone: an
    // "about:" page, or a web page that is neither the store, a video-site watch page nor (on
    // the older player) a movie.
    static bool loadsItself(const std::string& url);
    void launchApplicationThroughOpener(const std::string& url);
    void mailWithSubject(const std::string& subject, const std::string& body);
    void launchMailAppOnDevice(const std::string& subject, const std::string& body);
    static bool mailComposeControllerExists();
    // The message key of a load error's alert (none for errors that show nothing).
    static std::optional<std::string> messageKeyForError(const foundation::Error& error);

    // ui::WebViewDelegate.
    bool webViewShouldStartLoadWithRequest(ui::WebView&, const ui::WebRequest&, ui::WebViewNavigationType) override;
    void webViewDidStartLoad(ui::WebView&) override;
    void webViewDidFinishLoad(ui::WebView&) override;
    void webViewDidFailLoadWithError(ui::WebView&, const foundation::Error&) override;
    // ui::MailComposeViewControllerDelegate.
    void mailComposeControllerDidFinishWithResult(ui::MailComposeViewController&, ui::MailComposeResult,
                                                  const foundation::Error*) override;

private:
    bool runCommand(const foundation::URL& url, const std::string& link, ui::WebViewNavigationType type);
    void presentComposer(std::vector<std::string> to, std::vector<std::string> cc, std::vector<std::string> bcc,
                         const std::string& subject, const std::string& body);

    std::weak_ptr<BanzoWebViewListener> listener_;
    bool transparent_ = false;
    std::map<std::string, std::shared_ptr<BanzoOpener>> openers_;
    std::weak_ptr<BanzoDelegateWrapper> pubDelegate_;
    std::weak_ptr<BanzoModalViewController> banzoViewController_;
    std::shared_ptr<ui::AlertView> failAlert_;
    std::shared_ptr<BanzoAnalyticsData> analytics_;
    std::string lastAnalyticsPageURL_;
};

} // namespace quillan::banzo

namespace quillan::banzo {
// The text as a script string literal in the quote given: backslashes, quotes, line breaks
// (U+2028 and U+2029 too) and other control characters escaped, so a page gets the text itself.
std::string banzoScriptString(std::string_view text, char quote);
} // namespace quillan::banzo
