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

// Starts the maintenance thread (once). `historyAvailable` tells whether the
// history child exists in this build; without it only the picker is kept.
void start_resident_windows();
// Ends the maintenance thread and stops both children. Idempotent.
void stop_resident_windows();

// Shows the history window: remembers the window to paste back into, then
// shows the resident child. False (logged, toast shown) on failure.
bool open_resident_history();

// Tests and the history window's arrival: whether the history child is kept.
void set_history_resident(bool enabled);

} // namespace qo::app
