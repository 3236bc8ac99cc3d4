#pragma once
// The frame the prompt forms share: a themed top-level window of the prompt
// editor's window that fits the screen it opens on, frame included, with its
// content in a scroll area so that nothing is cut off on a small or scaled
// screen and its action row below that area, always in view; Escape closes
// it as its close button does; text boxes in the hub look; and the error box
// that keeps the form open.

#include <QSize>
#include <QString>

class QHBoxLayout;
class QLabel;
class QPlainTextEdit;
class QWidget;

namespace qo::ui::prompt_forms {

struct FormWindow {
    QWidget* content;     // the scrolling form
    QWidget* bar;         // under it, on the form's ground: the parent of the action row's widgets
    QHBoxLayout* actions; // the action row's layout, on `bar`
};

// Titles, themes and places `window` as a child window of `parent` (may be
// null): `initial` and `minimum` shrunk to the screen's free area with the
// window manager's frame counted.
FormWindow setup_form_window(QWidget* window, QWidget* parent, const QString& section, QSize initial, QSize minimum);

// A text on the form's ground in a colour token at a theme point size.
QLabel* form_label(QWidget* parent, const QString& text, const char* color, int size = 10, bool bold = false);

// A word-wrapped plain-text box `lines` high on SOFT with INK text at size 11.
QPlainTextEdit* form_text_box(QWidget* parent, int lines);

// The box's text exactly as typed: toPlainText() would turn no-break spaces
// into plain ones.
QString box_text(const QPlainTextEdit* box);

// A one-line entry in the hub look.
QWidget* style_entry(QWidget* entry);

// Shows `text` in a warning box titled `title` over `owner` and returns at
// once; the owner stays open.
void show_error(QWidget* owner, const QString& title, const QString& text);

} // namespace qo::ui::prompt_forms
