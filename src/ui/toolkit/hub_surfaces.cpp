/*
 * Paints antialiased boxes, dots, ticks and chevrons with QPainter, either on a caller's painter
 * or into images first filled with the ground colour. paint_rounded is the shared base:
 * rounded_image wraps it, paint_check draws its box with it and check_images calls paint_check
 * once per state. Painters passed in get their state back through save and restore. The images are
 * plain pixels at ratio 1, so sizes and radii given to their makers are device pixels.
 */
#include "ui/toolkit/hub_surfaces.h"

#include "ui/toolkit/hub_tokens.h"

#include <QPainter>
#include <QPainterPath>
#include <algorithm>

namespace qo::ui::hub {

// An amount outside 0 to 1 extrapolates, and the clamp holds each channel in 0 to 255. Black to
// white at 0.5 gives 127.5, rounded to 128, so "#808080".
QString mix_color(const QString& left, const QString& right, double amount)
{
    const QColor a(left);
    const QColor b(right);
    auto mix = [amount](int x, int y) { return std::clamp(round_half_even(x + (y - x) * amount), 0, 255); };
    return QStringLiteral("#%1%2%3")
        .arg(mix(a.red(), b.red()), 2, 16, QLatin1Char('0'))
        .arg(mix(a.green(), b.green()), 2, 16, QLatin1Char('0'))
        .arg(mix(a.blue(), b.blue()), 2, 16, QLatin1Char('0'));
}

void paint_rounded(QPainter& painter, const QRectF& rect, const QColor& fill, const std::optional<QColor>& edge,
                   double radius, double scale)
{
    if (rect.width() <= 0 || rect.height() <= 0)
        return;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(Qt::NoPen);
    // No corner may exceed half the shorter side: 40 × 20 with radius 16 is drawn with 10, a pill.
    radius = std::min({radius, rect.width() / 2, rect.height() / 2});
    QPainterPath outer;
    outer.addRoundedRect(rect, radius, radius);
    // An edge in the fill's own colour would be invisible, so it takes the single-shape branch.
    if (edge && *edge != fill) {
        // Two filled shapes rather than a stroke: the outline stays exactly one
        // device pixel wide and never blurs across two.
        const double px = 1.0 / std::max(scale, 0.01);
        painter.setBrush(*edge);
        painter.drawPath(outer);
        QPainterPath inner;
        // Shrinking the radius by the same px keeps the band even around the corners: radius 7 at
        // scale 2 gives px 0.5 and inner radius 6.5.
        const double innerRadius = std::max(0.0, radius - px);
        inner.addRoundedRect(rect.adjusted(px, px, -px, -px), innerRadius, innerRadius);
        painter.setBrush(fill);
        painter.drawPath(inner);
    } else {
        painter.setBrush(fill);
        painter.drawPath(outer);
    }
    painter.restore();
}

QImage rounded_image(QSize size, const QColor& fill, const std::optional<QColor>& outline, double radius,
                     const QColor& outside)
{
    QImage image(size.expandedTo(QSize(1, 1)), QImage::Format_RGB32);
    image.fill(outside);
    QPainter painter(&image);
    paint_rounded(painter, QRectF(QPointF(0, 0), QSizeF(image.size())), fill, outline, radius, 1.0);
    return image;
}

QImage dot_image(const QColor& color, int size, int gap, const QColor& outside)
{
    QImage image(QSize(std::max(1, size + gap), std::max(1, size)), QImage::Format_RGB32);
    image.fill(outside);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    painter.drawEllipse(QRectF(0, 0, size, size));
    return image;
}

void paint_check(QPainter& painter, const QPointF& topLeft, double size, bool checked, bool enabled)
{
    QColor face, edge;
    if (enabled) {
        face = checked ? qcolor(PURPLE) : qcolor(WHITE);
        edge = checked ? qcolor(PURPLE) : QColor("#cfc5d8");
    } else {
        face = checked ? QColor("#d9d1e3") : QColor("#f3f0f6");
        edge = checked ? QColor("#d9d1e3") : qcolor(LINE);
    }
    // The edge width follows the ratio of the device being painted on; a painter with no device
    // counts as 1.
    const double scale = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    const QRectF box(topLeft, QSizeF(size, size));
    paint_rounded(painter, box, face, edge, size / 4, scale);
    if (!checked)
        return;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    // A side of 16 gives a stroke 1.76 wide; small boxes stop at 1 so the tick stays visible.
    QPen pen(qcolor(WHITE), std::max(1.0, 0.11 * size));
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    painter.setPen(pen);
    // For a side of 16 the tick runs (4.16, 8.32), (6.88, 11.04), (12, 5.28) from the corner.
    const QPointF points[] = {topLeft + QPointF(0.26 * size, 0.52 * size), topLeft + QPointF(0.43 * size, 0.69 * size),
                              topLeft + QPointF(0.75 * size, 0.33 * size)};
    painter.drawPolyline(points, 3);
    painter.restore();
}

std::array<QImage, 4> check_images(int size, const QColor& outside, int gap)
{
    std::array<QImage, 4> out;
    const bool checked[] = {false, true, false, true};
    const bool enabled[] = {true, true, false, false};
    for (int i = 0; i < 4; ++i) {
        QImage image(QSize(std::max(1, size + gap), std::max(1, size)), QImage::Format_RGB32);
        image.fill(outside);
        QPainter painter(&image);
        paint_check(painter, QPointF(0, 0), size, checked[i], enabled[i]);
        out[size_t(i)] = image;
    }
    return out;
}

QRectF chevron_box(const QSizeF& size)
{
    // A 200 × 37 widget gives x = 167 and y = 6.5, rounded to 6.
    return QRectF(round_half_even(size.width() - 9 - 24), round_half_even((size.height() - 24) / 2.0), 24, 24);
}

QColor chevron_color(bool enabled, bool hovered)
{
    if (!enabled)
        return qcolor(MUTED);
    return hovered ? qcolor(PURPLE) : qcolor(INK);
}

void paint_chevron(QPainter& painter, const QRectF& box, const QColor& color)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    QPen pen(color, 1.8);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    const QPointF c = box.center();
    // y grows downward, so the middle point is the tip.
    const QPointF points[] = {c + QPointF(-4.5, -2.25), c + QPointF(0, 2.25), c + QPointF(4.5, -2.25)};
    painter.drawPolyline(points, 3);
    painter.restore();
}

} // namespace qo::ui::hub
