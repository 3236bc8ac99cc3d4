// Region capture, as a clinician's hotkey starts it, with the root window
// showing a busy picture so the PNG costs what a real screen costs. Prints,
// over several runs, in one process so the figures compare:
//   start -> overlay mapped   cold: from starting the child to the X server
//                             mapping its full-screen window (MapNotify)
//   start -> overlay painted  cold: until the screen's dimmed pixels are on
//                             the screen (not only a mapped window)
//   release -> answer line    from the button release reaching the server to
//                             the child's complete result line (includes the
//                             fixed 100 ms wait for the dimming to go)
//   request -> painted (prewarmed)  a --prewarm child that said "ready" is
//                             sent the show request
//   request -> painted (floor)      a running Qt process with its full-screen
//                             window already built shows it on request
//
// Needs an X display: tests/support/desktop_session.sh build/bench/capture_latency/bench_capture_latency
// (QO_XVFB_SCREEN=3840x2160x24 for a 4K screen).

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cstdio>
#include <poll.h>
#include <vector>

namespace {

constexpr int kRuns = 10;

QImage busyPicture(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    quint32 seed = 12345;
    for (int y = 0; y < height; ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < width; ++x) {
            // Text-like detail: mostly light background with dark specks.
            seed = seed * 1664525u + 1013904223u;
            const int shade = (seed >> 24) < 40 ? int(seed >> 26) : 235 + int((seed >> 28) & 7);
            line[x] = qRgb(shade, shade, std::min(255, shade + 10));
        }
    }
    return image;
}

void paintRoot(Display* display, const QImage& picture)
{
    const int screen = DefaultScreen(display);
    const Window root = RootWindow(display, screen);
    Pixmap pixmap = XCreatePixmap(display, root, picture.width(), picture.height(), DefaultDepth(display, screen));
    XImage* image = XCreateImage(display, DefaultVisual(display, screen), DefaultDepth(display, screen), ZPixmap, 0,
                                 const_cast<char*>(reinterpret_cast<const char*>(picture.constBits())), picture.width(),
                                 picture.height(), 32, int(picture.bytesPerLine()));
    GC gc = XCreateGC(display, pixmap, 0, nullptr);
    XPutImage(display, pixmap, gc, image, 0, 0, 0, 0, picture.width(), picture.height());
    XFreeGC(display, gc);
    image->data = nullptr;
    XDestroyImage(image);
    XSetWindowBackgroundPixmap(display, root, pixmap);
    XClearWindow(display, root);
    XFreePixmap(display, pixmap);
    XSync(display, False);
}

// Waits for a full-screen window to be mapped; false after the time limit.
bool waitForOverlayMap(Display* display, int width, int height, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < timeoutMs) {
        while (XPending(display)) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type != MapNotify)
                continue;
            XWindowAttributes attributes;
            if (XGetWindowAttributes(display, event.xmap.window, &attributes) && attributes.width == width &&
                attributes.height == height)
                return true;
        }
        pollfd fd{ConnectionNumber(display), POLLIN, 0};
        poll(&fd, 1, 5);
    }
    return false;
}

// A patch of what the screen shows now, from the middle of the screen.
QByteArray screenPatch(Display* display, int width, int height)
{
    constexpr int kSide = 48;
    XImage* image = XGetImage(display, RootWindow(display, DefaultScreen(display)), width / 2 - kSide / 2,
                              height / 2 - kSide / 2, kSide, kSide, AllPlanes, ZPixmap);
    if (!image)
        return {};
    QByteArray bytes(image->data, image->bytes_per_line * image->height);
    XDestroyImage(image);
    return bytes;
}

bool uniform(const QByteArray& patch)
{
    return patch.size() < 8 || patch.count(patch.left(4)) * 4 == patch.size();
}

// Waits until the screen shows something other than `original` that is not
// a plain fill: the overlay's picture of the screen has been painted.
bool waitPainted(Display* display, int width, int height, const QByteArray& original, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < timeoutMs) {
        const QByteArray now = screenPatch(display, width, height);
        if (!now.isEmpty() && now != original && !uniform(now))
            return true;
    }
    return false;
}

bool waitRestored(Display* display, int width, int height, const QByteArray& original, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < timeoutMs) {
        if (screenPatch(display, width, height) == original)
            return true;
        QThread::msleep(5);
    }
    return false;
}

void pressEscape(Display* display)
{
    const KeyCode escape = XKeysymToKeycode(display, XK_Escape);
    XTestFakeKeyEvent(display, escape, True, CurrentTime);
    XTestFakeKeyEvent(display, escape, False, CurrentTime);
    XSync(display, False);
}

bool readLine(QProcess& child, int timeoutMs, QByteArray* line)
{
    QElapsedTimer timer;
    timer.start();
    while (!child.canReadLine()) {
        if (timer.elapsed() > timeoutMs || child.state() == QProcess::NotRunning)
            return false;
        child.waitForReadyRead(10);
    }
    *line = child.readLine();
    return true;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void report(const char* label, const std::vector<double>& values)
{
    if (values.empty()) {
        std::printf("%-32s no successful run\n", label);
        return;
    }
    std::printf("%-32s median %7.1f ms   min %7.1f   max %7.1f   (n=%zu)\n", label, median(values),
                *std::min_element(values.begin(), values.end()), *std::max_element(values.begin(), values.end()),
                values.size());
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "needs an X display (run under tests/support/desktop_session.sh)\n");
        return 1;
    }
    const int screen = DefaultScreen(display);
    const int width = DisplayWidth(display, screen);
    const int height = DisplayHeight(display, screen);
    paintRoot(display, busyPicture(width, height));
    XSelectInput(display, RootWindow(display, screen), SubstructureNotifyMask);
    XSync(display, False);

    // A private home: the child reads its settings like the tray would.
    QTemporaryDir home;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("HOME", home.path());
    environment.insert("QUILLORBIT_BASE_DIR", home.path() + "/base");
    environment.remove("QUILLORBIT_TEST_SCREEN_IMAGE");

    const QPoint from(width / 8, height / 6);
    const QPoint to(from.x() + width / 2, from.y() + height / 2);
    std::printf("screen %dx%d, selection %dx%d, %d cold runs\n", width, height, to.x() - from.x(), to.y() - from.y(),
                kRuns);

    const QByteArray original = screenPatch(display, width, height);
    std::vector<double> mapped, painted, answered, prewarmed, floor;
    qint64 pngBytes = 0;
    for (int run = 0; run < kRuns; ++run) {
        waitRestored(display, width, height, original, 5000);
        QProcess child;
        child.setProcessEnvironment(environment);
        QElapsedTimer timer;
        timer.start();
        child.start(QStringLiteral(QUILLORBIT_EXE), {"--internal-capture-overlay", "--memory", "--name", "Auto (자동 감지)",
                                                     "--key", "default"});
        if (!waitForOverlayMap(display, width, height, 30000)) {
            std::fprintf(stderr, "run %d: the overlay did not appear\n", run);
            child.kill();
            child.waitForFinished();
            continue;
        }
        mapped.push_back(timer.nsecsElapsed() / 1e6);
        if (waitPainted(display, width, height, original, 30000))
            painted.push_back(timer.nsecsElapsed() / 1e6);

        XTestFakeMotionEvent(display, screen, from.x(), from.y(), CurrentTime);
        XTestFakeButtonEvent(display, 1, True, CurrentTime);
        XTestFakeMotionEvent(display, screen, (from.x() + to.x()) / 2, (from.y() + to.y()) / 2, CurrentTime);
        XTestFakeMotionEvent(display, screen, to.x(), to.y(), CurrentTime);
        XSync(display, False);
        // Let the drag be drawn, as a person's would be, before letting go.
        QElapsedTimer pause;
        pause.start();
        while (pause.elapsed() < 300)
            child.waitForReadyRead(10);
        XTestFakeButtonEvent(display, 1, False, CurrentTime);
        XSync(display, False);
        timer.restart();

        QByteArray line;
        while (!line.endsWith('\n') && child.state() != QProcess::NotRunning) {
            child.waitForReadyRead(5);
            line += child.readAllStandardOutput();
        }
        line += child.readAllStandardOutput();
        const double ms = timer.nsecsElapsed() / 1e6;
        child.waitForFinished(30000);
        if (!line.startsWith("{\"status\": \"ok\"")) {
            std::fprintf(stderr, "run %d: no image: %s\n", run, line.left(120).constData());
            continue;
        }
        answered.push_back(ms);
        pngBytes = line.size() * 3 / 4;
        while (XPending(display)) {
            XEvent event;
            XNextEvent(display, &event);
        }
    }
    // The prewarmed child: loaded and waiting before the press.
    for (int run = 0; run < kRuns; ++run) {
        waitRestored(display, width, height, original, 5000);
        QProcess child;
        child.setProcessEnvironment(environment);
        child.start(QStringLiteral(QUILLORBIT_EXE), {"--internal-capture-overlay", "--prewarm"});
        QByteArray line;
        if (!readLine(child, 30000, &line) || !line.contains("\"ready\"")) {
            std::fprintf(stderr, "prewarm run %d: no ready line\n", run);
            child.kill();
            child.waitForFinished();
            continue;
        }
        QThread::msleep(300); // the tray's child waits long before the next press
        QElapsedTimer timer;
        timer.start();
        child.write("{\"protocol\": 1, \"action\": \"show\", \"memory\": true, \"name\": \"Auto\", \"key\": \"default\"}\n");
        child.waitForBytesWritten(1000);
        if (waitPainted(display, width, height, original, 30000))
            prewarmed.push_back(timer.nsecsElapsed() / 1e6);
        else
            std::fprintf(stderr, "prewarm run %d: the overlay was not painted\n", run);
        pressEscape(display);
        if (!child.waitForFinished(10000)) {
            child.kill();
            child.waitForFinished();
        }
    }

    // The floor: a window already built in a running process, shown on request.
    QProcess floorProcess;
    floorProcess.start(QStringLiteral(FLOOR_WINDOW_EXE), {});
    QByteArray ready;
    if (readLine(floorProcess, 30000, &ready)) {
        for (int run = 0; run < kRuns; ++run) {
            waitRestored(display, width, height, original, 5000);
            QThread::msleep(300);
            QElapsedTimer timer;
            timer.start();
            floorProcess.write("show\n");
            floorProcess.waitForBytesWritten(1000);
            if (waitPainted(display, width, height, original, 30000))
                floor.push_back(timer.nsecsElapsed() / 1e6);
            floorProcess.write("hide\n");
            floorProcess.waitForBytesWritten(1000);
        }
    }
    floorProcess.closeWriteChannel();
    if (!floorProcess.waitForFinished(5000))
        floorProcess.kill();

    report("start -> overlay mapped", mapped);
    report("start -> overlay painted", painted);
    report("release -> answer line", answered);
    report("request -> painted (prewarmed)", prewarmed);
    report("request -> painted (floor)", floor);
    if (!prewarmed.empty() && !floor.empty())
        std::printf("prewarmed / floor: %.2fx\n", median(prewarmed) / median(floor));
    std::printf("answer line ~%lld KiB of PNG\n", static_cast<long long>(pngBytes / 1024));
    XCloseDisplay(display);
    return mapped.size() == size_t(kRuns) && answered.size() == size_t(kRuns) ? 0 : 1;
}
