#pragma once
// Region capture from the tray's side: the user selects one screen region in
// the capture-overlay child (the same executable with
// --internal-capture-overlay) and the child answers with the image and the
// rectangle in one JSON line. The tray never runs the overlay window itself,
// so its own event loop is never blocked by a second window loop.

#include "core/capture/overlay_child.h"
#include "core/child_io/capture_answer.h"

#include <QString>

namespace qo::capture {

// Lets the user select a region and returns it. Blocks the calling thread
// until the user has finished (no time limit). Never throws: a cancel comes
// back without image and error, a failure as the answer's error. Safe to call
// from several threads at once; each call runs its own child.
// An empty name or key is not passed to the child.
CaptureAnswer capture_screen_area(const QString& promptModeName, const QString& promptModeKey);

// The capture with a freshly started child.
CaptureAnswer capture_screen_area_cold(const QString& promptModeName, const QString& promptModeKey,
                                       const OverlayCommand& command = overlay_command());

} // namespace qo::capture
