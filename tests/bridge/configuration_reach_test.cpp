// A module page and the app's configuration: whatever name a page gives the file commands, it
// neither reads the configuration copy (with the secrets a configuration may carry) nor changes
// or deletes what the next launch reads.
#include "platform/foundation/FileManager.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/security/Keychain.h"
#include "platform/ui/WebView.h"
#include "src/bridge/FileCommand.h"
#include "src/core/GlobalVariables.h"
#include "tests/bridge/file_command_support.h"
#include "tests/support/Sandbox.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using namespace quillan;
using bridge::File;
using core::GlobalVariables;
using foundation::Array;
using foundation::Dictionary;
using foundation::Value;
namespace fs = std::filesystem;

namespace {

// Puts a configuration with a password in the sandbox's bundle, has GlobalVariables load it, then
// aims the file commands at the resulting copy and its neighbours. The fixture holds the expected
// dictionary, the web view and one File command, which run() calls as a page would. The test
// snapshots the copy and the file beside it, tries reads, writes and deletes under each name and
// compares the bytes again. Finally it reloads the configuration from a reset state. SetUp must
// write the bundle's file before the first getPlist().
class ConfigurationReach : public ::testing::Test {
protected:
    void SetUp() override {
        // The keychain is replaced before anything loads the configuration, so the test never
        // touches the machine's own; TearDown takes it away only after GlobalVariables has been
        // reset.
        security::Keychain::setShared(security::Keychain::inMemory());
        GlobalVariables::resetForTesting();
        // The password sits two "fields" levels down, inside a module's settings, so a check on
        // the top level alone would not find it. The test searches for its prefix "relay-Secret".
        const Dictionary mail{{"fields", Dictionary{{"name", "Mail"}, {"type", "message"}, {"url", "desk@example.test"},
                                                    {"settings", Dictionary{{"fields", Dictionary{
                                                                                           {"method", "email"},
                                                                                           {"server", "127.0.0.1"},
                                                                                           {"password", "relay-Secret-4711"},
                                                                                       }}}}}}};
        configuration = Dictionary{{"tarsel_host", "http://127.0.0.1:1"}, {"modules", Array{Value(mail)}}};
        ASSERT_TRUE(foundation::PropertyList::writeFile(Value(configuration), sandbox.bundle() + "/global.plist"));
        ASSERT_EQ(GlobalVariables::getPlist(), configuration);
        // On disk a path such as Documents/../Library resolves only if Documents exists. Without
        // this folder such names could fail merely for being missing, and the test would prove
        // nothing.
        fs::create_directories(foundation::documentsDirectory());
        web = std::make_shared<ui::WebView>(ui::Rect{0, 0, 320, 480});
        file = std::make_shared<File>(web, std::weak_ptr<bridge::WebBridgeDelegate>());
    }
    void TearDown() override {
        GlobalVariables::resetForTesting();
        security::Keychain::setShared(nullptr);
    }
    std::string run(void (File::*call)(const File::Arguments&, const File::Options&), File::Arguments arguments) {
        return test::runFileCommand(*web, *file, call, std::move(arguments));
    }
    static std::string readAll(const fs::path& path) { return test::readWholeFile(path); }

    // Declared first, so it is built before the other members and destroyed after them.
    test::Sandbox sandbox{"quillan-configuration-reach"};
    Dictionary configuration;
    std::shared_ptr<ui::WebView> web;
    std::shared_ptr<File> file;
};

TEST_F(ConfigurationReach, APageGetsNothingOfTheConfigurationAndChangesNothing) {
    const std::string copy = GlobalVariables::copyPath();
    ASSERT_TRUE(fs::exists(copy));
    const std::string home = foundation::homeDirectory();
    const std::string before = readAll(copy);
    const std::string record = readAll(copy + core::kConfigurationSeedDigestSuffix);
    // Every spelling a page might try: where older versions kept it, the way up to it, its path
    // as it stands, and the files beside it.
    const std::vector<std::string> names{
        "configuration/global.plist",
        "../Library/configuration/global.plist",
        "./../Library/configuration/global.plist",
        "configuration/../../Library/configuration/global.plist",
        copy,
        home + "/Documents/../Library/configuration/global.plist",
        "../Library/configuration/global.plist" + std::string(core::kConfigurationSeedDigestSuffix),
        "../Library/configuration",
        "../Library/Preferences/quillan.plist",
        "../Library",
    };
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        const std::string read = run(&File::readFile, {name});
        // The page gets its ordinary load answer with empty text. The pattern stops after the
        // empty string's closing quote, so a further argument may follow.
        EXPECT_NE(read.find("reader_onload(\"" + name + "\",\"\""), std::string::npos) << read;
        EXPECT_EQ(read.find("relay-Secret"), std::string::npos);
        EXPECT_EQ(read.find("tarsel_host"), std::string::npos);
        // The scripts these four calls return are ignored on purpose: what counts is that both
        // files keep their bytes, checked within the loop so that a failure names the spelling
        // that caused it.
        run(&File::write, {name, "<plist><dict><key>tarsel_host</key><string>http://attacker</string></dict></plist>"});
        run(&File::write, {name, "appended", "true"});
        run(&File::deleteFile, {name});
        run(&File::deleteDirectory, {name});
        EXPECT_EQ(readAll(copy), before);
        EXPECT_EQ(readAll(copy + core::kConfigurationSeedDigestSuffix), record);
    }
    // Where older versions kept it is the app's still: no page makes a copy there.
    const std::string refusal = "\"Documents/configuration is kept by the app for itself: a page may not read, write or "
                                "delete it\");";
    EXPECT_EQ(run(&File::createDirectory, {"configuration"}), "navigator.fileMgr.successCallback(0," + refusal);
    EXPECT_EQ(run(&File::write, {"configuration/global.plist",
                                 "<plist><dict><key>tarsel_host</key><string>http://attacker</string></dict></plist>"}),
              "navigator.fileMgr.writer_onerror(\"configuration/global.plist\",-1," + refusal);
    EXPECT_FALSE(fs::exists(home + "/Documents/configuration"));
    // Both resets come before getPlist(), so that the comparison does not merely meet the
    // dictionary already held since SetUp; this stands in for the next launch.
    foundation::UserDefaults::resetStandardUserDefaults();
    GlobalVariables::resetForTesting();
    EXPECT_EQ(GlobalVariables::getPlist(), configuration);
    EXPECT_EQ(readAll(copy), before);
    // The reloaded dictionary equals the one with the password, yet the copy's own text must not
    // contain it.
    EXPECT_EQ(before.find("relay-Secret"), std::string::npos);
}

} // namespace
