// Starts the built tray the way a clinician does (no arguments, a desktop
// with a tray host and a notification daemon) and prints, over several runs,
// the time from exec to the global hotkeys being registered and to the end of
// start-up, and the tray's resident memory once idle.
//
// Needs an X display: tests/support/desktop_session.sh build/bench/tray_start/bench_tray_start

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

constexpr int kRuns = 9;
constexpr int kIdleMs = 3000;

struct Run {
    double hotkeysMs = -1;
    double runningMs = -1;
    qint64 rssKb = -1;
    qint64 pssKb = -1;
};

qint64 procField(const QString& path, const QByteArray& field)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : file.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(field.size()).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

// A helper desktop program when it is installed; null otherwise.
std::unique_ptr<QProcess> startHelper(const QString& program, const QStringList& arguments)
{
    if (QStandardPaths::findExecutable(program).isEmpty())
        return nullptr;
    auto process = std::make_unique<QProcess>();
    process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process->setStandardOutputFile(QProcess::nullDevice());
    process->start(program, arguments);
    process->waitForStarted(5000);
    return process;
}

void stop(QProcess* process)
{
    if (!process || process->state() == QProcess::NotRunning)
        return;
    process->terminate();
    if (!process->waitForFinished(10000)) {
        process->kill();
        process->waitForFinished(5000);
    }
}

Run startOnce()
{
    Run run;
    QTemporaryDir home;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    const QString r = home.path();
    const QStringList vars = {"HOME=/home", "XDG_DATA_HOME=/home/.local/share", "XDG_CONFIG_HOME=/home/.config",
                              "XDG_CACHE_HOME=/home/.cache", "APPDATA=/appdata", "LOCALAPPDATA=/localappdata",
                              "QUILLORBIT_BASE_DIR=/base"};
    for (const QString& var : vars) {
        const QString value = r + var.section('=', 1);
        QDir().mkpath(value);
        env.insert(var.section('=', 0, 0), value);
    }
    QFile config(r + "/base/config.yaml");
    if (config.open(QIODevice::WriteOnly))
        config.write("hotkey: \"ctrl+alt+shift+c\"\n");
    config.close();

    QProcess tray;
    tray.setProcessEnvironment(env);
    tray.setProcessChannelMode(QProcess::SeparateChannels);
    QByteArray out;
    QElapsedTimer timer;
    timer.start();
    tray.start(QStringLiteral(QUILLORBIT_EXE), QStringList{});
    while (timer.elapsed() < 60000 && tray.state() != QProcess::NotRunning) {
        tray.waitForReadyRead(20);
        out += tray.readAllStandardOutput();
        const double now = timer.nsecsElapsed() / 1e6;
        if (run.hotkeysMs < 0 && out.contains("Hotkeys configured"))
            run.hotkeysMs = now;
        if (run.runningMs < 0 && out.contains("Quillorbit is now running")) {
            run.runningMs = now;
            break;
        }
    }
    if (run.runningMs >= 0) {
        QThread::msleep(kIdleMs);
        const QString proc = QStringLiteral("/proc/%1/").arg(tray.processId());
        run.rssKb = procField(proc + "status", "VmRSS:");
        run.pssKb = procField(proc + "smaps_rollup", "Pss:");
    } else {
        std::fprintf(stderr, "the tray did not finish starting:\n%s\n", out.constData());
    }
    ::kill(static_cast<pid_t>(tray.processId()), SIGTERM);
    if (!tray.waitForFinished(20000)) {
        tray.kill();
        tray.waitForFinished(5000);
    }
    return run;
}

template <typename T>
T median(std::vector<T> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? T() : values[values.size() / 2];
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    if (qEnvironmentVariableIsEmpty("DISPLAY")) {
        std::fprintf(stderr, "No X display: run under tests/support/desktop_session.sh\n");
        return 2;
    }
    // A desktop like a clinician's: a tray to sit in, a daemon for the notices.
    auto host = startHelper(QStringLiteral("trayer"), {"--edge", "top", "--align", "right", "--SetDockType", "true"});
    auto daemon = startHelper(QStringLiteral("dunst"), {});
    QThread::msleep(500);

    startOnce(); // warms the file cache and the font cache
    std::vector<double> hotkeys, running;
    std::vector<qint64> rss, pss;
    for (int i = 0; i < kRuns; ++i) {
        const Run run = startOnce();
        if (run.runningMs < 0)
            return 1;
        hotkeys.push_back(run.hotkeysMs);
        running.push_back(run.runningMs);
        rss.push_back(run.rssKb);
        pss.push_back(run.pssKb);
    }
    std::printf("tray start, %d runs (median / min / max)\n", kRuns);
    std::printf("  exec -> hotkeys registered : %7.1f ms  %7.1f  %7.1f\n", median(hotkeys),
                *std::min_element(hotkeys.begin(), hotkeys.end()), *std::max_element(hotkeys.begin(), hotkeys.end()));
    std::printf("  exec -> start-up finished  : %7.1f ms  %7.1f  %7.1f\n", median(running),
                *std::min_element(running.begin(), running.end()), *std::max_element(running.begin(), running.end()));
    std::printf("  idle RSS after %d s        : %7.1f MiB\n", kIdleMs / 1000, median(rss) / 1024.0);
    std::printf("  idle PSS after %d s        : %7.1f MiB\n", kIdleMs / 1000, median(pss) / 1024.0);
    stop(daemon.get());
    stop(host.get());
    return 0;
}
