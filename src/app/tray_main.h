#pragma once
// The tray process: start-up in its fixed order, the event loop on the main
// thread, and the exit clean-up.

#include "app/roles.h"

namespace qo::app {

// The exit clean-up: stops the tray's resident services (TrayApp), removes
// the PID file, closes the fatal log and releases the single-instance lock.
// Runs once; later calls do nothing.
void cleanup_on_exit();

// A tray start that ended before the tray ran, told where the clinician
// looks: a message box (standard error as well, and only there where no one
// can see a display). `cause` is the failure's own text; shown as it stands
// when it is the user's words (Korean, naming the file), else the log folder
// is named instead.
void tell_start_failure(RoleContext& context, const QString& cause);

} // namespace qo::app
