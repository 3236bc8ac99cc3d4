#pragma once
// The tray's dose viewer. Where the viewer is kept ready, a hidden viewer
// child is started at tray start (and again by the resident maintenance when
// it died), a launch shows it, and a launch that cannot show it in time opens
// a one-shot viewer instead. Elsewhere (macOS) the first open starts it. The
// child ends with the tray: stop at quit, exit clean-up and update shutdown,
// and its owner pipe in every other case.

#include "core/residents/renal_viewer_process.h"
#include "utils/json.h"

namespace qo::app {

// The tray's single viewer controller, created on first use.
residents::RenalViewerProcess& renal_viewer();

// Starts the prewarm on its own thread where the viewer is kept ready; returns at once.
void prewarm_renal_dose_viewer_async();
// The resident maintenance's pass: starts a viewer again when it died.
void maintain_renal_dose_viewer();
// Shows the viewer; blocks the calling thread (the picker flow's) until it
// is shown or the one-shot fallback started. Failures are logged and shown
// as the notice "용량·Mix 조회창 오류".
void launch_renal_dose_viewer();
// Ends the viewer; never throws (failures are logged).
void stop_renal_dose_process();
// The hub's `renal_viewer` operations "open" and "status".
Json renal_viewer_operation(const QString& operation);

} // namespace qo::app
