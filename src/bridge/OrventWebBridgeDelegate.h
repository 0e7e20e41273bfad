#pragma once
// The HTML module runtime as the shell uses it: one bridge delegate per "html" module, whose
// screen shows the module's local pages from the bundle folder "webbridge_www/<module name>".
// The device commands arrive with the bridge work.

#include "platform/ui/Application.h"
#include "platform/ui/WebView.h"
#include "platform/ui/Window.h"
#include "src/screens/MasterController.h"

#include <memory>
#include <string>

namespace quillan::bridge {

class WebBridgeViewController : public screens::MasterController {
public:
    explicit WebBridgeViewController(std::string startPage) : startPage_(std::move(startPage)) {}
    void loadView() override;
    std::shared_ptr<ui::WebView> webView() const { return webView_; }
    const std::string& startPage() const { return startPage_; }
    std::string summaryKind() const override { return "HTML module"; }
    std::vector<std::string> summaryLines() const override { return {"page: " + startPage_}; }

private:
    std::string startPage_;
    std::shared_ptr<ui::WebView> webView_;
};

class WebBridgeDelegate {
public:
    virtual ~WebBridgeDelegate() = default;
    // The bridge's own launch: its window shows its screen.
    virtual void applicationDidFinishLaunching(ui::Application& application);
    std::shared_ptr<WebBridgeViewController> viewController() const { return viewController_; }
    std::shared_ptr<ui::Window> window() const { return window_; }

protected:
    std::string moduleName_;
    std::shared_ptr<WebBridgeViewController> viewController_;
    std::shared_ptr<ui::Window> window_;
};

class OrventWebBridgeDelegate : public WebBridgeDelegate {
public:
    void setModuleName(const std::string& name) { moduleName_ = name; }
    const std::string& moduleName() const { return moduleName_; }
    // Runs the bridge's launch, then takes the screen's view out of the bridge's own window and
    // hides that window: the shell shows the screen in its tab instead.
    void applicationDidFinishLaunching(ui::Application& application) override;
};

} // namespace quillan::bridge
