#pragma once
// The colour tokens of the hub look and the rounding its sizes use: what the
// theme and the rounded shapes it draws with both need.

#include <QColor>
#include <QString>
#include <cmath>

namespace qo::ui::hub {

inline constexpr char BG[] = "#f6f4f8";
inline constexpr char WHITE[] = "#ffffff";
inline constexpr char INK[] = "#302638";
inline constexpr char MUTED[] = "#756a7e";
inline constexpr char PURPLE[] = "#69419a";
inline constexpr char SOFT[] = "#eee6f6";
inline constexpr char LINE[] = "#e7e0ec";
inline constexpr char TINT[] = "#f8f5fc";
inline constexpr char SUCCESS[] = "#287254";
inline constexpr char SUCCESS_BG[] = "#e5f3ec";
inline constexpr char ERROR[] = "#a54141";
inline constexpr char ERROR_BG[] = "#fbeaea";
inline constexpr char NAV_BG[] = "#fbf9fc";
inline constexpr char SEGMENT_BG[] = "#ebe5f1";
inline constexpr char OK[] = "#1f8f5f";
inline constexpr char WARN[] = "#d99a2b";
inline constexpr char DANGER[] = "#c2415a";
inline constexpr char OK_SOFT[] = "#e6f4ec";
inline constexpr char WARN_SOFT[] = "#fff5e6";
inline constexpr char DANGER_SOFT[] = "#fdeceb";
inline constexpr char FILTER_HOVER[] = "#f0eaf7";
inline constexpr char FILTER_SELECTED[] = "#e8ddf4";
inline constexpr char FILTER_EDGE[] = "#c2a7df";
inline constexpr char FILTER_SELECTED_HOVER[] = "#e2d4f0";
inline constexpr char FILTER_PRESSED[] = "#dccbea";
inline constexpr double FILTER_TRANSITION_SECONDS = 0.13;
// The pressed and disabled faces of every rounded button.
inline constexpr char PRESSED_FACE[] = "#e7deef";
inline constexpr char DISABLED_FACE[] = "#eeeaf2";

// The token as a colour.
inline QColor qcolor(const char* token) { return QColor(QString::fromLatin1(token)); }

// Nearest integer, halves to the even neighbour (10.5 → 10, 13.5 → 14).
inline int round_half_even(double value) { return static_cast<int>(std::nearbyint(value)); }

} // namespace qo::ui::hub
