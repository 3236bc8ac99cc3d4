/*
 * Ties the look and scroll position of the assistant's widgets to keyboard focus. A text box
 * gaining or losing focus searches its ancestors for the nearest card and has it recolour its
 * outline. The page listens to the application-wide focus signal instead, so it also reacts to
 * fields that know nothing of it.
 */
#include "ui/assistant/assistant_workspace.h"

#include "ui/toolkit/hub_theme.h"

#include <QApplication>
#include <QScrollBar>

namespace qo::ui::assistant {

using namespace qo::ui::hub;

RoundedCard::RoundedCard(QWidget* parent, int padding) : Panel(parent, padding, qcolor(WHITE), qcolor(LINE)) {}

void RoundedCard::set_input_focus(bool focused)
{
    if (focused == m_focused)
        return;
    m_focused = focused;
    set_edge(focused ? qcolor(PURPLE) : qcolor(LINE));
}

WorkspaceText::WorkspaceText(QWidget* parent, int lines) : LongTextEdit(parent)
{
    setFrameShape(QFrame::NoFrame);
    setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    setFont(hub::font(11));
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    document()->setDocumentMargin(8);
    const int line = fontMetrics().lineSpacing() + 6;
    // Counts each requested line at half height, so a layout may squeeze the box: with a line
    // spacing of 14, line is 20 and 4 lines give 4 * 20 / 2 + 16 = 56 pixels.
    setMinimumHeight(std::max(1, lines) * line / 2 + 16);
    setMinimumWidth(fontMetrics().averageCharWidth() * 24);
    setTabChangesFocus(true);
}

RoundedCard* WorkspaceText::card() const
{
    for (QWidget* w = parentWidget(); w; w = w->parentWidget())
        if (auto* c = qobject_cast<RoundedCard*>(w))
            return c;
    return nullptr;
}

void WorkspaceText::focusInEvent(QFocusEvent* event)
{
    QPlainTextEdit::focusInEvent(event);
    // A read-only or disabled text can still receive focus, but then the outline stays plain.
    if (RoundedCard* c = card())
        c->set_input_focus(!isReadOnly() && isEnabled());
}

void WorkspaceText::focusOutEvent(QFocusEvent* event)
{
    QPlainTextEdit::focusOutEvent(event);
    if (RoundedCard* c = card())
        c->set_input_focus(false);
}

ScrollablePage::ScrollablePage(QWidget* parent) : QScrollArea(parent), m_body(new QWidget)
{
    setFrameShape(QFrame::NoFrame);
    setWidgetResizable(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    verticalScrollBar()->setSingleStep(16);
    setWidget(m_body);
    m_focus = connect(qApp, &QApplication::focusChanged, this, &ScrollablePage::on_focus);
}

// Child widgets are deleted later, in the base destructors, and a focused one going away can emit
// focusChanged; disconnecting first keeps on_focus() from running on a half-destroyed page.
ScrollablePage::~ScrollablePage() { disconnect(m_focus); }

void ScrollablePage::on_focus(QWidget*, QWidget* now)
{
    if (!now || now == m_body || !m_body->isAncestorOf(now))
        return;
    ensureWidgetVisible(now, 0, 0);
}

WorkspaceCombobox::WorkspaceCombobox(QWidget* parent, int characters) : QComboBox(parent)
{
    setEditable(false);
    setFont(hub::font(10));
    setMinimumContentsLength(characters);
    setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
}

} // namespace qo::ui::assistant
