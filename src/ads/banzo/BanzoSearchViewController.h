#pragma once
// Main thread only.
// The full-screen search screen a search ad opens: it slides in with the search bar (and the
// advertiser's tile) on top and the optional help page below, asks the suggestion service at
// every keystroke (only the reply for the text now in the bar counts), lists the suggestions,
// and sends the chosen query with the ad's click. The landing page the click opens closes this
// screen with it.

#include "platform/foundation/NotificationCenter.h"
#include "platform/ui/Control.h"
#include "platform/ui/Image.h"
#include "platform/ui/ScrollView.h"
#include "platform/ui/TextInput.h"
#include "platform/ui/WebView.h"
#include "src/ads/banzo/BanzoModalViewController.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quillan::banzo {

class BanzoAd;
class BanzoDelegateWrapper;
class BanzoSearchBar;
class BanzoURLDownload;
class BanzoView;

class BanzoSearchViewController : public BanzoModalViewController,
                                  public ui::SearchBarDelegate,
                                  public ui::TableViewDataSource,
                                  public ui::TableViewDelegate,
                                  public ui::WebViewDelegate {
public:
    // The slide in from below.
    static constexpr int kPresentAnimation = 2;
    // The most of a suggestions answer the screen takes: a list of a few words each, a few
    // hundred bytes; 64 KiB holds hundreds of them. A longer one shows no suggestions, as any
    // answer that cannot be read.
    static constexpr std::size_t kMaximumSuggestionsLength = 64 * 1024;

    ~BanzoSearchViewController() override;

    void setSearchBarHeight(double height) { searchBarHeight_ = static_cast<float>(height); }
    double searchBarHeight() const { return searchBarHeight_; }
    void setTileImage(std::shared_ptr<ui::Image> image) { tileImage_ = std::move(image); }
    std::shared_ptr<ui::Image> tileImage() const { return tileImage_; }
    void setSuggestionUrl(std::optional<std::string> url) { suggestionUrl_ = std::move(url); }
    const std::optional<std::string>& suggestionUrl() const { return suggestionUrl_; }
    void setPlaceholderText(std::string text) { placeholderText_ = std::move(text); }
    const std::string& placeholderText() const { return placeholderText_; }
    // Empty for no help page.
    void setWebpageURL(std::string url) { webpageURL_ = std::move(url); }
    const std::string& webpageURL() const { return webpageURL_; }

    // Keeps the ad and takes over the screen from the banner (held while the screen is up).
    void presentFromView(const std::shared_ptr<BanzoView>& view, const std::shared_ptr<BanzoAd>& ad,
                         std::weak_ptr<BanzoDelegateWrapper> delegate);
    // The query goes with the ad's click; nothing for an empty one.
    void performSearch(const std::string& query);

    std::shared_ptr<BanzoAd> clickedAd() const { return ad_; }
    std::shared_ptr<BanzoSearchBar> searchBar() const { return searchBar_; }
    std::shared_ptr<ui::TableView> tableView() const { return tableView_; }
    std::shared_ptr<ui::WebView> helpWebView() const { return helpWebView_; }
    std::shared_ptr<ui::ActivityIndicatorView> spinner() const { return spinner_; }
    const std::vector<std::string>& suggestions() const { return suggestions_; }
    std::size_t downloadsInFlight() const { return downloads_.size(); }
    // The help page, when it shows one; the suggestions are a help to typing, not what it shows.
    ui::LoadOutcome loadOutcome() const override;

    // The screen.
    void loadViewWithBounds(const ui::Rect& bounds) override;
    void landingPageDidAppear() override;
    void landingPageWillDisappear() override;
    bool shouldDismissWhenChildIsDismissed() const override { return true; }
    void didReceiveMemoryWarning() override;

    // The help page stays on the web: a page the ad names, and every page it leads to, loads
    // only over http(s) (a "file:" help URL would show the device's own files).
    bool webViewShouldStartLoadWithRequest(ui::WebView& webView, const ui::WebRequest& request,
                                           ui::WebViewNavigationType type) override;

    // The keyboard (its bounds in the notification).
    void keyboardDidShow(const foundation::Notification& notification);
    void keyboardWillHide(const foundation::Notification& notification);

    // The search bar.
    void searchBarTextDidChange(ui::SearchBar& searchBar, const std::string& text) override;
    void searchBarSearchButtonClicked(ui::SearchBar& searchBar) override;
    void searchBarCancelButtonClicked(ui::SearchBar& searchBar) override;

    // The suggestion downloads.
    void suggestionDownloadDidSucceed(const std::shared_ptr<BanzoURLDownload>& download);
    void suggestionDownloadDidFail(const std::shared_ptr<BanzoURLDownload>& download);

    // The suggestion table.
    int numberOfSectionsInTableView(ui::TableView&) override { return 1; }
    int tableViewNumberOfRowsInSection(ui::TableView&, int section) override;
    std::shared_ptr<ui::TableViewCell> tableViewCellForRowAtIndexPath(ui::TableView& table,
                                                                     const ui::IndexPath& indexPath) override;
    void tableViewDidSelectRowAtIndexPath(ui::TableView& table, const ui::IndexPath& indexPath) override;

private:
    std::shared_ptr<BanzoSearchViewController> selfPointer();
    void stopObservingKeyboard();
    void endDownload(const std::shared_ptr<BanzoURLDownload>& download);

    float searchBarHeight_ = 0;
    std::shared_ptr<ui::Image> tileImage_;
    std::optional<std::string> suggestionUrl_;
    std::string placeholderText_, webpageURL_;
    std::shared_ptr<BanzoSearchBar> searchBar_;
    std::shared_ptr<ui::TableView> tableView_;
    std::vector<std::string> suggestions_;
    std::set<std::shared_ptr<BanzoURLDownload>> downloads_;
    std::shared_ptr<ui::WebView> helpWebView_;
    std::shared_ptr<ui::ActivityIndicatorView> spinner_;
    std::shared_ptr<BanzoAd> ad_;
    std::vector<foundation::NotificationCenter::Token> keyboardObservers_;
};

} // namespace quillan::banzo
