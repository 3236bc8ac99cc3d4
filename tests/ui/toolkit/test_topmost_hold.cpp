// The brief stays-on-top of a window brought to the front (offscreen, where
// the hint is applied; on X11 it is left alone): the hint reaches the shown
// window without hiding it and is cleared after the interval; a cancelled
// hold keeps it; a window not shown yet takes it through its own flags.

#include "ui/toolkit/topmost_hold.h"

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
private Q_SLOTS:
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
        QTRY_VERIFY(!window.windowHandle()->flags().testFlag(Qt::WindowStaysOnTopHint));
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
        QTRY_VERIFY(!onTop(other));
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
