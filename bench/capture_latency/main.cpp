// How fast the region-capture overlay appears, against what plain Qt costs
// for the same, all in one run. Without arguments it starts one private X
// server per screen size (1920x1080 and 3840x2160, through
// tests/support/desktop_session.sh), runs itself there with --screen and
// prints, per size, median and range of:
//   cold start -> painted      the overlay child started fresh, until the
//                              screen's dimmed pixels are on the screen (not
//                              only a mapped window); also -> mapped
//   bare start -> painted      floor: the plainest Qt program that grabs the
//                              screen and shows it dimmed full-screen
//   release -> answer line     button release to the child's result line
//                              (includes the fixed 100 ms wait)
//   prewarmed request -> painted  a --prewarm child that said "ready" is
//                              sent the show request
//   floor request -> painted   floor: a running Qt process with its
//                              full-screen window built shows it on request
// and the ratios against the floors and the 4K/1080p growth of cold starts.
// The measured and the floor runs alternate, so the machine's load falls on
// both alike. The root window shows a busy picture, as a real screen would.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QMap>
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
#include <unistd.h>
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

void dropEvents(Display* display)
{
    while (XPending(display)) {
        XEvent event;
        XNextEvent(display, &event);
    }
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
// a plain fill: a picture of the screen has been painted. Looks every 0.25 ms
// so that the looking costs the X server little.
bool waitPainted(Display* display, int width, int height, const QByteArray& original, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < timeoutMs) {
        const QByteArray now = screenPatch(display, width, height);
        if (!now.isEmpty() && now != original && !uniform(now))
            return true;
        usleep(250);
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

void endChild(QProcess& child)
{
    child.closeWriteChannel();
    if (!child.waitForFinished(10000)) {
        child.kill();
        child.waitForFinished();
    }
}

double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double millis(const QElapsedTimer& timer) { return timer.nsecsElapsed() / 1e6; }

// One screen: the figures as "figure <name> <ms> <ms> ..." lines.
int measureScreen()
{
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "needs an X display\n");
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
    const QByteArray original = screenPatch(display, width, height);
    QMap<QByteArray, std::vector<double>> figures;
    int failures = 0;
    auto fail = [&](const char* what, int run) {
        std::fprintf(stderr, "%dx%d run %d: %s\n", width, height, run, what);
        ++failures;
    };

    // Cold starts, the overlay and the bare floor in turn.
    for (int run = 0; run < kRuns; ++run) {
        waitRestored(display, width, height, original, 5000);
        dropEvents(display);
        {
            QProcess child;
            child.setProcessEnvironment(environment);
            QElapsedTimer timer;
            timer.start();
            child.start(QStringLiteral(QUILLORBIT_EXE), {"--internal-capture-overlay", "--memory", "--name",
                                                         "Auto (자동 감지)", "--key", "default"});
            if (!waitForOverlayMap(display, width, height, 30000)) {
                fail("the overlay did not appear", run);
                child.kill();
                child.waitForFinished();
                continue;
            }
            figures["cold_mapped"].push_back(millis(timer));
            if (waitPainted(display, width, height, original, 30000))
                figures["cold_painted"].push_back(millis(timer));
            else
                fail("the overlay was not painted", run);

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
            const double ms = millis(timer);
            child.waitForFinished(30000);
            if (line.startsWith("{\"status\": \"ok\""))
                figures["release_answer"].push_back(ms);
            else
                fail("no image", run);
        }
        waitRestored(display, width, height, original, 5000);
        {
            QProcess bare;
            QElapsedTimer timer;
            timer.start();
            bare.start(QStringLiteral(BARE_OVERLAY_EXE), {});
            if (waitPainted(display, width, height, original, 30000))
                figures["bare_painted"].push_back(millis(timer));
            else
                fail("the bare window was not painted", run);
            endChild(bare);
        }
    }

    // Shown on request: the prewarmed child and the floor in turn.
    QProcess floorProcess;
    floorProcess.start(QStringLiteral(FLOOR_WINDOW_EXE), {});
    QByteArray ready;
    if (!readLine(floorProcess, 30000, &ready)) {
        fail("the floor window did not start", 0);
        return 1;
    }
    for (int run = 0; run < kRuns; ++run) {
        waitRestored(display, width, height, original, 5000);
        {
            QProcess child;
            child.setProcessEnvironment(environment);
            child.start(QStringLiteral(QUILLORBIT_EXE), {"--internal-capture-overlay", "--prewarm"});
            QByteArray line;
            if (!readLine(child, 30000, &line) || !line.contains("\"ready\"")) {
                fail("no ready line", run);
                child.kill();
                child.waitForFinished();
                continue;
            }
            QThread::msleep(300); // the tray's child waits long before the next press
            QElapsedTimer timer;
            timer.start();
            child.write("{\"protocol\": 1, \"action\": \"show\", \"memory\": true, \"name\": \"Auto\", "
                        "\"key\": \"default\"}\n");
            child.waitForBytesWritten(1000);
            if (waitPainted(display, width, height, original, 30000))
                figures["prewarmed_painted"].push_back(millis(timer));
            else
                fail("the prewarmed overlay was not painted", run);
            pressEscape(display);
            endChild(child);
        }
        waitRestored(display, width, height, original, 5000);
        QThread::msleep(300);
        QElapsedTimer timer;
        timer.start();
        floorProcess.write("show\n");
        floorProcess.waitForBytesWritten(1000);
        if (waitPainted(display, width, height, original, 30000))
            figures["floor_painted"].push_back(millis(timer));
        else
            fail("the floor window was not painted", run);
        floorProcess.write("hide\n");
        floorProcess.waitForBytesWritten(1000);
    }
    endChild(floorProcess);
    XCloseDisplay(display);

    for (auto it = figures.cbegin(); it != figures.cend(); ++it) {
        std::printf("figure %s", it.key().constData());
        for (double value : it.value())
            std::printf(" %.2f", value);
        std::printf("\n");
    }
    std::fflush(stdout);
    return failures == 0 ? 0 : 1;
}

using Figures = QMap<QByteArray, std::vector<double>>;

// Runs this program with --screen inside its own X server of the given size.
bool runScreen(const QString& size, Figures* figures)
{
    QProcess session;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QO_XVFB_SCREEN", size + "x24");
    session.setProcessEnvironment(environment);
    session.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    session.start(QStringLiteral("bash"),
                  {QStringLiteral(DESKTOP_SESSION_SCRIPT), QCoreApplication::applicationFilePath(), "--screen"});
    if (!session.waitForFinished(30 * 60 * 1000)) {
        session.kill();
        session.waitForFinished();
        return false;
    }
    for (const QByteArray& line : session.readAllStandardOutput().split('\n')) {
        const QList<QByteArray> words = line.trimmed().split(' ');
        if (words.size() < 2 || words.first() != "figure")
            continue;
        std::vector<double>& values = (*figures)[words.at(1)];
        for (qsizetype i = 2; i < words.size(); ++i)
            values.push_back(words.at(i).toDouble());
    }
    return session.exitStatus() == QProcess::NormalExit && session.exitCode() == 0;
}

void report(const char* label, const std::vector<double>& values)
{
    if (values.empty()) {
        std::printf("  %-34s no successful run\n", label);
        return;
    }
    std::printf("  %-34s median %7.1f ms   range %7.1f - %7.1f   (n=%zu)\n", label, median(values),
                *std::min_element(values.begin(), values.end()), *std::max_element(values.begin(), values.end()),
                values.size());
}

// "ratio 1.23x (target <= 1.50x: met)"
void verdict(const char* label, double ratio, double target)
{
    std::printf("  %-34s %6.2fx   target <= %.2fx: %s\n", label, ratio, target,
                ratio > 0 && ratio <= target ? "met" : "NOT met");
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (app.arguments().contains(QStringLiteral("--screen")))
        return measureScreen();

    const QStringList sizes{QStringLiteral("1920x1080"), QStringLiteral("3840x2160")};
    QMap<QString, Figures> bySize;
    bool ok = true;
    for (const QString& size : sizes) {
        std::fprintf(stderr, "measuring on a %s screen, %d runs of each...\n", qPrintable(size), kRuns);
        ok = runScreen(size, &bySize[size]) && ok;
    }
    for (const QString& size : sizes) {
        const Figures& f = bySize[size];
        std::printf("%s screen, selection half of it:\n", qPrintable(size));
        report("cold: start -> overlay mapped", f.value("cold_mapped"));
        report("cold: start -> overlay painted", f.value("cold_painted"));
        report("floor: bare grab-and-dim painted", f.value("bare_painted"));
        report("release -> answer line", f.value("release_answer"));
        report("prewarmed: request -> painted", f.value("prewarmed_painted"));
        report("floor: built window shown", f.value("floor_painted"));
        std::printf("  %-34s %6.2fx\n", "cold / bare",
                    median(f.value("cold_painted")) / median(f.value("bare_painted")));
        std::printf("  %-34s %6.2fx\n", "prewarmed / floor",
                    median(f.value("prewarmed_painted")) / median(f.value("floor_painted")));
    }
    const Figures& hd = bySize[sizes.first()];
    const Figures& uhd = bySize[sizes.last()];
    std::printf("targets (1920x1080; growth 3840x2160 over 1920x1080):\n");
    verdict("prewarmed / floor", median(hd.value("prewarmed_painted")) / median(hd.value("floor_painted")), 1.5);
    verdict("cold / bare grab-and-dim", median(hd.value("cold_painted")) / median(hd.value("bare_painted")), 1.05);
    verdict("cold growth 4K / 1080p", median(uhd.value("cold_painted")) / median(hd.value("cold_painted")), 2.0);
    std::printf("  %-34s %6.2fx\n", "(bare growth 4K / 1080p)",
                median(uhd.value("bare_painted")) / median(hd.value("bare_painted")));
    return ok ? 0 : 1;
}
