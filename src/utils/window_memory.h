#pragma once
// The way back to where the clinician was working: which window (Windows,
// X11) or application (macOS) was in front when an action started, whether
// it is still the same before focus is given back, the paste keystroke, the
// paste-back of a history selection, and the remote-desktop focus pulse that
// makes a remote-desktop client pick up a new clipboard text.

#include "platform/focus.h"
#include "utils/settings_model.h"

#include <QString>
#include <memory>
#include <optional>

namespace qo::window_memory {

using platform::WindowSnapshot;

// ---- window memory ----------------------------------------------------------

// Snapshot of the window or application in front, stored as the last
// foreground window; a copy, or nothing when nothing was taken (the stored
// one then stays). `reason` only labels the log line.
std::optional<WindowSnapshot> remember_foreground_window(const QString& reason);
std::optional<WindowSnapshot> last_foreground_window();

// Snapshot of a window that exists and is visible.
std::optional<WindowSnapshot> window_snapshot(quint64 handle);

// True only when a saved window still looks unchanged (same owner, class and,
// when one was saved, title; visible and not minimized). Always false for
// application snapshots (macOS).
bool is_same_live_window(const std::optional<WindowSnapshot>& snapshot);

// Brings a window to the front; true when it became the foreground window.
bool force_foreground_window(quint64 handle, bool restore_minimized = true);

// ---- history paste-back -------------------------------------------------------

// What the tray knows about its own window processes, for choosing the
// window a history selection is pasted into. Each default answers as a tray
// without that window would.
class ReturnWindowHost {
public:
    virtual ~ReturnWindowHost() = default;
    // The pid belongs to the hub's main window process.
    virtual bool is_hub_main_window(qint64 pid) const;
    // The window the hub recorded when the main window opened.
    virtual std::optional<WindowSnapshot> hub_recorded_window() const;
    // The pid belongs to the running resident history window process.
    virtual bool is_resident_history(qint64 pid) const;
};
// Null: no window of the tray's own is known.
void set_return_window_host(std::shared_ptr<const ReturnWindowHost> host);

// Records the window that receives a pasted history selection (called
// before the history window is shown); a copy of the resulting return window.
std::optional<WindowSnapshot> remember_history_return_window();
std::optional<WindowSnapshot> history_return_window();

// Gives focus back to the history return window and sends the paste
// keystroke (the history window already put the text on the clipboard);
// true when it pasted. The first form reads the settings afresh.
bool paste_history_selection();
bool paste_history_selection(const settings::Settings& settings);

// Command (macOS) or Control, then V; the modifier is released even when V fails.
void send_paste_keystroke();

// ---- remote-desktop focus pulse ----------------------------------------------

// With `remote_clipboard_sync` on, runs the pulse on a background thread
// (restore window: the given one, else the last foreground window).
void schedule_remote_clipboard_sync(const settings::Settings& settings, const std::optional<WindowSnapshot>& restore_window);
bool pulse_remote_clipboard_focus(const settings::Settings& settings, const std::optional<WindowSnapshot>& restore_window);

// The waits, in milliseconds, from `remote_clipboard_sync_focus_pulse_ms`.
int window_pulse_hold_ms(const settings::Settings& settings);   // at least 0, otherwise as set
int app_pulse_hold_ms(const settings::Settings& settings);      // 120..500
int window_paste_wait_ms(const settings::Settings& settings);   // 40..500
int app_paste_wait_ms(const settings::Settings& settings);      // 120..500

// ---- frontmost application (macOS) ----------------------------------------

std::optional<WindowSnapshot> snapshot_frontmost_app();
bool is_own_process(const WindowSnapshot& snapshot);
bool activate_app(const WindowSnapshot& snapshot);
bool activate_self();
bool accessibility_trusted(bool prompt);

// Forgets both memories (tests).
void reset_for_tests();

} // namespace qo::window_memory
