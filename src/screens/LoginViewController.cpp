/*
 * Shows a name and password form, posts it to the login address and reports a positive reply to
 * the delegate. The Return key in either field puts up the progress panel and starts the request;
 * its end comes back through requestFinished or requestFailed, which take the panel down. The held
 * request doubles as the sign that a login is running, so it blocks a second one and makes stray
 * callbacks recognisable. A failure shows an alert and leaves the form up for another try, while
 * the fuller cause is kept for loadOutcome.
 */
#include "src/screens/LoginViewController.h"

#include "platform/foundation/Log.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/security/Keychain.h"
#include "platform/ui/Image.h"
#include "src/core/GlobalVariables.h"
#include "src/formats/AES.h"
#include "src/formats/JSONDeserializer.h"
#include "src/formats/KeychainItem.h"
#include "src/net/FormDataRequest.h"

namespace quillan::screens {

namespace {

constexpr const char* kLoginFailedTitle = "Login Failed";
constexpr const char* kLoginFailedMessage = "Invalid username/password combination.";

std::shared_ptr<ui::TextField> makeField(const ui::Rect& frame, const std::string& placeholder) {
    auto field = std::make_shared<ui::TextField>(frame);
    field->setKeyboardType(ui::KeyboardType::EmailAddress);
    field->setAutocapitalizationType(ui::TextAutocapitalizationType::None);
    field->setReturnKeyType(ui::ReturnKeyType::Go);
    field->setBorderStyle(ui::TextBorderStyle::RoundedRect);
    field->setBackgroundColor(ui::Color::clearColor());
    field->setFont(ui::Font::systemFontOfSize(24));
    field->setAdjustsFontSizeToFitWidth(true);
    // Long text shrinks from 24 points to fit the field, but no further than 12.
    field->setMinimumFontSize(12);
    field->setPlaceholder(placeholder);
    return field;
}

} // namespace

LoginViewController::LoginViewController() = default;

LoginViewController::~LoginViewController() {
    if (request_) {
        // The delegate is cleared before the cancel, so that cancelling cannot call back into a
        // screen that is being destroyed.
        request_->setDelegate({});
        request_->cancel();
    }
}

void LoginViewController::viewDidLoad() {
    ui::ViewController::viewDidLoad();
    auto root = view();
    root->setBackgroundColor(ui::Color::groupTableViewBackgroundColor());

    // The icon is optional. It is centred by its own width: 60 points wide in a 320 point view, it
    // starts at x 130.
    if (auto icon = ui::Image::imageNamed("Icon.png")) {
        auto iconView = std::make_shared<ui::ImageView>(icon);
        const ui::Size size = icon->size();
        iconView->setFrame(ui::Rect((root->bounds().width() - size.width) / 2, 40, size.width, size.height));
        root->addSubview(iconView);
    }

    // The screen must already be owned by a shared_ptr here. The fields get weak references, since
    // the screen owns them and strong ones would form a cycle.
    auto self = std::static_pointer_cast<LoginViewController>(shared_from_this());
    usernameField_ = makeField(ui::Rect(10, 110, 300, 40), "Username");
    usernameField_->setDelegate(std::weak_ptr<ui::TextFieldDelegate>(self));
    root->addSubview(usernameField_);

    passwordField_ = makeField(ui::Rect(10, 160, 300, 40), "Password");
    passwordField_->setSecureTextEntry(true);
    passwordField_->setDelegate(std::weak_ptr<ui::TextFieldDelegate>(self));
    root->addSubview(passwordField_);
}

void LoginViewController::viewWillAppear(bool animated) {
    ui::ViewController::viewWillAppear(animated);
    if (usernameField_) usernameField_->becomeFirstResponder();
}

bool LoginViewController::textFieldShouldReturn(ui::TextField& field) {
    field.resignFirstResponder();
    // One login at a time: a second press while the first runs would leave its panel behind.
    if (request_) return true;
    auto root = view();
    const ui::Point c = root->center();
    // The panel is centred across and its lower edge meets the view's centre, 150 points below its
    // top. It goes up before the login is tried, because loginWithUsername may fail at once and
    // take it down again.
    loginInProgressView_ = SendingMessageView::create(ui::Rect(c.x - 75, c.y - 150, 150, 150));
    loginInProgressView_->labelView()->setText("Loggin in. . .");
    root->addSubview(loginInProgressView_);
    loginWithUsername(usernameField_ ? usernameField_->text() : "", passwordField_ ? passwordField_->text() : "");
    return true;
}

void LoginViewController::loginWithUsername(const std::string& username, const std::string& password) {
    QLOG(this, "url is %s", loginURL_.c_str());
    // No request can be made for text that is no address: that is said, not a wrong password.
    if (std::string why = core::GlobalVariables::loginAddressProblem(loginURL_); !why.empty() || loginURL_.empty()) {
        // No request will run, so no callback will come to remove the panel that
        // textFieldShouldReturn put up.
        removeProgressPanel();
        loginNotMade("the login address \"" + loginURL_ + "\" is no address to log in at: " +
                     (why.empty() ? std::string("it is empty") : why));
        return;
    }
    auto request = net::FormDataRequest::requestWithURL(std::string_view(loginURL_));
    request->setPostValue(foundation::Value(username), "username");
    request->setPostValue(foundation::Value(password), "password");
    request->setBodyCarriesCredentials(true);
    // The same limit is given to the JSON parser in requestFinished, so the two must change
    // together.
    request->setMaxResponseBodySize(kMaximumReplyLength);
    request->setDelegate(std::weak_ptr<net::HTTPRequestDelegate>(
        std::static_pointer_cast<LoginViewController>(shared_from_this())));
    // Stored before the start, because both callbacks ignore a request that is not this one. The
    // results of the last attempt are cleared as well, so that loadOutcome does not mix an old
    // cause into the new login.
    request_ = request;
    failed_ = false;
    failureCause_.clear();
    notMade_.clear();
    request->startAsynchronous();
}

void LoginViewController::removeProgressPanel() {
    if (loginInProgressView_) loginInProgressView_->removeFromSuperview();
    loginInProgressView_.reset();
}

void LoginViewController::requestFinished(const net::HTTPRequestPtr& request) {
    if (request != request_) return;
    // Released before the delegate or the alert is reached, so loadOutcome no longer says loading
    // and a new login may start from there.
    request_.reset();
    removeProgressPanel();

    // Only a successful reply can say yes: an error page is a failure whatever its body.
    const int status = request->responseStatusCode();
    std::optional<foundation::Dictionary> reply;
    foundation::Error error;
    // For any other status the reply stays unset, so the body of an error page is not even parsed.
    if (status >= 200 && status < 300) {
        reply = formats::JSONExtensions::dictionaryWithJSONData(request->responseData().value_or(foundation::Data{}),
                                                                formats::JSONLimits::capped(kMaximumReplyLength), &error);
    }
    const foundation::Value* authenticated = reply ? reply->find("authenticated") : nullptr;
    // A missing value and a JSON null both count as no.
    if (authenticated && !authenticated->isNull() && authenticated->boolValue()) {
        // The key is stored before the delegate hears of the login, so whatever the delegate opens
        // next can find it. A key problem does not stop the login: it is only recorded in
        // keyProblem_.
        processLoginInfo(*reply);
        if (auto d = delegate()) d->loginViewController(*this, true);
        return;
    }
    // The order matters, as each test relies on the ones before it. With a 500 the reply is unset
    // too, and testing that first would blame the JSON instead of the status.
    if (status < 200 || status >= 300) failureCause_ = ui::serverAnsweredReason(status);
    else if (!reply && formats::isJSONLimitError(error))
        failureCause_ = "the server's reply is more than a login reply may be: " + error.localizedDescription();
    else if (!reply) failureCause_ = "the server's reply is not a JSON object";
    else if (!authenticated || authenticated->isNull())
        failureCause_ = "the server's reply does not say \"authenticated\"";
    else failureCause_ = "the server did not take the name and password";
    loginFailed();
}

void LoginViewController::requestFailed(const net::HTTPRequestPtr& request) {
    if (request != request_) return;
    request_.reset();
    removeProgressPanel();
    const auto& error = request->error();
    // An error without details leaves the cause empty, and loadOutcome then drops the bracketed
    // part.
    failureCause_ = error ? error->localizedDescription() : "";
    // A login no server was asked (no request could be made of it, or it was kept from a
    // redirect to another server) says why, never that the name or password was wrong.
    if (error && error->domain == net::kHTTPRequestErrorDomain &&
        (error->code == net::kUnableToCreateRequestErrorType || error->code == net::kInternalErrorWhileBuildingRequestType ||
         error->code == net::kInternalErrorWhileApplyingCredentialsType || error->code == net::kRedirectRefusedErrorType))
        return loginNotMade("the login could not be sent: " + failureCause_);
    loginFailed();
}

void LoginViewController::processLoginInfo(const foundation::Dictionary& info) {
    auto defaults = foundation::UserDefaults::standardUserDefaults();
    const foundation::Value* key = info.find("encryption_key");
    // Empty means success: each branch that fails fills it, and the flag at the end is taken from
    // it.
    keyProblem_.clear();
    if (!key || key->isNull()) {
        keyProblem_ = "the login brought no key for them";
    } else if (!key->isString() || !formats::AES::messageKeyFromText(*key->string())) {
        // Kept, it would fail every message as it is sent: said now, and the stored key left as it was.
        keyProblem_ = "the key the login brought cannot be used (it is not the Base64 text of a key)";
        QLOG(this, "The message key the login brought cannot be used: it is not the Base64 text of a key");
    } else {
        // The key is a secret: say that one came, never what it is.
        QLOG(this, "encryption key received");
        // Reached only by a key that has passed the check, so the reset does not cost the user a
        // stored key for the sake of an unusable one.
        formats::KeychainItem item(kMessageKeyKeychainIdentifier);
        item.resetKeychainItem();
        item.setObject(foundation::Value(kMessageKeyKeychainAccount), security::kSecAttrAccount);
        if (!item.setObject(foundation::Value(*key->string()), security::kSecValueData))
            keyProblem_ = "the key the login brought could not be kept in the keychain";
    }
    // The flag speaks of this login alone. It turns false when no usable key came, even though an
    // earlier key may still be in the keychain.
    defaults->setBool(keyProblem_.empty(), kEncryptionKeySetDefaultsKey);
}

void LoginViewController::loginFailed() { showFailure(kLoginFailedMessage); }

void LoginViewController::loginNotMade(const std::string& why) {
    // Only one of the two reasons is set at a time. The caller may have built its text from
    // failureCause_, but it did so into a new string, so clearing the member here does not alter
    // it.
    failureCause_.clear();
    notMade_ = why;
    QLOG(this, "Login not made: %s", why.c_str());
    showFailure(why);
}

void LoginViewController::showFailure(const std::string& message) {
    // Stays set after the alert is closed, until the next login that gets as far as a request
    // clears it.
    failed_ = true;
    loginFailedAlertView_ = ui::AlertView::create(kLoginFailedTitle, message, {}, "OK");
    loginFailedAlertView_->show();
}

ui::LoadOutcome LoginViewController::loadOutcome() const {
    // A running request outranks any earlier result. After that notMade_ is tested first, since it
    // replaces the wrong password text, whereas failureCause_ is only added to it in brackets.
    if (request_) return ui::LoadOutcome::loading(loginURL_);
    if (failed_ && !notMade_.empty())
        return ui::LoadOutcome::failed("", std::string(kLoginFailedTitle) + ": " + notMade_, "log in");
    if (failed_)
        return ui::LoadOutcome::failed("", std::string(kLoginFailedTitle) + ": " + kLoginFailedMessage +
                                               (failureCause_.empty() ? "" : " (" + failureCause_ + ")"),
                                       "log in");
    return ui::LoadOutcome::loaded();
}

} // namespace quillan::screens
