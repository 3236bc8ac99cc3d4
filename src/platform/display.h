#pragma once
// The connection to the desktop's display (the X server on Linux): whether
// one can be made at all, and what happens when it goes away while the
// process runs. Xlib's own answer to a lost connection is exit() from
// whichever thread noticed, which tears down static objects under the
// threads still running; here the loss is reported to the main loop instead.

#include <QByteArray>
#include <QString>

struct _XDisplay;

namespace qo::platform {

// Under a Wayland session the global hotkeys and the screen capture work only
// through the X server at its side (XWayland). Call first thing in main(),
// before any application object exists: with DISPLAY set and no platform
// chosen by the user in QT_QPA_PLATFORM, it chooses the X11 one (children
// inherit the choice). A platform the user chose is kept; without DISPLAY
// nothing changes and the start fails as any start without a display.
// Returns true when it chose X11.
bool select_x11_under_wayland();

// The decision of select_x11_under_wayland from XDG_SESSION_TYPE, DISPLAY
// and QT_QPA_PLATFORM.
bool x11_needs_selecting(const QByteArray& sessionType, const QByteArray& display, const QByteArray& qpaPlatform);

// True when the desktop session is a Wayland one (XDG_SESSION_TYPE).
bool wayland_session();

// True when the windows of this process can reach their display. A platform
// named in QT_QPA_PLATFORM that needs no X server (offscreen, minimal) counts
// as reachable.
bool display_reachable();

// From now on a lost X connection writes one byte to `notifyFd` (once) and
// lets the Xlib call that noticed it return, instead of ending the process.
// Call on the main thread after the QApplication exists (Qt installs its own
// handler while it connects). A connection that breaks before it is fully set
// up cannot return to its caller: on the main thread `finishOnMainThread` is
// called then (it must not return), on another thread that thread stops.
void report_display_loss_to(int notifyFd, void (*finishOnMainThread)() = nullptr);

// True once any X connection of this process was lost.
bool display_lost();

// An Xlib connection to the default display whose loss is reported as above;
// null when none can be made. Close it with XCloseDisplay as usual.
_XDisplay* open_x_display();

} // namespace qo::platform
