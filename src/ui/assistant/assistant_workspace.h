#pragma once
// The assistant window's own widgets on the shared hub look: a rounded card
// whose outline follows the focus of the text inside it, a flat text box,
// a page that scrolls only when its content is taller than the window and
// brings a focused field into view, and the window's combobox.

#include "ui/toolkit/hub_panels.h"

#include <QComboBox>
#include <QPlainTextEdit>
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

// A flat word-wrapped text; its scroll bar shows only while the text overflows.
//
// A line longer than PIECE_CHARS (a model answer without a line break) is
// shown in pieces of at most that many characters, each its own paragraph,
// so that only the pieces on screen are ever laid out: one paragraph of
// millions of characters would hold the window for minutes. The pieces meet
// at a white space where there is one near the cut. text() and every copy
// or drag give the text back exactly as it was set, typed or pasted (a
// carriage return reads as a line break, as in any plain text box), also
// after undo and redo.
class WorkspaceText : public QPlainTextEdit {
    Q_OBJECT
public:
    static constexpr int PIECE_CHARS = 2000;

    WorkspaceText(QWidget* parent, int lines);

    // Replaces the whole text (no undo step; the modified flag is left as it is).
    void set_text(const QString& text);
    // The text as set, typed or pasted, without the cuts between pieces.
    QString text() const;

protected:
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    QMimeData* createMimeDataFromSelection() const override;
    void insertFromMimeData(const QMimeData* source) override;

private:
    RoundedCard* card() const;
    // The text between two document positions, the cuts left out.
    QString joined(int from, int to) const;
    bool m_pieced = false; // some paragraph continues the one before it
};

// `text` with a line break at every cut that keeps lines within `piece`
// characters, and for each resulting line whether it continues the line
// before it (true) or follows a line break of the text (false).
QString cut_long_lines(const QString& text, int piece, QList<bool>* continued);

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
