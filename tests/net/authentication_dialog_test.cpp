// The credentials dialog driven as a user would: requests waiting for credentials, the form's
// fields typed into, the bar's buttons pressed.
#include "http_support.h"

#include "platform/foundation/NotificationCenter.h"
#include "platform/ui/AlertView.h"
#include "platform/ui/Application.h"
#include "platform/ui/Window.h"
#include "src/net/AuthenticationDialog.h"

#include <algorithm>
#include <functional>
#include <numbers>

using namespace quillan;
using namespace quillan::net;
using quillan::net::testing::RecordingDelegate;

namespace {

// A request left waiting by a challenge; it records what the dialog tells it.
struct WaitingRequest : HTTPRequest {
    using HTTPRequest::HTTPRequest;
    // Both counters are compared with exact values, so a dialog that answered a request twice
    // would fail a test just as one that forgot it would.
    int retries = 0;
    int cancels = 0;
    // Runs inside the retry call, after the count has gone up, so a hook sees retries == 1 on the
    // first retry. It may be empty.
    std::function<void()> onRetry;
    // Deliberately does not call the base method. The request stays as the dialog left it, so a
    // test can read the credentials that were filled in.
    void retryUsingSuppliedCredentials() override {
        ++retries;
        if (onRetry) onRetry();
    }
    // Unlike the retry, this goes on to the base class, so that the error() and the delegate's
    // failure checked by the tests come from HTTPRequest itself.
    void cancelAuthentication() override {
        ++cancels;
        HTTPRequest::cancelAuthentication();
    }
};
using WaitingPtr = std::shared_ptr<WaitingRequest>;

// Builds a request as it stands once a server has refused it. Passing 1 to the challenge gives a
// dialog of type kServerCredentials, while the 2 in proxyRequest gives kProxyCredentials; the
// tests below check both.
WaitingPtr serverRequest(const std::string& url, const std::string& scheme = "Basic", const std::string& realm = "Members") {
    auto r = std::make_shared<WaitingRequest>(foundation::URL::parse(url));
    r->setAuthenticationChallengeForTesting(1, scheme, realm);
    return r;
}

// The same for a refusal by the proxy. serverScheme may be set as well, to show that the proxy's
// scheme and not the server's decides the form. The realm is one value shared by both kinds, and
// the dialog shows it for a proxy too.
WaitingPtr proxyRequest(const std::string& url, const std::string& proxyHost, const std::string& proxyScheme,
                        const std::string& serverScheme = "", const std::string& realm = "Server Realm") {
    auto r = std::make_shared<WaitingRequest>(foundation::URL::parse(url));
    r->setProxyHost(proxyHost);
    r->setProxyPort(3128);
    r->setAuthenticationChallengeForTesting(2, serverScheme, realm, proxyScheme);
    return r;
}

class AuthenticationDialogTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Application, device and animation list are process-wide, so they are reset before the
        // window is made and becomes key; the dialog later attaches its view to that window.
        reset();
        window = std::make_shared<ui::Window>(ui::Screen::mainScreen().bounds());
        window->makeKeyAndVisible();
    }
    void TearDown() override {
        // Nobody may be left waiting for the next test.
        while (auto d = AuthenticationDialog::sharedDialog()) d->cancelAuthenticationFromDialog(nullptr);
        window.reset();
        reset();
    }
    static void reset() {
        ui::Application::sharedApplication().reset();
        ui::Device::currentDevice().reset();
        ui::View::clearCommittedAnimations();
    }

    static std::shared_ptr<AuthenticationDialog> dialog() { return AuthenticationDialog::sharedDialog(); }
    // Relies on the bar being the dialog view's first subview, before the table. at() throws if
    // there are no subviews, and the cast gives null if something else comes first.
    static std::shared_ptr<ui::NavigationBar> bar(const std::shared_ptr<AuthenticationDialog>& d) {
        return std::dynamic_pointer_cast<ui::NavigationBar>(d->view()->subviews().at(0));
    }
    static std::shared_ptr<ui::NavigationItem> item(const std::shared_ptr<AuthenticationDialog>& d) {
        return bar(d)->items().at(0);
    }
    // The user fills the form and presses Login (or Cancel).
    static void login(const std::string& user, const std::string& password, const std::string& domain = "") {
        // The local pointer keeps this dialog alive through the tap, during which it stops being
        // the shared one and another may take its place.
        auto d = dialog();
        // A failed ASSERT returns from this helper only, and the calling test carries on. It also
        // requires the helper to return void.
        ASSERT_TRUE(d);
        d->usernameField()->typeText(user);
        d->passwordField()->typeText(password);
        // The domain field is null unless the scheme is NTLM, so pass a domain for NTLM forms
        // only.
        if (!domain.empty()) d->domainField()->typeText(domain);
        // The tap does its work before returning: requests are filled and retried, and the next
        // dialog, if one is due, is already up when the caller looks.
        item(d)->rightBarButtonItem()->tap();
    }
    static void cancel() {
        auto d = dialog();
        ASSERT_TRUE(d);
        item(d)->leftBarButtonItem()->tap();
    }

    std::shared_ptr<ui::Window> window;
};

} // namespace

// The two addresses differ only in path. Host, port, scheme and realm agree, so one login serves
// both.
TEST_F(AuthenticationDialogTest, TwoMatchingRequestsShareOneDialogAndBothRetry) {
    auto first = serverRequest("http://example.com:8080/a");
    auto second = serverRequest("http://example.com:8080/b");
    AuthenticationDialog::presentAuthenticationDialogForRequest(first);
    // Kept so the dialog can still be examined after it has been dismissed, at the end of the
    // test.
    auto shown = dialog();
    ASSERT_TRUE(shown);
    AuthenticationDialog::presentAuthenticationDialogForRequest(second);
    EXPECT_EQ(dialog(), shown);
    // The list holds the requests waiting behind the dialog. The first one, which the dialog is
    // showing, is not in it.
    EXPECT_EQ(AuthenticationDialog::requestsNeedingAuthentication(), std::vector<HTTPRequestPtr>{second});

    // On screen, in the window, with the server's name and the secure-server prompt.
    EXPECT_EQ(shown->view()->window(), window);
    EXPECT_EQ(shown->type(), AuthenticationDialog::kServerCredentials);
    const std::string tree = ui::Application::sharedApplication().treeText();
    // find() gives npos when the dialog is missing, and substr() would throw on that; min() turns
    // it into an empty string and a readable failure. The comparison runs to the end of the tree.
    // The numbers add up: bar 74 plus table 386 is 460, and header 30, two rows of 44 and footer
    // 30 make the content height of 148.
    EXPECT_EQ(tree.substr(std::min(tree.size(), tree.find("  AuthenticationDialog\n"))),
              "  AuthenticationDialog\n"
              "    View {{0, 20}, {320, 460}}\n"
              "      NavigationBar {{0, 0}, {320, 74}} title=\"example.com\" prompt=\"Login to this secure server.\" "
              "left=Cancel right=\"Login\"\n"
              "      TableView {{0, 74}, {320, 386}} content={320, 148} inset={0, 0, 216, 0} grouped rows=[2]\n"
              "        TableViewCell {{0, 30}, {320, 44}} row=0.0\n"
              "          View {{0, 0}, {320, 44}}\n"
              "            TextField {{10, 10}, {300, 24}} text=\"\" placeholder=\"User\" editing\n"
              "        TableViewCell {{0, 74}, {320, 44}} row=0.1\n"
              "          View {{0, 0}, {320, 44}}\n"
              "            TextField {{10, 10}, {300, 24}} text=\"\" placeholder=\"Password\" secure\n")
        << tree;
    EXPECT_EQ(item(shown)->rightBarButtonItem()->style(), ui::BarButtonItemStyle::Done);
    EXPECT_EQ(item(shown)->leftBarButtonItem()->systemItem(), ui::BarButtonSystemItem::Cancel);
    EXPECT_TRUE(shown->usernameField()->isFirstResponder());

    login("alice", "s3cret");
    // The second request was never shown in a dialog of its own, yet must receive the same values
    // and exactly one retry.
    for (const auto& r : {first, second}) {
        EXPECT_EQ(r->username(), "alice");
        EXPECT_EQ(r->password(), "s3cret");
        EXPECT_EQ(r->domain(), "");
        EXPECT_EQ(r->retries, 1);
        EXPECT_EQ(r->cancels, 0);
    }
    EXPECT_FALSE(dialog());
    EXPECT_TRUE(AuthenticationDialog::requestsNeedingAuthentication().empty());
    // The test still owns the dialog, so its view exists; it must have been taken out of the
    // window rather than merely left to be destroyed.
    EXPECT_EQ(shown->view()->superview(), nullptr);
}

TEST_F(AuthenticationDialogTest, OnlyRequestsNeedingTheSameCredentialsAreAnsweredTogether) {
    struct Case {
        const char* name;
        // Factories rather than finished requests, so that each pass builds its own pair when it
        // runs.
        std::function<WaitingPtr()> first, second;
        std::string nextTitle; // the title of the second dialog
    };
    auto server = [](const std::string& url, const std::string& realm = "Members") {
        // Captured by value because url and realm are references to strings that may be
        // temporaries, gone by the time the case is run.
        return [=] { return serverRequest(url, "Basic", realm); };
    };
    // Each pair differs in one thing that must keep the requests apart. Ports are compared as
    // written: an address without a port does not match one with :80, though both mean the same
    // for http. A missing realm does not match a named one either.
    const std::vector<Case> cases = {
        {"other host", server("http://example.com/a"), server("http://other.example.com/a"), "other.example.com"},
        {"other port", server("http://example.com:8080/a"), server("http://example.com:8081/a"), "example.com"},
        {"port only on one", server("http://example.com/a"), server("http://example.com:80/a"), "example.com"},
        {"other scheme", server("http://example.com/a"), server("https://example.com/a"), "example.com"},
        {"other realm", server("http://example.com/a"), server("http://example.com/a", "Staff"), "example.com"},
        {"realm only on one", server("http://example.com/a"), server("http://example.com/a", ""), "example.com"},
        {"proxy asked, not server", server("http://example.com/a"),
         [] { return proxyRequest("http://example.com/a", "proxy.example.net", "Basic", "Basic", "Members"); },
         "proxy.example.net"},
        {"through another proxy", [] { return proxyRequest("http://example.com/a", "proxy-a.example.net", "Basic"); },
         [] { return proxyRequest("http://example.com/a", "proxy-b.example.net", "Basic"); }, "proxy-b.example.net"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto first = c.first(), second = c.second();
        AuthenticationDialog::presentAuthenticationDialogForRequest(first);
        AuthenticationDialog::presentAuthenticationDialogForRequest(second);
        login("alice", "s3cret");
        EXPECT_EQ(first->retries, 1);
        // The first login must not touch the second request, neither its retry count nor its
        // credentials. Server and proxy names are both checked, as some cases put a proxy request
        // second.
        EXPECT_EQ(second->retries, 0);
        EXPECT_EQ(second->username(), "");
        EXPECT_EQ(second->proxyUsername(), "");
        // The second request gets a dialog of its own once the first has gone.
        auto next = dialog();
        ASSERT_TRUE(next);
        // The dialog moves on by itself; nothing in the test presents the second request again.
        EXPECT_EQ(next->request(), second);
        EXPECT_EQ(item(next)->title(), c.nextTitle);
        EXPECT_EQ(next->view()->window(), window);
        EXPECT_TRUE(next->usernameField()->isFirstResponder());
        login("bob", "pw");
        EXPECT_EQ(second->retries, 1);
        // Still 1: the second login must not reach back to the request that was already answered.
        EXPECT_EQ(first->retries, 1);
        EXPECT_FALSE(dialog());
    }
}

TEST_F(AuthenticationDialogTest, CancelFailsEachMatchingRequestOnceWithCode3) {
    auto recorder = std::make_shared<RecordingDelegate>();
    auto first = serverRequest("https://example.com/a", "Digest");
    auto second = serverRequest("https://example.com/b", "Digest");
    // Same scheme and realm as the others but another host, so the first cancel must leave it
    // waiting.
    auto other = serverRequest("https://other.example.com/", "Digest");
    for (const auto& r : {first, second, other}) {
        // One recorder serves all three requests, so its counts are totals: 2 after the first
        // cancel, 3 after the second.
        r->setDelegate(recorder);
        AuthenticationDialog::presentAuthenticationDialogForRequest(r);
    }
    cancel();
    for (const auto& r : {first, second}) {
        EXPECT_EQ(r->cancels, 1);
        EXPECT_EQ(r->retries, 0);
        ASSERT_TRUE(r->error());
        // ASSERT_TRUE on the line before guards this dereference, as a request that has not failed
        // has no error.
        EXPECT_EQ(r->error()->code, kAuthenticationErrorType);
    }
    EXPECT_EQ(recorder->count("failed"), 2);
    for (const auto& e : recorder->errors) EXPECT_EQ(e.code, kAuthenticationErrorType);
    EXPECT_EQ(other->cancels, 0);
    ASSERT_TRUE(dialog());
    // Cancelling one set of credentials says nothing about another, so the remaining request is
    // now asked for in its own dialog.
    EXPECT_EQ(dialog()->request(), other);
    cancel();
    EXPECT_EQ(other->cancels, 1);
    EXPECT_EQ(recorder->count("failed"), 3);
    EXPECT_FALSE(dialog());
}

TEST_F(AuthenticationDialogTest, FormFieldsAndDomainRowByScheme) {
    struct Case {
        std::string scheme;
        bool domainRow;
    };
    for (const auto& c : std::vector<Case>{{"Basic", false}, {"Digest", false}, {"NTLM", true}}) {
        SCOPED_TRACE(c.scheme);
        // The NTLM case is given an empty realm, so the form has to cope without one.
        auto r = serverRequest("http://intranet.example.com/", c.scheme, c.domainRow ? "" : "Members");
        AuthenticationDialog::presentAuthenticationDialogForRequest(r);
        auto d = dialog();
        ASSERT_TRUE(d);
        auto table = d->tableView();
        ASSERT_TRUE(table);
        EXPECT_EQ(table->style(), ui::TableViewStyle::Grouped);
        // The domain has a section of its own below the user name and password, so the first
        // section has two rows under any of the three schemes.
        EXPECT_EQ(table->numberOfSections(), c.domainRow ? 2 : 1);
        EXPECT_EQ(table->numberOfRowsInSection(0), 2);
        struct Field {
            std::shared_ptr<ui::TextField> field;
            const char* placeholder;
            bool secure;
        };
        std::vector<Field> fields = {{d->usernameField(), "User", false}, {d->passwordField(), "Password", true}};
        // Without a domain row the field must be null, not just hidden.
        if (c.domainRow) fields.push_back({d->domainField(), "Domain", false});
        else EXPECT_FALSE(d->domainField());
        for (const auto& f : fields) {
            ASSERT_TRUE(f.field);
            EXPECT_EQ(f.field->placeholder(), f.placeholder);
            EXPECT_EQ(f.field->isSecureTextEntry(), f.secure);
            EXPECT_EQ(f.field->traits().autocapitalizationType, ui::TextAutocapitalizationType::None);
            EXPECT_EQ(f.field->traits().autocorrectionType, ui::TextAutocorrectionType::No);
            // Two steps up: the field sits in the cell's content view, and that sits in the cell.
            auto cell = std::dynamic_pointer_cast<ui::TableViewCell>(f.field->superview()->superview());
            ASSERT_TRUE(cell);
            EXPECT_EQ(cell->selectionStyle(), ui::TableViewCellSelectionStyle::None);
            // A margin of 10 on each side: a 320 by 44 row gives a field of 300 by 24 at 10, 10.
            EXPECT_EQ(f.field->frame(), cell->contentView()->bounds().insetBy(10, 10));
        }
        // The backslash must pass through untouched. The name is not split into domain and user,
        // even for NTLM, where the domain is typed separately. An empty domain here makes login()
        // skip that field.
        login("CORP\\alice", "pw", c.domainRow ? "CORP" : "");
        EXPECT_EQ(r->username(), "CORP\\alice");
        EXPECT_EQ(r->password(), "pw");
        EXPECT_EQ(r->domain(), c.domainRow ? "CORP" : "");
        EXPECT_EQ(r->retries, 1);
    }
}

TEST_F(AuthenticationDialogTest, EmptyFieldsAreSentAsEmptyText) {
    auto r = serverRequest("http://example.com/");
    // Old values are put in first, since a fresh request could be empty already and the test would
    // then prove nothing about overwriting.
    r->setUsername("stale");
    r->setPassword("stale");
    AuthenticationDialog::presentAuthenticationDialogForRequest(r);
    // Pressed directly instead of through login(), so that no field is ever typed into.
    item(dialog())->rightBarButtonItem()->tap();
    EXPECT_EQ(r->username(), "");
    EXPECT_EQ(r->password(), "");
    EXPECT_EQ(r->retries, 1);
}

TEST_F(AuthenticationDialogTest, HeaderAndFooterBySchemeAndConnection) {
    const char* clear = "Password will be sent in the clear.";
    const char* secure = "Password will be sent securely.";
    struct Case {
        const char* name;
        std::function<WaitingPtr()> make;
        int sections;
        std::string footer;
    };
    // Only Basic over a plain connection counts as clear. Digest and NTLM are called secure even
    // over http, and for a proxy its own scheme is judged, so Digest to the proxy is secure
    // although the server wants Basic. NTLM adds the second section.
    const std::vector<Case> cases = {
        {"Basic over http", [] { return serverRequest("http://example.com/", "Basic"); }, 1, clear},
        {"Basic over https", [] { return serverRequest("https://example.com/", "Basic"); }, 1, secure},
        {"Digest over http", [] { return serverRequest("http://example.com/", "Digest"); }, 1, secure},
        {"Digest over https", [] { return serverRequest("https://example.com/", "Digest"); }, 1, secure},
        {"NTLM over http", [] { return serverRequest("http://example.com/", "NTLM"); }, 2, secure},
        {"NTLM over https", [] { return serverRequest("https://example.com/", "NTLM"); }, 2, secure},
        // A proxy is answered before any tunnel: Basic to it is in the clear whatever the address.
        {"proxy Basic, http", [] { return proxyRequest("http://example.com/", "proxy.example.net", "Basic"); }, 1,
         clear},
        {"proxy Basic, https", [] { return proxyRequest("https://example.com/", "proxy.example.net", "Basic"); }, 1,
         clear},
        {"proxy Digest, server Basic",
         [] { return proxyRequest("http://example.com/", "proxy.example.net", "Digest", "Basic"); }, 1, secure},
        {"proxy NTLM, server Basic",
         [] { return proxyRequest("http://example.com/", "proxy.example.net", "NTLM", "Basic"); }, 2, secure},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = c.make();
        AuthenticationDialog::presentAuthenticationDialogForRequest(r);
        auto d = dialog();
        ASSERT_TRUE(d);
        auto& table = *d->tableView();
        // ASSERT rather than EXPECT: with a wrong count, the loop below would ask about sections
        // that do not exist.
        ASSERT_EQ(d->numberOfSectionsInTableView(table), c.sections);
        for (int s = 0; s < c.sections; ++s) {
            // The realm goes above the first section and the password notice below the last. With
            // one section, both belong to section 0; with two, section 0 has no footer and section
            // 1 has no header.
            const bool last = s == c.sections - 1;
            EXPECT_EQ(d->tableViewHeightForHeaderInSection(table, s), s == 0 ? 30.0 : 0.0);
            EXPECT_EQ(d->tableViewTitleForHeaderInSection(table, s), s == 0 ? r->authenticationRealm() : "");
            EXPECT_EQ(d->tableViewHeightForFooterInSection(table, s), last ? 30.0 : 0.0);
            EXPECT_EQ(d->tableViewTitleForFooterInSection(table, s), last ? c.footer : "");
        }
        // Dismisses the dialog, so that the next case starts with nobody waiting.
        cancel();
    }
}

TEST_F(AuthenticationDialogTest, ProxyDialogNamesTheProxyAndFillsProxyFields) {
    auto r = proxyRequest("http://example.com/feed.xml", "proxy.example.net", "NTLM", "", "Server Realm");
    AuthenticationDialog::presentAuthenticationDialogForRequest(r);
    auto d = dialog();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->type(), AuthenticationDialog::kProxyCredentials);
    EXPECT_EQ(item(d)->title(), "proxy.example.net");
    EXPECT_EQ(item(d)->prompt(), "Login to this secure proxy server.");
    // The header shows the challenge's realm as it is, even though title and prompt speak of the
    // proxy.
    EXPECT_EQ(d->tableViewTitleForHeaderInSection(*d->tableView(), 0), "Server Realm");
    login("proxyuser", "proxypw", "PROXYDOM");
    EXPECT_EQ(r->proxyUsername(), "proxyuser");
    EXPECT_EQ(r->proxyPassword(), "proxypw");
    EXPECT_EQ(r->proxyDomain(), "PROXYDOM");
    // The server's fields must stay empty: credentials typed for the proxy belong to the proxy
    // alone.
    EXPECT_EQ(r->username(), "");
    EXPECT_EQ(r->password(), "");
    EXPECT_EQ(r->domain(), "");
    EXPECT_EQ(r->retries, 1);
}

TEST_F(AuthenticationDialogTest, ARequestThatAsksAgainAtOnceGetsANewDialog) {
    auto r = serverRequest("http://example.com/");
    // Asks again from inside the retry, while the first dialog's Login is still being handled. The
    // condition stops it after one round, or the last check could never find the dialog gone.
    // Capturing r by reference avoids a request that owns itself through its own hook.
    r->onRetry = [&] {
        if (r->retries == 1) AuthenticationDialog::presentAuthenticationDialogForRequest(r);
    };
    AuthenticationDialog::presentAuthenticationDialogForRequest(r);
    // Holding on to the first dialog also keeps its address from being reused, so the inequality
    // below really means a new object.
    auto first = dialog();
    login("alice", "wrong");
    auto again = dialog();
    ASSERT_TRUE(again);
    EXPECT_NE(again, first);
    EXPECT_EQ(again->request(), r);
    // What was typed before is not carried over into the new form.
    EXPECT_EQ(again->usernameField()->text(), "");
    login("alice", "right");
    EXPECT_EQ(r->retries, 2);
    EXPECT_EQ(r->password(), "right");
    EXPECT_FALSE(dialog());
}

TEST_F(AuthenticationDialogTest, WaitingRequestCancelledMeanwhileGetsNoDialog) {
    auto first = serverRequest("http://example.com/");
    auto gone = serverRequest("http://other.example.com/");
    AuthenticationDialog::presentAuthenticationDialogForRequest(first);
    AuthenticationDialog::presentAuthenticationDialogForRequest(gone);
    // The request itself is cancelled while it waits behind the first dialog, without the dialog
    // being involved. When its turn comes it must be passed over.
    gone->cancel();
    login("alice", "pw");
    EXPECT_FALSE(dialog());
    EXPECT_EQ(gone->retries, 0);
}

TEST_F(AuthenticationDialogTest, WithoutAWindowTheRequestGivesUpAtOnce) {
    // Undoes what SetUp did: the test's own pointer and the application's state both go, leaving
    // no window to show a dialog in.
    window.reset();
    ui::Application::sharedApplication().reset();
    auto recorder = std::make_shared<RecordingDelegate>();
    auto r = serverRequest("http://example.com/");
    r->setDelegate(recorder);
    AuthenticationDialog::presentAuthenticationDialogForRequest(r);
    EXPECT_FALSE(dialog());
    EXPECT_EQ(r->cancels, 1);
    // Exactly one failure, and the check has to stop the test otherwise, because the next line
    // indexes the list.
    ASSERT_EQ(recorder->errors.size(), 1u);
    EXPECT_EQ(recorder->errors[0].code, kAuthenticationErrorType);
}

TEST_F(AuthenticationDialogTest, KeyboardInsetsAndRotation) {
    auto r = serverRequest("http://example.com/");
    AuthenticationDialog::presentAuthenticationDialogForRequest(r);
    auto d = dialog();
    ASSERT_TRUE(d);
    // The dialog turned these notifications on itself, so it is also the one to turn them off, as
    // checked at the end.
    EXPECT_TRUE(d->didEnableRotationNotifications());
    auto table = d->tableView();
    // The keyboard came up for the user-name field: the form scrolls clear of it.
    EXPECT_EQ(table->contentInset().bottom, ui::kKeyboardHeight);
    EXPECT_EQ(table->scrollIndicatorInsets().bottom, ui::kKeyboardHeight);
    // Portrait: the prompt makes the bar taller and the table starts below it.
    const ui::Rect app = ui::Screen::mainScreen().applicationFrame();
    EXPECT_EQ(bar(d)->frame().height(), 74);
    EXPECT_EQ(table->frame(), ui::Rect(0, 74, app.width(), app.height() - 74));

    // Clears what presenting the dialog may have committed, so that the animation checked below
    // comes from the rotation.
    ui::View::clearCommittedAnimations();
    // The status bar is turned before the device, so the two already agree when the device change
    // makes the dialog lay itself out again.
    ui::Application::sharedApplication().setStatusBarOrientation(ui::kInterfaceOrientationLandscapeRight);
    ui::Device::currentDevice().setOrientation(ui::kInterfaceOrientationLandscapeRight);
    // Landscape drops the prompt, which takes the bar from 74 down to 44.
    EXPECT_EQ(item(d)->prompt(), "");
    EXPECT_EQ(bar(d)->frame().height(), 44);
    EXPECT_EQ(d->view()->transform(), ui::AffineTransform::rotation(-std::numbers::pi / 2));
    // The sides are swapped but the origin stays: 460 by 320. Under a bar of 44 the table is 460
    // wide and 320 - 44 = 276 high.
    EXPECT_EQ(d->view()->frame(), ui::Rect(app.origin, ui::Size{app.height(), app.width()}));
    EXPECT_EQ(table->frame(), ui::Rect(0, 44, app.height(), app.width() - 44));
    // back() on an empty list is undefined, so this has to stop the test.
    ASSERT_FALSE(ui::View::committedAnimations().empty());
    EXPECT_EQ(ui::View::committedAnimations().back().duration, 0.3);

    ui::Application::sharedApplication().setStatusBarOrientation(ui::kInterfaceOrientationPortraitUpsideDown);
    ui::Device::currentDevice().setOrientation(ui::kInterfaceOrientationPortraitUpsideDown);
    // Upside down is upright again as far as layout goes, so the prompt has to come back after
    // landscape removed it.
    EXPECT_EQ(item(d)->prompt(), "Login to this secure server.");
    EXPECT_EQ(d->view()->transform(), ui::AffineTransform::rotation(std::numbers::pi));

    // Once the dialog is gone it no longer listens, and turns off what it turned on.
    cancel();
    // The test's own pointer would otherwise keep the dialog alive, and with it the notifications
    // it turned on.
    d.reset();
    EXPECT_FALSE(ui::Device::currentDevice().isGeneratingDeviceOrientationNotifications());
    // Nothing is checked after this; the change simply must not reach the dialog that has gone.
    ui::Device::currentDevice().setOrientation(ui::kInterfaceOrientationPortrait);
}

TEST_F(AuthenticationDialogTest, TabletShowsAFormSheetWithATallerHeader) {
    // Set before the dialog is presented, since presentation style, rotation and keyboard handling
    // all differ from the default device in the tests above.
    ui::Device::currentDevice().setUserInterfaceIdiom(1);
    auto r = serverRequest("http://example.com/");
    AuthenticationDialog::presentAuthenticationDialogForRequest(r);
    auto d = dialog();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->modalPresentationStyle(), 2);
    EXPECT_FALSE(d->didEnableRotationNotifications());
    // 54 here against 30 in the header test above, which leaves the idiom alone.
    EXPECT_EQ(d->tableViewHeightForHeaderInSection(*d->tableView(), 0), 54.0);
    // No room is reserved for the keyboard on the sheet, whereas the keyboard test expects
    // kKeyboardHeight.
    EXPECT_EQ(d->tableView()->contentInset().bottom, 0);
}
