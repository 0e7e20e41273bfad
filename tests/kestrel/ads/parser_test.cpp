// The ad stream read into the parser: every chunk's fields, the stream's own edge cases, and
// hostile replies, which are refused whole.
#include "ads_fixture.h"

#include "platform/foundation/FileManager.h"
#include "platform/foundation/KeyedArchiver.h"
#include "platform/foundation/OperationQueue.h"

#include <cmath>
#include <filesystem>

namespace kestrel_ads_test {
namespace {

using kestrel::KestrelAdProperties;
using kestrel::KestrelImageCache;

// Fixture for the stream tests. parse() feeds a stream to a fresh parser, keeps the yes or no
// answer in `accepted` and lets the delegate's messages arrive, so a test then checks the returned
// parser, the recorded messages and the files on disk. Tests that need one parser to take several
// replies, or no body at all, call parseData themselves and don't touch `accepted`.
class ParserTest : public AdsTest {
protected:
    // The parser is returned for refused streams too, so a test must look at `accepted` before it
    // trusts the records. pump() comes after parseData because messages to the delegate are read
    // only once it has run.
    std::shared_ptr<KestrelAdParser> parse(const Data& data) {
        auto parser = std::make_shared<KestrelAdParser>();
        parser->setAdDelegate(delegate);
        accepted = parser->parseData(&data);
        pump();
        return parser;
    }
    // The stream built here is a temporary, but it lives until the whole return expression is
    // done, so the pointer handed to parseData stays good through the pump as well.
    std::shared_ptr<KestrelAdParser> parse(const std::string& json) { return parse(adStream(json)); }

    // Held by the fixture so that its messages can still be read after the parse; gtest makes a
    // new fixture for each test, so the list starts empty.
    std::shared_ptr<RecordingAdDelegate> delegate = std::make_shared<RecordingAdDelegate>();
    // The answer of the latest parse(); it means nothing before the first call and is overwritten
    // by the next.
    bool accepted = false;
};

// Brings 8-bit channels to the 0 to 1 range: 0x33 is 51, and 51 / 255 gives 0.2, the figure the
// debug lines print for the same colour.
ui::Color rgb(int r, int g, int b) { return ui::Color::rgb(r / 255.0f, g / 255.0f, b / 255.0f, 1.0f); }

TEST_F(ParserTest, SampleStreamFillsEveryRecord) {
    auto parser = parse(sampleStream());
    ASSERT_TRUE(accepted);
    // The phase is 0 until a reply has been accepted and 1 afterwards; a refused first reply
    // leaves it at 0.
    EXPECT_EQ(parser->adParsingPhase(), 1);
    EXPECT_EQ(parser->versionId(), 7);

    // Images: stored in memory and in the image cache.
    ASSERT_EQ(parser->imageMap().size(), 3u);
    auto icon = parser->imageMap().at(11);
    EXPECT_EQ(icon->width(), 40);
    EXPECT_EQ(icon->height(), 40);
    EXPECT_EQ(icon->mimeFormat(), "image/png");
    ASSERT_TRUE(icon->image());
    EXPECT_EQ(icon->image()->pixelWidth(), 40);
    EXPECT_EQ(icon->image()->pixelAt(0, 0), 0xCC0000FFu);
    auto stored = KestrelImageCache::instance()->storedIds();
    // Sorted in a local copy, so the check doesn't depend on the order in which the cache lists
    // its ids.
    std::sort(stored.begin(), stored.end());
    EXPECT_EQ(stored, (std::vector<std::int64_t>{11, 20, 30}));

    // Ads, in stream order, with their cookies.
    const auto& ads = parser->adBlockMap().at(1);
    ASSERT_EQ(ads.size(), 2u);
    EXPECT_EQ(ads[0]->adId(), 101);
    EXPECT_EQ(ads[0]->projectId(), 5);
    EXPECT_EQ(ads[0]->adText(), "Sky Maps");
    EXPECT_EQ(ads[0]->advertiser(), "Orbit");
    EXPECT_EQ(ads[0]->canvasId(), 1);
    EXPECT_EQ(ads[0]->imageId(), 11);
    EXPECT_EQ(ads[0]->adCookieSize(), 3);
    EXPECT_EQ(ads[0]->adCookieString(), "0aff10");
    // An ad without a cookie reports size 0 and an empty string, and still has its place in the
    // block.
    EXPECT_EQ(ads[1]->adCookieSize(), 0);
    EXPECT_EQ(ads[1]->adCookieString(), "");

    // Hooks, and the click action of the auxiliary hook info (key 0x0702 is not one).
    ASSERT_EQ(parser->hookMap().size(), 2u);
    auto home = parser->hookMap().at("home");
    EXPECT_EQ(home->adBlockId(), 1);
    // As a signed byte 200 would turn into -56. The hook, the theme and the theme's extension must
    // read the id the same unsigned way, or they would no longer meet under one key.
    EXPECT_EQ(home->themeId(), 200);
    EXPECT_EQ(home->clickAction(), 2);
    // The empty name is a key like any other. This hook has no click action at all, which is
    // different from having action 0.
    EXPECT_FALSE(parser->hookMap().at("")->clickAction());

    // The theme (id 200, above a signed byte) and its extension, found by the same id.
    auto theme = parser->themeMap().at(200);
    EXPECT_EQ(theme->sellMessage(), "Try it today");
    EXPECT_EQ(theme->portraitAdImageId(), 20);
    EXPECT_EQ(theme->landscapeAdImageId(), 0);
    EXPECT_EQ(theme->portraitSellMessageTextStyle()->font(), "Helvetica");
    EXPECT_EQ(theme->portraitSellMessageTextStyle()->fontSize(), 12);
    EXPECT_EQ(theme->portraitSellMessageTextStyle()->fontColor(), rgb(0x33, 0x66, 0x99));
    EXPECT_EQ(theme->portraitAppNameTextStyle()->font(), "Helvetica-Bold");
    EXPECT_EQ(theme->portraitAdvertiserTextStyle()->fontColor(), rgb(0x80, 0x80, 0x80));
    EXPECT_EQ(theme->landscapeAppNameTextStyle()->fontSize(), 14);
    EXPECT_EQ(theme->portraitAdDimension()->width(), 320);
    EXPECT_EQ(theme->portraitAdDimension()->height(), 48);
    EXPECT_EQ(theme->portraitAppImageDimension()->width(), 40);
    EXPECT_EQ(theme->portraitAppImageLocation()->x(), 4);
    EXPECT_EQ(theme->landscapeAdDimension()->width(), 480);
    EXPECT_EQ(theme->landscapeAppImageLocation()->y(), 2);
    EXPECT_EQ(theme->portraitSellMessageTextStyle()->location()->x(), 50);
    EXPECT_EQ(theme->portraitAdvertiserTextStyle()->location()->y(), 34);
    EXPECT_EQ(theme->portraitSellMessageTextStyle()->dimension()->width(), 260);
    EXPECT_EQ(theme->portraitAdvertiserTextStyle()->dimension()->height(), 14);
    EXPECT_EQ(theme->landscapeSellMessageTextStyle()->location()->x(), 40);
    EXPECT_EQ(theme->landscapeAdvertiserTextStyle()->location()->y(), 18);
    EXPECT_EQ(theme->landscapeAdvertiserTextStyle()->dimension()->width(), 420);

    EXPECT_EQ(parser->imageCodeMap().at(1), 30);

    // The properties are read through static getters, not through the parser, so they are shared
    // by the whole process and outlive this parser.
    EXPECT_EQ(KestrelAdProperties::getBannerRefreshInSeconds(), 30u);
    EXPECT_EQ(KestrelAdProperties::getCacheUpdateTimestamp(), 1700000000000);
    // One timestamp from the stream has to reach both the properties and the image cache.
    EXPECT_EQ(KestrelImageCache::instance()->cacheUpdateTimestamp(), 1700000000000);
    EXPECT_EQ(KestrelAdProperties::getPortraitAdsMaxShown(), 5);
    EXPECT_EQ(KestrelAdProperties::getLandscapeAdsMaxShown(), 3);
    EXPECT_FLOAT_EQ(KestrelAdProperties::getPortraitAdsShownAtStart(), 2.5f);
    EXPECT_FLOAT_EQ(KestrelAdProperties::getLandscapeAdsShownAtStart(), 0.75f);

    // The error chunk is heard, and parsing goes on to the end.
    EXPECT_EQ(delegate->messages, (std::vector<std::string>{"unavailable", "available"}));
    // Both archives are already on disk when parse() returns; the archive tests below rely on that
    // when they open the file straight after a parse.
    EXPECT_TRUE(std::filesystem::exists(archivePath("adParser")));
    EXPECT_TRUE(std::filesystem::exists(archivePath("imageCache")));
}

// With the debug log unlocked, every field read gets a line of its own (the text styles a line
// per field under their own name and one under the style's property name).
TEST_F(ParserTest, DebugLinesNameEachFieldRead) {
    // Has to come before parse(), since the lines are written while the fields are being read.
    unlockDebugMode();
    parse(sampleStream());
    ASSERT_TRUE(accepted);
    // The image's data size is left open after its bracket, because it depends on how the picture
    // was encoded. The colour figures are channel / 255: 0x66 is 102 and gives 0.4, 0x80 is 128
    // and gives 0.501961.
    for (const char* line : {
             "Kestrel: Parse ad version[7]", "Kestrel: Parse adBlockId[1]", "Kestrel: Parse ad adId[101]",
             "Kestrel: Parse ad projectId[5]", "Kestrel: Parse ad text[Sky Maps]", "Kestrel: Parse ad advertiser[Orbit]",
             "Kestrel: Parse ad canvasId[1]", "Kestrel: Parse ad imageId[11]", "Kestrel: Parse ad cookie size[3]",
             "Kestrel: Parse ad cookie[<0aff10>]", "Kestrel: Parse ad cookie[<>]", "Kestrel: Parsed ad[101] added to map at key[1]",
             "Kestrel: Parse image imageId[11]", "Kestrel: Parse image width[40]", "Kestrel: Parse image height[40]",
             "Kestrel: Parse image mimeFormat[image/png]", "Kestrel: Parse image dataSize[",
             "Kestrel: Parse hook name[home]", "Kestrel: Parse hook adBlockId[1]", "Kestrel: Parse hook themeId[200]",
             "Kestrel: Parse theme themeId[200]", "Kestrel: Parse theme sellMessage[Try it today]",
             "Kestrel: Parse theme portraitImageId[20]", "Kestrel: Parse image landscapeImageId[0]",
             "Kestrel: Parse theme font[Helvetica-Bold]", "Kestrel: Parse theme size[14]",
             "Kestrel: Parse theme color[UIDeviceRGBColorSpace 0.2 0.4 0.6 1]",
             "Kestrel: Parse theme portraitSellMessageTextStyle.font[Helvetica]",
             "Kestrel: Parse theme portraitSellMessageTextStyle.size[12]",
             "Kestrel: Parse theme portraitSellMessageTextStyle.color[UIDeviceRGBColorSpace 0.2 0.4 0.6 1]",
             "Kestrel: Parse theme landscapeAdvertiserTextStyle.color[UIDeviceRGBColorSpace 0.501961 0.501961 0.501961 1]",
             "Kestrel: Parsing portrait ad dimension", "Kestrel: Parse dimension width[320]",
             "Kestrel: Parse dimension height[48]", "Kestrel: Parsing portrait app image location",
             "Kestrel: Parse location x[4]", "Kestrel: Parse location y[4]", "Kestrel: Parsing landscape advertiser dimension",
             "Kestrel: Parse imageInfo imageId[30]", "Kestrel: Parse imageInfo imageCode[1]",
             "Kestrel: Parse hook[home] clickAction[2]", "Kestrel: Parse property bannerRotationDelaySeconds[30]"})
        EXPECT_TRUE(logHas(line)) << line;
    // No line reads two fields, but for the hook's click action.
    for (const auto& line : logLines()) {
        // Counting starts where the message starts, so brackets in whatever the logger puts ahead
        // of it don't matter. The space after "Parse" matters: it keeps out "Parsed ad[101] added
        // to map at key[1]", which rightly has two brackets.
        const auto at = line.find("Kestrel: Parse ");
        // The click action line names its hook as well, as in "hook[home] clickAction[2]", so it
        // would fail a limit of one.
        if (at == std::string::npos || line.find("clickAction[") != std::string::npos) continue;
        EXPECT_LE(std::count(line.begin() + static_cast<std::ptrdiff_t>(at), line.end(), '['), 1) << line;
    }
}

TEST_F(ParserTest, SkippedTagsArePassedOverByTheirLength) {
    // The last raw payload starts like a chunk header: tag 0x0103, then length 0x000000FF. A
    // reader that stepped into it would go astray, and the version chunk behind it would be lost.
    // Tag 261 shows that a skipped chunk may be empty.
    auto parser = parse(R"({"chunks": [
        {"kind": "raw", "tag": 260, "payload": "0102030405"},
        {"kind": "raw", "tag": 261, "payload": ""},
        {"kind": "raw", "tag": 267, "payload": "ffffffffffffffff"},
        {"kind": "raw", "tag": 512, "payload": "0103000000ff"},
        {"kind": "version", "version": 42}]})");
    EXPECT_TRUE(accepted);
    EXPECT_EQ(parser->versionId(), 42);
}

TEST_F(ParserTest, ALaterBlockOfTheSameIdReplacesTheEarlierOne) {
    auto parser = parse(R"({"chunks": [
        {"kind": "adBlock", "id": 4, "ads": [{"adId": 1}, {"adId": 2}]},
        {"kind": "adBlock", "id": 4, "ads": [{"adId": 3}]}]})");
    // A size of 1 is what tells replacing from appending; appended, the block would hold ads 1, 2
    // and 3.
    ASSERT_EQ(parser->adBlockMap().at(4).size(), 1u);
    EXPECT_EQ(parser->adBlockMap().at(4)[0]->adId(), 3);
}

TEST_F(ParserTest, ColoursTakeTheirLowThreeBytesWithAlphaOne) {
    // Both values differ only in their top byte, 0xFF against 0x00. They must give the same opaque
    // colour, so that byte is not used as alpha.
    for (std::uint32_t value : {0xFF336699u, 0x00336699u}) {
        auto c = KestrelAdParser::parseColor(value);
        EXPECT_EQ(c, rgb(0x33, 0x66, 0x99)) << std::hex << value;
        EXPECT_EQ(c.alpha(), 1.0f);
    }
    // The array runs from the lowest byte up, so the red that parseColor reports, 0x33, sits at
    // index 2 and not at index 0.
    EXPECT_EQ(kestrel::convertIntegerToRGBA(0xFF336699u), (std::array<int, 4>{0x99, 0x66, 0x33, 0xFF}));
}

TEST_F(ParserTest, OnlyKey0701SetsAClickActionAndOnlyOnAKnownHook) {
    // 1793 is 0x0701 and 1794 is 0x0702. Hook "b" carries both, with the ignored key last, so an
    // action of 9 would mean that the key was not looked at.
    auto parser = parse(R"({"chunks": [
        {"kind": "hooks", "hooks": [{"name": "a", "adBlockId": 1, "themeId": 1}, {"name": "b"}]},
        {"kind": "hookInfo", "hooks": [
            {"name": "a", "entries": [[1794, 7]]},
            {"name": "b", "entries": [[1793, 4], [1794, 9]]},
            {"name": "nobody", "entries": [[1793, 1]]}]}]})");
    EXPECT_FALSE(parser->hookMap().at("a")->clickAction());
    EXPECT_EQ(parser->hookMap().at("b")->clickAction(), 4);
    // Information about a hook that no hooks chunk named must not create that hook.
    EXPECT_FALSE(parser->hookMap().count("nobody"));
}

TEST_F(ParserTest, AnExtensionOfAnUnknownThemeIsConsumedAndTheNextOneRead) {
    // Entries have no length of their own to skip by, so the three styles and eighteen blocks of
    // theme 7 must be read through before theme 200 can be found. The blocks of theme 200 count up
    // from 1 to 36: block k holds 2k-1 and 2k, so each value checked below names the place it came
    // from.
    auto parser = parse(R"({"chunks": [
        {"kind": "themes", "themes": [{"id": 200}]},
        {"kind": "themeExtension", "entries": [
            {"themeId": 7, "styles": [{"font": "X"}, {"font": "Y"}, {"font": "Z"}],
             "blocks": [[9,9],[9,9],[9,9],[9,9],[9,9],[9,9],[9,9],[9,9],[9,9],[9,9],[9,9],[9,9],[9,9],[9,9],[9,9],[9,9],[9,9],[9,9]]},
            {"themeId": 200, "styles": [{"font": "Sell"}, {"font": "Name"}, {"font": "By"}],
             "blocks": [[1,2],[3,4],[5,6],[7,8],[9,10],[11,12],[13,14],[15,16],[17,18],[19,20],[21,22],[23,24],
                        [25,26],[27,28],[29,30],[31,32],[33,34],[35,36]]}]}]})");
    ASSERT_TRUE(accepted);
    // Theme 7 was read but not added to the map.
    EXPECT_EQ(parser->themeMap().size(), 1u);
    auto theme = parser->themeMap().at(200);
    EXPECT_EQ(theme->landscapeSellMessageTextStyle()->font(), "Sell");
    EXPECT_EQ(theme->landscapeAdvertiserTextStyle()->font(), "By");
    EXPECT_EQ(theme->portraitAdDimension()->width(), 1);
    // 6 is the second number of the third block, so the portrait app image location comes third.
    EXPECT_EQ(theme->portraitAppImageLocation()->y(), 6);
    EXPECT_EQ(theme->landscapeAppImageLocation()->x(), 11);
    EXPECT_EQ(theme->portraitAdvertiserTextStyle()->location()->x(), 17);
    // 36 is the last number of the last block; it is right only if nothing before it was skipped
    // or read twice.
    EXPECT_EQ(theme->landscapeAdvertiserTextStyle()->dimension()->height(), 36);
}

TEST_F(ParserTest, AnEmptyStringIsEmptyAndBadUtf8IsNone) {
    // In c328 the byte 0xC3 opens a two-byte sequence, but 0x28 is no continuation byte; 0xFF
    // never occurs in UTF-8 at all.
    auto parser = parse(R"({"chunks": [
        {"kind": "adBlock", "id": 1, "ads": [{"adId": 1, "text": "", "advertiser": {"hex": "c328"}}]},
        {"kind": "hooks", "hooks": [{"name": {"hex": "ff"}}, {"name": "ok"}]}]})");
    ASSERT_TRUE(accepted);
    const auto& ad = parser->adBlockMap().at(1)[0];
    // Compared with a filled optional, so that a missing text would fail here: empty and absent
    // are two different answers.
    EXPECT_EQ(ad->adText(), std::optional<std::string>(""));
    EXPECT_EQ(ad->advertiser(), std::nullopt);
    // A name that is not text keys nothing; the next hook is read all the same.
    EXPECT_EQ(parser->hookMap().size(), 1u);
    EXPECT_TRUE(parser->hookMap().count("ok"));
}

TEST_F(ParserTest, ANegativeImageIdEndsItsChunkAndIdZeroIsNotStored) {
    // The first chunk announces three images and brings two. The negative id ends the reading of
    // that chunk, so the missing third is never asked for and the stream goes on with the next
    // chunk.
    auto parser = parse(R"({"chunks": [
        {"kind": "images", "count": 3, "images": [{"id": 0, "png": {}}, {"id": -5}]},
        {"kind": "images", "images": [{"id": 8, "data": "00010203"}]},
        {"kind": "version", "version": 1}]})");
    ASSERT_TRUE(accepted);
    ASSERT_EQ(parser->imageMap().size(), 1u);
    // Bytes that do not decode leave a record without an image.
    EXPECT_FALSE(parser->imageMap().at(8)->image());
    // The size of the raw bytes is kept even though they gave no picture: "00010203" is four
    // bytes.
    EXPECT_EQ(parser->imageMap().at(8)->imageDataSize(), 4);
    EXPECT_EQ(parser->versionId(), 1);
}

TEST_F(ParserTest, AnEndOfMessageAloneArchivesAnEmptyParserWithPhaseZero) {
    auto parser = parse(R"({"chunks": [{"kind": "end"}]})");
    ASSERT_TRUE(accepted);
    EXPECT_EQ(parser->adParsingPhase(), 1);
    // Registered before the archive is opened, as in the other archive tests. The cast gives null
    // for a failed read or a foreign class, which the assertion below catches.
    kestrel::registerAdArchiveClasses();
    auto archived = std::dynamic_pointer_cast<KestrelAdParser>(
        foundation::KeyedUnarchiver::unarchiveCodingObjectWithFile(archivePath("adParser")));
    ASSERT_TRUE(archived);
    // The parser in memory is at phase 1, but the archive it wrote carries 0, so a restored parser
    // does not pass for one that has just finished parsing.
    EXPECT_EQ(archived->adParsingPhase(), 0);
    EXPECT_TRUE(archived->hookMap().empty());
    EXPECT_TRUE(archived->adBlockMap().empty());
    EXPECT_FALSE(archived->internetAvailable());
}

TEST_F(ParserTest, TheArchiveKeepsTheRecordsBeforeTheEndOfMessage) {
    parse(sampleStream());
    kestrel::registerAdArchiveClasses();
    auto archived = std::dynamic_pointer_cast<KestrelAdParser>(
        foundation::KeyedUnarchiver::unarchiveCodingObjectWithFile(archivePath("adParser")));
    ASSERT_TRUE(archived);
    EXPECT_EQ(archived->versionId(), 7);
    EXPECT_EQ(archived->adBlockMap().at(1).size(), 2u);
    EXPECT_EQ(archived->adBlockMap().at(1)[0]->adCookieString(), "0aff10");
    EXPECT_EQ(archived->hookMap().at("home")->clickAction(), 2);
    EXPECT_EQ(archived->themeMap().at(200)->landscapeAdDimension()->width(), 480);
    EXPECT_EQ(archived->imageCodeMap().at(1), 30);
    // Images live in the image cache, not in the archive.
    EXPECT_TRUE(archived->imageMap().empty());
    // The restored parser's own map is empty, so the 40 pixels can only come from the image cache,
    // which the parse at the top of this test filled.
    EXPECT_EQ(archived->getImage(11)->pixelWidth(), 40);
}

TEST_F(ParserTest, AnArchiveWrittenByAnotherProgramReadsBack) {
    // The fuzz corpus's seed, written with python's plistlib in the archive's shape.
    kestrel::registerAdArchiveClasses();
    // The file is found through the QUILLAN_SOURCE_DIR macro, so this test needs the source tree
    // at hand when it runs.
    auto archived = std::dynamic_pointer_cast<KestrelAdParser>(foundation::KeyedUnarchiver::unarchiveCodingObjectWithFile(
        std::string(QUILLAN_SOURCE_DIR) + "/fuzz/corpus/kestrel_ads/parser.archive"));
    ASSERT_TRUE(archived);
    EXPECT_EQ(archived->versionId(), 7);
    ASSERT_EQ(archived->adBlockMap().at(1).size(), 2u);
    // Here the cookie belongs to the second ad, while in the sample stream it belongs to the
    // first; the two sets of data are not interchangeable.
    EXPECT_EQ(archived->adBlockMap().at(1)[1]->adCookieString(), "0aff10");
    auto hook = archived->hookMap().at("home");
    EXPECT_EQ(hook->clickAction(), 2);
    // The hook must come back with its theme object attached, not just with the theme's id.
    ASSERT_TRUE(hook->adTheme());
    EXPECT_EQ(hook->adTheme()->portraitAppNameTextStyle()->fontColor(), ui::Color::rgb(0.2f, 0.4f, 0.6f));
    EXPECT_EQ(hook->adTheme()->portraitAppNameTextStyle()->location()->x(), 50);
    // What the archive left out is absent, not made up.
    EXPECT_FALSE(hook->adTheme()->portraitSellMessageTextStyle());
    EXPECT_EQ(archived->themeMap().at(200)->portraitAdDimension()->width(), 320);
    EXPECT_EQ(archived->imageCodeMap().at(1), 30);
    // Lookups in it answer nothing without its images, and never fail.
    EXPECT_FALSE(archived->hookWithName("home"));
    EXPECT_FALSE(archived->adWithHook("home", std::nullopt));
}

TEST_F(ParserTest, NoBodyOrAnEmptyOneIsUnavailableAndChangesNothing) {
    auto parser = std::make_shared<KestrelAdParser>();
    parser->setAdDelegate(delegate);
    Data empty;
    // A null body and an empty one take the same way out: the answer is false, the delegate hears
    // one "unavailable" for each, and the phase stays at 0.
    EXPECT_FALSE(parser->parseData(nullptr));
    EXPECT_FALSE(parser->parseData(&empty));
    pump();
    EXPECT_EQ(delegate->messages, (std::vector<std::string>{"unavailable", "unavailable"}));
    EXPECT_EQ(parser->adParsingPhase(), 0);
}

TEST_F(ParserTest, TheDelegateHearsOnTheMainThread) {
    auto parser = std::make_shared<KestrelAdParser>();
    parser->setAdDelegate(delegate);
    Data data = sampleStream();
    std::atomic<bool> done{false};
    // The task works on the test's own locals by reference, so the test has to wait for it before
    // they go out of scope.
    foundation::performInBackground([&] {
        parser->parseData(&data);
        // Set only after parseData has returned, so once it is seen the parser's phase can be read
        // from the main thread.
        done = true;
    });
    // Waits for both conditions because either may be met last: the worker sets the flag, while
    // the messages need the main thread to be pumped. The two messages are those of the sample
    // stream, "unavailable" and "available".
    ASSERT_TRUE(pumpUntil([&] { return done.load() && delegate->messages.size() == 2; }));
    EXPECT_FALSE(delegate->offMainThread);
    EXPECT_EQ(parser->adParsingPhase(), 1);
}

// ---- Hostile replies: refused whole ----

struct Hostile {
    std::string name;
    // A function rather than the bytes themselves, so each body is built only when its case runs.
    std::function<Data()> bytes;
};

// Puts a good version chunk in front of `rest`, so that a refusal also has something sound to
// throw away.
Data withVersionFirst(const Data& rest) {
    Data d = adStream(R"({"chunks": [{"kind": "version", "version": 3}, {"kind": "end"}]})");
    // Ten bytes are a two-byte tag, a four-byte length and the four-byte version; the end chunk
    // behind them is cut off.
    d.resize(10); // the version chunk alone
    d.insert(d.end(), rest.begin(), rest.end());
    return d;
}

TEST_F(ParserTest, HostileRepliesAreRefusedWhole) {
    std::vector<Hostile> cases;
    // A header is six bytes long, so cuts of 1 to 5 cover each way of breaking it. A cut of 6
    // would leave a whole header with length 0, which is another case.
    for (int cut = 1; cut <= 5; ++cut)
        cases.push_back({"header cut after " + std::to_string(cut) + " bytes", [cut] {
                             Data d = withVersionFirst({0x01, 0x07, 0x00, 0x00, 0x00, 0x00});
                             d.resize(10 + static_cast<std::size_t>(cut));
                             return d;
                         }});
    // The returned function keeps only the pointer. That holds because the texts passed in are
    // string literals, which last as long as the program.
    auto json = [](const char* text) { return [text] { return adStream(text); }; };
    cases.push_back({"chunk past the body", json(R"({"chunks": [{"kind": "version", "length": 100}]})")});
    // 258 is 0x0102, the version tag. Unlike a skipped chunk, it may not be empty, because four
    // bytes are read from it.
    cases.push_back({"empty payload", json(R"({"chunks": [{"kind": "raw", "tag": 258, "payload": ""}]})")});
    cases.push_back({"ad count past the chunk", json(R"({"chunks": [{"kind": "adBlock", "id": 1, "count": 3, "ads": [{"adId": 1}]}]})")});
    cases.push_back({"string past the chunk",
                     json(R"({"chunks": [{"kind": "adBlock", "id": 1, "ads": [{"adId": 1, "text": {"text": "abc", "length": 500}}]}]})")});
    cases.push_back({"cookie past the chunk",
                     json(R"({"chunks": [{"kind": "adBlock", "id": 1, "ads": [{"adId": 1, "cookie": "0aff10", "cookieSize": 200}]}]})")});
    cases.push_back({"image data past the chunk",
                     json(R"({"chunks": [{"kind": "images", "images": [{"id": 4, "data": "0001", "dataSize": 1000}]}]})")});
    // 2^31 and, in the next case, 2^32-1 become negative when taken as signed 32-bit numbers, and
    // would then slip under a plain "larger than what is left" check.
    cases.push_back({"image size 2^31",
                     json(R"({"chunks": [{"kind": "images", "images": [{"id": 4, "data": "00", "dataSize": 2147483648}]}]})")});
    cases.push_back({"image size 2^32-1",
                     json(R"({"chunks": [{"kind": "images", "images": [{"id": 4, "data": "00", "dataSize": 4294967295}]}]})")});
    // The count claims over four billion hooks while the chunk holds one; the reader has to stop
    // at the end of the chunk, not at the count.
    cases.push_back({"0xFFFFFFFF hooks", json(R"({"chunks": [{"kind": "hooks", "count": 4294967295, "hooks": [{"name": "a"}]}]})")});
    cases.push_back({"theme count past the chunk", json(R"({"chunks": [{"kind": "themes", "count": 3, "themes": [{"id": 1}]}]})")});
    cases.push_back({"image infos past the chunk", json(R"({"chunks": [{"kind": "imageInfo", "count": 4294967295, "entries": [[1, 1]]}]})")});
    cases.push_back({"hook info entries past the chunk",
                     json(R"({"chunks": [{"kind": "hookInfo", "hooks": [{"name": "a", "count": 65535, "entries": [[1793, 1]]}]}]})")});
    cases.push_back({"extension past the chunk", json(R"({"chunks": [{"kind": "themeExtension", "count": 2, "entries": [{"themeId": 1}]}]})")});
    cases.push_back({"properties cut", json(R"({"chunks": [{"kind": "raw", "tag": 269, "payload": "000000000000001e"}]})")});
    cases.push_back({"error chunk empty", json(R"({"chunks": [{"kind": "raw", "tag": 265, "payload": ""}]})")});
    cases.push_back({"sample cut short", [] { return sampleStream(700); }});

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Archive, messages and properties outlive a single parser. They are cleared before each
        // case, so that what is checked below can only come from that case.
        std::filesystem::remove_all(home_ + "/Library/Caches/Kestrel");
        delegate->messages.clear();
        KestrelAdProperties::resetForTesting();
        // A body that holds up to the fault: even what came before it is not taken.
        Data bytes = c.bytes();
        auto parser = parse(bytes);
        EXPECT_FALSE(accepted);
        EXPECT_EQ(parser->adParsingPhase(), 0);
        // In the cases with a cut header a complete version chunk came first, and its 3 must not
        // show either.
        EXPECT_FALSE(parser->versionId());
        EXPECT_TRUE(parser->adBlockMap().empty());
        EXPECT_TRUE(parser->hookMap().empty());
        EXPECT_TRUE(parser->themeMap().empty());
        EXPECT_TRUE(parser->imageMap().empty());
        EXPECT_FALSE(std::filesystem::exists(archivePath("adParser")));
        // 20 is the value that holds after the reset, so a refused reply has set no property.
        EXPECT_EQ(KestrelAdProperties::getBannerRefreshInSeconds(), 20u);
        EXPECT_EQ(delegate->messages, (std::vector<std::string>{"unavailable"}));
    }
}

TEST_F(ParserTest, ARefusedReplyLeavesAnEarlierParseAsItWas) {
    auto parser = std::make_shared<KestrelAdParser>();
    Data good = sampleStream();
    ASSERT_TRUE(parser->parseData(&good));
    // The first chunk is sound and would empty block 1 if it were applied as soon as it was read.
    // The fault comes only in the second, whose length of 99 runs past the body.
    Data bad = adStream(R"({"chunks": [{"kind": "adBlock", "id": 1, "ads": []}, {"kind": "version", "length": 99}]})");
    EXPECT_FALSE(parser->parseData(&bad));
    EXPECT_EQ(parser->adBlockMap().at(1).size(), 2u);
    EXPECT_EQ(parser->versionId(), 7);
    EXPECT_EQ(parser->adParsingPhase(), 1);
}

// A reply of more bytes than an ad stream with its pictures comes near, or naming more hooks than an
// app has places for ads, is refused whole; the parse before it stays. One at either bound is read.
TEST_F(ParserTest, RepliesPastTheirBytesOrHooksAreRefusedAndTheEarlierParseStays) {
    // Writes the low `bytes` bytes of `v`, highest first: be(1000, 2) gives 0x03, 0xE8. Higher
    // bits are dropped without notice, and `bytes` must not exceed 8, the width of the value.
    const auto be = [](std::uint64_t v, int bytes) {
        Data out;
        for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i) & 0xFF));
        return out;
    };
    // The length counts the payload alone, so a chunk takes six bytes more than its payload.
    const auto chunk = [&](std::uint16_t tag, const Data& payload) {
        Data out = be(tag, 2);
        const Data length = be(payload.size(), 4);
        out.insert(out.end(), length.begin(), length.end());
        out.insert(out.end(), payload.begin(), payload.end());
        return out;
    };
    // Version 9, `middle`, then the end; an unknown chunk pads it to `size` bytes when given.
    const auto reply = [&](const std::vector<Data>& middle, std::size_t size = 0) {
        Data out = chunk(KestrelAdParser::kTagVersion, be(9, 4));
        for (const Data& c : middle) out.insert(out.end(), c.begin(), c.end());
        const Data end = chunk(KestrelAdParser::kTagEndOfMessage, {});
        if (size) {
            // The 6 is the padding chunk's own header. With an empty `middle`, 10 bytes of
            // version, 6 of end and 6 of header leave size - 22 for the filling. `size` must cover
            // at least these parts, since the subtraction is unsigned and would wrap.
            const Data pad = chunk(0x0200, Data(size - out.size() - end.size() - 6, 'x'));
            out.insert(out.end(), pad.begin(), pad.end());
        }
        out.insert(out.end(), end.begin(), end.end());
        return out;
    };
    // A block of `count` ads, each of empty texts.
    const auto ads = [&](std::uint8_t block, std::uint32_t count) {
        Data payload = be(block, 1);
        // The count has two bytes on the wire, so `count` must stay at or below 65535.
        const Data number = be(count, 2);
        payload.insert(payload.end(), number.begin(), number.end());
        // Each ad comes to 37 bytes: four numbers of eight, two zero text lengths of two, and the
        // flag.
        for (std::uint32_t i = 0; i < count; ++i) {
            // Id, project, text, advertiser, canvas, image, flag.
            for (const Data& field : {be(1000 + i, 8), be(5, 8), be(0, 2), be(0, 2), be(0, 8), be(0, 8), be(0, 1)})
                payload.insert(payload.end(), field.begin(), field.end());
        }
        return chunk(KestrelAdParser::kTagAdBlock, payload);
    };
    // Names run from "h" + first upwards. A second chunk given another `first` therefore brings
    // new names instead of repeating earlier ones.
    const auto hooks = [&](std::uint32_t count, std::uint32_t first) {
        Data payload = be(count, 4);
        for (std::uint32_t i = first; i < first + count; ++i) {
            const std::string name = "h" + std::to_string(i);
            const Data length = be(name.size(), 2);
            payload.insert(payload.end(), length.begin(), length.end());
            payload.insert(payload.end(), name.begin(), name.end());
            payload.push_back(1);
            payload.push_back(0);
        }
        return chunk(KestrelAdParser::kTagHooks, payload);
    };
    // The limits are taken from the parser, so the cases move along with them when they are
    // changed.
    constexpr std::size_t kCap = KestrelAdParser::kMaximumReplyLength;
    constexpr std::uint32_t kHooks = KestrelAdParser::kMaximumHooksPerReply;
    constexpr std::uint32_t kAds = KestrelAdParser::kMaximumAdsPerReply;
    struct Case {
        const char* name;
        Data bytes;
        // What parseData is expected to answer.
        bool read;
    };
    // The order matters: refused replies come first, because their checks need the sample's
    // version 7 still in place, and the first accepted reply turns it into 9. The two-chunk cases
    // add a half and a half plus one, which passes an even limit by one; each chunk alone would be
    // within it, so the limits count over the whole reply.
    const Case cases[] = {
        {"a byte past the bytes a reply may be", reply({}, kCap + 1), false},
        {"a hook more than a reply may name", reply({hooks(kHooks + 1, 0)}), false},
        {"as many, in two chunks", reply({hooks(kHooks / 2, 0), hooks(kHooks / 2 + 1, kHooks)}), false},
        {"an ad more than a reply may hold, in two blocks", reply({ads(1, kAds / 2), ads(2, kAds / 2 + 1)}), false},
        {"the hooks a reply may name", reply({hooks(kHooks, 0)}), true},
        {"the ads a reply may hold", reply({ads(1, kAds)}), true},
        {"the bytes a reply may be", reply({}, kCap), true},
    };
    auto parser = std::make_shared<KestrelAdParser>();
    parser->setAdDelegate(delegate);
    Data good = sampleStream();
    ASSERT_TRUE(parser->parseData(&good));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Checks the padding sum itself: a body one byte short would be accepted too and prove
        // nothing about the bound.
        if (c.name == std::string("the bytes a reply may be")) {
            ASSERT_EQ(c.bytes.size(), kCap);
        }
        EXPECT_EQ(parser->parseData(&c.bytes), c.read);
        if (c.read) {
            EXPECT_EQ(parser->versionId(), 9);
            continue;
        }
        // Each refused reply with hooks starts at "h0", a name the sample stream doesn't have.
        EXPECT_FALSE(parser->hookMap().count("h0"));
        // The refused ads would have replaced block 1, so two ads here means the sample's block is
        // untouched.
        EXPECT_EQ(parser->adBlockMap().at(1).size(), 2u);
        EXPECT_EQ(parser->versionId(), 7);
        EXPECT_EQ(parser->adParsingPhase(), 1);
    }
    // The replies read after the hooks case bring no hooks, yet the last hook is still there: an
    // accepted reply leaves the records it doesn't mention.
    EXPECT_TRUE(parser->hookMap().count("h" + std::to_string(kHooks - 1)));
    pump();
}

TEST_F(ParserTest, TheImagesOfAReplyDecodeToABoundedNumberOfPixels) {
    // One images chunk holding a picture of 2048 x 2048 (4 Mi pixels, 16 MiB decoded) in a few
    // hundred bytes; replies repeat it. Id 0 is decoded but kept nowhere.
    const Data picture = adStream(
        R"({"chunks": [{"kind": "images", "images": [{"id": 0, "png": {"width": 2048, "height": 2048, "black": true}}]}]})");
    // Only the number of copies varies, so each reply differs from the others just in how many
    // pixels it asks to have decoded.
    auto reply = [&](int pictures) {
        Data d{0x01, 0x02, 0, 0, 0, 4, 0, 0, 0, 9}; // version 9
        for (int i = 0; i < pictures; ++i) d.insert(d.end(), picture.begin(), picture.end());
        for (std::uint8_t b : {0x01, 0x08, 0, 0, 0, 0}) d.push_back(b); // end of message
        return d;
    };
    // Ties the counts below to the limit: 4 x 2048 x 2048 is 16,777,216 pixels, 64 MiB at four
    // bytes each. If the constant changes, the numbers of pictures here have to change too.
    ASSERT_EQ(KestrelAdParser::kMaxDecodedPixelsPerReply, 4u * 2048 * 2048);
    const Data four = reply(4);
    EXPECT_LT(four.size(), 4u * 1024);
    // Exactly the limit is still accepted; only going beyond it is refused. Id 0 does not get a
    // picture out of the count.
    EXPECT_EQ(parse(four)->versionId(), 9) << "four fill the reply's allowance";
    EXPECT_TRUE(accepted);

    const Data earlier = sampleStream();
    // Five pictures are the first number past the allowance, 20 Mi pixels against 16 Mi. A
    // thousand would decode to over 15 GiB, so the refusal has to come long before the last one.
    for (int pictures : {5, 1000}) {
        SCOPED_TRACE(pictures);
        auto parser = std::make_shared<KestrelAdParser>();
        ASSERT_TRUE(parser->parseData(&earlier));
        // Set only after the good parse, so that the delegate hears nothing but the refusal; the
        // clearing below removes what the four-picture parse left.
        parser->setAdDelegate(delegate);
        delegate->messages.clear();
        const Data bytes = reply(pictures);
        EXPECT_FALSE(parser->parseData(&bytes));
        pump();
        EXPECT_EQ(parser->versionId(), 7) << "the earlier parse stays";
        EXPECT_EQ(parser->imageMap().size(), 3u);
        EXPECT_EQ(delegate->messages, (std::vector<std::string>{"unavailable"}));
    }
}

TEST(ParserHelpers, SafeAllocationCopyAndByteOrder) {
    // A count of zero still gives a block with at least one zeroed byte, not null, so callers can
    // tell it from a failure. A negative count gives a block as well.
    auto one = kestrel::safecalloc(0, 8);
    ASSERT_TRUE(one);
    EXPECT_EQ(one[0], 0);
    EXPECT_TRUE(kestrel::safecalloc(-4, 8));
    // 2^40 times 2^40 is 2^80, which no 64-bit product can hold, so the sizes must be checked and
    // not just multiplied.
    EXPECT_FALSE(kestrel::safecalloc(1LL << 40, 1LL << 40));
    // 2^31 bytes is one more than a signed 32-bit number can hold, and is refused although the
    // product itself doesn't overflow.
    EXPECT_FALSE(kestrel::safecalloc(1LL << 31, 1));
    auto block = kestrel::safecalloc(4, 2);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(block[i], 0);

    char to[4] = {'a', 'b', 'c', 'd'};
    // A null source, a null target, a zero length and a negative length each do nothing, so the
    // four letters are still whole afterwards.
    kestrel::safememcpy(to, nullptr, 4);
    kestrel::safememcpy(nullptr, "x", 1);
    kestrel::safememcpy(to, "xy", 0);
    kestrel::safememcpy(to, "xy", -1);
    EXPECT_EQ(std::string(to, 4), "abcd");
    kestrel::safememcpy(to, "xy", 2);
    // Built with an explicit length, because the array has no terminating zero.
    EXPECT_EQ(std::string(to, 4), "xycd");

    std::uint8_t wire[8] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
    std::uint64_t raw;
    // Copied byte by byte to keep the wire order in memory, without reading the array through a
    // pointer of another type. On a little-endian machine `raw` is then 0x0807060504030201, and
    // ntohll has to turn it round.
    std::memcpy(&raw, wire, 8);
    EXPECT_EQ(kestrel::ntohll(raw), 0x0102030405060708ull);
}

} // namespace
} // namespace kestrel_ads_test
