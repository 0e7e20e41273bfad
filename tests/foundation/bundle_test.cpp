// The bundle's Info.plist and strings, resources confined to the bundle, old-style property-list
// text, background work and the ASCII helpers.
#include "platform/foundation/Bundle.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/OperationQueue.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/Text.h"
#include "tests/support/RefusalTiming.h"
#include "tests/support/Sandbox.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

using namespace quillan::foundation;
namespace fs = std::filesystem;

namespace {

// Tests the foundation helpers from outside, comparing what they return for files and text built
// on the spot. The bundle tests share a fixture that makes a sandbox with a "bundle" folder in it,
// so files beside that folder can stand for what lies outside. The property-list tests feed text
// to the reader, and use the writer to show what was understood or to supply the text to read. The
// background tests share atomics with the queued work and wait for it before those locals go away.
class BundleTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(root_ / "bundle" / "webbridge_www" / "Guide");
    }
    // The stream is a temporary, so the file is flushed and closed when the statement ends and a
    // lookup on the next line sees all of it. Binary mode keeps the bytes as given.
    void write(const fs::path& path, const std::string& text) {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }
    quillan::test::Sandbox sandbox_{"quillan-bundle-test"};
    // Initialised from sandbox_, so it has to stay declared after it.
    fs::path root_ = sandbox_.root();
};

TEST_F(BundleTest, InfoDictionaryAndLocalizedStrings) {
    // With neither file written yet, the dictionary is empty and a string falls back to the
    // default given, or else to its own key.
    EXPECT_TRUE(infoDictionary().empty());
    EXPECT_EQ(localizedString("Cancel"), "Cancel");
    EXPECT_EQ(localizedString("Cancel", "Abort"), "Abort");

    write(root_ / "bundle" / "Info.plist",
          "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleName</key><string>Demo</string></dict></plist>");
    // After the C++ escapes the file holds \"b\" and \U00e9, which must come back as plain quotes
    // and as the UTF-8 bytes C3 A9.
    write(root_ / "bundle" / "en.lproj" / "Localizable.strings",
          "/* Buttons */\n\"Cancel\" = \"Stop\";\n\"Quote\" = \"a \\\"b\\\" \\U00e9\";\n");
    // The lookups above ran before the files were there; without this, answers kept from them
    // could hide the new files.
    resetBundleCaches();
    EXPECT_EQ(infoDictionaryValue("CFBundleName").stringValue(), "Demo");
    EXPECT_TRUE(infoDictionaryValue("Missing").isNull());
    // An entry in the strings file wins over the default passed by the caller.
    EXPECT_EQ(localizedString("Cancel", "Abort"), "Stop");
    EXPECT_EQ(localizedString("Quote"), "a \"b\" \xC3\xA9");
    EXPECT_EQ(localizedString("Unknown"), "Unknown");
}

TEST_F(BundleTest, ResourcesInAFolderStayInsideTheBundle) {
    write(root_ / "bundle" / "webbridge_www" / "Guide" / "index.html", "<p>hi</p>");
    write(root_ / "outside.html", "secret");
    // By its name this lies in the bundle; only following the link shows that it leads out.
    fs::create_symlink(root_ / "outside.html", root_ / "bundle" / "webbridge_www" / "Guide" / "link.html");
    EXPECT_EQ(pathForResource("index", "html", "webbridge_www/Guide"),
              (root_ / "bundle" / "webbridge_www" / "Guide" / "index.html").string());
    // Several of these would reach a real file if merely joined to the bundle's path. From
    // webbridge_www/Guide, three steps up give root_, where outside.html exists, and
    // webbridge_www/../.. gives root_ too. So the empty answer comes from refusal, not from
    // absence. A leading slash is refused even where the same folder without it holds index.html.
    struct Case {
        const char* name;
        const char* directory;
    } refused[] = {
        {"missing", "webbridge_www/Guide"},   {"../../../outside", "webbridge_www/Guide"},
        {"outside", "webbridge_www/../.."},  {"/etc/passwd", "webbridge_www"},
        {"index", "/webbridge_www/Guide"},   {"link", "webbridge_www/Guide"},
        {"", "webbridge_www/Guide"},
    };
    for (const auto& c : refused) EXPECT_EQ(pathForResource(c.name, "html", c.directory), "") << c.name << " in " << c.directory;
}

// A name a page gives that leads out of the bundle (a module page's picture, movie or file) is
// refused by its name, before anything on its way is looked up: through a folder outside that
// exists and one that does not, hundreds of times over, the refusal takes the same time, and tells
// the page nothing of what lies there. A bundle named through a link keeps its own files.
TEST_F(BundleTest, ANameLeadingOutOfTheBundleIsRefusedByItsName) {
    write(root_ / "bundle" / "webbridge_www" / "Guide" / "index.html", "<p>hi</p>");
    write(root_ / "outside" / "secret.html", "secret");
    // Only "there" is created; "missing" stays absent, so the two names below differ in what a
    // disk lookup would find.
    fs::create_directories(root_ / "outside" / "there");
    const std::string bundle = (root_ / "bundle").string();
    const std::string up = "../../../outside";
    const std::string there = quillan::test::nameThroughAgainAndAgain(up, "there", "secret");
    const std::string missing = quillan::test::nameThroughAgainAndAgain(up, "missing", "secret");
    const std::string guide = bundle + "/webbridge_www/Guide/";
    for (const auto& name : {there, missing}) {
        EXPECT_EQ(pathForResource(name, "html", "webbridge_www/Guide"), "");
        // pathForResource takes the extension apart from the name, while these two take a whole
        // path, so the folder and ".html" are joined on here.
        EXPECT_FALSE(pathIsInside(guide + name + ".html", bundle));
        EXPECT_FALSE(pathMayLieInside(guide + name + ".html", bundle));
    }
    quillan::test::expectRefusalsTakeTheSameTime([&] { (void)pathForResource(there, "html", "webbridge_www/Guide"); },
                                                 [&] { (void)pathForResource(missing, "html", "webbridge_www/Guide"); });
    quillan::test::expectRefusalsTakeTheSameTime([&] { (void)pathIsInside(guide + there, bundle); },
                                                 [&] { (void)pathIsInside(guide + missing, bundle); });

    // The bundle given through a link: its files are inside, spelt through the link or where it
    // leads. A name that leads in only through a link outside the folder is outside by its name.
    fs::create_directory_symlink(root_ / "bundle", root_ / "linked");
    const std::string linked = (root_ / "linked").string(), index = "/webbridge_www/Guide/index.html";
    // The third path cuts the 14 characters of "/webbridge_www" off index, giving
    // linked/webbridge_www/../webbridge_www/Guide/index.html, which goes up a step but stays
    // inside. The last is the linked spelling held against the real folder: root_/linked is not
    // under root_/bundle by name, so it is outside although the link leads in.
    const struct {
        std::string path, folder;
        bool inside;
    } cases[] = {
        {bundle + index, linked, true},
        {linked + index, linked, true},
        {linked + "/webbridge_www/../webbridge_www" + index.substr(14), linked, true},
        {linked + index, bundle, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pathMayLieInside(c.path, c.folder), c.inside) << c.path << " in " << c.folder;
        EXPECT_EQ(pathIsInside(c.path, c.folder), c.inside) << c.path << " in " << c.folder;
    }
    // Names relative to the working folder are read against it.
    const fs::path working = fs::current_path();
    // The working folder belongs to the whole process, so it is put back below. The checks between
    // are EXPECT, not ASSERT, because an early return would leave it changed for later tests.
    fs::current_path(root_);
    EXPECT_TRUE(pathIsInside("bundle" + index, bundle));
    EXPECT_TRUE(pathIsInside(bundle + index, "linked"));
    // No such file was written; the name alone settles the answer.
    EXPECT_FALSE(pathMayLieInside("outside/there/secret.html", "bundle"));
    fs::current_path(working);
}

TEST(OldStylePropertyList, ReadsTheTextForms) {
    // Bare pairs without braces make a dictionary, and a key with no value stands for itself. The
    // bytes 0f bd 77 77 are D713dw== in base64, and octal \101 is 65, the letter A. A list may end
    // in a comma, but a dictionary's last pair needs its semicolon, and data needs an even number
    // of hex digits.
    struct Case {
        const char* text;
        const char* expectedXML; // the value written as XML, or null when the text is refused
    } cases[] = {
        {"{ a = b; \"c d\" = \"e;f\"; }", "<dict><key>a</key><string>b</string><key>c d</key><string>e;f</string></dict>"},
        {"(x, \"y\", )", "<array><string>x</string><string>y</string></array>"},
        {"()", "<array/>"},
        {"<0fbd 7777>", "<data>D713dw==</data>"},
        {"\"k\" = \"v\";\n\"only\";", "<dict><key>k</key><string>v</string><key>only</key><string>only</string></dict>"},
        {"// nothing but a comment\n", "<dict/>"},
        {"{ a = \"\\101\\\\\"; }", "<dict><key>a</key><string>A\\</string></dict>"},
        {"{ n = 12; }", "<dict><key>n</key><string>12</string></dict>"},
        {"{ a = b }", nullptr},
        {"{ a = b;", nullptr},
        {"(a b)", nullptr},
        {"\"open", nullptr},
        {"<0f1>", nullptr},
        {"{ a = <zz>; }", nullptr},
        {"/* open", nullptr},
        {"a b", nullptr},
        {"{ = b; }", nullptr},
    };
    for (const auto& c : cases) {
        Error error;
        auto value = PropertyList::readOldStyle(c.text, &error);
        if (!c.expectedXML) {
            EXPECT_FALSE(value) << c.text;
            EXPECT_EQ(error.code, kPropertyListReadCorruptError) << c.text;
            // A refused text has no value, so the steps below must not dereference it.
            continue;
        }
        ASSERT_TRUE(value) << c.text << ": " << error.localizedDescription();
        auto xml = PropertyList::write(*value, PropertyListFormat::XML);
        ASSERT_TRUE(xml);
        std::string text(xml->begin(), xml->end());
        // Line breaks and tabs are dropped so that the expected XML can be written on one line;
        // find then skips the document's header and closing tag.
        std::string compact;
        for (char ch : text)
            if (ch != '\n' && ch != '\t') compact += ch;
        EXPECT_NE(compact.find(c.expectedXML), std::string::npos) << c.text << " gave " << compact;
    }
}

TEST(OldStylePropertyList, IsReadThroughTheCommonReaderAndRoundTrips) {
    Dictionary inner;
    // The quote, line break and = ; { } all mean something in this form, so they survive only if
    // the writer quotes and escapes them.
    inner.set("quote\"d", Value("line\nbreak; = {}"));
    inner.set("bytes", Value(Data{0, 255}));
    Dictionary root;
    root.set("list", Value(Array{Value("a"), Value(inner)}));
    root.set("number", Value(3.5));
    auto text = PropertyList::write(Value(root), PropertyListFormat::OldStyle);
    ASSERT_TRUE(text);
    // Starts as a different format, so the check below proves that the reader set it.
    PropertyListFormat format = PropertyListFormat::XML;
    auto back = PropertyList::read(*text, nullptr, &format);
    ASSERT_TRUE(back);
    EXPECT_EQ(format, PropertyListFormat::OldStyle);
    EXPECT_EQ((*back)["list"].at(1)["quote\"d"].stringValue(), "line\nbreak; = {}");
    EXPECT_EQ(*(*back)["list"].at(1)["bytes"].data(), (Data{0, 255}));
    EXPECT_EQ((*back)["number"].stringValue(), "3.5"); // the form has only strings

    // Opens two more lists than the depth limit and closes none; the reader must return with no
    // value.
    std::string deep(PropertyList::kMaximumDepth + 2, '(');
    EXPECT_FALSE(PropertyList::readOldStyle(deep));

    // UTF-16 with a byte-order mark, as strings files often are.
    std::string utf16 = "\xFF\xFE";
    // FF FE marks little-endian order, so each ASCII character is followed by a zero byte: "a"
    // becomes 61 00.
    for (char ch : std::string("\"a\" = \"b\";")) {
        utf16 += ch;
        // The count makes a string of one zero byte; appending the literal "\0" would add nothing,
        // as it ends at its first zero.
        utf16 += std::string(1, 0);
    }
    auto strings = PropertyList::readOldStyle(utf16);
    ASSERT_TRUE(strings);
    EXPECT_EQ((*strings)["a"].stringValue(), "b");
}

TEST(BackgroundWork, RunsOffTheMainThreadAndCanBeAwaited) {
    // Atomic because the work changes them on other threads. The work holds them by reference, so
    // it has to finish before this test returns.
    std::atomic<int> done{0};
    std::atomic<bool> offMain{true};
    const auto mainId = std::this_thread::get_id();
    for (int i = 0; i < 8; ++i)
        performInBackground([&] {
            if (std::this_thread::get_id() == mainId) offMain = false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ++done;
        });
    EXPECT_TRUE(waitForBackgroundWork(10));
    EXPECT_EQ(done.load(), 8);
    EXPECT_TRUE(offMain.load());
    EXPECT_EQ(backgroundWorkCount(), 0u);

    // Keeps one piece of work running until it is set, so the short wait must run out and return
    // false. Setting it has to come before the last wait, or the work would never end.
    std::atomic<bool> release{false};
    performInBackground([&] {
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    EXPECT_FALSE(waitForBackgroundWork(0.05));
    release = true;
    EXPECT_TRUE(waitForBackgroundWork(10));
}

TEST(AsciiHelpers, LeaveNonAsciiAlone) {
    EXPECT_EQ(asciiLowercase("Content-TYPE \xC3\x89"), "content-type \xC3\x89");
    EXPECT_TRUE(asciiEqualsIgnoringCase("Set-Cookie", "set-COOKIE"));
    // These are the two cases of one accented letter, É and é, yet they compare unequal because
    // only A to Z are folded.
    EXPECT_FALSE(asciiEqualsIgnoringCase("\xC3\x89", "\xC3\xA9"));
    EXPECT_FALSE(asciiEqualsIgnoringCase("ab", "abc"));
    EXPECT_EQ(asciiTrim(" \t value \r\n"), "value");
    // Text that is all whitespace trims to nothing.
    EXPECT_EQ(asciiTrim(" \t\r\n"), "");
}

} // namespace
