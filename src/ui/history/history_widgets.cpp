/*
 * Builds labels, badges, backgrounds and layouts for the history window; each builder makes one
 * object, sets its look and returns it, with the widget passed in as its parent.
 */
#include "ui/history/history_widgets.h"

#include "ui/toolkit/hub_theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace qo::ui::history::widgets {

QString css(const char* token) { return QString::fromLatin1(token); }

QLabel* makeLabel(QWidget* parent, const QString& text, const char* color, int size, bool bold)
{
    auto* l = new QLabel(text, parent);
    l->setFont(hub::font(size, bold));
    l->setStyleSheet(QStringLiteral("QLabel { background: transparent; color: %1; }").arg(css(color)));
    return l;
}

QLabel* makeBadge(QWidget* parent, const QString& text, const char* ink, const char* fill, int padX, int padY)
{
    auto* l = new QLabel(text, parent);
    l->setFont(hub::font(8, true));
    // Style sheets take the vertical padding before the horizontal one, so padY fills %3 and padX
    // fills %4.
    l->setStyleSheet(QStringLiteral("QLabel { background: %1; color: %2; padding: %3px %4px; }")
                         .arg(css(fill), css(ink))
                         .arg(padY)
                         .arg(padX));
    // Keeps the badge at its text's width instead of letting a layout stretch it.
    l->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    return l;
}

void paintWidget(QWidget* w, const char* color)
{
    // Without this flag the widget does not fill itself with the palette's Window colour set
    // below.
    w->setAutoFillBackground(true);
    QPalette p = w->palette();
    p.setColor(QPalette::Window, hub::qcolor(color));
    w->setPalette(p);
}

QHBoxLayout* row(QWidget* w, int l, int t, int r, int b)
{
    // The constructor installs the layout on w, which then owns it, so w must not have a layout
    // yet.
    auto* layout = new QHBoxLayout(w);
    layout->setContentsMargins(l, t, r, b);
    layout->setSpacing(0);
    return layout;
}

QVBoxLayout* column(QWidget* w, int l, int t, int r, int b)
{
    auto* layout = new QVBoxLayout(w);
    layout->setContentsMargins(l, t, r, b);
    layout->setSpacing(0);
    return layout;
}

} // namespace qo::ui::history::widgets
