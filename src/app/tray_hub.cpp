/*
 * Answers the hub's questions about the tray and carries out its requests, and passes storage
 * changes from the tray menu back to the hub. State is read afresh on each call from the capture
 * state, the installed document session, the job store and the update monitor; the adapters keep
 * only a reference to the tray or the hub. Actions are passed on to the tray or to free functions,
 * and the update check gets a thread of its own. The document lock is handed out instead of taken
 * here, so the caller holds it around the state call that needs it.
 */
#include "app/tray_renal_viewer.h"
#include "app/tray_hub.h"

#include "app/tray_actions.h"
#include "app/tray_app.h"
#include "app/tray_tasks.h"
#include "app/tray_updates.h"
#include "core/hotkeys/action_threads.h"
#include "core/capture/capture_flow.h"
#include "core/capture/document_session.h"
#include "core/capture/document_purposes.h"
#include "core/hub/hub_preferences.h"
#include "core/jobs/task_store.h"
#include "utils/app_identity.h"
#include "utils/clipboard_text.h"
#include "utils/logging.h"
#include "utils/notifications.h"
#include "utils/settings.h"
#include "utils/window_memory.h"

#include <unistd.h>

namespace qo::app {

QString TrayHubApp::app_version() const { return identity::appVersion(); }

settings::Settings TrayHubApp::load_config() { return settings::load_config(); }

hub::MultiCaptureState TrayHubApp::multi_capture_state()
{
    // All three values are read under one hold of buffer_lock, so the mode, the page count and the
    // captures in flight belong to the same moment.
    capture::CaptureState& state = capture::capture_state();
    std::lock_guard guard(state.buffer_lock);
    return {state.multi_mode_active, static_cast<int>(state.capture_buffer.size()), state.captures_in_flight};
}

std::mutex& TrayHubApp::document_capture_lock() { return capture::capture_state().document_capture_lock; }

// Takes no lock itself: the caller must already hold document_capture_lock().
hub::DocumentCaptureState TrayHubApp::document_capture_state_locked()
{
    hub::DocumentCaptureState document;
    document.active = capture::capture_state().document_capture_active;
    // Without an installed session the remaining fields keep their defaults, while active still
    // comes from the capture state.
    if (const capture::DocumentSession* session = capture::document_session()) {
        const capture::DocumentSessionState s = session->state_locked();
        document.count = s.count;
        document.name = s.name;
        document.submitting = s.submitting;
        document.in_flight = s.in_flight;
        document.picker_active = s.picker_active;
        document.retry_pending = s.retry_pending;
    }
    return document;
}

bool TrayHubApp::document_capture_log_enabled(const settings::Settings& config)
{
    return capture::get_document_capture_log_enabled(config);
}

Json TrayHubApp::update_state()
{
    const updates::UpdateMonitor* monitor = tray_update_monitor();
    // Without a monitor the hub gets an idle answer of the same shape, not an error.
    return monitor ? monitor->hub_state() : Json{{"busy", false}, {"message", ""}};
}

QString TrayHubApp::available_update_version() { return ready_update_version(); }

// Called on the hub's worker: the check runs on a thread of its own.
void TrayHubApp::run_update_check(bool manual, bool install)
{
    // The monitor is looked up inside the new thread, not captured, so a check that starts when no
    // monitor exists does nothing. Both flags are captured by value because this call returns
    // before the check ends.
    const bool started = hotkeys::action_threads().start(QStringLiteral("QuillorbitUpdateCheck"), [manual, install] {
        if (updates::UpdateMonitor* monitor = tray_update_monitor())
            monitor->run_update_check(manual, install);
    });
    if (!started)
        QO_LOG_WARNING(QStringLiteral("Could not start the update check"));
}

void TrayHubApp::quit() { m_tray.request_quit(); }

// The app:: prefix is needed: the bare name would find this member first and call itself without
// end. The same holds for the like-named triggers below.
bool TrayHubApp::refresh_tray() { return app::refresh_tray(); }

void TrayHubApp::apply_config_hotkey_changes() { m_tray.apply_config_hotkey_changes(); }

std::optional<platform::WindowSnapshot> TrayHubApp::remember_foreground_window(const QString& reason)
{
    return window_memory::remember_foreground_window(reason);
}

bool TrayHubApp::is_same_live_window(const platform::WindowSnapshot& snapshot)
{
    return window_memory::is_same_live_window(snapshot);
}

bool TrayHubApp::force_foreground_window(const platform::WindowSnapshot& snapshot)
{
    // Only the handle is passed on; whether it still belongs to the remembered window is for
    // is_same_live_window to answer.
    return window_memory::force_foreground_window(snapshot.handle);
}

void TrayHubApp::trigger_capture_async() { app::trigger_capture_async(); }
void TrayHubApp::toggle_multi_mode() { app::toggle_multi_mode(); }
void TrayHubApp::trigger_document_picker_async() { app::trigger_document_picker_async(); }
void TrayHubApp::trigger_history_async() { app::trigger_history_async(); }
void TrayHubApp::open_speech_dialog() { app::open_speech_window(); }

void TrayHubApp::open_review_dashboard() { m_tray.open_review_dashboard(); }

void TrayHubApp::save_storage(const QString& config_path, const hub::StorageChanges& changes)
{
    hub::save_storage(config_path, changes);
}

QString TrayHubApp::config_path() { return settings::config_file_path(); }

bool TrayHubApp::work_job_busy()
{
    // A held retry lock counts as busy whatever the job statuses say. With the lock free, only the
    // three statuses below count.
    if (work_job_retry_locked())
        return true;
    return jobs::store().any_status({QStringLiteral("running"), QStringLiteral("checking"), QStringLiteral("retrying")});
}

bool TrayHubApp::work_job_retry_locked()
{
    return jobs::store().retry_lock().held();
}

Json TrayHubApp::renal_viewer(const QString& operation) { return renal_viewer_operation(operation); }

// quillorbit://copy, handed over by its short-lived process: the tray owns
// the clipboard for as long as it runs, so the copy outlives that process.
Json TrayHubApp::copy_last_result()
{
    QString problem;
    const std::optional<QString> text = clipboard_text::load_last_clipboard_text(settings::load_config(), &problem);
    if (!text || text->isEmpty()) {
        QO_LOG_WARNING(QStringLiteral("No cached clipboard text found for protocol copy action"));
        // A copy asked for and not made is told, not left as the clipboard unchanged.
        if (!problem.isEmpty())
            notifications::show_simple_toast(QString::fromUtf8(clipboard_text::LAST_RESULT_COPY_FAILED), problem, QStringLiteral("long"));
        // Nothing to copy still answers ok, with copied false; ok false is kept for a clipboard
        // write that threw.
        return Json{{"ok", true}, {"copied", false}};
    }
    try {
        clipboard_text::copy_text_to_clipboard(*text);
    } catch (const std::exception& error) {
        QO_LOG_ERROR(QStringLiteral("Failed to restore cached clipboard text: ") + QString::fromUtf8(error.what()));
        return Json{{"ok", false}, {"error", "request_failed"}};
    }
    QO_LOG_INFO(QStringLiteral("Restored cached clipboard text via protocol action (admin=unknown, pid=%1)").arg(::getpid()));
    return Json{{"ok", true}, {"copied", true}};
}

Json TrayHubApp::tasks(const Json& request) { return tasks_command(request); }

void TrayHubApp::job_housekeeping(const settings::Settings& config)
{
    jobs::store().load(config);
    jobs::store().cleanup();
    // Expired document buffers can be discarded only through the task app, so this step is passed
    // over while there is none.
    if (capture::TaskApp* tasks = tray_task_app())
        capture::discard_expired_document_buffers(*tasks);
}

void TrayHubAdapter::change_storage(const QString& change, bool value)
{
    // Each call sends one switch: change "x" with true becomes
    // {"command":"storage","changes":{"x":true}}.
    const Json answer = m_hub.handle(Json{{"command", "storage"}, {"changes", {{change.toStdString(), value}}}});
    // A refusal becomes an exception, since there is no return value to carry it; request_failed
    // stands in when the answer gives no error text.
    if (!json::truthy(json::member(answer, "ok")))
        throw Error(json::stringValue(answer, "error", QStringLiteral("request_failed")));
}

void TrayHubAdapter::open_storage_setup() { m_hub.request_storage_setup(); }

} // namespace qo::app
