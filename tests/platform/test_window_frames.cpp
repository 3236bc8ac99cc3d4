// The window manager's frame as the X server tells it: nothing without a
// manager; under openbox the frame it will draw, asked for before the window
// is shown, and its statement as the window maps; nothing once it has gone,
// though its check property stays behind on the root window.
#include "platform/linux/x11_window_frames.h"
#include "wait_deadline.h"

#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QWidget>
#include <QtTest>

using qo::platform::linux_backend::X11WindowFrames;

class TestWindowFrames : public QObject {
    Q_OBJECT

    // A manager the session started before this test (a user's desktop):
    // it stays, and the frame is asked of it.
    bool m_sessionManager = false;

private Q_SLOTS:
    void initTestCase() { m_sessionManager = X11WindowFrames().managed(); }

    void noManagerNoFrame()
    {
        if (m_sessionManager)
            QSKIP("the session's own window manager holds the display");
        X11WindowFrames frames;
        QVERIFY(!frames.managed());
        QWidget window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QCOMPARE(frames.extents(window.winId()), std::nullopt);
        QCOMPARE(frames.requestExtents(window.winId(), 200), std::nullopt);
    }

    void openboxStatesItsFrame()
    {
        if (!m_sessionManager && QStandardPaths::findExecutable(QStringLiteral("openbox")).isEmpty())
            QSKIP("openbox is not installed");
        X11WindowFrames frames;
        QProcess manager;
        if (!m_sessionManager) {
            manager.start(QStringLiteral("openbox"), {QStringLiteral("--sm-disable")});
            QVERIFY(manager.waitForStarted());
        }
        QTRY_VERIFY_WITH_TIMEOUT(frames.managed(), qo::test::kWaitDeadlineMs);

        // Asked before the window maps: a title bar above, borders around.
        // (A manager that has just named itself may not take requests yet.)
        QWidget window;
        const quint64 id = window.winId();
        std::optional<QMargins> asked;
        QTRY_VERIFY_WITH_TIMEOUT((asked = frames.requestExtents(id, 200)).has_value(), 60000);
        QVERIFY2(asked->top() > asked->bottom() && asked->left() >= 0, qPrintable(QStringLiteral("%1 %2 %3 %4")
            .arg(asked->left()).arg(asked->top()).arg(asked->right()).arg(asked->bottom())));

        // Stated again as it takes the shown window in.
        QSignalSpy stated(&frames, &X11WindowFrames::extentsChanged);
        window.show();
        QTRY_VERIFY_WITH_TIMEOUT(stated.contains(QVariantList{QVariant::fromValue(id)}), qo::test::kWaitDeadlineMs);
        QCOMPARE(frames.extents(id), asked);

        if (m_sessionManager)
            return;
        manager.terminate();
        QVERIFY(manager.waitForFinished(10000));
        QTRY_VERIFY_WITH_TIMEOUT(!frames.managed(), qo::test::kWaitDeadlineMs);
    }
};

QTEST_MAIN(TestWindowFrames)
#include "test_window_frames.moc"
