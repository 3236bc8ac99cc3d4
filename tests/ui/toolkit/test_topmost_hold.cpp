// The brief stays-on-top of a window brought to the front: the hint reaches
// the shown window without hiding it and is cleared after the interval; a
// cancelled hold keeps it; a window not shown yet takes it through its own
// flags. The desktop run (Xvfb and openbox) also asks the window manager:
// the same X window is kept above, keeps the focus, and drops back.

#include "ui/toolkit/topmost_hold.h"
#include "window_manager.h"
#include "wait_deadline.h"

#include <QGuiApplication>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>
#include <QWidget>
#include <QWindow>

using namespace qo::ui;

namespace {
bool onTop(const QWidget& window)
{
    return window.windowHandle() && window.windowHandle()->flags().testFlag(Qt::WindowStaysOnTopHint)
           && window.windowFlags().testFlag(Qt::WindowStaysOnTopHint);
}
} // namespace

class TestTopmostHold : public QObject {
    Q_OBJECT
    QProcess m_windowManager;

private Q_SLOTS:
    void cleanupTestCase()
    {
        if (m_windowManager.state() != QProcess::NotRunning) {
            m_windowManager.terminate();
            m_windowManager.waitForFinished(10000);
        }
    }

    void heldAboveUnderTheWindowManager()
    {
        if (QGuiApplication::platformName() != u"xcb")
            QSKIP("needs an X server (the desktop run)");
        if (QStandardPaths::findExecutable(QStringLiteral("openbox")).isEmpty())
            QSKIP("openbox is not installed");
        QVERIFY(qo::test::startOpenbox(m_windowManager));
        QTRY_VERIFY_WITH_TIMEOUT(qo::test::windowManagerReady(), qo::test::kWaitDeadlineMs);
        QWidget window;
        window.setWindowTitle(QStringLiteral("held"));
        window.resize(300, 200);
        window.show();
        QVERIFY(QTest::qWaitForWindowActive(&window));
        const WId native = window.winId();
        auto keptAbove = [native] {
            return qo::test::xprop({QStringLiteral("-id"), QString::number(native), QStringLiteral("_NET_WM_STATE")})
                .contains("_NET_WM_STATE_ABOVE");
        };
        QVERIFY(!keptAbove());
        auto* hold = new TopmostHold(&window, 60000);
        hold->hold();
        QTRY_VERIFY_WITH_TIMEOUT(keptAbove(), qo::test::kWaitDeadlineMs);
        QCOMPARE(window.winId(), native);
        QVERIFY(window.isActiveWindow());
        set_stays_on_top(&window, false);
        hold->cancel();
        QTRY_VERIFY_WITH_TIMEOUT(!keptAbove(), qo::test::kWaitDeadlineMs);
        QCOMPARE(window.winId(), native);
        QVERIFY(window.isActiveWindow());
    }

    void shownWindowIsHeldThenReleased()
    {
        QWidget window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        const WId native = window.winId();
        auto* hold = new TopmostHold(&window, 50);
        hold->hold();
        QVERIFY(onTop(window));
        QVERIFY(window.isVisible());
        QCOMPARE(window.winId(), native); // the same native window, not a new one
        QTRY_VERIFY_WITH_TIMEOUT(!window.windowHandle()->flags().testFlag(Qt::WindowStaysOnTopHint), qo::test::kWaitDeadlineMs);
        QVERIFY(!window.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
        QVERIFY(window.isVisible());

        // Cancelled: the hint stays past the time another hold takes to clear.
        QWidget other;
        other.show();
        QVERIFY(QTest::qWaitForWindowExposed(&other));
        auto* otherHold = new TopmostHold(&other, 50);
        hold->hold();
        otherHold->hold();
        hold->cancel();
        QTRY_VERIFY_WITH_TIMEOUT(!onTop(other), qo::test::kWaitDeadlineMs);
        QVERIFY(onTop(window));
    }

    void windowNotShownYetTakesTheHint()
    {
        QWidget window;
        TopmostHold hold(&window, 60000);
        QVERIFY(!window.windowHandle());
        hold.hold();
        QVERIFY(window.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QVERIFY(onTop(window));
    }
};

QTEST_MAIN(TestTopmostHold)
#include "test_topmost_hold.moc"
