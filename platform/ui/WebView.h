#pragma once
// Main thread only.
// The web view stand-in: it records the HTML and requests it is given (nothing is fetched or
// rendered), asks its delegate before every load with the navigation type, reports start and
// finish (or a failure a test set) on the main run loop, keeps a back/forward history, and
// records every script it evaluates, answering from a table the test fills.

#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"
#include "platform/ui/View.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace quillan::ui {

struct WebRequest {
    std::string url;
    std::string method = "GET";
    std::map<std::string, std::string> headers;
    foundation::Data body;
    double timeoutInterval = 60;

    WebRequest() = default;
    WebRequest(std::string u) : url(std::move(u)) {}
    WebRequest(const char* u) : url(u) {}
    // The URL's scheme in lower case ("" when none).
    std::string scheme() const;
};

enum class WebViewNavigationType { LinkClicked = 0, FormSubmitted, BackForward, Reload, FormResubmitted, Other };

enum DataDetectorTypes : unsigned {
    kDataDetectorTypeNone = 0,
    kDataDetectorTypePhoneNumber = 1 << 0,
    kDataDetectorTypeLink = 1 << 1,
    kDataDetectorTypeAll = 0xFFFFFFFF,
};

class WebView;

class WebViewDelegate {
public:
    virtual ~WebViewDelegate() = default;
    virtual bool webViewShouldStartLoadWithRequest(WebView&, const WebRequest&, WebViewNavigationType) { return true; }
    virtual void webViewDidStartLoad(WebView&) {}
    virtual void webViewDidFinishLoad(WebView&) {}
    virtual void webViewDidFailLoadWithError(WebView&, const foundation::Error&) {}
};

class WebView : public View {
public:
    WebView();
    explicit WebView(const Rect& frame);

    std::shared_ptr<WebViewDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(std::weak_ptr<WebViewDelegate> d) { delegate_ = std::move(d); }
    bool scalesPageToFit() const { return scalesPageToFit_; }
    void setScalesPageToFit(bool on) { scalesPageToFit_ = on; }
    unsigned dataDetectorTypes() const { return dataDetectorTypes_; }
    void setDataDetectorTypes(unsigned types) { dataDetectorTypes_ = types; }

    // Loading. Each asks the delegate first (navigation type Other); a refused load changes
    // nothing. An accepted load starts at once and finishes on the main loop's next turn.
    void loadHTMLString(const std::string& html, const std::string& baseURL = "");
    void loadRequest(const WebRequest& request);
    void loadData(const foundation::Data& data, const std::string& mimeType, const std::string& encoding,
                  const std::string& baseURL);
    void reload();
    void stopLoading();
    void goBack();
    void goForward();
    bool canGoBack() const { return index_ > 0; }
    bool canGoForward() const { return index_ + 1 < static_cast<int>(history_.size()); }
    bool isLoading() const { return loading_; }

    // What is shown: the current request (for HTML, the base URL), and the HTML text.
    WebRequest request() const;
    std::string html() const;
    std::string baseURL() const;
    // Every request the view was asked to load (accepted or not), in order.
    const std::vector<WebRequest>& requestedLoads() const { return requested_; }
    // Every HTML string accepted, in order.
    const std::vector<std::string>& loadedHTML() const { return loadedHTML_; }

    // JavaScript: recorded; the answer comes from the test's table, else its handler, else "".
    std::string stringByEvaluatingJavaScriptFromString(const std::string& script);
    const std::vector<std::string>& evaluatedScripts() const { return scripts_; }
    void setScriptAnswer(const std::string& script, const std::string& answer) { answers_[script] = answer; }
    void setScriptHandler(std::function<std::string(const std::string&)> handler) { scriptHandler_ = std::move(handler); }
    void clearEvaluatedScripts() { scripts_.clear(); }

    // Test drivers: the user taps a link in the page / submits a form (asked with that
    // navigation type, loaded when allowed); a load to a URL fails with the error; loads
    // finish by themselves unless switched off, then the test finishes or fails them.
    bool tapLink(const std::string& url);
    bool submitForm(const WebRequest& request);
    void setFailureForURL(const std::string& url, const foundation::Error& error) { failures_[url] = error; }
    void setFinishesLoadsAutomatically(bool on) { autoFinish_ = on; }
    void finishLoad();
    void failLoad(const foundation::Error& error);

    std::string describeProperties() const override;

private:
    struct Entry {
        WebRequest request;
        bool isHTML = false;
        std::string html;
    };
    bool ask(const WebRequest& request, WebViewNavigationType type);
    void start(Entry entry, bool addToHistory);
    void scheduleEnd();

    std::weak_ptr<WebViewDelegate> delegate_;
    bool scalesPageToFit_ = false;
    unsigned dataDetectorTypes_ = kDataDetectorTypePhoneNumber;
    std::vector<Entry> history_;
    int index_ = -1;
    bool loading_ = false;
    bool autoFinish_ = true;
    unsigned loadGeneration_ = 0;
    std::vector<WebRequest> requested_;
    std::vector<std::string> loadedHTML_;
    std::vector<std::string> scripts_;
    std::map<std::string, std::string> answers_;
    std::function<std::string(const std::string&)> scriptHandler_;
    std::map<std::string, foundation::Error> failures_;
};

} // namespace quillan::ui
