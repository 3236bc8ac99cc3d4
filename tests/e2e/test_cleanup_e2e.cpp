// The running tray, started from an install prefix on a real X server: its
// main window builds the settings pages, and the data review's closing of the
// installed program asks the tray for its work, sends `quit`, and finds no
// process of the prefix left.

#include "core/cleanup/app_cleanup.h"
#include "core/hub/hub_ipc.h"
#include "desktop_harness.h"
#include "temp_home.h"
#include "tray_e2e_harness.h"
#include "wait_deadline.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QtTest>

#include <atomic>
#include <memory>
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
        // would still count as alive for its main window). stop_app's own
        // waits are bounded (the status request, the quit, the termination),
        // so the thread ends; its outcome lives in a shared state, so that a
        // failed check here never leaves it writing into a finished test.
        struct Stop {
            std::atomic<bool> done{false};
            QString failure;
        };
        const auto stop = std::make_shared<Stop>();
        QElapsedTimer stopping;
        stopping.start();
        std::thread([stop, prefix] {
            try {
                cleanup::stop_app(prefix);
            } catch (const std::exception& e) {
                stop->failure = QString::fromUtf8(e.what());
            }
            stop->done = true;
        }).detach();
        const bool ended = test::spinUntil([&] { return stop->done.load(); }, kWait);
        const QString failure = ended ? stop->failure : QString();
        const QString context = QStringLiteral("stop_app took %1 ms\n--- tray:\n").arg(stopping.elapsed()) +
                                trayLog().right(6000) + QStringLiteral("\n--- main window:\n") + mainLog(home).right(3000);
        QVERIFY2(ended, qPrintable(context));
        QVERIFY2(failure.isEmpty(), qPrintable(failure + u'\n' + context));
        QVERIFY2(cleanup::processes(prefix).isEmpty(), qPrintable(context));
        QTRY_COMPARE_WITH_TIMEOUT(tray().state(), QProcess::NotRunning, qo::test::kWaitDeadlineMs);
        QVERIFY2(tray().exitStatus() == QProcess::NormalExit && tray().exitCode() == 0,
                 qPrintable(QStringLiteral("tray exit %1 (status %2)\n").arg(tray().exitCode()).arg(tray().exitStatus()) +
                            trayLog().right(6000)));
        tearDownDesktop();
    }
};

QTEST_MAIN(TestCleanupE2e)
#include "test_cleanup_e2e.moc"
