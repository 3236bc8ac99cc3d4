/*
 * Draws the hub's rounded buttons with QPainter instead of a style sheet. The virtual look() turns
 * a button's current state into face, edge, text colour and font, and both paintEvent() and
 * sizeHint() work from it, so a subclass changes its appearance by overriding look() and
 * padding(). Hover fades run on a single-shot timer that moves a position between 0 and 1, from
 * which look() mixes its colours. The count badge is a child widget that follows the button's face
 * and passes mouse presses on it back to the button.
 */
#include "ui/toolkit/hub_buttons.h"

#include "platform/platform.h"
#include "ui/toolkit/hub_surfaces.h"
#include "ui/toolkit/hub_theme.h"

#include <QElapsedTimer>
#include <QEnterEvent>
#include <QLabel>
#include <QLocale>
#include <QMouseEvent>
#include <QPainter>
#include <QStyle>
#include <QTimer>
#include <algorithm>
#include <cmath>

namespace qo::ui::hub {

namespace {

bool onMac() { return platform::current().isMacOS(); }

// One holder shared by every filter button of the process. It stays empty until set_clock() fills
// it.
std::function<double()>& clock()
{
    static std::function<double()> current;
    return current;
}

// An installed clock wins. Otherwise a timer starts on the first call, so only differences between
// two readings mean anything.
double now()
{
    if (clock())
        return clock()();
    static QElapsedTimer timer;
    if (!timer.isValid())
        timer.start();
    return timer.nsecsElapsed() / 1e9;
}

// Milliseconds between two fade updates, about sixty a second.
constexpr int kTickMs = 16;

} // namespace

// The count badge paints its own colours: a palette would be replaced
// whenever a style sheet above it is re-applied.
class CountBadge : public QLabel {
public:
    using QLabel::QLabel;
    // Both colours are written by StatusFilterButton::paintLabel(), which also compares them to
    // decide whether the badge needs repainting.
    QColor back;
    QColor fore;

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.fillRect(rect(), back);
        painter.setPen(fore);
        painter.setFont(font());
        painter.drawText(contentsRect(), Qt::AlignCenter | Qt::TextSingleLine, text());
    }
};

// ---------------------------------------------------------------- Button

Button::Button(const QString& text, QWidget* parent, const QString& style) : QPushButton(text, parent)
{
    setAttribute(Qt::WA_Hover, true);
    set_style(style);
}

bool Button::rounded() const { return button_spec(m_baseStyle).has_value(); }

// An empty name means the default style. Switching works in both directions, because each branch
// undoes what the other one set up.
void Button::set_style(const QString& style)
{
    m_baseStyle = style.isEmpty() ? QStringLiteral("Hub.TButton") : style;
    if (rounded()) {
        // Drawn here, not by the style sheet: no styled background of its own.
        setProperty("qoStyle", QVariant());
        setAttribute(Qt::WA_StyledBackground, false);
        setFlat(true);
        // Clearing the property does not by itself make Qt match the style sheet again; unpolish
        // and polish do. The parameter hides the member function style(), hence this->.
        this->style()->unpolish(this);
        this->style()->polish(this);
        updateGeometry();
        update();
    } else {
        setFlat(false);
        ThemeStyle::apply(this, m_baseStyle);
    }
}

// A repaint is enough: the parent's colour is not stored here, and look() asks ground() for it
// again.
void Button::refresh_surface() { update(); }

QColor Button::ground() const { return ground_of(parentWidget()); }

// Later states override earlier ones: disabled beats pressed, and pressed beats hovered. The edge
// does not depend on these states, so a bare button stays without an outline even while its hover
// face shows.
ButtonLook Button::look() const
{
    const ButtonSpec spec = button_spec(m_baseStyle).value_or(ButtonSpec{});
    ButtonLook out;
    out.font = hub::font(10, onMac() ? spec.emphasis : true);
    QColor face(spec.face);
    std::optional<QColor> edge = QColor(spec.edge);
    // Navigation and plain buttons show no shape of their own at rest.
    const bool bare = m_baseStyle == QLatin1String("HubNav.TButton") || m_baseStyle == QLatin1String("HubPlain.TButton");
    if (bare) {
        face = ground();
        edge.reset();
    }
    out.text = QColor(spec.text);
    if (!isEnabled()) {
        face = qcolor(DISABLED_FACE);
        out.text = qcolor(MUTED);
    } else if (isDown()) {
        face = qcolor(PRESSED_FACE);
        out.text = qcolor(PURPLE);
    } else if (m_hovered) {
        face = qcolor(SOFT);
        out.text = qcolor(PURPLE);
    }
    out.face = face;
    out.edge = edge;
    return out;
}

// The metrics are divided by the scale to get logical pixels and rounded up so the padding never
// comes out too small: 16 at a scale of 1.25 is 12.8 and becomes 13. The lower bound on the scale
// prevents a division by zero.
QMargins Button::padding() const
{
    const double scale = std::max(0.01, ui_scale(this));
    const QSize pad = hub_metrics(scale).buttonPadding;
    const int h = static_cast<int>(std::ceil(pad.width() / scale));
    const int v = static_cast<int>(std::ceil(pad.height() / scale));
    return QMargins(h, v, h, v);
}

// Measures with the font from look(), so a bold state asks for more room. A 16 px icon beside 40
// px of text needs 16 + 6 + 40 = 62 px before padding; an icon alone gets no gap.
QSize Button::sizeHint() const
{
    if (!rounded())
        return QPushButton::sizeHint();
    const QFontMetrics metrics(look().font);
    const QMargins pad = padding();
    QSize content(metrics.horizontalAdvance(text()), metrics.height());
    if (!icon().isNull()) {
        content.rwidth() += iconSize().width() + (text().isEmpty() ? 0 : 6);
        content.setHeight(std::max(content.height(), iconSize().height()));
    }
    return QSize(content.width() + pad.left() + pad.right(), content.height() + pad.top() + pad.bottom());
}

// A rounded button's minimum equals its hint, which keeps a layout from squeezing the label.
QSize Button::minimumSizeHint() const { return rounded() ? sizeHint() : QPushButton::minimumSizeHint(); }

void Button::paintEvent(QPaintEvent* event)
{
    if (!rounded()) {
        QPushButton::paintEvent(event);
        QPainter painter(this);
        // There is no ButtonLook on this path, so the palette's button colour decides whether the
        // ring is white or purple.
        paintFocusRing(painter, palette().color(QPalette::Button));
        return;
    }
    const ButtonLook l = look();
    const double scale = std::max(0.01, ui_scale(this));
    const HubMetrics metrics = hub_metrics(scale);
    QPainter painter(this);
    paint_rounded(painter, QRectF(rect()), l.face, l.edge, metrics.buttonRadius / scale, scale);

    const QMargins pad = padding();
    QRect area = rect().marginsRemoved(pad);
    const ButtonSpec spec = button_spec(m_baseStyle).value_or(ButtonSpec{});
    const Qt::Alignment align = (spec.leftAligned ? Qt::AlignLeft : Qt::AlignHCenter) | Qt::AlignVCenter;
    if (!icon().isNull()) {
        const QSize is = iconSize();
        const QPixmap pm = icon().pixmap(is, scale, isEnabled() ? QIcon::Normal : QIcon::Disabled);
        const int textWidth = text().isEmpty() ? 0 : QFontMetrics(l.font).horizontalAdvance(text()) + 6;
        // Centres icon, gap and text as one group. With the centre at 50, a 16 px icon and 40 px
        // of text, x is 50 - (16 + 46) / 2 = 19 and the text starts at 19 + 16 + 6 = 41.
        int x = spec.leftAligned ? area.left() : area.center().x() - (is.width() + textWidth) / 2;
        painter.drawPixmap(QPoint(x, area.center().y() - is.height() / 2 + 1), pm);
        area.setLeft(x + is.width() + 6);
    }
    painter.setFont(l.font);
    painter.setPen(l.text);
    // Beside an icon the text is left-aligned, because x above has already centred the pair;
    // centring again would pull them apart.
    painter.drawText(area, (icon().isNull() ? align : (Qt::AlignLeft | Qt::AlignVCenter)) | Qt::TextSingleLine,
                     text());
    paintFocusRing(painter, l.face);
}

void Button::paintFocusRing(QPainter& painter, const QColor& face) const
{
    // A button outside the Tab order (the sidebar, the segments) can still be
    // given the focus by the program; a ring there would look like a selection.
    if (!hasFocus() || onMac() || !(focusPolicy() & Qt::TabFocus))
        return;
    // A solid ring inside the surface: a keyboard user sees at a glance where
    // Tab went. On a dark face (the primary purple) it is white.
    painter.setRenderHint(QPainter::Antialiasing, true);
    QPen pen(face.lightness() < 150 ? qcolor(WHITE) : qcolor(PURPLE), 2.0);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    // The pen is 2 px wide and centred on this inset, so the ring covers the band from 2 to 4 px
    // inside the border.
    const double inset = 3.0;
    painter.drawRoundedRect(QRectF(rect()).adjusted(inset, inset, -inset, -inset), 4, 4);
}

void Button::enterEvent(QEnterEvent* event)
{
    // Button::look() reads this flag. FilterButton maintains it too, through the base call, but
    // takes its face from m_position.
    m_hovered = true;
    QPushButton::enterEvent(event);
    update();
}

void Button::leaveEvent(QEvent* event)
{
    m_hovered = false;
    QPushButton::leaveEvent(event);
    update();
}

// ----------------------------------------------------------- FilterButton

FilterButton::FilterButton(const QString& text, QWidget* parent, bool selected, bool quiet)
    : Button(text, parent, QStringLiteral("Hub.TButton")), m_selected(selected), m_quiet(quiet),
      m_timer(new QTimer(this))
{
    // Each tick re-arms the timer only while the fade has time left, so a button at rest causes no
    // timer events.
    m_timer->setSingleShot(true);
    m_timer->setInterval(kTickMs);
    connect(m_timer, &QTimer::timeout, this, &FilterButton::tick);
    setCursor(Qt::ArrowCursor);
    // The selection lives in m_selected, not in Qt's checked state; a click alone does not change
    // it.
    setCheckable(false);
}

FilterButton::~FilterButton() { m_timer->stop(); }

// Applies to all filter buttons at once, and an empty function brings back the built-in timer.
// Switch only between fades, since a running one would compare the new clock with a start time
// from the old.
void FilterButton::set_clock(std::function<double()> c) { clock() = std::move(c); }

void FilterButton::set_selected(bool selected)
{
    if (selected == m_selected)
        return;
    m_selected = selected;
    updateGeometry(); // the font turns bold on macOS
    update();
}

// Quantises the position to 0 to 8: 0.3 gives 2.4 and shows step 2.
int FilterButton::step() const { return std::clamp(round_half_even(m_position * STEPS), 0, STEPS); }

bool FilterButton::transition_running() const { return m_timer->isActive(); }

// Picks the resting and hover colours first, then mixes them by the current step. A quiet,
// unselected button rests in the parent's colour, so it has no visible shape until it is hovered.
ButtonLook FilterButton::look() const
{
    const QString groundName = ground().name(QColor::HexRgb);
    QString fill, edge, hover;
    if (!m_quiet) {
        fill = QString::fromLatin1(m_selected ? FILTER_SELECTED : WHITE);
        edge = QString::fromLatin1(m_selected ? FILTER_EDGE : LINE);
        hover = QString::fromLatin1(m_selected ? FILTER_SELECTED_HOVER : FILTER_HOVER);
    } else if (m_selected) {
        fill = QString::fromLatin1(WHITE);
        edge = QString::fromLatin1(LINE);
        hover = QString::fromLatin1(FILTER_HOVER);
    } else {
        fill = groundName;
        edge = groundName;
        hover = QString::fromLatin1(FILTER_HOVER);
    }
    const int k = step();
    // Uses the step rather than the raw position, so at 0.3 the mix is 2 / 8 = 0.25.
    const double amount = double(k) / STEPS;
    ButtonLook out;
    out.font = hub::font(m_quiet ? 9 : 10, m_selected || !onMac());
    out.face = QColor(mix_color(fill, hover, amount));
    out.edge = QColor(mix_color(edge, QString::fromLatin1(FILTER_EDGE), amount));
    // Text colour does not fade: an unselected button that is not quiet switches to purple as soon
    // as step 1 is reached.
    out.text = (m_quiet || (!m_selected && k == 0)) ? qcolor(INK) : qcolor(PURPLE);
    if (!isEnabled()) {
        out.face = qcolor(DISABLED_FACE);
        out.edge = qcolor(LINE);
        out.text = qcolor(MUTED);
    } else if (isDown()) {
        out.face = qcolor(FILTER_PRESSED);
        out.edge = qcolor(FILTER_EDGE);
        out.text = qcolor(PURPLE);
    }
    return out;
}

void FilterButton::enterEvent(QEnterEvent* event)
{
    Button::enterEvent(event);
    start_transition(1.0);
}

void FilterButton::leaveEvent(QEvent* event)
{
    Button::leaveEvent(event);
    start_transition(0.0);
}

// Starts from the present position, so reversing a half-finished fade does not jump. The timer is
// stopped before the checks: if the pointer leaves before the position has moved, it already
// equals the target and the pending fade must not go on.
void FilterButton::start_transition(double target)
{
    m_timer->stop();
    if (!isEnabled() || !isVisible())
        return;
    if (m_position == target)
        return;
    m_start = m_position;
    m_target = target;
    m_startTime = now();
    tick();
}

void FilterButton::tick()
{
    m_timer->stop();
    if (!isEnabled() || !isVisible()) {
        m_position = 0.0;
        update();
        return;
    }
    const double p = std::min(1.0, std::max(0.0, now() - m_startTime) / FILTER_TRANSITION_SECONDS);
    // Cubic ease-out, fast at first: at half the time it is 1 - 0.125 = 0.875, so a full fade-in
    // already shows step 7.
    const double eased = 1.0 - std::pow(1.0 - p, 3);
    // The end takes the target itself, because start_transition() compares positions for exact
    // equality.
    m_position = p >= 1.0 ? m_target : m_start + (m_target - m_start) * eased;
    update();
    if (p < 1.0)
        m_timer->start();
}

void FilterButton::rest()
{
    m_timer->stop();
    m_position = 0.0;
    update();
}

// Drops the hover face at once, so the button does not reappear with a half-finished fade.
void FilterButton::hideEvent(QHideEvent* event)
{
    rest();
    Button::hideEvent(event);
}

void FilterButton::changeEvent(QEvent* event)
{
    // Without this reset, a button enabled again would still show the hover step it had when it
    // was disabled.
    if (event->type() == QEvent::EnabledChange && !isEnabled())
        rest();
    Button::changeEvent(event);
}

// ----------------------------------------------------- StatusFilterButton

StatusFilterButton::StatusFilterButton(const QString& text, QWidget* parent, std::optional<qlonglong> count,
                                       bool attention)
    : FilterButton(text, parent, false, true), m_count(count), m_attention(attention)
{
    if (count) {
        m_countLabel = new CountBadge(this);
        m_countLabel->setFont(hub::font(9));
        m_countLabel->setContentsMargins(3, 0, 3, 0);
        m_countLabel->setCursor(Qt::ArrowCursor);
        // The badge covers part of the button and receives the pointer events there first;
        // eventFilter() turns them into presses of the button.
        m_countLabel->installEventFilter(this);
        set_count(*count);
    }
}

QString StatusFilterButton::format_count(qlonglong count)
{
    // A fixed locale keeps the grouping the same whatever the system's language is.
    QLocale locale(QLocale::English, QLocale::UnitedStates);
    locale.setNumberOptions(QLocale::DefaultNumberOptions);
    return locale.toString(count);
}

void StatusFilterButton::set_count(qlonglong count, bool final)
{
    m_count = count;
    m_countFinal = final;
    if (!m_countLabel)
        return;
    m_countLabel->setText(final ? format_count(count)
                                : (count > 0 ? format_count(count) + QLatin1Char('+') : QStringLiteral("…")));
    // The text must be set before this, since the size, the button's padding and the position all
    // follow from it. The badge is placed explicitly because the button's own size may not change,
    // and then no resize event would do it.
    m_countLabel->adjustSize();
    updateGeometry();
    placeLabel();
    paintLabel();
}

QMargins StatusFilterButton::padding() const
{
    // The 16 is a 9 px margin right of the badge plus a 7 px gap before it. A 20 px badge reserves
    // 36 px.
    const int right = m_countLabel ? m_countLabel->sizeHint().width() + 16 : 9;
    return QMargins(9, 5, right, 5);
}

QSize StatusFilterButton::sizeHint() const
{
    QSize hint = FilterButton::sizeHint();
    if (m_countLabel)
        hint.setHeight(std::max(hint.height(), m_countLabel->sizeHint().height() + 10));
    return hint;
}

void StatusFilterButton::placeLabel()
{
    if (!m_countLabel)
        return;
    const QSize size = m_countLabel->sizeHint();
    m_countLabel->resize(size);
    // In a button of 120 by 28, a badge of 20 by 16 goes to x = 91 and y = 6.
    m_countLabel->move(width() - 9 - size.width(), (height() - size.height()) / 2);
}

void StatusFilterButton::paintLabel()
{
    if (!m_countLabel)
        return;
    QColor back, text;
    // Warning colours need a count above zero and an enabled button. Otherwise the badge takes the
    // button's current face and seems to fade along with it.
    if (m_attention && m_count.value_or(0) > 0 && isEnabled()) {
        back = qcolor(WARN_SOFT);
        text = QColor("#8a5a10");
    } else {
        back = look().face;
        text = qcolor(MUTED);
    }
    auto* badge = static_cast<CountBadge*>(m_countLabel);
    // paintEvent() calls this method, so an unconditional update here could keep scheduling
    // repaints without end.
    if (badge->back == back && badge->fore == text)
        return;
    badge->back = back;
    badge->fore = text;
    badge->update();
}

QColor StatusFilterButton::badge_background() const
{
    return m_countLabel ? static_cast<CountBadge*>(m_countLabel)->back : QColor();
}

QColor StatusFilterButton::badge_text() const
{
    return m_countLabel ? static_cast<CountBadge*>(m_countLabel)->fore : QColor();
}

void StatusFilterButton::paintEvent(QPaintEvent* event)
{
    FilterButton::paintEvent(event);
    paintLabel();
}

void StatusFilterButton::resizeEvent(QResizeEvent* event)
{
    FilterButton::resizeEvent(event);
    placeLabel();
}

bool StatusFilterButton::eventFilter(QObject* watched, QEvent* event)
{
    if (watched != m_countLabel)
        return FilterButton::eventFilter(watched, event);
    switch (event->type()) {
    case QEvent::Enter:
        // Leaving the badge for the outside also leaves the button, which fades back itself.
        start_transition(1.0);
        break;
    case QEvent::MouseButtonPress: {
        auto* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->button() == Qt::LeftButton && isEnabled()) {
            setFocus(Qt::MouseFocusReason);
            setDown(true);
            m_labelPressed = true;
        }
        // Consumes every button's press, so neither the label nor the button handles it a second
        // time.
        return true;
    }
    case QEvent::MouseButtonRelease: {
        auto* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->button() != Qt::LeftButton)
            return true;
        const bool wasPressed = m_labelPressed;
        m_labelPressed = false;
        setDown(false);
        // The position is relative to the badge. As with an ordinary button, dragging off it
        // before releasing cancels the click.
        if (wasPressed && m_countLabel->rect().contains(mouse->position().toPoint()))
            click();
        return true;
    }
    default:
        break;
    }
    return FilterButton::eventFilter(watched, event);
}

} // namespace qo::ui::hub
