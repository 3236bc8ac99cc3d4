// The tray's notification calls, registration, elevation and the macOS
// permission warning, on the fake desktop.
#include "fake_desktop_session.h"
#include "utils/background_tasks.h"
#include "utils/notifications.h"

#include <QSemaphore>
#include <QtTest>

using namespace qo;
using platform::System;

// Each test gets a fresh FakeDesktopSession, whose fakes record what the notification code asks
// for. show_notification() has delivered by the time it returns, so its result is read directly.
// Simple toasts and the permission box arrive from background work, so those tests wait before
// they look.
class TestNotifications : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<test::FakeDesktopSession> m_session;

    // The reference points into the current session and must not be kept beyond cleanup().
    platform::fake::FakeNotifications& notices() { return *m_session->desktop.notifications; }

private Q_SLOTS:
    void init()
    {
        m_session = std::make_unique<test::FakeDesktopSession>();
    }

    void cleanup()
    {
        // Background work may still be using the fakes, so it has to finish before the session is
        // destroyed. If the wait times out, QVERIFY returns and the reset below is skipped.
        QVERIFY(background::wait_idle(10000));
        m_session.reset();
    }

    void showNotificationPassesEverything()
    {
        // The text arguments all differ, so two that were swapped on the way would be noticed.
        notifications::show_notification(QStringLiteral("제목"), QStringLiteral("본문"), QStringLiteral("long"),
                                         QStringLiteral("/tmp/t.png"), QStringLiteral("클립보드에 복사됨"),
                                         QStringLiteral("quillorbit://copy"), true, QStringLiteral("req-1"));
        const auto shown = notices().shown();
        QCOMPARE(shown.size(), 1);
        QCOMPARE(shown[0].title, QStringLiteral("제목"));
        QCOMPARE(shown[0].message, QStringLiteral("본문"));
        QCOMPARE(shown[0].duration, QStringLiteral("long"));
        QCOMPARE(shown[0].thumbnailPath, QStringLiteral("/tmp/t.png"));
        QCOMPARE(shown[0].actionLabel, QStringLiteral("클립보드에 복사됨"));
        QCOMPARE(shown[0].actionUrl, QStringLiteral("quillorbit://copy"));
        QVERIFY(shown[0].playSound);
        QCOMPARE(shown[0].requestId, QStringLiteral("req-1"));

        notices().failAlways = true;
        // Here a failure reaches the caller, unlike in show_simple_toast(), which keeps it to
        // itself.
        QVERIFY_THROWS_EXCEPTION(std::exception, notifications::show_notification(QStringLiteral("a"), QStringLiteral("b")));
    }

    void simpleToastNeverWaitsForTheSystem()
    {
        // The system takes its time accepting the notice; the caller goes on at once.
        QSemaphore accepted;
        QSemaphore release;
        // The hook runs while the notice is being delivered. It reports that it was entered and
        // then blocks until the test releases it. Were it run on the caller's thread,
        // show_simple_toast() would never return, because the release comes after that call.
        notices().showFailure = [&](const platform::NotificationRequest&) {
            accepted.release();
            release.acquire();
            return false;
        };
        notifications::show_simple_toast(QStringLiteral("Quillorbit"), QStringLiteral("결과를 클립보드에 복사했습니다."));
        QVERIFY(accepted.tryAcquire(1, 10000));
        // Delivery is still held inside the hook, so nothing may be recorded yet.
        QCOMPARE(notices().shown().size(), 0);
        release.release();
        QVERIFY(notices().waitForShown(1));
        const auto n = notices().shown()[0];
        QCOMPARE(n.duration, QStringLiteral("short"));
        QVERIFY(!n.playSound); // silent unless asked
        QVERIFY(n.actionLabel.isEmpty());
        // The hook refers to the two local semaphores, so it is removed before they go out of
        // scope.
        notices().showFailure = {};
    }

    void simpleToastVariants_data()
    {
        QTest::addColumn<bool>("mac");
        QTest::addColumn<QString>("taskId");
        QTest::addColumn<bool>("sound");
        QTest::addColumn<QString>("actionUrl");
        QTest::addColumn<bool>("playSound");
        const QString id = QStringLiteral("0123456789abcdef0123456789abcdef");
        QTest::newRow("job notice opens the job") << false << id << true << "quillorbit://task/" + id << false;
        QTest::newRow("sound when asked") << false << "" << true << "" << true;
        // On macOS the same task id gives no link, so the requested sound is played.
        QTest::newRow("mac has no job link") << true << id << true << "" << true;
    }
    void simpleToastVariants()
    {
        QFETCH(bool, mac);
        QFETCH(QString, taskId);
        QFETCH(bool, sound);
        QFETCH(QString, actionUrl);
        QFETCH(bool, playSound);
        if (mac)
            m_session->platformFake->systemValue = System::MacOS;
        notifications::show_simple_toast(QStringLiteral("작업 실패"), QStringLiteral("작업 기록에서 다시 시도할 수 있습니다."),
                                          QStringLiteral("long"), QStringLiteral("req-9"), sound, taskId);
        QVERIFY(notices().waitForShown(1));
        const auto n = notices().shown()[0];
        QCOMPARE(n.actionUrl, actionUrl);
        QCOMPARE(n.clickUrl, actionUrl);
        // The button label appears only together with a link; without one the notice has no action
        // at all.
        QCOMPARE(n.actionLabel, actionUrl.isEmpty() ? QString() : QStringLiteral("작업 기록 열기"));
        QCOMPARE(n.playSound, playSound);
        QCOMPARE(n.requestId, QStringLiteral("req-9"));
        QCOMPARE(n.duration, QStringLiteral("long"));
    }

    void simpleToastSwallowsFailures()
    {
        notices().failAlways = true;
        notifications::show_simple_toast(QStringLiteral("a"), QStringLiteral("b"));
        // Attempts are awaited rather than shown notices, since a failing system never shows one.
        // Waiting for idle afterwards lets the task finish handling the failure.
        QVERIFY(notices().waitForAttempts(1));
        QVERIFY(background::wait_idle(10000));
        QCOMPARE(notices().shown().size(), 0);
    }

    void registration()
    {
        // A development run leaves the user's desktop entry alone.
        m_session->platformFake->packaged = false;
        notifications::register_app_for_notifications();
        QCOMPARE(m_session->desktop.integration->registrations.size(), 0);

        m_session->platformFake->packaged = true;
        notifications::register_app_for_notifications();
        QCOMPARE(m_session->desktop.integration->registrations.size(), 1);
        // A copy, so that it can be assigned again below and does not depend on the list staying
        // in place as it grows.
        auto r = m_session->desktop.integration->registrations[0];
        QCOMPARE(r.appId, QStringLiteral("Quillorbit.ScreenCapture"));
        QCOMPARE(r.displayName, QStringLiteral("Quillorbit"));
        QCOMPARE(r.urlScheme, QStringLiteral("quillorbit"));
        QVERIFY(!r.executable.isEmpty());
        QVERIFY(r.iconPath.isEmpty()); // no assets/icon.png in the base directory

        // The icon is looked up at each registration, so a file that appears later is picked up by
        // the next call.
        test::writeFile(m_session->home.baseDir() + QStringLiteral("/assets/icon.png"), "png");
        notifications::register_app_for_notifications();
        r = m_session->desktop.integration->registrations[1];
        QCOMPARE(r.iconPath, m_session->home.baseDir() + QStringLiteral("/assets/icon.png"));

        // Failures are printed, never raised; macOS registers nothing.
        m_session->desktop.integration->failure = platform::fake::FakeDesktopIntegration::Failure::Write;
        notifications::register_app_for_notifications();
        m_session->desktop.integration->failure = platform::fake::FakeDesktopIntegration::Failure::Other;
        notifications::register_app_for_notifications();
        // The failure is switched off again before the macOS call. Otherwise the unchanged count
        // of 2 could come from the failure instead of from the system.
        m_session->desktop.integration->failure = platform::fake::FakeDesktopIntegration::Failure::None;
        m_session->platformFake->systemValue = System::MacOS;
        notifications::register_app_for_notifications();
        QCOMPARE(m_session->desktop.integration->registrations.size(), 2);
    }

    void elevation_data()
    {
        QTest::addColumn<int>("system");
        QTest::addColumn<int>("admin"); // -1: the question fails
        QTest::addColumn<bool>("isAdmin");
        QTest::addColumn<bool>("relaunched");
        // Linux and macOS count as admin even though the fake desktop would answer no, so nothing
        // is relaunched there.
        QTest::newRow("linux") << int(System::Linux) << 0 << true << false;
        QTest::newRow("mac") << int(System::MacOS) << 0 << true << false;
        QTest::newRow("windows admin") << int(System::Windows) << 1 << true << false;
        QTest::newRow("windows user") << int(System::Windows) << 0 << false << true;
        // An unanswered question counts as not being admin, so the relaunch is still asked for.
        QTest::newRow("windows unknown") << int(System::Windows) << -1 << false << true;
    }
    void elevation()
    {
        QFETCH(int, system);
        QFETCH(int, admin);
        QFETCH(bool, isAdmin);
        QFETCH(bool, relaunched);
        m_session->platformFake->systemValue = System(system);
        // Maps the column to the fake's answer: -1 becomes no value, 0 false and 1 true.
        m_session->desktop.integration->admin = admin < 0 ? std::nullopt : std::optional<bool>(admin == 1);
        QCOMPARE(notifications::is_admin(), isAdmin);
        // The value -1 stands for a callback that was never called, because a relaunch passes 0 to
        // it.
        int exitStatus = -1;
        notifications::request_admin([&](int status) { exitStatus = status; });
        QCOMPARE(m_session->desktop.integration->relaunches.size(), relaunched ? 1 : 0);
        QCOMPARE(exitStatus, relaunched ? 0 : -1);
    }

    void macPermissionWarning_data()
    {
        QTest::addColumn<int>("system");
        QTest::addColumn<bool>("carbon");
        QTest::addColumn<int>("monitoring");
        QTest::addColumn<bool>("throws");
        QTest::addColumn<bool>("warned");
        QTest::newRow("missing permission") << int(System::MacOS) << false << int(platform::InputMonitoring::Denied) << false << true;
        QTest::newRow("granted") << int(System::MacOS) << false << int(platform::InputMonitoring::Allowed) << false << false;
        // Only a clear Denied leads to a warning. A system without the query, or a query that
        // throws as in the next row, stays quiet.
        QTest::newRow("no such query") << int(System::MacOS) << false << int(platform::InputMonitoring::Unavailable) << false << false;
        QTest::newRow("query fails") << int(System::MacOS) << false << int(platform::InputMonitoring::Denied) << true << false;
        QTest::newRow("carbon hotkeys need none") << int(System::MacOS) << true << int(platform::InputMonitoring::Denied) << false << false;
        QTest::newRow("not macOS") << int(System::Linux) << false << int(platform::InputMonitoring::Denied) << false << false;
    }
    void macPermissionWarning()
    {
        QFETCH(int, system);
        QFETCH(bool, carbon);
        QFETCH(int, monitoring);
        QFETCH(bool, throws);
        QFETCH(bool, warned);
        m_session->platformFake->systemValue = System(system);
        m_session->desktop.integration->monitoring = platform::InputMonitoring(monitoring);
        m_session->desktop.integration->monitoringThrows = throws;
        notifications::check_hotkey_permissions(carbon);
        // Rows that expect no box need this wait as well: without it, a count of 0 might only mean
        // that the check had not run yet.
        QVERIFY(background::wait_idle(10000));
        const auto boxes = notices().messageBoxes();
        // The count comes before the contents, because boxes[0] exists only when a box was shown.
        QCOMPARE(boxes.size(), warned ? 1 : 0);
        if (warned) {
            QCOMPARE(boxes[0].title, QStringLiteral("Quillorbit - macOS 권한 필요"));
            QVERIFY(boxes[0].message.startsWith(QStringLiteral("전역 단축키 권한(입력 모니터링)이 없어")));
            QVERIFY(boxes[0].message.contains(QStringLiteral("\n\n이미 단축키가 잘 동작한다면")));
        }
    }
};

QTEST_GUILESS_MAIN(TestNotifications)
#include "test_notifications.moc"
