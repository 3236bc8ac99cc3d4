// The real tray of the built executable under Xvfb: its start on Linux
// offers no move (the dialog and image tools are never asked), and
// quit_running_instance ends it through its hub and sees the instance lock
// freed within its timeout.

#include "core/applocation/mac_app_location.h"
#include "temp_home.h"
#include "utils/single_instance.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QtTest>

class TestQuitRunningInstance : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void quitsTheRunningTrayAndFreesTheLock()
    {
        qo::test::TempHome home;
        // Stand-ins for the macOS tools: any call is written down.
        const QString tools = home.path("tools");
        const QString log = home.path("tools.log");
        for (const char* name : {"osascript", "hdiutil", "ditto", "codesign"}) {
            const QString path = QDir(tools).filePath(name);
            qo::test::writeFile(path, "#!/bin/sh\necho \"$0 $*\" >> \"" + log.toUtf8() + "\"\n");
            QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        }
        QProcess tray;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("PATH", tools + u':' + environment.value("PATH"));
        tray.setProcessEnvironment(environment);
        tray.start(qo::test::quillorbitExe(), QStringList{});
        QVERIFY(tray.waitForStarted(30000));
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(QDir(home.baseDir()).filePath("quillorbit.pid")), 60000);
        QVERIFY(qo::instance::single_instance_lock_held(home.baseDir()));
        // A tray whose hub does not serve yet is not asked; the next try is.
        QTRY_VERIFY_WITH_TIMEOUT(qo::applocation::quit_running_instance(home.baseDir(), 15.0), 60000);
        QVERIFY(!qo::instance::single_instance_lock_held(home.baseDir()));
        QVERIFY(tray.waitForFinished(30000));
        QCOMPARE(tray.exitStatus(), QProcess::NormalExit);
        QVERIFY2(!QFile::exists(log), qo::test::readFile(log).constData());

        // Nobody running: nothing to ask, true at once.
        QVERIFY(qo::applocation::quit_running_instance(home.baseDir(), 1.0));
    }
};

QTEST_GUILESS_MAIN(TestQuitRunningInstance)
#include "test_quit_running_instance.moc"
