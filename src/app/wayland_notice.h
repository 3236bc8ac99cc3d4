#pragma once
// The tray's word to the clinician under a Wayland session: the global
// hotkeys and the screen capture need the X11 platform (XWayland), which the
// executable chose before the application object existed unless the user
// chose another in QT_QPA_PLATFORM.

namespace qo::app {

// Once per tray start, after the tray's services are up: logs the platform
// the windows run on and shows the notice; nothing outside a Wayland session.
void tell_about_wayland_session();

} // namespace qo::app
