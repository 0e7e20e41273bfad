/*
 * Runs a whole ad load against the local machine. The settings send the controller to a loopback
 * server, whose banner script reads the request and navigates to a gmsg URL naming the ad page;
 * the outcome reaches the delegate as a finished count or an error. Replies come from two maps,
 * handlers before fixed replies, and both are shared with the server's thread under one mutex. A
 * test makes the controller first, then loads, and has to pump the main run loop for the load to
 * progress.
 */
#pragma once
// A fresh sandbox per test, the network's script, ad and web hosts as one loopback server, and a
// delegate that records what the controller tells it and answers what a test says.

#include "platform/foundation/FileManager.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/ui/Application.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/Window.h"
#include "src/ads/veltro/VADAdView.h"
#include "src/ads/veltro/VADAdViewController.h"
#include "src/ads/veltro/VADCachedFile.h"
#include "src/ads/veltro/VADSettings.h"
#include "src/ads/veltro/VADTiming.h"
#include "src/ads/veltro/VADWebsiteViewController.h"
#include "tests/support/LoopbackHTTPServer.h"
#include "tests/support/Sandbox.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace quillan::veltro::test {

using foundation::Dictionary;
using foundation::Value;

// Calls are kept in the order they arrive, so a test can check a sequence such as expand, then
// collapse. The answers are plain fields that a test sets before the click or load that will ask
// for them.
class RecordingDelegate : public VADAdViewControllerDelegate {
public:
    void adControllerDidFinishLoading(VADAdViewController&) override { ++finished; }
    void adControllerFailedWithError(VADAdViewController&, const foundation::Error& error) override {
        errors.push_back(error);
    }
    std::optional<int> adControllerActionModelForAdClick(VADAdViewController&) override { return action; }
    std::optional<int> adControllerActionModelForAdClickWithResults(VADAdViewController&,
                                                                   const Dictionary& results) override {
        // The results are stored before answering, so a test can inspect them even when the answer
        // is nullopt.
        clickResults.push_back(results);
        return actionWithResults;
    }
    void adControllerDidExpandAd(VADAdViewController&) override { events.push_back("expand"); }
    void adControllerDidCollapseAd(VADAdViewController&) override { events.push_back("collapse"); }
    void adControllerDidCloseWebsiteView(VADAdViewController&) override { events.push_back("close"); }
    std::shared_ptr<ui::ViewController> viewControllerForModalPresentation(VADAdViewController&) override {
        return presenter;
    }
    void loadSucceededWithResults(VADAdViewController&, const Dictionary& results) override {
        // The results are flattened to text so that they fit the same list as the other events; a
        // test has to match the name, a space and the description together.
        events.push_back("loadSucceeded " + Value(results).description());
    }

    // A count and not a flag: loadAndWait() compares it with its earlier value, which also works
    // for a second load in the same test.
    int finished = 0;
    std::vector<foundation::Error> errors;
    // Both are empty by default, meaning that the delegate expresses no choice. Being separate,
    // they let a test answer one of the two questions and leave the other open.
    std::optional<int> action, actionWithResults;
    std::vector<Dictionary> clickResults;
    std::vector<std::string> events;
    std::shared_ptr<ui::ViewController> presenter;
};

// The banner script as the network's page runs it: it reads the request it was given and asks
// for the ad's content with a message.
inline std::string bannerScript(const std::string& contentURL) {
    // If the request object is missing, reading r.format throws before the navigation, so no
    // loadAdURL message is sent. The title lets a test see which format arrived.
    // encodeURIComponent keeps the content URL's own "?" and "&" from splitting the message's
    // query. The URL sits in a single-quoted literal, so it must not contain an apostrophe.
    return "(function(){ var r = window.veltro_afma_request; document.title = 'request ' + r.format;"
           " window.location = 'gmsg:///loadAdURL?src=' + encodeURIComponent('" +
           contentURL + "') + '&style=color:red;'; })();";
}

inline const char* kLastModified = "Tue, 15 Nov 1994 12:45:26 GMT";

class VeltroFixture : public testing::Test {
protected:
    void SetUp() override {
        // The application, the timing manager and the cached user agent outlive a single test, so
        // they are reset before anything here builds on them.
        ui::Application::sharedApplication().reset();
        VADTimingManager::releaseSharedManager();
        VADCachedFile::resetUserAgentForTesting();
        server_.setHandler([this](const quillan::test::HTTPServerRequest& request) { return answer(request); });
        auto defaults = foundation::UserDefaults::standardUserDefaults();
        // The port is known only once the server is running, so the address is put together at run
        // time. The three roles share it and are told apart by path alone.
        const std::string base = "http://127.0.0.1:" + std::to_string(server_.port());
        for (const char* key : {kVADAdServerSetting, kVADScriptServerSetting, kVADWebServerSetting})
            defaults->setString(base, key);
        // The reachability setting takes a bare host, without the scheme and port that the server
        // settings carry.
        defaults->setString("127.0.0.1", kVADReachabilityHostSetting);
        routes_["/pagead/afma_load_ads.js"] = quillan::test::HTTPServerReply::ok(bannerScript(server_.url("/ad.html")))
                                                  .with("Last-Modified", kLastModified)
                                                  .with("Content-Type", "text/javascript");
        // The link leads to /aclk, which has no route here: a test that follows it must add one
        // with route() or special(), or it gets the 404.
        routes_["/ad.html"] = quillan::test::HTTPServerReply::ok(
            "<html><head><title>ad</title></head><body><p>Fresh coffee nearby</p>"
            "<a id='visit' href='" + server_.url("/aclk?ai=CLICK1&adurl=x") + "'>Visit</a></body></html>");
        window_ = std::make_shared<ui::Window>(ui::Rect{0, 0, 320, 480});
        window_->makeKeyAndVisible();
        host_ = std::make_shared<ui::ViewController>();
        window_->setRootViewController(host_);
        delegate_->presenter = host_;
    }

    void TearDown() override {
        // The controller is dropped first, and the short pump lets work already queued on the main
        // loop run while the window, host and server still exist.
        controller_.reset();
        pump(0.05);
        VADTimingManager::releaseSharedManager();
        ui::Application::sharedApplication().reset();
        // SetUp leaves the clock alone, but a test may have made it virtual.
        foundation::Clock::useReal();
    }

    quillan::test::HTTPServerReply answer(const quillan::test::HTTPServerRequest& request) {
        // The lock is held while a special handler runs, and std::mutex is not recursive, so a
        // handler must not call route(), special() or guarded() itself.
        std::lock_guard lock(mutex_);
        // Lookup ignores the query: "/aclk?ai=CLICK1" is found as "/aclk". With no "?" the find
        // gives npos and substr keeps the whole target. A handler still receives the full request.
        std::string path = request.target.substr(0, request.target.find('?'));
        // A handler wins over a fixed reply for the same path, so adding a route later does not
        // replace it.
        if (auto special = special_.find(path); special != special_.end()) return special->second(request);
        if (auto route = routes_.find(path); route != routes_.end()) return route->second;
        return quillan::test::HTTPServerReply::status_(404, "Not Found", "none");
    }

    void route(const std::string& path, quillan::test::HTTPServerReply reply) {
        std::lock_guard lock(mutex_);
        routes_[path] = std::move(reply);
    }
    // What the peer's thread wrote under the routes' lock, read under it.
    template <class T> T guarded(const T& value) {
        // The value comes in by reference so that it is read only after the lock is taken, and it
        // goes out as a copy that can be used once the lock is released.
        std::lock_guard lock(mutex_);
        return value;
    }
    void special(const std::string& path,
                 std::function<quillan::test::HTTPServerReply(const quillan::test::HTTPServerRequest&)> handler) {
        std::lock_guard lock(mutex_);
        special_[path] = std::move(handler);
    }

    std::shared_ptr<VADAdViewController> makeController() {
        // impl(), pageText() and loadAndWait() dereference controller_, so this call must come
        // before them; after a second call they refer to the newer controller.
        controller_ = VADAdViewController::initWithDelegate(delegate_);
        host_->view()->addSubview(controller_->view());
        return controller_;
    }

    static bool pumpUntil(const std::function<bool()>& condition, double seconds = 10) {
        return foundation::RunLoop::main().runUntil(condition, seconds);
    }
    // The condition is never true, so the loop runs for the full time, which suits checks that
    // something does not happen.
    static void pump(double seconds) { foundation::RunLoop::main().runUntil([] { return false; }, seconds); }

    std::shared_ptr<VADAdViewControllerPrivate> impl() const { return controller_->privateObject(); }
    std::string pageText() const { return controller_->adView()->webView()->pageText(); }

    // Loads and waits for the ad content to be shown (or a failure).
    bool loadAndWait(const Dictionary& attributes) {
        // Both counts are taken before the load starts, so results of an earlier load in the same
        // test are not mistaken for this one.
        const int before = delegate_->finished;
        const std::size_t errors = delegate_->errors.size();
        controller_->loadVeltroAd(attributes);
        // Either outcome ends the wait, and the second comparison tells them apart: with finished
        // at 1 before and after and one new error, the result is false. A timeout is false too, so
        // look at delegate_->errors to know which it was.
        return pumpUntil([&] { return delegate_->finished > before || delegate_->errors.size() > errors; }) &&
               delegate_->finished > before;
    }

    quillan::test::Sandbox sandbox_;
    // This first handler touches no members: the mutex and the maps are declared below and do not
    // exist yet when the server is constructed. SetUp installs the real one.
    quillan::test::LoopbackHTTPServer server_{[](const quillan::test::HTTPServerRequest&) {
        return quillan::test::HTTPServerReply::ok("");
    }};
    std::mutex mutex_;
    std::map<std::string, quillan::test::HTTPServerReply> routes_;
    std::map<std::string, std::function<quillan::test::HTTPServerReply(const quillan::test::HTTPServerRequest&)>> special_;
    std::shared_ptr<RecordingDelegate> delegate_ = std::make_shared<RecordingDelegate>();
    std::shared_ptr<ui::Window> window_;
    std::shared_ptr<ui::ViewController> host_;
    std::shared_ptr<VADAdViewController> controller_;
};

} // namespace quillan::veltro::test
