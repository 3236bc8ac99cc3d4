// The capture overlay on two monitors of different heights, the right one
// lower than the left (xrandr monitors on one wide Xvfb screen): one window
// over both, and a selection across the seam read from both.

#include "client_geometry.h"
#include "overlay_driver.h"
#include "temp_home.h"

#include <QGuiApplication>
#include <QScreen>
#include <QtTest>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cmath>

using qo::Json;
using namespace qo::test;

namespace {

const QSize DESKTOP(3200, 1200);
const QRect LEFT_MONITOR(0, 0, 1600, 1200);
const QRect RIGHT_MONITOR(1600, 300, 1600, 900);

} // namespace

class TestCaptureOverlayMonitors : public QObject {
    Q_OBJECT

    std::unique_ptr<TempHome> m_home;
    QImage m_screen;
    QString m_screenPath;
    Display* m_display = nullptr;

    // The pattern as the root window's background: what the X server shows
    // wherever no window is, so the real screen reader sees it.
    bool paintRoot()
    {
        m_display = XOpenDisplay(nullptr);
        if (!m_display)
            return false;
        const int screen = DefaultScreen(m_display);
        const Window root = RootWindow(m_display, screen);
        const int depth = DefaultDepth(m_display, screen);
        if (depth != 24)
            return false;
        Pixmap pixmap = XCreatePixmap(m_display, root, DESKTOP.width(), DESKTOP.height(), depth);
        XImage* image = XCreateImage(m_display, DefaultVisual(m_display, screen), depth, ZPixmap, 0,
                                     reinterpret_cast<char*>(m_screen.bits()), DESKTOP.width(), DESKTOP.height(), 32,
                                     static_cast<int>(m_screen.bytesPerLine()));
        if (!image)
            return false;
        GC gc = XCreateGC(m_display, pixmap, 0, nullptr);
        XPutImage(m_display, pixmap, gc, image, 0, 0, 0, 0, DESKTOP.width(), DESKTOP.height());
        XFreeGC(m_display, gc);
        image->data = nullptr; // the pixels belong to the QImage
        XDestroyImage(image);
        XSetWindowBackgroundPixmap(m_display, root, pixmap);
        XClearWindow(m_display, root);
        XFreePixmap(m_display, pixmap);
        XSync(m_display, False);
        return true;
    }

    Json selectAcrossTheSeam(const QProcessEnvironment& environment, const QPoint& from, const QPoint& to)
    {
        auto child = startOverlay({"--memory", "--name", "Auto", "--key", "default"}, environment);
        if (!waitForWindow(child->processId()))
            return nullptr;
        const QStringList windows = visibleWindows(child->processId());
        if (windows.size() != 1 || clientGeometry(windows.first()) != QRect(QPoint(0, 0), DESKTOP)) {
            qWarning("the overlay does not cover both monitors");
            return nullptr;
        }
        if (!drag(from, to))
            return nullptr;
        QString problem;
        int exitCode = -1;
        const Json line = finishOverlay(*child, &problem, &exitCode);
        if (!problem.isEmpty() || exitCode != 0) {
            qWarning("%s (exit %d)", qPrintable(problem), exitCode);
            return nullptr;
        }
        return line;
    }

    // What the screen shows at `point` now.
    QRgb screenPixel(const QPoint& point)
    {
        XImage* image = XGetImage(m_display, RootWindow(m_display, DefaultScreen(m_display)), point.x(), point.y(), 1,
                                  1, AllPlanes, ZPixmap);
        if (!image)
            return 0;
        const QRgb pixel = QRgb(XGetPixel(image, 0, 0)) | 0xff000000u;
        XDestroyImage(image);
        return pixel;
    }

    // Whether the screen shows the desktop under the overlay's 30 % "grey11"
    // at points on both monitors, near the corners, the seam and the area
    // the test selects.
    bool showsDimmedDesktop(QString* problem)
    {
        const auto near = [](int shown, int desktop) {
            return std::abs(shown - (desktop * (255 - 77) / 255.0 + 28 * 77 / 255.0)) <= 1.5;
        };
        const QList<QPoint> points{{3, 4},      {800, 600},  {1598, 1197}, {1601, 301}, {2400, 750},
                                   {3198, 1198}, {1550, 600}, {1650, 650}};
        for (const QPoint& point : points) {
            const QRgb shown = screenPixel(point);
            const QRgb desktop = m_screen.pixel(point);
            if (!near(qRed(shown), qRed(desktop)) || !near(qGreen(shown), qGreen(desktop)) ||
                !near(qBlue(shown), qBlue(desktop))) {
                *problem = QStringLiteral("at %1,%2 the screen shows %3 over %4")
                               .arg(point.x())
                               .arg(point.y())
                               .arg(shown, 8, 16)
                               .arg(desktop, 8, 16);
                return false;
            }
        }
        return true;
    }

    // The dimmed desktop, seen twice in a row: a grab taken during a repaint
    // can catch a half-painted frame, so one good reading is not yet the state.
    bool settlesDimmed(QString* problem)
    {
        int good = 0;
        return QTest::qWaitFor([&] { return (good = showsDimmedDesktop(problem) ? good + 1 : 0) == 2; }, 30000);
    }

private Q_SLOTS:
    void initTestCase()
    {
        QCOMPARE(QGuiApplication::primaryScreen()->size(), DESKTOP);
        m_home = std::make_unique<TempHome>();
        m_screen = patternImage(DESKTOP);
        m_screenPath = m_home->path("screen.png");
        QVERIFY(m_screen.save(m_screenPath));

        // This process stays connected, so the server keeps the monitors.
        QVERIFY(runTool("xrandr", {"--setmonitor", "LEFT", "1600/400x1200/300+0+0", "screen"}));
        QVERIFY(runTool("xrandr", {"--setmonitor", "RIGHT", "1600/400x900/225+1600+300", "none"}));
        QByteArray monitors;
        QVERIFY(runTool("xrandr", {"--listmonitors"}, &monitors));
        QVERIFY2(monitors.startsWith("Monitors: 2"), monitors.constData());
        QVERIFY(paintRoot());
    }

    void cleanupTestCase()
    {
        if (m_display)
            XCloseDisplay(m_display);
    }

    void cleanup() { xdotool({"mouseup", "1"}); }

    // The selection in device pixels, whole or fractional scale.
    void servedScreen_data()
    {
        QTest::addColumn<QString>("factor");
        QTest::addColumn<QRect>("area");
        QTest::newRow("100 %") << QString() << QRect(1450, 500, 330, 140);
        QTest::newRow("150 %") << QStringLiteral("1.5") << QRect(1450, 502, 331, 139);
        QTest::newRow("125 %") << QStringLiteral("1.25") << QRect(1453, 502, 329, 141);
    }

    void servedScreen()
    {
        QFETCH(QString, factor);
        QFETCH(QRect, area);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("QUILLORBIT_TEST_SCREEN_IMAGE", m_screenPath);
        if (!factor.isEmpty())
            environment.insert("QT_SCALE_FACTOR", factor);
        const Json line =
            selectAcrossTheSeam(environment, area.topLeft(), area.topLeft() + QPoint(area.width(), area.height()));
        QVERIFY(line.is_object());
        QCOMPARE(line["status"], Json("ok"));
        QCOMPARE(line["rect"],
                 Json::array({area.left(), area.top(), area.left() + area.width(), area.top() + area.height()}));
        QVERIFY(samePixels(pngFromBase64(line["image"]), m_screen.copy(area)));
    }

    // With the real reader the overlay shows the desktop dimmed over both
    // monitors, straight from the start (a cold child) or from the request
    // (a prewarmed one), and again where a selection was drawn and taken back.
    void dimmedDesktopShown_data()
    {
        QTest::addColumn<bool>("prewarmed");
        QTest::newRow("cold") << false;
        QTest::newRow("prewarmed") << true;
    }

    void dimmedDesktopShown()
    {
        QFETCH(bool, prewarmed);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.remove("QUILLORBIT_TEST_SCREEN_IMAGE");
        auto child = startOverlay(prewarmed ? QStringList{"--prewarm"} : QStringList{"--memory"}, environment);
        if (prewarmed) {
            QTRY_VERIFY_WITH_TIMEOUT(child->canReadLine() || child->waitForReadyRead(100), 60000);
            QVERIFY(child->readLine().contains("\"ready\""));
            child->write(R"({"protocol": 1, "action": "show", "memory": true, "name": "Auto", "key": "default"})"
                         "\n");
            QVERIFY(child->waitForBytesWritten(10000));
        }
        QVERIFY(waitForWindow(child->processId()));
        QString problem;
        QVERIFY2(settlesDimmed(&problem), qPrintable(problem));
        // Drawn over the area, then shrunk to a corner of it.
        QVERIFY(pressAndMove(QPoint(1500, 500), QPoint(1700, 700)));
        QVERIFY(xdotool({"mousemove", "1510", "510"}));
        QVERIFY2(settlesDimmed(&problem), qPrintable(problem));
        QVERIFY(xdotool({"key", "Escape"}));
        int exitCode = -1;
        finishOverlay(*child, &problem, &exitCode);
        QCOMPARE(exitCode, 0);
    }

    // The real reader: each monitor read on its own and put together; the
    // corner that no monitor shows (right of the seam, above the right
    // monitor) comes back black.
    void desktopScreens()
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.remove("QUILLORBIT_TEST_SCREEN_IMAGE");
        const QRect area(1500, 200, 250, 200);
        const Json line = selectAcrossTheSeam(environment, area.topLeft(), area.topLeft() + QPoint(250, 200));
        QVERIFY(line.is_object());
        QCOMPARE(line["status"], Json("ok"));
        QCOMPARE(line["rect"], Json::array({1500, 200, 1750, 400}));

        QImage expected = m_screen.copy(area);
        const QRect uncovered = QRect(area.topLeft(), area.size()).intersected(QRect(1600, 0, 1600, 300));
        for (int y = uncovered.top(); y <= uncovered.bottom(); ++y) {
            for (int x = uncovered.left(); x <= uncovered.right(); ++x)
                expected.setPixel(x - area.left(), y - area.top(), qRgb(0, 0, 0));
        }
        QVERIFY(samePixels(pngFromBase64(line["image"]), expected));
    }
};

QTEST_MAIN(TestCaptureOverlayMonitors)
#include "test_capture_overlay_monitors.moc"
