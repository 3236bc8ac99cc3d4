#pragma once
// What a region capture hands back to the capture flow, and the one result
// line the capture-overlay child writes to say it.

#include "core/child_io/captured_image.h"
#include "utils/json.h"

#include <QByteArray>
#include <QImage>
#include <QString>
#include <array>
#include <optional>

namespace qo::capture {

// Left, top, right, bottom in virtual-screen pixels: the coordinates of the
// combined desktop of all monitors, in device pixels. Right and bottom lie
// just outside the area, so the image is (right - left) by (bottom - top).
using CaptureRect = std::array<int, 4>;

struct CaptureAnswer {
    CapturedImage image;          // null when nothing was taken; the overlay's PNG when it came from one
    std::optional<QString> error; // unset for success and for a cancel
    std::optional<CaptureRect> rect;
    // The image's PNG is still to be decoded (see DeferImageDecode).
    bool decodeLater = false;

    bool hasImage() const { return !decodeLater && !image.isNull(); }
    bool cancelled() const { return image.isNull() && !error.has_value() && !decodeLater; }
};

// Result line fields of the overlay child.
inline constexpr const char* OVERLAY_STATUS_OK = "ok";
inline constexpr const char* OVERLAY_STATUS_ERROR = "error";
inline constexpr const char* OVERLAY_STATUS_CANCEL = "cancel";
// The only error text the child reports; the details stay in the child.
inline constexpr const char* OVERLAY_CAPTURE_FAILED = "Capture failed";
// Every failure of starting or reading the child.
inline constexpr const char* CAPTURE_PROCESS_FAILED = "Capture process failed";

// The rectangle as a JSON list of four integers, or null.
Json rect_to_json(const std::optional<CaptureRect>& rect);
// Four integers (no booleans, no fractions) or nothing.
std::optional<CaptureRect> rect_from_json(const Json& value);

} // namespace qo::capture
