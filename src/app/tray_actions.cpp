#include "app/tray_actions.h"

#include "app/tray_history.h"
#include "app/tray_updates.h"
#include "core/capture/capture_flow.h"
#include "core/capture/document_session.h"
#include "core/capture/multi_capture.h"
#include "utils/logging.h"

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
    {hotkeys::HotkeyAction::Speech, false},
};

} // namespace

bool hotkey_feature_built(hotkeys::HotkeyAction action)
{
    for (const HotkeyFeature& feature : kHotkeyFeatures) {
        if (feature.action == action)
            return feature.built;
    }
    return false;
}

void trigger_capture_async() { capture::trigger_capture_async(); }
void toggle_multi_mode()
{
    if (capture::MultiCaptureMode* mode = capture::multi_capture_mode())
        mode->toggle_multi_mode();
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
void trigger_speech_async() { notAvailable("Dictation"); }
void remove_last_capture()
{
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
    return monitor ? monitor->ready_update_version() : QString();
}

} // namespace qo::app
