/*
 * Pages history entries into a list and paints each one as a card. reset points the model at the
 * caller's vector, and fetchMore then turns one page of entries at a time into preview strings.
 * The length of m_previews is the row count, so it decides what the view, entry and data can
 * reach. The delegate gets the entry from the model and its preview and selection through data.
 * sizeHint and paint work out the same vertical measures separately, so a change in one needs the
 * same change in the other.
 */
#include "ui/history/history_list.h"

#include "ui/toolkit/hub_surfaces.h"
#include "ui/toolkit/hub_theme.h"

#include <QFontMetrics>
#include <QPainter>
#include <QTextLayout>

#include <algorithm>

namespace qo::ui::history {

using hub::qcolor;

// ---------------------------------------------------------------- model ----

HistoryListModel::HistoryListModel(QObject* parent) : QAbstractListModel(parent) {}

void HistoryListModel::reset(const std::vector<HistoryEntry>* entries, int pageSize, int previewChars)
{
    beginResetModel();
    m_entries = entries;
    // A page of no rows would add nothing and leave fetch_through looping for ever, so the size is
    // at least 1.
    m_pageSize = std::max(1, pageSize);
    m_previewChars = previewChars;
    m_previews.clear();
    m_selected.reset();
    endResetModel();
    // The first page comes after endResetModel, because inserting rows is a model change of its
    // own and must not be nested in the reset.
    if (total() > 0)
        fetchMore({});
}

int HistoryListModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(m_previews.size());
}

bool HistoryListModel::canFetchMore(const QModelIndex& parent) const
{
    return !parent.isValid() && static_cast<int>(m_previews.size()) < total();
}

void HistoryListModel::fetchMore(const QModelIndex& parent)
{
    if (!canFetchMore(parent))
        return;
    const int first = static_cast<int>(m_previews.size());
    // last is inclusive, as beginInsertRows expects. With 100 entries and pages of 40 the calls
    // add rows 0 to 39, 40 to 79 and 80 to 99.
    const int last = std::min(total(), first + m_pageSize) - 1;
    beginInsertRows({}, first, last);
    for (int row = first; row <= last; ++row)
        m_previews.push_back(format_preview((*m_entries)[static_cast<size_t>(row)].text, m_previewChars));
    endInsertRows();
}

bool HistoryListModel::fetch_through(int row)
{
    if (row < 0 || row >= total())
        return false;
    while (rowCount() <= row)
        fetchMore({});
    return true;
}

void HistoryListModel::set_selected_row(std::optional<int> row)
{
    // Both the old and the new row are announced, so the card that loses the highlight is
    // repainted as well as the one that gains it. A row not fetched yet is stored without a signal
    // for it, and setting the same row again sends none.
    const std::optional<int> previous = m_selected;
    m_selected = row;
    for (const std::optional<int>& changed : {previous, row}) {
        if (changed && *changed < rowCount() && previous != row)
            Q_EMIT dataChanged(index(*changed), index(*changed), {SelectedRole});
    }
}

const HistoryEntry* HistoryListModel::entry(int row) const
{
    return row >= 0 && row < rowCount() ? &(*m_entries)[static_cast<size_t>(row)] : nullptr;
}

QVariant HistoryListModel::data(const QModelIndex& index, int role) const
{
    // An invalid index has row -1, for which entry gives null, so m_previews is not read out of
    // range below.
    const HistoryEntry* found = entry(index.row());
    if (!found || index.parent().isValid())
        return {};
    switch (role) {
    case Qt::DisplayRole:
    case PreviewRole:
        return m_previews[static_cast<size_t>(index.row())];
    case Qt::ToolTipRole:
        return provenance_text(*found);
    case SelectedRole:
        return m_selected == index.row();
    default:
        return {};
    }
}

// ------------------------------------------------------------- delegate ----

namespace {

constexpr int BORDER = 2;
constexpr int PAD_X = 15; // border and content padding
constexpr int PAD_Y = 13;
constexpr int BADGE_X = 7;
constexpr int BADGE_Y = 2;
constexpr int PREVIEW_LINES = 2;

int badgeHeight() { return QFontMetrics(hub::font(8, true)).height() + 2 * BADGE_Y; }

// Draws a badge with its left edge at x; returns its width.
int drawBadge(QPainter* painter, int x, int y, const QString& text, const char* ink, const char* fill, int maxWidth)
{
    const QFont font = hub::font(8, true);
    const QFontMetrics metrics(font);
    // maxWidth includes the side padding: at 60 the text may take 60 - 14 = 46 pixels before it is
    // elided. The max keeps a very narrow card from giving a negative width.
    const QString shown = metrics.elidedText(text, Qt::ElideRight, std::max(0, maxWidth - 2 * BADGE_X));
    const QRect box(x, y, metrics.horizontalAdvance(shown) + 2 * BADGE_X, badgeHeight());
    painter->fillRect(box, qcolor(fill));
    painter->setFont(font);
    painter->setPen(qcolor(ink));
    painter->drawText(box, Qt::AlignCenter, shown);
    return box.width();
}

// At most `lines` lines of word-wrapped text, the last one elided.
void drawWrapped(QPainter* painter, const QRect& box, const QString& text, const QFont& font, int lines)
{
    // The font passed in only measures and breaks the text. Drawing uses the painter's current
    // font, so the caller must have set the same one.
    const QFontMetrics metrics(font);
    QTextLayout layout(text, font);
    layout.beginLayout();
    int y = box.top();
    for (int n = 0; n < lines; ++n) {
        QTextLine line = layout.createLine();
        if (!line.isValid())
            break;
        line.setLineWidth(box.width());
        QString part = text.mid(line.textStart(), line.textLength());
        // When text is left over on the last allowed line, everything from the start of that line
        // is elided to the width, so the ellipsis marks the cut.
        if (n == lines - 1 && line.textStart() + line.textLength() < text.size())
            part = metrics.elidedText(text.mid(line.textStart()), Qt::ElideRight, box.width());
        painter->drawText(QRect(box.left(), y, box.width(), metrics.height()), Qt::AlignLeft | Qt::AlignVCenter,
                          part.trimmed());
        y += metrics.height();
    }
    layout.endLayout();
}

} // namespace

QColor HistoryCardDelegate::fill(bool selected, bool hover)
{
    const double amount = hover ? 1.0 : 0.0;
    return QColor(selected ? hub::mix_color(QString::fromLatin1(hub::FILTER_SELECTED),
                                            QString::fromLatin1(hub::FILTER_SELECTED_HOVER), amount)
                           : hub::mix_color(QString::fromLatin1(hub::WHITE), QString::fromLatin1(hub::FILTER_HOVER),
                                            amount));
}

QColor HistoryCardDelegate::edge(bool selected, bool hover)
{
    if (selected)
        return qcolor(hub::FILTER_EDGE);
    return QColor(hub::mix_color(QString::fromLatin1(hub::LINE), QString::fromLatin1(hub::FILTER_EDGE), hover ? 1.0 : 0.0));
}

QSize HistoryCardDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const
{
    const int line9 = QFontMetrics(hub::font(9)).height();
    const int top = std::max(badgeHeight(), QFontMetrics(hub::font(8)).height());
    // The terms follow paint from top to bottom. With a badge row of 20 and text lines of 15 the
    // card is 13 + 20 + 8 + 30 + 6 + 15 + 13 = 105 high, and the row adds the GAP of 9 above it.
    const int card = PAD_Y + top + 8 + PREVIEW_LINES * line9 + 6 + line9 + PAD_Y;
    return QSize(option.rect.width(), GAP + card);
}

void HistoryCardDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    // The index must come straight from a HistoryListModel. Through a proxy model the cast gives
    // null and nothing is painted.
    const auto* model = qobject_cast<const HistoryListModel*>(index.model());
    const HistoryEntry* entry = model ? model->entry(index.row()) : nullptr;
    if (!entry)
        return;
    const bool selected = index.data(HistoryListModel::SelectedRole).toBool();
    const bool hover = option.state.testFlag(QStyle::State_MouseOver);
    painter->save();
    const QRect card = option.rect.adjusted(MARGIN, GAP, -MARGIN, 0);
    // The border is what stays visible of this colour after the fill covers all but 2 pixels on
    // each side.
    painter->fillRect(card, edge(selected, hover));
    painter->fillRect(card.adjusted(BORDER, BORDER, -BORDER, -BORDER), fill(selected, hover));
    const QRect content = card.adjusted(PAD_X, PAD_Y, -PAD_X, -PAD_Y);

    // Top row: badges on the left, the time on the right.
    const QFont timeFont = hub::font(8);
    const QString time = friendly_time(entry->timestamp);
    const int timeWidth = QFontMetrics(timeFont).horizontalAdvance(time);
    const int top = std::max(badgeHeight(), QFontMetrics(timeFont).height());
    const int badgeY = content.top() + (top - badgeHeight()) / 2;
    const int room = content.width() - timeWidth - 8;
    int x = content.left();
    x += drawBadge(painter, x, badgeY, source_badge(entry->source), hub::MUTED, hub::BG, room);
    // With 232 pixels of room and a source badge 50 wide, 182 remain, so the notice is drawn with
    // at most 176 after its gap of 6. At 40 or less it is left out.
    if (!entry->notice.isEmpty() && room - (x - content.left()) > 40)
        drawBadge(painter, x + 6, badgeY, QStringLiteral("⚠ ") + entry->notice, hub::ERROR, hub::ERROR_BG,
                  room - (x - content.left()) - 6);
    painter->setFont(timeFont);
    painter->setPen(qcolor(hub::MUTED));
    // right() is the last pixel inside the rectangle, so the extra 1 makes this box end exactly at
    // the content's right edge.
    painter->drawText(QRect(content.right() - timeWidth, content.top(), timeWidth + 1, top), Qt::AlignRight | Qt::AlignVCenter,
                      time);

    // The preview, then the provenance line.
    const QFont textFont = hub::font(9);
    const int line9 = QFontMetrics(textFont).height();
    int y = content.top() + top + 8;
    painter->setFont(textFont);
    painter->setPen(qcolor(hub::MUTED));
    drawWrapped(painter, QRect(content.left(), y, content.width(), PREVIEW_LINES * line9),
                index.data(HistoryListModel::PreviewRole).toString(), textFont, PREVIEW_LINES);
    y += PREVIEW_LINES * line9 + 6;
    painter->setPen(qcolor(hub::PURPLE));
    painter->drawText(QRect(content.left(), y, content.width(), line9), Qt::AlignLeft | Qt::AlignVCenter,
                      QFontMetrics(textFont).elidedText(provenance_text(*entry), Qt::ElideRight, content.width()));
    painter->restore();
}

} // namespace qo::ui::history
