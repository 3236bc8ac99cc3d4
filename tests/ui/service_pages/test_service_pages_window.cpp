// The account, connection and updates pages mounted in the real main window
// against the scriptable `main` endpoint and the loopback account and relay
// servers: sign-in through the page, the administrator segment, the relay
// cache across visits, and role loss while the connection page is shown.
#include "main_test_server.h"
#include "platform/fake/fake_credential_store.h"
#include "temp_home.h"
#include "test_server_process.h"
#include "ui/main_window/main_window.h"
#include "ui/service_pages/account_page.h"
#include "ui/service_pages/connection_card.h"
#include "ui/service_pages/updates_page.h"
#include "ui/toolkit/hub_buttons.h"
#include "ui/toolkit/hub_theme.h"
#include "wait_deadline.h"

#include <QLabel>
#include <QLineEdit>
#include <QtTest>

#include <unistd.h>

using namespace qo;
using namespace qo::ui::main_window;
using qo::platform::fake::FakeCredentialStore;

namespace {

int capabilityRequests(test::TestServerProcess& server)
{
    int n = 0;
    for (const auto& r : server.requests(false))
        n += r.path == "/v1/capabilities";
    return n;
}

QList<ui::hub::Button*> visibleSegments(MainWindow& window)
{
    QList<ui::hub::Button*> shown;
    for (auto* segment : window.findChildren<ui::hub::Button*>(QStringLiteral("segment_connection")))
        if (!segment->isHidden())
            shown << segment;
    return shown;
}

} // namespace

// Sign-in and the status lookups go through the loopback server; a machine
// busy with the whole suite can take well over 20 s for one of them.
constexpr int kWait = 90000;

class TestServicePagesWindow : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void administratorVisitsAndSignsOut()
    {
        test::TempHome home;
        auto previous = platform::installCredentialStore(std::make_unique<FakeCredentialStore>());
        test::TestServerProcess server;
        qputenv("QUILLORBIT_ACCOUNT_ENDPOINT", server.baseUrl().toUtf8());
        qputenv("QUILLORBIT_RELAY_ENDPOINT", server.baseUrl().toUtf8());
        test::MainTestServer hub;
        hub.reply("snapshot", Json{{"ok", true}, {"parent_pid", static_cast<qint64>(::getpid())}, {"page", "account"},
                                   {"sequence", 0}, {"version", "1.2.3"}, {"storage_setup_sequence", 0},
                                   {"jobs", Json::object()},
                                   {"update", {{"message", "현재 최신 버전입니다."}, {"busy", false}, {"checked_at", "2026-12-14 09:00"}}},
                                   {"available_version", ""}});
        {
            MainWindowOptions options;
            options.parent_pid = ::getpid();
            MainWindow window(options);
            QSignalSpy snapshots(&window, &MainWindow::snapshot_applied);
            mount_pages(window);
            window.resize(980, 760);
            window.show_page(QStringLiteral("account"));
            QVERIFY(QTest::qWaitForWindowExposed(&window));
            auto* page = window.findChild<ui::service_pages::AccountPage*>();
            QVERIFY(page);
            // The first snapshot and the navigation read the account: signed out.
            // The first snapshot also brings the tray's page request; on a loaded
            // machine it can come after the navigation has read the account, and
            // would then take the window back to that page in the middle of the test.
            QVERIFY(QTest::qWaitFor([&] { return window.notice_text() == QString("로그인 후 Quillorbit 기능을 이용할 수 있습니다."); }, kWait));
            QVERIFY(QTest::qWaitFor([&] { return !snapshots.isEmpty(); }, kWait));
            QVERIFY(page->form_shown());
            // The sign-in band without its button (on the account page): its text
            // stands in the middle of its colour, the band as high as with the button.
            auto* notice = window.findChild<QLabel*>(QStringLiteral("mainNotice"));
            QWidget* band = notice->parentWidget();
            QTRY_VERIFY_WITH_TIMEOUT(band->height() > notice->height(), qo::test::kWaitDeadlineMs);
            const int above = notice->geometry().top();
            const int below = band->height() - 1 - notice->geometry().bottom();
            QVERIFY2(above >= 4 && qAbs(above - below) <= 2, qPrintable(QStringLiteral("%1 above, %2 below").arg(above).arg(below)));
            const auto login = band->findChildren<ui::hub::Button*>();
            QCOMPARE(login.size(), 1);
            QVERIFY(login[0]->isHidden());
            QVERIFY(band->height() >= login[0]->sizeHint().height());

            // Sign in as the administrator through the page.
            page->username_entry()->setText("admin");
            page->password_entry()->setText("admin-password-123");
            QTest::keyClick(page->password_entry(), Qt::Key_Return);
            QVERIFY(window.signing_in());
            QCOMPARE(window.notice_text(), QString("로그인 중입니다."));
            auto* homeNav = window.findChild<ui::hub::Button*>(QStringLiteral("nav_home"));
            QVERIFY(!homeNav->isEnabled());
            window.navigate(QStringLiteral("records")); // ignored while signing in
            QCOMPARE(window.page(), QString("account"));
            QVERIFY(QTest::qWaitFor([&] { return !window.signing_in() && window.administrator(); }, kWait));
            QVERIFY(homeNav->isEnabled());
            QCOMPARE(window.notice_text(), QString("인증 확인됨"));
            // The sidebar's "홈" holds the focus after the sign-in, but the account
            // page is the one selected: no ring marks "홈" as if it were.
            QCOMPARE(window.page(), QString("account"));
            QTRY_VERIFY_WITH_TIMEOUT(homeNav->hasFocus(), qo::test::kWaitDeadlineMs);
            const QImage face = homeNav->grab().toImage();
            const QColor purple = ui::hub::qcolor(ui::hub::PURPLE);
            int ring = 0;
            for (int y = 0; y < face.height(); ++y)
                for (int x = 0; x < face.width(); ++x) {
                    const QColor c(face.pixel(x, y));
                    ring += qAbs(c.red() - purple.red()) < 30 && qAbs(c.green() - purple.green()) < 30
                            && qAbs(c.blue() - purple.blue()) < 30;
                }
            QCOMPARE(ring, 0);
            QVERIFY(!page->form_shown());

            // The updates page, then the diagnostics page twice within a minute: one relay request.
            window.navigate(QStringLiteral("updates"));
            auto* updates = window.findChild<ui::service_pages::UpdatesPage*>();
            QVERIFY(updates);
            QCOMPARE(updates->version_text(), QString("현재 버전 1.2.3"));
            QCOMPARE(visibleSegments(window).size(), 1);
            window.navigate(QStringLiteral("connection"));
            QCOMPARE(window.page(), QString("connection"));
            QVERIFY(QTest::qWaitFor([&] { return capabilityRequests(server) == 1 && !window.job_running("connection"); }, kWait));
            auto* card = window.findChild<ui::service_pages::ConnectionCard*>();
            QVERIFY(card);
            QVERIFY(card->services_summary() != QString("조회 전"));
            window.navigate(QStringLiteral("updates"));
            window.navigate(QStringLiteral("connection"));
            // A second look within the minute starts no job; one started by mistake is waited out.
            QVERIFY(QTest::qWaitFor([&] { return !window.job_running("connection"); }, kWait));
            QCOMPARE(capabilityRequests(server), 1);
            QCOMPARE(visibleSegments(window).size(), 2);

            // Sign-out while the connection page is shown: the updates page, no diagnostics segment.
            window.navigate(QStringLiteral("account"));
            page->logout_button()->click();
            window.navigate(QStringLiteral("connection"));
            QVERIFY(QTest::qWaitFor([&] { return window.page() == QString("updates") && !window.administrator(); }, kWait));
            QVERIFY(visibleSegments(window).isEmpty());
            window.navigate(QStringLiteral("connection"));
            QCOMPARE(window.page(), QString("updates"));
        }
        qunsetenv("QUILLORBIT_ACCOUNT_ENDPOINT");
        qunsetenv("QUILLORBIT_RELAY_ENDPOINT");
        platform::installCredentialStore(std::move(previous));
    }
};

QTEST_MAIN(TestServicePagesWindow)
#include "test_service_pages_window.moc"
