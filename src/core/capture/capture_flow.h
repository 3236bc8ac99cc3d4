#pragma once
// The tray's road of one screen capture, from the capture hotkey to the
// shared AI pipeline: each press either adds a page to an open document
// session, adds an image to the multi-capture batch, or becomes a single
// capture. A capture opens the region overlay, pins the Auto (key, name,
// compiled prompts, account identity) from the prompt store once the region
// is chosen, and hands the image to process_images_through_ai.
//
// Every capture runs on a thread of its own, so one capture's AI call never
// delays the next capture. buffer_lock and document_capture_lock are held
// only for single reads and updates, never across the overlay or the AI
// call, and never together.

#include "core/child_io/capture_answer.h"
#include "core/child_io/worker_answer.h"
#include "core/hub/hub_jobs.h"
#include "platform/focus.h"
#include "utils/json.h"
#include "utils/settings_model.h"

#include <QImage>
#include <QList>
#include <QString>
#include <functional>
#include <mutex>
#include <optional>

namespace qo::capture {

inline constexpr const char* _PROMPT_MODE_KEY = "default";
inline constexpr const char* _PROMPT_MODE_NAME = "Auto (자동 감지)";
inline constexpr const char* MULTI_CAPTURE_KEY = "multi";
inline constexpr const char* MULTI_CAPTURE_NAME = "다중 캡처";
inline constexpr const char* DEFAULT_MULTI_TOGGLE_HOTKEY = "ctrl+alt+shift+x";
// The label under which a running capture counts as a live job.
inline constexpr const char* CAPTURE_JOB_LABEL = hub_jobs::CAPTURE_RUN;

// Tray state the capture road reads. The multi-capture fields belong to the
// multi-capture mode, the document flag to document sessions; both change
// them under their lock.
struct CaptureState {
    std::mutex buffer_lock;
    bool multi_mode_active = false;
    Json multi_auto_snapshot;        // the Auto pinned when the batch started, or null
    QList<QImage> capture_buffer;    // the batch, in capture order
    int captures_in_flight = 0;      // overlays of the batch still open
    bool multi_end_pending = false;  // the batch ends once those overlays close

    std::mutex document_capture_lock;
    bool document_capture_active = false;
};
CaptureState& capture_state();

// The last selected rectangle (virtual-screen pixels), for the capture badge.
std::optional<CaptureRect> last_capture_rect();

// The capture hotkey's action (also the tray menu's "화면 추가" and the
// command inbox's `capture`): remembers the window in front and starts the
// capture, or a document page, on its own thread. Returns at once.
void trigger_capture_async();

// One capture, on the calling thread. False only when no Auto could be pinned.
bool on_hotkey_triggered(const std::optional<platform::WindowSnapshot>& restore_window);

// The Auto snapshot of a capture ({key, name, prompts, identity, fallback}),
// or nothing after telling the user why none could be pinned. `read`, when
// given, stands in for reading the snapshot (one already read, say).
std::optional<Json> resolve_capture_auto(const std::function<Json()>& read = {});
// The raw snapshot; throws what the prompt store throws.
Json capture_auto_setup();

// Sends a finished multi-capture batch as one request.
void submit_multi_buffer(const QList<QImage>& images, const std::optional<platform::WindowSnapshot>& restore_window,
                          const Json& auto_snapshot);

// The storage routing text of one run: the compiled Auto's own routing, else
// the pack's top-level specimen_routing with every owned block kept, else "".
QString specimen_routing_for(const Json& prompt_config, const Json& prompts);

// Delivers a purpose-exclusion notice in place of a result (clipboard,
// last-result file, remote pulse, notice); writes no history. Returns true.
bool deliver_routing_notice(const QString& message, const ai::WorkerAnswer& answer, const settings::Settings& config,
                             const std::optional<platform::WindowSnapshot>& restore_window,
                             Json* document_retry_state);

} // namespace qo::capture
