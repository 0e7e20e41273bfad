// quillan: runs an app bundle headless. It launches the app as the handheld would, lets the
// first loads settle, then prints every tab's screen tree.
//
//   quillan --bundle DIR [--home DIR] [--wait SECONDS] [--online] [--location LAT,LNG]
//           [--tab N --entry K] [--setting KEY=VALUE]...
//
// --setting writes a user default before the app launches (how the demo and tests point a
// service's address at a local server); it may be given more than once.
// With --tab and --entry (both 1-based) it then taps row K of tab N's list and prints the entry
// page the entry screen loaded.
//
// --online answers "reachable" for the default route whatever this machine's routes say (the
// demo's feeds are served on 127.0.0.1). --location gives the device a position fix once the
// app has launched (there is no location hardware here) and names it "Demo Harbour".

#include "platform/foundation/FileManager.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/location/LocationManager.h"
#include "platform/maps/MapView.h"
#include "platform/network/NetworkReachability.h"
#include "platform/ui/Application.h"
#include "src/core/GlobalVariables.h"
#include "src/kestrel/KestrelSession.h"
#include "src/net/HTTPRequest.h"
#include "src/screens/EntryViewController.h"
#include "src/screens/FeedTableViewController.h"
#include "src/shell/quillanAppDelegate.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

using namespace quillan;

namespace {

int usage(const char* message) {
    if (message) std::fprintf(stderr, "quillan: %s\n", message);
    std::fprintf(stderr, "usage: quillan --bundle DIR [--home DIR] [--wait SECONDS] [--online] [--location LAT,LNG] [--tab N --entry K] [--setting KEY=VALUE]...\n");
    return 2;
}

int fail(const std::string& message) {
    std::fprintf(stderr, "quillan: %s\n", message.c_str());
    return 1;
}

double now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Pumps the main loop until no request has been in flight for a second, or the limit passes.
void settle(double limit) {
    double deadline = now() + limit;
    double quietSince = now();
    while (now() < deadline) {
        foundation::RunLoop::main().runUntil([] { return false; }, 0.05);
        if (net::HTTPRequest::isNetworkInUse()) quietSince = now();
        else if (now() - quietSince >= 1.0) return;
    }
}

// Taps row `entry` of tab `tab`'s list and prints the page the entry screen loaded.
int printEntry(ui::TabBarController& tabs, int tab, int entry, double wait) {
    const auto& controllers = tabs.viewControllers();
    if (tab > static_cast<int>(controllers.size())) return fail("there is no tab " + std::to_string(tab));
    tabs.setSelectedIndex(static_cast<std::size_t>(tab - 1));
    auto navigation = std::dynamic_pointer_cast<ui::NavigationController>(controllers[tab - 1]);
    auto list = navigation ? std::dynamic_pointer_cast<screens::FeedTableViewController>(navigation->topViewController())
                           : nullptr;
    if (!list || !list->tableView()) return fail("tab " + std::to_string(tab) + " is not a feed list");
    auto table = list->tableView();
    auto source = table->dataSource();
    if (!source || entry > static_cast<int>(source->tableViewNumberOfRowsInSection(*table, 0)))
        return fail("tab " + std::to_string(tab) + " has no entry " + std::to_string(entry));
    table->tapRowAtIndexPath(ui::IndexPath{0, entry - 1});
    settle(wait);
    auto screen = std::dynamic_pointer_cast<screens::EntryViewController>(navigation->topViewController());
    if (!screen || !screen->webView()) return fail("the row did not open an entry screen");
    std::printf("\n== entry %d of tab %d\n", entry, tab);
    std::printf("%s", navigation->treeText().c_str());
    std::printf("\n-- page (%s)\n%s\n", screen->webView()->baseURL().c_str(), screen->webView()->html().c_str());
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    std::string bundle, home;
    double wait = 15;
    bool online = false;
    std::optional<location::Location> fix;
    int tabNumber = 0, entryNumber = 0;
    std::vector<std::pair<std::string, std::string>> settings;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        if (arg == "--bundle") {
            const char* v = next();
            if (!v) return usage("--bundle needs a folder");
            bundle = v;
        } else if (arg == "--home") {
            const char* v = next();
            if (!v) return usage("--home needs a folder");
            home = v;
        } else if (arg == "--wait") {
            const char* v = next();
            if (!v) return usage("--wait needs a number of seconds");
            wait = std::atof(v);
        } else if (arg == "--online") {
            online = true;
        } else if (arg == "--tab" || arg == "--entry") {
            const char* v = next();
            int n = v ? std::atoi(v) : 0;
            if (n < 1) return usage((arg + " needs a number from 1").c_str());
            (arg == "--tab" ? tabNumber : entryNumber) = n;
        } else if (arg == "--location") {
            const char* v = next();
            double lat = 0, lng = 0;
            char comma = 0;
            if (!v || std::sscanf(v, "%lf%c%lf", &lat, &comma, &lng) != 3 || comma != ',')
                return usage("--location needs LAT,LNG");
            fix = location::Location(lat, lng);
        } else if (arg == "--setting") {
            const char* v = next();
            std::string pair = v ? v : "";
            auto equals = pair.find('=');
            if (equals == std::string::npos || equals == 0) return usage("--setting needs KEY=VALUE");
            settings.emplace_back(pair.substr(0, equals), pair.substr(equals + 1));
        } else if (arg == "--help" || arg == "-h") {
            return usage(nullptr);
        } else {
            return usage(("unknown argument " + arg).c_str());
        }
    }
    if (bundle.empty()) return usage("no bundle given");
    std::error_code ec;
    if (!std::filesystem::is_directory(bundle, ec)) return fail("no bundle folder at " + bundle);
    std::string seed = bundle + "/global.plist";
    if (!std::filesystem::exists(seed, ec)) return fail("the bundle has no global.plist: " + seed);
    foundation::Error error;
    auto configuration = foundation::PropertyList::readFile(seed, &error);
    if (!configuration || !configuration->isDictionary())
        return fail("global.plist is not a readable property list with a dictionary at its root: " + seed);

    if (home.empty()) {
        const char* env = std::getenv("QUILLAN_HOME");
        if (env && *env) home = env;
    }
    if (!home.empty()) {
        std::filesystem::create_directories(home, ec);
        std::ofstream probe(home + "/.writable");
        if (!probe) return fail("the home folder is not writable: " + home);
        probe.close();
        std::filesystem::remove(home + "/.writable", ec);
        foundation::setHomeDirectory(home);
    }
    foundation::setBundleDirectory(std::filesystem::absolute(bundle).string());
    if (!settings.empty()) {
        auto defaults = foundation::UserDefaults::standardUserDefaults();
        for (const auto& [key, value] : settings) defaults->setString(value, key);
        defaults->synchronize();
    }

    if (online) {
        auto flags = std::make_shared<network::FixedReachabilityFlagSource>();
        flags->setFlags("0.0.0.0", network::kReachabilityFlagsReachable);
        flags->setFlags("169.254.0.0", network::kReachabilityFlagsReachable | network::kReachabilityFlagsIsDirect);
        network::NetworkReachabilityTarget::setFlagSource(flags);
    }

    if (!core::GlobalVariables::vars()->isLoaded()) return fail(core::kGlobalVariablesInitError);
    shell::quillanAppDelegate::initialize();
    auto delegate = std::make_shared<shell::quillanAppDelegate>();
    auto& app = ui::Application::sharedApplication();
    app.setDelegate(delegate);
    if (fix) {
        maps::ReverseGeocoder::setResolver([](location::LocationCoordinate2D) {
            maps::Placemark place;
            place.locality = "Demo Harbour";
            place.administrativeArea = "Coast";
            return std::optional<maps::Placemark>(place);
        });
    }
    app.launch();
    if (fix) location::LocationManager::simulateLocation(*fix);
    settle(wait);

    if (!delegate->launchError().empty()) return fail(delegate->launchError());
    auto tabs = delegate->tabBarController();
    if (!tabs) {
        std::printf("%s", app.treeText().c_str());
        return 0;
    }
    const auto& controllers = tabs->viewControllers();
    std::printf("%zu tabs:", controllers.size());
    for (const auto& c : controllers) std::printf(" [%s]", c->tabBarItem()->title().c_str());
    std::printf("\n");
    for (std::size_t i = 0; i < controllers.size(); ++i) {
        tabs->setSelectedIndex(i);
        settle(wait);
        std::printf("\n== tab %zu: %s\n", i + 1, controllers[i]->tabBarItem()->title().c_str());
        std::printf("%s", controllers[i]->treeText().c_str());
    }
    if (tabNumber && entryNumber) {
        int status = printEntry(*tabs, tabNumber, entryNumber, wait);
        if (status) return status;
    }
    app.terminate();
    // Termination ended the analytics session; it waits in Library for the next report.
    std::printf("\nanalytics: saved sessions: %zu\n", kestrel::KestrelSession::savedSessions().size());
    return 0;
}
