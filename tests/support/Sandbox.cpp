/*
 * Gives a test folders of its own on disk, points the app's home and bundle at them, and turns a
 * folder tree into a map that can be compared. The sandbox notes the folders in use before it sets
 * its own, and clears what the app cached after the switch. Its destructor puts the old folders
 * back first; the temporary folder is a member, so it is deleted only after that body has run.
 */
#include "tests/support/Sandbox.h"

#include "platform/foundation/Bundle.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/UserDefaults.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

namespace quillan::test {

namespace fs = std::filesystem;

TemporaryFolder::TemporaryFolder(const std::string& prefix) {
    // mkdtemp writes the name it picked over the six X's, so the pattern has to be a writable
    // string, and is the real path afterwards.
    std::string pattern = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("no temporary folder " + pattern + ": " + std::strerror(errno));
    path_ = pattern;
}

TemporaryFolder::~TemporaryFolder() {
    // With an error code remove_all reports a failure instead of throwing out of the destructor;
    // what cannot be removed stays behind.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

namespace {

// The folder `current()` gives now, or "" when it is only what `set("")` falls back to (the
// environment's), so that restoring it keeps following the environment.
template <class Get, class Set>
std::string explicitFolder(Get current, Set set) {
    // A folder set by hand to the very path of the fallback also counts as the fallback and gives
    // "".
    std::string before = current();
    set("");
    std::string fallback = current();
    set(before);
    return before == fallback ? std::string() : before;
}

} // namespace

Sandbox::Sandbox(const std::string& prefix)
    : folder_(prefix), home_(folder_.path() + "/home"), bundle_(folder_.path() + "/bundle") {
    fs::create_directories(home_);
    fs::create_directories(bundle_);
    // Read before the sandbox sets its own folders, or the destructor would restore the sandbox's
    // paths.
    previousHome_ = explicitFolder(foundation::homeDirectory, foundation::setHomeDirectory);
    previousBundle_ = explicitFolder(foundation::bundleDirectory, foundation::setBundleDirectory);
    foundation::setHomeDirectory(home_);
    foundation::setBundleDirectory(bundle_);
    foundation::resetBundleCaches();
    foundation::UserDefaults::resetStandardUserDefaults();
}

Sandbox::~Sandbox() {
    foundation::UserDefaults::resetStandardUserDefaults();
    foundation::setHomeDirectory(previousHome_);
    foundation::setBundleDirectory(previousBundle_);
    foundation::resetBundleCaches();
}

std::map<std::string, std::string> filesUnder(const std::string& root) {
    std::map<std::string, std::string> found;
    std::error_code ec;
    // A root that cannot be opened gives an empty map rather than an exception.
    for (const auto& entry : fs::recursive_directory_iterator(root, ec)) {
        std::string bytes = "(folder)";
        // This follows links, so a link to a folder is noted as "(folder)", though the walk does
        // not go into it.
        if (!entry.is_directory()) {
            std::ifstream in(entry.path(), std::ios::binary);
            bytes = std::string(std::istreambuf_iterator<char>(in), {});
        }
        found[entry.path().string()] = bytes;
    }
    return found;
}

std::map<std::string, std::string> entriesWithModesUnder(const std::string& root) {
    std::map<std::string, std::string> found;
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(root, ec)) {
        const auto status = fs::symlink_status(entry.path(), ec);
        // The bits are printed in decimal: a file of mode 0644 that holds "hi" becomes "420 hi".
        std::string what = std::to_string(static_cast<unsigned>(status.permissions())) + " ";
        if (fs::is_symlink(status)) {
            what += "-> " + fs::read_symlink(entry.path(), ec).string();
        } else if (fs::is_directory(status)) {
            what += "(folder)";
        } else {
            std::ifstream in(entry.path(), std::ios::binary);
            what += std::string(std::istreambuf_iterator<char>(in), {});
        }
        found[entry.path().string()] = what;
    }
    return found;
}

} // namespace quillan::test
