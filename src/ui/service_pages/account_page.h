#pragma once
// The main window's account: the state every page reads (access, the
// sign-in flags, the administrator role) in AccountController, and the page
// that signs in and out in AccountPage. Sign-in and sign-out run as the job
// "member", profile reads as "profile"; a read that began before a sign-in or
// sign-out is dropped when it ends. The password lives only in the sign-in
// job: the entry is emptied when the job starts and nothing logs it.

#include "core/hub/hub_actions.h"
#include "ui/service_pages/page_jobs.h"
#include "utils/json.h"

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

class QCheckBox;
class QLabel;
class QLineEdit;
class QTimer;
class QVBoxLayout;
class QGridLayout;

namespace qo::account {
class MemberClient;
}

namespace qo::ui {
class SmoothSpinner;
}
namespace qo::ui::hub {
class Button;
}

namespace qo::ui::service_pages {

class AccountPage;

class AccountController : public QObject {
    Q_OBJECT
public:
    using ClientFactory = std::function<std::unique_ptr<account::MemberClient>()>;

    // An empty factory builds the client of the configured account server.
    AccountController(PageJobs& jobs, ClientFactory factory = {}, QObject* parent = nullptr);

    // The account access record {allowed, status}; empty before the first read.
    const Json& access() const { return m_access; }
    bool profile_checked() const { return m_profileChecked; }
    bool has_member_token() const { return m_hasMemberToken; }
    bool reauth_required() const { return m_reauthRequired; }
    bool logged_out() const { return m_loggedOut; }
    int generation() const { return m_generation; }
    bool login_active() const { return m_loginActive; }
    // A sign-in or sign-out runs: a new one is not started.
    bool member_busy() const { return m_loginActive || m_jobs.running(QStringLiteral("member")); }
    // Which sign-in controls the page shows, `switchAccount` being the state
    // of its switch (the hub's rule, shared with the main window's tables).
    qo::hub::AccountControls controls(bool switchAccount) const;
    // The administrator role that opens the diagnostics page.
    bool can_view_diagnostics() const;
    // `allowed` of access and neither re-sign-in nor signed out.
    bool usable() const;
    // The header's account label (off macOS): "로그인 계정  <name>", "계정 확인 필요" or "".
    QString header_identity() const { return m_headerIdentity; }

    void refresh_account();
    // Signs in with the page's entries (the page calls it).
    void login(const QString& username, QString password);
    void logout();
    void apply_profile(const Json& view);
    void set_page(AccountPage* page);
    AccountPage* page() const { return m_page; }
    ClientFactory client_factory() const { return m_factory; }

Q_SIGNALS:
    // The window should run a full display refresh.
    void changed();
    // A sign-in started (true) or ended (false): the window disables and
    // re-enables its sidebar and hides "로그인하기".
    void loginBusy(bool busy);
    // A sign-in finished successfully: the prompt editor follows the account.
    void signedIn();
    // Where the focus goes after a sign-in that did not leave the form up.
    void focusHome();

private:
    std::unique_ptr<account::MemberClient> client() const;

    PageJobs& m_jobs;
    ClientFactory m_factory;
    AccountPage* m_page = nullptr;
    Json m_access = Json::object();
    bool m_profileChecked = false;
    bool m_hasMemberToken = false;
    bool m_reauthRequired = false;
    bool m_loggedOut = false;
    Json m_accountData = nullptr;
    Json m_profileValue = nullptr;
    QString m_headerIdentity;
    int m_generation = 0;
    bool m_loginActive = false;
};

// The white cover with the spinner while a sign-in runs.
class AccountBusyOverlay : public QWidget {
    Q_OBJECT
public:
    explicit AccountBusyOverlay(QWidget* page);
    void start();
    void stop();
    bool running() const { return m_running; }
    SmoothSpinner* spinner() const { return m_spinner; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void tick();
    bool m_running = false;
    SmoothSpinner* m_spinner;
    QTimer* m_timer;
    QElapsedTimer m_clock;
};

class AccountPage : public QWidget {
    Q_OBJECT
public:
    AccountPage(AccountController& controller, QWidget* parent = nullptr);
    ~AccountPage() override;

    void paint();
    void toggle_account_login();
    void open_account_web();
    // Shows `text` as the page message in PURPLE (or the given colour) and repaints.
    void account_note(const QString& text, const char* color = nullptr);
    void set_profile_line(const QString& text, const char* color);
    void set_busy(bool busy);
    void focus_password();
    void submit();

    QLineEdit* username_entry() const { return m_username; }
    QLineEdit* password_entry() const { return m_password; }
    hub::Button* logout_button() const { return m_logoutButton; }
    hub::Button* switch_button() const { return m_switch; }
    hub::Button* web_button() const { return m_web; }
    AccountBusyOverlay* busy_overlay() const { return m_busy; }
    QString session_title() const;
    QString profile_line() const;
    QString message() const;
    QString message_color() const { return m_messageColor; }
    bool form_shown() const;
    void set_switch(bool on) { m_switchOn = on; }
    // Opens the browser; tests replace it.
    std::function<void(const QString& url)> open_url;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void arrangeControls();

    AccountController& m_controller;
    // The controller may go first when the window tears down.
    QPointer<AccountController> m_controllerAlive;
    bool m_switchOn = false;
    QString m_messageColor;
    QLabel* m_sessionTitle = nullptr;
    QLabel* m_profile = nullptr;
    QLabel* m_hint = nullptr;
    QLabel* m_message = nullptr;
    QWidget* m_form = nullptr;
    QLineEdit* m_username = nullptr;
    QLineEdit* m_password = nullptr;
    hub::Button* m_loginButton = nullptr;
    QWidget* m_controls = nullptr;
    QGridLayout* m_controlsGrid = nullptr;
    hub::Button* m_switch = nullptr;
    hub::Button* m_logoutButton = nullptr;
    hub::Button* m_web = nullptr;
    AccountBusyOverlay* m_busy = nullptr;
};

} // namespace qo::ui::service_pages
