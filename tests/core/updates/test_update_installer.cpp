// Installing a release on Linux with real files: the zip is unpacked only
// inside its staging folder, the tree is checked and swapped in with
// renames, and every failure leaves the installed tree as it was.
#include "base/build_config.h"
#include "core/updates/update_installer.h"
#include "utils/json.h"
#include "preload.h"
#include "temp_home.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QProcess>
#include <QtTest>

#include <archive.h>
#include <archive_entry.h>

using namespace qo;
using namespace qo::updates;

namespace {

// One member of a test zip. writeZip looks at dir first, then at a non-empty link, and otherwise
// writes a regular file, so a link's data should stay empty. file() and linkEntry() fill the
// members by position: a member added or moved here has to be matched in both.
struct Entry {
    // The path inside the zip. installA() and the in-place swap test also use it as the path
    // relative to the install folder, so one list can describe both an archive and a tree on disk.
    QString name;
    QByteArray data;
    QString link; // a symbolic link to this target
    bool dir;
    // Read for regular files alone; writeZip gives folders 0755 and links 0777 whatever stands
    // here.
    int mode;
};

// The mode defaults to that of a plain data file. A program has to pass 0755 itself, as
// installSwapsTheTree expects the unpacked program to be executable.
Entry file(const QString& name, const QByteArray& data, int mode = 0644) { return Entry{name, data, QString(), false, mode}; }
Entry linkEntry(const QString& name, const QString& target) { return Entry{name, QByteArray(), target, false, 0777}; }

// Writes a zip with exactly these entries (names as given, even hostile ones).
void writeZip(const QString& path, const QList<Entry>& entries)
{
    archive* a = archive_write_new();
    archive_write_set_format_zip(a);
    // QVERIFY leaves the function with a bare return, so writeZip has to stay void.
    QVERIFY(archive_write_open_filename(a, QFile::encodeName(path).constData()) == ARCHIVE_OK);
    for (const Entry& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.name.toUtf8().constData());
        if (e.dir) {
            archive_entry_set_filetype(entry, AE_IFDIR);
            archive_entry_set_perm(entry, 0755);
        } else if (!e.link.isEmpty()) {
            archive_entry_set_filetype(entry, AE_IFLNK);
            archive_entry_set_symlink(entry, e.link.toUtf8().constData());
            archive_entry_set_perm(entry, 0777);
        } else {
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_perm(entry, e.mode);
            // libarchive takes the size from the entry when the header is written, so it is set
            // before that call; bytes beyond the announced size would not be stored.
            archive_entry_set_size(entry, e.data.size());
        }
        archive_write_header(a, entry);
        // An empty file, a folder and a link consist of their header alone.
        if (!e.data.isEmpty())
            archive_write_data(a, e.data.constData(), size_t(e.data.size()));
        archive_entry_free(entry);
    }
    // Closing writes the zip's central directory. Until then the file is incomplete, which is why
    // callers hash it with releaseFor() after writeZip has returned.
    archive_write_close(a);
    archive_write_free(a);
}

// The folder of the program's libraries in a tree.
const QString kLib = QStringLiteral(QUILLORBIT_PRIVATE_LIBRARY_DIR);

// The order of the first three entries is relied on: refusedReleasesLeaveTheTree removes the
// program by index 0, the desktop library by 1 and the worker library by 2. Put new files after
// them. VERSION ends in a newline, which installedVersion() trims away.
QList<Entry> releaseTree(const QString& version, const QByteArray& program = "#!/bin/sh\nexit 0\n")
{
    return {file("bin/quillorbit", program, 0755), file(kLib + "/libquillorbit_desktop.so", "library", 0644),
            file(kLib + "/libquillorbit_worker.so", "library", 0644), file("share/quillorbit/VERSION", version.toLatin1() + "\n"),
            file("share/quillorbit/_defaults/config.yaml", "a: 1\n"),
            file("share/applications/app.quillorbit.Quillorbit.desktop", "[Desktop Entry]\n"),
            file("share/metainfo/app.quillorbit.Quillorbit.metainfo.xml", "<component/>\n"),
            file("share/icons/hicolor/256x256/apps/app.quillorbit.Quillorbit.png", "png"),
            file("share/icons/hicolor/scalable/apps/app.quillorbit.Quillorbit.svg", "svg"),
            file("share/man/man1/quillorbit.1", ".TH\n")};
}

// Describes the zip as it lies on disk now, so digest and size match by construction. Call it
// after writeZip; a test that wants a mismatch changes the returned value afterwards.
UpdateRelease releaseFor(const QString& zip, const QString& version)
{
    const QByteArray bytes = test::readFile(zip);
    UpdateRelease release;
    release.version = version;
    release.asset.sha256 = QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
    release.asset.size = bytes.size();
    return release;
}

// Every file and link below root with its bytes (a link by its target).
QMap<QString, QByteArray> treeOf(const QString& root)
{
    QMap<QString, QByteArray> files;
    // System adds links whose target is missing, which Files alone leaves out. Folders are not
    // listed, so an empty folder left behind makes no difference in a comparison of trees.
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo info(it.next());
        // Keys are relative to root, the same form as Entry::name, so the result can be compared
        // directly with a map built from releaseTree(). symLinkTarget() gives an absolute path, so
        // a relative link shows up here with its resolved target.
        files.insert(QDir(root).relativeFilePath(info.filePath()),
                     info.isSymLink() ? info.symLinkTarget().toUtf8() : test::readFile(info.filePath()));
    }
    return files;
}

// The installer's child on a file system without RENAME_EXCHANGE, killed
// before or after (killWhen, the preload's variable) its rename number
// `killAt`. The exit status, or -1 when killed.
int runInstallerChild(const QStringList& arguments, const QString& killWhen, int killAt)
{
    // The install runs in a process of its own because the kill ends the whole process, and the
    // preload and its variable must not act on the test itself.
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    test::preloadLibrary(environment, QStringLiteral(QO_NO_RENAME_EXCHANGE_PRELOAD));
    // The variable's name chooses the moment, before or after the rename, and its value the number
    // of the rename.
    environment.insert(killWhen, QString::number(killAt));
    child.setProcessEnvironment(environment);
    // The child's error output goes to the test's own, so its reason for failing can be read in
    // the log.
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QStringLiteral(QO_UPDATE_INSTALL_CHILD), arguments);
    // A child that hangs for a minute is killed here and then reports -1 as well, just like one
    // stopped at its rename.
    if (!child.waitForFinished(60000)) {
        child.kill();
        child.waitForFinished();
    }
    // Death by a signal counts as CrashExit and becomes -1. Any other non-zero value is the
    // child's own failure, which the calling test does not accept as a stop.
    return child.exitStatus() == QProcess::NormalExit ? child.exitCode() : -1;
}

// What the program at the installed path prints, or an empty text when it does not run.
QByteArray programAnswer(const QString& install)
{
    // A program that cannot be started, takes longer than ten seconds, crashes or exits non-zero
    // all give the empty text. A program that runs but prints "mixed" is still an answer, so
    // callers can tell a broken path from a tree of two releases.
    QProcess program;
    program.start(install + QStringLiteral("/bin/quillorbit"), QStringList());
    if (!program.waitForFinished(10000) || program.exitStatus() != QProcess::NormalExit || program.exitCode() != 0)
        return {};
    return program.readAllStandardOutput().trimmed();
}

} // namespace

class TestUpdateInstaller : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TempHome> m_home;
    // The installer's other paths are this one with a suffix: ".staging", ".swap.json" and
    // ".old-<number>". They lie beside the folder, so a test can look for leftovers by name.
    QString m_install;
    // init() sets just the path. A test that installs has to write the archive first, and a
    // successful install removes it again.
    QString m_zip;

    // The installed tree of version A.
    void installA()
    {
        for (const Entry& e : releaseTree("1.0.0", "#!/bin/sh\necho A\n"))
            test::writeFile(m_install + u'/' + e.name, e.data);
        // writeFile gets a name and bytes but not the entry's mode, so the program is made
        // executable separately.
        QFile::setPermissions(m_install + "/bin/quillorbit", QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }

    QByteArray installedVersion() { return test::readFile(m_install + "/share/quillorbit/VERSION").trimmed(); }

    // A tree of exactly these files, its program executable.
    static void plant(const QString& root, const QMap<QString, QByteArray>& files)
    {
        // Clearing the folder first matters when a tree is planted over another one: a file the
        // map does not name, such as old_only.yaml, would otherwise stay and spoil the comparison
        // with treeOf().
        QDir(root).removeRecursively();
        for (auto it = files.cbegin(); it != files.cend(); ++it)
            test::writeFile(root + u'/' + it.key(), it.value());
        QFile::setPermissions(root + "/bin/quillorbit", QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }

private Q_SLOTS:
    void init()
    {
        // The old home is destroyed before the next one is made. With the assignment alone the new
        // object would be constructed first and the old one's destructor would run after it.
        m_home.reset();
        m_home = std::make_unique<test::TempHome>();
        m_install = m_home->path("opt/quillorbit");
        m_zip = m_home->path("Quillorbit_1.1.0.zip");
        installA();
    }

    void installSwapsTheTree()
    {
        writeZip(m_zip, releaseTree("1.1.0"));
        const InstalledUpdate done = install_linux_update(m_zip, releaseFor(m_zip, "1.1.0"), m_install);
        QCOMPARE(installedVersion(), QByteArray("1.1.0"));
        QVERIFY(QFileInfo(m_install + "/bin/quillorbit").isExecutable());
        // The backup's number is the id of the process that installs, here the test itself, since
        // install_linux_update is called directly and not through the child.
        QCOMPARE(done.backup_dir, m_install + QStringLiteral(".old-%1").arg(QCoreApplication::applicationPid()));
        QCOMPARE(test::readFile(done.backup_dir + "/share/quillorbit/VERSION"), QByteArray("1.0.0\n"));
        QVERIFY(!QFileInfo::exists(m_install + ".staging"));
        QVERIFY(!QFileInfo::exists(m_zip));

        // The relaunched release confirms; the backup goes.
        write_relaunch_state("1.1.0", done);
        // This refused call must also leave the record and the backup in place, or the
        // confirmation on the next line would find nothing to confirm.
        QVERIFY(!confirm_update_started("1.0.0", m_install + "/bin/quillorbit")); // the old one is no confirmation
        QVERIFY(confirm_update_started("1.1.0", m_install + "/bin/quillorbit"));
        QVERIFY(!QFileInfo::exists(done.backup_dir));
        QVERIFY(!QFileInfo::exists(relaunch_state_path()));
    }

    // A relaunch record missing members confirms nothing it does not name.
    void relaunchRecordMissingMembers()
    {
        // The executable really exists and belongs to the installed tree, so the first refusal
        // comes from the record, which names neither a version nor a folder.
        const QString executable = m_install + "/bin/quillorbit";
        test::writeFile(relaunch_state_path(), R"({"created_at": 1})");
        QVERIFY(!confirm_update_started("1.0.0", executable));
        // Version and folder, no backup: confirmed, and nothing else removed.
        const Json state{{"version", "1.0.0"}, {"install_dir", m_install.toStdString()}};
        test::writeFile(relaunch_state_path(), QByteArray::fromStdString(state.dump()));
        QVERIFY(confirm_update_started("1.0.0", executable));
        // A missing backup member must not turn into the removal of some other folder; the
        // installed tree is still there after the confirmation.
        QCOMPARE(installedVersion(), QByteArray("1.0.0"));
        QVERIFY(!QFileInfo::exists(relaunch_state_path()));
    }

    // An install over an earlier release's tree left its files by their old
    // names and places: still ours alone, and gone with the swap.
    void earlierReleaseLeftoversAreSwappedAway()
    {
        // None of these names is in releaseTree(), yet the install has to accept them. The two
        // foreign rows of refusedReleasesLeaveTheTree are the counterpart: there a file of unknown
        // name stops the install.
        const QStringList leftovers{"bin/libquillorbit_desktop.so", "bin/libquillorbit_worker.so",
                                    "share/applications/quillorbit.desktop",
                                    "share/icons/hicolor/256x256/apps/quillorbit.png"};
        for (const QString& file : leftovers)
            test::writeFile(m_install + u'/' + file, "earlier");
        writeZip(m_zip, releaseTree("1.1.0"));
        // A refusal would be thrown as UpdateError, which nothing catches here, so it would fail
        // the test.
        install_linux_update(m_zip, releaseFor(m_zip, "1.1.0"), m_install);
        QCOMPARE(installedVersion(), QByteArray("1.1.0"));
        for (const QString& file : leftovers)
            QVERIFY2(!QFileInfo::exists(m_install + u'/' + file), qPrintable(file));
    }

    void rollBackRestoresTheOldTree()
    {
        writeZip(m_zip, releaseTree("1.1.0"));
        const InstalledUpdate done = install_linux_update(m_zip, releaseFor(m_zip, "1.1.0"), m_install);
        // Both folders come from the InstalledUpdate of the install. Success means more than the
        // return value: the old version is back at the install path and no backup folder remains.
        QVERIFY(roll_back_update(done.install_dir, done.backup_dir));
        QCOMPARE(installedVersion(), QByteArray("1.0.0"));
        QVERIFY(!QFileInfo::exists(done.backup_dir));
    }

    // An older release moved the install folder away and was stopped before
    // the new tree took its place: the copy started from the backup puts it back.
    void halfDoneSwapIsRepairedFromTheBackup()
    {
        // The number need not be the id of a running process. The repair is given the backup's
        // path alone and answers with the install path, which is the same path without ".old-777".
        const QString backup = m_install + QStringLiteral(".old-777");
        QVERIFY(QDir().rename(m_install, backup));
        QCOMPARE(repair_interrupted_update(m_install), std::nullopt); // not a backup's name
        QCOMPARE(repair_interrupted_update(backup), std::optional<QString>(m_install));
        QCOMPARE(installedVersion(), QByteArray("1.0.0"));
        QVERIFY(!QFileInfo::exists(backup));

        // With the program in its place the backup of a finished swap is left alone.
        QVERIFY(QDir().mkpath(backup + "/bin"));
        // The backup folder was made anew with an empty bin, while the program is back at the
        // install path from the first repair. Nothing is to be repaired then, and the folder must
        // survive the call.
        QCOMPARE(repair_interrupted_update(backup), std::nullopt);
        QVERIFY(QFileInfo::exists(backup));
    }

    // Where the file system cannot exchange two folders, the install and
    // the roll-back go file by file. Stopped before or after any of their
    // renames, the installed path still holds a program that runs; the next
    // start makes the tree one whole release again (each release's program
    // checks that its library and data are its own): the previous one, or
    // the new one when every file of an install was already placed.
    void inPlaceSwapKeepsAProgramAtItsPath_data()
    {
        // Both moments are needed: killed after rename n and killed before rename n+1 differ by
        // whatever the installer does between the two, such as writing or removing a file.
        QTest::addColumn<bool>("rollBack");
        QTest::addColumn<QString>("killWhen");
        QTest::newRow("install, killed before a rename") << false << "QO_TEST_KILL_AT_RENAME";
        QTest::newRow("install, killed after a rename") << false << "QO_TEST_KILL_AFTER_RENAME";
        QTest::newRow("roll-back, killed before a rename") << true << "QO_TEST_KILL_AT_RENAME";
        QTest::newRow("roll-back, killed after a rename") << true << "QO_TEST_KILL_AFTER_RENAME";
    }
    void inPlaceSwapKeepsAProgramAtItsPath()
    {
        QFETCH(bool, rollBack);
        QFETCH(QString, killWhen);
        // Builds a program that checks its own tree. It prints its letter if the library beside it
        // reads "library <version>" and VERSION holds the same version, and "mixed" otherwise,
        // with exit code 0 in both cases. The shell's $(cat ...) drops the trailing newline, so
        // "1.0.0\n" in VERSION equals 1.0.0.
        const auto program = [](const char* letter, const char* version) -> QByteArray {
            return QByteArray("#!/bin/sh\nhere=$(dirname \"$0\")/..\nif [ \"$(cat \"$here/") + kLib.toLatin1() +
                   "/libquillorbit_desktop.so\")\" = \"library " + version +
                   "\" ] && [ \"$(cat \"$here/share/quillorbit/VERSION\")\" = " + version + " ]; then echo " + letter +
                   "; else echo mixed; fi\n";
        };
        QMap<QString, QByteArray> oldTree;
        for (const Entry& e : releaseTree("1.0.0", program("A", "1.0.0")))
            oldTree.insert(e.name, e.data);
        // releaseTree() writes the plain text "library", which the self-checking program would
        // report as mixed; each tree needs the library text of its own version.
        oldTree[kLib + "/libquillorbit_desktop.so"] = "library 1.0.0";
        oldTree["share/quillorbit/_defaults/old_only.yaml"] = "b: 2\n"; // the new release no longer has it
        plant(m_install, oldTree);
        // The library text is changed before the zip is written, and newTree is filled from the
        // same list, so the tree expected later equals the archive byte for byte.
        QList<Entry> release = releaseTree("1.1.0", program("B", "1.1.0"));
        for (Entry& e : release)
            if (e.name.endsWith("/libquillorbit_desktop.so"))
                e.data = "library 1.1.0";
        writeZip(m_zip, release);
        QMap<QString, QByteArray> newTree;
        for (const Entry& e : release)
            newTree.insert(e.name, e.data);
        const QString backup = m_install + QStringLiteral(".old-1");
        const QFileInfo install(m_install);
        // Counts the rounds that ended in a kill, so that the test can show at the end that the
        // kills really happened.
        int stops = 0;
        // Each round runs the whole operation again and stops it one rename later. If it makes 12
        // renames, rounds 1 to 12 are killed and round 13 never reaches its number, exits with 0
        // and ends the loop.
        for (int killAt = 1;; ++killAt) {
            QVERIFY2(killAt < 200, "it never finished");
            const QString step = QStringLiteral("%1 rename %2").arg(killWhen).arg(killAt);
            QStringList arguments{"install", m_zip, "1.1.0", m_install};
            // A roll-back changes both folders, so each round plants both anew. An install round
            // finds the old tree already in place, planted before the loop or at the end of the
            // round before.
            if (rollBack) {
                plant(m_install, newTree);
                plant(backup, oldTree);
                arguments = QStringList{"rollback", m_install, backup};
            }
            const int status = runInstallerChild(arguments, killWhen, killAt);
            // Asked before any repair, since this is what a user would start after the kill. Even
            // "mixed" passes here; an empty answer means no program could run at the path.
            QVERIFY2(!programAnswer(m_install).isEmpty(), qPrintable(step));
            if (status == 0)
                break;
            QCOMPARE(status, -1);
            ++stops;
            // The next start finds a change that had begun and makes the tree whole.
            const bool begun = QFileInfo::exists(m_install + ".swap.json");
            // Read before finish_interrupted_swap, as is begun, because that call changes the
            // program and removes the record.
            const bool placed = test::readFile(m_install + "/bin/quillorbit") == newTree["bin/quillorbit"];
            // The return value says whether there was something to finish: true exactly when the
            // record of a swap lay beside the tree.
            QCOMPARE(finish_interrupted_swap(m_install), begun);
            // An install that had begun and already has the new program in place is expected to
            // end as the new release, and otherwise as the old one. A roll-back runs the other
            // way: once begun it is completed to the old tree, and if killed before that the new
            // tree is still untouched.
            const bool keepsNew = rollBack ? !begun : begun && placed;
            QVERIFY2(treeOf(m_install) == (keepsNew ? newTree : oldTree), qPrintable(step));
            QCOMPARE(programAnswer(m_install), keepsNew ? QByteArray("B") : QByteArray("A"));
            QVERIFY(!QFileInfo::exists(m_install + ".swap.json"));
            // Nor is a half-made mirror of the old tree left beside it.
            QVERIFY2(install.dir().entryList({install.fileName() + ".old-*.partial"}, QDir::AllEntries).isEmpty(),
                     qPrintable(step));
            // Done after the checks and just for a killed round, so the finished install that
            // breaks out of the loop keeps its tree for the comparisons below.
            if (!rollBack)
                plant(m_install, oldTree);
        }
        // Guards against an empty success: if the preload did not take effect, the first child
        // would simply finish and no interrupted state would have been tested.
        QVERIFY(stops > 3);
        QCOMPARE(treeOf(m_install), rollBack ? oldTree : newTree);
        QCOMPARE(programAnswer(m_install), rollBack ? QByteArray("A") : QByteArray("B"));
        QVERIFY(!QFileInfo::exists(m_install + ".staging"));
        QVERIFY(!QFileInfo::exists(m_install + ".swap.json"));
    }

    void relaunchRollsBackAFailedStart()
    {
        // The new release's program ends at once without confirming.
        writeZip(m_zip, releaseTree("1.1.0", "#!/bin/sh\nexit 3\n"));
        const InstalledUpdate done = install_linux_update(m_zip, releaseFor(m_zip, "1.1.0"), m_install);
        // The record has to be written before the relaunch, which acts just on folders that
        // relaunch.json names; relaunchSaysWhatItFound covers the refusal.
        write_relaunch_state("1.1.0", done);
        const RelaunchReport report = relaunch_after_update(0, done.install_dir, done.backup_dir, 1000, 20000);
        // The status is 1 although the roll-back worked, because the update itself did not
        // succeed.
        QCOMPARE(report.status, 1);
        QCOMPARE(report.summary, "The updated version ended before confirming its start; the previous version was "
                                 "restored in " + done.install_dir + " and started again");
        QCOMPARE(installedVersion(), QByteArray("1.0.0"));
        QVERIFY(!QFileInfo::exists(done.backup_dir));
        QVERIFY(!QFileInfo::exists(relaunch_state_path()));
    }

    // A relaunch that finds nothing of what it was asked to put back says so,
    // and one run by hand on folders no update named leaves them alone.
    void relaunchSaysWhatItFound_data()
    {
        // "none" writes no record, "other" names the folders of the real install, and "these"
        // names the folders passed to the relaunch.
        QTest::addColumn<QString>("state"); // which folders relaunch.json names
        QTest::addColumn<QString>("summary"); // %1 install, %2 backup, %3 relaunch.json
        QTest::newRow("no update waiting") << "none" << "No update is waiting to start from %1 (%3 does not name it); "
                                                        "nothing was started or restored";
        QTest::newRow("another update's folders")
            << "other" << "No update is waiting to start from %1 (%3 does not name it); nothing was started or restored";
        QTest::newRow("folders gone") << "these"
                                      << "The updated version could not be started (%1/bin/quillorbit); nothing was "
                                         "restored: the previous version's folder %2 does not exist";
    }

    void relaunchSaysWhatItFound()
    {
        QFETCH(QString, state);
        QFETCH(QString, summary);
        // Neither this folder nor its backup is ever created, so with state "these" the record
        // matches but there is nothing to start and nothing to restore.
        const QString install = m_home->path("gone/quillorbit");
        const QString backup = install + ".old-1";
        if (state == u"these")
            write_relaunch_state("1.1.0", InstalledUpdate{install, backup});
        if (state == u"other")
            write_relaunch_state("1.1.0", InstalledUpdate{m_install, m_install + ".old-1"});
        const RelaunchReport report = relaunch_after_update(0, install, backup, 1000, 1000);
        QCOMPARE(report.status, 1);
        // Plain replacement, not arg(): arg() fills the lowest marker still present, so in a text
        // with %1 and %3 alone the second value, the backup, would land in %3.
        summary.replace("%1", install).replace("%2", backup).replace("%3", relaunch_state_path());
        QCOMPARE(report.summary, summary);
        QCOMPARE(installedVersion(), QByteArray("1.0.0"));
        // A record about another update must survive for that update's own start. The record for
        // these folders is used up, and with "none" there never was one.
        QCOMPARE(QFileInfo::exists(relaunch_state_path()), state == u"other");
    }

    void refusedReleasesLeaveTheTree_data()
    {
        // The reason picks the damage done in the test below. An empty error stands for the
        // message about foreign files, which is compared by its beginning. zipKept is false just
        // for a wrong digest or size: then the download itself is bad and is deleted.
        QTest::addColumn<QString>("why");
        QTest::addColumn<QString>("error");
        QTest::addColumn<bool>("zipKept");
        QTest::newRow("digest") << "digest" << QStringLiteral("설치본 무결성 검증에 실패했습니다.") << false;
        QTest::newRow("size") << "size" << QStringLiteral("설치본 무결성 검증에 실패했습니다.") << false;
        QTest::newRow("other version inside") << "version" << QStringLiteral("다운로드한 업데이트의 구성이 올바르지 않습니다.") << true;
        QTest::newRow("no program") << "program" << QStringLiteral("다운로드한 업데이트의 구성이 올바르지 않습니다.") << true;
        QTest::newRow("no desktop library") << "library" << QStringLiteral("다운로드한 업데이트의 구성이 올바르지 않습니다.") << true;
        QTest::newRow("no worker library")
            << "worker library" << QStringLiteral("다운로드한 업데이트의 구성이 올바르지 않습니다.") << true;
        QTest::newRow("desktop library as a link")
            << "library link" << QStringLiteral("다운로드한 업데이트의 구성이 올바르지 않습니다.") << true;
        QTest::newRow("climbing entry") << "dotdot" << QStringLiteral("업데이트 압축을 해제하지 못했습니다.") << true;
        QTest::newRow("absolute entry") << "absolute" << QStringLiteral("업데이트 압축을 해제하지 못했습니다.") << true;
        QTest::newRow("link out") << "link" << QStringLiteral("업데이트 압축을 해제하지 못했습니다.") << true;
        QTest::newRow("through a link") << "through" << QStringLiteral("업데이트 압축을 해제하지 못했습니다.") << true;
        QTest::newRow("through an earlier link") << "chain" << QStringLiteral("업데이트 압축을 해제하지 못했습니다.") << true;
        QTest::newRow("a later link on an earlier target's way")
            << "chain reversed" << QStringLiteral("업데이트 압축을 해제하지 못했습니다.") << true;
        QTest::newRow("foreign files in prefix") << "foreign" << QString() << true;
        QTest::newRow("foreign library beside ours") << "foreign library" << QString() << true;
    }

    void refusedReleasesLeaveTheTree()
    {
        QFETCH(QString, why);
        QFETCH(QString, error);
        QFETCH(bool, zipKept);
        // The release record below says 1.1.0 in every row, so a tree with 1.2.0 in its VERSION
        // has a valid digest and still contradicts what was announced.
        QList<Entry> tree = releaseTree(why == u"version" ? "1.2.0" : "1.1.0");
        const QString outside = m_home->path("outside");
        if (why == u"program")
            tree.removeFirst();
        // Matches "library" and "library link", but not "worker library" or "foreign library",
        // which start with another word.
        if (why.startsWith(u"library"))
            tree.removeAt(1);
        if (why == u"worker library")
            tree.removeAt(2);
        // Takes the place of the regular file removed above: the name is present in the archive,
        // but a link is not accepted as the library.
        if (why == u"library link")
            tree << linkEntry(kLib + "/libquillorbit_desktop.so", "../../share/quillorbit/VERSION");
        if (why == u"dotdot")
            tree << file("share/../../outside/evil", "x");
        if (why == u"absolute")
            tree << file(outside + "/evil", "x");
        // Counted from share/quillorbit, where the link lies: one step up is share, two are the
        // top of the tree, and the third leaves it.
        if (why == u"link")
            tree << linkEntry("share/quillorbit/escape", "../../../outside");
        // The link itself stays inside the tree, as it leads to share/applications. What has to be
        // refused is the second entry, a file whose path passes through that link.
        if (why == u"through")
            tree << linkEntry("share/quillorbit/inner", "../applications") << file("share/quillorbit/inner/evil", "x");
        // share/l1 leads to the top; through it, "share/l1/../../outside"
        // reads as share/outside but reaches the install folder's parent.
        if (why == u"chain")
            tree << linkEntry("share/l1", "..") << linkEntry("share/quillorbit/l2", "../l1/../../outside");
        // The same two links in the other order. When l2 is unpacked share/l1 does not exist yet,
        // so looking at the links already on disk would not reveal where l2 will lead.
        if (why == u"chain reversed")
            tree << linkEntry("share/quillorbit/l2", "../l1/../../outside") << linkEntry("share/l1", "..");
        // In this row and the next the archive is sound; the obstacle lies in the installed tree,
        // where a swap would take a stranger's file away with it.
        if (why == u"foreign")
            test::writeFile(m_install + "/bin/someone-else", "x");
        if (why == u"foreign library")
            test::writeFile(m_install + u'/' + kLib + "/libsomeone-else.so", "x");
        writeZip(m_zip, tree);
        // Computed from the finished zip, and altered afterwards for the digest and size rows, so
        // in each of those just one of the two values is wrong.
        UpdateRelease release = releaseFor(m_zip, "1.1.0");
        if (why == u"digest")
            release.asset.sha256 = QString(64, u'0');
        if (why == u"size")
            release.asset.size += 1;
        // Stays empty when nothing is thrown. Neither check below accepts an empty text, so an
        // install that wrongly succeeds fails the test here.
        QString message;
        try {
            install_linux_update(m_zip, release, m_install);
        } catch (const UpdateError& e) {
            message = e.message();
        }
        if (error.isEmpty())
            QVERIFY(message.startsWith(QStringLiteral("설치 폴더에 다른 프로그램의 파일이 함께 있어")));
        else
            QCOMPARE(message, error);
        // Version and program are both compared with what installA() wrote, so a tree that was
        // replaced even in part would be noticed at either file.
        QCOMPARE(installedVersion(), QByteArray("1.0.0"));
        QCOMPARE(test::readFile(m_install + "/bin/quillorbit"), QByteArray("#!/bin/sh\necho A\n"));
        QVERIFY(!QFileInfo::exists(m_install + ".staging"));
        QVERIFY(!QFileInfo::exists(outside));
        QVERIFY(!QFileInfo::exists(m_home->path("outside/evil")));
        QCOMPARE(QFileInfo::exists(m_zip), zipKept);
    }

    void windowsInstallerArguments()
    {
        // /DIR carries the canonical path, which Qt gives as empty for a folder that does not
        // exist; the tree made by init() is what makes the comparison meaningful.
        QCOMPARE(build_installer_arguments(m_install),
                 (QStringList{"/SP-", "/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART", "/CURRENTUSER",
                              "/QUILLORBITUPDATE=1", "/DIR=" + QFileInfo(m_install).canonicalFilePath()}));
        // missing.exe has the right ending but is never created, while setup.msi exists with the
        // wrong ending. Both are refused with the same message before anything is started.
        for (const QString& name : {QStringLiteral("missing.exe"), QStringLiteral("setup.msi")}) {
            test::writeFile(m_home->path("setup.msi"), "x");
            QString message;
            try {
                launch_update_installer(m_home->path(name), m_install);
            } catch (const UpdateError& e) {
                message = e.message();
            }
            QCOMPARE(message, QStringLiteral("검증된 업데이트 설치본을 찾을 수 없습니다."));
        }
    }

    void installRootOfTheExecutable()
    {
        // The root comes back as a canonical path, so the expected value is made canonical too;
        // otherwise a link in the path of the temporary home would make the two differ.
        QCOMPARE(installed_tree_root(m_install + "/bin/quillorbit"), std::optional<QString>(QFileInfo(m_install).canonicalFilePath()));
        // A program lying directly in a build folder, without the layout of an installed tree
        // around it, has no root to update.
        test::writeFile(m_home->path("build/quillorbit"), "x");
        QVERIFY(!installed_tree_root(m_home->path("build/quillorbit")));
    }
};

// The tests need a QCoreApplication for QProcess but no display, so they also run on a machine
// without a graphical session.
QTEST_GUILESS_MAIN(TestUpdateInstaller)
#include "test_update_installer.moc"
