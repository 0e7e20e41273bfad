// A module page talking to the device through the bridge, end to end: its own script sends the
// commands, the bridge answers by evaluating script in the page, and the page's callbacks change
// its document; the device facts reach a page that waits for them. The page reads the module's
// files and its own in Documents, and no other file of the machine.
#include "platform/foundation/FileManager.h"
#include "platform/foundation/RunLoop.h"
#include "platform/ui/UI.h"
#include "src/bridge/OrventWebBridgeDelegate.h"
#include "tests/bridge/test_shell.h"
#include "tests/support/FilePageWays.h"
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

// A module page tries every way a page names a file on files beyond the bundle's pages and its own:
// the bundle's beside its pages, the home's Library, an ad's folder in the cache, a place the app
// keeps in Documents (however spelt), one outside the home, and one its folder holds a link to. It
// gets none of them, and its log says why each failed; the bundle's pages and the page's own files
// in Documents still load, by script and by link.
TEST_F(ModulePage, APageReadsOnlyTheBundlesPagesAndItsOwnFilesInDocuments) {
    const std::string module = sandbox.bundle() + "/webbridge_www/Notes";
    const std::string documents = foundation::documentsDirectory();
    const std::vector<test::FileTarget> targets = {
        {"the bundle beside its pages", "../../prefs.js", sandbox.bundle() + "/prefs.js"},
        {"the bundle's own file", "file://" + sandbox.bundle() + "/bundle.js", sandbox.bundle() + "/bundle.js"},
        {"the home's Library", "file://" + foundation::libraryDirectory() + "/Preferences/prefs.js",
         foundation::libraryDirectory() + "/Preferences/prefs.js"},
        {"an ad's folder in the cache", "file://" + foundation::libraryDirectory() + "/Mirabel/MMAdCache/harbour/ad.js",
         foundation::libraryDirectory() + "/Mirabel/MMAdCache/harbour/ad.js"},
        {"a place the app keeps in Documents", "file://" + documents + "/feed_archives/archive.js",
         documents + "/feed_archives/archive.js"},
        {"the same place spelt otherwise", "file://" + documents + "/./Feed_Archives/archive.js",
         documents + "/Feed_Archives/archive.js"},
        {"a file outside the home", "file://" + sandbox.root() + "/outside/secret.js", sandbox.root() + "/outside/secret.js"},
        {"a link in the module's folder that leads out", "link.js", module + "/link.js"},
    };
    int n = 0;
    for (const auto& target : targets)
        if (!target.path.ends_with("/link.js")) test::writeFilePageSecret(target.path, "SECRET-" + std::to_string(++n));
    fs::create_symlink(foundation::libraryDirectory() + "/Preferences/prefs.js", module + "/link.js");
    std::ofstream(module + "/own.js") << "window.own = (window.own || '') + 'module;';";
    fs::create_directories(sandbox.bundle() + "/webbridge_www/Other");
    std::ofstream(sandbox.bundle() + "/webbridge_www/Other/shared.js") << "window.own = (window.own || '') + 'other;';";
    std::ofstream(documents + "/mine.js") << "window.own = (window.own || '') + 'documents;';";
    std::ofstream(documents + "/mine.html") << "<title>Mine</title><p>the page's own</p>";
    std::ofstream(module + "/walks.html") << "<title>Walks</title><p>walks</p>";

    std::string markup = "<script src='own.js'></script><script src='../Other/shared.js'></script><script src='file://" +
                         documents + "/mine.js'></script>";
    for (const auto& target : targets) markup += "<script src='" + target.url + "'></script>";
    std::ofstream(module + "/index.html") << test::filePageAttacker(markup);
    {
        foundation::LogCapture log;
        web->reload();
        ASSERT_TRUE(foundation::RunLoop::main().runUntil([&] { return !web->isLoading(); }, 10));
        ASSERT_EQ(web->pageTitle(), "attacker");
        EXPECT_EQ(web->stringByEvaluatingJavaScriptFromString("window.own"), "module;other;documents;");
        EXPECT_EQ(web->stringByEvaluatingJavaScriptFromString("String(window.stolen)"), "undefined");
        for (const auto& target : targets) {
            SCOPED_TRACE(target.what);
            EXPECT_TRUE(log.contains("could not load the script file://" + target.path)) << log.text();
        }
        EXPECT_TRUE(log.contains("Documents/feed_archives is kept by the app for itself")) << log.text();
        EXPECT_TRUE(log.contains("it lies outside the folders")) << log.text();
    }
    for (const std::string& own : {std::string("walks.html"), "file://" + documents + "/mine.html"}) {
        SCOPED_TRACE(own);
        web->stringByEvaluatingJavaScriptFromString("location.href = " + test::quotedForScript(own));
        test::settleFilePage(*web, [&] { return web->pageTitle() == "Walks" || web->pageTitle() == "Mine"; });
        web->goBack();
        test::settleFilePage(*web, [&] { return web->pageTitle() == "attacker"; });
    }
    test::expectFilePageNavigationsGetNothing(*web, targets, {"could not load"});
}
