#pragma once
// The tray's resident windows: the document picker and the extraction
// history window wait hidden in child processes. A maintenance thread
// ("QuillorbitResidentMaintenance") starts whichever is missing, at start and
// every 5 s; the exit clean-up stops the history child, then the picker.

#include "core/residents/resident_controllers.h"

#include <functional>

namespace qo::app {

// The picker controller, created on first use (the document sessions use it).
residents::DocumentPickerProcess& resident_document_picker();
// The history controller, created on first use.
residents::HistoryProcess& resident_history();

// Starts the maintenance thread (once): it keeps the picker and, while
// history_resident(), the history child running.
void start_resident_windows();
// Ends the maintenance thread and stops both children. Idempotent.
void stop_resident_windows();
// True once stop_resident_windows() began (the tray is ending).
bool resident_windows_stopping();

// Shows the history window: remembers the window to paste back into, then
// shows the resident child (started first when missing). False, logged, when
// the child could not be started or did not confirm the show in time.
bool open_resident_history();
// The notice after a failed open_resident_history(): that the window cannot
// be opened, why, whether the background starts have stopped, and what to do.
QString resident_history_failure();

// Whether the history window is kept resident (on by default; tests and a
// start without the history child switch it off).
void set_history_resident(bool enabled);
bool history_resident();

// The process id of the resident history child, or 0.
long long resident_history_pid();

} // namespace qo::app
