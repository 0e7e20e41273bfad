#pragma once
// Main thread only.
// The bridge of one "html" module: it owns the module's web view, loads the module's start page
// from the bundle folder "webbridge_www/<module name>", hands every finished page the device facts
// and the module's settings, and turns the page's "gap" URLs into calls on its command objects
// (one object per command class, made on first use and kept for the bridge's life). Other links
// go to the system.
//
// Commands are taken only from pages the bridge itself serves: a "gap" URL from any page that is
// not a file inside the module's folder (a page loaded from the network, a file elsewhere) is
// logged and dropped. The device facts (with the device's identifier) and the module's settings
// go to those pages alone too. Its pages read no file but the bundle's pages and their own in
// Documents (see pageFileReach): a script, link, form or navigation to any other fails.

#include "platform/foundation/Value.h"
#include "platform/ui/Application.h"
#include "platform/ui/Control.h"
#include "platform/ui/Image.h"
#include "platform/ui/WebView.h"
#include "platform/ui/Window.h"
#include "src/bridge/InvokedUrlCommand.h"
#include "src/bridge/WebBridgeCommand.h"
#include "src/bridge/WebBridgeViewController.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillan::bridge {

class WebBridgeDelegate : public ui::ApplicationDelegate,
                          public ui::WebViewDelegate,
                          public std::enable_shared_from_this<WebBridgeDelegate> {
public:
    // Commands come from the given table of classes (the standard one unless a test brings its own).
    explicit WebBridgeDelegate(const WebBridgeCommandTable& commandTable = WebBridgeCommandTable::standard());
    ~WebBridgeDelegate() override;

    // "webbridge_www": the bundle folder that holds one folder per module.
    static const char* wwwFolderName() { return "webbridge_www"; }
    // The sandbox's Documents folder.
    static std::optional<std::string> applicationDocumentsDirectory();
    // The text of the bundle file "VERSION" (blanks and line ends around it dropped), read once per
    // bundle; nothing when there is no such file or it is not UTF-8 text.
    static std::optional<std::string> webBridgeVersion();
    // The bundle property list "<name>.plist"; nothing when it is missing or unreadable.
    static std::optional<foundation::Value> getBundlePlist(std::string_view name);
    // Interface-orientation names to the platform's numbers (unknown names skipped); [1] when the
    // list is missing or empty.
    static std::vector<int> parseInterfaceOrientations(const foundation::Value& names);
    // The app's URL scheme: the first scheme of the first URL type in Info.plist.
    static std::optional<std::string> appURLScheme();

    // A file of the module's folder by its path relative to it ("index.html", "css/site.css");
    // nothing when there is none, when the module name cannot name a folder (empty, ".", "..",
    // with "/"), or when the path leads out of the folder (absolute, "..", a link).
    std::optional<std::string> pathForResource(std::string_view relativePath) const;
    // The module's folder in the bundle, when the module name can name one.
    std::optional<std::string> moduleFolder() const;
    // The files the module's pages may read (its web view's reach): the bundle's pages (its folder
    // "webbridge_www", the modules' folders in it) and the pages' own files in Documents, never one
    // in a place the app keeps there for itself.
    ui::WebFileReach pageFileReach() const;

    // The command object of a class of the table, made on first use; none for other names.
    std::shared_ptr<WebBridgeCommand> getCommandInstance(std::string_view className);
    // Runs a parsed command: false when it names no class and method; otherwise true, whether the
    // method ran or was logged as not defined.
    bool execute(const InvokedUrlCommand& command);

    // platform, version, uuid, name, and gap (the bridge version) when there is one.
    foundation::Dictionary deviceProperties() const;

    // The launch: settings, screen, window, web view, start page, start image and spinner.
    void applicationDidFinishLaunching(ui::Application& application) override;
    // Keeps a launch URL; its options reach every page that starts as "Invoke_params".
    bool applicationHandleOpenURL(ui::Application& application, const std::string& url) override;
    std::shared_ptr<ui::Window> window() const override { return window_; }

    bool webViewShouldStartLoadWithRequest(ui::WebView& webView, const ui::WebRequest& request,
                                           ui::WebViewNavigationType type) override;
    void webViewDidStartLoad(ui::WebView& webView) override;
    void webViewDidFinishLoad(ui::WebView& webView) override;
    void webViewDidFailLoadWithError(ui::WebView& webView, const foundation::Error& error) override;

    const std::string& moduleName() const { return moduleName_; }
    void setModuleName(std::string name) { moduleName_ = std::move(name); }
    std::shared_ptr<ui::WebView> webView() const { return webView_; }
    std::shared_ptr<WebBridgeViewController> viewController() const { return viewController_; }
    std::shared_ptr<ui::ImageView> imageView() const { return imageView_; }
    std::shared_ptr<ui::ActivityIndicatorView> activityView() const { return activityView_; }
    const foundation::Dictionary& settings() const { return settings_; }
    const std::map<std::string, std::shared_ptr<WebBridgeCommand>, std::less<>>& commandObjects() const {
        return commandObjects_;
    }
    const std::optional<std::string>& invokedURL() const { return invokedURL_; }

protected:
    // The bridge's own navigation decision: gap URLs run (from the module's pages only), file URLs
    // load, anything else goes to the system.
    bool bridgeShouldStartLoad(ui::WebView& webView, const ui::WebRequest& request);
    // True when the URL's scheme is exactly "gap".
    static bool isGapURL(std::string_view url);
    // True when the web view shows a file inside the module's folder.
    bool showsModulePage(const ui::WebView& webView) const;
    // "DeviceInfo" and "window.Settings", evaluated in the page.
    void injectDeviceFacts(ui::WebView& webView);
    // Sends the class's object the method, or logs that it is not defined.
    void dispatch(const std::string& className, const std::string& methodName,
                  const WebBridgeCommand::Arguments& arguments, const WebBridgeCommand::Options& options);

    const WebBridgeCommandTable& commandTable_;
    std::shared_ptr<ui::Window> window_;
    std::shared_ptr<ui::WebView> webView_;
    std::shared_ptr<WebBridgeViewController> viewController_;
    std::shared_ptr<ui::ImageView> imageView_;
    std::shared_ptr<ui::ActivityIndicatorView> activityView_;
    foundation::Dictionary settings_;
    std::map<std::string, std::shared_ptr<WebBridgeCommand>, std::less<>> commandObjects_;
    std::optional<std::string> invokedURL_;
    std::string moduleName_;
};

} // namespace quillan::bridge
