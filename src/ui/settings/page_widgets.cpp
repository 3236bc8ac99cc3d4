/*
 * Builds labels, cards and buttons under a given parent. card() also puts its panel into the
 * caller's layout, whereas label() and button() leave placement to the caller.
 */
#include "ui/settings/page_widgets.h"

namespace qo::ui::settings {

QLabel* label(QWidget* parent, const QString& text, int size, const char* colour, bool bold, bool wrap)
{
    auto* l = new QLabel(text, parent);
    l->setFont(hub::font(size, bold));
    l->setWordWrap(wrap);
    l->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    set_label_colour(l, colour);
    return l;
}

void set_label_colour(QLabel* l, const char* colour)
{
    l->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(QString::fromLatin1(colour)));
    // Kept as a property too, so the current colour can be read back without parsing the style
    // sheet.
    l->setProperty("qoColour", QString::fromLatin1(colour));
}

QVBoxLayout* card(QWidget* parent, QVBoxLayout* layout, const QString& title)
{
    auto* panel = new hub::Panel(parent, 18);
    auto* body = new QVBoxLayout(panel->body());
    body->setContentsMargins(0, 0, 0, 0);
    body->setSpacing(0);
    if (!title.isEmpty()) {
        body->addWidget(label(panel->body(), title, 12, hub::INK, true));
        body->addSpacing(10);
    }
    layout->addWidget(panel);
    layout->addSpacing(12);
    return body;
}

hub::Button* button(QWidget* parent, const QString& text, std::function<void()> command, bool primary)
{
    auto* b = new hub::Button(text, parent, primary ? QStringLiteral("HubPrimary.TButton") : QStringLiteral("Hub.TButton"));
    // Calling an empty std::function throws, so only a real command is connected. With b as the
    // context object, the connection ends when the button is destroyed.
    if (command)
        QObject::connect(b, &QPushButton::clicked, b, [command] { command(); });
    return b;
}

} // namespace qo::ui::settings
