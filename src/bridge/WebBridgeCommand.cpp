/*
 * Holds the state and helpers that bridge commands share, reads values out of their option
 * dictionaries, and maps class and method names to the code that runs them. A command keeps a web
 * view, through which it evaluates JavaScript, and reaches the application's tab bar controller
 * through the shell to present screens over it. The option helpers work on a dictionary alone and
 * touch no command state. The table is built once, on first use, and after that is only read: a
 * lookup goes by class name first and then by method name within that class.
 */
#include "src/bridge/WebBridgeCommand.h"

#include "src/bridge/CameraCommand.h"
#include "src/bridge/ContactsCommand.h"
#include "src/bridge/FileCommand.h"
#include "src/bridge/MediaCommands.h"
#include "src/bridge/NotificationCommands.h"
#include "src/bridge/SensorCommands.h"
#include "src/bridge/UIControls.h"
#include "src/screens/ApplicationShell.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

namespace quillan::bridge {

// The web view is held by shared ownership, so it lives at least as long as the command does. The
// delegate is held weakly: the command does not keep it alive, and it has to be locked and checked
// before use.
WebBridgeCommand::WebBridgeCommand(std::shared_ptr<ui::WebView> webView, std::weak_ptr<WebBridgeDelegate> gapDelegate,
                                   std::optional<foundation::Dictionary> settings)
    : webView_(std::move(webView)), delegate_(std::move(gapDelegate)), settings_(std::move(settings)) {}

WebBridgeCommand::~WebBridgeCommand() = default;

std::shared_ptr<ui::ApplicationDelegate> WebBridgeCommand::appDelegate() const {
    return ui::Application::sharedApplication().delegate();
}

// Null when there is no shell, so callers must check the result, as presentForPage does.
std::shared_ptr<ui::TabBarController> WebBridgeCommand::appViewController() const {
    auto shell = screens::applicationShell();
    return shell ? shell->tabBarController() : nullptr;
}

// Without a web view the text is dropped silently, and the result of the evaluation is ignored
// either way.
void WebBridgeCommand::writeJavascript(const std::string& text) {
    if (webView_) webView_->stringByEvaluatingJavaScriptFromString(text);
}

// Returns true once the presentation has been requested, and false when there is no host, no
// screen, or a different screen is already up. Only the last case is logged to the page, with
// `what` opening the message.
bool WebBridgeCommand::presentForPage(const std::shared_ptr<ui::ViewController>& screen, const char* what) {
    auto host = appViewController();
    if (!host || !screen) return false;
    // The comparison with `screen` lets a repeated request for the screen already shown through to
    // the present call; only a different one blocks it.
    if (auto shown = host->modalViewController(); shown && shown != screen) {
        if (webView_) webView_->logAboutPage(std::string(what) + " is not shown: another screen is shown already");
        return false;
    }
    host->presentModalViewController(screen, true);
    return true;
}

// ---- Option helpers -------------------------------------------------------------------------

namespace NSDictionary_Extension {

// A missing key gives false, whatever `expected` is. Letter case is ignored, so "YES" matches
// "yes".
bool existsValue(const foundation::Dictionary& options, std::string_view expected, std::string_view key) {
    const foundation::Value* value = options.find(key);
    return value && foundation::equalsIgnoringCase(value->stringValue(), expected);
}

namespace {

constexpr std::uint64_t kLargest32 = std::numeric_limits<std::uint32_t>::max();

// The text read as a number, rounded up, as an unsigned 32-bit integer: no number reads as 0; a
// negative number, or one past 32 bits, as the largest.
std::uint64_t ceilingUnsigned32(std::string_view text) {
    text = foundation::asciiTrim(text);
    // std::from_chars accepts a leading minus but not a plus, so "+5" would otherwise read as no
    // number.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return 0;
    double number = 0;
    auto result = std::from_chars(text.data(), text.data() + text.size(), number);
    // The whole text must be consumed: "12px" stops at the "p" and gives 0, not 12.
    if (result.ptr != text.data() + text.size()) return 0;
    if (result.ec == std::errc::result_out_of_range) {
        // Too large, or too small to tell from zero: only the exponent's sign tells which.
        auto e = text.find_first_of("eE");
        // "1e-400" counts as tiny and "1e400" does not.
        bool tiny = e != std::string_view::npos && e + 1 < text.size() && text[e + 1] == '-';
        if (!tiny) return kLargest32;
        // Rounding up still applies to a value too small for a double: "1e-400" lies just above
        // zero and gives 1, while "-1e-400" rounds up to 0.
        return text.front() == '-' ? 0 : 1;
    }
    if (result.ec != std::errc() || std::isnan(number)) return 0;
    double ceiling = std::ceil(number);
    // The bounds are checked before the cast, because converting a double outside the target's
    // range is undefined. The check is on the rounded value, so "-0.5" becomes negative zero,
    // which is not below 0, and gives 0, while "-1.5" becomes -1 and gives the largest. Infinity
    // also ends up here.
    if (ceiling < 0 || ceiling > static_cast<double>(kLargest32)) return kLargest32;
    return static_cast<std::uint64_t>(ceiling);
}

} // namespace

// The range is read as two bounds: `location` is the smallest result and `length` is the largest
// result itself, not a count from `location`. With location 1 and length 10, "2.1" gives 3, "0"
// gives 1, and "-4" first reads as 4294967295 and so gives 10.
std::size_t integerValueForKey(const foundation::Dictionary& options, std::string_view key, std::size_t defaultValue,
                               foundation::Range range) {
    const foundation::Value* value = options.find(key);
    // The default stands in only for a missing key. A value that is present but not a number reads
    // as 0 and is then raised to the lower bound.
    std::uint64_t number = value ? ceilingUnsigned32(value->stringValue()) : defaultValue;
    if (number < range.location) number = range.location;
    // The default is clamped too. This test comes last, so `length` wins if the two bounds are
    // ever crossed.
    if (number > range.length) number = range.length;
    return static_cast<std::size_t>(number);
}

} // namespace NSDictionary_Extension

// ---- Command table --------------------------------------------------------------------------

const WebBridgeCommandTable& WebBridgeCommandTable::standard() {
    // A function-local static is initialised once, even when several threads make the first call
    // together. Being const from then on, the table keeps the pointers that find and method return
    // valid.
    static const WebBridgeCommandTable table = [] {
        WebBridgeCommandTable t;
        // The strings are the keys that lookups compare against, so a method missing from its
        // class's list cannot be found by name. Method names need to be distinct only within a
        // class: "stop" appears under several.
        t.add<Accelerometer>("Accelerometer", {{"start", &Accelerometer::start}, {"stop", &Accelerometer::stop}});
        t.add<Location>("Location", {{"startLocation", &Location::startLocation},
                                     {"stopLocation", &Location::stopLocation},
                                     {"startHeading", &Location::startHeading},
                                     {"stopHeading", &Location::stopHeading}});
        t.add<Network>("Network", {{"isReachable", &Network::isReachable}});
        t.add<Contacts>("Contacts", {{"contactsCount", &Contacts::contactsCount},
                                     {"allContacts", &Contacts::allContacts},
                                     {"newContact", &Contacts::newContact},
                                     {"displayContact", &Contacts::displayContact},
                                     {"chooseContact", &Contacts::chooseContact},
                                     {"removeContact", &Contacts::removeContact}});
        t.add<File>("File", {{"getFileBasePaths", &File::getFileBasePaths},
                             {"readFile", &File::readFile},
                             {"write", &File::write},
                             {"testFileExists", &File::testFileExists},
                             {"testDirectoryExists", &File::testDirectoryExists},
                             {"createDirectory", &File::createDirectory},
                             {"deleteDirectory", &File::deleteDirectory},
                             {"deleteFile", &File::deleteFile},
                             {"getFreeDiskSpace", &File::getFreeDiskSpace}});
        t.add<Sound>("Sound", {{"prepare", &Sound::prepare},
                               {"play", &Sound::play},
                               {"stop", &Sound::stop},
                               {"pause", &Sound::pause},
                               {"startAudioRecord", &Sound::startAudioRecord},
                               {"stopAudioRecord", &Sound::stopAudioRecord}});
        t.add<Movie>("Movie", {{"play", &Movie::play}, {"stop", &Movie::stop}});
        t.add<Notification>("Notification", {{"alert", &Notification::alert},
                                             {"prompt", &Notification::prompt},
                                             {"activityStart", &Notification::activityStart},
                                             {"activityStop", &Notification::activityStop},
                                             {"vibrate", &Notification::vibrate},
                                             {"loadingStart", &Notification::loadingStart},
                                             {"loadingStop", &Notification::loadingStop}});
        t.add<DebugConsole>("DebugConsole", {{"log", &DebugConsole::log}});
        t.add<Camera>("Camera", {{"getPicture", &Camera::getPicture}});
        t.add<UIControls>("UIControls", {{"createTabBar", &UIControls::createTabBar},
                                         {"showTabBar", &UIControls::showTabBar},
                                         {"hideTabBar", &UIControls::hideTabBar},
                                         {"createTabBarItem", &UIControls::createTabBarItem},
                                         {"updateTabBarItem", &UIControls::updateTabBarItem},
                                         {"showTabBarItems", &UIControls::showTabBarItems},
                                         {"selectTabBarItem", &UIControls::selectTabBarItem},
                                         {"createToolBar", &UIControls::createToolBar},
                                         {"setToolBarTitle", &UIControls::setToolBarTitle}});
        t.add<Bonjour>("Bonjour", {{"start", &Bonjour::start}, {"stop", &Bonjour::stop}});
        t.add<Map>("Map", {{"open", &Map::open}});
        return t;
    }();
    return table;
}

const WebBridgeCommandTable::CommandClass* WebBridgeCommandTable::find(std::string_view className) const {
    auto it = classes_.find(className);
    return it == classes_.end() ? nullptr : &it->second;
}

// Null means either an unknown class or a class without that method; a caller that needs to tell
// them apart can call find first.
const WebBridgeCommandTable::Method* WebBridgeCommandTable::method(std::string_view className,
                                                                   std::string_view methodName) const {
    const CommandClass* row = find(className);
    if (!row) return nullptr;
    auto it = row->methods.find(methodName);
    return it == row->methods.end() ? nullptr : &it->second;
}

} // namespace quillan::bridge
