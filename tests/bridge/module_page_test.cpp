// A module page talking to the device through the bridge, end to end: its own script sends the
// commands, the bridge answers by evaluating script in the page, and the page's callbacks change
// its document; the device facts reach a page that waits for them.
#include "platform/foundation/FileManager.h"
#include "platform/foundation/RunLoop.h"
#include "platform/ui/UI.h"
#include "src/bridge/OrventWebBridgeDelegate.h"
#include "tests/bridge/test_shell.h"
#include "tests/support/Sandbox.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

using namespace quillan;
namespace fs = std::filesystem;

namespace {

// A page that keeps a note through the File command: saved, then read back into the page.
constexpr const char* kNotesPage = R"PAGE(<html><head><title>Notes</title>
<script>
var WebBridge = { queue: { ready: true } };
function send(url) { WebBridge.queue.ready = false; window.location = url; }
navigator.fileMgr = {
  writer_oncomplete: function (name, bytes) {
    document.getElementById('status').textContent = 'Saved ' + bytes + ' bytes';
    send('gap://File.readFile/' + name);
  },
  writer_onerror: function (name) { document.getElementById('status').textContent = 'Could not save ' + name; },
  reader_onloadstart: function () {},
  reader_onload: function (name, text) { document.getElementById('note').textContent = decodeURIComponent(text); }
};
var device = '';
Object.defineProperty(window, 'DeviceInfo', {
  get: function () { return window.info; },
  set: function (v) { window.info = v; document.getElementById('device').textContent = v.name; }
});
window.onload = function () { document.getElementById('status').textContent = window.info ? 'early' : 'ready'; };
</script></head>
<body><p id=device></p>
<button id=save onclick="send('gap://File.write/note.txt/' + encodeURIComponent('Meet at the lighthouse &amp; pier'))">Save</button>
<p id=status></p><p id=note></p></body></html>)PAGE";

class ModulePage : public ::testing::Test {
protected:
    void SetUp() override {
        ui::Application::sharedApplication().reset();
        shell = std::make_shared<test::TestShell>();
        ui::Application::sharedApplication().setDelegate(shell);
        ui::Device::currentDevice().setName("Harbour Phone");
        fs::create_directories(fs::path(sandbox.bundle()) / "webbridge_www/Notes");
        std::ofstream(fs::path(sandbox.bundle()) / "webbridge_www/Notes/index.html") << kNotesPage;
        fs::create_directories(foundation::documentsDirectory());
        bridge = std::make_shared<bridge::OrventWebBridgeDelegate>();
        bridge->setModuleName("Notes");
        bridge->applicationDidFinishLaunching(ui::Application::sharedApplication());
        web = bridge->webView();
    }
    void TearDown() override {
        bridge.reset();
        ui::Application::sharedApplication().setDelegate(nullptr);
        ui::Application::sharedApplication().reset();
        ui::Device::currentDevice().reset();
    }

    test::Sandbox sandbox{"quillan-module-page"};
    std::shared_ptr<test::TestShell> shell;
    std::shared_ptr<bridge::OrventWebBridgeDelegate> bridge;
    std::shared_ptr<ui::WebView> web;
};

} // namespace

TEST_F(ModulePage, ThePagesOwnButtonRunsACommandAndShowsTheAnswer) {
    ASSERT_TRUE(foundation::RunLoop::main().runUntil([&] { return !web->isLoading(); }, 10));
    ASSERT_TRUE(foundation::RunLoop::main().runUntil([&] { return web->pageText().find("Harbour Phone") == 0; }, 5))
        << web->pageText();
    // The device facts came after the page's load event, and the page waited for them.
    EXPECT_EQ(web->pageText(), "Harbour Phone Save ready");

    ASSERT_TRUE(web->tapElement("save"));
    ASSERT_TRUE(foundation::RunLoop::main().runUntil(
        [&] { return web->pageText().find("Meet at the lighthouse") != std::string::npos; }, 10))
        << web->pageText();
    EXPECT_EQ(web->pageText(), "Harbour Phone Save Saved 29 bytes Meet at the lighthouse & pier");
    std::ifstream saved(fs::path(foundation::documentsDirectory()) / "note.txt");
    std::string text((std::istreambuf_iterator<char>(saved)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "Meet at the lighthouse & pier");
    // The commands never became pages: the module's page is still the one shown.
    EXPECT_EQ(web->pageTitle(), "Notes");
    EXPECT_FALSE(web->canGoBack());
}
