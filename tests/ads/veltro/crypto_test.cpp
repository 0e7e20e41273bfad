// The identifier record and its cipher, held against python3-cryptography and zlib; the device
// probes (accelerometer chaining, the view walk).
#include "src/ads/veltro/VADAdView.h"
#include "src/ads/veltro/VADCrypto.h"
#include "src/ads/veltro/VADGestureUtil.h"
#include "src/ads/veltro/VADUtilities.h"

#include "platform/foundation/Date.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/network/NetworkReachability.h"
#include "platform/security/Digest.h"
#include "platform/ui/Accelerometer.h"
#include "platform/ui/Application.h"
#include "platform/ui/Control.h"
#include "platform/ui/View.h"
#include "platform/ui/WebView.h"
#include "platform/ui/Window.h"
#include "tests/support/ExternalPeer.h"
#include "tests/support/Sandbox.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>

namespace {

using namespace quillan;
using namespace quillan::veltro;
using foundation::Value;

// Gives two upper-case digits a byte, a form that Python's bytes.fromhex reads as well.
std::string hexOf(const foundation::Data& data) { return VADCryptoConvertDataBufferToHexString(data.data(), data.size()); }

// Runs the script with -c and feeds input to its stdin. A nonzero exit status is reported with the
// script's stderr but does not stop the test: the caller still gets whatever was printed, so a
// failed script usually shows up a second time as a wrong answer.
std::string runPython(const std::string& script, const std::string& input = "") {
    const auto result = quillan::test::runProcess({quillan::test::python3Path(), "-c", script}, input);
    EXPECT_EQ(result.status, 0) << result.err;
    return result.out;
}

TEST(VeltroCrypto, ChecksumIsAdlerStartingFromZero) {
    EXPECT_EQ(VADCryptoCalculateCRC("", 0), 0u);
    const std::uint8_t one = 1;
    // Adler-32 keeps a sum of the bytes in the low half and a sum of those sums in the high half.
    // From zero, a single byte 1 makes both 1, hence 0x00010001; the usual start of 1 would give
    // 0x00020002, and 1 rather than 0 for the empty buffer above.
    EXPECT_EQ(VADCryptoCalculateCRC(&one, 1), 0x00010001u);
    // The fixed seed gives the same buffers on every run, so a failure can be repeated.
    std::mt19937 random(7);
    std::vector<foundation::Data> buffers;
    // The lengths sit on 16 and 5552 and one byte to either side, and 11104 is twice 5552. zlib's
    // adler32 puts off its modulo for up to 5552 bytes, so an implementation that reduces too late
    // goes wrong near these sizes.
    for (std::size_t length : {1u, 15u, 16u, 17u, 5551u, 5552u, 5553u, 11104u, 20000u}) {
        foundation::Data data(length);
        for (auto& byte : data) byte = static_cast<std::uint8_t>(random() | 0x80); // large bytes strain the sums
        buffers.push_back(std::move(data));
    }
    std::string input;
    // One line per buffer, answered in the same order. No buffer here may be empty: split() would
    // drop its blank line, and the later answers would be held against the wrong buffers.
    for (const auto& data : buffers) input += hexOf(data) + "\n";
    std::istringstream answers(runPython(
        "import sys, zlib\nfor l in sys.stdin.read().split(): print(zlib.adler32(bytes.fromhex(l), 0))\n", input));
    for (const auto& data : buffers) {
        std::uint64_t expected = 0;
        answers >> expected;
        EXPECT_EQ(VADCryptoCalculateCRC(data.data(), data.size()), expected) << data.size();
    }
}

TEST(VeltroCrypto, HexConvertersAndSalt) {
    const std::uint8_t bytes[] = {0x00, 0x0f, 0xa5, 0xff};
    EXPECT_EQ(VADCryptoConvertDataBufferToHexString(bytes, 4), "000FA5FF");
    EXPECT_EQ(VADCryptoConvertHexStringToDataBuffer("000fA5Ff"), foundation::Data(bytes, bytes + 4));
    // An odd last digit is dropped: "ABC" gives the single byte AB.
    EXPECT_EQ(VADCryptoConvertHexStringToDataBuffer("ABC"), foundation::Data{0xAB});
    EXPECT_EQ(HexCharacterToInt('7'), 7);
    EXPECT_EQ(HexCharacterToInt('F'), 15);
    // This function alone knows upper-case digits only, though the converter above reads lower
    // case too. Anything else gives 0, so a result of 0 does not show that the character was a
    // valid digit.
    EXPECT_EQ(HexCharacterToInt('f'), 0);
    EXPECT_EQ(HexCharacterToInt('g'), 0);
    const std::uint8_t zeros[6] = {};
    std::uint8_t out[6];
    // The seed's bytes are used lowest first and start again after four, so 0x04030201 over six
    // bytes is 1, 2, 3, 4, 1, 2. Zero input leaves just the salt to be seen.
    SaltBuffer(0x04030201u, zeros, out, 6);
    EXPECT_EQ(foundation::Data(out, out + 6), (foundation::Data{1, 2, 3, 4, 1, 2}));
    // The record is 48 bytes, a whole number of 16-byte blocks, so PKCS7 padding adds one full
    // block: 48 + 16 = 64.
    EXPECT_EQ(EncryptionSizes{}.outputBufferSize, 64u);
    EXPECT_EQ(EncryptionSizes{}.keySize, 16u);
}

// Pins the two inputs of a record, the device's identifier and the time, so that the tests can
// expect exact values. Both are shared by the whole process, so TearDown must put them back or
// tests that run later would see them.
class VeltroCryptoRecord : public testing::Test {
protected:
    void SetUp() override {
        ui::Device::currentDevice().setUniqueIdentifier("0123456789abcdef0123456789abcdef01234567");
        foundation::Clock::useVirtual(foundation::Date::fromUnix(1700000000));
    }
    void TearDown() override {
        foundation::Clock::useReal();
        ui::Device::currentDevice().reset();
    }
    quillan::test::Sandbox sandbox_;
};

TEST_F(VeltroCryptoRecord, RoundTripAndDamage) {
    const auto encrypted = VADCrypto::encryptMobileIdentifier();
    ASSERT_TRUE(encrypted);
    const std::string d = *(*encrypted)["d"].string();
    // 64 bytes of ciphertext at two digits each.
    EXPECT_EQ(d.size(), 128u);
    EXPECT_EQ(d.find_first_not_of("0123456789ABCDEF"), std::string::npos);
    EXPECT_EQ((*encrypted)["id"], Value(VADUtilities::deviceIdentifier()));
    EXPECT_NE((*encrypted)["ivs"].integerValue(), 0);

    const auto decrypted = VADCrypto::decryptMobileIdentifier(*encrypted);
    ASSERT_TRUE(decrypted);
    EXPECT_EQ((*decrypted)["v"].integerValue(), 1);
    EXPECT_EQ((*decrypted)["t"].integerValue(), 1700000000);
    EXPECT_EQ((*decrypted)["id"], (*encrypted)["id"]);
    EXPECT_EQ((*decrypted)["ivs"].integerValue(), (*encrypted)["ivs"].integerValue());
    EXPECT_EQ((*decrypted)["d"], (*encrypted)["d"]);

    // Lower-case digits read the same.
    auto lower = *encrypted;
    std::string lowered = d;
    for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    lower.set("d", Value(lowered));
    EXPECT_TRUE(VADCrypto::decryptMobileIdentifier(lower));

    // Any one digit altered, in any block, gives nothing.
    for (std::size_t at : {0u, 40u, 70u, 100u, 127u}) {
        // A block is 32 digits, so the places fall in blocks 1, 2, 3, 4 and 4. In CBC a changed
        // block garbles its own plaintext and flips the same bits in the next one. Damage to the
        // first three therefore reaches the checksummed record, and damage to the fourth reaches
        // the padding.
        auto damaged = *encrypted;
        std::string text = d;
        // The swap must differ from the digit already there, or an undamaged record would be
        // tested.
        text[at] = text[at] == '0' ? '1' : '0';
        damaged.set("d", Value(text));
        EXPECT_FALSE(VADCrypto::decryptMobileIdentifier(damaged)) << at;
    }
    // The "id" entry is not among these: the identifier is read out of the ciphertext, and the
    // Python test below decrypts without one.
    for (const char* missing : {"v", "ivs", "d"}) {
        auto partial = *encrypted;
        partial.remove(missing);
        EXPECT_FALSE(VADCrypto::decryptMobileIdentifier(partial)) << missing;
    }
    auto wrongSeed = *encrypted;
    // Flipping the seed's lowest bit changes bytes 0, 4, 8 and 12 of both the key and the vector,
    // as the seed salts the two of them.
    wrongSeed.set("ivs", Value((*encrypted)["ivs"].integerValue() ^ 1));
    EXPECT_FALSE(VADCrypto::decryptMobileIdentifier(wrongSeed));
    auto shortData = *encrypted;
    // 96 digits are 48 bytes, still whole blocks, so the length passes as AES input but the
    // padding block is gone.
    shortData.set("d", Value(d.substr(0, 96)));
    EXPECT_FALSE(VADCrypto::decryptMobileIdentifier(shortData));
}

TEST_F(VeltroCryptoRecord, DifferentSeedsGiveDifferentCiphertexts) {
    // Identifier and time are the same in both calls, so the seed alone must account for the
    // difference.
    const auto a = VADCrypto::encryptIdentifier(VADUtilities::deviceIdentifier(), 5, 1);
    const auto b = VADCrypto::encryptIdentifier(VADUtilities::deviceIdentifier(), 5, 2);
    ASSERT_TRUE(a && b);
    EXPECT_NE((*a)["d"], (*b)["d"]);
    EXPECT_FALSE(VADCrypto::encryptIdentifier("X", 5, 0));
    // A record made at time 0 is no record.
    EXPECT_FALSE(VADCrypto::decryptMobileIdentifier(*VADCrypto::encryptIdentifier(VADUtilities::deviceIdentifier(), 0, 3)));
}

// An independent writer and reader of the record. Its layout, little-endian: version at 0, time at
// 4, 32 characters of identifier at 8, four zero bytes at 40, and at 44 the checksum of the 44
// bytes before it. Key and vector are the first 16 bytes of their texts XORed with the seed's four
// bytes in turn, so each text needs at least 16 bytes. The arguments are the key text, the vector
// text, the mode and then that mode's own values.
const char* kPythonCipher = R"(
import struct, sys, zlib
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives import padding
key_text, iv_text = sys.argv[1].encode(), sys.argv[2].encode()
def salt(seed, text):
    s = struct.pack('<I', seed)
    return bytes(text[i] ^ s[i % 4] for i in range(16))
mode = sys.argv[3]
if mode == 'decrypt':
    seed, d = int(sys.argv[4]), bytes.fromhex(sys.argv[5])
    dec = Cipher(algorithms.AES(salt(seed, key_text)), modes.CBC(salt(seed, iv_text))).decryptor()
    unpad = padding.PKCS7(128).unpadder()
    rec = unpad.update(dec.update(d) + dec.finalize()) + unpad.finalize()
    v, t = struct.unpack('<II', rec[:8])
    crc, = struct.unpack('<I', rec[44:48])
    assert len(rec) == 48 and crc == zlib.adler32(rec[:44], 0) and rec[40:44] == bytes(4)
    print(v, t, rec[8:40].decode())
else:
    seed, t, ident = int(sys.argv[4]), int(sys.argv[5]), sys.argv[6].encode()
    rec = struct.pack('<II', 1, t) + ident + bytes(4)
    rec += struct.pack('<I', zlib.adler32(rec, 0))
    pad = padding.PKCS7(128).padder()
    enc = Cipher(algorithms.AES(salt(seed, key_text)), modes.CBC(salt(seed, iv_text))).encryptor()
    print((enc.update(pad.update(rec) + pad.finalize()) + enc.finalize()).hex())
)";

TEST_F(VeltroCryptoRecord, PythonReadsOurRecordAndWeReadItsUnderSetTexts) {
    // The texts are settings: the peer and we share the ones set here.
    auto defaults = foundation::UserDefaults::standardUserDefaults();
    // Both texts are longer than 16 bytes, and the script uses just the start of each: "key text
    // shared " and "vector text shar". The C++ side has to cut them at the same place for the two
    // to agree.
    defaults->setString("key text shared with the page", kVADCryptoKeyTextSetting);
    defaults->setString("vector text shared, too", kVADCryptoVectorTextSetting);
    const auto encrypted = VADCrypto::encryptMobileIdentifier();
    ASSERT_TRUE(encrypted);
    auto run = [&](std::vector<std::string> args) {
        // With -c, Python sets sys.argv[0] to "-c", so the key text arrives as argv[1], where the
        // script looks for it.
        std::vector<std::string> argv = {quillan::test::python3Path(), "-c", kPythonCipher,
                                         "key text shared with the page", "vector text shared, too"};
        argv.insert(argv.end(), args.begin(), args.end());
        const auto result = quillan::test::runProcess(argv);
        EXPECT_EQ(result.status, 0) << result.err;
        return result.out;
    };
    EXPECT_EQ(run({"decrypt", std::to_string((*encrypted)["ivs"].integerValue()), *(*encrypted)["d"].string()}),
              "1 1700000000 " + VADUtilities::deviceIdentifier() + "\n");

    // The seed is above 2^31, so it must be handled as an unsigned 32-bit number on the way to the
    // salt. The identifier has to be exactly 32 characters to fill its field.
    std::string theirs = run({"encrypt", "3735928559", "1600000000", "FEEDFACE000000000000000000000000"});
    while (!theirs.empty() && theirs.back() == '\n') theirs.pop_back();
    const auto decrypted = VADCrypto::decryptMobileIdentifier(
        {{"v", Value(1)}, {"ivs", Value(3735928559LL)}, {"d", Value(theirs)}});
    ASSERT_TRUE(decrypted);
    EXPECT_EQ((*decrypted)["id"], Value("FEEDFACE000000000000000000000000"));
    EXPECT_EQ((*decrypted)["t"].integerValue(), 1600000000);

    // Under the built-in texts the same ciphertext is foreign.
    defaults->removeObjectForKey(kVADCryptoKeyTextSetting);
    // Just the key text was removed and the vector text is still set, so a wrong key is enough to
    // have the record refused.
    EXPECT_FALSE(VADCrypto::decryptMobileIdentifier({{"v", Value(1)}, {"ivs", Value(3735928559LL)}, {"d", Value(theirs)}}));
}

// Plays the host app's own delegate and keeps the x of each sample, in order.
class CountingDelegate : public ui::AccelerometerDelegate {
public:
    void accelerometerDidAccelerate(ui::Accelerometer&, const ui::Acceleration& a) override { samples.push_back(a.x); }
    std::vector<double> samples;
};

TEST(VeltroGestures, HostAccelerometerDelegateKeepsItsSamples) {
    auto& accelerometer = ui::Accelerometer::sharedAccelerometer();
    // The accelerometer and the gesture state are shared, so both are cleared before the test and
    // again at its end.
    accelerometer.reset();
    VADGestureUtil::resetForTesting();
    auto host = std::make_shared<CountingDelegate>();
    accelerometer.setDelegate(host);
    init_gestures();
    // The SDK has put its own delegate in the host's place; from here on the host gets samples
    // only if that delegate passes them along.
    EXPECT_FALSE(accelerometer.isDelegate(host.get()));
    accelerometer.injectSample({0.255, -0.5, 1.0, 1234.9});
    std::int32_t sample[4];
    move_data(sample);
    // The axes are given in hundredths and cut, not rounded: 0.255 becomes 25.5 and then 25. The
    // time loses its fraction in the same way, 1234.9 to 1234.
    EXPECT_EQ(sample[0], 25);
    EXPECT_EQ(sample[1], -50);
    EXPECT_EQ(sample[2], 100);
    EXPECT_EQ(sample[3], 1234);
    // Chained again (move_data does): the interval slows, the host still gets every sample.
    EXPECT_EQ(accelerometer.updateInterval(), 60);
    accelerometer.injectSample({0.1, 0, 0, 1});
    // One entry per injected sample: chaining a second time neither loses the host nor delivers to
    // it twice.
    EXPECT_EQ(host->samples, (std::vector<double>{0.255, 0.1}));
    accelerometer.reset();
    VADGestureUtil::resetForTesting();
}

class LongNamedViewOfTheAdvertisingProbesWhoseClassChainRunsWellPastTheLimitOfOneHundredAndTwentyEightCharactersByAFairMargin
    : public ui::View {
public:
    using ui::View::View;
};

class ProbeWebView : public ui::WebView, public ui::WebViewDelegate {
public:
    using ui::WebView::WebView;
};

TEST(VeltroGestures, ViewWalkSkipsHiddenViewsAndStopsAtTheStopChain) {
    ui::Application::sharedApplication().reset();
    auto window = std::make_shared<ui::Window>(ui::Rect{0, 0, 320, 480});
    window->makeKeyAndVisible();
    auto outer = std::make_shared<ui::View>(ui::Rect{10, 20, 100, 100});
    auto inner = std::make_shared<ui::View>(ui::Rect{5, 5, 10, 10});
    auto hidden = std::make_shared<ui::View>(ui::Rect{0, 0, 1, 1});
    hidden->setHidden(true);
    // A visible child under the hidden view, so that the count below shows the whole subtree is
    // skipped, not the hidden view alone.
    hidden->addSubview(std::make_shared<ui::View>(ui::Rect{0, 0, 1, 1}));
    outer->addSubview(inner);
    window->addSubview(outer);
    window->addSubview(hidden);

    const foundation::Array all = walk_views("");
    // The window, outer and inner, parents before children. Visiting the hidden view and its child
    // would make five.
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0]["ViewName"], Value("Window:View:Responder"));
    EXPECT_EQ(all[1]["ViewName"], Value("View:Responder"));
    EXPECT_EQ(all[2]["ViewName"], Value("View:Responder"));
    // Positions add up along the parents: 10 + 5 across and 20 + 5 down, while the size stays the
    // view's own.
    EXPECT_EQ(all[2]["x"].doubleValue(), 15);
    EXPECT_EQ(all[2]["y"].doubleValue(), 25);
    EXPECT_EQ(all[2]["w"].doubleValue(), 10);

    // A view that matches the stop chain is still listed; the walk just does not go below it. That
    // leaves the window and outer.
    EXPECT_EQ(walk_views("View:Responder").size(), 2u) << "the first plain view's subviews are not visited";

    // Each class names its own chain, through every superclass; a second base is no superclass.
    auto chainOf = [](const ui::View& view) { return VADGestureUtil::viewInheritenceHierarchy(&view, 128); };
    EXPECT_EQ(chainOf(*ui::Button::buttonWithType(ui::ButtonType::Custom)), "Button:Control:View:Responder");
    EXPECT_EQ(chainOf(*std::make_shared<ProbeWebView>(ui::Rect{})), "ProbeWebView:WebView:View:Responder");
    EXPECT_EQ(chainOf(*VADAdView::create(ui::Rect{})), "VADAdView:View:Responder");

    LongNamedViewOfTheAdvertisingProbesWhoseClassChainRunsWellPastTheLimitOfOneHundredAndTwentyEightCharactersByAFairMargin
        longView;
    const std::string chain = VADGestureUtil::viewInheritenceHierarchy(&longView, 128);
    // The class name has 119 characters and ":View:Responder" adds 15, so the full chain of 134 is
    // cut to the limit of 128. The next check shows that the start is what is kept.
    EXPECT_EQ(chain.size(), 128u);
    EXPECT_EQ(chain.rfind("LongNamedView", 0), 0u);
    EXPECT_EQ(VADGestureUtil::viewInheritenceHierarchy(nullptr, 128), "");
    ui::Application::sharedApplication().reset();
}

TEST(VeltroGestures, ProbesForReachabilityBase64AndTrace) {
    auto source = std::make_shared<network::FixedReachabilityFlagSource>();
    source->setFlags("0.0.0.0", network::kReachabilityFlagsReachable | network::kReachabilityFlagsIsWWAN);
    network::NetworkReachabilityTarget::setFlagSource(source);
    std::uint32_t flags = 0;
    // The source already reports a reachable network, so the false comes from having nowhere to
    // write the flags.
    EXPECT_FALSE(is_reachable(nullptr));
    EXPECT_TRUE(is_reachable(&flags));
    EXPECT_EQ(flags, network::kReachabilityFlagsReachable | network::kReachabilityFlagsIsWWAN);
    network::NetworkReachabilityTarget::setFlagSource(nullptr);
    // The bits of FB FF split into 62, 63 and 60, which are '-', '_' and '8' in the web-safe
    // alphabet. Standard Base64 would give "+/8="; the padding is left out here.
    EXPECT_EQ(web_safe_encode("\xfb\xff", 2), "-_8");
    EXPECT_NE(hint_trace().find("#0 "), std::string::npos);
}

} // namespace
