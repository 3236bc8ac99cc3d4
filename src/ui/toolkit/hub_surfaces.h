#pragma once
// Antialiased rounded shapes of the hub look. Every shape is drawn at the
// device pixel ratio with its corners left to the colour behind it, so a
// button or card placed on any ground shows that ground's exact colour in its
// corners. The image makers give opaque images for labels and icons.

#include <QColor>
#include <QImage>
#include <QRectF>
#include <QString>
#include <array>
#include <optional>

class QPainter;

namespace qo::ui::hub {

// Each channel of two "#rrggbb" colours mixed linearly, left + (right − left)
// × amount, rounded halves-to-even, as lower-case "#rrggbb".
QString mix_color(const QString& left, const QString& right, double amount);

// Paints a rounded rectangle: `fill` inside, a one-device-pixel `edge` when
// given, nothing outside. `radius` is in the painter's (logical) units and
// `scale` is the device pixel ratio the painter draws at.
void paint_rounded(QPainter& painter, const QRectF& rect, const QColor& fill, const std::optional<QColor>& edge,
                   double radius, double scale);

// An opaque image of `size` pixels: the rounded rectangle on `outside`.
QImage rounded_image(QSize size, const QColor& fill, const std::optional<QColor>& outline, double radius,
                     const QColor& outside);

// (size + gap) × size pixels: a filled circle of diameter `size` at the left,
// the rest `outside`.
QImage dot_image(const QColor& color, int size, int gap, const QColor& outside);

// Unchecked, checked, disabled unchecked, disabled checked: (size + gap) × size
// pixels each, the box at the left.
std::array<QImage, 4> check_images(int size, const QColor& outside, int gap = 8);

// Paints one check box of side `size` (logical units) at `topLeft`.
void paint_check(QPainter& painter, const QPointF& topLeft, double size, bool checked, bool enabled);

// The selector's chevron: a 24 × 24 box 9 pixels from the right end of a
// widget of `size`, centred vertically (halves to the even neighbour).
QRectF chevron_box(const QSizeF& size);
// MUTED when disabled, else PURPLE under the pointer, else INK.
QColor chevron_color(bool enabled, bool hovered);
// A downward chevron centred in `box`, about 12 points wide and semi-bold.
void paint_chevron(QPainter& painter, const QRectF& box, const QColor& color);

} // namespace qo::ui::hub
