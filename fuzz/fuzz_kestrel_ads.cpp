// The analytics SDK's ad stream: any bytes given to the parser as a report's reply (in a
// temporary sandbox, so images and the archive go to disk) and read as the archive a reply leaves
// are refused or read, never a crash; whatever is read can be looked up and archived again.
#include "platform/foundation/FileManager.h"
#include "platform/foundation/KeyedArchiver.h"
#include "src/kestrel/KestrelFileCache.h"
#include "src/kestrel/ads/KestrelAdAssignment.h"
#include "src/kestrel/ads/KestrelAdParser.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

using namespace quillan;
using kestrel::KestrelAdParser;

namespace {

struct Sandbox {
    std::string home;
    Sandbox() {
        char folder[] = "/tmp/quillan-fuzz-kestrel-ads-XXXXXX";
        home = mkdtemp(folder) ? folder : "/tmp";
        foundation::setHomeDirectory(home);
        kestrel::KestrelImageCache::createInstanceWithFileCache(kestrel::KestrelFileCache::createInstanceWithApiKey("FUZZ"));
        kestrel::registerAdArchiveClasses();
    }
    ~Sandbox() {
        std::error_code ec;
        if (home != "/tmp") std::filesystem::remove_all(home, ec);
    }
};

void lookUp(KestrelAdParser& parser) {
    std::vector<std::string> names{"", "home", "Kestrel_Canvas_Hook_1"};
    for (const auto& [name, hook] : parser.hookMap())
        if (names.size() < 8) names.push_back(name);
    for (const auto& name : names) {
        (void)parser.hookWithName(name);
        (void)parser.adWithHook(name, std::nullopt);
        kestrel::KestrelOfferContainer offer;
        (void)parser.offerWithHook(name, nullptr, &offer);
    }
    (void)parser.getImageWithCode(1);
    (void)foundation::KeyedArchiver::archivedDataWithRootObject(
        std::static_pointer_cast<const foundation::Coding>(parser.shared_from_this()));
    // Placement is per parse here: no table grows across inputs.
    kestrel::KestrelAdAssignment::resetForTesting();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Sandbox sandbox;
    foundation::Data bytes(data, data + size);
    auto parser = std::make_shared<KestrelAdParser>();
    if (parser->parseData(&bytes)) lookUp(*parser);
    if (auto archived = std::dynamic_pointer_cast<KestrelAdParser>(foundation::KeyedUnarchiver::unarchiveCodingObjectWithData(bytes)))
        lookUp(*archived);
    return 0;
}
