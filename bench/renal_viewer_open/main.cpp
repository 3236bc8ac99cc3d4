// Opening the dose viewer: a launch of the prewarmed viewer child (the
// tray's controller: open -> show -> confirmed) against a cold one-shot
// viewer start, each timed from the request until the window is mapped and
// painted (its background colour on the screen). Same run, median of 20
// each; the target is prewarmed at most a fifth of cold. Needs an X display
// (run under xvfb-run); the data are the test-only fixture.

#include "core/residents/renal_viewer_process.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QProcess>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

using namespace qo;

namespace {

constexpr int kRuns = 20;
const QColor kBackground(QStringLiteral("#f6f4f8"));

double medianMs(const std::function<double()>& once)
{
    std::vector<double> times;
    for (int i = 0; i < kRuns; ++i)
        times.push_back(once());
    std::sort(times.begin(), times.end());
    return (times[kRuns / 2 - 1] + times[kRuns / 2]) / 2;
}

bool painted()
{
    const QImage screen = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
    const QRgb wanted = kBackground.rgb() & 0xffffff;
    for (int y = 0; y < screen.height(); y += 4)
        for (int x = 0; x < screen.width(); x += 4)
            if ((screen.pixel(x, y) & 0xffffff) == wanted)
                return true;
    return false;
}

QString visibleWindow(long long pid)
{
    QProcess search;
    search.start(QStringLiteral("xdotool"),
                 {QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--pid"), QString::number(pid)});
    search.waitForFinished(5000);
    return QString::fromLatin1(search.readAllStandardOutput()).section(QLatin1Char('\n'), 0, 0).trimmed();
}

template <typename Pred>
bool waitFor(Pred pred, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!pred()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QTest::qWait(1);
    }
    return true;
}

void copyData(const QString& base)
{
    QDir().mkpath(QDir(base).filePath(QStringLiteral("clinical_rules")));
    for (const char* name : {"renal_dosing.yaml", "antibiotic_mixing.yaml"}) {
        QFile::copy(QDir(QStringLiteral(QO_RENAL_FIXTURE)).filePath(QStringLiteral("clinical_rules/") + QLatin1String(name)),
                    QDir(base).filePath(QStringLiteral("clinical_rules/") + QLatin1String(name)));
    }
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QTemporaryDir dir;
    qputenv("QUILLORBIT_BASE_DIR", dir.path().toUtf8());
    qputenv("APPDATA", dir.path().toUtf8());
    qputenv("XDG_RUNTIME_DIR", dir.path().toUtf8());
    copyData(dir.path());

    // Cold: a one-shot viewer from its start until mapped and painted.
    const double cold = medianMs([&] {
        QElapsedTimer timer;
        timer.start();
        QProcess child;
        child.setWorkingDirectory(dir.path());
        child.start(QStringLiteral(QUILLORBIT_EXE), {QStringLiteral("--internal-renal-dose-viewer")});
        child.waitForStarted(10000);
        const long long pid = child.processId();
        waitFor([&] { return !visibleWindow(pid).isEmpty() && painted(); }, 20000);
        const double ms = timer.nsecsElapsed() / 1e6;
        child.kill();
        child.waitForFinished();
        waitFor([&] { return !painted(); }, 5000);
        return ms;
    });

    // Prewarmed: the controller's launch of the hidden child until mapped and
    // painted; Escape hides it again.
    residents::ChildCommand command;
    command.program = QStringLiteral(QUILLORBIT_EXE);
    command.leading = {QStringLiteral("--internal-renal-dose-viewer")};
    command.baseDir = dir.path();
    residents::RenalViewerProcess viewer(command);
    if (!viewer.prewarm()) {
        QFile log(dir.filePath(QStringLiteral("logs/renal-viewer-startup.log")));
        log.open(QIODevice::ReadOnly);
        std::fprintf(stderr, "the viewer did not become ready\n%s\n", log.readAll().constData());
        return 1;
    }
    const double prewarmed = medianMs([&] {
        QElapsedTimer timer;
        timer.start();
        const Json state = viewer.open();
        QString window;
        waitFor([&] { return !(window = visibleWindow(viewer.pid())).isEmpty() && painted(); }, 20000);
        const double ms = timer.nsecsElapsed() / 1e6;
        viewer.wait_done(state["job"].get<long long>(), 10);
        QProcess::execute(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("--window"), window,
                                                      QStringLiteral("Escape")});
        waitFor([&] { return visibleWindow(viewer.pid()).isEmpty() && !painted(); }, 5000);
        return ms;
    });
    viewer.stop();

    std::printf("dose viewer  cold one-shot -> mapped, painted: %8.1f ms (median of %d)\n", cold, kRuns);
    std::printf("dose viewer  prewarmed     -> mapped, painted: %8.1f ms (median of %d)\n", prewarmed, kRuns);
    std::printf("dose viewer  prewarmed / cold:                 %8.3f (target <= 0.200)\n",
                prewarmed / std::max(cold, 0.1));
    return 0;
}
