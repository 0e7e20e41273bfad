/*
 * Drives the entry screen, the in-app browser and the sliding panel by tapping links, pressing
 * buttons and rotating, then checks the pages, frames and controllers that result. The fixture
 * builds a bundle directory, a feed of three entries and a window with a navigation controller. A
 * test writes its settings with configure, adjusts the model and then calls open, in that order,
 * because the screen takes both as it finds them when it is opened. The browser, the panel and the
 * ads factory are static state shared between tests, so they are cleared before and after each
 * one. The plain functions for templates, paging and sharing are tested without the fixture.
 */
#include "screens_fixture.h"

#include "platform/foundation/Log.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/PropertyList.h"
#include "src/content/LinkUtilities.h"
#include "src/core/GlobalVariables.h"
#include "src/screens/EntryViewController.h"
#include "src/screens/FeedTableViewController.h"
#include "src/screens/WebSliderViewController.h"
#include "src/screens/WebpageViewController.h"
#include "tests/support/OfflineWebPages.h"
#include "platform/ui/web/PageGate.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

using namespace quillan;
using namespace quillan::screens;
using foundation::Array;
using foundation::Dictionary;
using foundation::Value;

namespace {

// Holds the model and the window of one test. Entry and feed values have to be set before open,
// because the page is built from them when the screen loads.
class EntryScreensTest : public ScreensTest {
protected:
    // The order matters: the directory must exist before the copies, and bundle must be assigned
    // before configure, which writes global.plist into it.
    void SetUp() override {
        ScreensTest::SetUp();
        bundle = foundation::temporaryDirectory() + "/entry_bundle";
        std::filesystem::create_directories(bundle);
        // The directory has a fixed name and can survive from an earlier test. Without
        // overwrite_existing, copy_file would throw on the second run.
        for (const char* name : {"entry_view_header.html", "mime_types.plist"})
            std::filesystem::copy_file(std::string(QUILLAN_FIXTURES "/entry_bundle/") + name, bundle + "/" + name,
                                       std::filesystem::copy_options::overwrite_existing);
        foundation::setBundleDirectory(bundle);
        content::LinkUtilities::reset();
        configure({});
        ui::MailComposeViewController::setCanSendMail(true);
        // These statics outlive a test, so a browser, panel or factory left by an earlier one
        // would otherwise be picked up here.
        WebpageViewController::setShared(nullptr);
        WebSliderViewController::resetForTesting();
        EntryViewController::setAdsFactory({});

        store = content::DataStore::create();
        feed = store->createObjectOfClass<content::Feed>();
        for (int i = 0; i < 3; ++i) {
            auto e = store->createObjectOfClass<content::Entry>();
            e->setTitle("Item " + std::to_string(i));
            e->setOrder(i);
            e->setContent("Body " + std::to_string(i));
            e->setFeed(feed);
            auto link = store->createObjectOfClass<content::EntryLink>();
            link->setHref("http://news.example/" + std::to_string(i));
            link->setOrder(0);
            e->addLinksObject(link);
            entries.push_back(e);
        }

        window = std::make_shared<ui::Window>(ui::Rect(0, 0, 320, 480));
        // A plain controller sits at the bottom of the stack, so a screen pushed by open is the
        // second one and can be popped again.
        nav = std::make_shared<ui::NavigationController>(std::make_shared<ui::ViewController>());
        window->setRootViewController(nav);
        window->makeKeyAndVisible();
    }
    // Clears the screens' static state first and leaves the base class its own clean-up for last,
    // the reverse of SetUp.
    void TearDown() override {
        WebSliderViewController::resetForTesting();
        WebpageViewController::setShared(nullptr);
        EntryViewController::setAdsFactory({});
        core::GlobalVariables::resetForTesting();
        ScreensTest::TearDown();
    }

    // Writes a fresh global.plist with the given settings nested under "configuration" and the
    // entries of root beside them at the top level. A "configuration" key inside root is
    // overwritten. The file at copyPath is removed and the globals are reset afterwards, so that
    // values of an earlier call do not linger. Calling it twice in a test is fine, but a screen
    // that is already open is not rebuilt.
    void configure(Dictionary configuration, Dictionary root = {}) {
        root["configuration"] = Value(std::move(configuration));
        foundation::PropertyList::writeFile(Value(root), bundle + "/global.plist");
        std::filesystem::remove(core::GlobalVariables::copyPath());
        core::GlobalVariables::resetForTesting();
    }

    // Builds the screen for the entry at index and pushes it without animation, so a test can
    // inspect it on return. The pager is attached before the push, which lets the screen set its
    // segments while it is being shown.
    std::shared_ptr<EntryViewController> open(int index, Dictionary module = {}) {
        auto screen = std::make_shared<EntryViewController>(feed, index, false, std::move(module));
        screen->setChangePageButton(pager);
        nav->pushViewController(screen, false);
        return screen;
    }

    std::string bundle;
    std::shared_ptr<content::Feed> feed;
    std::vector<std::shared_ptr<content::Entry>> entries;
    std::shared_ptr<ui::Window> window;
    std::shared_ptr<ui::NavigationController> nav;
    // One control serves the screens made by open, as it is handed on when the page changes.
    // Segment 0 goes to the previous entry and segment 1 to the next.
    std::shared_ptr<ui::SegmentedControl> pager =
        std::make_shared<ui::SegmentedControl>(std::vector<std::string>{"up", "down"});
};

} // namespace

// Arguments are used up from left to right. "%%" yields one percent sign and takes no argument, so
// "b" goes to the second "%@"; the third finds none left and becomes empty. A lone percent at the
// end stays as it is.
TEST(EntryTemplate, FillsInOrderAndKeepsPercent) {
    EXPECT_EQ(fillTemplate("%@-%%-%@-%@", {"a", "b"}), "a-%-b-");
    EXPECT_EQ(fillTemplate("100%", {}), "100%");
}

// Compares the whole page byte for byte, so any change to the bundle's template has to be matched
// here.
TEST_F(EntryScreensTest, GoldenPageFromTheBundleTemplate) {
    // Colour parts may be numbers or numeric strings: 255, "16" and 0 become FF, 10 and 00, hence
    // #FF1000 in the expected style.
    configure(Dictionary{{"row_title_red", 255}, {"row_title_green", "16"}, {"row_title_blue", 0}});
    auto e = entries[1];
    e->setTitle("Tom & <Jerry>");
    e->setAuthor("Ann");
    feed->setHost("http://news.example/");
    e->setUseHost(true);
    // The two snippets are expected in the head exactly as written, whereas the title is escaped
    // for HTML.
    Dictionary module{{"fields", Dictionary{{"js_snippet", "<script>x()</script>"}, {"css_snippet", "<style></style>"}}}};
    auto screen = open(1, module);
    // toJavascript is called after the setters, so the expected script carries the same title and
    // author as the page.
    const std::string expected =
        "<html><head><script>" + e->toJavascript() +
        "</script><style>h1{color:#FF1000}</style><script>x()</script><style></style></head>"
        "<body style=\"width:100%\"><h1>Tom &amp; &lt;Jerry&gt;</h1><p>Ann | </p>"
        "<div id=\"play-button-container\" style=\"display:none\"><a href=\"play://media\"><img src=\"\"></a></div>"
        "<img id=\"tarsel-thumbnail-image\" style=\"display:none\"><div>Body 1</div></body></html>\n";
    EXPECT_EQ(screen->webView()->html(), expected);
    EXPECT_EQ(screen->webView()->baseURL(), "http://news.example/");
    EXPECT_EQ(screen->title(), "");
}

// The page of an entry whose body has relative addresses is based at the feed's own address
// (port and path kept), or at its host when the feed has no http(s) address; otherwise it has
// no base.
TEST_F(EntryScreensTest, TheBodysBaseIsTheFeedsAddress) {
    struct Case {
        std::optional<std::string> url;
        std::optional<bool> useHost;
        std::string base;
    };
    // The use-host flag decides first: the same http address that serves as base in the first row
    // gives an empty base when the flag is false or unset. With the flag on, a file address counts
    // as no address and the host steps in.
    const Case cases[] = {
        {"http://127.0.0.1:8731/feeds/rel.xml", true, "http://127.0.0.1:8731/feeds/rel.xml"},
        {"https://news.example/a/feed.xml", true, "https://news.example/a/feed.xml"},
        {"file:///tmp/feed.xml", true, "http://news.example"},
        {std::nullopt, true, "http://news.example"},
        {"http://127.0.0.1:8731/feeds/rel.xml", false, ""},
        {"http://127.0.0.1:8731/feeds/rel.xml", std::nullopt, ""},
    };
    // One entry and one feed serve all the rows. Address, host and flag are set anew in each
    // round, so no row depends on the one before.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url.value_or("(no address)"));
        feed->setUrl(c.url);
        feed->setHost("http://news.example");
        entries[0]->setUseHost(c.useHost);
        auto screen = open(0);
        EXPECT_EQ(screen->baseURL(), c.base);
    }
}

TEST_F(EntryScreensTest, ContentIsShownAsSanitisedMarkupAndTheTitleAsText) {
    auto e = entries[0];
    e->setTitle("<b>not bold</b>");
    e->setContent("<p>Departs at <b>7:10</b><script>steal()</script><img src=\"http://x.example/a.jpg\" "
                  "onload=\"steal()\"><a href=\"javascript:steal()\">tap</a></p>");
    auto screen = open(0);
    const std::string& html = screen->webView()->html();
    // The script element goes with its text, and the onload attribute and the javascript: address
    // are dropped. The image and the anchor stay, the anchor without href, so the reader still
    // sees "tap".
    EXPECT_NE(html.find("<div><p>Departs at <b>7:10</b><img src=\"http://x.example/a.jpg\"><a>tap</a></p></div>"),
              std::string::npos)
        << html;
    EXPECT_NE(html.find("<h1>&lt;b&gt;not bold&lt;/b&gt;</h1>"), std::string::npos) << html;
    // (The entry's script object holds the content as an escaped string, as it always did.)
    EXPECT_EQ(html.find("steal", html.find("<body")), std::string::npos) << html;
}

// Sends one kind of address after another through the same screen. tapLink returns whether the web
// view may follow the link itself, so false means that the screen dealt with it. The steps share
// state: modal screens and the list of opened addresses carry over from one to the next.
TEST_F(EntryScreensTest, LinkRouting) {
    auto media = store->createObjectOfClass<content::EntryLink>();
    media->setHref("http://media.example/a.mp3");
    media->setType("audio/mpeg");
    media->setOrder(1);
    entries[0]->addLinksObject(media);
    auto& app = ui::Application::sharedApplication();

    // The first navigation of a new screen is the template load, whatever its kind.
    auto fresh = std::make_shared<EntryViewController>(feed, 0, false);
    fresh->view();
    EXPECT_TRUE(fresh->webView()->tapLink("http://anything.example/"));

    // The module setting matters to the last step alone, where an ordinary link is opened through
    // the mobilizer's address.
    auto screen = open(0, Dictionary{{"use_veltro_mobilizer", true}});
    auto web = screen->webView();
    // The template load has to be over by now, because a screen's first navigation is let through
    // whatever it is, and the next tap would prove nothing.
    ASSERT_EQ(web->loadedHTML().size(), 1u);

    EXPECT_FALSE(web->tapLink("http://cdn.example/clip.mp4"));
    auto movie = std::dynamic_pointer_cast<ui::MoviePlayerViewController>(screen->modalViewController());
    ASSERT_TRUE(movie);
    EXPECT_EQ(movie->moviePlayer()->contentURL(), "http://cdn.example/clip.mp4");
    // The player must go before the mail step, which looks for its composer in the same
    // modalViewController.
    screen->dismissModalViewControllerAnimated(false);

    // The tapped address is a mere signal. What plays is the entry's link of type audio/mpeg,
    // added above with order 1.
    EXPECT_FALSE(web->tapLink("play://media"));
    ASSERT_TRUE(screen->moviePlayer());
    EXPECT_EQ(screen->moviePlayer()->contentURL(), "http://media.example/a.mp3");

    // The scheme is exchanged for http and the address leaves the app through Application.
    EXPECT_FALSE(web->tapLink("browser://site.example/page"));
    EXPECT_EQ(app.openedURLs().back(), "http://site.example/page");

    // Fields are split at "&" before they are percent-decoded. The "%26" in the body therefore
    // turns into an ampersand of the text and does not begin another field.
    EXPECT_FALSE(web->tapLink("mailto:ann@example.com?subject=Hi%20there&body=a%26b"));
    auto composer = std::dynamic_pointer_cast<ui::MailComposeViewController>(screen->modalViewController());
    ASSERT_TRUE(composer);
    EXPECT_EQ(composer->toRecipients(), std::vector<std::string>{"ann@example.com"});
    EXPECT_EQ(composer->subject(), "Hi there");
    EXPECT_EQ(composer->messageBody(), "a&b");
    composer->finish(ui::MailComposeResult::Cancelled);
    EXPECT_FALSE(screen->modalViewController());

    // Without a mail account the tap is still kept from the web view, but an alert appears where
    // the composer would have been.
    ui::MailComposeViewController::setCanSendMail(false);
    EXPECT_FALSE(web->tapLink("mailto:ann@example.com"));
    auto alert = ui::AlertView::lastShownAlert();
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->title(), "Failed!");
    EXPECT_EQ(alert->message(), "Failed to open mail composer.");
    EXPECT_EQ(alert->buttonTitles(), std::vector<std::string>{"OK"});

    // The count is taken first so that the check proves one new address was opened, and not that
    // an old one happened to match.
    const auto opened = app.openedURLs().size();
    const std::string store_ = "http://" + EntryViewController::appStoreHost() + "/app/1?x=1";
    EXPECT_FALSE(web->tapLink(store_));
    EXPECT_EQ(app.openedURLs().size(), opened + 1);
    EXPECT_EQ(app.openedURLs().back(), store_);
    // A store link goes out to the system, so no browser screen may have been pushed.
    EXPECT_EQ(nav->topViewController(), screen);

    // Blanks around the address are trimmed, while the inner one becomes %20. The whole address is
    // then encoded as the single value of "u": its own "&", "#" and "+" turn into %26, %23 and
    // %2B, since left bare they would end the value or change its meaning.
    EXPECT_FALSE(web->tapLink(" http://x.example/a b?q=1&r=2#top+ "));
    auto browser = WebpageViewController::shared();
    EXPECT_EQ(nav->topViewController(), browser);
    EXPECT_EQ(browser->entryURL(), "http://" + EntryViewController::mobilizerHost() +
                                       "/gwt/x?u=http%3A%2F%2Fx.example%2Fa%20b%3Fq%3D1%26r%3D2%23top%2B"
                                       "&btnGo=Go&source=wax&ie=UTF-8&oe=UTF-8");
    // "desc" marks a browser opened from an entry. BrowserLayoutTable shows what it changes: the
    // page starts below the navigation bar's height.
    EXPECT_EQ(browser->parentController(), "desc");
    EXPECT_EQ(browser->webpageView()->request().url, browser->entryURL());
}

TEST_F(EntryScreensTest, PlayWithoutMediaLinkDoesNothing) {
    auto screen = open(2);
    EXPECT_FALSE(screen->webView()->tapLink("play://media"));
    EXPECT_FALSE(screen->moviePlayer());
    EXPECT_EQ(nav->topViewController(), screen);
}

// Previous needs an index above 0 and next needs an index below count - 1. With a single entry,
// index 0 of 1, both are off.
TEST(EntryPaging, SegmentTable) {
    struct Case { int index, count; bool previous, next; };
    for (auto c : {Case{0, 3, false, true}, Case{1, 3, true, true}, Case{2, 3, true, false}, Case{0, 1, false, false}}) {
        auto [p, n] = pageSegmentsEnabled(c.index, c.count);
        EXPECT_EQ(p, c.previous) << c.index << "/" << c.count;
        EXPECT_EQ(n, c.next) << c.index << "/" << c.count;
    }
}

// Starts on the last of three entries, so that one segment is enabled and the other is not.
// changePage takes its direction from the pager's selected segment.
TEST_F(EntryScreensTest, PageChangeReplacesTheScreen) {
    auto screen = open(2);
    EXPECT_TRUE(pager->isEnabledForSegmentAtIndex(0));
    EXPECT_FALSE(pager->isEnabledForSegmentAtIndex(1));
    pager->setSelectedSegmentIndex(1); // disabled: nothing
    screen->changePage();
    EXPECT_EQ(nav->topViewController(), screen);
    // Segment 0 steps back, from story 2 to story 1.
    pager->setSelectedSegmentIndex(0);
    screen->changePage();
    auto next = std::dynamic_pointer_cast<EntryViewController>(nav->topViewController());
    ASSERT_TRUE(next);
    EXPECT_NE(next, screen);
    EXPECT_EQ(next->storyIndex(), 1);
    EXPECT_EQ(next->changePageButton(), pager);
    // The new screen takes the old one's place. Were it stacked on top, the count would be 3 and
    // Back would walk through the pages read so far.
    EXPECT_EQ(nav->viewControllers().size(), 2u);
}

// Limits are counted in UTF-16 units although the strings are UTF-8, so neither size() nor the
// number of characters tells where a cut falls.
TEST(EntryShare, DescriptionCutInUtf16Units) {
    // Nine letters and a blank make ten units, so fifteen words give exactly 150 and the text ends
    // with a blank. At 150 units it is still returned unchanged.
    const std::string word(9, 'w');
    std::string text;
    while (text.size() < 150) text += word + " ";
    text = text.substr(0, 150);
    EXPECT_EQ(shareDescription(text), text);
    // 151 units: cut before the last blank in the first 150.
    const std::string longer = text + "x";
    const std::string cut = shareDescription(longer);
    // The last blank among the first 150 units is at index 149, so 149 units are kept and the dots
    // replace the blank and the "x".
    EXPECT_EQ(cut, text.substr(0, text.rfind(' ')) + "...");
    // A character outside the basic plane counts two units: 74 of them plus a blank is 149 + ...
    std::string wide;
    // Each of these characters takes four bytes but two units: 74 make 148. With "ab" that is 150
    // and fits. With " abc" it is 152, and the cut falls at the blank at index 148.
    for (int i = 0; i < 74; ++i) wide += "\xF0\x9F\x98\x80";
    EXPECT_EQ(utf16Length(wide), 148u);
    EXPECT_EQ(shareDescription(wide + "ab"), wide + "ab");
    EXPECT_EQ(shareDescription(wide + " abc"), wide + "...");
    // No blank at all: a hard cut at 150 units that never splits a character.
    EXPECT_EQ(shareDescription(std::string(200, 'z')), std::string(150, 'z') + "...");
    // Here 76 characters make 152 units and there is no blank. The cut at 150 leaves 75 whole
    // characters.
    EXPECT_EQ(shareDescription(wide + "\xF0\x9F\x98\x80\xF0\x9F\x98\x80"), wide + "\xF0\x9F\x98\x80...");
}

// The link is escaped in both places, as the href value and as the visible text. An unescaped
// quote would end the attribute early. The last argument decides whether the closing line goes on
// with a "made with" link.
TEST(EntryShare, MailBodyEscapesTitleAndLink) {
    EXPECT_EQ(shareMailBody("A<b>&", "http://x/?a=1&b=\"2\"", "App", false),
              "I thought you would find this interesting:<br /><br />A&lt;b&gt;&amp; - "
              "<a href=\"http://x/?a=1&amp;b=&quot;2&quot;\">http://x/?a=1&amp;b=&quot;2&quot;</a>"
              "<br /><br />Shared from App, an iPhone app.");
    EXPECT_NE(shareMailBody("t", "u", "App", true).find("an iPhone app made with <a href="), std::string::npos);
}

TEST_F(EntryScreensTest, ActionSheetSharesTheFirstLink) {
    // A switch may be a boolean or the string "YES"; both forms turn their share button on.
    configure(Dictionary{{"share_twitter", true}, {"share_socialnet", "YES"}, {"share_email", true}});
    entries[0]->setFormattedDescription("short text");
    auto screen = open(0);
    ASSERT_TRUE(screen->navigationItem()->rightBarButtonItem());
    screen->actionButtonTapped();
    auto sheet = ui::ActionSheet::lastShownSheet();
    ASSERT_TRUE(sheet);
    // Viewing in the browser comes ahead of the share buttons. Pressing by title below keeps the
    // test independent of the order of the rest.
    EXPECT_EQ(sheet->buttonTitleAtIndex(sheet->firstOtherButtonIndex()), "View in Browser");
    sheet->pressButtonWithTitle("Share on SocialNet");
    auto share = screen->socialnetShareController();
    ASSERT_TRUE(share);
    // The address is that of the entry's link with order 0. The description comes from the
    // formatted description, which is well under 150 units and so stays uncut.
    EXPECT_EQ(share->url(), "http://news.example/0");
    EXPECT_EQ(share->description(), "short text");
    EXPECT_EQ(screen->modalViewController(), share);
}

// Two separate reasons remove the button. The settings are cleared in between, so in the second
// half the empty address of entry 1 is the sole cause.
TEST_F(EntryScreensTest, NoActionButtonWhenHiddenOrLinkless) {
    // This key belongs at the top level of the file, not under "configuration", hence the second
    // argument.
    configure({}, Dictionary{{"hide_weblink_button", true}});
    EXPECT_FALSE(open(0)->navigationItem()->rightBarButtonItem());
    configure({});
    entries[1]->links().front()->setHref("");
    EXPECT_FALSE(open(1)->navigationItem()->rightBarButtonItem());
}

TEST_F(EntryScreensTest, AutoHideTable) {
    auto screen = open(0);
    auto web = screen->webView();
    // The height is the window's 480 less 20 for the status bar. The limits in the table below
    // depend on it.
    ASSERT_EQ(web->frame().height(), 460);
    auto bar = nav->navigationBar();
    struct Case { const char* offset; bool tapped; bool hidden; };
    // Page 1000 high in a 460 view: hiding allowed for 0 < offset <= 539.
    for (auto c : {Case{"0", false, false}, Case{"1", false, true}, Case{"539", false, true}, Case{"540", false, false},
                   Case{"200", true, false}}) {
        // Start from a shown bar with no tap pending (the top of the page shows it and clears the tap).
        web->setScriptAnswer("document.body.offsetHeight", "1000");
        web->setScriptAnswer("window.pageYOffset", "0");
        screen->autoHideNavBar();
        ASSERT_FALSE(screen->navBarFrameIsHidden());
        if (c.tapped) {
            // Two taps are needed: the first hides the bar, the second shows it again and leaves
            // tapped() true.
            screen->tapWebView(); // slid away
            screen->tapWebView(); // brought back by a tap
            EXPECT_TRUE(screen->tapped());
        }
        web->setScriptAnswer("window.pageYOffset", c.offset);
        screen->autoHideNavBar();
        EXPECT_EQ(screen->navBarFrameIsHidden(), c.hidden) << c.offset;
        // A hidden bar sits its own height above the window's top edge, a shown one just below the
        // 20-point status bar.
        EXPECT_EQ(bar->frame().y(), c.hidden ? -bar->frame().height() : 20.0) << c.offset;
        // The offset is stored in every row, whether or not the bar moved; later layouts scroll
        // back to it.
        EXPECT_EQ(screen->scrollPosition(), std::stoi(c.offset));
    }
}

// A layout after the first changes the page's size, so the screen asks the page to scroll to the
// offset kept by autoHideNavBar.
TEST_F(EntryScreensTest, LaterLayoutPassesScrollBackToTheStoredOffset) {
    auto screen = open(0);
    auto web = screen->webView();
    // Counts the scroll scripts evaluated so far, so each rotation has to add exactly one.
    const auto scrolledBack = [&] {
        const auto& scripts = web->evaluatedScripts();
        return std::count(scripts.begin(), scripts.end(), "window.scrollTo(0,300)");
    };
    web->setScriptAnswer("document.body.offsetHeight", "1000");
    web->setScriptAnswer("window.pageYOffset", "300");
    screen->autoHideNavBar();
    ASSERT_EQ(screen->scrollPosition(), 300);
    // Reading the offset must not itself scroll the page, or the reader's own scrolling would be
    // disturbed.
    EXPECT_EQ(scrolledBack(), 0);
    // Orientation 3 is landscape and 1 is portrait, as in BrowserLayoutTable.
    ASSERT_TRUE(screen->rotateToInterfaceOrientation(3));
    EXPECT_EQ(scrolledBack(), 1);
    ASSERT_TRUE(screen->rotateToInterfaceOrientation(1));
    EXPECT_EQ(scrolledBack(), 2);
}

TEST_F(EntryScreensTest, PageIsShorterOnceAnAdHasLoaded) {
    configure(Dictionary{{"ad_type", "network"}, {"ad_tag", "tag"}});
    std::shared_ptr<ui::ViewController> banner;
    // Stands in for the real banner controller and keeps hold of what it hands out, so the test
    // can compare it with the screen's own.
    EntryViewController::setAdsFactory([&](const std::string& id, std::weak_ptr<EntryViewController>) {
        EXPECT_EQ(id, "Detail_View");
        banner = std::make_shared<ui::ViewController>();
        return banner;
    });
    auto screen = open(0);
    ASSERT_TRUE(banner);
    EXPECT_EQ(screen->adsView(), banner);
    EXPECT_EQ(screen->webView()->frame(), ui::Rect(0, 0, 320, 460));
    // The controller exists from the start, but its view joins the screen once an ad has arrived.
    // Until then the page keeps its full height.
    EXPECT_FALSE(banner->view()->superview());
    screen->adReceivedCallback();
    // The banner takes 49 points from the bottom: 460 - 49 = 411, which is both the page's new
    // height and the banner's top.
    EXPECT_EQ(screen->webView()->frame(), ui::Rect(0, 0, 320, 411));
    EXPECT_EQ(banner->view()->frame(), ui::Rect(0, 411, screen->view()->frame().width(), 49));
    EXPECT_EQ(banner->view()->superview(), screen->view());
}

TEST_F(EntryScreensTest, InterstitialAdCallbacksLogAndASuccessMakesRoomForTheBanner) {
    // Two keys share the name ad_tag. The publisher id is read from the top-level "ads"
    // dictionary, not from "configuration", so "pub-7" is expected and not "tag".
    configure(Dictionary{{"ad_type", "network"}, {"ad_tag", "tag"}}, Dictionary{{"ads", Dictionary{{"ad_tag", "pub-7"}}}});
    EntryViewController::setAdsFactory(
        [](const std::string&, std::weak_ptr<EntryViewController>) { return std::make_shared<ui::ViewController>(); });
    auto screen = open(0);
    EXPECT_EQ(screen->publisherId(), "pub-7");
    struct Case {
        void (EntryViewController::*callback)();
        const char* logged;
    };
    // Success comes last, so the shorter page checked after the loop can be put down to the cases
    // as a whole ending in it.
    for (auto c : {Case{&EntryViewController::adRequestFailed, "Meridian ad request failed"},
                   Case{&EntryViewController::adWasTapped, "meridian ad was tapped"},
                   Case{&EntryViewController::adWillOpenApp, "meridian will open app"},
                   Case{&EntryViewController::adRequestSucceeded, "Meridian ad request succeeded"}}) {
        // A new capture for each case keeps a message logged by one callback from satisfying the
        // check of the next.
        foundation::LogCapture log;
        ((*screen).*c.callback)();
        EXPECT_TRUE(log.contains(c.logged)) << c.logged << "\n" << log.text();
    }
    EXPECT_EQ(screen->webView()->frame(), ui::Rect(0, 0, 320, 411)) << "the success acts as an ad loaded";
    configure({});
    EXPECT_EQ(open(0)->publisherId(), "");
}

// The entry screen makes its banner controller by the rule the feed lists follow: an absent key is
// no empty one, while "" or a tag of blanks makes none.
TEST_F(EntryScreensTest, MakesABannerControllerByTheFeedListsRule) {
    // No ads factory is set, so the screen makes the controller itself. The slot says whether a
    // controller exists, not whether an ad will load: a type that no network has still gets one.
    const struct {
        const char* name;
        Dictionary configuration;
        bool slot;
    } cases[] = {
        {"both absent", {}, true},
        {"type empty", {{"ad_type", ""}, {"ad_tag", "pub"}}, false},
        {"tag of blanks", {{"ad_tag", "  "}}, false},
        {"a type no network has", {{"ad_type", "nonesuch"}, {"ad_tag", "pub"}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        configure(c.configuration);
        EXPECT_EQ(open(0)->adsView() != nullptr, c.slot);
    }
}

// Each showing makes a banner and each leaving ends it: after five showings one banner lives,
// and none once the screen has gone.
TEST_F(EntryScreensTest, ShownFiveTimesLeavesOneLiveBanner) {
    configure(Dictionary{{"ad_type", "custom"}, {"ad_tag", "pub"}});
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // before a screen reads it. The timer keeps the banner's page busy, as a live ad would.
    std::ofstream(bundle + "/custom_ad_tag.html") << "<p>banner</p><script>setInterval(function () {}, 50);</script>";
    // Weak pointers, because strong ones would keep the old banners alive and defeat the count.
    std::vector<std::weak_ptr<ui::ViewController>> banners;
    auto screen = open(0);
    for (int i = 0; i < 5; ++i) {
        // The first round uses the showing done by open. The other four leave the screen and come
        // back, which gives five banners in all.
        if (i) {
            screen->beginAppearance(false, false);
            screen->endAppearance(false);
            screen->beginAppearance(true, false);
            screen->endAppearance(false);
        }
        ASSERT_TRUE(screen->adsView());
        banners.push_back(screen->adsView());
    }
    // Told it appeared again without having left: the earlier banner goes all the same.
    screen->viewDidAppear(false);
    banners.push_back(screen->adsView());
    auto banner = std::dynamic_pointer_cast<ads::AdsViewController>(screen->adsView());
    ASSERT_TRUE(banner);
    // The custom ad loads through the run loop, so the banner's place on the screen can be checked
    // only after this wait.
    ASSERT_TRUE(foundation::RunLoop::main().runUntil([&] { return banner->adLoaded(); }, 10));
    EXPECT_EQ(banner->identifier(), "Detail_View");
    EXPECT_EQ(banner->view()->superview(), screen->view());
    EXPECT_EQ(screen->webView()->frame(), ui::Rect(0, 0, 320, 411));
    // Lets go of the test's own reference; held any longer, it would keep the last banner alive
    // past the pop.
    banner.reset();
    int live = 0;
    for (const auto& b : banners) live += b.expired() ? 0 : 1;
    EXPECT_EQ(live, 1);
    // The screen itself is still held by the test, so it must be the leaving, not the screen's
    // destruction, that ends the banner.
    nav->popViewControllerAnimated(false);
    // The condition is never true, so the loop simply runs for the given time and deferred
    // releases can take place.
    foundation::RunLoop::main().runUntil([] { return false; }, 0.05);
    for (const auto& b : banners) EXPECT_TRUE(b.expired());
}

// A microblog entry's thumbnail goes into its page, unless its address is longer than a page may
// ask for: a feed's reply could otherwise make megabytes of script of it.
TEST_F(EntryScreensTest, AThumbnailAddressPastWhatAPageMayAskForIsNotWrittenIntoThePage) {
    const std::size_t limit = ui::WebView::pageLimits().maximumRequestBytes;
    // The limit is inclusive: an address of exactly that many bytes is written into the page, one
    // byte more is not.
    for (const std::size_t length : {std::size_t{40}, limit, limit + 1}) {
        SCOPED_TRACE(length);
        auto e = entries[1];
        e->setType(std::string("twitterSearch"));
        const std::string address = "http://img.example/" + std::string(length - 19, 'a');
        e->setThumbnailURL(address);
        auto screen = open(1);
        // The script below reads the state of the finished page, so the load has to end first.
        ASSERT_TRUE(foundation::RunLoop::main().runUntil([&] { return !screen->webView()->isLoading(); }, 10));
        const std::string shown = screen->webView()->stringByEvaluatingJavaScriptFromString(
            "document.getElementById('tarsel-thumbnail-image').style.display");
        // The template starts the image with display:none; "inline" therefore shows that the
        // thumbnail was put in.
        EXPECT_EQ(shown, length <= limit ? "inline" : "none");
        nav->popToRootViewControllerAnimated(false);
    }
}

// ---- In-app browser ----

TEST_F(EntryScreensTest, BrowserToolbarBlankingAndShareScreens) {
    configure(Dictionary{{"share_twitter", true}});
    auto browser = std::make_shared<WebpageViewController>();
    browser->view()->setFrame(ui::Rect(0, 0, 320, 480));
    auto web = browser->webpageView();
    // Holds the load open so the toolbar can be seen in both states: six items while loading,
    // seven once finishLoad is called.
    web->setFinishesLoadsAutomatically(false);
    browser->setFeed(feed);
    browser->setStoryIndex(1);
    browser->setEntryURL("http://page.example/1");
    browser->setParentController("root");
    nav->pushViewController(browser, false);
    browser->showWebPageView();
    EXPECT_EQ(browser->toolbar()->items().size(), 6u);
    web->finishLoad();
    EXPECT_EQ(browser->toolbar()->items().size(), 7u);
    EXPECT_EQ(web->frame(), ui::Rect(0, 0, 320, 372));

    browser->actionButtonTapped();
    ui::ActionSheet::lastShownSheet()->pressButtonWithTitle("Share on Twitter");
    auto twitter = browser->twitterShareController();
    ASSERT_TRUE(twitter);
    // The title is that of the entry at story index 1 of the feed, while the address is the page's
    // own and not the entry's link.
    EXPECT_EQ(twitter->shareTitle(), "Item 1");
    EXPECT_EQ(twitter->url(), "http://page.example/1");
    // Called by hand to act out the share screen covering the browser. The page must survive that,
    // since the user returns to it.
    browser->viewWillDisappear(false);
    browser->viewDidDisappear(false);
    EXPECT_EQ(web->html(), ""); // kept: a share screen was shown
    browser->dismissModalViewControllerAnimated(false);

    // Left any other way: blank.
    nav->popViewControllerAnimated(false);
    // Leaving by Back replaces the page with an empty document, so the old one neither runs on nor
    // shows up at the next opening.
    EXPECT_EQ(web->html(), "<html></html>");

    // Opened for another page: no share screens from the last one.
    browser->setEntryURL("http://page.example/2");
    nav->pushViewController(browser, false);
    browser->showWebPageView();
    EXPECT_FALSE(browser->twitterShareController());
}

// In each row the toolbar begins where the page ends, for instance 44 + 372 = 416 in the first.
// The page's height does not depend on the parent, only its top does. In landscape the bars are 32
// high, so 320 - 20 - 32 - 32 leaves 236.
TEST_F(EntryScreensTest, BrowserLayoutTable) {
    struct Case {
        int orientation;
        const char* parent;
        ui::Rect web, toolbar, indicator;
    } cases[] = {
        // Opened from an entry the page starts under the 44-point translucent bar (32 in landscape).
        {1, "desc", {0, 44, 320, 372}, {0, 416, 320, 44}, {287, 10, 25, 25}},
        {1, "root", {0, 0, 320, 372}, {0, 372, 320, 44}, {287, 10, 25, 25}},
        {3, "desc", {0, 32, 480, 236}, {0, 268, 480, 32}, {448, 5, 25, 25}},
        {4, "root", {0, 0, 480, 236}, {0, 236, 480, 32}, {448, 5, 25, 25}},
    };
    // One browser goes through all the rows, so viewWillAppear has to lay everything out afresh
    // for the new orientation and parent.
    auto browser = std::make_shared<WebpageViewController>();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.orientation) + " " + c.parent);
        ui::Device::currentDevice().setOrientation(c.orientation);
        browser->setParentController(c.parent);
        browser->viewWillAppear(false);
        EXPECT_EQ(browser->webpageView()->frame(), c.web);
        EXPECT_EQ(browser->toolbar()->frame(), c.toolbar);
        ASSERT_TRUE(browser->progressView());
        EXPECT_EQ(browser->progressView()->frame(), c.indicator);
    }
}

// Back and forward of the browser and of the sliding panel are enabled exactly when the page has
// somewhere to go.
TEST_F(EntryScreensTest, BackAndForwardFollowThePageHistory) {
    auto browser = std::make_shared<WebpageViewController>();
    browser->setFeed(feed);
    browser->setStoryIndex(0);
    browser->setEntryURL("http://page.example/1");
    browser->setParentController("root");
    nav->pushViewController(browser, false);
    browser->showWebPageView();
    // The panel is made by its first popOut, so this has to come before panel() is asked for.
    WebSliderViewController::popOut(ui::WebRequest("http://ad.example/1"), std::make_shared<ui::View>());
    auto panel = WebSliderViewController::panel();
    ASSERT_TRUE(panel);

    // Gives both screens one shape, so that the same steps run on each. The functions refer to
    // browser and panel, which outlive the loop.
    struct Screen {
        const char* name;
        std::shared_ptr<ui::WebView> web;
        std::shared_ptr<ui::Toolbar> toolbar;
        std::function<void()> back, forward;
    } screens[] = {
        {"browser", browser->webpageView(), browser->toolbar(), [&] { browser->backpageView(); },
         [&] { browser->forwardpageView(); }},
        {"panel", panel->webpageView(), panel->toolbar(), [&] { panel->backpageView(); },
         [&] { panel->forwardpageView(); }},
    };
    for (auto& s : screens) {
        SCOPED_TRACE(s.name);
        // The toolbar's first item goes back, its third forward.
        const auto buttons = [&](bool back, bool forward) {
            ASSERT_TRUE(foundation::RunLoop::main().runUntil([&] { return !s.web->isLoading(); }, 10));
            EXPECT_EQ(s.toolbar->items().at(0)->isEnabled(), back);
            EXPECT_EQ(s.toolbar->items().at(2)->isEnabled(), forward);
        };
        buttons(false, false);
        // Expected true: in these web views a tapped link is followed in place, which is what adds
        // to the history. The entry screen handles its links itself.
        ASSERT_TRUE(s.web->tapLink("http://page.example/2"));
        buttons(true, false);
        // Going back to the first page leaves nothing behind it and one page ahead, so the two
        // buttons swap.
        s.back();
        buttons(false, true);
        s.forward();
        buttons(true, false);
    }
}

// A file of this machine named by an entry's link, however it is opened (a link tapped in the entry's
// page, the entry's own link), reaches the in-app browser, which reads nothing of it and says why;
// the sliding panel reads no file outside the bundle either.
TEST_F(EntryScreensTest, NoScreenShowsAFileOutsideItsReach) {
    setNetwork(true, true);
    const std::string secret = foundation::temporaryDirectory() + "/entry_secret.txt";
    std::ofstream(secret, std::ios::binary) << "SECRET-OF-THIS-MACHINE";
    const std::string url = "file://" + secret;
    // Entry 1 gets the file address as its own link, while entry 0 keeps its web link and serves
    // for the tapped one.
    entries[1]->linksInOriginalOrder().front()->setHref(url);
    auto host = std::make_shared<ui::View>(ui::Rect(0, 0, 320, 480));
    struct Case {
        const char* what;
        // Each case opens its screen when the loop calls it, so the screens are made one at a
        // time, starting from the root.
        std::function<std::shared_ptr<ui::ViewController>()> open;
        const char* said;
    } cases[] = {
        {"a link tapped in the entry's page",
         [&]() -> std::shared_ptr<ui::ViewController> {
             EXPECT_FALSE(open(0)->webView()->tapLink(url));
             return nav->topViewController();
         },
         "this web view shows no file of this machine"},
        {"the entry's own link",
         [&]() -> std::shared_ptr<ui::ViewController> {
             open(1)->webLinkPressed();
             return nav->topViewController();
         },
         "this web view shows no file of this machine"},
        {"the sliding panel",
         [&]() -> std::shared_ptr<ui::ViewController> {
             WebSliderViewController::popOut(ui::WebRequest(url), host);
             return WebSliderViewController::panel();
         },
         "it lies outside the folders this web view's pages may read"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto screen = c.open();
        ASSERT_TRUE(screen);
        std::shared_ptr<ui::WebView> web;
        // A screen is either a browser or a panel, so one of the two casts succeeds and supplies
        // the web view.
        if (auto browser = std::dynamic_pointer_cast<WebpageViewController>(screen)) web = browser->webpageView();
        if (auto panel = std::dynamic_pointer_cast<WebSliderViewController>(screen)) web = panel->webpageView();
        ASSERT_TRUE(web);
        // The request does carry the file's address, so the refusal happens while loading and not
        // earlier, in the routing of the link.
        EXPECT_EQ(web->request().url, url);
        ASSERT_TRUE(foundation::RunLoop::main().runUntil([&] { return !web->isLoading(); }, 10));
        EXPECT_EQ(web->pageText().find("SECRET"), std::string::npos) << web->pageText();
        const ui::LoadOutcome outcome = screen->loadOutcome();
        EXPECT_EQ(outcome.kind, ui::LoadOutcome::Kind::Failed);
        EXPECT_EQ(outcome.address, url);
        // The reasons differ by screen: the browser takes no files at all, while the panel may
        // read some folders and this file lies outside them.
        EXPECT_NE(outcome.reason.find(c.said), std::string::npos) << outcome.reason;
        nav->popToRootViewControllerAnimated(false);
    }
    std::filesystem::remove(secret);
}

// ---- Sliding panel ----

TEST_F(EntryScreensTest, PanelIsReusedMovedAndBlankedAfterClose) {
    // With a virtual clock the delay before blanking can be stepped through without waiting for
    // it.
    foundation::Clock::useVirtual();
    auto first = std::make_shared<ui::View>(ui::Rect(0, 0, 320, 480));
    auto second = std::make_shared<ui::View>(ui::Rect(0, 0, 320, 480));
    WebSliderViewController::popOut(ui::WebRequest("http://ad.example/1"), first);
    auto panel = WebSliderViewController::panel();
    ASSERT_TRUE(panel);
    EXPECT_EQ(panel->view()->superview(), first);
    EXPECT_EQ(panel->view()->frame(), ui::Rect(0, 20, 320, 480));
    WebSliderViewController::popOut(ui::WebRequest("http://ad.example/2"), second);
    // A second popOut moves the existing panel to the new host and loads the new address there.
    EXPECT_EQ(WebSliderViewController::panel(), panel);
    EXPECT_EQ(panel->view()->superview(), second);
    EXPECT_EQ(panel->webpageView()->request().url, "http://ad.example/2");

    panel->closeView();
    // Closing slides the panel to 485, just below the 480-point host, and does not remove it.
    EXPECT_EQ(panel->view()->frame(), ui::Rect(0, 485, 320, 480));
    // The page must still be there 0.9 seconds after closing and be gone by 1.1. The short run of
    // the loop gives a timer that fires too early the chance to show itself.
    foundation::Clock::advance(0.9);
    foundation::RunLoop::main().runUntil([] { return false; }, 0.01);
    EXPECT_NE(panel->webpageView()->html(), "<html></html>");
    foundation::Clock::advance(0.2);
    foundation::RunLoop::main().runUntil([&] { return panel->webpageView()->html() == "<html></html>"; }, 2);
    EXPECT_EQ(panel->webpageView()->html(), "<html></html>");
    EXPECT_EQ(panel->view()->superview(), second);
}

// Two threads ask for the panel at once. There must be one panel in the host, and neither request
// may be lost.
TEST_F(EntryScreensTest, TwoThreadsMakeOnePanel) {
    auto host = std::make_shared<ui::View>(ui::Rect(0, 0, 320, 480));
    std::atomic<int> done{0};
    std::thread a([&] { WebSliderViewController::popOut(ui::WebRequest("http://ad.example/a"), host); ++done; });
    std::thread b([&] { WebSliderViewController::popOut(ui::WebRequest("http://ad.example/b"), host); ++done; });
    // The main loop runs until both calls have returned and the joins come after it. Joining first
    // would block this thread while a call might still need it.
    foundation::RunLoop::main().runUntil([&] { return done == 2; }, 10);
    a.join();
    b.join();
    auto panel = WebSliderViewController::panel();
    ASSERT_TRUE(panel);
    EXPECT_EQ(host->subviews().size(), 1u);
    EXPECT_EQ(panel->webpageView()->requestedLoads().size(), 2u);
}

// The screen's module is found by the feed's address: "Other" comes first in the list but has no
// address, so the second module matches.
TEST_F(EntryScreensTest, FeedListsOpenEntryScreensWithTheirModule) {
    Dictionary module{{"fields", Dictionary{{"name", "News"}, {"url", "http://feeds.example/news"}}},
                      {"use_veltro_mobilizer", true}};
    configure({}, Dictionary{{"modules", Array{Value(Dictionary{{"fields", Dictionary{{"name", "Other"}}}}),
                                               Value(module)}}});
    feed->setUrl("http://feeds.example/news");
    installFeedListRoutes();
    auto routes = FeedTableViewController::routes();
    ASSERT_TRUE(routes);
    auto screen = std::dynamic_pointer_cast<EntryViewController>(routes->entryScreen(feed, 1, false, pager, {}));
    ASSERT_TRUE(screen);
    EXPECT_EQ(screen->module(), module);
    EXPECT_EQ(screen->changePageButton(), pager);
    // The routes are static, so they are removed here to keep them out of later tests.
    FeedTableViewController::setRoutes(nullptr);
}
