// The built tray on a real X server with a tray host (trayer) and a
// notification daemon (dunst): its icon is embedded in the tray, the start-up
// notice lists the hotkeys it really holds, the menu opens from the icon and
// its entries work, SIGTERM and Quit shut down cleanly, a second start hands
// over, and an X server that goes away ends the tray cleanly.
//
// Set QO_TRAY_MENU_SCREENSHOT=<file.png> to save a picture of the open menu.

#include "accessible_desktop.h"
#include "client_geometry.h"
#include "desktop_harness.h"
#include "send_signal.h"
#include "settled_frame.h"
#include "temp_home.h"
#include "utils/single_instance.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QRect>
#include <QtTest>

#include <csignal>
#include <cstdio>
#include <memory>
#include <optional>

#include <X11/Xlib.h>
#include <X11/keysym.h>

using namespace qo;
using namespace qo::test;

namespace {

constexpr int kWaitMs = 60000;

// Runs a desktop tool and returns its standard output.
QString tool(const QString& program, const QStringList& arguments)
{
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(30000)) {
        process.kill();
        process.waitForFinished(5000);
    }
    return QString::fromUtf8(process.readAllStandardOutput());
}

// Moves the pointer to `at` and clicks the left button there.
void clickAt(const QPoint& at)
{
    tool(QStringLiteral("xdotool"), {"mousemove", QString::number(at.x()), QString::number(at.y())});
    tool(QStringLiteral("xdotool"), {"click", "1"});
}

// Visible top-level windows of a class, with their geometry.
QList<QRect> visibleWindows(const QString& wmClass)
{
    QList<QRect> rects;
    const QStringList ids =
        tool(QStringLiteral("xdotool"), {"search", "--onlyvisible", "--class", wmClass}).split('\n', Qt::SkipEmptyParts);
    for (const QString& id : ids)
        rects.append(clientGeometry(id));
    return rects;
}

// Whether another X client can take the chord (a passive grab on the root
// window, as a hotkey program does): false while the tray holds it.
int g_grabError = 0;
bool otherClientCanGrab(KeySym key, unsigned modifiers)
{
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return false;
    const KeyCode code = XKeysymToKeycode(display, key);
    g_grabError = 0;
    const XErrorHandler previous = XSetErrorHandler([](Display*, XErrorEvent* event) {
        g_grabError = event->error_code;
        return 0;
    });
    XGrabKey(display, code, modifiers, DefaultRootWindow(display), False, GrabModeAsync, GrabModeAsync);
    XSync(display, False);
    const bool taken = g_grabError == 0;
    XUngrabKey(display, code, modifiers, DefaultRootWindow(display));
    XSync(display, False);
    XSetErrorHandler(previous);
    XCloseDisplay(display);
    return taken;
}

// One tray process of the built executable, with its console log (standard error).
class Tray {
public:
    explicit Tray(const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment())
    {
        m_process.setProcessEnvironment(environment);
        m_process.start(quillorbitExe(), QStringList{});
    }
    ~Tray()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }
    QProcess& process() { return m_process; }
    QString out()
    {
        m_out += QString::fromUtf8(m_process.readAllStandardError());
        return m_out;
    }
    bool waitForOutput(const QString& text, int timeoutMs = kWaitMs)
    {
        return spinUntil([&] { return out().contains(text) || m_process.state() == QProcess::NotRunning; }, timeoutMs) &&
               out().contains(text);
    }
    bool waitRunning() { return waitForOutput(QStringLiteral("Quillorbit is now running. Press hotkeys to capture.")); }
    bool waitFinished(int timeoutMs = kWaitMs)
    {
        const bool done = spinUntil([&] { return m_process.state() == QProcess::NotRunning; }, timeoutMs);
        out();
        return done;
    }
    void signal(int number) { test::sendSignal(m_process.processId(), number); }

private:
    QProcess m_process;
    QString m_out;
};

// Everything one case needs: a private home, the notification daemon, the
// tray host and the tray itself (the capture road from the hotkey is in the
// end-to-end capture test).
struct TrayDesktop {
    TempHome home;
    NotificationDaemon daemon;
    TrayHost host;
    std::unique_ptr<Tray> tray;

    // The first start's main window is marked as already seen: opening by
    // itself it would take the keys these cases send to the tray and overlay.
    TrayDesktop()
    {
        writeFile(QDir(qEnvironmentVariable("APPDATA")).filePath(QStringLiteral("Quillorbit/main_hub_seen_v1")), "1");
    }

    QString pidFile() const { return QDir(home.baseDir()).filePath(QStringLiteral("quillorbit.pid")); }
    QString configPath() const { return QDir(home.baseDir()).filePath(QStringLiteral("config.yaml")); }

    // A storage folder is set unless the case sets its own: the console lines
    // read below are content otherwise.
    bool start(const QByteArray& config = {})
    {
        QByteArray settings = config;
        if (!settings.contains("specimen_dir:")) {
            QDir().mkpath(home.path("records"));
            settings.prepend("specimen_dir: \"" + home.path("records").toUtf8() + "\"\n");
        }
        writeFile(configPath(), settings);
        if (!daemon.waitReady() || !host.waitReady())
            return false;
        tray = std::make_unique<Tray>();
        return tray->waitRunning();
    }
    std::optional<QRect> waitForIcon() { return host.waitForIcon(QStringLiteral("quillorbit"), kWaitMs); }
    // Right-clicks the icon and waits for the menu; its geometry.
    std::optional<QRect> openMenu(const QRect& icon)
    {
        const QPoint at = icon.center();
        tool(QStringLiteral("xdotool"), {"mousemove", QString::number(at.x()), QString::number(at.y())});
        std::optional<QRect> menu;
        spinUntil([&] {
            tool(QStringLiteral("xdotool"), {"click", "3"});
            // A click lost while the icon is embedded is made again; a slow menu has long to show.
            return spinUntil([&] { return (menu = findMenu()).has_value(); }, 10000);
        }, kWaitMs);
        // Shown and drawn before the first key.
        const auto drawn = [&] {
            const QStringList windows =
                tool(QStringLiteral("xdotool"), {"search", "--onlyvisible", "--class", "quillorbit"}).split('\n', Qt::SkipEmptyParts);
            for (const QString& window : windows)
                if (clientGeometry(window) == *menu && !settledWindowPicture(window).isNull())
                    return true;
            return false;
        };
        if (menu && !spinUntil(drawn, kWaitMs))
            return std::nullopt;
        return menu;
    }
    static std::optional<QRect> findMenu()
    {
        for (const QRect& r : visibleWindows(QStringLiteral("quillorbit")))
            if (r.height() > 100)
                return r;
        return std::nullopt;
    }
    // A picture of the X window once two in a row are alike and drawn (a window
    // mapped but not yet painted is one flat colour); null once it is gone.
    static QImage settledWindowPicture(const QString& window)
    {
        QImage last;
        QImage settled;
        const bool ended = QTest::qWaitFor([&] {
            QImage now = windowPicture(window);
            if (now.isNull())
                return true;
            if (now == last && paintedPicture(now))
                settled = now;
            last = std::move(now);
            return !settled.isNull();
        }, kWaitMs);
        return ended ? settled : QImage();
    }
    // The tray's visible windows (its icon, its open menus) and what each shows.
    static QList<std::pair<QString, QImage>> menuLook()
    {
        QList<std::pair<QString, QImage>> look;
        const QStringList windows =
            tool(QStringLiteral("xdotool"), {"search", "--onlyvisible", "--class", "quillorbit"}).split('\n', Qt::SkipEmptyParts);
        for (const QString& window : windows) {
            QImage picture = settledWindowPicture(window);
            if (!picture.isNull())
                look.append({window, std::move(picture)});
        }
        return look;
    }
    // Each key in turn once the menu took the one before: its highlight moved,
    // a submenu opened or closed, or the menu closed.
    static bool keys(const QStringList& names)
    {
        auto before = menuLook();
        for (const QString& name : names) {
            tool(QStringLiteral("xdotool"), {"key", name});
            auto now = before;
            if (!spinUntil([&] { return (now = menuLook()) != before; }, kWaitMs)) {
                qWarning() << "the tray's menu did not take" << name;
                return false;
            }
            before = std::move(now);
        }
        return true;
    }
    // The tray ended by itself with status 0 and left nothing behind.
    void verifyCleanExit()
    {
        QVERIFY(tray->waitFinished());
        QCOMPARE(tray->process().exitStatus(), QProcess::NormalExit);
        QCOMPARE(tray->process().exitCode(), 0);
        QVERIFY(!QFileInfo::exists(pidFile()));
        QVERIFY(!instance::single_instance_lock_held(home.baseDir()));
        const QString out = tray->out();
        QVERIFY2(out.contains(QStringLiteral("Quillorbit cleanup handler called")), qPrintable(out));
        QCOMPARE(out.count(QStringLiteral("Quillorbit Application Shutting Down")), 1);
    }
};

} // namespace

class TestTrayDesktop : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void iconInTrayAndHotkeysAnnounced()
    {
        TrayDesktop desk;
        QVERIFY(desk.start("hotkey: \"ctrl+shift+q\"\nhistory_hotkey: \"alt+f9\"\nmulti_timeout_seconds: soon\n"));
        const std::optional<QRect> icon = desk.waitForIcon();
        QVERIFY2(icon, qPrintable(tool("xwininfo", {"-root", "-tree"})));
        QVERIFY(icon->width() >= 16 && icon->height() >= 16);
        const QString out = desk.tray->out();
        QVERIFY(out.contains(QStringLiteral("System tray available: yes")));
        // Only features of this build take keys; the others are named as such.
        const qsizetype registered = out.indexOf(QStringLiteral("Hotkeys registered: "));
        QVERIFY2(registered >= 0, qPrintable(out.right(2000)));
        const QString line = out.mid(registered, out.indexOf(QLatin1Char('\n'), registered) - registered);
        for (const char* binding : {"<ctrl>+<shift>+q → capture", "<ctrl>+<alt>+<shift>+x → multi",
                                    "<ctrl>+<alt>+<shift>+d → document", "<alt>+<f9> → history"})
            QVERIFY2(line.contains(QString::fromUtf8(binding)), qPrintable(line));
        QVERIFY2(!out.contains(QStringLiteral("feature not in this build): history")), qPrintable(out.right(2000)));
        QVERIFY(out.contains(QStringLiteral("Hotkeys configured — capture: ctrl+shift+q, multi-toggle: ctrl+alt+shift+x, "
                                            "document-picker: ctrl+alt+shift+d, extraction-history: alt+f9, multi "
                                            "timeout: 300s")));
        QVERIFY(out.contains(QStringLiteral("WARNING - Invalid multi_timeout_seconds in config; keeping default 300")));
        QVERIFY(QFileInfo::exists(desk.pidFile()));

        QVERIFY(desk.daemon.waitForCalls(1));
        const NotifyCall notice = desk.daemon.calls().first();
        QCOMPARE(notice.summary, QStringLiteral("Quillorbit - 시작됨"));
        QCOMPARE(notice.body, QStringLiteral("캡처: Ctrl + Shift + Q\n문서 작성: Ctrl + Alt + Shift + D\n다중 캡처 토글: Ctrl + Alt + Shift + X\n"
                                             "작업 기록 열기: Alt + F9\n트레이 아이콘 우클릭으로 메뉴 열기"));

        desk.tray->signal(SIGTERM);
        desk.verifyCleanExit();
        QVERIFY(desk.tray->out().contains(QStringLiteral("Received signal: SIGTERM (15)")));
    }

    // One chord in the settings cannot be read: it alone is left out and
    // named, capture still runs from its hotkey, and every other hotkey is held.
    void badChordIsLeftOutAndNamed()
    {
        TrayDesktop desk;
        QVERIFY(desk.start("streamdeck_hotkeys:\n  capture: ctrl+alt+qq\n"));
        QVERIFY(desk.waitForIcon());
        QVERIFY(desk.daemon.waitForCalls(1));
        const NotifyCall notice = desk.daemon.calls().first();
        QCOMPARE(notice.summary, QStringLiteral("Quillorbit - 시작됨"));
        QCOMPARE(notice.body, QStringLiteral("캡처: Ctrl + Alt + Shift + C\n"
                                             "문서 작성: Ctrl + Alt + Shift + D\n"
                                             "다중 캡처 토글: Ctrl + Alt + Shift + X\n"
                                             "작업 기록 열기: Ctrl + Alt + Shift + S\n"
                                             "단축키를 읽을 수 없어 제외했습니다 — 캡처: ctrl+alt+qq\n"
                                             "트레이 아이콘 우클릭으로 메뉴 열기"));
        QVERIFY2(desk.tray->out().contains(QStringLiteral("Unreadable hotkey left out: capture = ctrl+alt+qq")),
                 qPrintable(desk.tray->out()));

        const unsigned chord = ControlMask | Mod1Mask | ShiftMask;
        QVERIFY(!otherClientCanGrab(XK_c, chord)); // the tray holds capture
        QVERIFY(!otherClientCanGrab(XK_x, chord)); // and multi-capture
        QVERIFY(!otherClientCanGrab(XK_d, chord)); // and the document key
        QVERIFY(!otherClientCanGrab(XK_s, chord)); // and extraction history
        QVERIFY(!otherClientCanGrab(XK_v, chord)); // and dictation
        QVERIFY(!otherClientCanGrab(XK_F14, 0));   // the multi-capture Stream Deck key

        // Capture runs from its hotkey: the region overlay opens.
        QVERIFY(desk.daemon.closeAll());
        const auto overlays = [] {
            return tool(QStringLiteral("xdotool"), {"search", "--onlyvisible", "--name", "Quillorbit 화면 선택"}).trimmed();
        };
        tool(QStringLiteral("xdotool"), {"key", "ctrl+alt+shift+c"});
        QVERIFY2(spinUntil([&] { return !overlays().isEmpty(); }, kWaitMs), qPrintable(desk.tray->out()));
        tool(QStringLiteral("xdotool"), {"key", "Escape"});
        QVERIFY(spinUntil([&] { return overlays().isEmpty(); }, kWaitMs));
        QVERIFY(desk.tray->waitForOutput(QStringLiteral("Capture cancelled by user")));

        desk.tray->signal(SIGTERM);
        desk.verifyCleanExit();
    }

    // The X server goes away under a running tray (a session ends): the
    // tray shuts down with its normal clean-up instead of dying in Xlib's
    // exit from a worker thread. Without a tray host on that display the
    // start-up notice says how to reach the main window instead of the tray-icon hint.
    void lostDisplayEndsTheTrayCleanly()
    {
        TrayDesktop desk;
        QDir().mkpath(desk.home.path("records"));
        writeFile(desk.configPath(), "specimen_dir: \"" + desk.home.path("records").toUtf8() + "\"\n");
        QVERIFY(desk.daemon.waitReady());

        QProcess xvfb;
        xvfb.start(QStringLiteral("Xvfb"),
                   {"-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp", "-noreset"});
        QVERIFY(xvfb.waitForStarted(10000));
        QString display;
        QVERIFY(spinUntil([&] {
            display += QString::fromLatin1(xvfb.readAllStandardOutput());
            return display.contains(QLatin1Char('\n'));
        }, 20000));
        // The number can come before the server takes connections: one that
        // opens says it does (held until the tray has its own).
        const QByteArray displayName = ":" + display.trimmed().toLatin1();
        Display* held = nullptr;
        QVERIFY(spinUntil([&] { return (held = XOpenDisplay(displayName.constData())) != nullptr; }, 20000));
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("DISPLAY"), QLatin1Char(':') + display.trimmed());
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        desk.tray = std::make_unique<Tray>(environment);
        QVERIFY2(desk.tray->waitRunning(), qPrintable(desk.tray->out()));
        QVERIFY(desk.daemon.waitForCalls(1));
        QCOMPARE(desk.daemon.calls().first().body,
                 QStringLiteral("캡처: Ctrl + Alt + Shift + C\n문서 작성: Ctrl + Alt + Shift + D\n다중 캡처 토글: Ctrl + Alt + Shift + X\n"
                                "작업 기록 열기: Ctrl + Alt + Shift + S\n"
                                "트레이 아이콘을 표시할 곳이 없습니다. Quillorbit을 다시 실행하면 메인 화면이 열립니다."));

        XCloseDisplay(held);
        xvfb.kill();
        QVERIFY(xvfb.waitForFinished(10000));
        QElapsedTimer ended;
        ended.start();
        QVERIFY(desk.tray->waitFinished(15000));
        qInfo("the tray ended %lld ms after its X server", ended.elapsed());
        const QString out = desk.tray->out();
        QVERIFY2(desk.tray->process().exitStatus() == QProcess::NormalExit && desk.tray->process().exitCode() == 0,
                 qPrintable(out.right(1500)));
        QVERIFY(!QFileInfo::exists(desk.pidFile()));
        QVERIFY(!instance::single_instance_lock_held(desk.home.baseDir()));
        QVERIFY2(out.contains(QStringLiteral("Lost the connection to the X display; shutting down")), qPrintable(out));
        QVERIFY(out.contains(QStringLiteral("Quillorbit cleanup handler called")));
        const QByteArray fatal = readFile(QDir(desk.home.baseDir()).filePath(QStringLiteral("logs/fatal.log")));
        QVERIFY(fatal.contains("] Lost the connection to the X display"));
    }

    // No tray host at start (GNOME's default), then one starts: the icon is
    // embedded without a restart, and the main window it opens offers the
    // collapse into the tray again; a click on it hides the window.
    void trayHostThatComesLater()
    {
        TempHome home;
        NotificationDaemon daemon;
        writeFile(QDir(qEnvironmentVariable("APPDATA")).filePath(QStringLiteral("Quillorbit/main_hub_seen_v1")), "1");
        QDir().mkpath(home.path("records"));
        writeFile(QDir(home.baseDir()).filePath(QStringLiteral("config.yaml")),
                  "specimen_dir: \"" + home.path("records").toUtf8() + "\"\n");
        QVERIFY(daemon.waitReady());
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
        Tray tray(environment);
        QVERIFY(tray.waitRunning());
        QVERIFY(daemon.waitForCalls(1));
        QVERIFY(daemon.calls().first().body.endsWith(QStringLiteral("Quillorbit을 다시 실행하면 메인 화면이 열립니다.")));

        TrayHost host;
        QVERIFY(host.waitReady());
        QString iconWindow;
        const std::optional<QRect> icon = host.waitForIcon(QStringLiteral("quillorbit"), kWaitMs, &iconWindow);
        QVERIFY2(icon, qPrintable(tray.out().right(2000)));
        QVERIFY(tray.waitForOutput(QStringLiteral("A tray host appeared")));

        AccessibleDesktop a11y;
        QVERIFY(a11y.connected());
        AccessibleNode window;
        // A click made while the icon is still being embedded can be lost, so it is repeated; the main
        // window's child can take several seconds to start on a loaded machine.
        int clicks = 0;
        const bool opened = spinUntil([&] {
            clickAt(host.embeddedIcon(QStringLiteral("quillorbit")).value_or(*icon).center());
            ++clicks;
            return spinUntil([&] { return !(window = a11y.window(QStringLiteral("^Quillorbit$"))).path.isEmpty(); }, 20000);
        }, kWaitMs);
        if (!opened) {
            // Qt Test cuts a failure's message at 1 KiB: the logs go to standard error whole.
            const QString xWindows = tool(QStringLiteral("xdotool"), {"search", "--name", "Quillorbit"});
            const auto where = [](const std::optional<QRect>& r) {
                return r ? QStringLiteral("%1,%2 %3x%4").arg(r->x()).arg(r->y()).arg(r->width()).arg(r->height())
                         : QStringLiteral("none");
            };
            std::fprintf(stderr, "%s\n",
                         qPrintable(QStringLiteral("--- icon at first %1, now %2\n").arg(where(icon), where(host.embeddedIcon(QStringLiteral("quillorbit")))) +
                                    QStringLiteral("--- X windows named Quillorbit: %1\n--- accessible windows: %2\n--- tray:\n")
                                        .arg(xWindows.simplified(), a11y.tops().join(QStringLiteral("; "))) +
                                    tray.out().right(6000) + QStringLiteral("\n--- main window:\n") +
                                    QString::fromUtf8(readFile(QDir(home.userDataDir()).filePath(QStringLiteral("main_hub.log"))))
                                        .right(4000)));
        }
        QVERIFY2(opened, qPrintable(QStringLiteral("%1 clicks; icon window now %2 (first %3); the logs are above")
                                        .arg(clicks)
                                        .arg(host.embeddedIconWindow(QStringLiteral("quillorbit")), iconWindow)));
        // The button is looked up again for every click: a window that has just
        // come can still be moved or laid out again, and a click at its first
        // place would be lost.
        int collapseClicks = 0;
        QRect lastButton;
        const bool collapsed = spinUntil([&] {
            std::optional<AccessibleNode> collapse;
            for (const AccessibleNode& node : a11y.tree(window)) {
                if (node.role == AccessibleNode::PushButton && node.name == QStringLiteral("트레이로 접기") && node.showing())
                    collapse = node;
            }
            if (collapse) {
                lastButton = collapse->extents;
                clickAt(collapse->extents.center());
                ++collapseClicks;
            }
            return spinUntil([&] { return a11y.window(QStringLiteral("^Quillorbit$")).path.isEmpty(); }, 10000);
        }, kWaitMs);
        QVERIFY2(collapsed, qPrintable(QStringLiteral("%1 clicks on the collapse button, last at %2,%3 %4x%5")
                                           .arg(collapseClicks)
                                           .arg(lastButton.x())
                                           .arg(lastButton.y())
                                           .arg(lastButton.width())
                                           .arg(lastButton.height())));
        // The icon the host took in first is the one it still holds: taken out
        // and put back, it would have lost a click made in between.
        // (A look while trayer lays its icons out can find none.)
        QString iconWindowNow;
        QVERIFY(spinUntil([&] { return !(iconWindowNow = host.embeddedIconWindow(QStringLiteral("quillorbit"))).isEmpty(); },
                          kWaitMs));
        QCOMPARE(iconWindowNow, iconWindow);

        tray.signal(SIGTERM);
        QVERIFY(tray.waitFinished());
        QCOMPARE(tray.process().exitCode(), 0);
    }

    void menuOpensFromIconAndQuits()
    {
        TrayDesktop desk;
        QDir().mkpath(desk.home.path("records"));
        QVERIFY(desk.start("specimen_dir: \"" + desk.home.path("records").toUtf8() +
                           "\"\nsave_specimen: true\nnotification_sound: true\napi:\n  model: \"gemini-3.8-flash\"\n"));
        const std::optional<QRect> icon = desk.waitForIcon();
        QVERIFY(icon);
        QVERIFY(desk.daemon.waitForCalls(1)); // the start-up notice, closed so it hides nothing
        QVERIFY(desk.daemon.closeAll());
        const std::optional<QRect> menu = desk.openMenu(*icon);
        QVERIFY2(menu, "the tray menu did not open");

        // Down to "빠른 설정" and into it.
        QVERIFY(desk.keys({"Down", "Down", "Down", "Down", "Down", "Right"}));
        if (const QByteArray target = qgetenv("QO_TRAY_MENU_SCREENSHOT"); !target.isEmpty()) {
            QRect area = icon->adjusted(-8, -8, 8, 8);
            for (const QRect& r : visibleWindows(QStringLiteral("quillorbit")))
                area |= r;
            // The submenu drawn: the screen holds still.
            const QImage screen = settledPicture([] { return windowPicture(QStringLiteral("root")); }, kWaitMs);
            QVERIFY(!screen.isNull());
            QVERIFY(screen.copy(area.adjusted(-12, 0, 12, 12).intersected(screen.rect())).save(QString::fromLocal8Bit(target)));
        }
        // Back out to "빠른 설정"; the next shown entry is "종료".
        QVERIFY(desk.keys({"Left", "Down", "Return"}));
        desk.verifyCleanExit();
        QVERIFY(desk.tray->out().contains(QStringLiteral("User initiated quit from tray menu")));
    }

    void quickSettingFromMenu()
    {
        TrayDesktop desk;
        QVERIFY(desk.start("notification_sound: true\nmulti_timeout_seconds: 120\n"));
        QVERIFY(desk.tray->out().contains(QStringLiteral(", multi timeout: 120s")));
        const std::optional<QRect> icon = desk.waitForIcon();
        QVERIFY(icon);
        QVERIFY(desk.daemon.waitForCalls(1)); // the start-up notice
        QVERIFY(desk.openMenu(*icon));
        // "빠른 설정" → "결과 알림 소리" (the fifth entry of the submenu).
        QVERIFY(desk.keys({"Down", "Down", "Down", "Down", "Down", "Right", "Down", "Down", "Down", "Down", "Return"}));
        QVERIFY(spinUntil([&] { return readFile(desk.configPath()).contains("notification_sound: false\n"); }, kWaitMs));
        QVERIFY(desk.daemon.waitForCalls(2));
        const NotifyCall notice = desk.daemon.calls().last();
        QCOMPARE(notice.summary, QStringLiteral("결과 알림 소리"));
        QCOMPARE(notice.body, QStringLiteral("꺼짐 — 소리 없이 알림만 표시됩니다."));
        desk.tray->signal(SIGTERM);
        desk.verifyCleanExit();
    }

    // A start that ends before the tray runs is told in a box that names the
    // file, not only in the log; its "확인" ends the process with a failure.
    void startFailureIsToldInABox_data()
    {
        QTest::addColumn<QString>("blocker"); // what stands where the tray needs something else
        QTest::addColumn<bool>("folder");
        QTest::addColumn<QString>("words");
        QTest::newRow("lock made a folder") << "quillorbit.lock" << true << "실행 잠금 파일을 열 수 없습니다: ";
        QTest::newRow("logs made a file") << "logs" << false << "로그 폴더를 만들 수 없습니다: ";
    }
    void startFailureIsToldInABox()
    {
        QFETCH(QString, blocker);
        QFETCH(bool, folder);
        QFETCH(QString, words);
        TempHome home;
        const QString path = QDir(home.baseDir()).filePath(blocker);
        if (folder)
            QVERIFY(QDir().mkpath(path));
        else
            writeFile(path, "not a folder");
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
        Tray tray(environment);

        AccessibleDesktop a11y;
        QVERIFY(a11y.connected());
        AccessibleNode box;
        QVERIFY2(spinUntil([&] { return !(box = a11y.window(QStringLiteral("^Quillorbit - 시작하지 못했습니다$"))).path.isEmpty(); },
                           kWaitMs),
                 qPrintable(tray.out().right(3000)));
        QString shown;
        std::optional<AccessibleNode> ok;
        QVERIFY(spinUntil([&] {
            shown.clear();
            for (const AccessibleNode& node : a11y.tree(box)) {
                shown += node.name + QLatin1Char('\n');
                if (node.role == AccessibleNode::PushButton && node.name == QStringLiteral("확인"))
                    ok = node;
            }
            return ok.has_value() && shown.contains(words);
        }, kWaitMs));
        QVERIFY2(shown.contains(QStringLiteral("Quillorbit을 시작하지 못했습니다.")), qPrintable(shown));
        QVERIFY2(shown.contains(words + path), qPrintable(shown));
        QVERIFY2(shown.contains(QStringLiteral("다시 실행해 주세요")), qPrintable(shown));
        QCOMPARE(tray.process().state(), QProcess::Running); // it waits for the clinician

        QVERIFY(a11y.press(*ok));
        QVERIFY(tray.waitFinished());
        QCOMPARE(tray.process().exitStatus(), QProcess::NormalExit);
        QCOMPARE(tray.process().exitCode(), 1);
        QVERIFY(!QFileInfo::exists(QDir(home.baseDir()).filePath(QStringLiteral("quillorbit.pid"))));
    }

    void secondStartHandsOver()
    {
        TrayDesktop desk;
        QVERIFY(desk.start());
        QVERIFY(desk.waitForIcon());
        const QByteArray pidText = readFile(desk.pidFile());

        Tray second;
        // The "already running" box blocks until someone closes it.
        QString box;
        QVERIFY(spinUntil([&] {
            box = tool("xdotool", {"search", "--onlyvisible", "--name", "Quillorbit - 이미 실행 중"}).section('\n', 0, 0);
            return !box.isEmpty();
        }, kWaitMs));
        // A harmless state: the box carries no red error sign.
        const QImage picture = settledPicture([&] { return windowPicture(box); }, kWaitMs);
        QVERIFY(!picture.isNull());
        int red = 0;
        for (int y = 0; y < picture.height(); ++y)
            for (int x = 0; x < picture.width(); ++x) {
                const QColor c = picture.pixelColor(x, y);
                if (c.red() > 150 && c.green() < 100 && c.blue() < 100)
                    ++red;
            }
        QCOMPARE(red, 0);
        tool("xdotool", {"windowfocus", "--sync", box});
        tool("xdotool", {"key", "--window", box, "Return"});
        QVERIFY(second.waitFinished());
        QCOMPARE(second.process().exitStatus(), QProcess::NormalExit);
        QCOMPARE(second.process().exitCode(), 0);
        QVERIFY(second.out().contains(QStringLiteral("Exiting due to existing instance")));

        // The running tray is untouched.
        QCOMPARE(desk.tray->process().state(), QProcess::Running);
        QCOMPARE(readFile(desk.pidFile()), pidText);
        QVERIFY(desk.host.embeddedIcon(QStringLiteral("quillorbit")));
        desk.tray->signal(SIGTERM);
        desk.verifyCleanExit();
    }
};

QTEST_GUILESS_MAIN(TestTrayDesktop)
#include "test_tray_desktop.moc"
