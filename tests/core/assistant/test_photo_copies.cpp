// The assistant's photo copies in a temporary folder: a copy whose writing
// process has ended goes at the next start; a running process's copy, a
// name without a process id, a link and any other file stay.
#include "core/assistant/photo_copies.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

using namespace qo::assistant;

namespace {

bool touch(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write("png") == 3;
}

} // namespace

class TestPhotoCopies : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void newCopiesCarryTheWriter()
    {
        const QString name = QFileInfo(photo_copy_template(PREVIOUS_WORK_PREFIX)).fileName();
        QCOMPARE(name, QStringLiteral("quillorbit_previous_work_%1_XXXXXX.png").arg(QCoreApplication::applicationPid()));
        QCOMPARE(QFileInfo(photo_copy_template(PASTE_PREFIX)).absolutePath(), QFileInfo(QDir::tempPath()).absoluteFilePath());
    }

    void onlyLeftoversOfEndedRunsGo()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        // A process that has ended (it says its own id), and one that still runs.
        QProcess running;
        running.start(QStringLiteral("sleep"), {QStringLiteral("60")});
        QVERIFY(running.waitForStarted());
        const auto path = [&dir](const QString& name) { return dir.filePath(name); };
        QProcess probe;
        probe.start(QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral("echo $$")});
        QVERIFY(probe.waitForFinished());
        const QString deadPid = QString::fromLatin1(probe.readAllStandardOutput()).trimmed();
        QVERIFY(!deadPid.isEmpty());
        const QString livePid = QString::number(running.processId());

        const QStringList leftovers{QStringLiteral("quillorbit_previous_work_%1_a1B2c3.png").arg(deadPid),
                                    QStringLiteral("quillorbit_prompt_clipboard_%1_Zz9yY8.png").arg(deadPid)};
        const QStringList kept{QStringLiteral("quillorbit_previous_work_%1_a1B2c3.png").arg(livePid),
                               QStringLiteral("quillorbit_prompt_clipboard_%1_q.png").arg(QCoreApplication::applicationPid()),
                               QStringLiteral("quillorbit_previous_work_AbCdEf.png"),
                               QStringLiteral("quillorbit_previous_work_%1_a1B2c3.txt").arg(deadPid),
                               QStringLiteral("other_%1_a1B2c3.png").arg(deadPid)};
        for (const QString& name : leftovers + kept)
            QVERIFY(touch(path(name)));
        // A link named like a leftover: neither it nor what it points at goes.
        const QString target = path(QStringLiteral("target.png"));
        QVERIFY(touch(target));
        const QString link = path(QStringLiteral("quillorbit_prompt_clipboard_%1_link00.png").arg(deadPid));
        QVERIFY(QFile::link(target, link));
        QVERIFY(QDir().mkpath(path(QStringLiteral("quillorbit_previous_work_%1_dir000.png").arg(deadPid))));

        QCOMPARE(remove_leftover_photo_copies(dir.path()), int(leftovers.size()));
        for (const QString& name : leftovers)
            QVERIFY2(!QFile::exists(path(name)), qPrintable(name));
        for (const QString& name : kept)
            QVERIFY2(QFile::exists(path(name)), qPrintable(name));
        QVERIFY(QFileInfo(link).isSymLink() && QFile::exists(target));
        QVERIFY(QFileInfo(path(QStringLiteral("quillorbit_previous_work_%1_dir000.png").arg(deadPid))).isDir());
        running.kill();
        running.waitForFinished();
    }
};

QTEST_GUILESS_MAIN(TestPhotoCopies)
#include "test_photo_copies.moc"
