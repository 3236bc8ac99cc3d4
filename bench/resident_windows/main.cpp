// Request -> window painted, for a resident window against a cold start of
// the same window: the time from the request until a pixel of the window's
// own colour is on the screen. Needs an X display (run under xvfb-run);
// prints medians in milliseconds and the ratio. --exe <quillorbit> runs
// another build's executable (before/after in one sitting).

#include "core/hub/hub_ipc.h"
#include "core/residents/resident_controllers.h"
#include "core/residents/resident_hosts.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QProcess>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

using namespace qo;

namespace {

double medianMs(int runs, const std::function<double()>& once)
{
    std::vector<double> times;
    for (int i = 0; i < runs; ++i)
        times.push_back(once());
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// A colour of the window somewhere on screen (the picker's row badge, the
// history window's background).
bool colourOnScreen(const QColor& colour)
{
    const QImage screen = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
    const QRgb wanted = colour.rgb() & 0xffffff;
    for (int y = 0; y < screen.height(); y += 2)
        for (int x = 0; x < screen.width(); x += 2)
            if ((screen.pixel(x, y) & 0xffffff) == wanted)
                return true;
    return false;
}

template <typename Pred>
bool waitFor(Pred pred, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!pred()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QTest::qWait(2);
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QString executable = QStringLiteral(QUILLORBIT_EXE);
    const QStringList arguments = QCoreApplication::arguments();
    if (const qsizetype at = arguments.indexOf(QStringLiteral("--exe")); at > 0 && at + 1 < arguments.size())
        executable = QFileInfo(arguments[at + 1]).absoluteFilePath();
    std::printf("executable: %s\n", qPrintable(executable));
    QTemporaryDir dir;
    qputenv("QUILLORBIT_BASE_DIR", dir.path().toUtf8());
    qputenv("APPDATA", dir.path().toUtf8());
    const QColor badge(QStringLiteral("#F1E7ED"));
    constexpr int kRuns = 7;

    // Picker, cold: a one-shot child from the key press to its painted window.
    const double pickerCold = medianMs(kRuns, [&] {
        QElapsedTimer timer;
        timer.start();
        QProcess child;
        child.start(executable, {QStringLiteral("--internal-document-picker")});
        waitFor([&] { return colourOnScreen(badge); }, 20000);
        const double ms = timer.nsecsElapsed() / 1e6;
        child.kill();
        child.waitForFinished();
        waitFor([&] { return !colourOnScreen(badge); }, 5000);
        return ms;
    });

    // Picker, resident: the prewarmed child asked to open a session.
    residents::ChildCommand command;
    command.program = executable;
    command.leading = {QStringLiteral("--internal-document-picker")};
    command.baseDir = dir.path();
    residents::DocumentPickerProcess picker(command, dir.filePath(QStringLiteral("document_order.json")));
    picker.ensure_ready();
    const double pickerResident = medianMs(kRuns, [&] {
        const std::string session = QUuid::createUuid().toString(QUuid::Id128).toLower().toStdString();
        QElapsedTimer timer;
        timer.start();
        hub_ipc::request(Json{{"command", "open"}, {"session", session}, {"started", residents::monotonic_seconds()}},
                         picker.suffix(), 2.0);
        waitFor([&] { return colourOnScreen(badge); }, 20000);
        const double ms = timer.nsecsElapsed() / 1e6;
        hub_ipc::request(Json{{"command", "cancel"}, {"session", session}}, picker.suffix(), 2.0);
        waitFor([&] { return !colourOnScreen(badge); }, 5000);
        return ms;
    });
    picker.stop();

    // History window, cold: a one-shot child from the request to its painted window.
    const QColor historyBackground(QStringLiteral("#f6f4f8"));
    const double historyCold = medianMs(kRuns, [&] {
        QElapsedTimer timer;
        timer.start();
        QProcess child;
        child.start(executable, {QStringLiteral("--internal-history-dialog")});
        waitFor([&] { return colourOnScreen(historyBackground); }, 20000);
        const double ms = timer.nsecsElapsed() / 1e6;
        child.kill();
        child.waitForFinished();
        waitFor([&] { return !colourOnScreen(historyBackground); }, 5000);
        return ms;
    });

    // History window, resident: the prewarmed child asked to show (the
    // controller's request and its confirmation), hidden again with Escape.
    residents::ChildCommand historyCommand;
    historyCommand.program = executable;
    historyCommand.leading = {QStringLiteral("--internal-history-dialog")};
    historyCommand.baseDir = dir.path();
    residents::HistoryProcess history(historyCommand);
    history.prewarm();
    const double historyResident = medianMs(kRuns, [&] {
        QElapsedTimer timer;
        timer.start();
        try {
            history.show();
        } catch (const std::exception& error) {
            std::fprintf(stderr, "history show failed: %s\n", error.what());
        }
        waitFor([&] { return colourOnScreen(historyBackground); }, 20000);
        const double ms = timer.nsecsElapsed() / 1e6;
        QProcess search;
        search.start(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                                 QStringLiteral("--name"), QStringLiteral("Quillorbit - 작업 기록")});
        search.waitForFinished(5000);
        const QString window = QString::fromLatin1(search.readAllStandardOutput()).section(QLatin1Char('\n'), 0, 0);
        QProcess::execute(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("--window"), window,
                                                      QStringLiteral("Escape")});
        waitFor([&] { return !colourOnScreen(historyBackground); }, 5000);
        return ms;
    });
    history.stop();

    std::printf("document picker  cold start -> painted: %8.1f ms\n", pickerCold);
    std::printf("document picker  resident   -> painted: %8.1f ms\n", pickerResident);
    std::printf("document picker  cold / resident:        %8.1fx\n", pickerCold / std::max(pickerResident, 0.1));
    std::printf("history window   cold start -> painted: %8.1f ms\n", historyCold);
    std::printf("history window   resident   -> painted: %8.1f ms\n", historyResident);
    std::printf("history window   cold / resident:        %8.1fx\n", historyCold / std::max(historyResident, 0.1));
    return 0;
}
