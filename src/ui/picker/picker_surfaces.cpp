#include "ui/picker/picker_surfaces.h"

#include "ui/toolkit/hub_surfaces.h"
#include "ui/toolkit/hub_theme.h"

#include <QHash>
#include <QPainter>

#include <algorithm>

namespace qo::ui::picker {

namespace {
constexpr qsizetype kSharedRowImages = 32;
} // namespace

double surface_scale(const QWidget* widget)
{
    return std::max(0.01, widget ? widget->devicePixelRatioF() : 1.0);
}

RoundedRow::RoundedRow(QWidget* parent, const QString& fill, const QString& edge)
    : QFrame(parent), m_fill(fill), m_edge(edge)
{
    setFrameShape(QFrame::NoFrame);
    setAttribute(Qt::WA_OpaquePaintEvent, true);
}

void RoundedRow::configure(const QString& fill, const QString& edge)
{
    if (!fill.isEmpty())
        m_fill = fill;
    if (!edge.isEmpty())
        m_edge = edge;
    redraw();
}

void RoundedRow::resizeEvent(QResizeEvent* event)
{
    QFrame::resizeEvent(event);
    redraw();
}

void RoundedRow::redraw()
{
    if (rebuild())
        update();
}

bool RoundedRow::rebuild()
{
    const double scale = surface_scale(this);
    const QSize size(std::max(20, static_cast<int>(std::lround(width() * scale))),
                     std::max(20, static_cast<int>(std::lround(height() * scale))));
    // The corners are baked against the colour behind the row, so that colour
    // (and the scale the image is drawn at) belongs to the key as much as the size.
    const QColor outside = hub::ground_of(parentWidget());
    const QString key = QStringLiteral("%1x%2 %3 %4 %5 %6")
                            .arg(size.width())
                            .arg(size.height())
                            .arg(m_fill, m_edge, outside.name(QColor::HexArgb))
                            .arg(scale);
    if (key == m_key && !m_image.isNull())
        return false;
    m_key = key;
    const int radius = hub::round_half_even(8 * scale);
    // Rows of one size and colour look alike: they share one image, so that
    // the resident picker keeps a few row images, not one per row.
    static QHash<QString, QImage> shared;
    m_image = shared.value(key);
    if (m_image.isNull()) {
        m_image = hub::rounded_image(size, QColor(m_fill), QColor(m_edge), radius, outside);
        m_image.setDevicePixelRatio(scale);
        // Sizes seen while a window is resized are not kept for good.
        if (shared.size() >= kSharedRowImages)
            shared.clear();
        shared.insert(key, m_image);
    }
    ++m_imagesMade;
    return true;
}

void RoundedRow::paintEvent(QPaintEvent*)
{
    // The ground may have changed with no resize or new colours (a palette
    // change of the window behind): checked on every paint, cheap when unchanged.
    rebuild();
    QPainter painter(this);
    painter.fillRect(rect(), hub::ground_of(parentWidget()));
    painter.drawImage(QPoint(0, 0), m_image);
}

Badge::Badge(const QString& text, const CategoryPalette& palette, QWidget* parent)
    : QLabel(text, parent), m_palette(palette)
{
    setAlignment(Qt::AlignCenter);
    setCursor(Qt::PointingHandCursor);
    setFont(hub::font(9, true));
    setFixedSize(86, 24);
}

QPixmap Badge::image_for(const QString& background)
{
    if (const auto found = m_photos.constFind(background); found != m_photos.constEnd())
        return *found;
    const double scale = surface_scale(this);
    // Badges of one category look alike: every badge on one colour shares its image.
    static QHash<QString, QPixmap> shared;
    const QString sharedKey = QStringLiteral("%1 %2 %3").arg(m_palette.soft, background).arg(scale);
    QPixmap pixmap = shared.value(sharedKey);
    if (pixmap.isNull()) {
        const QSize size(hub::round_half_even(86 * scale), hub::round_half_even(24 * scale));
        const QImage image = hub::rounded_image(size, QColor(m_palette.soft), std::nullopt,
                                                hub::round_half_even(11 * scale), QColor(background));
        pixmap = QPixmap::fromImage(image);
        pixmap.setDevicePixelRatio(scale);
        shared.insert(sharedKey, pixmap);
    }
    m_photos.insert(background, pixmap);
    ++m_imagesMade;
    return pixmap;
}

void Badge::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    const QPixmap pixmap = image_for(m_background.isEmpty() ? QStringLiteral("#ffffff") : m_background);
    painter.drawPixmap(QPoint(0, 0), pixmap);
    painter.setPen(QColor(m_palette.accent));
    painter.setFont(font());
    painter.drawText(rect(), Qt::AlignCenter | Qt::TextSingleLine, text());
}

void set_badge_background(Badge* label, const QString& background)
{
    if (!label)
        return;
    label->image_for(background);
    label->m_background = background;
    label->update();
}

Badge* badge(QWidget* parent, const QString& text, const QString& background, const CategoryPalette& palette)
{
    auto* label = new Badge(text, palette, parent);
    set_badge_background(label, background);
    return label;
}

} // namespace qo::ui::picker
