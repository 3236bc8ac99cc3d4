#pragma once
// The quick-copy help: the two click modes side by side, each with the
// switch in its position, a bold title, a small drawn scene and a caption.
// A window-modal dialog over the history window, opened without a loop of
// its own; it closes with "확인".

#include <QImage>
#include <QString>

class QWidget;

namespace qo::ui::history {

inline constexpr char HELP_TITLE[] = "바로 복사 사용 방법";
inline constexpr int HELP_WIDTH = 228;
inline constexpr int HELP_GAP = 20;
inline constexpr int SCENE_WIDTH = 228;
inline constexpr int SCENE_HEIGHT = 124;
inline constexpr int SCENE_SCALE = 2;

// The scene of quick copy off ("browse") or on, 456 × 248 pixels shown at 228 × 124.
QImage scene_image(bool quick);

// Opens the help over `window` and returns it (owned by `window`, deleted on close).
QWidget* open_click_mode_help(QWidget* window);

} // namespace qo::ui::history
