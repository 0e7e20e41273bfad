// What the app makes in a fresh home is the user's alone: every folder 0700 and every file 0600,
// whichever part of the program made it (the content store and its images, the analytics
// archives and tracking database, the log, the defaults, the keychain, a page's files and
// recordings), whatever the umask the app was started with.
#include "tests/app/app_fixture.h"

#include <sys/stat.h>

#include <filesystem>

namespace app_test {
namespace {

namespace fs = std::filesystem;
using quillan::test::HTTPServerReply;
using quillan::test::HTTPServerRequest;
using quillan::test::LoopbackHTTPServer;

TEST_F(AppTest, EverythingTheAppMakesInAFreshHomeIsTheUsersAlone) {
    LoopbackHTTPServer site([&](const HTTPServerRequest& request) {
        const std::string path = request.target.substr(0, request.target.find('?'));
        if (path.starts_with("/feeds/"))
            if (auto file = sourceFile("demo" + path)) return HTTPServerReply::ok(*file);
        return HTTPServerReply::ok("ok");
    });
    useDemoBundle(site.url(""));
    Dictionary root = bundleConfiguration();
    ASSERT_TRUE(root["configuration"].isDictionary());
    Dictionary settings = *root["configuration"].dictionary();
    settings.set("ad_type", "mirabel");
    settings.set("ad_tag", "permissions-test");
    root.set("configuration", settings);
    writeConfiguration(root);

    // Started with a umask that would leave everything readable to all.
    const mode_t previous = ::umask(0);
    auto result = run({"--online", "--wait", "20", "--setting", "kestrel_report_server=" + site.url("/aap.do"),
                       "--setting", "MirabelTrackingServerURL=" + site.url("/event"), "--tab", "6", "--link",
                       "gap://File.write/notes.txt/hello", "--link", "gap://File.createDirectory/made%2Fdeeper",
                       "--link", "gap://Sound.startAudioRecord/documents:%2F%2Ftake.wav"});
    ::umask(previous);
    ASSERT_EQ(result.status, 0) << result.err;

    std::set<std::string> seen;
    struct stat info {};
    ASSERT_EQ(::stat(home_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u) << home_;
    for (const auto& entry : fs::recursive_directory_iterator(home_)) {
        ASSERT_EQ(::lstat(entry.path().c_str(), &info), 0);
        const std::string name = fs::relative(entry.path(), home_).string();
        seen.insert(name);
        if (S_ISDIR(info.st_mode)) EXPECT_EQ(info.st_mode & 07777, 0700u) << name;
        else EXPECT_EQ(info.st_mode & 07777, 0600u) << name;
    }
    // The run made what this is about.
    for (const char* made : {"Documents/PlexaDataModel.sqlite", "Documents/notes.txt", "Documents/take.wav",
                             "Documents/made/deeper", "Library/Logs/quillan.log", "Library/device_identifier",
                             "Library/Mirabel/MMTracking/MMTracking.sql", "Library/Preferences/quillan.plist"})
        EXPECT_TRUE(seen.contains(made)) << made;
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](const std::string& n) { return n.find("kestrel") != std::string::npos; }));
}

} // namespace
} // namespace app_test
