#include "platform/display.h"

#include <QGuiApplication>

#include <atomic>
#include <thread>

#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/Xlibint.h> // a connection's exit handler: ours, or Xlib's exit()

namespace qo::platform {

namespace {

std::atomic<int> g_notifyFd{-1};
std::atomic<bool> g_lost{false};
std::atomic<void (*)()> g_finishOnMainThread{nullptr};
std::thread::id g_mainThread;

void onIOErrorExit(Display*, void*);

void notifyLost()
{
    if (g_lost.exchange(true))
        return;
    const int fd = g_notifyFd.load();
    if (fd >= 0) {
        const char byte = 'x';
        [[maybe_unused]] const ssize_t written = ::write(fd, &byte, 1);
    }
}

// Runs on the thread whose Xlib call met the broken connection. Returning is
// allowed since libX11 1.8 when the display's exit handler returns too: the
// display is then marked broken and every later call on it returns at once.
int onIOError(Display* display)
{
    notifyLost();
    if (display->exit_handler == onIOErrorExit)
        return 0;
    // A connection without our exit handler, typically one that broke while
    // XOpenDisplay was still setting it up: returning would let Xlib exit()
    // under the running threads. The main thread finishes the process; any
    // other thread waits here for it.
    if (std::this_thread::get_id() == g_mainThread) {
        if (void (*finish)() = g_finishOnMainThread.load())
            finish();
        return 0;
    }
    for (;;)
        ::pause();
}

void onIOErrorExit(Display*, void*) { notifyLost(); }

} // namespace

bool display_reachable()
{
    const QByteArray platform = qgetenv("QT_QPA_PLATFORM").trimmed();
    if (!platform.isEmpty() && !platform.startsWith("xcb"))
        return true;
    // The probing connection stays open. An X server whose last client leaves
    // resets itself, and a connection made during that reset fails: closing
    // the probe on a server with no other client (a fresh kiosk or test
    // server) would make the toolkit's own connection that follows fail.
    static std::atomic<Display*> probe{nullptr};
    if (probe.load())
        return true;
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return false;
    Display* expected = nullptr;
    if (!probe.compare_exchange_strong(expected, display))
        XCloseDisplay(display);
    return true;
}

void report_display_loss_to(int notifyFd, void (*finishOnMainThread)())
{
    g_mainThread = std::this_thread::get_id();
    g_finishOnMainThread.store(finishOnMainThread);
    g_notifyFd.store(notifyFd);
    XSetIOErrorHandler(onIOError);
    // Qt's own Xlib connection (when its xcb backend made one through Xlib).
    if (auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr) {
        if (Display* display = x11->display())
            XSetIOErrorExitHandler(display, onIOErrorExit, nullptr);
    }
}

bool display_lost() { return g_lost.load(); }

_XDisplay* open_x_display()
{
    Display* display = XOpenDisplay(nullptr);
    if (display)
        XSetIOErrorExitHandler(display, onIOErrorExit, nullptr);
    return display;
}

} // namespace qo::platform
