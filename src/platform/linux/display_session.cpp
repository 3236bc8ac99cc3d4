// The choice of the windowing platform under a Wayland session. Kept apart
// from the X11 code: the executable calls it before it knows its role, and
// the AI worker it also runs must not link the X11 libraries.

#include "platform/display.h"

#include <cstdlib>

namespace qo::platform {

bool x11_needs_selecting(const QByteArray& sessionType, const QByteArray& display, const QByteArray& qpaPlatform)
{
    return sessionType.trimmed().toLower() == "wayland" && !display.trimmed().isEmpty() &&
           qpaPlatform.trimmed().isEmpty();
}

bool wayland_session() { return qgetenv("XDG_SESSION_TYPE").trimmed().toLower() == "wayland"; }

bool select_x11_under_wayland()
{
    if (!x11_needs_selecting(qgetenv("XDG_SESSION_TYPE"), qgetenv("DISPLAY"), qgetenv("QT_QPA_PLATFORM")))
        return false;
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    return true;
}

} // namespace qo::platform
