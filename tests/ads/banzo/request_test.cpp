// The ad request's parameters, as built and as the ad server receives them (decoded by
// python3's parse_qs), and the record of the last click that the next request reports.
#include "banzo_fixture.h"

#include "platform/foundation/Runtime.h"
#include "src/ads/banzo/BanzoController.h"
#include "src/ads/banzo/BanzoDelegateWrapper.h"

namespace banzo_test {
namespace {

using banzo::BanzoAd;
using foundation::Dictionary;
using M = BanzoDelegateMethod;

// The parameters are checked from two sides: paramsFor() builds them straight from an ad without
// sending anything, while the statistics test requests real banners and reads the queries that
// reached the server. The click test joins both, letting a banner's ad write the record and a
// second ad built by paramsFor() report it.
class RequestTest : public BanzoTest {
protected:
    // The parameters an ad of the format and size would send for the host now.
    Dictionary paramsFor(int format, ui::Size size, bool lastClickInfo = false) {
        // The ad gets the host's answers through the wrapper, so a test changes the host, the
        // clock or the orientation first and then calls this. Each call makes a new ad and
        // wrapper, and a dictionary returned earlier doesn't follow later changes.
        auto view = std::make_shared<banzo::BanzoViewInternal>(ui::Rect(0, 0, size.width, size.height));
        auto wrapper = banzo::BanzoDelegateWrapper::create(host, view);
        auto ad = BanzoAd::create(format);
        ad->setSize(size);
        ad->setDelegate(wrapper);
        return ad->buildParamsWithLastClickInfo(lastClickInfo);
    }
    // The marker keeps a missing parameter apart from one sent empty: without a publisher id "s"
    // is present and equals "", which a plain empty default would hide.
    static std::string at(const Dictionary& d, const char* key) {
        const foundation::Value* v = d.find(key);
        return v ? v->stringValue() : "(absent)";
    }
};

TEST_F(RequestTest, FixedParametersAndTheHostsTargeting) {
    host->implement({M::Keywords, M::SearchString, M::PostalCode, M::AreaCode, M::Gender, M::DateOfBirth});
    host->words = "tides sailing";
    host->search = "harbour";
    host->postal = "PL1 2AB";
    host->area = "01752";
    host->sex = "f";
    // 631152000 is midnight UTC, so the zone has to be fixed while the parameters are built: in a
    // zone west of Greenwich the same instant falls on 1989-12-31 and "d[dob]" would not be
    // 19900101.
    foundation::setSystemTimeZoneName("UTC");
    host->birth = foundation::Date::fromUnix(631152000); // 1990-01-01
    Dictionary p = paramsFor(BanzoAd::kFormatBar, ui::Size(320, 48));
    foundation::setSystemTimeZoneName("");
    // The "(absent)" rows are checks as well: a bar ad must send no "dim", and with no location
    // methods in the list above there must be no "d[coord]".
    const std::vector<std::pair<const char*, std::string>> expected = {
        {"s", "pub-harbour-7"},
        {"f", "jsonp"},
        {"v", "20100614-iSDK-4858ca140efeca42"},
        {"ex", "1"},
        {"client_sdk", "1"},
        {"ad_type", "bar"},
        {"dim", "(absent)"},
        {"so", "p"},
        {"audio", "0"},
        {"pub_data[ar]", "(absent)"},
        {"pub_data[tj]", "(absent)"},
        {"pub_data[display_name]", "Harbour Notes"},
        {"pub_data[name]", "HarbourNotes"},
        {"pub_data[identifier]", "example.harbour.notes"},
        {"m", "(absent)"},
        {"l", "en"},
        {"k", "tides sailing"},
        {"search", "harbour"},
        {"d[pc]", "PL1 2AB"},
        {"d[ac]", "01752"},
        {"d[gender]", "f"},
        {"d[dob]", "19900101"},
        {"d[coord]", "(absent)"},
        {"stats[reqs]", "(absent)"},
    };
    for (const auto& [key, value] : expected) EXPECT_EQ(at(p, key), value) << key;
    // Only the length is pinned, not the value. A missing parameter fails too, since "(absent)"
    // has 8 characters.
    EXPECT_EQ(at(p, "isu").size(), 32u);
}

TEST_F(RequestTest, FormatsSizesAndOrientation) {
    struct Case {
        int format;
        ui::Size size;
        std::string adType, dim;
    };
    // Format 0 sends no size, format 2 sends width and height with three significant digits each.
    // That leaves 300 and 66.5 as they are but turns 1024 into 1.02e+03.
    for (const auto& c : std::vector<Case>{{0, {320, 48}, "bar", "(absent)"},
                                           {2, {320, 50}, "view", "320x50"},
                                           {2, {300, 250}, "view", "300x250"},
                                           {2, {1024, 66.5}, "view", "1.02e+03x66.5"}}) {
        Dictionary p = paramsFor(c.format, c.size);
        EXPECT_EQ(at(p, "ad_type"), c.adType);
        EXPECT_EQ(at(p, "dim"), c.dim);
    }
    // The orientation is read when the parameters are built, so it must be set before paramsFor();
    // the first test expects "p" for the same format and size.
    ui::Application::sharedApplication().setStatusBarOrientation(ui::kInterfaceOrientationLandscapeLeft);
    EXPECT_EQ(at(paramsFor(0, {320, 48}), "so"), "l");
}

TEST_F(RequestTest, TestDevicesLocationAndClassesPresent) {
    host->implement({M::TestDevices, M::TestAdActionForAd, M::LocationLatitude, M::LocationLongitude,
                     M::LocationTimestamp});
    // First round: the list names another device, so test mode stays off. A position of 0.0005,
    // 0.0 is so near zero that it counts as none, and its timestamp is left out with it.
    host->devices = {"someone-else"};
    host->latitude = 0.0005;
    host->longitude = 0.0;
    Dictionary p = paramsFor(0, {320, 48});
    EXPECT_EQ(at(p, "m"), "(absent)");
    EXPECT_EQ(at(p, "d[coord]"), "(absent)");
    EXPECT_EQ(at(p, "d[coord_timestamp]"), "(absent)");

    // The device's own identifier now stands second, after "someone-else", so a match anywhere in
    // the list has to turn on test mode.
    host->devices.push_back(ui::Device::currentDevice().uniqueIdentifier());
    host->testAction = "video";
    host->latitude = 50.3755;
    host->longitude = -4.1427;
    // The half second shows that the fraction survives: the timestamp is sent with six decimals,
    // as the coordinates are.
    host->timestamp = foundation::Date::fromUnix(1300000000.5);
    // The class name has to be known while the parameters are built, and it is taken back at once
    // because other tests expect "pub_data[ar]" to be absent. "pub_data[tj]" stays absent, so the
    // two flags are independent.
    foundation::registerClassName("ARRollerView");
    p = paramsFor(0, {320, 48});
    foundation::unregisterClassName("ARRollerView");
    EXPECT_EQ(at(p, "m"), "test");
    EXPECT_EQ(at(p, "test_action"), "video");
    EXPECT_EQ(at(p, "d[coord]"), "50.375500,-4.142700");
    EXPECT_EQ(at(p, "d[coord_timestamp]"), "1300000000.500000");
    EXPECT_EQ(at(p, "pub_data[ar]"), "1");
    EXPECT_EQ(at(p, "pub_data[tj]"), "(absent)");
}

TEST_F(RequestTest, WithoutDisplayNameOrPublisherId) {
    // This information has no display name, and the parameter is then dropped, not sent empty or
    // filled from the bundle name.
    writeInfo({{"CFBundleIdentifier", "example.harbour.notes"}, {"CFBundleName", "HarbourNotes"}});
    host->forget({M::PublisherIdForAd});
    // The capture must exist before paramsFor(), since the message is logged while the parameters
    // are built.
    foundation::LogCapture log;
    Dictionary p = paramsFor(0, {320, 48});
    EXPECT_EQ(at(p, "pub_data[display_name]"), "(absent)");
    EXPECT_EQ(at(p, "pub_data[name]"), "HarbourNotes");
    EXPECT_EQ(at(p, "s"), "");
    EXPECT_TRUE(log.contains("<Banzo> Must implement required method -publisherIdForAd:(BanzoView *)adView in your delegate."));
}

TEST_F(RequestTest, StatisticsFromTheSecondRequestOfTheProcess) {
    cacheIcons();
    server.setAd("not an ad");
    std::vector<std::shared_ptr<banzo::BanzoView>> views;
    // The body is no ad, so each banner ends in a failure after exactly one ad request. The index
    // passed to nextNotice() is the number of notices from earlier rounds, which makes each round
    // wait for its own.
    for (int i = 0; i < 3; ++i) {
        views.push_back(requestBanner());
        ASSERT_EQ(nextNotice(i), "didFailToReceiveAd");
        advance(1.5);
    }
    auto queries = adQueries();
    ASSERT_EQ(queries.size(), 3u);
    EXPECT_EQ(queries[0].count("stats[reqs]"), 0u);
    EXPECT_EQ(queries[0].count("stats[time]"), 0u);
    // The count includes the request that carries it, so the second request says 2. Each value is
    // a list because parse_qs gathers repeated keys.
    EXPECT_EQ(queries[1]["stats[reqs]"], std::vector<std::string>{"2"});
    EXPECT_EQ(queries[2]["stats[reqs]"], std::vector<std::string>{"3"});
    // Seconds since the first request, as the clock says: 1.51 and 3.02.
    EXPECT_NEAR(std::stod(queries[2]["stats[time]"].at(0)), 3.02, 1e-6);
    EXPECT_EQ(queries[0]["s"], std::vector<std::string>{"pub-harbour-7"});
    EXPECT_EQ(queries[0]["ad_type"], std::vector<std::string>{"bar"});
}

TEST_F(RequestTest, ClickRecordGoesWithTheNextRequestOnce) {
    cacheIcons();
    server.setAdFixture("text_ad.json");
    server.setClickAnswer(server.fixture("click_answer.json"));
    auto view = requestBanner();
    ASSERT_EQ(nextNotice(), "didReceiveAd");
    auto ad = view->controller()->currentlyDisplayedAd();
    advance(5);
    ad->click();
    // The record is read only after the click request has reached the server, so that the click
    // has taken effect by then.
    ASSERT_TRUE(waitFor([&] { return server.count("/click/") == 1; }));
    // The record as python3's plistlib reads it: the click URL's last component and the time.
    Dictionary record = plistViaPython(BanzoAd::clickRecordPath());
    EXPECT_EQ(record["t"].stringValue(), "ta-1001");
    EXPECT_NEAR(record["c"].doubleValue(), foundation::Date::now().seconds, 1e-3);
    EXPECT_FALSE(record.contains("e"));

    advance(2.5);
    // The interval is added to the record already on disk as "e"; "t" and "c" stay, as the next
    // request's parameters show.
    ad->setEngagementInterval(7.25);
    EXPECT_EQ(plistViaPython(BanzoAd::clickRecordPath())["e"].doubleValue(), 7.25);
    advance(1);
    Dictionary p = paramsFor(0, {320, 48}, true);
    // The parts are the click's id, the seconds since the click and the engagement, with two
    // decimals: 2.5 + 1 gives 3.50, then 7.25. Building the parameters uses up the record, so the
    // file is gone and a second build reports nothing.
    EXPECT_EQ(at(p, "pub_data[sc]"), "ta-1001,3.50,7.25");
    EXPECT_FALSE(foundation::FileManager::defaultManager().fileExistsAtPath(BanzoAd::clickRecordPath()));
    EXPECT_EQ(at(paramsFor(0, {320, 48}, true), "pub_data[sc]"), "(absent)");

    // Without a record, an engagement interval writes nothing.
    ad->setEngagementInterval(3);
    EXPECT_FALSE(foundation::FileManager::defaultManager().fileExistsAtPath(BanzoAd::clickRecordPath()));
}

TEST_F(RequestTest, ClickRecordWithoutEngagementOrFromTheFuture) {
    // Written by hand with the keys a click uses but no "e": the third part is then left out,
    // comma included, and the age of 12.345 s is rounded to 12.35.
    Dictionary record{{"t", "zz-9"}, {"c", foundation::Date::now().seconds - 12.345}};
    foundation::PropertyList::writeFile(foundation::Value(record), BanzoAd::clickRecordPath());
    EXPECT_EQ(at(paramsFor(0, {320, 48}, true), "pub_data[sc]"), "zz-9,12.35");

    // A click 60 s ahead of the clock would have a negative age. It isn't reported, yet the file
    // is still removed, so a bad record can't come back with a later request.
    record.set("c", foundation::Date::now().seconds + 60);
    foundation::PropertyList::writeFile(foundation::Value(record), BanzoAd::clickRecordPath());
    EXPECT_EQ(at(paramsFor(0, {320, 48}, true), "pub_data[sc]"), "(absent)");
    EXPECT_FALSE(foundation::FileManager::defaultManager().fileExistsAtPath(BanzoAd::clickRecordPath()));
}

} // namespace
} // namespace banzo_test
