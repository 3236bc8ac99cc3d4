/*
 * Renders the loading ring as bitmap frames and shows the one that fits the elapsed time.
 * set_phase() maps seconds to a frame number, show_frame() fetches that frame's image for the
 * current pixel size, and paintEvent() centres it on the background. Images come from
 * render_ring(), whose cache serves the whole process, and each spinner also keeps those it has
 * shown at its present size. The vector functions describe the same ring as coordinates and share
 * the start angle with the bitmaps.
 */
#include "ui/toolkit/smooth_spinner.h"

#include "ui/toolkit/hub_theme.h"

#include <QCache>
#include <QPainter>
#include <algorithm>
#include <cmath>
#include <numbers>

namespace qo::ui {

using hub::round_half_even;

namespace {

constexpr int kRingCacheSize = 240;

QCache<QString, QImage>& ringCache()
{
    static QCache<QString, QImage> cache(kRingCacheSize); // each frame costs 1
    return cache;
}

double radians(double degrees) { return degrees * std::numbers::pi / 180.0; }

} // namespace

// Sixty frames for each second of a turn: a period of 1.4 gives 84, while 0.1 would give 6 and is
// raised to 12.
int spinner_frames(double period) { return std::max(12, round_half_even(period * 60)); }

int spinner_frame(double elapsed, double period, int frames)
{
    if (period <= 0 || frames <= 0)
        return 0;
    // fmod keeps the sign of elapsed, so negative times are shifted up by one period. With period
    // 2 and 120 frames, -0.5 becomes 1.5 and gives frame 90.
    double within = std::fmod(elapsed, period);
    if (within < 0)
        within += period;
    const int frame = static_cast<int>(std::floor(within / period * frames));
    // A tiny negative time plus the period can round to the period itself, which gives frame ==
    // frames; the remainder turns that into 0.
    return ((frame % frames) + frames) % frames;
}

// Frame 0 starts at -90 degrees, the top of the ring; frame 21 of 84 starts at 0, a quarter turn
// later.
double spinner_start_angle(int frame, int frames) { return frame * 360.0 / frames - 90.0; }

QImage render_ring(int size, int frame, const QColor& track, const QColor& accent, int frames)
{
    size = std::max(1, size);
    // The key has to hold every input that affects the pixels, or two spinners with different
    // settings would share a wrong image.
    const QString key = QStringLiteral("%1/%2/%3/%4/%5").arg(size).arg(frame).arg(track.rgba()).arg(accent.rgba()).arg(frames);
    // The cache owns the object and may delete it on a later insert, so a copy is returned, not
    // the pointer.
    if (const QImage* cached = ringCache().object(key))
        return *cached;

    // Laid out on a 24-unit square drawn four times larger, then reduced.
    const int side = 4 * size;
    const double unit = side / 24.0;
    const double outer = 10.7 * unit;
    const int stroke = round_half_even(2.2 * unit);
    const double centre = side / 2.0;
    // The pen spreads half its width to either side, so the circle is drawn that much inside the
    // outer radius. For size 24 the unit is 4, the stroke 9 and this radius 42.8 - 4.5 = 38.3.
    const double line = outer - stroke / 2.0; // the stroke's centre line
    QImage big(side, side, QImage::Format_ARGB32_Premultiplied);
    big.fill(Qt::transparent);
    {
        QPainter painter(&big);
        painter.setRenderHint(QPainter::Antialiasing, true);
        const QRectF circle(centre - line, centre - line, 2 * line, 2 * line);
        QPen pen(track, stroke);
        // Flat ends stop exactly at the arc's angles; the two discs drawn below make them round.
        pen.setCapStyle(Qt::FlatCap);
        painter.setPen(pen);
        painter.setBrush(Qt::NoBrush);
        painter.drawEllipse(circle);
        // Qt counts angles counter-clockwise; the arc turns clockwise from its start.
        const double start = spinner_start_angle(frame, frames);
        pen.setColor(accent);
        painter.setPen(pen);
        // Qt takes sixteenths of a degree: frame 0 starts at 1440 and spans -1786.
        painter.drawArc(circle, round_half_even(-start * 16), round_half_even(-ARC_EXTENT * 16));
        painter.setPen(Qt::NoPen);
        painter.setBrush(accent);
        for (double angle : {start, start + ARC_EXTENT}) {
            // With y pointing down, growing angles already run clockwise, so no sign changes here.
            const QPointF cap(centre + line * std::cos(radians(angle)), centre + line * std::sin(radians(angle)));
            painter.drawEllipse(cap, stroke / 2.0, stroke / 2.0);
        }
    }
    const QImage image = big.scaled(size, size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    // The cache takes ownership of this new object.
    ringCache().insert(key, new QImage(image));
    return image;
}

int cached_ring_frames() { return static_cast<int>(ringCache().size()); }

VectorGeometry vector_geometry(int size)
{
    // Rounding before doubling keeps box and stroke even, so the centre falls on a whole point.
    // Size 24 gives box 30, radius 10 and stroke 2.
    return {2 * round_half_even(0.625 * size), round_half_even(9.6 * size / 24), 2 * round_half_even(1.1 * size / 24)};
}

VectorFrame vector_frame(int size, int frame, int frames)
{
    const VectorGeometry g = vector_geometry(size);
    const double centre = g.box / 2.0;
    const double start = spinner_start_angle(frame, frames);
    VectorFrame out;
    out.start = -start;
    out.extent = -ARC_EXTENT;
    int i = 0;
    for (double angle : {start, start + ARC_EXTENT}) {
        out.caps[size_t(i++)] = QPointF(round_half_even(centre + g.radius * std::cos(radians(angle))),
                                        round_half_even(centre + g.radius * std::sin(radians(angle))));
    }
    return out;
}

BitmapGeometry bitmap_geometry(int size, double scale)
{
    // Scales below 1 count as 1. Size 24 at scale 1.5 gives 36 pixels in a box of 45.
    const int pixels = round_half_even(size * std::max(1.0, scale));
    return {pixels, round_half_even(pixels * 1.25)};
}

SmoothSpinner::SmoothSpinner(QWidget* parent, const SpinnerOptions& options)
    : QWidget(parent), m_options(options), m_frames(spinner_frames(options.period))
{
    setAttribute(Qt::WA_OpaquePaintEvent, true);
    setFocusPolicy(Qt::NoFocus);
    // A provisional size: m_pixels is still 0, so show_frame() replaces it with the real one.
    setFixedSize(30, 30);
    show_frame(0);
}

QSize SmoothSpinner::sizeHint() const { return size(); }

void SmoothSpinner::set_phase(double elapsed) { show_frame(spinner_frame(elapsed, m_options.period, m_frames)); }

void SmoothSpinner::show_frame(int frame)
{
    // The scale is asked every frame, so a move to another screen re-renders.
    const double scale = std::max(1.0, hub::ui_scale(this));
    const BitmapGeometry g = bitmap_geometry(m_options.size, scale);
    if (g.pixels != m_pixels) {
        m_pixels = g.pixels;
        m_box = g.box;
        // The images are keyed by frame number alone, so those of the former size must go.
        m_images.clear();
        // The small subtraction keeps a quotient just above a whole number from being rounded up
        // to an extra pixel.
        const int side = static_cast<int>(std::ceil(g.box / scale - 1e-9));
        setFixedSize(side, side);
    }
    // Skips the repaint when the same frame is asked for again; after a size change the cleared
    // images make this test fail.
    if (m_frame == frame && m_images.contains(frame))
        return;
    if (!m_images.contains(frame))
        m_images.insert(frame, render_ring(m_pixels, frame, m_options.track, m_options.accent, m_frames));
    m_frame = frame;
    update();
}

void SmoothSpinner::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), m_options.background);
    if (!m_frame)
        return;
    QImage image = m_images.value(*m_frame);
    if (image.isNull())
        return;
    const double scale = std::max(1.0, hub::ui_scale(this));
    image.setDevicePixelRatio(scale);
    // The image's side in logical pixels, as the widget's width and height are logical too.
    const double side = m_pixels / scale;
    painter.drawImage(QPointF((width() - side) / 2.0, (height() - side) / 2.0), image);
}

} // namespace qo::ui
