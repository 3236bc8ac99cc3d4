// The one writer of files that other processes and later runs read: on a
// really full disk, under a file-size limit, through links and with hostile
// files in the way, an old file is never replaced by a broken one and the
// failure is raised, not swallowed.
#include "full_disk.h"
#include "temp_home.h"
#include "base/durable_file.h"

#include <QtTest>

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>

using namespace qo;
using qo::test::FileSizeLimit;

namespace {

// Filler of one repeated byte. The tests that use it depend on its length alone: 96 * 1024 bytes
// to overrun a disk or a limit, 2048 bytes to sit on a read limit.
QByteArray big(int bytes) { return QByteArray(bytes, 'x'); }

// Runs one writer of the helper against path with content larger than any
// space left; true when it raised WriteError.
bool writerRaises(const QString& writer, const QString& path, QString* message)
{
    // Opening, writing and committing all sit inside the try, so a WriteError from any of these
    // steps counts as raised. An exception of another type is not caught here and passes out to
    // the calling test.
    try {
        if (writer == QLatin1String("bytes")) {
            durable::write_file(path, big(96 * 1024));
        } else if (writer == QLatin1String("stream")) {
            // 24 pieces of 4096 bytes make 98304, the same total as the 96 * 1024 of the other two
            // writers. The failure may surface in a write() or only in commit(), and either one is
            // accepted.
            durable::Writer out(path);
            for (int i = 0; i < 24; ++i)
                out.write(big(4096));
            out.commit();
        } else {
            // The append writer works on a raw descriptor, so Closer is set up right after the
            // open succeeds and closes it on both the normal and the throwing path. If the open
            // itself throws, there is nothing to close yet.
            const int fd = durable::open_for_append(path);
            struct Closer {
                int fd;
                ~Closer() { ::close(fd); }
            } closer{fd};
            durable::append_all(fd, big(96 * 1024), path);
        }
    } catch (const durable::WriteError& e) {
        *message = e.message();
        // The message is filled in only on this path. When false is returned, the caller's string
        // is left as it was.
        return true;
    }
    return false;
}

// Uses lstat, so a link would report its own mode and not that of its target. The struct starts
// zeroed: if the call fails the result is 0, which matches none of the modes expected in these
// tests. The mask drops the file type bits and keeps the permission and special bits.
mode_t modeOf(const QString& path)
{
    struct stat st {};
    ::lstat(QFile::encodeName(path).constData(), &st);
    return st.st_mode & 07777;
}

} // namespace

// The full-disk and file-size tests run each writer through writerRaises() and then look at both
// the message and the file on disk. The link and held-folder tests work on a small tree below a
// root in the temporary home, and the last ones check modes, leftovers and read limits.
class TestDurableFile : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TempHome> m_home;

private Q_SLOTS:
    // Qt Test calls this before every data row as well, so a row never meets files left by the row
    // before it.
    void init() { m_home = std::make_unique<test::TempHome>(); }
    void cleanup() { m_home.reset(); }

    // Shared rows for the two tests whose _data slots call it. Qt Test does not run slots ending
    // in _data as tests of their own. A new name added here would fall into the append branch of
    // writerRaises() unless that function learns it too.
    void writers_data()
    {
        QTest::addColumn<QString>("writer");
        for (const char* writer : {"bytes", "stream", "append"})
            QTest::newRow(writer) << QString::fromLatin1(writer);
    }

    void fullDiskLeavesTheOldFile_data() { writers_data(); }
    void fullDiskLeavesTheOldFile()
    {
        QFETCH(QString, writer);
        test::FullDisk disk;
        if (!disk.ok())
            QSKIP(qPrintable(disk.reason()));
        const QString path = disk.path(QStringLiteral("record.json"));
        const QByteArray old = "{\"id\": \"previous\"}";
        durable::write_file(path, old);
        // The old record has to be written before this, while there is still room. The listing at
        // the end expects exactly two files on the disk, record.json being one of them, so a third
        // would be a leftover of the writer.
        QVERIFY(disk.fill());

        QString message;
        QVERIFY2(writerRaises(writer, path, &message), "a write on a full disk reported success");
        QVERIFY2(message.contains(QStringLiteral("디스크 공간이 부족합니다")), qPrintable(message));
        if (writer != QLatin1String("append")) // an append's caller undoes it (history log test)
            QCOMPARE(test::readFile(path), old);
        // No temporary sibling is left behind.
        QCOMPARE(QDir(disk.path()).entryList(QDir::Files | QDir::Hidden).size(), 2);
    }

    void fileSizeLimitRaisesInsteadOfKilling_data() { writers_data(); }
    void fileSizeLimitRaisesInsteadOfKilling()
    {
        QFETCH(QString, writer);
        const QString path = m_home->path(QStringLiteral("task.json"));
        const QByteArray old = "{\"status\": \"running\"}";
        durable::write_file(path, old);
        QString message;
        {
            // The 21 bytes of old content are written before the limit applies, and the block ends
            // it before the result is read back. The writers then try 98304 bytes against 1024. On
            // POSIX systems a write past the process's file size limit raises SIGXFSZ, whose
            // default action ends the process.
            FileSizeLimit limit(1024);
            QVERIFY(writerRaises(writer, path, &message));
        }
        QVERIFY2(message.contains(QStringLiteral("파일 크기 제한")), qPrintable(message));
        if (writer != QLatin1String("append"))
            QCOMPARE(test::readFile(path), old);
    }

    // A link anywhere below the trusted root: nothing is written through it,
    // nothing is created where it leads.
    void linksRefusedAtEveryLevel_data()
    {
        // Each row names the one level that is a link. Everything above that level is a real
        // folder, so the refusal must come from the link itself.
        QTest::addColumn<QString>("linked");
        QTest::newRow("history folder") << QStringLiteral("_history");
        QTest::newRow("records folder") << QStringLiteral("_history/work_records");
        QTest::newRow("job folder") << QStringLiteral("_history/work_records/job");
        QTest::newRow("file") << QStringLiteral("_history/work_records/job/record.json");
    }
    void linksRefusedAtEveryLevel()
    {
        QFETCH(QString, linked);
        const QString root = m_home->path(QStringLiteral("storage"));
        const QString elsewhere = m_home->path(QStringLiteral("elsewhere"));
        QVERIFY(QDir().mkpath(elsewhere));
        const QString file = root + QStringLiteral("/_history/work_records/job/record.json");
        const QString linkPath = root + u'/' + linked;
        // Creates only the parent of the link. For the "job folder" row that is
        // storage/_history/work_records, and job is then put there as a link.
        QVERIFY(QDir().mkpath(QFileInfo(linkPath).path()));
        if (linked.endsWith(QLatin1String(".json"))) {
            // The link points at an existing file with known content, so a write that went through
            // it would show as a change to "keep".
            test::writeFile(elsewhere + QStringLiteral("/victim"), "keep");
            QVERIFY(QFile::link(elsewhere + QStringLiteral("/victim"), linkPath));
        } else {
            QVERIFY(QFile::link(elsewhere, linkPath));
        }

        const durable::Place place = durable::patient(root);
        // Left out for the file row: there all folders on the way are real, so make_folder would
        // have no link to refuse.
        if (!linked.endsWith(QLatin1String(".json")))
            QVERIFY_THROWS_EXCEPTION(durable::WriteError, durable::make_folder(QFileInfo(file).path(), place));
        QVERIFY_THROWS_EXCEPTION(durable::WriteError, durable::write_file(file, "{}", place));
        QVERIFY_THROWS_EXCEPTION(durable::WriteError, durable::open_for_append(file, place));
        // Nor is anything read through it.
        const QStringList below{QStringLiteral("_history"), QStringLiteral("work_records"), QStringLiteral("job")};
        // The place of the refusal depends on the row. With a linked file the folder chain opens
        // normally and the read of the child throws; with a linked folder the chain itself cannot
        // be opened.
        if (linked.endsWith(QLatin1String(".json"))) {
            const durable::OpenFolder job = durable::open_folder_below(root, below);
            QVERIFY_THROWS_EXCEPTION(durable::ReadError, durable::read_direct_child(job, QStringLiteral("record.json"), 64));
        } else {
            QVERIFY_THROWS_EXCEPTION(durable::ReadError, durable::open_folder_below(root, below));
        }
        // Hidden entries are listed too, so a temporary file with a leading dot would not go
        // unnoticed.
        QStringList left = QDir(elsewhere).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
        if (linked.endsWith(QLatin1String(".json"))) {
            QCOMPARE(left, QStringList{QStringLiteral("victim")});
            QCOMPARE(test::readFile(elsewhere + QStringLiteral("/victim")), QByteArray("keep"));
        } else {
            QCOMPARE(left, QStringList());
        }
    }

    // Files read through a folder held open come from that folder even after
    // a folder above it was swapped for a link to another tree with the same names.
    void heldFolderReadsItsOwnFiles()
    {
        const QString root = m_home->path(QStringLiteral("storage"));
        // Both trees have the same shape, and each result.txt holds the name of its tree, so the
        // content read later tells which tree it came from.
        for (const QString& tree : {QStringLiteral("records"), QStringLiteral("other")}) {
            QVERIFY(QDir().mkpath(root + u'/' + tree + QStringLiteral("/job")));
            test::writeFile(root + u'/' + tree + QStringLiteral("/job/result.txt"), tree.toUtf8());
        }
        // Must be opened before the rename and the link below, since the test is about a folder
        // already held when its path changes.
        const durable::OpenFolder held = durable::open_folder_below(root, {QStringLiteral("records"), QStringLiteral("job")});
        QVERIFY(QDir().rename(root + QStringLiteral("/records"), root + QStringLiteral("/moved")));
        QVERIFY(QFile::link(root + QStringLiteral("/other"), root + QStringLiteral("/records")));
        // Shows that the swap took effect: an ordinary read by path now lands in the other tree.
        // Without this the next comparison would prove little.
        QCOMPARE(test::readFile(root + QStringLiteral("/records/job/result.txt")), QByteArray("other"));
        QCOMPARE(durable::read_direct_child(held, QStringLiteral("result.txt"), 64), QByteArray("records"));
        QVERIFY_THROWS_EXCEPTION(durable::ReadError, durable::read_direct_child(held, QStringLiteral("../job"), 64));
        // storage/moved exists by now, so ".." is refused as a component and not because the path
        // is missing.
        QVERIFY_THROWS_EXCEPTION(durable::ReadError,
                                 durable::open_folder_below(root, {QStringLiteral("moved"), QStringLiteral("..")}));
    }

    void patientContentIsOwnerOnly()
    {
        const QString root = m_home->path(QStringLiteral("storage"));
        // This level exists beforehand and is opened up to 0755, so make_folder must tighten an
        // existing folder as well as create the two missing ones below it.
        QVERIFY(QDir().mkpath(root + QStringLiteral("/_history")));
        ::chmod(QFile::encodeName(root + QStringLiteral("/_history")).constData(), 0755);
        const QString folder = root + QStringLiteral("/_history/work_records/0123");
        durable::make_folder(folder, durable::patient(root));
        for (const QString& level : {QStringLiteral("/_history"), QStringLiteral("/_history/work_records"),
                                     QStringLiteral("/_history/work_records/0123")})
            QCOMPARE(modeOf(root + level), mode_t(0700));
        durable::write_file(folder + QStringLiteral("/result.txt"), "결과", durable::patient(root));
        QCOMPARE(modeOf(folder + QStringLiteral("/result.txt")), mode_t(0600));
        ::close(durable::open_for_append(root + QStringLiteral("/_history/history.log"), durable::patient(root)));
        QCOMPARE(modeOf(root + QStringLiteral("/_history/history.log")), mode_t(0600));
        // A rewrite of a file that was readable by others tightens it too.
        const QString loose = root + QStringLiteral("/_history/input_history.log");
        test::writeFile(loose, "old");
        ::chmod(QFile::encodeName(loose).constData(), 0644);
        // With a patient place the old 0644 is not carried over. A plain write_file keeps the mode
        // of the file it replaces, as the next test shows with 0640.
        durable::write_file(loose, "new", durable::patient(root));
        QCOMPARE(modeOf(loose), mode_t(0600));
    }

    void replaceKeepsModeAndLeavesNothingBeside()
    {
        const QString folder = m_home->path(QStringLiteral("plain"));
        QVERIFY(QDir().mkpath(folder));
        const QString path = folder + QStringLiteral("/settings.yaml");
        test::writeFile(path, "old");
        ::chmod(QFile::encodeName(path).constData(), 0640);
        // Many small writes that together pass the writer's own buffer.
        durable::Writer out(path);
        QByteArray expected;
        // The lines add up to 48890 bytes, handed over in pieces of 7 to 10 bytes.
        for (int i = 0; i < 5000; ++i) {
            const QByteArray line = "line " + QByteArray::number(i) + '\n';
            out.write(line);
            expected += line;
        }
        QCOMPARE(test::readFile(path), QByteArray("old")); // nothing replaced before commit
        out.commit();
        QCOMPARE(test::readFile(path), expected);
        QCOMPARE(modeOf(path), mode_t(0640));
        // A new file gets the usual mode; a cancelled one leaves no file.
        const mode_t mask = ::umask(022);
        // The umask is fixed at 022 around this call so that the result does not depend on the
        // environment: 0666 without 022 gives 0644.
        durable::write_file(folder + QStringLiteral("/new.json"), "{}");
        ::umask(mask);
        QCOMPARE(modeOf(folder + QStringLiteral("/new.json")), mode_t(0644));
        {
            // Leaving the block without commit() is what cancels the write. The listing afterwards
            // would show either dropped.json or a temporary file beside it.
            durable::Writer dropped(folder + QStringLiteral("/dropped.json"));
            dropped.write("{}");
        }
        QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden),
                 (QStringList{QStringLiteral("new.json"), QStringLiteral("settings.yaml")}));
    }

    void readsOnlySmallRegularFiles()
    {
        const QString fifo = m_home->path(QStringLiteral("config.yaml"));
        QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
        // Refused at once: a FIFO with no writer would otherwise block forever.
        QVERIFY_THROWS_EXCEPTION(durable::ReadError, durable::read_regular_file(fifo, 1024));
        QVERIFY_THROWS_EXCEPTION(durable::ReadError, durable::read_regular_file(m_home->root(), 1024));
        const QString large = m_home->path(QStringLiteral("pack.yaml"));
        test::writeFile(large, big(2048));
        // The limit is inclusive: 2048 bytes are refused at 2047 and read in full at 2048.
        QVERIFY_THROWS_EXCEPTION(durable::ReadError, durable::read_regular_file(large, 2047));
        QCOMPARE(durable::read_regular_file(large, 2048).size(), 2048);
    }
};

QTEST_GUILESS_MAIN(TestDurableFile)
#include "test_durable_file.moc"
