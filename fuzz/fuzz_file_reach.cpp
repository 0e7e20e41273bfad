// Bytes as the address of a file a page asks for, read against a file page of a folder its web view
// may read: however it is spelt (escapes, "." and "..", a link in the folder that leads out, a
// folder beside it whose name begins with the folder's), nothing outside the folder is read, and
// the fetch answers. No crash or leak.
#include "platform/foundation/Log.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/URL.h"
#include "platform/ui/WebView.h"
#include "platform/ui/web/Fetch.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <stdlib.h>

using namespace quillan;

namespace {

// A folder of its own: the page's folder "site" (its own files, a link that leads out and one to a
// folder outside, a link that stays inside), and beside it "outside" and "site-beside", whose
// files hold the secret.
struct Ground {
    std::string root, site;
};

// Kept to the very end (never destroyed): the folder goes as the program exits.
const Ground& ground() {
    static const Ground* made = [] {
        namespace fs = std::filesystem;
        std::string pattern = (fs::temp_directory_path() / "quillan-fuzz-reach-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        const Ground& g = *new Ground{pattern, pattern + "/site"};
        for (const char* folder : {"/site/sub", "/outside/deeper", "/site-beside"}) fs::create_directories(g.root + folder);
        auto write = [&](const std::string& name, const std::string& text) {
            std::ofstream(g.root + name, std::ios::binary) << text;
        };
        write("/site/own.js", "own");
        write("/site/sub/deeper.js", "deeper");
        write("/outside/secret.js", "SECRET");
        write("/outside/deeper/secret.js", "SECRET");
        write("/site-beside/secret.js", "SECRET");
        fs::create_symlink(g.root + "/outside/secret.js", g.site + "/out-link.js");
        fs::create_directory_symlink(g.root + "/outside", g.site + "/out-folder");
        fs::create_symlink(g.site + "/own.js", g.site + "/in-link.js");
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(ground().root, ignored);
        });
        return &g;
    }();
    return *made;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool ready = [] {
        foundation::setLogSink([](const std::string&) {});
        // Nothing goes to the network: every http(s) address is answered here.
        ui::web::Fetch::setServer([](const ui::WebRequest&) {
            ui::web::FetchReply reply;
            reply.statusCode = 404;
            return std::optional<ui::web::FetchReply>(reply);
        });
        return true;
    }();
    (void)ready;
    const Ground& g = ground();
    static const std::string page = foundation::URL::fileURLWithPath(g.site + "/page.html").absoluteString();
    static const auto base = foundation::URL::parse(page);
    if (!base) std::abort();
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto url = foundation::URL::parse(text, *base);
    if (!url) return 0;
    const ui::WebFileReach reach{{g.site}, {}};
    std::optional<ui::web::FetchReply> got;
    auto fetch = ui::web::Fetch::start(ui::WebRequest(url->absoluteString()),
                                       [&](ui::web::FetchReply reply) { got = std::move(reply); }, {}, page, {}, &reach);
    for (int i = 0; i < 10 && !got; ++i)
        foundation::RunLoop::main().runMode(foundation::kDefaultRunLoopMode, foundation::Clock::now());
    if (!got) std::abort(); // a file's fetch answers on the next turn
    if (got->body.find("SECRET") != std::string::npos) std::abort();
    return 0;
}
