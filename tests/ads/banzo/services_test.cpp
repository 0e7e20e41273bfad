// The SDK's process-wide services and small screens: the strings file per language, the image
// cache and its age, the app's names, the analytics posts (read back by python3's parse_qs)
// and the question before a call.
#include "banzo_fixture.h"

#include "src/ads/banzo/BanzoAnalyticsData.h"
#include "src/ads/banzo/BanzoAppData.h"
#include "src/ads/banzo/BanzoClickToCallAlert.h"
#include "src/ads/banzo/BanzoDelegateWrapper.h"
#include "src/ads/banzo/BanzoOpener.h"
#include "src/ads/banzo/BanzoUtil.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace banzo_test {
namespace {

using banzo::BanzoImageCache;
using banzo::BanzoLocalizer;

class StringsTest : public BanzoTest {
protected:
    // Sets the user's language for the next localizer, as a new process would read it.
    void useLanguage(const std::string& language) {
        // The setting is a list of languages, here with one entry. The localizer is reset
        // afterwards so that the next use of the shared one reads the new setting.
        foundation::UserDefaults::standardUserDefaults()->setObject(foundation::Array{foundation::Value(language)},
                                                                     foundation::kAppleLanguagesKey);
        BanzoLocalizer::resetSharedLocalizer();
    }
    // Runs the download for the preferred language and waits until it has ended.
    void download() {
        auto& localizer = BanzoLocalizer::sharedLocalizer();
        // Counts requests for any strings file, so that an earlier download in the same test is
        // not taken for this one.
        int before = server.count("/static/iphone/i18n/");
        localizer.downloadResourcesIfNecessary();
        waitFor([&] { return server.count("/static/iphone/i18n/") > before; });
        // The server counts a request before the file can have been written. A condition that is
        // never true makes this a plain pause of 0.2 seconds, in which the download can finish.
        waitFor([] { return false; }, 0.2);
    }
    std::string path(const std::string& language) {
        return BanzoLocalizer::sharedLocalizer().stringsPathForLanguage(language);
    }
};

TEST_F(StringsTest, ADownloadedTableTakesEffectInTheNextProcess) {
    useLanguage("pt-BR");
    auto& localizer = BanzoLocalizer::sharedLocalizer();
    EXPECT_EQ(localizer.preferredLanguage(), "pt-BR");
    EXPECT_TRUE(foundation::hasSuffix(BanzoLocalizer::cacheDirectory(), "/Documents/banzo/localization_cache/20100614"));
    // Looked up before the file is there: the key, for the rest of this process.
    EXPECT_EQ(localizer.localizedStringForKey("Cancel"), "Cancel");
    server.setStrings(stringsFileViaPython(R"({"Cancel": "Cancelar", "Call %@?": "Ligar para %@?", "Call": ""})"));
    download();
    ASSERT_EQ(server.count("/static/iphone/i18n/20100614/pt-BR.strings"), 1);
    EXPECT_TRUE(foundation::FileManager::defaultManager().fileExistsAtPath(path("pt-BR")));
    // The file is there, but this localizer goes on answering from what it found at its first
    // lookup.
    EXPECT_EQ(localizer.localizedStringForKey("Cancel"), "Cancel");

    // Stands in for a new process: the next shared localizer looks for the file afresh.
    BanzoLocalizer::resetSharedLocalizer();
    auto& next = BanzoLocalizer::sharedLocalizer();
    EXPECT_EQ(next.localizedStringForKey("Cancel"), "Cancelar");
    EXPECT_EQ(next.localizedStringForKey("Call %@?"), "Ligar para %@?");
    // An empty text and a missing one both answer the key.
    EXPECT_EQ(next.localizedStringForKey("Call"), "Call");
    EXPECT_EQ(next.localizedStringForKey("Ads by Banzo"), "Ads by Banzo");
    // The file is there: it is not asked for again.
    next.downloadResourcesIfNecessary();
    waitFor([] { return false; }, 0.2);
    // Still the one request from the first download.
    EXPECT_EQ(server.count("/static/iphone/i18n/"), 1);
}

TEST_F(StringsTest, WhatTheServerSaysAndWhatIsWritten) {
    struct Case {
        std::string name, body;
        int status;
        bool fileWritten;   // a file of the language is there afterwards
        bool askedAgain;    // the next ad request asks again
    };
    // An error status leaves an empty file behind, which stops further requests. A good status
    // with a body that is no table leaves nothing, so the language is asked for again. The last
    // body is a table of 24 bytes followed by as many spaces as the limit allows bytes, so it is
    // 24 bytes too long.
    const std::vector<Case> cases = {
        {"no such language", "", 404, true, false},
        {"server trouble", "", 503, true, false},
        {"garbage", "<html>not a table</html>", 200, false, true},
        {"a list, not a table", stringsFileViaPython(R"(["Cancel"])"), 200, false, true},
        {"longer than a table may be", R"({"Cancel" = "Cancelar";})" + std::string(BanzoLocalizer::kMaximumStringsLength, ' '), 200,
         false, true},
    };
    int language = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new language for each case ("xx-1", "xx-2" and so on), so that a file left by one case
        // cannot stop the download of the next.
        std::string name = "xx-" + std::to_string(++language);
        useLanguage(name);
        server.setStrings(c.body, c.status);
        download();
        EXPECT_EQ(foundation::FileManager::defaultManager().fileExistsAtPath(path(name)), c.fileWritten);
        if (c.fileWritten) {
            // The file is just a mark that the server has been asked. The body of the error answer
            // is not kept in it.
            EXPECT_EQ(readFile(path(name)), "");
        }
        // A fresh localizer has to read whatever is on disk now. An empty file and a missing one
        // both make it answer the key.
        BanzoLocalizer::resetSharedLocalizer();
        EXPECT_EQ(BanzoLocalizer::sharedLocalizer().localizedStringForKey("Cancel"), "Cancel");
        int before = server.count("/static/iphone/i18n/");
        BanzoLocalizer::sharedLocalizer().downloadResourcesIfNecessary();
        waitFor([] { return false; }, 0.2);
        // The count is compared with the one taken just before, since the first download of this
        // case is in it as well.
        EXPECT_EQ(server.count("/static/iphone/i18n/") > before, c.askedAgain);
    }
}

TEST_F(StringsTest, AClosedHostLeavesNoFile) {
    useLanguage("de");
    // Points the static host at an address that refuses connections.
    foundation::UserDefaults::standardUserDefaults()->setString(test::refusedURL(""), banzo::kBanzoStaticHostSetting);
    // The download() helper is not used here: it waits for the server to count a request, and this
    // request never reaches it.
    BanzoLocalizer::sharedLocalizer().downloadResourcesIfNecessary();
    // Both the transfers and the work that follows them must have ended before the missing file
    // means anything.
    waitFor([] { return foundation::backgroundWorkCount() == 0 &&
                   banzo::BanzoURLDownload::backgroundDownloadCount() == 0; });
    waitFor([] { return false; }, 0.2);
    // Unlike an error status, a connection that fails leaves no empty file, so the language stays
    // open for a later request.
    EXPECT_FALSE(foundation::FileManager::defaultManager().fileExistsAtPath(path("de")));
}

TEST_F(StringsTest, LanguageAndLocale) {
    auto defaults = foundation::UserDefaults::standardUserDefaults();
    defaults->removeObjectForKey(foundation::kAppleLanguagesKey);
    // A locale that is not a string counts as none at all.
    defaults->setObject(foundation::Value(42), foundation::kAppleLocaleKey);
    BanzoLocalizer::resetSharedLocalizer();
    // With no language set the localizer falls back to "en".
    EXPECT_EQ(BanzoLocalizer::sharedLocalizer().preferredLanguage(), "en");
    EXPECT_FALSE(BanzoLocalizer::sharedLocalizer().currentLocale());
    // The localizer is not reset here and still gives the new locale, so that setting is read at
    // the time of the call.
    defaults->setString("fr_CA", foundation::kAppleLocaleKey);
    EXPECT_EQ(BanzoLocalizer::sharedLocalizer().currentLocale(), "fr_CA");
    // A language with a path in it names one file of the folder, and is escaped on the wire.
    useLanguage("../x");
    server.setStrings("", 404);
    download();
    // The slash goes out as %2F, so the path keeps its depth and does not climb out of the
    // version's folder.
    EXPECT_EQ(server.count("/static/iphone/i18n/20100614/..%2Fx.strings"), 1);
}

// Tables that would decode to far more than they hold: one MiB of text under 300 keys, as
// python3's plistlib writes a table whose texts are all the same (300 MiB once decoded); a MiB of
// one-byte references to one empty dictionary; 7 MB of XML holding 300,000 empty dictionaries
// under keys; 8 MB of XML holding 300,000 empty texts under keys, whose values alone would be
// within what its size allows, but not with the XML reader's own tree of it. The environment
// names the one to serve.
std::string hostileTable(const std::string& name) {
    if (name == "xml" || name == "xml texts") {
        // The table opens with a real entry for "Cancel". If it were accepted after all, the
        // lookup at the end would read "Cancelar" and show it.
        std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict><key>Cancel</key>"
                           "<string>Cancelar</string>\n";
        // The keys run from k0 to k299999 for the dictionaries and from 1000000 to 1299999 for the
        // texts, so no two are alike.
        for (int i = 0; i < 300000; ++i)
            text += name == "xml" ? "<key>k" + std::to_string(i) + "</key><dict/>"
                                  : "<key>" + std::to_string(1000000 + i) + "</key><string/>\n";
        return text + "</dict></plist>";
    }
    // The list repeats one dictionary 1 << 20 times, about a million references to a single
    // object. The other table puts one text of 1 MiB under 300 keys and under "Cancel" too.
    const std::string code = name == "references" ? "d = {}\n"
                                                    "table = {'Cancel': [d] * (1 << 20)}\n"
                                                  : "text = 'x' * (1 << 20)\n"
                                                    "table = {'key %d' % i: text for i in range(300)}\n"
                                                    "table['Cancel'] = text\n";
    // The table is written to standard output in the binary format, where an object used many
    // times is stored once and referred to. This keeps the file small beside what it decodes to.
    auto table = test::runProcess({test::python3Path(), "-c",
                                   "import plistlib, sys\n" + code +
                                       "sys.stdout.buffer.write(plistlib.dumps(table, fmt=plistlib.FMT_BINARY))\n"});
    // An EXPECT, because this function returns a value and an ASSERT would not compile in it.
    EXPECT_EQ(table.status, 0) << table.err;
    return table.out;
}

// Run alone (freed memory handed back at once), so that the most this process held is what the
// download and its reading took.
TEST_F(StringsTest, DISABLED_AHostileTable) {
    // The name comes from the test below, which starts this one in a process of its own. Without
    // it there is no table to serve, so the test skips itself.
    const char* name = std::getenv("QUILLAN_BANZO_HOSTILE_TABLE");
    if (!name) GTEST_SKIP();
    // A first download sets up what every download uses (its thread, the transfer machinery).
    useLanguage("xx-warm");
    // The warm-up uses another language and an empty answer. What it sets up is then part of the
    // first measurement and not of the growth.
    server.setStrings("", 404);
    download();
    useLanguage("mt");
    // Built before memory is first measured, so the work of making the table is not charged to the
    // download.
    std::string table = hostileTable(name);
    // The lines printed from here on are read back by the test that started this process, so their
    // wording must match what it looks for.
    std::printf("size: %zu\n", table.size());
    // Moved, not copied, so that no second copy of the table stays in this test.
    server.setStrings(std::move(table));
    // The peak can rise but never fall, so the difference taken later is what the download added,
    // even if the memory has been given back by then.
    const long before = test::peakResident();
    download();
    // Reading a large table can outlast the short pause in download(), so this waits until no
    // transfer or background work is left.
    waitFor([] { return foundation::backgroundWorkCount() == 0 && banzo::BanzoURLDownload::backgroundDownloadCount() == 0; });
    waitFor([] { return false; }, 0.2);
    std::printf("resident growth: %ld\n", test::peakResident() - before);
    std::printf("asked: %d\n", server.count("/static/iphone/i18n/20100614/mt.strings"));
    std::printf("written: %s\n", foundation::FileManager::defaultManager().fileExistsAtPath(path("mt")) ? "yes" : "no");
    // A new localizer looks at the disk again, so the text printed shows whether anything of the
    // table was kept.
    BanzoLocalizer::resetSharedLocalizer();
    std::printf("Cancel reads: %s\n", BanzoLocalizer::sharedLocalizer().localizedStringForKey("Cancel").c_str());
}

TEST_F(StringsTest, TablesThatDecodeToFarMoreThanTheyHoldAreRefusedWithLittleMemory) {
    // The growth is judged by resident memory, which would measure the tool and not the code.
    if (test::underThreadSanitizer()) GTEST_SKIP() << "ThreadSanitizer's shadow of every page touched counts as resident here";
    // One process for each table, as the peak of one run would hide the growth of the next.
    for (const char* name : {"text", "references", "xml", "xml texts"}) {
        SCOPED_TRACE(name);
        // The name is passed in the environment. The test is named in full because gtest passes
        // over names starting with DISABLED_ in an ordinary run.
        auto result = test::runTestAlone("StringsTest.DISABLED_AHostileTable", {std::string("QUILLAN_BANZO_HOSTILE_TABLE=") + name});
        ASSERT_EQ(result.status, 0) << result.out << result.err;
        EXPECT_NE(result.out.find("asked: 1\n"), std::string::npos) << result.out;
        // Not kept, so the language is asked for again; its texts are the keys.
        EXPECT_NE(result.out.find("written: no\n"), std::string::npos) << result.out;
        EXPECT_NE(result.out.find("Cancel reads: Cancel\n"), std::string::npos) << result.out;
        const auto at = result.out.find("size: ");
        ASSERT_NE(at, std::string::npos) << result.out;
        // Skips the 6 characters of "size: " and reads the number, stopping at the line's end.
        const long size = std::atol(result.out.c_str() + at + 6);
        const long growth = test::printedResidentGrowth(result.out);
        ASSERT_GE(growth, 0) << result.out;
        // The table a few times over on its way (the server's reply, the transfer, the download's
        // data), and what its reading may spend before it is refused.
        EXPECT_LT(growth, 3 * size + static_cast<long>(foundation::PropertyList::kDecodedBytes + (16 << 20))) << result.out;
    }
}

// ---- The image cache ----

class ImageCacheTest : public BanzoTest {};

TEST_F(ImageCacheTest, ImagesLastALittleOverThirtySixDays) {
    auto& cache = BanzoImageCache::sharedCache();
    EXPECT_TRUE(foundation::hasSuffix(BanzoImageCache::cacheDirectory(), "/Caches/banzo/image_cache"));
    EXPECT_FALSE(cache.imageIsInCache("tile"));
    // A name that was never stored gives no image rather than an error.
    EXPECT_FALSE(cache.fetchImageNamed("tile"));
    cache.storeImage(ui::Image::filled(6, 3, 200, 10, 10), "tile");
    EXPECT_TRUE(foundation::FileManager::defaultManager().fileExistsAtPath(BanzoImageCache::cacheDirectory() + "/tile"));
    ASSERT_TRUE(cache.fetchImageNamed("tile"));
    EXPECT_EQ(cache.fetchImageNamed("tile")->size(), ui::Size(6, 3));

    // Stored a little over 36 days ago, then 37.
    auto age = [](double seconds) {
        // Makes the file look older by setting its modification time back from now. The seconds
        // are a double and are cast to the file clock's own unit.
        std::filesystem::last_write_time(
            BanzoImageCache::pathForName("tile"),
            std::filesystem::file_time_type::clock::now() -
                std::chrono::duration_cast<std::filesystem::file_time_type::duration>(std::chrono::duration<double>(seconds)));
    };
    // 3141592 seconds are 36 days and a little under 9 hours. A minute less than that still counts
    // as fresh.
    age(3141592 - 60);
    EXPECT_TRUE(cache.imageIsInCache("tile"));
    // 37 days are 3196800 seconds, past the limit. The file is still on disk, but it no longer
    // counts as cached.
    age(37 * 86400);
    EXPECT_FALSE(cache.imageIsInCache("tile"));
    // The next store simply overwrites it.
    cache.storeImage(ui::Image::filled(2, 2, 1, 1, 1), "tile");
    // Storing writes the file anew, so its age starts again from now.
    EXPECT_TRUE(cache.imageIsInCache("tile"));
    EXPECT_EQ(cache.fetchImageNamed("tile")->size(), ui::Size(2, 2));
    // Nothing is stored without an image or a name.
    cache.storeImage(nullptr, "none");
    cache.storeImage(ui::Image::filled(2, 2, 1, 1, 1), "");
    EXPECT_FALSE(cache.imageIsInCache("none"));
    EXPECT_FALSE(cache.imageIsInCache(""));
}

TEST_F(ImageCacheTest, HostileNamesStayOneFileInTheFolder) {
    auto& cache = BanzoImageCache::sharedCache();
    // A slash, a percent sign and a zero byte are escaped wherever they stand, a dot just at the
    // start. So ".." becomes "%2E.", which is an ordinary file name, while the later dots in the
    // first example stay as they are.
    const std::vector<std::pair<std::string, std::string>> names = {
        {"../../Documents/evil", "%2E.%2F..%2FDocuments%2Fevil"},
        {"/etc/passwd", "%2Fetc%2Fpasswd"},
        {".hidden", "%2Ehidden"},
        {"..", "%2E."},
        {"100%", "100%25"},
        {std::string("nul\0byte", 8), "nul%00byte"},
        {"call", "call"},
    };
    auto& files = foundation::FileManager::defaultManager();
    for (const auto& [name, file] : names) {
        SCOPED_TRACE(file);
        EXPECT_EQ(BanzoImageCache::pathForName(name), BanzoImageCache::cacheDirectory() + "/" + file);
        // The image is stored and looked up under the raw name. The escaping happens inside the
        // cache, so callers do not escape names themselves.
        cache.storeImage(ui::Image::filled(3, 3, 9, 9, 9), name);
        EXPECT_TRUE(files.fileExistsAtPath(BanzoImageCache::cacheDirectory() + "/" + file));
        EXPECT_TRUE(cache.imageIsInCache(name));
    }
    // "%2F" and "/" do not meet in one file.
    EXPECT_NE(BanzoImageCache::pathForName("a/b"), BanzoImageCache::pathForName("a%2Fb"));
    EXPECT_FALSE(files.fileExistsAtPath(sandbox_->home() + "/Documents/evil"));
    // As many files as names: no two names shared a file, and none was written elsewhere. A folder
    // that cannot be listed counts as empty and fails the check.
    EXPECT_EQ(files.contentsOfDirectoryAtPath(BanzoImageCache::cacheDirectory()).value_or(std::vector<std::string>()).size(), names.size());
}

// ---- App data ----

TEST_F(BanzoTest, AppDataReadsTheBundleNames) {
    auto& app = banzo::BanzoAppData::sharedAppData();
    EXPECT_EQ(app.bundleIdentifier(), "example.harbour.notes");
    // The bundle name and the display name differ by a space, so taking one for the other would
    // show here.
    EXPECT_EQ(app.bundleName(), "HarbourNotes");
    EXPECT_EQ(app.bundleDisplayName(), "Harbour Notes");
}

TEST_F(BanzoTest, UtilCellsAndTheStatusBar) {
    using banzo::BanzoUtil;
    // The first text is the identifier for reuse and the second is what the cell shows.
    auto cell = BanzoUtil::newTableViewCellWithStyle(ui::TableViewCellStyle::Subtitle, "tide", "High water");
    EXPECT_EQ(cell->reuseIdentifier(), "tide");
    EXPECT_EQ(BanzoUtil::textForUITableViewCell(*cell), "High water");
    BanzoUtil::setTextForUITableViewCell(*cell, "Low water");
    BanzoUtil::setTextColorForUITableViewCell(*cell, ui::Color::rgb(1, 0, 0));
    EXPECT_EQ(cell->textLabel()->text(), "Low water");
    EXPECT_EQ(cell->textLabel()->textColor(), ui::Color::rgb(1, 0, 0));
    BanzoUtil::setStatusBarHidden(true, true);
    EXPECT_TRUE(ui::Application::sharedApplication().isStatusBarHidden());
    // The status bar belongs to the shared application, so it is shown again here, which also
    // checks the way back.
    BanzoUtil::setStatusBarHidden(false, true);
    EXPECT_FALSE(ui::Application::sharedApplication().isStatusBarHidden());
}

// ---- Analytics ----

class AnalyticsTest : public BanzoTest {
protected:
    struct Visits : banzo::BanzoAnalyticsDataDelegate {
        std::vector<std::string> pages;
        // Notes each page reported as processed, in the order the reports come in. That need not
        // be the order of the visits.
        void analyticsProcesssedVisit(const std::string& page) override { pages.push_back(page); }
    };
    std::vector<std::map<std::string, std::vector<std::string>>> posted() {
        std::vector<std::map<std::string, std::vector<std::string>>> out;
        // Checks the method and content type of every post while collecting them, and decodes each
        // body into its parameters.
        for (auto& r : server.requests("/ad_source.php")) {
            EXPECT_EQ(r.method, "POST");
            EXPECT_EQ(r.header("Content-Type"), "application/x-www-form-urlencoded");
            out.push_back(parseQuery(r.body));
        }
        return out;
    }
};

TEST_F(AnalyticsTest, EachPageIsOnePostAndTheFirstStartsTheVisit) {
    auto visits = std::make_shared<Visits>();
    // The site has an ampersand and an equals sign in it, to show that values are escaped in the
    // body.
    auto analytics = banzo::BanzoAnalyticsData::create("site 7&x=1", "pub-harbour-7", "tides.example");
    analytics->setDelegate(visits);
    // The endpoint a host names for ads is not where analytics go.
    analytics->recordVisit("http://tides.example/a?b=c&d", foundation::Dictionary{{"title", "Tides & Times"}});
    analytics->recordVisit("http://tides.example/second");
    // An empty page is passed over: it is neither posted, reported nor counted as a visit.
    analytics->recordVisit("");
    // Waits for the reports and not for the requests, so both posts are over when their bodies are
    // read.
    ASSERT_TRUE(waitFor([&] { return visits->pages.size() == 2; }));
    EXPECT_EQ(analytics->visitsRecorded(), 2);
    auto bodies = posted();
    ASSERT_EQ(bodies.size(), 2u);
    // The two posts run side by side; the first visit is the one with the title.
    auto first = bodies[0].count("title") ? bodies[0] : bodies[1];
    auto second = bodies[0].count("title") ? bodies[1] : bodies[0];
    const std::map<std::string, std::string> expected = {
        {"rt", "1"},
        {"ex", "1"},
        {"a", "site 7&x=1"},
        {"p", "http://tides.example/a?b=c&d"},
        {"o", *banzo::BanzoURLDownload::hashedISU()},
        {"v", "20100614-iSDK-4858ca140efeca42"},
        {"h[HTTP_HOST]", "tides.example"},
        {"h[HTTP_REFERER]", "http://pub-harbour-7"},
        {"title", "Tides & Times"},
        {"startvisit", "1"},
    };
    // Each value is compared as a list of one, so a parameter sent twice would fail as well.
    for (const auto& [key, value] : expected) EXPECT_EQ(first[key], std::vector<std::string>{value}) << key;
    // If the site were not escaped, "site 7&x=1" would arrive as a = "site 7" and a separate x =
    // "1".
    EXPECT_EQ(first.count("x"), 0u);
    // The parameter z holds the time of the visit in seconds since 1970, give or take one second
    // here.
    EXPECT_NEAR(std::stod(first["z"].at(0)), foundation::Date::now().unix(), 1);
    EXPECT_EQ(second.count("startvisit"), 0u);
    EXPECT_EQ(second["p"], std::vector<std::string>{"http://tides.example/second"});
    // Sorted because the reports, like the posts, may come in either order.
    std::sort(visits->pages.begin(), visits->pages.end());
    EXPECT_EQ(visits->pages, (std::vector<std::string>{"http://tides.example/a?b=c&d", "http://tides.example/second"}));
}

TEST_F(AnalyticsTest, InertWithoutSiteOrHost) {
    auto noHost = banzo::BanzoAnalyticsData::create("7", "pub", std::nullopt);
    auto noSite = banzo::BanzoAnalyticsData::create(std::nullopt, "pub", "tides.example");
    // create() still gives an object when the host or the site is missing. It takes visits as
    // usual but sends nothing, so callers need no check of their own.
    EXPECT_TRUE(noHost->isInert());
    EXPECT_TRUE(noSite->isInert());
    noHost->recordVisit("http://tides.example/");
    noSite->recordVisit("http://tides.example/");
    // There is nothing to wait for when no post is expected, so this gives a stray one 0.3 seconds
    // to arrive.
    waitFor([] { return false; }, 0.3);
    // "/" is the start of every path, so this counts requests of any kind.
    EXPECT_EQ(server.count("/"), 0);
}

TEST_F(AnalyticsTest, AFailedPostIsStillReported) {
    // Analytics posts go to the ad server named in this setting, here an address that refuses
    // connections.
    foundation::UserDefaults::standardUserDefaults()->setString(test::refusedURL(""), banzo::kBanzoAdServerSetting);
    auto visits = std::make_shared<Visits>();
    auto analytics = banzo::BanzoAnalyticsData::create("7", "pub", "tides.example");
    analytics->setDelegate(visits);
    analytics->recordVisit("http://tides.example/");
    // The delegate is told once the post is over, whether or not it got through. It cannot take
    // the report as proof of delivery.
    EXPECT_TRUE(waitFor([&] { return visits->pages.size() == 1; }));
}

// ---- The call prompt ----

class CallPromptTest : public BanzoTest {
protected:
    std::shared_ptr<banzo::BanzoViewInternal> view =
        std::make_shared<banzo::BanzoViewInternal>(ui::Rect(0, 0, 320, 48));
    // Member initializers run before SetUp(), in the order declared: the view must stand above the
    // wrapper that is made from it.
    std::shared_ptr<banzo::BanzoDelegateWrapper> wrapper = banzo::BanzoDelegateWrapper::create(host, view);
    void SetUp() override {
        BanzoTest::SetUp();
        // Lets the host be told that the application is about to leave for the phone, which one of
        // the tests counts.
        host->implement({BanzoDelegateMethod::ApplicationWillTerminateFromAd});
        // Every URL counts as one the device can open, so the tests do not depend on a phone being
        // there.
        ui::Application::sharedApplication().setCanOpenURLHandler([](const std::string&) { return true; });
    }
};

TEST_F(CallPromptTest, TheQuestionAndItsNumber) {
    struct Case {
        std::optional<std::string> url;
        std::optional<std::string> title; // none: no alert
        std::string log;
    };
    // The number is what follows "tel:", with the two slashes dropped if present and its dashes
    // kept. With nothing left there is no alert, and the log line tells an empty number from a
    // missing URL.
    const std::vector<Case> cases = {
        {"tel:01752-555-010", "Call 01752-555-010?", ""},
        {"tel://01752555010", "Call 01752555010?", ""},
        {"tel:", std::nullopt, "<Banzo> Empty phone number in click response."},
        {"tel://", std::nullopt, "<Banzo> Empty phone number in click response."},
        {std::nullopt, std::nullopt, "<Banzo> No phone number in click response."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url.value_or("(none)"));
        // A new capture for each case, so a line logged by an earlier one cannot satisfy this one.
        foundation::LogCapture log;
        auto alert = banzo::BanzoClickToCallAlert::create(c.url, true, std::nullopt, wrapper);
        // Without a number create() gives null, so callers must check before showing the alert.
        EXPECT_EQ(alert != nullptr, c.title.has_value());
        if (alert) {
            EXPECT_EQ(alert->title(), *c.title);
            EXPECT_EQ(alert->message(), "");
            EXPECT_EQ(alert->buttonTitles(), (std::vector<std::string>{"Cancel", "Call"}));
        }
        if (!c.log.empty()) {
            EXPECT_TRUE(log.contains(c.log));
        }
    }
}

TEST_F(CallPromptTest, TheDownloadedQuestionIsFilledByReplacement) {
    foundation::UserDefaults::standardUserDefaults()->setObject(foundation::Array{foundation::Value("es")},
                                                                 foundation::kAppleLanguagesKey);
    // Puts the table straight where a download would have left it, so no server is needed.
    foundation::FileManager::defaultManager().writeAtomically(
        BanzoLocalizer::sharedLocalizer().stringsPathForLanguage("es"),
        foundation::dataFromString(stringsFileViaPython(R"({"Call %@?": "%s %n %d ¿Llamar a %@?", "Call": "Llamar"})")));
    // The localizer used for the path may already have settled on having no table. A new one reads
    // the file.
    BanzoLocalizer::resetSharedLocalizer();
    auto alert = banzo::BanzoClickToCallAlert::create("tel:555", true, std::nullopt, wrapper);
    ASSERT_TRUE(alert);
    // The number takes the place of "%@" and nothing else is interpreted. A downloaded text is not
    // used as a printf format, so "%s", "%n" and "%d" stay as plain characters.
    EXPECT_EQ(alert->title(), "%s %n %d ¿Llamar a 555?");
    // The table has no "Cancel", so that button falls back to its key while the other is
    // translated.
    EXPECT_EQ(alert->buttonTitles(), (std::vector<std::string>{"Cancel", "Llamar"}));
}

TEST_F(CallPromptTest, CallingPingsFirstThenDials) {
    // The third argument is an address to request before dialling. The tests without it pass
    // nothing and dial directly.
    auto alert = banzo::BanzoClickToCallAlert::create("tel:555-0100", true, server.url("/acquire?c=1"), wrapper);
    ASSERT_TRUE(alert);
    alert->show();
    ASSERT_EQ(ui::AlertView::lastShownAlert(), alert);
    // Cancel: nothing happens.
    alert->pressButtonWithTitle("Cancel");
    // Gives a ping or a call that should not happen time to show itself before the checks.
    waitFor([] { return false; }, 0.2);
    EXPECT_TRUE(ui::Application::sharedApplication().openedURLs().empty());
    EXPECT_EQ(server.count("/acquire"), 0);

    // The same alert can be shown again after it was cancelled.
    alert->show();
    alert->pressButtonWithTitle("Call");
    ASSERT_TRUE(waitFor([] { return !ui::Application::sharedApplication().openedURLs().empty(); }));
    // Looked at as soon as the call has been opened: the ping is already counted by then, so it
    // went out first.
    EXPECT_EQ(server.count("/acquire?c=1"), 1);
    EXPECT_EQ(ui::Application::sharedApplication().openedURLs(), std::vector<std::string>{"tel:555-0100"});
    // One notice in all, so the cancelled round did not announce anything to the host.
    EXPECT_EQ(host->count("willTerminate:"), 1);
}

TEST_F(CallPromptTest, WithoutThePromptTheCallStartsAtOnce) {
    // With false as the second argument the object is still created and show() is still called,
    // but it goes straight to dialling.
    auto alert = banzo::BanzoClickToCallAlert::create("tel:555-0101", false, std::nullopt, wrapper);
    ASSERT_TRUE(alert);
    alert->show();
    // Checked right after show(), before waiting for the call, so an alert that came up first
    // would be seen.
    EXPECT_TRUE(ui::AlertView::shownAlerts().empty());
    ASSERT_TRUE(waitFor([] { return !ui::Application::sharedApplication().openedURLs().empty(); }));
    EXPECT_EQ(ui::Application::sharedApplication().openedURLs(), std::vector<std::string>{"tel:555-0101"});
}

} // namespace
} // namespace banzo_test
