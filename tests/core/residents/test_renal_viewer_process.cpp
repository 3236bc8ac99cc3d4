// The tray's dose viewer controller against the built executable's viewer
// child on a real X server: prewarmed hidden, shown by a launch, two quick
// opens one job, stop refusing later opens, a killed child replaced with its
// socket gone, a child that never gets ready or cannot load its data.

#include "core/hub/hub_ipc.h"
#include "core/residents/renal_viewer_process.h"
#include "desktop_harness.h"
#include "overlay_driver.h"
#include "send_signal.h"
#include "temp_home.h"

#include <QDir>
#include <QtTest>

#include <csignal>
#include <unistd.h>

using namespace qo;
using namespace qo::residents;

namespace {

const QString kFixture = QStringLiteral(QO_RENAL_FIXTURE);

QStringList visibleWindowsOf(long long pid)
{
    QByteArray output;
    test::runTool(QStringLiteral("xdotool"), {"search", "--onlyvisible", "--pid", QString::number(pid)}, &output,
                  10000);
    return QString::fromLatin1(output).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

bool processGone(long long pid) { return pid > 0 && ::kill(pid_t(pid), 0) != 0; }

Json launchState(long long job, bool done, const Json& error)
{
    return Json{{"ok", true}, {"job", job}, {"done", done}, {"error", error}};
}

} // namespace

class TestRenalViewerProcess : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TempHome> m_home;

    ChildCommand viewerCommand() const
    {
        ChildCommand command;
        command.program = test::quillorbitExe();
        command.leading = {QStringLiteral("--internal-renal-dose-viewer")};
        command.baseDir = m_home->baseDir();
        return command;
    }

    void installData()
    {
        for (const char* name : {"renal_dosing.yaml", "antibiotic_mixing.yaml"}) {
            test::writeFile(QDir(m_home->baseDir()).filePath(QStringLiteral("clinical_rules/") + QLatin1String(name)),
                            test::readFile(QDir(kFixture).filePath(QStringLiteral("clinical_rules/") + QLatin1String(name))));
        }
    }

private Q_SLOTS:
    void init()
    {
        m_home = std::make_unique<test::TempHome>();
        installData();
    }
    void cleanup() { m_home.reset(); }

    void prewarmedViewerIsShownByALaunch()
    {
        RenalViewerProcess viewer(viewerCommand());
        QCOMPARE(viewer.status(), launchState(0, true, nullptr));
        QVERIFY(viewer.prewarm());
        const long long pid = viewer.pid();
        QVERIFY(viewer.alive());
        QVERIFY(QRegularExpression(QStringLiteral("^renal-%1-[0-9a-f]{12}$").arg(::getpid())).match(viewer.suffix()).hasMatch());
        QVERIFY(visibleWindowsOf(pid).isEmpty()); // built, hidden
        // Two quick opens: one launch.
        QCOMPARE(viewer.open(), launchState(1, false, nullptr));
        QCOMPARE(viewer.open(), launchState(1, false, nullptr));
        QCOMPARE(viewer.wait_done(1, 20), launchState(1, true, nullptr));
        QVERIFY(test::spinUntil([&] { return !visibleWindowsOf(pid).isEmpty(); }));
        // The next launch reuses the same child.
        QCOMPARE(viewer.open()["job"], Json(2));
        QCOMPARE(viewer.wait_done(2, 20), launchState(2, true, nullptr));
        QCOMPARE(viewer.pid(), pid);
        const QString socket = hub_ipc::socket_path(viewer.suffix());
        viewer.stop();
        QVERIFY(processGone(pid));
        QVERIFY(!QFile::exists(socket));
        QCOMPARE(viewer.open(), (Json{{"ok", false}, {"error", "shutting_down"}}));
        QCOMPARE(viewer.status(), launchState(2, true, nullptr));
        // Its standard error is a start-up log on disk: no log line goes there.
        const QString startup =
            QString::fromUtf8(test::readFile(QDir(m_home->baseDir()).filePath(QStringLiteral("logs/renal-viewer-startup.log"))));
        QVERIFY2(!startup.contains(QStringLiteral("Logger initialized")) && !startup.contains(QStringLiteral(" - INFO - ")),
                 qPrintable(startup));
    }

    void killedChildIsReplaced()
    {
        RenalViewerProcess viewer(viewerCommand());
        QVERIFY(viewer.prewarm());
        const long long first = viewer.pid();
        const QString firstSocket = hub_ipc::socket_path(viewer.suffix());
        QVERIFY(QFile::exists(firstSocket));
        QVERIFY(test::sendSignal(first, SIGKILL) == 0);
        QVERIFY(test::spinUntil([&] { return !viewer.alive(); }));
        // The killed child's socket file goes (its reaper, or the next spawn).
        QCOMPARE(viewer.open()["job"], Json(1));
        QCOMPARE(viewer.wait_done(1, 20), launchState(1, true, nullptr));
        QVERIFY(viewer.pid() != first);
        QVERIFY(!QFile::exists(firstSocket));
        QVERIFY(!visibleWindowsOf(viewer.pid()).isEmpty());
        viewer.stop();
    }

    void launchFailures_data()
    {
        QTest::addColumn<bool>("dataLoads");
        QTest::addColumn<bool>("childServes");
        // A viewer whose files cannot load ends without reporting ready.
        QTest::newRow("data cannot load") << false << true;
        // A child that never serves its endpoint (and ignores the pipe's end).
        QTest::newRow("never ready") << true << false;
    }
    void launchFailures()
    {
        QFETCH(bool, dataLoads);
        QFETCH(bool, childServes);
        if (!dataLoads)
            QVERIFY(QDir(QDir(m_home->baseDir()).filePath(QStringLiteral("clinical_rules"))).removeRecursively());
        ChildCommand command = viewerCommand();
        if (!childServes) {
            command.program = QStringLiteral("/bin/sh");
            command.leading = {QStringLiteral("-c"), QStringLiteral("trap '' TERM; sleep 60"), QStringLiteral("sh")};
        }
        RenalViewerTimings timings;
        // A child that never serves is given up after these short limits; one
        // whose data cannot load ends by itself, which ends both waits at
        // once, so it gets the usual limits and can tell why on a slow machine.
        if (!childServes) {
            timings.launchSeconds = 1.5;
            timings.readySeconds = 1.0;
        }
        timings.reapWaitMs = 200;
        timings.terminateWaitMs = 200;
        RenalViewerProcess viewer(command, timings);
        QVERIFY(!viewer.prewarm());
        QCOMPARE(viewer.open()["job"], Json(1));
        QCOMPARE(viewer.wait_done(1, 20), launchState(1, true, "open_failed"));
        const long long pid = viewer.pid();
        QVERIFY(processGone(pid)); // ended, even one that ignores SIGTERM
        QVERIFY(!QFile::exists(hub_ipc::socket_path(viewer.suffix())));
        if (!dataLoads) {
            const QByteArray log = test::readFile(QDir(m_home->baseDir()).filePath(QStringLiteral("logs/renal-viewer-startup.log")));
            QVERIFY2(log.contains("Renal dose data could not load"), log.constData());
        }
        viewer.stop();
    }

    void stopDuringALaunchEndsIt()
    {
        ChildCommand command = viewerCommand();
        command.program = QStringLiteral("/bin/sh");
        command.leading = {QStringLiteral("-c"), QStringLiteral("sleep 60"), QStringLiteral("sh")};
        RenalViewerProcess viewer(command);
        QCOMPARE(viewer.open()["job"], Json(1));
        QVERIFY(test::spinUntil([&] { return viewer.alive(); }));
        const long long pid = viewer.pid();
        QElapsedTimer timer;
        timer.start();
        viewer.stop();
        QVERIFY(timer.elapsed() < 5000);
        QCOMPARE(viewer.status(), launchState(1, true, nullptr));
        QVERIFY(processGone(pid));
        QCOMPARE(viewer.open()["error"], Json("shutting_down"));
    }
};

QTEST_MAIN(TestRenalViewerProcess)
#include "test_renal_viewer_process.moc"
