/*
 * Shows how two prompt packs differ, as a list of changed prompts above two marked text panes, and
 * lets conflicts be settled. refresh() takes a snapshot, either the fixed one from the options or
 * a new one from the store, and ends in render(), which fills the list; show_selected() then fills
 * the panes. Server work runs on a pool thread and comes back through a locked queue that poll()
 * empties on the window's thread. Conflict choices stay in the window until apply_choices() hands
 * them to the store. build() must run before refresh(), which writes to its widgets.
 */
#include "ui/prompt_compare/prompt_comparison_dialog.h"

#include "base/build_config.h"
#include "base/errors.h"
#include "core/prompt_compare/prompt_comparison.h"
#include "core/prompt_sync/prompt_sync.h"
#include "core/prompts/prompt_pack.h"
#include "core/prompts/store_binding.h"
#include "core/prompts/text_util.h"
#include "ui/prompt_compare/window_parts.h"
#include "ui/toolkit/hub_buttons.h"
#include "ui/toolkit/hub_panels.h"
#include "ui/toolkit/hub_theme.h"
#include "ui/toolkit/slim_scrollbar.h"
#include "ui/toolkit/tk_compat.h"
#include "ui/toolkit/window_geometry.h"

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QResizeEvent>
#include <QScreen>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextEdit>
#include <QThread>
#include <QThreadPool>
#include <QTimer>
#include <QTreeView>
#include <QVBoxLayout>
#include <deque>
#include <mutex>
#include <pthread.h>
#include <typeinfo>

namespace qo::ui::prompts {

using namespace qo::prompts;
using qo::prompts::text::str;

namespace {

constexpr int POLL_MS = 500;
// Height of one list row, room for the two lines render() puts in it. RowDelegate and
// set_list_rows() must use the same value, or the list's fixed height would cut a row.
constexpr int ROW_HEIGHT = 50;
// Below this window height the list shows one row instead of two: 759 gives one, 760 gives two.
constexpr int ZOOM_SWITCH_HEIGHT = 760;
const char* const ALL_PROMPTS = "모든 프롬프트";
const char* const COMPARE_TITLE = "공식본과 비교";

QString allPrompts() { return QString::fromUtf8(ALL_PROMPTS); }

void colour(QLabel* l, const char* text, const char* ground = nullptr)
{
    l->setStyleSheet(QStringLiteral("color: %1; background: %2; padding: 4px 8px; border-radius: 6px;")
                         .arg(QLatin1String(text), ground ? QLatin1String(ground) : QLatin1String("transparent")));
}

class RowDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        QSize size = QStyledItemDelegate::sizeHint(option, index);
        size.setHeight(ROW_HEIGHT);
        return size;
    }
};

// A read-only text area with the slim scrollbar beside it, both put into `row`.
QTextEdit* pane(QWidget* parent, QHBoxLayout* row)
{
    auto* edit = new QTextEdit(parent);
    edit->setReadOnly(true);
    edit->setFrameShape(QFrame::NoFrame);
    edit->setLineWrapMode(QTextEdit::WidgetWidth);
    edit->setFont(hub::font(11));
    edit->setStyleSheet(QStringLiteral("QTextEdit { background: %1; color: %2; selection-background-color: %3; "
                                       "selection-color: %2; }")
                            .arg(QLatin1String(hub::WHITE), QLatin1String(hub::INK), QLatin1String(hub::SOFT)));
    // Takes the place of the editor's own minimum size hint, so the panes can shrink to 24 pixels
    // in a low window.
    edit->setMinimumHeight(24);
    row->addWidget(edit, 1);
    add_slim_scrollbar(row, edit, parent);
    return edit;
}

QTextCharFormat formatOf(MarkTag tag)
{
    QTextCharFormat format;
    switch (tag) {
    case MarkTag::Minus:
        format.setForeground(hub::qcolor(hub::ERROR));
        format.setBackground(hub::qcolor(hub::ERROR_BG));
        break;
    case MarkTag::Plus:
        format.setForeground(hub::qcolor(hub::SUCCESS));
        format.setBackground(hub::qcolor(hub::SUCCESS_BG));
        break;
    case MarkTag::Note:
        format.setForeground(hub::qcolor(hub::MUTED));
        break;
    case MarkTag::Same:
        format.setForeground(hub::qcolor(hub::INK));
        break;
    }
    return format;
}

void fill(QTextEdit* edit, const MarkedPane& pane)
{
    edit->clear();
    QTextCursor cursor(edit->document());
    QTextBlockFormat spacing;
    spacing.setTopMargin(2);
    spacing.setBottomMargin(4);
    // The block format is set on the first, still empty block. Line breaks in the inserted text
    // start blocks that take over the current block's format, so every line gets the same margins.
    cursor.setBlockFormat(spacing);
    for (const MarkSpan& span : pane.spans)
        cursor.insertText(span.text, formatOf(span.tag));
}

void fillPlain(QTextEdit* edit, const QString& text)
{
    fill(edit, MarkedPane {{{text, MarkTag::Same}}, std::nullopt});
}

// Puts `position`, moved up by three lines, at the top of the pane.
void scrollTo(QTextEdit* edit, std::optional<qsizetype> position)
{
    QPointer<QTextEdit> guard(edit);
    // Waits for the event loop's next turn so that the layout and the scrollbar's range can catch
    // up with text filled in just before; a value beyond the old range would be cut to it.
    QTimer::singleShot(0, edit, [guard, position] {
        if (!guard)
            return;
        QScrollBar* bar = guard->verticalScrollBar();
        if (!position) {
            bar->setValue(0);
            return;
        }
        QTextBlock block = guard->document()->findBlock(int(*position));
        // Going back stops at the first block: counted from 0, a change in block 7 puts block 4 at
        // the top, one in block 1 puts block 0 there.
        for (int i = 0; i < 3 && block.previous().isValid(); ++i)
            block = block.previous();
        bar->setValue(int(guard->document()->documentLayout()->blockBoundingRect(block).top()));
    });
}

// The id of another PC's copy held in a sync record; null when none.
Json remote_id(const Json& sync)
{
    // Both levels are checked for being an object, so a missing or oddly typed record gives null.
    const Json remote = sync.is_object() ? sync.value("remote", Json()) : Json();
    return remote.is_object() ? remote.value("id", Json()) : Json();
}

void nameThread(const char* name)
{
    QThread::currentThread()->setObjectName(QString::fromLatin1(name));
    pthread_setname_np(pthread_self(), name);
}

} // namespace

// ---- the row model -----------------------------------------------------------------

void ComparisonRowModel::set_rows(QList<Row> rows)
{
    // A reset drops the view's selection and current row, so render() saves the selected key
    // before and sets the row again after.
    beginResetModel();
    m_rows = std::move(rows);
    endResetModel();
}

int ComparisonRowModel::row_of(const QString& key) const
{
    for (int i = 0; i < m_rows.size(); ++i)
        if (m_rows.at(i).key == key)
            return i;
    return -1;
}

void ComparisonRowModel::set_heading(const QString& heading)
{
    m_heading = heading;
    Q_EMIT headerDataChanged(Qt::Horizontal, 0, 0);
}

// Rows have no children. Without the zero for a valid parent the tree view would take each row to
// have rows of its own.
int ComparisonRowModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(m_rows.size()); }
int ComparisonRowModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : 2; }

QVariant ComparisonRowModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= m_rows.size())
        return {};
    const Row& row = m_rows.at(index.row());
    if (role == Qt::DisplayRole)
        return index.column() == 0 ? row.text : row.origin;
    if (role == Qt::UserRole)
        return row.key;
    return {};
}

QVariant ComparisonRowModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return {};
    return section == 0 ? m_heading : QStringLiteral("변경 구분");
}

// ---- worker hand-off -----------------------------------------------------------------

// What a worker shares with the window: only this queue. A window that is
// gone never reads it, so a late result touches nothing.
struct PromptComparisonDialog::Shared {
    // One finished job. error is set when the work threw; done is filled only on success and may
    // still be empty, as with sync().
    struct Entry {
        std::optional<QString> error;
        std::function<void()> done;
    };
    std::mutex mutex;
    std::deque<Entry> queue;
};

// ---- the window ------------------------------------------------------------------------

PromptComparisonDialog::PromptComparisonDialog(QWidget* parent, ComparisonOptions options)
    : QDialog(parent), m_options(std::move(options)), m_shared(std::make_shared<Shared>())
{
    // A snapshot in the options makes the window fixed: it shows that data, creates no store, and
    // only then is a choice taken over. Otherwise a store is needed, and one is made when the
    // caller gave none.
    m_fixed = m_options.snapshot.has_value();
    if (m_fixed)
        m_choice = m_options.choice;
    else if (!m_options.store)
        m_options.store = std::make_shared<PromptProfiles>(); // refuses before any window exists
    // A member token exists while the store has no identity; sync_text() gets this flag for the
    // status line.
    if (!m_fixed && m_options.store->identity().is_null()) {
        const std::optional<QString> token = account_source().member_token();
        m_memberOutsideStore = token && !token->isEmpty();
    }
    if (m_options.version.isEmpty())
        m_options.version = QStringLiteral(QUILLORBIT_VERSION);
    // With a choice there are no axis buttons, as build() leaves the summary out, so the axis set
    // here is the one shown.
    m_axis = m_choice ? Axis::Official : Axis::Mine;

    setWindowTitle(titled(m_choice ? m_choice->title : QString::fromUtf8(COMPARE_TITLE)));
    // Transient for the parent, as a dialog with a parent is; on Aqua a
    // stand-alone window, so it does not ride along with the parent's Space.
    if (is_aqua(this))
        setWindowFlags((windowFlags() & ~Qt::WindowType_Mask) | Qt::Window);
    hub::initialize_window(this);
    hand_off_grab(this);
    build();

    // 1280 × 860 where the screen has room; never larger than it.
    place_window(this, {1280, 860}, {980, 680});

    // Comes after build(), whose labels and list it fills. An exception from the first store read
    // leaves the constructor, as nothing here catches it.
    refresh();
    m_poll = new QTimer(this);
    // Single-shot and started again at the end of poll(), so the pause counts from the end of one
    // poll and a slow one never overlaps the next.
    m_poll->setSingleShot(true);
    connect(m_poll, &QTimer::timeout, this, &PromptComparisonDialog::poll);
    m_poll->start(POLL_MS);
}

// A worker still running is not waited for. It holds the queue and the store through its own
// shared pointers, so both outlive the window for as long as it needs them.
PromptComparisonDialog::~PromptComparisonDialog()
{
    if (m_poll)
        m_poll->stop();
}

void PromptComparisonDialog::build()
{
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(22, 14, 22, 14);
    outer->setSpacing(6);
    build_heading(outer);
    if (!m_choice)
        build_summary(outer);
    build_list(outer);
    build_panes(outer);
    build_actions(outer);
}

// The heading, with the prompt picker at the right.
void PromptComparisonDialog::build_heading(QVBoxLayout* outer)
{
    auto* heading = new QHBoxLayout;
    auto* titles = new QVBoxLayout;
    titles->setSpacing(2);
    titles->addWidget(hub_label(this, m_choice ? m_choice->title : QString::fromUtf8(COMPARE_TITLE), 19, hub::INK, true));
    titles->addWidget(hub_label(this,
                            m_choice ? m_choice->subtitle : QStringLiteral("공식 프롬프트와 내 설정의 차이를 확인합니다."),
                            9, hub::MUTED));
    heading->addLayout(titles, 1);
    if (!m_choice) {
        auto* pickerBox = new QVBoxLayout;
        pickerBox->setSpacing(2);
        pickerBox->addWidget(hub_label(this, QStringLiteral("비교할 프롬프트"), 9, hub::MUTED));
        m_picker = new QComboBox(this);
        m_picker->setEditable(false);
        m_picker->setMinimumContentsLength(28);
        m_picker->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
        // activated fires for the user's own choices, not for setCurrentIndex(), so refresh() and
        // select_prompt() have to call render() themselves.
        connect(m_picker, &QComboBox::activated, this, [this] { render(); });
        pickerBox->addWidget(m_picker);
        heading->addLayout(pickerBox);
    }
    outer->addLayout(heading);
}

// The state line, the last save and the three axis buttons of the live window.
void PromptComparisonDialog::build_summary(QVBoxLayout* outer)
{
    auto* summary = new hub::Panel(this, 12);
    auto* grid = new QVBoxLayout(summary->body());
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setSpacing(6);
    auto* top = new QHBoxLayout;
    m_statusBadge = hub_label(summary->body(), {}, 9, hub::PURPLE);
    colour(m_statusBadge, hub::PURPLE, hub::SOFT);
    m_lastSave = hub_label(summary->body(), {}, 9, hub::MUTED);
    top->addWidget(m_statusBadge);
    top->addStretch(1);
    top->addWidget(m_lastSave);
    grid->addLayout(top);
    m_officialBadge = hub_label(summary->body(), {}, 9, hub::MUTED);
    auto* badgeRow = new QHBoxLayout;
    badgeRow->addWidget(m_officialBadge);
    badgeRow->addStretch(1);
    grid->addLayout(badgeRow);
    outer->addWidget(summary);

    auto* axes = new QHBoxLayout;
    // render() marks the button whose index equals the numeric value of the axis, so the order
    // here has to follow the Axis enum.
    const QList<std::pair<QString, Axis>> axisButtons = {{QStringLiteral("내가 바꾼 부분"), Axis::Mine},
                                                         {QStringLiteral("공식 업데이트"), Axis::Official},
                                                         {QStringLiteral("최신 공식 ↔ 현재 적용본"), Axis::Current}};
    for (const auto& [text, axis] : axisButtons) {
        auto* button = new hub::Button(text, this, QStringLiteral("HubNav.TButton"));
        const Axis chosen = axis;
        connect(button, &QPushButton::clicked, this, [this, chosen] { set_axis(chosen); });
        axes->addWidget(button);
        m_axisButtons << button;
    }
    axes->addStretch(1);
    outer->addLayout(axes);
}

void PromptComparisonDialog::build_list(QVBoxLayout* outer)
{
    m_axisHint = hub_label(this, {}, 9, hub::MUTED);
    m_axisHint->setWordWrap(true);
    m_axisHint->setMinimumWidth(100);
    outer->addWidget(m_axisHint);

    auto* listPanel = new hub::Panel(this, 5);
    auto* listLayout = new QHBoxLayout(listPanel->body());
    listLayout->setContentsMargins(0, 0, 0, 0);
    m_model = new ComparisonRowModel(this);
    m_list = new QTreeView(listPanel->body());
    m_list->setModel(m_model);
    m_list->setItemDelegate(new RowDelegate(m_list));
    m_list->setRootIsDecorated(false);
    // Lets the view measure one row and use that height for the rest, which holds because
    // RowDelegate gives each row the same height.
    m_list->setUniformRowHeights(true);
    m_list->setSelectionMode(QAbstractItemView::SingleSelection);
    m_list->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_list->setFrameShape(QFrame::NoFrame);
    m_list->setFont(hub::font(10));
    m_list->setStyleSheet(
        QStringLiteral("QTreeView { background: %1; color: %2; border: 0; }"
                       "QTreeView::item:selected { background: %3; color: %4; }"
                       "QHeaderView::section { background: %5; color: %6; padding: 7px 12px; border: 0; }")
            .arg(QLatin1String(hub::WHITE), QLatin1String(hub::INK), QLatin1String(hub::SOFT),
                 QLatin1String(hub::PURPLE), QLatin1String(hub::TINT), QLatin1String(hub::MUTED)));
    m_list->header()->setFont(hub::font(9));
    m_list->header()->setStretchLastSection(false);
    m_list->header()->setSectionResizeMode(0, QHeaderView::Stretch);
    m_list->header()->setSectionResizeMode(1, QHeaderView::Fixed);
    m_list->header()->resizeSection(1, 160);
    m_list->header()->setMinimumSectionSize(150);
    if (m_choice)
        m_list->setColumnHidden(1, true);
    listLayout->addWidget(m_list, 1);
    add_slim_scrollbar(listLayout, m_list, listPanel->body());
    // Must follow setModel(), which gives the view a new selection model; a connection made
    // earlier would not see its signals.
    connect(m_list->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] { show_selected(); });
    outer->addWidget(listPanel);
    set_list_rows(2);
}

// The detail line, the two text panes and their legend.
void PromptComparisonDialog::build_panes(QVBoxLayout* outer)
{
    auto* detailRow = new QHBoxLayout;
    m_detail = hub_label(this, {}, 9, hub::MUTED);
    m_detail->setWordWrap(true);
    detailRow->addWidget(m_detail, 1);
    m_zoom = new QCheckBox(QStringLiteral("크게 보기"), this);
    connect(m_zoom, &QCheckBox::toggled, this, &PromptComparisonDialog::toggle_full);
    detailRow->addWidget(m_zoom);
    outer->addLayout(detailRow);

    auto* panes = new QHBoxLayout;
    for (int side = 0; side < 2; ++side) {
        auto* card = new hub::Panel(this, 12);
        auto* column = new QVBoxLayout(card->body());
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(6);
        QLabel* title = hub_label(card->body(), {}, 11, hub::INK, true);
        column->addWidget(title);
        auto* rule = new QFrame(card->body());
        rule->setFixedHeight(1);
        rule->setStyleSheet(QStringLiteral("background: %1;").arg(QLatin1String(hub::LINE)));
        column->addWidget(rule);
        auto* body = new QHBoxLayout;
        QTextEdit* edit = pane(card->body(), body);
        column->addLayout(body, 1);
        panes->addWidget(card, 1);
        (side == 0 ? m_leftLabel : m_rightLabel) = title;
        (side == 0 ? m_left : m_right) = edit;
    }
    outer->addLayout(panes, 1);

    auto* legend = new QHBoxLayout;
    legend->addWidget(hub_label(this, QStringLiteral("− 이전 내용"), 9, hub::ERROR));
    legend->addWidget(hub_label(this, QStringLiteral("+ 추가·수정된 내용"), 9, hub::SUCCESS));
    legend->addStretch(1);
    outer->addLayout(legend);
}

// The conflict buttons, the footer, the status line and the other PC's row.
void PromptComparisonDialog::build_actions(QVBoxLayout* outer)
{
    // Built only in a live window and hidden at first; render() shows the row on the official axis
    // while the snapshot has conflicts. Elsewhere these buttons do not exist, so code outside a
    // live() check tests the pointers first.
    if (live()) {
        m_resolveRow = new QWidget(this);
        auto* resolve = new QHBoxLayout(m_resolveRow);
        resolve->setContentsMargins(0, 0, 0, 0);
        m_keepMine = new hub::Button(QStringLiteral("내 설정 유지"), m_resolveRow);
        m_takeOfficial = new hub::Button(QStringLiteral("공식본 선택"), m_resolveRow);
        m_apply = new hub::Button(QStringLiteral("충돌 선택 반영"), m_resolveRow, QStringLiteral("HubPrimary.TButton"));
        connect(m_keepMine, &QPushButton::clicked, this, [this] { choose(QStringLiteral("mine")); });
        connect(m_takeOfficial, &QPushButton::clicked, this, [this] { choose(QStringLiteral("official")); });
        connect(m_apply, &QPushButton::clicked, this, &PromptComparisonDialog::apply_choices);
        resolve->addWidget(m_keepMine);
        resolve->addWidget(m_takeOfficial);
        resolve->addWidget(m_apply);
        resolve->addStretch(1);
        m_resolveRow->hide();
        outer->addWidget(m_resolveRow);
    }

    auto* footer = new QHBoxLayout;
    if (m_choice) {
        auto* cancel = new hub::Button(QStringLiteral("취소"), this);
        connect(cancel, &QPushButton::clicked, this, &QDialog::close);
        footer->addWidget(cancel);
        footer->addStretch(1);
        for (const ChoiceAction& action : m_choice->actions) {
            auto* button = new hub::Button(action.text, this,
                                           action.primary ? QStringLiteral("HubPrimary.TButton") : QStringLiteral("Hub.TButton"));
            // The callback is copied into the lambda, so the button does not depend on the action
            // list; an empty one makes the button do nothing. The window is not closed here, so a
            // callback that ends the choice must close it itself.
            const auto run = action.run;
            connect(button, &QPushButton::clicked, this, [run] {
                if (run)
                    run();
            });
            footer->addWidget(button);
        }
    } else {
        if (live()) {
            m_checkButton = new hub::Button(QStringLiteral("공식 업데이트 확인"), this, QStringLiteral("HubPrimary.TButton"));
            connect(m_checkButton, &QPushButton::clicked, this, &PromptComparisonDialog::check_official);
            auto* settings = new hub::Button(QStringLiteral("동기화 설정"), this);
            connect(settings, &QPushButton::clicked, this, &PromptComparisonDialog::open_sync_settings);
            footer->addWidget(m_checkButton);
            footer->addWidget(settings);
        }
        footer->addStretch(1);
        auto* copy = new hub::Button(QStringLiteral("버전 정보 복사"), this);
        connect(copy, &QPushButton::clicked, this, &PromptComparisonDialog::copy_identity);
        footer->addWidget(copy);
        if (m_options.on_edit) {
            auto* editButton = new hub::Button(QStringLiteral("AI로 수정·시험"), this);
            connect(editButton, &QPushButton::clicked, this, &PromptComparisonDialog::edit);
            footer->addWidget(editButton);
        }
        auto* close = new hub::Button(QStringLiteral("닫기"), this);
        connect(close, &QPushButton::clicked, this, &QDialog::close);
        footer->addWidget(close);
    }
    outer->addLayout(footer);

    m_status = hub_label(this, {}, 9, hub::MUTED);
    m_status->setWordWrap(true);
    m_status->setVisible(!m_choice);
    outer->addWidget(m_status);

    if (live()) {
        m_remoteRow = new QWidget(this);
        auto* remote = new QHBoxLayout(m_remoteRow);
        remote->setContentsMargins(0, 0, 0, 0);
        auto* compare = new hub::Button(QStringLiteral("다른 PC 수정본과 비교"), m_remoteRow, QStringLiteral("HubPlain.TButton"));
        connect(compare, &QPushButton::clicked, this, [this] { compare_remote(); });
        remote->addWidget(compare);
        remote->addStretch(1);
        m_remoteRow->hide();
        outer->addWidget(m_remoteRow);
    }
}

// Fixes the list's height to a whole number of rows: two rows are 100 pixels plus the header and
// both frame edges. More changes than that are scrolled, and the panes below get the remaining
// height.
void PromptComparisonDialog::set_list_rows(int rows)
{
    m_listRows = rows;
    const int header = m_list->header()->sizeHint().height();
    m_list->setFixedHeight(header + rows * ROW_HEIGHT + 2 * m_list->frameWidth());
}

void PromptComparisonDialog::resizeEvent(QResizeEvent* event)
{
    QDialog::resizeEvent(event);
    set_list_rows(event->size().height() < ZOOM_SWITCH_HEIGHT ? 1 : 2);
}

// Replaces the left title and the hint of whatever axis is shown; the compared texts still come
// from the axis. current_view() lays both over the axis's own words.
void PromptComparisonDialog::set_texts_override(const QString& leftTitle, const QString& hint)
{
    m_overrideLeft = leftTitle;
    m_overrideHint = hint;
    render();
}

void PromptComparisonDialog::set_status(const QString& text, bool error)
{
    m_status->setVisible(!m_choice);
    m_status->setText(text);
    m_status->setStyleSheet(QStringLiteral("color: %1; background: transparent;")
                                .arg(QLatin1String(error ? hub::ERROR : hub::MUTED)));
}

void PromptComparisonDialog::info(const QString& title, const QString& text, bool error)
{
    // Window-modal and not blocking: the poll goes on while a box is open.
    auto* box = new QMessageBox(error ? QMessageBox::Critical : QMessageBox::Information, title, text, QMessageBox::Ok, this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

// Empty means no filter: that is the data of the first entry, and also the answer when there is no
// picker.
QString PromptComparisonDialog::picker_mode() const
{
    if (!m_picker)
        return {};
    return m_picker->currentData().toString();
}

QString PromptComparisonDialog::selected_key() const
{
    const QModelIndexList rows = m_list->selectionModel()->selectedRows();
    return rows.isEmpty() ? QString() : m_model->data(rows.first(), Qt::UserRole).toString();
}

// Reads the snapshot first, so when the store throws, the old one and the widgets stay as they
// were. poll(), drain() and apply_choices() catch that. Ends with a full render().
void PromptComparisonDialog::refresh()
{
    if (m_fixed) {
        m_snapshot = *m_options.snapshot;
    } else {
        m_snapshot = m_options.store->snapshot();
    }
    if (m_picker) {
        // clear() loses the chosen entry, so it is found again by its title. When that title is
        // gone, or on the first call, index 0 for all prompts is taken.
        const QString before = m_picker->currentText();
        m_picker->clear();
        m_picker->addItem(allPrompts(), QString());
        for (const PickerEntry& entry : picker_entries(m_snapshot))
            m_picker->addItem(entry.title, entry.mode);
        const int at = m_picker->findText(before);
        m_picker->setCurrentIndex(at < 0 ? 0 : at);
    }
    if (!m_choice) {
        const SummaryTexts texts = summary_texts(m_snapshot);
        m_statusBadge->setText(texts.status_badge);
        m_lastSave->setText(texts.last_save);
        m_officialBadge->setText(texts.official_badge);
        colour(m_officialBadge, texts.official_green ? hub::SUCCESS : hub::MUTED,
               texts.official_green ? hub::SUCCESS_BG : hub::TINT);
        const Json sync = m_snapshot.value("sync", Json::object());
        set_status(sync_text(sync, m_memberOutsideStore), false);
        if (m_remoteRow)
            m_remoteRow->setVisible(sync.is_object() && sync.value("remote", Json()).is_object());
    }
    render();
}

void PromptComparisonDialog::set_axis(Axis axis)
{
    m_axis = axis;
    // The other-PC texts hold only until an axis is chosen.
    m_overrideLeft.reset();
    m_overrideHint.reset();
    render();
}

void PromptComparisonDialog::select_prompt(const QString& pickerValue)
{
    if (!m_picker)
        return;
    const int at = m_picker->findText(pickerValue);
    m_picker->setCurrentIndex(at < 0 ? 0 : at);
    render();
}

// An unknown key clears the selection. A change of selection reaches show_selected() through the
// list's signal, as no blocker is set here.
void PromptComparisonDialog::select_row(const QString& key)
{
    const int row = m_model->row_of(key);
    if (row < 0)
        m_list->clearSelection();
    else
        m_list->setCurrentIndex(m_model->index(row, 0));
}

// Three layers, later ones winning: the axis's own view, the labels of a choice, then the override
// texts. It returns a value on each path, so render() and show_selected() dereference it
// unchecked.
std::optional<AxisView> PromptComparisonDialog::current_view() const
{
    AxisView view = axis_view(m_snapshot, m_axis);
    if (m_choice) {
        view.left_title = m_choice->left_label;
        view.right_title = m_choice->right_label;
        view.hint = m_choice->hint;
    }
    if (m_overrideLeft)
        view.left_title = *m_overrideLeft;
    if (m_overrideHint)
        view.hint = *m_overrideHint;
    return view;
}

// Rebuilds what depends on the axis, the picker filter or the choices: button styles, labels,
// rows, then the panes through show_selected(). It works from m_snapshot and does not read the
// store, so refresh() must come first when the stored data moved.
void PromptComparisonDialog::render()
{
    for (int i = 0; i < m_axisButtons.size(); ++i)
        m_axisButtons.at(i)->set_style(int(m_axis) == i ? QStringLiteral("HubSelected.TButton")
                                                        : QStringLiteral("HubNav.TButton"));
    if (m_resolveRow)
        m_resolveRow->hide();
    m_model->set_heading(QStringLiteral("내용이 달라진 프롬프트  0"));

    const AxisView view = *current_view();
    m_leftLabel->setText(view.left_title);
    m_rightLabel->setText(view.right_title);
    m_axisHint->setText(axis_hint_text(view.hint, m_snapshot, choice_view()));

    const QString remembered = selected_key();
    // Holds back the selection signal until render() returns, so setting the current row below
    // does not run show_selected() on top of the call at the end.
    const QSignalBlocker block(m_list->selectionModel());
    m_model->set_rows({});

    // One side is missing, so nothing can be compared: the left pane says there is no basis, the
    // right lists the effective pack, and the conflict buttons go off. show_selected() is not
    // called, as there is no row to show.
    if (!view.left.is_object() || !view.right.is_object()) {
        m_detail->setText(QStringLiteral("기반 공식본을 확인할 수 없습니다. 기존 설정은 보존되며 차이를 추정하지 않습니다."));
        fillPlain(m_left, QStringLiteral("기준 없음"));
        fillPlain(m_right, fallback_listing(m_snapshot.value("effective", Json())));
        for (hub::Button* b : {m_keepMine, m_takeOfficial, m_apply})
            if (b)
                b->setEnabled(false);
        return;
    }

    const OriginUnits origins = origin_units(m_snapshot);
    const QString only = picker_mode();
    QList<ComparisonRowModel::Row> rows;
    m_rowData.clear();
    for (const ChangeRow& change : changed_prompts(view.left, view.right)) {
        if (!only.isEmpty() && change.id != only)
            continue;
        QString origin = origin_text(change.units, origins);
        const QStringList conflicts = row_conflicts(m_snapshot, change.id);
        // A row counts as chosen only when each of its conflicts has an entry in m_choices: with
        // two conflicts and one choice the mark is left off.
        if (!conflicts.isEmpty() &&
            std::all_of(conflicts.begin(), conflicts.end(), [&](const QString& id) { return m_choices.contains(id.toStdString()); }))
            origin += QStringLiteral(" · 선택됨");
        QStringList parts;
        if (change.added)
            parts << QStringLiteral("새로 추가");
        else if (change.removed)
            parts << QStringLiteral("삭제됨");
        parts << changed_parts(change.units);
        // Both packs are given for the title, as an added prompt is only in the right one and a
        // removed prompt only in the left.
        rows.append({change.id, prompt_title(change.id, {view.right, view.left}) + u'\n' + parts.join(QStringLiteral(" · ")),
                     origin});
        m_rowData.insert(change.id, change);
    }
    m_model->set_rows(rows);
    m_model->set_heading(QStringLiteral("내용이 달라진 프롬프트  ") + QString::number(rows.size()));
    if (!rows.isEmpty()) {
        // Keeps the earlier selection if that prompt still differs and passes the filter;
        // otherwise the first row is taken, so a list with rows has one selected.
        int row = m_model->row_of(remembered);
        if (row < 0)
            row = 0;
        m_list->setCurrentIndex(m_model->index(row, 0));
        m_list->scrollTo(m_model->index(row, 0));
    }
    // Looks at the conflicts of the whole snapshot, not just the listed rows, so the buttons stay
    // visible when the picker filter hides the prompts concerned.
    if (m_resolveRow)
        m_resolveRow->setVisible(m_axis == Axis::Official && !all_conflicts(m_snapshot).isEmpty());
    show_selected();
}

// Fills the detail line and the panes for the selected row, using what render() stored in
// m_rowData. Called by the list's selection signal, at the end of render() and after toggling the
// large view.
void PromptComparisonDialog::show_selected()
{
    const AxisView view = *current_view();
    const QString key = selected_key();
    const auto found = m_rowData.constFind(key);
    if (key.isEmpty() || found == m_rowData.constEnd()) {
        // The no-difference texts are only true when both sides exist; otherwise what render()
        // wrote about the missing basis stays.
        if (view.left.is_object() && view.right.is_object()) {
            m_detail->setText(QStringLiteral("이 비교 기준에서 차이가 없습니다."));
            fillPlain(m_left, QStringLiteral("차이 없음"));
            fillPlain(m_right, QStringLiteral("차이 없음"));
        }
        for (hub::Button* b : {m_keepMine, m_takeOfficial})
            if (b)
                b->setEnabled(false);
        if (m_apply)
            m_apply->setEnabled(false);
        return;
    }
    const ChangeRow& row = *found;
    const QStringList conflicts = row_conflicts(m_snapshot, key);
    const QStringList everyConflict = all_conflicts(m_snapshot);
    if (live()) {
        const bool choosable = !conflicts.isEmpty() && m_axis == Axis::Official;
        m_keepMine->setEnabled(choosable);
        m_takeOfficial->setEnabled(choosable);
        // Applying needs a choice for every conflict in the snapshot, also those of other prompts:
        // with three conflicts and two choices the button stays off.
        m_apply->setEnabled(!everyConflict.isEmpty() &&
                            std::all_of(everyConflict.begin(), everyConflict.end(),
                                        [&](const QString& id) { return m_choices.contains(id.toStdString()); }));
    }
    const QStringList parts = changed_parts(row.units);
    QString detail = prompt_title(key, {view.right, view.left}) + QStringLiteral(" · ") +
                     (parts.isEmpty() ? QStringLiteral("본문") : parts.join(QStringLiteral(" · ")));
    if (!conflicts.isEmpty()) {
        detail += QStringLiteral(" · 충돌 ") + QString::number(conflicts.size()) +
                  QStringLiteral("곳: 선택 전까지 현재 적용본 유지");
        QSet<QString> sides;
        bool all = true;
        for (const QString& id : conflicts) {
            if (!m_choices.contains(id.toStdString()))
                all = false;
            else
                sides.insert(str(m_choices.at(id.toStdString())));
        }
        // Names the side only when all conflicts of the row are chosen and agree; one open
        // conflict, or one of each side, adds nothing.
        if (all && sides.size() == 1)
            detail += QStringLiteral(" · 선택: ") +
                      (*sides.begin() == QLatin1String("mine") ? QStringLiteral("내 설정") : QStringLiteral("공식본"));
    }
    m_detail->setText(detail);
    const Marking marking = mark_texts(row.before, row.after);
    fill(m_left, marking.left);
    fill(m_right, marking.right);
    scrollTo(m_left, marking.left.first_change);
    scrollTo(m_right, marking.right.first_change);
}

// Gives every conflict of the selected prompt the same side, stored under the conflict's id. This
// lives only in m_choices until apply_choices(), and a later call replaces the earlier side.
// render() then updates the row mark and the buttons.
void PromptComparisonDialog::choose(const QString& side)
{
    const QStringList conflicts = row_conflicts(m_snapshot, selected_key());
    if (conflicts.isEmpty()) {
        info(QString::fromUtf8(COMPARE_TITLE), QStringLiteral("공식 업데이트 탭에서 충돌한 프롬프트를 선택하세요."));
        return;
    }
    for (const QString& id : conflicts)
        m_choices[id.toStdString()] = side.toStdString();
    render();
}

void PromptComparisonDialog::apply_choices()
{
    const QString title = QString::fromUtf8(COMPARE_TITLE);
    const Json baseline = m_snapshot.value("baseline", Json());
    const Json official = m_snapshot.value("official", Json());
    if (!baseline.is_object() || !official.is_object() || !m_options.store) {
        info(title, QStringLiteral("기반 공식본이 확인되지 않아 자동 병합할 수 없습니다."));
        return;
    }
    try {
        // A trial merge, used only for its list of open conflicts; the merged pack is not passed
        // on. The store gets the same choices afterwards.
        const MergeResult merged = merge_packs(baseline, m_snapshot.value("effective", Json()), official, m_choices);
        if (!merged.conflicts.isEmpty()) {
            info(title, QStringLiteral("아직 선택하지 않은 충돌이 ") + QString::number(merged.conflicts.size()) +
                            QStringLiteral("개 있습니다."));
            return;
        }
        // The current id from the snapshot goes along, so the store can tell that the pack in use
        // has moved since this window read it.
        m_options.store->accept_official(official, std::nullopt, str(m_snapshot.value("current", Json())), m_choices);
    } catch (const std::exception& error) {
        // The store refused (the pack in use moved, or the account changed): the choices stay.
        info(title, failure_message(error), true);
        return;
    }
    // Cleared only after the store accepted. A refresh() that fails now goes to the status line,
    // not to an error box about applying, since the change is already accepted; on_change still
    // runs.
    m_choices = Json::object();
    try {
        refresh();
    } catch (const std::exception& error) {
        set_status(failure_message(error), true);
    }
    if (m_options.on_change)
        m_options.on_change();
}

void PromptComparisonDialog::edit()
{
    if (!m_options.on_edit)
        return;
    QString key = selected_key();
    // Without a selected row the picker's prompt is passed on, and without that the text for all
    // prompts. on_edit therefore receives either a prompt's key or that fixed text, never an empty
    // string.
    if (key.isEmpty())
        key = m_picker && !picker_mode().isEmpty() ? picker_mode() : allPrompts();
    m_options.on_edit(key);
}

void PromptComparisonDialog::copy_identity()
{
    QGuiApplication::clipboard()->setText(identity_lines(m_snapshot));
}

void PromptComparisonDialog::toggle_full(bool on)
{
    if (on) {
        // Noted before maximizing, as geometry() would give the large size afterwards. The way
        // back sets the old state and, only if that was neither maximized nor full screen, the old
        // rectangle as well.
        m_zoomGeometry = geometry();
        m_zoomState = windowState();
        setWindowState(windowState() | Qt::WindowMaximized);
    } else {
        const Qt::WindowStates state = m_zoomState;
        setWindowState(state);
        if (!(state & (Qt::WindowMaximized | Qt::WindowFullScreen)) && m_zoomGeometry)
            setGeometry(*m_zoomGeometry);
    }
    set_list_rows(2);
    show_selected();
}

// ---- server actions ------------------------------------------------------------------

void PromptComparisonDialog::start_action(
    std::function<void(PromptProfiles&, const Json&, const QString&)> work, std::function<void()> done)
{
    // Runs work on a pool thread and queues its outcome; done is called later by drain() on the
    // window's thread, and only after success. work must keep to its arguments and not touch
    // widgets.
    if (!live())
        return;
    set_status(QStringLiteral("서버 확인 중…"), false);
    // Counts jobs under way, as check_official() and sync() may overlap. drain() gives the button
    // back at zero: with two jobs, after the second result.
    ++m_pending;
    m_checkButton->setText(QStringLiteral("확인 중…"));
    m_checkButton->setEnabled(false);
    // The worker holds only shared state: the store, the queue, the binding
    // and the version. A window closed meanwhile never reads the queue.
    auto shared = m_shared;
    auto store = m_options.store;
    // Read here so the job keeps the binding it was started with, even if the account changes
    // while it waits in the pool.
    const Json identity = store->identity();
    const QString version = m_options.version;
    QThreadPool::globalInstance()->start([shared, store, identity, version, work = std::move(work),
                                          done = std::move(done)]() mutable {
        nameThread("QuillorbitPromptCompare");
        Shared::Entry entry;
        try {
            work(*store, identity, version);
            entry.done = std::move(done);
        } catch (const std::exception& error) {
            entry.error = failure_message(error);
        } catch (...) {
            entry.error = QStringLiteral("알 수 없는 오류");
        }
        const std::lock_guard lock(shared->mutex);
        shared->queue.push_back(std::move(entry));
    });
}

void PromptComparisonDialog::check_official()
{
    QPointer<PromptComparisonDialog> self(this);
    start_action(
        [](PromptProfiles& store, const Json& identity, const QString& version) {
            const auto client = client_from_config(version, identity);
            qo::prompts::check_official(store, *client);
        },
        [self] {
            if (self)
                self->set_status(QStringLiteral("공식 프롬프트 확인 완료"), false);
        });
}

void PromptComparisonDialog::sync()
{
    // No done step: drain() refreshes the window after any job, and that already shows the new
    // sync text.
    start_action(
        [](PromptProfiles& store, const Json& identity, const QString& version) {
            const auto client = client_from_config(version, identity);
            sync_once(store, *client, true);
        },
        {});
}

// One tick: check the account binding, then look for a moved state, then handle finished jobs.
// Both early returns come before the timer restart, so a window closed here polls no more. A
// window that is not live only drains its queue.
void PromptComparisonDialog::poll()
{
    if (live()) {
        const Json identity = m_options.store->identity();
        if (!identity.is_null()) {
            try {
                assert_identity(identity);
            } catch (const PromptIdentityUnavailable&) {
                close(); // the account changed: silently
                return;
            } catch (const std::exception& error) {
                set_status(failure_message(error), true);
            }
        }
        // Skipped while a job runs, so the checking text stays in the status line and the list is
        // not rebuilt meanwhile.
        if (m_pending == 0) {
            try {
                // Ids first: the packs are read only when the state moved.
                const Json state = m_options.store->state();
                const Json sync = state.value("sync", Json::object());
                set_status(sync_text(sync, m_memberOutsideStore), sync_in_error(sync));
                // Either a new pack in use, or another PC's copy appearing, changing or going
                // away, calls for a refresh; two null ids count as no change.
                if (state.value("current", Json()) != m_snapshot.value("current", Json()) ||
                    remote_id(sync) != remote_id(m_snapshot.value("sync", Json::object())))
                    refresh();
            } catch (const PromptConflict&) {
                close(); // the store is no longer this account's, or lost its revision
                return;
            } catch (const std::exception& error) {
                // A busy or unreadable database: show it and poll on.
                set_status(failure_message(error), true);
            }
        }
    }
    drain();
    m_poll->start(POLL_MS);
}

void PromptComparisonDialog::drain()
{
    std::deque<Shared::Entry> entries;
    {
        // Takes the whole queue at once and releases the lock, so refresh() and the callbacks run
        // without blocking a worker that wants to report.
        const std::lock_guard lock(m_shared->mutex);
        entries.swap(m_shared->queue);
    }
    for (Shared::Entry& entry : entries) {
        m_pending = std::max(0, m_pending - 1);
        if (m_pending == 0) {
            m_checkButton->setText(QStringLiteral("공식 업데이트 확인"));
            m_checkButton->setEnabled(true);
        }
        try {
            // Comes before the status is written, since refresh() puts its own sync text there. If
            // it fails too, the job's own error is kept and shown.
            refresh();
        } catch (const std::exception& error) {
            if (!entry.error)
                entry.error = failure_message(error);
        }
        if (entry.error)
            set_status(*entry.error, true);
        else {
            // Puts the text left by refresh() in the normal colour; a done step may then write its
            // own message over it.
            set_status(m_status->text(), false);
            if (entry.done)
                entry.done();
        }
        // Called for each entry, failed ones as well, so a call does not prove that something
        // changed.
        if (m_options.on_change)
            m_options.on_change();
    }
}

// A non-null parent owns the dialog through Qt's object tree; the returned pointer gives no
// ownership and goes stale when the dialog is deleted. An exception from the constructor reaches
// the caller before show_over() runs.
PromptComparisonDialog* open_prompt_comparison(QWidget* parent, ComparisonOptions options)
{
    auto* dialog = new PromptComparisonDialog(parent, std::move(options));
    show_over(dialog, parent);
    return dialog;
}

} // namespace qo::ui::prompts
