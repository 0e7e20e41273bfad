#include "src/bridge/OrventWebBridgeDelegate.h"

#include "platform/foundation/FileManager.h"
#include "platform/ui/Application.h"

namespace quillan::bridge {

void WebBridgeViewController::loadView() {
    MasterController::loadView();
    webView_ = std::make_shared<ui::WebView>(view()->bounds());
    view()->addSubview(webView_);
    auto& files = foundation::FileManager::defaultManager();
    if (!startPage_.empty() && files.fileExistsAtPath(startPage_))
        webView_->loadRequest(ui::WebRequest("file://" + startPage_));
}

void WebBridgeDelegate::applicationDidFinishLaunching(ui::Application&) {
    std::string folder = foundation::bundleDirectory() + "/webbridge_www/" + moduleName_;
    viewController_ = std::make_shared<WebBridgeViewController>(folder + "/index.html");
    window_ = std::make_shared<ui::Window>(ui::Screen::mainScreen().bounds());
    window_->addSubview(viewController_->view());
    window_->makeKeyAndVisible();
}

void OrventWebBridgeDelegate::applicationDidFinishLaunching(ui::Application& application) {
    WebBridgeDelegate::applicationDidFinishLaunching(application);
    viewController_->view()->removeFromSuperview();
    window_->setHidden(true);
}

} // namespace quillan::bridge
