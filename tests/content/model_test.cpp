/*
 * Exercises the content model against a real store and real files: feeds, entries, links and image
 * references are built through a DataStore, then images, archives and a script are written out and
 * read back. Tests run on the ModelTest fixture start from a wiped default store and a fixture
 * bundle directory, and may switch to another bundle as long as they reset LinkUtilities
 * afterwards. Archive writes finish in the background, so the round-trip tests wait for them
 * before reading. Failure paths are checked through captured log text as well as return values.
 * The script test also needs node on the PATH.
 */
#include "src/content/Archivers.h"
#include "src/content/DataStore.h"
#include "src/content/Entities.h"
#include "src/content/LinkUtilities.h"
#include "src/formats/HTMLSanitizer.h"
#include "src/formats/MD5.h"

#include "platform/foundation/FileManager.h"
#include "platform/foundation/KeyedArchiver.h"
#include "platform/foundation/Log.h"
#include "platform/ui/Image.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

using namespace quillan;
using namespace quillan::content;
using foundation::FileManager;
using foundation::Value;

namespace {

struct ModelTest : ::testing::Test {
    // Whatever store an earlier test left is shut down before the wipe, and the new one is
    // initialized after it. Tests lean on this clean start: FeedArchiveRoundTrip expects exactly
    // one Feed in the store although other tests save feeds too.
    void SetUp() override {
        DataStore::shutdown();
        DataStore::wipeout();
        DataStore::initializeDataStore();
        store = DataStore::defaultStore();
        foundation::setBundleDirectory(QUILLAN_FIXTURES "/model_bundle");
        // Follows the change of bundle directory, so that the extension table is looked up in the
        // fixture bundle and not carried over from an earlier one.
        LinkUtilities::reset();
    }
    void TearDown() override {
        // The fixture drops its own shared pointer first, so it does not keep the store alive past
        // the shutdown.
        store.reset();
        DataStore::shutdown();
        foundation::setBundleDirectory("");
        LinkUtilities::reset();
    }

    // The link is created in the store but belongs to no entry until the caller adds it to one.
    // Links made without an order all get 0, so tests that check order must pass one.
    std::shared_ptr<EntryLink> link(OptionalString href, OptionalString type, long long order = 0) {
        auto l = store->createObjectOfClass<EntryLink>();
        l->setHref(std::move(href));
        l->setType(std::move(type));
        l->setOrder(order);
        return l;
    }

    std::shared_ptr<DataStore> store;
};

// Spells out the expected location on disk, so that tests can check files without going through
// the image reference being tested.
std::string imagePath(const std::string& name) { return foundation::documentsDirectory() + "/images/" + name; }

// The loop variable is unsigned on purpose. With a signed char, byte 0xE2 would widen to a
// negative int and print as ffffffe2, which the three-byte buffer would cut to ff. The buffer
// holds two digits and the terminating zero.
std::string hex(const std::string& s) {
    std::string out;
    char buf[3];
    for (unsigned char c : s) {
        std::snprintf(buf, sizeof buf, "%02x", c);
        out += buf;
    }
    return out;
}

// ---- Display text and order ---------------------------------------------------------------------

TEST_F(ModelTest, DisplayContentFallsBackFromContentToSummaryToTitle) {
    // Null and empty count alike when content or summary is passed over. The title is the last
    // resort, and if it is null the result is null too, not an empty string, as the last row
    // shows.
    struct Case {
        OptionalString content, summary, title, shown;
    } cases[] = {
        {"<p>body</p>", "sum", "T", "<p>body</p>"},
        {"", "sum", "T", "sum"},
        {std::nullopt, "sum", "T", "sum"},
        {"", "", "T", "T"},
        {std::nullopt, std::nullopt, "T", "T"},
        {"", "", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        auto entry = store->createObjectOfClass<Entry>();
        entry->setContent(c.content);
        entry->setSummary(c.summary);
        entry->setTitle(c.title);
        EXPECT_EQ(entry->getDisplayContent(), c.shown) << c.content.value_or("(none)");
    }
}

TEST_F(ModelTest, EntriesAndLinksComeBackInSourceOrder) {
    auto feed = store->createObjectOfClass<Feed>();
    // Entries are added as 2, 0, 3, 1, each with links 1 then 0, and the feed links get 3 - order,
    // that is 1, 3, 0, 2. No insertion order matches the sorted one, so a getter that merely kept
    // insertion order would fail.
    for (int order : {2, 0, 3, 1}) {
        auto entry = store->createObjectOfClass<Entry>();
        entry->setOrder(order);
        entry->setGuid("g" + std::to_string(order));
        for (int l : {1, 0}) entry->addLinksObject(link("http://h/" + std::to_string(l), std::nullopt, l));
        feed->addEntriesObject(entry);
        auto fl = store->createObjectOfClass<FeedLink>();
        fl->setOrder(3 - order);
        fl->setHref("f" + std::to_string(3 - order));
        feed->addLinksObject(fl);
    }
    ASSERT_TRUE(store->save());
    auto entries = feed->entriesInOriginalOrder();
    ASSERT_EQ(entries.size(), 4u);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(entries[i]->guid(), "g" + std::to_string(i));
        auto links = entries[i]->linksInOriginalOrder();
        ASSERT_EQ(links.size(), 2u);
        EXPECT_EQ(links[0]->href(), "http://h/0");
    }
    auto feedLinks = feed->linksInOriginalOrder();
    ASSERT_EQ(feedLinks.size(), 4u);
    EXPECT_EQ(feedLinks[0]->href(), "f0");
    EXPECT_EQ(feedLinks[3]->href(), "f3");

    auto unordered = store->createObjectOfClass<Entry>();
    // The input runs 3, none, 1, so both the entry without an order and the comparison of 3 with 1
    // have to move something.
    auto sorted = Entry::sortedArray({entries[3], unordered, entries[1]});
    ASSERT_EQ(sorted.size(), 3u);
    EXPECT_EQ(sorted[0], unordered); // no order sorts first
    EXPECT_EQ(sorted[1], entries[1]);
}

// getMediaLink is stricter than isMedia. An untyped .mp4 link counts as media by its extension in
// the table test below, yet here it is passed over because it has no type.
TEST_F(ModelTest, MediaLinkIsTheFirstTypedAudioOrVideoLink) {
    auto entry = store->createObjectOfClass<Entry>();
    EXPECT_EQ(entry->getMediaLink(), nullptr);
    entry->addLinksObject(link("http://h/page.html", "text/html"));
    entry->addLinksObject(link("http://h/clip.mp4", std::nullopt)); // untyped: skipped
    EXPECT_EQ(entry->getMediaLink(), nullptr);
    auto audio = link("http://h/a.mp3", "audio/mpeg");
    entry->addLinksObject(audio);
    EXPECT_EQ(entry->getMediaLink(), audio);
    EXPECT_TRUE(entry->getMediaLink()->isAudio());
}

// ---- Extensions and media tests -----------------------------------------------------------------

TEST_F(ModelTest, ExtensionAndMediaTable) {
    // The extension is kept as written, query included, and looked up as an exact key: MOV is
    // found, MP4 and mp4?x=1 are not. A type alone is enough for video, even without an href. Live
    // streaming needs both a type and the extension, but there the extension's case does not
    // matter, so M3U8 passes. A live stream typed application/x-mpegURL is not counted as media.
    struct Case {
        OptionalString href, type, extension;
        bool video, audio, image, media, live;
    } cases[] = {
        {"http://h/a.mp4", std::nullopt, "mp4", true, false, false, true, false},
        {"http://h/A.MP4", std::nullopt, "MP4", false, false, false, false, false}, // no "MP4" key
        {"http://h/b.MOV", std::nullopt, "MOV", true, false, false, true, false},  // the key is upper case
        {"http://h/a.mp4?x=1", std::nullopt, "mp4?x=1", false, false, false, false, false},
        {"http://localhost/clip", std::nullopt, std::nullopt, false, false, false, false, false},
        {std::nullopt, "video/mp4", std::nullopt, true, false, false, true, false},
        {"http://h/live/index.m3u8", std::nullopt, "m3u8", false, false, false, false, false}, // untyped
        {"http://h/live/Index.M3U8", "application/x-mpegURL", "M3U8", false, false, false, false, true},
        {"http://h/song.mp3", "audio/mpeg", "mp3", false, true, false, true, false},
        {"http://h/p.jpg", "image/jpeg", "jpg", false, false, true, true, false},
        {"http://h/p.jpg", "Image/JPEG", "jpg", false, false, false, false, false}, // case-sensitive type
    };
    for (const auto& c : cases) {
        auto l = link(c.href, c.type);
        SCOPED_TRACE(c.href.value_or("(no href)") + " / " + c.type.value_or("(no type)"));
        EXPECT_EQ(l->getHrefExtension(), c.extension);
        // The link's method and the static helper must agree on each row, including the null href.
        EXPECT_EQ(LinkUtilities::getHrefExtension(c.href), c.extension);
        EXPECT_EQ(l->isVideo(), c.video);
        EXPECT_EQ(l->isAudio(), c.audio);
        EXPECT_EQ(l->isImage(), c.image);
        EXPECT_EQ(l->isMedia(), c.media);
        EXPECT_EQ(l->isHttpLiveStreaming(), c.live);
    }
}

TEST_F(ModelTest, LiveStreamTestLogsTheLinkOnlyWhenTyped) {
    foundation::LogCapture typed;
    EXPECT_TRUE(link("http://h/x.m3u8", "video/x")->isHttpLiveStreaming());
    EXPECT_TRUE(typed.contains("the link to test: http://h/x.m3u8"));
    EXPECT_TRUE(typed.contains("returning YES for httplivestreaming"));
    // This second capture starts after the typed link was tested, so the absence of the link line
    // below speaks for the untyped link alone.
    foundation::LogCapture untyped;
    EXPECT_FALSE(link("http://h/x.m3u8", std::nullopt)->isHttpLiveStreaming());
    EXPECT_FALSE(untyped.contains("the link to test"));
    EXPECT_TRUE(untyped.contains("returning NO for httplivestreaming"));
}

TEST_F(ModelTest, MissingExtensionTableMakesNoVideos) {
    // Repeats the order used in SetUp: directory first, then reset, so that the next lookup goes
    // to a folder with no table. The missing file is logged and the table stays empty, which turns
    // .mp4 into a plain non-video instead of an error.
    foundation::setBundleDirectory(QUILLAN_FIXTURES "/no_such_bundle");
    LinkUtilities::reset();
    foundation::LogCapture log;
    EXPECT_FALSE(LinkUtilities::isVideo("http://h/a.mp4"));
    EXPECT_TRUE(log.contains("mime_types.plist"));
    EXPECT_TRUE(LinkUtilities::mimeTypes().empty());
}

TEST_F(ModelTest, DemoBundleTableMarksCommonVideoFiles) {
    // Checks the table that the demo carries rather than the fixture's, so the demo bundle must
    // list mp4 and m4v and keep mp3 out of the video types. TearDown undoes the switch.
    foundation::setBundleDirectory(QUILLAN_SOURCE_DIR "/demo/bundle");
    LinkUtilities::reset();
    EXPECT_TRUE(LinkUtilities::isVideo("http://h/a.mp4"));
    EXPECT_TRUE(LinkUtilities::isVideo("http://h/a.m4v"));
    EXPECT_FALSE(LinkUtilities::isVideo("http://h/a.mp3"));
}

// ---- Script hand-over ---------------------------------------------------------------------------

TEST_F(ModelTest, JavascriptIsGoldenAndParsesBackToTheEntry) {
    auto entry = store->createObjectOfClass<Entry>();
    // The values mix what could break a quoted script string: both quote marks, backslashes, line
    // breaks, closing tags and the separators U+2028 and U+2029, given as UTF-8 bytes.
    entry->setGuid("g'1\"\\x</script><script>alert(1)</script>");
    entry->setTitle("Fish & \"Chips\"\nit's </b>");
    entry->setAuthor("O'Brien\\\r\nline\xE2\x80\xA8sep\xE2\x80\xA9");
    // no `updated`: an empty string, not "(null)"
    entry->setContent("<p>a\nb</p><!--x--> C:\\dir");

    // The golden text is exact about white space too: eight tabs before each statement, and a
    // trailing space after the first statement and the title but not after the others.
    const std::string tabs(8, '\t');
    // The guid and author get script escaping alone, so the author's line break survives as an
    // escape. The title and content are HTML-escaped and lose their newlines, so a, newline, b
    // becomes ab; the content's single backslash is still doubled for the script.
    const std::string expected =
        tabs + "tarsel_entry = new Object(); " +
        tabs + "tarsel_entry.guid='g\\'1\\\"\\\\x<\\/script><script>alert(1)<\\/script>';" +
        tabs + "tarsel_entry.title='Fish &amp; &quot;Chips&quot;it&apos;s &lt;/b&gt;'; " +
        tabs + "tarsel_entry.author='O\\'Brien\\\\\\r\\nline\\u2028sep\\u2029';" +
        tabs + "tarsel_entry.updated='';" +
        tabs + "tarsel_entry.content='&lt;p&gt;ab&lt;/p&gt;&lt;!--x--&gt; C:\\\\dir';";
    const std::string script = entry->toJavascript();
    EXPECT_EQ(script, expected);
    // An HTML parser ends a script element at its closing tag even inside a quoted string, so this
    // pair of characters must not appear anywhere, whichever field it came from.
    EXPECT_EQ(script.find("</"), std::string::npos);

    // The page runs the text as script: node must parse it and read back every value unchanged.
    std::string path = foundation::temporaryDirectory() + "/entry.js";
    {
        // The inner scope closes the stream, which flushes the file before node opens it.
        std::ofstream js(path);
        // Each value is printed as hex, one per line, so that line breaks and non-ASCII characters
        // inside it cannot disturb the line-by-line comparison.
        js << script << "\nfor (const k of ['guid','title','author','updated','content'])"
           << " console.log(k + '=' + Buffer.from(tarsel_entry[k]).toString('hex'));\n";
    }
    // Standard error is merged into the pipe, so that a syntax error reported by node shows up in
    // the failure message below.
    FILE* node = ::popen(("node " + path + " 2>&1").c_str(), "r");
    ASSERT_NE(node, nullptr);
    std::string output;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, node)) output += buffer;
    // The output has been read to its end before the pipe is closed. A script that does not parse
    // makes node exit with a non-zero status and stops the test here, before the values are
    // compared.
    ASSERT_EQ(::pclose(node), 0) << output;
    // Parsing undoes the script escaping, so guid and author must equal the entry's own text. The
    // HTML escaping is part of the value and stays, so title and content are expected in escaped
    // form, and the unset updated as nothing.
    std::string want = "guid=" + hex(*entry->guid()) + "\n" +
                       "title=" + hex("Fish &amp; &quot;Chips&quot;it&apos;s &lt;/b&gt;") + "\n" +
                       "author=" + hex(*entry->author()) + "\n" +
                       "updated=\n" +
                       "content=" + hex("&lt;p&gt;ab&lt;/p&gt;&lt;!--x--&gt; C:\\dir") + "\n";
    EXPECT_EQ(output, want);
}

// The script holds what the page shows of the content: its head within the entry's cap.
TEST(EntryScript, HoldsTheContentThePageShows) {
    // A plain TEST with a store of its own: the fixture's wipe, bundle directory and default store
    // play no part here, and nothing is saved.
    auto store = DataStore::create();
    auto entry = store->createObjectOfClass<Entry>();
    // The head is exactly as long as the cap, so the first character after it must already be
    // dropped. The overflow is made of characters that need escaping, ampersands or single quotes,
    // so any that slipped through would leave a visible escape for the last two checks.
    const std::string head(formats::kMaximumEntryMarkup, 'a');
    const std::string past(1024 * 1024, '&');
    entry->setContent(head + past);
    // The entry's other texts come from the same feed and are held to the same head.
    entry->setTitle(head + past);
    entry->setAuthor(head + std::string(1024 * 1024, '\''));
    const std::string script = entry->toJavascript();
    // The closing quote is searched for directly after the head, which proves that the cut falls
    // exactly at the cap and that the string is still terminated.
    for (const char* field : {"content", "title", "author"})
        EXPECT_NE(script.find(std::string("tarsel_entry.") + field + "='" + head + "';"), std::string::npos) << field;
    EXPECT_EQ(script.find("&amp;"), std::string::npos);
    EXPECT_EQ(script.find("\\'"), std::string::npos);
}

// ---- Image files --------------------------------------------------------------------------------

TEST_F(ModelTest, SaveImageReplacesTheFileAndReadsBack) {
    auto ref = store->createObjectOfClass<EntryImageReference>();
    ref->setFileName("AB_CD-thumbnailImage.jpg");
    // A null image is refused with false.
    EXPECT_FALSE(ref->saveImage(nullptr));
    ASSERT_TRUE(ref->saveImage(ui::Image::filled(8, 8, 250, 0, 0)));
    auto first = FileManager::defaultManager().contentsAtPath(imagePath("AB_CD-thumbnailImage.jpg"));
    ASSERT_TRUE(first);
    ASSERT_TRUE(ref->saveImage(ui::Image::filled(16, 8, 0, 0, 250)));
    auto second = FileManager::defaultManager().contentsAtPath(imagePath("AB_CD-thumbnailImage.jpg"));
    ASSERT_TRUE(second);
    // Different bytes under the same name show that the second save replaced the file. The width
    // of 16 read back below confirms it, since the first image was 8 wide.
    EXPECT_NE(*first, *second);
    auto image = ref->ImageObject();
    ASSERT_TRUE(image);
    EXPECT_EQ(image->pixelWidth(), 16);
    // The pixel is packed with red in the top byte and blue in bits 8 to 15. The bounds are loose,
    // 200 for a blue written as 250, because a lossy format does not return exact colours.
    std::uint32_t pixel = image->pixelAt(4, 4);
    EXPECT_GT(pixel >> 8 & 0xFF, 200u); // blue
    EXPECT_LT(pixel >> 24, 40u);        // not red
}

TEST_F(ModelTest, NamesThatAreNotPlainFileNamesTouchNothing) {
    auto keep = store->createObjectOfClass<EntryImageReference>();
    keep->setFileName("keep.jpg");
    ASSERT_TRUE(keep->saveImage(ui::Image::filled(4, 4, 1, 2, 3)));
    // Joined to the images folder, an empty name would mean the folder itself, two dots its parent
    // and the last name a file outside it. Saving, deleting and loading must each refuse all of
    // them, and the kept picture must still be there at the end.
    for (OptionalString name : {OptionalString(), OptionalString(""), OptionalString(".."), OptionalString("../x.jpg")}) {
        auto ref = store->createObjectOfClass<EntryImageReference>();
        ref->setFileName(name);
        EXPECT_FALSE(ref->saveImage(ui::Image::filled(4, 4, 1, 2, 3)));
        EXPECT_FALSE(ref->deleteImage());
        EXPECT_EQ(ref->ImageObject(), nullptr);
    }
    EXPECT_TRUE(FileManager::defaultManager().fileExistsAtPath(imagePath("keep.jpg")));
}

TEST_F(ModelTest, DeleteImageClearsTheReference) {
    auto ref = store->createObjectOfClass<EntryImageReference>();
    ref->setFileName("gone.jpg");
    ref->setURLString("http://h/gone.jpg");
    EXPECT_TRUE(ref->deleteImage()); // no file yet: YES, attributes kept
    EXPECT_EQ(ref->fileName(), "gone.jpg");
    ASSERT_TRUE(ref->saveImage(ui::Image::filled(4, 4, 9, 9, 9)));
    // Now there is a file to remove, so the delete clears the name and the URL as well. A YES
    // alone therefore does not tell a caller that the attributes are gone.
    EXPECT_TRUE(ref->deleteImage());
    EXPECT_FALSE(FileManager::defaultManager().fileExistsAtPath(imagePath("gone.jpg")));
    EXPECT_EQ(ref->fileName(), std::nullopt);
    EXPECT_EQ(ref->URLString(), std::nullopt);
}

// A fresh thumbnail replaces the earlier one: the earlier record is deleted, and its file goes
// with it when the store is saved.
TEST_F(ModelTest, ARemovedImageReferenceTakesItsFileWithIt) {
    // The lambda returns a value, so it can use EXPECT_TRUE but not ASSERT_TRUE, which needs a
    // function returning void.
    auto reference = [&](const std::string& name) {
        auto ref = store->createObjectOfClass<EntryImageReference>();
        ref->setFileName(name);
        EXPECT_TRUE(ref->saveImage(ui::Image::filled(4, 4, 5, 5, 5)));
        return ref;
    };
    auto entry = store->createObjectOfClass<Entry>();
    auto earlier = reference("A_B-thumbnailImage.jpg");
    entry->setThumbnailImage(earlier);
    ASSERT_TRUE(store->save());

    entry->setThumbnailImage(reference("A_C-thumbnailImage.jpg"));
    store->deleteEntity(earlier);
    EXPECT_TRUE(FileManager::defaultManager().fileExistsAtPath(imagePath("A_B-thumbnailImage.jpg")));
    ASSERT_TRUE(store->save());
    EXPECT_FALSE(FileManager::defaultManager().fileExistsAtPath(imagePath("A_B-thumbnailImage.jpg")));
    // Removing the earlier record must leave its replacement alone: the new file stays, and the
    // entry can still load it.
    EXPECT_TRUE(FileManager::defaultManager().fileExistsAtPath(imagePath("A_C-thumbnailImage.jpg")));
    EXPECT_TRUE(entry->thumbnailImage()->ImageObject());
}

TEST_F(ModelTest, ImageUrlIsCheckedAndLogged) {
    auto ref = store->createObjectOfClass<EntryImageReference>();
    EXPECT_EQ(ref->URL(), std::nullopt);
    // The space makes the string invalid as a URL. The caller gets null, and the log names the
    // offending text.
    ref->setURLString("http://h/a b.jpg");
    foundation::LogCapture log;
    EXPECT_EQ(ref->URL(), std::nullopt);
    EXPECT_TRUE(log.contains("image has invalid URL 'http://h/a b.jpg'"));
    ref->setURLString("http://h/a.jpg");
    ASSERT_TRUE(ref->URL());
    EXPECT_EQ(ref->URL()->host(), "h");
}

TEST_F(ModelTest, DeletingAnEntryAndSavingRemovesBothImageFiles) {
    auto feed = store->createObjectOfClass<Feed>();
    feed->setKey("photos");
    auto entry = store->createObjectOfClass<Entry>();
    entry->setGuid("g");
    feed->addEntriesObject(entry);
    auto thumb = store->createObjectOfClass<EntryImageReference>();
    thumb->setFileName("G_U-thumbnailImage.jpg");
    ASSERT_TRUE(thumb->saveImage(ui::Image::filled(4, 4, 1, 1, 1)));
    auto full = store->createObjectOfClass<EntryImageReference>();
    full->setFileName("G_U-fullSizedImage.jpg");
    ASSERT_TRUE(full->saveImage(ui::Image::filled(4, 4, 1, 1, 1)));
    entry->setThumbnailImage(thumb);
    entry->setFullSizedImage(full);
    ASSERT_TRUE(store->save());

    // A fresh front sees the saved entry as a fault: its records are read back from the store.
    auto other = DataStore::create();
    auto stored = other->retrieveSingleEntityForClass<Entry>(Value("g"), "guid");
    ASSERT_TRUE(stored);
    // Only the entry is deleted by hand; both image references and their files have to follow from
    // it. The files stay until the save, so a deletion that is never saved costs no pictures.
    other->deleteEntity(stored);
    EXPECT_TRUE(FileManager::defaultManager().fileExistsAtPath(imagePath("G_U-thumbnailImage.jpg")));
    ASSERT_TRUE(other->save());
    EXPECT_FALSE(FileManager::defaultManager().fileExistsAtPath(imagePath("G_U-thumbnailImage.jpg")));
    EXPECT_FALSE(FileManager::defaultManager().fileExistsAtPath(imagePath("G_U-fullSizedImage.jpg")));
}

// ---- Archives -----------------------------------------------------------------------------------

TEST_F(ModelTest, FeedArchiveRoundTrip) {
    auto feed = store->createObjectOfClass<Feed>();
    feed->setKey("News");
    feed->setUrl("http://h/feed.xml");
    // The half second checks that the date keeps its fraction through the archive.
    feed->setExpirationDate(foundation::Date{1000.5});
    auto feedLink = store->createObjectOfClass<FeedLink>();
    feedLink->setHref("http://h/");
    feed->addLinksObject(feedLink);
    for (int i = 0; i < 3; ++i) {
        auto entry = store->createObjectOfClass<Entry>();
        entry->setGuid("g" + std::to_string(i));
        entry->setTitle("T\n\"" + std::to_string(i));
        entry->setOrder(i);
        // Only the middle entry is true, so both values of the flag make the trip.
        entry->setUseHost(i == 1);
        entry->addLinksObject(link("http://h/" + std::to_string(i) + ".mp4", "video/mp4", 0));
        auto point = store->createObjectOfClass<EntryGeoPoint>();
        point->setLat(51.5 + i);
        point->setLng(-0.1);
        entry->setGeoPoint(point);
        auto thumb = store->createObjectOfClass<EntryImageReference>();
        // No picture is saved under this name. The archive has to carry the reference's
        // attributes, not the image.
        thumb->setFileName("t" + std::to_string(i) + ".jpg");
        entry->setThumbnailImage(thumb);
        feed->addEntriesObject(entry);
    }
    ASSERT_TRUE(store->save());

    FeedArchiver archiver;
    archiver.archiveWithFeed(feed, "News");
    // The archiver's title is the hash of the name it was given, which is also the file name on
    // disk. Reading takes the plain name again.
    EXPECT_EQ(archiver.title(), formats::MD5::hash("News"));
    // Without this wait the file check and the read below could run before the background write is
    // done.
    FeedArchiver::waitUntilAllWritesAreFinished();
    EXPECT_TRUE(FileManager::defaultManager().fileExistsAtPath(foundation::documentsDirectory() + "/feed_archives/" +
                                                               formats::MD5::hash("News")));

    FeedArchiver reader;
    auto copy = reader.unarchiveWithTitle("News");
    ASSERT_TRUE(copy);
    EXPECT_EQ(reader.feed(), copy);
    EXPECT_EQ(copy->key(), "News");
    EXPECT_EQ(copy->url(), "http://h/feed.xml");
    EXPECT_EQ(copy->expirationDate(), foundation::Date{1000.5});
    ASSERT_EQ(copy->links().size(), 1u);
    auto entries = copy->entriesInOriginalOrder();
    ASSERT_EQ(entries.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(entries[i]->guid(), "g" + std::to_string(i));
        EXPECT_EQ(entries[i]->title(), "T\n\"" + std::to_string(i));
        EXPECT_EQ(entries[i]->useHost(), i == 1);
        // The back reference must point to the unarchived feed, not to the one still in the store.
        EXPECT_EQ(entries[i]->feed(), copy);
        ASSERT_EQ(entries[i]->links().size(), 1u);
        // getMediaLink skips untyped links, so finding one shows that the link's type came back
        // along with its href.
        EXPECT_TRUE(entries[i]->getMediaLink());
        ASSERT_TRUE(entries[i]->geoPoint());
        EXPECT_DOUBLE_EQ(*entries[i]->geoPoint()->lat(), 51.5 + i);
        ASSERT_TRUE(entries[i]->thumbnailImage());
        EXPECT_EQ(entries[i]->thumbnailImage()->fileName(), "t" + std::to_string(i) + ".jpg");
    }
    // The copy lives apart from the store: the store still holds one feed.
    EXPECT_EQ(store->retrieveEntityIDsForClass("Feed")->size(), 1u);

    EXPECT_EQ(reader.unarchiveWithTitle("Sports"), nullptr);
    FeedArchiver::removeAllArchivedData();
    // A new archiver is asked, because the earlier reader may still hold the feed it loaded.
    EXPECT_EQ(FeedArchiver().unarchiveWithTitle("News"), nullptr);
}

// A feed whose entries all carry the same long text (a boilerplate summary) archives and reads
// back whole, though the copies come to more than a small archive's floor.
TEST_F(ModelTest, AFeedArchiveOfOneTextInManyEntriesReadsBack) {
    // Written out in full for each of the 2000 entries, this text alone comes to 20 million
    // characters.
    const std::string summary(10000, 's');
    auto feed = store->createObjectOfClass<Feed>();
    feed->setKey("Boilerplate");
    for (int i = 0; i < 2000; ++i) {
        auto entry = store->createObjectOfClass<Entry>();
        entry->setGuid("g" + std::to_string(i));
        entry->setSummary(summary);
        entry->setOrder(i);
        feed->addEntriesObject(entry);
    }
    ASSERT_TRUE(store->save());
    FeedArchiver archiver;
    foundation::LogCapture log;
    archiver.archiveWithFeed(feed, "Boilerplate");
    FeedArchiver::waitUntilAllWritesAreFinished();
    // A failed background write is looked for in the log, and only after the wait, when the write
    // has run its course.
    EXPECT_FALSE(log.contains("Write Object Failed.")) << log.text();
    FeedArchiver reader;
    auto copy = reader.unarchiveWithTitle("Boilerplate");
    ASSERT_TRUE(copy) << log.text();
    auto entries = copy->entriesInOriginalOrder();
    ASSERT_EQ(entries.size(), 2000u);
    for (const auto& entry : entries) EXPECT_EQ(entry->summary(), summary);
}

TEST_F(ModelTest, UnreadableFeedArchiveIsNil) {
    std::string folder = foundation::documentsDirectory() + "/feed_archives";
    ASSERT_TRUE(FileManager::defaultManager().createDirectoryAtPath(folder, true));
    // Files go under the hashed title, where the archiver will look for them. An ASSERT in here
    // leaves only the lambda, not the test.
    auto write = [&](const std::string& title, const foundation::Data& bytes) {
        ASSERT_TRUE(FileManager::defaultManager().createFileAtPath(folder + "/" + formats::MD5::hash(title), bytes));
    };
    write("junk", foundation::dataFromString("not an archive"));
    // A well-formed archive that names an entity the feed cannot own.
    auto wrong = foundation::KeyedArchiver::archivedDataWithRootObject(
        Value(foundation::Dictionary{{"entity", Value("Link")}, {"attributes", Value(foundation::Dictionary{})}}));
    ASSERT_TRUE(wrong);
    write("wrong", *wrong);
    // The entity is right this time, but the key attribute holds a number where text belongs. One
    // value of the wrong type is enough to make the whole archive unreadable.
    auto badType = foundation::KeyedArchiver::archivedDataWithRootObject(Value(foundation::Dictionary{
        {"entity", Value("Feed")}, {"attributes", Value(foundation::Dictionary{{"key", Value(42.5)}})}}));
    write("badType", *badType);
    FeedArchiver archiver;
    foundation::LogCapture log;
    EXPECT_EQ(archiver.unarchiveWithTitle("junk"), nullptr);
    EXPECT_EQ(archiver.unarchiveWithTitle("wrong"), nullptr);
    EXPECT_EQ(archiver.unarchiveWithTitle("badType"), nullptr);
    EXPECT_TRUE(log.contains("unreadable"));
    // Bytes that are no property list say the reader's reason.
    EXPECT_TRUE(log.contains("not a property list: line 1: unexpected text after the property list")) << log.text();
}

TEST_F(ModelTest, ObjectArchiveRoundTrip) {
    Value object(foundation::Dictionary{{"name", Value("x")}, {"count", Value(3)}});
    // Constructing the archiver is what starts the write; there is no separate call. The wait
    // below belongs to FeedArchiver but covers object archives as well.
    ObjectArchiver archiver(object, "settings");
    EXPECT_EQ(archiver.path(), foundation::documentsDirectory() + "/archived_objects/" + formats::MD5::hash("settings"));
    FeedArchiver::waitUntilAllWritesAreFinished();
    auto back = ObjectUnarchiver::getValueWithName("settings");
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, object);
    // An empty name is no error for either getter: one answers with an empty optional, the other
    // with a null pointer.
    EXPECT_EQ(ObjectUnarchiver::getValueWithName(""), std::nullopt);
    EXPECT_EQ(ObjectUnarchiver::getObjectWithName(""), nullptr);
    EXPECT_EQ(ObjectUnarchiver::getValueWithName("other"), std::nullopt);

    // Later writes of one name win.
    for (int i = 0; i < 5; ++i) ObjectArchiver(Value(i), "counter");
    FeedArchiver::waitUntilAllWritesAreFinished();
    // Five writes of one name, 0 to 4, were started with no wait in between, so they have to land
    // in the order they were made for 4 to remain.
    EXPECT_EQ(ObjectUnarchiver::getValueWithName("counter"), Value(4));

    ObjectArchiver::removeAllArchivedData();
    EXPECT_EQ(ObjectUnarchiver::getValueWithName("settings"), std::nullopt);
}

// A small coded class for the archive test. The name returned here must match the one passed to
// registerClass, and the key url must be the same when encoding and decoding, or the object cannot
// be rebuilt.
struct Bookmark : foundation::Coding {
    std::string url;
    std::string classNameForCoder() const override { return "ModelTestBookmark"; }
    void encodeWithCoder(foundation::KeyedArchiver& coder) const override { coder.encodeObject(Value(url), "url"); }
};

TEST_F(ModelTest, CodedObjectArchiveRoundTrip) {
    // Registration has to come before the archive is read, since the unarchiver finds the factory
    // by this name.
    foundation::KeyedUnarchiver::registerClass("ModelTestBookmark", [](foundation::KeyedUnarchiver& decoder) {
        auto b = std::make_shared<Bookmark>();
        Value url = decoder.decodeObjectForKey("url");
        // If the decoded value is not a string, the bookmark keeps its empty url instead of
        // dereferencing null.
        if (url.string()) b->url = *url.string();
        return b;
    });
    auto mark = std::make_shared<Bookmark>();
    mark->url = "http://h/saved";
    ObjectArchiver archiver(mark, "bookmark");
    FeedArchiver::waitUntilAllWritesAreFinished();
    // The object comes back as a base pointer; the cast yields null for any other class, and the
    // assertion below then stops the test.
    auto back = std::dynamic_pointer_cast<Bookmark>(ObjectUnarchiver::getObjectWithName("bookmark"));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->url, "http://h/saved");
}

TEST_F(ModelTest, RemovingMissingArchiveFoldersReportsNothing) {
    foundation::LogCapture log;
    FeedArchiver::removeAllArchivedData();
    ObjectArchiver::removeAllArchivedData();
    // The second call covers removing again straight after a removal.
    FeedArchiver::removeAllArchivedData();
    // The whole captured text must be empty, so any log line written during the three calls fails
    // the test, not just one about archives.
    EXPECT_EQ(log.text(), "");
    // Removal must not create the folder as a side effect.
    EXPECT_FALSE(FileManager::defaultManager().fileExistsAtPath(foundation::documentsDirectory() + "/feed_archives"));
}

} // namespace
