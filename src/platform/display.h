#pragma once
// The connection to the desktop's display (the X server on Linux): whether
// one can be made at all, and what happens when it goes away while the
// process runs. Xlib's own answer to a lost connection is exit() from
// whichever thread noticed, which tears down static objects under the
// threads still running; here the loss is reported to the main loop instead.

#include <QString>

struct _XDisplay;

namespace qo::platform {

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
