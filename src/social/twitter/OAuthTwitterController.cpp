/*
 * Puts the engine's authorisation page in a web view and turns what happens there into one
 * reported outcome. create() builds the screen, and start() loads the page or, when the engine has
 * none, schedules a failure. The web view's callbacks then pass a PIN to gotPin() or a refusal to
 * denied(), and the Cancel button leads to cancel(). These three share finished_: the first to run
 * decides the outcome and later calls return at once.
 */
#include "src/social/twitter/OAuthTwitterController.h"

#include "platform/foundation/Bundle.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Text.h"
#include "platform/ui/Application.h"
#include "platform/ui/Font.h"
#include "platform/ui/Image.h"

#include <fstream>
#include <sstream>

namespace quillan::social {

using ui::Rect;

namespace {

constexpr const char* kPleaseWait = "Please Wait\u2026";
constexpr const char* kTitle = "Twitter Info";

Rect screenFrame(bool landscape) { return landscape ? Rect{0, 0, 480, 288} : Rect{0, 0, 320, 416}; }
Rect webFrame(bool landscape) { return landscape ? Rect{0, 32, 480, 288} : Rect{0, 44, 320, 416}; }
Rect barFrame(bool landscape) { return landscape ? Rect{0, 0, 480, 32} : Rect{0, 0, 320, 44}; }
Rect backgroundFrame(bool landscape) { return landscape ? Rect{0, 44, 480, 288} : Rect{0, 44, 320, 416}; }

ui::WebRequest webRequestFor(const OAMutableURLRequest& request) {
    ui::WebRequest r(request.url().absoluteString());
    r.method = request.HTTPMethod();
    for (const auto& [name, value] : request.allHTTPHeaderFields()) r.headers[name] = value;
    if (request.HTTPBody()) r.body = *request.HTTPBody();
    r.timeoutInterval = request.timeoutInterval();
    return r;
}

bool contains(const foundation::Data& bytes, std::string_view text) {
    return std::search(bytes.begin(), bytes.end(), text.begin(), text.end()) != bytes.end();
}

} // namespace

// A missing engine counts as needing entry. isAuthorized() may restore a cached token and
// username, so asking can change the engine.
bool OAuthTwitterController::credentialEntryRequiredWithTwitterEngine(const std::shared_ptr<OAuthTwitterEngine>& engine) {
    return !engine || !engine->isAuthorized();
}

std::shared_ptr<OAuthTwitterController> OAuthTwitterController::controllerToEnterCredentialsWithTwitterEngine(
    const std::shared_ptr<OAuthTwitterEngine>& engine, std::weak_ptr<OAuthTwitterControllerDelegate> delegate,
    int orientation) {
    if (!credentialEntryRequiredWithTwitterEngine(engine)) return nullptr;
    return create(engine, orientation, std::move(delegate));
}

std::shared_ptr<OAuthTwitterController> OAuthTwitterController::create(const std::shared_ptr<OAuthTwitterEngine>& engine,
                                                                       int orientation,
                                                                       std::weak_ptr<OAuthTwitterControllerDelegate> delegate) {
    auto controller = std::make_shared<OAuthTwitterController>(engine, orientation);
    controller->setDelegate(std::move(delegate));
    // start() calls shared_from_this(), which needs an owning shared_ptr, so it cannot move into
    // the constructor.
    controller->start();
    return controller;
}

OAuthTwitterController::OAuthTwitterController(std::shared_ptr<OAuthTwitterEngine> engine, int orientation)
    : engine_(std::move(engine)), orientation_(orientation) {
    // Made here and not in loadView(), because start() may load the page before the screen's view
    // exists. It stays transparent until webViewDidFinishLoad().
    webView_ = std::make_shared<ui::WebView>(webFrame(isLandscape()));
    webView_->setAlpha(0);
    webView_->setAutoresizingMask(ui::kAutoresizingFlexibleWidth | ui::kAutoresizingFlexibleHeight);
    webView_->setDataDetectorTypes(ui::kDataDetectorTypeNone);
}

OAuthTwitterController::~OAuthTwitterController() {
    if (webView_) {
        // webView() hands out shared ownership, so the web view may outlive this screen. Detaching
        // comes first so that stopping calls nothing back here.
        webView_->setDelegate({});
        webView_->stopLoading();
    }
}

void OAuthTwitterController::start() {
    webView_->setDelegate(std::static_pointer_cast<OAuthTwitterController>(shared_from_this()));
    // The engine returns null until it holds a request token with a key, so that exchange must
    // have succeeded before the screen is created.
    auto request = engine_ ? engine_->authorizeURLRequest() : nullptr;
    if (request) {
        webView_->loadRequest(webRequestFor(*request));
        return;
    }
    // No request token: there is no page on which to sign in.
    failure_ = foundation::Error::withDescription(kTwitterErrorDomain, 0, "There is no sign-in page without a request token.");
    // The report waits for the run loop so that create() has returned before the delegate hears of
    // it. failure_ is already set, and denied() keeps it in place of its own refusal text.
    std::weak_ptr<OAuthTwitterController> weak = std::static_pointer_cast<OAuthTwitterController>(shared_from_this());
    foundation::performAfterDelay(
        [weak] {
            if (auto self = weak.lock()) self->denied();
        },
        0);
}

void OAuthTwitterController::loadView() {
    const bool landscape = isLandscape();
    backgroundView_ = std::make_shared<ui::ImageView>(backgroundFrame(landscape));
    backgroundView_->setImage(ui::Image::imageNamed("twitter_load.png"));
    backgroundView_->setAutoresizingMask(ui::kAutoresizingFlexibleWidth | ui::kAutoresizingFlexibleHeight);

    auto view = std::make_shared<ui::View>(screenFrame(landscape));
    view->setAutoresizingMask(ui::kAutoresizingFlexibleWidth | ui::kAutoresizingFlexibleHeight);
    navBar_ = std::make_shared<ui::NavigationBar>(barFrame(landscape));
    navBar_->setAutoresizingMask(ui::kAutoresizingFlexibleWidth | ui::kAutoresizingFlexibleBottomMargin);
    // Subviews stack in the order added: in portrait the picture shows through the still
    // transparent web view, and the blocker, added last, covers both.
    if (!landscape) view->addSubview(backgroundView_);
    view->addSubview(webView_);
    view->addSubview(navBar_);

    blockerView_ = std::make_shared<ui::View>(Rect{0, 0, 200, 60});
    blockerView_->setBackgroundColor(ui::Color::white(0, 0.8f));
    blockerView_->setClipsToBounds(true);
    blockerView_->layer().cornerRadius = 10;
    blockerView_->setAlpha(0);
    blockerView_->setCenter({view->bounds().size.width / 2, view->bounds().size.height / 2});
    auto label = std::make_shared<ui::Label>(Rect{0, 5, 200, 15});
    label->setText(foundation::localizedString(kPleaseWait));
    label->setTextColor(ui::Color::whiteColor());
    label->setFont(ui::Font::boldSystemFontOfSize(15));
    label->setTextAlignment(ui::TextAlignment::Center);
    label->setBackgroundColor(ui::Color::clearColor());
    blockerView_->addSubview(label);
    auto spinner = std::make_shared<ui::ActivityIndicatorView>(ui::ActivityIndicatorViewStyle::White);
    spinner->setCenter({100, 30 + 10});
    spinner->startAnimating();
    blockerView_->addSubview(spinner);
    view->addSubview(blockerView_);

    auto item = std::make_shared<ui::NavigationItem>(foundation::localizedString(kTitle));
    // The screen owns the bar, which holds this item and its button, so a strong capture would
    // form a cycle.
    std::weak_ptr<OAuthTwitterController> weak = std::static_pointer_cast<OAuthTwitterController>(shared_from_this());
    item->setLeftBarButtonItem(std::make_shared<ui::BarButtonItem>(ui::BarButtonSystemItem::Cancel,
                                                                   [weak](const std::shared_ptr<ui::BarButtonItem>&) {
                                                                       if (auto self = weak.lock()) self->cancel();
                                                                   }));
    navBar_->pushNavigationItem(item, false);
    setView(view);
}

void OAuthTwitterController::didRotateFromInterfaceOrientation(int) {
    // The argument is the orientation being left, so the new one is read from the status bar. It
    // also decides which script performInjection() picks.
    orientation_ = ui::Application::sharedApplication().statusBarOrientation();
    if (blockerView_ && isViewLoaded()) {
        const Rect bounds = view()->bounds();
        blockerView_->setCenter({bounds.origin.x + bounds.size.width / 2, bounds.origin.y + bounds.size.height / 2});
    }
}

void OAuthTwitterController::fadeBlocker(double alpha) {
    if (!blockerView_) return;
    auto blocker = blockerView_;
    ui::View::animateWithDuration(0.2, [blocker, alpha] { blocker->setAlpha(alpha); });
}

bool OAuthTwitterController::webViewShouldStartLoadWithRequest(ui::WebView&, const ui::WebRequest& request,
                                                               ui::WebViewNavigationType type) {
    // The page's refusal button posts a form saying so.
    if (!request.body.empty() && contains(request.body, "cancel=Deny")) {
        denied();
        return false;
    }
    // Followed links and submitted forms dim the old page until webViewDidFinishLoad() sets the
    // alpha again; loads of type Other leave it as it is.
    if (type != ui::WebViewNavigationType::Other) webView_->setAlpha(0.1);
    return true;
}

void OAuthTwitterController::webViewDidStartLoad(ui::WebView&) {
    loading_ = true;
    fadeBlocker(1);
}

// elementId is pasted between single quotes in the script, so it must hold no quote itself. The
// caller takes an empty result to mean that the page shows no PIN.
std::string OAuthTwitterController::pinFromPage(const char* elementId) {
    const std::string script = std::string("document.getElementById('") + elementId + "').innerHTML";
    return foundation::trimWhitespaceAndNewlines(webView_->stringByEvaluatingJavaScriptFromString(script));
}

void OAuthTwitterController::webViewDidFinishLoad(ui::WebView&) {
    loading_ = false;
    if (firstLoad_) {
        std::weak_ptr<ui::WebView> web = webView_;
        foundation::performAfterDelay(
            [web] {
                if (auto w = web.lock()) w->stringByEvaluatingJavaScriptFromString("window.scrollBy(0,200)");
            },
            0);
        firstLoad_ = false;
    }
    std::string pin = pinFromPage("oauth-pin");
    if (pin.empty()) pin = pinFromPage("oauth_pin");
    fadeBlocker(0);
    if (!pin.empty()) gotPin(pin);
    // The page stays hidden while more is loading, and also once a PIN is found, since what
    // remains is the token exchange and closing.
    webView_->setAlpha(webView_->isLoading() || !pin.empty() ? 0 : 1);
}

// Success is judged by isAuthorized() after the exchange, not by the absence of an error. With a
// 401 reply and no cached token it is false, and failure_ becomes the engine's "HTTP status 401"
// error; with no error given, the general text is used.
void OAuthTwitterController::gotPin(const std::string& pin) {
    if (finished_) return;
    finished_ = true;
    auto keep = shared_from_this();
    auto report = [](OAuthTwitterController& screen, const std::optional<foundation::Error>& failure) {
        // The delegate may drop its last reference to the screen during the call, yet closeAfter()
        // still needs a living object.
        auto keep = screen.shared_from_this();
        const bool authorized = screen.engine_ && screen.engine_->isAuthorized();
        // A PIN the service did not honour leaves no access: that is a failure, not a sign-in.
        if (!authorized)
            screen.failure_ = failure.value_or(foundation::Error::withDescription(
                kTwitterErrorDomain, 0, "Twitter did not grant access."));
        if (auto d = screen.delegate()) {
            if (authorized) d->OAuthTwitterControllerAuthenticatedWithUsername(screen, screen.engine_->username());
            else d->OAuthTwitterControllerFailed(screen);
        }
        screen.closeAfter(kCloseDelay);
    };
    if (!engine_) return report(*this, std::nullopt);
    // The PIN goes in first because the engine copies it into the exchange request while building
    // it. If the screen is gone when the reply comes, the engine still takes the reply in but this
    // delegate is not called.
    engine_->setPin(pin);
    std::weak_ptr<OAuthTwitterController> weak = std::static_pointer_cast<OAuthTwitterController>(keep);
    engine_->requestAccessToken([weak, report](const std::optional<foundation::Error>& failure) {
        if (auto screen = weak.lock()) report(*screen, failure);
    });
}

// Serves both the refusal on the page and start()'s missing page. A failure_ set beforehand is
// kept, so the second case reports its own cause.
void OAuthTwitterController::denied() {
    if (finished_) return;
    finished_ = true;
    if (!failure_)
        failure_ = foundation::Error::withDescription(kTwitterErrorDomain, 0, "Access was refused on the sign-in page.");
    auto keep = shared_from_this();
    if (auto d = delegate()) d->OAuthTwitterControllerFailed(*this);
    closeAfter(kCloseDelay);
}

// Closes without the pause and leaves failure_ alone. While a token exchange is running it does
// nothing, because gotPin() has already set finished_.
void OAuthTwitterController::cancel() {
    if (finished_) return;
    finished_ = true;
    auto keep = shared_from_this();
    if (auto d = delegate()) d->OAuthTwitterControllerCanceled(*this);
    closeAfter(0);
}

// Even a delay of 0 goes through the run loop, so the delegate's callback returns before the
// screen is dismissed. A screen released meanwhile is not dismissed.
void OAuthTwitterController::closeAfter(double delay) {
    std::weak_ptr<ViewController> weak = std::static_pointer_cast<ViewController>(shared_from_this());
    foundation::performAfterDelay(
        [weak] {
            if (auto self = weak.lock()) self->dismissModalViewControllerAnimated(true);
        },
        delay);
}

void OAuthTwitterController::performInjection() {
    if (loading_) return;
    const std::string path = foundation::pathForResource(isLandscape() ? "jQueryInjectLandscape" : "jQueryInject", "txt");
    std::string script;
    std::ifstream in(path, std::ios::binary);
    if (!path.empty() && in) {
        std::ostringstream text;
        text << in.rdbuf();
        script = text.str();
    }
    // A file that is missing, cannot be opened or is not UTF-8 is logged, and an empty script is
    // evaluated in its place.
    if (path.empty() || !in || !foundation::isValidUTF8(script)) {
        QLOG(this, "An error occured while processing the jQueryInject file");
        script.clear();
    }
    webView_->stringByEvaluatingJavaScriptFromString(script);
}

} // namespace quillan::social
