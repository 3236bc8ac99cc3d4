// Several real processes writing the history and the job store: appends never
// interleave, and a writer killed at any moment leaves only whole entries and
// readable task.json files.

#include "core/jobs/history_log.h"
#include "core/jobs/task_store.h"
#include "temp_home.h"
#include "writer_text.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QDirIterator>
#include <QtTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <ctime>

using namespace qo;
using namespace qo::jobs;

namespace {

// The helper's path arrives at compile time as the macro QO_JOBS_WRITER_HELPER, which must expand
// to a string literal because QStringLiteral accepts nothing else.
QString helperExe() { return QStringLiteral(QO_JOBS_WRITER_HELPER); }

// The caller owns the returned process. A failed launch ends the whole run through qFatal, so
// callers use the pointer without a null check. The helper's error output goes straight to the
// test's own, while its standard output stays readable for waitForStarted() below.
std::unique_ptr<QProcess> startHelper(const QStringList& args)
{
    auto process = std::make_unique<QProcess>();
    process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process->start(helperExe(), args);
    if (!process->waitForStarted(30000))
        qFatal("writer helper did not start");
    return process;
}

// Waits for the helper's own "started" line, which QProcess's function of the same name knows
// nothing about: that one reports the launch alone. Gives false after 60 seconds, or when the
// helper ended without the word.
bool waitForStarted(QProcess& process)
{
    QDeadlineTimer deadline(60000);
    while (!deadline.hasExpired()) {
        if (process.canReadLine() && process.readLine().startsWith("started"))
            return true;
        // A helper that has ended sends nothing more, so what is left of its output is searched
        // once instead of looping until the deadline.
        if (process.state() == QProcess::NotRunning)
            return process.readAllStandardOutput().contains("started");
        process.waitForReadyRead(200);
    }
    return false;
}

// Checks that every entry is exactly the text its first line names. Returns the count per tag.
QMap<QString, QList<int>> verifyWhole(const std::vector<HistoryEntry>& entries, int lines)
{
    static const QRegularExpression first(QStringLiteral("^(\\S+) (\\d+) line 0 "));
    QMap<QString, QList<int>> seen;
    for (const HistoryEntry& entry : entries) {
        const auto m = first.match(entry.text);
        if (!m.hasMatch()) {
            qWarning("entry does not start with a writer line: %s", qPrintable(entry.text.left(80)));
            // An empty map means damage, and an empty entry list gives the same result, so a
            // caller that accepts an empty log has to test for that itself.
            return {};
        }
        const QString tag = m.captured(1);
        const int index = m.captured(2).toInt();
        // The text is rebuilt from tag, index and line count and compared in full, so a lost tail
        // or a piece of another entry shows. The line count must be the one the helper was started
        // with.
        if (entry.text != test::writerEntryText(tag, index, lines)) {
            qWarning("entry %s %d is not whole", qPrintable(tag), index);
            return {};
        }
        // Indices are kept in reading order, which lets a caller check completeness and order with
        // one comparison.
        seen[tag] << index;
    }
    return seen;
}

} // namespace

class TestJobsProcesses : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void twoProcessesAppendWithoutInterleaving()
    {
        test::TempHome home;
        const QString storage = home.path("storage");
        QDir().mkpath(storage);
        const int count = 120;
        const int lines = 60; // a few kilobytes per entry: several pages per write
        // Both helpers are started before either is waited for, so that their appends can overlap.
        // The arguments are mode, storage folder, number of entries, tag and lines per entry.
        auto a = startHelper({"append", storage, QString::number(count), "alpha", QString::number(lines)});
        auto b = startHelper({"append", storage, QString::number(count), "beta", QString::number(lines)});
        QVERIFY(a->waitForFinished(240000));
        QVERIFY(b->waitForFinished(240000));
        QCOMPARE(a->exitCode(), 0);
        QCOMPARE(b->exitCode(), 0);

        HistoryReadReport report;
        const auto entries = read_history_entries(storage + "/_history/history.log", &report);
        QCOMPARE(int(entries.size()), 2 * count);
        QCOMPARE(report.damaged_entries, 0);
        QCOMPARE(report.stray_lines, 0);
        const auto seen = verifyWhole(entries, lines);
        QList<int> expected;
        for (int i = 0; i < count; ++i)
            expected << i;
        // Each writer's own entries must come back as 0 to 119 in order. How the two writers
        // alternate is left open.
        QCOMPARE(seen.value("alpha"), expected);
        QCOMPARE(seen.value("beta"), expected);
        // Writers that end normally leave no lock file behind.
        QVERIFY(!QFileInfo::exists(home.userDataDir() + "/history.lock"));
    }

    void killedWriterLeavesOnlyWholeEntries()
    {
        test::TempHome home;
        const QString storage = home.path("storage");
        QDir().mkpath(storage);
        const QString log = storage + "/_history/history.log";
        const int lines = 300; // about 16 kB per entry
        // Entries found in the previous round. All 25 rounds share one log, so harm done by one
        // kill would also show in later rounds.
        int total = 0;
        for (int round = 0; round < 25; ++round) {
            const QString tag = QStringLiteral("r%1").arg(round);
            // The count of 100000 keeps the helper busy until the kill, and a tag per round keeps
            // the entries of different rounds apart.
            auto writer = startHelper({"append", storage, "100000", tag, QString::number(lines)});
            QVERIFY(waitForStarted(*writer));
            // The wait runs through 0, 3, 6, 9 and 12 ms; round 7, for example, waits 6 ms.
            QTest::qWait(round % 5 * 3); // kills at varied points of the write, on purpose
            writer->kill();
            QVERIFY(writer->waitForFinished(30000));

            HistoryReadReport report;
            const auto entries = read_history_entries(log, &report);
            // Unlike the undisturbed run above, damage counts are not required to be zero here:
            // the read has to succeed and what it returns has to be whole.
            QVERIFY(!report.failed);
            const auto seen = verifyWhole(entries, lines);
            QVERIFY2(!seen.isEmpty(), "damaged entry returned");
            // The log must grow in each round, so the killed writer got at least one entry in and
            // the earlier ones were not lost with it.
            QVERIFY(int(entries.size()) > total);
            total = int(entries.size());
            // The newest-first reader agrees with the full read.
            const auto newest = read_newest_history_entries(log, 3);
            // The short read is expected to end with the log's last entry, so its result is in
            // file order too, although it holds the newest ones.
            QCOMPARE(newest.back().text, entries.back().text);
        }
        // A later writer (taking over the dead writer's lock) still appends whole entries.
        auto writer = startHelper({"append", storage, "2", "after", QString::number(lines)});
        QVERIFY(writer->waitForFinished(60000));
        QCOMPARE(writer->exitCode(), 0);
        const auto seen = verifyWhole(read_history_entries(log), lines);
        QCOMPARE(seen.value("after"), (QList<int>{0, 1}));
    }

    void killedJobWriterLeavesValidTaskFiles()
    {
        test::TempHome home;
        const QString storage = home.path("storage");
        QDir().mkpath(storage);
        Json settings = Json::object();
        // The same folder the helper writes to, so the store loaded below reads what the killed
        // writer left.
        settings["specimen_dir"] = toStd(storage);
        const QString records = storage + "/_history/work_records";
        for (int round = 0; round < 12; ++round) {
            auto writer = startHelper({"jobs", storage, "100000"});
            QVERIFY(waitForStarted(*writer));
            QTest::qWait(round % 4 * 7); // kills at varied points of the write, on purpose
            writer->kill();
            QVERIFY(writer->waitForFinished(30000));

            const QStringList folders = QDir(records).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
            // Counts the job folders with a readable task.json, for comparison with what the store
            // lists.
            int jobs = 0;
            for (const QString& name : folders) {
                if (!is_job_id(name))
                    continue; // a staging folder the writer was filling
                const QString task = records + "/" + name + "/task.json";
                if (!QFileInfo::exists(task))
                    continue; // a work record of its own (none here) or a folder being renamed
                const auto parsed = json::tryParse(test::readFile(task));
                QVERIFY2(parsed && parsed->is_object(), qPrintable(task));
                QCOMPARE((*parsed)["schema"], Json(1));
                QCOMPARE((*parsed)["id"], Json(toStd(name)));
                ++jobs;
            }
            QVERIFY(jobs > 0);
            HistoryReadReport report;
            const auto entries = read_history_entries(storage + "/_history/history.log", &report);
            QVERIFY(!report.failed);
            // A kill may come before the first log entry, so an empty log passes. The 30 has to
            // equal the lines per entry that the helper writes in its "jobs" mode.
            QVERIFY(entries.empty() || !verifyWhole(entries, 30).isEmpty());

            TaskStore store;
            store.load(settings::parse(settings));
            // list(0) gives at most five jobs: with 12 on disk 5 are expected, with 3 all 3.
            QCOMPARE(int(store.list(0)["jobs"].size()), std::min(5, jobs));
            // Every entry belongs to a job that was not deleted: a deletion takes its entry with it.
            for (const auto& entry : entries) {
                const auto job = store.get(entry.record);
                QVERIFY(job.has_value());
                QVERIFY(job->value("status", "") != "deleted");
            }
        }
    }

    // A writer killed long ago left staging folders and temporary siblings:
    // the next store to open the folder removes exactly those, and only
    // once they are an hour old.
    void killedWritersLeftoversAreSweptAtTheNextStart()
    {
        test::TempHome home;
        const QString storage = home.path("storage");
        QDir().mkpath(storage);
        Json settings = Json::object();
        settings["specimen_dir"] = toStd(storage);
        const QString records = storage + "/_history/work_records";
        auto writer = startHelper({"jobs", storage, "100000"});
        QVERIFY(waitForStarted(*writer));
        QTest::qWait(40); // kills part-way through the write, on purpose
        writer->kill();
        QVERIFY(writer->waitForFinished(30000));

        // The 32 question marks match names of exactly that length, which leaves out the longer
        // staging names. Without a match value(0) is an empty string, and the next check fails.
        const QString job = QDir(records).entryList({"????????????????????????????????"}, QDir::Dirs).value(0);
        QVERIFY(is_job_id(job));
        const QString stale = "0123456789abcdef0123456789abcdef";
        // The first four are leftovers to be removed. The last four must stay: a foreign file
        // name, a suffix of eight characters instead of six, a staging name without an id, and a
        // folder that is no job.
        const QStringList planted{records + "/.pending-" + stale + "/capture_p1.png", records + "/" + job + "/task.tmp",
                                    records + "/" + job + "/capture_p3.png.Zx81Qa", records + "/" + job + "/record.json.q1W2e3",
                                    records + "/" + job + "/notes.txt", records + "/" + job + "/task.json.toolong1",
                                    records + "/.pending-notanid/capture_p1.png", records + "/other/capture_p1.png.Zx81Qa"};
        for (const QString& path : planted) {
            QDir().mkpath(QFileInfo(path).path());
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("x");
        }
        // Everything so far is old, the writer's own leftovers included.
        QStringList all;
        // Hidden entries are included because staging folders begin with a dot.
        QDirIterator it(records, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
        while (it.hasNext())
            all << it.next();
        // 3700 seconds is 100 more than the hour. The times are set after the planting, since
        // creating a file renews the modification time of its folder.
        const qint64 hourAgo = ::time(nullptr) - 3700;
        for (const QString& path : all) {
            const struct timespec when[2] = {{hourAgo, 0}, {hourAgo, 0}};
            QCOMPARE(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), when, 0), 0);
        }
        // A staging folder and a temporary being written right now.
        QVERIFY(QDir().mkpath(records + "/.pending-fedcba9876543210fedcba9876543210"));
        QFile fresh(records + "/" + job + "/task.tmp.fresh");
        QVERIFY(fresh.open(QIODevice::WriteOnly));
        // The name has the form of a leftover, so its fresh time alone must save it.
        QFile freshTemp(records + "/" + job + "/result.txt.Ab12Cd");
        QVERIFY(freshTemp.open(QIODevice::WriteOnly));

        // The test's own statement of what may go: staging folders with all they hold, and two
        // forms of temporary names inside job folders.
        static const QRegularExpression leftover(
            "/\\.pending-[0-9a-f]{32}(/|$)|/[0-9a-f]{32}/(task|record|capture_p[0-9]+)\\.tmp$"
            "|/[0-9a-f]{32}/(task\\.json|record\\.json|result\\.txt|capture_p[0-9]+\\.png)\\.[A-Za-z0-9]{6}$");
        // The fresh entries are named by hand because the list of old paths was taken before they
        // existed.
        QStringList expected{records + "/.pending-fedcba9876543210fedcba9876543210", fresh.fileName(),
                             freshTemp.fileName()};
        for (const QString& path : all)
            if (!leftover.match(path).hasMatch())
                expected << path;
        // These three check the test's own lists before the store runs, so that a wrong pattern
        // cannot pass unnoticed.
        QVERIFY(all.contains(records + "/.pending-" + stale));
        QVERIFY(expected.contains(records + "/" + job + "/notes.txt"));
        QVERIFY(expected.contains(records + "/" + job + "/task.json"));

        TaskStore store;
        store.load(settings::parse(settings));
        QStringList remaining;
        QDirIterator after(records, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
        while (after.hasNext())
            remaining << after.next();
        // The directory iterator promises no order, so both lists are sorted before they are
        // compared.
        remaining.sort();
        expected.sort();
        QCOMPARE(remaining, expected);
        QVERIFY(store.get(job).has_value());
    }
};

// The .moc include has to follow because the Q_OBJECT class is defined in this source file and not
// in a header.
QTEST_GUILESS_MAIN(TestJobsProcesses)
#include "test_jobs_processes.moc"
