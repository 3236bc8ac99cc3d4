#pragma once
// What every end-to-end test of the running tray needs under the desktop
// session: the X clipboard through xclip, the capture overlay through
// xdotool, the tray's own log, its start environment and an orderly stop.

#include "capture_flow_testing.h"
#include "core/inbox/command_inbox.h"
#include "desktop_harness.h"
#include "overlay_driver.h"
#include "temp_home.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>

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

// The visible capture overlay windows (their X ids).
inline QStringList overlayWindows()
{
    QByteArray output;
    test::runTool(QStringLiteral("xdotool"), {"search", "--onlyvisible", "--name", QString::fromUtf8(kOverlayTitle)},
                  &output, 10000);
    return QString::fromLatin1(output).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

inline bool overlayOpen()
{
    QByteArray output;
    test::runTool(QStringLiteral("xdotool"), {"search", "--onlyvisible", "--name", QString::fromUtf8(kOverlayTitle)},
                  &output, 10000);
    return !output.trimmed().isEmpty();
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

// This process's environment with the tray pointed at the test screen
// picture and the loopback relay.
// The first start's main window is marked as already seen: a window opening
// by itself would cover a capture overlay that a test starts at once (tests
// of that first start remove the marker again: firstRunMarker()).
inline QString firstRunMarker()
{
    return QDir(qEnvironmentVariable("APPDATA")).filePath(QStringLiteral("Quillorbit/main_hub_seen_v1"));
}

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
    ::kill(static_cast<pid_t>(tray.processId()), SIGTERM);
    if (!tray.waitForFinished(30000)) {
        tray.kill();
        tray.waitForFinished(10000);
    }
}

} // namespace qo::test::e2e
