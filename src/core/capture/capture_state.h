#pragma once
// The tray's capture state that the single capture, the multi-capture batch
// and the document sessions share, and the labels of a batch capture. It
// sits below all three, so each reads it without including the others.

#include "core/child_io/capture_answer.h"
#include "utils/json.h"

#include <QImage>
#include <QList>
#include <mutex>
#include <optional>

namespace qo::capture {

inline constexpr const char* MULTI_CAPTURE_KEY = "multi";
inline constexpr const char* MULTI_CAPTURE_NAME = "다중 캡처";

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
// Remembers the rectangle a capture selected.
void remember_capture_rect(const CaptureRect& rect);

} // namespace qo::capture
