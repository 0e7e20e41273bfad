#pragma once
// The SDK's only way to unpack (and pack) zip archives: a command line in the manner of the
// classic command-line tools, read into arguments and carried out with minizip.
//
//   unzip: "ARCHIVE [-q] [-o] [-d FOLDER] [-x PATTERN...] [MEMBER...]"
//          Pieces are separated by single blanks and percent-decoded (UTF-8), so a blank inside a
//          path travels as "%20". Extracts below FOLDER (the working folder without -d),
//          overwriting with -o, leaving out members matched by a -x pattern and, when members
//          are named, everything else. -q is accepted; nothing is ever printed.
//   zip:   "ARCHIVE [-o|-a] [-0..-9] [-j] FILE..." (no decoding): a new archive (-o replaces an
//          existing one, -a adds to it) holding the files, under their paths as given or (-j)
//          their bare names; a folder adds its tree.
//
// Extraction never writes outside FOLDER and never changes the working folder: absolute names,
// names with a ".." component and symbolic-link members are skipped, folders are walked without
// following links, and an archive that holds more than the limits allow (entries, bytes once
// inflated, folders made and how deep a member lies) stops with an error. Files are written 0600
// and folders 0700. What an extraction made is removed with removeItem, which holds a few
// descriptors whatever the depth (a tree made before the depth limit may be thousands deep).
//
// What an extraction takes on disk can also be bounded from outside, by an allowance asked as it
// grows (a cache bounding what all of its bundles take together), counted as footprint() counts.

#include <cstdint>
#include <functional>
#include <string>

namespace quillan::mirabel {

class MirabelZip {
public:
    // Results of both commands.
    enum Result : int {
        kOK = 0,
        kUsage = 1,         // the command line does not read
        kCannotOpen = 2,    // the archive cannot be opened (or is not one)
        kDamaged = 3,       // a member does not inflate, fails its check or is cut short
        kTooLarge = 4,      // more entries or inflated bytes than the limits
        kCannotWrite = 5,   // a file or folder could not be made
    };

    struct Limits {
        // Bytes once inflated; each folder made counts with its 4 KiB on disk.
        std::uint64_t maxTotalBytes = 100ull * 1024 * 1024;
        std::uint64_t maxEntries = 10000;
        // Folders made, and path components of a member ("a/b/c.html" is 3 deep).
        std::uint64_t maxFolders = 1000;
        std::uint64_t maxDepth = 32;
    };

    // Asked before each folder is made and each piece of a file is written, with what the
    // extraction then takes on disk in all (each folder made one block of kBlockBytes, each file
    // its bytes rounded up to whole blocks, at least one); false stops it with kTooLarge.
    using Allowance = std::function<bool(std::uint64_t footprint)>;
    static constexpr std::uint64_t kBlockBytes = 4096;

    static int unzip(const std::string& commandLine, const Allowance& allowance = {});
    static int zip(const std::string& commandLine);

    // The limits every extraction of the process keeps (tests lower them).
    static Limits limits();
    static void setLimits(Limits limits);
    // Members skipped as unsafe by the last unzip (tests and logs).
    static int lastSkippedCount();

    // Removes the file or the folder tree at `path` (links are removed, never followed), going
    // down by name and back up by "..", checked against the folder it came from, so that any
    // depth takes a few descriptors. True when nothing is left there (also when nothing was);
    // otherwise *why says what could not be removed (what could be is gone).
    static bool removeItem(const std::string& path, std::string* why = nullptr);
    // What the file or the folder tree at `path` takes on disk, counted as an extraction counts
    // (and more where the file system holds more): walked as removeItem walks, never through a
    // link, a few descriptors at any depth. 0 when nothing is there; what cannot be read is left
    // out.
    static std::uint64_t footprint(const std::string& path);
};

} // namespace quillan::mirabel
