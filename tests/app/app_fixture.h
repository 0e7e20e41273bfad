#pragma once
// Runs the `quillan` program as a user does: a bundle and a home of the test's own in a fresh
// temporary folder, feeds served from 127.0.0.1 by a loopback server.

#include "platform/foundation/PropertyList.h"
#include "platform/foundation/Text.h"
#include "platform/foundation/Value.h"
#include "tests/support/ExternalPeer.h"
#include "tests/support/LoopbackHTTPServer.h"
#include "tests/support/Sandbox.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace app_test {

using quillan::foundation::Array;
using quillan::foundation::Dictionary;
using quillan::foundation::Value;

inline Value feedModule(const std::string& name, const std::string& url, const std::string& type = "feed") {
    return Dictionary{{"fields", Dictionary{{"name", name}, {"type", type}, {"url", url}, {"icon", "x.png"}}}};
}

// An RSS 2.0 document of `count` items "Item 1" ... with a line of text each.
inline std::string rssFeed(int count, const std::string& extra = {}) {
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<rss version=\"2.0\"><channel><title>T</title>";
    for (int i = 1; i <= count; ++i) {
        std::string n = std::to_string(i);
        out += "<item><title>Item " + n + "</title><guid>g" + n + "</guid><link>http://127.0.0.1:9/" + n +
               "</link><description>Text of item " + n + "</description>" + extra + "</item>";
    }
    return out + "</channel></rss>";
}

// A file of the source tree ("demo/feeds/news.xml"), or nothing when there is no such file.
inline std::optional<std::string> sourceFile(const std::string& path) {
    const std::string file = std::string(QUILLAN_SOURCE_DIR) + "/" + path;
    if (path.find("..") != std::string::npos || !std::filesystem::is_regular_file(file)) return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The demo's text with its placeholder for its server's address, @BASE@, filled in with `base`, as
// scripts/demo fills it in.
inline std::string withDemoBase(const std::string& text, const std::string& base) {
    return quillan::foundation::replacingOccurrences(text, "@BASE@", base);
}

// A WAV file of `seconds` of a quiet tone, 8 kHz mono: a sound a player can decode.
inline std::string waveFile(double seconds) {
    const auto samples = static_cast<std::uint32_t>(8000 * seconds);
    auto le = [](std::uint32_t value, int bytes) {
        std::string out;
        for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
        return out;
    };
    std::string data;
    for (std::uint32_t i = 0; i < samples; ++i) data += le(i % 64, 2);
    return "RIFF" + le(36 + static_cast<std::uint32_t>(data.size()), 4) + "WAVEfmt " + le(16, 4) + le(1, 2) + le(1, 2) +
           le(8000, 4) + le(16000, 4) + le(2, 2) + le(16, 2) + "data" + le(static_cast<std::uint32_t>(data.size()), 4) +
           data;
}

// The picture a Banzo ad server's tile answers with: a real PNG of the fixtures.
inline std::string banzoTilePicture() {
    std::ifstream file(std::string(QUILLAN_SOURCE_DIR) + "/tests/fixtures/banzo/static/iphone/tiles/tile.png",
                       std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// What a run that refuses a configuration of many thousand modules may hold beyond one that refuses
// a small one: what reading a list may take (16 MiB) a few times over for the copies made of it,
// and with AddressSanitizer's red zones around every block, a few times that. ThreadSanitizer's
// shadow of every page touched counts as resident: there is nothing to measure under it.
inline constexpr long kRefusalAllowance = (quillan::test::underAddressSanitizer() ? 240L : 80L) << 20;

class AppTest : public ::testing::Test {
protected:
    void SetUp() override { std::filesystem::create_directories(bundle_); }

    void writeConfiguration(const Dictionary& root) {
        ASSERT_TRUE(quillan::foundation::PropertyList::writeFile(Value(root), bundle_ + "/global.plist"));
    }
    // A configuration whose tabs are the given modules; nothing else is configured.
    void writeModules(const Array& modules) {
        writeConfiguration(Dictionary{{"configuration", Dictionary{{"ad_type", ""}, {"ad_tag", ""}}},
                                      {"tarsel_host", "http://127.0.0.1:9"},
                                      {"modules", modules}});
    }
    void writeBundleFile(const std::string& name, const std::string& text) {
        std::ofstream(bundle_ + "/" + name, std::ios::binary) << text;
    }
    // The demo's bundle as the bundle run, its addresses naming `base`.
    void useDemoBundle(const std::string& base) {
        namespace fs = std::filesystem;
        fs::remove_all(bundle_);
        fs::copy(std::string(QUILLAN_SOURCE_DIR) + "/demo/bundle", bundle_, fs::copy_options::recursive);
        for (const auto& entry : fs::recursive_directory_iterator(bundle_)) {
            if (!entry.is_regular_file()) continue;
            std::ifstream in(entry.path(), std::ios::binary);
            const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (text.find("@BASE@") != std::string::npos)
                std::ofstream(entry.path(), std::ios::binary) << withDemoBase(text, base);
        }
    }
    // The configuration the bundle holds.
    Dictionary bundleConfiguration() const {
        auto configuration = quillan::foundation::PropertyList::readFile(bundle_ + "/global.plist");
        return configuration && configuration->isDictionary() ? *configuration->dictionary() : Dictionary{};
    }

    // Runs quillan on the bundle and home (another than the test's, when given) with the extra
    // arguments.
    quillan::test::ProcessResult run(const std::vector<std::string>& extra, bool withBundle = true,
                                     double timeout = 120, const std::string& home = {}) const {
        return quillan::test::runProcess(commandLine(extra, withBundle, home), {}, timeout);
    }

    // The command line of such a run.
    std::vector<std::string> commandLine(const std::vector<std::string>& extra, bool withBundle = true,
                                         const std::string& home = {}) const {
        std::vector<std::string> argv = {QUILLAN_BINARY};
        if (withBundle) {
            argv.insert(argv.end(), {"--bundle", bundle_, "--home", home.empty() ? home_ : home});
            // Every server the app would reach by default is this machine's port 9, where nobody
            // listens: a test names the ones it serves (later settings win), and the app never
            // looks up a name off this machine.
            for (const char* setting :
                 {"kestrel_report_server=http://127.0.0.1:9/aap.do", "kestrel_ad_server=http://127.0.0.1:9",
                  "MirabelAdServerURL=http://127.0.0.1:9/ad", "MMLibServerURL=http://127.0.0.1:9/lib",
                  "MirabelTrackingServerURL=http://127.0.0.1:9/event", "meridian_ad_server=http://127.0.0.1:9",
                  "meridian_conversion_server=http://127.0.0.1:9", "banzo_ad_server=http://127.0.0.1:9",
                  "banzo_static_host=http://127.0.0.1:9", "veltro_ad_server=http://127.0.0.1:9",
                  "veltro_script_server=http://127.0.0.1:9", "veltro_web_server=http://127.0.0.1:9",
                  "veltro_reachability_host=127.0.0.1"})
                argv.insert(argv.end(), {"--setting", setting});
        }
        argv.insert(argv.end(), extra.begin(), extra.end());
        return argv;
    }

    std::string logFileText() const {
        std::ifstream in(home_ + "/Library/Logs/quillan.log", std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    quillan::test::TemporaryFolder folder_{"quillan-app"};
    std::string root_ = folder_.path(), bundle_ = root_ + "/bundle", home_ = root_ + "/home";
};

// Checks on what the program printed.
inline bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }
inline int lineCount(const std::string& text) { return static_cast<int>(std::count(text.begin(), text.end(), '\n')); }

} // namespace app_test
