// Photos for module pages: the picker and its source types, the quality read from the page, the
// answer statement (evaluated by node, its JPEG read back by libjpeg), cancel and non-images; the
// Base64 text beside python3's.
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Log.h"
#include "platform/ui/UI.h"
#include "src/bridge/CameraCommand.h"
#include "src/bridge/DataBase64.h"
#include "tests/bridge/test_shell.h"
#include "tests/support/ExternalPeer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <jpeglib.h>
#include <optional>
#include <string>
#include <vector>

using namespace quillan;
using bridge::Camera;
using bridge::CameraPicker;
using foundation::Dictionary;
using foundation::Value;
namespace fs = std::filesystem;

namespace {

using test::TestShell;

// Drives Camera through a presented image picker and checks what reaches the page as evaluated
// JavaScript, then checks the Base64 encoder that carries the picture. A getPicture call either
// logs a line and shows nothing, or presents a picker whose pick() or cancel() leads back to the
// camera. Answers are compared with a statement built from the same image, quality and encoder,
// and node and libjpeg then read one such statement independently. The application object and the
// source availability are shared by the whole process, so the fixture sets them before a test and
// puts them back after it.
class CameraCommand : public ::testing::Test {
protected:
    // The Camera source is switched on because a request without a sourceType uses it; otherwise
    // the tests that pass empty options would only log and present nothing.
    void SetUp() override {
        ui::Application::sharedApplication().reset();
        shell = std::make_shared<TestShell>();
        ui::Application::sharedApplication().setDelegate(shell);
        ui::ImagePickerController::setSourceTypeAvailable(ui::ImagePickerSourceType::Camera, true);
        web = std::make_shared<ui::WebView>(ui::Rect{0, 0, 320, 480});
        // The weak delegate is empty, so nothing tested here depends on a delegate answering.
        camera = std::make_shared<Camera>(web, std::weak_ptr<bridge::WebBridgeDelegate>());
    }
    // Availability is set through static calls and outlives the fixture, so a source that a test
    // turned off has to be turned on again here or later tests would find it missing. Camera goes
    // back to off.
    void TearDown() override {
        camera.reset();
        for (auto type : {ui::ImagePickerSourceType::PhotoLibrary, ui::ImagePickerSourceType::SavedPhotosAlbum})
            ui::ImagePickerController::setSourceTypeAvailable(type, true);
        ui::ImagePickerController::setSourceTypeAvailable(ui::ImagePickerSourceType::Camera, false);
        ui::Application::sharedApplication().setDelegate(nullptr);
        ui::Application::sharedApplication().reset();
    }
    // Null when nothing is on screen, which is how the tests recognise both a refused request and
    // a dismissed picker.
    std::shared_ptr<ui::ViewController> presented() const { return shell->tabs->modalViewController(); }
    // A picture with detail in it, so the quality shows in the bytes.
    static std::shared_ptr<ui::Image> photo(int width, int height) {
        // Four bytes per pixel; the cast comes before the multiplication so that the product is
        // computed as size_t, not int.
        std::vector<std::uint8_t> rgba(static_cast<std::size_t>(width) * height * 4);
        // Each fourth byte is alpha and stays opaque; the others follow a scattered but repeatable
        // pattern: bytes 0, 1, 2, 3, 4 become 0, 37, 74, 255, 148. A flat colour would compress to
        // much the same data at different qualities.
        for (std::size_t i = 0; i < rgba.size(); ++i) rgba[i] = i % 4 == 3 ? 255 : static_cast<std::uint8_t>(i * 37 % 251);
        return std::make_shared<ui::Image>(width, height, std::move(rgba));
    }
    // Without a second argument the edited image is null, as for a picture taken over unchanged.
    static ui::PickedMedia picked(std::shared_ptr<ui::Image> original, std::shared_ptr<ui::Image> edited = nullptr) {
        ui::PickedMedia media;
        media.originalImage = std::move(original);
        media.editedImage = std::move(edited);
        return media;
    }
    // Builds the expected answer, for example got("...");, by encoding the image again. The
    // comparison is byte for byte, so it relies on the JPEG encoder giving the same output for the
    // same image and quality.
    static std::string statementFor(const std::string& callback, const ui::Image& image, int quality) {
        // Dividing by 100.0 keeps the fraction: 50 gives 0.5, where an integer division would give
        // 0.
        auto jpeg = image.jpegRepresentation(quality / 100.0);
        return callback + "(\"" + bridge::NSData_Base64::base64EncodedString(*jpeg) + "\");";
    }

    std::shared_ptr<TestShell> shell;
    std::shared_ptr<ui::WebView> web;
    std::shared_ptr<Camera> camera;
};

} // namespace

TEST_F(CameraCommand, UnavailableSourceLogsTheLineOnly) {
    // Makes the otherwise valid type 0 fail for being unavailable, while 7 and -1 in the table
    // fail because no such source exists.
    ui::ImagePickerController::setSourceTypeAvailable(ui::ImagePickerSourceType::PhotoLibrary, false);
    const struct {
        std::optional<std::string> sourceType;
        std::string line;
    } cases[] = {{"0", "Camera.getPicture: source type 0 not available."},
                 {"7", "Camera.getPicture: source type 7 not available."},
                 {"-1", "Camera.getPicture: source type -1 not available."}};
    for (const auto& c : cases) {
        foundation::LogCapture log;
        Dictionary options;
        if (c.sourceType) options.set("sourceType", Value(*c.sourceType));
        camera->getPicture({"gotPicture"}, options);
        EXPECT_TRUE(log.contains(c.line)) << log.text();
        EXPECT_EQ(presented(), nullptr);
        // Still null after a refusal, so the source is checked before a picker is created and
        // kept.
        EXPECT_EQ(camera->pickerController(), nullptr);
        EXPECT_TRUE(web->evaluatedScripts().empty());
    }
    // With empty options the log names source type 1, which shows both the default and that it
    // goes through the same availability check.
    ui::ImagePickerController::setSourceTypeAvailable(ui::ImagePickerSourceType::Camera, false);
    foundation::LogCapture log;
    camera->getPicture({"gotPicture"}, {}); // the camera by default
    EXPECT_TRUE(log.contains("Camera.getPicture: source type 1 not available.")) << log.text();
    EXPECT_EQ(presented(), nullptr);
}

TEST_F(CameraCommand, MissingCallbackLogsAndPresentsNothing) {
    foundation::LogCapture log;
    camera->getPicture({}, {});
    EXPECT_TRUE(log.contains("Camera.getPicture: Missing 1st parameter.")) << log.text();
    EXPECT_EQ(presented(), nullptr);
}

TEST_F(CameraCommand, QualityIsClampedUnsignedAndUsedForTheJPEG) {
    // -5 ends at 100, not 0, because a negative number read as unsigned is huge and is then cut to
    // the maximum. 0 is a valid quality and must not be mistaken for a missing one, which gives
    // 100.
    const struct {
        std::optional<std::string> quality;
        int expected;
    } cases[] = {{"150", 100}, {"-5", 100}, {std::nullopt, 100}, {"50", 50}, {"0", 0}};
    auto image = photo(40, 30);
    for (const auto& c : cases) {
        Dictionary options;
        if (c.quality) options.set("quality", Value(*c.quality));
        camera->getPicture({"gotPicture"}, options);
        auto picker = camera->pickerController();
        ASSERT_TRUE(picker);
        EXPECT_EQ(picker->quality(), c.expected) << c.quality.value_or("(none)");
        EXPECT_EQ(presented(), picker);
        // The web view is shared by all the cases and its scripts add up, so the check is for
        // exactly one more than before the pick.
        std::size_t before = web->evaluatedScripts().size();
        picker->pick(picked(image));
        ASSERT_EQ(web->evaluatedScripts().size(), before + 1);
        EXPECT_EQ(web->evaluatedScripts().back(), statementFor("gotPicture", *image, c.expected));
        EXPECT_EQ(presented(), nullptr) << "dismissed";
    }
}

TEST_F(CameraCommand, ASecondRequestReusesThePickerWithItsNewCallbacks) {
    camera->getPicture({"first", "firstError"}, Dictionary{{"quality", Value("20")}});
    auto picker = camera->pickerController();
    ASSERT_TRUE(picker);
    EXPECT_EQ(picker->sourceType(), ui::ImagePickerSourceType::Camera);
    EXPECT_EQ(picker->errorCallback(), "firstError");
    picker->cancel();
    // The second request gives no error callback, so "firstError" must be cleared to an empty
    // string; a reused picker that kept it would report to the earlier caller. Source type 2 also
    // replaces the default camera.
    camera->getPicture({"second"}, Dictionary{{"sourceType", Value("2")}, {"quality", Value("80")}});
    EXPECT_EQ(camera->pickerController(), picker);
    EXPECT_EQ(picker->successCallback(), "second");
    EXPECT_EQ(picker->errorCallback(), "");
    EXPECT_EQ(picker->quality(), 80);
    EXPECT_EQ(picker->sourceType(), ui::ImagePickerSourceType::SavedPhotosAlbum);
    auto image = photo(8, 8);
    picker->pick(picked(image));
    ASSERT_EQ(web->evaluatedScripts().size(), 1u);
    EXPECT_EQ(web->evaluatedScripts()[0], statementFor("second", *image, 80));
}

TEST_F(CameraCommand, CancelDismissesAndTellsThePageNothing) {
    camera->getPicture({"gotPicture", "failed"}, {});
    ASSERT_EQ(presented(), camera->pickerController());
    // An error callback was registered, yet cancelling must not call it: the script list stays
    // empty.
    camera->pickerController()->cancel();
    EXPECT_EQ(presented(), nullptr);
    EXPECT_TRUE(web->evaluatedScripts().empty());
}

TEST_F(CameraCommand, ANonImageResultIsIgnoredAndThePickerStays) {
    camera->getPicture({"gotPicture"}, {});
    auto picker = camera->pickerController();
    // Carries a media type and a URL but no image, so there is nothing to encode; the picker stays
    // up and the user can still choose a picture.
    ui::PickedMedia movie;
    movie.mediaType = "public.movie";
    movie.mediaURL = "file:///tmp/clip.mov";
    picker->pick(movie);
    EXPECT_EQ(presented(), picker);
    EXPECT_TRUE(web->evaluatedScripts().empty());
    // The older form of the answer carries an image alone, and the edited one is not used.
    auto original = photo(10, 6);
    camera->imagePickerControllerDidFinishPickingImage(*picker, original, {});
    ASSERT_EQ(web->evaluatedScripts().size(), 1u);
    EXPECT_EQ(web->evaluatedScripts()[0], statementFor("gotPicture", *original, 100));
    EXPECT_EQ(presented(), nullptr);
    // A new request is needed since the answer dismissed the picker. The edited image is 2 by 2
    // and the original 10 by 6, so using the wrong one would change the statement.
    camera->getPicture({"again"}, {});
    picker->pick(picked(original, photo(2, 2)));
    EXPECT_EQ(web->evaluatedScripts().back(), statementFor("again", *original, 100));
}

TEST_F(CameraCommand, TheStatementRunsInNodeAndCarriesTheJPEG) {
    const std::string node = test::nodePath();
    if (node.empty()) GTEST_SKIP() << "node missing";
    // A dotted callback name shows that the text is placed in the statement as an expression,
    // which node resolves on its own navigator object.
    camera->getPicture({"navigator.camera.got"}, Dictionary{{"quality", Value("75")}});
    camera->pickerController()->pick(picked(photo(123, 45)));
    ASSERT_EQ(web->evaluatedScripts().size(), 1u);
    const fs::path folder = fs::path(foundation::temporaryDirectory()) / "camera-node";
    fs::create_directories(folder);
    const fs::path statement = folder / "statement.js", jpegPath = folder / "picture.jpg";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // node opens it.
    std::ofstream(statement, std::ios::binary) << web->evaluatedScripts()[0];
    // With -e, node puts the first extra argument at argv[1], so that is the statement and argv[2]
    // the JPEG to write. The callback throws unless it gets one plain Base64 argument, and a throw
    // makes the exit status nonzero.
    const std::string script =
        "const fs = require('fs');\n"
        "var navigator = { camera: { got: function (b64) {\n"
        "  if (arguments.length !== 1 || !/^[A-Za-z0-9+\\/]*={0,2}$/.test(b64)) throw new Error('not one Base64 text');\n"
        "  fs.writeFileSync(process.argv[2], Buffer.from(b64, 'base64'));\n"
        "} } };\n"
        "eval(fs.readFileSync(process.argv[1], 'utf8'));\n";
    auto result = test::runProcess({node, "-e", script, statement.string(), jpegPath.string()});
    ASSERT_EQ(result.status, 0) << result.err;

    std::ifstream in(jpegPath, std::ios::binary);
    std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(bytes.empty());
    jpeg_decompress_struct info{};
    jpeg_error_mgr errors{};
    // The error manager must be in place before the decompressor is created, since libjpeg reports
    // failures through it even during creation.
    info.err = jpeg_std_error(&errors);
    jpeg_create_decompress(&info);
    // libjpeg reads straight from this buffer without copying it, so bytes must live until the
    // decompressor is destroyed.
    jpeg_mem_src(&info, bytes.data(), static_cast<unsigned long>(bytes.size()));
    ASSERT_EQ(jpeg_read_header(&info, TRUE), JPEG_HEADER_OK);
    EXPECT_EQ(info.image_width, 123u);
    EXPECT_EQ(info.image_height, 45u);
    jpeg_destroy_decompress(&info);
}

TEST(DataBase64, MatchesTheStandardEncoding) {
    // Lengths 3, 2 and 1 cover no, one and two padding signs. The last input needs its explicit
    // length 5 because of the zero byte inside; it yields "/" and padding together.
    const struct {
        std::string bytes, text;
    } cases[] = {{"abc", "YWJj"}, {"ab", "YWI="}, {"a", "YQ=="}, {"", ""}, {std::string("\xff\xfe\x00?>", 5), "//4APz4="}};
    for (const auto& c : cases)
        EXPECT_EQ(bridge::NSData_Base64::base64EncodedString(foundation::Data(c.bytes.begin(), c.bytes.end())), c.text)
            << c.text;
}

TEST(DataBase64, OneLineAsPythonWritesIt) {
    const std::string python = test::python3Path();
    if (python.empty()) GTEST_SKIP() << "python3 missing";
    foundation::Data bytes(1000);
    // 131 is odd, so the first 256 bytes already take every value once. The python line repeats
    // this formula and must change with it.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 131 % 256);
    auto result = test::runProcess({python, "-c", "import base64,sys\nsys.stdout.write(base64.b64encode(bytes((i*131)%256 for i in range(1000))).decode())"});
    ASSERT_EQ(result.status, 0) << result.err;
    const std::string ours = bridge::NSData_Base64::base64EncodedString(bytes);
    EXPECT_EQ(ours, result.out);
    // Some encoders wrap long output, and a line break would end the JavaScript string literal
    // early; 1000 bytes give 1336 characters, long enough to show it.
    EXPECT_EQ(ours.find_first_of("\r\n"), std::string::npos);
    std::string prefix = "cb(\"";
    // Appending must keep the text already in the string, here the opening of a callback.
    bridge::NSData_Base64::appendBase64EncodedString(prefix, bytes);
    EXPECT_EQ(prefix, "cb(\"" + ours);
}
