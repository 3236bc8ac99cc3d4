/*
 * Turns requests from the tray and its hotkeys into calls on the capture, document, history and
 * dictation code, and answers questions about their state. The capture and document objects are
 * looked up on each call and may be absent; the request is then logged or ignored. Dictation is
 * the one part with state here: a single launcher, created on the first open, shared under a mutex
 * and barred from creation once closing has begun. State queries read the capture state under its
 * own lock.
 */
#include "app/tray_actions.h"

#include "app/tray_history.h"
#include "app/tray_updates.h"
#include "core/capture/capture_flow.h"
#include "core/capture/document_session.h"
#include "app/tray_app.h"
#include "core/capture/multi_capture.h"
#include "core/dictation/speech_launcher.h"
#include "core/hotkeys/action_threads.h"
#include "utils/app_identity.h"
#include "utils/logging.h"
#include "utils/notifications.h"

#include <memory>
#include <mutex>

namespace qo::app {

namespace {

void notAvailable(const char* what)
{
    QO_LOG_INFO(QStringLiteral("%1 is not available in this build").arg(QLatin1String(what)));
}

struct HotkeyFeature {
    hotkeys::HotkeyAction action;
    bool built;
};

// One row per hotkey action; flip a row when its feature lands.
constexpr HotkeyFeature kHotkeyFeatures[] = {
    {hotkeys::HotkeyAction::Capture, true},
    {hotkeys::HotkeyAction::Multi, true},
    {hotkeys::HotkeyAction::Document, true},
    {hotkeys::HotkeyAction::History, true},
    {hotkeys::HotkeyAction::Speech, true},
};

// The one dictation child, made on first use; its reload marker re-reads the
// dictation hotkey, which then asks the window to refresh its hint.
std::mutex g_speechMutex;
std::shared_ptr<dictation::SpeechLauncher> g_speech;
// Set by close_speech_window and not cleared again, so a late hotkey cannot create a launcher
// during shutdown.
bool g_speechClosed = false;

// Creation happens under the lock, so two threads opening at once get the same launcher. With
// create false it returns whatever exists, possibly null. With create true, null means that
// closing came before the first use. The returned shared_ptr lets callers work on the launcher
// after the lock is released.
std::shared_ptr<dictation::SpeechLauncher> speechLauncher(bool create)
{
    std::lock_guard lock(g_speechMutex);
    if (!g_speech && create && !g_speechClosed)
        g_speech = std::make_shared<dictation::SpeechLauncher>(
            [] {
                // Looked up when the callback runs, not when the launcher is made, because the
                // tray object may be gone by then.
                if (TrayApp* app = TrayApp::instance())
                    app->reload_speech_hotkey();
            },
            QString(),
            [](const QString& words) {
                notifications::show_message_box(identity::window_title(QStringLiteral("음성 받아쓰기")), words);
            });
    return g_speech;
}

void openSpeech(const QString& command)
{
    const auto launcher = speechLauncher(true);
    if (!launcher)
        return;
    try {
        launcher->open(command);
    } catch (const std::exception& error) {
        // The exception's details go to the log only; the user sees a fixed text.
        QO_LOG_ERROR(QStringLiteral("Speech window could not open: ") + log::describe_exception(error));
        notifications::show_message_box(identity::window_title(QStringLiteral("음성 받아쓰기")),
                         QString::fromUtf8(dictation::SPEECH_OPEN_FAILED_TEXT));
    }
}

} // namespace

bool hotkey_feature_built(hotkeys::HotkeyAction action)
{
    for (const HotkeyFeature& feature : kHotkeyFeatures) {
        if (feature.action == action)
            return feature.built;
    }
    // An action without a row counts as not built.
    return false;
}

// The capture:: qualifier is essential here and in toggle_multi_mode: without it the name would
// resolve to this very function and recurse.
void trigger_capture_async() { capture::trigger_capture_async(); }
void toggle_multi_mode()
{
    if (capture::multi_capture_mode())
        capture::toggle_multi_mode();
    else
        notAvailable("Multi-capture");
}
void trigger_document_picker_async()
{
    if (capture::DocumentSession* session = capture::document_session())
        session->trigger_document_picker_async();
    else
        notAvailable("Document capture");
}
void trigger_history_async() { open_extraction_history(); }
void trigger_speech_async()
{
    // Opens on a named action thread so that the hotkey's caller does not wait; open_speech_window
    // does the same work on the calling thread, with SHOW instead of TOGGLE.
    hotkeys::action_threads().start(QStringLiteral("QuillorbitSpeechOpen"), [] { openSpeech(QStringLiteral("TOGGLE")); });
}
void open_speech_window() { openSpeech(QStringLiteral("SHOW")); }
void refresh_speech_hotkey()
{
    // Passes false so that a changed hotkey does not create a launcher just to refresh it.
    if (const auto launcher = speechLauncher(false))
        launcher->refresh_hotkey();
}
void close_speech_window()
{
    std::shared_ptr<dictation::SpeechLauncher> launcher;
    {
        // The flag is set and the pointer copied under one lock. A racing open has either stored
        // its launcher already, which is then closed below, or sees the flag and creates none.
        std::lock_guard lock(g_speechMutex);
        g_speechClosed = true;
        launcher = g_speech;
    }
    // Called after the lock is released: the mutex is not recursive, so a close that led back into
    // speechLauncher would otherwise deadlock.
    if (launcher)
        launcher->close();
}
void remove_last_capture()
{
    // With no multi-capture object there is nothing to remove, so this stays silent where
    // toggle_multi_mode logs.
    if (capture::MultiCaptureMode* mode = capture::multi_capture_mode())
        mode->remove_last_capture();
}
void clear_capture_buffer()
{
    if (capture::MultiCaptureMode* mode = capture::multi_capture_mode())
        mode->clear_capture_buffer();
}
void cancel_document_capture_session()
{
    if (capture::DocumentSession* session = capture::document_session())
        session->cancel_document_capture_session();
    else
        notAvailable("Document capture");
}

bool multi_mode_active()
{
    capture::CaptureState& state = capture::capture_state();
    // The same lock covers the flag and the buffer, but each query takes it separately, so the
    // mode and the size read one after the other may belong to different moments.
    std::lock_guard lock(state.buffer_lock);
    return state.multi_mode_active;
}
int capture_buffer_size()
{
    capture::CaptureState& state = capture::capture_state();
    std::lock_guard lock(state.buffer_lock);
    return static_cast<int>(state.capture_buffer.size());
}
bool document_session_active()
{
    const capture::DocumentSession* session = capture::document_session();
    return session && session->state().active;
}
bool failed_jobs_waiting() { return false; }
QString ready_update_version()
{
    const updates::UpdateMonitor* monitor = tray_update_monitor();
    // An empty string stands for no monitor.
    return monitor ? monitor->ready_update_version() : QString();
}

} // namespace qo::app
