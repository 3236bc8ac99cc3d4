#include "ui/toolkit/long_text_edit.h"

#include "base/text_excerpt.h"

#include <QKeyEvent>
#include <QMimeData>
#include <QScrollBar>
#include <QTextBlock>

namespace qo::ui {

namespace {

// A block-format property marks a paragraph that continues the one before
// it without a line break. It lives in the block format because the undo
// history restores block formats (a block's user state it does not), so a
// cut, delete or paste undone and redone keeps the marks where they were.
constexpr int kContinued = QTextFormat::UserProperty + 0x51c;

bool continues(const QTextBlock& block) { return block.blockFormat().boolProperty(kContinued); }

QTextBlockFormat marked(QTextBlockFormat format, bool continued)
{
    if (continued)
        format.setProperty(kContinued, true);
    else
        format.clearProperty(kContinued);
    return format;
}

// What QTextDocument::toPlainText() makes of the characters of a paragraph.
void asPlainText(QString& text)
{
    for (QChar& c : text) {
        switch (c.unicode()) {
        case 0xfdd0:
        case 0xfdd1:
        case QChar::ParagraphSeparator:
        case QChar::LineSeparator:
            c = u'\n';
            break;
        case QChar::Nbsp:
            c = u' ';
            break;
        default:
            break;
        }
    }
}

// Every character the document turns into a paragraph break, as '\n', so
// that the lines counted here are the document's paragraphs.
QString withPlainBreaks(QString text)
{
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    for (QChar& c : text)
        if (c == u'\r' || c == QChar::ParagraphSeparator || c.unicode() == 0xfdd0 || c.unicode() == 0xfdd1)
            c = u'\n';
    return text;
}

// Inserts the lines of `shown` at the cursor, each new paragraph marked as a
// cut or a real break as `continued` says: Qt's own insert would give every
// new paragraph the mark of the one the cursor is in. `cutFirst` puts the
// first line in a paragraph of its own, continuing the one before.
void insertLines(QTextCursor& cursor, const QString& shown, const QList<bool>& continued, bool cutFirst)
{
    const QTextBlockFormat format = cursor.blockFormat();
    qsizetype start = 0;
    for (int line = 0; line < continued.size(); ++line) {
        qsizetype end = shown.indexOf(u'\n', start);
        if (end < 0)
            end = shown.size();
        if (line > 0 || cutFirst)
            cursor.insertBlock(marked(format, line > 0 ? continued[line] : true));
        cursor.insertText(QStringView(shown).mid(start, end - start).toString());
        start = end + 1;
    }
}

} // namespace

QString cut_long_lines(const QString& text, int piece, QList<bool>* continued)
{
    piece = std::max(piece, 16);
    QString out;
    out.reserve(text.size() + text.size() / piece + 1);
    if (continued)
        continued->append(false);
    qsizetype lineStart = 0;
    while (lineStart <= text.size()) {
        qsizetype lineEnd = text.indexOf(u'\n', lineStart);
        if (lineEnd < 0)
            lineEnd = text.size();
        qsizetype at = lineStart;
        while (lineEnd - at > piece) {
            qsizetype cut = at + piece;
            // Prefer a white space in the last eighth of the piece.
            for (qsizetype i = cut; i > at + piece - piece / 8; --i)
                if (text.at(i - 1).isSpace()) {
                    cut = i;
                    break;
                }
            if (text.at(cut - 1).isHighSurrogate())
                --cut;
            out += QStringView(text).mid(at, cut - at);
            out += u'\n';
            if (continued)
                continued->append(true);
            at = cut;
        }
        out += QStringView(text).mid(at, lineEnd - at);
        if (lineEnd >= text.size())
            break;
        out += u'\n';
        if (continued)
            continued->append(false);
        lineStart = lineEnd + 1;
    }
    return out;
}

QString piece_text(const QString& text, int piece, int longChars, QList<bool>* continued)
{
    QList<bool> cuts;
    const QString cut = cut_long_lines(text, piece, &cuts);
    if (text.size() <= longChars) {
        if (continued)
            *continued = cuts;
        return cut;
    }
    piece = std::max(piece, 16);
    QString out;
    out.reserve(cut.size());
    if (continued)
        continued->clear();
    qsizetype start = 0;
    qsizetype paragraph = 0; // characters in the paragraph being filled
    for (int line = 0; line < cuts.size(); ++line) {
        qsizetype end = cut.indexOf(u'\n', start);
        if (end < 0)
            end = cut.size();
        const qsizetype length = end - start;
        // A cut must stay a paragraph break (a line separator would read as
        // a line break); a line after a break joins the paragraph while it fits.
        const bool join = line > 0 && !cuts[line] && paragraph + 1 + length <= piece;
        if (line > 0)
            out += join ? QChar(QChar::LineSeparator) : QChar(u'\n');
        if (line == 0 || !join) {
            if (continued)
                continued->append(line > 0 && cuts[line]);
            paragraph = length;
        } else {
            paragraph += 1 + length;
        }
        out += QStringView(cut).mid(start, length);
        start = end + 1;
    }
    return out;
}

LongTextEdit::LongTextEdit(QWidget* parent) : QPlainTextEdit(parent)
{
    QScrollBar* bar = verticalScrollBar();
    connect(bar, &QScrollBar::rangeChanged, this, [this, bar](int, int maximum) {
        if (m_followEnd)
            bar->setValue(maximum);
    });
    connect(bar, &QScrollBar::valueChanged, this, [this, bar](int value) {
        if (value < bar->maximum())
            m_followEnd = false;
    });
}

void LongTextEdit::set_text(const QString& text)
{
    m_followEnd = false;
    QList<bool> continued;
    const QString plain = withPlainBreaks(text);
    const QString shown = piece_text(plain, PIECE_CHARS, LONG_CHARS, &continued);
    const bool modified = document()->isModified();
    setPlainText(shown);
    m_pieced = shown != plain;
    if (m_pieced) {
        // The marks belong to the text as set: no undo step of their own.
        QTextDocument* doc = document();
        const bool undo = doc->isUndoRedoEnabled();
        doc->setUndoRedoEnabled(false);
        QTextCursor cursor(doc);
        const QTextBlockFormat mark = marked(cursor.blockFormat(), true);
        // One change for the layout to take in, not one per paragraph.
        cursor.beginEditBlock();
        int number = 0;
        for (QTextBlock block = doc->begin(); block.isValid() && number < continued.size(); block = block.next())
            if (continued[number++]) {
                cursor.setPosition(block.position());
                cursor.setBlockFormat(mark);
            }
        cursor.endEditBlock();
        doc->setUndoRedoEnabled(undo);
    }
    document()->setModified(modified);
}

void LongTextEdit::append_text(const QString& text)
{
    if (text.isEmpty())
        return;
    QList<bool> continued;
    const QString plain = withPlainBreaks(text);
    const QString shown = piece_text(plain, PIECE_CHARS, LONG_CHARS, &continued);
    QTextDocument* doc = document();
    // The first line joins the last paragraph; one that would outgrow a piece
    // there starts a piece of its own.
    const qsizetype firstEnd = shown.indexOf(u'\n');
    const int lastLength = doc->lastBlock().length() - 1;
    const bool cutAtJoin = lastLength > 0 && lastLength + (firstEnd < 0 ? shown.size() : firstEnd) > PIECE_CHARS;

    QScrollBar* bar = verticalScrollBar();
    const int scrolled = bar->value();
    const bool atEnd = scrolled >= bar->maximum();
    const QTextCursor shownCursor = textCursor();
    const int anchor = shownCursor.anchor();
    const int position = shownCursor.position();
    const bool modified = doc->isModified();

    QTextCursor cursor(doc);
    cursor.movePosition(QTextCursor::End);
    cursor.beginEditBlock();
    insertLines(cursor, shown, continued, cutAtJoin);
    cursor.endEditBlock();
    m_pieced = m_pieced || cutAtJoin || shown != plain;
    doc->setModified(modified);

    // A cursor or selection touching the end would grow with the new text.
    const QTextCursor now = textCursor();
    if (now.anchor() != anchor || now.position() != position) {
        QTextCursor restored(doc);
        restored.setPosition(anchor);
        restored.setPosition(position, QTextCursor::KeepAnchor);
        setTextCursor(restored);
    }
    bar->setValue(atEnd ? bar->maximum() : scrolled);
    m_followEnd = atEnd;
}

QString LongTextEdit::joined(int from, int to) const
{
    QString out;
    for (QTextBlock block = document()->findBlock(from); block.isValid() && block.position() <= to; block = block.next()) {
        // The separator before this paragraph lies inside the range.
        if (block.position() > from && !continues(block))
            out += u'\n';
        const int begin = std::max(from, block.position()) - block.position();
        const int end = std::min(to, block.position() + block.length() - 1) - block.position();
        if (end > begin)
            out += block.text().mid(begin, end - begin);
    }
    asPlainText(out);
    return out;
}

QString LongTextEdit::text() const
{
    if (!m_pieced)
        return toPlainText();
    return joined(0, document()->characterCount() - 1);
}

bool LongTextEdit::copiesPlain() const
{
    // Qt's own copy builds a rich fragment of the selection (and HTML when
    // another program pastes it), which for a large text holds the window.
    return m_pieced || document()->characterCount() > LONG_CHARS || document()->blockCount() > PIECE_CHARS;
}

QMimeData* LongTextEdit::createMimeDataFromSelection() const
{
    const QTextCursor cursor = textCursor();
    if (!copiesPlain() || !cursor.hasSelection())
        return QPlainTextEdit::createMimeDataFromSelection();
    auto* mime = new QMimeData;
    mime->setText(joined(cursor.selectionStart(), cursor.selectionEnd()));
    return mime;
}

void LongTextEdit::insertFromMimeData(const QMimeData* source)
{
    if (isReadOnly() || !source || !source->hasText()) {
        QPlainTextEdit::insertFromMimeData(source);
        return;
    }
    QList<bool> continued;
    const QString plain = withPlainBreaks(source->text());
    const QString shown = piece_text(plain, PIECE_CHARS, LONG_CHARS, &continued);
    if (!m_pieced && shown == plain) {
        QPlainTextEdit::insertFromMimeData(source);
        return;
    }
    QTextCursor cursor = textCursor();
    cursor.beginEditBlock();
    cursor.removeSelectedText();
    insertLines(cursor, shown, continued, false);
    cursor.endEditBlock();
    m_pieced = m_pieced || shown != plain;
    setTextCursor(cursor);
    ensureCursorVisible();
}

void LongTextEdit::keyPressEvent(QKeyEvent* event)
{
    // A typed line break is a real one: the paragraph it starts must not
    // take over the mark of the one it splits.
    if (m_pieced && !isReadOnly() && event->matches(QKeySequence::InsertParagraphSeparator)) {
        QTextCursor cursor = textCursor();
        cursor.insertBlock(marked(cursor.blockFormat(), false));
        setTextCursor(cursor);
        ensureCursorVisible();
        event->accept();
        return;
    }
    QPlainTextEdit::keyPressEvent(event);
}

QString label_excerpt(const QString& text, int limit) { return marked_excerpt(text, limit); }

} // namespace qo::ui
