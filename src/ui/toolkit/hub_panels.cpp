/*
 * Paints the hub's cards, status pills and line icons at the scale of the widget they belong to.
 * Panel draws a rounded surface around an opaque body frame, and Chip draws a dot and text in the
 * colours of a named tone. The icon functions draw on a fixed design grid into an opaque image of
 * exact device pixels, then set the pixmap's device pixel ratio so that it appears at its logical
 * size. Status marks are also cached in a child object of the widget that asked, and so are freed
 * with it.
 */
#include "ui/toolkit/hub_panels.h"

#include "platform/platform.h"
#include "ui/toolkit/hub_surfaces.h"

#include <QHash>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>
#include <algorithm>

namespace qo::ui::hub {

namespace {

bool onMac() { return platform::current().isMacOS(); }

// Round caps and joins let separately drawn strokes meet without notches.
QPen strokePen(const QColor& color, double width)
{
    QPen pen(color, width);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    return pen;
}

// Qt measures arcs counter-clockwise in sixteenths of a degree; the icon grids
// measure them clockwise from three o'clock.
void clockwiseArc(QPainter& p, const QRectF& box, double from, double extent)
{
    // Both angles are negated to change direction. From 0 with an extent of 180 becomes a span of
    // -2880, which runs from three o'clock through the bottom to nine o'clock: a cup open at the
    // top.
    p.drawArc(box, int(-from * 16), int(-extent * 16));
}

// Takes two opposite corners, not a corner and a size, to match the coordinates of the icon grids.
QRectF box(double x0, double y0, double x1, double y1) { return QRectF(QPointF(x0, y0), QPointF(x1, y1)); }

// Keeps the marks a widget asked for as long as the widget lives.
class IconCache : public QObject {
public:
    using QObject::QObject;
    QHash<QString, QPixmap> icons;
};

} // namespace

// ----------------------------------------------------------------- Panel

Panel::Panel(QWidget* parent, int padding, const QColor& fill, const std::optional<QColor>& edge,
             std::optional<double> radius)
    : QFrame(parent), m_body(new QFrame(this)), m_fill(fill), m_edge(edge),
      m_radius(radius.value_or(onMac() ? 12.0 : 10.0))
{
    setFrameShape(QFrame::NoFrame);
    m_body->setFrameShape(QFrame::NoFrame);
    // The body fills its own rectangle with the card's colour, so the painted surface shows only
    // in the padding around it. That padding also keeps the body's square corners clear of the
    // card's rounded ones.
    m_body->setAutoFillBackground(true);
    QPalette palette = m_body->palette();
    palette.setColor(QPalette::Window, m_fill);
    m_body->setPalette(palette);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(padding, padding, padding, padding);
    layout->setSpacing(0);
    layout->addWidget(m_body);
}

// The colour is held twice, in m_fill for the painted card and in the body's palette; both must
// change together or the body would stand out as a rectangle.
void Panel::set_fill(const QColor& fill)
{
    m_fill = fill;
    QPalette palette = m_body->palette();
    palette.setColor(QPalette::Window, m_fill);
    m_body->setPalette(palette);
    // An invalid size makes the next paintEvent() work out the surface afresh.
    m_surface = QSize();
    update();
}

void Panel::set_edge(const std::optional<QColor>& edge)
{
    m_edge = edge;
    m_surface = QSize();
    update();
}

void Panel::resizeEvent(QResizeEvent* event)
{
    QFrame::resizeEvent(event);
    // Each dimension is raised separately: a panel of 10 by 40 gets a surface of 24 by 40.
    m_surface = size().expandedTo(QSize(24, 24));
}

void Panel::paintEvent(QPaintEvent*)
{
    if (!m_surface.isValid())
        m_surface = size().expandedTo(QSize(24, 24));
    const double scale = std::max(0.01, ui_scale(this));
    QPainter painter(this);
    // Rounds the radius to whole device pixels and converts back: 10 at a scale of 1.33 is 13.3,
    // becomes 13, and is drawn as about 9.77 logical pixels.
    const double radius = round_half_even(m_radius * scale) / scale;
    paint_rounded(painter, QRectF(QPointF(0, 0), QSizeF(m_surface)), m_fill, m_edge, radius, scale);
}

// ------------------------------------------------------------------ Chip

std::optional<Chip::Tone> Chip::tone_colors(const QString& tone)
{
    // Built once, on the first call. An unknown name yields no value, which set() uses to fall
    // back to the muted tone.
    static const QHash<QString, Tone> kTones = {
        {QStringLiteral("ok"), {qcolor(OK), qcolor(OK_SOFT), QColor("#1b6b48")}},
        {QStringLiteral("warn"), {qcolor(WARN), qcolor(WARN_SOFT), QColor("#8a5a10")}},
        {QStringLiteral("fail"), {qcolor(DANGER), qcolor(DANGER_SOFT), QColor("#9a3347")}},
        {QStringLiteral("muted"), {qcolor(MUTED), QColor("#eeeaf2"), qcolor(MUTED)}},
    };
    const auto it = kTones.constFind(tone);
    if (it == kTones.cend())
        return std::nullopt;
    return *it;
}

Chip::Chip(QWidget* parent, const QString& text, const QString& tone, std::function<void()> command)
    : QWidget(parent), m_command(std::move(command))
{
    setFont(hub::font(9));
    // The chip keeps to its sizeHint() in both directions, so a layout does not stretch the pill.
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    if (m_command)
        setCursor(Qt::PointingHandCursor);
    set(text, tone);
}

void Chip::set(const QString& text, const QString& tone)
{
    const QString shown = tone_colors(tone) ? tone : QStringLiteral("muted");
    // Only the text affects the size; a change of tone needs a repaint but no new layout.
    const bool resized = text != m_text;
    m_text = text;
    m_tone = shown;
    if (resized)
        updateGeometry();
    update();
}

QSize Chip::sizeHint() const
{
    const QFontMetrics metrics(font());
    // 12 px either side, an 8 px dot and a 7 px gap before the text, 5 px above and below.
    const int width = 12 + 8 + 7 + metrics.horizontalAdvance(m_text) + 12;
    // Text 40 px wide and 14 px high gives 12 + 8 + 7 + 40 + 12 = 79 by 14 + 10 = 24. The line
    // below keeps an empty chip at 24 px or more each way.
    const int height = std::max(metrics.height(), 8) + 10;
    return QSize(std::max(24, width), std::max(24, height));
}

void Chip::paintEvent(QPaintEvent*)
{
    // Dereferencing is sound because set(), which the constructor also calls, stores only names
    // found in the table.
    const Tone tone = *tone_colors(m_tone);
    const double scale = std::max(0.01, ui_scale(this));
    const QSize surface = size().expandedTo(QSize(24, 24));
    QPainter painter(this);
    paint_rounded(painter, QRectF(QPointF(0, 0), QSizeF(surface)), tone.fill, std::nullopt, height() / 2, scale);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(Qt::NoPen);
    painter.setBrush(tone.dot);
    // Divides by 2.0 to keep the half pixel: in a chip 25 px high the dot starts at 8.5 and stays
    // centred.
    painter.drawEllipse(QRectF(12, (height() - 8) / 2.0, 8, 8));
    painter.setPen(tone.text);
    painter.setFont(font());
    painter.drawText(QRect(12 + 8 + 7, 0, width() - 12 - 8 - 7, height()), Qt::AlignLeft | Qt::AlignVCenter, m_text);
}

void Chip::mousePressEvent(QMouseEvent* event)
{
    // The command runs on the press, not on the release. Without a command, or for another mouse
    // button, the event goes to QWidget, which lets it pass on to the parent.
    if (event->button() == Qt::LeftButton && m_command) {
        m_command();
        return;
    }
    QWidget::mousePressEvent(event);
}

// ----------------------------------------------------------------- Icons

QImage action_icon_image(const QString& kind, int pixels)
{
    // The format has no alpha, so the background is part of the icon and must match the surface it
    // is placed on.
    QImage image(QSize(pixels, pixels), QImage::Format_RGB32);
    image.fill(qcolor(SOFT));
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing, true);
    // Pen widths scale along with the shapes: at 56 pixels the factor is 0.5 and a stroke of 5
    // becomes 2.5 pixels.
    p.scale(pixels / 112.0, pixels / 112.0); // the glyphs are designed on a 112 grid
    const QColor ink = qcolor(PURPLE);
    auto pen = [&ink](double width) { return strokePen(ink, width); };

    // The sheet is filled, not just outlined, so that in the "multi" icon it hides the part of the
    // rear sheet behind it.
    auto captureGlyph = [&] {
        p.setPen(pen(5));
        p.setBrush(qcolor(SOFT));
        p.drawRoundedRect(box(16, 30, 82, 92), 8, 8);
        p.setBrush(Qt::NoBrush);
        p.drawLine(QPointF(36, 61), QPointF(62, 61));
        p.drawLine(QPointF(49, 48), QPointF(49, 74));
    };

    if (kind == QLatin1String("capture")) {
        captureGlyph();
    } else if (kind == QLatin1String("multi")) {
        p.setPen(pen(5));
        p.setBrush(Qt::NoBrush);
        // The rear sheet has to be drawn first, because the front one paints over it.
        p.drawRoundedRect(box(22, 18, 92, 80), 8, 8);
        captureGlyph();
    } else if (kind == QLatin1String("history")) {
        p.setPen(pen(5));
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(box(18, 18, 94, 94));
        const QPointF hands[] = {{56, 33}, {56, 57}, {75, 66}};
        p.drawPolyline(hands, 3);
    } else if (kind == QLatin1String("review")) {
        p.setPen(pen(5));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(box(13, 31, 99, 91), 8, 8);
        const QPointF tab[] = {{16, 31}, {16, 21}, {45, 21}, {55, 31}};
        p.drawPolyline(tab, 4);
        p.setPen(pen(6));
        const QPointF tick[] = {{36, 59}, {49, 72}, {77, 46}};
        p.drawPolyline(tick, 3);
    } else if (kind == QLatin1String("document")) {
        p.setPen(pen(5));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(box(27, 15, 85, 96), 6, 6);
        p.setPen(pen(4));
        for (int y : {39, 55, 71})
            p.drawLine(QPointF(40, y), QPointF(72, y));
    } else {
        // Any other kind ends here and gets the microphone, so the result is never blank. The
        // arc's lowest point is at y = 85, exactly where the stand begins.
        p.setPen(pen(5));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(box(43, 16, 69, 68), 13, 13);
        clockwiseArc(p, box(30, 35, 82, 85), 0, 180);
        p.drawLine(QPointF(56, 85), QPointF(56, 97));
    }
    return image;
}

QLabel* action_icon(QWidget* parent, const QString& kind)
{
    auto* label = new QLabel(parent);
    const double scale = std::max(0.01, ui_scale(parent));
    // At a scale of 1.5 this gives 42 device pixels, which the ratio set below turns back into 28
    // logical ones.
    const int pixels = std::max(24, round_half_even(28 * scale));
    QPixmap pixmap = QPixmap::fromImage(action_icon_image(kind, pixels));
    pixmap.setDevicePixelRatio(scale);
    label->setPixmap(pixmap);
    label->setContentsMargins(6, 6, 6, 6);
    label->setAutoFillBackground(true);
    QPalette palette = label->palette();
    // The label's 6 px margins get the same colour as the icon's opaque background, so the two
    // read as one tile.
    palette.setColor(QPalette::Window, qcolor(SOFT));
    label->setPalette(palette);
    label->setFrameShape(QFrame::NoFrame);
    label->setProperty("qoIconKind", kind);
    return label;
}

QPixmap status_icon(QWidget* master, const QString& kind, int size, const QColor& color, const QColor& background)
{
    const double scale = std::max(0.01, ui_scale(master));
    const int pixels = std::max(12, round_half_even(size * scale));
    // The key uses device pixels, so a mark asked for at another scale normally gets an entry of
    // its own. HexArgb keeps colours apart that differ only in alpha.
    const QString key = QStringLiteral("%1|%2|%3|%4")
                            .arg(kind)
                            .arg(pixels)
                            .arg(color.name(QColor::HexArgb), background.name(QColor::HexArgb));
    // Looks at direct children only; otherwise the cache of some nested widget could be taken for
    // this one's. Without a master nothing is cached and each call draws again.
    IconCache* cache = master ? master->findChild<IconCache*>(QStringLiteral("qoStatusIconCache"),
                                                              Qt::FindDirectChildrenOnly)
                              : nullptr;
    if (master && !cache) {
        cache = new IconCache(master);
        cache->setObjectName(QStringLiteral("qoStatusIconCache"));
    }
    if (cache) {
        const auto it = cache->icons.constFind(key);
        if (it != cache->icons.cend())
            return *it;
    }

    QImage image(QSize(pixels, pixels), QImage::Format_RGB32);
    image.fill(background);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing, true);
    const double u = pixels / 48.0; // the marks are designed on a 48 grid
    p.scale(u, u);
    // Widths are design units; keep at least a quarter device pixel visible.
    auto pen = [&](double width) { return strokePen(color, std::max(width, 0.25 / u)); };
    auto line = [&](std::initializer_list<QPointF> points, double width = 2.4) {
        p.setPen(pen(width));
        p.setBrush(Qt::NoBrush);
        const QList<QPointF> list(points);
        p.drawPolyline(list.constData(), int(list.size()));
    };
    // A kind that matches none of the branches leaves a plain square in the background colour.
    if (kind == QLatin1String("chevron")) {
        line({{16, 21}, {24, 29}, {32, 21}}, 2.8);
    } else if (kind == QLatin1String("chevron_up")) {
        line({{16, 28}, {24, 20}, {32, 28}}, 2.8);
    } else if (kind == QLatin1String("lock")) {
        p.setPen(pen(2.4));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(box(17, 8, 31, 29), 7, 7);
        // The body is filled with the background to cover the lower part of the shackle, which
        // reaches down to y = 29 while the body starts at 21. The shackle must therefore come
        // first.
        p.setBrush(background);
        p.drawRoundedRect(box(12, 21, 36, 39), 3, 3);
        line({{24, 28}, {24, 32}});
    } else if (kind == QLatin1String("pill")) {
        p.setPen(pen(2.5));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(box(10, 17, 38, 31), 7, 7);
        line({{24, 18}, {24, 30}});
    } else if (kind == QLatin1String("globe")) {
        p.setPen(pen(2.5));
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(box(10, 10, 38, 38));
        p.setPen(pen(2));
        // A narrower ellipse of the same height serves as the meridians, and the line after it as
        // the equator.
        p.drawEllipse(box(18, 10, 30, 38));
        line({{11, 24}, {37, 24}}, 2);
    } else if (kind == QLatin1String("mic")) {
        p.setPen(pen(2.5));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(box(19, 9, 29, 28), 5, 5);
        // The arc's box ends at y = 35, where the stem starts; the stem then meets the foot at 40.
        clockwiseArc(p, box(14, 15, 34, 35), 0, 180);
        line({{24, 35}, {24, 40}});
        line({{19, 40}, {29, 40}});
    }
    // Ends painting before the image is read for the pixmap.
    p.end();

    QPixmap pixmap = QPixmap::fromImage(image);
    pixmap.setDevicePixelRatio(scale);
    if (cache)
        cache->icons.insert(key, pixmap);
    return pixmap;
}

// Further calls return the same layout, so several callers can add to one column. The spacing is
// left at the style's default.
QVBoxLayout* body_column(QWidget* body)
{
    auto* layout = qobject_cast<QVBoxLayout*>(body->layout());
    if (!layout) {
        layout = new QVBoxLayout(body);
        layout->setContentsMargins(0, 0, 0, 0);
    }
    return layout;
}

} // namespace qo::ui::hub
