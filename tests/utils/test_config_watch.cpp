// The settings file's watch: every way the file changes in practice (the
// writers' rename, another process, a hand edit in place, removal) is
// signalled once per new version, and nothing else in the folder is.

#include "temp_home.h"
#include "utils/config_watch.h"
#include "utils/settings.h"
#include "wait_deadline.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QtTest>

#include <cstdio>

using namespace qo;
using qo::test::readFile;
using qo::test::writeFile;

namespace {

const QByteArray kMissing = "<missing>";

QByteArray contentOf(const QString& path) { return QFile::exists(path) ? readFile(path) : kMissing; }

// Writes a sibling and renames it over the file, as every writer of the file does.
void replace(const QString& path, const QByteArray& bytes)
{
    writeFile(path + ".new", bytes);
    QVERIFY(::rename(QFile::encodeName(path + ".new").constData(), QFile::encodeName(path).constData()) == 0);
}

// One write(2) at the end of the file: one change in place, as an editor's save can be.
void append(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::Append | QIODevice::Unbuffered));
    QCOMPARE(file.write(bytes), bytes.size());
}

} // namespace

class TestConfigWatch : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Each step is "kind:text"; after a step that changes the file the watch
    // must have said so exactly once, and after the others not at all. Every
    // row ends with an edit in place, which only a watch taken up again on the
    // file that now stands can see.
    void eachVersionIsSignalledOnce_data()
    {
        QTest::addColumn<QStringList>("steps");
        QTest::newRow("replaced by rename") << QStringList{"replace:hotkey: ctrl+alt+k\n"};
        QTest::newRow("replaced twice") << QStringList{"replace:hotkey: ctrl+alt+k\n", "replace:hotkey: ctrl+alt+j\n"};
        QTest::newRow("replaced by another process") << QStringList{"child:hotkey: ctrl+alt+k\n"};
        QTest::newRow("the settings writer") << QStringList{"writer:"};
        QTest::newRow("edited in place") << QStringList{"append:multi_toggle: ctrl+alt+m\n"};
        QTest::newRow("removed, then written again")
            << QStringList{"remove:", "replace:hotkey: ctrl+alt+k\n"};
        QTest::newRow("removed, then made in place") << QStringList{"remove:", "create:hotkey: ctrl+alt+k\n"};
        QTest::newRow("other files in the folder")
            << QStringList{"other:prompts.yaml", "other:.config.yaml.lock", "replace:hotkey: ctrl+alt+k\n"};
    }

    void eachVersionIsSignalledOnce()
    {
        QFETCH(QStringList, steps);
        test::TempHome home;
        const QString path = settings::config_file_path();
        QCOMPARE(QFileInfo(path).absolutePath(), QFileInfo(home.baseDir()).absoluteFilePath());
        writeFile(path, "hotkey: ctrl+alt+shift+c\n");

        settings::ConfigWatch watch(path);
        QVERIFY(watch.watching());
        QByteArrayList seen;
        connect(&watch, &settings::ConfigWatch::changed, this, [&] { seen << contentOf(path); });

        QByteArrayList expected;
        steps << "append:# edited by hand\n";
        for (const QString& step : std::as_const(steps)) {
            const QString kind = step.section(':', 0, 0);
            const QByteArray text = step.section(':', 1).toUtf8();
            if (kind == "replace") {
                replace(path, text);
            } else if (kind == "child") {
                QCOMPARE(QProcess::execute("/bin/sh", {"-c", "printf %s \"$1\" > \"$2.tmp\" && mv \"$2.tmp\" \"$2\"",
                                                       "sh", QString::fromUtf8(text), path}),
                         0);
            } else if (kind == "writer") {
                settings::set_notification_sound(false);
            } else if (kind == "append") {
                append(path, text);
            } else if (kind == "create") {
                QVERIFY(!QFile::exists(path));
                append(path, text);
            } else if (kind == "remove") {
                QVERIFY(QFile::remove(path));
            } else if (kind == "other") {
                const QString other = QDir(home.baseDir()).filePath(QString::fromUtf8(text));
                writeFile(other, "x");
                QVERIFY(QFile::rename(other, other + ".old"));
                QVERIFY(QFile::remove(other + ".old"));
            } else {
                QFAIL(qPrintable("unknown step " + step));
            }
            if (kind != "other")
                expected << contentOf(path);
            QTRY_COMPARE_WITH_TIMEOUT(seen, expected, qo::test::kWaitDeadlineMs);
        }
    }

    // A folder that does not exist yet cannot be watched: the watch says so
    // until the folder is made, and signals the file's changes from then on.
    void folderMadeLater()
    {
        test::TempHome home;
        const QString path = home.path("later/config.yaml");
        settings::ConfigWatch watch(path);
        QVERIFY(!watch.watching());
        QVERIFY(QDir().mkpath(home.path("later")));
        QVERIFY(watch.watching());
        int changes = 0;
        connect(&watch, &settings::ConfigWatch::changed, this, [&] { ++changes; });
        replace(path, "hotkey: ctrl+alt+k\n");
        QTRY_COMPARE_WITH_TIMEOUT(changes, 1, qo::test::kWaitDeadlineMs);
        append(path, "# edited by hand\n");
        QTRY_COMPARE_WITH_TIMEOUT(changes, 2, qo::test::kWaitDeadlineMs);
    }
};

QTEST_GUILESS_MAIN(TestConfigWatch)
#include "test_config_watch.moc"
