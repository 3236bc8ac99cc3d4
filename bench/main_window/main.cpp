// What the resident main window costs: starting the child until its home page
// is painted against showing the withdrawn window again (in process: build +
// paint against re-show + paint), and the withdrawn child's idle CPU and
// resident memory while it polls a tray every 1.5 s, and a tray click on the
// withdrawn child until its window is mapped. Needs an X display
// (run under xvfb-run); prints medians in milliseconds.

#include "send_signal.h"
#include "ui/main_window/main_window.h"

#include "main_test_server.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

#include <signal.h>
#include <unistd.h>

using namespace qo;
using namespace qo::ui::main_window;

namespace {

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

Json snapshot(qint64 pid, qint64 sequence)
{
    return Json{{"ok", true},         {"parent_pid", pid},           {"page", "home"},
                {"sequence", sequence}, {"version", "bench"},        {"storage_setup_sequence", 0},
                {"jobs", Json::object()}, {"recent", Json::array()}, {"work_records_available", true}};
}

// Waits until the widget has been painted once after `since`.
class PaintProbe : public QObject {
public:
    bool painted = false;
    bool eventFilter(QObject* object, QEvent* event) override
    {
        if (event->type() == QEvent::Paint && object->isWidgetType())
            painted = true;
        return false;
    }
};

double paintAfter(QWidget* widget, const std::function<void()>& action)
{
    PaintProbe probe;
    // Any widget of the window painting counts (the children cover the top level).
    QApplication::instance()->installEventFilter(&probe);
    QElapsedTimer clock;
    clock.start();
    action();
    while (!probe.painted && clock.elapsed() < 10000)
        QApplication::processEvents(QEventLoop::AllEvents, 5);
    const double ms = clock.nsecsElapsed() / 1e6;
    QApplication::instance()->removeEventFilter(&probe);
    Q_UNUSED(widget);
    return ms;
}

qint64 cpuTicks(qint64 pid)
{
    QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray text = file.readAll();
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    return fields.value(11).toLongLong() + fields.value(12).toLongLong();
}

// The child's mapped top-level window, or empty.
QString visibleWindowOf(qint64 pid)
{
    QProcess search;
    search.start(QStringLiteral("xdotool"),
                 {QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--pid"), QString::number(pid)});
    search.waitForFinished(5000);
    return QString::fromLatin1(search.readAllStandardOutput()).trimmed().section(QLatin1Char('\n'), 0, 0);
}

qint64 rssKb(qint64 pid)
{
    QFile file(QStringLiteral("/proc/%1/status").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : file.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong();
    }
    return -1;
}

} // namespace

int main(int argc, char** argv)
{
    QTemporaryDir home;
    qputenv("HOME", home.path().toLocal8Bit());
    qputenv("XDG_DATA_HOME", (home.path() + "/data").toLocal8Bit());
    qputenv("XDG_RUNTIME_DIR", (home.path() + "/run").toLocal8Bit());
    // Nothing of the run lands in the source tree; storage set up so that the
    // window's log keeps its "page ready" lines.
    qputenv("QUILLORBIT_BASE_DIR", (home.path() + "/base").toLocal8Bit());
    qputenv("APPDATA", (home.path() + "/appdata").toLocal8Bit());
    QDir().mkpath(home.path() + "/base");
    QDir().mkpath(home.path() + "/records");
    {
        QFile config(home.path() + "/base/config.yaml");
        if (config.open(QIODevice::WriteOnly))
            config.write("specimen_dir: \"" + (home.path() + "/records").toUtf8() + "\"\nsave_history: true\n");
    }
    QDir().mkpath(home.path() + "/run");
    QFile::setPermissions(home.path() + "/run", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QApplication app(argc, argv);
    test::MainTestServer server;
    server.reply("snapshot", snapshot(::getpid(), 1));

    // In process: the first show builds the home page; later shows only map it again.
    std::vector<double> cold, warm;
    for (int run = 0; run < 5; ++run) {
        MainWindowOptions options;
        options.parent_pid = ::getpid();
        options.hidden = true;
        MainWindow window(options);
        mount_pages(window);
        cold.push_back(paintAfter(&window, [&] { window.show_page(QStringLiteral("home")); }));
        for (int again = 0; again < 3; ++again) {
            window.hide_window();
            QApplication::processEvents();
            warm.push_back(paintAfter(&window, [&] { window.show_page(); }));
        }
    }
    std::printf("in process: build and paint home %.1f ms, re-show withdrawn %.1f ms, ratio %.1f\n", median(cold),
                median(warm), median(cold) / std::max(0.01, median(warm)));

    // The real child: start until its home page is ready (its log says so).
    std::vector<double> starts;
    const QString log = home.path() + "/appdata/Quillorbit/main_hub.log";
    QProcess child;
    for (int run = 0; run < 3; ++run) {
        QFile::remove(log);
        QElapsedTimer clock;
        clock.start();
        child.start(QStringLiteral(QUILLORBIT_EXE),
                    {QStringLiteral("--internal-main-window"), QStringLiteral("--parent-pid"), QString::number(::getpid())});
        child.waitForStarted();
        bool ready = false;
        while (!ready && clock.elapsed() < 20000) {
            QFile file(log);
            ready = file.open(QIODevice::ReadOnly) && file.readAll().contains("Main UI page ready: home");
            if (!ready)
                QTest::qWait(5);
        }
        starts.push_back(clock.nsecsElapsed() / 1e6);
        if (run < 2) {
            child.kill();
            child.waitForFinished();
        }
    }
    std::printf("child process: start until home ready %.1f ms (ratio to re-show %.0f)\n", median(starts),
                median(starts) / std::max(0.01, median(warm)));

    // Withdrawn child: idle CPU and memory over 15 s of 1.5 s polls.
    child.kill();
    child.waitForFinished();
    child.start(QStringLiteral(QUILLORBIT_EXE), {QStringLiteral("--internal-main-window"), QStringLiteral("--parent-pid"),
                                                 QString::number(::getpid()), QStringLiteral("--hidden")});
    child.waitForStarted();
    QTest::qWait(3000);
    const qint64 pid = child.processId();
    server.clearRequests();
    const qint64 before = cpuTicks(pid);
    QElapsedTimer idle;
    idle.start();
    QTest::qWait(15000);
    const qint64 after = cpuTicks(pid);
    const double seconds = idle.elapsed() / 1000.0;
    const double cpu = 100.0 * (after - before) / sysconf(_SC_CLK_TCK) / seconds;
    std::printf("withdrawn child: idle CPU %.2f %% over %.0f s, RSS %lld KiB, %lld snapshot requests\n", cpu, seconds,
                static_cast<long long>(rssKb(pid)), static_cast<long long>(server.requests("snapshot").size()));

    // A tray click on the withdrawn child: the tray raises the page request's
    // sequence and wakes the child (SIGUSR1), as HubRuntime::show does.
    qint64 sequence = 1;
    const auto clickToVisible = [&] {
        server.reply("snapshot", snapshot(::getpid(), ++sequence));
        QElapsedTimer clock;
        clock.start();
        test::sendSignal(pid, SIGUSR1);
        QString id;
        while (id.isEmpty() && clock.elapsed() < 10000)
            id = visibleWindowOf(pid);
        const double ms = clock.nsecsElapsed() / 1e6;
        // Escape withdraws it again.
        QProcess::execute(QStringLiteral("xdotool"), {QStringLiteral("windowfocus"), QStringLiteral("--sync"), id});
        QProcess::execute(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("--window"), id,
                                                      QStringLiteral("Escape")});
        QElapsedTimer gone;
        gone.start();
        while (!visibleWindowOf(pid).isEmpty() && gone.elapsed() < 10000)
            QTest::qWait(20);
        QTest::qWait(200);
        return ms;
    };
    std::vector<double> woken;
    for (int run = 0; run < 9; ++run)
        woken.push_back(clickToVisible());
    std::printf("tray click to visible main window: %.1f ms (goal < 200), slowest %.1f ms\n", median(woken),
                *std::max_element(woken.begin(), woken.end()));
    child.kill();
    child.waitForFinished();
    return 0;
}
