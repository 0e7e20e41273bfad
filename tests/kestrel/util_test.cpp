// The debug mode and its log file, the exception handler and the small helpers.
#include "kestrel_fixture.h"

#include "platform/foundation/Locale.h"
#include "platform/ui/View.h"

#include <thread>

using namespace kestrel_test;
using kestrel::KestrelUtil;

class KestrelUtilTest : public KestrelTest {};

TEST_F(KestrelUtilTest, DebugModeUnlocksOnlyWithTheSecretsDigest) {
    std::string code = security::lowercaseHex(security::sha1(std::string(kKey) + kSecret));
    KestrelUtil::unlockDebugMode(code, kKey);
    EXPECT_FALSE(KestrelUtil::isDebugModeUnlocked()) << "without a secret nothing unlocks";
    setDefault(kestrel::kDebugSecretSetting, kSecret);
    KestrelUtil::unlockDebugMode(code, "another key");
    EXPECT_FALSE(KestrelUtil::isDebugModeUnlocked());
    KestrelUtil::unlockDebugMode(code.substr(1), kKey);
    EXPECT_FALSE(KestrelUtil::isDebugModeUnlocked());
    std::string upper = code;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    KestrelUtil::unlockDebugMode(upper, kKey);
    EXPECT_FALSE(KestrelUtil::isDebugModeUnlocked());
    kestrel::KestrelAPI::unlockDebugMode(code, kKey);
    EXPECT_TRUE(KestrelUtil::isDebugModeUnlocked());
}

TEST_F(KestrelUtilTest, NoLogFileWithoutDebugMode) {
    kestrel::KestrelAPI::startSession(kKey);
    kestrel::KestrelAPI::logEvent("e");
    ui::Application::sharedApplication().resignActive();
    ui::Application::sharedApplication().terminate();
    kestrel::KestrelSession::awaitSends(10);
    KestrelUtil::debug("Kestrel: a line");
    EXPECT_FALSE(std::filesystem::exists(home_ + "/Documents/kestrel.logfile.txt"));
}

TEST_F(KestrelUtilTest, AMessageWithTwoLineBreaksBecomesThreeDatedLines) {
    foundation::Clock::useVirtual(foundation::Date::fromUnix(1300000000.75));
    KestrelUtil::logToFile("first\nsecond\nthird");
    auto lines = logLines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "2011-03-13 07:06:40 +0000 first");
    EXPECT_EQ(lines[1], "2011-03-13 07:06:40 +0000 second");
    EXPECT_EQ(lines[2], "2011-03-13 07:06:40 +0000 third");
    auto raw = foundation::stringFromData(*foundation::FileManager::defaultManager().contentsAtPath(
        home_ + "/Documents/kestrel.logfile.txt"));
    EXPECT_EQ(raw.find("first"), std::string::npos) << "lines are scrambled on disk";
}

// The analytics SDK's own log keeps an address's password out as the program's log does.
TEST_F(KestrelUtilTest, AnAddressPasswordIsMaskedInTheLogFile) {
    foundation::Clock::useVirtual(foundation::Date::fromUnix(1300000000.75));
    KestrelUtil::logToFile("Kestrel: posting to http://bob:s3cretpw@reports.example/aap.do");
    auto lines = logLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "2011-03-13 07:06:40 +0000 Kestrel: posting to http://bob:****@reports.example/aap.do");
}

TEST(KestrelTranspose, EncodeAndDecodeAreInverse) {
    for (std::string text : {"", "a", "ab", "abc", "abcd", "hello, world", "2011-03-13 07:06:40 +0000 Kestrel: é€😀 mixed"}) {
        std::string encoded = KestrelUtil::transposeEncode(text);
        EXPECT_EQ(encoded.size(), text.size());
        EXPECT_EQ(KestrelUtil::transposeDecode(encoded), text);
        if (text.size() > 3) {
            EXPECT_NE(encoded, text);
        }
    }
}

TEST_F(KestrelUtilTest, ExceptionsErrorsAndOtherThingsBecomeDebugLines) {
    unlockDebugMode();
    kestrel::guardedCall([] { throw foundation::Exception("NSRangeException", "index 9 beyond bounds"); });
    kestrel::guardedCall([] { throw std::runtime_error("plain failure"); });
    KestrelUtil::handleException(foundation::Error("SomeDomain", 12));
    EXPECT_TRUE(logHas("Kestrel: Caught Exception in Kestrel Analytics Code"));
    EXPECT_TRUE(logHas("Kestrel: -----------------------------------------"));
    EXPECT_TRUE(logHas("Kestrel: Name:NSRangeException Reason:index 9 beyond bounds"));
    EXPECT_TRUE(logHas("Kestrel: Caught Error in Kestrel Analytics Code"));
    EXPECT_TRUE(logHas("Kestrel: plain failure"));
    EXPECT_TRUE(logHas("Kestrel: Code:12 Domain:SomeDomain"));
}

TEST(KestrelOrientation, BoundsAndNames) {
    struct Case {
        std::optional<std::string> orientation;
        bool landscape;
    };
    const Case cases[] = {{"landscapeLeft", true},  {"LANDSCAPELEFT", true}, {"landscaperight", true},
                          {"portrait", false},      {"", false},             {std::nullopt, true}};
    for (const auto& c : cases) {
        EXPECT_EQ(KestrelUtil::canvasInLandscape(c.orientation), c.landscape) << c.orientation.value_or("(absent)");
        auto bounds = KestrelUtil::screenBounds(c.orientation);
        EXPECT_EQ(bounds.size.width, c.landscape ? 480 : 320);
        EXPECT_EQ(bounds.size.height, c.landscape ? 320 : 480);
    }
    EXPECT_TRUE(KestrelUtil::canvasInLandscapeRight("LandscapeRight"));
    EXPECT_FALSE(KestrelUtil::canvasInLandscapeLeft("landscapeRight"));
}

TEST(KestrelNumbers, DecimalTextOnly) {
    EXPECT_EQ(KestrelUtil::convertStrToNum("12"), 12.0);
    EXPECT_EQ(KestrelUtil::convertStrToNum("-3.5"), -3.5);
    EXPECT_EQ(KestrelUtil::convertStrToNum("1,234"), 1234.0);
    EXPECT_FALSE(KestrelUtil::convertStrToNum("abc"));
    EXPECT_FALSE(KestrelUtil::convertStrToNum("12abc"));
    EXPECT_FALSE(KestrelUtil::convertStrToNum(""));
    // Past what a number is written in, refused before ICU's parser (its time grows with the square
    // of a run of digits: a megabyte took it half a minute).
    EXPECT_EQ(KestrelUtil::convertStrToNum(std::string(128, '1')).has_value(), true);
    EXPECT_FALSE(KestrelUtil::convertStrToNum(std::string(129, '1')));
    EXPECT_FALSE(KestrelUtil::convertStrToNum(std::string(1000000, '1')));
}

TEST(KestrelViews, RemovingFromTheSuperview) {
    auto parent = std::make_shared<ui::View>(ui::Rect(0, 0, 10, 10));
    auto child = std::make_shared<ui::View>(ui::Rect(0, 0, 5, 5));
    parent->addSubview(child);
    KestrelUtil::removeViewFromSuperview(child);
    EXPECT_TRUE(parent->subviews().empty());
    KestrelUtil::removeViewFromSuperview(nullptr);
}

TEST(KestrelKeys, DebugLinesShowTheLastFourCharacters) {
    EXPECT_EQ(KestrelUtil::maskedKey("Q8M2TZK4RBN7XC5VD3PA"), "****D3PA");
    EXPECT_EQ(KestrelUtil::maskedKey("ABCD"), "****");
    EXPECT_EQ(KestrelUtil::maskedKey(""), "****");
}
