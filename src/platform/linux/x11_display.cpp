#include "platform/display.h"

#include <QGuiApplication>

#include <atomic>

#include <unistd.h>

#include <X11/Xlib.h>

namespace qo::platform {

namespace {

std::atomic<int> g_notifyFd{-1};
std::atomic<bool> g_lost{false};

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
int onIOError(Display*)
{
    notifyLost();
    return 0;
}

void onIOErrorExit(Display*, void*) { notifyLost(); }

} // namespace

bool display_reachable()
{
    const QByteArray platform = qgetenv("QT_QPA_PLATFORM").trimmed();
    if (!platform.isEmpty() && !platform.startsWith("xcb"))
        return true;
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return false;
    XCloseDisplay(display);
    return true;
}

void report_display_loss_to(int notifyFd)
{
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
