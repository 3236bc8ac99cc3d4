// The inventory of stored data and its move to the Trash, on a temporary home
// with a real freedesktop Trash under a temporary XDG_DATA_HOME.

#include "core/cleanup/data_cleanup.h"
#include "temp_home.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

using namespace qo;
using namespace qo::cleanup;
using qo::test::writeFile;

namespace {

// The returned reference points into the caller's list, so that list must outlive it; the tests
// therefore keep the list in a local variable. If two groups had the same key, the first would
// win. A key that matches nothing ends the whole test program.
const Group& group(const QList<Group>& groups, const char* key)
{
    for (const Group& g : groups)
        if (g.key == QLatin1String(key))
            return g;
    // qFatal does not return, which is why no return statement follows it.
    qFatal("no group %s", key);
}

// Decodes message constants as UTF-8, so they can be joined to paths and compared with the QString
// errors.
QString u(const char* text) { return QString::fromUtf8(text); }

// Looks one level deep: a trashed folder counts as one name, whatever it holds. A Trash folder
// that does not exist yet gives an empty list.
QStringList trashed(const qo::test::TempHome& home)
{
    QStringList names;
    QDir files(home.home() + "/.local/share/Trash/files");
    // Hidden entries are listed too, so an unexpected dot file in the Trash would make a
    // comparison fail.
    for (const QString& name : files.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden))
        names << name;
    names.sort();
    return names;
}

} // namespace

// Each test fills its own temporary home, takes an inventory and checks the groups' roots, entries
// and errors. The later tests pass a group on to trash_reviewed, which relies on the inventory as
// a snapshot of what was reviewed. Two kinds of failure are kept apart: CleanupError refuses the
// operation as a whole, while a root that cannot be moved is reported in its own TrashRow and the
// other roots go on.
class TestDataCleanup : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void inventoryListsEveryGroupOnATemporaryHome();
    void groupErrors_data();
    void groupErrors();
    void protectedHistoryFileStopsTheInventory();
    void specialFilesAndLinksRefuseTheirRoot();
    void grownFileMovesNothing();
    void oneFailingRootSparesTheOthers();
    void rootChangedDuringTheMoveSparesTheOthers();
    void movedRootsLandInTheTrashWithTheirInfo();
};

void TestDataCleanup::inventoryListsEveryGroupOnATemporaryHome()
{
    qo::test::TempHome home;
    // The storage lies two levels below Documents. Documents itself would be refused as too broad,
    // as groupErrors checks.
    const QString storage = home.home() + "/Documents/Quillorbit/specimens";
    writeFile(storage + "/_history/quillorbit_dashboard/a.qojob", "{}");
    writeFile(storage + "/12345678/12345678_a.txt", "patient text");
    writeFile(storage + "/87654321/87654321_b.png", QByteArray(2048, 'x'));
    writeFile(storage + "/notes.txt", "n");
    writeFile(home.baseDir() + "/history.log", "h\n");
    writeFile(home.baseDir() + "/config.yaml", "hotkey: ctrl+alt+shift+c\n");
    writeFile(home.baseDir() + "/logs/quillorbit.log", "log\n");
    writeFile(home.baseDir() + "/UserData/prompt_profiles.sqlite3", "db");
    const QString lastResult = home.path("results/last.txt");
    writeFile(lastResult, "last patient result");
    const Json config{{"specimen_dir", storage.toStdString()}, {"last_clipboard_file", lastResult.toStdString()}};

    // The second argument starts with the base directory and the home folder. The last place,
    // empty here, takes the install prefix in groupErrors.
    const QList<Group> groups = inventory(settings::parse(config), {home.baseDir(), home.home(), {}, {}});
    QCOMPARE(groups.size(), 4);
    QStringList keys;
    for (const Group& g : groups) {
        keys << g.key;
        QVERIFY2(g.error.isEmpty(), qPrintable(g.key + ": " + g.error));
    }
    // The order of the groups is part of the check, not just their presence.
    QCOMPARE(keys, QStringList({"history", "patients", "settings", "logs"}));

    const Group& history = group(groups, "history");
    QVERIFY(history.roots.contains(storage + "/_history"));
    QVERIFY(history.roots.contains(home.baseDir() + "/history.log"));
    // This test never writes input_history.log, yet it is expected as a root: roots name the
    // places to look at, while the entries show what was found there.
    QVERIFY(history.roots.contains(home.baseDir() + "/input_history.log"));
    QVERIFY(history.roots.contains(lastResult));
    QVERIFY(history.roots.contains(home.path("localappdata/Quillorbit-EvalArchive")));
    // Three files: a.qojob below _history, history.log in the base directory and the last result.
    // Roots without files add nothing to the count.
    QCOMPARE(history.files(), 3);
    // Sorts a copy, so the comparison shows that the inventory already delivers its roots in
    // sorted order.
    QStringList sorted = history.roots;
    sorted.sort();
    QCOMPARE(history.roots, sorted);

    const Group& patients = group(groups, "patients");
    // _history lies in the same storage folder but belongs to the history group, so it must not
    // turn up here as well. A loose file such as notes.txt is a root of its own.
    QCOMPARE(patients.roots, QStringList({storage + "/12345678", storage + "/87654321", storage + "/notes.txt"}));
    QCOMPARE(patients.files(), 3);
    // "patient text" has 12 bytes, the image 2048 and notes.txt 1, together 2061. Folders add
    // nothing to the size.
    QCOMPARE(patients.size(), qint64(12 + 2048 + 1));
    // Depth first, children by name, each folder before its content.
    QCOMPARE(patients.entries.first().path, storage + "/12345678");
    QCOMPARE(patients.entries.at(1).path, storage + "/12345678/12345678_a.txt");

    const Group& settingsGroup = group(groups, "settings");
    QVERIFY(settingsGroup.roots.contains(home.baseDir() + "/config.yaml"));
    QVERIFY(settingsGroup.roots.contains(home.baseDir() + "/UserData"));
    // config.yaml and the database below UserData.
    QCOMPARE(settingsGroup.files(), 2);
    QCOMPARE(group(groups, "logs").files(), 1);
}

void TestDataCleanup::groupErrors_data()
{
    QTest::addColumn<QString>("storage");      // relative to the temporary root; "~" for home
    QTest::addColumn<QString>("historyError");
    QTest::addColumn<QString>("patientsError");
    QTest::addColumn<QString>("logsError");

    // The refusal text is followed by the refused path. The rows write that path with <home> or
    // <root>, because the temporary folder does not exist yet when the table is built.
    const QString broad = u(MSG_BROAD);
    QTest::newRow("documents itself") << "~/Documents" << broad + "<home>/Documents" << broad + "<home>/Documents" << "";
    QTest::newRow("home itself") << "~" << broad + "<home>" << broad + "<home>" << "";
    QTest::newRow("data root") << "~/.local/share" << broad + "<home>/.local/share" << broad + "<home>/.local/share" << "";
    QTest::newRow("config root") << "~/.config" << broad + "<home>/.config" << broad + "<home>/.config" << "";
    QTest::newRow("base directory") << "base" << broad + "<root>/base" << broad + "<root>/base" << "";
    QTest::newRow("install prefix") << "prefix" << broad + "<root>/prefix" << broad + "<root>/prefix" << "";
    QTest::newRow("relative") << "relative/specimens" << u(MSG_RELATIVE) << u(MSG_RELATIVE) << "";
    QTest::newRow("linked folder") << "link" << u(MSG_LINKED_STORAGE) << u(MSG_LINKED_STORAGE) << "";
    // Here the logs group fails as well: its folder contains the storage, so moving the logs would
    // take the specimens along.
    QTest::newRow("inside the logs") << "base/logs/specimens" << u(MSG_OVERLAP) << u(MSG_OVERLAP) << u(MSG_OVERLAP);
}

void TestDataCleanup::groupErrors()
{
    QFETCH(QString, storage);
    QFETCH(QString, historyError);
    QFETCH(QString, patientsError);
    QFETCH(QString, logsError);
    qo::test::TempHome home;
    // The folders, the link and the files are created for every row, so the rows differ only in
    // the configured storage path.
    QDir().mkpath(home.home() + "/Documents");
    QDir().mkpath(home.path("prefix/bin"));
    writeFile(home.path("real/specimens/1/a.txt"), "a");
    QVERIFY(QFile::link(home.path("real/specimens"), home.path("link")));
    writeFile(home.baseDir() + "/logs/specimens/9/b.txt", "b");
    writeFile(home.baseDir() + "/config.yaml", "x: 1\n");

    // Turns the row's short form into a real path: "~/Documents" loses its "~" and gets the home
    // folder in front, "base" goes below the temporary root. The relative row is passed on
    // untouched, since being relative is what it tests.
    QString path = storage;
    if (path == "~")
        path = home.home();
    else if (path.startsWith("~/"))
        path = home.home() + path.mid(1);
    else if (path != "relative/specimens")
        path = home.path(path);
    const Json config{{"specimen_dir", path.toStdString()}};
    const QList<Group> groups = inventory(settings::parse(config), {home.baseDir(), home.home(), {}, home.path("prefix")});
    // Takes its text by value because QString::replace changes the string in place.
    auto expand = [&](QString text) { return text.replace("<home>", home.home()).replace("<root>", home.root()); };
    QCOMPARE(group(groups, "history").error, expand(historyError));
    QCOMPARE(group(groups, "patients").error, expand(patientsError));
    QCOMPARE(group(groups, "logs").error, expand(logsError));
    // The settings are never held back by a storage problem.
    QCOMPARE(group(groups, "settings").error, QString());
    // An empty error alone could also mean that nothing was looked at; the config.yaml written
    // above must appear as an entry.
    QVERIFY(!group(groups, "settings").entries.isEmpty());
}

void TestDataCleanup::protectedHistoryFileStopsTheInventory()
{
    qo::test::TempHome home;
    const QString storage = home.path("store/specimens");
    writeFile(storage + "/_history/history.log", "h");
    // Inside _history it is no second root.
    QList<Group> groups = inventory(settings::parse(Json{{"specimen_dir", storage.toStdString()},
                                         {"history_file", QString(storage + "/_history/history.log").toStdString()}}),
                                    {home.baseDir(), home.home(), {}, {}});
    QCOMPARE(group(groups, "history").roots.count(storage + "/_history/history.log"), 0);
    QVERIFY(group(groups, "history").roots.contains(storage + "/_history"));
    // One file under one root. Listing the file as a root beside its folder would bring it in
    // twice.
    QCOMPARE(group(groups, "history").files(), 1);

    // A bad history_file throws out of inventory, unlike a bad specimen_dir, which only sets the
    // error of the groups concerned.
    try {
        inventory(settings::parse(Json{{"history_file", home.home().toStdString()}}), {home.baseDir(), home.home(), {}, {}});
        QFAIL("a history file set to the home folder must stop the inventory");
    } catch (const CleanupError& e) {
        QCOMPARE(e.message(), u(MSG_BROAD) + home.home());
    }
    // Without a storage folder: records only in the base directory and the archive, no patient roots.
    groups = inventory(settings::parse(Json::object()), {home.baseDir(), home.home(), {}, {}});
    QCOMPARE(group(groups, "patients").roots, QStringList());
    // The three are history.log, input_history.log and the archive folder, listed even when
    // nothing is stored there.
    QCOMPARE(group(groups, "history").roots.size(), 3);
    // A last result kept in a protected folder never joins.
    groups = inventory(settings::parse(Json{{"last_clipboard_file", home.home().toStdString()}}), {home.baseDir(), home.home(), {}, {}});
    // No exception here: a last result in a protected place is left out and the inventory goes on.
    QVERIFY(!group(groups, "history").roots.contains(home.home()));
}

void TestDataCleanup::specialFilesAndLinksRefuseTheirRoot()
{
    qo::test::TempHome home;
    const QString storage = home.path("store/specimens");
    writeFile(storage + "/1/a.txt", "a");
    writeFile(home.path("elsewhere/secret.txt"), "s");
    // The target lies outside the storage, so following the link would reach a file that is not
    // part of the specimens.
    QVERIFY(QFile::link(home.path("elsewhere/secret.txt"), storage + "/1/link.txt"));
    QList<Group> groups = inventory(settings::parse(Json{{"specimen_dir", storage.toStdString()}}), {home.baseDir(), home.home(), {}, {}});
    // The message names the link itself, not its target. One link is enough to refuse the patients
    // group, while history in the same storage stays usable.
    QCOMPARE(group(groups, "patients").error, u(MSG_LINK) + storage + "/1/link.txt");
    QVERIFY(group(groups, "history").error.isEmpty());

    // Removes the link, not its target, so that the pipe is the only obstacle left.
    QFile::remove(storage + "/1/link.txt");
    // Opening a pipe for reading blocks until a writer comes, so the file type has to be settled
    // without opening it.
    QCOMPARE(mkfifo(QFile::encodeName(storage + "/1/pipe").constData(), 0600), 0);
    groups = inventory(settings::parse(Json{{"specimen_dir", storage.toStdString()}}), {home.baseDir(), home.home(), {}, {}});
    QCOMPARE(group(groups, "patients").error, u(MSG_SPECIAL) + storage + "/1/pipe");

    // A link above the path refuses it too.
    QVERIFY(QFile::link(home.path("store"), home.path("via")));
    try {
        inspect_tree(home.path("via/specimens/1"));
        QFAIL("a link above the path must refuse it");
    } catch (const CleanupError& e) {
        // The error names the linked folder further up, not the path that was asked for, whose own
        // last part is an ordinary folder.
        QCOMPARE(e.message(), u(MSG_LINK) + home.path("via"));
    }
    // A missing path is no error but an empty tree, which lets the inventory name roots that do
    // not exist.
    QCOMPARE(inspect_tree(home.path("missing")).size(), 0);
}

void TestDataCleanup::grownFileMovesNothing()
{
    qo::test::TempHome home;
    const QString storage = home.path("store/specimens");
    writeFile(storage + "/1/a.txt", "a");
    writeFile(storage + "/2/b.txt", "b");
    QList<Group> groups = inventory(settings::parse(Json{{"specimen_dir", storage.toStdString()}}), {home.baseDir(), home.home(), {}, {}});
    // Grows the file from 1 to 5 bytes after the inventory, so the snapshot no longer matches the
    // disk.
    QFile grow(storage + "/2/b.txt");
    QVERIFY(grow.open(QIODevice::Append));
    grow.write("more");
    grow.close();
    QStringList moved;
    try {
        trash_reviewed({group(groups, "patients")}, [&](const QString& p) { moved << p; return QString(); });
        QFAIL("a grown file must stop the move");
    } catch (const CleanupError& e) {
        QCOMPARE(e.message(), u(MSG_CHANGED) + group(groups, "patients").label);
    }
    // Folder 1 is unchanged and comes first, yet it must not move either: the whole group is
    // checked before the first move.
    QVERIFY(moved.isEmpty());
    QVERIFY(QFile::exists(storage + "/1/a.txt"));

    // A group with an error is refused with that error.
    Group broken = group(groups, "logs");
    // The error is set by hand on a copy; the inventory itself found none.
    broken.error = u(MSG_OVERLAP);
    QVERIFY_THROWS_EXCEPTION(CleanupError, trash_reviewed({broken}));
}

void TestDataCleanup::oneFailingRootSparesTheOthers()
{
    qo::test::TempHome home;
    // Root may write into a folder despite its mode, so the locked folder would not stop the move.
    if (geteuid() == 0)
        QSKIP("permissions do not bind root");
    writeFile(home.baseDir() + "/history.log", "h");
    writeFile(home.path("locked/input.log"), "i");
    const Json config{{"input_history_file", home.path("locked/input.log").toStdString()}};
    const QList<Group> groups = inventory(settings::parse(config), {home.baseDir(), home.home(), {}, {}});
    const Group& history = group(groups, "history");
    QVERIFY(history.error.isEmpty());
    // Mode 0555 still allows listing and reading, so the tree matches its inventory. Taking a file
    // out of the folder needs write permission, so only the move itself fails.
    QVERIFY(chmod(QFile::encodeName(home.path("locked")).constData(), 0555) == 0);
    const QList<TrashRow> rows = trash_reviewed({history});
    // Restored before the checks, because a failing check leaves the function at once and the
    // folder would stay locked.
    chmod(QFile::encodeName(home.path("locked")).constData(), 0755);

    QCOMPARE(rows.size(), 2); // roots that did not exist are skipped
    // The rows keep the sorted order of the roots.
    QCOMPARE(rows[0].path, home.baseDir() + "/history.log");
    QVERIFY(rows[0].ok);
    QCOMPARE(rows[1].path, home.path("locked/input.log"));
    QVERIFY(!rows[1].ok);
    QCOMPARE(rows[1].error, u(MSG_ROOT_FAILED));
    QVERIFY(!QFile::exists(home.baseDir() + "/history.log"));
    QVERIFY(QFile::exists(home.path("locked/input.log")));
    QCOMPARE(trashed(home), QStringList({"history.log"}));
}

void TestDataCleanup::rootChangedDuringTheMoveSparesTheOthers()
{
    qo::test::TempHome home;
    const QString storage = home.path("store/specimens");
    writeFile(storage + "/1/a.txt", "a");
    writeFile(storage + "/2/b.txt", "b");
    writeFile(storage + "/3/c.txt", "c");
    const QList<Group> groups =
        inventory(settings::parse(Json{{"specimen_dir", storage.toStdString()}}), {home.baseDir(), home.home(), {}, {}});
    // While the first root moves, another process writes into the second.
    const QList<TrashRow> rows = trash_reviewed({group(groups, "patients")}, [&](const QString& path) {
        // Runs inside the move of folder 1, after the group as a whole was found unchanged. Folder
        // 2 can therefore only be refused if it is compared with the inventory once more just
        // before its own move.
        if (path.endsWith("/1"))
            writeFile(storage + "/2/new.txt", "written meanwhile");
        // Uses the real mover, so the Trash shows which roots went: 1 and 3, but not 2.
        return move_to_trash(path);
    });
    QCOMPARE(rows.size(), 3);
    QVERIFY(rows[0].ok);
    QVERIFY(!rows[1].ok);
    QCOMPARE(rows[1].path, storage + "/2");
    QCOMPARE(rows[1].error, u(MSG_ROOT_FAILED));
    QVERIFY(rows[2].ok);
    QCOMPARE(trashed(home), QStringList({"1", "3"}));
    QVERIFY(QFile::exists(storage + "/2/new.txt"));
}

void TestDataCleanup::movedRootsLandInTheTrashWithTheirInfo()
{
    qo::test::TempHome home;
    const QString storage = home.path("store/specimens");
    writeFile(storage + "/1/a.txt", "a");
    writeFile(storage + "/1/nested/c.txt", "c");
    writeFile(storage + "/notes.txt", "n");
    writeFile(home.path("Trash-check"), "");
    const QList<Group> groups =
        inventory(settings::parse(Json{{"specimen_dir", storage.toStdString()}}), {home.baseDir(), home.home(), {}, {}});
    const QList<TrashRow> rows = trash_reviewed({group(groups, "patients")});
    // Three files but two roots: c.txt travels inside folder 1 and gets no row of its own.
    QCOMPARE(rows.size(), 2);
    for (const TrashRow& row : rows) {
        QVERIFY2(row.ok, qPrintable(row.path));
        QVERIFY(row.destination.startsWith(home.home() + "/.local/share/Trash/files/"));
        QVERIFY(QFileInfo::exists(row.destination));
    }
    QCOMPARE(trashed(home), QStringList({"1", "notes.txt"}));
    // The freedesktop Trash pairs files/1 with info/1.trashinfo, which keeps the original path for
    // restoring.
    QVERIFY(QFile::exists(home.home() + "/.local/share/Trash/info/1.trashinfo"));
    QVERIFY(QFile::exists(home.home() + "/.local/share/Trash/files/1/nested/c.txt"));
    // The storage folder itself stays.
    QVERIFY(QFileInfo(storage).isDir());
}

// Runs without a GUI application, so no display is needed.
QTEST_GUILESS_MAIN(TestDataCleanup)
#include "test_data_cleanup.moc"
