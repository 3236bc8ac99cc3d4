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

#include "core/capture/capture_state.h"
#include "core/hub/hub_jobs.h"
#include "platform/focus.h"

#include <optional>

namespace qo::capture {

// The label under which a running capture counts as a live job.
inline constexpr const char* CAPTURE_JOB_LABEL = hub_jobs::CAPTURE_RUN;

// The capture hotkey's action (also the tray menu's "화면 추가" and the
// command inbox's `capture`): remembers the window in front and starts the
// capture, or a document page, on its own thread. Returns at once.
void trigger_capture_async();

// One capture, on the calling thread. False only when no Auto could be pinned.
bool on_hotkey_triggered(const std::optional<platform::WindowSnapshot>& restore_window);

// The multi-capture toggle (hotkey, tray menu, hub, command inbox): the
// installed mode switches; when a batch starts, its first capture opens on
// its own thread with the window that was in front.
void toggle_multi_mode();

} // namespace qo::capture
