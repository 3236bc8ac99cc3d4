#pragma once
// The tray's side of the history window: remembering where the clinician was
// (the paste-back target) and starting the window. The window runs one-shot
// in a child process; while one runs no second one is started. The resident,
// prewarmed window replaces open_extraction_history() when it lands.

#include <QString>

namespace qo::app {

// Returns at once; the work runs on a thread of its own.
void open_extraction_history();

// The process id of the running history window, or 0.
qint64 history_window_pid();

} // namespace qo::app
