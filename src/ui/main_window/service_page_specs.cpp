/*
 * Connects the account, connection and updates pages to the main window through one shared state
 * object. An applied snapshot can start an account read; the account controller's change signal
 * then puts the access record into the window and asks for a repaint. A full repaint first checks
 * whether the connection role changed, which shows or hides the connection segments. Page work
 * goes back through the window's job runner, so it keeps that runner's rule of one running job per
 * key.
 */
#include "ui/main_window/service_page_specs.h"

#include "ui/main_window/main_window.h"
#include "ui/service_pages/account_page.h"
#include "ui/service_pages/connection_card.h"
#include "ui/service_pages/connection_page.h"
#include "ui/service_pages/updates_page.h"
#include "ui/toolkit/hub_buttons.h"
#include "utils/logging.h"

#include <QLabel>
#include <QLayout>
#include <QPointer>
#include <QTimer>

namespace qo::ui::main_window {

namespace {

using service_pages::AccountController;
using service_pages::AccountPage;
using service_pages::ConnectionCard;
using service_pages::ConnectionController;
using service_pages::JobOutcome;
using service_pages::PageJobs;
using service_pages::UpdatesPage;

// The pages' jobs run on the window's own job runner.
class WindowJobs : public PageJobs {
public:
    explicit WindowJobs(MainWindow& window) : m_window(window) {}
    bool start(const QString& key, Work work, Done done) override
    {
        // Returns false when the key is already running; that request is dropped and its callback
        // never runs. A reply object with ok false arrives here with JOB_REFUSED as its error, so
        // it becomes a failed outcome.
        return m_window.job(key, std::move(work), [done = std::move(done)](const Json& value, const QString& error) {
            JobOutcome outcome;
            outcome.ok = error.isEmpty();
            outcome.value = value;
            outcome.error = error;
            // The window is always given a non-empty wrapper, so an absent callback must be caught
            // here; calling an empty std::function throws.
            if (done)
                done(outcome);
        });
    }
    bool running(const QString& key) const override { return m_window.job_running(key); }

private:
    MainWindow& m_window;
};

// The updates page sends its command through the window's endpoint.
class WindowUpdateSources : public service_pages::UpdateSources {
public:
    explicit WindowUpdateSources(MainWindow& window) : m_window(window) {}
    Json send_update(bool install) override
    {
        // Can block for up to 2 s, so it belongs in job work, not on the window thread.
        return m_window.hub_request(Json{{"command", "update"}, {"install", install}});
    }

private:
    MainWindow& m_window;
};

// Members are constructed in declaration order: jobs has to come before account, and both before
// connection, since each constructor is handed the earlier ones.
struct ServicePages {
    explicit ServicePages(MainWindow& w) : window(w), jobs(w), account(jobs), connection(jobs, account) {}
    MainWindow& window;
    WindowJobs jobs;
    AccountController account;
    ConnectionController connection;
    // Becomes null by itself when the widget is destroyed, and is null until the updates page is
    // built.
    QPointer<UpdatesPage> updates;
    bool firstSnapshot = true;
    bool workRunning = false;
};

// What the shell decides on: allowed only while the sign-in is usable.
Json effectiveAccess(const AccountController& account)
{
    // Edits a copy, so the controller's record stays as read. With an unusable sign-in,
    // {"allowed": true, "status": "x"} keeps its status but gets allowed false, and an empty
    // record becomes allowed false with status login_required.
    Json access = account.access().is_object() ? account.access() : Json::object();
    if (!account.usable())
        access["allowed"] = false;
    if (!access.contains("status"))
        access["status"] = "login_required";
    return access;
}

// The header's account label: the second label of the header band.
QLabel* headerIdentity(MainWindow& window)
{
    // The band is found through the visible text of its collapse button, so that text and the
    // order of the band's labels must match the header's layout. Callers must accept null.
    for (hub::Button* button : window.findChildren<hub::Button*>()) {
        if (button->text() != QLatin1String("트레이로 접기"))
            continue;
        const auto labels = button->parentWidget()->findChildren<QLabel*>(QString(), Qt::FindDirectChildrenOnly);
        return labels.size() >= 2 ? labels[1] : nullptr;
    }
    return nullptr;
}

void syncRole(ServicePages& pages)
{
    const auto change = pages.connection.sync_diagnostic_access();
    if (change == ConnectionController::RoleChange::Unchanged)
        return;
    const bool role = change == ConnectionController::RoleChange::Gained;
    for (hub::Button* segment : pages.window.findChildren<hub::Button*>(QStringLiteral("segment_connection")))
        segment->setVisible(role);
    // Losing the role repaints the connection card and moves the user off that page if it is the
    // current one.
    if (!role) {
        pages.connection.paint_connection();
        if (pages.window.page() == QLatin1String("connection"))
            pages.window.navigate(QStringLiteral("updates"));
    }
}

void accountChanged(ServicePages& pages)
{
    // Until the profile has been checked the window gets no access record, so a pending check is
    // not shown as a refusal. This precedes the repaint below, which compares the state including
    // that record.
    if (pages.account.profile_checked())
        pages.window.set_access(effectiveAccess(pages.account));
    if (QLabel* identity = headerIdentity(pages.window))
        identity->setText(pages.account.header_identity());
    // The displayed state holds the access record: an unchanged account repaints nothing.
    pages.window.refresh_display(true);
}

// A page over the account and connection state the three pages share.
class ServiceWindowPage : public Page {
public:
    ServiceWindowPage(QString title, QString subtitle, std::shared_ptr<ServicePages> pages)
        : Page(std::move(title), std::move(subtitle)), m_pages(std::move(pages))
    {
    }

protected:
    // Each page holds a share, so the controllers live as long as one of the three pages does.
    const std::shared_ptr<ServicePages> m_pages;
};

class AccountWindowPage : public ServiceWindowPage {
public:
    explicit AccountWindowPage(std::shared_ptr<ServicePages> pages)
        : ServiceWindowPage(QStringLiteral("내 계정"),
                            QStringLiteral("Quillorbit 계정으로 로그인하고 로그인 상태를 관리합니다."), std::move(pages))
    {
    }

    void build(MainWindow&, QWidget* body) override
    {
        body->layout()->addWidget(new AccountPage(m_pages->account, body));
    }

    void refresh(MainWindow&) override
    {
        if (AccountPage* page = m_pages->account.page())
            page->paint();
    }

    void entered(MainWindow&) override { m_pages->account.refresh_account(); }
};

class ConnectionWindowPage : public ServiceWindowPage {
public:
    explicit ConnectionWindowPage(std::shared_ptr<ServicePages> pages)
        : ServiceWindowPage(QStringLiteral("설정"),
                            QStringLiteral("관리자용 서비스 검사와 요청 기록입니다. 새 검사는 실행하지 않습니다."),
                            std::move(pages))
    {
    }

    void build(MainWindow&, QWidget* body) override
    {
        auto* card = new ConnectionCard(body, [p = m_pages.get()] { p->connection.refresh_connection(true); });
        body->layout()->addWidget(card);
        // The poll timer and the role sync run from mounting on, so the controller can be called
        // before it has a card.
        m_pages->connection.set_card(card);
    }

    void entered(MainWindow&) override { m_pages->connection.refresh_connection(false); }
};

class UpdatesWindowPage : public ServiceWindowPage {
public:
    explicit UpdatesWindowPage(std::shared_ptr<ServicePages> pages)
        : ServiceWindowPage(QStringLiteral("설정"), QStringLiteral("버전과 업데이트 등록 상태를 확인하세요."),
                            std::move(pages))
    {
    }

    void build(MainWindow& w, QWidget* body) override
    {
        auto* page = new UpdatesPage(m_pages->jobs, std::make_shared<WindowUpdateSources>(w), body);
        // The widget is the connection's context, so the handler goes away with it.
        QObject::connect(page, &UpdatesPage::failed, page, [&w] {
            w.set_notice(QString::fromUtf8(NOTICE_JOB_FAILED), QStringLiteral("fail"));
        });
        body->layout()->addWidget(page);
        // Paints at once from the last snapshot, which is an empty object if none has arrived yet.
        page->paint(w.state());
        m_pages->updates = page;
    }

    void refresh(MainWindow& w) override
    {
        if (m_pages->updates)
            m_pages->updates->paint(w.state());
    }

    void entered(MainWindow&) override
    {
        if (m_pages->updates)
            m_pages->updates->refresh_registration();
    }
};

} // namespace

void mount_service_pages(MainWindow& window)
{
    auto pages = std::make_shared<ServicePages>(window);
    // The handlers capture this plain pointer. A captured shared_ptr would be stored in a
    // connection of the controller it owns, and that cycle would keep the state alive forever.
    // Using the account controller as context disconnects the handlers when it is destroyed.
    ServicePages* p = pages.get();

    QObject::connect(&p->account, &AccountController::changed, &p->account, [p] { accountChanged(*p); });
    QObject::connect(&p->account, &AccountController::loginBusy, &p->account, [p](bool busy) {
        // Navigation and login buttons are locked while a login runs, and enabled again when it
        // ends.
        for (hub::Button* nav : p->window.findChildren<hub::Button*>()) {
            if (nav->objectName().startsWith(QLatin1String("nav_")) ||
                nav->text() == QLatin1String("로그인하기"))
                nav->setEnabled(!busy);
        }
        if (busy) {
            for (hub::Button* login : p->window.findChildren<hub::Button*>())
                if (login->text() == QLatin1String("로그인하기"))
                    login->hide();
        }
        p->window.set_signing_in(busy);
    });
    QObject::connect(&p->account, &AccountController::focusHome, &p->account, [p] {
        if (auto* home = p->window.findChild<hub::Button*>(QStringLiteral("nav_home")))
            home->setFocus(Qt::OtherFocusReason);
    });
    // The role sync runs first in every full display refresh.
    window.on_full_refresh(&p->account, [p] { syncRole(*p); });
    // The first snapshot reads the account; finished work reads it again
    // and re-reads the connection records.
    QObject::connect(&window, &MainWindow::snapshot_applied, &p->account, [p] {
        const Json& jobs = json::member(p->window.state(), "jobs");
        // A missing, non-object or empty jobs entry counts as no work running.
        const bool running = jobs.is_object() && !jobs.empty();
        if (p->firstSnapshot) {
            p->firstSnapshot = false;
            p->account.refresh_account();
        } else if (p->workRunning && !running) {
            // Reacts only to the change from running to idle: for snapshots idle, busy, busy,
            // idle, the reads start once, at the fourth.
            p->account.refresh_account();
            p->connection.refresh_connection(true);
        }
        // Also recorded on the first snapshot, so work already running at the start is noticed
        // when it finishes.
        p->workRunning = running;
    });
    auto* poll = new QTimer(&p->account);
    poll->setInterval(ConnectionController::POLL_MS);
    // Ticks on whatever page is shown, even while the window is withdrawn; the controller is told
    // both facts with each call.
    QObject::connect(poll, &QTimer::timeout, &p->account, [p] {
        p->connection.poll_connection(p->window.page() == QLatin1String("connection"), !p->window.withdrawn());
    });
    poll->start();

    // After this function returns, the copies held by the three pages are what keeps the shared
    // state, its timer and its connections alive.
    window.register_page(QStringLiteral("account"), std::make_unique<AccountWindowPage>(pages));
    window.register_page(QStringLiteral("connection"), std::make_unique<ConnectionWindowPage>(pages));
    window.register_page(QStringLiteral("updates"), std::make_unique<UpdatesWindowPage>(pages));
}

} // namespace qo::ui::main_window
