/*
 * Shows one history record as a painted card and fades its colours while the pointer is over it.
 * The constructor lays out the badges, time, preview and provenance; after that the changing state
 * is the selection flag and m_hover, a mix factor from 0 to 1. Enter and leave events call fadeTo,
 * which notes the start value and time; tick then moves m_hover by the clock, and paintEvent turns
 * it into colours through fill and edge.
 */
#include "ui/history/history_card.h"

#include "ui/history/history_dialog.h"
#include "ui/history/history_model.h"
#include "ui/history/history_widgets.h"
#include "ui/toolkit/hub_surfaces.h"
#include "ui/toolkit/hub_theme.h"

#include <QDateTime>
#include <QEnterEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QTimer>
#include <QVBoxLayout>

#include <cmath>

namespace qo::ui::history {

using namespace widgets;
using hub::qcolor;

HistoryCard::HistoryCard(HistoryDialog* dialog, int index, const HistoryEntry& entry, int previewChars, QWidget* parent)
    : QFrame(parent), m_dialog(dialog), m_index(index), m_fade(new QTimer(this))
{
    setCursor(Qt::ArrowCursor);
    setAttribute(Qt::WA_Hover, false);
    m_fade->setInterval(16);
    connect(m_fade, &QTimer::timeout, this, &HistoryCard::tick);
    // 2-px border plus the content frame's 13 × 11.
    QVBoxLayout* content = column(this, 15, 13, 15, 13);
    auto* top = new QWidget(this);
    QHBoxLayout* topRow = row(top);
    topRow->addWidget(makeBadge(top, source_badge(entry.source), hub::MUTED, hub::BG, 7, 2));
    if (!entry.notice.isEmpty()) {
        topRow->addSpacing(6);
        topRow->addWidget(makeBadge(top, QStringLiteral("⚠ ") + entry.notice, hub::ERROR, hub::ERROR_BG, 7, 2));
    }
    topRow->addStretch(1);
    m_time = makeLabel(top, friendly_time(entry.timestamp), hub::MUTED, 8);
    topRow->addWidget(m_time);
    content->addWidget(top);
    content->addSpacing(8);
    m_preview = makeLabel(this, format_preview(entry.text, previewChars), hub::MUTED, 9);
    m_preview->setWordWrap(true);
    content->addWidget(m_preview);
    content->addSpacing(6);
    QLabel* provenance = makeLabel(this, provenance_text(entry), hub::PURPLE, 9);
    provenance->setWordWrap(true);
    content->addWidget(provenance);
    // Must come after the children are built, since findChildren sees only those that exist.
    // Presses on a label or badge then reach the card, which handles them for its whole area.
    for (QWidget* child : findChildren<QWidget*>())
        child->setAttribute(Qt::WA_TransparentForMouseEvents);
}

HistoryCard::~HistoryCard() { m_fade->stop(); }

void HistoryCard::set_selected(bool selected)
{
    m_selected = selected;
    update();
}

QColor HistoryCard::fill() const
{
    const QString c = m_selected ? hub::mix_color(css(hub::FILTER_SELECTED), css(hub::FILTER_SELECTED_HOVER), m_hover)
                                 : hub::mix_color(css(hub::WHITE), css(hub::FILTER_HOVER), m_hover);
    return QColor(c);
}

QColor HistoryCard::edge() const
{
    return m_selected ? qcolor(hub::FILTER_EDGE) : QColor(hub::mix_color(css(hub::LINE), css(hub::FILTER_EDGE), m_hover));
}

void HistoryCard::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    // The edge colour fills everything and the inner fill covers it from 2 px in, which leaves the
    // border.
    painter.fillRect(rect(), edge());
    painter.fillRect(rect().adjusted(2, 2, -2, -2), fill());
}

void HistoryCard::enterEvent(QEnterEvent*) { fadeTo(1.0); }

void HistoryCard::leaveEvent(QEvent*)
{
    // Moving onto a child is no leave.
    if (rect().contains(mapFromGlobal(QCursor::pos())))
        return;
    fadeTo(0.0);
}

void HistoryCard::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton)
        m_dialog->cardClicked(m_index);
}

void HistoryCard::hideEvent(QHideEvent*)
{
    // A card hidden in mid-fade comes back without hover.
    m_fade->stop();
    m_hover = 0.0;
    update();
}

// Starts from the present m_hover, not from 0 or 1, so a fade reversed halfway turns back without
// a jump. The direct tick call starts the timer.
void HistoryCard::fadeTo(double target)
{
    m_fade->stop();
    if (m_hover == target)
        return;
    m_start = m_hover;
    m_target = target;
    m_startMs = QDateTime::currentMSecsSinceEpoch();
    tick();
}

void HistoryCard::tick()
{
    if (!isVisible()) {
        m_hover = 0.0;
        m_fade->stop();
        return;
    }
    // Progress comes from elapsed time, not from a count of ticks, so late timer events do not
    // lengthen the fade. The cubic curve slows towards the end: from 0 to 1, progress 0.5 gives 1
    // - 0.5³ = 0.875.
    const double elapsed = (QDateTime::currentMSecsSinceEpoch() - m_startMs) / 1000.0;
    const double progress = std::min(1.0, elapsed / hub::FILTER_TRANSITION_SECONDS);
    m_hover = m_start + (m_target - m_start) * (1.0 - std::pow(1.0 - progress, 3));
    update();
    if (progress < 1.0) {
        if (!m_fade->isActive())
            m_fade->start();
    } else {
        m_fade->stop();
    }
}

} // namespace qo::ui::history
