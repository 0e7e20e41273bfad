/*
 * Drives the Banzo SDK end to end inside one process and records what comes out of it. SetUp
 * writes the loopback server's address into the user defaults, so a banner asked for through
 * requestBanner fetches its ad from BanzoServer and reports back to FakeHost, whose notices the
 * tests then read. Two kinds of time are in play: advance moves the virtual clock that timers
 * follow, while waitFor pumps the main loop in real time so that network answers can arrive. A
 * test sets the server's answer first, then requests, advances and waits. Answers are set on the
 * test's thread and read on the server's, so a mutex guards them.
 */
#pragma once
// A fresh sandbox, clock and SDK state per test; the ad server and the static content host as
// one loopback server answering the recorded-shape fixtures of tests/fixtures/banzo; a host
// delegate that implements what a test says; and python3 to read what went on the wire.

#include "platform/foundation/Bundle.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Locale.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/OperationQueue.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Text.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/ui/AlertView.h"
#include "platform/ui/Animation.h"
#include "platform/ui/Application.h"
#include "platform/ui/View.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/Window.h"
#include "src/ads/banzo/BanzoAd.h"
#include "src/ads/banzo/BanzoDelegate.h"
#include "src/ads/banzo/BanzoImageCache.h"
#include "src/ads/banzo/BanzoLocalizer.h"
#include "src/ads/banzo/BanzoModalHelper.h"
#include "src/ads/banzo/BanzoModalViewController.h"
#include "src/ads/banzo/BanzoURLDownload.h"
#include "src/ads/banzo/BanzoVideoViewController.h"
#include "src/ads/banzo/BanzoView.h"
#include "src/ads/banzo/BanzoWire.h"
#include "src/formats/JSONDeserializer.h"
#include "tests/support/ExternalPeer.h"
#include "tests/support/LoopbackHTTPServer.h"
#include "tests/support/RefusedPort.h"
#include "tests/support/Sandbox.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace banzo_test {

using namespace quillan;
using banzo::BanzoDelegateMethod;

// QUILLAN_FIXTURES has to be a string defined by the build. For "text_ad.json" the result is that
// directory followed by "/banzo/text_ad.json".
inline std::string fixturePath(const std::string& name) { return std::string(QUILLAN_FIXTURES) + "/banzo/" + name; }

// Binary mode keeps image bytes as they are. A file that can't be opened gives an empty string and
// no error, so a mistyped fixture name shows up later, as an empty body.
inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// python3's parse_qs of a query or form body: every key with its values.
inline std::map<std::string, std::vector<std::string>> parseQuery(const std::string& query) {
    // Blank values are kept and repeated keys gather their values in order: "a=1&a=2&b=" gives a
    // the values "1" and "2", and b one empty string.
    auto result = test::runProcess(
        {test::python3Path(), "-c",
         "import json, sys, urllib.parse\n"
         "print(json.dumps(urllib.parse.parse_qs(sys.stdin.read(), keep_blank_values=True, strict_parsing=False)))\n"},
        query);
    std::map<std::string, std::vector<std::string>> out;
    // EXPECT and not ASSERT, because ASSERT can't be used in a function that returns a value.
    // After a failure the code runs on, and output that doesn't parse gives an empty map.
    EXPECT_EQ(result.status, 0) << result.err;
    auto parsed = formats::JSONDeserializer::deserializer()->deserializeAsDictionary(foundation::dataFromString(result.out));
    if (!parsed) return out;
    for (const auto& [key, values] : *parsed)
        for (const auto& value : *values.array()) out[key].push_back(*value.string());
    return out;
}

// A property-list file as python3's plistlib reads it, written back as JSON and read here.
inline foundation::Dictionary plistViaPython(const std::string& path) {
    // The path travels as an argument and not inside the script, so it needs no quoting. JSON has
    // no form for dates or raw data, so a property list holding either makes the script fail,
    // which the status check reports before an empty dictionary is returned.
    auto result = test::runProcess({test::python3Path(), "-c",
                                    "import json, plistlib, sys\n"
                                    "print(json.dumps(plistlib.load(open(sys.argv[1], 'rb'))))\n",
                                    path});
    EXPECT_EQ(result.status, 0) << result.err;
    return formats::JSONDeserializer::deserializer()->deserializeAsDictionary(foundation::dataFromString(result.out))
        .value_or(foundation::Dictionary());
}

// A strings file as python3's plistlib writes it.
inline std::string stringsFileViaPython(const std::string& json) {
    // plistlib.dumps returns bytes, hence the write to sys.stdout.buffer instead of print. A JSON
    // null has no property-list form and would make the script fail.
    auto result = test::runProcess({test::python3Path(), "-c",
                                    "import json, plistlib, sys\n"
                                    "sys.stdout.buffer.write(plistlib.dumps(json.loads(sys.stdin.read())))\n"},
                                   json);
    EXPECT_EQ(result.status, 0) << result.err;
    return result.out;
}

// The host screen's delegate: implements what `implemented` names and records every notice.
class FakeHost : public banzo::BanzoDelegate {
public:
    // The starting set holds the current forms of the two questions and the four ad notices. None
    // of the older forms, and none of the optional questions such as location or colours, is in
    // it, so a test that needs one has to add it.
    std::set<BanzoDelegateMethod> implemented{
        BanzoDelegateMethod::PublisherIdForAd,      BanzoDelegateMethod::CurrentViewControllerForAd,
        BanzoDelegateMethod::DidReceiveAd,          BanzoDelegateMethod::DidReceiveRefreshedAd,
        BanzoDelegateMethod::DidFailToReceiveAd,    BanzoDelegateMethod::DidFailToReceiveRefreshedAd,
    };
    std::string publisher = "pub-harbour-7";
    std::shared_ptr<ui::ViewController> screen = std::make_shared<ui::ViewController>();
    // Kept in the order of arrival, with a plain name for an older form and a trailing colon for
    // the newer modal and termination forms. No lock guards the list, so notices have to arrive on
    // the thread that reads it.
    std::vector<std::string> notices;
    std::vector<std::string> devices;
    double latitude = 0, longitude = 0;
    // Left empty, each of these makes its method answer with no value, which differs from the
    // method not being implemented at all.
    std::optional<foundation::Date> timestamp, birth;
    std::optional<std::string> postal, area, sex, words, search, endpoint, testAction;
    // These full-strength colours differ from the half-strength ones the older methods return, so
    // a colour shows which form was called.
    ui::Color background = ui::Color::rgb(0, 0, 1), primary = ui::Color::rgb(1, 1, 0), secondary = ui::Color::rgb(0, 1, 0);

    // Adds to the starting set. A test that wants a different set altogether assigns to
    // implemented directly.
    void implement(std::initializer_list<BanzoDelegateMethod> methods) { implemented.insert(methods); }
    void forget(std::initializer_list<BanzoDelegateMethod> methods) {
        for (auto m : methods) implemented.erase(m);
    }
    // Compares whole strings, so counting "willPresent" leaves out "willPresent:".
    int count(const std::string& notice) const {
        return static_cast<int>(std::count(notices.begin(), notices.end(), notice));
    }

    // The methods below would answer whether or not they are in the set; a method counts as
    // missing because this returns false for it.
    bool respondsTo(BanzoDelegateMethod method) const override { return implemented.count(method) > 0; }
    std::string publisherIdForAd(banzo::BanzoView&) override { return publisher; }
    std::shared_ptr<ui::ViewController> currentViewControllerForAd(banzo::BanzoView&) override { return screen; }
    void didReceiveAd(banzo::BanzoView&) override { notices.push_back("didReceiveAd"); }
    void didReceiveRefreshedAd(banzo::BanzoView&) override { notices.push_back("didReceiveRefreshedAd"); }
    void didFailToReceiveAd(banzo::BanzoView&) override { notices.push_back("didFailToReceiveAd"); }
    void didFailToReceiveRefreshedAd(banzo::BanzoView&) override { notices.push_back("didFailToReceiveRefreshedAd"); }
    void willPresentFullScreenModalFromAd(banzo::BanzoView&) override { notices.push_back("willPresent:"); }
    void didPresentFullScreenModalFromAd(banzo::BanzoView&) override { notices.push_back("didPresent:"); }
    void willDismissFullScreenModalFromAd(banzo::BanzoView&) override { notices.push_back("willDismiss:"); }
    void didDismissFullScreenModalFromAd(banzo::BanzoView&) override { notices.push_back("didDismiss:"); }
    void applicationWillTerminateFromAd(banzo::BanzoView&) override { notices.push_back("willTerminate:"); }
    ui::Color adBackgroundColorForAd(banzo::BanzoView&) override { return background; }
    ui::Color primaryTextColorForAd(banzo::BanzoView&) override { return primary; }
    ui::Color secondaryTextColorForAd(banzo::BanzoView&) override { return secondary; }
    std::vector<std::string> testDevices() override { return devices; }
    std::optional<std::string> testAdActionForAd(banzo::BanzoView&) override { return testAction; }
    double locationLatitude() override { return latitude; }
    double locationLongitude() override { return longitude; }
    std::optional<foundation::Date> locationTimestamp() override { return timestamp; }
    std::optional<std::string> postalCode() override { return postal; }
    std::optional<std::string> areaCode() override { return area; }
    std::optional<foundation::Date> dateOfBirth() override { return birth; }
    std::optional<std::string> gender() override { return sex; }
    std::optional<std::string> keywords() override { return words; }
    std::optional<std::string> searchString() override { return search; }
    std::optional<std::string> adserverEndpoint() override { return endpoint; }

    // The older forms begin here. Their answers are made to differ from the newer ones, by an
    // "old-" prefix, a darker colour or a notice without the colon, so that a test can tell which
    // one the wrapper chose.
    std::string publisherId() override { return "old-" + publisher; }
    std::shared_ptr<ui::ViewController> currentViewController() override { return screen; }
    void willPresentFullScreenModal() override { notices.push_back("willPresent"); }
    void didPresentFullScreenModal() override { notices.push_back("didPresent"); }
    void willDismissFullScreenModal() override { notices.push_back("willDismiss"); }
    void didDismissFullScreenModal() override { notices.push_back("didDismiss"); }
    void applicationWillTerminateFromAd() override { notices.push_back("willTerminate"); }
    ui::Color adBackgroundColor() override { return ui::Color::rgb(0.5f, 0, 0); }
    ui::Color primaryTextColor() override { return ui::Color::rgb(0, 0.5f, 0); }
    ui::Color secondaryTextColor() override { return ui::Color::rgb(0, 0, 0.5f); }
    // Unlike the newer form this answers even when testAction is unset, and then gives just
    // "old-".
    std::optional<std::string> testAdAction() override { return "old-" + testAction.value_or(""); }
};

// The ad server and the static content host: "/ad_source.php" answers the ad set by the test,
// "/static/…" the fixture tree (404 for what is not there), "/click/…" the click answer, and
// anything else an empty 200.
class BanzoServer {
public:
    // The handler holds a pointer to this object, so the server has to stay where it was built.
    // http_ is declared last and therefore constructed last, when the members that answer reads
    // already exist.
    BanzoServer()
        : http_([this](const test::HTTPServerRequest& request) { return answer(request); }) {}

    // There is no trailing slash, so a path given to url has to begin with one.
    std::string base() const { return "http://127.0.0.1:" + std::to_string(http_.port()); }
    std::string url(const std::string& path) const { return base() + path; }

    // The next ad answers: a fixture (with @BASE@ filled in), raw text, or a status.
    void setAdFixture(const std::string& name) { setAd(fixture(name)); }
    // Body and status change under one lock, so the server's thread can't pair a new body with an
    // old status. The answer stays in force for later ad requests until it is set again.
    void setAd(std::string body, int status = 200) {
        std::lock_guard lock(mutex_);
        adBody_ = std::move(body);
        adStatus_ = status;
    }
    // With a status other than 200 the body isn't sent, whereas an ad error does carry its body.
    void setClickAnswer(std::string body, int status = 200) {
        std::lock_guard lock(mutex_);
        clickBody_ = std::move(body);
        clickStatus_ = status;
    }
    // Until this is called the strings files answer 404, as if the host had none.
    void setStrings(std::string body, int status = 200) {
        std::lock_guard lock(mutex_);
        stringsBody_ = std::move(body);
        stringsStatus_ = status;
    }
    // A path answered by a test's own function.
    void route(std::string path, std::function<test::HTTPServerReply(const test::HTTPServerRequest&)> answer) {
        // A route is looked up before the built-in answers and matched against the whole target,
        // query included, so "/x" doesn't catch "/x?a=1". A second route for the same path
        // replaces the first. The function runs while mutex_ is held, so it must not call this
        // server's setters, which would wait for the same lock.
        std::lock_guard lock(mutex_);
        routes_[std::move(path)] = std::move(answer);
    }
    // While held, click answers wait (on the server's thread) until let go.
    void holdClicks(bool hold) { holdClicks_ = hold; }
    // The placeholder is filled in at each call with this server's address, so links inside a
    // fixture lead back here whatever the port is.
    std::string fixture(const std::string& name) const {
        return foundation::replacingOccurrences(readFile(fixturePath(name)), "@BASE@", base());
    }

    // Requests whose target starts with the prefix, in order.
    std::vector<test::HTTPServerRequest> requests(const std::string& prefix) const {
        // The result is a copy, so requests that arrive later don't change it. A prefix without
        // the query matches whatever the query is: "/ad_source.php" finds "/ad_source.php?x=1".
        std::vector<test::HTTPServerRequest> out;
        for (auto& r : http_.receivedRequests())
            if (foundation::hasPrefix(r.target, prefix)) out.push_back(r);
        return out;
    }
    int count(const std::string& prefix) const { return static_cast<int>(requests(prefix).size()); }
    test::LoopbackHTTPServer& http() { return http_; }

private:
    test::HTTPServerReply answer(const test::HTTPServerRequest& request) {
        // The wait comes before the lock is taken. Waiting with the lock held would block the
        // setters and the answers to other requests for as long as the clicks are held. The loop
        // ends only when the hold is cleared, so a test has to let go before the fixture is
        // destroyed.
        if (foundation::hasPrefix(request.target, "/click/"))
            while (holdClicks_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // Held until the reply is built, including the call of a route's function.
        std::lock_guard lock(mutex_);
        const std::string& target = request.target;
        if (auto route = routes_.find(target); route != routes_.end()) return route->second(request);
        if (foundation::hasPrefix(target, "/ad_source.php")) {
            if (adStatus_ != 200) return test::HTTPServerReply::status_(adStatus_, "Nope", adBody_);
            return test::HTTPServerReply::ok(adBody_, {{"Content-Type", "application/json"}});
        }
        // Has to be tested before the general "/static/" case, whose prefix matches these targets
        // too and would look for a file in the fixture tree.
        if (foundation::hasPrefix(target, "/static/iphone/i18n/")) {
            if (stringsStatus_ != 200) return test::HTTPServerReply::status_(stringsStatus_, "Not Found");
            return test::HTTPServerReply::ok(stringsBody_);
        }
        if (foundation::hasPrefix(target, "/static/")) {
            // Dropping the leading slash turns "/static/a.png" into the fixture name
            // "static/a.png". A target containing ".." gets a 404, so that it can't climb out of
            // the fixture tree.
            std::string path = fixturePath(target.substr(1));
            if (target.find("..") != std::string::npos || !foundation::FileManager::defaultManager().fileExistsAtPath(path))
                return test::HTTPServerReply::status_(404, "Not Found");
            // The type is image/png whatever the file is, so a test that needs another type has to
            // use a route.
            return test::HTTPServerReply::ok(readFile(path), {{"Content-Type", "image/png"}});
        }
        if (foundation::hasPrefix(target, "/click/")) {
            if (clickStatus_ != 200) return test::HTTPServerReply::status_(clickStatus_, "Nope");
            return test::HTTPServerReply::ok(clickBody_, {{"Content-Type", "application/json"}});
        }
        return test::HTTPServerReply::ok("");
    }

    // Atomic because the waiting loop reads it without holding mutex_.
    std::atomic<bool> holdClicks_{false};
    std::map<std::string, std::function<test::HTTPServerReply(const test::HTTPServerRequest&)>> routes_;
    mutable std::mutex mutex_;
    // An empty object carries no ad, so a test that sets no answer sees its banner fail.
    std::string adBody_ = "{}";
    int adStatus_ = 200;
    std::string clickBody_ = "{}";
    int clickStatus_ = 200;
    std::string stringsBody_;
    int stringsStatus_ = 404;
    // Last, so that it goes first: its threads answer from the members above until it stops.
    test::LoopbackHTTPServer http_;
};

// Each test gets its own instance, and with it a new server with no recorded requests and default
// answers. State that lives in the process, such as the application, the clock and the SDK's
// shared objects, outlasts the instance and is reset in SetUp and TearDown instead.
class BanzoTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Has to come first, since writeInfo writes into the sandbox's bundle.
        sandbox_ = std::make_unique<test::Sandbox>("quillan-banzo");
        writeInfo({{"CFBundleIdentifier", "example.harbour.notes"},
                   {"CFBundleName", "HarbourNotes"},
                   {"CFBundleDisplayName", "Harbour Notes"}});
        // Starts at the real time and from then on moves through advance, so the delay between two
        // events can be checked to a fraction of a second.
        foundation::Clock::useVirtual(foundation::Date::now());
        ui::Application::sharedApplication().reset();
        ui::Device::currentDevice().reset();
        ui::Device::currentDevice().setUniqueIdentifier(std::string(40, 'c'));
        ui::AlertView::clearRecords();
        ui::View::clearCommittedAnimations();
        ui::Transaction::reset();
        auto defaults = foundation::UserDefaults::standardUserDefaults();
        // The server was built together with the fixture, so its port is known by now. Both
        // settings take the bare address; the ad path is added by the SDK.
        defaults->setString(server.base(), banzo::kBanzoAdServerSetting);
        defaults->setString(server.base(), banzo::kBanzoStaticHostSetting);
        defaults->setObject(foundation::Array{foundation::Value("en")}, foundation::kAppleLanguagesKey);
        defaults->setString("en_GB", foundation::kAppleLocaleKey);
        banzo::BanzoAd::resetRequestStatistics();
        banzo::BanzoLocalizer::resetSharedLocalizer();
        banzo::BanzoVideoViewController::resetHasNewMovieAPI();
    }

    void TearDown() override {
        // Comes first because it relies on advance, which needs the virtual clock still in place.
        closeScreensLeftUp();
        // Downloads still on their way end before the sandbox goes.
        foundation::RunLoop::main().runUntil([] { return foundation::backgroundWorkCount() == 0 &&
                   banzo::BanzoURLDownload::backgroundDownloadCount() == 0; }, 20);
        // The condition is never true, so this pumps for the full 0.05 s and lets callbacks queued
        // by the last downloads run before state is taken away.
        foundation::RunLoop::main().runUntil([] { return false; }, 0.05);
        ui::Application::sharedApplication().reset();
        ui::View::clearCommittedAnimations();
        foundation::Clock::useReal();
        sandbox_.reset();
        banzo::BanzoLocalizer::resetSharedLocalizer();
    }

    void writeInfo(const foundation::Dictionary& info) {
        // The caches have to be dropped after the write, or values read from an earlier Info.plist
        // could still be served.
        foundation::PropertyList::writeFile(foundation::Value(info), sandbox_->bundle() + "/Info.plist");
        foundation::resetBundleCaches();
    }

    // Pumps the main loop (real time) until the condition holds.
    bool waitFor(const std::function<bool()>& condition, double seconds = 15) {
        // Returns at once when the condition already holds. The virtual clock stands still
        // meanwhile, so a timer due later on it needs advance. A condition that is always false
        // makes this a fixed pause.
        return foundation::RunLoop::main().runUntil(condition, seconds);
    }
    // A screen a test's click left up would hold the next test's screens as stacked on it.
    void closeScreensLeftUp() {
        // The helper is asked again after each dismissal, because another screen may have been
        // underneath. Each gets one virtual second for its closing timers, and the limit of eight
        // ends the loop even if a screen won't go.
        for (int i = 0; i < 8; ++i) {
            auto leftover = banzo::BanzoModalHelper::onScreenModalViewController();
            if (!leftover) return;
            leftover->relinquishScreen();
            advance(1);
        }
    }
    // Moves the virtual clock and lets the timers that fell due fire.
    void advance(double seconds) {
        // The clock moves before the loop runs, so timers due at exactly the new time fire too.
        // The loop gets one pass, which is why tests that start a request with one advance use a
        // second, of 0.01 s, to get it sent.
        foundation::Clock::advance(seconds);
        foundation::RunLoop::main().runMode(foundation::kDefaultRunLoopMode, foundation::Clock::now());
    }
    // A phone-sized key window showing the view (the host's screen) alone.
    static std::shared_ptr<ui::Window> keyWindowShowing(const std::shared_ptr<ui::View>& view) {
        auto window = std::make_shared<ui::Window>(ui::Rect(0, 0, 320, 480));
        window->addSubview(view);
        window->makeKeyAndVisible();
        return window;
    }
    // Puts every browser icon and the close image into the image cache, so ad requests go
    // straight to the server.
    void cacheIcons() {
        // The pictures are plain grey squares, since what counts is that each name is found in the
        // cache.
        auto& cache = banzo::BanzoImageCache::sharedCache();
        for (const char* name : {"back", "back_disable", "forward", "forward_disable", "close"})
            cache.storeImage(ui::Image::filled(10, 10, 40, 40, 40), name);
    }

    // A banner of the size for the host, its first request under way (the view controller
    // check, 0.01 s later, has run).
    std::shared_ptr<banzo::BanzoView> requestBanner(ui::Size size = ui::Size(320, 48)) {
        auto view = banzo::BanzoView::requestAdOfSize(size, host);
        advance(0.01);
        return view;
    }
    // Waits for the host's next notice and answers it.
    std::string nextNotice(std::size_t seen = 0, double seconds = 15) {
        // seen is how many notices the test has already dealt with, so nextNotice(1) waits for the
        // second and returns it. On a timeout the answer is "(none)", which makes the caller's
        // comparison fail with a readable message.
        waitFor([&] { return host->notices.size() > seen; }, seconds);
        return host->notices.size() > seen ? host->notices[seen] : std::string("(none)");
    }
    // The ad requests the server saw, decoded.
    std::vector<std::map<std::string, std::vector<std::string>>> adQueries() {
        std::vector<std::map<std::string, std::vector<std::string>>> out;
        for (auto& r : server.requests("/ad_source.php")) {
            // A target without a query still adds an empty map, so the results keep the order and
            // number of the requests.
            auto q = r.target.find('?');
            out.push_back(parseQuery(q == std::string::npos ? "" : r.target.substr(q + 1)));
        }
        return out;
    }

    std::unique_ptr<test::Sandbox> sandbox_;
    BanzoServer server;
    std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
};

} // namespace banzo_test
