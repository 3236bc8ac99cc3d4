// The history window of the running tray at a ward's volume, on a real X
// server at 1920x1080: a job store of 5,000 jobs (500 failed or waiting for
// input, plus a damaged task.json and two links the store skips) is on disk
// when the tray starts. The tray menu's history command opens the resident
// window; the jobs waiting for the clinician, with their count, come in
// first and the rest follows page after page. Once the list is complete the
// window only asks for changes, so the tray stays idle while it is open.
// Removing the store folder under the open window loses nothing shown.
// The figures are printed; the goals live in bench/history_window.
#include "capture_flow_testing.h"
#include "core/hub/hub_ipc.h"
#include "core/inbox/command_inbox.h"
#include "desktop_harness.h"
#include "job_store_fixture.h"
#include "temp_home.h"
#include "test_server_process.h"
#include "tray_e2e_harness.h"

#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QtTest>

#include <unistd.h>

using namespace qo;
using namespace qo::test::e2e;

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr double kSlowdown = 3.0;
#else
constexpr double kSlowdown = 1.0;
#endif

constexpr int kJobs = 5000;

// User and system CPU time of a process, in seconds (-1 when it is gone).
double cpuSeconds(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray line = stat.readAll();
    // Fields after the command name, which is in parentheses and may hold spaces.
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return -1;
    return double(fields[11].toLongLong() + fields[12].toLongLong()) / double(::sysconf(_SC_CLK_TCK));
}

} // namespace

class TestHistoryVolumeE2e : public QObject, protected test::e2e::TrayFixture {
    Q_OBJECT

    QString m_storage;
    test::JobStoreCounts m_counts;

    // The figure of the last log line that matches, or -1.
    qint64 logged(const QString& pattern)
    {
        const QRegularExpression re(pattern);
        qint64 value = -1;
        for (auto it = re.globalMatch(trayLog()); it.hasNext();)
            value = it.next().captured(1).toLongLong();
        return value;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(setUpDesktop({.notifications = false}));
        m_storage = storageFolder();
        QVERIFY(writeCaptureHome());
        QVERIFY(test::writeJobStore(m_storage, kJobs, &m_counts));
        QCOMPARE(m_counts.waiting, kJobs / 10);
        const QString screenPath = writeScreen();
        QVERIFY(!screenPath.isEmpty());

        QVERIFY(startTray(captureEnvironment(screenPath)));
        QVERIFY2(test::spinUntil(trayAnswers, kWait),
                 qPrintable(trayLog()));
        // The resident window is ready (hidden) before it is asked for.
        QVERIFY(waitForLog(QStringLiteral("History prewarm started PID=")));
    }

    void cleanupTestCase()
    {
        tearDownDesktop();
    }

    void waitingJobsFirstThenTheWholeStoreThenIdle()
    {
        QElapsedTimer clock;
        clock.start();
        inbox::queue_streamdeck_command(QStringLiteral("history"), inbox());
        QVERIFY2(test::spinUntil([] { return visibleHistoryWindows().size() == 1; }, kWait), qPrintable(trayLog()));
        const qint64 visibleMs = clock.elapsed();

        // Every job waiting for the clinician is listed, and counted, first.
        const QString waitingLine = QStringLiteral("History jobs waiting for the user shown: count=%1 after_ms=(\\d+)")
                                        .arg(m_counts.waiting);
        QVERIFY2(test::spinUntil([&] { return logged(waitingLine) >= 0; }, kWait), qPrintable(trayLog()));
        const qint64 waitingSeenMs = clock.elapsed();
        const QString completeLine = QStringLiteral("History job list complete: jobs=%1 waiting=%2 after_ms=(\\d+)")
                                         .arg(m_counts.jobs)
                                         .arg(m_counts.waiting);
        QVERIFY2(test::spinUntil([&] { return logged(completeLine) >= 0; }, kWait), qPrintable(trayLog()));
        const qint64 completeSeenMs = clock.elapsed();
        qInfo("history window visible %lld ms after the menu command; waiting jobs and their count shown %lld ms after "
              "the show (seen by the test at %lld ms); list of %d jobs complete %lld ms after the show (seen at %lld ms)",
              visibleMs, logged(waitingLine), waitingSeenMs, m_counts.jobs, logged(completeLine), completeSeenMs);

        // Open and complete: the tray only answers "nothing changed" now.
        const qint64 trayPid = tray().processId();
        const double before = cpuSeconds(trayPid);
        QElapsedTimer window;
        window.start();
        QVERIFY(!test::spinUntil([] { return visibleHistoryWindows().isEmpty(); }, 5000)); // stays open for 5 s
        const double used = cpuSeconds(trayPid) - before;
        const double share = 100.0 * used / (double(window.elapsed()) / 1000.0);
        qInfo("tray CPU while the complete window stays open: %.1f %% of one core over %.1f s", share,
              double(window.elapsed()) / 1000.0);
        // A full pass over 5,000 jobs every second costs far more than this
        // (in the sanitizer build, whose code runs about three times slower, 15 %).
        QVERIFY2(share < 5.0 * kSlowdown, qPrintable(QStringLiteral("%1 %").arg(share)));

        // The store's folder goes while the window is open: the tray keeps
        // its jobs, the window keeps its list and the tray keeps answering.
        QVERIFY(QDir(m_storage + QStringLiteral("/_history/work_records")).removeRecursively());
        const Json listed = ask(Json{{"command", "tasks"}, {"action", "list"}});
        QCOMPARE(listed.value("count", -1), m_counts.jobs);
        QVERIFY(!test::spinUntil([] { return visibleHistoryWindows().isEmpty(); }, 2000));
        QCOMPARE(tray().state(), QProcess::Running);
        const qint64 child = logged(QStringLiteral("History prewarm started PID=(\\d+)"));
        QVERIFY(child > 0 && QFileInfo::exists(QStringLiteral("/proc/%1").arg(child)));
    }
};

QTEST_MAIN(TestHistoryVolumeE2e)
#include "test_history_volume_e2e.moc"
