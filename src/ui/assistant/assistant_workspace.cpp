#include "ui/assistant/assistant_workspace.h"

#include "ui/toolkit/hub_theme.h"

#include <QApplication>
#include <QMimeData>
#include <QTextBlock>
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

WorkspaceText::WorkspaceText(QWidget* parent, int lines) : QPlainTextEdit(parent)
{
    setFrameShape(QFrame::NoFrame);
    setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    setFont(hub::font(11));
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    document()->setDocumentMargin(8);
    const int line = fontMetrics().lineSpacing() + 6;
    setMinimumHeight(std::max(1, lines) * line / 2 + 16);
    setMinimumWidth(fontMetrics().averageCharWidth() * 24);
    setTabChangesFocus(true);
}

namespace {

// Marks a paragraph that continues the one before it without a line break.
constexpr int kContinued = 0x51c0;

// What QTextDocument::toPlainText() makes of the characters of a paragraph.
void as_plain_text(QString& text)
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

void WorkspaceText::set_text(const QString& text)
{
    QList<bool> continued;
    const QString shown = cut_long_lines(text, PIECE_CHARS, &continued);
    const bool modified = document()->isModified();
    setPlainText(shown);
    document()->setModified(modified);
    m_pieced = shown.size() != text.size();
    if (!m_pieced)
        return;
    int number = 0;
    for (QTextBlock block = document()->begin(); block.isValid() && number < continued.size(); block = block.next())
        if (continued[number++])
            block.setUserState(kContinued);
}

QString WorkspaceText::joined(int from, int to) const
{
    QString out;
    for (QTextBlock block = document()->findBlock(from); block.isValid() && block.position() <= to; block = block.next()) {
        // The separator before this paragraph lies inside the range.
        if (block.position() > from && block.userState() != kContinued)
            out += u'\n';
        const int begin = std::max(from, block.position()) - block.position();
        const int end = std::min(to, block.position() + block.length() - 1) - block.position();
        if (end > begin)
            out += block.text().mid(begin, end - begin);
    }
    as_plain_text(out);
    return out;
}

QString WorkspaceText::text() const
{
    if (!m_pieced)
        return toPlainText();
    return joined(0, document()->characterCount() - 1);
}

QMimeData* WorkspaceText::createMimeDataFromSelection() const
{
    const QTextCursor cursor = textCursor();
    if (!m_pieced || !cursor.hasSelection())
        return QPlainTextEdit::createMimeDataFromSelection();
    auto* mime = new QMimeData;
    mime->setText(joined(cursor.selectionStart(), cursor.selectionEnd()));
    return mime;
}

void WorkspaceText::insertFromMimeData(const QMimeData* source)
{
    if (isReadOnly() || !source || !source->hasText()) {
        QPlainTextEdit::insertFromMimeData(source);
        return;
    }
    QList<bool> continued;
    const QString shown = cut_long_lines(source->text(), PIECE_CHARS, &continued);
    if (shown.size() == source->text().size()) {
        QPlainTextEdit::insertFromMimeData(source);
        return;
    }
    QTextCursor cursor = textCursor();
    cursor.beginEditBlock();
    cursor.insertText(shown);
    cursor.endEditBlock();
    // The inserted paragraphs end at the cursor; mark the cut ones.
    QTextBlock block = cursor.block();
    for (qsizetype i = continued.size() - 1; i > 0 && block.isValid(); --i, block = block.previous())
        if (continued[i])
            block.setUserState(kContinued);
    m_pieced = true;
    setTextCursor(cursor);
    ensureCursorVisible();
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
