#pragma once
// Small pieces the prompt windows share: their labels, their first size and
// the text a failure shows.

#include <QSize>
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

// Sizes `window` to `preferred` where the screen (the parent's, else the
// primary one) has room, with `minimum` as its least size; never larger than the screen.
void fit_to_screen(QWidget* window, QWidget* parent, QSize minimum, QSize preferred);

// Shows a new dialog over `parent` (modal to it when there is one), deleted
// when closed, and brings it to the user.
void show_over(QDialog* dialog, QWidget* parent);

// The message of a failure as the user sees it; an empty one names its type.
QString failure_message(const std::exception& error);

} // namespace qo::ui::prompts
