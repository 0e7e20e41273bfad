#pragma once
// Main thread only.
// The base of every command class a module page can call, the option helpers every command uses,
// and the table of command classes: the only classes, and the only methods of each, that a "gap"
// URL can reach.

#include "platform/foundation/Text.h"
#include "platform/foundation/Value.h"
#include "platform/ui/Application.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/WebView.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillan::bridge {

class WebBridgeDelegate;

class WebBridgeCommand : public std::enable_shared_from_this<WebBridgeCommand> {
public:
    using Arguments = std::vector<std::string>;
    using Options = foundation::Dictionary;

    // The web view all answers go to, the bridge that made the command (not owned: the bridge owns
    // its commands), and the command's own entry of the bridge settings when there is one.
    WebBridgeCommand(std::shared_ptr<ui::WebView> webView, std::weak_ptr<WebBridgeDelegate> gapDelegate,
                     std::optional<foundation::Dictionary> settings = std::nullopt);
    virtual ~WebBridgeCommand();

    // The application's delegate, and its tab bar controller (where commands present screens).
    std::shared_ptr<ui::ApplicationDelegate> appDelegate() const;
    std::shared_ptr<ui::TabBarController> appViewController() const;
    // Evaluates the text in the command's web view.
    void writeJavascript(const std::string& text);
    // Presents a screen a page asked for, from the tab bar controller, unless another screen is
    // presented there already (a page's screens come one at a time, however often it asks): false
    // then, said in the page's log. Presenting the one shown already is no new screen.
    bool presentForPage(const std::shared_ptr<ui::ViewController>& screen, const char* what);

    std::shared_ptr<ui::WebView> webView() const { return webView_; }
    const std::optional<foundation::Dictionary>& settings() const { return settings_; }
    std::shared_ptr<WebBridgeDelegate> delegate() const { return delegate_.lock(); }

private:
    std::shared_ptr<ui::WebView> webView_;
    std::weak_ptr<WebBridgeDelegate> delegate_;
    std::optional<foundation::Dictionary> settings_;
};

// Option helpers on a command's options (query values are text).
namespace NSDictionary_Extension {
// True when the key is present and its value equals `expected` ignoring case.
bool existsValue(const foundation::Dictionary& options, std::string_view expected, std::string_view key);
// The option read as a number rounded up and taken as an unsigned 32-bit integer (text that is
// no number reads as 0; a negative number or one past 32 bits as the largest), or the default when
// absent; then clamped, comparing unsigned, to the range's location as the minimum and its length
// as the maximum: (2, 3600) means 2 to 3600.
std::size_t integerValueForKey(const foundation::Dictionary& options, std::string_view key, std::size_t defaultValue,
                               foundation::Range range);
} // namespace NSDictionary_Extension

// The table of command classes. Each row names a class, how to make its one object for a bridge,
// and its page-callable methods (each called as "<method>:withDict:" with the arguments and
// options).
class WebBridgeCommandTable {
public:
    using Method = std::function<void(WebBridgeCommand&, const WebBridgeCommand::Arguments&,
                                      const WebBridgeCommand::Options&)>;
    using Factory = std::function<std::shared_ptr<WebBridgeCommand>(
        std::shared_ptr<ui::WebView>, std::weak_ptr<WebBridgeDelegate>, std::optional<foundation::Dictionary>)>;

    struct CommandClass {
        Factory make;
        std::map<std::string, Method, std::less<>> methods;
    };

    // The classes a module page can call.
    static const WebBridgeCommandTable& standard();

    const CommandClass* find(std::string_view className) const;
    const Method* method(std::string_view className, std::string_view methodName) const;

    // Adds a class C (constructible from the web view, the bridge and the settings) with the given
    // methods.
    template <class C>
    void add(std::string className,
             std::initializer_list<std::pair<const char*, void (C::*)(const WebBridgeCommand::Arguments&,
                                                                      const WebBridgeCommand::Options&)>> methods) {
        CommandClass row;
        row.make = [](std::shared_ptr<ui::WebView> webView, std::weak_ptr<WebBridgeDelegate> bridge,
                      std::optional<foundation::Dictionary> settings) -> std::shared_ptr<WebBridgeCommand> {
            return std::make_shared<C>(std::move(webView), std::move(bridge), std::move(settings));
        };
        for (const auto& entry : methods) {
            auto member = entry.second;
            row.methods.emplace(entry.first, [member](WebBridgeCommand& object, const WebBridgeCommand::Arguments& arguments,
                                                      const WebBridgeCommand::Options& options) {
                (static_cast<C&>(object).*member)(arguments, options);
            });
        }
        classes_[std::move(className)] = std::move(row);
    }

private:
    std::map<std::string, CommandClass, std::less<>> classes_;
};

// Bonjour and Map: callable, and do nothing.
class Bonjour : public WebBridgeCommand {
public:
    using WebBridgeCommand::WebBridgeCommand;
    void start(const Arguments&, const Options&) {}
    void stop(const Arguments&, const Options&) {}
};

class Map : public WebBridgeCommand {
public:
    using WebBridgeCommand::WebBridgeCommand;
    void open(const Arguments&, const Options&) {}
};

} // namespace quillan::bridge
