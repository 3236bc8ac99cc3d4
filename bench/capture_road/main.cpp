// The capture road beside what it cannot avoid, in one run:
//
//   road     release -> request at the test relay -> answer on the clipboard,
//            through the running tray (real overlay child, real worker
//            child), beside the floor: PNG encode of the same crop at the
//            overlay's level, base64, and curl posting the same body
//            (process start included). The fixed 100 ms wait is taken out.
//   worker   exec -> result line for 1, 5 and 10 full-HD screens, minus the
//            relay's own time, beside curl of the same body; peak memory of
//            both against the request size.
//   relay    RelayClient::generate of the 10-screen body (about 6.7 MB)
//            beside curl, and its memory above the built payload.
//   start    the worker with an empty request (exec -> error line) beside a
//            bare QCoreApplication that reads JSON and prints a line.
//
//   tests/support/desktop_session.sh build/bench/capture_road/bench_capture_road [runs]
// Without a display the road is skipped and the rest still runs.
//
//   bench_capture_road [runs] encoders [picture files]
// compares the PNG writers alone (Qt's at the overlay's level, libpng with
// one fixed filter, ours per filter, in one band and in bands) on the road's
// crop, a full screen and a photo-like picture (or the files given).

#include "core/ai/worker_launcher.h"
#include "core/child_io/png_encode.h"
#include "core/inbox/command_inbox.h"
#include "core/relay/relay_client.h"
#include "tray_e2e_harness.h"
#include "temp_home.h"
#include "test_server_process.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QPainter>
#include <QRandomGenerator>
#include <QTemporaryFile>
#include <QThread>
#include <QUuid>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xfixes.h>

#include <png.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace qo;

namespace {

// Main overwrites this from its run-count argument with a floor of 3, so "1" or a word that atoi
// reads as 0 still gives three samples to take a median of.
int g_runs = 7;

// main exports this token to the worker's environment, and curlPost and relayClientChild send it
// too, so these sides authenticate alike. The tray gets test::kRelayToken instead.
const char* kToken = "update-token-bench-0123456789abcdef";
const char* kDevice = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Takes a copy because sorting reorders it. An even count averages the middle pair, so {4, 1, 3,
// 2} gives 2.5, and an empty list gives 0.
double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The executable under test; QO_BENCH_QUILLORBIT points at another build
// (for a before/after comparison on the same machine).
QByteArray quillorbitExe()
{
    // An unset variable and one set to nothing both read as empty, so either falls back to the
    // path built into this binary.
    const QByteArray other = qgetenv("QO_BENCH_QUILLORBIT");
    return other.isEmpty() ? QByteArrayLiteral(QUILLORBIT_EXE) : other;
}

// Goes through nanoseconds because elapsed() counts whole milliseconds, too coarse for the encode
// and base64 steps.
double msSince(const QElapsedTimer& t) { return double(t.nsecsElapsed()) / 1e6; }

// ---- a child measured from exec to exit, with its own peak memory ----------

struct Measured {
    double wallMs = 0;
    // Stays 0 when the child ends without writing a newline.
    double firstLineMs = 0; // when its first output line was complete
    // Filled only when runMeasured is asked for the peak; otherwise it stays 0.
    long maxRssKb = 0;
    QByteArray out;
    // -1 also stands for a child ended by a signal, and 127 for a failed execv.
    int exitCode = -1;
};

// The peak memory comes from GNU time, which starts the child from its own
// small process: a child forked straight from this one would count this
// process's pages (its high-water mark survives exec).
Measured runMeasured(const QByteArray& program, const QList<QByteArray>& arguments, const QByteArray& input,
                     bool peak = false, const QByteArray& perfOutput = {})
{
    // Close-on-exec keeps the child from inheriting the pipe ends it does not use. If it held the
    // write end of its own stdin, it would never see end of input. The dup2 copies made after the
    // fork do not carry the flag.
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
        qFatal("pipe");
    QTemporaryFile rssFile;
    rssFile.open();
    // storage owns the strings and argv points into them, so argv is filled after the last
    // push_back and storage must outlive the fork. Building both beforehand also keeps this work
    // off the clock and leaves the child nothing to allocate between fork and exec.
    std::vector<QByteArray> storage;
    if (peak)
        storage = {"/usr/bin/time", "-f", "%M", "-o", rssFile.fileName().toLocal8Bit()};
    else if (!perfOutput.isEmpty())
        storage = {"/usr/bin/perf", "record", "-q", "-g", "-F", "20000", "-o", perfOutput};
    // The measured program follows the wrapper's own options, so GNU time or perf starts it. When
    // both are asked for, the peak wins and perf is not run.
    storage.push_back(program);
    for (const QByteArray& a : arguments)
        storage.push_back(a);
    std::vector<char*> argv;
    for (QByteArray& s : storage)
        argv.push_back(s.data());
    argv.push_back(nullptr);

    Measured m;
    QElapsedTimer clock;
    clock.start();
    const pid_t pid = fork();
    if (pid == 0) {
        // Stdin and stdout become the pipes and stderr is dropped. GNU time's figure is not lost
        // with it, since -o sends it to rssFile.
        dup2(in[0], 0);
        dup2(out[1], 1);
        const int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 2);
        execv(argv[0], argv.data());
        // _exit skips the exit handlers and stdio buffers copied from the parent, which would
        // otherwise run or be flushed a second time.
        _exit(127);
    }
    // The parent must drop its copy of the write end, or the read loop below would wait for an end
    // of file that cannot come.
    close(in[0]);
    close(out[1]);
    // Input is written on its own thread while this one reads. A pipe holds far less than a
    // multi-megabyte request, so writing it all first could leave both processes blocked if the
    // child filled its output pipe meanwhile. Closing in[1] gives the child its end of input, also
    // when the input is empty.
    std::thread writer([&] {
        const char* p = input.constData();
        qsizetype left = input.size();
        while (left > 0) {
            const ssize_t n = ::write(in[1], p, size_t(left));
            if (n <= 0)
                break;
            p += n;
            left -= n;
        }
        close(in[1]);
    });
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(out[0], buffer, sizeof buffer);
        if (n <= 0)
            break;
        m.out.append(buffer, n);
        // Stamped when the chunk holding the first newline arrives. The zero test keeps later
        // chunks from moving it.
        if (m.firstLineMs == 0 && m.out.contains('\n'))
            m.firstLineMs = msSince(clock);
    }
    close(out[0]);
    int status = 0;
    rusage usage{};
    // The read loop ends when the output closes, which can be before the process exits, so the
    // wall time is taken after the child is reaped. Joining the writer comes later and is not
    // counted.
    wait4(pid, &status, 0, &usage);
    m.wallMs = msSince(clock);
    writer.join();
    if (peak) {
        QFile rss(rssFile.fileName());
        rss.open(QIODevice::ReadOnly);
        // GNU time puts a message line before the figure when the command exits with a failure, so
        // the last line is the one to read.
        m.maxRssKb = rss.readAll().trimmed().split('\n').last().toLong();
    }
    m.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return m;
}

Measured curlPost(const QString& url, const QString& bodyPath, bool peak = false)
{
    // A new id per post, as workerArguments also makes one per start, so repeated posts of one
    // body do not share an id.
    const QByteArray id = QUuid::createUuid().toString(QUuid::WithoutBraces).toLatin1();
    // The empty "Expect:" removes that header, so curl does not pause for a 100 Continue before a
    // large body. --data-binary sends the file byte for byte, where plain -d would strip newlines.
    return runMeasured("/usr/bin/curl",
                       {"-s", "-o", "/dev/null", "-X", "POST", "-H", "Expect:", "-H", "Content-Type: application/json",
                        "-H", QByteArray("Authorization: Bearer ") + kToken, "-H", "X-Quillorbit-Request-ID: " + id,
                        "--data-binary", "@" + bodyPath.toLocal8Bit(), (url + "/v1/ai/generate").toLocal8Bit()},
                       {}, peak);
}

// The time is a median of runs without a wrapper; the peak comes from one extra run under GNU
// time.
struct CurlFigures {
    double wallMs;
    long maxRssKb;
};

// Posts the body once unmeasured, then g_runs times on the clock, then once more under GNU time.
// Keeping the peak run apart keeps the wrapper's own start out of the times.
CurlFigures curlFigures(test::TestServerProcess& server, const QByteArray& body)
{
    QTemporaryFile file;
    file.open();
    file.write(body);
    // curl opens the file by name from another process, so the bytes must have left QFile's buffer
    // before it starts.
    file.flush();
    std::vector<double> wall;
    curlPost(server.baseUrl(), file.fileName()); // warm-up
    for (int i = 0; i < g_runs; ++i) {
        server.reset(true);
        wall.push_back(curlPost(server.baseUrl(), file.fileName()).wallMs);
    }
    server.reset(true);
    const long peakKb = curlPost(server.baseUrl(), file.fileName(), true).maxRssKb;
    return {median(wall), peakKb};
}

// ---- pictures ----------------------------------------------------------------

// A busy record screen: flat UI, grid lines, text-like marks and a band of
// picture-like noise (an embedded scan), so that ten of them make a body of
// about 6.7 MB as ten real full-HD captures do.
QImage recordScreen(quint32 seed, int width = 1920, int height = 1080, int noisyRows = 64)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(QColor(246, 247, 249));
    // A fixed seed gives the same picture in each run, so figures from two builds compare the same
    // work.
    QRandomGenerator random(seed);
    QPainter painter(&image);
    painter.fillRect(0, 0, width, 48, QColor(40, 70, 120));
    painter.setPen(QColor(200, 205, 212));
    for (int y = 120; y < height - 20; y += 28)
        painter.drawLine(40, y, width - 40, y);
    for (int x = 40; x < width - 20; x += 230)
        painter.drawLine(x, 120, x, height - 20);
    // The painter has to be finished before the loops below write to the pixels directly.
    painter.end();
    // Marks sit between the grid lines: for y = 126 they cover rows 130 to 143, with lines at 120
    // and 148. The lowest row is y + 17, which the bound of height - 30 keeps inside the picture.
    for (int y = 126; y < height - 30; y += 28) {
        for (int x = 46; x < width - 60; x += 230) {
            int cursor = x;
            const int glyphs = 4 + int(random.bounded(18));
            for (int g = 0; g < glyphs && cursor < x + 220; ++g) {
                const int w = 5 + int(random.bounded(6));
                for (int py = 0; py < 14; ++py)
                    for (int px = 0; px < w; ++px)
                        if (random.bounded(3) == 0)
                            image.setPixel(cursor + px, y + 4 + py, qRgb(30, 30, 35));
                cursor += w + 2;
            }
        }
    }
    // Random colour does not compress, so this band sets the size of the body. At 1920 wide, 64
    // rows of 3 bytes are 368,640 bytes, or 491,520 in base64, so ten screens carry about 4.9 MB
    // of noise alone. Passing 0 rows leaves the band out. The top byte is forced to 0xff, as
    // Format_RGB32 expects.
    for (int y = 60; y < 60 + noisyRows && y < height; ++y) {
        auto* line = reinterpret_cast<quint32*>(image.scanLine(y));
        for (int x = 0; x < width; ++x)
            line[x] = 0xff000000u | (random.generate() & 0x00ffffffu);
    }
    return image;
}

const Json kPrompt{{"system", "You extract laboratory results."}, {"user", "결과를 표 형식으로 정리하세요."}};
// The timeout matches the --request-timeout given in workerArguments.
const Json kConfig{{"api", {{"model", "gemini-3.7-flash"}, {"timeout_seconds", 120}}}};

QList<QByteArray> workerArguments()
{
    return {"--internal-worker", "--memory", "--specimen-stage", "prepare", "--request-timeout", "120",
            "--request-id", QUuid::createUuid().toString(QUuid::WithoutBraces).toLatin1()};
}

// ---- the relay client alone (its own process, so its peak is its own) -----

long statusKb(const char* field)
{
    // The field name must include its colon, since the number is what follows the name: "VmRSS:
    // 5120 kB" gives 5120. A name that is not found gives 0.
    QFile status(QStringLiteral("/proc/self/status"));
    status.open(QIODevice::ReadOnly);
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith(field))
            return line.mid(qsizetype(strlen(field))).trimmed().split(' ').first().toLong();
    return 0;
}

// Runs in a copy of this program that main starts with --relay-client. The payload is already
// parsed when the baseline is taken, so the reported memory is what generate adds on top of it.
int relayClientChild(const QString& payloadPath, const QString& url)
{
    QFile file(payloadPath);
    file.open(QIODevice::ReadOnly);
    const Json payload = json::parse(file.readAll());
    // Forget the reading's own peak: what counts is the growth from here.
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    // Writing 5 to clear_refs makes Linux reset the peak (VmHWM) to the current resident size.
    // Without it the peak could still be that of reading and parsing the file, and would hide the
    // request's own growth.
    if (clear.open(QIODevice::WriteOnly))
        clear.write("5");
    clear.close();
    relay::RelayClient client(QString::fromLatin1(kToken), QString::fromLatin1(kDevice), url);
    // A small request first loads what every later one shares (the
    // connection, the outcome store's SQLite, the log), so that the growth
    // of the first large one is that request's own memory.
    client.generate(QStringLiteral("gemini-3.7-flash"), Json{{"contents", Json::array()}});
    if (clear.open(QIODevice::WriteOnly))
        clear.write("5");
    clear.close();
    // Current size, read just after the reset and the small request, so both peaks below are
    // differences from the same point.
    const long baseline = statusKb("VmRSS:");
    client.generate(QStringLiteral("gemini-3.7-flash"), payload);
    const long firstCallKb = statusKb("VmHWM:") - baseline;
    std::vector<double> ms;
    for (int i = 0; i < g_runs; ++i) {
        QElapsedTimer t;
        t.start();
        client.generate(QStringLiteral("gemini-3.7-flash"), payload);
        ms.push_back(msSince(t));
    }
    // main parses the whole of this process's stdout as one JSON value, so nothing else may be
    // printed there in this mode.
    std::printf("{\"median_ms\": %.3f, \"above_kb\": %ld}\n", median(ms),
                std::max(firstCallKb, statusKb("VmHWM:") - baseline));
    return 0;
}

// ---- the road through the running tray --------------------------------------

void paintRoot(Display* display, const QImage& picture)
{
    // Puts the picture on the root window as its background, so the server redraws it by itself
    // wherever a closing overlay uncovers the root.
    const int screen = DefaultScreen(display);
    const Window root = RootWindow(display, screen);
    Pixmap pixmap = XCreatePixmap(display, root, picture.width(), picture.height(), DefaultDepth(display, screen));
    // The XImage borrows the QImage's pixels instead of copying them, with the row stride taken
    // from bytesPerLine. The const_cast is needed for Xlib's signature; XPutImage only reads.
    XImage* image = XCreateImage(display, DefaultVisual(display, screen), DefaultDepth(display, screen), ZPixmap, 0,
                                 const_cast<char*>(reinterpret_cast<const char*>(picture.constBits())), picture.width(),
                                 picture.height(), 32, int(picture.bytesPerLine()));
    GC gc = XCreateGC(display, pixmap, 0, nullptr);
    XPutImage(display, pixmap, gc, image, 0, 0, 0, 0, picture.width(), picture.height());
    XFreeGC(display, gc);
    // XDestroyImage frees the data pointer it finds, and these bytes belong to the QImage, so the
    // pointer is cleared first.
    image->data = nullptr;
    XDestroyImage(image);
    XSetWindowBackgroundPixmap(display, root, pixmap);
    XClearWindow(display, root);
    // The server keeps the contents for the background, so the client's handle can go at once.
    XFreePixmap(display, pixmap);
    XSync(display, False);
}

QByteArray pngAtOverlayLevel(const QImage& image)
{
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    // For PNG, Qt turns the quality into compression effort: a higher number is faster and gives a
    // larger file, and the pixels stay exact.
    image.save(&buffer, "PNG", 80); // the overlay's level
    return png;
}

// Drives the running tray as a user would: a command in its inbox opens the overlay, XTest drags
// out an area, and XFixes tells when the clipboard changes hands. The same crop is then encoded
// and posted step by step as the floor. A missing precondition prints a reason and returns, so the
// other figures of the run still stand.
void road(test::TestServerProcess& server)
{
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::printf("road: skipped (no X display)\n");
        return;
    }
    // Extension events are numbered from a base the server hands out, so the wait loop compares
    // against fixesEvent + XFixesSelectionNotify.
    int fixesEvent = 0, fixesError = 0;
    if (!XFixesQueryExtension(display, &fixesEvent, &fixesError)) {
        std::printf("road: skipped (no XFixes)\n");
        return;
    }
    const int width = DisplayWidth(display, DefaultScreen(display));
    const int height = DisplayHeight(display, DefaultScreen(display));
    // No noise band here: the crop starts at a fifth of the height, and the picture stays a plain
    // screen.
    const QImage screen = recordScreen(7, width, height, 0);
    paintRoot(display, screen);
    const Window root = DefaultRootWindow(display);
    const Atom clipboard = XInternAtom(display, "CLIPBOARD", False);
    // Reports a change of clipboard owner, not the text, so the loop can stop on the event and
    // check the content after the clock.
    XFixesSelectSelectionInput(display, root, clipboard, XFixesSetSelectionOwnerNotifyMask);

    // Declared before the tray process, so the folder is removed after the QProcess object is
    // gone. The prompt pack and settings must be written before the tray starts.
    test::TempHome home;
    test::NotificationDaemon notifications;
    if (!notifications.waitReady()) {
        std::printf("road: skipped (no notification server on the session bus)\n");
        return;
    }
    const QString storage = home.path(QStringLiteral("records"));
    test::installPromptPack(home.baseDir());
    test::writeCaptureSettings(home.baseDir(), storage);
    const char* answer = "흉부 CT 판독 (벤치)\n결절 없음";
    server.reset();
    server.patchState(Json{{"relay", {{"text", answer}}}});

    QProcess tray;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // These entries replace the ones main exported, so the tray talks to the test server with the
    // test token.
    environment.insert(QStringLiteral("QUILLORBIT_RELAY_ENDPOINT"), server.baseUrl());
    environment.insert(QStringLiteral("QUILLORBIT_UPDATE_TOKEN"), QString::fromLatin1(test::kRelayToken));
    environment.remove(QStringLiteral("QUILLORBIT_TEST_SCREEN_IMAGE"));
    tray.setProcessEnvironment(environment);
    // Its console log, timed as it arrives, is the timeline of a run.
    tray.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    tray.start(QString::fromLocal8Bit(quillorbitExe()), QStringList());
    const QString inbox = test::e2e::inboxFolder(home.baseDir());
    // The inbox folder appearing is taken as the sign that the tray is up, since the commands
    // below are dropped there.
    if (!tray.waitForStarted(30000) || !test::spinUntil([&] { return QFileInfo(inbox).isDir(); }, 60000)) {
        std::printf("road: skipped (the tray did not start)\n");
        return;
    }
    QThread::msleep(1500); // the prewarmed overlay, the hotkeys

    // On a 1920x1080 screen this is 960x540 at (480, 216), the same crop that encoders calls the
    // road crop.
    const QRect area(width / 4, height / 5, width / 2, height / 2);
    std::vector<double> toRequest, toClipboard;
    QByteArray lastBody;
    bool delivered = true;
    // One run more than asked for: run 0 is left out of the medians but still counts for the
    // delivered flag and lastBody.
    for (int run = 0; run < g_runs + 1; ++run) {
        server.reset(true);
        inbox::queue_streamdeck_command(QStringLiteral("capture"), inbox);
        if (!test::spinUntil([] { return !test::e2e::overlayWindows().isEmpty(); }, 60000)) {
            std::printf("road: the overlay did not open\n");
            break;
        }
        QThread::msleep(500); // painted and grabbing the pointer; not part of the road
        // Clears events left from the previous run; an old owner change would otherwise end the
        // wait below almost at once with a false time.
        while (XPending(display)) {
            XEvent e;
            XNextEvent(display, &e);
        }
        // Press, eight moves, then release: on a 960x540 area each step is 120 by 67 or 68 pixels
        // and the last lands on the far corner. XSync after each step makes the server take them
        // one by one, with pauses between as in a real drag.
        XTestFakeMotionEvent(display, -1, area.left(), area.top(), 0);
        XTestFakeButtonEvent(display, 1, True, 0);
        XSync(display, False);
        for (int step = 1; step <= 8; ++step) {
            QThread::msleep(8);
            XTestFakeMotionEvent(display, -1, area.left() + area.width() * step / 8,
                                 area.top() + area.height() * step / 8, 0);
            XSync(display, False);
        }
        QThread::msleep(20);
        // Throws away what the tray logged before the release, so the timeline starts at zero with
        // output that follows it.
        tray.readAllStandardOutput();
        XTestFakeButtonEvent(display, 1, False, 0);
        // Waits until the server has handled the release, and the clock starts after that, so this
        // round trip is not part of the road.
        XSync(display, False);
        QElapsedTimer clock;
        clock.start();
        QStringList timeline;
        // No event loop runs here, so waitForReadyRead(0) is what makes QProcess fetch waiting
        // output. A line is stamped when it is read, not when the tray wrote it.
        const auto readLog = [&] {
            if (tray.waitForReadyRead(0) || tray.bytesAvailable() > 0)
                for (const QByteArray& line : tray.readAllStandardOutput().split('\n'))
                    if (!line.trimmed().isEmpty())
                        timeline << QStringLiteral("%1 ms  %2").arg(msSince(clock), 7, 'f', 1).arg(
                                        QString::fromUtf8(line.left(150)));
        };

        double requestMs = 0, clipboardMs = 0;
        // Ends at the first change of clipboard owner or after 60 seconds. The request and the
        // clipboard are watched in one loop because both are timed from the same release.
        while (clock.elapsed() < 60000 && clipboardMs == 0) {
            while (XPending(display)) {
                XEvent e;
                XNextEvent(display, &e);
                if (e.type == fixesEvent + XFixesSelectionNotify && clipboardMs == 0)
                    clipboardMs = msSince(clock);
            }
            if (requestMs == 0 && server.requests(false).size() > 0) {
                requestMs = msSince(clock);
                timeline << QStringLiteral("%1 ms  [request at the relay]").arg(requestMs, 7, 'f', 1);
            }
            readLog();
            if (clipboardMs == 0) {
                // Sleeps at most 2 ms but wakes at once for data from the X server, so the
                // clipboard time is sharper than the request time, which depends on how often the
                // loop comes round.
                pollfd fd{ConnectionNumber(display), POLLIN, 0};
                poll(&fd, 1, 2);
            }
        }
        // Read after the clock has stopped. Other text on the clipboard does not drop the run; it
        // marks the printed heading instead.
        const QString text = test::e2e::clipboardText();
        if (!text.startsWith(QString::fromUtf8(answer)))
            delivered = false;
        const auto requests = server.requests(true);
        // The body as the relay received it, kept so that curl can post the same bytes for the
        // floor.
        if (!requests.isEmpty())
            lastBody = requests.last().body;
        if (run > 0) { // the first run warms the page cache and the prewarm pool
            toRequest.push_back(requestMs);
            toClipboard.push_back(clipboardMs);
        }
        timeline << QStringLiteral("%1 ms  [answer on the clipboard]").arg(clipboardMs, 7, 'f', 1);
        // Let the run finish its history and notices before the next one.
        QThread::msleep(1200);
        readLog();
        if (run == g_runs && !qgetenv("QO_BENCH_TIMELINE").isEmpty())
            std::printf("timeline of the last run (from the release):\n  %s\n", qPrintable(timeline.join("\n  ")));
    }
    test::e2e::stopTray(tray);
    // Copied after the tray has stopped and while the temporary home still exists. QFile::copy
    // does not overwrite, so the target must not be there yet.
    if (const QByteArray keep = qgetenv("QO_BENCH_TRAY_LOG"); !keep.isEmpty()) // for a timeline of the runs
        QFile::copy(QDir(home.baseDir()).filePath(QStringLiteral("logs/quillorbit.log")), QString::fromLocal8Bit(keep));

    // The floor: the same crop encoded at the same level, base64, curl of the same body.
    const QImage crop = screen.copy(area);
    std::vector<double> encodeMs, base64Ms;
    QByteArray png;
    for (int i = 0; i < g_runs; ++i) {
        QElapsedTimer t;
        t.start();
        png = pngAtOverlayLevel(crop);
        encodeMs.push_back(msSince(t));
        t.restart();
        const QByteArray text = png.toBase64();
        base64Ms.push_back(msSince(t));
    }
    std::vector<double> ourEncodeMs;
    QByteArray ourPng;
    for (int i = 0; i < g_runs; ++i) {
        QElapsedTimer t;
        t.start();
        ourPng = child_io::encode_png(crop);
        ourEncodeMs.push_back(msSince(t));
    }
    const CurlFigures curl = curlFigures(server, lastBody);
    // The floor is the sum of medians of three steps run one after another. Our encoder's time is
    // printed beside it but not added.
    const double floor = median(encodeMs) + median(base64Ms) + curl.wallMs;
    const double road = median(toClipboard);
    std::printf("road (%dx%d crop of a %dx%d screen, PNG %.0f KB, body %.0f KB, %d runs, medians)%s\n", area.width(),
                area.height(), width, height, png.size() / 1024.0, lastBody.size() / 1024.0, g_runs,
                delivered ? "" : "  ANSWER NOT ON THE CLIPBOARD");
    std::printf("  release -> request at relay   %8.1f ms\n", median(toRequest));
    std::printf("  release -> clipboard          %8.1f ms   (minus the fixed 100 ms wait: %.1f ms)\n", road,
                road - 100);
    std::printf("  floor: encode %.1f + base64 %.1f + curl %.1f = %.1f ms\n", median(encodeMs), median(base64Ms),
                curl.wallMs, floor);
    std::printf("  our encode %.1f ms (PNG %.0f KB; the overlay's writer, beside the floor's Qt encode)\n",
                median(ourEncodeMs), ourPng.size() / 1024.0);
    // With a road of 250 ms and a floor of 100 ms this prints (250 - 100) / 100 = 1.50, right at
    // the target.
    std::printf("  RATIO road-100 / floor        %8.2f   (target <= 1.5)\n", (road - 100) / floor);
    XCloseDisplay(display);
}

// ---- the PNG writers alone ----------------------------------------------------

QByteArray libpngFixedFilter(const QImage& image, int filter)
{
    QByteArray out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng reports errors by jumping back here, so a failure frees both structs and returns an
    // empty array, which shows up as 0 KB.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return {};
    }
    // Hands the compressed pieces to out through the io pointer. No flush callback is needed for
    // memory.
    png_set_write_fn(
        png, &out,
        [](png_structp p, png_bytep data, png_size_t size) {
            static_cast<QByteArray*>(png_get_io_ptr(p))->append(reinterpret_cast<const char*>(data), qsizetype(size));
        },
        nullptr);
    const bool alpha = image.hasAlphaChannel();
    png_set_IHDR(png, info, png_uint_32(image.width()), png_uint_32(image.height()), 8,
                 alpha ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_compression_level(png, 1);
    // Naming a single filter turns off libpng's choice per row, so the time shows that filter and
    // deflate alone.
    png_set_filter(png, PNG_FILTER_TYPE_BASE, filter);
    png_write_info(png, info);
    // These calls describe the rows in memory, not the file, and come after png_write_info has
    // written the header. For a picture without alpha the filler call makes libpng drop the fourth
    // byte of each pixel, as the file holds three.
    png_set_bgr(png); // QRgb in memory on little-endian: B, G, R, A
    if (!alpha)
        png_set_filler(png, 0, PNG_FILLER_AFTER);
    for (int y = 0; y < image.height(); ++y)
        png_write_row(png, const_cast<png_bytep>(image.constScanLine(y)));
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return out;
}

QImage photoLike(int width, int height)
{
    // Smooth light with sensor noise: what a photo or a scan looks like to deflate.
    QImage image(width, height, QImage::Format_RGB32);
    QRandomGenerator random(5);
    for (int y = 0; y < height; ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < width; ++x) {
            // The base runs from 50 to 170 and the noise from -4 to 4, so channels stay between 21
            // and 204 and the clamps below leave them as they are.
            const int base = int(110 + 60 * std::sin(x / 97.0) * std::cos(y / 71.0));
            const auto n = [&] { return int(random.bounded(9)) - 4; };
            line[x] = qRgb(std::clamp(base + 30 + n(), 0, 255), std::clamp(base + n(), 0, 255),
                           std::clamp(base - 25 + n(), 0, 255));
        }
    }
    return image;
}

// A charting screen: anti-aliased text in a table, a toolbar, a coloured
// header and an embedded photo-like scan.
QImage textScreen(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(QColor(250, 250, 252));
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.fillRect(0, 0, width, 40, QColor(52, 84, 140));
    painter.setPen(Qt::white);
    painter.setFont(QFont(QStringLiteral("Sans"), 11, QFont::Bold));
    painter.drawText(12, 26, QStringLiteral("환자 기록 · 검사 결과 · 2026-12-15 오전 외래"));
    // For 960x540 the scan is 320x270 with its left edge at 620, while the table's stripes and
    // lines end at 610, so the two do not overlap.
    const QImage scan = photoLike(width / 3, height / 2);
    painter.drawImage(width - scan.width() - 20, 60, scan);
    painter.setFont(QFont(QStringLiteral("Sans"), 10));
    QRandomGenerator random(3);
    const QStringList words{QStringLiteral("혈색소"), QStringLiteral("백혈구"), QStringLiteral("Creatinine"),
                            QStringLiteral("12.4 g/dL"), QStringLiteral("정상"), QStringLiteral("↑ 높음"),
                            QStringLiteral("AST 31 U/L"), QStringLiteral("판독: 결절 없음")};
    // Each second row is shaded and rows 4, 13, 22 and so on are red, which gives the encoders
    // more than one pair of text and background colours.
    for (int y = 60, row = 0; y < height - 20; y += 22, ++row) {
        if (row % 2)
            painter.fillRect(10, y - 15, width * 2 / 3 - 40, 22, QColor(238, 242, 248));
        painter.setPen(QColor(200, 205, 212));
        painter.drawLine(10, y + 7, width * 2 / 3 - 30, y + 7);
        painter.setPen(row % 9 == 4 ? QColor(190, 40, 40) : QColor(30, 30, 35));
        for (int x = 16; x < width * 2 / 3 - 140; x += 150)
            painter.drawText(x, y, words.at(int(random.bounded(words.size()))));
    }
    painter.end();
    return image;
}

// Each picture goes through the same timer for each writer, and the size printed beside a time is
// that of the last encode.
int encoders(const QStringList& files)
{
    QList<QPair<QString, QImage>> pictures;
    pictures << qMakePair(QStringLiteral("text screen 960x540"), textScreen(960, 540));
    const QImage screen = recordScreen(7, 1920, 1080, 0);
    pictures << qMakePair(QStringLiteral("road crop 960x540"), screen.copy(480, 216, 960, 540));
    pictures << qMakePair(QStringLiteral("busy screen 1920x1080"), recordScreen(11));
    pictures << qMakePair(QStringLiteral("photo-like 960x540"), photoLike(960, 540));
    for (const QString& file : files) {
        // A file Qt cannot read is left out without a message. The others become RGB32, so the
        // writers get the same pixel layout as for the built-in pictures.
        const QImage image(file);
        if (!image.isNull())
            pictures << qMakePair(QFileInfo(file).fileName(), image.convertToFormat(QImage::Format_RGB32));
    }
    // One call goes unmeasured, then g_runs calls are timed; the median is returned and the size
    // comes back through the reference.
    const auto time = [](const std::function<QByteArray()>& encode, qsizetype& size) {
        std::vector<double> ms;
        encode(); // warm
        for (int i = 0; i < g_runs; ++i) {
            QElapsedTimer t;
            t.start();
            size = encode().size();
            ms.push_back(msSince(t));
        }
        return median(ms);
    };
    // Indexed by the same number that is cast to PngRowFilter, so the order here must follow that
    // enum.
    const char* names[] = {"none", "sub", "up", "average", "paeth"};
    for (const auto& [name, image] : pictures) {
        std::printf("%s (medians of %d)\n", qPrintable(name), g_runs);
        qsizetype size = 0;
        const double qt = time([&] { return pngAtOverlayLevel(image); }, size);
        std::printf("  %-28s %7.2f ms %8.0f KB\n", "Qt quality 80", qt, size / 1024.0);
        for (const auto& [label, filter] : {std::pair{"none", PNG_FILTER_NONE}, std::pair{"sub", PNG_FILTER_SUB},
                                            std::pair{"up", PNG_FILTER_UP}, std::pair{"paeth", PNG_FILTER_PAETH}}) {
            const double ms = time([&] { return libpngFixedFilter(image, filter); }, size);
            std::printf("  libpng level 1 %-13s %7.2f ms %8.0f KB\n", label, ms, size / 1024.0);
        }
        for (int f = 0; f <= 4; ++f) {
            // A limit of 1 is printed as one band and 0 as bands, which shows what splitting the
            // picture gains for the same filter.
            for (const int threads : {1, 0}) {
                child_io::PngEncodeOptions options;
                options.filter = child_io::PngRowFilter(f);
                options.maxThreads = threads;
                const double ms = time([&] { return child_io::encode_png(image, options); }, size);
                std::printf("  ours %-8s %-15s %7.2f ms %8.0f KB\n", names[f], threads == 1 ? "one band" : "bands", ms,
                            size / 1024.0);
            }
        }
        // Encoded once outside the timer with the default options, so the last figure is base64
        // alone.
        QByteArray png = child_io::encode_png(image);
        const double b64 = time([&] { return png.toBase64(); }, size);
        std::printf("  base64 of ours               %7.2f ms\n", b64);
        std::fflush(stdout);
    }
    return 0;
}

} // namespace

// Picks the mode before building an application object, since a process may have one at a time and
// encoders needs the GUI kind. The mode words are looked for in argv[2], after the run count,
// while --relay-client stands in argv[1].
int main(int argc, char** argv)
{
    const bool roadOnly = argc > 2 && QByteArray(argv[2]) == "road";
    if (argc > 2 && QByteArray(argv[2]) == "encoders") {
        // Lets the mode run without a display, but keeps a platform the caller has chosen.
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
            qputenv("QT_QPA_PLATFORM", "offscreen");
        QGuiApplication app(argc, argv); // fonts for the text screen
        g_runs = std::max(3, atoi(argv[1]));
        QStringList files;
        for (int i = 3; i < argc; ++i)
            files << QString::fromLocal8Bit(argv[i]);
        return encoders(files);
    }
    // Handled before a test server is started below: this process posts to the one its parent
    // runs, whose address is in argv[3].
    if (argc >= 4 && QByteArray(argv[1]) == "--relay-client") {
        QCoreApplication app(argc, argv);
        if (argc >= 5)
            g_runs = std::max(3, atoi(argv[4]));
        return relayClientChild(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]));
    }
    const bool haveDisplay = !qgetenv("DISPLAY").isEmpty();
    QCoreApplication app(argc, argv);
    if (argc > 1)
        g_runs = std::max(3, atoi(argv[1]));

    test::TempHome home;
    test::TestServerProcess server;
    // runMeasured passes no environment of its own, so the worker finds the token and the server's
    // address by inheriting them.
    qputenv("QUILLORBIT_UPDATE_TOKEN", kToken);
    qputenv("QUILLORBIT_RELAY_ENDPOINT", server.baseUrl().toUtf8());
    const QByteArray worker = quillorbitExe();

    // Worker start beside the bare floor.
    if (!roadOnly) {
        std::vector<double> workerMs, floorMs;
        long idleKb = 0;
        // One start of each program goes unmeasured, so loading from disk does not fall on the
        // first sample.
        runMeasured(worker, workerArguments(), {});
        runMeasured(FLOOR_EXE, {}, "{}");
        // Worker and floor take turns, so a change in the machine's load falls on both. Starts are
        // short, so twice the usual number is taken.
        for (int i = 0; i < g_runs * 2; ++i) {
            workerMs.push_back(runMeasured(worker, workerArguments(), {}).wallMs);
            floorMs.push_back(runMeasured(FLOOR_EXE, {}, "{\"images\": []}").wallMs);
        }
        // A separate run, because GNU time's own start would otherwise be inside the wall times.
        idleKb = runMeasured(worker, workerArguments(), {}, true).maxRssKb;
        std::printf("worker start (empty request -> error line, medians of %d)\n", g_runs * 2);
        std::printf("  worker %.1f ms (peak %.1f MB), bare QCoreApplication %.1f ms\n", median(workerMs),
                    idleKb / 1024.0, median(floorMs));
        std::printf("  RATIO worker start / floor     %6.2f   (target <= 1.5)\n", median(workerMs) / median(floorMs));
        std::fflush(stdout);
    }

    // The worker for 1, 5 and 10 screens beside curl of the same body.
    QByteArray tenBody;
    // Leaves before the worker and relay sections; the road needs nothing from them but the
    // server.
    if (roadOnly) {
        road(server);
        return 0;
    }
    std::printf("worker, exec -> result line (medians of %d)\n", g_runs);
    std::printf("  %-7s %9s %9s %9s %9s %9s %10s %10s %7s %7s\n", "screens", "body MB", "wall", "relay", "wall-rel",
                "curl", "peak MB", "curl MB", "time x", "mem x");
    for (const int count : {1, 5, 10}) {
        QList<ai::PngImage> images;
        for (int i = 0; i < count; ++i)
            images << ai::PngImage::fromImage(recordScreen(11 + quint32(i)));
        // Built once, outside the clock, from pictures with different seeds, so ten screens are
        // ten different images.
        const QByteArray document = ai::worker_request_document(images, kPrompt, settings::parse(kConfig), std::nullopt);
        std::vector<double> wall, relayMs, own, rss;
        QByteArray body;
        for (int run = 0; run < g_runs + 1; ++run) {
            server.reset(true);
            const Measured m = runMeasured(worker, workerArguments(), document);
            const std::optional<Json> result = json::tryParse(m.out);
            // Stops the whole run, since times of a failed request would look like good ones.
            if (!result || result->value("status", std::string()) != "ok") {
                std::fprintf(stderr, "worker failed: %s\n", m.out.left(400).constData());
                return 1;
            }
            // The warm-up run also supplies the body as the server received it, which curl then
            // posts, so both send the same bytes.
            if (run == 0) {
                body = server.requests(true).last().body;
                continue;
            }
            // Reported in seconds, so 0.25 becomes 250 ms. Taking it from the wall time leaves the
            // worker's own part: 900 - 250 = 650 ms.
            const double relay = (*result)["diagnostics"]["response_seconds"].get<double>() * 1000.0;
            wall.push_back(m.wallMs);
            relayMs.push_back(relay);
            own.push_back(m.wallMs - relay);
        }
        // Three further runs for memory alone, kept apart from the timed ones because they go
        // through GNU time.
        for (int run = 0; run < 3; ++run) {
            server.reset(true);
            rss.push_back(double(runMeasured(worker, workerArguments(), document, true).maxRssKb));
        }
        // The variable's value is the file perf writes to. This extra run enters no figure.
        if (count == 10 && !qgetenv("QO_BENCH_PERF").isEmpty()) {
            server.reset(true);
            runMeasured(worker, workerArguments(), document, false, qgetenv("QO_BENCH_PERF"));
        }
        const CurlFigures curl = curlFigures(server, body);
        const double peakMb = median(rss) / 1024.0;
        const double bodyMb = double(body.size()) / (1024.0 * 1024.0);
        // The last two columns are ratios: 300 ms of own time beside 200 ms of curl gives 1.50,
        // and a 20.1 MB peak for a 6.7 MB body gives 3.00.
        std::printf("  %-7d %9.2f %9.1f %9.1f %9.1f %9.1f %10.1f %10.1f %7.2f %7.2f\n", count, bodyMb, median(wall),
                    median(relayMs), median(own), curl.wallMs, peakMb, curl.maxRssKb / 1024.0,
                    median(own) / curl.wallMs, peakMb / bodyMb);
        std::fflush(stdout);
        // Kept for the relay client section, which sends the same ten screens.
        if (count == 10)
            tenBody = body;
    }
    std::printf("  (time x = (wall - relay) / curl, target <= 1.5 at 10; mem x = peak / body, target <= 3 at 10)\n");

    // The relay client alone for the 10-screen body.
    {
        // The worker's request body holds the payload as one member. Only that member goes to the
        // child, because generate takes the payload and the model as separate arguments.
        const Json sent = json::parse(tenBody);
        QTemporaryFile payloadFile;
        payloadFile.open();
        payloadFile.write(json::dumpsBytes(sent["payload"]));
        payloadFile.flush();
        server.reset(true);
        // Starts this same program again, so parsing and sending happen in a process without the
        // pictures and bodies held here. The run count goes along so that both medians rest on the
        // same number of samples.
        const Measured child = runMeasured(QCoreApplication::applicationFilePath().toLocal8Bit(),
                                           {"--relay-client", payloadFile.fileName().toLocal8Bit(),
                                            server.baseUrl().toLocal8Bit(), QByteArray::number(g_runs)},
                                           {});
        const std::optional<Json> figures = json::tryParse(child.out);
        const CurlFigures curl = curlFigures(server, tenBody);
        // Output that is not JSON, including none at all after a crash, ends the run here instead
        // of printing empty ratios.
        if (!figures) {
            std::fprintf(stderr, "relay client run failed\n");
            return 1;
        }
        const double clientMs = (*figures)["median_ms"].get<double>();
        const double aboveMb = (*figures)["above_kb"].get<double>() / 1024.0;
        const double bodyMb = double(tenBody.size()) / (1024.0 * 1024.0);
        std::printf("relay client, %.2f MB body (medians of %d)\n", bodyMb, g_runs);
        std::printf("  RelayClient::generate %.1f ms, curl %.1f ms; memory above the payload %.1f MB\n", clientMs,
                    curl.wallMs, aboveMb);
        std::printf("  RATIO client / curl            %6.2f   (target <= 1.1)\n", clientMs / curl.wallMs);
        // The client's figure counts growth above the parsed payload, so a ratio of 1 means one
        // more copy of the body in memory while sending.
        std::printf("  RATIO memory above / body      %6.2f   (target <= 1)\n", aboveMb / bodyMb);
        std::fflush(stdout);
    }

    // Comes last, so a missing display or a tray that does not start costs none of the figures
    // above.
    if (haveDisplay)
        road(server);
    else
        std::printf("road: skipped (no X display; run under tests/support/desktop_session.sh)\n");
    return 0;
}
