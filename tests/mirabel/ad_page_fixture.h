#pragma once
// The tests of ads shown in a page: the app started with its ad tag, no library server to reach,
// the draw fixed at 0, no hooks, a key window to hold the ad views and the status bar shown in
// portrait; HTML ads written into the cache and shown in a slot.

#include "platform/foundation/RunLoop.h"
#include "platform/ui/Application.h"
#include "platform/ui/Window.h"
#include "src/mirabel/ads/MMHTMLAdViewController.h"
#include "src/mirabel/ads/MirabelAdView.h"
#include "src/mirabel/ads/MirabelAdViewController.h"
#include "tests/mirabel/ad_fixture.h"

#include <functional>

namespace mirabel_test {

class AdPageTest : public AdTest {
protected:
    void SetUp() override {
        AdTest::SetUp();
        ::setenv("MMLibServerURL", ("http://127.0.0.1:" + std::to_string(test::refusedPort()) + "/lib").c_str(), 1);
        startAsTheApplicationDoes();
        mirabel::MirabelAdServer::setRandomNumberSource([] { return 0u; });
        window_ = std::make_shared<ui::Window>();
        window_->makeKeyAndVisible();
        mirabel::mirabelAdHooks() = {};
        ui::Application::sharedApplication().setStatusBarOrientation(ui::kInterfaceOrientationPortrait);
        ui::Application::sharedApplication().setStatusBarHidden(false);
    }
    void TearDown() override {
        window_.reset();
        AdTest::TearDown();
    }

    // An HTML ad of slot type 2 (300 x 75 unless `keys` say otherwise) with `html` as its main file.
    std::shared_ptr<mirabel::MMCachedAd> htmlAd(const std::string& id, foundation::Dictionary keys = {},
                                                const std::string& html = "<html><body><p>Ferry $$_ADID_$$</p></body></html>") {
        keys.set("mainFile", foundation::Value("index.html"));
        if (!keys.contains("width")) keys.set("width", foundation::Value(300));
        if (!keys.contains("height")) keys.set("height", foundation::Value(75));
        auto ad = storeAd(id, keys);
        writeFile(adCache() + "/" + id + "/index.html", html);
        return ad;
    }

    // The ad shown in a slot of type 2 of the window, told to `delegate` (if any), its page loaded.
    std::shared_ptr<mirabel::MirabelAdView> shownAd(const std::shared_ptr<mirabel::MirabelAdViewDelegate>& delegate = nullptr) {
        auto view = mirabel::MirabelAdView::initWithFrame(ui::Rect(0, 0, 320, 50));
        if (delegate) view->setDelegate(delegate);
        window_->addSubview(view);
        EXPECT_TRUE(view->prepareWithSlotType(2, "iphone_feed", {}, {}, true));
        auto html = std::dynamic_pointer_cast<mirabel::MMHTMLAdViewController>(view->adVC());
        EXPECT_TRUE(html);
        if (html) {
            EXPECT_TRUE(pumpUntil([&] { return html->rendered(); }));
        }
        pump();
        return view;
    }

    static void pump(double seconds = 0.05) { foundation::RunLoop::main().runUntil([] { return false; }, seconds); }
    static bool pumpUntil(const std::function<bool()>& done) { return foundation::RunLoop::main().runUntil(done, 10); }

    std::shared_ptr<ui::Window> window_;
};

} // namespace mirabel_test
