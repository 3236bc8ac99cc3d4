// Tray processes of the built executable: one tray per installation, the PID
// file, the hand-over of a second start, a lock left by a killed tray, and the
// signal shutdown with its fatal-log marker.

#include "send_signal.h"
#include "temp_home.h"
#include "utils/single_instance.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QtTest>

#include <csignal>
#include <sys/stat.h>
#include <unistd.h>
#include <memory>

namespace {

// Runs the built executable as real processes, each case in its own TempHome, and judges them from
// outside by the PID file, the lock, the logs, the exit status and standard error. The home is
// made before any tray starts, and a case that needs a running tray waits for the PID file to name
// that process before it goes on. enableStorage() decides whether log text can be checked, because
// with storage off the program writes a placeholder instead. Ending a tray goes through SIGTERM,
// so a clean exit with status 0 is part of what the cases check.
constexpr int kWaitMs = 60000;

// The caller owns the process. If a check fails and the case returns early, the QProcess
// destructor kills a tray that is still running, so none outlives its test.
std::unique_ptr<QProcess> startTray()
{
    auto process = std::make_unique<QProcess>();
    process->start(qo::test::quillorbitExe(), QStringList{});
    if (!process->waitForStarted(30000))
        qWarning("the tray did not start");
    return process;
}

// The base folder also holds quillorbit.lock, config.yaml and logs/, which the cases below reach
// by the same kind of path.
QString pidFile(const qo::test::TempHome& home) { return QDir(home.baseDir()).filePath("quillorbit.pid"); }

// The PID named by the file, or 0.
qint64 pidInFile(const qo::test::TempHome& home)
{
    const QByteArray text = qo::test::readFile(pidFile(home));
    // The newline is part of the match, so a half-written number does not count. "PID: 4321\n"
    // gives 4321, while "PID: 43" without its line end and "PID: not-a-number\n" both give 0.
    const QRegularExpressionMatch m = QRegularExpression("^PID: (\\d+)\\n").match(QString::fromUtf8(text));
    return m.hasMatch() ? m.captured(1).toLongLong() : 0;
}

// Waits for one particular PID and not just for the file to exist, so a file left by an earlier
// tray cannot end the wait too soon.
bool waitForPid(const qo::test::TempHome& home, qint64 pid)
{
    return QTest::qWaitFor([&] { return pidInFile(home) == pid; }, kWaitMs);
}

void stopTray(QProcess& process)
{
    // A process that has already ended is left alone, so this can also run from a scope guard
    // after a case has stopped halfway.
    if (process.state() == QProcess::NotRunning)
        return;
    qo::test::sendSignal(process.processId(), SIGTERM);
    if (!process.waitForFinished(kWaitMs)) {
        // Last resort after the full wait. A killed process reports CrashExit, so a case that
        // checks exitStatus() afterwards still fails when the tray ignored SIGTERM.
        process.kill();
        process.waitForFinished(5000);
    }
}

// Call this before the tray starts. Without it the logs and the console carry "Content omitted
// (storage disabled)" where the cases look for real messages.
void enableStorage(const qo::test::TempHome& home)
{
    const QString folder = home.path("records");
    QDir().mkpath(folder);
    qo::test::writeFile(QDir(home.baseDir()).filePath("config.yaml"),
                        "specimen_dir: \"" + folder.toUtf8() + "\"\nsave_specimen: true\n");
}

} // namespace

// The cases share no members: each builds its own home and processes, so they can run singly or in
// any order. A slot ending in _data supplies the rows for the slot of the same name.
class TestTrayInstance : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Checks both sides of the hand-over: the second process must explain itself and end with
    // status 0, and the first must keep its PID file and stay up until it is stopped.
    void secondStartHandsOverAndExits()
    {
        qo::test::TempHome home;
        enableStorage(home); // the console lines below are content otherwise
        auto first = startTray();
        QVERIFY(waitForPid(home, first->processId()));
        const QByteArray pidText = qo::test::readFile(pidFile(home));
        // Pins the whole file, from the first line to the last newline. The version is spelled out
        // here, so this pattern has to change together with the program's version.
        QVERIFY2(QRegularExpression("^PID: \\d+\\nStarted: \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\nVersion: 0\\.2\\.154\\n$")
                     .match(QString::fromUtf8(pidText))
                     .hasMatch(),
                 pidText.constData());
        // Asked from the test process, so it shows that the lock is visible to others while the
        // tray runs. The same question after the stop must give the opposite answer.
        QVERIFY(qo::instance::single_instance_lock_held(home.baseDir()));

        QProcess second;
        second.start(qo::test::quillorbitExe(), QStringList{});
        QVERIFY(second.waitForFinished(kWaitMs));
        QCOMPARE(second.exitStatus(), QProcess::NormalExit);
        QCOMPARE(second.exitCode(), 0);
        const QString err = QString::fromUtf8(second.readAllStandardError());
        QVERIFY2(err.contains("Quillorbit - 이미 실행 중"), qPrintable(err));
        // The notice title and its full text, blank line included, must reach standard error, so
        // rewording the message in the program breaks this check.
        QVERIFY2(err.contains("Quillorbit가 이미 실행 중입니다.\n\n시스템 트레이(메뉴 막대) 아이콘을 확인하세요."),
                 qPrintable(err));
        // The console copy of the log is on standard error too.
        QVERIFY2(err.contains("WARNING - Another instance of Quillorbit is already running!"), qPrintable(err));
        QVERIFY(err.contains("WARNING - Exiting due to existing instance"));
        // The running tray's PID file is left alone.
        QCOMPARE(qo::test::readFile(pidFile(home)), pidText);
        QCOMPARE(first->state(), QProcess::Running);

        stopTray(*first);
        QCOMPARE(first->exitStatus(), QProcess::NormalExit);
        QCOMPARE(first->exitCode(), 0);
        QVERIFY(!QFileInfo::exists(pidFile(home)));
        QVERIFY(!qo::instance::single_instance_lock_held(home.baseDir()));
    }

    // The base folder, logs/ and what the tray writes there are owner-only
    // whatever umask it was started under: in a fresh base folder, and in one
    // an earlier run left open to others.
    void ownFilesArePrivate_data()
    {
        QTest::addColumn<QString>("mask");
        QTest::addColumn<bool>("fresh");
        // With umask 000 nothing is masked, so owner-only modes can only come from the program
        // itself. With 022 a plain file creation of 0666 would end as 0644, which the checks for
        // 0600 also catch.
        QTest::newRow("umask 000, fresh base folder") << "000" << true;
        QTest::newRow("umask 022, fresh base folder") << "022" << true;
        QTest::newRow("umask 022, folder left open by an earlier run") << "022" << false;
    }
    void ownFilesArePrivate()
    {
        QFETCH(QString, mask);
        QFETCH(bool, fresh);
        qo::test::TempHome home;
        QDir base(home.baseDir());
        // These flags make mode 0644, and the folder set below adds the three execute bits for
        // 0755, so others can enter the folders and read the files.
        const auto open = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther;
        const auto openFolder = open | QFileDevice::ExeOwner | QFileDevice::ExeGroup | QFileDevice::ExeOther;
        if (fresh) {
            // The tray has to create the base folder itself here, so its mode cannot be inherited
            // from the one TempHome made.
            QVERIFY(base.removeRecursively());
        } else {
            for (const char* name : {"logs/quillorbit.log", "logs/error.log", ".prompt_profiles/profiles.sqlite3"}) {
                qo::test::writeFile(base.filePath(name), "");
                QVERIFY(QFile::setPermissions(base.filePath(name), open));
            }
            // "." stands for the base folder itself, which has to be tightened as well as the
            // folders inside it.
            for (const char* name : {".", "logs", ".prompt_profiles"})
                QVERIFY(QFile::setPermissions(base.filePath(name), openFolder));
        }
        QProcess tray;
        // exec replaces the shell and keeps its process id, so tray.processId() is the tray's own
        // and matches the PID file. The executable's path arrives as $0, outside the script text,
        // so spaces in it do no harm.
        tray.start(QStringLiteral("/bin/sh"),
                   {QStringLiteral("-c"), QStringLiteral("umask %1; exec \"$0\"").arg(mask), qo::test::quillorbitExe()});
        QVERIFY(tray.waitForStarted(30000));
        // Declared after the home and the process, so it runs before either is destroyed, also
        // when a check returns early.
        const auto stop = qScopeGuard([&] { stopTray(tray); });
        QVERIFY(waitForPid(home, tray.processId()));
        // Keeps the permission bits with setuid, setgid and sticky, and drops the file type:
        // 0100600 becomes 0600. A path that cannot be read gives -1, which equals no expected
        // mode.
        auto modeOf = [](const QString& path) {
            struct stat st {};
            return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
        };
        // The prompt store is opened once the tray reads its prompts.
        const QString store = base.filePath(".prompt_profiles/profiles.sqlite3");
        // Polls the mode and not the file's existence. In a fresh folder the value is -1 until the
        // store is created; in the folder left open it starts at 0644 and has to be tightened.
        QTRY_COMPARE_WITH_TIMEOUT(modeOf(store), 0600, kWaitMs);
        QCOMPARE(modeOf(base.filePath(".prompt_profiles")), 0700);
        QCOMPARE(modeOf(base.path()), 0700);
        QCOMPARE(modeOf(base.filePath("logs")), 0700);
        QCOMPARE(modeOf(pidFile(home)), 0600);
        const QStringList logs = QDir(base.filePath("logs")).entryList(QDir::Files | QDir::Hidden);
        // Makes sure that the two main logs are there, since the loop below would pass on an empty
        // list. That loop then covers every other file in logs/, hidden ones included.
        for (const char* name : {"quillorbit.log", "error.log"})
            QVERIFY2(logs.contains(QLatin1String(name)), qPrintable(logs.join(u',')));
        for (const QString& log : logs)
            QVERIFY2(modeOf(base.filePath("logs/" + log)) == 0600, qPrintable(log));
    }

    // Either process may win the race, so the case first finds out which one ended and then holds
    // each to its own role.
    void twoStartsAtOnceLeaveOneTray()
    {
        qo::test::TempHome home;
        auto a = startTray();
        auto b = startTray();
        QTRY_VERIFY_WITH_TIMEOUT(a->state() != QProcess::Running || b->state() != QProcess::Running, kWaitMs);
        // If both have ended, a is taken as the ended one and b as the kept one, and the checks on
        // the kept tray then fail.
        QProcess* ended = a->state() == QProcess::NotRunning ? a.get() : b.get();
        QProcess* kept = ended == a.get() ? b.get() : a.get();
        QCOMPARE(ended->state(), QProcess::NotRunning);
        QCOMPARE(ended->exitStatus(), QProcess::NormalExit);
        QCOMPARE(ended->exitCode(), 0);
        QVERIFY(waitForPid(home, kept->processId()));
        // The survivor stays up.
        QVERIFY(!kept->waitForFinished(1500));
        QCOMPARE(kept->state(), QProcess::Running);
        stopTray(*kept);
        QCOMPARE(kept->exitCode(), 0);
    }

    void killedTrayLeavesNoBlockingLock()
    {
        qo::test::TempHome home;
        // Garbage and another process's id in the PID file are simply replaced.
        qo::test::writeFile(pidFile(home), "PID: not-a-number\n\x01\x02garbage");
        auto first = startTray();
        // Saved before the kill, because processId() returns 0 once the process has ended.
        const qint64 firstPid = first->processId();
        QVERIFY(waitForPid(home, firstPid));
        // SIGKILL cannot be handled, so no cleanup runs and both the lock file and the PID file
        // stay behind.
        first->kill();
        QVERIFY(first->waitForFinished(kWaitMs));
        // The lock file still exists, yet the next tray must start: what counts is whether a live
        // process holds the lock, not whether the file is there.
        QVERIFY(QFileInfo::exists(QDir(home.baseDir()).filePath("quillorbit.lock")));
        QCOMPARE(pidInFile(home), firstPid); // left behind by the killed tray

        auto next = startTray();
        QVERIFY(waitForPid(home, next->processId()));
        QCOMPARE(next->state(), QProcess::Running);
        stopTray(*next);
        QCOMPARE(next->exitCode(), 0);
        QVERIFY(!QFileInfo::exists(pidFile(home)));
    }

    // The assistant's photo copies that a crashed window left in the
    // temporary folder go when the tray starts; a running process's stay.
    void crashedRunsPhotoCopiesGoAtStart()
    {
        qo::test::TempHome home;
        const QString tmp = home.path("tmp");
        QVERIFY(QDir().mkpath(tmp));
        const QByteArray savedTemp = qgetenv("TMPDIR");
        // Set in the test's own environment because startTray() passes that on to its child. The
        // guard below puts it back, and a value that was empty before is removed.
        qputenv("TMPDIR", QFile::encodeName(tmp));
        const auto restore = qScopeGuard([&] { savedTemp.isEmpty() ? qunsetenv("TMPDIR") : qputenv("TMPDIR", savedTemp); });
        QProcess ended;
        // The shell prints its own process id and ends. Once waitForFinished() has returned, that
        // id belongs to a process that is gone.
        ended.start(QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral("echo $$")});
        QVERIFY(ended.waitForFinished(kWaitMs));
        const QString endedPid = QString::fromLatin1(ended.readAllStandardOutput()).trimmed();
        const QString leftover = QDir(tmp).filePath("quillorbit_previous_work_" + endedPid + "_AbC123.png");
        // Uses the id of this test process, which stays alive throughout, so the tray must take
        // the file as still in use.
        const QString inUse = QDir(tmp).filePath(QStringLiteral("quillorbit_prompt_clipboard_%1_AbC123.png").arg(getpid()));
        qo::test::writeFile(leftover, "png");
        qo::test::writeFile(inUse, "png");
        // Not the first start: no window opens by itself.
        qo::test::writeFile(home.userDataDir() + "/main_hub_seen_v1", "1");

        auto tray = startTray();
        QVERIFY(waitForPid(home, tray->processId()));
        QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(leftover), kWaitMs);
        // Checked only after the leftover has gone, so the cleanup has demonstrably been at work
        // in the folder when this file is found intact.
        QVERIFY(QFileInfo::exists(inUse));
        stopTray(*tray);
        QCOMPARE(tray->exitCode(), 0);
    }

    void unhandledStartFailureEndsWithStatusOne()
    {
        qo::test::TempHome home;
        enableStorage(home);
        // A folder in the place of the lock file makes opening it for writing fail for any user,
        // root included, which file permissions would not.
        QDir().mkpath(QDir(home.baseDir()).filePath("quillorbit.lock")); // the lock cannot be opened
        QProcess tray;
        tray.start(qo::test::quillorbitExe(), QStringList{});
        QVERIFY(tray.waitForFinished(kWaitMs));
        QCOMPARE(tray.exitStatus(), QProcess::NormalExit);
        QCOMPARE(tray.exitCode(), 1);
        QVERIFY(!QFileInfo::exists(pidFile(home)));
        const QString fatal = QString::fromUtf8(qo::test::readFile(QDir(home.baseDir()).filePath("logs/fatal.log")));
        // The record begins after a newline, so something must precede it in the file. It holds
        // the exception's type, its message on one line and the header of the main thread's stack.
        QVERIFY2(QRegularExpression("\\n\\[[-0-9 :]+\\] Unhandled exception in main: OsError\\nOsError: .+\\n"
                                    "Current thread \\d+ \\(Quillorbit\\)")
                     .match(fatal)
                     .hasMatch(),
                 qPrintable(fatal));
        const QString errors = QString::fromUtf8(qo::test::readFile(QDir(home.baseDir()).filePath("logs/error.log")));
        // The log prefix names the source file of the handler, so moving the handler changes this
        // text. The line number after the colon is left open.
        QVERIFY(errors.contains("ERROR - [role_dispatch.cpp:"));
        QVERIFY(errors.contains(" - Unhandled exception in main: "));
    }

    // No display to show anything on (no DISPLAY, an X server that is gone):
    // a clear line last on standard error, the fatal log's record, a failure
    // status, and no PID file or lock left behind.
    void noDisplayFailsClearly_data()
    {
        QTest::addColumn<QString>("display");
        // An empty value leaves DISPLAY unset, while the second row names a server that nothing is
        // expected to answer for.
        QTest::newRow("DISPLAY unset") << QString();
        QTest::newRow("no X server there") << QStringLiteral(":97");
    }
    void noDisplayFailsClearly()
    {
        QFETCH(QString, display);
        qo::test::TempHome home;
        enableStorage(home);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.remove(QStringLiteral("DISPLAY"));
        environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
        // A platform set for the test run, such as offscreen, would let the tray start without any
        // display, so it must not reach the child.
        environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
        if (!display.isEmpty())
            environment.insert(QStringLiteral("DISPLAY"), display);
        QProcess tray;
        tray.setProcessEnvironment(environment);
        tray.start(qo::test::quillorbitExe(), QStringList{});
        QVERIFY(tray.waitForFinished(kWaitMs));
        QCOMPARE(tray.exitStatus(), QProcess::NormalExit);
        QCOMPARE(tray.exitCode(), 1);
        const QString err = QString::fromUtf8(tray.readAllStandardError());
        // After the console copy of the log's record, where a person at a terminal reads it.
        const QStringList lines = err.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QVERIFY2(!lines.isEmpty() && lines.last().startsWith(QStringLiteral("화면(X 디스플레이)에 연결할 수 없습니다.")),
                 qPrintable(err));
        // The sentence for the user may appear only once, so the console copy of the log must not
        // repeat it.
        QCOMPARE(err.count(QStringLiteral("화면(X 디스플레이)")), 1);
        QVERIFY2(err.contains(" - ERROR - Cannot connect to the X display (DISPLAY="), qPrintable(err));
        const QString fatal = QString::fromUtf8(qo::test::readFile(QDir(home.baseDir()).filePath("logs/fatal.log")));
        QVERIFY2(QRegularExpression("\\n\\[[-0-9 :]+\\] Cannot connect to the X display(\\n|$)").match(fatal).hasMatch(),
                 qPrintable(fatal));
        const QString errors = QString::fromUtf8(qo::test::readFile(QDir(home.baseDir()).filePath("logs/error.log")));
        QVERIFY(errors.contains("Cannot connect to the X display (DISPLAY="));
        QVERIFY(!QFileInfo::exists(pidFile(home)));
        QVERIFY(!qo::instance::single_instance_lock_held(home.baseDir()));
    }

    void signalShutdownWritesMarker_data()
    {
        QTest::addColumn<bool>("storage");
        QTest::addColumn<int>("signalNumber");
        QTest::addColumn<QString>("marker");
        // The marker is the exact text expected in the fatal log. With storage off even the
        // signal's name is withheld, so that row expects the neutral line.
        QTest::newRow("SIGTERM, storage on") << true << int(SIGTERM) << "Received signal: SIGTERM (15)";
        QTest::newRow("SIGINT, storage on") << true << int(SIGINT) << "Received signal: SIGINT (2)";
        QTest::newRow("SIGTERM, storage off") << false << int(SIGTERM) << "Application diagnostic (content omitted)";
    }
    void signalShutdownWritesMarker()
    {
        QFETCH(bool, storage);
        QFETCH(int, signalNumber);
        QFETCH(QString, marker);
        qo::test::TempHome home;
        if (storage)
            enableStorage(home);
        auto tray = startTray();
        // The signal is sent only once the tray is up; one that came too early could meet the
        // default action, which ends a process abnormally.
        QVERIFY(waitForPid(home, tray->processId()));
        qo::test::sendSignal(tray->processId(), signalNumber);
        QVERIFY(tray->waitForFinished(kWaitMs));
        // NormalExit shows that the signal was handled, since a process ended by the signal itself
        // would report CrashExit.
        QCOMPARE(tray->exitStatus(), QProcess::NormalExit);
        QCOMPARE(tray->exitCode(), 0);
        QVERIFY(!QFileInfo::exists(pidFile(home)));
        QVERIFY(!qo::instance::single_instance_lock_held(home.baseDir()));

        const QString fatal = QString::fromUtf8(qo::test::readFile(QDir(home.baseDir()).filePath("logs/fatal.log")));
        const QString stamp = "\\[\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\] ";
        // Goes into a pattern as it stands, so its parentheses are escaped by hand. The marker is
        // plain text and is escaped where it is used; otherwise "(15)" would be read as a group.
        const QString first = storage ? "Fault handler enabled" : "Application diagnostic \\(content omitted\\)";
        QVERIFY2(QRegularExpression("^" + stamp + first + "\\n").match(fatal).hasMatch(), qPrintable(fatal));
        // The signal's marker, then the stack of the main thread.
        QVERIFY2(QRegularExpression("\\n" + stamp + QRegularExpression::escape(marker) +
                                    "\\nCurrent thread \\d+ \\(Quillorbit\\), most recent call first:\\n")
                     .match(fatal)
                     .hasMatch(),
                 qPrintable(fatal));
        // Compares in both directions: the signal text must be there with storage on and must be
        // absent with storage off.
        QCOMPARE(fatal.contains("Received signal"), storage);

        const QString log = QString::fromUtf8(qo::test::readFile(QDir(home.baseDir()).filePath("logs/quillorbit.log")));
        QCOMPARE(log.contains("Initiating shutdown due to signal..."), storage);
        QCOMPARE(log.contains("Content omitted (storage disabled)"), !storage);
        // The console copy follows the same content rule as the files.
        const QByteArray console = tray->readAllStandardError();
        QCOMPARE(console.contains("Quillorbit cleanup handler called"), storage);
        QCOMPARE(console.contains("PID file removed: "), storage);
        QCOMPARE(console.contains("Content omitted (storage disabled)"), !storage);
    }
};

// The test itself gets only a QCoreApplication and so needs no display; the trays it starts bring
// their own GUI.
QTEST_GUILESS_MAIN(TestTrayInstance)
#include "test_tray_instance.moc"
