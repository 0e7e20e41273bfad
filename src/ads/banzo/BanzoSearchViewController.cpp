/*
 * Runs the search screen: a bar on top, with a help page and a suggestion table sharing the space
 * below. Each change of text starts a suggestion download, and its reply fills the table if the
 * text still matches. A search, from the keyboard or a tapped row, ends in performSearch, which
 * sends the query as the ad's click and leaves a spinner up. Downloads and keyboard observers
 * reach the screen through weak pointers, so neither keeps it alive; downloads_ holds the requests
 * still running.
 */
#include "src/ads/banzo/BanzoSearchViewController.h"

#include "platform/foundation/Text.h"
#include "platform/ui/Application.h"
#include "platform/ui/Font.h"
#include "src/ads/banzo/BanzoAd.h"
#include "src/ads/banzo/BanzoDelegateWrapper.h"
#include "src/ads/banzo/BanzoSearchBar.h"
#include "src/ads/banzo/BanzoURLDownload.h"
#include "src/ads/banzo/BanzoUtil.h"
#include "src/ads/banzo/BanzoView.h"
#include "src/formats/JSONDeserializer.h"

namespace quillan::banzo {

namespace {

// An exact comparison, used both to decide whether there is a help page and to filter where that
// page may go.
bool isWebScheme(const std::string& scheme) { return scheme == "http" || scheme == "https"; }

} // namespace

// Ends whatever could still report to the screen. Nothing called from here may use selfPointer, as
// no shared owner is left.
BanzoSearchViewController::~BanzoSearchViewController() {
    stopObservingKeyboard();
    for (const auto& download : downloads_) download->cancel();
}

// Needs the screen to be owned by a shared pointer already, so it cannot serve in a constructor.
std::shared_ptr<BanzoSearchViewController> BanzoSearchViewController::selfPointer() {
    return std::static_pointer_cast<BanzoSearchViewController>(Responder::shared_from_this());
}

void BanzoSearchViewController::presentFromView(const std::shared_ptr<BanzoView>& view,
                                                const std::shared_ptr<BanzoAd>& ad,
                                                std::weak_ptr<BanzoDelegateWrapper> delegate) {
    // Stored before the screen is taken, because typing and searching both read it.
    ad_ = ad;
    commandeerScreenFromAdView(view, kPresentAnimation, std::move(delegate));
}

// ---- The screen ----------------------------------------------------------------------------------

void BanzoSearchViewController::loadViewWithBounds(const ui::Rect& bounds) {
    auto content = modalContentView();
    if (!content) return;
    auto self = selfPointer();
    const double width = bounds.width(), height = bounds.height(), barHeight = searchBarHeight_;
    content->setBackgroundColor(ui::Color::darkGrayColor());

    searchBar_ = BanzoSearchBar::create(ui::Rect(0, 0, width, barHeight), tileImage_);
    searchBar_->setDelegate(std::weak_ptr<ui::SearchBarDelegate>(self));
    searchBar_->setPlaceholder(placeholderText_);
    searchBar_->setAutoresizingMask(ui::kAutoresizingFlexibleWidth);
    content->addSubview(searchBar_);

    // With bounds of 320 by 480 and a bar 44 high, table and help page both get y 44 and height
    // 436.
    const ui::Rect below(0, barHeight, width, height - barHeight);
    tableView_ = std::make_shared<ui::TableView>(below);
    tableView_->setDataSource(std::weak_ptr<ui::TableViewDataSource>(self));
    tableView_->setDelegate(std::weak_ptr<ui::TableViewDelegate>(self));
    tableView_->setScrollEnabled(true);
    // Stays hidden until a reply brings at least one suggestion.
    tableView_->setHidden(true);
    tableView_->setAutoresizingMask(ui::kAutoresizingFlexibleWidth);
    content->addSubview(tableView_);

    downloads_.clear();
    // An empty address or another scheme makes no help page, so helpWebView_ may be null
    // everywhere else. When made, it is added after the table and so covers it.
    if (isWebScheme(ui::WebRequest(webpageURL_).scheme())) {
        helpWebView_ = std::make_shared<ui::WebView>(below);
        helpWebView_->setFetchPolicy(ui::WebFetchPolicy::backgroundTraffic(BanzoURLDownload::kTotalTimeoutInterval));
        helpWebView_->setDelegate(std::weak_ptr<ui::WebViewDelegate>(self));
        helpWebView_->setAutoresizingMask(ui::kAutoresizingFlexibleWidth);
        helpWebView_->loadRequest(ui::WebRequest(webpageURL_));
        content->addSubview(helpWebView_);
    }
}

void BanzoSearchViewController::landingPageDidAppear() {
    // The check keeps a repeated appearance from registering a second pair of observers.
    if (keyboardObservers_.empty()) {
        std::weak_ptr<BanzoSearchViewController> weak = selfPointer();
        auto& center = foundation::NotificationCenter::defaultCenter();
        keyboardObservers_.push_back(
            center.addObserver(ui::kKeyboardDidShowNotification, nullptr, [weak](const foundation::Notification& n) {
                if (auto self = weak.lock()) self->keyboardDidShow(n);
            }));
        keyboardObservers_.push_back(
            center.addObserver(ui::kKeyboardWillHideNotification, nullptr, [weak](const foundation::Notification& n) {
                if (auto self = weak.lock()) self->keyboardWillHide(n);
            }));
    }
    // Comes after the observers are registered, so that the keyboard this brings up is noticed and
    // the table shrinks for it.
    if (searchBar_) searchBar_->becomeFirstResponder();
}

void BanzoSearchViewController::landingPageWillDisappear() { stopObservingKeyboard(); }

void BanzoSearchViewController::stopObservingKeyboard() {
    auto& center = foundation::NotificationCenter::defaultCenter();
    // The tokens are cleared afterwards, which makes a second call harmless (disappearing, then
    // destruction) and lets the next appearance register again.
    for (auto token : keyboardObservers_) center.removeObserver(token);
    keyboardObservers_.clear();
}

void BanzoSearchViewController::keyboardDidShow(const foundation::Notification& notification) {
    auto content = modalContentView();
    if (!content || !tableView_) return;
    const auto* value = notification.userInfo.find(ui::kKeyboardBoundsUserInfoKey);
    const auto keyboard = value ? ui::rectFromString(value->stringValue()) : std::nullopt;
    // Missing or unreadable bounds count as no keyboard. Otherwise the table ends at the
    // keyboard's top: content 480 high, a bar of 44 and a keyboard of 216 leave it 220.
    const double keyboardHeight = keyboard ? keyboard->height() : 0;
    const ui::Rect bounds = content->bounds();
    tableView_->setFrame(ui::Rect(0, searchBarHeight_, bounds.width(),
                                  bounds.height() - searchBarHeight_ - keyboardHeight));
}

void BanzoSearchViewController::keyboardWillHide(const foundation::Notification&) {
    auto content = modalContentView();
    if (!content || !tableView_) return;
    // Gives the table back the height the keyboard took, from the content's present bounds.
    const ui::Rect bounds = content->bounds();
    tableView_->setFrame(ui::Rect(0, searchBarHeight_, bounds.width(), bounds.height() - searchBarHeight_));
}

bool BanzoSearchViewController::webViewShouldStartLoadWithRequest(ui::WebView&, const ui::WebRequest& request,
                                                                  ui::WebViewNavigationType) {
    // The help page may load web addresses and "about" pages such as about:blank; any other
    // scheme, "tel" for one, is refused.
    const std::string scheme = request.scheme();
    return isWebScheme(scheme) || scheme == "about";
}

void BanzoSearchViewController::didReceiveMemoryWarning() {
    BanzoModalViewController::didReceiveMemoryWarning();
    // The help page is given up for good until the view is loaded again; the other methods check
    // for null and go on without it.
    if (!helpWebView_) return;
    helpWebView_->stopLoading();
    helpWebView_->removeFromSuperview();
    helpWebView_.reset();
}

// ---- Typing and suggestions ----------------------------------------------------------------------

void BanzoSearchViewController::searchBarTextDidChange(ui::SearchBar&, const std::string& text) {
    // Both views fill the same area, so their order decides which is seen: the help page for an
    // empty bar, the table once there is text.
    if (helpWebView_)
        if (auto content = modalContentView()) {
            if (text.empty()) content->bringSubviewToFront(helpWebView_);
            else content->sendSubviewToBack(helpWebView_);
        }
    if (suggestionUrl_ && !text.empty()) {
        // Joined with "&", so suggestionUrl_ has to carry its first query parameter already. Text,
        // keys and values are encoded so that an "&" typed by the user cannot split the request.
        std::string request = *suggestionUrl_ + "&query=" + BanzoURLDownload::encodeURL(text);
        auto wrapper = ad_ ? ad_->delegate() : nullptr;
        if (wrapper)
            for (const auto& [key, value] : wrapper->userDemographicInfo())
                request += "&" + BanzoURLDownload::encodeURL(key) + "=" +
                           BanzoURLDownload::encodeURL(value.isString() ? *value.string() : value.stringValue());
        auto download = BanzoURLDownload::create();
        download->setMaximumLength(kMaximumSuggestionsLength);
        std::weak_ptr<BanzoSearchViewController> weak = selfPointer();
        download->setDelegate(std::weak_ptr<void>(selfPointer()));
        download->setSuccessSelector([weak](const std::shared_ptr<BanzoURLDownload>& d) {
            if (auto self = weak.lock()) self->suggestionDownloadDidSucceed(d);
        });
        download->setFailureSelector([weak](const std::shared_ptr<BanzoURLDownload>& d) {
            if (auto self = weak.lock()) self->suggestionDownloadDidFail(d);
        });
        // The text travels as the identifier, by which the reply is later matched against the bar.
        download->setIdentifier(text);
        // Held before loading starts, so the download has an owner and endDownload finds it
        // however soon it ends.
        downloads_.insert(download);
        download->loadContentsOfURLAtString(request);
        // Leaves the former suggestions standing until the new reply arrives; only the path below
        // clears them at once.
        return;
    }
    if (tableView_) tableView_->setHidden(true);
    suggestions_.clear();
    if (tableView_) tableView_->reloadData();
}

void BanzoSearchViewController::suggestionDownloadDidSucceed(const std::shared_ptr<BanzoURLDownload>& download) {
    // Holds the screen until the method returns, whatever the calls below release.
    auto keep = selfPointer();
    // Only the reply for the text now in the bar counts: one for an earlier text arrives late.
    if (searchBar_ && download->identifier() == searchBar_->text()) {
        suggestions_.clear();
        // If "red" is in the bar, a reply for "re" never gets here but is still ended below. The
        // parser has the same size cap as the download, and a reply that cannot be read leaves the
        // list empty.
        auto reply = formats::JSONDeserializer(formats::JSONLimits::capped(kMaximumSuggestionsLength))
                         .deserializeAsDictionary(download->data());
        const foundation::Array* data = reply ? (*reply)["data"].array() : nullptr;
        if (data && !data->empty()) {
            for (const auto& entry : *data) {
                // Strings and numbers become rows; entries of other kinds are skipped, so there
                // may be fewer rows than entries.
                if (const std::string* text = entry.string()) suggestions_.push_back(*text);
                else if (entry.isNumber()) suggestions_.push_back(entry.stringValue());
            }
            if (tableView_ && !suggestions_.empty()) tableView_->setHidden(false);
        }
        if (tableView_) tableView_->reloadData();
    }
    endDownload(download);
}

void BanzoSearchViewController::suggestionDownloadDidFail(const std::shared_ptr<BanzoURLDownload>& download) {
    auto keep = selfPointer();
    // Undoes the block performSearch puts on the bar. The suggestions already shown are kept.
    if (searchBar_) searchBar_->setUserInteractionEnabled(true);
    endDownload(download);
}

void BanzoSearchViewController::endDownload(const std::shared_ptr<BanzoURLDownload>& download) {
    // A copy of its own, since erasing from the set may drop the last other reference while the
    // download is still in use.
    auto held = download;
    held->cancel();
    downloads_.erase(held);
}

// ---- The table -----------------------------------------------------------------------------------

int BanzoSearchViewController::tableViewNumberOfRowsInSection(ui::TableView&, int) {
    return static_cast<int>(suggestions_.size());
}

std::shared_ptr<ui::TableViewCell> BanzoSearchViewController::tableViewCellForRowAtIndexPath(
    ui::TableView& table, const ui::IndexPath& indexPath) {
    // A row outside the list gets an empty text instead of reading past the end.
    const std::string suggestion =
        indexPath.row >= 0 && static_cast<std::size_t>(indexPath.row) < suggestions_.size()
            ? suggestions_[static_cast<std::size_t>(indexPath.row)]
            : std::string();
    // The suggestion itself is the reuse identifier, so a dequeued cell already bears the right
    // text and only its font is set.
    auto cell = table.dequeueReusableCellWithIdentifier(suggestion);
    if (!cell) cell = BanzoUtil::newTableViewCellWithStyle(ui::TableViewCellStyle::Default, suggestion, suggestion);
    BanzoUtil::setFontForUITableViewCell(*cell, ui::Font::fontWithName("Helvetica", 15));
    return cell;
}

void BanzoSearchViewController::tableViewDidSelectRowAtIndexPath(ui::TableView& table,
                                                                 const ui::IndexPath& indexPath) {
    auto cell = table.cellForRowAtIndexPath(indexPath);
    std::optional<std::string> text = cell ? BanzoUtil::textForUITableViewCell(*cell) : std::nullopt;
    // The list answers when the table has no cell for the row or the cell has no text.
    if (!text && indexPath.row >= 0 && static_cast<std::size_t>(indexPath.row) < suggestions_.size())
        text = suggestions_[static_cast<std::size_t>(indexPath.row)];
    if (text) performSearch(*text);
}

// ---- Searching -----------------------------------------------------------------------------------

void BanzoSearchViewController::searchBarSearchButtonClicked(ui::SearchBar& searchBar) {
    performSearch(searchBar.text());
}

void BanzoSearchViewController::searchBarCancelButtonClicked(ui::SearchBar&) {
    // Keeps the screen alive through its own dismissal.
    auto keep = selfPointer();
    if (searchBar_) searchBar_->resignFirstResponder();
    relinquishScreen();
}

void BanzoSearchViewController::performSearch(const std::string& query) {
    // An empty query does nothing, so the bar stays usable.
    if (query.empty()) return;
    auto keep = selfPointer();
    if (searchBar_) {
        searchBar_->setUserInteractionEnabled(false);
        searchBar_->setShowsCancelButton(false);
    }
    auto ad = ad_;
    if (ad) {
        auto wrapper = ad->delegate();
        foundation::Dictionary data = wrapper ? wrapper->userDemographicInfo() : foundation::Dictionary();
        // Set after the demographic values are copied in, so the click carries both the query and
        // those values.
        data.set("query", query);
        ad->clickWithData(data);
    }
    // Read before the table is removed, as the spinner is centred where the table stood.
    const ui::Rect tableFrame = tableView_ ? tableView_->frame() : ui::Rect();
    if (tableView_) tableView_->removeFromSuperview();
    if (helpWebView_) helpWebView_->removeFromSuperview();
    // Shows the query in the bar when it came from a tapped row and not from typing.
    if (searchBar_) searchBar_->setText(query);
    spinner_ = std::make_shared<ui::ActivityIndicatorView>(ui::ActivityIndicatorViewStyle::White);
    // Half of 25 is taken off each middle: a table at y 44, 320 wide and 220 high, has its middle
    // at 160, 154, which puts the spinner at 147.5, 141.5.
    spinner_->setFrame(ui::Rect(tableFrame.midX() - 12.5, tableFrame.midY() - 12.5, 25, 25));
    spinner_->startAnimating();
    if (auto content = modalContentView()) content->addSubview(spinner_);
}

ui::LoadOutcome BanzoSearchViewController::loadOutcome() const {
    // Only a help page with an address can be waited for; without one the screen counts as loaded.
    return helpWebView_ && !helpWebView_->request().url.empty() ? ui::webPageOutcome(*helpWebView_) : ui::LoadOutcome::loaded();
}

} // namespace quillan::banzo
