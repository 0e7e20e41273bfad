/*
 * Scripts a local HTTP peer, runs the run loop by hand and turns the peer's request log back into
 * values a test can compare. A test usually scripts an answer, builds a view, waits for it with
 * settled or shown, then checks the Recorder counters and the logged requests. SetUp has to run
 * first, also from a derived fixture, because it points the ad settings at the peer's port and
 * puts the clock under the test's control. From then on virtual time moves through advance, while
 * pumpUntil and turns let pending work run.
 */
#pragma once
// A fresh sandbox, virtual clock, accelerometer and application per test; the Meridian ad and
// conversion servers as one python3 peer on 127.0.0.1 that answers as each test scripts it and
// decodes every query with urllib.parse.parse_qsl; a delegate that answers what a test says and
// counts what it is told.

#include "platform/foundation/Bundle.h"
#include "platform/foundation/Date.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Text.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/network/URLConnection.h"
#include "platform/ui/Accelerometer.h"
#include "platform/ui/Application.h"
#include "platform/ui/View.h"
#include "platform/ui/WebView.h"
#include "platform/ui/Window.h"
#include "src/ads/meridian/MMAd.h"
#include "src/ads/meridian/MMOverlayView.h"
#include "src/ads/meridian/MeridianAdView.h"
#include "src/formats/JSONDataSerializer.h"
#include "src/formats/JSONDeserializer.h"
#include "tests/support/ExternalPeer.h"
#include "tests/support/Sandbox.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace meridian_test {

using namespace quillan;
using foundation::RunLoop;

// The answers and counters are public, so a test sets what it wants said and reads what was
// reported. Nothing here resets the counters; a test that needs zeros again installs a new
// Recorder.
class Recorder : public meridian::MMAdDelegate {
public:
    std::optional<foundation::Dictionary> requestData() override { return data; }
    std::optional<long long> adRefreshDuration() override { return refresh; }
    std::optional<bool> accelerometerEnabled() override { return accelerometer; }
    std::optional<bool> testMode() override { return test; }
    // The view argument is ignored, so reports from several views sharing one Recorder add up in
    // the same counters.
    void adRequestSucceeded(meridian::MeridianAdView&) override { ++succeeded; }
    void adRequestFailed(meridian::MeridianAdView&) override { ++failed; }
    void adDidRefresh(meridian::MeridianAdView&) override { ++refreshed; }
    void adWasTapped(meridian::MeridianAdView&) override { ++tapped; }
    void applicationWillTerminateFromAd() override { ++terminating; }
    void adModalWillAppear() override { ++willAppear; }
    void adModalDidAppear() override { ++didAppear; }
    void adModalWasDismissed() override { ++dismissed; }
    // Lets one comparison show that nothing at all was reported. A new counter has to be added to
    // this sum too.
    int total() const { return succeeded + failed + refreshed + tapped + terminating + willAppear + didAppear + dismissed; }

    // An empty optional means the delegate gives no answer, which is different from answering
    // false or 0.
    std::optional<foundation::Dictionary> data;
    std::optional<long long> refresh;
    std::optional<bool> accelerometer;
    std::optional<bool> test;
    int succeeded = 0, failed = 0, refreshed = 0, tapped = 0, terminating = 0, willAppear = 0, didAppear = 0,
        dismissed = 0;
};

struct Request {
    std::string path;
    // Pairs in a vector rather than a map, so the order of the parameters and any repeated keys
    // survive.
    std::vector<std::pair<std::string, std::string>> query;
    // Returns the first match: for a=1&a=2, value("a") is "1". The marker keeps an absent key
    // apart from one sent with an empty value.
    std::string value(const std::string& key) const {
        for (const auto& [k, v] : query)
            if (k == key) return v;
        return "<missing>";
    }
};

// A page whose script answers every query the library asks.
inline const char* kAnsweringPage =
    "<html><body><p id=text>Harbour ferry tickets</p>"
    "<a id=offer href='http://127.0.0.1:1/offer'>Book now</a>"
    "<script>"
    "var resize = '';"
    "var close = '';"
    "var accelerations = [];"
    "function shouldShowModal() { return true; }"
    "function shouldShowTitlebar() { return false; }"
    "function shouldMakeOverlayTransparent() { return true; }"
    "function shouldAccelerate() { return true; }"
    "function overlayTitle() { return 'Ferry'; }"
    "function overlayTransition() { return 'SlideLeft'; }"
    "function transitionDuration() { return '0.5'; }"
    "function alphaForModalBorder() { return '3'; }"
    "function modalLocation() { return '15,25'; }"
    "function modalSize() { return '200,300'; }"
    "function titleBarColor() { return '#FF8000'; }"
    "function modalBorderColor() { return '0.2,0.4,0.6,0.5'; }"
    "function shouldOpen() { return ''; }"
    "function shouldResizeAdTo() { return resize; }"
    "function shouldCloseOverlay() { return close; }"
    "function didAccelerate(x, y, z) { accelerations.push(x + ' ' + y + ' ' + z); }"
    "</script></body></html>";

class MeridianTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Comes first because the settings and the post below need the peer's port. A fatal
        // failure here skips the test body, but TearDown still runs.
        ASSERT_TRUE(peer.started());
        foundation::Clock::useVirtual(foundation::Date{1000});
        // These objects are shared by the whole process, so state left by an earlier test would
        // otherwise show up in this one.
        ui::Application::sharedApplication().reset();
        ui::Accelerometer::sharedAccelerometer().reset();
        ui::Device::currentDevice().reset();
        ui::View::clearCommittedAnimations();
        auto defaults = foundation::UserDefaults::standardUserDefaults();
        defaults->setObject(foundation::Value(base() + "/mm"), meridian::kMeridianAdServerSetting);
        defaults->setObject(foundation::Value(base() + "/conv"), meridian::kMeridianConversionServerSetting);
        post("/reset", "{}");
    }
    void TearDown() override {
        ui::Accelerometer::sharedAccelerometer().reset();
        ui::Application::sharedApplication().reset();
        // The clock is process-wide as well; without this, later tests outside the fixture would
        // inherit the virtual time.
        foundation::Clock::useReal();
    }

    std::string base() const { return "http://127.0.0.1:" + std::to_string(peer.port()); }

    // Returns void because ASSERT_TRUE needs that. It checks that a response arrived, whatever its
    // status.
    void post(const std::string& path, const std::string& json) {
        httplib::Client client("127.0.0.1", peer.port());
        auto result = client.Post(path, json, "application/json");
        ASSERT_TRUE(result) << path;
    }
    // How the next ad requests are answered (see meridian_ad_server.py).
    void script(const std::string& json) { post("/script", json); }
    // The result includes the surrounding quotation marks, so it can be placed directly as a JSON
    // value.
    static std::string quoted(const std::string& text) {
        std::string out;
        formats::JSONDataSerializer::writeString(text, out);
        return out;
    }
    // The extra text is raw JSON members without braces or a leading comma: page "hi" with extra
    // "k": 1 posts {"body": "hi", "k": 1}.
    void servePage(const std::string& page, const std::string& extra = "") {
        script("{\"body\": " + quoted(page) + (extra.empty() ? "" : ", " + extra) + "}");
    }

    // Expects an array of objects, each with a path and a query made of [key, value] arrays. A
    // failed fetch or a body that is not an array gives an empty list.
    std::vector<Request> requests() {
        httplib::Client client("127.0.0.1", peer.port());
        auto result = client.Get("/requests");
        std::vector<Request> out;
        if (!result) return out;
        auto parsed = formats::JSONDeserializer::deserializer()->deserialize(foundation::dataFromString(result->body));
        if (!parsed || !parsed->array()) return out;
        for (const auto& entry : *parsed->array()) {
            Request request;
            const auto& fields = *entry.dictionary();
            request.path = fields["path"].stringValue();
            for (const auto& pair : *fields["query"].array())
                request.query.emplace_back((*pair.array())[0].stringValue(), (*pair.array())[1].stringValue());
            out.push_back(std::move(request));
        }
        return out;
    }
    std::vector<Request> adRequests() {
        std::vector<Request> out;
        // Matches on the end of the path, so the prefix set in the ad server setting does not
        // matter.
        for (auto& r : requests())
            if (r.path.ends_with("/getAd.php5")) out.push_back(r);
        return out;
    }

    static bool pumpUntil(const std::function<bool()>& predicate, double seconds = 10) {
        return RunLoop::main().runUntil(predicate, seconds);
    }
    static void turns(int n = 5) {
        // The predicate never holds, so each round uses up its 0.01 limit instead of ending early.
        for (int i = 0; i < n; ++i) RunLoop::main().runUntil([] { return false; }, 0.01);
    }
    // Moves the virtual clock in steps, letting the loop turn after each.
    static void advance(double seconds, double step = 1.0) {
        for (double gone = 0; gone < seconds; gone += step) {
            // The last step is cut to what remains, so advance(2.5) moves 1, 1 and 0.5. Small
            // steps let work that falls due schedule its successor before time moves on, as
            // chained animations need.
            foundation::Clock::advance(std::min(step, seconds - gone));
            turns(2);
        }
    }

    std::shared_ptr<meridian::MMGenericAdView> makeView(int type = 2, std::optional<std::string> apid = "apid-7",
                                                        ui::Rect frame = {0, 0, 320, 50}) {
        // The cast gives null if the factory returns nothing or another kind of view. The view
        // gets the recorder held at this moment; replacing the member later does not change the
        // view's delegate.
        auto view = std::dynamic_pointer_cast<meridian::MMGenericAdView>(
            meridian::MeridianAdView::adWithFrame(frame, type, std::move(apid), recorder));
        return view;
    }
    // The request under way ends (one way or another).
    static bool settled(const std::shared_ptr<meridian::MMGenericAdView>& view) {
        // Says only that no request is in flight: a failed request, or a view that never started
        // one, also passes.
        return pumpUntil([&] { return !view->isRequestInFlight(); });
    }
    // The ad's page has loaded and the crossfade is over.
    bool shown(const std::shared_ptr<meridian::MMGenericAdView>& view) {
        if (!settled(view)) return false;
        // A request can end without an ad, so both pointers are checked before the page is used.
        if (!view->ad() || !view->ad()->webView()) return false;
        auto page = view->ad()->webView();
        if (!pumpUntil([&] { return !page->isLoading(); })) return false;
        // Moves virtual time by 3 seconds, which tests that measure refresh intervals have to
        // count.
        advance(3);
        // Compares with the page taken before the wait, so it is true only if that same page is
        // now the view's web view.
        return view->webView() == page;
    }

    std::shared_ptr<ui::Window> showWindow() {
        auto window = std::make_shared<ui::Window>(ui::Rect{0, 0, 320, 480});
        window->makeKeyAndVisible();
        return window;
    }

    // Members are built in this order and destroyed in reverse, so the peer goes away before the
    // sandbox does.
    test::Sandbox sandbox{"meridian-test"};
    test::PeerProcess peer{{test::python3Path(), test::supportFile("meridian_ad_server.py")}};
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
};

} // namespace meridian_test
