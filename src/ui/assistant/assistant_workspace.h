#pragma once
// The assistant window's own widgets on the shared hub look: a rounded card
// whose outline follows the focus of the text inside it, a flat text box,
// a page that scrolls only when its content is taller than the window and
// brings a focused field into view, and the window's combobox.

#include "ui/toolkit/hub_panels.h"
#include "ui/toolkit/long_text_edit.h"

#include <QComboBox>
#include <QScrollArea>

namespace qo::ui::assistant {

class RoundedCard : public hub::Panel {
    Q_OBJECT
public:
    explicit RoundedCard(QWidget* parent = nullptr, int padding = 16);
    // PURPLE outline while focused, LINE otherwise; redrawn only on a change.
    void set_input_focus(bool focused);
    bool input_focus() const { return m_focused; }

private:
    bool m_focused = false;
};

// A flat word-wrapped text; its scroll bar shows only while the text
// overflows. Long lines are laid out only where visible (LongTextEdit); the
// card around it shows the focus of an editable one.
class WorkspaceText : public LongTextEdit {
    Q_OBJECT
public:
    WorkspaceText(QWidget* parent, int lines);

protected:
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    RoundedCard* card() const;
};

// A page whose body scrolls when it is taller than the window; a field that
// gains the focus outside the visible part is scrolled into view.
class ScrollablePage : public QScrollArea {
    Q_OBJECT
public:
    explicit ScrollablePage(QWidget* parent = nullptr);
    ~ScrollablePage() override;
    QWidget* body() const { return m_body; }

private:
    void on_focus(QWidget* old, QWidget* now);
    QWidget* m_body;
    QMetaObject::Connection m_focus;
};

class WorkspaceCombobox : public QComboBox {
    Q_OBJECT
public:
    explicit WorkspaceCombobox(QWidget* parent = nullptr, int characters = 30);
};

} // namespace qo::ui::assistant
