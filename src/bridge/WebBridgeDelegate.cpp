/*
 * Runs one module's web view as an app: launch builds the window and the page, and the web view's
 * callbacks then drive everything else. A navigation to a "gap:" URL is parsed, matched against
 * the command table and run on a cached command object, and the navigation itself is cancelled. A
 * finished page of the module gets the device facts and settings as script text, while other pages
 * get neither. The module name must be set before launch, since the start page, the page check and
 * every resource path are built from it. The bridge must be owned by a shared_ptr, because launch
 * and the command objects take shared or weak references to it.
 */
#include "src/bridge/WebBridgeDelegate.h"

#include "platform/foundation/Bundle.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/Text.h"
#include "platform/foundation/URL.h"
#include "platform/network/URLRequest.h"
#include "src/formats/JavaScript.h"
#include "src/bridge/FileCommand.h"
#include "src/bridge/WBJSON.h"

#include <filesystem>
#include <mutex>

namespace quillan::bridge {

using foundation::Dictionary;
using foundation::Value;

// The table is kept by reference, not copied, so a caller's own table must outlive the bridge.
WebBridgeDelegate::WebBridgeDelegate(const WebBridgeCommandTable& commandTable) : commandTable_(commandTable) {}

WebBridgeDelegate::~WebBridgeDelegate() {
    // The web view is shared with the command objects and with callers of webView(), so it can
    // outlive the bridge; clearing the delegate keeps it from calling back into a destroyed one.
    if (webView_) webView_->setDelegate({});
}

// ---- Bundle and device facts -----------------------------------------------------------------

std::optional<std::string> WebBridgeDelegate::applicationDocumentsDirectory() {
    std::string documents = foundation::documentsDirectory();
    if (documents.empty()) return std::nullopt;
    return documents;
}

std::optional<std::string> WebBridgeDelegate::webBridgeVersion() {
    // These statics are shared by all bridges and guarded by the mutex. The cached text is tied to
    // the bundle folder it was read from, so a changed bundle folder causes a new read.
    static std::mutex mutex;
    static std::string bundle;
    static bool read = false;
    static std::optional<std::string> version;
    std::lock_guard lock(mutex);
    const std::string current = foundation::bundleDirectory();
    // The flag is separate from the text, so a missing or non-UTF-8 VERSION is remembered as
    // "nothing" too and the bundle is not searched again on each call.
    if (!read || bundle != current) {
        version.reset();
        std::string path = foundation::pathForResource("VERSION", "");
        if (!path.empty()) {
            auto bytes = foundation::FileManager::defaultManager().contentsAtPath(path);
            if (bytes) {
                std::string text = foundation::stringFromData(*bytes);
                if (foundation::isValidUTF8(text)) version = std::string(foundation::asciiTrim(text));
            }
        }
        bundle = current;
        read = true;
    }
    return version;
}

std::optional<Value> WebBridgeDelegate::getBundlePlist(std::string_view name) {
    std::string path = foundation::pathForResource(name, "plist");
    // A missing list is an ordinary case and is not logged; only one that exists but cannot be
    // read is. The root may be of any type, so callers check for the one they need.
    if (path.empty()) return std::nullopt;
    foundation::Error error;
    auto value = foundation::PropertyList::readFile(path, &error);
    if (!value) {
        QLOG(nullptr, "Could not read %s: %s", path.c_str(), error.localizedDescription().c_str());
        return std::nullopt;
    }
    return value;
}

std::vector<int> WebBridgeDelegate::parseInterfaceOrientations(const Value& names) {
    std::vector<int> orientations;
    if (const foundation::Array* list = names.array()) {
        for (const Value& name : *list) {
            const std::string* text = name.string();
            if (!text) continue;
            if (*text == "UIInterfaceOrientationPortrait") orientations.push_back(ui::kInterfaceOrientationPortrait);
            else if (*text == "UIInterfaceOrientationPortraitUpsideDown")
                orientations.push_back(ui::kInterfaceOrientationPortraitUpsideDown);
            else if (*text == "UIInterfaceOrientationLandscapeLeft")
                orientations.push_back(ui::kInterfaceOrientationLandscapeLeft);
            else if (*text == "UIInterfaceOrientationLandscapeRight")
                orientations.push_back(ui::kInterfaceOrientationLandscapeRight);
        }
    }
    // The result is never empty, which lets the launch take front() as the status bar's
    // orientation without a check. A list holding only unknown names ends here as well.
    if (orientations.empty()) orientations.push_back(ui::kInterfaceOrientationPortrait);
    return orientations;
}

std::optional<std::string> WebBridgeDelegate::appURLScheme() {
    const Value types = foundation::infoDictionaryValue("CFBundleURLTypes");
    // Only the first scheme of the first type counts: an address using a second registered scheme
    // will not match in webViewDidStartLoad.
    if (const std::string* scheme = types.at(0)["CFBundleURLSchemes"].at(0).string()) return *scheme;
    return std::nullopt;
}

Dictionary WebBridgeDelegate::deviceProperties() const {
    auto& device = ui::Device::currentDevice();
    Dictionary facts;
    facts.set("platform", Value(device.model()));
    facts.set("version", Value(device.systemVersion()));
    facts.set("uuid", Value(device.uniqueIdentifier()));
    facts.set("name", Value(device.name()));
    // The key is left out, not set empty, when the bundle has no version, so a page can test for
    // its presence.
    if (auto version = webBridgeVersion()) facts.set("gap", Value(*version));
    return facts;
}

// ---- The module's folder ---------------------------------------------------------------------

std::optional<std::string> WebBridgeDelegate::moduleFolder() const {
    // The name becomes exactly one path component under the www folder. A name such as "a/b" or
    // ".." would move the module's folder, and with it the test for which pages may send commands.
    if (moduleName_.empty() || moduleName_ == "." || moduleName_ == ".." ||
        moduleName_.find('/') != std::string::npos || moduleName_.find('\0') != std::string::npos)
        return std::nullopt;
    return foundation::stringByAppendingPathComponent(
        foundation::stringByAppendingPathComponent(foundation::bundleDirectory(), wwwFolderName()), moduleName_);
}

std::optional<std::string> WebBridgeDelegate::pathForResource(std::string_view relativePath) const {
    auto folder = moduleFolder();
    // A NUL byte ends the name where the system reads it: such a name is no file of the module.
    if (!folder || relativePath.empty() || relativePath.front() == '/' ||
        relativePath.find('\0') != std::string_view::npos)
        return std::nullopt;
    // The bundle lookup takes folder and file name separately: for module "shop", "css/site.css"
    // becomes file "site.css" in "webbridge_www/shop/css", and "index.html" is looked up in
    // "webbridge_www/shop" itself.
    auto pieces = foundation::componentsSeparatedByString(relativePath, "/");
    std::string file = pieces.back();
    pieces.pop_back();
    std::string directory = std::string(wwwFolderName()) + "/" + moduleName_;
    if (!pieces.empty()) directory += "/" + foundation::componentsJoinedByString(pieces, "/");
    std::string path = foundation::pathForResource(file, "", directory);
    // The pieces were joined unchecked, so a ".." among them or a link can still lead elsewhere;
    // the found path is therefore tested against the module's folder.
    if (path.empty() || !foundation::pathIsInside(path, *folder)) return std::nullopt;
    return path;
}

ui::WebFileReach WebBridgeDelegate::pageFileReach() const {
    ui::WebFileReach reach;
    reach.folders.push_back(foundation::stringByAppendingPathComponent(foundation::bundleDirectory(), wwwFolderName()));
    auto documents = applicationDocumentsDirectory();
    // Without a Documents folder the reach is the bundle's pages alone, and no refusal function is
    // needed.
    if (!documents) return reach;
    reach.folders.push_back(*documents);
    // In Documents, what the File commands give a page: never a place the app keeps for itself.
    reach.refusal = [documents = *documents](const std::string& path) -> std::string {
        namespace fs = std::filesystem;
        // The error code form reports a failure without throwing, and a failure here refuses the
        // file. The folder is resolved through its links first, because the comparison below works
        // only on the text of the two paths.
        std::error_code error;
        const fs::path folder = fs::weakly_canonical(documents, error);
        if (error) return "Documents cannot be looked into: no file of it is read";
        const fs::path relative = fs::path(path).lexically_relative(folder);
        // An empty answer means no refusal. With Documents at "/d", "/d/a.html" gives "a.html" and
        // goes on to the File check, while "/b/x.html" gives "../b/x.html" and is not judged here.
        // The empty test must come first, since an empty path has no first element to read.
        if (relative.empty() || relative == "." || *relative.begin() == "..") return {}; // the bundle's pages
        std::string refusal;
        if (File::resolveForPage(folder.string(), relative.string(), &refusal)) return {};
        // A refusal without a reason must still return some text, as an empty string would let the
        // file through.
        return refusal.empty() ? "it is no file of Documents a page may read" : refusal;
    };
    return reach;
}

bool WebBridgeDelegate::showsModulePage(const ui::WebView& webView) const {
    auto folder = moduleFolder();
    if (!folder) return false;
    // The decision rests on the URL of the web view's current request, not on the URL being asked
    // for. Anything that does not parse or is not a file URL counts as foreign.
    auto page = foundation::URL::parse(webView.request().url);
    if (!page || !page->isFileURL()) return false;
    return foundation::pathIsInside(page->path(), *folder);
}

// ---- Commands --------------------------------------------------------------------------------

std::shared_ptr<WebBridgeCommand> WebBridgeDelegate::getCommandInstance(std::string_view className) {
    // One object serves a class for the bridge's life, so state a command keeps between calls
    // survives page changes.
    if (auto it = commandObjects_.find(className); it != commandObjects_.end()) return it->second;
    const WebBridgeCommandTable::CommandClass* row = commandTable_.find(className);
    if (!row) return nullptr;
    std::optional<Dictionary> classSettings;
    // The class's entry in WebBridge.plist is copied in when the object is made. An entry that is
    // not a dictionary is treated as absent.
    if (const Value* entry = settings_.find(className); entry && entry->isDictionary()) classSettings = *entry->dictionary();
    // The object gets the web view held at this moment, so webView_ must be set before the first
    // command is dispatched. It gets the bridge as a weak reference, since a strong one would form
    // a cycle with commandObjects_ and neither would be freed.
    auto object = row->make(webView_, weak_from_this(), std::move(classSettings));
    commandObjects_.emplace(std::string(className), object);
    return object;
}

void WebBridgeDelegate::dispatch(const std::string& className, const std::string& methodName,
                                 const WebBridgeCommand::Arguments& arguments, const WebBridgeCommand::Options& options) {
    auto object = getCommandInstance(className);
    // An unknown class and an unknown method end in the same log line. With a known class the
    // object is made and kept even when the method turns out not to exist.
    const WebBridgeCommandTable::Method* method = object ? commandTable_.method(className, methodName) : nullptr;
    if (!method) {
        QLOG(this, "Class method '%s:withDict:' not defined in class '%s'", methodName.c_str(), className.c_str());
        return;
    }
    (*method)(*object, arguments, options);
}

bool WebBridgeDelegate::execute(const InvokedUrlCommand& command) {
    // The class and method are optional values read just below, so both are tested first.
    if (!command.refusal().empty() || !command.className() || !command.methodName()) return false;
    dispatch(*command.className(), *command.methodName(), command.arguments(), command.options());
    return true;
}

// ---- Launch ----------------------------------------------------------------------------------

void WebBridgeDelegate::applicationDidFinishLaunching(ui::Application& application) {
    std::vector<int> orientations =
        parseInterfaceOrientations(foundation::infoDictionaryValue("UISupportedInterfaceOrientations"));
    auto plist = getBundlePlist("WebBridge");
    // Settings are stored before any command can run, because getCommandInstance copies a class's
    // entry only once. A missing or non-dictionary list leaves them empty.
    settings_ = plist && plist->isDictionary() ? *plist->dictionary() : Dictionary();
    viewController_ = std::make_shared<WebBridgeViewController>();
    const Dictionary& read = settings_; // reading a key must not add it
    bool useLocation = read["UseLocation"].boolValue();
    std::string spinnerStyle = read["TopActivityIndicator"].stringValue();

    application.setStatusBarOrientation(orientations.front());
    viewController_->setSupportedOrientations(orientations);

    const ui::Rect screen = ui::Screen::mainScreen().bounds();
    window_ = std::make_shared<ui::Window>(screen);
    // The page fills the screen it lives in, not the whole display: its bottom (and a native bar
    // placed there) stays clear of the status bar and, once the screen is a tab, of the tab bar;
    // it follows the screen's view as that is resized.
    webView_ = std::make_shared<ui::WebView>(viewController_->view()->bounds());
    webView_->setAutoresizingMask(ui::kAutoresizingFlexibleWidth | ui::kAutoresizingFlexibleHeight);
    ui::WebFetchPolicy policy;
    policy.loads = viewController_->loadGroup();
    webView_->setFetchPolicy(policy);
    // The fetch policy and the file reach are both in place before loadRequest, so the start page
    // already loads under them.
    webView_->setFileReach(pageFileReach());
    viewController_->setWebView(webView_);
    viewController_->view()->addSubview(webView_);

    // This comes after the web view is created and the settings are read, as the command object
    // made here receives both.
    if (useLocation) dispatch("Location", "startLocation", {}, {});

    // Set before the start page is requested, so that its start, finish or failure reaches the
    // bridge.
    webView_->setDelegate(std::static_pointer_cast<ui::WebViewDelegate>(shared_from_this()));
    window_->addSubview(viewController_->view());

    if (auto start = pathForResource("index.html")) {
        ui::WebRequest request(foundation::URL::fileURLWithPath(*start).absoluteString());
        request.timeoutInterval = 20;
        webView_->loadRequest(request);
    } else {
        // With no start page nothing is requested, so no callback will report the failure; it is
        // recorded here with the address the page would have had.
        QLOG(this, "No start page webbridge_www/%s/index.html in the bundle", moduleName_.c_str());
        viewController_->setLoadFailure(
            foundation::URL::fileURLWithPath(foundation::bundleDirectory() + "/" + wwwFolderName() + "/" + moduleName_ +
                                             "/index.html")
                .absoluteString(),
            "the bundle has no such file", false);
    }

    std::string defaultImage = foundation::pathForResource("Default", "png");
    // The view is made even when the bundle has no Default.png; it then simply holds no image.
    imageView_ = std::make_shared<ui::ImageView>(defaultImage.empty() ? nullptr : ui::Image::imageWithContentsOfFile(defaultImage));
    imageView_->setTag(1);
    window_->addSubview(imageView_);

    // The match is exact: a missing or differently written style, such as "White", gives the gray
    // spinner.
    ui::ActivityIndicatorViewStyle style = spinnerStyle == "whiteLarge" ? ui::ActivityIndicatorViewStyle::WhiteLarge
                                           : spinnerStyle == "white"    ? ui::ActivityIndicatorViewStyle::White
                                                                        : ui::ActivityIndicatorViewStyle::Gray;
    activityView_ = std::make_shared<ui::ActivityIndicatorView>(style);
    activityView_->setTag(2);
    // Added after the start image and the page's view, so the spinner lies on top of both until
    // the first load finishes.
    window_->addSubview(activityView_);
    activityView_->startAnimating();

    window_->makeKeyAndVisible();
}

bool WebBridgeDelegate::applicationHandleOpenURL(ui::Application&, const std::string& url) {
    QLOG(this, "In handleOpenURL");
    if (url.empty()) return false;
    QLOG(this, "URL = %s", url.c_str());
    // The address is only stored here, replacing an earlier one; webViewDidStartLoad checks its
    // scheme and hands over its options at the next page start.
    invokedURL_ = url;
    return true;
}

// ---- The web view ----------------------------------------------------------------------------

bool WebBridgeDelegate::isGapURL(std::string_view url) { return url.substr(0, 4) == "gap:"; }

bool WebBridgeDelegate::bridgeShouldStartLoad(ui::WebView& webView, const ui::WebRequest& request) {
    if (isGapURL(request.url)) {
        // Downloaded pages must not reach the device: only the module's own pages send commands.
        if (!showsModulePage(webView)) {
            QLOG(this, "Refused command %s: the page %s is not one of the module's pages", request.url.c_str(),
                 webView.request().url.c_str());
            return false;
        }
        InvokedUrlCommand command = InvokedUrlCommand::newFromUrl(request.url);
        // Evaluated before the refusal check and before the command runs, so a refused command
        // also marks the page's queue ready. A command from a foreign page has already returned
        // and does not touch it.
        webView.stringByEvaluatingJavaScriptFromString("WebBridge.queue.ready = true;");
        if (!command.refusal().empty()) {
            // The page chooses the command text, so only its first 100 bytes go into the log.
            webView.logAboutPage("the command " + command.command().substr(0, 100) + " is not run: " + command.refusal());
            return false;
        }
        execute(command);
        return false;
    }
    // File URLs are let through without a module check here; which files can be read is limited by
    // the reach given to the web view at launch.
    if (request.scheme() == "file") return true;
    ui::Application::sharedApplication().openURL(request.url);
    return false;
}

bool WebBridgeDelegate::webViewShouldStartLoadWithRequest(ui::WebView& webView, const ui::WebRequest& request,
                                                          ui::WebViewNavigationType) {
    // The navigation type is ignored: a tapped link, a form and a script are judged by the address
    // alone.
    return bridgeShouldStartLoad(webView, request);
}

void WebBridgeDelegate::webViewDidStartLoad(ui::WebView& webView) {
    // Empty texts replace the failure an earlier load may have recorded.
    if (viewController_) viewController_->setLoadFailure("", "");
    // The page-start movie is one a bundle may ship; a bundle without it (most) plays nothing,
    // and no page start is reported as a movie that could not be found.
    if (!foundation::pathForResource("default", "mov").empty()) {
        QLOG(this, "Going to play default movie");
        // The option is the text "1", as option values from a page's query are text too.
        dispatch("Movie", "play", {"default.mov"}, Dictionary{{"repeat", Value("1")}});
    }
    if (!invokedURL_) return;
    auto scheme = appURLScheme();
    std::string invokedScheme = invokedURL_->substr(0, invokedURL_->find(':'));
    // The colon is tested by itself because substr with no colon found returns the whole string:
    // an address of just "myapp" would otherwise equal the scheme "myapp". The comparison keeps
    // case.
    if (!scheme || invokedURL_->find(':') == std::string::npos || invokedScheme != *scheme) return;
    InvokedUrlCommand command = InvokedUrlCommand::newFromUrl(*invokedURL_);
    if (!command.refusal().empty()) {
        webView.logAboutPage("the address the app was opened with is not given to the page: " + command.refusal());
        return;
    }
    QLOG(this, "Arguments: %s", Value(foundation::Array(command.arguments().begin(), command.arguments().end())).description().c_str());
    // Only the options reach the page, while the arguments are just logged. If they cannot be
    // written as JSON, Invoke_params is not assigned.
    if (auto json = JSONRepresentation(Value(command.options())))
        webView.stringByEvaluatingJavaScriptFromString("var Invoke_params=" + formats::scriptSafeJSON(std::move(*json)) + ";");
}

void WebBridgeDelegate::webViewDidFinishLoad(ui::WebView& webView) {
    // Holds the view for the whole call, whatever the scripts and callbacks below release, and
    // serves to store it as the bridge's own at the end.
    auto keep = std::static_pointer_cast<ui::WebView>(webView.shared_from_this());
    // A server's error page is shown as any page, and is no page the tap or link led to.
    if (const int status = webView.pageStatusCode(); status >= 400 && viewController_)
        viewController_->setLoadFailure(webView.request().url,
                                        "the server answered " + std::to_string(status) + " " +
                                            network::URLResponse::localizedStringForStatusCode(status),
                                        false);
    if (showsModulePage(webView)) {
        injectDeviceFacts(webView);
    } else {
        // A page from the network (or a file elsewhere) learns nothing of the device.
        QLOG(this, "No device facts for %s: it is not one of the module's pages", webView.request().url.c_str());
        if (viewController_) viewController_->setInjected(false, false);
    }

    ui::Application::sharedApplication().setNetworkActivityIndicatorVisible(false);
    if (activityView_) activityView_->setHidden(true);
    if (imageView_) imageView_->setHidden(true);
    // The start image and spinner were added above the page's view at launch, so the page is
    // raised over them as well as their being hidden. Repeating this on later loads changes
    // nothing.
    if (window_ && viewController_) window_->bringSubviewToFront(viewController_->view());
    // The view that finished becomes the bridge's web view. Command objects made earlier keep the
    // one they were given.
    webView_ = keep;
}

void WebBridgeDelegate::injectDeviceFacts(ui::WebView& webView) {
    // The fallback "{}" keeps the assignment valid script even when the facts cannot be written as
    // JSON.
    std::string text = "DeviceInfo = " + formats::scriptSafeJSON(JSONFragment(Value(deviceProperties())).value_or("{}")) + ";";
    QLOG(this, "result is %s", text.c_str());
    bool settingsInjected = false;
    // Settings.plist is meant for the page and is read again at each finished module page. It is
    // separate from settings_, which comes from WebBridge.plist and goes to the command objects.
    if (auto pageSettings = getBundlePlist("Settings")) {
        WBJsonWriter writer;
        if (auto json = writer.stringWithFragment(*pageSettings)) {
            text += "\nwindow.Settings = " + formats::scriptSafeJSON(std::move(*json)) + ";";
            settingsInjected = true;
        } else {
            // The page keeps whatever it had rather than an unusable assignment.
            QLOG(this, "Settings.plist is not published to the page. Error trace is: %s",
                 describeErrorTrace(writer.errorTrace()).c_str());
        }
    }
    // Both assignments go in one evaluation, and the flags recorded next tell whether the settings
    // were part of it.
    webView.stringByEvaluatingJavaScriptFromString(text);
    if (viewController_) viewController_->setInjected(true, settingsInjected);
}

void WebBridgeDelegate::webViewDidFailLoadWithError(ui::WebView&, const foundation::Error& error) {
    QLOG(this, "Failed to load webpage with error: %s", error.localizedDescription().c_str());
    // The failing address is taken from the error itself, not from the web view's current request.
    if (viewController_)
        viewController_->setLoadFailure(Value(error.userInfo)[network::kURLErrorFailingURLStringKey].stringValue(),
                                        error.localizedDescription().empty() ? "the load failed"
                                                                             : error.localizedDescription());
}

} // namespace quillan::bridge
