#pragma once
// A web view in a test: a delegate that records what it was asked and told, and helpers that load
// pages of a temporary folder (whose files the view's pages may read, as an owner would give them
// the folder their content came from), turn the main loop and move the virtual clock.
#include "platform/foundation/Date.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/RunLoop.h"
#include "platform/ui/AlertView.h"
#include "platform/ui/WebView.h"
#include "platform/ui/web/Fetch.h"
#include "platform/ui/web/Page.h"
#include "tests/support/LoopbackHTTPServer.h"
#include "tests/support/RefusedPort.h"
#include "tests/support/Sandbox.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

using namespace quillan;
using namespace quillan::ui;
using foundation::RunLoop;
using test::HTTPServerReply;
using test::HTTPServerRequest;
using test::LoopbackHTTPServer;

namespace quillan::test {

struct Recorder : WebViewDelegate {
    std::vector<std::string> log;
    std::vector<std::pair<WebRequest, WebViewNavigationType>> asked;
    std::function<bool(const WebRequest&)> allow = [](const WebRequest&) { return true; };
    std::function<void(WebView&)> onFinish;
    bool webViewShouldStartLoadWithRequest(WebView&, const WebRequest& r, WebViewNavigationType t) override {
        asked.emplace_back(r, t);
        log.push_back("ask " + r.url);
        return allow(r);
    }
    void webViewDidStartLoad(WebView&) override { log.push_back("start"); }
    void webViewDidFinishLoad(WebView& w) override {
        log.push_back("finish");
        if (onFinish) onFinish(w);
    }
    void webViewDidFailLoadWithError(WebView&, const foundation::Error& e) override {
        log.push_back("fail " + std::to_string(e.code));
    }
};

class WebPage : public ::testing::Test {
public:
    void SetUp() override {
        web->setDelegate(recorder);
        AlertView::clearRecords();
    }
    void TearDown() override {
        WebView::setPageLimits(web::PageLimits{});
        foundation::Clock::useReal();
    }

    // Loads the HTML (as a page of the folder) and waits for its load to end.
    bool load(const std::string& html, const std::string& name = "page.html") {
        web->loadHTMLString(html, "file://" + folder.path() + "/" + name);
        return settle();
    }
    bool settle() { return RunLoop::main().runUntil([&] { return !web->isLoading(); }, 20); }
    // Another view whose pages may read the folder, as the fixture's.
    std::shared_ptr<WebView> folderView(const Rect& frame) const {
        auto view = std::make_shared<WebView>(frame);
        view->setFileReach(WebFileReach{{folder.path()}, {}});
        return view;
    }
    // One turn of the main loop (queued navigations are asked then).
    void turn() { RunLoop::main().runUntil([] { return false; }, 0.05); }
    std::string eval(const std::string& statement) { return web->stringByEvaluatingJavaScriptFromString(statement); }
    void write(const std::string& name, const std::string& text) {
        std::ofstream(folder.path() + "/" + name, std::ios::binary) << text;
    }
    std::string file(const std::string& name) const { return "file://" + folder.path() + "/" + name; }
    // Moves the virtual clock in small steps, firing what falls due.
    void advance(double seconds) {
        for (double spent = 0; spent < seconds - 1e-9; spent += 0.05) {
            foundation::Clock::advance(0.05);
            RunLoop::main().runMode(foundation::kDefaultRunLoopMode, foundation::Clock::now());
        }
    }

    test::TemporaryFolder folder{"quillan-web"};
    std::shared_ptr<WebView> web = folderView(Rect(0, 0, 320, 460));
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
};

} // namespace quillan::test

using quillan::test::WebPage;
