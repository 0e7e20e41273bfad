// quillan: runs an app bundle headless. It launches the app as the handheld would, lets the
// first loads settle, then prints what every tab shows (run `quillan --help` for the options).
//
// Each option is one row of kOptions: its name, the name of its value (none for a switch), one
// line of help and the handler that checks the value and records it in Options. A handler that
// wants something done once the screens are printed (tap a row, open a link) appends a step to
// Options::steps; the steps run in command-line order.
//
// Log lines go to Library/Logs/quillan.log in the sandbox, or to standard error with --verbose;
// the summary (or, with --tree, the full screen trees) goes to standard output. Bad arguments
// are refused before the app launches, with exit status 2, and so is an action the configuration
// the run will use already rules out (a tab past the last, a link on a tab that is no html
// module); a bundle, configuration, home or content store the app cannot use gives exit status 1.
// A run refused before the app launches writes nothing, to the home or anywhere else; work
// still running when the app had to leave gives exit status 3. What became of each tab printed
// and each action taken is one record (Outcome): a load that failed or loaded nothing gives 4, an
// action that found nothing to act on 5 (one line saying what was missing), something still loading
// when its wait ran out 6. Standard output that could not take what the run printed gives 7.

#include "platform/foundation/Date.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/LogFile.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Text.h"
#include "platform/foundation/URL.h"
#include "platform/foundation/UserHome.h"
#include "platform/foundation/WorkEnded.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/security/Keychain.h"
#include "platform/location/LocationManager.h"
#include "platform/maps/MapView.h"
#include "platform/network/NetworkReachability.h"
#include "platform/network/URLConnection.h"
#include "platform/ui/AlertView.h"
#include "platform/ui/Application.h"
#include "platform/ui/Media.h"
#include "platform/ui/TextInput.h"
#include "platform/ui/TreeText.h"
#include "platform/foundation/OperationQueue.h"
#include "src/bridge/WebBridgeViewController.h"
#include "src/content/CoreDataRepository.h"
#include "src/content/FeedService.h"
#include "src/core/GlobalVariables.h"
#include "src/kestrel/KestrelSession.h"
#include "src/messages/MessageViewController.h"
#include "src/mirabel/ads/MMModalAdViewController.h"
#include "src/mirabel/ads/MirabelAdViewController.h"
#include "src/mirabel/ads/MirabelAdServer.h"
#include "src/net/HTTPRequest.h"
#include "src/ads/AdsViewController.h"
#include "src/ads/banzo/BanzoAd.h"
#include "src/ads/banzo/BanzoController.h"
#include "src/ads/banzo/BanzoOldSchoolSingleAdView.h"
#include "src/ads/banzo/BanzoView.h"
#include "src/ads/banzo/BanzoWebViewController.h"
#include "src/screens/EntryViewController.h"
#include "src/screens/FeedTableViewController.h"
#include "src/screens/LoginViewController.h"
#include "src/screens/MasterController.h"
#include "src/screens/WebSliderViewController.h"
#include "src/shell/quillanAppDelegate.h"
#include "src/social/ning/NingScreens.h"
#include "src/social/socialnet/SNDialog.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <fcntl.h>
#include <poll.h>
#include <string_view>
#include <sys/stat.h>
#include <thread>
#include <type_traits>
#include <unistd.h>
#include <utility>
#include <vector>

using namespace quillan;

namespace {

constexpr int kExitUnfinished = 3;
// What the run printed could not all be written to standard output (a full disk, a closed output):
// whatever else became of the run, what it was run to say is lost.
constexpr int kExitOutputLost = 7;

// ---- What became of each tab and action ----------------------------------------------------------

// The record of a run: each tab printed and each action taken says what became of it, where its
// load or its action ends (the screens say it of themselves: screens::LoadOutcome). The lines the
// summary and the trees print of it, and the exit status, are all derived from the record, here.
enum class Outcome {
    Loaded,         // it loaded what it came to show, or did what it was asked
    Unusable,       // the bundle, its configuration or the content store cannot be used
    Refused,        // refused before the app launched: bad arguments, or what the configuration rules out
    Failed,         // a load (or a send, a login) failed, or a page was stopped: it says why
    NotLoaded,      // nothing was asked of the network, and it says why
    NothingToActOn, // an action found nothing to act on (one line on standard error)
    CutShort,       // still loading when its wait ran out: printed as it stood
};

// The exit status an outcome asks for.
int statusOf(Outcome outcome) {
    switch (outcome) {
    case Outcome::Loaded: return 0;
    case Outcome::Unusable: return 1;
    case Outcome::Refused: return 2;
    case Outcome::Failed:
    case Outcome::NotLoaded: return 4;
    case Outcome::NothingToActOn: return 5;
    case Outcome::CutShort: return 6;
    }
    return 0;
}

// When more than one holds, the lowest (3, background work left unfinished, wins at the exit).
int exitStatus(const std::vector<Outcome>& record) {
    int status = 0;
    for (const Outcome outcome : record)
        if (const int s = statusOf(outcome); s && (!status || s < status)) status = s;
    return status;
}

// ---- The running app, as the printing and the steps see it --------------------------------------

struct Session {
    std::shared_ptr<shell::quillanAppDelegate> delegate;
    std::shared_ptr<ui::TabBarController> tabs;
    double wait = 15;
    bool tree = false;
    std::vector<Outcome> record;
    // Alerts printed so far (each is printed once, under what is printed next).
    std::size_t alertsPrinted = 0;
    // When the wait for each tab's loads ends (see tabDeadline).
    std::map<std::size_t, double> tabDeadlines;
    // When the launch's wait ends: the wait of the tab it shows, and of the configuration update.
    double launchDeadline = 0;
    // --login was used at the login screen the launch showed before the tabs (so it is not a
    // community's).
    bool loggedInAtLaunch = false;
    // The tabs as --tab counts them: each the index of its tab in the tab bar, or -1 with why it
    // has none. After a login at launch every module has its place, those the login left out too
    // (the encrypted message forms, when it brought no key for them); else the tabs shown.
    struct Place {
        int index = -1;
        std::string name, leftOut;
    };
    std::vector<Place> places;
};

// Something to do after the screens are printed; answers whether the run goes on (an action that
// found nothing to act on ends it).
using Step = std::function<bool(Session&)>;

struct Options {
    std::string bundle, home;
    double wait = 15;
    bool online = false;
    bool tree = false;
    bool verbose = false;
    bool help = false;
    std::optional<location::Location> fix;
    int tab = 0, entry = 0;
    std::vector<std::string> links;
    std::string share; // "twitter" or "socialnet"
    // --tap LABEL and --type TEXT, in command-line order: (true, label) taps, (false, text) types.
    std::vector<std::pair<bool, std::string>> actions;
    std::optional<std::pair<std::string, std::string>> login; // name, password
    std::vector<std::pair<std::string, std::string>> settings;
    // --tap-element and --advance, in command-line order: the element's id, or the seconds.
    std::vector<std::pair<std::string, double>> pageSteps;
    bool tapAd = false;
    std::vector<Step> steps;
};

// ---- Printing: every line goes through here ------------------------------------------------------

// What is printed is a layout of this program's own, known when it is compiled, filled with values,
// most of which come from outside: titles, rows, addresses, reasons, page text, alerts, banner
// lines, tab names from the configuration. Each value is shown on the line its layout puts it
// (foundation::oneLineText): its control characters escaped, and its line breaks too, so no feed,
// page, ad or configuration can start a line of its own, move the cursor, erase lines or retitle
// the terminal. Only a layout breaks lines; a text printed whole (a tree, an alert's message, a
// script, a page's markup) is printed line by line, each line a value under a layout of its own.
//
// A layout names its values as printf does (%s, %d, %zu, %g, with flags, width and precision);
// the compiler checks that the values given fit it.

enum class ValueKind { Text, Integer, Real };

template <class T> consteval ValueKind kindOfValue() {
    using V = std::remove_cvref_t<std::decay_t<T>>;
    if constexpr (std::is_same_v<V, const char*> || std::is_same_v<V, char*> || std::is_same_v<V, std::string> ||
                  std::is_same_v<V, std::string_view>)
        return ValueKind::Text;
    else if constexpr (std::is_floating_point_v<V>)
        return ValueKind::Real;
    else if constexpr (std::is_integral_v<V> && !std::is_same_v<V, bool> && !std::is_same_v<V, char>)
        return ValueKind::Integer;
    else
        static_assert(std::is_void_v<T>, "a printed value is a text, a whole number or a real number");
}

// One conversion of a layout ("%-22s", "%zu"): where it starts and ends, and the kind of value it takes.
struct Conversion {
    std::size_t begin = 0, end = 0;
    ValueKind kind = ValueKind::Text;
};

// The next conversion at or after `from` ("%%" is no conversion), or one whose end is 0 when there is
// none; a conversion this printer does not know ends at 1 (refused below).
constexpr Conversion nextConversion(std::string_view layout, std::size_t from) {
    for (std::size_t i = from; i < layout.size(); ++i) {
        if (layout[i] != '%') continue;
        if (i + 1 < layout.size() && layout[i + 1] == '%') {
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        while (j < layout.size() && std::string_view("-+ #0").find(layout[j]) != std::string_view::npos) ++j;
        while (j < layout.size() && layout[j] >= '0' && layout[j] <= '9') ++j;
        if (j < layout.size() && layout[j] == '.')
            for (++j; j < layout.size() && layout[j] >= '0' && layout[j] <= '9';) ++j;
        while (j < layout.size() && std::string_view("hlzjt").find(layout[j]) != std::string_view::npos) ++j;
        if (j >= layout.size()) return {i, 1, ValueKind::Text};
        const char c = layout[j];
        if (c == 's') return {i, j + 1, ValueKind::Text};
        if (std::string_view("diuxX").find(c) != std::string_view::npos) return {i, j + 1, ValueKind::Integer};
        if (std::string_view("fgeE").find(c) != std::string_view::npos) return {i, j + 1, ValueKind::Real};
        return {i, 1, ValueKind::Text};
    }
    return {};
}

// A layout for values of the kinds given: a constant whose conversions take them, in order.
template <class... Values> class Layout {
public:
    consteval Layout(const char* text) : text_(text) {
        constexpr ValueKind kinds[] = {kindOfValue<Values>()..., ValueKind::Text};
        std::size_t count = 0;
        for (Conversion c = nextConversion(text_, 0); c.end; c = nextConversion(text_, c.end)) {
            if (c.end == 1 || count == sizeof...(Values) || c.kind != kinds[count])
                throw "the layout's conversions do not fit the values given";
            ++count;
        }
        if (count != sizeof...(Values)) throw "the layout's conversions do not fit the values given";
    }
    std::string_view text() const { return text_; }

private:
    std::string_view text_;
};

struct PrintedValue {
    ValueKind kind;
    std::string_view text;
    long long integer = 0;
    unsigned long long whole = 0;
    bool isUnsigned = false;
    double real = 0;
};

template <class T> PrintedValue printedValue(const T& value) {
    constexpr ValueKind kind = kindOfValue<T>();
    if constexpr (kind == ValueKind::Text) {
        if constexpr (std::is_pointer_v<T>) return {kind, value ? std::string_view(value) : std::string_view()};
        else return {kind, std::string_view(value)};
    } else if constexpr (kind == ValueKind::Real) {
        return {kind, {}, 0, 0, false, static_cast<double>(value)};
    } else if constexpr (std::is_unsigned_v<T>) {
        return {kind, {}, 0, static_cast<unsigned long long>(value), true};
    } else {
        return {kind, {}, static_cast<long long>(value)};
    }
}

// One conversion's text: its flags, width and precision as the layout gives them, its value as
// printed (a text on one line).
std::string converted(std::string_view conversion, const PrintedValue& value) {
    std::string flags(conversion); // "%-22s" without its length and type: "%-22"
    const char type = flags.back();
    flags.pop_back();
    while (!flags.empty() && std::string_view("hlzjt").find(flags.back()) != std::string_view::npos) flags.pop_back();
    auto format = [](const std::string& how, auto argument) {
        std::string shown;
        const int length = std::snprintf(nullptr, 0, how.c_str(), argument);
        if (length <= 0) return shown;
        shown.resize(static_cast<std::size_t>(length) + 1);
        std::snprintf(shown.data(), shown.size(), how.c_str(), argument);
        shown.resize(static_cast<std::size_t>(length));
        return shown;
    };
    switch (value.kind) {
    case ValueKind::Text: return format(flags + 's', foundation::oneLineText(value.text).c_str());
    case ValueKind::Real: return format(flags + type, value.real);
    case ValueKind::Integer:
        if (value.isUnsigned) return format(flags + "ll" + (type == 'd' || type == 'i' ? 'u' : type), value.whole);
        return format(flags + "ll" + type, value.integer);
    }
    return {};
}

// ---- Standard output that cannot be written ------------------------------------------------------

// The first failure to write standard output (its errno), or 0.
int gOutputFailure = 0;

void noteOutputFailure(int error) {
    if (!gOutputFailure && std::ferror(stdout)) gOutputFailure = error ? error : EIO;
}

// Writes out what standard output holds.
void flushOutput() {
    errno = 0;
    if (std::fflush(stdout) != 0) noteOutputFailure(errno);
}

// A standard stream the run was started without (`>&-`) is held open on /dev/null the wrong way
// round, so that no file the run opens takes its number, where the lines meant for the stream would
// land (in the log, a settings file, a store), and a write to it fails as it would have.
void holdClosedStandardStreams() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        const int held = ::open("/dev/null", (fd == 0 ? O_WRONLY : O_RDONLY) | O_CLOEXEC);
        if (held >= 0 && held != fd) {
            ::dup2(held, fd);
            ::close(held);
        }
    }
}

void print(std::FILE* stream, std::string_view layout, std::initializer_list<PrintedValue> values) {
    std::string out;
    std::size_t at = 0;
    auto value = values.begin();
    auto literal = [&](std::string_view text) {
        for (std::size_t i = 0; i < text.size(); ++i) {
            out += text[i];
            if (text[i] == '%' && i + 1 < text.size() && text[i + 1] == '%') ++i;
        }
    };
    for (Conversion c = nextConversion(layout, 0); c.end > 1 && value != values.end();
         c = nextConversion(layout, c.end), ++value) {
        literal(layout.substr(at, c.begin - at));
        out += converted(layout.substr(c.begin, c.end - c.begin), *value);
        at = c.end;
    }
    literal(layout.substr(at));
    errno = 0;
    std::fwrite(out.data(), 1, out.size(), stream);
    if (stream == stdout) noteOutputFailure(errno);
}

template <class... Values> void say(Layout<std::type_identity_t<Values>...> layout, const Values&... values) {
    print(stdout, layout.text(), {printedValue(values)...});
}

template <class... Values> void sayError(Layout<std::type_identity_t<Values>...> layout, const Values&... values) {
    print(stderr, layout.text(), {printedValue(values)...});
}

// The lines of a text printed whole (a line ending "\r\n" is a line too), without the empty one
// after its last line break.
std::vector<std::string> linesOf(std::string_view text) {
    std::vector<std::string> lines = foundation::componentsSeparatedByString(text, "\n");
    if (lines.size() > 1 && lines.back().empty()) lines.pop_back();
    for (auto& line : lines)
        if (!line.empty() && line.back() == '\r') line.pop_back();
    return lines;
}

// A screen tree, line by line as the tree lays it out (each view one line, its texts escaped).
void sayTree(const std::string& tree) {
    for (const std::string& line : linesOf(tree))
        if (!line.empty()) say("%s\n", line);
}

// The lines after the first of a text printed whole, each under `lead` (an empty one left empty):
// deeper than the heading the first line follows, none can pass for a line of the printer's.
void sayFollowingLines(const std::vector<std::string>& lines, std::string_view lead) {
    for (std::size_t k = 1; k < lines.size(); ++k) {
        if (lines[k].empty()) say("\n");
        else say("%s%s\n", lead, lines[k]);
    }
}

// A log line on standard error: one line whatever it carries (a page's console text, an address),
// its line breaks shown escaped as its other control characters are.
void sayLogLine(const std::string& line) { sayError("%s\n", foundation::oneLogLine(line)); }

// Why a value is refused, or nothing when it is taken.
using Refusal = std::optional<std::string>;

struct OptionSpec {
    const char* name;     // "--wait"
    const char* argument; // the value's name in --help; nullptr for a switch
    const char* help;     // one line
    Refusal (*apply)(Options& options, const std::string& value);
};

std::optional<double> parseNumber(std::string_view text) {
    double value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
    return value;
}

std::string inQuotes(const std::string& text) { return "'" + text + "'"; }

// The longest move of the program's clock --advance takes: ten years of 365.25 days. Beyond, the
// dates a page or the app would reckon with stop meaning anything to anyone.
constexpr double kLongestAdvance = 10 * 365.25 * 24 * 60 * 60;

// Reads `text` into `count`, a number from 1 such as "--tab" takes (`what` names it: "tab number");
// answers why it is refused, or nothing.
Refusal parseCount(const std::string& option, const std::string& what, const std::string& text, int& count) {
    int value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    const bool whole = !text.empty() && end == text.data() + text.size();
    if (whole && error == std::errc::result_out_of_range && text[0] != '-')
        return option + " " + text + " is too large for a " + what;
    if (!whole || error != std::errc() || value < 1)
        return option + " needs a " + what + " from 1, not " + inQuotes(text);
    count = value;
    return {};
}

bool printEntry(Session& session, int tab, int entry);
bool printLinks(Session& session, int tab, const std::vector<std::string>& links);
bool printShare(Session& session, const std::string& service);
bool printTap(Session& session, int tab, const std::string& label);
bool typeText(Session& session, int tab, const std::string& text);
bool printTab(Session& session, int tab);
bool printLogin(Session& session, int tab, const std::string& name, const std::string& password);
bool printTapElement(Session& session, int tab, const std::string& id);
bool printAdvance(Session& session, int tab, double seconds);
bool printTapAd(Session& session, int tab);

const OptionSpec kOptions[] = {
    {"--bundle", "DIR", "the app bundle to run: a folder holding global.plist (required)",
     [](Options& o, const std::string& v) -> Refusal {
         if (v.empty()) return "--bundle needs a folder";
         o.bundle = v;
         return {};
     }},
    {"--home", "DIR", "the app's sandbox (Documents, Library, tmp); default $QUILLAN_HOME, else ~/.quillan",
     [](Options& o, const std::string& v) -> Refusal {
         if (v.empty()) return "--home needs a folder";
         o.home = v;
         return {};
     }},
    {"--wait", "SECONDS",
     "wait at most this long for a tab's loads, from when it is first shown, and for what each action "
     "starts (default 15)",
     [](Options& o, const std::string& v) -> Refusal {
         auto seconds = parseNumber(v);
         if (!seconds) return "--wait needs a number of seconds, not " + inQuotes(v);
         if (*seconds < 0) return "--wait cannot be negative: " + v;
         o.wait = *seconds;
         return {};
     }},
    {"--online", nullptr, "answer \"reachable\" for the network whatever this machine's routes say",
     [](Options& o, const std::string&) -> Refusal {
         o.online = true;
         return {};
     }},
    {"--location", "LAT,LNG", "the device's position for the whole run (degrees; placed in \"Demo Harbour\")",
     [](Options& o, const std::string& v) -> Refusal {
         auto comma = v.find(',');
         auto lat = comma == std::string::npos ? std::nullopt : parseNumber(std::string_view(v).substr(0, comma));
         auto lng = comma == std::string::npos ? std::nullopt : parseNumber(std::string_view(v).substr(comma + 1));
         if (!lat || !lng) return "--location needs LAT,LNG in degrees, not " + inQuotes(v);
         if (*lat < -90 || *lat > 90) return "--location latitude must lie between -90 and 90: " + v;
         if (*lng < -180 || *lng > 180) return "--location longitude must lie between -180 and 180: " + v;
         o.fix = location::Location(*lat, *lng);
         return {};
     }},
    {"--tab", "N", "print tab N (from 1) alone; with --entry, --link, --type, --tap, --tap-element, --advance or --login: "
                   "after printing, open it ...",
     [](Options& o, const std::string& v) -> Refusal { return parseCount("--tab", "tab number", v, o.tab); }},
    {"--entry", "K", "... tap row K (from 1) of its list and print the entry page it opens (or what else the tap did)",
     [](Options& o, const std::string& v) -> Refusal { return parseCount("--entry", "row number", v, o.entry); }},
    {"--link", "URL", "... tap this link in its html page (may repeat; relative to the page shown), print the answers",
     [](Options& o, const std::string& v) -> Refusal {
         if (v.empty()) return "--link needs a URL";
         o.links.push_back(v);
         return {};
    }},
    {"--tap-element", "ID",
     "... tap the element of this id in its html page, or in a feed tab's custom banner (may repeat), print what "
     "followed",
     [](Options& o, const std::string& v) -> Refusal {
         if (v.empty()) return "--tap-element needs an element's id";
         o.pageSteps.emplace_back(v, -1);
         return {};
     }},
    {"--tap-ad", nullptr,
     "tap the banner ad of the tab given with --tab (the first tab without it), print the screen it opens",
     [](Options& o, const std::string&) -> Refusal {
         o.tapAd = true;
         return {};
     }},
    {"--advance", "SECONDS",
     "... move the program's clock on, at most ten years (it then stands still but for these), print the tab",
     [](Options& o, const std::string& v) -> Refusal {
         auto seconds = parseNumber(v);
         if (!seconds) return "--advance needs a number of seconds, not " + inQuotes(v);
         if (*seconds < 0) return "--advance cannot move the clock back: " + v;
         if (*seconds > kLongestAdvance)
             return "--advance moves the clock on at most ten years (" +
                    foundation::stringWithFormat("%.0f", kLongestAdvance) + " seconds), not " + v;
         o.pageSteps.emplace_back("", *seconds);
         return {};
     }},
    {"--type", "TEXT", "... type TEXT into its screen's first text view, or its page's first text field (may repeat; in order with --tap)",
     [](Options& o, const std::string& v) -> Refusal {
         o.actions.emplace_back(false, v);
         return {};
     }},
    {"--tap", "LABEL", "... tap the button or bar item titled LABEL (may repeat), print what it shows or presents",
     [](Options& o, const std::string& v) -> Refusal {
         if (v.empty()) return "--tap needs a button's title";
         o.actions.emplace_back(true, v);
         return {};
     }},
    {"--login", "NAME:PASSWORD",
     "... log in to its community (a \"ning\" tab) and print the profile it shows; in an app whose configuration "
     "turns login on, log in at the login screen it shows before the tabs instead (no --tab needed), then go on",
     [](Options& o, const std::string& v) -> Refusal {
         auto colon = v.find(':');
         if (colon == std::string::npos || colon == 0) return "--login needs NAME:PASSWORD, not " + inQuotes(v);
         o.login = std::make_pair(v.substr(0, colon), v.substr(colon + 1));
         return {};
     }},
    {"--share", "SERVICE", "... then share it: twitter or socialnet, and print the share screen shown",
     [](Options& o, const std::string& v) -> Refusal {
         if (v != "twitter" && v != "socialnet") return "--share takes twitter or socialnet, not " + inQuotes(v);
         o.share = v;
         return {};
     }},
    {"--setting", "KEY=VALUE", "write a user default before launch (may repeat), e.g. a server's address",
     [](Options& o, const std::string& v) -> Refusal {
         auto equals = v.find('=');
         if (equals == std::string::npos || equals == 0) return "--setting needs KEY=VALUE, not " + inQuotes(v);
         o.settings.emplace_back(v.substr(0, equals), v.substr(equals + 1));
         return {};
     }},
    {"--tree", nullptr, "print every screen's full tree instead of the summary",
     [](Options& o, const std::string&) -> Refusal {
         o.tree = true;
         return {};
     }},
    {"--verbose", nullptr, "write log lines to standard error (otherwise to Library/Logs/quillan.log)",
     [](Options& o, const std::string&) -> Refusal {
         o.verbose = true;
         return {};
     }},
    {"--help", nullptr, "print this help and exit",
     [](Options& o, const std::string&) -> Refusal {
         o.help = true;
         return {};
     }},
};

const OptionSpec* findOption(std::string_view name) {
    for (const auto& spec : kOptions)
        if (name == spec.name) return &spec;
    return nullptr;
}

void printHelp() {
    say("usage: quillan --bundle DIR [options]\n\n"
        "Runs the app bundle headless: launches it, waits for its first loads and prints what\n"
        "every tab shows. Each tab printed is waited for at most --wait seconds from when it is\n"
        "first shown, for its own loads, and each action at most --wait seconds more for what\n"
        "it starts; then the app quits (its analytics reports take at most about 6 seconds, its\n"
        "background work at most 10).\n\noptions:\n");
    for (const auto& spec : kOptions) {
        std::string left = std::string(spec.name) + (spec.argument ? std::string(" ") + spec.argument : "");
        if (left == "--help") left = "-h, --help";
        say("  %-22s %s\n", left.c_str(), spec.help);
    }
    say("\nexit status:\n"
        "  0  done: every tab printed loaded, and every action found what it acts on and did it\n"
        "  1  the bundle, its configuration, the home or the content store cannot be used, or\n"
        "     the settings given cannot be saved (another run holds their lock, say)\n"
        "  2  bad arguments, or an action the configuration rules out (nothing is run)\n"
        "  3  background work did not end in time when the app left\n"
        "  4  a load failed or loaded nothing (a tab or an action says why: \"could not ...\",\n"
        "     \"not loaded: REASON\", \"the page was stopped: REASON\" or the reason alone)\n"
        "  5  an action found nothing to act on (one line on standard error says what)\n"
        "  6  something printed was still loading when its wait ran out (it says so)\n"
        "  7  what the run printed could not be written to standard output (a full disk, a\n"
        "     closed output; one line on standard error says why)\n"
        "  When more than one holds: 3, then 7, else the lowest. A run refused before the app\n"
        "  launches (1 or 2) says why in one line on standard error, and writes nothing.\n");
}

// Reads the arguments into `options`; answers why they are refused, or nothing.
Refusal parseArguments(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        std::optional<std::string> inlineValue;
        if (auto equals = arg.find('='); arg.rfind("--", 0) == 0 && equals != std::string::npos) {
            inlineValue = arg.substr(equals + 1);
            arg.resize(equals);
        }
        // The usual short spelling of --help.
        if (arg == "-h") arg = "--help";
        const OptionSpec* spec = findOption(arg);
        if (!spec) return "unknown option " + inQuotes(arg);
        std::string value;
        if (spec->argument) {
            if (inlineValue) value = *inlineValue;
            else if (i + 1 < argc) value = argv[++i];
            else return arg + " needs a value: " + spec->argument;
        } else if (inlineValue) {
            return arg + " takes no value";
        }
        if (auto refusal = spec->apply(options, value)) return refusal;
        if (options.help) return {};
    }
    if (options.bundle.empty()) return "no bundle given (--bundle DIR)";
    if (!options.tab && !options.pageSteps.empty())
        return (options.pageSteps.front().first.empty() ? "--advance" : "--tap-element") +
               std::string(" needs --tab to say which tab");
    if (!options.tab && !options.actions.empty())
        return options.actions.front().first ? "--tap needs --tab to say which tab" : "--type needs --tab to say which tab";
    if (!options.tab && options.entry) return "--entry needs --tab to say which tab";
    if (!options.tab && !options.links.empty()) return "--link needs --tab to say which tab";
    if (!options.share.empty() && !(options.tab && options.entry))
        return "--share needs --tab and --entry to say what to share";
    if (options.entry) {
        int tab = options.tab, entry = options.entry;
        options.steps.insert(options.steps.begin(),
                             [tab, entry](Session& session) { return printEntry(session, tab, entry); });
        if (!options.share.empty()) {
            std::string service = options.share;
            options.steps.insert(options.steps.begin() + 1,
                                 [service](Session& session) { return printShare(session, service); });
        }
    }
    if (options.login) {
        int tab = options.tab;
        std::string name = options.login->first, password = options.login->second;
        options.steps.push_back([tab, name, password](Session& session) {
            return printLogin(session, tab, name, password);
        });
    }
    for (const auto& [tap, value] : options.actions) {
        int tab = options.tab;
        std::string text = value;
        if (tap) options.steps.push_back([tab, text](Session& session) { return printTap(session, tab, text); });
        else options.steps.push_back([tab, text](Session& session) { return typeText(session, tab, text); });
    }
    if (!options.links.empty()) {
        int tab = options.tab;
        std::vector<std::string> links = options.links;
        options.steps.push_back([tab, links](Session& session) { return printLinks(session, tab, links); });
    }
    for (const auto& [id, seconds] : options.pageSteps) {
        int tab = options.tab;
        if (id.empty())
            options.steps.push_back([tab, seconds = seconds](Session& session) { return printAdvance(session, tab, seconds); });
        else
            options.steps.push_back([tab, id = id](Session& session) { return printTapElement(session, tab, id); });
    }
    if (options.tapAd) {
        int tab = options.tab ? options.tab : 1;
        options.steps.push_back([tab](Session& session) { return printTapAd(session, tab); });
    }
    return {};
}

int refuse(const std::string& reason) {
    sayError("quillan: %s (see quillan --help)\n", reason.c_str());
    return statusOf(Outcome::Refused);
}

int fail(const std::string& message) {
    sayError("quillan: %s\n", message.c_str());
    return statusOf(Outcome::Unusable);
}

// The run's status once what it printed is written out. Output that could not all be written (a
// full disk, a closed standard output) is said on standard error, as shell tools say it, and the
// status is 7 unless the run left work unfinished (3). A reader that closed its end early (`| head`)
// wanted no more: the run ends with its own status and says nothing, as when the signal such a
// reader's end raises ends it.
int withOutputWritten(int status) {
    flushOutput();
    if (!gOutputFailure || gOutputFailure == EPIPE) return status;
    sayError("quillan: standard output could not be written (%s): what the run printed is lost\n",
             std::strerror(gOutputFailure));
    return status == kExitUnfinished ? status : kExitOutputLost;
}

// An action that found nothing to act on: one line naming what was missing; the run goes no further.
bool missing(Session& session, const std::string& what) {
    sayError("quillan: %s\n", what.c_str());
    session.record.push_back(Outcome::NothingToActOn);
    return false;
}

std::string tabNumber(int tab) { return "tab " + std::to_string(tab); }

// ---- Waiting for the app --------------------------------------------------------------------------

double now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Nothing of what shows is in flight: no feed request waiting for its download, parse, save or
// main-thread report, no operation in any queue (requests, downloads), no other request or
// connection that counts, no background job, and no first ad cache load due or ad bundle on its way.
// A screen's requests end as it leaves, and its pages count only while it shows (a module's); a
// banner's loads, its ad's pages included, count for its one second in all (network::LoadGroup):
// what a wait waits for is what it prints.
// Analytics reports do not count: nothing waits for them (their connections are background
// traffic, and the background jobs that wait for them are Kestrel's own sends). Nor do the app's
// other errands, background traffic too: the install ping, and the configuration update, waited
// for and said on its own (printUpdate). Each of these counts signals the main loop as it falls
// (setWorkEndedSource).
bool idle() {
    return content::FeedService::outstandingRequestCountOfAllServices() == 0 &&
           foundation::OperationQueue::operationCountInEveryQueue() == 0 &&
           !net::HTTPRequest::isForegroundNetworkInUse() && network::URLConnection::loadingCount() == 0 &&
           foundation::backgroundWorkCount() <= kestrel::KestrelSession::sendsInFlight() &&
           !mirabel::MirabelAdServer::isBusy();
}

std::shared_ptr<ui::ViewController> shownScreen(const std::shared_ptr<ui::ViewController>& controller);
std::string tabTitle(const std::shared_ptr<ui::ViewController>& controller);

// An animation committed and not stopped yet: its did-stop handler, a timer on the main loop,
// may still move screens.
bool animating() {
    const foundation::Date at = foundation::Clock::now();
    for (const auto& animation : ui::View::committedAnimations())
        if (animation.stopsAt > at) return true;
    return false;
}

// Runs what the main loop has due now (performs, sources, timers due by the program's clock)
// without waiting, turn after turn while turns find something, until `deadline`: what showing a
// screen queued starts before the counts are read. Work that finds more every turn (a page whose
// every request leads to the next) is waited for as any work is, until it ends (such a page is
// stopped for its share of the main thread within seconds) or the deadline comes.
void runDueWork(double deadline) {
    while (foundation::RunLoop::main().runMode(foundation::kDefaultRunLoopMode, foundation::Clock::now()) ==
               foundation::RunLoop::Result::HandledSource &&
           now() < deadline) {
    }
}

// Pumps the main loop until the app's work has ended, or until `deadline` (see tabDeadline and
// actionDeadline); answers whether it ended in time. The counts idle() reads signal the main loop
// as work ends (work that ends on the main loop is seen as its handler returns), so the wait ends
// with the work: no quiet period, and nothing measured on the program's clock (which --advance
// holds still). `busy` names work the counts do not see (a conversation on the main loop's own
// streams, an animation); without `wholeApp`, it alone is waited for.
bool settle(double deadline, const std::function<bool()>& busy = {}, bool wholeApp = true) {
    auto done = [&] { return (!wholeApp || idle()) && !(busy && busy()); };
    auto signal = std::make_shared<foundation::RunLoopSource>([] {});
    foundation::RunLoop::main().addSource(signal, foundation::kRunLoopCommonModes);
    foundation::setWorkEndedSource(signal);
    bool ended = false;
    while (!ended) {
        runDueWork(deadline);
        if (!foundation::RunLoop::main().runUntil(done, std::max(0.0, deadline - now()))) break;
        // What the last work handed the loop on its way out may start more.
        runDueWork(deadline);
        ended = done();
        if (!ended && now() >= deadline) break;
    }
    foundation::setWorkEndedSource(nullptr);
    foundation::RunLoop::main().removeSource(signal, foundation::kRunLoopCommonModes);
    return ended;
}

// The wait for what a tab loads ends --wait seconds after the tab is first shown (the launch's
// wait is that of the tab shown at launch), however often the tab is shown again: no load is
// waited for twice.
double tabDeadline(Session& session, std::size_t tab) {
    return session.tabDeadlines.try_emplace(tab, now() + session.wait).first->second;
}

// The tab bar's index of tab `tab` (from 1, as --tab counts), or nothing when there is none.
std::optional<std::size_t> tabIndex(const Session& session, int tab) {
    if (tab < 1 || tab > static_cast<int>(session.places.size())) return std::nullopt;
    const int index = session.places[static_cast<std::size_t>(tab - 1)].index;
    if (index < 0) return std::nullopt;
    return static_cast<std::size_t>(index);
}

// Tab `tab`'s navigation (the root of what it shows), or null when there is no such tab.
std::shared_ptr<ui::ViewController> tabController(const Session& session, int tab) {
    const auto index = tabIndex(session, tab);
    return index ? session.tabs->viewControllers()[*index] : nullptr;
}

// What is missing when tab `tab` is: one that is not there, or one the login left out, and why.
std::string noTab(const Session& session, int tab) {
    std::string said = "there is no " + tabNumber(tab);
    if (tab >= 1 && tab <= static_cast<int>(session.places.size()))
        if (const auto& place = session.places[static_cast<std::size_t>(tab - 1)]; place.index < 0)
            said += ": the login left it out (\"" + place.name + "\"): " + place.leftOut;
    return said;
}

// Each place as --tab counts it (see Session::places), once the tabs are there.
void placeTabs(Session& session) {
    session.places.clear();
    int index = 0;
    for (const auto& place : session.delegate->tabPlaces()) {
        if (place.tab) session.places.push_back({index++, place.name, ""});
        else if (session.loggedInAtLaunch) session.places.push_back({-1, place.name, place.leftOut});
    }
    // The tab bar's own, should the shell have said none.
    if (index != static_cast<int>(session.tabs->viewControllers().size())) {
        session.places.clear();
        for (const auto& controller : session.tabs->viewControllers())
            session.places.push_back({static_cast<int>(session.places.size()), tabTitle(controller), ""});
    }
}

// Shows tab `tab` (from 1) and lets its loads settle within the tab's wait; answers whether they
// ended in time.
bool showTab(Session& session, int tab) {
    const auto index = tabIndex(session, tab);
    if (!index) return true;
    session.tabs->setSelectedIndex(*index);
    return settle(tabDeadline(session, *index));
}

// An action starts loads of its own: they are given --wait seconds from now.
double actionDeadline(const Session& session) { return now() + session.wait; }

// A page's text as printed: whole in the trees, else cut after about `limit` bytes.
std::string pageText(const Session& session, const ui::WebView& web, std::size_t limit = 400) {
    return web.pageText(session.tree ? std::string::npos : limit);
}

// ---- Outcomes as printed ---------------------------------------------------------------------------

// An address as every line names it: in quotes, so a blank in it or at its end shows.
std::string quoted(const std::string& address) { return "\"" + address + "\""; }

// What a screen said of its load, as the line the summary and the tree both print.
std::string outcomeLine(const screens::LoadOutcome& outcome) {
    using Kind = screens::LoadOutcome::Kind;
    using Waits = screens::LoadOutcome::Waits;
    if (outcome.kind == Kind::Failed) {
        if (outcome.verb.empty()) return outcome.reason;
        return "could not " + outcome.verb + (outcome.address.empty() ? "" : " " + quoted(outcome.address)) + ": " +
               outcome.reason;
    }
    if (outcome.kind == Kind::NotLoaded) {
        // What this run could have given it, and how.
        const char* hint = outcome.waits == Waits::Network    ? " (a run reaches the network only with --online)"
                           : outcome.waits == Waits::Position ? " (a run gives one only with --location LAT,LNG)"
                                                              : "";
        return "not loaded: " + outcome.reason + hint;
    }
    return "";
}

// What a screen says of its load. Every screen says it: one that says nothing is a fault of this
// program, and is said as one (never taken for a screen that loaded).
screens::LoadOutcome outcomeOf(const std::shared_ptr<ui::ViewController>& screen) {
    if (!screen) return screens::LoadOutcome::loaded();
    screens::LoadOutcome outcome = screen->loadOutcome();
    if (outcome.kind == screens::LoadOutcome::Kind::Unreported) {
        QLOG(nullptr, "%s says nothing of what became of its load", screen->className().c_str());
        return screens::LoadOutcome::failed(
            "", screen->className() + " says nothing of what became of its load (a fault of this program)", "");
    }
    return outcome;
}

// Records what became of a load or an action and prints its line, the same in the summary and
// in the tree.
void record(Session& session, Outcome outcome, const std::string& line) {
    session.record.push_back(outcome);
    if (!line.empty()) say("  %s\n", line.c_str());
}

// What is printed was still loading when its wait ran out.
void sayCutShort(Session& session) {
    record(session, Outcome::CutShort,
        foundation::stringWithFormat("(still loading when the %g-second wait ran out: shown as it stood)", session.wait));
}

// What a screen says of its load, and whether its wait ran out first (a screen still loading
// was cut short, whether or not the wait counted its loads to the end).
void sayOutcome(Session& session, const screens::LoadOutcome& outcome, bool settled = true) {
    using Kind = screens::LoadOutcome::Kind;
    if (outcome.kind == Kind::Loading) {
        sayCutShort(session);
        return;
    }
    const Outcome said = outcome.kind == Kind::Failed      ? Outcome::Failed
                         : outcome.kind == Kind::NotLoaded ? Outcome::NotLoaded
                                                           : Outcome::Loaded;
    record(session, said, outcomeLine(outcome));
    if (!settled) sayCutShort(session);
}

// Each alert shown since the last printed, once, under what is printed now; the lines of its
// message indented under it.
void printNewAlerts(Session& session, const std::string& indent) {
    const auto shown = ui::AlertView::shownAlerts();
    const std::size_t count = ui::AlertView::shownAlertCount();
    // The record keeps only the last alerts shown.
    const std::size_t fresh = std::min(count - std::min(session.alertsPrinted, count), shown.size());
    session.alertsPrinted = count;
    for (std::size_t i = shown.size() - fresh; i < shown.size(); ++i) {
        const auto lines = linesOf(shown[i]->message());
        say("%salert: %s / %s\n", indent, shown[i]->title(), lines.front());
        sayFollowingLines(lines, indent + "  ");
    }
}

// ---- Printing ----------------------------------------------------------------------------------

// The screen a tab shows: the top of its navigation stack.
std::shared_ptr<ui::ViewController> shownScreen(const std::shared_ptr<ui::ViewController>& controller) {
    if (auto navigation = std::dynamic_pointer_cast<ui::NavigationController>(controller))
        if (auto top = navigation->topViewController()) return top;
    return controller;
}

void printSummary(const std::string& heading, const std::shared_ptr<ui::ViewController>& screen) {
    auto master = std::dynamic_pointer_cast<screens::MasterController>(screen);
    std::string kind = master ? master->summaryKind() : screen->className();
    say("%s (%s)\n", heading.c_str(), kind.c_str());
    if (!master) return;
    const std::size_t cutBefore = screens::summaryExcerptsCut();
    for (const auto& line : master->summaryLines()) say("  %s\n", line.c_str());
    if (screens::summaryExcerptsCut() != cutBefore)
        say("  (long titles and texts are cut short here, ending in \"...\"; --tree prints them whole)\n");
    if (auto module = std::dynamic_pointer_cast<bridge::WebBridgeViewController>(screen))
        if (auto web = module->webView(); web && web->pageText() != web->pageText(std::string::npos))
            say("  (the page's text is cut short here; --tree prints it whole)\n");
}

// Under a screen's tree, the lines of its summary that are not in the tree: what the
// configuration leaves wrong, and the banner's state (the summary holds them among its lines).
void printRemarks(const std::shared_ptr<ui::ViewController>& screen) {
    if (auto master = std::dynamic_pointer_cast<screens::MasterController>(screen))
        for (const auto& line : master->remarkLines()) say("  %s\n", line.c_str());
}

// A screen after an action: its summary, or its tree, then the alerts since and what became of
// its load.
void printScreen(Session& session, const std::string& heading, const std::shared_ptr<ui::ViewController>& screen,
                 bool settled = true) {
    say("\n");
    if (session.tree) {
        say("== %s\n", heading);
        sayTree(screen->treeText());
        printRemarks(screen);
    } else {
        printSummary(heading, screen);
    }
    printNewAlerts(session, "  ");
    sayOutcome(session, outcomeOf(screen), settled);
}

std::string tabTitle(const std::shared_ptr<ui::ViewController>& controller) {
    auto item = controller->tabBarItem();
    return item ? item->title() : controller->title();
}

// A screen presented over the tabs (by the tab bar, a tab or the screen a tab shows): while it is
// there no tab appears, and none loads.
std::shared_ptr<ui::ViewController> presentedOverTabs(const Session& session) {
    if (auto presented = session.tabs->modalViewController()) return presented;
    for (const auto& controller : session.tabs->viewControllers()) {
        if (auto presented = controller->modalViewController()) return presented;
        if (auto presented = shownScreen(controller)->modalViewController()) return presented;
    }
    return nullptr;
}

// Shows the tab bar's tab `i` (from 0), tab `number` as --tab counts, lets its loads settle and
// prints it: its summary or its tree, the alerts shown since the last printed (the one about no
// connection to the Internet, say), and what became of its load.
void printOneTab(Session& session, std::size_t i, int number) {
    const auto& controllers = session.tabs->viewControllers();
    // What covers the tabs (a page a banner opened by itself, say) is closed first, as the user
    // would close it to see the tab, and said.
    std::string closed;
    if (auto presented = presentedOverTabs(session)) {
        closed = presented->className();
        presented->dismissModalViewControllerAnimated(false);
    }
    session.tabs->setSelectedIndex(i);
    const auto screen = shownScreen(controllers[i]);
    const bool appeared = screen->isVisible();
    const bool settled = settle(tabDeadline(session, i));
    if (session.tree) {
        say("== tab %d: %s\n", number, tabTitle(controllers[i]).c_str());
        sayTree(controllers[i]->treeText());
        printRemarks(screen);
    } else {
        printSummary("Tab " + std::to_string(number) + ": " + tabTitle(controllers[i]), screen);
    }
    if (!closed.empty()) say("  (%s was over the tabs: closed to show this one)\n", closed.c_str());
    const auto cover = presentedOverTabs(session);
    if (appeared && cover) say("  (%s came over the tabs while this one was shown)\n", cover->className().c_str());
    printNewAlerts(session, "  ");
    // A screen that never came on screen loaded nothing, whatever it says of itself.
    if (!appeared) {
        sayOutcome(session,
                   screens::LoadOutcome::notLoaded(cover ? "the tab was not on screen: " + cover->className() + " was over it"
                                                         : "the tab was not on screen"),
                   settled);
        return;
    }
    sayOutcome(session, outcomeOf(screen), settled);
}

void printTabs(Session& session) {
    const auto& controllers = session.tabs->viewControllers();
    if (session.tree) {
        say("%zu tabs:", controllers.size());
        for (const auto& c : controllers) say(" [%s]", tabTitle(c).c_str());
        say("\n");
    }
    // Numbered as --tab counts them: a tab the login left out keeps its number, said at the login.
    bool first = true;
    for (std::size_t k = 0; k < session.places.size(); ++k) {
        if (session.places[k].index < 0) continue;
        if (!first || session.tree) say("\n");
        first = false;
        printOneTab(session, static_cast<std::size_t>(session.places[k].index), static_cast<int>(k + 1));
    }
}

// --tab N alone: that tab, as the others would be printed.
bool printTab(Session& session, int tab) {
    const auto index = tabIndex(session, tab);
    if (!index) return missing(session, noTab(session, tab));
    printOneTab(session, *index, tab);
    return true;
}

// Taps row `entry` of tab `tab`'s list and prints the page the entry screen loaded.
bool printEntry(Session& session, int tab, int entry) {
    const auto index = tabIndex(session, tab);
    if (!index) return missing(session, noTab(session, tab));
    session.tabs->setSelectedIndex(*index);
    auto navigation = std::dynamic_pointer_cast<ui::NavigationController>(tabController(session, tab));
    auto list = navigation ? std::dynamic_pointer_cast<screens::FeedTableViewController>(navigation->topViewController())
                           : nullptr;
    if (!list || !list->tableView()) return missing(session, tabNumber(tab) + " shows no feed list");
    auto table = list->tableView();
    auto source = table->dataSource();
    if (!source || entry > static_cast<int>(source->tableViewNumberOfRowsInSection(*table, 0)))
        return missing(session, tabNumber(tab) + " has no entry " + std::to_string(entry));
    const auto topBefore = navigation->topViewController();
    const auto presentedBefore = session.tabs->modalViewController();
    const auto playerBefore = list->moviePlayer();
    table->tapRowAtIndexPath(ui::IndexPath{0, entry - 1});
    const bool settled = settle(actionDeadline(session));
    const std::string row = "Row " + std::to_string(entry) + " of tab " + std::to_string(tab);
    auto screen = std::dynamic_pointer_cast<screens::EntryViewController>(navigation->topViewController());
    if (!screen || !screen->webView()) {
        // The row did something else: say what.
        if (auto top = navigation->topViewController(); top && top != topBefore) {
            printScreen(session, row + " opened " + top->className(), top, settled);
            return true;
        }
        say("\n");
        if (auto presented = list->modalViewController() ? list->modalViewController() : session.tabs->modalViewController();
            presented && presented != presentedBefore) {
            say("%s presented %s%s\n", row.c_str(), presented->className().c_str(),
                presented->describeController().c_str());
            sayTree(presented->treeText(1));
            sayOutcome(session, outcomeOf(shownScreen(presented)), settled);
        } else if (auto player = list->moviePlayer(); player && player != playerBefore) {
            auto media = list->entryAt(entry - 1) ? list->entryAt(entry - 1)->getMediaLink() : nullptr;
            // "Played" only of what came and can be played; else what became of it, said below.
            const auto outcome = player->loadOutcome();
            const char* did = outcome.kind == screens::LoadOutcome::Kind::Loaded    ? "played"
                              : outcome.kind == screens::LoadOutcome::Kind::Loading ? "was still loading"
                                                                                    : "could not play";
            say("%s %s %s %s%s\n", row.c_str(), did, media && media->isAudio() ? "the audio" : "the video",
                player->contentURL().c_str(),
                list->audioView() && !list->audioView()->isHidden() ? " in the player strip under the list" : "");
            printNewAlerts(session, "  ");
            sayOutcome(session, outcome, settled);
        } else {
            return missing(session, "row " + std::to_string(entry) + " of " + tabNumber(tab) +
                                        " did nothing that can be shown");
        }
        return true;
    }
    const std::string heading = "Entry " + std::to_string(entry) + " of tab " + std::to_string(tab);
    say("\n");
    if (session.tree) {
        say("== entry %d of tab %d\n", entry, tab);
        sayTree(navigation->treeText());
        // The page's markup whole, its own lines each after a bar under the heading: a line of
        // the page can pass neither for a line of the tree nor for one said of the tab.
        say("\n-- page (%s)\n", screen->webView()->baseURL());
        for (const std::string& line : linesOf(screen->webView()->html())) {
            if (line.empty()) say("  |\n");
            else say("  | %s\n", line);
        }
        printRemarks(screen);
    } else {
        printSummary(heading, screen);
    }
    printNewAlerts(session, "  ");
    sayOutcome(session, outcomeOf(screen), settled);
    return true;
}

// What the page of an html module and the system were given since it was made: scripts evaluated
// in the page, URLs handed to the system, alerts and screens shown.
class PageWatch {
public:
    PageWatch(std::shared_ptr<ui::WebView> web, std::shared_ptr<ui::ViewController> screen,
              std::shared_ptr<ui::ViewController> tabs)
        : web_(std::move(web)), presenters_{std::move(screen), std::move(tabs)} {
        scripts_ = web_->evaluatedScriptCount();
        opened_ = ui::Application::sharedApplication().openedURLs().size();
        for (std::size_t i = 0; i < 2; ++i) presentedBefore_[i] = presenters_[i]->modalViewController();
    }
    void print(Session& session) const {
        // The records keep only the last of what was evaluated and shown: those since the watch began.
        const auto& evaluated = web_->evaluatedScripts();
        const std::size_t newScripts = std::min(web_->evaluatedScriptCount() - scripts_, evaluated.size());
        for (std::size_t i = evaluated.size() - newScripts; i < evaluated.size(); ++i) {
            const auto lines = linesOf(evaluated[i]);
            say("    script: %s\n", lines.front());
            sayFollowingLines(lines, "            ");
        }
        auto openedNow = ui::Application::sharedApplication().openedURLs();
        for (std::size_t i = opened_; i < openedNow.size(); ++i) say("    opened: %s\n", openedNow[i].c_str());
        printNewAlerts(session, "    ");
        // Commands present their screens from the tab bar controller, the page's own from its screen.
        for (std::size_t i = 0; i < 2; ++i) {
            auto presented = presenters_[i]->modalViewController();
            if (!presented || presented == presentedBefore_[i]) continue;
            say("    presented: %s%s\n", presented->className().c_str(), presented->describeController().c_str());
            sayTree(presented->treeText(3));
            presented->dismissModalViewControllerAnimated(false);
        }
    }

private:
    std::shared_ptr<ui::WebView> web_;
    std::shared_ptr<ui::ViewController> presenters_[2];
    std::shared_ptr<ui::ViewController> presentedBefore_[2];
    std::size_t scripts_ = 0, opened_ = 0;
};

// The html module screen of tab `tab`, shown; nullptr (with what was missing said) when it is none.
std::shared_ptr<bridge::WebBridgeViewController> htmlModule(Session& session, int tab) {
    const auto index = tabIndex(session, tab);
    if (!index) {
        missing(session, noTab(session, tab));
        return nullptr;
    }
    session.tabs->setSelectedIndex(*index);
    auto screen = std::dynamic_pointer_cast<bridge::WebBridgeViewController>(shownScreen(tabController(session, tab)));
    if (!screen || !screen->webView()) {
        missing(session, tabNumber(tab) + " shows no HTML module");
        return nullptr;
    }
    return screen;
}

// The module's tab after an action: its summary or tree, and what became of the page it led to.
void printModuleAfter(Session& session, int tab, const std::shared_ptr<bridge::WebBridgeViewController>& screen,
                      const std::string& what) {
    say("\n");
    if (session.tree) {
        say("== tab %d after %s\n", tab, what.c_str());
        sayTree(tabController(session, tab)->treeText());
    } else {
        printSummary("Tab " + std::to_string(tab) + " after " + what, screen);
    }
    printNewAlerts(session, "  ");
    sayOutcome(session, screen->loadOutcome());
}

// Taps each link in tab `tab`'s html page, in order, and prints what the page and the system
// were given.
bool printLinks(Session& session, int tab, const std::vector<std::string>& links) {
    auto screen = htmlModule(session, tab);
    if (!screen) return false;
    auto web = screen->webView();
    say("\nLinks tapped in tab %d\n", tab);
    for (const std::string& link : links) {
        // A relative link, as the page would resolve it.
        std::string url = link;
        if (link.find(':') == std::string::npos)
            if (auto base = foundation::URL::parse(web->request().url))
                if (auto resolved = foundation::URL::parse(link, *base)) url = resolved->absoluteString();
        PageWatch watch(web, screen, session.tabs);
        screen->setLoadFailure("", "");
        const bool asked = web->tapLink(url);
        const bool settled = settle(actionDeadline(session));
        if (!asked) {
            // The page's own rules hand it elsewhere (the system opens it): that is what it does.
            say("  %s: kept off the page\n", url.c_str());
            record(session, Outcome::Loaded, "");
        } else if (!screen->loadFailure().empty()) {
            // The tab's summary below says which page it shows now.
            say("  %s: could not load it: %s\n", url.c_str(), screen->loadFailure().c_str());
            record(session, Outcome::Failed, "");
        } else if (web->isPageStopped()) {
            say("  %s: the page was stopped: %s\n", url.c_str(), web->pageStopReason().c_str());
            record(session, Outcome::Failed, "");
        } else if (!settled) {
            say("  %s: still loading\n", url.c_str());
            sayCutShort(session);
        } else {
            say("  %s: loaded in the page\n", url.c_str());
            record(session, Outcome::Loaded, "");
        }
        watch.print(session);
    }
    printModuleAfter(session, tab, screen, "the links");
    return true;
}

// The banner controller of a feed tab, shown; null when the tab shows none.
std::shared_ptr<ads::AdsViewController> bannerOf(Session& session, int tab) {
    const auto controller = tabController(session, tab);
    if (!controller) return nullptr;
    showTab(session, tab);
    auto list = std::dynamic_pointer_cast<screens::FeedViewController>(shownScreen(controller));
    return list ? list->adManager() : nullptr;
}

// An action on a banner waits for the banner and what the tap opens as for any action, up to
// --wait: the one second a banner's loads count for is the tab's, under which it sits. Its loads
// (counted or not) and `busy` hold the wait; before the tap, they alone do (what an earlier action
// left loading is not the banner's).
bool settleBanner(const std::shared_ptr<ads::AdsViewController>& banner, double deadline,
                  const std::function<bool()>& busy, bool beforeTheTap = false) {
    const auto group = banner ? banner->loadGroup() : nullptr;
    return settle(deadline, [group, busy] { return (group && group->loads() > 0) || (busy && busy()); }, !beforeTheTap);
}

// The custom banner page of a feed tab that shows one, or null.
std::shared_ptr<ads::CustomAdView> bannerPage(Session& session, int tab) {
    auto banner = bannerOf(session, tab);
    return banner ? banner->customAdView() : nullptr;
}

// Taps the element `id` in the custom banner page of a feed tab: a link or a form there slides the
// web panel out over the window, and the banner keeps its page.
bool printTapBannerElement(Session& session, int tab, const std::shared_ptr<ads::CustomAdView>& page,
                           const std::string& id) {
    auto banner = bannerOf(session, tab);
    const double deadline = actionDeadline(session);
    if (!settleBanner(banner, deadline, [page] { return page->isLoading(); }, true)) {
        say("\nElement tapped in the banner of tab %d\n  banner page: %s (still loading)\n", tab,
            page->request().url.c_str());
        sayCutShort(session);
        return true;
    }
    auto panelBefore = screens::WebSliderViewController::panel();
    const std::size_t panelLoadsBefore = panelBefore ? panelBefore->webpageView()->requestedLoads().size() : 0;
    const std::size_t refusedBefore = page->refusedTapCount();
    if (!page->tapElement(id))
        return missing(session, "the banner of " + tabNumber(tab) + " has no element \"" + id + "\" (" +
                                    (page->pageProblem().empty() ? "or its page does not run" : page->pageProblem()) + ")");
    auto panelLoading = [] {
        auto panel = screens::WebSliderViewController::panel();
        return panel && panel->webpageView()->isLoading();
    };
    const bool settled = settleBanner(banner, deadline, [&] { return panelLoading() || page->isLoading(); });
    // The panel this tap slid out (or asked for another page), and what it shows.
    auto panel = screens::WebSliderViewController::panel();
    const bool opened = panel && panel->view()->superview() &&
                        (panel != panelBefore || panel->webpageView()->requestedLoads().size() != panelLoadsBefore);
    // A link (or a form) the banner would not open: the tap asked for a page and got none.
    const bool refused = !opened && page->refusedTapCount() != refusedBefore;
    say("\nElement tapped in the banner of tab %d\n  #%s: tapped%s\n", tab, id.c_str(),
        refused ? ", and the banner refused what it asked to open" : "");
    if (refused) {
        say("    banner page: %s\n", page->request().url.c_str());
        printNewAlerts(session, "    ");
        const auto& tap = page->lastRefusedTap();
        sayOutcome(session, screens::LoadOutcome::failed(tap.address, "the banner refused it: " + tap.reason));
        return true;
    }
    if (opened) {
        auto web = panel->webpageView();
        say("    panel: %s\n", web->request().url.c_str());
        if (std::string text = pageText(session, *web, 300); !text.empty()) say("      text: %s\n", text.c_str());
    }
    say("    banner page: %s\n", page->request().url.c_str());
    printNewAlerts(session, "    ");
    sayOutcome(session, opened ? outcomeOf(panel) : ui::webPageOutcome(*page), settled);
    return true;
}

// The Banzo text or image ad a feed tab's banner shows, or null.
std::shared_ptr<banzo::BanzoOldSchoolSingleAdView> banzoAdOf(const std::shared_ptr<ads::AdsViewController>& banner) {
    auto view = banner ? banner->banzoView() : nullptr;
    if (view)
        for (const auto& subview : view->subviews())
            if (subview->tag() == banzo::BanzoController::kAdViewTag)
                return std::dynamic_pointer_cast<banzo::BanzoOldSchoolSingleAdView>(subview);
    return nullptr;
}

// Taps the Banzo banner of a feed tab: its click is answered, and the screen it opens (a landing
// page, the browser, a canvas) is printed as a tree with the page's text. The banner is waited
// for first, its ad request included, up to --wait like any action's loads.
bool printTapAd(Session& session, int tab) {
    const auto controller = tabController(session, tab);
    if (!controller) return missing(session, noTab(session, tab));
    auto banner = bannerOf(session, tab);
    auto list = std::dynamic_pointer_cast<screens::FeedViewController>(shownScreen(controller));
    const double deadline = actionDeadline(session);
    const bool bannerSettled = settleBanner(
        banner, deadline,
        [banner] { return banner && banner->loadOutcome().kind == screens::LoadOutcome::Kind::Loading; }, true);
    auto ad = banzoAdOf(banner);
    if (!ad) {
        const auto outcome = banner ? banner->loadOutcome() : screens::LoadOutcome::loaded();
        if (!bannerSettled || outcome.kind == screens::LoadOutcome::Kind::Loading) {
            say("\nBanner ad of tab %d: still waiting for its ad\n", tab);
            sayCutShort(session);
            return true;
        }
        if (outcome.kind == screens::LoadOutcome::Kind::Failed) {
            // The banner is there and its ad could not be had: a load that failed, said why.
            say("\nBanner ad of tab %d: no ad to tap\n", tab);
            sayOutcome(session, outcome);
            return true;
        }
        return missing(session, tabNumber(tab) + " shows no Banzo banner with an ad to tap");
    }
    say("\nBanner ad tapped in tab %d\n", tab);
    // A tap where the ad is on screen goes through the window; else straight to the ad.
    auto window = ad->window();
    const ui::Rect frame = ad->convertRectToView(ad->bounds(), nullptr);
    const ui::Point centre{frame.midX(), frame.midY()};
    if (window && window->hitTest(centre, nullptr) == ad) window->tap(centre, foundation::Date::now().seconds);
    else ad->clickDidHappen();
    const bool settled = settleBanner(banner, deadline, [list] {
        auto modal = list ? list->modalViewController() : nullptr;
        return modal && modal->loadOutcome().kind == screens::LoadOutcome::Kind::Loading;
    });
    auto modal = list ? list->modalViewController() : nullptr;
    if (!modal) {
        if (auto clicked = ad->ad(); clicked && !clicked->clickFailure().empty()) {
            // The banner was there and its click failed: a load that failed, said why.
            sayOutcome(session, screens::LoadOutcome::failed(clicked->jsonpUrl().value_or(""), clicked->clickFailure()));
            return true;
        }
        if (!settled) {
            sayCutShort(session);
            return true;
        }
        return missing(session, "the tap on the banner of " + tabNumber(tab) + " opened nothing");
    }
    sayTree(modal->treeText());
    if (auto page = std::dynamic_pointer_cast<banzo::BanzoWebViewController>(modal))
        say("  page %s: \"%s\"\n", page->webView()->request().url.c_str(),
            pageText(session, *page->webView(), 300).c_str());
    printNewAlerts(session, "  ");
    sayOutcome(session, outcomeOf(modal), settled);
    return true;
}

// The Mirabel ad view of a feed tab that shows one, or null.
std::shared_ptr<mirabel::MirabelAdView> mirabelBanner(Session& session, int tab) {
    auto banner = bannerOf(session, tab);
    return banner ? banner->mirabelAdView() : nullptr;
}

// Taps the element `id` in a feed tab's Mirabel ad: its script talks to the app through the
// bridge (an expansion slides the expanded ad up; tracking calls leave 100 ms later).
bool printTapMirabelElement(Session& session, int tab, const std::shared_ptr<mirabel::MirabelAdView>& view,
                            const std::string& id) {
    // What the banner is still loading (its ad's page) is waited for first, as any action's loads.
    auto banner = bannerOf(session, tab);
    const double deadline = actionDeadline(session);
    settleBanner(banner, deadline, [view] {
        auto page = view->adVC() ? view->adVC()->getWebView() : nullptr;
        return page && page->isLoading();
    }, true);
    auto controller = view->adVC();
    auto page = controller ? controller->getWebView() : nullptr;
    if (!page || !page->tapElement(id))
        return missing(session, "the Mirabel ad of " + tabNumber(tab) + " has no element \"" + id +
                                    "\" (or its page does not run)");
    // The expansion slides up (an animation), and the bridge's script sends the tap's tracking
    // calls together a moment later (it batches them for 100 ms).
    const double batched = now() + 0.15;
    const bool settled = settleBanner(banner, deadline, [batched] { return animating() || now() < batched; });
    say("\nElement tapped in the Mirabel ad of tab %d\n  #%s: tapped\n", tab, id.c_str());
    auto modal = controller ? std::dynamic_pointer_cast<mirabel::MMModalAdViewController>(controller->modalAdVC())
                            : nullptr;
    if (modal && modal->view()->superview()) {
        say("  expanded ad: %s\n", pageText(session, *modal->webView()).c_str());
        if (auto bar = modal->navigationBar()) say("    title: %s\n", bar->topItem()->title().c_str());
    } else {
        say("  expanded ad: none\n");
    }
    if (auto event = controller ? controller->event() : nullptr) {
        say("  the ad's event:");
        for (const auto& key : event->strings().keys())
            say(" %s=%s", key.c_str(), event->strings()[key].stringValue().c_str());
        for (const auto& key : event->numbers().keys())
            if (key.rfind("demo", 0) == 0) say(" %s=%s", key.c_str(), event->numbers()[key].stringValue().c_str());
        say("\n");
    }
    printNewAlerts(session, "  ");
    // The expanded ad says what became of its page; else the ad's own page does.
    const bool expanded = modal && modal->view()->superview();
    sayOutcome(session, expanded ? outcomeOf(modal) : outcomeOf(controller), settled);
    return true;
}

// Taps the element `id` in tab `tab`'s html page (or in a feed tab's custom banner or Mirabel ad):
// its handlers run and what they start follows.
bool printTapElement(Session& session, int tab, const std::string& id) {
    if (auto page = bannerPage(session, tab)) return printTapBannerElement(session, tab, page, id);
    if (auto view = mirabelBanner(session, tab)) return printTapMirabelElement(session, tab, view, id);
    auto screen = htmlModule(session, tab);
    if (!screen) return false;
    auto web = screen->webView();
    PageWatch watch(web, screen, session.tabs);
    if (!web->tapElement(id))
        return missing(session, "the page of " + tabNumber(tab) + " has no element \"" + id + "\" (or does not run)");
    const bool settled = settle(actionDeadline(session));
    say("\nElement tapped in tab %d\n  #%s: tapped\n", tab, id.c_str());
    if (!settled) sayCutShort(session);
    watch.print(session);
    printModuleAfter(session, tab, screen, "the tap");
    return true;
}

// Moves the program's clock on by `seconds`, lets what the timers due meanwhile started settle and
// prints tab `tab`. The clock goes from one timer of the main loop to the next, each run as it
// falls due, so a move costs what its timers cost whatever its length; one whose timers cannot
// all run within the action's wait ends there, and says how far the clock came.
bool printAdvance(Session& session, int tab, double seconds) {
    auto screen = htmlModule(session, tab);
    if (!screen) return false;
    PageWatch watch(screen->webView(), screen, session.tabs);
    const double deadline = actionDeadline(session);
    const foundation::Date start = foundation::Clock::now(), target = start.addingSeconds(seconds);
    // Seconds as a person reads them: whole, or to the millisecond, never in powers of ten.
    auto inSeconds = [](double value) { return foundation::stringWithFormat("%.10g", std::round(value * 1000) / 1000); };
    const std::string asked = inSeconds(seconds);
    QLOG(nullptr, "Moving the program's clock on %s seconds, timer by timer", asked.c_str());
    bool moved = false;
    while (!moved && now() < deadline) {
        runDueWork(deadline);
        const auto next = foundation::RunLoop::main().nextTimerFireDate(foundation::kDefaultRunLoopMode);
        const foundation::Date to = next && *next < target ? *next : target;
        if (to > foundation::Clock::now()) foundation::Clock::advance(to.timeIntervalSince(foundation::Clock::now()));
        if (foundation::Clock::now() >= target && (!next || *next > target)) {
            // What the last move made due runs before the clock is said to have arrived.
            runDueWork(deadline);
            moved = true;
        }
    }
    const std::string came = inSeconds(foundation::Clock::now().timeIntervalSince(start));
    const bool settled = moved && settle(deadline);
    QLOG(nullptr, "The program's clock moved on %s of %s seconds%s", came.c_str(), asked.c_str(),
         !moved ? ": the wait ran out before its timers had run" : settled ? "" : ": what they started was still loading");
    if (moved) say("\nClock moved on %s seconds in tab %d\n", asked.c_str(), tab);
    else say("\nClock moved on %s of %s seconds in tab %d\n", came.c_str(), asked.c_str(), tab);
    if (!moved)
        record(session, Outcome::CutShort,
               foundation::stringWithFormat("(the clock had moved on %s of the %s seconds when the %g-second wait ran out: "
                                            "the timers due after were not run)",
                                            came.c_str(), asked.c_str(), session.wait));
    else if (!settled)
        sayCutShort(session);
    watch.print(session);
    printModuleAfter(session, tab, screen, "the wait");
    return true;
}

// Opens the entry screen's action sheet, picks the service and prints the share screen it
// presents (for SocialNet also the login dialog laid over the window, and whether its page came).
bool printShare(Session& session, const std::string& service) {
    auto navigation = std::dynamic_pointer_cast<ui::NavigationController>(
        session.tabs->viewControllers()[session.tabs->selectedIndex()]);
    auto screen = navigation ? std::dynamic_pointer_cast<screens::EntryViewController>(navigation->topViewController())
                             : nullptr;
    if (!screen) return missing(session, "the row opened no entry page to share from");
    screen->actionButtonTapped();
    auto sheet = ui::ActionSheet::lastShownSheet();
    const std::string choice = service == "twitter" ? "Share on Twitter" : "Share on SocialNet";
    if (!sheet) return missing(session, "the entry page offers no sharing");
    bool offered = false;
    for (int i = 0; i < sheet->numberOfButtons(); ++i) offered = offered || sheet->buttonTitleAtIndex(i) == choice;
    if (!offered) return missing(session, "the entry page does not offer \"" + choice + "\"");
    sheet->pressButtonWithTitle(choice);
    const bool settled = settle(actionDeadline(session));
    auto shared = screen->modalViewController();
    if (!shared) return missing(session, "\"" + choice + "\" presented no share screen");
    say("\n== %s\n", choice);
    sayTree(shared->treeText());
    for (const auto& window : ui::Application::sharedApplication().windows())
        for (const auto& view : window->subviews())
            if (view->className() == "SNLoginDialog") {
                say("-- over the window\n");
                sayTree(view->treeText(1));
                if (auto dialog = std::dynamic_pointer_cast<social::SNDialog>(view))
                    say("-- login page %s\n", dialog->pageStatus().c_str());
            }
    printNewAlerts(session, "  ");
    // The share screen says what became of the login page it laid over the window, too.
    sayOutcome(session, outcomeOf(shared), settled);
    return true;
}

// What a user taps by its title: a button, or an item of a navigation bar or a toolbar.
struct Tappable {
    std::function<bool()> enabled;
    std::function<void()> tap;
};

std::optional<Tappable> findTappable(const std::shared_ptr<ui::View>& view, const std::string& label);

std::optional<Tappable> findInItem(const std::shared_ptr<ui::BarButtonItem>& item, const std::string& label) {
    if (!item) return std::nullopt;
    if (item->title() == label || item->displayName() == label)
        return Tappable{[item] { return item->isEnabled(); }, [item] { item->tap(); }};
    if (auto custom = item->customView()) return findTappable(custom, label);
    return std::nullopt;
}

// Depth first through the view tree.
std::optional<Tappable> findTappable(const std::shared_ptr<ui::View>& view, const std::string& label) {
    if (!view) return std::nullopt;
    if (auto button = std::dynamic_pointer_cast<ui::Button>(view); button && button->currentTitle() == label)
        return Tappable{[button] { return button->isEnabled(); }, [button] { button->tap(); }};
    if (auto toolbar = std::dynamic_pointer_cast<ui::Toolbar>(view))
        for (const auto& item : toolbar->items())
            if (auto found = findInItem(item, label)) return found;
    for (const auto& child : view->subviews())
        if (auto found = findTappable(child, label)) return found;
    return std::nullopt;
}

// On a screen: its navigation bar's items (those it puts there), then its view.
std::optional<Tappable> findTappable(const std::shared_ptr<ui::ViewController>& screen, const std::string& label) {
    if (auto item = screen->navigationItem()) {
        for (const auto& bar : {item->leftBarButtonItem(), item->rightBarButtonItem(), item->backBarButtonItem()})
            if (auto found = findInItem(bar, label)) return found;
        if (auto found = findTappable(item->titleView(), label)) return found;
    }
    return findTappable(screen->view(), label);
}

// Shows tab `tab` and answers the screen in front: the one it shows, or the one presented over
// it. Nothing when there is no such tab.
std::shared_ptr<ui::ViewController> frontScreen(Session& session, int tab) {
    const auto controller = tabController(session, tab);
    if (!controller) return nullptr;
    showTab(session, tab);
    auto screen = shownScreen(controller);
    while (auto presented = screen->modalViewController()) screen = shownScreen(presented);
    return screen;
}

// Taps the button titled `label` on the screen tab `tab` shows (or on the screen presented over
// it) and prints the screen presented then, else the tab's screen as it now stands, and alerts;
// what the tap sent (a message) says whether it went.
bool printTap(Session& session, int tab, const std::string& label) {
    auto screen = frontScreen(session, tab);
    if (!screen) return missing(session, noTab(session, tab));
    auto button = findTappable(screen, label);
    if (!button) return missing(session, tabNumber(tab) + " shows no button or bar item \"" + label + "\"");
    if (!button->enabled())
        return missing(session, "the button \"" + label + "\" of " + tabNumber(tab) + " is disabled" +
                                    (std::dynamic_pointer_cast<messages::MessageViewController>(screen)
                                         ? " (--type a message first)"
                                         : ""));
    button->tap();
    // A message screen mails through streams on the main loop: it is busy while it sends.
    auto message = std::dynamic_pointer_cast<messages::MessageViewController>(screen);
    const bool settled = settle(actionDeadline(session), [&] { return message && message->isSending(); });
    auto shown = screen->modalViewController() ? shownScreen(screen->modalViewController()) : screen;
    printScreen(session, "Tab " + std::to_string(tab) + " after tapping " + label + (shown != screen ? ": presented" : ""),
                shown, settled);
    // The screen tapped says what became of what it sent, the one presented over it of its own.
    if (shown != screen) sayOutcome(session, outcomeOf(screen));
    return true;
}

// The first text view (or text field) of a view tree, depth first.
std::shared_ptr<ui::View> firstTextInput(const std::shared_ptr<ui::View>& view) {
    if (!view) return nullptr;
    if (std::dynamic_pointer_cast<ui::TextView>(view) || std::dynamic_pointer_cast<ui::TextField>(view)) return view;
    for (const auto& child : view->subviews())
        if (auto found = firstTextInput(child)) return found;
    return nullptr;
}

// Types `text` into the first text view of the screen tab `tab` shows (or the screen presented
// over it), as a user would, key by key through the view's delegate.
bool typeText(Session& session, int tab, const std::string& text) {
    auto screen = frontScreen(session, tab);
    if (!screen) return missing(session, noTab(session, tab));
    auto input = firstTextInput(screen->view());
    auto module = std::dynamic_pointer_cast<bridge::WebBridgeViewController>(screen);
    if (!input && module && module->webView()) {
        // An html module's page: typed into its first text control, whose input and change events
        // the page hears.
        if (!module->webView()->typeText(text))
            return missing(session, "the page of " + tabNumber(tab) + " shows nothing to type into");
        const bool settled = settle(actionDeadline(session));
        say("\nTyped \"%s\" into the page of tab %d\n", text.c_str(), tab);
        // What the page made of it, as its own scripts left it.
        if (std::string shown = module->webView()->pageText(); !shown.empty()) say("  text: %s\n", shown.c_str());
        printNewAlerts(session, "  ");
        sayOutcome(session, module->loadOutcome(), settled);
        return true;
    }
    if (!input) return missing(session, tabNumber(tab) + " shows nothing to type into");
    if (auto textView = std::dynamic_pointer_cast<ui::TextView>(input)) textView->typeText(text);
    else std::static_pointer_cast<ui::TextField>(input)->typeText(text);
    const bool settled = settle(actionDeadline(session));
    say("\nTyped \"%s\" into the %s of tab %d\n", text.c_str(), input->className().c_str(), tab);
    printNewAlerts(session, "  ");
    sayOutcome(session, outcomeOf(screen), settled);
    return true;
}

// Logs in on the community tab `tab` through its login screen and prints the profile then shown,
// or, when the login did not go through, the login screen still in front with why.
bool printCommunityLogin(Session& session, int tab, const std::string& name, const std::string& password) {
    const auto controller = tabController(session, tab);
    if (!controller) return missing(session, noTab(session, tab));
    showTab(session, tab);
    auto profile = std::dynamic_pointer_cast<social::NingProfileViewController>(shownScreen(controller));
    if (!profile) return missing(session, tabNumber(tab) + " shows no community profile");
    if (profile->ningService() && profile->ningService()->userIsLoggedin()) profile->logoutButtonPressed();
    profile->showLoginController();
    auto login = std::dynamic_pointer_cast<social::NingLoginViewController>(profile->modalViewController());
    if (!login) return missing(session, "the community tab presented no login screen");
    login->view();
    login->usernameField()->setText(name);
    login->passwordField()->setText(password);
    login->loginButtonPressed();
    // The profile loads once the login screen has gone: one wait for both.
    const double deadline = actionDeadline(session);
    settle(deadline);
    const bool settled = settle(deadline);
    const bool failed = login->loadOutcome().kind != screens::LoadOutcome::Kind::Loaded;
    auto shown = profile->modalViewController() ? shownScreen(profile->modalViewController())
                                                : std::static_pointer_cast<ui::ViewController>(profile);
    const std::string heading = "Tab " + std::to_string(tab) +
                                (failed ? " after the login as " + name + " failed" : " after logging in as " + name);
    printScreen(session, heading, shown, settled);
    if (failed && shown != login) sayOutcome(session, login->loadOutcome());
    return true;
}

// --login: taken at the launch's login screen when the app showed one (the tabs came of it: it is
// no community's login, and no password goes to another server than the one it was typed for),
// else the community login of tab `tab`.
bool printLogin(Session& session, int tab, const std::string& name, const std::string& password) {
    if (session.loggedInAtLaunch) return true;
    if (!tab)
        return missing(session, "--login found no login screen before the tabs, and no --tab says which community");
    return printCommunityLogin(session, tab, name, password);
}

// ---- The login screen before the tabs -------------------------------------------------------------

// The login screen the launch shows while it stands: the app shows nothing else until a login
// goes through.
std::shared_ptr<screens::LoginViewController> launchLoginScreen(const Session& session) {
    if (session.delegate->tabBarController()) return nullptr;
    return std::dynamic_pointer_cast<screens::LoginViewController>(session.delegate->loginViewController());
}

// The login screen as it stands: its heading, its fields (the password's length only) or its tree,
// the alerts since the last printed and what became of the last login.
void printLoginScreen(Session& session, const std::string& heading,
                      const std::shared_ptr<screens::LoginViewController>& login, bool settled = true) {
    if (session.tree) {
        say("== %s\n", heading);
        sayTree(ui::Application::sharedApplication().treeText());
    } else {
        say("%s\n", heading);
        say("  fields: %s \"%s\", %s (%zu characters, hidden)\n", login->usernameField()->placeholder(),
            login->usernameField()->text(), login->passwordField()->placeholder(),
            foundation::utf16Length(login->passwordField()->text()));
    }
    printNewAlerts(session, "  ");
    sayOutcome(session, outcomeOf(login), settled);
}

// Logs in at the launch's login screen as a user would: the name typed into its first field, the
// password into the second, and the return key pressed there. The tabs follow a login that goes
// through; one that does not leaves the screen standing with its "Login Failed" alert, printed.
// Answers whether the tabs came. The tabs' waits start as they come.
bool logInAtLaunch(Session& session, const std::shared_ptr<screens::LoginViewController>& login, const std::string& name,
                   const std::string& password) {
    login->usernameField()->typeText(name);
    login->passwordField()->typeText(password);
    login->passwordField()->pressReturn();
    const auto loggingIn = [login] { return login->loadOutcome().kind == screens::LoadOutcome::Kind::Loading; };
    const bool settled = settle(actionDeadline(session), loggingIn, false);
    if (session.delegate->tabBarController()) {
        session.loggedInAtLaunch = true;
        say("Login screen: logged in as %s\n", name);
        // The tabs it left out (the message forms of an encrypted app, without a key for them),
        // numbered as --tab counts them.
        int number = 0;
        for (const auto& place : session.delegate->tabPlaces()) {
            ++number;
            if (place.tab) continue;
            say("  %s (\"%s\") is left out: %s\n", tabNumber(number), place.name, place.leftOut);
            sayError("quillan: the login left out %s (\"%s\"): %s\n", tabNumber(number), place.name, place.leftOut);
        }
        printNewAlerts(session, "  ");
        record(session, Outcome::Loaded, "");
        say("\n");
        return true;
    }
    printLoginScreen(session,
                     settled ? "Login screen after the login as " + name + " failed"
                             : "Login screen while logging in as " + name,
                     login, settled);
    return false;
}

// ---- The run's own errands ------------------------------------------------------------------------

// The configuration update the app asked for as it became active, said on a line of the run's
// own. No tab waits for it: it is given the launch's wait (--wait seconds from launch, as the tab
// the launch shows, running beside the tabs), and one still loading then was cut short (status 6).
// One that failed or was refused leaves the configuration in use as it was, for this run and the
// next, and is said without changing the status: nothing printed came from it.
void printUpdate(Session& session, const core::GlobalVariables& configuration) {
    using Stage = core::GlobalVariables::UpdateState::Stage;
    const auto loading = [&] { return configuration.updateState().stage == Stage::Loading; };
    if (loading()) settle(session.launchDeadline, loading, false);
    const auto update = configuration.updateState();
    if (update.stage == Stage::NotAsked) return;
    const std::string from = "configuration update from " + quoted(update.address) + ": ";
    switch (update.stage) {
    case Stage::NotAsked: break;
    case Stage::Unreachable: say("\n%snot asked: %s\n", from, update.reason); break;
    case Stage::Loading:
        session.record.push_back(Outcome::CutShort);
        say("\n%sstill loading when the %g-second wait ran out (the configuration in use is kept)\n", from,
            session.wait);
        break;
    case Stage::Installed: say("\n%sinstalled (later launches start with it)\n", from); break;
    case Stage::Refused: say("\n%srefused: %s; the configuration in use is kept\n", from, update.reason); break;
    case Stage::Failed: say("\n%sfailed: %s; the configuration in use is kept\n", from, update.reason); break;
    }
}

// ---- Ended by a signal ----------------------------------------------------------------------------

// What the run has printed reaches its output when SIGINT or SIGTERM ends it. Standard output to a
// file or a pipe is held in a buffer until the buffer fills, and a signal's own action would end
// the run with it unwritten. So the signals' handler only tells a thread of the run's own (through
// a pipe: a write is all a handler may safely do), which writes out what standard output holds and
// then ends the run by the same signal, as the signal would have ended it. A second signal meanwhile
// (an output that takes no more, say) ends it at once.
class OutputKeptOnSignal {
public:
    OutputKeptOnSignal() {
        if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return;
        gWake.store(wake_[1]);
        struct sigaction action {};
        action.sa_handler = [](int signal) {
            const int saved = errno;
            const auto byte = static_cast<unsigned char>(signal);
            [[maybe_unused]] const auto written = ::write(gWake.load(), &byte, 1);
            errno = saved;
        };
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        // A signal the run was started to ignore (as a shell starts a job in the background) stays
        // ignored.
        for (std::size_t i = 0; i < std::size(kSignals); ++i)
            taken_[i] = ::sigaction(kSignals[i], nullptr, &before_[i]) == 0 && before_[i].sa_handler != SIG_IGN;
        watcher_ = std::thread([this] { watch(); });
        for (std::size_t i = 0; i < std::size(kSignals); ++i)
            if (taken_[i]) ::sigaction(kSignals[i], &action, nullptr);
    }
    ~OutputKeptOnSignal() {
        if (!watcher_.joinable()) return;
        std::fflush(stdout);
        for (std::size_t i = 0; i < std::size(kSignals); ++i)
            if (taken_[i]) ::sigaction(kSignals[i], &before_[i], nullptr);
        const unsigned char leave = 0;
        while (::write(wake_[1], &leave, 1) < 0 && errno == EINTR) {
        }
        watcher_.join();
        gWake.store(-1);
        ::close(wake_[0]);
        ::close(wake_[1]);
    }
    OutputKeptOnSignal(const OutputKeptOnSignal&) = delete;
    OutputKeptOnSignal& operator=(const OutputKeptOnSignal&) = delete;

private:
    static constexpr int kSignals[] = {SIGINT, SIGTERM};
    static inline std::atomic<int> gWake{-1};

    void watch() {
        unsigned char which = 0;
        while (true) {
            pollfd ready{wake_[0], POLLIN, 0};
            if (::poll(&ready, 1, -1) < 0 && errno != EINTR) return;
            const ssize_t got = ::read(wake_[0], &which, 1);
            if (got == 1) break;
            if (got == 0 || (errno != EAGAIN && errno != EINTR)) return;
        }
        if (which == 0) return; // the run is ending of itself
        for (std::size_t i = 0; i < std::size(kSignals); ++i)
            if (taken_[i]) std::signal(kSignals[i], SIG_DFL);
        std::fflush(stdout);
        std::fflush(stderr);
        ::raise(which);
    }

    int wake_[2] = {-1, -1};
    struct sigaction before_[std::size(kSignals)] {};
    bool taken_[std::size(kSignals)] = {};
    std::thread watcher_;
};

// ---- Setting up ----------------------------------------------------------------------------------

// Log lines go to a file in the sandbox unless --verbose; the file is kept open for the run.
using foundation::LogFile;

// Why the bundle cannot be run, or nothing: it is a folder holding a readable global.plist.
std::optional<std::string> bundleProblem(const std::string& bundle) {
    std::error_code ec;
    const auto kind = std::filesystem::status(bundle, ec).type();
    if (kind == std::filesystem::file_type::not_found) return "there is no bundle folder at " + bundle;
    if (ec) return "cannot read the bundle folder " + bundle + ": " + ec.message();
    if (kind != std::filesystem::file_type::directory)
        return "the bundle " + bundle + " is not a folder (a bundle is a folder holding global.plist)";
    const std::string seed = bundle + "/global.plist";
    if (!std::filesystem::exists(seed, ec)) return "the bundle " + bundle + " has no global.plist";
    // The reader's reason names the line where it knows it: a user's typo is found at once.
    if (std::string why; !foundation::PropertyList::readDictionaryFile(seed, &why))
        return "global.plist is not a readable property list with a dictionary at its root: " + seed + ": " + why;
    return {};
}

// Why the app cannot run with its configuration, or nothing (the check an update passes too). It
// names the file read: the home's copy may hold what the app-manager server sent an older version.
std::optional<std::string> configurationProblem() {
    auto problem = core::GlobalVariables::configurationProblem(core::GlobalVariables::getPlist());
    if (!problem) return {};
    const std::string source = core::GlobalVariables::vars()->sourcePath();
    if (source == core::GlobalVariables::copyPath())
        return *problem + " (read from " + source + ", the home's copy of the configuration: without it the next run " +
               "starts again from the bundle's global.plist)";
    return *problem + " (read from " + source + ")";
}

// Where the configuration still holds the demo's "@BASE@" placeholder (key paths, the first few):
// a copy of the demo's template bundle that scripts/demo did not fill in.
std::vector<std::string> unfilledPlaceholders() {
    std::vector<std::string> found;
    std::function<void(const foundation::Value&, const std::string&, int)> walk =
        [&](const foundation::Value& value, const std::string& path, int depth) {
            if (found.size() >= 5 || depth > 32) return;
            if (const std::string* text = value.string()) {
                if (text->find("@BASE@") != std::string::npos) found.push_back(path);
            } else if (const auto* dictionary = value.dictionary()) {
                for (const auto& [key, child] : *dictionary) walk(child, path.empty() ? key : path + "." + key, depth + 1);
            } else if (const auto* array = value.array()) {
                for (std::size_t i = 0; i < array->size(); ++i) walk((*array)[i], path + "." + std::to_string(i), depth + 1);
            }
        };
    walk(foundation::Value(core::GlobalVariables::getPlist()), "", 0);
    return found;
}

// ---- What the configuration rules out -----------------------------------------------------------

// Whether the launch shows a login screen before the tabs (the configuration check holds that the
// configuration then names where to log in).
bool loginAtLaunch() { return core::GlobalVariables::boolForKeyPath("configuration.login"); }

// A tab as the configuration will have the shell make it.
struct ConfiguredTab {
    std::string name;
    std::string kind; // as the summary names the screen: "feed list", "album", "HTML module", ...
    bool isFeedList() const { return kind == "feed list" || kind == "location feed list"; }
};

std::string moduleKind(const foundation::Value& module) {
    const foundation::Value& fields = module["fields"];
    const std::string type = fields["type"].stringValue();
    if (type == "album") return "album";
    if (type == "html") return "HTML module";
    if (type == "ning") return "community profile";
    if (type == "georss") return "location feed list";
    if (type == "message")
        return fields["settings"]["fields"]["method"].stringValue() == "email" ? "e-mail form" : "message form";
    return "feed list"; // the shell shows every other module as a feed list
}

// The tabs the shell will make of the configuration's modules, in the order it puts them: the
// user's saved order applies, and a message module of an encrypted configuration whose key is not
// set yet makes no tab. `settings` are the --setting values the run writes before launch.
std::vector<ConfiguredTab> configuredTabs(const std::vector<std::pair<std::string, std::string>>& settings) {
    const foundation::Value modulesValue = core::GlobalVariables::valueForKeyPath("modules");
    if (!modulesValue.isArray()) return {};
    const auto& modules = *modulesValue.array();
    auto defaults = foundation::UserDefaults::standardUserDefaults();
    auto setting = [&](const std::string& key) {
        for (auto it = settings.rbegin(); it != settings.rend(); ++it)
            if (it->first == key) return foundation::Value(it->second);
        return defaults->objectForKey(key);
    };
    std::vector<std::string> names;
    for (const auto& module : modules) names.push_back(module["fields"]["name"].stringValue());
    const auto slots = shell::savedTabSlots(setting(shell::kTabBarItemOrderKey), names, nullptr);
    // The login at launch brings the key, or says there is none, before the tabs are made.
    const bool withoutKey = core::GlobalVariables::boolForKeyPath("configuration.encryption") &&
                            !setting("encryption_key_set").boolValue() && !loginAtLaunch();
    std::map<std::size_t, ConfiguredTab> bySlot;
    for (std::size_t i = 0; i < modules.size(); ++i) {
        if (withoutKey && modules[i]["fields"]["type"].stringValue() == "message") continue;
        bySlot[slots ? (*slots)[i] : i] = ConfiguredTab{names[i], moduleKind(modules[i])};
    }
    std::vector<ConfiguredTab> tabs;
    for (auto& [slot, tab] : bySlot) tabs.push_back(std::move(tab));
    return tabs;
}

std::string withArticle(const std::string& kind) {
    const bool vowel = !kind.empty() && (std::string("aeiou").find(kind[0]) != std::string::npos || kind.rfind("HTML", 0) == 0);
    return (vowel ? "an " : "a ") + kind;
}

// The ad network whose banner a feed list shows, as the configuration sets it; empty when the
// settings make none (the banner line of each feed list then says why).
std::string configuredAdNetwork() {
    const auto setting = ads::AdsViewController::slotSetting();
    return setting.hosted && setting.network ? setting.network->adType : "";
}

std::string adSettings() {
    using Fault = ads::AdsViewController::SlotSetting::Fault;
    const auto type = core::GlobalVariables::textForKeyPath("configuration.ad_type");
    if (!type || type->empty()) return "the configuration names no ad_type";
    std::string settings = "ad_type is \"" + *type + "\"";
    switch (ads::AdsViewController::slotSetting().fault) {
    case Fault::UnknownType: return settings + ", which names no ad network";
    case Fault::EmptyTag: return settings + " with an empty ad_tag";
    case Fault::NoTag: return settings + " with no ad_tag";
    default: return settings;
    }
}

// Why the actions asked for cannot be done on the tabs this configuration makes, or nothing.
Refusal ruledOutByConfiguration(const Options& options, const std::vector<ConfiguredTab>& tabs) {
    const int n = options.tab ? options.tab : (options.tapAd ? 1 : 0);
    if (n < 1 || n > static_cast<int>(tabs.size())) return {};
    const ConfiguredTab& tab = tabs[static_cast<std::size_t>(n - 1)];
    const std::string which = tabNumber(n) + " (\"" + tab.name + "\") is " + withArticle(tab.kind);
    const bool html = tab.kind == "HTML module";
    if (options.entry && !tab.isFeedList()) return "--entry needs a feed list, and " + which;
    if (!options.share.empty() && !core::GlobalVariables::boolForKeyPath("configuration.share_" + options.share))
        return "--share " + options.share + " needs configuration.share_" + options.share +
               ", which the configuration does not set";
    if (!options.links.empty() && !html) return "--link needs an HTML module, and " + which;
    for (const auto& [id, seconds] : options.pageSteps) {
        if (html) break;
        if (id.empty()) return "--advance needs an HTML module, and " + which;
        const std::string network = configuredAdNetwork();
        if (!tab.isFeedList())
            return "--tap-element needs an HTML module or a feed list whose banner is a page, and " + which;
        if (network != "custom" && network != "mirabel")
            return "--tap-element on a feed list taps its banner's page (ad_type \"custom\" or \"mirabel\"), and " +
                   adSettings();
    }
    if (options.tapAd) {
        if (!tab.isFeedList()) return "--tap-ad needs a feed list's Banzo banner, and " + which;
        if (configuredAdNetwork() != "banzo") return "--tap-ad taps a Banzo banner, and " + adSettings();
    }
    if (options.login && !loginAtLaunch() && tab.kind != "community profile")
        return "--login needs a community tab, and " + which;
    return {};
}

} // namespace

int main(int argc, char** argv) {
    holdClosedStandardStreams();
    OutputKeptOnSignal keepOutput;
    // What the app makes (its sandbox, its stores, their journals, its logs) is the user's alone,
    // whichever part of the program or library makes it.
    ::umask(077);
    Options options;
    if (auto refusal = parseArguments(argc, argv, options)) return refuse(*refusal);
    if (options.help) {
        printHelp();
        return withOutputWritten(0);
    }

    // Nothing is written (the home, its configuration copy, the log, the settings, the keychain)
    // until every check that can refuse the run has passed: a refused run leaves the home as it
    // found it.
    if (auto problem = bundleProblem(options.bundle)) return fail(*problem);
    std::string home = options.home;
    if (home.empty()) {
        const char* env = std::getenv("QUILLAN_HOME");
        if (env && *env) home = env;
    }
    // Else the user's own folder holds it; never a shared one, which another user could make first.
    if (home.empty()) {
        const auto user = foundation::userHomeDirectory();
        if (!user)
            return fail("there is no home for the app: HOME is not set, and the user database names no home for user " +
                        std::to_string(::geteuid()) + "; set HOME, or give --home DIR or QUILLAN_HOME");
        home = (std::filesystem::path(*user) / ".quillan").string();
    }
    {
        std::error_code ec;
        if (auto kind = std::filesystem::status(home, ec).type();
            kind != std::filesystem::file_type::not_found && kind != std::filesystem::file_type::directory && !ec)
            return fail("the home " + home + " is not a folder");
        foundation::setHomeDirectory(home);
    }
    foundation::setBundleDirectory(std::filesystem::absolute(options.bundle).string());

    // Until the log's place is known, its lines wait here; a run refused meanwhile shows them only
    // with --verbose, as they would have been shown.
    auto early = std::make_shared<std::vector<std::string>>();
    foundation::setLogSink([early](const std::string& line) { early->push_back(line); });
    auto endEarly = [&] {
        foundation::setLogSink(nullptr);
        if (options.verbose)
            for (const std::string& line : *early) sayLogLine(line);
    };
    // The configuration the run would use, read as it stands, to check the arguments against.
    if (core::GlobalVariables::openWithoutWriting()->isLoaded()) {
        Refusal problem = configurationProblem(), refusal;
        if (!problem) {
            const auto tabs = configuredTabs(options.settings);
            if (options.tab > static_cast<int>(tabs.size()) && !tabs.empty())
                refusal = "--tab " + std::to_string(options.tab) + " is past the last of the " +
                          std::to_string(tabs.size()) + " tabs";
            else if (options.login && !options.tab && !loginAtLaunch())
                refusal = "--login needs --tab to say which community tab (the configuration turns no login on at "
                          "launch)";
            else
                refusal = ruledOutByConfiguration(options, tabs);
        }
        if (problem || refusal) endEarly();
        if (problem) return fail(*problem);
        if (refusal) return refuse(*refusal);
    }

    // The run goes ahead.
    {
        std::error_code ec;
        std::filesystem::create_directories(home, ec);
        if (ec) {
            endEarly();
            return fail("cannot make the home folder " + home + ": " + ec.message());
        }
        std::ofstream probe(home + "/.writable");
        if (!probe) {
            endEarly();
            return fail("the home folder " + home + " is not writable");
        }
        probe.close();
        std::filesystem::remove(home + "/.writable", ec);
    }
    // Only now is the settings file repaired, and the settings given saved, before anything else
    // of the run is written: a run that cannot save them goes no further. A file that cannot be
    // used keeps them in memory instead (said below).
    auto defaults = foundation::UserDefaults::standardUserDefaults();
    defaults->repairFile();
    for (const auto& [key, value] : options.settings) defaults->setString(value, key);
    if (foundation::Error error; !options.settings.empty() && defaults->problem().empty() && !defaults->synchronize(&error)) {
        endEarly();
        return fail("the settings could not be saved: " + error.localizedDescription());
    }
    // The copy is seeded or replaced now, as the holder finds it needs.
    const auto configuration = core::GlobalVariables::openForWriting();
    const bool loaded = configuration->isLoaded();

    LogFile logFile;
    if (!options.verbose) {
        std::string path = foundation::stringByAppendingPathComponent(
            foundation::stringByAppendingPathComponent(foundation::libraryDirectory(), "Logs"), "quillan.log");
        if (!logFile.open(path)) {
            foundation::setLogSink(nullptr);
            return fail("cannot write the log file " + path + " (try --verbose)");
        }
    } else {
        // Lines about pages carry the pages' own text: on the terminal, as escaped as the rest.
        foundation::setLogSink([](const std::string& line) { sayLogLine(line); });
    }
    // What reading the configuration logged (a copy seeded again, say) is kept, whatever follows.
    for (const std::string& line : *early) {
        if (options.verbose) sayLogLine(line);
        else logFile.write(line);
    }

    if (std::string problem = defaults->problem(); !problem.empty()) sayError("quillan: %s\n", problem.c_str());

    if (!loaded) return fail(core::kGlobalVariablesInitError);
    if (auto unfilled = unfilledPlaceholders(); !unfilled.empty()) {
        std::string where;
        for (const auto& path : unfilled) where += (where.empty() ? "" : ", ") + path;
        QLOG(nullptr, "The configuration still holds the placeholder @BASE@ (at %s): it is the demo's template, which "
                      "scripts/demo fills in with its server's address; no address holding it can be loaded",
             where.c_str());
    }
    // Checked above on the same files; a copy that could not be written leaves the run with the seed.
    if (auto problem = configurationProblem()) return fail(*problem);
    // A keychain sealed with another key is kept for that key: the run goes on without it. So is
    // any keychain while the key file may not be used, which is never replaced by a new key.
    const auto keychain = security::Keychain::shared();
    const auto sayKeychainKeyFault = [&keychain](const security::Keychain::KeyFault& fault) {
        sayError("quillan: the keychain key %s %s, so it is not used: the keychain %s is neither read nor written, and "
                 "what this run keeps in the keychain lasts for this run only; %s\n",
                 security::Keychain::keyPath().string(), fault.why, keychain->path().string(), fault.remedy);
    };
    const bool keychainKeptAtLaunch = keychain->keptForThisProcessOnly();
    if (const auto fault = keychain->keyFault())
        sayKeychainKeyFault(*fault);
    else if (keychain->unopenable())
        sayError("quillan: the keychain %s cannot be opened with the key %s (another key sealed it, or it is "
                 "damaged): it is left as it is, to open again with its own key; what this run keeps in the keychain "
                 "lasts for this run only, and without that file the next run starts a new keychain with this key\n",
                 keychain->path().string(), security::Keychain::keyPath().string());

    if (options.online) {
        auto flags = std::make_shared<network::FixedReachabilityFlagSource>();
        flags->setFlags("0.0.0.0", network::kReachabilityFlagsReachable);
        flags->setFlags("169.254.0.0", network::kReachabilityFlagsReachable | network::kReachabilityFlagsIsDirect);
        network::NetworkReachabilityTarget::setFlagSource(flags);
    }

    // With --advance the program's clock stands still but for the moves asked for.
    for (const auto& step : options.pageSteps)
        if (step.first.empty()) {
            foundation::Clock::useVirtual(foundation::Clock::now());
            break;
        }

    // A player asks for what it plays, so a run says whether it came.
    ui::MoviePlayer::setLoadsContent(true);
    shell::quillanAppDelegate::initialize();
    Session session;
    session.delegate = std::make_shared<shell::quillanAppDelegate>();
    session.wait = options.wait;
    session.tree = options.tree;
    ui::setTreeTextsWhole(options.tree);
    auto& app = ui::Application::sharedApplication();
    app.setDelegate(session.delegate);
    if (options.fix) {
        maps::ReverseGeocoder::setResolver([](location::LocationCoordinate2D) {
            maps::Placemark place;
            place.locality = "Demo Harbour";
            place.administrativeArea = "Coast";
            return std::optional<maps::Placemark>(place);
        });
    }
    session.launchDeadline = now() + session.wait;
    // The update the launch asks for has the launch's wait, however slowly its server answers.
    configuration->setUpdateWait(session.wait);
    app.launch();
    // The device stands there for the whole run: a location service started later (by the tabs a
    // login lets come, say, or a page's command) is given it too.
    if (options.fix) location::LocationManager::setDevicePosition(*options.fix);
    runDueWork(session.launchDeadline);
    // The tabs are there at once, and each tab printed is waited for as it is shown: the tab the
    // launch shows is not, unless it is printed. A login screen or an intro movie first is the
    // launch's own screen, waited for as a tab would be.
    bool launched = true;
    if (session.delegate->launchError().empty() && !session.delegate->tabBarController())
        launched = settle(session.launchDeadline);

    // A login screen before the tabs: --login logs in there, and the tabs follow a login that goes
    // through.
    const auto login = session.delegate->launchError().empty() ? launchLoginScreen(session) : nullptr;
    if (login && options.login) logInAtLaunch(session, login, options.login->first, options.login->second);
    if (!session.delegate->launchError().empty()) {
        fail(session.delegate->launchError());
        session.record.push_back(Outcome::Unusable);
    } else if (!(session.tabs = session.delegate->tabBarController())) {
        // The screen before the tabs stands: a login screen that no login passed (the one that
        // failed is printed), or another.
        std::string why = "the app shows no tabs yet (the screen it shows before them stands)";
        if (login && options.login) {
            why = "the login as " + options.login->first +
                  (login->loadOutcome().kind == screens::LoadOutcome::Kind::Loading
                       ? " was still on its way when its wait ran out"
                       : " did not go through") +
                  ", and the app still shows its login screen";
        } else if (login) {
            why = "the app shows its login screen before the tabs (--login NAME:PASSWORD logs in there)";
            printLoginScreen(session, "Login screen, before the tabs (--login NAME:PASSWORD logs in there)", login,
                             launched);
        } else {
            if (!options.tree) say("No tabs: the app shows\n");
            sayTree(app.treeText());
            if (!launched) sayCutShort(session);
        }
        // A tab asked for, and whatever an action would act on in it, is not there.
        if (const int tab = options.tab ? options.tab : options.tapAd ? 1 : 0)
            missing(session, "there is no " + tabNumber(tab) + ": " + why);
    } else {
        placeTabs(session);
        // The launch's wait was the wait of the tab it showed; the tabs a login let come wait from
        // when they are printed.
        if (!session.loggedInAtLaunch) session.tabDeadlines[session.tabs->selectedIndex()] = session.launchDeadline;
        // With --tab, that tab alone, then what the actions did, until one finds nothing to act on.
        bool goOn = true;
        if (options.tab) goOn = printTab(session, options.tab);
        else printTabs(session);
        for (auto& step : options.steps) {
            if (!goOn) break;
            goOn = step(session);
        }
    }
    printUpdate(session, *configuration);
    // Every tab that shows stored content has said it; the run as a whole did not go well.
    if (std::string problem = content::CoreDataRepository::storeOpenProblem(); !problem.empty()) {
        fail("the content store could not be opened: " + problem);
        session.record.push_back(Outcome::Unusable);
    }
    const int status = exitStatus(session.record);
    flushOutput();

    // Quitting: the shell cancels every request and waits for background work; the delegate then
    // goes, which saves and closes the store. Only then may statics go.
    const bool orderly = shell::terminateApplication(app);
    // What went on in the log only: the configuration the server sent that this run did not keep,
    // and settings it could not save.
    if (std::string refusal = configuration->updateRefusal(); !refusal.empty())
        sayError("quillan: the configuration update was refused: %s; the configuration read from %s is kept\n",
                 refusal.c_str(), configuration->sourcePath().c_str());
    if (std::string failure = defaults->lockFailure(); !failure.empty())
        sayError("quillan: the settings this run changed were not saved: %s\n", failure.c_str());
    // A keychain this run found it could not use only after the launch (another run wrote it
    // meanwhile under another key, or the key file was spoilt meanwhile): said as the run ends.
    if (!keychainKeptAtLaunch && keychain->keptForThisProcessOnly()) {
        if (const auto fault = keychain->keyFault())
            sayKeychainKeyFault(*fault);
        else
            sayError("quillan: the keychain %s was written by another run while this one ran, and cannot be opened "
                     "with the key %s (another key sealed it, or it is damaged): it is left as it is, and what this "
                     "run kept in the keychain lasted for this run only\n",
                     keychain->path().string(), security::Keychain::keyPath().string());
    }
    // Termination ended the analytics session and sent its report; a session the report did not
    // deliver waits in Library for the next run's.
    say("\nanalytics: %s\n", kestrel::KestrelSession::waitingSessionsLine().c_str());
    app.setDelegate(nullptr);
    session = Session{};
    logFile.close();
    if (!orderly) {
        // Work that would not end is still running: leave without running static destructors
        // under its feet.
        sayError("quillan: background work did not end in time; leaving without tearing it down (exit status %d)\n",
                 kExitUnfinished);
        withOutputWritten(kExitUnfinished);
        std::fflush(nullptr);
        std::_Exit(kExitUnfinished);
    }
    return withOutputWritten(status);
}
