#pragma once
// The form that asks the user for a server's or a proxy's credentials on behalf of waiting
// requests. One dialog is on screen at a time; requests that need the same credentials are
// answered together. Main thread only.

#include "platform/foundation/NotificationCenter.h"
#include "platform/ui/ScrollView.h"
#include "platform/ui/TextInput.h"
#include "platform/ui/ViewController.h"
#include "src/net/HTTPRequest.h"

#include <memory>
#include <mutex>
#include <vector>

namespace quillan::net {

// A controller that agrees to every interface orientation.
class AutorotatingViewController : public ui::ViewController {
public:
    bool shouldAutorotateToInterfaceOrientation(int) override { return true; }
    // A form: it loads nothing of its own.
    ui::LoadOutcome loadOutcome() const override { return ui::LoadOutcome::loaded(); }
};

class AuthenticationDialog : public AutorotatingViewController,
                             public ui::TableViewDataSource,
                             public ui::TableViewDelegate {
public:
    // What the dialog asks for.
    enum Type { kServerCredentials = 0, kProxyCredentials = 1 };

    // Observes the keyboard; on a phone also the device's orientation (switching its
    // notifications on when they were off).
    AuthenticationDialog();
    ~AuthenticationDialog() override;

    // Shows a dialog for the request, or keeps the request waiting while another dialog is up.
    // Without a window to show a dialog in nobody could answer, so the request gives up at once
    // (cancelAuthentication).
    static void presentAuthenticationDialogForRequest(const HTTPRequestPtr& request);
    // The dialog on screen, if any, and the requests waiting for their turn.
    static std::shared_ptr<AuthenticationDialog> sharedDialog();
    static std::vector<HTTPRequestPtr> requestsNeedingAuthentication();
    // The shared dialog's presenter takes it away, animated.
    static void dismissSharedDialog();

    HTTPRequestPtr request() const;
    void setRequest(HTTPRequestPtr request);
    int type() const { return type_; }
    void setType(int type) { type_ = type; }
    std::shared_ptr<ui::TableView> tableView() const;
    void setTableView(std::shared_ptr<ui::TableView> tableView);
    // The invisible controller the dialog is presented from, made on first use.
    std::shared_ptr<AutorotatingViewController> presentingController();
    bool didEnableRotationNotifications() const { return didEnableRotationNotifications_; }

    // Builds the form (bar with Cancel and Login, the table) and presents it modally.
    void show();
    // The bar's prompt for the orientation, then the bar and the table laid out again.
    void showTitle();
    // Away with this dialog, animated.
    void dismiss();

    // The form's fields (null before the form is shown, or for a row it does not have).
    std::shared_ptr<ui::TextField> textFieldInRow(int row, int section) const;
    std::shared_ptr<ui::TextField> usernameField() const { return textFieldInRow(0, 0); }
    std::shared_ptr<ui::TextField> passwordField() const { return textFieldInRow(1, 0); }
    std::shared_ptr<ui::TextField> domainField() const { return textFieldInRow(0, 1); }

    // The bar's buttons.
    void cancelAuthenticationFromDialog(const std::shared_ptr<ui::BarButtonItem>& sender);
    void loginWithCredentialsFromDialog(const std::shared_ptr<ui::BarButtonItem>& sender);

    // The waiting requests that need the same credentials as this dialog's request (same kind,
    // host, port, scheme and realm; for a proxy also the same proxy), then the dialog's own.
    std::vector<HTTPRequestPtr> requestsRequiringTheseCredentials() const;
    // Shows a dialog for the first request still waiting, if any.
    void presentNextDialog();

    // Notifications.
    void keyboardWillShow(const foundation::Notification& notification);
    void orientationChanged(const foundation::Notification& notification);

    void viewDidDisappear(bool animated) override;

    // The form's table.
    int numberOfSectionsInTableView(ui::TableView&) override;
    int tableViewNumberOfRowsInSection(ui::TableView&, int section) override;
    std::optional<double> tableViewHeightForHeaderInSection(ui::TableView&, int section) override;
    std::string tableViewTitleForHeaderInSection(ui::TableView&, int section) override;
    std::optional<double> tableViewHeightForFooterInSection(ui::TableView&, int section) override;
    std::string tableViewTitleForFooterInSection(ui::TableView&, int section) override;
    std::shared_ptr<ui::TableViewCell> tableViewCellForRowAtIndexPath(ui::TableView&, const ui::IndexPath&) override;

private:
    // The scheme the credentials are for: the proxy's for a proxy dialog, else the server's.
    std::string credentialScheme() const;
    bool needsDomain() const;
    int sectionCount() const { return needsDomain() ? 2 : 1; }

    mutable std::mutex mutex_; // request and tableView
    HTTPRequestPtr request_;
    int type_ = kServerCredentials;
    std::shared_ptr<ui::TableView> tableView_;
    std::shared_ptr<AutorotatingViewController> presentingController_;
    bool didEnableRotationNotifications_ = false;
};

} // namespace quillan::net
