#pragma once
// The capture badge child (--internal-multi-badge): a small two-cell tag (a
// grey label cell and a coloured value cell) shown for about a second just
// under the region the user captured. It never takes the keyboard focus, so
// a Hangul composition in progress in the user's window is not cancelled.
// One badge per process: it shows, closes after its duration, and exits 0.

#include <QColor>
#include <QList>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>

#include <optional>

namespace qo::ui::badge {

inline constexpr double DEFAULT_DURATION_SECONDS = 1.2;
inline constexpr int EXIT_USAGE = 2;

struct BadgeOptions {
    QString state;            // a status badge; empty with a generic label
    int count = 0;
    QString document_name;
    std::optional<double> duration;
    QString anchor;           // "left,top,right,bottom", as given
    QString label;            // a generic badge
    QString value;
    QString bg = QStringLiteral("#7A7A7A");
};

struct BadgeContent {
    QString label;
    QString value;
    QColor colour;
    double min_duration = 0; // a state that needs longer to read
};

// The texts and colour of a status badge; nothing for an unknown state.
std::optional<BadgeContent> status_badge(const QString& state, int count, const QString& document_name);

// "left,top,right,bottom" → the region; anything malformed → none.
std::optional<QRect> parse_anchor(const QString& text);

struct BadgeLayout {
    QSize size;
    QRect label_cell;
    QRect value_cell;
};
// The badge's cells from the two texts' sizes (slack: extra width per cell).
BadgeLayout badge_layout(QSize labelText, QSize valueText, int slack = 4);

// Where the badge's top-left goes. `region` is the captured region (its
// right and bottom edges as the overlay reports them); `workAreas` are the
// monitors' work areas, the primary first; without a region the badge goes
// at 74 % height of the monitor under `cursor`.
QPoint badge_position(QSize badge, const std::optional<QRect>& region, const QList<QRect>& workAreas, QPoint cursor);

// The role's entry: shows one badge and returns the exit status.
int run_capture_badge(const BadgeOptions& options, int argc, char** argv);

} // namespace qo::ui::badge
