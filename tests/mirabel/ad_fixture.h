#pragma once
// The ad side's tests: a fresh device (see mirabel_fixture.h) with no ad server, ad database or
// close-button database left from another test, the draw fixed when a test says so, and the
// python peers that make zip archives and play the ad and library servers.

#include "src/mirabel/ads/MMCachedAd.h"
#include "src/mirabel/ads/MMCachedAdDatabase.h"
#include "src/mirabel/ads/MMCachedAdLoader.h"
#include "src/mirabel/ads/MMCachedCloseButton.h"
#include "src/mirabel/ads/MirabelAdServer.h"
#include "src/mirabel/ads/MirabelZip.h"
#include "tests/mirabel/mirabel_fixture.h"
#include "src/formats/JSONDeserializer.h"
#include "tests/support/ExternalPeer.h"

#include <httplib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

namespace mirabel_test {

// The environment keys the ad side reads, cleared around every test.
inline constexpr const char* kAdEnvironmentKeys[] = {
    "MMCacheLoadRetryDelay", "MMCacheDebugLevel", "MMManualMediaDownload", "MirabelDisableAdDataOverride",
    "MMDisableAdDataOverride", "MirabelAdServerURL", "MMAdServerURL", "MMLibServerURL",
};

class AdTest : public MirabelTest {
protected:
    void SetUp() override {
        MirabelTest::SetUp();
        for (const char* key : kAdEnvironmentKeys) ::unsetenv(key);
        mirabel::MirabelAdServer::resetForTesting();
        mirabel::MirabelZip::setLimits({});
    }
    void TearDown() override {
        mirabel::MirabelAdServer::resetForTesting();
        mirabel::MirabelZip::setLimits({});
        for (const char* key : kAdEnvironmentKeys) ::unsetenv(key);
        MirabelTest::TearDown();
    }

    static std::shared_ptr<mirabel::MMCachedAdDatabase> adDB() { return mirabel::MMCachedAdDatabase::sharedInstance(); }
    static std::shared_ptr<mirabel::MMCachedCloseButtonDatabase> buttonDB() {
        return mirabel::MMCachedCloseButtonDatabase::sharedInstance();
    }
    static std::string adCache() { return mirabel::MirabelAdServer::cachedAdsFolderPath(); }
    static std::string buttonCache() { return mirabel::MirabelAdServer::cachedCloseButtonsFolderPath(); }

    // An ad of slot type 2 stored with its folder in the cache (so the folder rule passes).
    std::shared_ptr<mirabel::MMCachedAd> storeAd(const std::string& id, foundation::Dictionary keys = {}) {
        keys.set("adID", foundation::Value(id));
        if (!keys.contains("adSlotType")) keys.set("adSlotType", foundation::Value(2));
        auto ad = mirabel::MMCachedAd::initWithDictionary(keys);
        EXPECT_TRUE(adDB()->updateOrInsertCachedAd(*ad)) << id;
        std::filesystem::create_directories(adCache() + "/" + id);
        return ad;
    }

    static void writeFile(const std::string& path, const std::string& text) {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }

    // Every file below `root` (relative names, sorted), for "nothing landed elsewhere" checks.
    static std::vector<std::string> filesBelow(const std::string& root) {
        std::vector<std::string> names;
        std::error_code error;
        for (auto it = std::filesystem::recursive_directory_iterator(root, error);
             !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error))
            names.push_back(std::filesystem::relative(it->path(), root).string());
        std::sort(names.begin(), names.end());
        return names;
    }

    // What is left in tmp but the run's own folder and its lock: what downloads left behind.
    static std::vector<std::string> leftInTmp() {
        auto names = filesBelow(foundation::temporaryDirectory());
        const std::string run = std::filesystem::path(foundation::runTemporaryDirectory()).filename().string();
        std::erase_if(names, [&](const std::string& name) { return name == run || name == run + ".lock"; });
        return names;
    }

    // The names of the folders `cache` holds (its database files aside), sorted.
    static std::vector<std::string> folderNames(const std::string& cache) {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(cache))
            if (entry.is_directory()) names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    // The ids of the ads the database lists, sorted.
    static std::vector<std::string> listedAds() {
        std::vector<std::string> ids;
        const auto ads = adDB()->retrieveAllAds();
        for (const auto& ad : ads.value_or(mirabel::MMCachedAdList{})) ids.push_back(ad->adID.value_or("?"));
        std::sort(ids.begin(), ids.end());
        return ids;
    }

    // The names of the close buttons the database lists, sorted.
    static std::vector<std::string> listedCloseButtons() {
        std::vector<std::string> names;
        const auto buttons = buttonDB()->retrieveAllCloseButtons();
        for (const auto& button : buttons.value_or(std::vector<std::shared_ptr<mirabel::MMCachedCloseButton>>{}))
            names.push_back(button->closebuttonName.value_or("?"));
        std::sort(names.begin(), names.end());
        return names;
    }

    // Runs the bundle maker: the archive the layout (JSON) describes, written to `path`.
    static void makeZip(const std::string& path, const std::string& layout) {
        auto result = test::runProcess({test::python3Path(), test::supportFile("mirabel_bundles.py"), path, layout}, {}, 300);
        ASSERT_EQ(result.status, 0) << result.err;
    }
};

// The python ad server (and library server) of tests/support.
class AdServerPeer {
public:
    AdServerPeer()
        : peer_({test::python3Path(), test::supportFile("mirabel_ad_server.py"), QUILLAN_THRIFT_COMPILER,
                 std::string(QUILLAN_SOURCE_DIR) + "/src/mirabel/tracking/MirabelWire.thrift"}),
          client_("127.0.0.1", peer_.port()) {
        client_.set_read_timeout(300, 0);
    }
    bool started() const { return peer_.started() && peer_.port() > 0; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(peer_.port()); }

    void script(const std::string& json) {
        auto result = client_.Post("/script", json, "application/json");
        ASSERT_TRUE(result && result->status == 200) << json;
    }
    void bundle(const std::string& path, const std::string& layout) {
        auto result = client_.Post("/bundle", "{\"path\": \"" + path + "\", \"layout\": " + layout + "}", "application/json");
        ASSERT_TRUE(result && result->status == 200) << layout;
    }
    // The requests so far (paths with their queries).
    std::vector<std::string> requests() {
        std::vector<std::string> paths;
        auto result = client_.Get("/requests");
        if (!result || result->status != 200) return paths;
        auto value = formats::JSONDeserializer::deserializer()->deserialize(
            foundation::Data(result->body.begin(), result->body.end()));
        if (value && value->isArray())
            for (const auto& entry : *value->array()) paths.push_back(entry.stringValue());
        return paths;
    }
    int countRequests(const std::string& prefix) {
        int count = 0;
        for (const auto& path : requests()) count += path.rfind(prefix, 0) == 0;
        return count;
    }

private:
    test::PeerProcess peer_;
    httplib::Client client_;
};

} // namespace mirabel_test
