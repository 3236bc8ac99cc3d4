#pragma once
// Waking the prompt sync monitor from any thread of any process. A wake sets
// an event in this process and, in the packaged application, touches the
// `wake` file of the binding folder; the monitor in the tray polls both once
// a second, so a save in another window's process reaches it within a second.

#include <QString>
#include <chrono>

namespace qo::prompts {

// Whether this process runs prompt synchronization: the packaged
// application, or a development build started with
// QUILLORBIT_DEV_PROMPT_SYNC=1 (how tests and developers drive it against a
// loopback server; a packaged build never reads the variable).
bool sync_runs_here();

// Safe to call at any time, from any thread; never throws.
void wake_sync();

// The in-process event: whether it is set, clearing it, and waiting for it
// (true when it was set before the time ran out; the event stays set).
bool wake_requested();
void clear_wake_request();
bool wait_for_wake(std::chrono::milliseconds timeout);

// The wake file and its modification time in nanoseconds (0 when missing).
QString wake_file_path();
qint64 wake_file_time_ns();

} // namespace qo::prompts
