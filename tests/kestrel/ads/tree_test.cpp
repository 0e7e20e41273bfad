// The screen tree of a banner and of an open canvas, fed by the python sample stream, as recorded
// in tests/fixtures/kestrel_ads/ (QUILLAN_RECORD_TREES=1 writes the record anew).
#include "ads_fixture.h"

#include "platform/foundation/Text.h"
#include "platform/ui/Window.h"
#include "src/kestrel/KestrelSession.h"
#include "tests/support/LoopbackHTTPServer.h"

#include <filesystem>
#include <fstream>

namespace kestrel_ads_test {
namespace {

using kestrel::KestrelAdCanvasViewController;
using kestrel::KestrelAPI;
using kestrel::KestrelSession;

class TreeTest : public AdsTest {};

TEST_F(TreeTest, ABannerAndAnOpenCanvasAsRecorded) {
    test::LoopbackHTTPServer server([](const test::HTTPServerRequest&) {
        return test::HTTPServerReply::ok("<html><head><title>Sky Maps</title></head><body><p>Stars by night.</p></body></html>",
                                         {{"Content-Type", "text/html"}});
    });
    KestrelAPI::setCanvasURL(server.url("/getCanvas.do"));
    foundation::Clock::useVirtual(foundation::Date::fromUnix(1300000000));
    KestrelAPI::setAppRingEnabled(true);
    startSessionWithHost();
    Data stream = sampleStream();
    ASSERT_TRUE(KestrelAdParser::instance()->parseData(&stream));
    auto parent = std::make_shared<ui::View>(ui::Rect(0, 0, 320, 480));
    host->addSubview(parent);
    auto banner = KestrelAPI::getHook("home", 0, 432, parent);
    ASSERT_TRUE(banner);
    std::string text = "-- banner\n" + host->treeText();

    KestrelAPI::openCatalog("home", "portrait", false);
    auto canvas = KestrelAdCanvasViewController::getOpenCanvasController();
    ASSERT_TRUE(canvas);
    // The page runs in the web view: its title and text are part of the record once it has loaded.
    ASSERT_TRUE(pumpUntil([&] { return canvas->adListView() != nullptr && !canvas->webView()->isLoading(); }));
    text += "-- canvas\n" + KestrelAdCanvasViewController::canvasWindow()->treeText();
    text = foundation::replacingOccurrences(text, std::to_string(server.port()), "PORT");

    std::filesystem::path file = std::filesystem::path(QUILLAN_FIXTURES) / "kestrel_ads" / "banner_and_canvas.txt";
    if (std::getenv("QUILLAN_RECORD_TREES")) {
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << text;
        return;
    }
    std::ifstream in(file, std::ios::binary);
    ASSERT_TRUE(in) << file;
    std::string expected((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, expected);
}

} // namespace
} // namespace kestrel_ads_test
