#include "core/capture/capture_host.h"

#include "core/capture/ai_pipeline.h"
#include "core/capture/capture_flow.h"
#include "core/capture/capture_screen_area.h"
#include "core/capture/document_purposes.h"
#include "core/capture/document_session.h"
#include "core/capture/multi_capture.h"
#include "core/hotkeys/action_threads.h"
#include "core/jobs/task_store.h"
#include "utils/notifications.h"
#include "utils/settings.h"
#include "utils/window_memory.h"

#include <atomic>
#include <chrono>

namespace qo::capture {

namespace {

std::atomic<CaptureHost*> g_host{nullptr};

} // namespace

void install_capture_host(CaptureHost* host) { g_host.store(host); }

CaptureHost& capture_host()
{
    static CaptureHost defaults;
    CaptureHost* host = g_host.load();
    return host ? *host : defaults;
}

CaptureAnswer CaptureHost::capture_screen(const QString& name, const QString& key)
{
    return capture_screen_area(name, key);
}

bool CaptureHost::start_thread(const QString& name, std::function<void()> work)
{
    return hotkeys::action_threads().start(name, std::move(work));
}

std::optional<platform::WindowSnapshot> CaptureHost::remember_window(const QString& reason)
{
    return window_memory::remember_foreground_window(reason);
}

std::optional<platform::WindowSnapshot> CaptureHost::last_window() { return window_memory::last_foreground_window(); }

double CaptureHost::monotonic_seconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void CaptureHost::refresh_tray() {}

QString CaptureHost::multi_toggle_hotkey() { return {}; }

QString CaptureHost::badge_backend() { return multi_badge_backend(); }

void CaptureHost::show_badge(const BadgeRequest&) {}

void CaptureHost::show_document_badge(const QString& state, int count, const std::optional<CaptureRect>& rect,
                                      const QString& name)
{
    if (MultiCaptureMode* mode = multi_capture_mode())
        mode->show_multi_badge_async(state, count, rect, name);
}

bool CaptureHost::ask_yes_no(const QString& title, const QString& message)
{
    return notifications::ask_yes_no(title, message);
}

std::optional<Json> CaptureHost::resolve_auto() { return resolve_capture_auto(); }

void CaptureHost::capture_batch_image(const std::optional<platform::WindowSnapshot>& restore_window)
{
    on_hotkey_triggered(restore_window);
}

void CaptureHost::submit_batch(const QList<QImage>& images, const std::optional<platform::WindowSnapshot>& restore_window,
                               const Json& auto_snapshot)
{
    submit_multi_buffer(images, restore_window, auto_snapshot);
}

bool CaptureHost::process(const PipelineRun& run) { return process_images_through_ai(run); }

void CaptureHost::copy_bronchoscopy_form(const std::optional<platform::WindowSnapshot>& restore_window)
{
    copy_bronchoscopy_report_template(restore_window);
}

QString CaptureHost::job_status(const QString& id)
{
    const std::optional<Json> job = jobs::store().get(id);
    return job ? json::stringValue(*job, "status") : QString();
}

bool CaptureHost::multi_active()
{
    CaptureState& state = capture_state();
    std::lock_guard lock(state.buffer_lock);
    return state.multi_mode_active;
}

std::optional<DocumentCollection> CaptureHost::document_collection()
{
    if (const DocumentSession* session = document_session()) {
        const DocumentSessionState s = session->state();
        if (!s.active)
            return std::nullopt;
        return DocumentCollection{s.count, s.name};
    }
    CaptureState& state = capture_state();
    std::lock_guard lock(state.document_capture_lock);
    if (!state.document_capture_active)
        return std::nullopt;
    return DocumentCollection{};
}

bool CaptureHost::takes_document_pages() { return document_session() != nullptr; }

void CaptureHost::capture_document_page(const std::optional<platform::WindowSnapshot>& restore_window)
{
    if (DocumentSession* session = document_session())
        session->capture_document_page(restore_window);
}

bool CaptureHost::document_saving_active() { return document_capture_log_active(settings::load_config()); }

int CaptureHost::choice_pause_ms() { return 100; }

} // namespace qo::capture
