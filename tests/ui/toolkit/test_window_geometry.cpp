// Where a window opens inside a screen's free area: shrunk to fit, centred,
// or at a remembered place moved back inside; a place on no screen, or made
// of negative or huge numbers, is dropped for the centre.
#include "ui/toolkit/window_geometry.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>
#include <QtTest>

#include <optional>

using namespace qo::ui;

Q_DECLARE_METATYPE(std::optional<QRect>)

class TestWindowGeometry : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void placedInsideTheArea_data()
    {
        QTest::addColumn<QRect>("area");
        QTest::addColumn<QSize>("preferred");
        QTest::addColumn<std::optional<QRect>>("remembered");
        QTest::addColumn<QRect>("expected");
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
        QTest::newRow("second screen to the right") << QRect(1366, 0, 1920, 1040) << QSize(1080, 800) << std::optional<QRect>()
                                                    << QRect(1786, 80, 1080, 800);
    }

    void placedInsideTheArea()
    {
        QFETCH(QRect, area);
        QFETCH(QSize, preferred);
        QFETCH(std::optional<QRect>, remembered);
        QFETCH(QRect, expected);
        const QRect placed = placed_geometry(area, preferred, remembered);
        QCOMPARE(placed, expected);
        QVERIFY(area.contains(placed));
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
};

QTEST_MAIN(TestWindowGeometry)
#include "test_window_geometry.moc"
