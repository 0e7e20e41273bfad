// Addresses: parsed alone and resolved against a page's, and the addresses a page hands the app
// (mail links, bridge commands, the ad SDKs' messages, a file a page names).
#include "bench/scaling/Check.h"

#include "platform/foundation/URL.h"
#include "src/ads/banzo/BanzoURLDownload.h"
#include "src/ads/veltro/VADAdViewController.h"
#include "src/ads/veltro/VADNotificationCenter.h"
#include "src/bridge/FileCommand.h"
#include "src/bridge/InvokedUrlCommand.h"
#include "src/mirabel/ads/MMJSBridge.h"
#include "src/screens/URLExtension.h"

#include <filesystem>

namespace quillan::scaling {

namespace {

// A page may ask to go to an address of at most this many bytes (PageGate).
constexpr std::size_t kPageAddress = 2 * kMiB;
// This text is just printed in the table's door column; the size run() works to is kPageAddress,
// so the two have to change together.
const char* const kPageDoor = "2 MiB page address";
// A page's file name has at most File::kMaximumNamePieces pieces.
const char* const kNameDoor = "64 pieces in a page's file name";

void addParse(Registry& r, std::string shape, std::function<std::string(std::size_t)> make) {
    r.add({"address (URL::parse)", std::move(shape), std::move(make),
           [](const std::string& text) { (void)foundation::URL::parse(text); }, kPageAddress, kPageDoor});
}

void addResolve(Registry& r, std::string shape, std::function<std::string(std::size_t)> make) {
    r.add({"address resolved against a page's (URL::parse with a base)", std::move(shape), std::move(make),
           [](const std::string& text) {
               // Being static, the base is parsed during the first read and reused, so the later
               // repeats measure() takes its least time from hold the resolving alone. It is
               // dereferenced unchecked, which needs this literal to parse.
               static const auto base = *foundation::URL::parse("http://news.example/a/b/page.html?q=1");
               (void)foundation::URL::parse(text, base);
           },
           kPageAddress, kPageDoor});
}

} // namespace

// Nothing is read here: each row stores a maker and a reader that run() calls later. The order of
// the calls sets each case's index, which --case takes, so a row put in the middle shifts the
// indexes after it.
void addAddressReaders(Registry& r) {
    addParse(r, "path of n segments", [](std::size_t n) { return "http://h.example/" + repeat("seg/", n); });
    // Each unit is a segment and the step that cancels it: n = 2 gives "a/../a/../", which comes
    // back to the root.
    addParse(r, "n dot segments in the path", [](std::size_t n) { return "http://h.example/" + repeat("a/../", n); });
    // numbered() puts the index in place of "%", so the keys all differ: k0=v&k1=v& for n = 2.
    addParse(r, "query of n pairs", [](std::size_t n) { return "http://h.example/p?" + numbered("k%=v&", n); });
    // Made with repeat(), since numbered() would replace the percent sign with the index and leave
    // no escape.
    addParse(r, "n percent escapes", [](std::size_t n) { return "http://h.example/" + repeat("%41", n); });
    // The letter is two bytes in UTF-8, so n letters add 2n bytes to the path.
    addParse(r, "n letters of another script in the path",
             [](std::size_t n) { return "http://h.example/" + repeat("\xC3\xA9", n); });
    addParse(r, "server name of n letters of another script",
             [](std::size_t n) { return "http://" + repeat("\xC3\xBC", n) + ".example/"; });
    addParse(r, "user of n bytes", [](std::size_t n) { return "http://" + repeat("u", n) + ":p@h.example/"; });

    addResolve(r, "a/../ × n", [](std::size_t n) { return repeat("a/../", n); });
    // The base's page lies two folders deep, so from n = 3 on the steps climb past the root.
    addResolve(r, "../ × n", [](std::size_t n) { return repeat("../", n) + "x"; });
    addResolve(r, "./ × n", [](std::size_t n) { return repeat("./", n) + "x"; });
    // The path is deepest halfway: n = 2 gives "a/a/../../x", which ends in the folder it began
    // in.
    addResolve(r, "n segments down, then n up", [](std::size_t n) { return repeat("a/", n) + repeat("../", n) + "x"; });
    addResolve(r, "query of n pairs", [](std::size_t n) { return "?" + numbered("k%=v&", n); });

    r.add({"address from outside made one to send (URL::escapedForSending)", "n blanks and letters of another script",
           [](std::size_t n) { return "http://h.example/" + repeat(" \xC3\xA9", n); },
           [](const std::string& text) { (void)foundation::URL::escapedForSending(text); }, kPageAddress, kPageDoor});

    r.add({"mail link (URLExtension::composerWithInfoFromUrl)", "n recipients",
           [](std::size_t n) { return "mailto:" + numbered("a%@b.example,", n); },
           [](const std::string& text) { (void)screens::URLExtension::composerWithInfoFromUrl(text, {}); }, kPageAddress,
           kPageDoor});
    // Every field has the same name, cc, and a different address, so this grows the repeats of one
    // header.
    r.add({"mail link (URLExtension::composerWithInfoFromUrl)", "n header fields",
           [](std::size_t n) { return "mailto:a@b.example?" + numbered("cc=c%@d.example&", n); },
           [](const std::string& text) { (void)screens::URLExtension::composerWithInfoFromUrl(text, {}); }, kPageAddress,
           kPageDoor});
    // One unit is 12 bytes of escapes that stand for 4: a two-byte letter, then a carriage return
    // and a line feed.
    r.add({"mail link (URLExtension::composerWithInfoFromUrl)", "body of n escapes",
           [](std::size_t n) { return "mailto:a@b.example?body=" + repeat("%C3%A9%0D%0A", n); },
           [](const std::string& text) { (void)screens::URLExtension::composerWithInfoFromUrl(text, {}); }, kPageAddress,
           kPageDoor});

    // A command is refused past InvokedUrlCommand::kMaximumArguments arguments or kMaximumOptions
    // options, before any is decoded; one argument may be the page's whole address (File.write).
    r.add({"bridge command (InvokedUrlCommand::newFromUrl)", "one argument of n escapes (a file's text)",
           [](std::size_t n) { return "gap://File.write/notes.txt/" + repeat("%C3%A9", n); },
           [](const std::string& text) { (void)bridge::InvokedUrlCommand::newFromUrl(text); }, kPageAddress, kPageDoor});
    // No boundUnits is given, so run() goes on growing the address toward 2 MiB, far past 64
    // arguments: the cost shown at the bound is that of refusing such a command.
    r.add({"bridge command (InvokedUrlCommand::newFromUrl)", "n arguments",
           [](std::size_t n) { return "gap://Module.command/" + numbered("a%/", n); },
           [](const std::string& text) { (void)bridge::InvokedUrlCommand::newFromUrl(text); }, kPageAddress, "2 MiB page address (64 arguments)"});
    r.add({"bridge command (InvokedUrlCommand::newFromUrl)", "n options",
           [](std::size_t n) { return "gap://Module.command/x?" + numbered("k%=v&", n); },
           [](const std::string& text) { (void)bridge::InvokedUrlCommand::newFromUrl(text); }, kPageAddress, "2 MiB page address (64 options)"});
    // The row above gives each option its own key; here every pair after the first meets a key
    // already seen, so the two rows together cover both cases.
    r.add({"bridge command (InvokedUrlCommand::newFromUrl)", "one option repeated n times",
           [](std::size_t n) { return "gap://Module.command/x?" + repeat("k=v&", n); },
           [](const std::string& text) { (void)bridge::InvokedUrlCommand::newFromUrl(text); }, kPageAddress, "2 MiB page address (64 options)"});

    // The name has n + 1 pieces, the last being "x", so the bound is one less than the limit: n =
    // 63 for 64 pieces. The search starts at 4 because 4n must fit as well, and the default 16
    // would already give 64.
    r.add({"file a page names (bridge::File::resolveInside)", "n segments",
           [](std::size_t n) { return repeat("inside/", n) + "x"; },
           [](const std::string& text) {
               // The folder is made once, in the first read, and later reads find it there. One
               // level of "inside" exists, so from the second segment on the name leads to folders
               // this row has not made.
               static const std::string documents = [] {
                   const std::string folder = scratchHome() + "/Documents";
                   std::filesystem::create_directories(folder + "/inside");
                   return folder;
               }();
               (void)bridge::File::resolveInside(documents, text);
           },
           kPageAddress, kNameDoor, false, 4, bridge::File::kMaximumNamePieces - 1});
    // Each unit counts as two pieces and "x" as one more, so n units make 2n + 1. With a limit of
    // 64 the bound is 31 units, or 63 pieces.
    r.add({"file a page names (bridge::File::resolveInside)", "a/../ × n",
           [](std::size_t n) { return repeat("a/../", n) + "x"; },
           [](const std::string& text) {
               (void)bridge::File::resolveInside(scratchHome() + "/Documents", text);
           },
           kPageAddress, kNameDoor, false, 4, bridge::File::kMaximumNamePieces / 2 - 1});
    // "deep" and "x" take two of the pieces, which leaves the limit less two for the "d" folders:
    // 62 of 64.
    r.add({"file a page names (bridge::File::resolveInside)", "n folders that exist",
           [](std::size_t n) { return "deep/" + repeat("d/", n) + "x"; },
           [](const std::string& text) {
               // A page may make folders in Documents, as deep as its names reach: such a tree stands there.
               static const bool made = [] {
                   std::string folder = scratchHome() + "/Documents/deep";
                   std::filesystem::create_directories(folder);
                   // Goes down one level at a time, as create_directory needs the parent to be
                   // there. It makes as many levels as a name may have pieces, more than the row's
                   // bound asks for, so every "d" in an input within that bound exists.
                   for (std::size_t depth = 0; depth < bridge::File::kMaximumNamePieces; ++depth) {
                       folder += "/d";
                       std::filesystem::create_directory(folder);
                   }
                   // The value means nothing: initialising the static is what runs the loop, once,
                   // in the first read.
                   return true;
               }();
               (void)made;
               (void)bridge::File::resolveInside(scratchHome() + "/Documents", text);
           },
           kPageAddress, kNameDoor, false, 4, bridge::File::kMaximumNamePieces - 2});
    r.add({"Mirabel ad's bridge message (MMJSBridge::argumentsFromBridgeString)", "n arguments",
           [](std::size_t n) { return "mmbridge://method?" + numbered("k%=v+x&", n); },
           [](const std::string& text) { (void)mirabel::MMJSBridge::argumentsFromBridgeString(text); }, kPageAddress,
           "2 MiB page address (512 arguments)"});
    r.add({"Mirabel ad's bridge message (MMJSBridge::batchedRequests)", "n batched requests",
           [](std::size_t n) {
               // Built by hand because numbered() would replace the percent signs of the escapes
               // too. Each request sits escaped in the name of an outer argument with an empty
               // value: "event%3Fk%3D0=&" decodes to the name "event?k=0", and the index keeps the
               // names apart.
               std::string batch = "batchedEvents?";
               for (std::size_t i = 0; i < n; ++i) batch += "event%3Fk%3D" + std::to_string(i) + "=&";
               return batch;
           },
           [](const std::string& text) {
               // The outer arguments are taken apart first and the requests drawn from them, both
               // within the timed read. When the first step gives no arguments, the second is not
               // run and the time is the first step's alone.
               if (auto args = mirabel::MMJSBridge::argumentsFromBridgeString(text))
                   (void)mirabel::MMJSBridge::batchedRequests(*args);
           },
           kPageAddress, "2 MiB page address (512 arguments)"});
    r.add({"Veltro ad's message (VADNotificationCenter::parseNotificationURL)", "n values",
           [](std::size_t n) { return "gmsg:///name?" + numbered("k%=v&", n); },
           [](const std::string& text) {
               // Both outputs are made anew for each read, so values from one read do not pile up
               // in the next.
               std::string name;
               foundation::Dictionary info;
               (void)veltro::VADNotificationCenter::parseNotificationURL(text, name, info);
           },
           kPageAddress, "2 MiB page address (64 values)"});
    // Unlike the message row above, the door here names no count of values, so the address's size
    // is the one limit shown.
    r.add({"Veltro ad's callback (VADAdViewControllerPrivate::callbackParams)", "n values",
           [](std::size_t n) { return "callback:///method?" + numbered("k%=v&", n); },
           [](const std::string& text) { (void)veltro::VADAdViewControllerPrivate::callbackParams(text); }, kPageAddress,
           kPageDoor});
    r.add({"Banzo ad page's query (BanzoURLDownload::dictionaryFromQueryString)", "n pairs",
           [](std::size_t n) { return numbered("k%=v%25&", n); },
           [](const std::string& text) { (void)banzo::BanzoURLDownload::dictionaryFromQueryString(text); }, kPageAddress,
           kPageDoor});
    // The same key comes back in every pair, where the row above gives each pair its own, so the
    // cost of replacing an entry is seen apart from that of a growing dictionary.
    r.add({"Banzo ad page's query (BanzoURLDownload::dictionaryFromQueryString)", "one key repeated n times",
           [](std::size_t n) { return repeat("k=v&", n); },
           [](const std::string& text) { (void)banzo::BanzoURLDownload::dictionaryFromQueryString(text); }, kPageAddress,
           kPageDoor});
}

} // namespace quillan::scaling
