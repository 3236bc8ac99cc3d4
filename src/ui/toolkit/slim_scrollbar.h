#pragma once
// A vertical scrollbar without arrows in the hub look: a thin soft track and
// a rounded thumb that widens and turns purple under the pointer or while it
// is dragged. It speaks "moveto"/"scroll" commands with what it scrolls, so
// it can stand in for any scrollbar; drive_scroll_area() connects it to a
// QAbstractScrollArea.

#include <QImage>
#include <QWidget>
#include <functional>
#include <list>
#include <tuple>

class QAbstractScrollArea;
class QBoxLayout;

namespace qo::ui {

// One request to the scrolled widget: move its view so that `fraction` of
// the content lies above it, or scroll by `count` units or pages.
struct ScrollCommand {
    enum class Verb { MoveTo, Scroll };
    enum class Unit { Units, Pages };
    Verb verb = Verb::MoveTo;
    double fraction = 0.0;
    int count = 0;
    Unit unit = Unit::Units;

    static ScrollCommand moveto(double fraction) { return {Verb::MoveTo, fraction, 0, Unit::Units}; }
    static ScrollCommand scroll(int count, Unit unit) { return {Verb::Scroll, 0.0, count, unit}; }
};

// Sizes at a pixel scale, in device pixels (rounded halves to even).
struct SlimMetrics {
    int barWidth;
    int minThumb;
    int trackWidth;
    int restThumb;
    int activeThumb;
};
SlimMetrics slim_metrics(double scale);

// The thumb for a bar `canvasHeight` device pixels high showing [first, last].
struct SlimThumb {
    int track; // h: the track's length
    int size;  // the thumb's length
    double top; // the thumb's top edge
};
SlimThumb slim_thumb(int canvasHeight, double first, double last, double scale);

class SlimScrollbar : public QWidget {
    Q_OBJECT
public:
    using Command = std::function<void(const ScrollCommand&)>;

    explicit SlimScrollbar(QWidget* parent = nullptr, Command command = {});

    void set_command(Command command) { m_command = std::move(command); }
    // The visible part of the content as fractions; first is clamped into
    // [0, 1], last into [first, 1].
    void set(double first, double last);
    std::pair<double, double> get() const { return {m_first, m_last}; }

    bool hovered() const { return m_hover; }
    bool dragging() const { return m_dragging; }
    double scale() const { return m_scale; }
    // The thumb as last drawn, in device pixels (left, top, right, bottom); all
    // zero when no thumb shows.
    std::tuple<double, double, double, double> thumb_box() const { return m_thumbBox; }

    // The shared thumb and track bitmaps (12 at most, least recently used out).
    static int cached_images();
    static QImage shape_image(int width, int height, const QColor& colour);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    bool wholeRangeVisible() const;
    int canvasHeight() const;
    void run(const ScrollCommand& command);

    Command m_command;
    double m_scale;
    double m_first = 0.0;
    double m_last = 1.0;
    bool m_hover = false;
    bool m_dragging = false;
    double m_dragScreenY = 0.0;
    double m_dragFirst = 0.0;
    std::tuple<double, double, double, double> m_thumbBox{0, 0, 0, 0};
};

// Hides the area's own vertical bar and lets `bar` scroll it: the area reports
// its visible fractions to the bar, the bar's commands move the area.
void drive_scroll_area(SlimScrollbar* bar, QAbstractScrollArea* area);

// A slim bar that drives `area`, added to `row` after what it holds (so
// beside the area when the area came last) and shown only while the area's
// content overflows; `parent` owns it.
SlimScrollbar* add_slim_scrollbar(QBoxLayout* row, QAbstractScrollArea* area, QWidget* parent);

// The area beside a slim bar that drives it, in one widget to put where the
// area would go; the bar shows only while the content overflows. Sideways
// scrolling stays off: what the area holds adapts to its width.
QWidget* with_slim_scrollbar(QAbstractScrollArea* area, QWidget* parent = nullptr);

} // namespace qo::ui
