// The file store of module pages: names confined to Documents, reads cut at the limit and
// percent-escaped, one-write writes, tests, creation, deletion and free space; node decodes what
// a page would receive.
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Log.h"
#include "platform/ui/WebView.h"
#include "src/bridge/FileCommand.h"
#include "src/formats/JavaScript.h"
#include "tests/support/ExternalPeer.h"
#include "tests/bridge/file_command_support.h"
#include "tests/support/Sandbox.h"
#include "tests/support/ThreadClock.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using namespace quillan;
using bridge::File;
namespace fs = std::filesystem;

namespace {

// Holds a sandboxed folder tree, a web view and the command object under test. A command gives its
// answer as script text evaluated in the view, so the tests compare that text and then look at the
// disk for what was really done.
class FileCommand : public ::testing::Test {
protected:
    // The sandbox member already exists when this runs, so the Documents folder asked for here is
    // made within the test's own set-up. "outside" lies beside it as the place a name must not
    // reach.
    void SetUp() override {
        fs::create_directories(base / "outside");
        documents = foundation::documentsDirectory();
        fs::create_directories(documents);
        web = std::make_shared<ui::WebView>(ui::Rect{0, 0, 320, 480});
        file = std::make_shared<File>(web, std::weak_ptr<bridge::WebBridgeDelegate>());
    }
    // Takes the command as a member pointer, so one helper serves them all. The answer is the
    // scripts of this call alone, joined by line breaks; a command that evaluates nothing gives
    // "".
    std::string run(void (File::*call)(const File::Arguments&, const File::Options&), File::Arguments arguments) {
        return test::runFileCommand(*web, *file, call, std::move(arguments));
    }
    static std::string readAll(const fs::path& path) { return test::readWholeFile(path); }
    // The stream is a temporary, destroyed at the end of the statement, so the bytes are on disk
    // and the file closed before the next step reads it. The folder must exist already: a failed
    // open is not reported.
    static void writeAll(const fs::path& path, const std::string& bytes) {
        std::ofstream(path, std::ios::binary) << bytes;
    }

    // Declared ahead of `base`, whose initializer asks it for the root: members are built in this
    // order and destroyed in reverse, so the view and the command object go before the sandbox
    // does.
    test::Sandbox sandbox{"quillan-file-store"};
    fs::path base = sandbox.root();
    std::string documents;
    std::shared_ptr<ui::WebView> web;
    std::shared_ptr<File> file;
};

} // namespace

// Tries each name against the resolver and five commands, then checks what lies outside. The names
// climb with "..", start at the root, go through links, or hide a link behind a folder that does
// not exist.
TEST_F(FileCommand, NamesLeadingOutOfDocumentsAreRefused) {
    writeAll(base / "outside" / "secret.txt", "secret");
    fs::create_directory_symlink(base / "outside", fs::path(documents) / "link");
    // The target does not exist, so a test for an existing file outside would find nothing, while
    // opening the link for writing would create it. That is why planted.txt is looked for at the
    // end.
    fs::create_symlink(base / "outside" / "planted.txt", fs::path(documents) / "dangling");
    fs::create_directories(fs::path(documents) / "a");
    writeAll(fs::path(documents) / "plain.txt", "p");
    // In "missing/../link" the first folder is not there, so the system cannot resolve the path as
    // a whole, yet the link after it still has to be noticed. The last name is given its length, 3
    // + 1 + 4 = 8, since a plain literal would end at the nul.
    const std::vector<std::string> names{"../x",        "/etc/passwd",         "a/../../x",
                                         "link/secret.txt", "link",                "dangling",
                                         "missing/../link", "missing/../link/secret.txt",
                                         "a/missing/../../link/secret.txt", "missing/../dangling",
                                         "plain.txt/../link/secret.txt", std::string("nul\0byte", 8)};
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(file->documentsPath(name));
        EXPECT_EQ(run(&File::write, {name, "planted"}),
                  "navigator.fileMgr.writer_onerror(\"" + (name.find('\0') == std::string::npos ? name : "nul\\u0000byte") +
                      "\",-1);");
        EXPECT_EQ(run(&File::testFileExists, {name}), "navigator.fileMgr.successCallback(0);");
        EXPECT_EQ(run(&File::createDirectory, {name + "/made"}), "navigator.fileMgr.successCallback(0);");
        EXPECT_EQ(run(&File::deleteFile, {name}), "navigator.fileMgr.successCallback(0);");
        // Only the end is compared: the quote closing the name, a comma and an empty text. Had the
        // bytes of secret.txt been read, they would stand between those last quotes.
        EXPECT_TRUE(run(&File::readFile, {name}).ends_with("\",\"\");"));
    }
    EXPECT_EQ(readAll(base / "outside" / "secret.txt"), "secret");
    EXPECT_FALSE(fs::exists(base / "outside" / "planted.txt"));
    EXPECT_FALSE(fs::exists(base / "x"));
    EXPECT_FALSE(fs::exists(base / "home" / "x"));
    // The test follows the link, so it holds only if both the link and the folder it leads to
    // outlived the deletions.
    EXPECT_TRUE(fs::exists(fs::path(documents) / "link"));
    // Inside names with ".." that stay inside are fine, and come back resolved.
    EXPECT_EQ(file->documentsPath("a/../b.txt"), (fs::path(documents) / "b.txt").string());
    // The "." falls away and "c/.." cancels out, though no folder "c" exists, which leaves
    // a/b.txt.
    EXPECT_EQ(file->documentsPath("a/./c/../b.txt"), (fs::path(documents) / "a" / "b.txt").string());
}

// Every spelling of Documents, through folders that exist and that do not, and a link to it:
// nothing is deleted, read or written.
TEST_F(FileCommand, DocumentsItselfCannotBeDeletedByAnySpelling) {
    // One file at the top and one two folders down, so that a deletion of Documents or of a part
    // of it would show.
    writeAll(fs::path(documents) / "keep.txt", "k");
    fs::create_directories(fs::path(documents) / "x" / "y");
    writeAll(fs::path(documents) / "x" / "y" / "kept.txt", "k");
    // A relative target is read from the folder the link is in, so "." makes this link lead to
    // Documents itself.
    fs::create_directory_symlink(".", fs::path(documents) / "self");
    // Each of these ends at Documents: "x/y/../.." goes two down and two up, and "x/../self"
    // arrives by the link. A comparison of the text alone would miss most of them.
    const std::vector<std::string> names{"",      ".",      "/",         "./",         "a/..",       "x/..",
                                         "x/../", "x/./..", "x/../.",    "./x/..",     "x/y/../..",  "x/../x/..",
                                         "self",  "self/",  "self/.",    "x/../self",  "x/y/../../."};
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        EXPECT_EQ(run(&File::deleteDirectory, {name}), "navigator.fileMgr.successCallback(0);");
        EXPECT_EQ(run(&File::deleteFile, {name}), "navigator.fileMgr.successCallback(0);");
        EXPECT_TRUE(run(&File::readFile, {name}).ends_with("\",\"\");"));
        // Only the callback's name is compared, so the test does not depend on how each spelling
        // is repeated in the answer.
        EXPECT_TRUE(run(&File::write, {name, "planted"}).starts_with("navigator.fileMgr.writer_onerror("));
    }
    EXPECT_EQ(readAll(fs::path(documents) / "keep.txt"), "k");
    EXPECT_EQ(readAll(fs::path(documents) / "x" / "y" / "kept.txt"), "k");
    // A folder inside goes as asked.
    EXPECT_EQ(run(&File::deleteDirectory, {"x/y/.."}), "navigator.fileMgr.successCallback(1);");
    // "x/y/.." resolves to x and not to Documents, so x goes with everything in it while keep.txt
    // beside it stays.
    EXPECT_FALSE(fs::exists(fs::path(documents) / "x"));
    EXPECT_EQ(readAll(fs::path(documents) / "keep.txt"), "k");
}

// A name is looked at piece by piece where it leads, and within a folder known to be inside a plain
// piece is looked at alone: looked at through every folder above it each time, a name's cost grew
// with the cube of its depth, and a name 1,400 folders deep took over a minute. A page's names are
// held to 64 pieces, which keeps the folders a page can make to that depth too; deeper, a name is
// refused with its reason. Within that, a name four times as deep costs about four times as much.
TEST_F(FileCommand, NamesOfMoreThan64PiecesAreRefusedAndThoseWithinAreReadInTimeGrowingWithTheirDepth) {
    // Gives a name of exactly that many pieces, the last being "x": deep(3) is "d/d/x".
    const auto deep = [](std::size_t pieces) {
        std::string name;
        for (std::size_t i = 1; i < pieces; ++i) name += "d/";
        return name + "x";
    };
    // The reason has quotation marks of its own around "..", so it is escaped as the command has
    // to escape it.
    const std::string refusal =
        "navigator.fileMgr.successCallback(0,\"" +
        formats::escapeJavaScriptString("the name has more than 64 pieces (folders, \"..\", the file): more than a "
                                        "page's name may have") +
        "\");";
    EXPECT_EQ(run(&File::createDirectory, {deep(65)}), refusal);
    // The "." pieces and the trailing slash are not counted, which leaves exactly 64. The folders
    // made here also give the timed names below real folders to walk through.
    EXPECT_EQ(run(&File::createDirectory, {"./" + deep(64) + "/./"}), "navigator.fileMgr.successCallback(1);");
    EXPECT_EQ(run(&File::testDirectoryExists, {deep(64)}), "navigator.fileMgr.successCallback(1);");
    // Pieces are counted as written, not as resolved: 63, then "..", then "x" make 65, though the
    // name leads only 63 deep.
    EXPECT_EQ(run(&File::testDirectoryExists, {deep(63) + "/../x"}), refusal);
    EXPECT_FALSE(File::resolveInside(documents, deep(65)));
    // Times 20 resolutions in each of three rounds and keeps the least, so a round slowed by
    // something else does not decide the result.
    const auto seconds = [&](std::size_t pieces) {
        const std::string name = deep(pieces);
        double least = 1e9;
        for (int round = 0; round < 3; ++round) {
            const double start = test::threadSeconds();
            for (int i = 0; i < 20; ++i) EXPECT_TRUE(File::resolveInside(documents, name));
            least = std::min(least, test::threadSeconds() - start);
        }
        return least;
    };
    const double shallow = seconds(16), deepest = seconds(64);
    EXPECT_LT(deepest, 0.5 * test::kSlowBuildFactor);
    // From 16 pieces to 64 a cost in step with depth grows 4 times, squared 16 times and cubed 64
    // times. The bound of 8 leaves room for noise and still fails the latter two.
    EXPECT_LT(deepest, 8 * shallow) << shallow << " s for names 16 deep, " << deepest << " s for 64 deep";
}

// The app's own files in Documents, reached by every spelling a page has: the page's read, write,
// deletion, folder creation and tests of what is there are refused with the reason, and the files stay as they were; the
// page's own names beside them (alike but not the same) work.
TEST_F(FileCommand, TheAppsOwnFilesAreOutOfAPagesReach) {
    const fs::path docs(documents);
    fs::create_directories(docs / "banzo" / "localization_cache" / "20100614");
    fs::create_directories(docs / "notes");
    writeAll(docs / "PlexaDataModel.sqlite", "store");
    writeAll(docs / "banzo" / "localization_cache" / "20100614" / "en.strings", "strings");
    // The target is read from the folder "notes", so "../" leads back to the store at the top of
    // Documents.
    fs::create_symlink("../PlexaDataModel.sqlite", docs / "notes" / "store-link");
    fs::create_directory_symlink("../banzo", docs / "notes" / "cache-link");
    // A hard link is the same file under another name, with no link to follow and nothing of the
    // app's name in it. Refusing it takes a comparison of the files themselves.
    fs::create_hard_link(docs / "PlexaDataModel.sqlite", docs / "second-name");
    // Taken after the set-up and before the first command, so a difference at the end can only
    // come from the commands.
    const auto before = test::filesUnder(documents);
    // Several of these, such as "images/photo.jpg" and "feed_archives", are not on disk here: the
    // refusal must come from the name, not from finding a file. Others differ only in case, in a
    // trailing dot or in an ending such as "-journal".
    const std::vector<std::string> names{
        "PlexaDataModel.sqlite", "plexadatamodel.SQLITE", "./PlexaDataModel.sqlite", "notes/../PlexaDataModel.sqlite",
        "PlexaDataModel.sqlite-journal", "PlexaDataModel.sqlite-wal", ".PlexaDataModel.sqlite.Ab12Cd",
        "PlexaDataModel.sqlite.corrupt", "notes/store-link", "second-name", "banzo", "Banzo", "banzo.", "./banzo/",
        "banzo/localization_cache/20100614/en.strings", "notes/cache-link/localization_cache/20100614/en.strings",
        "notes/cache-link", "images/photo.jpg", "feed_archives", "archived_objects/x", "MMAdViewClient.sqlite-shm",
        "kestrelResponse1300000000", "kestrel.logfile.txt", "Mirabel/MMTracking/MMTracking.sql",
        "configuration/global.plist", "\u212Aestrel.logfile.txt" /* a Kelvin sign, folded to "k" */};
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const std::string quoted = formats::escapeJavaScriptString(name);
        const std::string write = run(&File::write, {name, "planted", "true"});
        // This one stops the test on failure, because the reason compared below is cut out of this
        // answer.
        ASSERT_TRUE(write.starts_with("navigator.fileMgr.writer_onerror(\"" + quoted + "\",-1,\"Documents/")) << write;
        EXPECT_TRUE(write.ends_with(" is kept by the app for itself: a page may not read, write or delete it\");")) << write;
        EXPECT_TRUE(run(&File::deleteFile, {name}).starts_with("navigator.fileMgr.successCallback(0,\"Documents/"));
        EXPECT_TRUE(run(&File::deleteDirectory, {name}).starts_with("navigator.fileMgr.successCallback(0,\"Documents/"));
        EXPECT_TRUE(run(&File::createDirectory, {name + "/made"}).starts_with("navigator.fileMgr.successCallback(0,\"Documents/"));
        // Whether it is there is none of the page's business either.
        const std::string refusal = write.substr(write.find(",\"Documents/"));
        // `refusal` runs from the comma before the reason to the end of the script, so the whole
        // answer is 0 followed by the same reason the write gave.
        EXPECT_EQ(run(&File::testFileExists, {name}), "navigator.fileMgr.successCallback(0" + refusal);
        EXPECT_EQ(run(&File::testDirectoryExists, {name}), "navigator.fileMgr.successCallback(0" + refusal);
        const std::string read = run(&File::readFile, {name});
        EXPECT_TRUE(read.ends_with("\",\"\",\"" + write.substr(write.find("Documents/")))) << read;
    }
    EXPECT_EQ(test::filesUnder(documents), before);
    // The page's own names, however close to the app's, are the page's.
    for (const std::string name : {"my-images.txt", "imagesets", "banzo-notes.txt", "Plexa.sqlite", "notes/images"}) {
        SCOPED_TRACE(name);
        // The 4 is the byte count of "mine". "notes/images" passes because the app's "images" is
        // the one at the top of Documents, not a folder of that name elsewhere.
        EXPECT_EQ(run(&File::write, {name, "mine"}), "navigator.fileMgr.writer_oncomplete(\"" + name + "\",4);");
        EXPECT_TRUE(run(&File::readFile, {name}).ends_with("(\"" + name + "\",\"mine\");"));
        EXPECT_EQ(run(&File::testFileExists, {name}), "navigator.fileMgr.successCallback(1);");
        EXPECT_EQ(run(&File::deleteFile, {name}), "navigator.fileMgr.successCallback(1);");
    }
    // Deleting the page's folder takes its links, not what they lead to.
    EXPECT_EQ(run(&File::deleteDirectory, {"notes"}), "navigator.fileMgr.successCallback(1);");
    EXPECT_EQ(readAll(docs / "PlexaDataModel.sqlite"), "store");
    EXPECT_EQ(readAll(docs / "banzo" / "localization_cache" / "20100614" / "en.strings"), "strings");
}

// Of 600,000 bytes on disk the page gets the first 524,288, which is 512 x 1024, with no sign in
// the answer that the rest was left out.
TEST_F(FileCommand, ReadsAreCutAtTheLimitAndPercentEscaped) {
    writeAll(fs::path(documents) / "big.txt", std::string(600000, 'a'));
    std::string read = run(&File::readFile, {"big.txt"});
    EXPECT_EQ(read, "navigator.fileMgr.reader_onloadstart(\"big.txt\");\nnavigator.fileMgr.reader_onload(\"big.txt\",\"" +
                        std::string(524288, 'a') + "\");");

    // Escaping works on UTF-8 bytes: the blank becomes %20, the quote %22, the line break %0A, the
    // percent sign itself %25, and the accented letter two escapes, %C3%A9.
    writeAll(fs::path(documents) / "quote.txt", "say \"hi\"\nnext 100% caf\u00e9");
    EXPECT_EQ(run(&File::readFile, {"quote.txt"}),
              "navigator.fileMgr.reader_onloadstart(\"quote.txt\");\n"
              "navigator.fileMgr.reader_onload(\"quote.txt\",\"say%20%22hi%22%0Anext%20100%25%20caf%C3%A9\");");

    // A file that is not there is no error to the page: both callbacks still come, with an empty
    // text. With no name at all, nothing is evaluated.
    EXPECT_EQ(run(&File::readFile, {"missing.txt"}),
              "navigator.fileMgr.reader_onloadstart(\"missing.txt\");\n"
              "navigator.fileMgr.reader_onload(\"missing.txt\",\"\");");
    EXPECT_EQ(run(&File::readFile, {}), "");
}

// The second argument says whether the read was cut at the limit. Only then may an unfinished
// letter at the very end be dropped, since its other bytes may still be in the file.
TEST_F(FileCommand, ALetterCutByTheLimitIsDroppedOtherBadBytesAreReplaced) {
    EXPECT_EQ(File::decodeRead("ab\xC3", true), "ab");
    EXPECT_EQ(File::decodeRead("ab\xE2\x82", true), "ab");
    EXPECT_EQ(File::decodeRead("ab\xC3", false), "ab\uFFFD");
    // The C3 is followed by "(", so it is a bad byte in the middle and is replaced even in a cut
    // read. The literal is split because "b" would otherwise be taken as a further digit of \xFF.
    EXPECT_EQ(File::decodeRead("a\xFF" "b\xC3(", true), "a\uFFFDb\uFFFD(");
    EXPECT_EQ(File::decodeRead("\xE2\x82\xAC", true), "\u20AC");
    // At the limit on disk: 524,287 bytes of "a" and the first byte of a two-byte letter.
    writeAll(fs::path(documents) / "cut.txt", std::string(File::kReadLimit - 1, 'a') + "\u00e9tail");
    // The limit falls between the two bytes of the accented letter, so its first byte is read and
    // then dropped, and none of "tail" arrives.
    std::string read = run(&File::readFile, {"cut.txt"});
    EXPECT_TRUE(read.ends_with("\"" + std::string(File::kReadLimit - 1, 'a') + "\");"));
}

TEST_F(FileCommand, WritesReportTheirBytesAndAppendOnlyOnExactTrue) {
    // Six letters but ten bytes in UTF-8: g, r and the blank take one each, the two German letters
    // two each and the euro sign three. The page is told the bytes.
    const std::string text = "gr\u00fc\u00df \u20ac";
    EXPECT_EQ(run(&File::write, {"notes.txt", text}),
              "navigator.fileMgr.writer_oncomplete(\"notes.txt\"," + std::to_string(text.size()) + ");");
    EXPECT_EQ(readAll(fs::path(documents) / "notes.txt"), text);
    run(&File::write, {"notes.txt", "+more", "true"});
    EXPECT_EQ(readAll(fs::path(documents) / "notes.txt"), text + "+more");
    // Anything but the exact text "true" replaces the file, so the earlier text and "+more" are
    // both gone.
    run(&File::write, {"notes.txt", "fresh", "TRUE"});
    EXPECT_EQ(readAll(fs::path(documents) / "notes.txt"), "fresh");
    // A write does not make the folders its name needs; it reports an error. One with no text
    // argument gives no answer at all.
    EXPECT_EQ(run(&File::write, {"no/such/folder.txt", "x"}), "navigator.fileMgr.writer_onerror(\"no/such/folder.txt\",-1);");
    EXPECT_EQ(run(&File::write, {"notes.txt"}), "");
    // A name that would end the literal is escaped.
    EXPECT_EQ(run(&File::write, {"a\"b\nc.txt", "x"}), "navigator.fileMgr.writer_oncomplete(\"a\\\"b\\nc.txt\",1);");
}

TEST_F(FileCommand, FoldersAndFiles) {
    EXPECT_EQ(run(&File::createDirectory, {"albums/2024"}), "navigator.fileMgr.successCallback(1);");
    run(&File::write, {"plain.txt", "x"});
    struct Case {
        std::string name;
        bool fileExists, directoryExists;
    };
    // A folder also counts as an existing file, so only directoryExists tells the two apart.
    const Case cases[] = {{"albums", true, true}, {"albums/2024", true, true}, {"plain.txt", true, false},
                          {"none", false, false}};
    for (const auto& c : cases) {
        EXPECT_EQ(file->fileExists(c.name), c.fileExists) << c.name;
        EXPECT_EQ(file->directoryExists(c.name), c.directoryExists) << c.name;
    }
    EXPECT_EQ(run(&File::testDirectoryExists, {"plain.txt"}), "navigator.fileMgr.successCallback(0);");
    EXPECT_EQ(run(&File::testFileExists, {"plain.txt"}), "navigator.fileMgr.successCallback(1);");
    // Either deletion takes a file or a folder: deleteFile removes "albums" with the folder inside
    // it, and deleteDirectory removes a plain file. The second try on the same name answers 0,
    // since nothing is left to delete.
    EXPECT_EQ(run(&File::deleteFile, {"albums"}), "navigator.fileMgr.successCallback(1);");
    EXPECT_FALSE(fs::exists(fs::path(documents) / "albums"));
    EXPECT_EQ(run(&File::deleteDirectory, {"plain.txt"}), "navigator.fileMgr.successCallback(1);");
    EXPECT_EQ(run(&File::deleteDirectory, {"plain.txt"}), "navigator.fileMgr.successCallback(0);");
}

TEST_F(FileCommand, BasePathsAndFreeSpace) {
    EXPECT_EQ(run(&File::getFileBasePaths, {}),
              "navigator.fileMgr._setPaths('" + documents + "','" + foundation::temporaryDirectory() + "');");
    const std::string python = test::python3Path();
    std::string answer = run(&File::getFreeDiskSpace, {});
    const std::string prefix = "navigator.file._setFreeDiskSpace(";
    ASSERT_TRUE(answer.starts_with(prefix));
    // Cuts the figure out of the first call, so that the next check can require the same figure in
    // both calls of the answer.
    const std::string number = answer.substr(prefix.size(), answer.find(')') - prefix.size());
    EXPECT_EQ(answer, prefix + number + "); navigator.file.successCallback(" + number + ");");
    if (python.empty()) GTEST_SKIP() << "python3 missing";
    // Asks the system separately: blocks open to ordinary users times the block unit, in bytes.
    // The skip stands this late so that the form of the answer is checked even without python3.
    auto result = test::runProcess(
        {python, "-c", "import os,sys; s=os.statvfs(sys.argv[1]); print(s.f_bavail*s.f_frsize)", documents});
    ASSERT_EQ(result.status, 0) << result.err;
    const double ours = std::stod(number), theirs = std::stod(result.out);
    EXPECT_NEAR(ours, theirs, 64.0 * 1024 * 1024); // other programs write meanwhile
}

TEST_F(FileCommand, NodeDecodesWhatThePageReceives) {
    const std::string node = test::nodePath();
    if (node.empty()) GTEST_SKIP() << "node missing";
    // Gathers what could break a script literal or a percent-escaped text: both quotes, a
    // backslash, line breaks, a control character, a bare percent sign, U+2028, a closing script
    // tag and a letter outside the basic plane.
    const std::string content = "it's \"quoted\" \\ back\nline\r\t\x01 100% caf\u00e9 \u2028 </script> \U0001F600";
    const std::string name = "we'ird \"name\"\n.txt";
    run(&File::write, {name, content});
    std::string scripts = run(&File::readFile, {name});
    // Stands in for the page: the name arrives as a script literal and is kept as it is, while the
    // text is also percent-decoded. The name of each callback is kept apart so that both can be
    // compared.
    std::string script = R"JS(
let got = {};
const navigator = { fileMgr: {
  reader_onloadstart(n) { got.start = n; },
  reader_onload(n, text) { got.name = n; got.text = decodeURIComponent(text); },
}};
)JS" + scripts + "\nprocess.stdout.write(JSON.stringify(got));";
    auto result = test::runProcess({node, "-e", script});
    ASSERT_EQ(result.status, 0) << result.err;
    auto python = test::python3Path();
    if (python.empty()) GTEST_SKIP();
    // Compare through a JSON reader that is not ours.
    auto check = test::runProcess({python, "-c",
                                   "import json,sys; g=json.loads(sys.stdin.read()); "
                                   "print(g['start']==g['name']==sys.argv[1] and g['text']==sys.argv[2])",
                                   name, content},
                                  result.out);
    // Python prints True only if both callbacks had the name as written and the decoded text
    // equals the original content.
    EXPECT_EQ(check.out, "True\n") << result.out;
}
