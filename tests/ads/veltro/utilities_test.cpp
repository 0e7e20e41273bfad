// The helpers the Veltro requests go through: the JSON writer, query strings, web colours,
// identifiers, request errors, and the parsing of "gmsg" and "callback" URLs.
#include "src/ads/veltro/VADAdView.h"
#include "src/ads/veltro/VADAdViewController.h"
#include "src/ads/veltro/VADNotificationCenter.h"
#include "src/ads/veltro/VADRequestError.h"
#include "src/ads/veltro/VADUtilities.h"
#include "src/ads/veltro/VADWebsiteViewController.h"

#include "platform/foundation/UserDefaults.h"
#include "platform/security/Digest.h"
#include "platform/ui/Application.h"
#include "tests/support/ExternalPeer.h"
#include "tests/support/Sandbox.h"

#include <gtest/gtest.h>

namespace {

using namespace quillan;
using namespace quillan::veltro;
using foundation::Dictionary;
using foundation::Value;

TEST(VeltroJSON, WritesEntriesInOrderAndEscapesWhatCouldEndAString) {
    const Dictionary request{{"n", Value(3)},
                             {"r", Value(0.5)},
                             {"yes", Value(true)},
                             {"text", Value("say \"hi\"")},
                             {"none", Value()},
                             {"list", Value(foundation::Array{Value("a"), Value(2)})},
                             {"nested", Value(Dictionary{{"k", Value("v")}})},
                             {"slash", Value("a\\b")},
                             {"line", Value("one\ntwo\t")},
                             {"script", Value("</script><b>")},
                             {"plain", Value("it's a/b <i>")}};
    EXPECT_EQ(VADUtilities::dictionaryAsJSON(request),
              "{\"n\":3,\"r\":0.5,\"yes\":1,\"text\":\"say \\\"hi\\\"\",\"none\":null,\"list\":[\"a\",2],"
              "\"nested\":{\"k\":\"v\"},\"slash\":\"a\\\\b\",\"line\":\"one\\u000atwo\\u0009\","
              "\"script\":\"<\\/script><b>\",\"plain\":\"it's a/b <i>\"}");
    EXPECT_EQ(VADUtilities::dictionaryAsJSON({}), "{}");
    const std::string key = "k\"ey";
    // With a key the result is a bare "key":value pair without braces, ready to be joined into an
    // object. The key is escaped like a string value.
    EXPECT_EQ(VADUtilities::objectAsJSON(Value("v"), &key), "\"k\\\"ey\":\"v\"");
    // Without a dictionary the function still receives an empty object, so the script can read
    // properties of its argument without first testing for undefined.
    EXPECT_EQ(VADAdView::stringToCallJSFunction("f.g", std::nullopt), "f.g({})");
    EXPECT_EQ(VADAdView::stringToCallJSFunction("f", Dictionary{{"id", Value("7")}}), "f({\"id\":\"7\"})");
}

TEST(VeltroJSON, PythonReadsWhatWeWrite) {
    const Dictionary request{{"a", Value("x\"y\\z\n\x01</")}, {"b", Value(foundation::Array{Value(1.25), Value()})}};
    const auto result =
        quillan::test::runProcess({quillan::test::python3Path(), "-c",
                                   "import json,sys; d=json.loads(sys.stdin.read()); print(repr(d['a']), d['b'])"},
                                  VADUtilities::dictionaryAsJSON(request));
    ASSERT_EQ(result.status, 0) << result.err;
    // Python's repr escapes the text once more and the C++ literal once again, so the four
    // backslashes here stand for the one in the original value.
    EXPECT_EQ(result.out, "'x\"y\\\\z\\n\\x01</' [1.25, None]\n");
}

// The joiner depends on the URL: "&" when it already has a query, "?" when it has none. Spaces
// become %20, and "&" and "=" inside a value are escaped, because unescaped they would split "a
// b&c=d" into two parameters.
TEST(VeltroQuery, AppendsKeysWithEscapedValuesOrBare) {
    EXPECT_EQ(VADUtilities::appendQueryKey("muid", std::nullopt, "http://h/p?a=1"), "http://h/p?a=1&muid");
    EXPECT_EQ(VADUtilities::appendQueryKey("muid", std::nullopt, "http://h/p"), "http://h/p?muid");
    EXPECT_EQ(VADUtilities::appendQueryKey("q", std::string("a b&c=d"), "http://h/p"), "http://h/p?q=a%20b%26c%3Dd");
    EXPECT_EQ(VADUtilities::appendQueryParameters({{"sig", Value("AB")}, {"inv", Value(12)}, {"hl", Value("")}},
                                                  "http://h/ads/preferences/mobile"),
              "http://h/ads/preferences/mobile?sig=AB&inv=12&hl");
}

// An opaque colour is written as six lower-case hex digits and a translucent one as rgba() with
// two decimals of alpha. The round trip at the end compares text, so its samples must already be
// in that exact form: upper-case digits or spaces after the commas would not come back unchanged.
TEST(VeltroColours, WebColoursBothWays) {
    // The channels are 20, 184 and 105, which are 14, b8 and 69 in hex.
    EXPECT_EQ(VADUtilities::webColorStringFromUIColor(ui::Color::rgb(20 / 255.f, 184 / 255.f, 105 / 255.f)), "14b869");
    EXPECT_EQ(VADUtilities::webColorStringFromUIColor(ui::Color::white(0, 0.5f)), "rgba(0,0,0,0.50)");
    EXPECT_EQ(VADUtilities::webColorStringFromUIColor(ui::Color::white(1)), "ffffff");
    // A CMYK colour has no web form here and gives nullopt, so the result must be tested before it
    // is used.
    EXPECT_EQ(VADUtilities::webColorStringFromUIColor(ui::Color(ui::Color::kModelCMYK, {0, 0, 0, 0, 1})), std::nullopt);

    EXPECT_EQ(VADUtilities::webColorStringToUIColor(""), std::nullopt);
    EXPECT_EQ(VADUtilities::webColorStringToUIColor("zz"), std::nullopt);
    EXPECT_EQ(VADUtilities::webColorStringToUIColor("000000"), ui::Color::white(0, 1));
    // Equal channels give a grey-model colour instead of an RGB one: 80 hex is 128 three times
    // over, hence white(128/255). The rgba() form follows the same rule below.
    EXPECT_EQ(VADUtilities::webColorStringToUIColor("808080"), ui::Color::white(128 / 255.f, 1));
    EXPECT_EQ(VADUtilities::webColorStringToUIColor("14b869"), ui::Color::rgb(20 / 255.f, 184 / 255.f, 105 / 255.f));
    EXPECT_EQ(VADUtilities::webColorStringToUIColor("rgba(10, 20, 30, 0.25)"),
              ui::Color::rgb(10 / 255.f, 20 / 255.f, 30 / 255.f, 0.25f));
    EXPECT_EQ(VADUtilities::webColorStringToUIColor("rgba(0,0,0,0.50)"), ui::Color::white(0, 0.5f));
    // Too few components make the whole text invalid; the missing ones are not filled in.
    EXPECT_EQ(VADUtilities::webColorStringToUIColor("rgba(1,2)"), std::nullopt);
    // Both ways, the text comes back.
    for (const char* text : {"14b869", "ffffff", "000000", "rgba(10,20,30,0.25)"})
        EXPECT_EQ(VADUtilities::webColorStringFromUIColor(*VADUtilities::webColorStringToUIColor(text)), text);
}

// The device settings and the application identifier belong to the process, not to the test
// object, so both are put back after a test; the made-up device and system version would otherwise
// reach later tests.
class VeltroIdentifiers : public testing::Test {
protected:
    void TearDown() override {
        ui::Device::currentDevice().reset();
        VADUtilities::resetApplicationIdentifierForTesting();
    }
    quillan::test::Sandbox sandbox_;
};

TEST_F(VeltroIdentifiers, DeviceAndApplicationIdentifiers) {
    ui::Device::currentDevice().setUniqueIdentifier("device-1");
    // Python works out the same MD5 digest independently, once as upper-case hex and once as
    // URL-safe base64 without padding. Sixteen bytes make 24 base64 characters, two of them "=",
    // which leaves the 22 checked below.
    const auto result =
        quillan::test::runProcess({quillan::test::python3Path(), "-c",
                                   "import hashlib,base64; d=hashlib.md5(b'device-1').digest(); "
                                   "print(d.hex().upper(), base64.urlsafe_b64encode(d).decode().rstrip('='))"});
    ASSERT_EQ(result.status, 0);
    EXPECT_EQ(VADUtilities::deviceIdentifier() + " " + VADUtilities::deviceIdentifierBase64() + "\n", result.out);
    EXPECT_EQ(VADUtilities::deviceIdentifierBase64().size(), 22u);

    const std::string first = VADUtilities::applicationIdentifier();
    EXPECT_EQ(first.size(), 36u);
    EXPECT_EQ(foundation::UserDefaults::standardUserDefaults()->stringForKey("VADApplicationIdentifier"), first);
    // This stands for a relaunch: the next call must find the identifier in the user defaults and
    // return it, not make a new one.
    VADUtilities::resetApplicationIdentifierForTesting();
    EXPECT_EQ(VADUtilities::applicationIdentifier(), first);

    ui::Device::currentDevice().setSystemVersion("3.1");
    // Starting from -1 shows that each output is really written: "3.1" has no third part, and
    // bugFix must become 0 instead of keeping its old value.
    int major = -1, minor = -1, bugFix = -1;
    VADUtilities::getOSMajor(&major, &minor, &bugFix);
    EXPECT_EQ(std::vector({major, minor, bugFix}), std::vector({3, 1, 0}));
    ui::Device::currentDevice().setSystemVersion("4.2.1");
    // A null pointer means the caller doesn't want that part; the remaining outputs are still
    // filled in.
    VADUtilities::getOSMajor(&major, nullptr, &bugFix);
    EXPECT_EQ(major, 4);
    EXPECT_EQ(bugFix, 1);
}

TEST(VeltroErrors, CodesAndTexts) {
    const Dictionary attributes{{"k", Value("slot")}};
    // The request's attributes end up in the error's userInfo, so whoever handles the error can
    // see which values were refused.
    const auto error = VADRequestError::errorWithCode(1, &attributes);
    EXPECT_EQ(error.domain, kVADErrorDomain);
    EXPECT_EQ(error.code, 1);
    EXPECT_EQ(error.localizedDescription(),
              "Request Error: One of kVADTextAdsClientID or kVADClickServeKeyname is required");
    EXPECT_EQ(error.userInfo["k"], Value("slot"));
    EXPECT_EQ(VADRequestError::localizedStringForErrorCode(4),
              "Request Error: kVADClickServeSizeProfile value must be one of xl, l, m, s, or t");
    EXPECT_EQ(VADRequestError::localizedStringForErrorCode(5), "Request Error: No matching ad");
    // Codes 7 and 99 share one text, so the message can't tell them apart; compare the code
    // instead.
    EXPECT_EQ(VADRequestError::localizedStringForErrorCode(7), "Request Error: Invalid Veltro Ad request.");
    EXPECT_EQ(VADRequestError::localizedStringForErrorCode(99), "Request Error: Invalid Veltro Ad request.");
}

// The name is the path without its leading slash, and the host plays no part in it. A value runs
// from the first "=" to the next "&" and is then unescaped, so k=a=b gives "a=b". A parameter
// without "=" is left out altogether.
TEST(VeltroMessages, GmsgURLsGiveANameAndUnescapedValues) {
    std::string name;
    Dictionary info;
    ASSERT_TRUE(VADNotificationCenter::parseNotificationURL(
        "gmsg://mobileads.example/loadAdURL?src=http%3A%2F%2Fh%2Fad%3Fa%3D1&style=plain%20text&bare&k=a=b", name, info));
    EXPECT_EQ(name, "loadAdURL");
    EXPECT_EQ(info["src"], Value("http://h/ad?a=1"));
    EXPECT_EQ(info["style"], Value("plain text"));
    EXPECT_EQ(info["k"], Value("a=b"));
    EXPECT_FALSE(info.contains("bare"));
    // The scheme is matched without regard to case, and the host may be missing.
    ASSERT_TRUE(VADNotificationCenter::parseNotificationURL("GMSG:///resize?left=0", name, info));
    EXPECT_EQ(name, "resize");
    EXPECT_FALSE(VADNotificationCenter::parseNotificationURL("http://h/resize", name, info));
    // The scheme alone still parses, so a true result does not promise a name that can be used.
    ASSERT_TRUE(VADNotificationCenter::parseNotificationURL("gmsg:", name, info));
    EXPECT_EQ(name, "");
    // This writer is not the JSON one: strings are in single quotes, the number 3 is sent as '3',
    // and an apostrophe gets a backslash so that it can't end the string early.
    EXPECT_EQ(VADNotificationCenter::jsNotificationStatement("click_outside_ad", {{"x", Value(3)}, {"q", Value("it's")}}),
              "textads.mobileads.afmanotify.receiveMessage('click_outside_ad', {'x':'3','q':'it\\'s'})");
}

TEST(VeltroMessages, CallbackURLsGiveAMethodAndParameters) {
    using P = VADAdViewControllerPrivate;
    // Parameters here are separated by ";" in the path, unlike the gmsg form. The query after "?"
    // is cut off, so msg ends at "a%3Db%20c" and unescapes to "a=b c"; "bad" has no "=" and is
    // dropped.
    const std::string url = "callback:///playAudio;id=7;startTime=500;bad;msg=a%3Db%20c?x=1";
    EXPECT_TRUE(P::isCallbackURL(url));
    EXPECT_EQ(P::callbackMethod(url), "playAudio");
    const Dictionary params = P::callbackParams(url);
    EXPECT_EQ(params["id"], Value("7"));
    EXPECT_EQ(params["startTime"], Value("500"));
    EXPECT_EQ(params["msg"], Value("a=b c"));
    EXPECT_FALSE(params.contains("bad"));
    // The host is ignored and the path segments are run together, so load/Succeeded names the
    // method loadSucceeded.
    EXPECT_EQ(P::callbackMethod("callback://host/load/Succeeded"), "loadSucceeded");
    // The right scheme is not enough: without a method in the path the URL is not treated as a
    // callback.
    EXPECT_FALSE(P::isCallbackURL("callback:///"));
    EXPECT_FALSE(P::isCallbackURL("http://h/playAudio"));
}

TEST(VeltroClickToX, ListsMatchByBeginningOrAnywhere) {
    // The second argument chooses the match: true accepts a listed text only at the beginning of
    // the URL, false accepts it anywhere. "tel:" inside a query therefore counts only with false.
    EXPECT_TRUE(VADWebsiteViewController::isClickToXURL("tel:5551234", true));
    EXPECT_FALSE(VADWebsiteViewController::isClickToXURL("http://x/?tel:1", true));
    EXPECT_TRUE(VADWebsiteViewController::isClickToXURL("http://x/?tel:1", false));
    EXPECT_TRUE(VADWebsiteViewController::isClickToXURL("http://maps.example.com/q", true));
    // The extension is found even inside a query value with more parameters after it, so it need
    // not end the URL or its path.
    EXPECT_TRUE(VADWebsiteViewController::hasClickToXExtension("http://h/a?f=song.mp3&x=1"));
    EXPECT_FALSE(VADWebsiteViewController::hasClickToXExtension("http://h/page.html"));
}

} // namespace
