/*
 * Stores two independent snapshots, the last window in front and the window a history selection
 * returns to, and later turns them back into focus, a paste keystroke or a short focus pulse. The
 * work splits on focusByApplication(): one path targets a whole application, the other a window
 * handle that is_same_live_window checks again before it gets focus.
 * remember_history_return_window has to run before paste_history_selection, which gives up when no
 * return window is stored. The stored values sit behind g_mutex and are handed out as copies.
 * Scheduled pulses run on a background thread with their own copies of the settings and the
 * target.
 */
#include "utils/window_memory.h"

#include "platform/keystrokes.h"
#include "platform/platform.h"
#include "utils/background_tasks.h"
#include "utils/logging.h"
#include "utils/notifications.h"
#include "utils/settings.h"

#include <QThread>

#include <algorithm>
#include <mutex>

namespace qo::window_memory {

namespace {

// Each memory is one value replaced whole and read as a copy.
std::mutex g_mutex;
// Written together with g_lastForegroundHandle under one lock, so a reader that takes both while
// holding g_mutex gets a matching pair.
std::optional<WindowSnapshot> g_lastForeground;
// Zero on the application path; windowPulse falls back to it when its snapshot is missing or
// carries no handle.
quint64 g_lastForegroundHandle = 0;
// Kept apart from g_lastForeground, so that remembering a foreground window does not change where
// a history selection is pasted.
std::optional<WindowSnapshot> g_historyReturn;
// Shared and const: a caller of returnHost() keeps its host alive even when set_return_window_host
// replaces it in the middle of that caller's work.
std::shared_ptr<const ReturnWindowHost> g_returnHost;
// macOS pulses run one at a time.
std::mutex g_pulseMutex;

// Chooses between the two kinds of target: true when snapshots stand for whole applications, false
// when they stand for single windows found by handle.
bool focusByApplication() { return platform::current().focusByApplication(); }

QString describe(const WindowSnapshot& s)
{
    if (focusByApplication())
        return QStringLiteral("pid=%1 name=%2").arg(s.pid).arg(s.name);
    // Class and title go in through one arg() call, which replaces both in a single pass: a class
    // name that itself contains %4 is not expanded again with the title.
    return QStringLiteral("hwnd=%1 pid=%2 class=%3 title=%4").arg(s.handle).arg(s.pid).arg(s.className, s.title);
}

// The host, else one that knows no window of the tray's.
std::shared_ptr<const ReturnWindowHost> returnHost()
{
    std::lock_guard lock(g_mutex);
    if (g_returnHost)
        return g_returnHost;
    // One empty host is shared by all calls made while none is set, so callers can use the result
    // without a null check.
    static const auto none = std::make_shared<const ReturnWindowHost>();
    return none;
}

void skip(const QString& reason)
{
    QO_LOG_DEBUG(QStringLiteral("Skipping focus restore: ") + reason);
}

int clamp(int value, int low, int high) { return std::clamp(value, low, high); }

} // namespace

// ---- window memory ----------------------------------------------------------

std::optional<WindowSnapshot> window_snapshot(quint64 handle)
{
    // Callers pass foregroundWindow() straight in; a zero there means no window and ends here
    // without a platform lookup.
    if (!handle)
        return std::nullopt;
    try {
        const auto state = platform::focus().windowState(handle);
        // The minimized state is not tested here; is_same_live_window does that, shortly before
        // focus is given back.
        if (!state || !state->visible)
            return std::nullopt;
        WindowSnapshot s;
        s.handle = handle;
        s.pid = state->pid;
        s.threadId = state->threadId;
        s.className = state->className;
        s.title = state->title;
        return s;
    } catch (const std::exception&) {
        // A platform failure counts as no window, so callers have a single empty result to handle.
        return std::nullopt;
    }
}

// Takes the snapshot before it locks g_mutex, so the platform calls do not run under the lock, and
// stores it once the checks have passed.
std::optional<WindowSnapshot> remember_foreground_window(const QString& reason)
{
    try {
        if (focusByApplication()) {
            const auto app = snapshot_frontmost_app();
            // Our own windows (overlay, history, main window) are never a place to return to.
            if (!app || is_own_process(*app))
                return std::nullopt;
            std::lock_guard lock(g_mutex);
            g_lastForeground = app;
            // An application has no window handle here; zero also clears a handle left by an
            // earlier call, so the stored pair stays consistent.
            g_lastForegroundHandle = 0;
            return app;
        }
        const quint64 handle = platform::focus().foregroundWindow();
        const auto snapshot = window_snapshot(handle);
        if (!snapshot)
            return std::nullopt;
        {
            std::lock_guard lock(g_mutex);
            g_lastForeground = snapshot;
            g_lastForegroundHandle = handle;
        }
        QO_LOG_DEBUG(QStringLiteral("Remembered foreground window (") + reason + QStringLiteral("): ")
                     + describe(*snapshot));
        return snapshot;
    } catch (const std::exception& e) {
        QO_LOG_DEBUG(QStringLiteral("Could not remember the foreground window: ") + background::exception_type(e));
        return std::nullopt;
    }
}

// The copy is made while the lock is held, so a replacement from another thread cannot be seen
// half done.
std::optional<WindowSnapshot> last_foreground_window()
{
    std::lock_guard lock(g_mutex);
    return g_lastForeground;
}

// Compares the saved identity with what the platform reports now. The handle alone is not enough,
// because a window system can give the handle of a closed window to a new one: handle 500 saved
// with pid 10 and now owned by pid 20 is refused. The first difference ends the check and is the
// one reason logged.
bool is_same_live_window(const std::optional<WindowSnapshot>& snapshot)
{
    // Tested before any platform call; a missing snapshot or one of an application is refused
    // without a log line.
    if (!snapshot || focusByApplication())
        return false;
    try {
        const auto state = platform::focus().windowState(snapshot->handle);
        if (!state) {
            skip(QStringLiteral("window no longer exists"));
            return false;
        }
        if (!state->visible) {
            skip(QStringLiteral("window is not visible"));
            return false;
        }
        if (state->minimized) {
            skip(QStringLiteral("window is minimized"));
            return false;
        }
        if (state->pid != snapshot->pid || state->threadId != snapshot->threadId) {
            skip(QStringLiteral("window owner changed"));
            return false;
        }
        if (state->className != snapshot->className) {
            skip(QStringLiteral("window class changed"));
            return false;
        }
        // A new document in the same window changes its title: not the place the text was meant for.
        if (!snapshot->title.isEmpty() && state->title != snapshot->title) {
            skip(QStringLiteral("window title changed"));
            return false;
        }
        return true;
    } catch (const std::exception& e) {
        // A state that cannot be read counts as a changed window, so focus is not handed to
        // something unknown.
        skip(background::exception_type(e));
        return false;
    }
}

// A zero handle gives false without a platform call. The ways back to a target pass
// restore_minimized as false, since is_same_live_window has already refused a minimized window;
// the pulse window is raised with true.
bool force_foreground_window(quint64 handle, bool restore_minimized)
{
    try {
        return handle && platform::focus().forceForeground(handle, restore_minimized);
    } catch (const std::exception&) {
        return false;
    }
}

// ---- history paste-back -------------------------------------------------------

bool ReturnWindowHost::is_hub_main_window(qint64) const { return false; }

std::optional<WindowSnapshot> ReturnWindowHost::hub_recorded_window() const { return std::nullopt; }

bool ReturnWindowHost::is_resident_history(qint64) const { return false; }

// Work already under way keeps the host it fetched; the new one, or null, takes effect from the
// next returnHost() call.
void set_return_window_host(std::shared_ptr<const ReturnWindowHost> host)
{
    std::lock_guard lock(g_mutex);
    g_returnHost = std::move(host);
}

std::optional<WindowSnapshot> history_return_window()
{
    std::lock_guard lock(g_mutex);
    return g_historyReturn;
}

// Chooses by who is in front: the hub's main window yields the window the hub recorded, a window
// of another program is stored itself, and the history window leaves the memory alone. The
// returned value is what is stored afterwards, so it may come from an earlier call.
std::optional<WindowSnapshot> remember_history_return_window()
{
    // Fetched before the locks below: returnHost() locks g_mutex itself, and a std::mutex must not
    // be locked twice by the same thread.
    const std::shared_ptr<const ReturnWindowHost> host = returnHost();
    try {
        if (focusByApplication()) {
            const auto app = snapshot_frontmost_app();
            // Asked before is_own_process: a main window counted as our own there would leave the
            // older memory in place instead of taking the hub's record.
            if (app && host->is_hub_main_window(app->pid)) {
                const auto recorded = host->hub_recorded_window();
                std::lock_guard lock(g_mutex);
                // An empty record is stored too and clears the memory, so a later paste stops with
                // a warning instead of going to an outdated target.
                g_historyReturn = recorded;
                return g_historyReturn;
            }
            std::lock_guard lock(g_mutex);
            // With no application in front, or one of our own, the earlier memory stays and is
            // returned.
            if (app && !is_own_process(*app))
                g_historyReturn = app;
            return g_historyReturn;
        }
        const auto snapshot = window_snapshot(platform::focus().foregroundWindow());
        // Returns nothing but does not clear the memory, so history_return_window may still give
        // an earlier window.
        if (!snapshot)
            return std::nullopt;
        if (host->is_hub_main_window(snapshot->pid)) {
            auto recorded = host->hub_recorded_window();
            // The hub took its record when the main window opened, and that window may have closed
            // or changed since. Such a record is emptied and then clears the memory below.
            if (!is_same_live_window(recorded))
                recorded.reset();
            std::lock_guard lock(g_mutex);
            g_historyReturn = recorded;
            return g_historyReturn;
        }
        std::lock_guard lock(g_mutex);
        // The history window itself in front: keep the window remembered before it opened.
        if (!host->is_resident_history(snapshot->pid))
            g_historyReturn = snapshot;
        return g_historyReturn;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// V has to go down while the modifier is held, and the modifier comes up last. An exception from
// the keystroke service is passed on; paste_history_selection catches it.
void send_paste_keystroke()
{
    platform::KeystrokeService& keys = platform::keystrokes();
    const platform::Key modifier
        = platform::current().commandKeyShortcuts() ? platform::Key::Command : platform::Key::Control;
    keys.press(modifier);
    try {
        keys.press(platform::Key::V);
        keys.release(platform::Key::V);
    } catch (...) {
        // A modifier left down would turn the next keys typed into shortcuts.
        keys.release(modifier);
        throw;
    }
    keys.release(modifier);
}

bool paste_history_selection()
{
    return paste_history_selection(settings::load_config());
}

// Each step has to succeed before the next: a stored target, focus, the permission on the
// application path, the wait, the keystroke. Nothing here touches the clipboard, so after a false
// result the copied text can still be pasted by hand.
bool paste_history_selection(const settings::Settings& settings)
{
    const auto target = history_return_window();
    if (!target) {
        QO_LOG_WARNING(QStringLiteral("History selection copied, but no return window was remembered"));
        return false;
    }
    int waitMs = 0;
    if (focusByApplication()) {
        if (!activate_app(*target)) {
            QO_LOG_WARNING(QStringLiteral("History selection copied, but the prior app is no longer running"));
            return false;
        }
        // Checked after the application has been brought to the front, so that a missing
        // permission still leaves the user where the text can be pasted by hand.
        if (!accessibility_trusted(true)) {
            QO_LOG_WARNING(QStringLiteral("History selection copied, but accessibility permission is missing"));
            notifications::show_simple_toast(
                QStringLiteral("작업 기록 복사됨"),
                QStringLiteral("클립보드에 복사했습니다. 이전 창에 자동으로 붙여넣으려면 시스템 설정 › 개인정보 보호 및 "
                               "보안 › 손쉬운 사용에서 Quillorbit를 허용하세요."),
                QStringLiteral("long"));
            return false;
        }
        waitMs = app_paste_wait_ms(settings);
    } else {
        // The selection may have been made long after the window was remembered, so its identity
        // is checked again right before focus moves.
        if (!is_same_live_window(target)) {
            QO_LOG_WARNING(QStringLiteral("History selection copied, but the prior window is no longer available"));
            return false;
        }
        if (!force_foreground_window(target->handle, false)) {
            QO_LOG_WARNING(QStringLiteral("History selection copied, but prior window focus could not be restored"));
            return false;
        }
        waitMs = window_paste_wait_ms(settings);
    }
    // A focus change can take a moment to reach the target, and a V sent at once could land in the
    // window that was in front before. This blocks the calling thread for up to 500 ms, the upper
    // limit of both wait functions.
    QThread::msleep(ulong(waitMs));
    try {
        send_paste_keystroke();
    } catch (const std::exception& e) {
        QO_LOG_WARNING(QStringLiteral("History selection copied, but the paste keystroke failed: ")
                       + background::exception_type(e));
        return false;
    }
    return true;
}

// ---- remote-desktop focus pulse ----------------------------------------------

int window_pulse_hold_ms(const settings::Settings& settings)
{
    // There is no upper limit here, unlike the other waits: 2000 holds the pulse for two seconds,
    // while -5 gives 0, which windowPulse treats as no pause.
    return std::max(0, settings.remote_clipboard_sync_focus_pulse_ms());
}

int app_pulse_hold_ms(const settings::Settings& settings)
{
    // A setting of 50 becomes 120, 300 stays 300 and 900 becomes 500.
    return clamp(settings.remote_clipboard_sync_focus_pulse_ms(), 120, 500);
}

int window_paste_wait_ms(const settings::Settings& settings)
{
    // The lower limit is 40 here, not the 120 of the application path: a setting of 60 stays 60,
    // and 10 becomes 40.
    return clamp(settings.remote_clipboard_sync_focus_pulse_ms(), 40, 500);
}

int app_paste_wait_ms(const settings::Settings& settings)
{
    return clamp(settings.remote_clipboard_sync_focus_pulse_ms(), 120, 500);
}

void schedule_remote_clipboard_sync(const settings::Settings& settings, const std::optional<WindowSnapshot>& restore_window)
{
    if (!settings.remote_clipboard_sync()) {
        QO_LOG_DEBUG(QStringLiteral("Remote clipboard sync is off; no focus pulse"));
        return;
    }
    // Settled now, on the calling thread: by the time the background task runs, another window may
    // have been remembered.
    const std::optional<WindowSnapshot> target = restore_window ? restore_window : last_foreground_window();
    // The task can outlive this call, so it captures a copy and not the caller's reference.
    const settings::Settings copy = settings;
    // The delivery never waits for the pulse.
    background::run(QStringLiteral("QuillorbitClipboardPulse"),
                    [copy, target] { pulse_remote_clipboard_focus(copy, target); });
}

namespace {

// Brings this process to the front for the hold time and then activates the target. The target is
// the application in front now, unless it is our own, then restore_window, then the last
// foreground window. Without one it stops before taking focus, because it could not give it back.
bool appPulse(const settings::Settings& settings, const std::optional<WindowSnapshot>& restore_window)
{
    const int hold = app_pulse_hold_ms(settings);
    std::optional<WindowSnapshot> target = snapshot_frontmost_app();
    if (target && is_own_process(*target))
        target.reset();
    if (!target)
        target = restore_window;
    if (!target)
        target = last_foreground_window();
    if (!target) {
        QO_LOG_INFO(QStringLiteral("Remote clipboard focus pulse skipped: no app to hand focus back to"));
        return false;
    }
    // Held from our activation to the hand-back, so that one pulse cannot give focus away while
    // another is still holding it.
    std::lock_guard lock(g_pulseMutex);
    const bool self = activate_self();
    background::sleep_for(hold);
    const bool back = activate_app(*target);
    QO_LOG_INFO(QStringLiteral("Remote clipboard focus pulse: self_activated=%1 target_activated=%2 pid=%3 name=%4 "
                               "hold_ms=%5")
                    .arg(self ? QStringLiteral("true") : QStringLiteral("false"),
                         back ? QStringLiteral("true") : QStringLiteral("false"))
                    .arg(target->pid)
                    .arg(target->name)
                    .arg(hold));
    return self && back;
}

// Raises a pulse window for the hold time and then gives focus back to the target if it is still
// the same window. Unlike appPulse it runs without a target too, but then returns false.
bool windowPulse(const settings::Settings& settings, const std::optional<WindowSnapshot>& restore_window)
{
    const int hold = window_pulse_hold_ms(settings);
    std::optional<WindowSnapshot> target = restore_window;
    quint64 lastHandle = 0;
    {
        // Both fallbacks are read under one lock, so they belong to the same remembered window.
        std::lock_guard lock(g_mutex);
        if (!target)
            target = g_lastForeground;
        lastHandle = g_lastForegroundHandle;
    }
    const quint64 targetHandle = target && target->handle ? target->handle : lastHandle;

    platform::FocusService& focus = platform::focus();
    quint64 pulse = 0;
    try {
        pulse = focus.createPulseWindow();
        const bool pulseFront = force_foreground_window(pulse, true);
        if (hold > 0)
            background::sleep_for(hold);
        bool restored = false;
        bool skipped = false;
        if (targetHandle && targetHandle != pulse) {
            std::optional<WindowSnapshot> check = target;
            // A handle taken from the fallback has no matching snapshot, so a fresh one is taken
            // to give is_same_live_window something to compare.
            if (!check || check->handle != targetHandle)
                check = window_snapshot(targetHandle);
            if (is_same_live_window(check))
                restored = force_foreground_window(targetHandle, false);
            else
                skipped = true;
        }
        QO_LOG_INFO(QStringLiteral("Remote clipboard focus pulse: pulse_foreground=%1 restored=%2 restore_skipped=%3 "
                                   "target=%4 hold_ms=%5")
                        .arg(pulseFront ? QStringLiteral("true") : QStringLiteral("false"),
                             restored ? QStringLiteral("true") : QStringLiteral("false"),
                             skipped ? QStringLiteral("true") : QStringLiteral("false"))
                        .arg(targetHandle)
                        .arg(hold));
        focus.destroyPulseWindow(pulse);
        // A skipped restore counts as success, since the pulse did its work and the target was
        // left alone on purpose; a restore that was tried and failed does not.
        return targetHandle != 0 && pulseFront && (restored || skipped);
    } catch (const std::exception& e) {
        QO_LOG_ERROR(QStringLiteral("Remote clipboard focus pulse failed: ") + QString::fromUtf8(e.what()));
        // Still zero when createPulseWindow itself threw, and then there is nothing to destroy. A
        // second failure during this cleanup is swallowed, so the caller gets false and no
        // exception.
        if (pulse) {
            try {
                focus.destroyPulseWindow(pulse);
            } catch (const std::exception&) {
            }
        }
        return false;
    }
}

} // namespace

// Does not look at remote_clipboard_sync, which schedule_remote_clipboard_sync checks; a direct
// call depends on remote_clipboard_sync_focus_pulse alone.
bool pulse_remote_clipboard_focus(const settings::Settings& settings, const std::optional<WindowSnapshot>& restore_window)
{
    if (!settings.remote_clipboard_sync_focus_pulse())
        return false;
    if (focusByApplication())
        return appPulse(settings, restore_window);
    return windowPulse(settings, restore_window);
}

// ---- frontmost application (macOS) ----------------------------------------

std::optional<WindowSnapshot> snapshot_frontmost_app()
{
    try {
        return platform::focus().frontmostApplication();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Has no catch, unlike the neighbouring wrappers, so a platform exception reaches the caller.
bool is_own_process(const WindowSnapshot& snapshot)
{
    return platform::focus().isOwnProcess(snapshot);
}

bool activate_app(const WindowSnapshot& snapshot)
{
    try {
        return platform::focus().activateApplication(snapshot);
    } catch (const std::exception&) {
        return false;
    }
}

bool activate_self()
{
    try {
        return platform::focus().activateSelf();
    } catch (const std::exception&) {
        return false;
    }
}

// A failed query counts as not permitted, so paste_history_selection shows its notice and sends no
// keys.
bool accessibility_trusted(bool prompt)
{
    try {
        return platform::focus().accessibilityTrusted(prompt);
    } catch (const std::exception&) {
        return false;
    }
}

// Drops the host as well, so later calls fall back to the empty one.
void reset_for_tests()
{
    std::lock_guard lock(g_mutex);
    g_lastForeground.reset();
    g_lastForegroundHandle = 0;
    g_historyReturn.reset();
    g_returnHost.reset();
}

} // namespace qo::window_memory
