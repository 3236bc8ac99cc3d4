/*
 * Answers what the capture code asks of its surroundings when nothing else does, and keeps the one
 * pointer through which a replacement is found. Callers reach each method through capture_host(),
 * so a request lands in the installed object's override or, failing that, in the body here. Those
 * bodies forward to other modules, return a fixed value or do nothing.
 */
#include "core/capture/capture_host.h"

#include "core/capture/ai_pipeline.h"
#include "core/capture/capture_auto.h"
#include "core/capture/capture_screen_area.h"
#include "core/capture/capture_state.h"
#include "core/capture/document_purposes.h"
#include "core/hotkeys/action_threads.h"
#include "core/jobs/task_store.h"
#include "utils/settings.h"
#include "utils/window_memory.h"

#include <atomic>
#include <chrono>

namespace qo::capture {

namespace {

// Not owned: the pointer is only stored and read, so the installed object must live as long as a
// capture thread can still call it. Atomic because captures ask from threads of their own.
std::atomic<CaptureHost*> g_host{nullptr};

} // namespace

void install_capture_host(CaptureHost* host) { g_host.store(host); }

CaptureHost& capture_host()
{
    // Built on first use and never replaced, so installing null brings back these defaults.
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

std::optional<Json> CaptureHost::resolve_auto() { return resolve_capture_auto(); }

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

std::optional<DocumentCollection> CaptureHost::document_collection()
{
    CaptureState& state = capture_state();
    // Held for the one flag read; the answer can be outdated as soon as it is returned.
    std::lock_guard lock(state.document_capture_lock);
    if (!state.document_capture_active)
        return std::nullopt;
    // Count 0 and no name: the flag tells that a collection is open, not what it holds.
    return DocumentCollection{};
}

bool CaptureHost::takes_document_pages() { return false; }

void CaptureHost::capture_document_page(const std::optional<platform::WindowSnapshot>&) {}

bool CaptureHost::document_saving_active() { return document_capture_log_active(settings::load_config()); }

int CaptureHost::choice_pause_ms() { return 100; }

} // namespace qo::capture
