/*
 * Shows one feed entry as an HTML page in a web view, with a pager, sharing, a banner and a strip
 * for audio, and supplies the routes that open this screen and the web browser. Loading the view
 * picks the entry and wires up the web view; each appearance and rotation then lays the screen out
 * and loads the page afresh. The first request after such a load is the page itself, and later
 * link clicks go to the players, mail, the system or the in-app browser. The navigation bar and
 * the pager are shared with neighbouring screens, so their state is set on appearing and handed
 * back on leaving.
 */
#include "src/screens/EntryViewController.h"

#include "platform/foundation/FileManager.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Text.h"
#include "platform/foundation/URL.h"
#include "platform/ui/Application.h"
#include "platform/ui/Window.h"
#include "platform/ui/web/PageGate.h"
#include "src/content/LinkUtilities.h"
#include "src/core/GlobalVariables.h"
#include "src/formats/ColorExpanded.h"
#include "src/formats/HTMLSanitizer.h"
#include "src/net/Reachability.h"
#include "src/screens/FeedTableViewController.h"
#include "src/screens/MoviePlayers.h"
#include "src/screens/NavigationBarBackground.h"
#include "src/screens/SnoopWindow.h"
#include "src/screens/URLExtension.h"

#include <fstream>
#include <mutex>
#include <sstream>

namespace quillan::screens {

using core::GlobalVariables;

namespace {
// The y at which moveBar rests the visible navigation bar.
constexpr double kNavBarStartPosition = 20.0;

// One process-wide set of values behind the static setters. The lock covers adsFactory, which
// setAdsFactory writes and viewDidAppear copies.
struct Settings {
    std::mutex lock;
    EntryViewController::AdsFactory adsFactory;
    std::string storeHost = "apps.store.example";
    std::string mobilizerHost = "mobilizer.quillan.example";
};
Settings& settings() {
    static Settings s;
    return s;
}

std::string textOr(const content::OptionalString& s) { return s ? *s : std::string(); }

// Tests a fixed set of ASCII blanks, so the result does not depend on the locale and bytes of
// multi-byte characters are left alone. Text made only of blanks gives "".
std::string trimmed(std::string_view s) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return std::string(s);
}

// Null when there is no delegate or its window is of another type, so callers test it before use.
std::shared_ptr<SnoopWindow> snoopWindow() {
    auto delegate = ui::Application::sharedApplication().delegate();
    return delegate ? std::dynamic_pointer_cast<SnoopWindow>(delegate->window()) : nullptr;
}
} // namespace

// Walks the format once, putting the next value at each "%@" and a single percent sign at each
// "%%"; any other percent sign is copied as it stands, so "width:50%;" survives. Inserted values
// are not scanned again, so a "%@" inside an entry's title stays text. The format "%@: 5%% %@"
// with the one value "a" gives "a: 5% ".
std::string fillTemplate(std::string_view format, const std::vector<std::string>& values) {
    std::string out;
    out.reserve(format.size());
    std::size_t next = 0;
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (format[i] == '%' && i + 1 < format.size()) {
            if (format[i + 1] == '@') {
                if (next < values.size()) out += values[next];
                // Counts on even when the values have run out, so surplus places become empty;
                // surplus values are ignored.
                ++next;
                ++i;
                continue;
            }
            if (format[i + 1] == '%') {
                out += '%';
                ++i;
                continue;
            }
        }
        out += format[i];
    }
    return out;
}

namespace {
// Finds the feed's module in the configuration, by address over the whole list first and only then
// by name. A later module with the right address therefore wins over an earlier one that merely
// has the right name. Without a match the result is empty.
foundation::Dictionary moduleForFeed(const std::shared_ptr<content::Feed>& feed) {
    if (!feed) return {};
    // Kept in a local because modules is taken from it and used through both passes.
    const foundation::Dictionary plist = GlobalVariables::getPlist();
    const foundation::Value& modules = plist["modules"];
    if (!modules.isArray()) return {};
    const auto url = feed->url();
    const auto key = feed->key();
    for (const auto& module : *modules.array()) {
        if (!module.isDictionary()) continue;
        auto moduleURL = GlobalVariables::textValue(GlobalVariables::lookup(module, "fields.url"));
        if (url && moduleURL && *moduleURL == *url) return *module.dictionary();
    }
    for (const auto& module : *modules.array()) {
        if (!module.isDictionary()) continue;
        auto name = GlobalVariables::textValue(GlobalVariables::lookup(module, "fields.name"));
        if (key && name && *name == *key) return *module.dictionary();
    }
    return {};
}

// The routes through which the feed list and the map's callouts open entries and web pages.
class EntryRoutes : public FeedListRoutes {
public:
    std::shared_ptr<ui::ViewController> entryScreen(const std::shared_ptr<content::Feed>& feed, int storyIndex,
                                                    bool showMediaPlayer, const std::shared_ptr<ui::SegmentedControl>& pager,
                                                    const foundation::Dictionary& module) override {
        // An empty module means the caller knew none, so it is looked up from the feed.
        auto screen = std::make_shared<EntryViewController>(feed, storyIndex, showMediaPlayer,
                                                            module.empty() ? moduleForFeed(feed) : module);
        screen->setChangePageButton(pager);
        return screen;
    }
    std::shared_ptr<ui::ViewController> webpageScreen(const WebpageRoute& route) override {
        // This browser is also used by gotoWebpageView, so the feed, index, address and parent are
        // set anew for each route.
        auto browser = WebpageViewController::shared();
        browser->setFeed(route.feed);
        browser->setStoryIndex(route.storyIndex);
        browser->setEntryURL(route.entryURL);
        browser->setParentController(route.parentController);
        if (route.title) browser->setTitle(*route.title);
        return browser;
    }
    void showWebPageView(const std::shared_ptr<ui::ViewController>& browser) override {
        // A controller of another type is ignored.
        if (auto page = std::dynamic_pointer_cast<WebpageViewController>(browser)) page->showWebPageView();
    }
};
} // namespace

// Must run before entries can be opened through the routes; the map's callout, for one, does
// nothing while none are set.
void installFeedListRoutes() { FeedTableViewController::setRoutes(std::make_shared<EntryRoutes>()); }

// The first value is for "previous", the second for "next". With three entries, index 0 gives
// {false, true}, index 1 {true, true} and index 2 {true, false}; a lone entry gives {false,
// false}.
std::pair<bool, bool> pageSegmentsEnabled(int index, int count) { return {index != 0, index + 1 != count}; }

// The factory replaces the standard banner controller in viewDidAppear; setting an empty one
// brings the standard controller back.
void EntryViewController::setAdsFactory(AdsFactory factory) {
    std::lock_guard<std::mutex> lock(settings().lock);
    settings().adsFactory = std::move(factory);
}
void EntryViewController::setAppStoreHost(std::string host) { settings().storeHost = std::move(host); }
const std::string& EntryViewController::appStoreHost() { return settings().storeHost; }
void EntryViewController::setMobilizerHost(std::string host) { settings().mobilizerHost = std::move(host); }
const std::string& EntryViewController::mobilizerHost() { return settings().mobilizerHost; }

std::string EntryViewController::mobilizerURL(const std::string& url) {
    // Unescaping before escaping keeps an address that is already escaped from being escaped
    // twice, which would turn "%20" into "%2520". The second trim removes blanks that unescaping
    // has brought out at the ends.
    std::string target = trimmed(percentUnescape(trimmed(url)));
    return "http://" + mobilizerHost() + "/gwt/x?u=" + percentEscapeAll(target) +
           "&btnGo=Go&source=wax&ie=UTF-8&oe=UTF-8";
}

EntryViewController::EntryViewController(std::shared_ptr<content::Feed> feed, int storyIndex, bool showMediaPlayer,
                                         foundation::Dictionary module)
    : feed_(std::move(feed)), storyIndex_(storyIndex), showPlayer_(showMediaPlayer), module_(std::move(module)) {
    setHidesBottomBarWhenPushed(true);
}

EntryViewController::~EntryViewController() {
    // The observers were registered under this raw pointer, so they must be gone before the
    // address can be used again.
    foundation::NotificationCenter::defaultCenter().removeObserver(this);
    // Passes its own web view, since a following screen may have given the window another one by
    // now.
    if (auto window = snoopWindow(); window && webView_) window->clearWebView(webView_.get());
}

std::shared_ptr<WebpageViewController> EntryViewController::webpageController() const {
    // A browser set on this screen wins over the shared one; changePage passes browser_ on so that
    // the choice holds while paging.
    return browser_ ? browser_ : WebpageViewController::shared();
}

bool EntryViewController::adsConfigured() const { return ads::AdsViewController::slotSetting().hosted; }

// The link that sharing and "View in Browser" act on; null without an entry or without links.
std::shared_ptr<content::EntryLink> EntryViewController::firstLink() const {
    auto item = entry();
    if (!item) return nullptr;
    auto links = item->linksInOriginalOrder();
    return links.empty() ? nullptr : links.front();
}

void EntryViewController::loadView() { setView(std::make_shared<ui::View>(ui::Rect(0, 0, 320, 368))); }

void EntryViewController::viewDidLoad() {
    MasterController::viewDidLoad();
    isPageLoaded_ = false;
    auto item = entryAtIndex(feed_, storyIndex_);
    entry_ = item;
    const bool hasLinks = item && !item->links().empty();
    // With an empty configuration the share flags keep the values they had. The browser choice
    // depends on the entry having links, not on a setting.
    if (!GlobalVariables::getPlist().empty()) {
        shareWeblink_ = hasLinks;
        shareTwitter_ = configFlag("configuration.share_twitter");
        shareSocialnet_ = configFlag("configuration.share_socialnet");
        shareEmail_ = configFlag("configuration.share_email");
    }
    // An existing web view is kept, so loading the view a second time after an unload reuses it.
    if (!webView_) webView_ = std::make_shared<ui::WebView>();
    view()->addSubview(webView_);
    webView_->setDelegate(std::weak_ptr<ui::WebViewDelegate>(self()));
    webView_->setScalesPageToFit(true);
    webView_->setDataDetectorTypes(ui::kDataDetectorTypeLink);

    // The action button needs three things: the setting does not hide it, the entry has links, and
    // the first of them has an address.
    if (!configFlag("hide_weblink_button") && hasLinks) {
        // The navigation item holds the button and this screen holds the item, so the handler
        // takes a weak pointer to avoid a cycle.
        std::weak_ptr<EntryViewController> weak = self();
        auto action = std::make_shared<ui::BarButtonItem>(ui::BarButtonSystemItem::Action,
                                                          [weak](const std::shared_ptr<ui::BarButtonItem>&) {
                                                              if (auto s = weak.lock()) s->actionButtonTapped();
                                                          });
        auto link = firstLink();
        if (link && !textOr(link->href()).empty()) navigationItem()->setRightBarButtonItem(action);
        if (auto nav = navigationController())
            UINavigationBarCategory::resetBackground(*nav->navigationBar(), UINavigationBarCategory::kHeaderBackgroundTag);
    }

    if (auto window = snoopWindow()) window->setWebView(webView_);
    std::weak_ptr<EntryViewController> weak = self();
    auto& center = foundation::NotificationCenter::defaultCenter();
    // Loading the view again would otherwise register the handlers twice, and two calls of
    // tapWebView for one tap would cancel each other out.
    center.removeObserver(this);
    center.addObserver(this, kSingleTapNotification, nullptr, [weak](const foundation::Notification&) {
        if (auto s = weak.lock()) s->tapWebView();
    });
    center.addObserver(this, kAutoHideNavBarNotification, nullptr, [weak](const foundation::Notification&) {
        if (auto s = weak.lock()) s->autoHideNavBar();
    });

    // The strip that takes the player's view; resize moves it to the foot of the page.
    mediaPlayerContainer_ = std::make_shared<ui::View>(ui::Rect(0, 0, 320, 18));
    mediaPlayerContainer_->setAutoresizingMask(ui::kAutoresizingFlexibleWidth);
    setAudioView(mediaPlayerContainer_);
    view()->addSubview(mediaPlayerContainer_);

    // Starting state for the layout: fromRootView_ makes the first resize skip restoring the
    // scroll position, and beforeAdLoaded_ keeps the banner off the screen until an ad has
    // arrived.
    scrollPosition_ = 0;
    navBarFrameIsHidden_ = false;
    fromRootView_ = true;
    beforeAdLoaded_ = true;
    if (changePageButton_) {
        if (auto nav = navigationController()) nav->navigationBar()->addSubview(changePageButton_);
    }
}

void EntryViewController::viewDidUnload() {
    // The web view outlives the unloaded view, so it is detached here; viewDidLoad connects it
    // again.
    if (webView_) webView_->setDelegate({});
    MasterController::viewDidUnload();
}

void EntryViewController::viewWillAppear(bool animated) {
    MasterController::viewWillAppear(animated);
    auto item = entry();
    if (item && item->title() && configFlag("display_details_title")) setTitle(*item->title());
    // Layout comes before the load, so the page is loaded into a web view that already has its
    // size. The page is built anew at each appearance.
    resize();
    resizeWebpage();
    if (auto nav = navigationController()) {
        auto bar = nav->navigationBar();
        UINavigationBarCategory::removeBackgroundWithTag(*bar, UINavigationBarCategory::kHeaderBackgroundTag);
        bar->setTranslucent(true);
        nav->setNavigationBarHidden(false);
        // The pager may still sit on the bar from viewDidLoad or from the screen before, so it is
        // added only when it has no superview.
        if (changePageButton_ && !changePageButton_->superview()) bar->addSubview(changePageButton_);
    }
    navBarFrameIsHidden_ = false;
    tapped_ = false;
    if (changePageButton_) {
        changePageButton_->setHidden(false);
        std::weak_ptr<EntryViewController> weak = self();
        // Coming back to this screen must not leave two handlers on the pager, or one tap would
        // change the page twice.
        changePageButton_->removeTarget(this);
        changePageButton_->addTarget(
            this,
            [weak](const std::shared_ptr<ui::Control>&) {
                if (auto s = weak.lock()) s->changePage();
            },
            ui::kControlEventValueChanged);
        // The count is taken from the same ordering that the story index refers to.
        const int count = feed_ ? static_cast<int>(feed_->entriesInOriginalOrder().size()) : 0;
        auto [previous, next] = pageSegmentsEnabled(storyIndex_, count);
        changePageButton_->setEnabled(previous, 0);
        changePageButton_->setEnabled(next, 1);
    }
}

void EntryViewController::viewDidAppear(bool animated) {
    MasterController::viewDidAppear(animated);
    if (!adsConfigured()) return;
    AdsFactory factory;
    {
        // The factory is copied under the lock and called after it is released, so a factory that
        // itself calls setAdsFactory does not deadlock on the mutex.
        std::lock_guard<std::mutex> lock(settings().lock);
        factory = settings().adsFactory;
    }
    dropAdsView(); // shown again without having left: one banner at a time
    if (factory)
        adsView_ = factory("Detail_View", self());
    else
        adsView_ = ads::AdsViewController::create("Detail_View", std::weak_ptr<ads::AdsViewControllerDelegate>(self()));
}

void EntryViewController::viewWillDisappear(bool animated) {
    MasterController::viewWillDisappear(animated);
    // The pager stays on the shared navigation bar after this screen has gone, so it is hidden and
    // stops calling this screen; the next entry screen shows it again in viewWillAppear.
    if (changePageButton_) {
        changePageButton_->removeTarget(this);
        changePageButton_->setHidden(true);
    }
    if (webView_) webView_->stopLoading();
}

void EntryViewController::viewDidDisappear(bool animated) {
    MasterController::viewDidDisappear(animated);
    dropAdsView();
}

void EntryViewController::dropAdsView() {
    if (!adsView_) return;
    // Moving the pointer out first leaves adsView_ null, so a layout set off during the teardown
    // no longer sees the banner.
    auto banner = std::move(adsView_);
    // The banner goes quiet now, whoever else still holds its controller.
    if (auto controller = std::dynamic_pointer_cast<ads::AdsViewController>(banner)) controller->tearDown();
    // Asking for the view could create it, so one that was never loaded is left alone.
    if (banner->isViewLoaded()) banner->view()->removeFromSuperview();
}

void EntryViewController::adReceivedCallback() {
    // Cleared before resize, which reads the flag to decide whether to add the banner and, for
    // controllers of another type, whether to leave room for it.
    beforeAdLoaded_ = false;
    resize();
}

void EntryViewController::adRequestSucceeded() {
    QLOG(this, "Meridian ad request succeeded");
    adReceivedCallback();
}
void EntryViewController::adRequestFailed() { QLOG(this, "Meridian ad request failed"); }
void EntryViewController::adWasTapped() { QLOG(this, "meridian ad was tapped"); }
void EntryViewController::adWillOpenApp() { QLOG(this, "meridian will open app"); }

std::string EntryViewController::publisherId() const {
    return GlobalVariables::textForKeyPath("ads.ad_tag").value_or("");
}

void EntryViewController::resize() {
    // Asking for the view also loads it if need be, and viewDidLoad creates the web view and the
    // strip used below.
    auto root = view();
    const bool landscape = ui::isLandscape(interfaceOrientation());
    auto banner = std::dynamic_pointer_cast<ads::AdsViewController>(adsView_);
    // The standard controller says for itself whether it holds an ad. Any other controller from
    // the factory counts as filled once adReceivedCallback has run.
    const bool adShown = adsConfigured() && adsView_ && (banner ? banner->adLoaded() : !beforeAdLoaded_);
    const double width = landscape ? 480 : 320;
    // The page gives up height for the banner only in portrait; in landscape its height is the
    // same with or without an ad.
    const double height =
        landscape ? kEntryPageLandscapeHeight : (adShown ? kEntryPageHeightAboveBanner : kEntryPageHeight);
    webView_->setFrame(ui::Rect(0, 0, width, height));
    // The banner starts where the page ends.
    if (adsView_) adsView_->view()->setFrame(ui::Rect(0, height, root->frame().width(), kEntryBannerHeight));
    if (changePageButton_)
        changePageButton_->setFrame(landscape ? ui::Rect(190, 2, 100, 28) : ui::Rect(110, 7, 100, 30));
    // The strip lies over the last 18 points of the page rather than below it.
    mediaPlayerContainer_->setFrame(ui::Rect(0, height - 18, root->frame().width(), 18));
    // A player that is playing or paused has its view moved into the strip and fitted to it; in
    // other states it is left where it is.
    if (auto player = moviePlayer()) {
        auto state = player->playbackState();
        if ((state == ui::MoviePlaybackState::Playing || state == ui::MoviePlaybackState::Paused) && player->view()) {
            player->view()->setFrame(mediaPlayerContainer_->bounds());
            mediaPlayerContainer_->addSubview(player->view());
        }
    }
    if (!beforeAdLoaded_ && adsView_) root->addSubview(adsView_->view());
    tapped_ = false;
    // Returns to the offset that autoHideNavBar last read, except on the first layout after the
    // view was loaded.
    if (!fromRootView_)
        webView_->stringByEvaluatingJavaScriptFromString("window.scrollTo(0," + std::to_string(scrollPosition_) + ")");
    fromRootView_ = false;
}

// Builds the page from the bundled template, the module's snippets and the entry's fields; without
// an entry it gives "".
std::string EntryViewController::pageHTML() {
    auto item = entry();
    if (!item) return "";
    const foundation::Value& fields = module_["fields"];
    // Script and style snippets are joined, script first, because they share one place in the
    // template.
    std::string snippets;
    if (fields.isDictionary()) {
        if (auto js = GlobalVariables::textValue(GlobalVariables::lookup(fields, "js_snippet"))) snippets += *js;
        if (auto css = GlobalVariables::textValue(GlobalVariables::lookup(fields, "css_snippet"))) snippets += *css;
    }
    // The configuration gives channels from 0 to 255 and the colour takes 0 to 1, so a setting of
    // 51 becomes 0.2.
    auto channel = [](const char* key) {
        return static_cast<float>(GlobalVariables::floatForKeyPath(std::string("configuration.") + key) / 255.0);
    };
    const std::string colour = formats::UIColor_Expanded::hexStringFromColor(
        ui::Color::rgb(channel("row_title_red"), channel("row_title_green"), channel("row_title_blue"), 1.0f));

    // The places in the template are filled by position, so the values passed to fillTemplate must
    // keep the order of the "%@" marks in the file. A missing template leaves the format empty and
    // the page blank.
    std::string format;
    if (auto path = foundation::pathForResource("entry_view_header", "html"); !path.empty()) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream buffer;
        buffer << in.rdbuf();
        format = buffer.str();
    } else {
        QLOG(this, "the page template entry_view_header.html is missing from the bundle");
    }
    const std::string playButton = foundation::pathForResource("play-button", "jpg");
    // Title, author and date are text and stay text. The content (or summary) is the entry's
    // markup: it goes in as HTML, but as it comes from the network, only once sanitised.
    return fillTemplate(format, {item->toJavascript(), colour, snippets, escapeHTML(textOr(item->title())),
                                 escapeHTML(textOr(item->author())), escapeHTML(textOr(item->updated())),
                                 playButton.empty() ? std::string() : "file://" + playButton,
                                 formats::sanitizedHTML(textOr(item->getDisplayContent()))});
}

std::vector<std::string> EntryViewController::summaryLines() const {
    std::vector<std::string> lines;
    if (!webView_) return lines;
    // Read back from the web view, so the lines describe the page last loaded into it. Empty lines
    // in the middle are kept and a final line break adds none: "a\n\nb\n" gives "a", "" and "b".
    std::string text = formats::plainTextFromHTML(webView_->html());
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    for (auto& line : remarkLines()) lines.push_back(std::move(line));
    return lines;
}

std::vector<std::string> EntryViewController::remarkLines() const {
    // A standard banner describes itself; without one, a problem with the slot's setting is
    // reported, and otherwise there is no remark.
    if (auto banner = std::dynamic_pointer_cast<ads::AdsViewController>(adsView_)) return {banner->summaryLine()};
    if (const auto setting = ads::AdsViewController::slotSetting(); !setting.problem.empty())
        return {"banner: none: " + setting.problem};
    return {};
}

std::string EntryViewController::baseURL() const {
    auto item = entry();
    if (!feed_ || !item) return "";
    auto host = feed_->host();
    auto useHost = item->useHost();
    // Without this flag the page gets no base, even when the feed's address is known.
    if (!useHost || !*useHost) return "";
    // The body's relative addresses are the feed's own: its address is their base (the host
    // alone would lose the port and the path), for a feed fetched from one.
    if (auto address = feed_->url()) {
        // The scheme is lowercased before comparing, so "HTTP" counts too. An address with another
        // scheme or without a host is passed over, and the feed's host is tried instead.
        auto url = foundation::URL::parse(*address);
        const std::string scheme = url ? foundation::asciiLowercase(url->scheme()) : std::string();
        if ((scheme == "http" || scheme == "https") && !url->host().empty()) return *address;
    }
    if (host && !host->empty()) return *host;
    return "";
}

void EntryViewController::resizeWebpage() {
    // Called for its effect: it loads the view if need be, and with it the web view used below.
    view();
    // Must be cleared before the load starts, because the delegate takes the next request for the
    // page itself only while this is false.
    isPageLoaded_ = false;
    webView_->loadHTMLString(pageHTML(), baseURL());
}

bool EntryViewController::webViewShouldStartLoadWithRequest(ui::WebView&, const ui::WebRequest& request,
                                                            ui::WebViewNavigationType type) {
    // The first request after resizeWebpage is the entry's own page and is let through whatever
    // its type.
    if (!isPageLoaded_) {
        ui::Application::sharedApplication().setNetworkActivityIndicatorVisible(true);
        isPageLoaded_ = true;
        return true;
    }
    // Requests that no tapped link caused load in place. From here on each tapped link is handled
    // elsewhere and the answer is false, so the entry's page stays.
    if (type != ui::WebViewNavigationType::LinkClicked) return true;
    const std::string& url = request.url;
    auto item = entry();
    // Video is tested first, so a link to a video goes to the player even if it would also match a
    // later case.
    if (content::LinkUtilities::isVideo(url)) {
        playVideoAtURL(url);
    } else if (url.find("play://") != std::string::npos) {
        // The link's own address is not used: it stands for the entry's media link. An entry
        // without one does nothing, and the tap is still consumed.
        auto media = item ? item->getMediaLink() : nullptr;
        if (media) {
            if (media->isAudio())
                playAudioWithLink(*media);
            else
                playVideoWithLink(*media);
        }
    } else if (auto at = url.find("browser://"); at != std::string::npos) {
        std::string target = url;
        target.replace(at, std::string("browser://").size(), "http://");
        ui::Application::sharedApplication().openURL(target);
    } else if (request.scheme() == "mailto") {
        if (ui::MailComposeViewController::canSendMail()) {
            auto composer = URLExtension::composerWithInfoFromUrl(
                url, std::weak_ptr<ui::MailComposeViewControllerDelegate>(self()));
            presentModalViewController(composer, true);
        } else {
            ui::AlertView::create("Failed!", "Failed to open mail composer.", {}, "OK")->show();
        }
    } else {
        gotoWebpageView(url);
    }
    return false;
}

void EntryViewController::webViewDidFinishLoad(ui::WebView& web) {
    ui::Application::sharedApplication().setNetworkActivityIndicatorVisible(false);
    auto item = entry();
    if (!item) return;
    // The play button is revealed only for an entry with a media link, once the page holds the
    // element to change.
    if (item->getMediaLink())
        web.stringByEvaluatingJavaScriptFromString(
            "document.getElementById('play-button-container').style.display='block';");
    // Search entries show the thumbnail by address alone; timeline entries need a thumbnail image
    // as well.
    const std::string type = textOr(item->type());
    const std::string address = textOr(item->thumbnailURL());
    // An address longer than any page may ask for would never load: it is not written into the
    // page, where a feed's reply could make it megabytes of script.
    if ((type == "twitterSearch" || (type == "twitterUserTimeline" && item->thumbnailImage())) &&
        address.size() <= ui::WebView::pageLimits().maximumRequestBytes) {
        // The address comes from the feed: it goes in as a string literal it cannot leave.
        web.stringByEvaluatingJavaScriptFromString("document.getElementById('tarsel-thumbnail-image').src='" +
                                                   content::stringByEscapingForJavascript(address) + "';");
        web.stringByEvaluatingJavaScriptFromString(
            "document.getElementById('tarsel-thumbnail-image').style.display='inline';");
    }
}

void EntryViewController::webLinkPressed() {
    // Without a connection the tap does nothing, and the browser keeps its earlier address.
    if (!net::NetworkCheck::hasInternet()) return;
    auto link = firstLink();
    if (!link) return;
    gotoWebpageView(textOr(link->href()));
}

void EntryViewController::gotoWebpageView(const std::string& url) {
    auto browser = webpageController();
    browser->setFeed(feed_);
    browser->setStoryIndex(storyIndex_);
    browser->setEntryURL(url);
    // Addresses that contain the store's host go to the system, and no browser screen is pushed.
    if (url.find(appStoreHost()) != std::string::npos) {
        ui::Application::sharedApplication().openURL(url);
        return;
    }
    // Replaces the plain address set above, so the store test has to look at the original url.
    if (module_["use_veltro_mobilizer"].boolValue()) browser->setEntryURL(mobilizerURL(url));
    browser->setParentController("desc");
    auto item = entry();
    if (item && item->title() && configFlag("display_details_title")) browser->setTitle(*item->title());
    // The browser will share this navigation bar, so a bar hidden while reading is brought back
    // before the push.
    moveBar(true);
    if (auto nav = navigationController()) {
        nav->pushViewController(browser, true);
        // The page is shown only after the browser has been pushed; without a navigation
        // controller neither happens.
        browser->showWebPageView();
    }
}

// Slides the navigation bar in or out over half a second. A hidden bar is moved above the top edge
// by its own height, so one 44 high goes to y = -44, and a shown one returns to y = 20.
void EntryViewController::moveBar(bool shown) {
    navBarFrameIsHidden_ = !shown;
    auto nav = navigationController();
    if (!nav) return;
    auto bar = nav->navigationBar();
    // The bar must be unhidden before the animation, or it would slide in unseen.
    if (shown) nav->setNavigationBarHidden(false);
    const ui::Rect f = bar->frame();
    // The block captures locals by reference, so it must have run by the time this method returns.
    ui::View::animateWithDuration(0.5, [&] {
        bar->setFrame(ui::Rect(0, shown ? kNavBarStartPosition : -f.height(), f.width(), f.height()));
    });
}

void EntryViewController::tapWebView() {
    if (navBarFrameIsHidden_) {
        // Marks the bar as called up by hand, which keeps autoHideNavBar from hiding it again at
        // the next scroll.
        tapped_ = true;
        moveBar(true);
    } else {
        moveBar(false);
    }
}

void EntryViewController::autoHideNavBar() {
    if (!webView_) return;
    // An answer that is not a number reads as 0.
    const long offsetHeight =
        std::strtol(webView_->stringByEvaluatingJavaScriptFromString("document.body.offsetHeight").c_str(), nullptr, 10);
    scrollPosition_ = static_cast<int>(
        std::strtol(webView_->stringByEvaluatingJavaScriptFromString("window.pageYOffset").c_str(), nullptr, 10));
    // The last offset that still counts as the middle of the page. A document 1000 high in a view
    // 416 high gives 583: at offset 300 the bar hides, while at 0 or at the end, 584, it comes
    // back.
    const double limit = static_cast<double>(offsetHeight) - webView_->frame().height() - 1;
    if (scrollPosition_ > 0 && scrollPosition_ <= limit) {
        if (!tapped_) moveBar(false);
    } else {
        QLOG(this, "Tapped");
        // Reaching either end clears the mark left by a tap, so scrolling on from there hides the
        // bar again.
        tapped_ = false;
        moveBar(true);
    }
}

void EntryViewController::changePage() {
    if (!changePageButton_) return;
    // A segment counts only while it is enabled, and viewWillAppear disables the one that would
    // lead past the first or last entry.
    const int segment = changePageButton_->selectedSegmentIndex();
    int target;
    if (segment == 0 && changePageButton_->isEnabledForSegmentAtIndex(0))
        target = storyIndex_ - 1;
    else if (segment == 1 && changePageButton_->isEnabledForSegmentAtIndex(1))
        target = storyIndex_ + 1;
    else
        return;
    // Each entry gets a new screen, which takes over the player flag, the module, the pager and
    // the browser.
    auto next = std::make_shared<EntryViewController>(feed_, target, showPlayer_, module_);
    next->setChangePageButton(changePageButton_);
    next->setWebpageController(browser_);
    auto nav = navigationController();
    if (!nav) return;
    // The pop may drop the last other owner of this screen, so this pointer keeps it alive until
    // the method returns.
    auto keep = self();
    // Popping first replaces this screen instead of stacking on it, so going back leads to where
    // the first entry was opened from. It also lets this screen release the pager before the next
    // one takes it.
    nav->popViewControllerAnimated(false);
    nav->pushViewController(next, false);
}

void EntryViewController::willAnimateRotationToInterfaceOrientation(int, double) {
    // A hidden bar is put back above the edge using its present height, since its frame may have
    // changed with the rotation.
    if (navBarFrameIsHidden_) {
        if (auto nav = navigationController()) {
            auto bar = nav->navigationBar();
            const ui::Rect f = bar->frame();
            bar->setFrame(ui::Rect(0, -f.height(), f.width(), f.height()));
        }
    }
    resize();
    resizeWebpage();
}

// The sheet holds only the choices that are switched on, so a button's index varies. The click
// handler goes by title, and the texts here must match those it compares.
void EntryViewController::actionButtonTapped() {
    std::vector<std::string> buttons;
    if (shareWeblink_) buttons.push_back("View in Browser");
    if (shareTwitter_) buttons.push_back("Share on Twitter");
    if (shareSocialnet_) buttons.push_back("Share on SocialNet");
    if (shareEmail_) buttons.push_back("Send in Email");
    ui::ActionSheet::create("", std::weak_ptr<ui::ActionSheetDelegate>(self()), "Cancel", "", buttons)
        ->showInView(view());
}

void EntryViewController::actionSheetClickedButtonAtIndex(ui::ActionSheet& sheet, int index) {
    auto link = firstLink();
    auto item = entry();
    if (!link || !item) return;
    const std::string title = sheet.buttonTitleAtIndex(index);
    const std::string itemTitle = textOr(item->title());
    const std::string href = textOr(link->href());
    if (title == "View in Browser") {
        webLinkPressed();
    } else if (title == "Share on Twitter") {
        // Each share screen is made at its first use and then kept, which works because this
        // screen stays with one entry.
        if (!twitterShare_) twitterShare_ = ShareViewController::create(kShareServiceTwitter, itemTitle, href);
        presentModalViewController(twitterShare_, true);
    } else if (title == "Share on SocialNet") {
        if (!socialnetShare_) {
            socialnetShare_ = ShareViewController::create(kShareServiceSocialNet, itemTitle, href);
            socialnetShare_->setDescription(shareDescription(textOr(item->formattedDescription())));
            socialnetShare_->setThumbnailURL(textOr(item->thumbnailURL()));
            socialnetShare_->messageView()->setText("");
        }
        presentModalViewController(socialnetShare_, true);
    } else if (title == "Send in Email") {
        // Unlike the share screens, the composer is made anew each time, so a draft does not carry
        // over.
        auto composer = std::make_shared<ui::MailComposeViewController>();
        composer->setMailComposeDelegate(std::weak_ptr<ui::MailComposeViewControllerDelegate>(self()));
        composer->setSubject(itemTitle);
        composer->setMessageBody(shareMailBody(itemTitle, href, bundleName(), configFlag("is_tarsel_publish")), true);
        presentModalViewController(composer, true);
    }
}

void EntryViewController::mailComposeControllerDidFinishWithResult(ui::MailComposeViewController&,
                                                                   ui::MailComposeResult, const foundation::Error*) {
    // Sent, cancelled and failed mails all end the same way: the result and the error are not
    // looked at.
    becomeFirstResponder();
    dismissModalViewControllerAnimated(true);
}

LoadOutcome EntryViewController::loadOutcome() const {
    // Before the view is loaded there is no web view to ask, so the outcome is given as not
    // loaded.
    return webView_ ? ui::webPageOutcome(*webView_) : LoadOutcome::notLoaded("it shows no entry");
}

} // namespace quillan::screens
