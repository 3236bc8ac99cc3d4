/*
 * Builds the window skeleton and styled widgets that forms share. setup_form_window turns a
 * caller's bare widget into a top-level window, splits it into a scrolling content area and a
 * fixed footer, and returns both with the footer's row layout for the caller to fill. The label,
 * text box and entry helpers apply hub fonts and colours, and box_text reads a text box back.
 * show_error opens a message box without blocking, so a caller can report a failure and leave its
 * form as it stands.
 */
#include "ui/prompt_forms/form_window.h"

#include "ui/toolkit/hub_theme.h"
#include "ui/toolkit/tk_compat.h"
#include "ui/toolkit/window_geometry.h"
#include "utils/app_identity.h"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QShortcut>
#include <QTextDocument>
#include <QVBoxLayout>

namespace qo::ui::prompt_forms {

namespace {

QString colour(const char* token) { return QString::fromLatin1(token); }

} // namespace

FormWindow setup_form_window(QWidget* window, QWidget* parent, const QString& section, QSize initial, QSize minimum)
{
    // Qt::Window keeps the widget a separate window although it has a parent; without the flag it
    // would be embedded in the parent. setParent also hides the widget, so the caller shows it
    // afterwards.
    window->setParent(parent, Qt::Window);
    // Closing deletes the window, so a pointer to it is not valid for long after close().
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->setWindowTitle(identity::window_title(section));
    hub::initialize_window(window);
    hand_off_grab(window);
    // The design sizes, kept inside the screen with the frame counted: the
    // scroll area below takes whatever the content needs beyond that.
    place_window(window, initial, minimum);
    // As the close button does: close() asks the form whatever it asks then.
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), window);
    escape->setContext(Qt::WindowShortcut);
    QObject::connect(escape, &QShortcut::activated, window, &QWidget::close);

    auto* outer = new QVBoxLayout(window);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    auto* scroll = new QScrollArea(window);
    scroll->setFrameShape(QFrame::NoFrame);
    // The content widget follows the viewport's size and scrolls once the viewport is smaller than
    // the content's minimum. This also lets the caller install the content's layout after this
    // function has returned.
    scroll->setWidgetResizable(true);
    scroll->setStyleSheet(QStringLiteral("QScrollArea { background: %1; }").arg(colour(hub::BG)));
    auto* content = new QWidget(scroll);
    content->setObjectName(QStringLiteral("formContent"));
    // The object name in the selector keeps the rule on this one widget; a rule without a selector
    // would also reach its children.
    content->setStyleSheet(QStringLiteral("QWidget#formContent { background: %1; }").arg(colour(hub::BG)));
    scroll->setWidget(content);
    // Stretch 1 gives the scroll area the spare height, while the footer added below with stretch
    // 0 keeps its natural height.
    outer->addWidget(scroll, 1);
    auto* footer = new QWidget(window);
    footer->setObjectName(QStringLiteral("formActions"));
    footer->setAttribute(Qt::WA_StyledBackground);
    footer->setStyleSheet(QStringLiteral("QWidget#formActions { background: %1; }").arg(colour(hub::BG)));
    auto* actions = new QHBoxLayout(footer);
    outer->addWidget(footer);
    return {content, footer, actions};
}

QLabel* form_label(QWidget* parent, const QString& text, const char* color, int size, bool bold)
{
    auto* label = new QLabel(text, parent);
    label->setFont(hub::font(size, bold));
    label->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(colour(color)));
    label->setTextInteractionFlags(Qt::NoTextInteraction);
    return label;
}

namespace {

// A text box whose preferred height is a number of lines.
class LinesBox : public QPlainTextEdit {
public:
    LinesBox(QWidget* parent, int lines) : QPlainTextEdit(parent), m_lines(lines) {}
    QSize sizeHint() const override
    {
        const QSize base = QPlainTextEdit::sizeHint();
        // With a line spacing of 18 pixels, five lines ask for 5 * 18 + 24 = 114 pixels. The font
        // is read at each call, so one set after construction counts.
        return {base.width(), m_lines * QFontMetrics(font()).lineSpacing() + 24};
    }

private:
    int m_lines;
};

} // namespace

QPlainTextEdit* form_text_box(QWidget* parent, int lines)
{
    auto* box = new LinesBox(parent, lines);
    box->setFont(hub::font(11));
    box->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    box->setFrameShape(QFrame::NoFrame);
    // Tab moves on to the next widget instead of typing a tab character.
    box->setTabChangesFocus(true);
    box->setStyleSheet(QStringLiteral("QPlainTextEdit { background: %1; color: %2; border: none; padding: 8px 10px; }")
                           .arg(colour(hub::SOFT), colour(hub::INK)));
    const int line = QFontMetrics(box->font()).lineSpacing();
    // Needs the font set above. The floor is two lines at most: a five-line box with 18-pixel
    // lines prefers 114 pixels but can shrink to 2 * 18 + 24 = 60 before the form has to scroll.
    box->setMinimumHeight(std::min(lines, 2) * line + 24);
    return box;
}

QString box_text(const QPlainTextEdit* box)
{
    QString text = box->document()->toRawText();
    // The raw text separates paragraphs with U+2029, which becomes a plain newline here; other
    // characters pass unchanged.
    text.replace(QChar::ParagraphSeparator, u'\n');
    return text;
}

QWidget* style_entry(QWidget* entry)
{
    entry->setFont(hub::font(11));
    entry->setStyleSheet(QStringLiteral("background: %1; color: %2; border: 1px solid %3; border-radius: 6px; padding: 6px 8px;")
                             .arg(colour(hub::WHITE), colour(hub::INK), colour(hub::LINE)));
    return entry;
}

void show_error(QWidget* owner, const QString& title, const QString& text)
{
    auto* box = new QMessageBox(QMessageBox::Warning, title, text, QMessageBox::Ok, owner);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setObjectName(QStringLiteral("formError"));
    // open() makes the box modal to its owner and returns without waiting, so the box has to live
    // on the heap and delete itself on closing.
    box->open();
}

} // namespace qo::ui::prompt_forms
