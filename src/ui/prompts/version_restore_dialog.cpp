/*
 * Lists the saved versions of the prompt pack, shows what restoring one would change, and hands
 * the chosen version to the caller's restore callback. Choosing a version leads through select to
 * show_prompt, which turns one prompt into lines; render_marked makes tagged pieces of them and
 * draw writes the pieces into the text view. Positions counted over the pieces are used as
 * positions in the document, so render_marked and draw have to produce the same characters. The
 * selected row, prompt key and view mode are shared state, and the changes and diff lines of a
 * version are computed on first use and kept for as long as the dialog lives.
 */
#include "ui/prompts/version_restore_dialog.h"

#include "core/prompts/auto_composition.h"
#include "ui/prompt_compare/window_parts.h"
#include "ui/toolkit/hub_buttons.h"
#include "ui/toolkit/hub_panels.h"
#include "ui/toolkit/hub_theme.h"
#include "ui/toolkit/slim_scrollbar.h"
#include "ui/toolkit/tk_compat.h"
#include "ui/toolkit/window_geometry.h"
#include "utils/app_identity.h"

#include <QAbstractTextDocumentLayout>
#include <algorithm>
#include <QComboBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QListView>
#include <QMessageBox>
#include <QPainter>
#include <QRegularExpression>
#include <QScreen>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextCursor>
#include <QTimer>
#include <QVBoxLayout>

namespace qo::ui::prompts {

using namespace qo::prompts;

namespace {

// The sign is part of the text and not only a colour, so changes stay readable without colour;
// both characters count towards the positions.
const QString kMinus = QStringLiteral("\u2212 ");
const QString kPlus = QStringLiteral("\uFF0B ");

// An exception with a blank message gets a fixed text, so the failure box does not end in an empty
// reason.
QString messageOf(const std::exception& error)
{
    const QString text = QString::fromUtf8(error.what());
    return text.trimmed().isEmpty() ? QStringLiteral("알 수 없는 오류") : text;
}

// One version row as the list draws it: a bold heading over a muted detail.
class VersionDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    // The widest a row's text may get; with the list fixed at 260 pixels, this limit applies
    // rather than 260 - 20 = 240.
    static constexpr int kWrap = 235;

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        // Has to match fonts and width in paint, or wrapped text would be cut off or leave a gap.
        // A 260 pixel row gives min(235, max(100, 240)) = 235; a row narrower than 120 is measured
        // at 100.
        const int width = std::min(kWrap, std::max(100, option.rect.width() - 20));
        const QRect head = QFontMetrics(hub::font(10, true))
                               .boundingRect(QRect(0, 0, width, 10000), Qt::TextWordWrap, index.data().toString());
        const QRect detail =
            QFontMetrics(hub::font(9)).boundingRect(QRect(0, 0, width, 10000), Qt::TextWordWrap,
                                                     index.data(VersionListModel::DetailRole).toString());
        // Besides the two texts, this counts 7 pixels of padding above and below, 2 between
        // heading and detail, and 2 for the one-pixel strips that paint leaves free at the top and
        // bottom: 18 in all.
        return {option.rect.width(), head.height() + detail.height() + 2 * 7 + 2 + 2};
    }

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        // Taken from the model's own role and not from option.state, because the view runs with
        // NoSelection. Selection wins over hover in the choice of background.
        const bool selected = index.data(VersionListModel::SelectedRole).toBool();
        const bool hover = option.state & QStyle::State_MouseOver;
        const QRect card = option.rect.adjusted(0, 1, 0, -1);
        painter->save();
        painter->fillRect(card, hub::qcolor(selected ? hub::SOFT : hover ? hub::TINT : hub::WHITE));
        const int width = std::min(kWrap, std::max(100, card.width() - 20));
        QRect text(card.left() + 10, card.top() + 7, width, card.height() - 14);
        painter->setFont(hub::font(10, true));
        painter->setPen(hub::qcolor(selected ? hub::PURPLE : hub::INK));
        QRect used;
        // used receives the area the heading really took after wrapping, so the detail starts
        // right below a heading of one line or of several.
        painter->drawText(text, Qt::TextWordWrap | Qt::AlignLeft | Qt::AlignTop, index.data().toString(), &used);
        painter->setFont(hub::font(9));
        painter->setPen(hub::qcolor(hub::MUTED));
        text.setTop(used.bottom() + 2);
        painter->drawText(text, Qt::TextWordWrap | Qt::AlignLeft | Qt::AlignTop,
                          index.data(VersionListModel::DetailRole).toString());
        painter->restore();
    }
};

// "### CASE 6B: 제목" and the like; group 1 the id, group 2 the heading text.
const QRegularExpression& caseHeading()
{
    // For "### CASE 6B: 제목" the groups are "6B" and "제목". Words between the id and the colon are
    // skipped; without a colon they swallow the rest of the line and group 2 is empty. Being
    // static, the pattern is built once.
    static const QRegularExpression pattern(QStringLiteral(R"(^\s*###\s*CASE\s+(\d+[A-Z]?)\b[^:]*:?\s*(.*)$)"));
    return pattern;
}

// Starts from the plain body format and changes only what the tag asks for, so an empty or unknown
// tag shows as ordinary text.
QTextCharFormat charFormat(const RenderedPiece& piece)
{
    QTextCharFormat format;
    format.setFont(hub::font(10));
    format.setForeground(hub::qcolor(hub::INK));
    const QString& tag = piece.tag;
    if (tag == QLatin1String("title") || tag == QLatin1String("title_first")) {
        format.setFont(hub::font(9, true));
        format.setForeground(hub::qcolor(hub::MUTED));
    } else if (tag == QLatin1String("rule")) {
        // The rule is an empty block with a fixed height of one pixel, and a font of normal size
        // would not fit that line.
        QFont thin = hub::font(10);
        thin.setPixelSize(1);
        format.setFont(thin);
    } else if (tag == QLatin1String("add")) {
        format.setForeground(hub::qcolor(hub::SUCCESS));
        format.setBackground(hub::qcolor(hub::SUCCESS_BG));
    } else if (tag == QLatin1String("del")) {
        format.setForeground(hub::qcolor(hub::ERROR));
        format.setBackground(hub::qcolor(hub::ERROR_BG));
        format.setFontStrikeOut(true);
    } else if (tag == QLatin1String("fold")) {
        format.setFont(hub::font(9, true));
        format.setForeground(hub::qcolor(hub::ERROR));
        format.setBackground(hub::qcolor(hub::ERROR_BG));
        // The fold number travels in the link, as in "fold:2"; the anchorClicked handler reads it
        // back and passes it to toggle.
        format.setAnchor(true);
        format.setAnchorHref(QStringLiteral("fold:%1").arg(piece.fold));
    } else if (tag == QLatin1String("note")) {
        format.setForeground(hub::qcolor(hub::MUTED));
    }
    return format;
}

QTextBlockFormat blockFormat(const QString& tag)
{
    QTextBlockFormat format;
    // Later titles get 16 pixels above them to set the sections apart; the first has none, as the
    // document margin already gives it room.
    if (tag == QLatin1String("title")) {
        format.setTopMargin(16);
        format.setBottomMargin(3);
    } else if (tag == QLatin1String("title_first")) {
        format.setBottomMargin(3);
    } else if (tag == QLatin1String("rule")) {
        // The one-pixel block is painted through its background, which makes it a line across the
        // text.
        format.setBackground(hub::qcolor(hub::LINE));
        format.setLineHeight(1, QTextBlockFormat::FixedHeight);
    } else if (tag == QLatin1String("fold")) {
        format.setTopMargin(2);
        format.setBottomMargin(2);
    }
    return format;
}

} // namespace

// ---- pure text pieces ---------------------------------------------------------------------

QString fold_label(const QStringList& removed)
{
    // Collects the case headings among the removed lines, so the label says what a restore would
    // drop without unfolding it. Lines that are not headings count only in the total.
    QStringList heads;
    for (const QString& line : removed) {
        const QRegularExpressionMatch match = caseHeading().match(line);
        if (!match.hasMatch())
            continue;
        const QString id = match.captured(1);
        QString name = case_names().value(id);
        if (name.isEmpty()) {
            // For an id without a known name, the heading text is cut at the first em dash or
            // opening parenthesis and then to 24 characters, which keeps the label short.
            name = match.captured(2).section(QChar(0x2014), 0, 0).section(QLatin1Char('('), 0, 0).trimmed().left(24);
        }
        heads << QString(QStringLiteral("CASE ") + id + QLatin1Char(' ') + name).trimmed();
    }
    QString text = QStringLiteral("▸ 복원하면 빠지는 %1줄").arg(removed.size());
    if (!heads.isEmpty()) {
        // At most three headings are spelled out: with five, the first three are joined by commas
        // and followed by "외 2개".
        text += QStringLiteral(" · ") + heads.mid(0, 3).join(QStringLiteral(", "));
        if (heads.size() > 3)
            text += QStringLiteral(" 외 %1개").arg(heads.size() - 3);
    }
    return text + QStringLiteral(" (눌러서 펼치기·접기)");
}

QString scroll_hint(double first, double last)
{
    const bool above = first > 0.001;
    const bool below = last < 0.999;
    if (above && below)
        return QStringLiteral("↑ 위로 · ↓ 아래로 스크롤");
    if (below)
        return QStringLiteral("↓ 아래에 내용이 더 있습니다");
    if (above)
        return QStringLiteral("↑ 위로 스크롤 · 마지막");
    return {};
}

// Turns diff lines into pieces and records where each change block starts. Only folds whose number
// is in open show their removed lines, so opening one means rendering the same lines again with a
// changed set.
RenderedText render_marked(const QList<DiffLine>& lines, const QSet<int>& open)
{
    RenderedText out;
    int position = 0;
    bool firstTitle = true;
    // position grows by every character put, line feeds included. draw turns each line feed into a
    // block break, which also takes one position in a QTextDocument, so the counts agree.
    auto put = [&](const QString& text, const QString& tag, int fold = 0) {
        out.pieces.append({text, tag, fold});
        position += int(text.size());
    };
    for (qsizetype i = 0; i < lines.size();) {
        const DiffLine& line = lines.at(i);
        if (line.kind == QLatin1String("title")) {
            put(line.text + QLatin1Char('\n'), firstTitle ? QStringLiteral("title_first") : QStringLiteral("title"));
            put(QStringLiteral("\n"), QStringLiteral("rule"));
            firstTitle = false;
            ++i;
            continue;
        }
        // Lines of any other kind, such as "same", are shown as plain text and do not start a
        // change block.
        if (line.kind != QLatin1String("add") && line.kind != QLatin1String("del")) {
            put(line.text + QLatin1Char('\n'), QString());
            ++i;
            continue;
        }
        // One change block: every removed line first, then every added one.
        QStringList removed, added;
        // Moves the outer index past the whole run. The current line is already known to be an add
        // or a del, so at least one is consumed and the outer loop advances. For del, add, del,
        // add it gathers two removed and two added lines into one block.
        for (; i < lines.size() && (lines.at(i).kind == QLatin1String("add") || lines.at(i).kind == QLatin1String("del")); ++i)
            (lines.at(i).kind == QLatin1String("del") ? removed : added) << lines.at(i).text;
        // Noted before anything of the block is written, so it points at the fold label or the
        // first changed line; next_change jumps there.
        out.blocks << position;
        if (removed.size() > FOLD_AT) {
            // Numbers start at 1, leaving 0 for pieces without a fold. They count every long
            // removal, open or closed, so a fold keeps its number when the same lines are rendered
            // again.
            const int fold = ++out.folds;
            put(fold_label(removed) + QLatin1Char('\n'), QStringLiteral("fold"), fold);
            if (open.contains(fold)) {
                QStringList shown;
                for (const QString& text : removed)
                    shown << kMinus + text;
                // The opened lines follow the label rather than replace it, so the same link can
                // close them again.
                put(shown.join(QLatin1Char('\n')) + QLatin1Char('\n'), QStringLiteral("del"), fold);
            }
        } else {
            for (const QString& text : removed)
                put(kMinus + text + QLatin1Char('\n'), QStringLiteral("del"));
        }
        for (const QString& text : added)
            put(kPlus + text + QLatin1Char('\n'), QStringLiteral("add"));
    }
    return out;
}

// ---- the version list -----------------------------------------------------------------------

void VersionListModel::set_rows(QList<std::pair<QString, QString>> rows)
{
    beginResetModel();
    m_rows = std::move(rows);
    // A row number from the old list could point at another version in the new one, so the mark is
    // dropped with the reset.
    m_selected = -1;
    endResetModel();
}

void VersionListModel::set_selected(int row)
{
    const int before = m_selected;
    m_selected = row;
    // Only the row that loses the mark and the row that gains it are redrawn. Either may be -1 or
    // lie outside the list, which the bounds check filters out.
    for (int changed : {before, row})
        if (changed >= 0 && changed < m_rows.size())
            Q_EMIT dataChanged(index(changed), index(changed));
}

// The list is flat, so a valid parent has no children.
int VersionListModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(m_rows.size()); }

QVariant VersionListModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= m_rows.size())
        return {};
    const auto& row = m_rows.at(index.row());
    switch (role) {
    case Qt::DisplayRole:
        return row.first;
    case DetailRole:
        return row.second;
    // Lets VersionDelegate draw the marked row, since the view keeps no selection of its own.
    case SelectedRole:
        return index.row() == m_selected;
    default:
        return {};
    }
}

// ---- the window ---------------------------------------------------------------------------------

VersionRestoreDialog::VersionRestoreDialog(QWidget* parent, VersionRestoreOptions options)
    : QDialog(parent), m_options(std::move(options))
{
    // The prompt to show first. select keeps it if the catalogue contains it and otherwise takes
    // the first prompt of the chosen version.
    m_key = m_options.selected_key;
    // Must run before build, which fills the prompt picker from the catalogue.
    build_catalogue();
    setWindowTitle(qo::identity::window_title(QStringLiteral("프롬프트 버전 기록")));
    // Only the window type bits are exchanged for those of a normal window; the other flags stay
    // as they were.
    if (is_aqua(this))
        setWindowFlags((windowFlags() & ~Qt::WindowType_Mask) | Qt::Window);
    hub::initialize_window(this);
    hand_off_grab(this);
    build();

    // 1000 × 700 where the screen has room; never larger than it.
    place_window(this, {1000, 700}, {820, 560});

    QList<std::pair<QString, QString>> entries;
    // The entries keep the order of m_options.rows, because a clicked row number is used directly
    // as an index into those rows.
    for (const Backup& row : m_options.rows) {
        if (row.kind == QLatin1String("current"))
            entries.append({QStringLiteral("현재 저장본"),
                            row.saved_at ? when(row.saved_at) + QStringLiteral(" 저장") : QStringLiteral("저장된 전체 프롬프트 묶음")});
        else
            entries.append({version_label(row), summary(row.changes)});
    }
    m_model->set_rows(entries);

    // With no versions nothing gets selected, so the controls that need one are switched off and
    // the text area says where versions come from.
    if (m_options.rows.isEmpty()) {
        m_caption->clear();
        m_title->setText(QStringLiteral("복원할 백업이 없습니다"));
        m_picker->setEnabled(false);
        m_diffButton->setEnabled(false);
        m_fullButton->setEnabled(false);
        m_restore->setEnabled(false);
        message(QStringLiteral("프롬프트를 저장하면 해당 버전이 여기에 보관됩니다."));
    } else {
        select(0);
    }
}

// Gathers every prompt key of the current pack and of all versions, so that prompts which exist
// only in an older version can be picked too.
void VersionRestoreDialog::build_catalogue()
{
    QList<std::pair<QString, Json>> keys;
    QSet<QString> seen;
    auto take = [&](const Json& pack) {
        if (!pack.is_object())
            return;
        for (auto it = pack.begin(); it != pack.end(); ++it) {
            const QString key = toQ(it.key());
            // The first occurrence wins. The current pack is taken first, so its entry names a
            // prompt wherever it has one; older versions only add keys still missing.
            if (seen.contains(key))
                continue;
            seen.insert(key);
            keys.append({key, it.value()});
        }
    };
    take(m_options.current);
    for (const Backup& row : m_options.rows)
        take(row.data);
    // Moves "default" to the front and leaves the order of the others as collected, which a plain
    // partition would not promise.
    std::stable_partition(keys.begin(), keys.end(), [](const auto& item) { return item.first == QLatin1String("default"); });
    QHash<QString, int> uses;
    for (const auto& [key, entry] : keys) {
        const QString name = display_name(key, Json{{toStd(key), entry}}, m_options.names);
        m_catalogue.append({key, name, entry});
        ++uses[name];
    }
    // Names are counted in full before any label is changed. Two prompts with the same name then
    // both get their key added, as "이름 (a)" and "이름 (b)", so the picker can tell them apart.
    for (Entry& entry : m_catalogue)
        if (uses.value(entry.label) > 1)
            entry.label += QStringLiteral(" (") + entry.key + QLatin1Char(')');
}

QStringList VersionRestoreDialog::catalogue_labels() const
{
    QStringList labels;
    for (const Entry& entry : m_catalogue)
        labels << entry.label;
    return labels;
}

// The version list with its scroll hint.
QWidget* VersionRestoreDialog::build_list_panel()
{
    auto* listPanel = new hub::Panel(this, 8);
    auto* listColumn = new QVBoxLayout(listPanel->body());
    listColumn->setContentsMargins(0, 0, 0, 0);
    auto* listRow = new QHBoxLayout;
    m_model = new VersionListModel(this);
    m_list = new QListView(listPanel->body());
    m_list->setModel(m_model);
    m_list->setItemDelegate(new VersionDelegate(m_list));
    m_list->setFixedWidth(260);
    m_list->setFrameShape(QFrame::NoFrame);
    // Makes the view receive mouse moves without a pressed button, so that rows can show the hover
    // colour.
    m_list->setMouseTracking(true);
    m_list->setCursor(Qt::PointingHandCursor);
    // Qt's own selection is off: select stores the row, and the model's role tells the delegate
    // which one to mark.
    m_list->setSelectionMode(QAbstractItemView::NoSelection);
    // Rows differ in height with their wrapped text, so scrolling goes by pixels, 16 to a step,
    // instead of jumping row by row.
    m_list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    m_list->verticalScrollBar()->setSingleStep(16);
    m_list->setStyleSheet(QStringLiteral("QListView { background: %1; border: 0; }").arg(QLatin1String(hub::WHITE)));
    connect(m_list, &QListView::clicked, this, [this](const QModelIndex& index) { select(index.row()); });
    listRow->addWidget(m_list);
    add_slim_scrollbar(listRow, m_list, listPanel->body());
    listColumn->addLayout(listRow, 1);
    m_listHint = hub_label(listPanel->body(), {}, 9, hub::MUTED);
    listColumn->addWidget(m_listHint);
    return listPanel;
}

// The chosen version: prompt picker, status, diff or full text, and notes.
QWidget* VersionRestoreDialog::build_detail_panel()
{
    auto* detail = new hub::Panel(this, 14);
    auto* column = new QVBoxLayout(detail->body());
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    m_caption = hub_label(detail->body(), {}, 9, hub::MUTED);
    m_title = hub_label(detail->body(), {}, 13, hub::INK, true);
    column->addWidget(m_caption);
    column->addWidget(m_title);
    column->addWidget(hub_label(detail->body(), QStringLiteral("프롬프트 선택"), 9, hub::MUTED));
    m_picker = new QComboBox(detail->body());
    m_picker->setEditable(false);
    // Items are added in catalogue order, so an index in the picker is also an index into
    // m_catalogue.
    for (const Entry& entry : m_catalogue)
        m_picker->addItem(entry.label, entry.key);
    // activated is emitted for a choice by the user and not for setCurrentIndex, so show_prompt
    // can move the picker without being called again by it.
    connect(m_picker, &QComboBox::activated, this, [this](int index) {
        if (index >= 0 && index < m_catalogue.size())
            show_prompt(m_catalogue.at(index).key);
    });
    column->addWidget(m_picker);
    m_status = hub_label(detail->body(), {}, 9, hub::MUTED);
    m_status->setWordWrap(true);
    m_status->setMinimumWidth(150);
    column->addWidget(m_status);

    auto* views = new QHBoxLayout;
    m_diffButton = new hub::Button(QStringLiteral("현재와 비교"), detail->body(), QStringLiteral("HubPrimary.TButton"));
    m_fullButton = new hub::Button(QStringLiteral("프롬프트 보기"), detail->body());
    connect(m_diffButton, &QPushButton::clicked, this, [this] { set_view(QStringLiteral("diff")); });
    connect(m_fullButton, &QPushButton::clicked, this, [this] { set_view(QStringLiteral("full")); });
    views->addWidget(m_diffButton);
    views->addWidget(m_fullButton);
    views->addStretch(1);
    column->addLayout(views);

    m_legend = new QLabel(detail->body());
    m_legend->setFont(hub::font(9));
    m_legend->setTextFormat(Qt::RichText);
    m_legend->setText(QStringLiteral("<span style='color:%1'>＋ 복원하면 추가</span>&nbsp;&nbsp;&nbsp;"
                                     "<span style='color:%2'>− 복원하면 삭제</span>&nbsp;&nbsp;&nbsp;"
                                     "<span style='color:%3'>그대로 유지</span>")
                          .arg(QLatin1String(hub::SUCCESS), QLatin1String(hub::ERROR), QLatin1String(hub::MUTED)));
    m_legend->setStyleSheet(QStringLiteral("background: transparent;"));
    column->addWidget(m_legend);

    auto* bar = new QHBoxLayout;
    m_note = hub_label(detail->body(), {}, 9, hub::MUTED);
    m_note->setWordWrap(true);
    bar->addWidget(m_note, 1);
    m_next = new hub::Button(QStringLiteral("다음 변경 ↓"), detail->body());
    connect(m_next, &QPushButton::clicked, this, &VersionRestoreDialog::next_change);
    bar->addWidget(m_next);
    column->addLayout(bar);

    auto* textRow = new QHBoxLayout;
    m_text = new QTextBrowser(detail->body());
    // Keeps the browser from trying to load a "fold:" address as a document; the click only
    // arrives as anchorClicked.
    m_text->setOpenLinks(false);
    m_text->setOpenExternalLinks(false);
    m_text->setFrameShape(QFrame::NoFrame);
    m_text->setLineWrapMode(QTextEdit::WidgetWidth);
    m_text->setFont(hub::font(10));
    m_text->viewport()->setCursor(Qt::ArrowCursor);
    m_text->document()->setDocumentMargin(10);
    m_text->setStyleSheet(QStringLiteral("QTextBrowser { background: %1; color: %2; padding: 0 2px; }")
                              .arg(QLatin1String(hub::TINT), QLatin1String(hub::INK)));
    connect(m_text, &QTextBrowser::anchorClicked, this, [this](const QUrl& url) {
        const QString href = url.toString();
        // Five characters of prefix are cut off, so "fold:2" gives 2. Text that is not a number
        // converts to 0, which toggle ignores.
        if (href.startsWith(QLatin1String("fold:")))
            toggle(href.mid(5).toInt());
    });
    textRow->addWidget(m_text, 1);
    add_slim_scrollbar(textRow, m_text, detail->body());
    column->addLayout(textRow, 1);
    m_textHint = hub_label(detail->body(), {}, 9, hub::MUTED);
    column->addWidget(m_textHint);
    auto* foot = hub_label(detail->body(), QStringLiteral("복원 범위: 선택한 버전의 전체 프롬프트\n현재 저장본은 별도로 보관합니다."), 8,
                       hub::MUTED);
    column->addWidget(foot);
    return detail;
}

void VersionRestoreDialog::build()
{
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(22, 14, 22, 14);
    outer->setSpacing(6);
    outer->addWidget(hub_label(this, QStringLiteral("프롬프트 버전 기록"), 17, hub::INK, true));
    auto* lead = hub_label(this, QStringLiteral("돌아갈 버전을 선택하세요. 저장한 버전은 최근 %1개까지 보관합니다.").arg(KEEP), 9,
                       hub::MUTED);
    lead->setWordWrap(true);
    outer->addWidget(lead);

    auto* work = new QHBoxLayout;
    work->setSpacing(12);
    work->addWidget(build_list_panel());
    work->addWidget(build_detail_panel(), 1);
    outer->addLayout(work, 1);

    auto* footer = new QHBoxLayout;
    footer->addStretch(1);
    auto* close = new hub::Button(QStringLiteral("닫기"), this);
    connect(close, &QPushButton::clicked, this, &QDialog::close);
    m_restore = new hub::Button(QStringLiteral("이 버전으로 복원"), this, QStringLiteral("HubPrimary.TButton"));
    connect(m_restore, &QPushButton::clicked, this, &VersionRestoreDialog::restore);
    footer->addWidget(close);
    footer->addWidget(m_restore);
    outer->addLayout(footer);

    // Scroll hints for the list and the text, rewritten only when they change.
    auto follow = [this](QAbstractScrollArea* area, QLabel* hint) {
        QScrollBar* bar = area->verticalScrollBar();
        auto update = [this, bar, hint] {
            // The scroll range plus one page is the full content height. With a range of 0 to 300
            // and a page of 100 the total is 400, and at value 100 the visible part runs from 0.25
            // to 0.5.
            const double total = double(bar->maximum() - bar->minimum() + bar->pageStep());
            // Everything fits, so the whole span from 0 to 1 is reported, which makes the hint
            // empty.
            if (total <= 0 || bar->maximum() <= bar->minimum()) {
                update_hint(hint, 0, 1);
                return;
            }
            update_hint(hint, (bar->value() - bar->minimum()) / total, (bar->value() - bar->minimum() + bar->pageStep()) / total);
        };
        connect(bar, &QScrollBar::valueChanged, this, update);
        // New text or a resized window changes the range even when the value stays put, so both
        // signals are needed.
        connect(bar, &QScrollBar::rangeChanged, this, update);
    };
    follow(m_list, m_listHint);
    follow(m_text, m_textHint);
}

void VersionRestoreDialog::update_hint(QLabel* hint, double first, double last)
{
    const QString text = scroll_hint(first, last);
    if (hint->text() != text)
        hint->setText(text);
}

bool VersionRestoreDialog::is_current(int row) const
{
    // Compares contents, not the row's kind, so a backup identical to the current pack also counts
    // as current and cannot be restored. An index outside the rows gives false.
    return row >= 0 && row < m_options.rows.size() && m_options.rows.at(row).data == m_options.current;
}

// Returns null for a version that cannot be read, and that outcome is cached as well. The pointer
// leads into m_changes, so what must outlast a later change to that cache has to be copied, as
// select does with m_visible. The row must be a valid index.
const QList<Change>* VersionRestoreDialog::changes_of(int row)
{
    auto it = m_changes.find(row);
    if (it == m_changes.end()) {
        const Backup& backup = m_options.rows.at(row);
        std::optional<QList<Change>> changes;
        // Both the data and the change information must be there; otherwise the empty optional
        // marks the version as unreadable.
        if (!backup.data.is_null() && backup.changes)
            changes = describe_changes(m_options.current, backup.data, m_options.names, true);
        it = m_changes.insert(row, changes);
    }
    return it->has_value() ? &**it : nullptr;
}

const QList<DiffLine>& VersionRestoreDialog::marks_of(int row, const QString& key)
{
    // The row's digits cannot contain a line feed, so the separator keeps row and prompt key apart
    // and two different pairs cannot share an id.
    const QString id = QString::number(row) + QLatin1Char('\n') + key;
    auto it = m_marks.find(id);
    if (it == m_marks.end())
        it = m_marks.insert(id, restore_view(m_options.current, m_options.rows.at(row).data, key));
    return *it;
}

QString VersionRestoreDialog::name_of(const QString& key) const
{
    // Requires a selected row. The name comes from the entry in that version if it has one, then
    // from the catalogue, and last from the key with an empty pack.
    const Json& pack = m_options.rows.at(m_selected).data;
    const std::string k = toStd(key);
    if (pack.is_object() && pack.contains(k))
        return display_name(key, pack, m_options.names);
    for (const Entry& entry : m_catalogue)
        if (entry.key == key)
            return display_name(key, Json{{k, entry.entry}}, m_options.names);
    return display_name(key, Json::object(), m_options.names);
}

void VersionRestoreDialog::select(int index)
{
    // An index outside the list is ignored and leaves the current selection as it is.
    if (index < 0 || index >= m_options.rows.size())
        return;
    m_selected = index;
    m_model->set_selected(index);
    m_list->scrollTo(m_model->index(index));
    const Backup& row = m_options.rows.at(index);
    const QList<Change>* changes = changes_of(index);
    // An unreadable version disables everything that needs its contents. m_key is left alone, so
    // going on to a readable version shows the same prompt as before.
    if (!changes) {
        m_picker->setEnabled(false);
        m_diffButton->setEnabled(false);
        m_fullButton->setEnabled(false);
        m_status->clear();
        m_caption->clear();
        m_title->setText(QStringLiteral("읽을 수 없는 백업"));
        m_restore->setEnabled(false);
        message(QStringLiteral("이 파일은 열 수 없어 복원할 수 없습니다."));
        m_firstSelection = false;
        return;
    }
    m_picker->setEnabled(true);
    m_diffButton->setEnabled(true);
    m_fullButton->setEnabled(true);
    if (is_current(index)) {
        m_caption->setText(QStringLiteral("전체 프롬프트 묶음"));
        m_title->setText(QStringLiteral("현재 저장본"));
        m_restore->setText(QStringLiteral("현재 저장본"));
        m_restore->setEnabled(false);
        // Comparing the current pack with itself would show no change, so a dialog that opens on
        // it starts with the full text. Later selections keep the view mode in use.
        if (m_firstSelection)
            m_view = QStringLiteral("full");
    } else {
        m_caption->setText(version_label(row));
        m_title->setText(QStringLiteral("달라지는 것 %1가지").arg(changes->size()));
        m_restore->setText(QStringLiteral("전체 프롬프트 복원"));
        // While a restore is running, choosing another version does not enable the button again.
        m_restore->setEnabled(!m_restoring);
    }
    m_firstSelection = false;

    // The changed prompts come first, then the unchanged ones of this version with a fixed text.
    // That gives show_prompt a status line for each prompt the version contains and puts a changed
    // one first as the fallback.
    m_visible = *changes;
    QSet<QString> changed;
    for (const Change& change : *changes)
        changed.insert(change.key);
    if (row.data.is_object())
        for (auto it = row.data.begin(); it != row.data.end(); ++it) {
            const QString key = toQ(it.key());
            if (!changed.contains(key))
                m_visible.append({display_name(key, row.data, m_options.names), QStringLiteral("현재와 동일"), key});
        }

    bool known = false;
    // The prompt in view is kept from one version to the next, even if the chosen version lacks
    // it, as long as the catalogue knows it.
    for (const Entry& entry : m_catalogue)
        known = known || entry.key == m_key;
    if (known)
        show_prompt(m_key);
    else if (!m_visible.isEmpty())
        show_prompt(m_visible.first().key);
    else
        message(QStringLiteral("표시할 프롬프트가 없습니다."));
}

// Shows one prompt of the selected version in the current view mode. It needs a readable selection
// and otherwise does nothing.
void VersionRestoreDialog::show_prompt(const QString& key)
{
    if (m_selected < 0 || !changes_of(m_selected))
        return;
    m_key = key;
    for (int i = 0; i < m_catalogue.size(); ++i)
        if (m_catalogue.at(i).key == key)
            m_picker->setCurrentIndex(i);
    const Json& pack = m_options.rows.at(m_selected).data;
    const bool has = pack.is_object() && pack.contains(toStd(key));
    // Stays in place when the version lacks the prompt, because m_visible is searched only when it
    // has it.
    QString status = QStringLiteral("이 버전에는 없는 프롬프트입니다.");
    if (has)
        for (const Change& change : m_visible)
            if (change.key == key) {
                status = change.text;
                break;
            }
    m_status->setText(status);

    const bool diff = m_view == QLatin1String("diff");
    mark_view_buttons();
    m_legend->setVisible(diff);
    // The full view has nothing to show for a missing prompt, whereas the comparison still runs
    // against the current pack.
    if (!diff && !has) {
        message(QStringLiteral("이 버전에는 해당 프롬프트가 없습니다."));
        return;
    }
    if (diff) {
        m_lines = marks_of(m_selected, key);
    } else {
        m_lines.clear();
        // The sections are put into the same line form as a diff, so one renderer serves both
        // views. With only "title" and "same" lines there are no change blocks, and the
        // next-change button is hidden.
        for (const Section& section : prompt_sections(key, pack)) {
            m_lines.append({QStringLiteral("title"), section.title});
            for (const QString& line : section.text.split(QLatin1Char('\n')))
                m_lines.append({QStringLiteral("same"), line});
        }
    }
    // Fold numbers belong to the lines they were counted in, so numbers opened for another prompt
    // or version must not carry over.
    m_open.clear();
    render(m_lines);

    const QString name = name_of(key);
    if (!diff)
        m_note->setText(name + QStringLiteral(" · ") +
                        (is_current(m_selected) ? QStringLiteral("현재 저장된 내용") : QStringLiteral("선택한 버전의 내용")));
    else if (!m_rendered.blocks.isEmpty())
        m_note->setText(name + QStringLiteral(" · 현재 → 선택한 버전 · 변경 %1곳").arg(m_rendered.blocks.size()));
    else
        m_note->setText(name + QStringLiteral(" · 글은 지금과 같습니다"));
    m_next->setVisible(!m_rendered.blocks.isEmpty());
    m_next->setEnabled(!m_rendered.blocks.isEmpty());
    // next_change adds one before it jumps, so starting at -1 brings the first call to block 0.
    m_blockIndex = -1;
    if (!m_rendered.blocks.isEmpty())
        next_change();
}

void VersionRestoreDialog::set_view(const QString& view)
{
    // Any value other than "full" means the comparison.
    m_view = view == QLatin1String("full") ? QStringLiteral("full") : QStringLiteral("diff");
    // Without a readable version and a prompt there is nothing to redraw, so only the two buttons
    // follow the new mode.
    if (m_selected >= 0 && changes_of(m_selected) && !m_key.isEmpty())
        show_prompt(m_key);
    else
        mark_view_buttons();
}

void VersionRestoreDialog::mark_view_buttons()
{
    const bool diff = m_view == QLatin1String("diff");
    m_diffButton->set_style(diff ? QStringLiteral("HubPrimary.TButton") : QStringLiteral("Hub.TButton"));
    m_fullButton->set_style(diff ? QStringLiteral("Hub.TButton") : QStringLiteral("HubPrimary.TButton"));
}

// New content starts at the top. toggle draws without this method because it has to keep the
// scroll position.
void VersionRestoreDialog::render(const QList<DiffLine>& lines)
{
    m_rendered = render_marked(lines, m_open);
    draw();
    place_cursor(0);
    m_text->verticalScrollBar()->setValue(0);
}

void VersionRestoreDialog::place_cursor(int position)
{
    // The view's own cursor rode along with every insertion to the end of the
    // text; left there, the next time the view makes its cursor visible (the
    // window shown, the focus coming in) it would jump to the last line.
    const int scroll = m_text->verticalScrollBar()->value();
    QTextCursor cursor(m_text->document());
    // characterCount includes the final block separator, so the last valid position is one less; a
    // position outside the document is moved to its nearest end.
    cursor.setPosition(std::clamp(position, 0, m_text->document()->characterCount() - 1));
    m_text->setTextCursor(cursor);
    // Setting a cursor can scroll the view to it, so the earlier scroll value is put back.
    m_text->verticalScrollBar()->setValue(scroll);
}

void VersionRestoreDialog::draw()
{
    m_text->clear();
    QTextCursor cursor(m_text->document());
    bool first = true;
    for (const RenderedPiece& piece : m_rendered.pieces) {
        const QTextCharFormat chars = charFormat(piece);
        QStringList lines = piece.text.split(QLatin1Char('\n'));
        // Splitting text that ends in a line feed yields an empty last part, which is dropped. The
        // rule's single line feed splits into two empty parts, one of which remains as its empty
        // block.
        if (!lines.isEmpty() && lines.last().isEmpty())
            lines.removeLast();
        for (const QString& line : lines) {
            // Each block takes its own character format: an empty one (the
            // rule) would otherwise keep the title's font, and its fixed
            // one-pixel line would reach up over the title.
            if (first) {
                // A cleared document already holds one empty block. Formatting that block instead
                // of inserting another keeps the positions in step with those counted by
                // render_marked.
                cursor.setBlockFormat(blockFormat(piece.tag));
                cursor.setBlockCharFormat(chars);
            } else {
                cursor.insertBlock(blockFormat(piece.tag), chars);
            }
            first = false;
            cursor.insertText(line, chars);
        }
    }
    // The text ends with a line break, as the rendered pieces do.
    cursor.insertBlock(QTextBlockFormat(), QTextCharFormat());
}

void VersionRestoreDialog::message(const QString& text)
{
    m_note->clear();
    m_next->setEnabled(false);
    m_next->setVisible(false);
    // Replaces the rendered text with one note without change blocks or folds, so next_change and
    // toggle find nothing to act on until a prompt is shown again.
    m_rendered = RenderedText{{{text, QStringLiteral("note")}}, {}, 0};
    m_blockIndex = -1;
    draw();
    place_cursor(0);
}

void VersionRestoreDialog::next_change()
{
    if (m_rendered.blocks.isEmpty())
        return;
    // Wraps around after the last block: with three blocks, index 2 leads to (2 + 1) % 3 = 0.
    m_blockIndex = (m_blockIndex + 1) % int(m_rendered.blocks.size());
    const int position = m_rendered.blocks.at(m_blockIndex);
    // The jump runs later, so it captures the position by value and a pointer that turns null if
    // the view is destroyed; m_rendered may have been replaced by then.
    QPointer<QTextBrowser> text(m_text);
    // After pending layout: two lines above the block at the top, then the block's start in view.
    QTimer::singleShot(0, m_text, [text, position] {
        if (!text)
            return;
        QTextBlock block = text->document()->findBlock(position);
        QTextBlock top = block;
        for (int i = 0; i < 2 && top.previous().isValid(); ++i)
            top = top.previous();
        text->verticalScrollBar()->setValue(int(text->document()->documentLayout()->blockBoundingRect(top).top()));
        QTextCursor cursor(text->document());
        cursor.setPosition(std::min(position, text->document()->characterCount() - 1));
        text->setTextCursor(cursor);
        text->ensureCursorVisible();
    });
}

// Opens or closes one removed block and draws the text again from m_lines, without computing the
// diff anew. A number outside the folds of the current text is ignored.
void VersionRestoreDialog::toggle(int fold)
{
    if (fold <= 0 || fold > m_rendered.folds)
        return;
    if (m_open.contains(fold))
        m_open.remove(fold);
    else
        m_open.insert(fold);
    // Read before draw, because clearing the text loses the scroll position.
    const int scroll = m_text->verticalScrollBar()->value();
    m_rendered = render_marked(m_lines, m_open);
    draw();
    // The sizes of all pieces before the label add up to its position in the document; the cursor
    // is placed there so that it stays at the spot that was clicked.
    int label = 0;
    for (const RenderedPiece& piece : std::as_const(m_rendered.pieces)) {
        if (piece.tag == QLatin1String("fold") && piece.fold == fold)
            break;
        label += int(piece.text.size());
    }
    place_cursor(label);
    // Set last, after the cursor is placed, so the text does not jump under the mouse when a fold
    // opens or closes.
    m_text->verticalScrollBar()->setValue(scroll);
}

void VersionRestoreDialog::restore()
{
    // Refuses a second call while one is running, as well as a missing, unreadable or current
    // version, so it does not depend on the button being disabled.
    if (m_restoring || m_selected < 0 || !changes_of(m_selected) || is_current(m_selected))
        return;
    m_restoring = true;
    m_restore->setEnabled(false);
    try {
        if (m_options.restore)
            m_options.restore(m_options.rows.at(m_selected));
    } catch (const std::exception& error) {
        // After a failure the dialog stays open with the button enabled again, so the user can
        // retry or choose another version. The box is opened without blocking and deletes itself
        // when closed.
        m_restoring = false;
        m_restore->setEnabled(true);
        auto* box = new QMessageBox(QMessageBox::Critical, qo::identity::window_title(QStringLiteral("이전 복원")),
                                    QStringLiteral("복원 실패:\n") + messageOf(error), QMessageBox::Ok, this);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->setObjectName(QStringLiteral("restoreFailure"));
        box->open();
        return;
    }
    m_restoring = false;
    close();
}

VersionRestoreDialog* open_version_restore(QWidget* parent, VersionRestoreOptions options)
{
    // The options are moved into the dialog. A restore is reported through the callback they
    // carry, not through the returned pointer.
    auto* dialog = new VersionRestoreDialog(parent, std::move(options));
    show_over(dialog, parent);
    return dialog;
}

} // namespace qo::ui::prompts
