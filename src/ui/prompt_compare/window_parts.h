#pragma once
// Small pieces the prompt windows share: their labels, how they show and
// the text a failure shows.

#include <QString>
#include <exception>

class QDialog;
class QLabel;
class QWidget;

namespace qo::ui::prompts {

// These windows are titled with the product name and " · ", as their users know them.
QString titled(const QString& section);

// A label in the hub font on a transparent ground; `wrap` lets it break lines.
QLabel* hub_label(QWidget* parent, const QString& text, int size, const char* color, bool bold = false, bool wrap = false);

// Shows a new dialog over `parent` (modal to it when there is one), deleted
// when closed, and brings it to the user.
void show_over(QDialog* dialog, QWidget* parent);

// The message of a failure as the user sees it; an empty one names its type.
QString failure_message(const std::exception& error);

} // namespace qo::ui::prompts
