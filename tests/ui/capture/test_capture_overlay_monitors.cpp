// The capture overlay on two monitors of different heights, the right one
// lower than the left (xrandr monitors on one wide Xvfb screen): one window
// over both, and a selection across the seam read from both.

#include "overlay_driver.h"
#include "temp_home.h"

#include <QGuiApplication>
#include <QScreen>
#include <QtTest>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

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
        if (windows.size() != 1 || windowGeometry(windows.first()) != QRect(QPoint(0, 0), DESKTOP)) {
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

    void servedScreen()
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("QUILLORBIT_TEST_SCREEN_IMAGE", m_screenPath);
        const Json line = selectAcrossTheSeam(environment, QPoint(1450, 500), QPoint(1780, 640));
        QVERIFY(line.is_object());
        QCOMPARE(line["status"], Json("ok"));
        QCOMPARE(line["rect"], Json::array({1450, 500, 1780, 640}));
        QVERIFY(samePixels(pngFromBase64(line["image"]), m_screen.copy(QRect(1450, 500, 330, 140))));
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
