// Global hotkeys on a real X server: key grabs on the root window fire on
// keys sent with xdotool and XTest, and the action runs on the ordered worker.

#include "core/hotkeys/global_hotkeys.h"
#include "core/hotkeys/hotkey_dispatch.h"
#include "hotkey_recorder.h"
#include "temp_home.h"
#include "utils/settings.h"
#include "wait_deadline.h"

#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QThread>
#include <QtTest>

#include <mutex>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

using namespace qo;
using namespace qo::hotkeys;
using qo::test::Recorder;
using qo::test::recordingHost;

namespace {

void xdotool(const QStringList& args)
{
    QProcess process;
    process.start(QStringLiteral("xdotool"), args);
    QVERIFY2(process.waitForFinished(30000), "xdotool did not finish");
    QCOMPARE(process.exitCode(), 0);
}

int g_lastError = 0;
int recordError(Display*, XErrorEvent* event)
{
    g_lastError = event->error_code;
    return 0;
}

// Grabs a chord from a second X client, as another program holding it would.
// Returns the error code of the attempt (0: the grab was taken).
int grabFromOtherClient(Display* display, KeySym keysym, unsigned modifiers)
{
    g_lastError = 0;
    XErrorHandler previous = XSetErrorHandler(recordError);
    XGrabKey(display, XKeysymToKeycode(display, keysym), modifiers, DefaultRootWindow(display), False, GrabModeAsync,
             GrabModeAsync);
    XSync(display, False);
    XSetErrorHandler(previous);
    return g_lastError;
}

const QString kWorker = QString::fromLatin1(WORKER_THREAD_NAME);

// The tray's hotkeys in a fresh home (no config.yaml: every hotkey has its
// default), taken on the display DISPLAY names when built; each action only
// records itself.
struct HotkeyRig {
    test::TempHome home;
    std::unique_ptr<platform::HotkeyBackend> backend = platform::createHotkeyBackend();
    HotkeyDispatch dispatch;
    Recorder recorder;
    GlobalHotkeys hotkeys{*backend, dispatch, recordingHost(recorder)};

    HotkeyRig()
    {
        settings::reset_last_good_config();
        hotkeys.configure_from_settings(settings::load_config());
    }
};

} // namespace

class TestX11Hotkeys : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        if (qEnvironmentVariableIsEmpty("DISPLAY"))
            QSKIP("needs an X display (run through ctest)");
        if (QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty())
            QFAIL("xdotool is missing (scripts/setup.sh installs it)");
    }

    void defaultChordFires()
    {
        HotkeyRig rig;

        xdotool({"key", "ctrl+alt+shift+c"});
        QTRY_COMPARE_WITH_TIMEOUT(rig.recorder.eventsWithThreads(), QStringList{"capture@" + kWorker}, qo::test::kWaitDeadlineMs);

        // The lock keys do not stop a chord: Num Lock and Caps Lock on.
        xdotool({"key", "Num_Lock", "Caps_Lock"});
        xdotool({"key", "ctrl+alt+shift+x"});
        xdotool({"key", "Num_Lock", "Caps_Lock"});
        QTRY_COMPARE_WITH_TIMEOUT(rig.recorder.eventsWithThreads(), (QStringList{"capture@" + kWorker, "multi@" + kWorker}), qo::test::kWaitDeadlineMs);

        // A modifier more or less is another chord.
        xdotool({"key", "ctrl+alt+c", "ctrl+alt+shift+super+c"});
        xdotool({"key", "ctrl+alt+shift+s"});
        QTRY_COMPARE_WITH_TIMEOUT(rig.recorder.eventsWithThreads().size(), 3, qo::test::kWaitDeadlineMs);
        QCOMPARE(rig.recorder.eventsWithThreads().last(), "history@" + kWorker);
    }

    void functionKeyAlias()
    {
        HotkeyRig rig;

        // F13 on a pc keyboard map carries another symbol; the key is still F13.
        Display* display = XOpenDisplay(nullptr);
        QVERIFY(display);
        const KeyCode f13 = 191; // FK13 in the evdev key names
        const KeyCode ctrl = XKeysymToKeycode(display, XK_Control_L);
        XTestFakeKeyEvent(display, ctrl, True, 0);
        XTestFakeKeyEvent(display, f13, True, 0);
        XTestFakeKeyEvent(display, f13, True, 0); // auto-repeat while held
        XTestFakeKeyEvent(display, f13, False, 0);
        XTestFakeKeyEvent(display, ctrl, False, 0);
        XSync(display, False);
        QTRY_COMPARE_WITH_TIMEOUT(rig.recorder.eventsWithThreads(), QStringList{"capture@" + kWorker}, qo::test::kWaitDeadlineMs);
        XCloseDisplay(display);
    }

    // The X server comes up a moment after the listener was started (a tray
    // started with the login, a server still busy starting): the listener
    // keeps trying for a while and the chords work once it is there.
    void listenerWaitsForALateDisplay()
    {
        // Above the numbers the test sessions' servers take, and apart from
        // another copy of this test running at the same time (both would
        // see the same number free and meet on one server).
        int number = 300 + static_cast<int>(QCoreApplication::applicationPid() % 600);
        while (QFile::exists(QStringLiteral("/tmp/.X%1-lock").arg(number)) ||
               QFile::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(number)))
            ++number;
        const QString display = QStringLiteral(":%1").arg(number);
        QProcess server;
        // deliberate: the server starts only after the listener's first try
        server.start(QStringLiteral("sh"),
                     {QStringLiteral("-c"),
                      QStringLiteral("sleep 0.5; exec Xvfb %1 -nolisten tcp +extension XTEST -ardelay 30000 -noreset").arg(display)});
        QVERIFY(server.waitForStarted(10000));
        const QByteArray previous = qgetenv("DISPLAY");
        qputenv("DISPLAY", display.toLocal8Bit());
        const auto restore = qScopeGuard([&] {
            qputenv("DISPLAY", previous);
            server.terminate();
            server.waitForFinished(10000);
        });

        HotkeyRig rig;
        QCOMPARE(server.state(), QProcess::Running);

        xdotool({"key", "ctrl+alt+shift+c"});
        QTRY_COMPARE_WITH_TIMEOUT(rig.recorder.eventsWithThreads(), QStringList{"capture@" + kWorker}, qo::test::kWaitDeadlineMs);
    }

    void chordHeldElsewhereAndReleasedOnStop()
    {
        Display* other = XOpenDisplay(nullptr);
        QVERIFY(other);
        // Another program holds the multi-capture chord before the tray starts.
        QCOMPARE(grabFromOtherClient(other, XK_x, ControlMask | Mod1Mask | ShiftMask), 0);

        HotkeyRig rig;

        // The process lives on and every other chord still works.
        xdotool({"key", "ctrl+alt+shift+d"});
        QTRY_COMPARE_WITH_TIMEOUT(rig.recorder.eventsWithThreads(), QStringList{"document@" + kWorker}, qo::test::kWaitDeadlineMs);

        // While the tray runs, its chords are taken; after stop they are free again.
        QCOMPARE(grabFromOtherClient(other, XK_c, ControlMask | Mod1Mask | ShiftMask), BadAccess);
        rig.hotkeys.stop();
        QCOMPARE(grabFromOtherClient(other, XK_c, ControlMask | Mod1Mask | ShiftMask), 0);
        XCloseDisplay(other);
    }
};

QTEST_GUILESS_MAIN(TestX11Hotkeys)
#include "test_x11_hotkeys.moc"
