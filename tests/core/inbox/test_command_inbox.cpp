// The command inbox on real files: the atomic writer, the watcher's order,
// at-most-once runs, and bad files that are logged and removed without
// holding up the files behind them.
#include "core/inbox/command_inbox.h"
#include "full_disk.h"
#include "temp_home.h"
#include "base/errors.h"
#include "wait_deadline.h"

#include <QDir>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QtTest>

#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace qo;
using namespace qo::inbox;

// Records capture and paste; every other action keeps the inbox's default
// (the tray's own modes are unsupported without the tray).
class RecordingHost : public CommandHost {
public:
    std::mutex mutex;
    QStringList ran;

    void capture() override { record(QStringLiteral("capture")); }
    void paste() override { record(QStringLiteral("paste")); }

private:
    void record(const QString& action)
    {
        std::lock_guard lock(mutex);
        ran << action;
    }
};

class TestCommandInbox : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TempHome> m_home;
    QString m_folder;
    std::unique_ptr<RecordingHost> m_host;

    QStringList ran()
    {
        std::lock_guard lock(m_host->mutex);
        return m_host->ran;
    }

    // A command file written as an outside writer would, with a chosen name.
    void drop(const QString& name, const QByteArray& content) { test::writeFile(QDir(m_folder).filePath(name), content); }

    QStringList leftInFolder() { return QDir(m_folder).entryList(QDir::Files | QDir::Hidden, QDir::Name); }

private Q_SLOTS:
    void init()
    {
        m_home = std::make_unique<test::TempHome>();
        m_folder = m_home->path(QStringLiteral("inbox"));
        QDir().mkpath(m_folder);
        m_host = std::make_unique<RecordingHost>();
    }
    void cleanup()
    {
        m_home.reset();
        m_host.reset();
    }

    void writerPublishesOneCompleteFile()
    {
        const QString path = queue_streamdeck_command(QStringLiteral("  Capture "), m_folder);
        QVERIFY(QRegularExpression(QStringLiteral("^\\d{19}-[0-9a-f]{8}\\.json$"))
                    .match(QFileInfo(path).fileName())
                    .hasMatch());
        QCOMPARE(test::readFile(path), QByteArray("{\"action\":\"capture\"}"));
        QCOMPARE(leftInFolder(), QStringList{QFileInfo(path).fileName()});

        try {
            queue_streamdeck_command(QStringLiteral("delete"), m_folder);
            QFAIL("an unknown action was queued");
        } catch (const InvalidValueError& e) {
            QCOMPARE(e.message(), QStringLiteral("Unsupported Stream Deck command: delete"));
        }
        QCOMPARE(leftInFolder().size(), 1);
    }

    // Oldest first; bad files are removed and the next one still runs; a
    // temporary file is never picked up; every command runs once.
    void passRunsGoodFilesInOrderAndDropsBadOnes()
    {
        CommandInbox inbox(*m_host, m_folder);
        drop(QStringLiteral("1000-aaaaaaaa.json"), "{\"action\": \"PASTE\"}");
        drop(QStringLiteral("1001-aaaaaaaa.json"), "[]");
        drop(QStringLiteral("1002-aaaaaaaa.json"), "{\"action\": \"delete\"}");
        drop(QStringLiteral("1003-aaaaaaaa.json"), "not json");
        drop(QStringLiteral("1004-aaaaaaaa.json"), "{\"action\": \"update\"}"); // accepted, but not run without the tray
        drop(QStringLiteral("1005-aaaaaaaa.json"), "{\"action\": 7}");
        drop(QStringLiteral("1006-aaaaaaaa.json"), QByteArray(MAX_COMMAND_FILE_BYTES + 10, ' ') + "{\"action\": \"capture\"}");
        drop(QStringLiteral("1007-aaaaaaaa.json"), "{\"action\": \"capture\"}");
        drop(QStringLiteral(".1008-aaaaaaaa.tmp"), "{\"action\": \"capture\"}");

        QCOMPARE(inbox.poll_once(), 2);
        QCOMPARE(ran(), (QStringList{QStringLiteral("paste"), QStringLiteral("capture")}));
        QCOMPARE(leftInFolder(), QStringList{QStringLiteral(".1008-aaaaaaaa.tmp")});
        QCOMPARE(inbox.poll_once(), 0);
        QCOMPARE(ran().size(), 2);
    }

    // A command whose handler fails is still gone afterwards: it never runs twice.
    void failingCommandRunsOnce()
    {
        struct FailingHistory : CommandHost {
            int calls = 0;
            void history() override
            {
                ++calls;
                throw OsError(QStringLiteral("window did not start"));
            }
        } host;
        CommandInbox inbox(host, m_folder);
        queue_streamdeck_command(QStringLiteral("history"), m_folder);
        QCOMPARE(inbox.poll_once(), 0);
        QCOMPARE(inbox.poll_once(), 0);
        QCOMPARE(host.calls, 1);
        QCOMPARE(leftInFolder(), QStringList());
    }

    // Only regular files are read: a FIFO would block the watcher for good and
    // a link could point it at any file, so both are passed over.
    void fifosAndLinksAreNotRead()
    {
        CommandInbox inbox(*m_host, m_folder);
        const QByteArray fifo = QFile::encodeName(QDir(m_folder).filePath(QStringLiteral("1000-aaaaaaaa.json")));
        QCOMPARE(::mkfifo(fifo.constData(), 0600), 0);
        const QString target = m_home->path(QStringLiteral("elsewhere.json"));
        test::writeFile(target, "{\"action\": \"capture\"}");
        QVERIFY(QFile::link(target, QDir(m_folder).filePath(QStringLiteral("1001-aaaaaaaa.json"))));
        drop(QStringLiteral("1002-aaaaaaaa.json"), "{\"action\": \"capture\"}");

        QCOMPARE(inbox.poll_once(), 1);
        QCOMPARE(ran(), QStringList{QStringLiteral("capture")});
        QVERIFY(QFileInfo::exists(target));
        // Both are removed, so they are not looked at again.
        struct stat st {};
        QCOMPARE(::lstat(fifo.constData(), &st), -1);
        QVERIFY(!QFileInfo(QDir(m_folder).filePath(QStringLiteral("1001-aaaaaaaa.json"))).isSymLink());
    }

    // The running watcher: the folder is owner-only; a command left from
    // before the start (an old paste) and a file of another user are removed
    // unrun; a command written now runs.
    void foreignAndStaleFilesNeverRun()
    {
        QVERIFY(QFile::setPermissions(m_folder, QFile::Permissions(0x7777)));
        drop(QStringLiteral("1000-aaaaaaaa.json"), "{\"action\": \"paste\"}");
        const QByteArray stale = QFile::encodeName(QDir(m_folder).filePath(QStringLiteral("1000-aaaaaaaa.json")));
        const timespec hourAgo[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
        QCOMPARE(::utimensat(AT_FDCWD, stale.constData(), hourAgo, 0), 0);

        CommandInbox inbox(*m_host, m_folder, 20);
        inbox.start();
        struct stat st {};
        QCOMPARE(::stat(QFile::encodeName(m_folder).constData(), &st), 0);
        QCOMPARE(st.st_mode & 07777, mode_t(0700));
        if (::geteuid() == 0) {
            const QString foreign = QDir(m_folder).filePath(QStringLiteral(".staging"));
            test::writeFile(foreign, "{\"action\": \"paste\"}");
            QCOMPARE(::chown(QFile::encodeName(foreign).constData(), 65534, 65534), 0);
            QVERIFY(QFile::rename(foreign, QDir(m_folder).filePath(QStringLiteral("1001-aaaaaaaa.json"))));
        }
        queue_streamdeck_command(QStringLiteral("capture"), m_folder);
        QTRY_COMPARE_WITH_TIMEOUT(ran(), QStringList{QStringLiteral("capture")}, qo::test::kWaitDeadlineMs);
        QTRY_COMPARE_WITH_TIMEOUT(leftInFolder(), QStringList(), qo::test::kWaitDeadlineMs);
        inbox.stop();
        QCOMPARE(ran(), QStringList{QStringLiteral("capture")});
    }

    // The name is swapped between a command file and a FIFO for ten seconds
    // while the watcher runs: whatever it opens, it never waits on a FIFO,
    // and a real command dropped afterwards still runs.
    void fileFifoSwapNeverStopsTheWatcher()
    {
        CommandInbox inbox(*m_host, m_folder, 1);
        inbox.start();
        const QString name = QDir(m_folder).filePath(QStringLiteral("1000-aaaaaaaa.json"));
        const QString fifo = m_home->path(QStringLiteral("fifo"));
        const QString file = m_home->path(QStringLiteral("file"));
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < 10000) {
            ::unlink(QFile::encodeName(fifo).constData());
            QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
            test::writeFile(file, "{\"action\": \"paste\"}");
            ::rename(QFile::encodeName(file).constData(), QFile::encodeName(name).constData());
            ::rename(QFile::encodeName(fifo).constData(), QFile::encodeName(name).constData());
        }
        ::unlink(QFile::encodeName(name).constData());
        // A paste read just before the last swap may still be on its way; after
        // it the watcher takes the next command, once.
        queue_streamdeck_command(QStringLiteral("capture"), m_folder);
        QTRY_VERIFY_WITH_TIMEOUT(ran().contains(QStringLiteral("capture")), qo::test::kWaitDeadlineMs);
        inbox.stop();
        const QStringList all = ran();
        QCOMPARE(all.count(QStringLiteral("capture")), 1);
        QCOMPARE(all.last(), QStringLiteral("capture"));
        QCOMPARE(all.count(QStringLiteral("paste")), all.size() - 1);
    }

    // A command file that cannot be deleted (immutable) would run at every
    // pass: it never runs at all.
    void undeletableFileNeverRuns()
    {
        CommandInbox inbox(*m_host, m_folder);
        drop(QStringLiteral("1000-aaaaaaaa.json"), "{\"action\": \"capture\"}");
        const QString stuck = QDir(m_folder).filePath(QStringLiteral("1000-aaaaaaaa.json"));
        if (!test::setImmutable(stuck, true))
            QSKIP("chattr +i is not available here; undeletable-file case not run");
        const int first = inbox.poll_once();
        const int second = inbox.poll_once();
        test::setImmutable(stuck, false);
        QCOMPARE(first + second, 0);
        QCOMPARE(ran(), QStringList());
        // Once it can be deleted, it is dropped like any refused file, unrun.
        drop(QStringLiteral("1001-aaaaaaaa.json"), "{\"action\": \"capture\"}");
        QCOMPARE(inbox.poll_once(), 1);
        QCOMPARE(ran(), QStringList{QStringLiteral("capture")});
    }

    // The watcher thread picks up what writers drop while it runs.
    void watcherRunsDroppedCommands()
    {
        CommandInbox inbox(*m_host, m_folder, 20);
        inbox.start();
        queue_streamdeck_command(QStringLiteral("capture"), m_folder);
        queue_streamdeck_command(QStringLiteral("capture"), m_folder);
        QTRY_COMPARE_WITH_TIMEOUT(ran().size(), 2, qo::test::kWaitDeadlineMs);
        inbox.stop();
        QCOMPARE(leftInFolder(), QStringList());
    }
};

QTEST_GUILESS_MAIN(TestCommandInbox)
#include "test_command_inbox.moc"
