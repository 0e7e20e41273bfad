// Ad responses read from the loopback ad server: which load and which fail, what each fetches
// from the static host, and what the ad keeps.
#include "banzo_fixture.h"

#include "src/ads/banzo/BanzoController.h"
#include "src/ads/banzo/BanzoFlexAdContainerView.h"
#include "src/ads/banzo/BanzoImageCache.h"
#include "src/ads/banzo/BanzoOldSchoolSingleAdView.h"
#include "src/ads/banzo/BanzoOpener.h"
#include "src/ads/banzo/BanzoSearchAdView.h"

namespace banzo_test {
namespace {

using banzo::BanzoAd;

// Each test hands a body to load(), which serves it to a new banner and waits for the outcome,
// then judges it by the notice, the ad, the banner's subviews and the paths the server was asked
// for. Tests that aren't about the icons call cacheIcons() first, because the icons are fetched
// before the ad and would otherwise add requests of their own. The server's counts and the host's
// notices add up over a test, so a second load has to be read against the first.
class ResponseTest : public BanzoTest {
protected:
    // Sharing ownership of the ad matters for failures: the controller lets go of a failed ad, but
    // its state and failure reason can still be read here.
    struct Loaded {
        std::shared_ptr<banzo::BanzoView> view;
        std::string notice;
        std::shared_ptr<BanzoAd> ad;
    };
    // A banner for the ad body, once its first ad has loaded or failed.
    Loaded load(const std::string& body, ui::Size size = ui::Size(320, 48), int status = 200) {
        server.setAd(body, status);
        // Notices of earlier loads stay in the list, so the count is taken before the request.
        // With two loads done it is 2, and the wait and nextNotice() look only past those.
        std::size_t seen = host->notices.size();
        Loaded out;
        out.view = requestBanner(size);
        // Taken right after the request, before any waiting: once the ad has failed the controller
        // no longer returns it.
        out.ad = out.view->controller()->currentlyDisplayedAd();
        // A flex ad reports 0.1 s after it is built.
        waitFor([&] { return host->notices.size() > seen || (out.ad && out.ad->state() == BanzoAd::kLoadingFlexAd); });
        // The notice of a flex ad depends on the clock, which the test moves itself. Waiting for
        // the notice alone would run out, so the wait also ends at this state and the clock is
        // moved here.
        if (out.ad && out.ad->state() == BanzoAd::kLoadingFlexAd) advance(0.1);
        out.notice = nextNotice(seen);
        return out;
    }
};

TEST_F(ResponseTest, IconsAreFetchedOnceThenTakenFromTheCache) {
    auto first = load(server.fixture("text_ad.json"));
    ASSERT_EQ(first.notice, "didReceiveAd");
    for (const char* name : {"back", "back_disable", "forward", "forward_disable"})
        EXPECT_EQ(server.count(std::string("/static/iphone/browser/") + name + ".png"), 1) << name;
    EXPECT_EQ(server.count("/static/iphone/img/close.png"), 1);
    auto& cache = banzo::BanzoImageCache::sharedCache();
    for (const char* name : {"back", "back_disable", "forward", "forward_disable", "close"})
        EXPECT_TRUE(cache.imageIsInCache(name)) << name;
    // The ad request follows the icons.
    auto all = server.http().receivedRequests();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(server.count("/ad_source.php"), 1);

    // The counts run on from the first load: still 1 means that nothing was fetched again, and 2
    // means one fetch for each load.
    auto second = load(server.fixture("text_ad.json"));
    ASSERT_EQ(second.notice, "didReceiveAd");
    EXPECT_EQ(server.count("/static/iphone/browser/back.png"), 1);
    EXPECT_EQ(server.count("/static/iphone/img/close.png"), 1);
    // The action icon was not cached by the ad: it is fetched again.
    EXPECT_EQ(server.count("/static/iphone/img/url.png"), 2);
}

TEST_F(ResponseTest, AFailedIconFailsTheAdBeforeTheRequest) {
    auto& cache = banzo::BanzoImageCache::sharedCache();
    // Four of the five icons are in the cache, leaving "close" as the only one to fetch, so a
    // single failure must be enough to fail the ad.
    for (const char* name : {"back", "back_disable", "forward", "forward_disable"})
        cache.storeImage(ui::Image::filled(4, 4, 1, 2, 3), name);
    // The static host has no "close" image.
    test::LoopbackHTTPServer empty([](const test::HTTPServerRequest&) { return test::HTTPServerReply::status_(404, "Not Found"); });
    // Only the static host is redirected, and it must be before the load. The ad server still has
    // a good ad to give, so a count of 0 there shows that the request was never sent.
    foundation::UserDefaults::standardUserDefaults()->setString(empty.url(""), banzo::kBanzoStaticHostSetting);
    auto failed = load(server.fixture("text_ad.json"));
    EXPECT_EQ(failed.notice, "didFailToReceiveAd");
    EXPECT_EQ(server.count("/ad_source.php"), 0);
    // Shows that the icon was really asked for; how many attempts are made is left open.
    EXPECT_GE(empty.requestCount(), 1);
}

TEST_F(ResponseTest, TheTextAdAndWhatItKeeps) {
    cacheIcons();
    auto loaded = load(server.fixture("text_ad.json"));
    ASSERT_EQ(loaded.notice, "didReceiveAd");
    auto& ad = *loaded.ad;
    EXPECT_EQ(ad.state(), BanzoAd::kLoaded);
    EXPECT_TRUE(ad.readyForDisplay());
    EXPECT_EQ(ad.medium(), BanzoAd::kMediumText);
    EXPECT_EQ(ad.text(), "Harbour tide tables, free for a week");
    EXPECT_EQ(ad.action(), banzo::BanzoOpener::kActionURL);
    EXPECT_EQ(ad.userString(), "Tide Tables");
    EXPECT_EQ(ad.jsonpUrl(), server.url("/click/ta-1001"));
    EXPECT_EQ(ad.accountingPixelUrl(), server.url("/pixel/cpm?ad=1001"));
    EXPECT_EQ(ad.trackingPixelUrl(), server.url("/pixel/track?ad=1001"));
    EXPECT_EQ(ad.nextRefresh(), 30);
    ASSERT_TRUE(ad.userImage());
    EXPECT_EQ(ad.userImage()->size(), ui::Size(38, 38));
    ASSERT_TRUE(ad.actionImage());
    EXPECT_EQ(ad.actionImage()->size(), ui::Size(24, 24));
    // An opener exists although openerIsSet() is false: here it takes its title and action from
    // the ad's own fields. The flex ad in the next test has the flag true.
    EXPECT_FALSE(ad.openerIsSet());
    ASSERT_TRUE(ad.opener());
    EXPECT_EQ(ad.opener()->title(), "Tide Tables");
    EXPECT_EQ(ad.opener()->action(), banzo::BanzoOpener::kActionURL);
    // The notice comes only after the images are in, so no download may be left running at this
    // point.
    EXPECT_EQ(ad.activeDownloadCount(), 0u);
    auto shown = loaded.view->subviews();
    ASSERT_EQ(shown.size(), 1u);
    // The ad's view is the banner's only subview and carries the tag 1.
    EXPECT_EQ(shown[0]->tag(), 1);
    EXPECT_TRUE(std::dynamic_pointer_cast<banzo::BanzoOldSchoolSingleAdView>(shown[0]));
}

TEST_F(ResponseTest, BannerSearchAndFlexAds) {
    cacheIcons();
    auto banner = load(server.fixture("banner_ad.json"));
    ASSERT_EQ(banner.notice, "didReceiveAd");
    EXPECT_EQ(banner.ad->medium(), BanzoAd::kMediumImage);
    EXPECT_EQ(banner.ad->userImage()->size(), ui::Size(320, 48));
    EXPECT_EQ(server.count("/static/iphone/tiles/banner.png"), 1);

    auto search = load(server.fixture("search_ad.json"));
    ASSERT_EQ(search.notice, "didReceiveAd");
    EXPECT_EQ(search.ad->medium(), BanzoAd::kMediumSearch);
    // A search ad is complete without an action image, unlike the text ad, which has one of 24 by
    // 24.
    EXPECT_FALSE(search.ad->actionImage());
    EXPECT_EQ(search.ad->suggestionUrl(), server.url("/suggest?q="));
    EXPECT_EQ(search.ad->searchPlaceholder(), "Search tides");
    EXPECT_EQ(search.ad->searchHelpURL(), server.url("/help.html"));
    // "search" is never fetched.
    EXPECT_EQ(server.count("/static/iphone/img/search.png"), 0);
    EXPECT_TRUE(std::dynamic_pointer_cast<banzo::BanzoSearchAdView>(search.view->subviews().at(0)));

    auto flex = load(server.fixture("opener_flex_ad.json"), ui::Size(300, 250));
    ASSERT_EQ(flex.notice, "didReceiveAd");
    EXPECT_TRUE(flex.ad->openerIsSet());
    ASSERT_TRUE(flex.ad->flexAd());
    // Compares the views themselves: the banner shows the flex ad's own container, not a wrapper
    // around it, and the container fills the 300 by 250 banner from its origin.
    EXPECT_EQ(flex.view->subviews().at(0), flex.ad->flexAd()->containerView());
    EXPECT_EQ(flex.ad->flexAd()->containerView()->frame(), ui::Rect(0, 0, 300, 250));
}

TEST_F(ResponseTest, ResponsesThatFail) {
    cacheIcons();
    struct Case {
        std::string name, body;
    };
    // The short bodies each spoil one thing in an otherwise complete ad of text, "6", "jsonp_url"
    // and "204", so the failure can be put down to that one. The tile at /click/x gets an answer
    // that is no image, while /static/none.png isn't there at all. The array is valid JSON whose
    // root is the wrong kind, and the bytes FF and FE can't occur in UTF-8.
    const std::vector<Case> cases = {
        {"an action dictionary without markup", server.fixture("opener_ad.json")},
        {"no action named", server.fixture("no_action_ad.json")},
        {"no click URL", R"({"text":"t","6":"url","204":"/static/iphone/tiles/tile.png"})"},
        {"no image", R"({"text":"t","6":"url","jsonp_url":"http://127.0.0.1:9/c"})"},
        {"no text on a text ad", R"({"6":"url","jsonp_url":"http://127.0.0.1:9/c","204":"/static/iphone/tiles/tile.png"})"},
        {"a tile that is no image", R"({"text":"t","6":"url","jsonp_url":"http://127.0.0.1:9/c","204":"/click/x"})"},
        {"a missing tile", R"({"text":"t","6":"url","jsonp_url":"http://127.0.0.1:9/c","204":"/static/none.png"})"},
        {"not JSON", "<html>busy</html>"},
        {"an empty object", "{}"},
        {"an array", R"([{"text":"t"}])"},
        {"not UTF-8", "{\"text\":\"\xff\xfe\",\"6\":\"url\"}"},
        {"wrong kinds everywhere", server.fixture("wrong_kinds_ad.json")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto failed = load(c.body);
        EXPECT_EQ(failed.notice, "didFailToReceiveAd");
        // After a failure the banner must be left with no current ad and no view, whatever stage
        // the load had reached.
        EXPECT_FALSE(failed.view->controller()->currentlyDisplayedAd());
        EXPECT_TRUE(failed.view->subviews().empty());
    }
}

// An answer of as many bytes and values as an ad may be loads as any; a byte or a value more fails
// the ad with the reason.
TEST_F(ResponseTest, AnswersPastWhatAnAdMayBeFailWithTheReason) {
    cacheIcons();
    constexpr std::size_t kCap = BanzoAd::kMaximumAdReplyLength;
    const std::string ad = server.fixture("text_ad.json");
    // Builds an answer of exactly the given size. The new member goes in front, and substr(1)
    // drops the ad's opening brace because the prefix brings its own. The size must be at least
    // that of the two fixed parts, since the subtraction is unsigned and would wrap round.
    auto padded = [&](std::size_t size) {
        const std::string before = R"({"pad":")", after = "\"," + ad.substr(1);
        return before + std::string(size - before.size() - after.size(), 'x') + after;
    };
    // The ad's object, its nine members and the list of zeros, then the zeros.
    auto zeros = [&](std::size_t count) {
        std::string json = R"({"zeros":[0)";
        for (std::size_t i = 1; i < count; ++i) json += ",0";
        return json + "]," + ad.substr(1);
    };
    // Each limit is tried on both sides. 524288 / 8 is 65536 values, of which the object, its nine
    // members and the list take 11: 65525 zeros just fit and 65526 are one too many. That many
    // zeros need only about 131000 bytes, far below the byte cap, so the value limit alone
    // decides. The two reasons also differ in where they arise: the download stops the long
    // answer, the JSON reader the full one.
    struct Case {
        const char* name;
        std::string body;
        std::string failure; // "": loads
    } const cases[] = {
        {"bytes at the cap", padded(kCap), ""},
        {"a byte more", padded(kCap + 1),
         "could not get an ad from Banzo's ad server: the answer is longer than the 524288 bytes the download takes"},
        {"values at the cap", zeros(kCap / 8 - 11), ""},
        {"a value more", zeros(kCap / 8 - 10),
         "Banzo's ad server sent more than an ad may be: Could not scan document. It holds more than the 65536 values "
         "its reader builds."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto loaded = load(c.body);
        if (c.failure.empty()) {
            EXPECT_EQ(loaded.notice, "didReceiveAd");
            continue;
        }
        EXPECT_EQ(loaded.notice, "didFailToReceiveAd");
        // The reason is read from the ad that load() kept, since the controller has already
        // dropped it.
        ASSERT_TRUE(loaded.ad);
        EXPECT_EQ(loaded.ad->failureReason(), c.failure);
    }
}

TEST_F(ResponseTest, AnAdServerErrorFailsTheAd) {
    cacheIcons();
    auto failed = load("busy", ui::Size(320, 48), 404);
    EXPECT_EQ(failed.notice, "didFailToReceiveAd");
    EXPECT_EQ(failed.ad->state(), BanzoAd::kFailed);
    // The request did go out, once, so the failure comes from the 404 and not from an earlier
    // check.
    EXPECT_EQ(server.count("/ad_source.php"), 1);
}

TEST_F(ResponseTest, NoValidViewControllerNoRequest) {
    cacheIcons();
    // Without a view controller the ad is given up before any traffic. Every path starts with "/",
    // so the count of 0 below covers the ad request and the images alike.
    host->screen = nullptr;
    foundation::LogCapture log;
    auto failed = load(server.fixture("text_ad.json"));
    EXPECT_EQ(failed.notice, "didFailToReceiveAd");
    EXPECT_TRUE(log.contains("<Banzo> The Banzo SDK requires a valid view controller to be returned from "
                             "currentViewController (BanzoDelegateProtocol).  Cancelling ad request."));
    EXPECT_EQ(server.count("/"), 0);
}

TEST_F(ResponseTest, TrackingPixelsAndSizes) {
    cacheIcons();
    std::string body = server.fixture("text_ad.json");
    // The new URL mixes characters that need escaping with escapes already there. %41 is a good
    // one and stays, while %zz has no hex digits, so its percent sign is itself escaped to %25.
    body = foundation::replacingOccurrences(body, server.url("/pixel/track?ad=1001"),
                                            server.url("/pixel/track?who=a b|c&sig=%41%zz"));
    // The interval becomes a string here, and must still be read as the number 12.5. "d" gives a
    // size that differs from the banner's 320 by 50, so the check on size() shows which of the two
    // wins.
    body = foundation::replacingOccurrences(body, "\"refreshInterval\":30", "\"d\":[300,250],\"refreshInterval\":\"12.5\"");
    auto view = load(body, ui::Size(320, 50));
    ASSERT_EQ(view.notice, "didReceiveAd");
    // Only what may not stand in a URL is escaped; "://", the query and a good escape stay.
    EXPECT_EQ(view.ad->trackingPixelUrl(), server.url("/pixel/track?who=a%20b%7Cc&sig=%41%25zz"));
    EXPECT_EQ(view.ad->size(), ui::Size(300, 250));
    EXPECT_EQ(view.ad->nextRefresh(), 12.5);
    // A bar ad keeps its size whatever "d" says.
    auto bar = load(body);
    // The same body is loaded at the default 320 by 48, so only the banner's size differs from the
    // load above, where "d" was followed.
    EXPECT_EQ(bar.ad->size(), ui::Size(320, 48));
}

} // namespace
} // namespace banzo_test
