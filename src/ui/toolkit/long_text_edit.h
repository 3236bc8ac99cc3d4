#pragma once
// A plain text box for text of any length: a line longer than PIECE_CHARS (a
// model answer without a line break) is shown in pieces of at most that many
// characters, each its own paragraph, so that only the pieces on screen are
// ever laid out: one paragraph of millions of characters would hold the
// window for minutes. The pieces meet at a white space where there is one
// near the cut. A text longer than LONG_CHARS is held in pieces by size too:
// its short lines share paragraphs of up to PIECE_CHARS characters (line
// separators inside), as hundreds of thousands of paragraphs make selecting
// and copying all of it take seconds. Such a text, or any large one, is
// copied as plain text only. text() and every copy or drag give the text
// back exactly as it was set, typed or pasted (a carriage return reads as a
// line break, as in any plain text box), also after undo and redo.

#include <QList>
#include <QPlainTextEdit>
#include <QString>

namespace qo::ui {

class LongTextEdit : public QPlainTextEdit {
    Q_OBJECT
public:
    static constexpr int PIECE_CHARS = 2000;
    static constexpr int LONG_CHARS = 64 * 1024;

    explicit LongTextEdit(QWidget* parent = nullptr);

    // Replaces the whole text (no undo step; the modified flag is left as it is).
    void set_text(const QString& text);
    // Adds `text` at the end, cut into pieces as set_text does, for text that
    // keeps arriving: a selection stays as it is, and the view follows the
    // end only when it was showing the end.
    void append_text(const QString& text);
    // The text as set, typed or pasted, without the cuts between pieces.
    QString text() const;

protected:
    void keyPressEvent(QKeyEvent* event) override;
    QMimeData* createMimeDataFromSelection() const override;
    void insertFromMimeData(const QMimeData* source) override;

private:
    // The text between two document positions, the cuts left out.
    QString joined(int from, int to) const;
    // Copies give plain text from joined() rather than Qt's rich fragment.
    bool copiesPlain() const;
    bool m_pieced = false; // some paragraph continues the one before it
    // Appended text was shown at the end: the paragraphs laid out later
    // (a plain text box lays them out as they come into view) keep it there
    // until the view is moved away from the end.
    bool m_followEnd = false;
};

// `text` with a line break at every cut that keeps lines within `piece`
// characters, and for each resulting line whether it continues the line
// before it (true) or follows a line break of the text (false).
QString cut_long_lines(const QString& text, int piece, QList<bool>* continued);

// `text` as the box holds it: lines cut as cut_long_lines() does and, for a
// text longer than `longChars`, lines that follow a line break gathered into
// paragraphs of at most `piece` characters, joined by QChar::LineSeparator.
// Paragraphs are separated by '\n'; `continued` says for each whether it
// continues the one before it (a cut) or follows a line break of the text.
QString piece_text(const QString& text, int piece, int longChars, QList<bool>* continued);

// A label's text cut to `limit` characters, marked as cut: a label lays its
// whole text out at once, and a reply can be as long as the relay allows.
QString label_excerpt(const QString& text, int limit = 3000);

} // namespace qo::ui
