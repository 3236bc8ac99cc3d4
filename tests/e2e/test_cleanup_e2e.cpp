// The running tray, started from an install prefix on a real X server: its
// main window builds the settings pages, and the data review's closing of the
// installed program asks the tray for its work, sends `quit`, and finds no
// process of the prefix left.

#include "core/cleanup/app_cleanup.h"
#include "core/hub/hub_ipc.h"
#include "desktop_harness.h"
#include "temp_home.h"
#include "tray_e2e_harness.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QtTest>

#include <atomic>
#include <signal.h>
#include <thread>

#include <unistd.h>

using namespace qo;
using namespace qo::test::e2e;

namespace {

bool ok(const Json& answer) { return answer.is_object() && answer.value("ok", false) == true; }

QString mainLog(const test::TempHome& home)
{
    return QString::fromUtf8(test::readFile(home.userDataDir() + "/main_hub.log"));
}

} // namespace

class TestCleanupE2e : public QObject, protected TrayFixture {
    Q_OBJECT

private Q_SLOTS:
    void settingsPagesThenQuitThroughTheTray()
    {
        QVERIFY(setUpDesktop({.relay = false}));
        const test::TempHome& home = *m_home;
        // A storage folder, so that the main window's log keeps its lines.
        QDir().mkpath(home.path("records"));
        test::writeFile(home.baseDir() + "/config.yaml",
                        "hotkey: ctrl+alt+shift+c\nspecimen_dir: \"" + home.path("records").toUtf8() + "\"\n");
        const QString prefix = home.path("prefix");
        QDir().mkpath(prefix + "/bin");
        // Its own image, not a symbolic link to the build's: stop_app ends every
        // process of the prefix's executable, and tests running alongside use the build's.
        const QString own = prefix + "/bin/quillorbit";
        QVERIFY(::link(QFile::encodeName(test::quillorbitExe()).constData(), QFile::encodeName(own).constData()) == 0
                || QFile::copy(test::quillorbitExe(), own));

        // stop_app runs on its own thread below, so the spinning test keeps reading the tray's pipes.
        QVERIFY(startTray(QProcessEnvironment::systemEnvironment(), fromProgram(own)));
        QVERIFY(test::spinUntil(trayAnswers, kWait));

        // The settings pages are the main window's own.
        for (const char* page : {"settings", "prompts", "voice"}) {
            QVERIFY(ok(ask(Json{{"command", "show"}, {"page", page}})));
            const QString line = QStringLiteral("Main UI page ready: ") + page;
            QVERIFY2(test::spinUntil([&] { return mainLog(home).contains(line); }, 60000),
                     qPrintable(mainLog(home) + QStringLiteral("\n--- tray:\n") +
                                trayLog().right(6000)));
        }
        QVERIFY(!cleanup::processes(prefix).isEmpty());

        // The data review closes the installed program through the tray itself.
        // On its own thread: this one keeps reaping the tray (a zombie tray
        // would still count as alive for its main window).
        std::atomic<bool> done{false};
        QString failure;
        std::thread stopper([&] {
            try {
                cleanup::stop_app(prefix);
            } catch (const std::exception& e) {
                failure = QString::fromUtf8(e.what());
            }
            done = true;
        });
        QVERIFY(test::spinUntil([&] { return done.load(); }, 20000));
        stopper.join();
        QCOMPARE(failure, QString());
        QVERIFY(cleanup::processes(prefix).isEmpty());
        QTRY_COMPARE_WITH_TIMEOUT(tray().state(), QProcess::NotRunning, 10000);
        QCOMPARE(tray().exitCode(), 0);
        tearDownDesktop();
    }
};

QTEST_MAIN(TestCleanupE2e)
#include "test_cleanup_e2e.moc"
