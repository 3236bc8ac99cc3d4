#pragma once
// The tray's side of the history window: remembering where the clinician was
// (the paste-back target) and showing the window. The resident child kept by
// tray_residents is shown first; when it cannot be started or does not answer,
// a one-shot window runs in a child process of its own instead (while one
// runs no second one is started).

#include <QString>

namespace qo::app {

// Returns at once; the work runs on a thread of its own.
void open_extraction_history();

// The process id of the running one-shot history window, or 0.
qint64 history_window_pid();

} // namespace qo::app
