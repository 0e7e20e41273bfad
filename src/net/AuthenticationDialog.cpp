/*
 * Asks the user for a server's or proxy's credentials in a modal form and hands the answer to the
 * HTTP requests it fits. One shared dialog is up at a time; requests that ask meanwhile go on a
 * waiting list. Login or Cancel settles the dialog's own request and the waiting ones that match
 * it, then starts the dismissal. Only when the view has disappeared is the shared slot emptied and
 * the next waiting request shown. A dialog's request and type have to be set before show(), which
 * builds the form from them.
 */
#include "src/net/AuthenticationDialog.h"

#include "platform/foundation/Log.h"
#include "platform/foundation/Text.h"
#include "platform/ui/Application.h"
#include "platform/ui/Window.h"

#include <algorithm>
#include <numbers>

namespace quillan::net {

using namespace ui;

namespace {

constexpr int kFormSheetPresentationStyle = 2;
constexpr int kTabletIdiom = 1;

bool onTablet() { return Device::currentDevice().userInterfaceIdiom() == kTabletIdiom; }

// Serves authentication schemes and address schemes alike; case is ignored, so "basic" matches
// "Basic".
bool sameScheme(const std::string& scheme, std::string_view name) {
    return foundation::caseInsensitiveCompare(scheme, name) == 0;
}

// Class-wide state, made on first use and kept for the run (never torn down at exit, when
// the notification centre may already be gone).
std::shared_ptr<AuthenticationDialog>& sharedSlot() {
    static auto* slot = new std::shared_ptr<AuthenticationDialog>();
    return *slot;
}
// Requests in the order they asked. The list shares ownership, so a request stays alive while it
// waits.
std::vector<HTTPRequestPtr>& waiting() {
    static auto* list = new std::vector<HTTPRequestPtr>();
    return *list;
}

void stopWaiting(const HTTPRequestPtr& request) { std::erase(waiting(), request); }

std::string hostOf(const HTTPRequest& r) { return r.url() ? r.url()->host() : std::string(); }
std::optional<int> portOf(const HTTPRequest& r) { return r.url() ? r.url()->port() : std::nullopt; }
std::string schemeOf(const HTTPRequest& r) { return r.url() ? r.url()->scheme() : std::string(); }

} // namespace

// ---- Class-wide ----

void AuthenticationDialog::presentAuthenticationDialogForRequest(const HTTPRequestPtr& request) {
    if (!request) return;
    // A filled slot means a dialog is up or still on its way out. The request is queued, once
    // however often it asks, and presentNextDialog takes it up later.
    if (sharedSlot()) {
        auto& list = waiting();
        if (std::find(list.begin(), list.end(), request) == list.end()) list.push_back(request);
        return;
    }
    if (Application::sharedApplication().windows().empty()) {
        // No window, no user: waiting for an answer would leave the request hanging for good.
        QLOG(request.get(), "No window to ask for credentials in: authentication cancelled");
        request->cancelAuthentication();
        return;
    }
    auto dialog = std::make_shared<AuthenticationDialog>();
    // The slot is filled before show(), so a request that asks while the form is being built is
    // queued instead of opening a second dialog. The slot also keeps the dialog alive after this
    // function returns.
    sharedSlot() = dialog;
    dialog->setRequest(request);
    // The type decides which scheme is read, which host is the title and which credentials are
    // set; 2 selects the proxy form, any other value the server form.
    dialog->setType(request->authenticationNeeded() == 2 ? kProxyCredentials : kServerCredentials);
    dialog->show();
}

std::shared_ptr<AuthenticationDialog> AuthenticationDialog::sharedDialog() { return sharedSlot(); }

std::vector<HTTPRequestPtr> AuthenticationDialog::requestsNeedingAuthentication() { return waiting(); }

// Only starts the dismissal. The slot stays filled until viewDidDisappear, so requests arriving
// during the animation still queue.
void AuthenticationDialog::dismissSharedDialog() {
    auto dialog = sharedSlot();
    if (!dialog) return;
    if (auto presenter = dialog->presentingViewController()) presenter->dismissModalViewControllerAnimated(true);
}

// ---- Life ----

AuthenticationDialog::AuthenticationDialog() {
    auto& center = foundation::NotificationCenter::defaultCenter();
    center.addObserver(this, kKeyboardWillShowNotification, nullptr,
                       [this](const foundation::Notification& n) { keyboardWillShow(n); });
    if (!onTablet()) {
        auto& device = Device::currentDevice();
        // Switched on only if nobody has done so yet, and remembered, so that the destructor ends
        // only what this dialog began.
        if (!device.isGeneratingDeviceOrientationNotifications()) {
            device.beginGeneratingDeviceOrientationNotifications();
            didEnableRotationNotifications_ = true;
        }
        center.addObserver(this, kDeviceOrientationDidChangeNotification, nullptr,
                           [this](const foundation::Notification& n) { orientationChanged(n); });
    }
}

AuthenticationDialog::~AuthenticationDialog() {
    // Every observation goes, whoever switched the orientation notifications on: a handler
    // left behind would call into a dialog that no longer exists.
    foundation::NotificationCenter::defaultCenter().removeObserver(this);
    if (didEnableRotationNotifications_) Device::currentDevice().endGeneratingDeviceOrientationNotifications();
    // Reads the member, not presentingController(), which would create a controller and add its
    // view to a window just to remove it.
    if (presentingController_ && presentingController_->isViewLoaded())
        presentingController_->view()->removeFromSuperview();
}

// Returns a shared pointer copied under the lock, so the caller's request stays alive even if
// another is set meanwhile.
HTTPRequestPtr AuthenticationDialog::request() const {
    std::lock_guard lock(mutex_);
    return request_;
}

void AuthenticationDialog::setRequest(HTTPRequestPtr request) {
    std::lock_guard lock(mutex_);
    request_ = std::move(request);
}

std::shared_ptr<TableView> AuthenticationDialog::tableView() const {
    std::lock_guard lock(mutex_);
    return tableView_;
}

void AuthenticationDialog::setTableView(std::shared_ptr<TableView> tableView) {
    std::lock_guard lock(mutex_);
    tableView_ = std::move(tableView);
}

// Made on first use: an empty, untouchable view in the first window, whose controller serves to
// present the dialog. The view is attached only when the controller is created, so a window has to
// exist by then; presentAuthenticationDialogForRequest checks for one beforehand.
std::shared_ptr<AutorotatingViewController> AuthenticationDialog::presentingController() {
    if (!presentingController_) {
        presentingController_ = std::make_shared<AutorotatingViewController>();
        auto v = presentingController_->view();
        v->setFrame(kRectZero);
        v->setUserInteractionEnabled(false);
        auto windows = Application::sharedApplication().windows();
        if (!windows.empty()) windows.front()->addSubview(v);
    }
    return presentingController_;
}

// ---- The form ----

std::string AuthenticationDialog::credentialScheme() const {
    auto r = request();
    if (!r) return {};
    return type_ == kProxyCredentials ? r->proxyAuthenticationScheme() : r->authenticationScheme();
}

// Decides whether a domain is read at login. Without a request the scheme is empty and the answer
// is false.
bool AuthenticationDialog::needsDomain() const { return sameScheme(credentialScheme(), "NTLM"); }

void AuthenticationDialog::show() {
    auto self = std::static_pointer_cast<AuthenticationDialog>(shared_from_this());
    auto v = view();
    while (!v->subviews().empty()) v->subviews().back()->removeFromSuperview();

    // The bar has to be the first subview, because showTitle looks for it there.
    auto bar = std::make_shared<NavigationBar>(Rect(0, 0, v->bounds().width(), 44));
    bar->setAutoresizingMask(kAutoresizingFlexibleWidth);
    auto item = std::make_shared<NavigationItem>();
    bar->setItems({item});
    v->addSubview(bar);
    showTitle();

    auto r = request();
    item->setTitle(!r ? std::string() : type_ == kProxyCredentials ? r->proxyHost() : hostOf(*r));
    // The buttons hold the dialog weakly: it owns the view, and through it the bar and its
    // buttons, so a strong pointer in the handlers would close a cycle and keep the dialog from
    // being freed.
    std::weak_ptr<AuthenticationDialog> weak = self;
    item->setLeftBarButtonItem(std::make_shared<BarButtonItem>(
        BarButtonSystemItem::Cancel, [weak](const std::shared_ptr<BarButtonItem>& sender) {
            if (auto dialog = weak.lock()) dialog->cancelAuthenticationFromDialog(sender);
        }));
    item->setRightBarButtonItem(std::make_shared<BarButtonItem>(
        "Login", BarButtonItemStyle::Done, [weak](const std::shared_ptr<BarButtonItem>& sender) {
            if (auto dialog = weak.lock()) dialog->loginWithCredentialsFromDialog(sender);
        }));

    // The prompt changes the bar's height, so the bar is measured first and the table gets the
    // rest: under a bar of 74 in a view of 460, it starts at 74 and is 386 high.
    bar->sizeToFit();
    Rect f = v->bounds();
    f.origin.y = bar->frame().height();
    f.size.height -= f.origin.y;
    auto table = std::make_shared<TableView>(f, TableViewStyle::Grouped);
    table->setAutoresizingMask(kAutoresizingFlexibleWidth | kAutoresizingFlexibleHeight);
    table->setDelegate(self);
    table->setDataSource(self);
    // The table is stored, added and filled before the first field is asked for, since
    // textFieldInRow finds fields through the stored table's cells.
    setTableView(table);
    v->addSubview(table);
    table->reloadData();
    if (auto field = usernameField()) field->becomeFirstResponder();

    if (onTablet()) setModalPresentationStyle(kFormSheetPresentationStyle);
    presentingController()->presentModalViewController(self, true);
}

// Shows the prompt in portrait only and then fits the table below the bar's new height. It runs
// from show(), before the table is made, and again after each rotation on a phone, so a missing
// bar or table is simply passed over.
void AuthenticationDialog::showTitle() {
    auto v = view();
    if (v->subviews().empty()) return;
    auto bar = std::dynamic_pointer_cast<NavigationBar>(v->subviews().front());
    if (!bar || bar->items().empty()) return;
    auto item = bar->items().front();
    if (isPortrait(Device::currentDevice().orientation()))
        item->setPrompt(type_ == kProxyCredentials ? "Login to this secure proxy server." : "Login to this secure server.");
    else
        item->setPrompt("");
    bar->sizeToFit();
    if (auto table = tableView()) {
        Rect b = v->bounds();
        double top = bar->frame().height();
        table->setFrame(Rect(b.x(), top, b.width(), b.height() - top));
    }
}

// A dialog outside the shared slot goes through its own presenter. Neither way empties the slot;
// viewDidDisappear does.
void AuthenticationDialog::dismiss() {
    if (sharedSlot().get() == this) return dismissSharedDialog();
    if (auto presenter = presentingViewController()) presenter->dismissModalViewControllerAnimated(true);
}

// Relies on the field being the first subview of the cell's content, as
// tableViewCellForRowAtIndexPath places it. Gives nullptr when the table, cell or field is
// missing, which login reads as empty text.
std::shared_ptr<TextField> AuthenticationDialog::textFieldInRow(int row, int section) const {
    auto table = tableView();
    if (!table) return nullptr;
    auto cell = table->cellForRowAtIndexPath(IndexPath::indexPathForRow(row, section));
    if (!cell || cell->contentView()->subviews().empty()) return nullptr;
    return std::dynamic_pointer_cast<TextField>(cell->contentView()->subviews().front());
}

// ---- Answers ----

std::vector<HTTPRequestPtr> AuthenticationDialog::requestsRequiringTheseCredentials() const {
    // Matches on kind of challenge, host, port, scheme and realm, so a password typed for an https
    // address does not go to an http one on the same host. If two waiting requests match and a
    // third has another realm, the third keeps waiting for a dialog of its own. The dialog's
    // request is skipped in the loop and added last, so it appears once. The result is a separate
    // list, which lets callers change waiting() as they go through it.
    auto mine = request();
    if (!mine) return {};
    std::vector<HTTPRequestPtr> out;
    for (const auto& r : waiting()) {
        if (!r || r == mine) continue;
        if (r->authenticationNeeded() != mine->authenticationNeeded()) continue;
        if (hostOf(*r) != hostOf(*mine) || portOf(*r) != portOf(*mine) || schemeOf(*r) != schemeOf(*mine)) continue;
        if (r->authenticationRealm() != mine->authenticationRealm()) continue;
        // Proxy credentials belong to one proxy: never hand them to a request that goes
        // through another.
        if (type_ == kProxyCredentials && (r->proxyHost() != mine->proxyHost() || r->proxyPort() != mine->proxyPort()))
            continue;
        out.push_back(r);
    }
    out.push_back(mine);
    return out;
}

void AuthenticationDialog::loginWithCredentialsFromDialog(const std::shared_ptr<BarButtonItem>&) {
    // Holds the dialog until the method ends, as dismissing it can empty the slot that owns it.
    // The texts are copied before the first retry, so each request gets the same answer.
    auto keep = shared_from_this();
    auto text = [](const std::shared_ptr<TextField>& field) { return field ? field->text() : std::string(); };
    const std::string user = text(usernameField()), password = text(passwordField());
    const bool withDomain = needsDomain();
    const std::string domain = withDomain ? text(domainField()) : std::string();
    for (const auto& r : requestsRequiringTheseCredentials()) {
        if (type_ == kProxyCredentials) {
            r->setProxyUsername(user);
            r->setProxyPassword(password);
            if (withDomain) r->setProxyDomain(domain);
        } else {
            r->setUsername(user);
            r->setPassword(password);
            if (withDomain) r->setDomain(domain);
        }
        // Off the list before the retry: a request that asks again at once must find its
        // new place in the list, not lose it.
        stopWaiting(r);
        r->retryUsingSuppliedCredentials();
    }
    // The slot is still filled during the loop, so a request refused again at once is queued and
    // gets a fresh dialog after this one has gone.
    dismiss();
}

void AuthenticationDialog::cancelAuthenticationFromDialog(const std::shared_ptr<BarButtonItem>&) {
    auto keep = shared_from_this();
    // One Cancel answers for all matching requests; the others stay on the list for the next
    // dialog.
    for (const auto& r : requestsRequiringTheseCredentials()) {
        stopWaiting(r);
        r->cancelAuthentication();
    }
    dismiss();
}

void AuthenticationDialog::viewDidDisappear(bool animated) {
    AutorotatingViewController::viewDidDisappear(animated);
    // Emptying the slot may drop its owner, and a member function is still to be called. The slot
    // must be empty before that call, or the next request would be put back on the list instead of
    // shown.
    auto keep = shared_from_this();
    if (sharedSlot().get() == this) sharedSlot().reset();
    presentNextDialog();
}

// Takes requests off the front until one can be shown: with a cancelled one, then B and C, the
// first is dropped, B is shown and C waits until B's dialog disappears.
void AuthenticationDialog::presentNextDialog() {
    auto& list = waiting();
    while (!list.empty()) {
        auto next = list.front();
        list.erase(list.begin());
        // A request that was cancelled or failed while it waited has nobody left to answer.
        if (!next || next->isCancelled() || next->error()) continue;
        presentAuthenticationDialogForRequest(next);
        return;
    }
}

// ---- Keyboard and rotation ----

void AuthenticationDialog::keyboardWillShow(const foundation::Notification& notification) {
    if (onTablet()) return;
    auto table = tableView();
    const auto* bounds = notification.userInfo.find(kKeyboardBoundsUserInfoKey);
    if (!table || !bounds) return;
    auto rect = rectFromString(bounds->stringValue());
    if (!rect) return;
    // Only the bottom insets change, to the keyboard's height, so the rows it covers can be
    // scrolled into view.
    EdgeInsets content = table->contentInset(), indicators = table->scrollIndicatorInsets();
    content.bottom = rect->height();
    indicators.bottom = rect->height();
    table->setContentInset(content);
    table->setScrollIndicatorInsets(indicators);
}

void AuthenticationDialog::orientationChanged(const foundation::Notification&) {
    if (onTablet()) return;
    showTitle();
    const int orientation = Application::sharedApplication().statusBarOrientation();
    double angle = 0;
    if (orientation == kInterfaceOrientationPortraitUpsideDown) angle = std::numbers::pi;
    else if (orientation == kInterfaceOrientationLandscapeLeft) angle = std::numbers::pi / 2;
    else if (orientation == kInterfaceOrientationLandscapeRight) angle = -std::numbers::pi / 2;
    // The size is swapped for landscape because the view is laid out unrotated first: a 320 by 460
    // area gives a view of 460 by 320, which covers 320 by 460 again after the quarter turn.
    const Rect app = Screen::mainScreen().applicationFrame();
    Size target = app.size;
    if (isLandscape(orientation)) target = {app.height(), app.width()};

    auto v = view();
    // A frame set under a rotation would describe the rotated outline, so the size is set with no
    // transform. The old one is then put back, so that the animation starts from the angle the
    // user sees.
    const AffineTransform old = v->transform();
    v->setTransform(AffineTransform::identity());
    v->setFrame(Rect(Point{0, 0}, target));
    v->setTransform(old);
    View::beginAnimations("");
    View::setAnimationDuration(0.3);
    v->setTransform(AffineTransform::rotation(angle));
    // The frame is read after the turn and keeps its size; only the origin moves, to that of the
    // application's area.
    v->setFrame(Rect(app.origin, v->frame().size));
    View::commitAnimations();
}

// ---- Table ----

int AuthenticationDialog::numberOfSectionsInTableView(TableView&) { return sectionCount(); }

// Section 0 holds user and password, the other section the domain.
int AuthenticationDialog::tableViewNumberOfRowsInSection(TableView&, int section) { return section == 0 ? 2 : 1; }

std::optional<double> AuthenticationDialog::tableViewHeightForHeaderInSection(TableView&, int section) {
    if (section != 0) return 0.0;
    return onTablet() ? 54.0 : 30.0;
}

std::string AuthenticationDialog::tableViewTitleForHeaderInSection(TableView&, int section) {
    auto r = request();
    // The server's realm, for a proxy dialog too.
    return section == 0 && r ? r->authenticationRealm() : std::string();
}

std::optional<double> AuthenticationDialog::tableViewHeightForFooterInSection(TableView&, int section) {
    return section == sectionCount() - 1 ? 30.0 : 0.0;
}

std::string AuthenticationDialog::tableViewTitleForFooterInSection(TableView&, int section) {
    auto r = request();
    if (!r || section != sectionCount() - 1) return {};
    // Basic shows the password to anyone on the way unless the connection itself is secure.
    // A proxy is spoken to in plain text even for "https" addresses (the proxy's challenge
    // is answered before any tunnel exists), so Basic to a proxy is always in the clear.
    bool clear;
    // So Basic to a server over http gives the first text and over https the second; for a proxy
    // the address's scheme is not consulted. Schemes other than Basic get the second text.
    if (type_ == kProxyCredentials) clear = sameScheme(r->proxyAuthenticationScheme(), "Basic");
    else clear = sameScheme(r->authenticationScheme(), "Basic") && !sameScheme(schemeOf(*r), "https");
    return clear ? "Password will be sent in the clear." : "Password will be sent securely.";
}

// Each call makes a new cell with an empty field, so reloading the table loses what was typed.
std::shared_ptr<TableViewCell> AuthenticationDialog::tableViewCellForRowAtIndexPath(TableView&, const IndexPath& ip) {
    auto cell = std::make_shared<TableViewCell>(TableViewCellStyle::Default, "");
    cell->setSelectionStyle(TableViewCellSelectionStyle::None);
    auto content = cell->contentView();
    auto field = std::make_shared<TextField>(content->bounds().insetBy(10, 10));
    field->setAutoresizingMask(kAutoresizingFlexibleWidth | kAutoresizingFlexibleHeight);
    // Capital letters or corrections put in by the keyboard would alter the credentials.
    field->setAutocapitalizationType(TextAutocapitalizationType::None);
    field->setAutocorrectionType(TextAutocorrectionType::No);
    if (ip.section == 0 && ip.row == 0) {
        field->setPlaceholder("User");
    } else if (ip.section == 0 && ip.row == 1) {
        field->setPlaceholder("Password");
        field->setSecureTextEntry(true);
    } else if (ip.section == 1 && ip.row == 0) {
        field->setPlaceholder("Domain");
    }
    content->addSubview(field);
    return cell;
}

} // namespace quillan::net
