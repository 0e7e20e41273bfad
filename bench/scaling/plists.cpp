// Property lists in their three forms, and the keyed archives written as them: a configuration
// update, a Banzo strings table, a Mirabel ad's control list and the instructions its tracking
// server sends, the analytics SDK's session files.
#include "bench/scaling/Check.h"

#include "platform/foundation/KeyedArchiver.h"
#include "platform/foundation/PropertyList.h"
#include "src/core/GlobalVariables.h"
#include "src/kestrel/KestrelSession.h"
#include "src/mirabel/ads/MMCachedAd.h"
#include "src/mirabel/tracking/MirabelTrackedEventDatabase.h"

#include <cstdint>

namespace quillan::scaling {

namespace {

// The largest outside property list read: a configuration update, at its cap (a Mirabel slot-zero
// reply takes 1 MiB, a close button's list 64 KiB, a Banzo strings table 256 KiB).
constexpr std::size_t kConfiguration = core::GlobalVariables::kMaximumConfigurationLength;
// The archives the app reads are the analytics SDK's session files, held to what their writers write.
constexpr std::size_t kSessionFile = kestrel::KestrelSession::kMaximumFileLength;
// Text that goes with kSessionFile. It states the size in words, so it must follow any change to
// that constant.
const char* const kSessionFileDoor = "2 MiB session file (what its writers write)";

// Wraps one element in the XML header and the plist root. The body goes in as given, so text
// inside it must already be escaped.
std::string xmlList(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist version=\"1.0\">" +
           body + "</plist>\n";
}

// A binary list of objects written as given, each object's references 4 bytes wide; the last
// object is the top.
std::string binaryList(const std::vector<std::string>& objects) {
    std::string out = "bplist00";
    std::vector<std::uint32_t> offsets;
    for (const auto& object : objects) {
        // Taken before the object is appended, so it is the position of the object's first byte.
        offsets.push_back(static_cast<std::uint32_t>(out.size()));
        out += object;
    }
    // Must be noted before the offsets are written, for it is where the table starts.
    const std::uint64_t table = out.size();
    for (std::uint32_t offset : offsets)
        for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(offset >> shift & 0xFF);
    // The trailer is 32 bytes: these 6 zeros, two one-byte sizes and three 8-byte numbers. Readers
    // find it by counting back from the end of the file, so nothing may follow it.
    std::string trailer(6, '\0');
    trailer += '\x04'; // offset size
    trailer += '\x04'; // reference size
    // Eight bytes, highest first, as the format stores its numbers.
    const auto big = [&](std::uint64_t v) {
        for (int shift = 56; shift >= 0; shift -= 8) trailer += static_cast<char>(v >> shift & 0xFF);
    };
    // The order is fixed: number of objects, index of the top object, offset of the table.
    big(objects.size());
    big(objects.size() - 1);
    big(table);
    return out + trailer;
}

// Four bytes, highest first, to agree with the reference size that binaryList writes in its
// trailer: 258 becomes 00 00 01 02.
std::string reference(std::uint32_t index) {
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(index >> shift & 0xFF);
    return out;
}

// An array's marker and count (the count as a 4-byte integer object when 15 or more).
std::string arrayHead(std::size_t count, char kind = '\xA0') {
    // A short count sits in the low four bits of the marker, so 3 items give A3. The value 15
    // there means that the count follows as an integer, so 300 items give AF 12 00 00 01 2C. With
    // kind D0 the same rule makes the head of a dictionary.
    if (count < 15) return std::string(1, static_cast<char>(kind | static_cast<char>(count)));
    std::string out(1, static_cast<char>(kind | 0x0F));
    // Marks an integer of 4 bytes, which is the width that reference() writes.
    out += '\x12';
    out += reference(static_cast<std::uint32_t>(count));
    return out;
}

// Writes the value with the platform's own writer. A value it cannot write becomes an empty
// string, and the reader is then given no bytes.
std::string written(const foundation::Value& value, foundation::PropertyListFormat format) {
    auto data = foundation::PropertyList::write(value, format);
    return data ? std::string(data->begin(), data->end()) : std::string();
}

foundation::Value arrayOf(std::size_t n, const foundation::Value& item) {
    foundation::Array array;
    array.reserve(n);
    for (std::size_t i = 0; i < n; ++i) array.push_back(item);
    return foundation::Value(std::move(array));
}

// The strings all differ, so a writer that stores equal objects once has nothing to share here.
// arrayOf is the opposite case, one item n times.
foundation::Value numberedStrings(std::size_t n) {
    foundation::Array array;
    array.reserve(n);
    for (std::size_t i = 0; i < n; ++i) array.push_back(foundation::Value("s" + std::to_string(i)));
    return foundation::Value(std::move(array));
}

foundation::Value dictionaryOf(std::size_t n) {
    foundation::Dictionary dictionary;
    for (std::size_t i = 0; i < n; ++i) dictionary.set("k" + std::to_string(i), foundation::Value(static_cast<long long>(i)));
    return foundation::Value(std::move(dictionary));
}

// n arrays in chains 500 deep (the readers refuse more than 512 levels).
foundation::Value nestedArrays(std::size_t n) {
    foundation::Array chains;
    // The counter made runs across the chains, so n is the number of arrays in all, without the
    // outer one that holds the chains. With n = 1200 the chains are 500, 500 and 200 deep. The
    // outer array adds a level, so the deepest chain has 501, still below the readers' limit.
    for (std::size_t made = 0; made < n;) {
        foundation::Value value("x");
        for (std::size_t depth = 0; depth < 500 && made < n; ++depth, ++made) {
            foundation::Array one;
            // Built from the inside out: the value so far moves into a new array, which then takes
            // its place. Moving avoids copying the whole chain at each level.
            one.push_back(std::move(value));
            value = foundation::Value(std::move(one));
        }
        chains.push_back(std::move(value));
    }
    return foundation::Value(std::move(chains));
}

void readList(const std::string& bytes) { (void)foundation::PropertyList::read(foundation::Data(bytes.begin(), bytes.end())); }

} // namespace

// Registers the shapes for the three property list forms, then for the readers built on them. The
// XML and old-style texts are put together by hand, so they can hold what a writer would not
// produce, such as repeated keys. The binary shapes use the writer where it can express them and
// binaryList where it cannot.
void addPropertyListReaders(Registry& r) {
    const char* const xml = "XML property list (PropertyList::read)";
    const char* const door = "2 MiB configuration update (its cap)";
    r.add({xml, "dictionary of n keys", [](std::size_t n) { return xmlList("<dict>" + numbered("<key>k%</key><true/>", n) + "</dict>"); },
           readList, kConfiguration, door});
    // Many small dictionaries with the same 300 keys, so n multiplies whole dictionaries. This
    // shows costs that arise for each dictionary, where the shape above has a single large one.
    r.add({xml, "n dictionaries of 300 keys",
           [](std::size_t n) {
               return xmlList("<array>" + repeat("<dict>" + numbered("<key>k%</key><true/>", 300) + "</dict>", n) + "</array>");
           },
           readList, kConfiguration, door});
    r.add({xml, "array of n strings", [](std::size_t n) { return xmlList("<array>" + repeat("<string>s</string>", n) + "</array>"); },
           readList, kConfiguration, door});
    // Here n is the depth itself. Beyond the 512 levels the readers accept, this measures how a
    // list that is too deep gets refused.
    r.add({xml, "n nested arrays", [](std::size_t n) { return xmlList(nest("<array>", "<true/>", "</array>", n)); }, readList,
           kConfiguration, door});
    // Five characters of input make one of the value, so the string is put together from n pieces.
    r.add({xml, "string of n references", [](std::size_t n) { return xmlList("<string>" + repeat("&amp;", n) + "</string>"); },
           readList, kConfiguration, door});
    r.add({xml, "n strings of a few references",
           [](std::size_t n) { return xmlList("<array>" + repeat("<string>&amp;&lt;</string>", n) + "</array>"); }, readList,
           kConfiguration, door});
    // Each line is one base64 group, "QUJD" for the three bytes "ABC", and a newline that the
    // decoder has to skip.
    r.add({xml, "data of n short lines",
           [](std::size_t n) { return xmlList("<data>" + repeat("QUJD\n", n) + "</data>"); }, readList, kConfiguration, door});
    r.add({xml, "n dates", [](std::size_t n) { return xmlList("<array>" + repeat("<date>2010-01-01T00:00:00Z</date>", n) + "</array>"); },
           readList, kConfiguration, door});
    // Forty nines are far more than 64 bits can hold, so each number takes the reader's path for
    // overflow.
    r.add({xml, "n integers of 40 digits",
           [](std::size_t n) { return xmlList("<array>" + repeat("<integer>" + std::string(40, '9') + "</integer>", n) + "</array>"); },
           readList, kConfiguration, door});
    // The dictionary never grows past one key, but the reader must settle a repeated key at each
    // further pair.
    r.add({xml, "one key repeated n times", [](std::size_t n) { return xmlList("<dict>" + repeat("<key>k</key><true/>", n) + "</dict>"); },
           readList, kConfiguration, door});

    const char* const binary = "binary property list (PropertyList::read)";
    r.add({binary, "array of n integers", [](std::size_t n) { return written(arrayOf(n, foundation::Value(7)), foundation::PropertyListFormat::Binary); },
           readList, kConfiguration, door});
    r.add({binary, "dictionary of n keys", [](std::size_t n) { return written(dictionaryOf(n), foundation::PropertyListFormat::Binary); },
           readList, kConfiguration, door});
    r.add({binary, "n arrays in chains 500 deep", [](std::size_t n) { return written(nestedArrays(n), foundation::PropertyListFormat::Binary); },
           readList, kConfiguration, door});
    // Each reference costs 4 bytes in the file and stands for a string of 64 characters, so 1000
    // of them, 4000 bytes, stand for 64000 characters if the string is copied each time.
    r.add({binary, "n references to one string",
           [](std::size_t n) {
               std::string top = arrayHead(n);
               for (std::size_t i = 0; i < n; ++i) top += reference(0);
               // Object 0 is the string: 5F says the length follows, 10 that it is a one-byte
               // integer, and 40 is 64. The array comes last because binaryList takes the last
               // object as the top.
               return binaryList({"\x5F\x10\x40" + std::string(64, 's'), top});
           },
           readList, kConfiguration, door});
    // The file grows by 9 bytes for each step, while the tree it describes doubles. With n = 30
    // the objects take 271 bytes, yet a reader that expanded each reference anew would make over a
    // thousand million leaves.
    r.add({binary, "n arrays each holding the one before twice",
           [](std::size_t n) {
               // Object 0 is the value true. Object i, for i from 1 to n, is an array of two
               // references, both to object i - 1.
               std::vector<std::string> objects{"\x09"};
               for (std::size_t i = 1; i <= n; ++i)
                   objects.push_back("\xA2" + reference(static_cast<std::uint32_t>(i - 1)) + reference(static_cast<std::uint32_t>(i - 1)));
               return binaryList(objects);
           },
           readList, kConfiguration, door, false, 4});
    r.add({binary, "dictionary of one key n times",
           [](std::size_t n) {
               std::string top = arrayHead(n, '\xD0');
               // A dictionary stores all its key references first and then all its value
               // references, hence two loops and not pairs. Each key is object 0, the string "k",
               // and each value object 1, true.
               for (std::size_t i = 0; i < n; ++i) top += reference(0);
               for (std::size_t i = 0; i < n; ++i) top += reference(1);
               return binaryList({"\x51k", "\x09", top});
           },
           readList, kConfiguration, door});

    const char* const old = "old-style property list (PropertyList::readOldStyle)";
    const auto readOld = [](const std::string& text) { (void)foundation::PropertyList::readOldStyle(text); };
    r.add({old, "dictionary of n keys", [](std::size_t n) { return "{" + numbered("k%=v;", n) + "}"; }, readOld, 1 * kMiB,
           "1 MiB tracking reply"});
    r.add({old, "n nested arrays", [](std::size_t n) { return nest("(", "x", ")", n); }, readOld, 1 * kMiB, "1 MiB tracking reply"});
    // Each repeat is two escapes, a character given by its hexadecimal code and a newline, 8
    // characters of input in all.
    r.add({old, "string of n escapes", [](std::size_t n) { return "\"" + repeat("\\U00e9\\n", n) + "\""; }, readOld, 1 * kMiB,
           "1 MiB tracking reply"});
    // Both kinds of comment in each repeat. The newline is needed, as it ends the second kind;
    // without it the rest of the text would be comment.
    r.add({old, "n comments", [](std::size_t n) { return "{" + repeat("/* c */ // d\n", n) + "k=v;}"; }, readOld, 1 * kMiB,
           "1 MiB tracking reply"});
    // A strings file has pairs with no braces around them, so the reader must take the bare text
    // as a dictionary.
    r.add({old, "strings file of n pairs", [](std::size_t n) { return numbered("\"k%\" = \"v\";\n", n); }, readOld, 1 * kMiB,
           "1 MiB tracking reply"});
    // The same text as in the shape above, but passed through the fixing step first, so the cost
    // is that of both steps together.
    r.add({"Mirabel tracked event's list (MirabelTrackedEventDatabase::fixPropertyListFromStringsString)", "n pairs",
           [](std::size_t n) { return numbered("\"k%\" = \"v\";\n", n); },
           [](const std::string& text) {
               (void)foundation::PropertyList::readOldStyle(mirabel::MirabelTrackedEventDatabase::fixPropertyListFromStringsString(text));
           },
           1 * kMiB, "1 MiB tracking reply"});

    r.add({"configuration update (PropertyList::readDictionary, configurationProblem)", "n modules",
           [](std::size_t n) {
               // Each module has a type, a name and an address, and the names and addresses differ
               // from one module to the next.
               return xmlList("<dict><key>modules</key><array>" +
                              numbered("<dict><key>type</key><string>feed</string><key>name</key><string>M%</string>"
                                       "<key>url</key><string>http://h.example/%</string></dict>",
                                       n) +
                              "</array></dict>");
           },
           [](const std::string& bytes) {
               std::string why;
               // The check of the contents runs only on a list that parsed as a dictionary;
               // otherwise the parse is all that is measured.
               if (auto d = foundation::PropertyList::readDictionary(foundation::Data(bytes.begin(), bytes.end()), &why))
                   (void)core::GlobalVariables::configurationProblem(*d);
           },
           kConfiguration, "2 MiB configuration update (its cap)"});

    // The ad's identifier comes first and the n further keys are extra ones, which the list reader
    // must still store before the ad is made from the dictionary.
    r.add({"Mirabel ad's control list (MMCachedAd::initWithDictionary)", "n keys",
           [](std::size_t n) { return xmlList("<dict><key>adID</key><string>a</string>" + numbered("<key>k%</key><string>v</string>", n) + "</dict>"); },
           [](const std::string& bytes) {
               if (auto d = foundation::PropertyList::readDictionary(foundation::Data(bytes.begin(), bytes.end())))
                   (void)mirabel::MMCachedAd::initWithDictionary(*d);
           },
           1 * kMiB, "1 MiB slot-zero reply"});

    // Keyed archives: the analytics SDK's session files, the archives the app reads.
    const char* const archive = "keyed archive (KeyedUnarchiver::unarchiveObjectWithData)";
    const auto unarchive = [](const std::string& bytes) {
        (void)foundation::KeyedUnarchiver::unarchiveObjectWithData(foundation::Data(bytes.begin(), bytes.end()));
    };
    // The writing side for the archive shapes. As in written(), a failure gives an empty string.
    const auto archived = [](const foundation::Value& value) {
        auto data = foundation::KeyedArchiver::archivedDataWithRootObject(value);
        return data ? std::string(data->begin(), data->end()) : std::string();
    };
    // The maker captures archived by copy, since a reference to this local would dangle if the
    // maker ran after this function had returned.
    r.add({archive, "array of n strings", [=](std::size_t n) { return archived(numberedStrings(n)); }, unarchive,
           kSessionFile, kSessionFileDoor});
    r.add({archive, "dictionary of n keys", [=](std::size_t n) { return archived(dictionaryOf(n)); }, unarchive, kSessionFile,
           kSessionFileDoor});
    r.add({archive, "n arrays in chains 500 deep", [=](std::size_t n) { return archived(nestedArrays(n)); }, unarchive, kSessionFile,
           kSessionFileDoor});
    // The same bytes go to both readers, the one for a single session and the one for saved
    // sessions. The archive is well formed but its root is an array of strings, so each has to
    // deal with contents that are not sessions.
    r.add({"analytics session file (KestrelSession::sessionWithArchiveData)", "archive of n strings",
           [=](std::size_t n) { return archived(numberedStrings(n)); },
           [](const std::string& bytes) {
               (void)kestrel::KestrelSession::sessionWithArchiveData(foundation::Data(bytes.begin(), bytes.end()));
               (void)kestrel::KestrelSession::savedSessionsWithArchiveData(foundation::Data(bytes.begin(), bytes.end()));
           },
           kSessionFile, kSessionFileDoor});
}

} // namespace quillan::scaling
