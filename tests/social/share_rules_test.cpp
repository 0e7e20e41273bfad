// The share screen's rules without the screen: credentials, when a link is shortened, the
// shortening request and reply, the Twitter message and the stream attachment (read back by
// python3's json module).
#include "platform/foundation/Text.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/security/Keychain.h"
#include "src/formats/KeychainItem.h"
#include "src/social/ShareSettings.h"
#include "tests/support/ExternalPeer.h"

#include <gtest/gtest.h>

using namespace quillan;
using namespace quillan::social;
using foundation::Array;
using foundation::Dictionary;
using foundation::Value;

namespace {

// Gives each test an empty keychain and no share settings, so the built-in values are what a test
// sees until it sets something itself.
class ShareRulesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A new in-memory keychain each time drops the secrets of the test before, which is why
        // just the settings need removing one by one.
        security::Keychain::setShared(security::Keychain::inMemory());
        auto defaults = foundation::UserDefaults::standardUserDefaults();
        for (const char* key : {kShortenerHostSetting, kShortenerLoginSetting, kShortenerAPIKeySetting,
                                kShareTwitterKeySetting, kShareSocialNetKeySetting})
            defaults->removeObjectForKey(key);
    }
    void TearDown() override {
        // SetUp clears the settings, but it also installs another in-memory keychain. The shared
        // one is therefore reset after it; the other way round, the in-memory keychain would stay
        // behind for later tests.
        SetUp();
        security::Keychain::setShared(nullptr);
    }
};

// Builds one entry of the configuration's list. The company is a Value so that both the text "1"
// and the number 2 can be tried, and an absent key or secret leaves its field out instead of
// writing an empty one.
Value auth(Value company, std::optional<std::string> key, std::optional<std::string> secret) {
    Dictionary fields{{"company", company}};
    if (key) fields.set("key", *key);
    if (secret) fields.set("secret", *secret);
    return Value(Dictionary{{"fields", fields}});
}

// What the rules answer when the configuration, the settings and the keychain have nothing to
// offer: the SocialNet pair first, then the Twitter pair.
const ShareCredentials kBuiltIn{kBuiltInSocialNetKey, kBuiltInSocialNetSecret, kBuiltInTwitterKey,
                                kBuiltInTwitterSecret};

struct CredentialCase {
    const char* name;
    Value auths;
    ShareCredentials expected;
};

// Takes the cleared settings and keychain from the fixture. Without them a value left by another
// test could pass for the built-in pair.
class CredentialCases : public ShareRulesTest, public ::testing::WithParamInterface<CredentialCase> {};

TEST_P(CredentialCases, ReadsTheConfigurationAndFallsBackPerService) {
    EXPECT_EQ(shareCredentials(GetParam().auths), GetParam().expected);
}

// Company 1 fills the SocialNet pair and company 2 the Twitter pair. The last entry for a company
// decides even when it is incomplete: after a full entry "a", "b" comes "c" without a secret, and
// the result is the built-in pair, not "a" and "b".
INSTANTIATE_TEST_SUITE_P(
    Share, CredentialCases,
    ::testing::Values(
        CredentialCase{"none", Value(), kBuiltIn},
        CredentialCase{"socialnet_key_without_secret", Value(Array{auth("1", "k1", std::nullopt)}), kBuiltIn},
        CredentialCase{"both_services",
                       Value(Array{auth("1", "k1", "s1"), auth(Value(2), "k2", "s2")}),
                       ShareCredentials{"k1", "s1", "k2", "s2"}},
        CredentialCase{"later_entry_wins",
                       Value(Array{auth("2", "a", "b"), auth("2", "c", "d")}),
                       ShareCredentials{kBuiltInSocialNetKey, kBuiltInSocialNetSecret, "c", "d"}},
        CredentialCase{"later_incomplete_entry_wins_and_falls_back",
                       Value(Array{auth("2", "a", "b"), auth("2", "c", std::nullopt)}), kBuiltIn},
        CredentialCase{"other_companies_ignored", Value(Array{auth("3", "x", "y"), auth("", "x", "y")}), kBuiltIn},
        CredentialCase{"not_a_list", Value(Dictionary{{"fields", Dictionary{}}}), kBuiltIn}),
    [](const ::testing::TestParamInfo<CredentialCase>& info) { return std::string(info.param.name); });

TEST_F(ShareRulesTest, ConfiguredKeysAndKeychainSecretsReplaceTheBuiltInPairs) {
    auto defaults = foundation::UserDefaults::standardUserDefaults();
    defaults->setString("tw-key", kShareTwitterKeySetting);
    defaults->setString("sn-key", kShareSocialNetKeySetting);
    // Keys are read from the settings, but secrets from the keychain. No SocialNet secret is
    // stored here, so its built-in secret stays beside the configured key: at this level the two
    // halves fall back separately.
    formats::KeychainItem(kShareTwitterSecretItem).setObject(Value("tw-secret"), security::kSecValueData);
    EXPECT_EQ(shareCredentials(Value()),
              (ShareCredentials{"sn-key", kBuiltInSocialNetSecret, "tw-key", "tw-secret"}));
    // The configuration still wins.
    EXPECT_EQ(shareCredentials(Value(Array{auth("2", "a", "b")})).twitterKey, "a");
}

// Lengths of plain ASCII strings, where bytes, characters and UTF-16 units are the same number.
struct ShortenCase {
    std::size_t linkLength, titleLength;
    bool shortened;
};

class ShortenCases : public ::testing::TestWithParam<ShortenCase> {};

TEST_P(ShortenCases, LongLinksAndLongTitlesAreShortened) {
    const auto& c = GetParam();
    EXPECT_EQ(shouldShortenLink(std::string(c.linkLength, 'l'), std::string(c.titleLength, 't')), c.shortened);
}

// The limits are 20 units for the link and 95 for the title, and passing either one is enough. So
// 20 with 95 is left alone, while 21 with a short title and 96 with a short link are both
// shortened.
INSTANTIATE_TEST_SUITE_P(Share, ShortenCases,
                         ::testing::Values(ShortenCase{20, 95, false}, ShortenCase{21, 10, true},
                                           ShortenCase{10, 96, true}, ShortenCase{0, 0, false}));

TEST(ShareRules, NonBMPCharactersCountTwoTowardsTheShorteningRule) {
    std::string link;
    for (int i = 0; i < 10; ++i) link += "\xF0\x9F\x98\x80"; // 10 characters, 20 units
    // The link is 40 bytes but 20 UTF-16 units, just at the limit. Counting bytes would shorten it
    // already, and counting characters would still see only 11 after the extra "x".
    EXPECT_FALSE(shouldShortenLink(link, ""));
    EXPECT_TRUE(shouldShortenLink(link + "x", ""));
}

struct MessageCase {
    const char* name;
    std::string title, link, message;
};

class MessageCases : public ::testing::TestWithParam<MessageCase> {};

TEST_P(MessageCases, TitleIsCutSoTheMessageFits) {
    EXPECT_EQ(twitterMessage(GetParam().title, GetParam().link), GetParam().message);
}

// Exactly 20 units long, which leaves the title 140 - 20 - 5 = 115 units once the dots, colon and
// space are counted.
const std::string kLink20 = "http://sho.rt/abcdef";
// Four bytes in UTF-8 and two units in UTF-16, so it shows up any cut made by bytes or by single
// units.
const std::string kSmile = "\xF0\x9F\x98\x80";

// The room for the title is 135 less the link's length. A title of 150 is cut to 115 and gives 115
// + 5 + 20 = 140, while one of exactly 115 stays whole and gets no dots. A link of 135 leaves room
// 0, so only the dots remain, and a longer link leaves the title uncut.
INSTANTIATE_TEST_SUITE_P(
    Share, MessageCases,
    ::testing::Values(
        MessageCase{"long_title", std::string(150, 'a'), kLink20, std::string(115, 'a') + "...: " + kLink20},
        MessageCase{"fits", "Title", kLink20, "Title: " + kLink20},
        MessageCase{"exactly_the_room", std::string(115, 'a'), kLink20, std::string(115, 'a') + ": " + kLink20},
        MessageCase{"link_over_135_keeps_the_title", "Title", "http://" + std::string(130, 'x'),
                    "Title: http://" + std::string(130, 'x')},
        MessageCase{"link_of_135_leaves_only_the_dots", "Title", std::string(135, 'x'), "...: " + std::string(135, 'x')},
        // 114 units of "a", then a two-unit character that would straddle the 115th unit.
        MessageCase{"character_beyond_the_bmp_is_not_split", std::string(114, 'a') + kSmile + "tail", kLink20,
                    std::string(114, 'a') + "...: " + kLink20}),
    [](const ::testing::TestParamInfo<MessageCase>& info) { return std::string(info.param.name); });

TEST(ShareRules, CutMessagesAreAtMostOneHundredFortyUnits) {
    std::string title;
    for (int i = 0; i < 100; ++i) title += kSmile;
    const std::string message = twitterMessage(title, kLink20);
    // The title is 200 units and the room 115, which falls inside a two-unit character. So 57
    // characters, or 114 units, are kept, and the message comes to 114 + 5 + 20 = 139.
    EXPECT_LE(foundation::utf16Length(message), 140u);
    EXPECT_GE(foundation::utf16Length(message), 139u);
    EXPECT_TRUE(foundation::isValidUTF8(message));
    // The third unit is the first half of the last character, so the prefix stops before it. Four
    // units take the character whole.
    EXPECT_EQ(prefixOfUTF16Units("ab" + kSmile, 3), "ab");
    EXPECT_EQ(prefixOfUTF16Units("ab" + kSmile, 4), "ab" + kSmile);
}

TEST_F(ShareRulesTest, ShorteningRequestEscapesEachValueOnceAndMasksTheKeyInLogs) {
    foundation::UserDefaults::standardUserDefaults()->setString("http://127.0.0.1:9/", kShortenerHostSetting);
    auto url = shortenRequestURL("http://h.example/p?a=1&b=2#top");
    ASSERT_TRUE(url);
    // The host setting ends in a slash, yet the address has just one before "shorten". In the long
    // link the equals sign, ampersand and hash are escaped, since they would otherwise end or
    // split the value; the colon, slashes and question mark stay.
    EXPECT_EQ(*url, std::string("http://127.0.0.1:9/shorten?version=2.0.1&longUrl=http://h.example/p?a%3D1%26b%3D2%23top"
                                "&login=orvent&apiKey=") +
                        kShortenerDefaultAPIKey + "&format=xml");
    // Only the key's value is replaced. The parameters around it must come through unchanged,
    // including the one that follows it.
    EXPECT_EQ(maskedShortenRequestURL(*url),
              "http://127.0.0.1:9/shorten?version=2.0.1&longUrl=http://h.example/p?a%3D1%26b%3D2%23top"
              "&login=orvent&apiKey=********&format=xml");
    EXPECT_FALSE(shortenRequestURL("http://h.example/\xff\xfe")) << "not UTF-8: no request";
}

TEST_F(ShareRulesTest, ShortenerDefaultsToHttpsOnItsOwnHost) {
    auto url = shortenRequestURL("http://h.example/");
    ASSERT_TRUE(url);
    // Searching backwards from position 0 can match nowhere but at the start, so this asks whether
    // the address begins with that text.
    EXPECT_EQ(url->rfind(std::string(kShortenerDefaultHost) + "/shorten?", 0), 0u);
    // A setting that cannot be read as an address counts as no setting, and the default host is
    // used.
    foundation::UserDefaults::standardUserDefaults()->setString("not an address", kShortenerHostSetting);
    EXPECT_EQ(shortenerHost(), kShortenerDefaultHost);
    // The request goes out as it is made: a server name in another script is written by IDNA.
    foundation::UserDefaults::standardUserDefaults()->setString("https://k\u00fcrz.example/", kShortenerHostSetting);
    EXPECT_EQ(shortenerHost(), "https://xn--krz-hoa.example");
}

// An absent body stands for a request that brought no reply, an empty one for a reply without
// content. Both must end in the long link.
struct ReplyCase {
    const char* name;
    std::optional<std::string> body;
    std::string link;
};

class ReplyCases : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(ReplyCases, ShortLinkOrTheLongOne) {
    std::optional<foundation::Data> data;
    if (GetParam().body) data = foundation::dataFromString(*GetParam().body);
    EXPECT_EQ(shortLinkFromReply(data, "http://long.example/x"), GetParam().link);
}

// The short link is used only when a shortUrl node holds text, and the first of several wins. A
// missing or empty node, another document, bytes that are not XML and no data at all fall back to
// the long link, so sharing goes on without the shortener.
INSTANTIATE_TEST_SUITE_P(
    Share, ReplyCases,
    ::testing::Values(
        ReplyCase{"short_link",
                  "<bitly><errorCode>0</errorCode><results><nodeKeyVal><shortUrl>http://bit.example/1a</shortUrl>"
                  "</nodeKeyVal></results></bitly>",
                  "http://bit.example/1a"},
        ReplyCase{"first_of_two",
                  "<bitly><results><nodeKeyVal><shortUrl>http://s/1</shortUrl><shortUrl>http://s/2</shortUrl>"
                  "</nodeKeyVal></results></bitly>",
                  "http://s/1"},
        ReplyCase{"no_node", "<bitly><results><nodeKeyVal><hash>x</hash></nodeKeyVal></results></bitly>",
                  "http://long.example/x"},
        ReplyCase{"empty_node", "<bitly><results><nodeKeyVal><shortUrl/></nodeKeyVal></results></bitly>",
                  "http://long.example/x"},
        ReplyCase{"html", "<html><body><h1>502 Bad Gateway</h1></body></html>", "http://long.example/x"},
        ReplyCase{"garbage", "\x01\x02not xml", "http://long.example/x"},
        ReplyCase{"empty", "", "http://long.example/x"},
        ReplyCase{"nothing_arrived", std::nullopt, "http://long.example/x"}),
    [](const ::testing::TestParamInfo<ReplyCase>& info) { return std::string(info.param.name); });

// python3 reads the attachment and prints its keys in order and the values that matter.
std::string readWithPython(const std::string& json) {
    // Python keeps the keys in the order they were read, so the first line shows the order in the
    // JSON. The properties are asked for with get, which prints null when the key is absent
    // instead of raising an error.
    const char* script =
        "import json, sys\n"
        "a = json.loads(sys.stdin.read())\n"
        "print(list(a.keys()))\n"
        "print(json.dumps([a['name'], a['href'], a['description'], a['media']]))\n"
        "print(json.dumps(a.get('properties')))\n";
    // The JSON goes in on standard input, so its quotes and backslashes reach Python without
    // passing through an argument or a shell.
    auto result = test::runProcess({test::python3Path(), "-c", script}, json);
    return result.out;
}

TEST(ShareRules, AttachmentIsJSONWithItsKeysInOrderAndEveryValueEscaped) {
    const std::string title = "Say \"hi\" \\ now\nplease";
    const std::string link = "http://h.example/a?b=\"c\"&d=\\";
    const std::string json = streamAttachment(title, link, "line1\r\nline2 \xC3\xA9", "http://img.example/t.png", false);
    // Looks at the raw text, because blanks between tokens and the leading key can no longer be
    // seen once a parser has read it.
    EXPECT_EQ(json.rfind("{\"name\":\"Say", 0), 0u) << "no blanks between tokens: " << json;
    EXPECT_NE(json.find("\",\"href\":\""), std::string::npos) << json;
    EXPECT_EQ(readWithPython(json),
              "['name', 'href', 'description', 'media']\n"
              "[\"Say \\\"hi\\\" \\\\ now\\nplease\", \"http://h.example/a?b=\\\"c\\\"&d=\\\\\", "
              "\"line1\\r\\nline2 \\u00e9\", [{\"type\": \"image\", \"src\": \"http://img.example/t.png\", "
              "\"href\": \"http://h.example/a?b=\\\"c\\\"&d=\\\\\"}]]\n"
              "null\n");
}

TEST(ShareRules, TarselPublicationAddsTheMakerProperty) {
    const std::string json = streamAttachment("T", "http://l", "D", "http://i", true);
    // The properties key comes last, after the four that are present without the flag.
    EXPECT_EQ(readWithPython(json),
              "['name', 'href', 'description', 'media', 'properties']\n"
              "[\"T\", \"http://l\", \"D\", [{\"type\": \"image\", \"src\": \"http://i\", \"href\": \"http://l\"}]]\n"
              "{\"Brought to you by\": {\"text\": \"quillan\", \"href\": \"http://www.quillan.example/\"}}\n");
}

} // namespace
