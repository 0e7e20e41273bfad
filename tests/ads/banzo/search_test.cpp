// The search ad: its composed banner picture, the search screen it slides in (bar with the tile,
// help page, keyboard), suggestions from a loopback suggestion service at every keystroke with
// late replies dropped, the query sent with the click, and the screen closing with the landing
// page that click opened.
#include "banzo_fixture.h"

#include "platform/ui/Window.h"
#include "src/ads/banzo/BanzoController.h"
#include "src/ads/banzo/BanzoModalHelper.h"
#include "src/ads/banzo/BanzoSearchAdView.h"
#include "src/ads/banzo/BanzoSearchBar.h"
#include "src/ads/banzo/BanzoSearchViewController.h"
#include "src/ads/banzo/BanzoWebViewController.h"

#include <cstdlib>

namespace banzo_test {
namespace {

using banzo::BanzoSearchViewController;
using M = BanzoDelegateMethod;

// The advertiser's suggestion service and help page: answers by the typed text ("query"), and
// can hold the answer for one text until let go.
class SuggestionServer {
public:
    SuggestionServer() : http_([this](const test::HTTPServerRequest& r) { return answer(r); }) {}
    // A handler waiting in answer() leaves its loop once held_ no longer matches its text, so the
    // hold is lifted here before http_ is taken down.
    ~SuggestionServer() { release(); }

    std::string url(const std::string& path) const { return http_.url(path); }
    // The reply for a typed text (as it stands encoded in the request).
    void reply(const std::string& encodedQuery, test::HTTPServerReply answer) {
        // Handlers look replies up while a test may still be adding them, hence the lock. A second
        // reply for the same text replaces the first.
        std::lock_guard lock(mutex_);
        replies_[encodedQuery] = std::move(answer);
    }
    void hold(const std::string& encodedQuery) {
        std::lock_guard lock(mutex_);
        // One text is held at a time. Holding another lets the earlier one go at the next look its
        // handler takes in answer().
        held_ = encodedQuery;
    }
    void release() {
        std::lock_guard lock(mutex_);
        held_.reset();
    }
    // Gives the targets as received, still percent-encoded. Loads of the help page are left out,
    // so the size of the list is the number of suggestion requests.
    std::vector<std::string> suggestionTargets() const {
        std::vector<std::string> out;
        for (const auto& r : http_.receivedRequests())
            if (foundation::hasPrefix(r.target, "/suggest")) out.push_back(r.target);
        return out;
    }

private:
    static std::string queryOf(const std::string& target) {
        // For "/suggest?q=&query=ab&d%5Bpc%5D=x" this cuts out "ab": the match is 7 characters
        // long, and the value runs to the next ampersand. The empty "q=" before it is not matched.
        auto at = target.find("&query=");
        if (at == std::string::npos) return "";
        at += 7;
        // An ampersand typed by the user arrives as %26, so it does not end the value early. With
        // no further parameter find() gives npos, and substr() then stops at the end of the
        // target.
        return target.substr(at, target.find('&', at) - at);
    }
    test::HTTPServerReply answer(const test::HTTPServerRequest& request) {
        // The help page is answered before the hold is looked at, so holding a text does not delay
        // it.
        if (request.target == "/help.html")
            return test::HTTPServerReply::ok("<html><body><p>Type a tide port.</p></body></html>",
                                             {{"Content-Type", "text/html"}});
        const std::string query = queryOf(request.target);
        // Waits while this text is the held one. The lock is dropped before each sleep, otherwise
        // release() could never get in and requests for other texts would be stuck as well.
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                // An empty held_ differs from every string, the empty one included, so with no
                // hold the loop ends on its first pass.
                if (held_ != query) break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        std::lock_guard lock(mutex_);
        auto it = replies_.find(query);
        // A text nobody registered gets a well-formed empty list, so a test needs replies just for
        // the texts whose suggestions it checks.
        if (it == replies_.end()) return test::HTTPServerReply::ok(R"({"data":[]})");
        return it->second;
    }

    mutable std::mutex mutex_;
    std::map<std::string, test::HTTPServerReply> replies_;
    std::optional<std::string> held_;
    // Declared last on purpose: it is built after the mutex, the map and the hold that answer()
    // uses, and destroyed before them. Moved further up, a request could meet members that are
    // already gone.
    test::LoopbackHTTPServer http_;
};

test::HTTPServerReply suggestions(const std::string& json) {
    return test::HTTPServerReply::ok(json, {{"Content-Type", "application/json"}});
}

// A list of the one suggestion, padded to `size` bytes.
test::HTTPServerReply suggestionsOfSize(const std::string& suggestion, std::size_t size) {
    // The fixed parts around "tide" take 26 bytes, so a size of 100 gets 74 letters of padding.
    // The size must be no smaller than the fixed parts, as the subtraction is unsigned.
    const std::string before = R"({"data":[")" + suggestion + R"("],"pad":")", after = R"("})";
    return suggestions(before + std::string(size - before.size() - after.size(), 'x') + after);
}

// A list of `count` one-letter suggestions.
test::HTTPServerReply suggestionsOfCount(std::size_t count) {
    // The first entry is already in the text, so the loop adds count - 1 more: 3 gives
    // ["a","a","a"]. The whole is 4 * count + 10 bytes, which lets a list reach the limit on
    // values while it is far below the limit on bytes.
    std::string json = R"({"data":["a")";
    for (std::size_t i = 1; i < count; ++i) json += R"(,"a")";
    return suggestions(json + "]}");
}

class SearchTest : public BanzoTest {
protected:
    void SetUp() override {
        BanzoTest::SetUp();
        cacheIcons();
        // The tests count the present and dismiss notices, look for the two colours in the
        // banner's pixels, and expect the postal code in the suggestion request and in the click.
        host->implement({M::WillPresentFullScreenModalFromAd, M::DidPresentFullScreenModalFromAd,
                         M::WillDismissFullScreenModalFromAd, M::DidDismissFullScreenModalFromAd,
                         M::AdBackgroundColorForAd, M::PrimaryTextColorForAd, M::PostalCode});
        host->postal = "SW1A 1AA";
        // openSearch() sends its touches to this window, so the host's view has to be showing in
        // it before a banner is added.
        window = keyWindowShowing(host->screen->view());
        // The default answer to a click, which opens a landing page. A test that wants the click
        // to fail sets another one before searching.
        server.setClickAnswer(server.fixture("click_answer.json"));
    }
    void TearDown() override {
        // A failed ASSERT leaves a test before its own release(), so the hold is lifted here
        // first. Otherwise the held reply would still be pending while the screens and the fixture
        // are taken down.
        suggest.release();
        closeScreensLeftUp();
        window.reset();
        BanzoTest::TearDown();
    }
    // The search ad shown at the bottom of the host's screen; its click opens a landing page.
    void showAd(bool withPlaceholder = true) {
        std::string body = server.fixture("search_ad.json");
        // The fixture's ad points at the ad server for suggestions and help. Both addresses are
        // moved to the suggestion server, which can answer by text and hold a reply.
        body = foundation::replacingOccurrences(body, server.url("/suggest?q="), suggest.url("/suggest?q="));
        body = foundation::replacingOccurrences(body, server.url("/help.html"), suggest.url("/help.html"));
        body = foundation::replacingOccurrences(body, "\"6\":\"search\"", "\"6\":\"screen\",\"18\":\"search\"");
        // Without this entry the screen shows "Search the harbour" as its placeholder instead of
        // "Search tides".
        if (!withPlaceholder) body = foundation::replacingOccurrences(body, ",\"21\":\"Search tides\"", "");
        server.setAd(body);
        banner = requestBanner();
        // An ASSERT in a helper returns from the helper alone, not from the test that called it.
        ASSERT_EQ(nextNotice(), "didReceiveAd");
        // The banner covers y from 400 to 448, so the tap at (100, 420) in openSearch() lands on
        // it.
        banner->setFrame(ui::Rect(0, 400, 320, 48));
        host->screen->view()->addSubview(banner);
        // The ad's view is the subview with tag 1. If it is of another class the cast gives null,
        // and the check below reports it.
        for (auto& s : banner->subviews())
            if (s->tag() == 1) adView = std::dynamic_pointer_cast<banzo::BanzoSearchAdView>(s);
        ASSERT_TRUE(adView);
        ad = banner->controller()->currentlyDisplayedAd();
    }
    // A tap on the banner opens the search screen.
    std::shared_ptr<BanzoSearchViewController> openSearch() {
        // Touch down and up at the same point, a tenth of a second apart, make the tap.
        window->touchesBeganAt({{100, 420}}, 1);
        window->touchesEndedAt({{100, 420}}, 1.1);
        auto search = banner->controller()->searchController();
        // ASSERT cannot be used in a function that returns a value, so these are EXPECTs and the
        // callers assert on the returned controller.
        EXPECT_TRUE(search);
        EXPECT_EQ(host->screen->modalViewController(), search);
        return search;
    }
    void typeInto(const std::shared_ptr<BanzoSearchViewController>& search, const std::string& text) {
        // The outer bar is the ad's own view and the inner one the system's search bar inside it.
        // Text is added to what is already there: "a" and then "b" asks for "ab".
        search->searchBar()->searchBar()->typeText(text);
    }
    bool settled(const std::shared_ptr<BanzoSearchViewController>& search) {
        // The count is also zero before anything is typed, so call this after typing. It gives
        // false if replies are still outstanding when waitFor() gives up.
        return waitFor([&] { return search->downloadsInFlight() == 0; });
    }

    // Declared before the views, so it is destroyed after them and its URLs stay served for as
    // long as they exist.
    SuggestionServer suggest;
    std::shared_ptr<ui::Window> window;
    std::shared_ptr<banzo::BanzoView> banner;
    std::shared_ptr<banzo::BanzoSearchAdView> adView;
    std::shared_ptr<banzo::BanzoAd> ad;
};

bool near(std::uint32_t pixel, std::uint32_t expected, int tolerance = 8) {
    // Compares the four bytes one by one, with alpha in the lowest. They are widened to int first
    // so that a difference may be negative: 0xF8 against 0xFF is 7 apart and passes with the
    // default tolerance of 8.
    for (int shift = 0; shift < 32; shift += 8)
        if (std::abs(static_cast<int>(pixel >> shift & 0xFF) - static_cast<int>(expected >> shift & 0xFF)) > tolerance)
            return false;
    return true;
}

TEST_F(SearchTest, TheBannerIsOneComposedPicture) {
    showAd();
    ASSERT_TRUE(adView->pictureView());
    auto picture = adView->pictureView()->image();
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->size(), ui::Size(320, 48));
    // The action icon has no view of its own, since whatever the banner shows is already drawn
    // into the picture.
    EXPECT_FALSE(adView->actionIconView());
    const auto& layout = adView->layout();
    // The label is measured in 40 points and stands 4 points from the right edge.
    EXPECT_LE(layout.labelRect.width(), 40);
    // The banner is 320 wide, so the right edge is at 320 - 4 = 316, whatever width the text came
    // to.
    EXPECT_DOUBLE_EQ(layout.labelRect.maxX(), 316);
    // A 39 point tile centred in 48 points starts at (48 - 39) / 2 = 4.5. It ends at x = 6 + 39 =
    // 45, where the search bar begins.
    EXPECT_EQ(layout.tileRect, ui::Rect(6, 4.5, 39, 39));
    // The bar takes what is left between the tile and the label: with a label of the full 40
    // points that is 320 - 45 - 40 - 4 = 231.
    EXPECT_EQ(layout.searchBarRect, ui::Rect(45, 0, 320 - 45 - layout.labelRect.width() - 4, 48));

    const std::uint32_t blue = 0x0000FFFF, white = 0xFFFFFFFF;
    // The bar's own left edge (its tint, the host's ad colour) fills the background.
    EXPECT_TRUE(near(picture->pixelAt(318, 1), blue)) << std::hex << picture->pixelAt(318, 1);
    // Both samples lie outside the parts drawn on top: x = 318 is right of the label, which ends
    // at 316, and x = 2 is left of the tile, which starts at 6.
    EXPECT_TRUE(near(picture->pixelAt(2, 46), blue)) << std::hex << picture->pixelAt(2, 46);
    // The bar's white field, empty at its right end.
    EXPECT_TRUE(near(picture->pixelAt(static_cast<int>(layout.searchBarRect.maxX()) - 14, 24), white));
    // Two points into the bar is still its tinted margin, before the white field starts.
    EXPECT_TRUE(near(picture->pixelAt(static_cast<int>(layout.searchBarRect.minX()) + 2, 24), blue));
    // The tile.
    auto tile = ad->userImage();
    // The tile starts at (6, 4.5), so picture point (25, 24) is tile point (19, 19.5). That falls
    // between two rows of the tile, and the wider tolerance of 24 leaves room for it.
    EXPECT_TRUE(near(picture->pixelAt(25, 24), tile->pixelAt(19, 19), 24))
        << std::hex << picture->pixelAt(25, 24) << " " << tile->pixelAt(19, 19);
    // The label in the host's primary colour (yellow).
    int yellow = 0;
    // Counts pixels with strong red and green and little blue. The blue background has no red and
    // cannot be counted. The label's rectangle may reach below the picture, so y also stops at 48.
    for (int y = static_cast<int>(layout.labelRect.minY()); y < static_cast<int>(layout.labelRect.maxY()) && y < 48; ++y)
        for (int x = static_cast<int>(layout.labelRect.minX()); x < 320; ++x) {
            auto p = picture->pixelAt(x, y);
            if ((p >> 24) > 200 && (p >> 16 & 0xFF) > 200 && (p >> 8 & 0xFF) < 100) ++yellow;
        }
    EXPECT_GT(yellow, 10);

    // Drawing: the picture, the first display noted, the impression counted.
    EXPECT_FALSE(ad->accountingPixelLoaded());
    // Receiving the ad and composing its picture do not count as an impression. The first drawing
    // does, and it sets the date of first render too.
    adView->displayIfNeeded();
    EXPECT_TRUE(ad->accountingPixelLoaded());
    ASSERT_TRUE(adView->dateOfFirstRender());
    EXPECT_NE(adView->lastDrawing().front().find("drawImage"), std::string::npos) << adView->lastDrawing().front();
    auto rendered = adView->renderedImage();
    EXPECT_EQ(rendered->pixelAt(318, 1), picture->pixelAt(318, 1));
}

TEST_F(SearchTest, TheScreenSlidesInWithBarHelpPageAndKeyboard) {
    struct Case {
        bool withPlaceholder;
        std::string placeholder;
    } cases[] = {{true, "Search tides"}, {false, "Search the harbour"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.placeholder);
        // Both cases run on the same host. Without this the second round would count the first
        // round's present and dismiss notices as well.
        host->notices.clear();
        showAd(c.withPlaceholder);
        auto search = openSearch();
        ASSERT_TRUE(search);
        EXPECT_EQ(search->animationType(), 2);
        EXPECT_EQ(search->placeholderText(), c.placeholder);
        EXPECT_EQ(search->searchBar()->placeholder(), c.placeholder);
        EXPECT_EQ(search->webpageURL(), suggest.url("/help.html"));
        EXPECT_EQ(host->count("didPresent:"), 1);
        auto content = search->modalContentView();
        const ui::Rect bounds = content->bounds();
        EXPECT_EQ(content->backgroundColor(), ui::Color::darkGrayColor());

        // The bar: the banner's height, the tile on a background of the black bar's edge.
        auto bar = search->searchBar();
        // The height of 48 is the banner's. Inside it the system bar starts at 45, which leaves
        // the tile the same place it has in the banner.
        EXPECT_EQ(bar->frame(), ui::Rect(0, 0, bounds.width(), 48));
        auto inner = bar->searchBar();
        EXPECT_EQ(inner->frame(), ui::Rect(45, 0, bounds.width() - 45, 48));
        EXPECT_EQ(inner->tintColor(), ui::Color::blackColor());
        EXPECT_EQ(inner->traits().autocorrectionType, ui::TextAutocorrectionType::No);
        EXPECT_EQ(inner->traits().autocapitalizationType, ui::TextAutocapitalizationType::None);
        EXPECT_TRUE(inner->showsCancelButton());
        ASSERT_TRUE(bar->tileImageView());
        auto background = bar->tileImageView()->image();
        // Opaque black with alpha in the lowest byte. The last column is well clear of the tile,
        // so it shows the bare background.
        EXPECT_EQ(background->pixelAt(static_cast<int>(bounds.width()) - 1, 1), 0x000000FFu);
        EXPECT_TRUE(near(background->pixelAt(25, 24), ad->userImage()->pixelAt(19, 19), 24));

        // The table waits hidden under the help page; the keyboard came up and the table
        // made room for it.
        auto table = search->tableView();
        EXPECT_TRUE(table->isHidden());
        EXPECT_TRUE(inner->isFirstResponder());
        // The table lies between the bar and the keyboard. The help page checked below keeps the
        // full height and runs on behind the keyboard.
        EXPECT_EQ(table->frame(), ui::Rect(0, 48, bounds.width(), bounds.height() - 48 - ui::kKeyboardHeight));
        auto help = search->helpWebView();
        ASSERT_TRUE(help);
        EXPECT_EQ(help->frame(), ui::Rect(0, 48, bounds.width(), bounds.height() - 48));
        // The last subview is the topmost, so the help page covers the table.
        EXPECT_EQ(content->subviews().back(), help);
        EXPECT_EQ(help->request().url, suggest.url("/help.html"));

        // A memory warning lets the help page go.
        search->didReceiveMemoryWarning();
        // The local pointer still holds the view, which is how its lost superview can be checked
        // after the controller has let go of it.
        EXPECT_FALSE(search->helpWebView());
        EXPECT_FALSE(help->superview());

        // Cancel: the keyboard goes (the table takes the height back) and the screen closes.
        inner->pressCancel();
        EXPECT_FALSE(inner->isFirstResponder());
        EXPECT_EQ(table->frame(), ui::Rect(0, 48, bounds.width(), bounds.height() - 48));
        EXPECT_FALSE(host->screen->modalViewController());
        EXPECT_EQ(host->count("didDismiss:"), 1);
        // The next round's showAd() adds a banner at the same place, so this one must be gone
        // before the next tap.
        banner->removeFromSuperview();
    }
}

TEST_F(SearchTest, OnlyAWebPageServesAsHelp) {
    showAd();
    struct Case {
        std::string url;
        bool helps;
    } cases[] = {{suggest.url("/help.html"), true}, {"file:///etc/hosts", false}, {"", false}, {"data:text/html,hi", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        // The controller is built by hand here, so that the URL can be chosen. Height and URL are
        // set before presenting, because the help view is already there, or missing, when
        // presentFromView() returns.
        auto search = std::make_shared<BanzoSearchViewController>();
        search->setSearchBarHeight(48);
        search->setWebpageURL(c.url);
        search->presentFromView(banner, ad, banner->controller()->pubDelegate());
        EXPECT_EQ(search->helpWebView() != nullptr, c.helps);
        if (c.helps) {
            // Nor does the page lead anywhere off the web.
            auto& help = *search->helpWebView();
            // The delegate method is asked directly, so no page is loaded. A link to a local file
            // is refused and one to the web is let through.
            EXPECT_FALSE(search->webViewShouldStartLoadWithRequest(help, ui::WebRequest("file:///etc/hosts"),
                                                                   ui::WebViewNavigationType::LinkClicked));
            EXPECT_TRUE(search->webViewShouldStartLoadWithRequest(help, ui::WebRequest(suggest.url("/more.html")),
                                                                  ui::WebViewNavigationType::LinkClicked));
        }
        // Closes the screen so that the next case can present its own.
        search->relinquishScreen();
    }
}

TEST_F(SearchTest, AReplyForAnEarlierTextIsIgnored) {
    showAd();
    auto search = openSearch();
    ASSERT_TRUE(search);
    suggest.reply("a", suggestions(R"({"data":["anchorage"]})"));
    suggest.reply("ab", suggestions(R"({"data":["aberdeen","abersoch"]})"));
    // The hold is set before typing. Otherwise the reply for "a" could arrive before "b" is typed.
    suggest.hold("a");
    typeInto(search, "a");
    // Waits until the request for "a" has reached the server, so that it is truly on its way when
    // the text changes.
    ASSERT_TRUE(waitFor([&] { return suggest.suggestionTargets().size() == 1; }));
    // Typing sends the help page behind.
    auto content = search->modalContentView();
    // The first subview is the lowest one.
    EXPECT_EQ(content->subviews().front(), search->helpWebView());
    // The text is now "ab". Its reply is not held, so it overtakes the one for "a".
    typeInto(search, "b");
    ASSERT_TRUE(waitFor([&] { return !search->tableView()->isHidden(); }));
    EXPECT_EQ(search->suggestions(), (std::vector<std::string>{"aberdeen", "abersoch"}));
    // Typing on does not cancel the earlier request: the one for "a" is still counted, and its
    // reply will be received.
    EXPECT_EQ(search->downloadsInFlight(), 1u);
    suggest.release();
    ASSERT_TRUE(settled(search));
    // The reply for "a" has now been received, yet "anchorage" has not replaced the list for "ab".
    EXPECT_EQ(search->suggestions(), (std::vector<std::string>{"aberdeen", "abersoch"}));
    auto table = search->tableView();
    EXPECT_EQ(table->numberOfRowsInSection(0), 2);
    // Lays the table out so that it has a cell to give for the row asked for below.
    table->layoutIfNeeded();
    table->layoutSubviews();
    auto cell = table->cellForRowAtIndexPath(ui::IndexPath::indexPathForRow(1, 0));
    ASSERT_TRUE(cell);
    EXPECT_EQ(cell->reuseIdentifier(), "abersoch");
    EXPECT_EQ(cell->textLabel()->text(), "abersoch");
    EXPECT_EQ(cell->textLabel()->font()->fontName(), "Helvetica");
    EXPECT_EQ(cell->textLabel()->font()->pointSize(), 15);

    // Clearing hides the table, drops the list and raises the help page.
    search->searchBar()->searchBar()->pressClear();
    EXPECT_TRUE(table->isHidden());
    EXPECT_TRUE(search->suggestions().empty());
    EXPECT_EQ(table->numberOfRowsInSection(0), 0);
    EXPECT_EQ(content->subviews().back(), search->helpWebView());
    // Still the two requests for "a" and "ab": clearing does not ask for suggestions for an empty
    // text.
    EXPECT_EQ(suggest.suggestionTargets().size(), 2u);
}

TEST_F(SearchTest, TheSuggestionRequestCarriesTheTextAndTheDemographics) {
    showAd();
    auto search = openSearch();
    ASSERT_TRUE(search);
    typeInto(search, "tide & time/2");
    ASSERT_TRUE(settled(search));
    auto targets = suggest.suggestionTargets();
    // The whole text is entered in one step and so makes one request, not one for each letter.
    ASSERT_EQ(targets.size(), 1u);
    // Space, ampersand and slash in the text are escaped, as are the brackets of d[pc]. A bare
    // ampersand would end the query at "tide " and start another parameter.
    EXPECT_EQ(targets[0], "/suggest?q=&query=tide%20%26%20time%2F2&d%5Bpc%5D=SW1A%201AA");
    auto query = parseQuery(targets[0].substr(targets[0].find('?') + 1));
    EXPECT_EQ(query, (std::map<std::string, std::vector<std::string>>{
                         {"q", {""}}, {"query", {"tide & time/2"}}, {"d[pc]", {"SW1A 1AA"}}}));
}

TEST_F(SearchTest, RepliesThatShowNoSuggestions) {
    showAd();
    auto search = openSearch();
    ASSERT_TRUE(search);
    // Each text is the one before plus a letter, so the cases can be typed one after another into
    // the same bar. The error status comes with a list that would be valid on its own, so it is
    // the status that keeps it from being shown.
    const std::vector<std::pair<std::string, test::HTTPServerReply>> cases = {
        {"x", suggestions("not json at all")},
        {"xy", suggestions(R"({"data":[]})")},
        {"xyz", suggestions(R"({"suggestions":["xyzzy"]})")},
        {"xyzw", suggestions(R"(["xyzw"])")},
        {"xyzwv", suggestions(R"({"data":"xyzwv"})")},
        {"xyzwvu", test::HTTPServerReply::status_(500, "Broken", R"({"data":["xyzwvu"]})")},
        // More than the screen takes: a byte, or a value (the object and its list count too).
        {"xyzwvut", suggestionsOfSize("xyzwvut", BanzoSearchViewController::kMaximumSuggestionsLength + 1)},
        {"xyzwvuts", suggestionsOfCount(BanzoSearchViewController::kMaximumSuggestionsLength / 8 - 1)},
    };
    for (const auto& [text, reply] : cases) suggest.reply(text, reply);
    for (const auto& [text, reply] : cases) {
        SCOPED_TRACE(text);
        // Types just the last letter, since the bar already holds the rest: for "xyz" it adds "z"
        // to "xy".
        typeInto(search, text.substr(text.size() - 1));
        ASSERT_EQ(search->searchBar()->text(), text);
        ASSERT_TRUE(settled(search));
        EXPECT_TRUE(search->tableView()->isHidden());
        EXPECT_TRUE(search->suggestions().empty());
        // A reply that shows nothing must not leave the bar locked, as a search does.
        EXPECT_TRUE(search->searchBar()->isUserInteractionEnabled());
    }
    // One request for each text: nothing was asked twice after a bad reply.
    EXPECT_EQ(suggest.suggestionTargets().size(), cases.size());
}

// A list of as many bytes and values as the screen takes is shown as any.
TEST_F(SearchTest, SuggestionsUpToWhatTheScreenTakesAreShown) {
    showAd();
    auto search = openSearch();
    ASSERT_TRUE(search);
    suggest.reply("t", suggestionsOfSize("tide", BanzoSearchViewController::kMaximumSuggestionsLength));
    // The list has two entries fewer than an eighth of the byte limit. With the object and the
    // list themselves it comes to exactly that eighth, one value less than the list refused in the
    // test above.
    suggest.reply("ti", suggestionsOfCount(BanzoSearchViewController::kMaximumSuggestionsLength / 8 - 2));
    typeInto(search, "t");
    ASSERT_TRUE(waitFor([&] { return !search->suggestions().empty(); }));
    EXPECT_EQ(search->suggestions(), std::vector<std::string>{"tide"});
    typeInto(search, "i");
    // The list for "t" has one entry and may still be showing, so waiting for more than one tells
    // the new list from the old.
    ASSERT_TRUE(waitFor([&] { return search->suggestions().size() > 1; }));
    EXPECT_EQ(search->suggestions().size(), BanzoSearchViewController::kMaximumSuggestionsLength / 8 - 2);
}

TEST_F(SearchTest, ChoosingASuggestionClicksWithTheQueryAndTheLandingPageClosesTheScreen) {
    showAd();
    auto search = openSearch();
    ASSERT_TRUE(search);
    // An empty search does nothing.
    search->searchBar()->searchBar()->pressSearch();
    EXPECT_FALSE(search->spinner());
    suggest.reply("ti", suggestions(R"({"data":["tide times","tide tables"]})"));
    typeInto(search, "ti");
    ASSERT_TRUE(waitFor([&] { return search->suggestions().size() == 2; }));
    auto table = search->tableView();
    // Taken now because the table leaves the screen with the tap, and the spinner is centred where
    // it was.
    const ui::Rect tableFrame = table->frame();
    // Holds back the answer to the click, so that the waiting state can be examined before the
    // landing page covers it.
    server.holdClicks(true);
    table->tapRowAtIndexPath(ui::IndexPath::indexPathForRow(1, 0));

    auto bar = search->searchBar();
    // Row 1 is the second suggestion. Its text replaces the typed "ti" in the bar and is what the
    // click sends.
    EXPECT_EQ(bar->text(), "tide tables");
    EXPECT_FALSE(bar->isUserInteractionEnabled());
    EXPECT_FALSE(bar->showsCancelButton());
    EXPECT_TRUE(bar->searchBar()->cancelButtonChangeAnimated());
    EXPECT_FALSE(table->superview());
    EXPECT_FALSE(search->helpWebView()->superview());
    auto spinner = search->spinner();
    ASSERT_TRUE(spinner);
    EXPECT_EQ(spinner->superview(), search->modalContentView());
    EXPECT_EQ(spinner->activityIndicatorViewStyle(), ui::ActivityIndicatorViewStyle::White);
    EXPECT_TRUE(spinner->isAnimating());
    // A square of 25 around the middle of the table: half of 25 is taken off each midpoint.
    EXPECT_EQ(spinner->frame(), ui::Rect(tableFrame.midX() - 12.5, tableFrame.midY() - 12.5, 25, 25));

    // The click carries the query beside the demographics.
    ASSERT_TRUE(waitFor([&] { return server.count("/click/se-3003") == 1; }));
    auto post = server.requests("/click/se-3003")[0];
    auto body = formats::JSONDeserializer::deserializer()->deserializeAsDictionary(foundation::dataFromString(post.body));
    ASSERT_TRUE(body) << post.body;
    EXPECT_EQ((*body)["query"].stringValue(), "tide tables");
    // In the click's JSON the key d[pc] stands as it is, while the suggestion request escapes its
    // brackets.
    EXPECT_EQ((*body)["d[pc]"].stringValue(), "SW1A 1AA");
    server.holdClicks(false);

    // The answer's landing page opens over the search screen; closing it closes both.
    ASSERT_TRUE(waitFor([&] { return search->modalViewController() != nullptr; }));
    auto page = std::dynamic_pointer_cast<banzo::BanzoWebViewController>(search->modalViewController());
    ASSERT_TRUE(page);
    // The link back to the search screen is what the closing below relies on to take both screens
    // down.
    EXPECT_EQ(page->modalHelper()->previousBanzoModal(), search);
    // Two screens went up, but the host is told once. The single didDismiss after both have closed
    // matches it.
    EXPECT_EQ(host->count("willPresent:"), 1);
    page->relinquishScreen();
    EXPECT_FALSE(host->screen->modalViewController());
    EXPECT_FALSE(search->modalViewController());
    EXPECT_EQ(host->count("didDismiss:"), 1);
    EXPECT_FALSE(banzo::BanzoModalHelper::onScreenModalViewController());
}

TEST_F(SearchTest, TheKeyboardsSearchButtonSearchesForTheText) {
    showAd();
    auto search = openSearch();
    ASSERT_TRUE(search);
    typeInto(search, "neap");
    // No reply is registered for "neap", so the list is empty. The search button works from the
    // bar's text and needs no suggestion.
    ASSERT_TRUE(settled(search));
    search->searchBar()->searchBar()->pressSearch();
    ASSERT_TRUE(waitFor([&] { return server.count("/click/se-3003") == 1; }));
    auto body = formats::JSONDeserializer::deserializer()->deserializeAsDictionary(
        foundation::dataFromString(server.requests("/click/se-3003")[0].body));
    ASSERT_TRUE(body);
    EXPECT_EQ((*body)["query"].stringValue(), "neap");
    ASSERT_TRUE(waitFor([&] { return search->modalViewController() != nullptr; }));
    std::dynamic_pointer_cast<banzo::BanzoModalViewController>(search->modalViewController())->relinquishScreen();
    EXPECT_FALSE(host->screen->modalViewController());
}

TEST_F(SearchTest, AFailedClickClosesTheScreen) {
    showAd();
    // Replaces the answer from SetUp() before the search is made.
    server.setClickAnswer("{}", 500);
    auto search = openSearch();
    ASSERT_TRUE(search);
    // Goes straight to the search without typing, so neither the bar nor the suggestions play a
    // part.
    search->performSearch("spring tide");
    ASSERT_TRUE(waitFor([&] { return !host->screen->modalViewController(); }));
    // The click is not tried again after the failure.
    EXPECT_EQ(server.count("/click/se-3003"), 1);
    EXPECT_EQ(host->count("didDismiss:"), 1);
}

} // namespace
} // namespace banzo_test
