#pragma once
// The tray process: start-up in its fixed order, the event loop on the main
// thread, and the exit clean-up.

#include "app/roles.h"

namespace qo::app {

// The exit clean-up: stops the tray's resident services (TrayApp), removes
// the PID file, closes the fatal log and releases the single-instance lock.
// Runs once; later calls do nothing.
void cleanup_on_exit();

} // namespace qo::app
