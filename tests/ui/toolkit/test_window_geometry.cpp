// Where a window opens inside a screen's free area: shrunk to fit, centred,
// or at a remembered place moved back inside; a place on no screen, or made
// of negative or huge numbers, is dropped for the centre. The window
// manager's frame is counted: an allowance until the manager states it, then
// the frame it stated, and the window takes the size it asked for again.
#include "platform/fake/fake_window_frames.h"
#include "ui/toolkit/window_geometry.h"
#include "wait_deadline.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>
#include <QtTest>

#include <optional>

using namespace qo::ui;

Q_DECLARE_METATYPE(std::optional<QRect>)

class TestWindowGeometry : public QObject {
    Q_OBJECT

    qo::platform::fake::FakeWindowFrames* m_frames = nullptr;

private Q_SLOTS:
    void init()
    {
        auto frames = std::make_unique<qo::platform::fake::FakeWindowFrames>();
        m_frames = frames.get();
        qo::platform::installWindowFrames(std::move(frames));
    }

    void placedInsideTheArea_data()
    {
        QTest::addColumn<QRect>("area");
        QTest::addColumn<QSize>("preferred");
        QTest::addColumn<std::optional<QRect>>("remembered");
        QTest::addColumn<QRect>("expected");
        // Openbox's frame: 1 px at the sides, a 20 px title bar, 5 px at the bottom.
        const QRect laptop(0, 0, 1366, 728); // 1366×768 less a 40 px panel
        const QRect scaled(0, 0, 960, 540);  // 1920×1080 at 200 %
        QTest::newRow("fits: centred, a third down") << laptop << QSize(920, 628) << std::optional<QRect>() << QRect(223, 33, 920, 628);
        QTest::newRow("too tall: shrunk to the area") << laptop << QSize(1080, 800) << std::optional<QRect>() << QRect(143, 0, 1080, 728);
        QTest::newRow("scaled screen: both sides shrunk") << scaled << QSize(1120, 720) << std::optional<QRect>() << QRect(0, 0, 960, 540);
        QTest::newRow("remembered place kept") << laptop << QSize(800, 600) << std::optional<QRect>(QRect(50, 60, 700, 500))
                                               << QRect(50, 60, 700, 500);
        QTest::newRow("remembered place half off: moved in")
            << laptop << QSize(800, 600) << std::optional<QRect>(QRect(1000, 500, 700, 500)) << QRect(666, 228, 700, 500);
        QTest::newRow("remembered place elsewhere: centred")
            << laptop << QSize(800, 600) << std::optional<QRect>(QRect(3000, 200, 700, 500)) << QRect(333, 76, 700, 500);
        QTest::newRow("frame counted") << laptop << QSize(1080, 800) << std::optional<QRect>() << QRect(143, 20, 1080, 703);
        QTest::newRow("frame counted at a remembered place")
            << laptop << QSize(800, 600) << std::optional<QRect>(QRect(0, 0, 700, 500)) << QRect(1, 20, 700, 500);
        QTest::newRow("second screen to the right") << QRect(1366, 0, 1920, 1040) << QSize(1080, 800) << std::optional<QRect>()
                                                    << QRect(1786, 80, 1080, 800);
    }

    void placedInsideTheArea()
    {
        QFETCH(QRect, area);
        QFETCH(QSize, preferred);
        QFETCH(std::optional<QRect>, remembered);
        QFETCH(QRect, expected);
        const QMargins frame = QString::fromLatin1(QTest::currentDataTag()).startsWith(QLatin1String("frame"))
                                   ? QMargins(1, 20, 1, 5)
                                   : QMargins();
        const QRect placed = placed_geometry(area, preferred, remembered, frame);
        QCOMPARE(placed, expected);
        QVERIFY(area.contains(placed.marginsAdded(frame)));
    }

    // On the real screen: a remembered place of impossible numbers is dropped,
    // and the minimum never exceeds what the screen can show.
    void badRememberedPlaceIsDropped_data()
    {
        QTest::addColumn<QRect>("remembered");
        QTest::newRow("negative") << QRect(-50000, -40000, 700, 500);
        QTest::newRow("huge") << QRect(10, 10, 2000000, 2000000);
        QTest::newRow("inverted") << QRect(QPoint(600, 500), QPoint(100, 100));
    }

    void badRememberedPlaceIsDropped()
    {
        QFETCH(QRect, remembered);
        const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
        QWidget window;
        place_window(&window, QSize(5000, 5000), QSize(4000, 4000), remembered);
        QVERIFY(area.contains(window.geometry()));
        QVERIFY(window.minimumWidth() <= area.width() && window.minimumHeight() <= area.height());
        QCOMPARE(window.geometry(), placed_geometry(area, QSize(5000, 5000)));
    }

    // Under a window manager: placed with the allowance while the frame is
    // unknown (and the frame asked for as the window shows), placed again at
    // the size it asked for once the manager states the frame, unless the
    // user has resized it meanwhile; a window shown again is framed as the
    // manager framed it before.
    void frameCountedOnceStated_data()
    {
        QTest::addColumn<QSize>("preferred");
        QTest::addColumn<bool>("resizedByUser");
        QTest::newRow("taller than the screen") << QSize(5000, 5000) << false;
        QTest::newRow("fits") << QSize(400, 300) << false;
        QTest::newRow("resized by the user") << QSize(5000, 5000) << true;
    }

    void frameCountedOnceStated()
    {
        QFETCH(QSize, preferred);
        QFETCH(bool, resizedByUser);
        m_frames->manager = true;
        const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
        QWidget window;
        new QWidget(&window); // a window has content of its own
        place_window(&window, preferred, QSize(200, 150));
        QCOMPARE(window.geometry(), placed_geometry(area, preferred, {}, frame_allowance()));
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        const quint64 id = window.internalWinId();
        QVERIFY(m_frames->requests.contains(id));
        QCOMPARE(window.geometry(), placed_geometry(area, preferred, {}, frame_allowance()));
        QVERIFY(area.contains(window.geometry().marginsAdded(frame_allowance())));

        if (resizedByUser)
            window.setGeometry(window.geometry().adjusted(10, 10, -10, -10));
        const QRect before = window.geometry();
        const QMargins stated(1, 20, 1, 5);
        m_frames->state(id, stated);
        QCOMPARE(frame_margins(&window), stated);
        const QRect expected = resizedByUser ? before : placed_geometry(area, preferred, {}, stated);
        QTRY_COMPARE_WITH_TIMEOUT(window.geometry(), expected, qo::test::kWaitDeadlineMs);
        QVERIFY(area.contains(window.geometry().marginsAdded(stated)));

        // Hidden and shown again while the manager has not stated the frame anew.
        window.hide();
        m_frames->stated.clear();
        QCOMPARE(frame_margins(&window), stated);
        window.show();
        QCOMPARE(window.geometry(), expected);
    }

    // Without a window manager nothing is added around a window.
    void noManagerNoFrame()
    {
        m_frames->manager = false;
        QWidget window;
        QCOMPARE(frame_margins(&window), QMargins());
        const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
        place_window(&window, QSize(5000, 5000), QSize(200, 150));
        QCOMPARE(window.geometry(), area);
    }
};

QTEST_MAIN(TestWindowGeometry)
#include "test_window_geometry.moc"
