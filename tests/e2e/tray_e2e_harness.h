#pragma once
// What every end-to-end test of the running tray needs under the desktop
// session: the X clipboard through xclip, the capture overlay through
// xdotool, the tray's own log, its start environment and an orderly stop.
//
// The tray a test runs (one at a time per test process):
//   QVERIFY(startTray(trayEnvironment(screenPath, relayUrl)));  // started, and running
//   ... tray().state(), trayLog(baseDir) ...
//   stopTray();                                                  // SIGTERM, then waits
// startTray() returns once the tray is up: hotkeys, command inbox, overlay
// pool and the hub are set up by then (the tray logs that it runs, or, where
// its log masks content, its hub thread is there). A test that
// waits for something more (a page of the hub, a resident window) waits for
// that after it. startTray() stops a tray still running from before.
//
// TrayFixture (at the end) brings up what the tray runs beside (a temporary
// home, the loopback relay, dunst, trayer) and the capture settings, and
// takes them down again in order.

#include "capture_flow_testing.h"
#include "client_geometry.h"
#include "core/hub/hub_ipc.h"
#include "core/inbox/command_inbox.h"
#include "desktop_harness.h"
#include "overlay_driver.h"
#include "send_signal.h"
#include "settled_frame.h"
#include "temp_home.h"
#include "test_server_process.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSize>
#include <QStringList>

#include <functional>
#include <memory>

#include <signal.h>

namespace qo::test::e2e {

inline constexpr const char* kOverlayTitle = "Quillorbit 화면 선택";
// The tray starts worker children and talks to the relay: give it room on a busy machine.
inline constexpr int kWait = 90000;

inline QString clipboardText()
{
    QByteArray output;
    if (!test::runTool(QStringLiteral("xclip"), {"-o", "-selection", "clipboard"}, &output, 10000))
        return QString();
    return QString::fromUtf8(output);
}

inline bool setClipboardText(const QString& text)
{
    QProcess xclip;
    xclip.start(QStringLiteral("xclip"), {"-i", "-selection", "clipboard"});
    if (!xclip.waitForStarted(10000))
        return false;
    xclip.write(text.toUtf8());
    xclip.closeWriteChannel();
    // xclip serves the selection from a background copy of itself.
    return xclip.waitForFinished(10000) && test::spinUntil([&] { return clipboardText() == text; }, 10000);
}

// The X screen's size, whichever the session has (1920×1080 by default,
// 1366×768 where a test asks for a laptop's); empty when it cannot be read.
inline QSize displaySize()
{
    QByteArray output;
    test::runTool(QStringLiteral("xdotool"), {"getdisplaygeometry"}, &output, 10000);
    const QStringList size = QString::fromLatin1(output).trimmed().split(QLatin1Char(' '));
    return size.size() == 2 ? QSize(size[0].toInt(), size[1].toInt()) : QSize();
}

// The visible top-level windows whose title matches `title` (their X ids).
inline QStringList visibleWindows(const QString& title)
{
    QByteArray output;
    test::runTool(QStringLiteral("xdotool"), {"search", "--onlyvisible", "--name", title}, &output, 10000);
    return QString::fromUtf8(output).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// The visible capture overlay windows.
inline QStringList overlayWindows() { return visibleWindows(QString::fromUtf8(kOverlayTitle)); }

inline bool overlayOpen() { return !overlayWindows().isEmpty(); }

// The visible history windows.
inline QStringList visibleHistoryWindows() { return visibleWindows(QStringLiteral("Quillorbit - 작업 기록")); }

// Waits until the window's first frame is drawn and holds still; then a
// click at a place measured from its geometry lands on what is drawn there.
inline bool waitForSettledFrame(const QString& window, int timeoutMs = kWait)
{
    return test::waitForSettledFrame(window, timeoutMs);
}

// Clicks a shown picker at `offset` from its client area once its frame
// holds still, until `chosen` holds. On a loaded desktop a click can miss the
// picker; while it still shows with nothing chosen the row is clicked again (a
// picker takes one choice, and once it is hidden nothing more is clicked).
inline bool clickPickerUntil(const QString& title, QPoint offset, const std::function<bool()>& chosen)
{
    int clicks = 0;
    return test::spinUntil(
        [&] {
            const QString picker = visibleWindows(title).value(0);
            if (const bool chose = chosen(); chose || picker.isEmpty())
                return chose;
            if (!waitForSettledFrame(picker))
                return false;
            const QRect frame = test::clientGeometry(picker);
            if (!frame.isValid())
                return false;
            const QPoint at = frame.topLeft() + offset;
            test::xdotool({"mousemove", QString::number(at.x()), QString::number(at.y())});
            // A click that has to be repeated is said: one shown picker takes one choice.
            if (++clicks > 1)
                qInfo().noquote() << "picker clicked again (click" << clicks << ") at" << at.x() << at.y()
                                  << "frame" << frame.x() << frame.y() << frame.width() << frame.height();
            test::xdotool({"click", "1"});
            return test::spinUntil(chosen, 5000);
        },
        kWait);
}

// The log's lines about the document picker and its key, printed one by one:
// a failure message is cut short, and these say why a choice was not taken.
inline void printPickerLines(const QString& log)
{
    QStringList lines;
    for (const QString& line : log.split(QLatin1Char('\n')))
        if (line.contains(QLatin1String("picker"), Qt::CaseInsensitive) || line.contains(QLatin1String("hotkey")))
            lines << line;
    for (const QString& line : lines.mid(std::max<qsizetype>(0, lines.size() - 30)))
        qInfo().noquote() << line;
}

// The tray's log under its base directory; empty before the tray wrote one.
inline QString trayLog(const QString& baseDir)
{
    const QString path = QDir(baseDir).filePath(QStringLiteral("logs/quillorbit.log"));
    return QFile::exists(path) ? QString::fromUtf8(test::readFile(path)) : QString();
}

// The command inbox folder the tray watches; it creates it as it starts.
inline QString inboxFolder(const QString& baseDir)
{
    return QDir(baseDir).filePath(QString::fromLatin1(inbox::INBOX_FOLDER));
}

// The mark that the first start's main window was seen.
inline QString firstRunMarker()
{
    return QDir(qEnvironmentVariable("APPDATA")).filePath(QStringLiteral("Quillorbit/main_hub_seen_v1"));
}

// This process's environment with the tray pointed at the test screen
// picture and the loopback relay.
// The first start's main window is marked as already seen: a window opening
// by itself would cover a capture overlay that a test starts at once (tests
// of that first start remove the marker again: firstRunMarker()).
inline QProcessEnvironment trayEnvironment(const QString& screenPath, const QString& relayUrl)
{
    if (qEnvironmentVariableIsSet("APPDATA"))
        test::writeFile(firstRunMarker(), "1");
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QUILLORBIT_TEST_SCREEN_IMAGE"), screenPath);
    environment.insert(QStringLiteral("QUILLORBIT_RELAY_ENDPOINT"), relayUrl);
    environment.insert(QStringLiteral("QUILLORBIT_UPDATE_TOKEN"), QString::fromLatin1(test::kRelayToken));
    return environment;
}

// Asks a running tray to quit as the session would (SIGTERM); kills it if it hangs.
inline void stopTray(QProcess& tray)
{
    if (tray.state() == QProcess::NotRunning)
        return;
    test::sendSignal(tray.processId(), SIGTERM);
    if (!tray.waitForFinished(30000)) {
        tray.kill();
        tray.waitForFinished(10000);
    }
}

// The tray's answer to a request on its hub endpoint (`main` unless told
// otherwise); null while nobody answers there.
inline Json ask(const Json& request, const QString& suffix = QString::fromLatin1(hub_ipc::DEFAULT_SUFFIX))
{
    try {
        return hub_ipc::request(request, suffix);
    } catch (const std::exception&) {
        return Json();
    }
}

// The tray's hub answers a snapshot.
inline bool trayAnswers() { return json::truthy(json::member(ask(Json{{"command", "snapshot"}}), "ok")); }

// The line the tray logs once its start is complete.
inline constexpr const char* kTrayRunningLine = "Quillorbit is now running.";

// The tray process startTray() started (not running before the first start).
inline QProcess& tray()
{
    static QProcess process;
    return process;
}

inline void stopTray() { stopTray(tray()); }

// True when the tray has a thread of that name (as the kernel keeps it: 15 bytes).
inline bool trayHasThread(const QString& name)
{
    if (tray().state() == QProcess::NotRunning)
        return false;
    const QByteArray wanted = name.toUtf8().left(15);
    const QDir tasks(QStringLiteral("/proc/%1/task").arg(tray().processId()));
    for (const QString& task : tasks.entryList(QDir::NoDotAndDotDot | QDir::Dirs))
        if (test::readFile(tasks.filePath(task + QStringLiteral("/comm"))).trimmed() == wanted)
            return true;
    return false;
}

// How startTray() starts it; the default is the built executable.
struct TrayStart {
    QString program;                  // empty: the built executable
    std::function<void()> childSetup; // runs in the child before the exec (limits)
};

// The tray of an installed prefix: startTray(environment, fromProgram(prefix + "/bin/quillorbit")).
inline TrayStart fromProgram(const QString& program)
{
    TrayStart how;
    how.program = program;
    return how;
}

// Starts the tray with that environment and waits until it runs (see the
// top of this file). False, with the tray's log and standard error in the
// test output, when the tray did not start or ended before it ran.
inline bool startTray(const QProcessEnvironment& environment, const TrayStart& how = {})
{
    stopTray();
    const QString baseDir = environment.value(QStringLiteral("QUILLORBIT_BASE_DIR"));
    const QString running = QString::fromLatin1(kTrayRunningLine);
    const auto runs = [&] { return trayLog(baseDir).count(running); };
    const qsizetype before = runs();
    // The hub's state thread starts after the hotkeys, the inbox and the overlay pool.
    const auto up = [&] { return runs() > before || trayHasThread(QStringLiteral("QuillorbitHubState")); };
    QProcess& process = tray();
    process.setProcessEnvironment(environment);
    // Read by the event loop while the test spins it (tray().readAllStandardError()).
    process.setProcessChannelMode(QProcess::SeparateChannels);
    process.setChildProcessModifier(how.childSetup ? how.childSetup : std::function<void()>([] {}));
    process.start(how.program.isEmpty() ? test::quillorbitExe() : how.program, QStringList());
    if (!process.waitForStarted(30000)) {
        qWarning("The tray did not start: %s", qPrintable(process.errorString()));
        return false;
    }
    if (!test::spinUntil([&] { return up() || process.state() == QProcess::NotRunning; }, kWait)
        || process.state() == QProcess::NotRunning) {
        qWarning("The tray did not come up; its log:\n%s\n--- standard error:\n%s", qPrintable(trayLog(baseDir)),
                 process.readAllStandardError().constData());
        return false;
    }
    return true;
}

// What a test's tray runs beside: which of the desktop's services TrayFixture starts.
struct Services {
    bool relay = true;                                             // the loopback server (relay, account, ...)
    test::TestServerProcess::Mode relayMode = test::TestServerProcess::Plain;
    bool notifications = true;                                     // dunst
    bool trayHost = false;                                         // trayer, for the tray icon
};

// The set-up every tray test shares, as a second base of the test class:
//   class TestX : public QObject, protected TrayFixture { ... };
//   initTestCase: QVERIFY(setUpDesktop()); QVERIFY(writeCaptureHome());
//                 QVERIFY(startTray(captureEnvironment(writeScreen())));
//   cleanupTestCase: tearDownDesktop();
class TrayFixture {
protected:
    TrayFixture() = default;
    ~TrayFixture() { tearDownDesktop(); }
    TrayFixture(const TrayFixture&) = delete;
    TrayFixture& operator=(const TrayFixture&) = delete;

    // A temporary home (kept when there is one already) and the services not
    // running yet; false, with the reason in the output, when one is not up.
    [[nodiscard]] bool setUpDesktop(const Services& services = {})
    {
        if (!m_home)
            m_home = std::make_unique<test::TempHome>();
        if (services.relay && !m_server)
            m_server = std::make_unique<test::TestServerProcess>(services.relayMode);
        if (services.notifications && !m_notifications) {
            m_notifications = std::make_unique<test::NotificationDaemon>();
            if (!m_notifications->waitReady()) {
                qWarning("The notification daemon did not come up");
                return false;
            }
        }
        // Up before the tray, so that its icon is embedded as it starts.
        if (services.trayHost && !m_trayHost) {
            m_trayHost = std::make_unique<test::TrayHost>();
            if (!m_trayHost->waitReady()) {
                qWarning("The tray host did not come up");
                return false;
            }
        }
        return true;
    }

    // The storage folder of writeCaptureHome() (history, work records, jobs).
    QString storageFolder() const { return m_home->path(QStringLiteral("records")); }

    // The installed prompt pack and a config.yaml with storageFolder() plus
    // any further lines.
    [[nodiscard]] bool writeCaptureHome(const QByteArray& extraSettings = {}) const
    {
        return test::installPromptPack(m_home->baseDir())
               && test::writeCaptureSettings(m_home->baseDir(), storageFolder(), extraSettings);
    }

    // A picture with distinct pixels as the tray's screen (screen.png in the
    // home), as large as the X screen unless given; its path, empty when it
    // could not be written.
    QString writeScreen(const QImage& picture = test::patternImage(displaySize())) const
    {
        const QString path = m_home->path(QStringLiteral("screen.png"));
        return picture.save(path, "PNG") ? path : QString();
    }
    QString writeScreen(const QSize& size) const { return writeScreen(test::patternImage(size)); }

    // trayEnvironment() with that screen and this test's loopback relay.
    QProcessEnvironment captureEnvironment(const QString& screenPath) const
    {
        return trayEnvironment(screenPath, m_server ? m_server->baseUrl() : QString());
    }

    QString trayLog() const { return test::e2e::trayLog(m_home->baseDir()); }
    QString inbox() const { return inboxFolder(m_home->baseDir()); }

    // The tray's command inbox exists (its watcher creates it as it starts).
    [[nodiscard]] bool waitForInbox() const
    {
        return test::spinUntil([&] { return QFileInfo(inbox()).isDir(); }, kWait);
    }

    // The tray logged `text` (a hotkey registered, a setting read); false,
    // with the end of the log in the output, when it did not.
    [[nodiscard]] bool waitForLog(const QString& text) const
    {
        if (test::spinUntil([&] { return trayLog().contains(text); }, kWait))
            return true;
        qWarning("The tray did not log \"%s\"; its log ends:\n%s", qPrintable(text), qPrintable(trayLog().right(4000)));
        return false;
    }

    // The first notice from call `since` on whose summary contains `part`
    // (or is `part`, with exact); none after kWait.
    std::optional<test::NotifyCall> noticeSince(qsizetype since, const QString& part, bool exact = false) const
    {
        std::optional<test::NotifyCall> found;
        test::spinUntil(
            [&] {
                const auto calls = m_notifications->calls();
                for (qsizetype i = since; i < calls.size(); ++i)
                    if (exact ? calls[i].summary == part : calls[i].summary.contains(part)) {
                        found = calls[i];
                        return true;
                    }
                return false;
            },
            kWait);
        return found;
    }

    // A capture through the command inbox over a fixed area: the relay
    // answers `answer`, which must reach the clipboard (a failed check
    // ends the calling case: test QTest::currentTestFailed() after it).
    void captureToTheClipboard(const char* answer) const
    {
        QVERIFY(setClipboardText(QStringLiteral("이전 클립보드")));
        m_server->reset();
        m_server->patchState(Json{{"relay", {{"text", answer}}}});
        inbox::queue_streamdeck_command(QStringLiteral("capture"), inbox());
        QVERIFY2(test::spinUntil([] { return !overlayWindows().isEmpty(); }, kWait), qPrintable(trayLog()));
        const QRect area(613, 287, 341, 173);
        QVERIFY(test::drag(area.topLeft(), area.topLeft() + QPoint(area.width(), area.height())));
        QVERIFY(m_server->waitForRequests(1, kWait));
        const QString expected = QString::fromUtf8(answer) + u'\n';
        QVERIFY2(test::spinUntil([&] { return clipboardText() == expected; }, kWait), qPrintable(clipboardText()));
        QVERIFY(test::spinUntil([] { return overlayWindows().isEmpty(); }, kWait));
    }

    // Stops the tray, then the services and the home, the last made first.
    void tearDownDesktop()
    {
        stopTray();
        m_trayHost.reset();
        m_notifications.reset();
        m_server.reset();
        m_home.reset();
    }

    std::unique_ptr<test::TempHome> m_home;
    std::unique_ptr<test::TestServerProcess> m_server;
    std::unique_ptr<test::NotificationDaemon> m_notifications;
    std::unique_ptr<test::TrayHost> m_trayHost;
};

} // namespace qo::test::e2e
