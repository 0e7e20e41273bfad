// What the app keeps in Documents, found by running the demo as a user does (every tab, with each
// banner network, one home for all): all of it lies in the app's own places, and a module page's
// commands can neither write nor delete any of it.
#include "tests/app/app_fixture.h"

#include "platform/foundation/Text.h"
#include "src/formats/AppDocuments.h"

#include <filesystem>

namespace app_test {
namespace {

namespace fs = std::filesystem;

TEST_F(AppTest, EverythingTheAppKeepsInDocumentsIsOutOfAPagesReach) {
    if (quillan::test::python3Path().empty()) GTEST_SKIP() << "python3 missing: the demo's servers cannot run";
    const std::string source = QUILLAN_SOURCE_DIR;
    for (const std::string mode : {"", "ads", "mirabel", "meridian", "veltro", "banzo", "banzo-flex"}) {
        SCOPED_TRACE("scripts/demo " + mode);
        std::vector<std::string> argv = {"env", "QUILLAN_SKIP_BUILD=1", std::string("QUILLAN_BIN=") + QUILLAN_BINARY,
                                         "bash", source + "/scripts/demo"};
        if (!mode.empty()) argv.push_back(mode);
        argv.insert(argv.end(), {"--home", home_, "--wait", "30"});
        auto demo = quillan::test::runProcess(argv, {}, 300);
        ASSERT_EQ(demo.status, 0) << demo.out << demo.err;
    }

    const fs::path documents = home_ + "/Documents";
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(documents))
        found.push_back(fs::relative(entry.path(), documents).string());
    // The runs did what this is about: the content store, the pictures, Banzo's strings.
    for (const char* kept : {"PlexaDataModel.sqlite", "images", "banzo/localization_cache/20100614/en.strings"})
        EXPECT_NE(std::find(found.begin(), found.end(), kept), found.end()) << kept;
    // Everything the app wrote lies in one of its own places.
    for (const std::string& name : found)
        EXPECT_TRUE(quillan::formats::isAppDocumentsEntry(name.substr(0, name.find('/')))) << name;

    // A page of the app's own bundle tries every one of them.
    writeModules(Array{Dictionary{{"fields", Dictionary{{"name", "Guide"}, {"type", "html"}, {"icon", "x.png"}}}}});
    fs::create_directories(bundle_ + "/webbridge_www/Guide");
    fs::copy_file(source + "/demo/bundle/webbridge_www/Guide/index.html", bundle_ + "/webbridge_www/Guide/index.html");
    const auto before = quillan::test::filesUnder(documents);
    std::vector<std::string> arguments = {"--wait", "30", "--tab", "1"};
    for (const std::string& name : found) {
        const std::string escaped =
            quillan::foundation::addingPercentEncoding(name, quillan::foundation::CharacterSet::urlUnreserved());
        for (const std::string& command : {"File.write/" + escaped + "/planted", "File.write/" + escaped + "/planted/true",
                                           "File.deleteFile/" + escaped, "File.deleteDirectory/" + escaped})
            arguments.insert(arguments.end(), {"--link", "gap://" + command});
    }
    auto result = run(arguments);
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    for (const std::string& name : found) {
        const std::string reason = ",\"Documents/" + name.substr(0, name.find('/')) +
                                   " is kept by the app for itself: a page may not read, write or delete it\");";
        EXPECT_TRUE(contains(result.out, "script: navigator.fileMgr.writer_onerror(\"" + name + "\",-1" + reason))
            << name << "\n" << result.out;
        EXPECT_TRUE(contains(result.out, "script: navigator.fileMgr.successCallback(0" + reason)) << name;
    }
    EXPECT_FALSE(contains(result.out, "successCallback(1)")) << result.out;
    EXPECT_EQ(quillan::test::filesUnder(documents), before);
}

} // namespace
} // namespace app_test
