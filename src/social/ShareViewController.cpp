/*
 * Runs the screen that posts an article's title and link to Twitter or SocialNet, with
 * serviceType_ choosing the path. For Twitter the link may first be shortened over the network,
 * then finishSetup fills in the message, and both signing in and posting go through showLogin and
 * continueLogin. For SocialNet a shared session supplies the login, a name query fills a preview
 * and a stream dialog does the posting. Replies arrive later through callbacks and delegates that
 * hold the screen weakly. A successful post ends in cancel(), which closes the screen; showFailure
 * leaves it open for another try.
 */
#include "src/social/ShareViewController.h"

#include "platform/foundation/Log.h"
#include "platform/foundation/Text.h"
#include "platform/foundation/URL.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/network/HTTPCookie.h"
#include "platform/security/Keychain.h"
#include "platform/ui/Application.h"
#include "src/core/GlobalVariables.h"
#include "src/formats/KeychainItem.h"

#include <cinttypes>

namespace quillan::social {

using foundation::Value;
using ui::Rect;

namespace {

// The height given to the preview label, and taken from the message view in requestDidLoad so that
// its lower edge stays put.
constexpr double kPreviewHeight = 50;
constexpr double kPreviewDuration = 0.25;
// Sent as the request's "name" parameter and compared again in requestDidLoad, which ignores
// replies that do not carry it.
constexpr const char* kUserQueryName = "user_query";

// Accepts the flag as a boolean, a number or text. The integer 2 is true because it is not zero,
// but the text "2" is false: only "true", "yes" and "1" count, in either letter case.
bool configurationFlag(const foundation::Dictionary& configuration, const char* key) {
    const Value& value = configuration[key];
    if (value.isBoolean()) return value.boolValue();
    if (value.isInteger()) return value.integerValue() != 0;
    const std::string text = foundation::asciiLowercase(value.stringValue());
    return text == "true" || text == "yes" || text == "1";
}

// The Twitter web host's "/oauth" address, whose cookies a sign-out deletes: the authorisation
// page's host as configured.
std::optional<foundation::URL> twitterOAuthAddress() {
    std::string text(foundation::asciiTrim(
        foundation::UserDefaults::standardUserDefaults()->stringForKey(kTwitterAuthorizeURLSetting)));
    auto url = foundation::URL::parse(text);
    // An empty setting, one that does not parse and one without a host all give the default page.
    if (text.empty() || !url || url->host().empty()) url = foundation::URL::parse(kTwitterDefaultAuthorizeURL);
    if (!url) return std::nullopt;
    // Only scheme, host and port are kept, and the configured path gives way to "/oauth". The port
    // must be carried over, or a host configured on port 8443 would be looked up under the
    // scheme's usual port.
    std::string address = url->scheme() + "://" + url->host();
    if (url->port()) address += ":" + std::to_string(*url->port());
    return foundation::URL::parse(address + "/oauth");
}

} // namespace

// ---- Creation ----------------------------------------------------------------------------------

std::shared_ptr<ShareViewController> ShareViewController::create(int serviceType, const std::string& title,
                                                                  const std::string& url) {
    // The screen must be owned by a shared_ptr, since self() hands out further owners from it.
    return std::make_shared<ShareViewController>(serviceType, title, url);
}

// No shared owner exists while this runs, so self() cannot be used here; whatever needs a weak
// reference to the screen waits for viewDidLoad. The credentials are read once, and a later change
// of configuration or settings does not reach an open screen.
ShareViewController::ShareViewController(int serviceType, std::string title, std::string url)
    : screens::ShareViewController(serviceType, std::move(title), std::move(url)) {
    credentials_ = shareCredentials(core::GlobalVariables::getPlist()["third_party_auths"]);
    // Kept for two uses: the layout below depends on it, and cancel() puts the status bar back to
    // this state.
    hiddenStatusBar_ = ui::Application::sharedApplication().isStatusBarHidden();

    titleBar_ = std::make_shared<ui::NavigationBar>(Rect(0, 0, 320, 44));
    titleBar_->setBarStyle(ui::BarStyle::Black);
    toolBar_ = std::make_shared<ui::Toolbar>(Rect(0, hiddenStatusBar_ ? 20 : 0, 320, 44));
    toolBar_->setBarStyle(ui::BarStyle::Black);

    messageTitleLabel_ = std::make_shared<ui::Label>(Rect(0, 44, 320, 30));
    messageTitleLabel_->setBackgroundColor(ui::Color::grayColor());
    messageTitleLabel_->setTextColor(ui::Color::whiteColor());
    messageTitleLabel_->setFont(ui::Font::systemFontOfSize(13));

    messageView_ = std::make_shared<ui::TextView>(Rect(0, 74, 320, hiddenStatusBar_ ? 190 : 170));
    messageView_->setBackgroundColor(ui::Color::whiteColor());
    messageView_->setFont(ui::Font::systemFontOfSize(16));

    // Sits in the lower right corner of the message view: with a height of 190 the view ends at
    // 264, so the label starts at 244. It is positioned from the view's frame, so the view has to
    // be made first.
    characterCountLabel_ = std::make_shared<ui::Label>(Rect(280, messageView_->frame().maxY() - 20, 40, 20));
    characterCountLabel_->setTextAlignment(ui::TextAlignment::Center);
    characterCountLabel_->setBackgroundColor(ui::Color::rgb(0.8f, 0.8f, 0.8f, 1.0f));
    characterCountLabel_->setAlpha(0.8);

    // Has an empty frame, and so shows nothing, until requestDidLoad gives it text and a size.
    staticUpdateLabel_ = std::make_shared<ui::Label>(Rect());
    staticUpdateLabel_->setBackgroundColor(ui::Color::blackColor());
    staticUpdateLabel_->setTextColor(ui::Color::whiteColor());
    staticUpdateLabel_->setFont(ui::Font::systemFontOfSize(13));
    staticUpdateLabel_->setNumberOfLines(2);

    // The actions are set once the screen is shared (viewDidLoad).
    sendButton_ = std::make_shared<ui::BarButtonItem>("Send", ui::BarButtonItemStyle::Bordered);
    cancelButton_ = std::make_shared<ui::BarButtonItem>(ui::BarButtonSystemItem::Cancel);
    spaceButton_ = std::make_shared<ui::BarButtonItem>(ui::BarButtonSystemItem::FlexibleSpace);
    // A placeholder, so that showSendButton has an item to put in the toolbar; setUpTwitter and
    // setUpSocialNet each replace it with the real button.
    loginButton_ = std::make_shared<ui::BarButtonItem>("", ui::BarButtonItemStyle::Plain);

    // Signed in here means that stored sign-in text of at least three UTF-16 units exists; the
    // service is not asked. The call also moves an old user defaults entry into the keychain.
    loggedInToTwitter_ = foundation::utf16Length(storedTwitterAuthData()) >= 3;
}

ShareViewController::~ShareViewController() {
    // The session is shared with other screens and can outlive this one, so its delegate entry is
    // taken out here. The cast picks the base under which the screen was registered.
    if (session_) session_->delegates().removeObject(static_cast<SNSessionDelegate*>(this));
    // The request and the dialog may still be held elsewhere, so they are told to stop reporting
    // to a screen that is going away.
    if (nameRequest_) nameRequest_->setDelegate({});
    if (streamDialog_) streamDialog_->setDelegate({});
}

// Usable only while a shared_ptr owns the screen, so not in the constructor or the destructor.
// Methods that may lead to the screen's dismissal keep the result in a local to stay alive until
// they return.
std::shared_ptr<ShareViewController> ShareViewController::self() {
    return std::static_pointer_cast<ShareViewController>(shared_from_this());
}

// ---- Stored Twitter sign-in ---------------------------------------------------------------------

std::string ShareViewController::storedTwitterAuthData() {
    auto defaults = foundation::UserDefaults::standardUserDefaults();
    const Value old = defaults->objectForKey(kTwitterAuthDataKey);
    if (!old.isNull()) {
        // The copy into the keychain comes before the removal, so stopping between the two leaves
        // the old entry to be moved next time. An old entry replaces what the keychain item holds;
        // one that is empty or not text is only removed.
        if (const std::string* text = old.string(); text && !text->empty()) setStoredTwitterAuthData(*text);
        defaults->removeObjectForKey(kTwitterAuthDataKey);
        defaults->synchronize();
    }
    return formats::KeychainItem(kTwitterAuthDataKey).objectForKey(security::kSecValueData).stringValue();
}

// No data and empty data mean the same: the keychain item is reset, so no empty sign-in is ever
// stored.
void ShareViewController::setStoredTwitterAuthData(const std::optional<std::string>& data) {
    formats::KeychainItem item(kTwitterAuthDataKey);
    if (data && !data->empty()) item.setObject(Value(*data), security::kSecValueData);
    else item.resetKeychainItem();
}

// ---- View --------------------------------------------------------------------------------------

void ShareViewController::viewDidLoad() {
    // The screen owns the buttons and the buttons own these actions. A strong reference in an
    // action would close a circle, and the destructor would never run.
    std::weak_ptr<ShareViewController> weak = self();
    sendButton_->setAction([weak](const std::shared_ptr<ui::BarButtonItem>&) {
        if (auto s = weak.lock()) s->send();
    });
    cancelButton_->setAction([weak](const std::shared_ptr<ui::BarButtonItem>&) {
        if (auto s = weak.lock()) s->cancel();
    });
    messageView_->setDelegate(std::weak_ptr<ui::TextViewDelegate>(self()));

    setTitle("Share...");
    view()->setBackgroundColor(ui::Color::blackColor());
    for (const std::shared_ptr<ui::View>& part : std::initializer_list<std::shared_ptr<ui::View>>{
             titleBar_, toolBar_, messageView_, staticUpdateLabel_, messageTitleLabel_})
        view()->addSubview(part);

    // Must come after the views are added and the delegate is set, since the set-up fills the
    // message view and the toolbar. A short link on Twitter runs finishSetup at once, inside this
    // call.
    if (serviceType_ == screens::kShareServiceTwitter) setUpTwitter();
    else if (serviceType_ == screens::kShareServiceSocialNet) setUpSocialNet();

    if (url_.empty() || title_.empty())
        showAlert("Invalid Data", "An error occured, either the article title or article URL is null.");
}

// For SocialNet the keyboard comes up only with a connected session; otherwise layoutSocialNet
// opens the login instead.
void ShareViewController::viewWillAppear(bool) {
    if (serviceType_ == screens::kShareServiceSocialNet) layoutSocialNet();
    else messageView_->becomeFirstResponder();
}

// For alerts that end the screen: the screen is the delegate, so dismissing one leads to cancel().
// Use showFailure where the user should be able to try again.
void ShareViewController::showAlert(const std::string& title, const std::string& message) {
    ui::AlertView::create(title, message, std::weak_ptr<ui::AlertViewDelegate>(self()), "Ok")->show();
}

void ShareViewController::alertViewDidDismissWithButtonIndex(ui::AlertView&, int) { cancel(); }

// Asks the toolbar itself instead of a separate flag, so the answer cannot drift from what
// showSendButton last set.
bool ShareViewController::isSendButtonShown() const {
    const auto& items = toolBar_->items();
    return std::find(items.begin(), items.end(), sendButton_) != items.end();
}

// Rebuilds the whole item list from the current loginButton_. After that button is replaced this
// must be called again, or the toolbar keeps the old one.
void ShareViewController::showSendButton(bool show, bool animated) {
    QLOG(this, "%s", show ? "SHOWING SEND BUTTON" : "HIDING SEND BUTTON");
    std::vector<std::shared_ptr<ui::BarButtonItem>> items{loginButton_, spaceButton_};
    if (show) items.push_back(sendButton_);
    items.push_back(cancelButton_);
    toolBar_->setItems(std::move(items), animated);
}

void ShareViewController::send() {
    if (serviceType_ == screens::kShareServiceSocialNet) postSocialNetFeed();
    else if (serviceType_ == screens::kShareServiceTwitter) postTweet();
}

// Serves as the common way out, after a successful post as well as on the Cancel button. The local
// reference keeps the screen alive should dismissal drop its last owner.
void ShareViewController::cancel() {
    auto keep = self();
    ui::Application::sharedApplication().setStatusBarHidden(hiddenStatusBar_, false);
    dismissModalViewControllerAnimated(true);
}

// The base class's text with the service added; a type other than SocialNet is reported as
// Twitter.
std::string ShareViewController::describeController() const {
    std::string out = screens::ShareViewController::describeController();
    out += serviceType_ == screens::kShareServiceSocialNet ? " service=SocialNet" : " service=Twitter";
    return out;
}

// ---- Twitter -----------------------------------------------------------------------------------

void ShareViewController::setUpTwitter() {
    view()->addSubview(characterCountLabel_);
    std::weak_ptr<ShareViewController> weak = self();
    // Replaces the placeholder before showSendButton puts it in the toolbar. One button serves
    // both directions: twitterLoginTapped looks at loggedInToTwitter_ when tapped, and the title
    // is changed along with that flag.
    loginButton_ = std::make_shared<ui::BarButtonItem>(loggedInToTwitter_ ? "Logout of Twitter" : "Login to Twitter",
                                                       ui::BarButtonItemStyle::Bordered,
                                                       [weak](const std::shared_ptr<ui::BarButtonItem>&) {
                                                           if (auto s = weak.lock()) s->twitterLoginTapped();
                                                       });
    sendButton_->setTitle("Post Tweet");
    messageTitleLabel_->setText("  Edit your Twitter message (140 character limit):");
    // Send stays hidden until finishSetup, so nothing can be posted while the short link is still
    // being fetched.
    showSendButton(false, false);
    if (shouldShortenLink(url_, title_)) shortenUrl(url_);
    else finishSetup(url_);
}

void ShareViewController::shortenUrl(const std::string& link) {
    // Kept because receivedData runs later and needs the long link as its fallback.
    defaultURL_ = link;
    auto address = shortenRequestURL(link);
    if (!address) {
        // Not text an address can carry: post the long link as it is.
        finishSetup(link);
        return;
    }
    // The real address carries the API key, so the log line gets the masked form, which is also
    // handed to the download beside the real one.
    const std::string masked = maskedShortenRequestURL(*address);
    QLOG(this, " URL to send bitly [%s]", masked.c_str());
    std::weak_ptr<ShareViewController> weak = self();
    // Held in download_ until receivedData lets it go. The reply is limited to
    // kShortenerReplyLength, and the std::any(0) context is not used by the callback.
    download_ = core::URLDownload::initWithEscapedURL(
        *address, self(),
        [weak](const std::optional<foundation::Data>& data, const std::shared_ptr<core::URLDownload>&, const std::any&) {
            if (auto s = weak.lock()) s->receivedData(data);
        },
        std::any(0), masked, kShortenerReplyLength);
}

void ShareViewController::receivedData(const std::optional<foundation::Data>& data) {
    // This text is for the log only; the link is read from the raw data. A failed download arrives
    // as no data and is logged as empty.
    const std::string text = data ? std::string(data->begin(), data->end()) : std::string();
    QLOG(this, "  SHAREVIEWCONROLLER - Bitly response is [%s]", text.c_str());
    // Gives the long link when the reply is missing or unreadable, so finishSetup is reached
    // whatever the shortener answers.
    const std::string link = shortLinkFromReply(data, defaultURL_);
    download_.reset();
    finishSetup(link);
}

void ShareViewController::finishSetup(const std::string& link) {
    QLOG(this, "FINISHING SETUP");
    // Taking the link and the two characters of ": " off the end leaves the shown title. The sizes
    // are in bytes, as substr needs, not in UTF-16 units. With a 20-unit link, a 120-unit title
    // becomes its first 115 units plus "...".
    const std::string message = twitterMessage(title_, link);
    // The title as the message shows it (cut when the link leaves too little room).
    title_ = message.substr(0, message.size() - link.size() - 2);
    messageView_->setText(message);
    messageView_->becomeFirstResponder();
    // Send appears only for a signed-in user; otherwise it waits for
    // OAuthTwitterControllerAuthenticatedWithUsername.
    showSendButton(loggedInToTwitter_, false);
}

void ShareViewController::textViewDidChange(ui::TextView& textView) {
    if (serviceType_ != screens::kShareServiceTwitter) return;
    // Cuts before counting, so the label never shows more than 140. A character of two units that
    // straddles the limit is dropped whole: 139 units plus an emoji make 141 and are cut back to
    // 139.
    if (foundation::utf16Length(textView.text()) > kTwitterMessageLimit)
        textView.setText(prefixOfUTF16Units(textView.text(), kTwitterMessageLimit));
    characterCountLabel_->setText(std::to_string(foundation::utf16Length(textView.text())));
}

void ShareViewController::twitterLoginTapped() {
    if (loggedInToTwitter_) twitterSignOut();
    else showLogin(messageView_->text());
}

// Used both by the login button and by postTweet. The text is taken at the tap and travels with
// the exchange, so edits made while it runs are not in the tweet that continueLogin sends.
void ShareViewController::showLogin(const std::string& text) {
    QLOG(this, "entered show loging");
    auto keep = self();
    // One engine serves repeated taps until twitterSignOut drops it; a later tap then makes a new
    // one.
    if (!engine_) {
        QLOG(this, "engine doesnt exist, -- continuing");
        engine_ = makeTwitterEngine();
    } else {
        QLOG(this, "engine exists -- returning");
    }
    // The exchange runs off the main thread; a tap while it is out starts no second one.
    if (exchangingToken_) return;
    exchangingToken_ = true;
    std::weak_ptr<ShareViewController> weak = keep;
    // Captured so the reply can be matched to the engine that asked: after a sign-out engine_ is
    // empty or another object.
    auto engine = engine_;
    engine_->requestRequestToken([weak, engine, text](const std::optional<foundation::Error>& failure) {
        auto screen = weak.lock();
        if (!screen) return;
        // Cleared before the engines are compared, so that even an outdated reply lets the next
        // tap start an exchange.
        screen->exchangingToken_ = false;
        // Signed out (and the engine dropped) meanwhile: this exchange is nobody's now.
        if (screen->engine_ == engine) screen->continueLogin(text, failure);
    });
}

void ShareViewController::continueLogin(const std::string& text, const std::optional<foundation::Error>& failure) {
    auto keep = self();
    // Without a request token there is no page to sign in on: say why, and keep the message.
    if (failure && OAuthTwitterController::credentialEntryRequiredWithTwitterEngine(engine_)) {
        QLOG(this, "Request token exchange failed: %s", failure->localizedDescription().c_str());
        showFailure("Twitter Sign-In Failed", "Twitter could not be reached to sign in: " + failure->localizedDescription());
        return;
    }
    auto controller = OAuthTwitterController::controllerToEnterCredentialsWithTwitterEngine(
        engine_, std::weak_ptr<OAuthTwitterControllerDelegate>(keep));
    // A controller means the user must sign in first, and the text is not sent on this pass. After
    // signing in, Send appears and the user taps it; without a controller the update goes out at
    // once.
    if (controller) {
        presentModalViewController(controller, true);
        return;
    }
    // Only a sign-in screen still over this one is dismissed: with none, dismissing would close
    // this screen before the post's outcome is known (a failed post must leave it open).
    if (modalViewController()) {
        QLOG(this, "dismissing modal view contorller");
        dismissModalViewControllerAnimated(true);
    }
    engine_->sendUpdate(text);
}

// Looks from the outside in: the presented screen, then the login button's last dialog, then this
// screen's own failure_. The first that is not loaded is the answer, so a sign-in page's own error
// comes before this screen's text.
ui::LoadOutcome ShareViewController::loadOutcome() const {
    if (auto presented = modalViewController())
        if (auto outcome = presented->loadOutcome(); !outcome.isLoaded()) return outcome;
    if (auto button = loginButton_ ? std::dynamic_pointer_cast<SNLoginButton>(loginButton_->customView()) : nullptr)
        if (auto dialog = button->lastDialog())
            if (auto outcome = dialog->loadOutcome(); !outcome.isLoaded()) return outcome;
    if (!failure_.empty()) return ui::LoadOutcome::failed("", failure_, "");
    return ui::LoadOutcome::loaded();
}

void ShareViewController::showFailure(const std::string& title, const std::string& message) {
    // Kept as well as shown, since loadOutcome reports the text after the alert has gone.
    failure_ = title + ": " + message;
    // No delegate: unlike the screen's other alerts, this one leaves the screen (and the text)
    // as they are for another try.
    ui::AlertView::create(title, message, std::weak_ptr<ui::AlertViewDelegate>(), "Ok")->show();
}

// Uses the credentials chosen in the constructor. The engine gets only a weak reference to the
// screen, because the screen owns the engine.
std::shared_ptr<OAuthTwitterEngine> ShareViewController::makeTwitterEngine() {
    auto engine = OAuthTwitterEngine::OAuthTwitterEngineWithDelegate(std::weak_ptr<TwitterEngineDelegate>(self()));
    engine->setConsumerKey(credentials_.twitterKey);
    engine->setConsumerSecret(credentials_.twitterSecret);
    return engine;
}

// Goes through showLogin even when signed in: continueLogin is where it is decided whether to ask
// for a sign-in or to send the text.
void ShareViewController::postTweet() {
    QLOG(this, "posting tweet in [send method]");
    showLogin(messageView_->text());
}

// Removes each trace of the sign-in that this screen keeps: cookies, engine, stored data and the
// flag.
void ShareViewController::twitterSignOut() {
    if (auto address = twitterOAuthAddress()) {
        auto& cookies = network::HTTPCookieStorage::sharedHTTPCookieStorage();
        // With the web host's cookies left in place, its sign-in page could still take the browser
        // for the old user.
        for (const auto& cookie : cookies.cookiesForURL(*address)) cookies.deleteCookie(cookie);
    }
    // Cleared before the engine is ended, so cachedTwitterOAuthDataForUsername gives out nothing
    // from here on.
    loggedInToTwitter_ = false;
    if (engine_) {
        engine_->endUserSession();
        engine_->closeAllConnections();
        engine_->clearAccessToken();
        // Dropping the engine also marks a running token exchange as outdated, because the reply
        // in showLogin compares engines.
        engine_.reset();
    }
    // Comes after the engine's shutdown, so sign-in data stored during those calls would be erased
    // too.
    setStoredTwitterAuthData(std::nullopt);
    loginButton_->setTitle("Login to Twitter");
    showSendButton(false, false);
}

// Changes only the flag, the title and the toolbar; nothing is posted until the user taps Send.
void ShareViewController::OAuthTwitterControllerAuthenticatedWithUsername(OAuthTwitterController&,
                                                                          const std::optional<std::string>& username) {
    QLOG(this, "Authenicated for %s", username.value_or("(null)").c_str());
    loggedInToTwitter_ = true;
    loginButton_->setTitle("Logout of Twitter");
    showSendButton(true, true);
}

void ShareViewController::OAuthTwitterControllerFailed(OAuthTwitterController& controller) {
    QLOG(this, "Authentication Failed!");
    // Prefers the controller's own error; with none, the message says that access was not granted.
    showFailure("Twitter Sign-In Failed",
                controller.failure() ? controller.failure()->localizedDescription() : std::string("Access was not granted."));
}

void ShareViewController::OAuthTwitterControllerCanceled(OAuthTwitterController&) {
    QLOG(this, "Authentication Canceled.");
}

// The user name is ignored: one sign-in is kept at a time, and a new one replaces it.
void ShareViewController::storeCachedTwitterOAuthData(const std::string& data, const std::string&) {
    setStoredTwitterAuthData(data);
}

std::optional<std::string> ShareViewController::cachedTwitterOAuthDataForUsername(const std::optional<std::string>&) {
    // Signed out gives empty text, not an absent value, and the keychain is not read.
    if (!loggedInToTwitter_) return std::string();
    return storedTwitterAuthData();
}

void ShareViewController::requestSucceeded(const std::string& identifier) {
    // A success that arrives after a sign-out does not close the screen.
    if (loggedInToTwitter_) cancel();
    QLOG(this, "Request %s succeeded", identifier.c_str());
}

void ShareViewController::requestFailed(const std::string& identifier, const foundation::Error& error) {
    // The log gets the technical description and the user the localised one.
    QLOG(this, "Request %s failed with error: %s", identifier.c_str(), error.description().c_str());
    showFailure("Post to Twitter Failed", error.localizedDescription());
}

// ---- SocialNet ---------------------------------------------------------------------------------

void ShareViewController::setUpSocialNet() {
    auto keep = self();
    // Every share screen works on the one shared session, the one the login button and the
    // dialogs use: two screens open at once (the entry screen's and the browser's) see the same
    // logins and logouts, and neither takes the other's login for a logout.
    auto shared = SNSession::session();
    // The shared session is reused only if both its key and its secret match this screen's
    // credentials. Otherwise a new session takes its place as the shared one, for other users of
    // SNSession::session() too.
    if (shared && shared->apiKey() == credentials_.socialNetKey && shared->apiSecret() == credentials_.socialNetSecret) {
        session_ = shared;
        session_->delegates().addObject(std::weak_ptr<SNSessionDelegate>(keep));
    } else {
        session_ = SNSession::sessionForApplication(credentials_.socialNetKey, credentials_.socialNetSecret,
                                                    std::weak_ptr<SNSessionDelegate>(keep));
        SNSession::setSession(session_);
    }
    // A session another screen has connected is not resumed again (that would tell every screen
    // of a new login): this screen takes it as it stands.
    if (session_->isConnected()) sessionDidLogin(*session_, session_->uid());
    else session_->resume();
    auto button = SNLoginButton::buttonWithFrame(Rect());
    loginButton_ = std::make_shared<ui::BarButtonItem>(std::static_pointer_cast<ui::View>(button));
    messageTitleLabel_->setText("  Enter additional SocialNet comments...");
    // The message starts empty, since title and link travel in the attachment and the text holds
    // only the user's comments.
    messageView_->setText("");
    // Puts the new login button into the toolbar and asks the session again, as resume() may have
    // connected it.
    showSendButton(session_->isConnected(), false);
}

void ShareViewController::layoutSocialNet() {
    if (session_ && session_->isConnected()) {
        messageView_->becomeFirstResponder();
        showSendButton(true, false);
        return;
    }
    // Presses the login button for the user, so the login opens as the screen appears. The cast
    // gives null, and nothing is pressed, if the bar item holds another kind of view.
    if (auto button = std::dynamic_pointer_cast<SNLoginButton>(loginButton_->customView())) button->touchUpInside();
    showSendButton(false, false);
}

void ShareViewController::sessionDidLogin(SNSession& session, std::uint64_t uid) {
    auto keep = self();
    // Takes over the session that reported the login, so later checks look at the connected one.
    session_ = session.shared_from_this();
    messageView_->becomeFirstResponder();
    showSendButton(true, true);
    // A second login may come while a name query is out; cutting off the older request leaves only
    // the newest to report.
    if (nameRequest_) nameRequest_->setDelegate({});
    nameRequest_ = SNRequest::requestWithDelegate(std::weak_ptr<SNRequestDelegate>(keep));
    char query[96];
    // The fixed text is 40 characters and a 64-bit number has at most 20 digits, so with the
    // closing null 61 of the 96 bytes are used. The uid is a number, so the query needs no
    // quoting.
    std::snprintf(query, sizeof query, "SELECT first_name FROM user WHERE uid = %" PRIu64, uid);
    nameRequest_->call("socialnet.fql.query", foundation::Dictionary{{"query", query}, {"name", kUserQueryName}});
    sendButton_->setTitle("Post to SocialNet");
}

void ShareViewController::sessionDidLogout(SNSession&) { showSendButton(false, true); }

void ShareViewController::sessionDidNotLogin(SNSession& session) {
    const auto& error = session.loginError();
    if (!error) return; // the user closed the login page
    // An error without a description gives a sentence ending in a plain full stop, with no
    // dangling colon.
    const std::string reason = error->localizedDescription();
    showFailure("SocialNet Login Failed",
                "The SocialNet login page could not be loaded" + (reason.empty() ? std::string(".") : ": " + reason));
}

void ShareViewController::requestDidLoad(SNRequest& request, const Value& result) {
    if (&request == nameRequest_.get()) nameRequest_.reset();
    if (request.params()["name"].stringValue() != kUserQueryName) return;
    const auto* rows = result.array();
    // No rows, or a first name that is not text, leaves the screen without a preview; posting does
    // not depend on it.
    if (!rows || rows->empty()) return;
    const Value& firstName = rows->front()["first_name"];
    if (!firstName.isString()) return;
    ui::View::beginAnimations("preview");
    ui::View::setAnimationDuration(kPreviewDuration);
    staticUpdateLabel_->setText("  Message Preview:\n  \"" + *firstName.string() + " shared this link: " + title_ +
                                "\"");
    // Each frame is set from the one above it, so the order matters. From the constructor's frames
    // with a message height of 190, the preview covers 44 to 94, the title label 94 to 124 and the
    // message 124 to 264. Its lower edge was 74 + 190 = 264 before, so the count stays right only
    // because kPreviewHeight is used in both places.
    staticUpdateLabel_->setFrame(Rect(0, toolBar_->frame().height(), view()->frame().width(), kPreviewHeight));
    const Rect label = messageTitleLabel_->frame();
    messageTitleLabel_->setFrame(Rect(label.x(), staticUpdateLabel_->frame().maxY(), label.width(), label.height()));
    const Rect message = messageView_->frame();
    messageView_->setFrame(Rect(message.x(), messageTitleLabel_->frame().maxY(), message.width(),
                                message.height() - kPreviewHeight));
    ui::View::commitAnimations();
}

void ShareViewController::postSocialNetFeed() {
    // Gives up the keyboard before the dialog opens; the failure and cancel handlers bring it
    // back.
    if (messageView_->isFirstResponder()) messageView_->resignFirstResponder();
    // A dialog from an earlier try must not report any more, or its late success would close the
    // screen during this one.
    if (streamDialog_) streamDialog_->setDelegate({});
    streamDialog_ = std::make_shared<SNStreamDialog>();
    streamDialog_->setDelegate(std::weak_ptr<SNDialogDelegate>(self()));
    // Uses the full url_, not a shortened link, since the attachment has no 140-unit limit to
    // meet.
    streamDialog_->setAttachment(streamAttachment(title_, url_, description_, thumbnailURL_,
                                                  configurationFlag(core::GlobalVariables::getPlist(), "is_tarsel_publish")));
    streamDialog_->setMessageInForm(messageView_->text());
    streamDialog_->show();
}

void ShareViewController::dialogDidSucceed(SNDialog&) { cancel(); }

void ShareViewController::dialogDidFailWithError(SNDialog&, const foundation::Error& error) {
    // The dialog has closed itself; the screen stays for another try, and says why.
    messageView_->becomeFirstResponder();
    showFailure("Post to SocialNet Failed", error.localizedDescription());
}

void ShareViewController::dialogDidCancel(SNDialog&) {
    messageView_->becomeFirstResponder();
    showAlert("Post to SocialNet Failed", "An error occured when posting this story to SocialNet. Please try again later.");
}

// ---- Installation ------------------------------------------------------------------------------

void installShareScreen() {
    // Makes the base class's factory produce this class, so callers need to know only
    // screens::ShareViewController. It has to run before the first share screen is made through
    // that factory.
    screens::ShareViewController::setFactory([](int type, const std::string& title, const std::string& url) {
        return std::static_pointer_cast<screens::ShareViewController>(ShareViewController::create(type, title, url));
    });
}

} // namespace quillan::social
