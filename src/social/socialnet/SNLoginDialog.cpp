/*
 * Runs the service's web pages for signing in, granting a permission and publishing a post. In the
 * login path the success address yields a token, connectToGetSession() trades it for a session
 * reply, and requestDidLoad() starts the session before it dismisses the dialog. The permission
 * dialog builds on that path: for "offline_access" it swaps its own page for the login page after
 * a short timer, and showingLogin_ then decides how a success address is read. getSessionRequest_
 * holds the exchange under way, and its delegate is cleared whenever the dialog stops caring about
 * the answer.
 */
#include "src/social/socialnet/SNLoginDialog.h"

#include "platform/foundation/Log.h"
#include "platform/foundation/Text.h"
#include "src/social/socialnet/SNSession.h"
#include "src/social/socialnet/SNSettings.h"

#include <cerrno>
#include <cstdlib>

namespace quillan::social {

using foundation::Dictionary;
using foundation::Error;
using foundation::Value;

namespace {

constexpr const char* kGetSessionMethod = "socialnet.auth.getSession";

// Session replies name the user with a decimal number that may use all 64 bits.
std::uint64_t readUserId(const Value& value) {
    if (value.isInteger()) return static_cast<std::uint64_t>(value.integerValue());
    const std::string text = value.stringValue();
    const char* begin = text.c_str();
    while (*begin == ' ' || *begin == '\t') ++begin;
    // strtoull accepts a sign and would wrap "-1" to 18446744073709551615, so the text must start
    // with a digit.
    if (*begin < '0' || *begin > '9') return 0;
    errno = 0;
    char* end = nullptr;
    unsigned long long uid = std::strtoull(begin, &end, 10);
    // The largest id is 18446744073709551615; one more sets ERANGE and gives 0, which
    // requestDidLoad() treats as no user.
    return errno == ERANGE ? 0 : uid;
}

} // namespace

// ---- Login -------------------------------------------------------------------------------------

SNLoginDialog::SNLoginDialog(std::shared_ptr<SNSession> session) : SNDialog(std::move(session)) {}

SNLoginDialog::~SNLoginDialog() {
    // A request keeps itself alive while it loads and so can outlive the dialog.
    if (getSessionRequest_) getSessionRequest_->setDelegate({});
}

void SNLoginDialog::loadLoginPage() {
    Dictionary get{{"snconnect", "1"},
                   {"connect_display", "touch"},
                   {"api_key", session_ ? session_->apiKey() : std::string()},
                   {"next", "snconnect://success"}};
    loadURL(socialNetWebHost() + "/login.php", "GET", get, {});
}

std::optional<std::string> SNLoginDialog::authTokenOfURL(const std::string& url) {
    const auto question = url.find('?');
    if (question == std::string::npos) return std::nullopt;
    std::string query = url.substr(question + 1);
    if (auto hash = query.find('#'); hash != std::string::npos) query.resize(hash);
    constexpr std::string_view key = "auth_token=";
    const auto at = query.find(key);
    if (at == std::string::npos) return std::nullopt;
    const auto start = at + key.size();
    const auto amp = query.find('&', start);
    return query.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
}

void SNLoginDialog::dialogDidSucceed(const std::string& url) {
    if (auto token = authTokenOfURL(url)) connectToGetSession(*token);
}

void SNLoginDialog::connectToGetSession(const std::string& token) {
    auto self = std::static_pointer_cast<SNLoginDialog>(shared_from_this());
    // An earlier exchange may still answer; without a delegate its reply can no longer start a
    // session here.
    if (getSessionRequest_) getSessionRequest_->setDelegate({});
    getSessionRequest_ = SNRequest::requestWithSession(session_, std::static_pointer_cast<SNRequestDelegate>(self));
    // A call that fails at once runs requestDidFailWithError(), which resets getSessionRequest_;
    // this copy keeps the request alive until the call returns.
    auto request = getSessionRequest_;
    Dictionary params{{"auth_token", token}};
    // Without an application secret on this side, the reply is asked to bring a secret for the
    // session.
    if (!session_ || !session_->apiSecret()) params.set("generate_session_secret", "1");
    // The proxy path goes through post(), which adds no method and no signature, while call() adds
    // both.
    if (session_ && session_->getSessionProxy()) request->post(*session_->getSessionProxy(), params);
    else request->call(kGetSessionMethod, params);
}

void SNLoginDialog::requestDidLoad(SNRequest&, const Value& result) {
    auto keep = shared_from_this();
    getSessionRequest_.reset();
    const std::uint64_t uid = readUserId(result["uid"]);
    const std::string* key = result["session_key"].string();
    // The reply counts only with a non-zero uid and a non-empty session_key; otherwise the session
    // is left untouched and the dialog closes with an error.
    if (!session_ || uid == 0 || !key || key->empty()) {
        dismissWithError(Error::withDescription(socialNetHostOf(socialNetRESTServer()), 0,
                                                "The session reply named no user or session."),
                         true);
        return;
    }
    std::optional<std::string> secret;
    // The secret is optional, and an empty one is passed on as none.
    if (const std::string* text = result["secret"].string(); text && !text->empty()) secret = *text;
    // Seconds since 1970, read in full: a single-precision reading moved the expiry by a minute.
    const double expires = foundation::parseDouble(result["expires"].stringValue());
    std::optional<foundation::Date> expiry;
    // An expires of 0 leaves the expiry unset instead of placing it in 1970.
    if (expires != 0) expiry = foundation::Date::fromUnix(expires);
    // The session is started before the dismissal, because dialogWillDisappear() cancels the login
    // of a session that is not connected.
    session_->begin(uid, *key, secret, expiry);
    session_->resume();
    dismissWithSuccess(true, true);
}

void SNLoginDialog::requestDidFailWithError(SNRequest&, const Error& error) {
    auto keep = shared_from_this();
    // Cleared before the dismissal, so dialogWillDisappear() finds no finished request to cancel.
    getSessionRequest_.reset();
    dismissWithError(error, true);
}

void SNLoginDialog::dialogWillDisappear() {
    auto keep = shared_from_this();
    webView()->stringByEvaluatingJavaScriptFromString("email.blur();");
    if (auto request = getSessionRequest_) {
        // The delegate goes first, since cancel() would otherwise report requestWasCancelled()
        // back to this closing dialog.
        request->setDelegate({});
        request->cancel();
        getSessionRequest_.reset();
    }
    // The check keeps a login that has succeeded from being reported as cancelled.
    if (session_ && !session_->isConnected()) session_->cancelLogin(failure());
}

// ---- Permission --------------------------------------------------------------------------------

SNPermissionDialog::SNPermissionDialog(std::shared_ptr<SNSession> session) : SNLoginDialog(std::move(session)) {}

SNPermissionDialog::~SNPermissionDialog() {
    if (redirectTimer_) redirectTimer_->invalidate();
}

// The "next" address has to stay the same text as the one compared in
// webViewShouldStartLoadWithRequest(), or the switch to the login page never happens.
void SNPermissionDialog::load() {
    Dictionary get{{"display", "touch"},
                   {"api_key", session_ ? session_->apiKey() : std::string()},
                   {"session_key", session_ ? session_->sessionKey().value_or("") : std::string()},
                   {"ext_perm", permission_},
                   {"next", "snconnect:success"},
                   {"cancel", "snconnect:cancel"}};
    loadURL(socialNetWebHost() + "/connect/prompt_permission.php", "GET", get, {});
}

bool SNPermissionDialog::webViewShouldStartLoadWithRequest(ui::WebView& webView, const ui::WebRequest& request,
                                                           ui::WebViewNavigationType type) {
    // Returning false here without asking the base class keeps the dialog open for the second
    // page. Once showingLogin_ is set, addresses take the usual login path.
    if (!showingLogin_ && permission_ == "offline_access" && request.url == "snconnect:success") {
        redirectToLogin();
        return false;
    }
    return SNLoginDialog::webViewShouldStartLoadWithRequest(webView, request, type);
}

void SNPermissionDialog::dialogDidSucceed(const std::string& url) {
    // On the login page success still has to be exchanged for a session; on the permission page it
    // is already the result.
    if (showingLogin_) return SNLoginDialog::dialogDidSucceed(url);
    dismissWithSuccess(true, true);
}

void SNPermissionDialog::redirectToLogin() {
    // A repeated success address while the timer is pending does not start a second one.
    if (redirectTimer_) return;
    // The dialog owns the timer, so a strong capture would make the two keep each other alive.
    std::weak_ptr<SNPermissionDialog> weak = std::static_pointer_cast<SNPermissionDialog>(shared_from_this());
    redirectTimer_ = foundation::Timer::scheduled(kRedirectDelay, false, [weak](foundation::Timer&) {
        if (auto self = weak.lock()) self->redirectToLoginDelayed();
    });
}

void SNPermissionDialog::redirectToLoginDelayed() {
    redirectTimer_.reset();
    // The user may have closed the dialog during the delay.
    if (isDismissed()) return;
    // Set before loading, so the login page's success address is searched for a token. The
    // qualified call below matters too: a plain load() would open the permission page again.
    showingLogin_ = true;
    SNLoginDialog::load();
}

// ---- Stream ------------------------------------------------------------------------------------

SNStreamDialog::SNStreamDialog(std::shared_ptr<SNSession> session) : SNDialog(std::move(session)) {}

// Only "display" travels in the address; the keys and the post's texts go in the POST body.
// Without a session or session key, empty strings are sent in their place.
void SNStreamDialog::load() {
    Dictionary get{{"display", "touch"}};
    Dictionary post{{"api_key", session_ ? session_->apiKey() : std::string()},
                    {"session_key", session_ ? session_->sessionKey().value_or("") : std::string()},
                    {"preview", "1"},
                    {"callback", "snconnect:success"},
                    {"cancel", "snconnect:cancel"},
                    {"attachment", attachment_},
                    {"action_links", actionLinks_},
                    {"target_id", targetId_},
                    {"user_message_prompt", userMessagePrompt_},
                    {"message", message_}};
    loadURL(socialNetWebHost() + "/connect/prompt_feed.php", "POST", get, post);
}

} // namespace quillan::social
