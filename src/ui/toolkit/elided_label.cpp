/*
 * Lets the layout shrink the label freely, then shortens only the drawn copy of the text in
 * paintEvent().
 */
#include "ui/toolkit/elided_label.h"

#include <QPainter>
#include <QStyle>

namespace qo::ui {

ElidedLabel::ElidedLabel(const QString& text, QWidget* parent) : QLabel(text, parent)
{
    setWordWrap(false);
    // Ignored makes the layout disregard the text's width, so a long text cannot push its
    // neighbours.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

QSize ElidedLabel::minimumSizeHint() const { return QSize(0, QLabel::minimumSizeHint().height()); }

bool ElidedLabel::elided() const
{
    const QRect area = contentsRect();
    // Text 120 px wide in a 100 px area is cut; an exact fit is not.
    return fontMetrics().horizontalAdvance(text()) > area.width();
}

void ElidedLabel::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    const QRect area = contentsRect();
    const QString shown = fontMetrics().elidedText(text(), Qt::ElideRight, area.width());
    style()->drawItemText(&painter, area, int(alignment()), palette(), isEnabled(), shown, foregroundRole());
}

void ElidedLabel::resizeEvent(QResizeEvent* event)
{
    QLabel::resizeEvent(event);
    setToolTip(elided() ? text() : QString());
}

} // namespace qo::ui
