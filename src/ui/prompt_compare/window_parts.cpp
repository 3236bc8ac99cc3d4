/*
 * Builds the titles, labels and failure texts of the prompt windows and shows their dialogs, each
 * function standing alone without shared state.
 */
#include "ui/prompt_compare/window_parts.h"

#include "base/errors.h"
#include "ui/toolkit/hub_theme.h"
#include "ui/toolkit/window_presentation.h"

#include <QDialog>
#include <QLabel>
#include <typeinfo>

namespace qo::ui::prompts {

QString titled(const QString& section) { return QStringLiteral("Quillorbit · ") + section; }

QLabel* hub_label(QWidget* parent, const QString& text, int size, const char* color, bool bold, bool wrap)
{
    auto* l = new QLabel(text, parent);
    l->setFont(hub::font(size, bold));
    l->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(QLatin1String(color)));
    l->setWordWrap(wrap);
    // A wrapping label can be squeezed very narrow by its layout; 100 pixels is the floor.
    if (wrap)
        l->setMinimumWidth(100);
    return l;
}

void show_over(QDialog* dialog, QWidget* parent)
{
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowModality(parent ? Qt::WindowModal : Qt::NonModal);
    dialog->show();
    present_tk_window(dialog);
}

QString failure_message(const std::exception& error)
{
    const QString text = QString::fromUtf8(error.what());
    // A message of blanks alone counts as empty.
    if (!text.trimmed().isEmpty())
        return text;
    // The project's own errors give their type name themselves; typeid's spelling depends on the
    // compiler, so it comes last.
    if (const auto* own = dynamic_cast<const qo::Error*>(&error))
        return QString::fromLatin1(own->typeName());
    return QString::fromLatin1(typeid(error).name());
}

} // namespace qo::ui::prompts
