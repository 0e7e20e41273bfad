// The tests' own sandbox: its folders are the app's while it lives, then go, and what was set
// before (a folder of a test's own, or the environment's) comes back.
#include "platform/foundation/FileManager.h"
#include "platform/foundation/UserDefaults.h"
#include "tests/support/Sandbox.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

using namespace quillan::foundation;
namespace fs = std::filesystem;

TEST(TestSandbox, ItsFoldersAreTheAppsWhileItLivesThenGo) {
    const std::string environmentHome = homeDirectory(), environmentBundle = bundleDirectory();
    quillan::test::TemporaryFolder outer("quillan-outer");
    struct Case {
        const char* name;
        std::string home, bundle; // set before the sandbox; "" for the environment's
    } cases[] = {{"environment", "", ""}, {"a test's own", outer.path() + "/h", outer.path() + "/b"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        setHomeDirectory(c.home);
        setBundleDirectory(c.bundle);
        std::string root;
        {
            quillan::test::Sandbox sandbox("quillan-sandbox-test");
            root = sandbox.root();
            EXPECT_EQ(homeDirectory(), root + "/home");
            EXPECT_EQ(bundleDirectory(), root + "/bundle");
            EXPECT_TRUE(fs::is_directory(sandbox.bundle()));
            UserDefaults::standardUserDefaults()->setString("kept in the sandbox", "note");
            ASSERT_TRUE(UserDefaults::standardUserDefaults()->synchronize());
        }
        EXPECT_FALSE(fs::exists(root));
        EXPECT_EQ(homeDirectory(), c.home.empty() ? environmentHome : c.home);
        EXPECT_EQ(bundleDirectory(), c.bundle.empty() ? environmentBundle : c.bundle);
        EXPECT_EQ(UserDefaults::standardUserDefaults()->stringForKey("note"), "") << "the defaults of the home before";
        if (c.home.empty()) {
            // Not pinned to the value it had: the home still follows the environment.
            ::setenv("QUILLAN_HOME", outer.path().c_str(), 1);
            EXPECT_EQ(homeDirectory(), outer.path());
            ::setenv("QUILLAN_HOME", environmentHome.c_str(), 1);
        }
    }
    setHomeDirectory("");
    setBundleDirectory("");
}
