// Names a module page hands the bridge, resolved the ways the bridge resolves them: as a file of
// the module's folder in the bundle (pages, sounds), as a name inside Documents (the file store)
// and as a sound name (web folder, "documents://", the Internet). The fixture holds links that point out of both folders, a link
// whose target does not exist yet, and files next to the folders; whatever the name, nothing
// may resolve outside its folder.
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/URL.h"
#include "src/bridge/FileCommand.h"
#include "src/bridge/MediaCommands.h"
#include "src/bridge/WebBridgeDelegate.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

using namespace quillan;
namespace fs = std::filesystem;

namespace {

struct Fixture {
    fs::path documents, module;
    std::shared_ptr<bridge::WebBridgeDelegate> bridge;
    std::shared_ptr<bridge::Sound> sound;

    Fixture() {
        std::string pattern = (fs::temp_directory_path() / "fuzz_bridge_path.XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        const fs::path base(pattern);
        documents = base / "home" / "Documents";
        const fs::path bundle = base / "bundle";
        module = bundle / "webbridge_www" / "Guide";
        fs::create_directories(documents / "inside");
        fs::create_directories(module / "sub");
        fs::create_directories(bundle / "webbridge_www" / "Other");
        fs::create_directories(base / "outside");
        for (const fs::path& file : {documents / "notes.txt", module / "index.html", module / "sub" / "a.txt",
                                     bundle / "webbridge_www" / "Other" / "index.html", bundle / "secret.txt",
                                     base / "outside" / "secret.txt"})
            std::ofstream(file) << "x";
        fs::create_directory_symlink(base / "outside", documents / "out");
        fs::create_symlink(base / "outside" / "new.txt", documents / "dangling");
        fs::create_directory_symlink(documents / "inside", documents / "loop");
        fs::create_directory_symlink("../Other", module / "up");
        fs::create_symlink("../../secret.txt", module / "secret.txt");
        documents = fs::canonical(documents);
        module = fs::canonical(module);
        foundation::setHomeDirectory((base / "home").string());
        foundation::setBundleDirectory(bundle.string());
        bridge = std::make_shared<bridge::WebBridgeDelegate>();
        bridge->setModuleName("Guide");
        sound = std::make_shared<bridge::Sound>(nullptr, bridge);
        foundation::setLogSink([](const std::string&) {});
    }
};

// Inside `folder` (itself included), following every link of what exists.
bool staysInside(const fs::path& path, const fs::path& folder) {
    std::error_code ec;
    fs::path resolved = fs::weakly_canonical(path, ec);
    // A path the system cannot even look at (a piece longer than a name may be) opens nothing;
    // it still has to lie inside as written.
    if (ec) resolved = path.lexically_normal();
    auto [f, r] = std::mismatch(folder.begin(), folder.end(), resolved.begin(), resolved.end());
    return f == folder.end();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    static Fixture fixture;
    std::string_view name(reinterpret_cast<const char*>(bytes), size);
    if (auto path = bridge::File::resolveInside(fixture.documents.string(), name)) {
        if (!staysInside(*path, fixture.documents)) std::abort();
        // A link there must lead to something that exists inside: a write cannot create a file
        // outside through it.
        std::error_code ec;
        if (fs::is_symlink(fs::symlink_status(*path, ec)) && !fs::exists(*path, ec)) std::abort();
    }
    if (auto path = fixture.bridge->pathForResource(name)) {
        if (!staysInside(*path, fixture.module)) std::abort();
    }
    if (auto url = fixture.sound->resourceURL(std::string(name)); url && url->starts_with("file:")) {
        // A URL that does not parse back (bytes that are not UTF-8) opens nothing: the player and
        // the recorder both parse it first.
        auto parsed = foundation::URL::parse(*url);
        if (!parsed) return 0;
        const fs::path path(parsed->path());
        if (!staysInside(path, fixture.module) && !(staysInside(path, fixture.documents) && path != fixture.documents))
            std::abort();
    }
    return 0;
}
