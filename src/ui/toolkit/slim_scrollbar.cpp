/*
 * Paints a thin scrollbar and turns mouse, wheel and key input into scroll commands. The bar does
 * not move its own thumb: input goes out through run() to the command callback, and the thumb
 * moves once the scrolled side answers with set(). drive_scroll_area() closes that loop for a
 * QAbstractScrollArea by reporting the native bar's value and range as fractions and applying
 * commands to it. Geometry is computed in device pixels and divided by the scale for painting,
 * while mouse positions are multiplied by it. Track and thumb bitmaps come from one cache shared
 * by the bars of the process.
 */
#include "ui/toolkit/slim_scrollbar.h"

#include "ui/toolkit/hub_surfaces.h"
#include "ui/toolkit/hub_theme.h"

#include <QAbstractScrollArea>
#include <QCoreApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QWheelEvent>
#include <algorithm>
#include <cstdlib>

namespace qo::ui {

using hub::round_half_even;

namespace {

constexpr int kMargin = 2; // above and below the track
// Just under 1, so that rounding in the fractions does not leave a thumb on content that fits
// completely.
constexpr double kWholeRange = 0.999999;
constexpr size_t kImageCacheSize = 12;

struct CachedImage {
    int width;
    int height;
    QRgb colour;
    QImage image;
};

std::list<CachedImage>& imageCache()
{
    static std::list<CachedImage> cache; // most recently used at the back
    return cache;
}

QColor idleThumb() { return QColor(hub::mix_color(QString::fromLatin1(hub::WHITE), QString::fromLatin1(hub::PURPLE), 0.45)); }

double clamp01(double value) { return std::clamp(value, 0.0, 1.0); }

} // namespace

SlimMetrics slim_metrics(double scale)
{
    SlimMetrics m;
    m.barWidth = round_half_even(16 * scale);
    m.minThumb = round_half_even(28 * scale);
    m.trackWidth = std::max(2, round_half_even(3 * scale));
    m.restThumb = std::max(2, round_half_even(6 * scale));
    m.activeThumb = std::max(2, round_half_even(10 * scale));
    return m;
}

// The thumb's length is the visible share of the track, but at least minThumb and at most the
// track. Its top spreads the remaining travel over the values first can take, 0 to 1 - span, so
// the thumb reaches the track's end exactly when last is 1, even when it was enlarged to the
// minimum. With height 204, scale 1 and [0.25, 0.75], the track is 200, the size 100 and the top 2
// + 100 * 0.25 / 0.5 = 52.
SlimThumb slim_thumb(int canvasHeight, double first, double last, double scale)
{
    SlimThumb t;
    t.track = std::max(1, canvasHeight - 2 * kMargin);
    const double span = last - first;
    t.size = std::min(t.track, std::max(slim_metrics(scale).minThumb, round_half_even(t.track * span)));
    // The lower bound avoids a division by zero when the whole range is visible; the travel is
    // then 0 as well.
    t.top = kMargin + (t.track - t.size) * first / std::max(1e-9, 1.0 - span);
    return t;
}

QImage SlimScrollbar::shape_image(int width, int height, const QColor& colour)
{
    std::list<CachedImage>& cache = imageCache();
    for (auto it = cache.begin(); it != cache.end(); ++it) {
        if (it->width == width && it->height == height && it->colour == colour.rgb()) {
            // Splicing moves the node to the back without copying it, which marks it as most
            // recently used and makes back() the hit.
            cache.splice(cache.end(), cache, it);
            return cache.back().image;
        }
    }
    // Drawn at four times the size and reduced, so the round ends stay smooth.
    QImage big(QSize(std::max(1, 4 * width), std::max(1, 4 * height)), QImage::Format_ARGB32_Premultiplied);
    // A new QImage has undefined pixels, so it must be cleared before the antialiased edges blend
    // into it.
    big.fill(Qt::transparent);
    {
        // The inner scope ends the painter before the image is read for scaling.
        QPainter painter(&big);
        painter.setRenderHint(QPainter::Antialiasing, true);
        painter.setPen(Qt::NoPen);
        painter.setBrush(colour);
        // Half the enlarged width, limited to half its height. A 6 × 100 thumb is drawn at 24 ×
        // 400 with radius 12, which makes its ends half circles.
        const double radius = std::min(2.0 * width, big.height() / 2.0);
        painter.drawRoundedRect(QRectF(big.rect()), radius, radius);
    }
    QImage image = big.scaled(std::max(1, width), std::max(1, height), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    cache.push_back({width, height, colour.rgb(), image});
    // Eviction starts at the front, so the image just added at the back stays.
    while (cache.size() > kImageCacheSize)
        cache.pop_front();
    return image;
}

int SlimScrollbar::cached_images() { return static_cast<int>(imageCache().size()); }

// The scale is read once, from the parent when there is one, and stays the same for the bar's
// life.
SlimScrollbar::SlimScrollbar(QWidget* parent, Command command)
    : QWidget(parent), m_command(std::move(command)), m_scale(hub::ui_scale(parent ? parent : this))
{
    setFixedWidth(16); // a design pixel is a logical pixel: 16 × scale device pixels
    setFocusPolicy(Qt::StrongFocus);
    // Without tracking, move events arrive only while a button is down, and the hover state would
    // not follow the pointer.
    setMouseTracking(true);
    // Qt then skips clearing the background, so paintEvent() has to fill the whole rectangle
    // itself.
    setAttribute(Qt::WA_OpaquePaintEvent, true);
    setCursor(Qt::ArrowCursor);
}

QSize SlimScrollbar::sizeHint() const { return QSize(16, 100); }

void SlimScrollbar::set(double first, double last)
{
    // The order matters: last is limited against the first that has already been clamped, so the
    // span cannot become negative.
    m_first = clamp01(first);
    m_last = std::max(m_first, std::min(1.0, last));
    update();
}

bool SlimScrollbar::wholeRangeVisible() const { return m_last - m_first >= kWholeRange; }

int SlimScrollbar::canvasHeight() const { return round_half_even(height() * m_scale); }

void SlimScrollbar::run(const ScrollCommand& command)
{
    if (m_command)
        m_command(command);
}

void SlimScrollbar::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), hub::qcolor(hub::WHITE));
    // The frame shows the keyboard focus; without it the white line disappears into the white
    // fill.
    painter.setPen(QPen(hub::qcolor(hasFocus() ? hub::PURPLE : hub::WHITE), 1));
    painter.setBrush(Qt::NoBrush);
    // The half-pixel inset centres the one-pixel pen inside the widget, so no side is cut off.
    painter.drawRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));

    if (wholeRangeVisible()) {
        // mouseMoveEvent() and thumb_box() read this box, so the last drawn thumb must not linger
        // in it.
        m_thumbBox = {0, 0, 0, 0};
        return;
    }
    const SlimMetrics metrics = slim_metrics(m_scale);
    const SlimThumb thumb = slim_thumb(canvasHeight(), m_first, m_last, m_scale);
    const double centre = round_half_even(width() * m_scale) / 2.0;
    const bool active = m_hover || m_dragging;
    const int thumbWidth = active ? metrics.activeThumb : metrics.restThumb;

    // Positions are device pixels; the images carry the scale.
    auto place = [&](const QImage& source, double left, double top) {
        // A copy, because setting the ratio detaches it and leaves the shared cached image
        // unchanged.
        QImage image = source;
        image.setDevicePixelRatio(m_scale);
        painter.drawImage(QPointF(left / m_scale, top / m_scale), image);
    };
    place(shape_image(metrics.trackWidth, thumb.track, hub::qcolor(hub::SOFT)), centre - metrics.trackWidth / 2.0,
          kMargin);
    place(shape_image(thumbWidth, thumb.size, active ? hub::qcolor(hub::PURPLE) : idleThumb()),
          centre - thumbWidth / 2.0, round_half_even(thumb.top));
    // The top stays unrounded here, although the image is drawn at a whole device pixel.
    m_thumbBox = {centre - thumbWidth / 2.0, thumb.top, centre + thumbWidth / 2.0, thumb.top + thumb.size};
}

void SlimScrollbar::mouseMoveEvent(QMouseEvent* event)
{
    if (m_dragging && (event->buttons() & Qt::LeftButton)) {
        const SlimThumb thumb = slim_thumb(canvasHeight(), m_first, m_last, m_scale);
        // Screen positions keep the drag steady when the pointer leaves the bar.
        const double moved = event->globalPosition().y() * m_scale - m_dragScreenY;
        // Pointer travel is converted back to a fraction, the reverse of slim_thumb(). With 100
        // pixels of travel and a span of 0.5, moving 20 pixels adds 20 / 100 * 0.5 = 0.1.
        // Measuring from the press instead of the previous event keeps rounding from adding up.
        const double fraction = m_dragFirst + moved / std::max(1, thumb.track - thumb.size) * (1.0 - m_last + m_first);
        run(ScrollCommand::moveto(clamp01(fraction)));
        event->accept();
        return;
    }
    const double y = event->position().y() * m_scale;
    const auto [left, top, right, bottom] = m_thumbBox;
    Q_UNUSED(left);
    Q_UNUSED(right);
    // Only the height is compared, so the thumb lights up across the bar's full width, although it
    // is narrower than the bar.
    const bool over = !wholeRangeVisible() && y >= top && y <= bottom;
    if (over != m_hover) {
        m_hover = over;
        update();
    }
}

void SlimScrollbar::leaveEvent(QEvent* event)
{
    if (m_hover) {
        m_hover = false;
        update();
    }
    QWidget::leaveEvent(event);
}

void SlimScrollbar::mousePressEvent(QMouseEvent* event)
{
    event->accept();
    if (event->button() != Qt::LeftButton || wholeRangeVisible())
        return;
    setFocus(Qt::MouseFocusReason);
    const SlimThumb thumb = slim_thumb(canvasHeight(), m_first, m_last, m_scale);
    const double y = event->position().y() * m_scale;
    if (y < thumb.top || y > thumb.top + thumb.size) {
        // Jump so that the thumb centres on the pointer, then drag from there.
        const double at = clamp01((y - kMargin - thumb.size / 2.0) / std::max(1, thumb.track - thumb.size));
        // The share of the travel is scaled by 1 - span, the largest value first can have. With a
        // track of 200, a thumb of 100 and a span of 0.5, a click at y = 152 gives at = 1 and
        // moves to 0.5.
        run(ScrollCommand::moveto(at * (1.0 - m_last + m_first)));
        // Delivers queued events now, so that a scrolled widget that answers through the event
        // queue has called set() before m_first is read below.
        QCoreApplication::sendPostedEvents();
    }
    m_dragging = true;
    m_dragScreenY = event->globalPosition().y() * m_scale;
    // Taken after the jump: the drag adds its distance to this value, and the earlier position
    // would make the thumb spring back.
    m_dragFirst = m_first;
    update();
}

void SlimScrollbar::mouseReleaseEvent(QMouseEvent* event)
{
    event->accept();
    if (event->button() != Qt::LeftButton)
        return;
    m_dragging = false;
    update();
}

void SlimScrollbar::keyPressEvent(QKeyEvent* event)
{
    using Unit = ScrollCommand::Unit;
    switch (event->key()) {
    case Qt::Key_Up: run(ScrollCommand::scroll(-1, Unit::Units)); break;
    case Qt::Key_Down: run(ScrollCommand::scroll(1, Unit::Units)); break;
    case Qt::Key_PageUp: run(ScrollCommand::scroll(-1, Unit::Pages)); break;
    case Qt::Key_PageDown: run(ScrollCommand::scroll(1, Unit::Pages)); break;
    case Qt::Key_Home: run(ScrollCommand::moveto(0.0)); break;
    // This is beyond the largest first, 1 - span, so the receiver has to limit it; QAbstractSlider
    // does so in drive_scroll_area().
    case Qt::Key_End: run(ScrollCommand::moveto(1.0)); break;
    // Returns before accept(), so the base class decides what becomes of other keys.
    default: QWidget::keyPressEvent(event); return;
    }
    event->accept();
}

void SlimScrollbar::wheelEvent(QWheelEvent* event)
{
    // One unit per wheel event, whatever its size.
    const int delta = event->angleDelta().y();
    if (delta > 0)
        run(ScrollCommand::scroll(-1, ScrollCommand::Unit::Units));
    else if (delta < 0)
        run(ScrollCommand::scroll(1, ScrollCommand::Unit::Units));
    // Accepted even when the vertical delta is 0, so sideways wheel movement over the bar goes no
    // further.
    event->accept();
}

void SlimScrollbar::focusInEvent(QFocusEvent* event)
{
    // The frame's colour depends on the focus, so a change needs a repaint.
    update();
    QWidget::focusInEvent(event);
}

void SlimScrollbar::focusOutEvent(QFocusEvent* event)
{
    update();
    QWidget::focusOutEvent(event);
}

void drive_scroll_area(SlimScrollbar* bar, QAbstractScrollArea* area)
{
    if (!bar || !area)
        return;
    area->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The callbacks below keep this pointer, so the area must keep this same native bar for as
    // long as the slim bar can send commands.
    QScrollBar* scroll = area->verticalScrollBar();
    auto report = [bar, scroll] {
        // The native range counts start positions, so one page is added to get the content's
        // length. With range 0 to 300, page 100 and value 150, the total is 400 and the bar shows
        // [0.375, 0.625].
        const double total = double(scroll->maximum() - scroll->minimum() + scroll->pageStep());
        if (total <= 0) {
            bar->set(0.0, 1.0);
            return;
        }
        const double first = (scroll->value() - scroll->minimum()) / total;
        bar->set(first, first + scroll->pageStep() / total);
    };
    // Using the bar as context drops these connections when it is destroyed.
    QObject::connect(scroll, &QScrollBar::valueChanged, bar, report);
    QObject::connect(scroll, &QScrollBar::rangeChanged, bar, report);
    // Moves go through the area's own bar as user actions, so whoever listens
    // for those (a list that fetches more near its end) sees them too.
    bar->set_command([scroll](const ScrollCommand& command) {
        if (command.verb == ScrollCommand::Verb::MoveTo) {
            const double total = double(scroll->maximum() - scroll->minimum() + scroll->pageStep());
            // The position has to be set first, because SliderMove takes the value from it. It is
            // bounded to the range: with the numbers above, fraction 0.375 gives 150, and fraction
            // 1 asks for 400 but ends at 300.
            scroll->setSliderPosition(scroll->minimum() + round_half_even(command.fraction * total));
            scroll->triggerAction(QAbstractSlider::SliderMove);
            return;
        }
        const bool pages = command.unit == ScrollCommand::Unit::Pages;
        const QAbstractSlider::SliderAction action =
            command.count < 0 ? (pages ? QAbstractSlider::SliderPageStepSub : QAbstractSlider::SliderSingleStepSub)
                              : (pages ? QAbstractSlider::SliderPageStepAdd : QAbstractSlider::SliderSingleStepAdd);
        // One action per step; the sign has already chosen the direction, and a count of 0 does
        // nothing.
        for (int i = 0; i < std::abs(command.count); ++i)
            scroll->triggerAction(action);
    });
    // The signals report changes only, so the starting state is sent by hand.
    report();
}

SlimScrollbar* add_slim_scrollbar(QBoxLayout* row, QAbstractScrollArea* area, QWidget* parent)
{
    auto* bar = new SlimScrollbar(parent);
    drive_scroll_area(bar, area);
    row->addWidget(bar);
    // The area is used without a check here, so it must not be null, although drive_scroll_area()
    // accepts that.
    QScrollBar* scroll = area->verticalScrollBar();
    const auto follow = [bar, scroll] { bar->setVisible(scroll->maximum() > scroll->minimum()); };
    QObject::connect(scroll, &QScrollBar::rangeChanged, bar, follow);
    // Sets the first visibility, as rangeChanged may not fire until the content changes.
    follow();
    return bar;
}

QWidget* with_slim_scrollbar(QAbstractScrollArea* area, QWidget* parent)
{
    auto* frame = new QWidget(parent);
    auto* row = new QHBoxLayout(frame);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    // The frame becomes the owner of the area, which is then deleted with it.
    area->setParent(frame);
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The stretch gives the area the width the fixed bar leaves, or the full width while the bar
    // is hidden.
    row->addWidget(area, 1);
    add_slim_scrollbar(row, area, frame);
    return frame;
}

} // namespace qo::ui
