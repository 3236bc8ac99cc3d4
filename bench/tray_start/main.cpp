// Starts the built tray the way a clinician does (no arguments, a desktop
// with a tray host and a notification daemon) and prints, over several runs,
// the time from exec to the global hotkeys being registered and to the end of
// start-up, and the tray's resident memory once idle; then, over several
// rounds, the memory of every process of the idle tray tree and of CopyQ's.
//
// Needs an X display: tests/support/desktop_session.sh build/bench/tray_start/bench_tray_start
// [--exe <other build's quillorbit>] (before/after in one sitting) [--memory-only]
// [--ssl-cert-file] (keep SSL_CERT_FILE, as behind a TLS-inspecting proxy)

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <map>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

constexpr int kRuns = 9;
constexpr int kIdleMs = 3000;
constexpr int kTreeIdleMs = 5000;
constexpr int kTreeRounds = 5;

QString g_executable = QStringLiteral(QUILLORBIT_EXE);
bool g_keepCertFile = false;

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


// ---- the memory of a process tree --------------------------------------------

struct Memory {
    qint64 pssKb = 0;
    qint64 ussKb = 0;
    qint64 dirtyKb = 0;
};

Memory memoryOf(qint64 pid)
{
    const QString rollup = QStringLiteral("/proc/%1/smaps_rollup").arg(pid);
    Memory m;
    m.pssKb = procField(rollup, "Pss:");
    m.dirtyKb = procField(rollup, "Private_Dirty:");
    m.ussKb = procField(rollup, "Private_Clean:") + m.dirtyKb;
    return m;
}

QList<qint64> childrenOf(qint64 pid)
{
    QList<qint64> found;
    QDirIterator tasks(QStringLiteral("/proc/%1/task").arg(pid), QDir::Dirs | QDir::NoDotAndDotDot);
    while (tasks.hasNext()) {
        QFile file(tasks.next() + QStringLiteral("/children"));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray& word : file.readAll().simplified().split(' '))
            if (!word.isEmpty() && !found.contains(word.toLongLong()))
                found << word.toLongLong();
    }
    return found;
}

// Children started detached (the dose viewer) leave the tree; they carry
// their owner's pid in their control suffix ("renal-<pid>-<hex>").
QList<qint64> detachedChildrenOf(qint64 owner)
{
    QList<qint64> found;
    const QByteArray mark = '-' + QByteArray::number(owner) + '-';
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool numeric = false;
        const qint64 pid = entry.toLongLong(&numeric);
        if (!numeric)
            continue;
        QFile file(QStringLiteral("/proc/%1/cmdline").arg(pid));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const QList<QByteArray> args = file.readAll().split('\0');
        const qsizetype at = args.indexOf(QByteArray("--control-suffix"));
        if (at >= 0 && args.value(at + 1).contains(mark))
            found << pid;
    }
    return found;
}

QList<qint64> treeOf(qint64 root)
{
    QList<qint64> tree{root};
    for (qsizetype i = 0; i < tree.size(); ++i)
        tree += childrenOf(tree[i]);
    for (qint64 pid : detachedChildrenOf(root))
        if (!tree.contains(pid))
            tree << pid;
    return tree;
}

// The program and its role (the first argument), as a short label.
QString labelOf(qint64 pid)
{
    QFile file(QStringLiteral("/proc/%1/cmdline").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("?");
    const QList<QByteArray> args = file.readAll().split('\0');
    QString label = QFileInfo(QString::fromLocal8Bit(args.value(0))).fileName();
    if (args.size() > 1 && !args[1].isEmpty())
        label += u' ' + QString::fromLocal8Bit(args[1]).left(40);
    else if (label.compare(u"quillorbit", Qt::CaseInsensitive) == 0)
        label += QStringLiteral(" (tray)");
    return label;
}

// Where a process's proportional memory goes, by kind of mapping.
std::map<QString, Memory> breakdownOf(qint64 pid)
{
    QFile file(QStringLiteral("/proc/%1/smaps").arg(pid));
    std::map<QString, Memory> kinds;
    if (!file.open(QIODevice::ReadOnly))
        return kinds;
    QString kind;
    for (const QByteArray& line : file.readAll().split('\n')) {
        if (line.isEmpty())
            continue;
        const QList<QByteArray> parts = line.simplified().split(' ');
        if (!parts[0].endsWith(':')) { // a mapping's first line: range, perms, offset, device, inode, path
            const QString path = QString::fromLocal8Bit(parts.size() > 5 ? parts.mid(5).join(' ') : QByteArray());
            if (path.isEmpty())
                kind = QStringLiteral("anonymous (heap arenas, stacks)");
            else if (path == u"[heap]")
                kind = QStringLiteral("[heap]");
            else if (path.startsWith(u'['))
                kind = QStringLiteral("other kernel maps");
            else if (path.contains(u"libGL") || path.contains(u"libEGL") || path.contains(u"_dri") ||
                     path.contains(u"libLLVM") || path.contains(u"libgallium") || path.contains(u"libdrm") ||
                     path.contains(u"glx") || path.contains(u"/dev/dri"))
                kind = QStringLiteral("GL and DRI");
            else if (path.contains(u"fontconfig") || path.endsWith(u".ttf") || path.endsWith(u".otf") ||
                     path.endsWith(u".ttc") || path.contains(u"/fonts/"))
                kind = QStringLiteral("fonts");
            else if (path.contains(u"libQt6") || path.contains(u"libQt5") || path.contains(u"/plugins/"))
                kind = QStringLiteral("Qt libraries and plug-ins");
            else if (path.contains(u"quillorbit") || path.contains(u"libqo_"))
                kind = QStringLiteral("our executable and libraries");
            else if (path.contains(u"/memfd:") || path.startsWith(u"/dev/shm") || path.contains(u"SYSV"))
                kind = QStringLiteral("shared memory (images)");
            else if (path.contains(u".so"))
                kind = QStringLiteral("other libraries");
            else
                kind = QStringLiteral("other files");
            continue;
        }
        if (line.startsWith("Pss:"))
            kinds[kind].pssKb += line.mid(4).trimmed().split(' ').value(0).toLongLong();
        else if (line.startsWith("Private_Clean:"))
            kinds[kind].ussKb += line.mid(14).trimmed().split(' ').value(0).toLongLong();
        else if (line.startsWith("Private_Dirty:")) {
            const qint64 kb = line.mid(14).trimmed().split(' ').value(0).toLongLong();
            kinds[kind].ussKb += kb;
            kinds[kind].dirtyKb += kb;
        }
    }
    return kinds;
}

// One sample of a tree: each process's memory by its label, in tree order,
// and where each one's memory goes.
struct TreeSample {
    std::vector<std::pair<QString, Memory>> processes;
    std::map<QString, std::map<QString, Memory>> kinds;
    Memory total;
};

TreeSample sampleTree(qint64 root)
{
    TreeSample sample;
    for (qint64 pid : treeOf(root)) {
        const Memory m = memoryOf(pid);
        if (m.pssKb < 0)
            continue;
        const QString label = labelOf(pid);
        sample.processes.emplace_back(label, m);
        sample.kinds[label] = breakdownOf(pid);
        sample.total.pssKb += m.pssKb;
        sample.total.ussKb += m.ussKb;
        sample.total.dirtyKb += m.dirtyKb;
    }
    return sample;
}

template <typename T>
T median(std::vector<T> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? T() : values[values.size() / 2];
}

Memory medianOf(const std::vector<Memory>& samples)
{
    std::vector<qint64> pss, uss, dirty;
    for (const Memory& m : samples) {
        pss.push_back(m.pssKb);
        uss.push_back(m.ussKb);
        dirty.push_back(m.dirtyKb);
    }
    return {median(pss), median(uss), median(dirty)};
}

// Per process (by label) and for the tree, the median of each figure over
// the rounds; where the memory goes, from the round nearest the median.
Memory printTree(const char* title, const std::vector<TreeSample>& rounds)
{
    if (rounds.empty())
        return {};
    std::vector<QString> labels;
    std::map<QString, std::vector<Memory>> byLabel;
    std::vector<Memory> totals;
    for (const TreeSample& round : rounds) {
        for (const auto& [label, m] : round.processes) {
            if (!byLabel.count(label))
                labels.push_back(label);
            byLabel[label].push_back(m);
        }
        totals.push_back(round.total);
    }
    const Memory total = medianOf(totals);
    std::printf("%s: %zu processes after %d s idle, median of %zu rounds (KiB)\n", title, labels.size(),
                kTreeIdleMs / 1000, rounds.size());
    std::printf("  %-52s %8s %8s %8s\n", "process", "PSS", "USS", "dirty");
    const TreeSample* typical = &rounds.front();
    for (const TreeSample& round : rounds)
        if (std::llabs(round.total.pssKb - total.pssKb) < std::llabs(typical->total.pssKb - total.pssKb))
            typical = &round;
    for (const QString& label : labels) {
        const Memory m = medianOf(byLabel[label]);
        std::printf("  %-52s %8lld %8lld %8lld\n", qPrintable(label), m.pssKb, m.ussKb, m.dirtyKb);
        if (typical->kinds.count(label))
            for (const auto& [kind, k] : typical->kinds.at(label))
                if (k.pssKb >= 256)
                    std::printf("      %-48s %8lld %8lld %8lld\n", qPrintable(kind), k.pssKb, k.ussKb, k.dirtyKb);
    }
    std::printf("  %-52s %8lld %8lld %8lld\n", "total (median of the rounds' totals)", total.pssKb, total.ussKb,
                total.dirtyKb);
    return total;
}

// The first start opens the main window by itself; a clinician closes it and
// its process stays, hidden. Escape withdraws it as the close button does.
void hideMainWindow(qint64 root)
{
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < 15000) {
        for (qint64 pid : treeOf(root)) {
            if (!labelOf(pid).contains(u"--internal-main-window"))
                continue;
            QProcess search;
            search.start(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                                     QStringLiteral("--pid"), QString::number(pid)});
            search.waitForFinished(5000);
            const QStringList windows =
                QString::fromLatin1(search.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts);
            if (windows.isEmpty())
                continue;
            for (const QString& window : windows)
                QProcess::execute(QStringLiteral("xdotool"),
                                  {QStringLiteral("key"), QStringLiteral("--window"), window, QStringLiteral("Escape")});
            return;
        }
        QThread::msleep(100);
    }
    std::fprintf(stderr, "the main window did not show; measured without it\n");
}

Run startOnce(TreeSample* tree = nullptr)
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
    // The dose tables, so that the dose viewer stays resident as at a hospital.
    QDir().mkpath(r + "/base/clinical_rules");
    for (const char* name : {"renal_dosing.yaml", "antibiotic_mixing.yaml"})
        QFile::copy(QStringLiteral(QO_RENAL_FIXTURE "/clinical_rules/") + QLatin1String(name),
                    r + "/base/clinical_rules/" + QLatin1String(name));
    // The shipped icons, as an installed tree seeds them into the base folder.
    QDir().mkpath(r + "/base/assets");
    for (const QString& name : QDir(QStringLiteral(QO_ASSETS_DIR)).entryList(QDir::Files))
        QFile::copy(QStringLiteral(QO_ASSETS_DIR "/") + name, r + "/base/assets/" + name);
    QFile config(r + "/base/config.yaml");
    if (config.open(QIODevice::WriteOnly))
        config.write("hotkey: \"ctrl+alt+shift+c\"\n");
    config.close();

    // The log is masked while storing content is off (as here): the tray
    // names the steps it reaches on standard error instead.
    env.insert("QUILLORBIT_START_MARKS", "1");
    // A desktop's own CA store unless asked: an extra CA file (set on build
    // machines) makes a process that opens a TLS connection parse the whole
    // system store into its heap for a while (the main window asks the
    // account server at start).
    if (!g_keepCertFile)
        env.remove("SSL_CERT_FILE");
    QProcess tray;
    tray.setProcessEnvironment(env);
    tray.setProcessChannelMode(QProcess::MergedChannels);
    QByteArray out;
    QElapsedTimer timer;
    timer.start();
    tray.start(g_executable, QStringList{});
    while (timer.elapsed() < 60000 && tray.state() != QProcess::NotRunning) {
        tray.waitForReadyRead(20);
        out += tray.readAllStandardOutput();
        const double now = timer.nsecsElapsed() / 1e6;
        if (run.hotkeysMs < 0 && out.contains("quillorbit-start-mark hotkeys"))
            run.hotkeysMs = now;
        if (run.runningMs < 0 && out.contains("quillorbit-start-mark running")) {
            run.runningMs = now;
            break;
        }
    }
    if (run.runningMs >= 0 && tree) {
        hideMainWindow(tray.processId());
        QThread::msleep(kTreeIdleMs);
        *tree = sampleTree(tray.processId());
    } else if (run.runningMs >= 0) {
        QThread::msleep(kIdleMs);
        const QString proc = QStringLiteral("/proc/%1/").arg(tray.processId());
        run.rssKb = procField(proc + "status", "VmRSS:");
        run.pssKb = procField(proc + "smaps_rollup", "Pss:");
    } else {
        std::fprintf(stderr, "the tray did not finish starting:\n%s\n", out.constData());
    }
    // Never pid 0 (a tray that already ended): that would be this whole process group.
    if (tray.processId() > 1)
        ::kill(static_cast<pid_t>(tray.processId()), SIGTERM);
    if (!tray.waitForFinished(20000)) {
        tray.kill();
        tray.waitForFinished(5000);
    }
    return run;
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    if (const qsizetype at = arguments.indexOf(QStringLiteral("--exe")); at > 0 && at + 1 < arguments.size())
        g_executable = QFileInfo(arguments[at + 1]).absoluteFilePath();
    const bool memoryOnly = arguments.contains(QStringLiteral("--memory-only"));
    g_keepCertFile = arguments.contains(QStringLiteral("--ssl-cert-file"));
    if (qEnvironmentVariableIsEmpty("DISPLAY")) {
        std::fprintf(stderr, "No X display: run under tests/support/desktop_session.sh\n");
        return 2;
    }
    // A desktop like a clinician's: a tray to sit in, a daemon for the notices.
    auto host = startHelper(QStringLiteral("trayer"), {"--edge", "top", "--align", "right", "--SetDockType", "true"});
    auto daemon = startHelper(QStringLiteral("dunst"), {});
    QThread::msleep(500);
    std::printf("executable: %s\n", qPrintable(g_executable));

    startOnce(); // warms the file cache and the font cache
    if (!memoryOnly) {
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
                    *std::min_element(hotkeys.begin(), hotkeys.end()),
                    *std::max_element(hotkeys.begin(), hotkeys.end()));
        std::printf("  exec -> start-up finished  : %7.1f ms  %7.1f  %7.1f\n", median(running),
                    *std::min_element(running.begin(), running.end()),
                    *std::max_element(running.begin(), running.end()));
        std::printf("  idle RSS after %d s        : %7.1f MiB\n", kIdleMs / 1000, median(rss) / 1024.0);
        std::printf("  idle PSS after %d s        : %7.1f MiB\n", kIdleMs / 1000, median(pss) / 1024.0);
    }

    // The two trees in turn, round by round, so that both see the same machine.
    const bool withCopyq = !QStandardPaths::findExecutable(QStringLiteral("copyq")).isEmpty();
    std::vector<TreeSample> ours, peers;
    for (int round = 0; round < kTreeRounds; ++round) {
        TreeSample tree;
        if (startOnce(&tree).runningMs < 0)
            return 1;
        ours.push_back(std::move(tree));
        if (!withCopyq)
            continue;
        // CopyQ, a resident Qt Widgets tray program with its own child, in the same session.
        QTemporaryDir copyqHome;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", copyqHome.path());
        env.insert("XDG_CONFIG_HOME", copyqHome.path() + "/.config");
        env.insert("XDG_DATA_HOME", copyqHome.path() + "/.local/share");
        env.insert("XDG_CACHE_HOME", copyqHome.path() + "/.cache");
        QProcess copyq;
        copyq.setProcessEnvironment(env);
        copyq.setStandardOutputFile(QProcess::nullDevice());
        copyq.setStandardErrorFile(QProcess::nullDevice());
        copyq.start(QStringLiteral("copyq"), {});
        if (copyq.waitForStarted(5000)) {
            QThread::msleep(kTreeIdleMs);
            peers.push_back(sampleTree(copyq.processId()));
        }
        stop(&copyq);
    }
    const Memory tree = printTree("quillorbit", ours);
    if (withCopyq) {
        const Memory peer = printTree("copyq", peers);
        if (peer.pssKb > 0 && peer.dirtyKb > 0)
            std::printf("RATIO quillorbit / copyq   PSS %.2f (target <= 1.0), private dirty %.2f (target <= 1.3)\n",
                        double(tree.pssKb) / peer.pssKb, double(tree.dirtyKb) / peer.dirtyKb);
    } else {
        std::printf("copyq: not installed, no peer figure\n");
    }
    stop(daemon.get());
    stop(host.get());
    return 0;
}
