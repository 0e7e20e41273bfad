#include "src/ads/AdsViewController.h"

#include "platform/foundation/FileManager.h"
#include "platform/foundation/PropertyList.h"
#include "src/core/GlobalVariables.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace quillan;

namespace {

class Host : public ads::AdsViewControllerDelegate {
public:
    void adReceivedCallback() override { ++received; }
    int received = 0;
};

// A bundle whose configuration names the given network.
void useConfiguration(const foundation::Dictionary& configuration) {
    std::string bundle = foundation::temporaryDirectory() + "/ads-bundle";
    std::filesystem::remove_all(bundle);
    std::filesystem::remove_all(std::filesystem::path(core::GlobalVariables::copyPath()).parent_path());
    std::filesystem::create_directories(bundle);
    foundation::Dictionary root;
    root.set("configuration", configuration);
    ASSERT_TRUE(foundation::PropertyList::writeFile(foundation::Value(root), bundle + "/global.plist",
                                                    foundation::PropertyListFormat::XML));
    foundation::setBundleDirectory(bundle);
    core::GlobalVariables::resetForTesting();
}

} // namespace

TEST(AdsViewController, ChoosesTheConfiguredNetworkAndStartsUnloaded) {
    struct Case {
        foundation::Dictionary configuration;
        std::string network;
    };
    const Case cases[] = {
        {{}, ""},
        {{{"ad_type", ""}, {"ad_tag", "pub-1"}}, ""},
        {{{"ad_type", "banzo"}, {"ad_tag", ""}}, ""},
        {{{"ad_type", "unheard-of"}, {"ad_tag", "pub-1"}}, ""},
        {{{"ad_type", "banzo"}, {"ad_tag", "pub-1"}}, "banzo"},
    };
    for (const auto& c : cases) {
        useConfiguration(c.configuration);
        auto host = std::make_shared<Host>();
        auto ads = ads::AdsViewController::create("Top_Stories", host);
        EXPECT_EQ(ads->identifier(), "Top_Stories");
        EXPECT_FALSE(ads->adLoaded());
        EXPECT_EQ(ads->view()->frame().size.width, 320);
        EXPECT_EQ(ads->view()->frame().size.height, 50);
        EXPECT_EQ(ads->adType(), c.network);
        EXPECT_EQ(host->received, 0);
    }
}

TEST(AdsViewController, ALoadedBannerTellsTheHostOnce) {
    useConfiguration({});
    auto host = std::make_shared<Host>();
    auto ads = ads::AdsViewController::create("Detail_View", host);
    ads->bannerDidLoad();
    EXPECT_TRUE(ads->adLoaded());
    EXPECT_EQ(host->received, 1);
    host.reset(); // the host is not owned: a banner after it left reaches nobody
    ads->bannerDidLoad();
}
