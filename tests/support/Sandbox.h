#pragma once
// Temporary folders for tests: a folder that removes itself, and a sandbox that gives the app a
// home and a bundle of its own for as long as it lives.

#include <map>
#include <string>

namespace quillan::test {

// A fresh, empty folder under the system's temporary folder ("<prefix>-XXXXXX"), removed with
// everything in it when this goes. Throws std::runtime_error when none can be made.
class TemporaryFolder {
public:
    explicit TemporaryFolder(const std::string& prefix = "quillan");
    ~TemporaryFolder();
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// "<root>/home" and "<root>/bundle" in a temporary folder, made the app's home and bundle folders
// while this lives; the home and bundle set before come back when it goes. The standard user
// defaults and the bundle's caches are forgotten both ways, as they belong to the folders.
class Sandbox {
public:
    explicit Sandbox(const std::string& prefix = "quillan-sandbox");
    ~Sandbox();
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    const std::string& root() const { return folder_.path(); }
    const std::string& home() const { return home_; }
    const std::string& bundle() const { return bundle_; }

private:
    TemporaryFolder folder_;
    std::string home_, bundle_;
    // What to set again at the end: "" where the folder came from the environment.
    std::string previousHome_, previousBundle_;
};

// Every file and folder under `root` (its path → a file's bytes, or "(folder)"): two of these compare
// equal when nothing under `root` changed.
std::map<std::string, std::string> filesUnder(const std::string& root);
// The same with each entry's permission bits before what it holds, and a link as where it points
// (not followed).
std::map<std::string, std::string> entriesWithModesUnder(const std::string& root);

} // namespace quillan::test
