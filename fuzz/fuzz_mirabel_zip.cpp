// Any bytes as a downloaded ad bundle: expanded by the unzip entry into a fresh folder (within an
// allowance, then measured), and as the ad loader expands them, into the ad cache through a
// staging folder. Nothing may land outside those folders, no link may be made, and a failed
// expansion leaves no staging folder behind.
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/RunLoop.h"
#include "src/mirabel/ads/MirabelAdServer.h"
#include "src/mirabel/ads/MirabelZip.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

using namespace quillan;
using namespace quillan::mirabel;

namespace {

struct Setting {
    std::string root;    // the sandbox home
    std::string archive; // where the bytes are written
    std::string out;     // the fresh folder of each run
};

const Setting& setting() {
    static Setting* s = [] {
        auto* made = new Setting();
        std::string home = (std::filesystem::temp_directory_path() / "quillan-fuzz-zip-XXXXXX").string();
        if (!::mkdtemp(home.data())) std::abort();
        foundation::setHomeDirectory(home);
        foundation::Clock::useVirtual(foundation::Date{700000000});
        foundation::setLogSink([](const std::string&) {});
        // Small limits keep each run quick; the limits themselves are what is exercised.
        MirabelZip::setLimits({4u * 1024 * 1024, 2000});
        made->root = home;
        made->archive = home + "/bundle.zip";
        made->out = home + "/out";
        std::filesystem::create_directories(MirabelAdServer::cachedAdsFolderPath());
        return made;
    }();
    return *s;
}

// Every entry below the home must be the archive, the fresh folder, the ad cache or what they
// hold (or the sandbox's own Library folders), and none may be a link.
void checkTree(const Setting& s) {
    const std::string cache = MirabelAdServer::cachedAdsFolderPath();
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(s.root, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        const std::string path = it->path().string();
        if (it->is_symlink()) std::abort();
        // The sandbox's own folders (its preferences among them) may appear under Library; beside
        // the ad cache, nothing in Library/Mirabel.
        const std::string mirabel = s.root + "/Library/Mirabel";
        const bool inLibrary = path.rfind(s.root + "/Library", 0) == 0;
        const bool besideTheCache = path.rfind(mirabel + "/", 0) == 0 && path.rfind(cache, 0) != 0;
        const bool allowed = path == s.archive || path.rfind(s.out, 0) == 0 || (inLibrary && !besideTheCache);
        if (!allowed) {
            std::fprintf(stderr, "unexpected entry: %s\n", path.c_str());
            std::abort();
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Setting& s = setting();
    {
        std::FILE* file = std::fopen(s.archive.c_str(), "wb");
        if (!file) std::abort();
        if (size && std::fwrite(data, 1, size, file) != size) std::abort();
        std::fclose(file);
    }
    // The plain unzip answers to an allowance (as the ad cache gives one): asked with what it
    // takes, never less than before, and stopped by the first refusal.
    constexpr std::uint64_t kAllowed = 1024 * 1024;
    std::uint64_t asked = 0;
    bool refused = false;
    const int result = MirabelZip::unzip(s.archive + " -q -o -d " + s.out + " -x __MACOSX/*", [&](std::uint64_t footprint) {
        if (refused || footprint < asked) std::abort();
        asked = footprint;
        refused = footprint > kAllowed;
        return !refused;
    });
    if (refused && result != MirabelZip::kTooLarge) std::abort();
    MirabelZip::footprint(s.out);
    bool expanded = MirabelAdServer::expandZipFileAtPath(s.archive, MirabelAdServer::cachedAdsFolderPath(), "ad");
    if (expanded && !std::filesystem::is_directory(MirabelAdServer::cachedAdsFolderPath() + "/ad")) std::abort();
    checkTree(s);
    std::error_code ignored;
    std::filesystem::remove_all(s.out, ignored);
    std::filesystem::remove_all(MirabelAdServer::cachedAdsFolderPath() + "/ad", ignored);
    return 0;
}
