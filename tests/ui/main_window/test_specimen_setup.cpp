// The first-run storage dialog: the folder rules, the bytes it writes, and
// the real child process under Xvfb (keys sent with xdotool, its window
// captured with ImageMagick's `import` and checked pixel by pixel).

#include "settled_frame.h"
#include "ui/main_window/specimen_setup_dialog.h"

#include "temp_home.h"

#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QTest>

#include <sys/stat.h>

using namespace qo;
using namespace qo::ui::main_window;

namespace {

constexpr int kWait = 15000;

// Polls, because a child that has just started has no window yet. Gives the first id listed, or an
// empty string when the time runs out.
QString windowOf(qint64 pid)
{
    QString id;
    const bool found = QTest::qWaitFor([&] {
        QProcess search;
        search.start(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                                 QStringLiteral("--pid"), QString::number(pid)});
        search.waitForFinished(30000);
        // split() keeps empty parts, so a search that printed nothing still gives one empty string
        // for first() to return, and the polling goes on.
        id = QString::fromLatin1(search.readAllStandardOutput()).split(QLatin1Char('\n')).first().trimmed();
        return !id.isEmpty();
    }, kWait);
    return found ? id : QString();
}

// A desktop tool that never answers (a window gone half-way) must not hang the test.
void runBounded(const QString& program, const QStringList& arguments)
{
    QProcess tool;
    tool.start(program, arguments);
    if (!tool.waitForFinished(kWait)) {
        // kill() only sends the signal; the second wait collects the ended process before the
        // QProcess is destroyed. Nothing is reported, so callers judge a tool by its effect.
        tool.kill();
        tool.waitForFinished();
    }
}

// Tried again while the window is still settling on a loaded machine.
QImage capture(const QString& window, const QString& path)
{
    QImage image;
    const bool taken = QTest::qWaitFor([&] {
        runBounded(QStringLiteral("import"), {QStringLiteral("-window"), window, path});
        image = QImage(path);
        return !image.isNull();
    }, kWait);
    return taken ? image : QImage();
}

// Permission bits alone, without the file type or the set-id and sticky bits. A path that cannot
// be examined gives -1, which equals no mode, so a missing folder fails the comparison.
int folderMode(const QString& path)
{
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 0777) : -1;
}

int currentUmask()
{
    // umask() returns the old mask only while setting a new one, so it is put to 0 and restored at
    // once. It belongs to the whole process: a file created by another thread in between would get
    // unmasked permissions.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return int(mask);
}

} // namespace

class TestSpecimenSetup : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TempHome> m_home;

private Q_SLOTS:
    // Runs before each data row as well, so a config or folder written by one row is not there for
    // the next.
    void init() { m_home = std::make_unique<test::TempHome>(); }
    void cleanup() { m_home.reset(); }

    void finalFolder_data()
    {
        QTest::addColumn<QString>("selected");
        QTest::addColumn<QString>("final");
        QTest::addColumn<QString>("prefill");
        QTest::newRow("parent") << "/data/qo" << "/data/qo/specimens" << "/data/qo";
        QTest::newRow("trailing slashes") << "/data/qo///" << "/data/qo/specimens" << "/data/qo";
        QTest::newRow("root") << "/" << "/specimens" << "/";
        QTest::newRow("named specimens") << "/data/specimens" << "/data/specimens" << "/data";
        QTest::newRow("capital letters") << "/data/SPECIMENS/" << "/data/SPECIMENS" << "/data";
        QTest::newRow("white space") << "  /data/qo \t" << "/data/qo/specimens" << "/data/qo";
        QTest::newRow("backslash") << "C:\\Data\\" << "C:\\Data/specimens" << "C:\\Data";
        // Only the prefill column counts in this row: finalFolder() skips the derivation for blank
        // input and leaves /specimens out of the round trip.
        QTest::newRow("empty") << "" << "/specimens" << "";
    }

    void finalFolder()
    {
        QFETCH(QString, selected);
        QFETCH(QString, final);
        QFETCH(QString, prefill);
        if (!selected.trimmed().isEmpty())
            QCOMPARE(derive_specimen_dir(selected), final);
        // The round trip that follows passes over /data/SPECIMENS, as endsWith() heeds case: its
        // prefill /data would lead to /data/specimens, a different folder on a case-sensitive file
        // system.
        QCOMPARE(parent_from_specimen_dir(selected), prefill);
        // The prefill of a final folder leads back to the same final folder.
        if (final.endsWith(QStringLiteral("/specimens")) && final != QStringLiteral("/specimens"))
            QCOMPARE(derive_specimen_dir(parent_from_specimen_dir(final)), final);
    }

    void entryRules_data()
    {
        QTest::addColumn<QString>("entry");
        QTest::addColumn<QString>("final");
        // HOME: the test's own home folder.
        QTest::newRow("home") << "~/Records" << "HOME/Records/specimens";
        QTest::newRow("bare home") << "~" << "HOME/specimens";
        QTest::newRow("empty") << "" << "HOME/Documents/Quillorbit/specimens";
        QTest::newRow("absolute") << " /srv/qo/ " << "/srv/qo/specimens";
        // An entry without a full path is refused, marked by a null string here, even when it
        // already ends in specimens as in the next row.
        QTest::newRow("relative") << "Records" << QString();
        QTest::newRow("dot") << "./Records/specimens" << QString();
    }

    void entryRules()
    {
        QFETCH(QString, entry);
        QFETCH(QString, final);
        // Filled in here because Qt Test collects the rows before init() has made the home folder.
        // With the home at /tmp/h, "~/Records" must give /tmp/h/Records/specimens.
        final.replace(QStringLiteral("HOME"), QDir::homePath());
        QString refusal;
        QCOMPARE(setup_final_folder(entry, &refusal), final);
        QCOMPARE(refusal.isEmpty(), !final.isEmpty());
    }

    // An existing key is changed where it stands and a missing one is appended. Of the two
    // specimen_dir lines the last is rewritten, losing its trailing remark, while the first stays;
    // save_specimen is absent, so it goes to the end below a heading.
    void savingWritesTwoLines()
    {
        const QString config = m_home->path(QStringLiteral("config.yaml"));
        test::writeFile(config, "# mine\nspecimen_dir: \"/old\"\nsave_history: true\nspecimen_dir: \"/older\"  # last\n");
        const QString parent = m_home->path(QStringLiteral("Med Records"));
        QCOMPARE(save_setup(config, false, parent + QStringLiteral("/")), QString());
        QVERIFY(QFileInfo(parent + QStringLiteral("/specimens")).isDir());
        // Patient records are owner-only; the parent is an ordinary folder.
        QCOMPARE(folderMode(parent + QStringLiteral("/specimens")), 0700);
        // With a umask of 022 this expects 0777 & ~022 = 0755, while the specimens folder has to
        // be 0700 whatever the mask.
        QCOMPARE(folderMode(parent), 0777 & ~currentUmask());
        QCOMPARE(test::readFile(config),
                 QByteArray("# mine\nspecimen_dir: \"/old\"\nsave_history: true\nspecimen_dir: \"") +
                     QFile::encodeName(parent) +
                     "/specimens\"\n\n# Patient record auto-save configured by first-run setup\nsave_specimen: false\n");
    }

    void savingRefusesWithoutWriting_data()
    {
        QTest::addColumn<QString>("entry");
        QTest::addColumn<QString>("prefix");
        QTest::newRow("relative") << "records" << "전체 경로의 폴더를 입력하세요.";
        QTest::newRow("under a file") << "FILE/x" << "폴더 생성 실패: ";
    }

    void savingRefusesWithoutWriting()
    {
        QFETCH(QString, entry);
        QFETCH(QString, prefix);
        const QString config = m_home->path(QStringLiteral("config.yaml"));
        test::writeFile(config, "save_history: true\n");
        test::writeFile(m_home->path(QStringLiteral("file")), "x");
        entry.replace(QStringLiteral("FILE"), m_home->path(QStringLiteral("file")));
        const QString problem = save_setup(config, true, entry);
        QVERIFY2(problem.startsWith(prefix), qPrintable(problem));
        QCOMPARE(test::readFile(config), QByteArray("save_history: true\n"));
    }

    void badOptionsEndWithoutAWindow_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("no config path") << QStringList{};
        QTest::newRow("enabled 2") << QStringList{"--config-path", "/tmp/x.yaml", "--initial-enabled", "2"};
        QTest::newRow("unknown option") << QStringList{"--config-path", "/tmp/x.yaml", "--colour", "red"};
    }

    void badOptionsEndWithoutAWindow()
    {
        QFETCH(QStringList, arguments);
        QProcess child;
        child.start(test::quillorbitExe(), QStringList{QStringLiteral("--internal-specimen-setup-dialog")} + arguments);
        QVERIFY(child.waitForFinished(kWait));
        // Escape also ends the dialog with 2, so the usage text on stderr is what tells bad
        // options from a cancelled dialog.
        QCOMPARE(child.exitCode(), 2);
        QVERIFY(child.readAllStandardError().contains("usage: quillorbit --internal-specimen-setup-dialog"));
    }

    void keysDecideTheExitStatus_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<int>("status");
        QTest::newRow("escape") << "Escape" << 2;
        QTest::newRow("return") << "Return" << 0;
    }

    // Each row starts a child of its own, waits for its window, sends one key and then checks exit
    // status, config and folder together. The screenshot is taken in the Return row only, before
    // the key closes the window.
    void keysDecideTheExitStatus()
    {
        QFETCH(QString, key);
        QFETCH(int, status);
        const QString config = m_home->path(QStringLiteral("config.yaml"));
        test::writeFile(config, "save_history: true\n");
        const QString configured = m_home->path(QStringLiteral("Clinic/specimens"));
        QProcess child;
        child.start(test::quillorbitExe(),
                    {QStringLiteral("--internal-specimen-setup-dialog"), QStringLiteral("--config-path"), config,
                     QStringLiteral("--initial-enabled"), QStringLiteral("0"), QStringLiteral("--initial-dir"), configured});
        QVERIFY(child.waitForStarted(kWait));
        const QString window = windowOf(child.processId());
        QVERIFY(!window.isEmpty());
        QVERIFY(test::waitForSettledFrame(window));
        if (status == 0) {
            const QString shot = QStringLiteral(QO_SETUP_SHOTS_DIR "/specimen_setup.png");
            QDir().mkpath(QFileInfo(shot).absolutePath());
            const QImage image = capture(window, shot);
            QVERIFY(!image.isNull());
            // The window colour in the corners, the accent nowhere before a failure.
            QCOMPARE(image.pixelColor(3, 3).name(), QStringLiteral("#faf9f5"));
            QCOMPARE(image.pixelColor(image.width() - 4, image.height() - 4).name(), QStringLiteral("#faf9f5"));
            // Some dark heading text is drawn on it.
            bool ink = false;
            // Searches the upper left part and stops at the first pixel darker than 80 on Qt's
            // scale of 0 to 255; the background #faf9f5 lies near 247, so it cannot pass for text.
            for (int x = 28; x < image.width() / 2 && !ink; ++x)
                for (int y = 20; y < 60 && !ink; ++y)
                    ink = image.pixelColor(x, y).lightness() < 80;
            QVERIFY(ink);
        }
        // --sync blocks until the window is active, so the key is not sent while activation is
        // still under way; runBounded() puts a limit on that wait.
        runBounded(QStringLiteral("xdotool"), {QStringLiteral("windowactivate"), QStringLiteral("--sync"), window});
        runBounded(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("--window"), window, key});
        QVERIFY(child.waitForFinished(kWait));
        QCOMPARE(child.exitCode(), status);
        if (status == 0) {
            // The prefilled parent of the configured folder gives that folder again.
            QVERIFY(QFileInfo(configured).isDir());
            QCOMPARE(folderMode(configured), 0700);
            // Neither key was in the file, so both are appended under one heading. save_specimen
            // is false because the child was started with --initial-enabled 0 and Return changes
            // no choice.
            QCOMPARE(test::readFile(config),
                     QByteArray("save_history: true\n\n# Patient record auto-save configured by first-run setup\n"
                                "save_specimen: false\nspecimen_dir: \"") +
                         QFile::encodeName(configured) + "\"\n");
        } else {
            QCOMPARE(test::readFile(config), QByteArray("save_history: true\n"));
            QVERIFY(!QFileInfo::exists(configured));
        }
    }
};

QTEST_MAIN(TestSpecimenSetup)
#include "test_specimen_setup.moc"
