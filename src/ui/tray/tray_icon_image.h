#pragma once
// The tray icon's image: assets/icon.png of the base directory at 64 by 64
// pixels, or a drawn camera when that file is missing or unreadable; in
// multi-capture a red dot in the top right corner.

#include <QImage>
#include <QString>

namespace qo::ui::tray {

inline constexpr int TRAY_ICON_SIZE = 64;

// Read afresh on every call, so a replaced icon file shows at the next refresh.
// `baseDir` empty: the base directory.
QImage create_tray_icon(bool multi_active, const QString& baseDir = {});

// The camera drawn when there is no icon file.
QImage drawn_tray_icon();

// A copy of the image with the multi-capture mark.
QImage with_multi_capture_mark(const QImage& image);

} // namespace qo::ui::tray
