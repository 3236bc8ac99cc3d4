/*
 * Runs the window that lists an account's personal prompts and its trash, and the viewer for one
 * prompt's versions. Slow calls are packed as a Work function that run() executes on a detached
 * thread; the outcome goes into a queue in Shared, and poll(), on a 100 ms timer, calls the
 * matching Done function on the UI thread. One such job runs at a time, marked by m_busy.
 * refresh() sets m_identity and m_reviewed, on which later changes are based, and a successful
 * change ends in another refresh(). Separate threads keep checking the account and close the
 * window once it no longer holds.
 */
#include "ui/prompts/prompt_management_dialog.h"

#include "base/errors.h"
#include "core/prompt_compare/prompt_comparison.h"
#include "core/prompt_sync/prompt_deletion.h"
#include "core/prompts/prompt_pack.h"
#include "core/prompts/store_binding.h"
#include "core/prompts/text_util.h"
#include "ui/prompt_compare/prompt_comparison_dialog.h"
#include "ui/prompt_compare/window_parts.h"
#include "ui/toolkit/hub_buttons.h"
#include "ui/toolkit/hub_panels.h"
#include "ui/toolkit/hub_theme.h"
#include "ui/toolkit/slim_scrollbar.h"
#include "ui/toolkit/tk_compat.h"
#include "ui/toolkit/window_geometry.h"
#include "ui/toolkit/window_presentation.h"
#include "utils/logging.h"

#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QScreen>
#include <QStandardItemModel>
#include <QTextEdit>
#include <QTimer>
#include <QTreeView>
#include <QVBoxLayout>
#include <deque>
#include <mutex>
#include <pthread.h>
#include <thread>

namespace qo::ui::prompts {

using namespace qo::prompts;
using qo::prompts::text::str;

namespace {

// Milliseconds since the first call, from a timer that does not follow changes of the system time,
// so the one-second spacing in poll_identity() holds. Only the difference between two readings has
// a meaning.
qint64 monotonicMs()
{
    static QElapsedTimer clock = [] {
        QElapsedTimer c;
        c.start();
        return c;
    }();
    return clock.elapsed();
}

void nameThread(const char* name) { pthread_setname_np(pthread_self(), name); }

// The list of one tab, with the look of the comparison window's list.
QTreeView* makeList(QWidget* parent, QStandardItemModel* model, const QList<std::tuple<QString, int, bool>>& columns,
                    QHBoxLayout* row)
{
    auto* list = new QTreeView(parent);
    list->setModel(model);
    QStringList headings;
    for (const auto& column : columns)
        headings << std::get<0>(column);
    // Setting the headings also creates the model's columns, so this has to come before the header
    // calls below, which address sections by index.
    model->setHorizontalHeaderLabels(headings);
    list->setRootIsDecorated(false);
    list->setUniformRowHeights(true);
    list->setSelectionMode(QAbstractItemView::ExtendedSelection);
    list->setSelectionBehavior(QAbstractItemView::SelectRows);
    list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    list->setFrameShape(QFrame::NoFrame);
    list->setFont(hub::font(10));
    // The item height is 40 times ui_scale(), so a scale of 1.5 gives 60px. It fills %7 through a
    // second arg() call, after the first has used up %1 to %6.
    const int rowHeight = qRound(40 * hub::ui_scale(parent));
    list->setStyleSheet(QStringLiteral("QTreeView { background: %1; color: %2; border: 0; }"
                                       "QTreeView::item { height: %7px; }"
                                       "QTreeView::item:selected { background: %3; color: %4; }"
                                       "QHeaderView::section { background: %5; color: %6; padding: 6px 8px; border: 0; }")
                            .arg(QLatin1String(hub::WHITE), QLatin1String(hub::INK), QLatin1String(hub::SOFT),
                                 QLatin1String(hub::PURPLE), QLatin1String(hub::TINT), QLatin1String(hub::MUTED))
                            .arg(rowHeight));
    list->header()->setFont(hub::font(9));
    list->header()->setStretchLastSection(false);
    for (int i = 0; i < columns.size(); ++i) {
        // A column is given as heading, starting width and flag. With the flag set it takes up
        // spare room; otherwise the user can drag its width, down to the minimum of 80 that the
        // min() below yields.
        list->header()->resizeSection(i, std::get<1>(columns[i]));
        list->header()->setSectionResizeMode(i, std::get<2>(columns[i]) ? QHeaderView::Stretch : QHeaderView::Interactive);
    }
    list->header()->setMinimumSectionSize(std::min(120, 80));
    row->addWidget(list, 1);
    add_slim_scrollbar(row, list, parent);
    return list;
}

// Any tab name but "trash" gets the text for the active list; hintText() works the same way.
QString emptyText(const QString& tab)
{
    return tab == QLatin1String("trash") ? QStringLiteral("휴지통이 비어 있습니다.")
                                         : QStringLiteral("개인 수정한 프롬프트가 없습니다.\n모든 프롬프트가 공식본을 사용하고 있습니다.");
}

QString hintText(const QString& tab)
{
    return tab == QLatin1String("trash")
               ? QStringLiteral("복원하면 프롬프트와 과거 이력이 함께 돌아옵니다. 복원 기한이 지나면 서버에서 정리되어 되돌릴 수 없습니다.")
               : QStringLiteral("선택한 프롬프트와 과거 이력을 휴지통으로 옮기면 해당 프롬프트는 공식본으로 돌아갑니다. 30일 안에 "
                                "복원할 수 있고, 다른 기기에는 다음 동기화 때 반영됩니다.");
}

const char* const PENDING_INK = "#8a5a10";

} // namespace

// ---- the history viewer -----------------------------------------------------------------

PromptHistoryViewer::PromptHistoryViewer(QWidget* parent) : QDialog(parent)
{
    // Swaps the dialog window type for a plain top-level one and keeps the other flags. The viewer
    // is still a child object of its parent and is deleted with it.
    setWindowFlags((windowFlags() & ~Qt::WindowType_Mask) | Qt::Window);
    // Closing the viewer deletes the object, so a plain pointer to it must not be used after that.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QStringLiteral("Quillorbit · 프롬프트 내용·이력"));
    hub::initialize_window(this);
    place_window(this, {980, 680}, {760, 500});

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(22, 18, 22, 18);
    outer->setSpacing(3);
    m_title = hub_label(this, {}, 19, hub::INK, true);
    outer->addWidget(m_title);
    m_subtitle = hub_label(this, {}, 9, hub::MUTED, false, true);
    outer->addWidget(m_subtitle);
    outer->addSpacing(11);

    auto* panes = new QHBoxLayout;
    panes->setSpacing(12);
    auto* left = new hub::Panel(this, 6);
    auto* leftRow = new QHBoxLayout(left->body());
    leftRow->setContentsMargins(0, 0, 0, 0);
    m_model = new QStandardItemModel(this);
    m_list = makeList(left->body(), m_model, {{QStringLiteral("버전"), 150, true}, {QStringLiteral("구분"), 130, false}}, leftRow);
    // makeList() allows several selected rows; here the right side shows a single text, so one is
    // the limit.
    m_list->setSelectionMode(QAbstractItemView::SingleSelection);
    m_list->setMinimumWidth(300);
    connect(m_list->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] { show_selected(); });
    panes->addWidget(left);
    auto* right = new hub::Panel(this, 12);
    auto* column = new QVBoxLayout(right->body());
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    m_versionLabel = hub_label(right->body(), {}, 11, hub::INK, true);
    column->addWidget(m_versionLabel);
    auto* rule = new QFrame(right->body());
    rule->setFixedHeight(1);
    rule->setStyleSheet(QStringLiteral("background: %1;").arg(QLatin1String(hub::LINE)));
    column->addWidget(rule);
    auto* textRow = new QHBoxLayout;
    textRow->setSpacing(6);
    m_text = new QTextEdit(right->body());
    m_text->setReadOnly(true);
    m_text->setFrameShape(QFrame::NoFrame);
    m_text->setFont(hub::font(11));
    m_text->setStyleSheet(QStringLiteral("QTextEdit { background: %1; color: %2; selection-background-color: %3; "
                                         "selection-color: %2; }")
                              .arg(QLatin1String(hub::WHITE), QLatin1String(hub::INK), QLatin1String(hub::SOFT)));
    textRow->addWidget(m_text, 1);
    add_slim_scrollbar(textRow, m_text, right->body());
    column->addLayout(textRow, 1);
    panes->addWidget(right, 1);
    outer->addLayout(panes, 1);

    auto* footer = new QHBoxLayout;
    footer->setContentsMargins(0, 14, 0, 0);
    m_copy = new hub::Button(QStringLiteral("이 버전 내용 복사"), this);
    connect(m_copy, &QPushButton::clicked, this, &PromptHistoryViewer::copy);
    footer->addWidget(m_copy);
    footer->addSpacing(12);
    m_copied = hub_label(this, {}, 9, hub::SUCCESS);
    footer->addWidget(m_copied);
    footer->addStretch(1);
    auto* close = new hub::Button(QStringLiteral("닫기"), this);
    connect(close, &QPushButton::clicked, this, &QDialog::close);
    footer->addWidget(close);
    outer->addLayout(footer);
    // No versions are set yet, so this puts the placeholder line into the text box.
    show_selected();
}

// Rows are appended in the order of versions, so a row number is also the index into m_versions;
// show_selected() and copy() depend on that. Sorting the model alone would make them pick the
// wrong version.
void PromptHistoryViewer::show_versions(const QString& name, const QString& subtitle, const QList<HistoryVersion>& versions)
{
    m_title->setText(name);
    m_subtitle->setText(subtitle);
    m_versions = versions;
    m_model->removeRows(0, m_model->rowCount());
    for (int i = 0; i < versions.size(); ++i) {
        auto* when = new QStandardItem(versions[i].when);
        when->setData(QString::number(i), Qt::UserRole);
        m_model->appendRow({when, new QStandardItem(versions[i].kind)});
    }
    if (!versions.isEmpty()) {
        m_list->selectionModel()->select(m_model->index(0, 0),
                                         QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        m_list->scrollTo(m_model->index(0, 0));
    }
    // Selecting row 0 already leads here through the signal. An empty list has no row to select,
    // and this call then shows the placeholder.
    show_selected();
    show();
    present_tk_window(this);
    raise();
    activateWindow();
}

QString PromptHistoryViewer::shown_text() const { return m_text->toPlainText(); }

// Clears the copied note too, since it spoke of the version shown before. The row is checked
// against m_versions because a selection signal can arrive while show_versions() is still
// exchanging the rows.
void PromptHistoryViewer::show_selected()
{
    const QModelIndexList rows = m_list->selectionModel()->selectedRows();
    m_copied->clear();
    if (rows.isEmpty() || rows.first().row() >= m_versions.size()) {
        m_versionLabel->clear();
        m_text->setPlainText(QStringLiteral("표시할 버전이 없습니다."));
        return;
    }
    const HistoryVersion& version = m_versions.at(rows.first().row());
    m_versionLabel->setText(version.kind + QStringLiteral(" · ") + version.when);
    m_text->setPlainText(version.text);
}

// Takes the text from m_versions rather than from the box, so the clipboard does not depend on how
// the text widget converts its content. Without a valid row the clipboard is left as it was.
void PromptHistoryViewer::copy()
{
    const QModelIndexList rows = m_list->selectionModel()->selectedRows();
    if (rows.isEmpty() || rows.first().row() >= m_versions.size())
        return;
    QGuiApplication::clipboard()->clear();
    QGuiApplication::clipboard()->setText(m_versions.at(rows.first().row()).text);
    m_copied->setText(QStringLiteral("클립보드에 복사했습니다."));
}

// ---- worker hand-off ----------------------------------------------------------------------

// All a worker thread holds: the queues. A window that is gone never reads them.
struct PromptManagement::Result {
    // Set in place of an outcome when the account check fails: poll() then closes the window and
    // calls no done function.
    bool closeMarker = false;
    // Touches the window, so the worker just carries it from run() to poll(), which calls it on
    // the UI thread.
    Done done;
    Json value;
    // Empty means success; done functions test this before they read the value.
    QString error;
    bool operation = false;
    // Whether a change is still unconfirmed. It has no value when that could not be read, or when
    // the job was no operation.
    std::optional<bool> pending;
};

// Held by shared_ptr in the window and in the running threads, so a thread that finishes after the
// window is deleted still has a valid queue to write to. The mutex covers both queues.
struct PromptManagement::Shared {
    std::mutex mutex;
    std::deque<Result> results;
    // The identity that was checked, and whether it still held.
    std::deque<std::pair<Json, bool>> identities;
};

// ---- the window ---------------------------------------------------------------------------

PromptManagement::PromptManagement(QWidget* parent, QString version, std::function<void()> on_change)
    : QDialog(parent), m_version(std::move(version)), m_onChange(std::move(on_change)), m_shared(std::make_shared<Shared>())
{
    setWindowFlags((windowFlags() & ~Qt::WindowType_Mask) | Qt::Window);
    setWindowTitle(QStringLiteral("Quillorbit · 내 개인 프롬프트 관리"));
    hand_off_grab(this);
    hub::initialize_window(this);
    // Blocks until answered and returns true for Yes alone; No is the preset button, so pressing
    // Enter does not confirm. exec() runs its own event loop, which means that poll() goes on, and
    // may even close the window, while the question is open.
    ask = [this](const QString& title, const QString& text, bool warning) {
        QMessageBox box(warning ? QMessageBox::Warning : QMessageBox::Question, title, text,
                        QMessageBox::Yes | QMessageBox::No, this);
        box.setDefaultButton(QMessageBox::No);
        return box.exec() == QMessageBox::Yes;
    };
    // show_tab() uses the buttons, frames and labels made here, so build() has to run first. The
    // timer in turn has to exist before the answer to refresh() can be collected, since that comes
    // back through poll().
    build();
    place_window(this, {940, 680}, {780, 580});
    show_tab(QStringLiteral("active"));

    m_poll = new QTimer(this);
    // Single shot: poll() starts it again itself, so a slow done function cannot pile up further
    // ticks.
    m_poll->setSingleShot(true);
    connect(m_poll, &QTimer::timeout, this, &PromptManagement::poll);
    m_poll->start(100);
    refresh();
}

PromptManagement::~PromptManagement()
{
    // Covers a window deleted by its parent without close_window(). Running threads are not
    // joined; they finish on their own and write to the shared queues.
    m_closed = true;
    if (m_poll)
        m_poll->stop();
}

void PromptManagement::build()
{
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(22, 18, 22, 18);
    outer->setSpacing(0);
    // Registers the button under a name. show_tab(), repaint_empty() and update_actions() look
    // buttons up by these names, so a name changed here has to be changed there too.
    auto addButton = [this](const QString& name, const QString& text, QWidget* parent, bool primary,
                            std::function<void()> run) {
        auto* b = new hub::Button(text, parent, primary ? QStringLiteral("HubPrimary.TButton") : QStringLiteral("Hub.TButton"));
        connect(b, &QPushButton::clicked, this, [run] { run(); });
        m_buttons.insert(name, b);
        return b;
    };

    auto* heading = new QHBoxLayout;
    auto* titles = new QVBoxLayout;
    titles->setSpacing(3);
    titles->addWidget(hub_label(this, QStringLiteral("내 개인 프롬프트"), 19, hub::INK, true));
    titles->addWidget(hub_label(this,
                            QStringLiteral("로그인한 회원 계정에 저장된 개인 프롬프트만 표시합니다. 공식본과 다른 회원의 자료는 바뀌지 않습니다."),
                            9, hub::MUTED, false, true));
    heading->addLayout(titles, 1);
    heading->addSpacing(16);
    heading->addWidget(addButton(QStringLiteral("refresh"), QStringLiteral("새로 확인"), this, false, [this] { refresh(); }), 0,
                       Qt::AlignTop);
    outer->addLayout(heading);

    outer->addSpacing(14);
    auto* account = new hub::Panel(this, 12);
    auto* accountRow = new QHBoxLayout(account->body());
    accountRow->setContentsMargins(0, 0, 0, 0);
    m_chip = new hub::Chip(account->body(), QStringLiteral("계정 확인 중"), QStringLiteral("muted"));
    accountRow->addWidget(m_chip);
    accountRow->addSpacing(12);
    m_account = hub_label(account->body(), {}, 10, hub::INK, true);
    accountRow->addWidget(m_account);
    accountRow->addSpacing(10);
    m_member = hub_label(account->body(), {}, 9, hub::MUTED);
    accountRow->addWidget(m_member);
    accountRow->addStretch(1);
    outer->addWidget(account);

    m_notice = new hub::Panel(this, 10, hub::qcolor(hub::WARN_SOFT), hub::qcolor(hub::WARN_SOFT));
    auto* noticeRow = new QHBoxLayout(m_notice->body());
    noticeRow->setContentsMargins(0, 0, 0, 0);
    auto* noticeText = hub_label(m_notice->body(),
                             QStringLiteral("완료 여부를 확인하지 못한 작업이 있습니다. 새 작업 전에 서버 결과를 먼저 확인하세요."), 9,
                             PENDING_INK, false, true);
    noticeRow->addWidget(noticeText, 1);
    noticeRow->addWidget(addButton(QStringLiteral("resolve"), QStringLiteral("미확인 작업 확인"), m_notice->body(), false,
                                   [this] { resolve(); }));
    outer->addSpacing(10);
    outer->addWidget(m_notice);
    m_notice->hide();

    outer->addSpacing(16);
    auto* track = new hub::Panel(this, 3, hub::qcolor(hub::SEGMENT_BG), hub::qcolor(hub::SEGMENT_BG), 10.0);
    auto* trackRow = new QHBoxLayout(track->body());
    trackRow->setContentsMargins(0, 0, 0, 0);
    trackRow->setSpacing(1);
    for (const auto& [tab, text] : {std::pair{QStringLiteral("active"), QStringLiteral("사용 중")},
                                    std::pair{QStringLiteral("trash"), QStringLiteral("휴지통")}}) {
        // A copy for the lambda, because a structured binding cannot be captured before C++20.
        const QString shown = tab;
        auto* b = addButton(QStringLiteral("tab_") + tab, text, track->body(), false, [this, shown] { show_tab(shown); });
        b->setFocusPolicy(Qt::NoFocus);
        trackRow->addWidget(b);
    }
    auto* trackLine = new QHBoxLayout;
    trackLine->addWidget(track);
    trackLine->addStretch(1);
    outer->addLayout(trackLine);
    outer->addSpacing(10);

    auto* listPanel = new hub::Panel(this, 6);
    auto* listColumn = new QVBoxLayout(listPanel->body());
    listColumn->setContentsMargins(0, 0, 0, 0);
    // One tab: a frame in the panel holding its list and scrollbar.
    auto tab = [this, listPanel, listColumn](QWidget*& frame, QStandardItemModel*& model,
                                             const QList<std::tuple<QString, int, bool>>& columns) {
        frame = new QWidget(listPanel->body());
        auto* row = new QHBoxLayout(frame);
        row->setContentsMargins(0, 0, 0, 0);
        model = new QStandardItemModel(this);
        QTreeView* list = makeList(frame, model, columns, row);
        listColumn->addWidget(frame, 1);
        return list;
    };
    // The headings have to match the rows built in populate(): a row there has the id in front,
    // then one entry for each heading here, in the same order.
    m_activeList = tab(m_activeFrame, m_activeModel,
                       {{QStringLiteral("프롬프트"), 300, true},
                        {QStringLiteral("상태"), 170, false},
                        {QStringLiteral("이력"), 80, false},
                        {QStringLiteral("마지막 수정"), 170, false}});
    m_trashList = tab(m_trashFrame, m_trashModel,
                      {{QStringLiteral("프롬프트"), 300, true},
                       {QStringLiteral("삭제한 날"), 170, false},
                       {QStringLiteral("복원 기한"), 230, false}});
    for (QTreeView* list : {m_activeList, m_trashList}) {
        connect(list->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] { update_actions(); });
        const QString tab = list == m_trashList ? QStringLiteral("trash") : QStringLiteral("active");
        // details() itself checks that one row is selected and that no job runs, so a double click
        // needs no test here.
        connect(list, &QTreeView::doubleClicked, this, [this, tab] { details(tab); });
    }
    // Not part of the layout: it floats over the list, and repaint_empty() places it by hand.
    m_empty = new QLabel(listPanel->body());
    m_empty->setAlignment(Qt::AlignCenter);
    m_empty->setFont(hub::font(10));
    m_empty->setStyleSheet(QStringLiteral("color: %1; background: %2;").arg(QLatin1String(hub::MUTED), QLatin1String(hub::WHITE)));
    m_empty->hide();
    outer->addWidget(listPanel, 1);

    outer->addSpacing(12);
    m_activeActions = new QWidget(this);
    auto* activeActions = new QHBoxLayout(m_activeActions);
    activeActions->setContentsMargins(0, 0, 0, 0);
    activeActions->addWidget(addButton(QStringLiteral("active_details"), QStringLiteral("내용·이력 보기"), m_activeActions,
                                       false, [this] { details(QStringLiteral("active")); }));
    activeActions->addSpacing(8);
    activeActions->addWidget(
        addButton(QStringLiteral("delete"), QStringLiteral("선택 삭제"), m_activeActions, false, [this] { remove(false); }));
    activeActions->addStretch(1);
    activeActions->addWidget(
        addButton(QStringLiteral("reset"), QStringLiteral("전체 초기화"), m_activeActions, false, [this] { remove(true); }));
    outer->addWidget(m_activeActions);
    m_trashActions = new QWidget(this);
    auto* trashActions = new QHBoxLayout(m_trashActions);
    trashActions->setContentsMargins(0, 0, 0, 0);
    trashActions->addWidget(addButton(QStringLiteral("trash_details"), QStringLiteral("내용·이력 보기"), m_trashActions, false,
                                      [this] { details(QStringLiteral("trash")); }));
    trashActions->addStretch(1);
    trashActions->addWidget(
        addButton(QStringLiteral("restore"), QStringLiteral("선택 복원"), m_trashActions, true, [this] { restore(); }));
    outer->addWidget(m_trashActions);

    outer->addSpacing(10);
    m_hint = hub_label(this, {}, 9, hub::MUTED, false, true);
    outer->addWidget(m_hint);

    outer->addSpacing(14);
    auto* footer = new QHBoxLayout;
    m_status = hub_label(this, {}, 9, hub::MUTED, false, true);
    footer->addWidget(m_status, 1);
    footer->addSpacing(12);
    footer->addWidget(addButton(QStringLiteral("close"), QStringLiteral("닫기"), this, false, [this] { close_window(); }));
    outer->addLayout(footer);
}

bool PromptManagement::alive() const { return !m_closed; }

// Brings a window that already exists to the front and reloads its lists. While another job runs
// the reload is skipped, because refresh() returns early then.
void PromptManagement::present()
{
    show();
    present_tk_window(this);
    raise();
    activateWindow();
    refresh();
}

// Returns false only when the user chooses to stay. The question comes up for a running change,
// not for a plain read such as refresh(), and the job goes on in its thread either way. m_closed
// is set before QDialog::close() so that closeEvent() lets the close through instead of asking
// again.
bool PromptManagement::close_window()
{
    if (m_closed)
        return true;
    if (m_operating &&
        !ask(QStringLiteral("작업 진행 중"),
             QStringLiteral("서버 작업이 진행 중입니다. 창을 닫아도 작업은 계속되며, 결과는 다시 열었을 때 확인할 수 있습니다. 닫을까요?"),
             false))
        return false;
    m_closed = true;
    m_restoring.reset();
    if (m_poll)
        m_poll->stop();
    QDialog::close();
    // Deletion waits for the event loop, as this may be running inside one of the window's own
    // button or key handlers.
    deleteLater();
    return true;
}

// A close from the title bar arrives here first and is handed to close_window(), so the question
// is asked on that path too; a refusal ignores the event and the window stays. Once m_closed is
// set, the event goes through without a question.
void PromptManagement::closeEvent(QCloseEvent* event)
{
    if (!m_closed && !close_window()) {
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

void PromptManagement::keyPressEvent(QKeyEvent* event)
{
    // Escape takes the same way as the close button, with its question and cleanup, rather than
    // QDialog's own reject().
    if (event->key() == Qt::Key_Escape) {
        close_window();
        return;
    }
    QDialog::keyPressEvent(event);
}

void PromptManagement::resizeEvent(QResizeEvent* event)
{
    QDialog::resizeEvent(event);
    // The empty-list text stays in the middle of the list.
    QTimer::singleShot(0, this, [this] {
        // Runs on a later turn of the event loop, so that the nested layouts have placed the list
        // before its centre is read. By then the window may have been closed while the object
        // still waits for deletion.
        if (!m_closed)
            repaint_empty();
    });
}

// The forced counterpart of close_window(): the account behind the lists no longer holds, so there
// is no question and no way to keep the window open, even while a change is running.
void PromptManagement::close_for_account()
{
    m_closed = true;
    m_restoring.reset();
    if (m_poll)
        m_poll->stop();
    QDialog::close();
    deleteLater();
}

void PromptManagement::show_tab(const QString& tab)
{
    // Names other than "trash" fall back to the active list, so m_tab holds one of two values.
    m_tab = tab == QLatin1String("trash") ? QStringLiteral("trash") : QStringLiteral("active");
    const bool trash = m_tab == QLatin1String("trash");
    m_buttons.value(QStringLiteral("tab_active"))->set_style(trash ? QStringLiteral("HubSegment.TButton")
                                                                     : QStringLiteral("HubSegmentSelected.TButton"));
    m_buttons.value(QStringLiteral("tab_trash"))->set_style(trash ? QStringLiteral("HubSegmentSelected.TButton")
                                                                    : QStringLiteral("HubSegment.TButton"));
    m_activeFrame->setVisible(!trash);
    m_trashFrame->setVisible(trash);
    m_activeActions->setVisible(!trash);
    m_trashActions->setVisible(trash);
    m_hint->setText(hintText(m_tab));
    repaint_empty();
    update_actions();
}

// While m_identity is null the tabs carry no count and the empty text stays hidden, so a list that
// has not been loaded does not look like an empty one. With three active rows loaded, that tab's
// name is followed by 3.
void PromptManagement::repaint_empty()
{
    const bool known = !m_identity.is_null();
    for (const QString& tab : {QStringLiteral("active"), QStringLiteral("trash")}) {
        const int rows = model(tab)->rowCount();
        const QString name = tab == QLatin1String("trash") ? QStringLiteral("휴지통") : QStringLiteral("사용 중");
        m_buttons.value(QStringLiteral("tab_") + tab)->setText(known ? name + QStringLiteral("  %1").arg(rows) : name);
    }
    QTreeView* shown = list(m_tab);
    if (known && model(m_tab)->rowCount() == 0) {
        m_empty->setText(emptyText(m_tab));
        m_empty->adjustSize();
        // The list's centre is mapped from its frame into the label's parent and shifted by half
        // the label's size: with the centre at (300, 200) and a label of 120 by 40, the label goes
        // to (240, 180). adjustSize() has to run before this, or the size of the previous text
        // would be used.
        const QRect area = shown->geometry();
        const QPoint origin = shown->parentWidget()->mapTo(m_empty->parentWidget(), area.center());
        m_empty->move(origin - QPoint(m_empty->width() / 2, m_empty->height() / 2));
        m_empty->show();
        m_empty->raise();
    } else {
        m_empty->hide();
    }
}

void PromptManagement::set_status(const QString& text, const QString& tone)
{
    m_tone = tone;
    const char* color = tone == QLatin1String("error") ? hub::ERROR : tone == QLatin1String("ok") ? hub::SUCCESS : hub::MUTED;
    m_status->setText(text);
    m_status->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(QLatin1String(color)));
}

void PromptManagement::show_pending(bool visible) { m_notice->setVisible(visible); }

// The ids come from Qt::UserRole in the first column, where populate() stores them: the prompt's
// key in the active list, the entry's own id in the trash list.
QStringList PromptManagement::selected(const QString& tab) const
{
    QStringList ids;
    for (const QModelIndex& index : list(tab)->selectionModel()->selectedRows())
        ids << index.data(Qt::UserRole).toString();
    return ids;
}

// The gate for work on the listed prompts. remove(), resolve() and details() test it again
// themselves, so they do not rely on a button having been disabled in time; a double click reaches
// details() without a button.
bool PromptManagement::ready() const { return !m_identity.is_null() && !m_busy && !m_restoring && !m_closed; }

// Viewing takes exactly one selected row, deleting and restoring at least one, and the reset a
// list with rows in it, whatever is selected.
void PromptManagement::update_actions()
{
    if (m_closed)
        return;
    const bool go = ready();
    const int active = int(selected(QStringLiteral("active")).size());
    const int trash = int(selected(QStringLiteral("trash")).size());
    m_buttons.value(QStringLiteral("active_details"))->setEnabled(go && active == 1);
    m_buttons.value(QStringLiteral("delete"))->setEnabled(go && active >= 1);
    m_buttons.value(QStringLiteral("reset"))->setEnabled(go && m_activeModel->rowCount() > 0);
    m_buttons.value(QStringLiteral("trash_details"))->setEnabled(go && trash == 1);
    m_buttons.value(QStringLiteral("restore"))->setEnabled(go && trash >= 1);
    // Does not ask for a known identity, so that a failed load can be tried again.
    m_buttons.value(QStringLiteral("refresh"))->setEnabled(!m_busy && !m_restoring);
    m_buttons.value(QStringLiteral("resolve"))->setEnabled(go);
}

// Starts a job on its own thread and returns at once. False means that it was not started, because
// another job runs or the window is closed; done is then not called. work runs off the UI thread
// and must not touch the window. done is called later by poll(), unless the account check fails or
// the window has closed by then. operation marks a job that changes something or settles an
// earlier change: it switches on the question in close_window() and the pending check.
bool PromptManagement::run(Work work, Done done, const QString& message, bool operation)
{
    if (m_busy || m_closed)
        return false;
    m_busy = true;
    m_operating = operation;
    if (!message.isNull() && !message.isEmpty())
        set_status(message);
    update_actions();
    // Copied here because the thread must not read members of a window that may be deleted
    // meanwhile. Until refresh() has delivered a first identity it is null, and the identity
    // checks in the thread are skipped.
    const Json identity = m_accountIdentity;
    auto shared = m_shared;
    std::thread([shared, identity, operation, work = std::move(work), done = std::move(done)]() mutable {
        nameThread("QuillorbitPromptManagement");
        Result result;
        result.operation = operation;
        result.done = std::move(done);
        try {
            // Checked before the work and again after it: if the account changes in between, the
            // answer is discarded instead of being shown under the wrong account.
            if (!identity.is_null())
                assert_identity(identity);
            try {
                result.value = work();
            } catch (const PromptIdentityUnavailable&) {
                // Passed on to the outer handler, which has the window closed; the handler below
                // would turn it into an ordinary error message.
                throw;
            } catch (const std::exception& error) {
                result.error = failure_message(error);
            }
            // Asked even when the work failed, since that is when a change may be left
            // unconfirmed. If this cannot be found out, the value stays empty and poll() decides
            // by the error.
            if (operation && !identity.is_null()) {
                try {
                    result.pending = has_pending(identity);
                } catch (const std::exception&) {
                    result.pending = std::nullopt;
                }
            }
            if (!identity.is_null())
                assert_identity(identity);
        } catch (const PromptIdentityUnavailable&) {
            // Starting again from an empty Result drops the value, the error and the done function
            // together.
            result = Result{};
            result.closeMarker = true;
        } catch (const std::exception& error) {
            // An error from the work itself is kept; one from an identity check is used when there
            // is none yet.
            if (result.error.isEmpty())
                result.error = failure_message(error);
        }
        const std::lock_guard lock(shared->mutex);
        shared->results.push_back(std::move(result));
    }).detach();
    return true;
}

void PromptManagement::poll()
{
    if (m_closed)
        return;
    try {
        // The account check comes first: if it closes the window, a waiting result stays in the
        // queue and its done function is not run.
        poll_identity();
        if (m_closed)
            return;
        // Started again before the result is handled, so a done function that throws does not end
        // the polling.
        m_poll->start(100);
        // The result is moved out under the lock and handled after its release, so the callback
        // does not run with the mutex held. As run() allows one job at a time, at most one result
        // waits here.
        std::optional<Result> result;
        {
            const std::lock_guard lock(m_shared->mutex);
            if (!m_shared->results.empty()) {
                result = std::move(m_shared->results.front());
                m_shared->results.pop_front();
            }
        }
        if (!result)
            return;
        if (result->closeMarker) {
            close_for_account();
            return;
        }
        // Cleared before done is called, because done functions such as the one in run_change()
        // start the next refresh(), which would return at once with m_busy still set.
        m_busy = false;
        const bool operation = std::exchange(m_operating, false);
        // A known state decides. Without one, an error is taken as a sign that something may be
        // unconfirmed: no value with an error shows the notice, no value without an error hides
        // it.
        if (operation)
            show_pending(result->pending.value_or(!result->error.isEmpty()));
        if (result->done)
            result->done(result->value, result->error);
        // If done has started another job, m_busy is set again and the buttons stay disabled.
        update_actions();
    } catch (const std::exception& error) {
        QO_LOG_ERROR(QStringLiteral("Prompt management poll failed: %1").arg(failure_message(error)));
    }
}

// Collects the answer of the last account check and starts the next, one at a time and not sooner
// than 1000 ms after that answer was taken: one taken at 5000 allows the next check from 6000 on.
void PromptManagement::poll_identity()
{
    std::optional<std::pair<Json, bool>> checked;
    {
        const std::lock_guard lock(m_shared->mutex);
        if (!m_shared->identities.empty()) {
            checked = m_shared->identities.front();
            m_shared->identities.pop_front();
        }
    }
    if (checked) {
        m_identityPending = false;
        m_identityCheckedAt = monotonicMs();
        // A refusal counts only for the identity now in use; an answer about an earlier one,
        // replaced by refresh() in the meantime, is ignored.
        if (checked->first == m_accountIdentity && !checked->second) {
            close_for_account();
            return;
        }
    }
    if (m_accountIdentity.is_null() || m_identityPending || monotonicMs() - m_identityCheckedAt < 1000)
        return;
    m_identityPending = true;
    const Json identity = m_accountIdentity;
    auto shared = m_shared;
    std::thread([shared, identity] {
        nameThread("QuillorbitPromptAccount");
        bool valid = true;
        try {
            assert_identity(identity);
        } catch (const PromptIdentityUnavailable&) {
            valid = false;
        } catch (const std::exception&) {
            // An unreadable store is no account change.
        }
        const std::lock_guard lock(shared->mutex);
        shared->identities.emplace_back(identity, valid);
    }).detach();
}

// Reloads both lists and shows note as a success message once they have arrived. The call does
// nothing while a job runs, and note is then lost.
void PromptManagement::refresh(const QString& note)
{
    if (m_busy || m_restoring || m_closed)
        return;
    const QString version = m_version;
    run(
        [version] {
            TrashReview reviewed;
            try {
                reviewed = review(version);
            } catch (const PromptServerUnreachable& error) {
                // The connection failed, not the account: the line says which.
                return Json{{"unreachable", failure_message(error).toStdString()}};
            }
            std::optional<bool> pending;
            try {
                pending = has_pending(reviewed.identity);
            } catch (const std::exception&) {
            }
            // run() checks the identity known before this job, which is null on the first load.
            // This checks the one just reviewed, so the lists shown belong to an account that
            // still held after both reads.
            assert_identity(reviewed.identity);
            // An unknown pending state travels as null, which is unequal to true in the done
            // function and hides the notice.
            return Json{{"identity", reviewed.identity},
                        {"review", reviewed.review},
                        {"pending", pending ? Json(*pending) : Json()}};
        },
        [this, note](const Json& value, const QString& error) {
            // Empties the lists and the identity together, so ready() is false and no change can
            // be based on an old review. m_accountIdentity is left as it is, and the periodic
            // account check goes on with it.
            const auto failed = [this](const QString& why) {
                m_identity = Json();
                m_reviewed = Json();
                m_activeModel->removeRows(0, m_activeModel->rowCount());
                m_trashModel->removeRows(0, m_trashModel->rowCount());
                m_chip->set(QStringLiteral("계정 확인 실패"), QStringLiteral("fail"));
                m_account->clear();
                m_member->clear();
                repaint_empty();
                set_status(QStringLiteral("목록을 불러오지 못했습니다. ") + why, QStringLiteral("error"));
            };
            if (!error.isEmpty()) {
                failed(error);
                return;
            }
            // A lost connection comes back as a value with this key instead of as an error; both
            // end in failed().
            if (value.contains("unreachable")) {
                failed(QString::fromStdString(value["unreachable"].get<std::string>()));
                return;
            }
            m_identity = value["identity"];
            m_reviewed = value["review"];
            // From here on run() and poll_identity() check against this account.
            m_accountIdentity = m_identity;
            try {
                populate();
            } catch (const std::exception& cause) {
                // Rows the lists cannot show are an answer of the wrong shape, never a list left loading.
                QO_LOG_ERROR(QStringLiteral("Prompt management list failed: %1").arg(failure_message(cause)));
                failed(QStringLiteral("프롬프트 서버 응답 형식 오류"));
                return;
            }
            show_pending(value["pending"] == Json(true));
            if (note.isEmpty())
                set_status({});
            else
                set_status(note, QStringLiteral("ok"));
        },
        QStringLiteral("목록을 확인하는 중…"), false);
}

// JSON of another shape makes the json calls throw. refresh() catches that and empties both lists
// again, so half-filled ones do not stay on screen.
void PromptManagement::populate()
{
    m_chip->set(QStringLiteral("로그인 계정"), QStringLiteral("ok"));
    m_account->setText(str(m_identity.value("label", Json())));
    m_member->setText(QStringLiteral("회원 ID ") + str(m_identity.value("user_id", Json())));
    auto fill = [this](const QString& tab, const QList<QList<QString>>& rows) {
        QStandardItemModel* m = model(tab);
        // The selected ids are noted before the rows go, and rows with the same id are selected
        // again afterwards, so a refresh keeps the user's choice; ids that have disappeared drop
        // out of it.
        const QStringList keep = selected(tab);
        m->removeRows(0, m->rowCount());
        QHash<QString, QString>& names = m_names[tab];
        names.clear();
        for (const QList<QString>& row : rows) {
            QList<QStandardItem*> items;
            // Entry 0 is the id and gets no column: it goes into the first item's UserRole. An
            // active row of key, name, state, count and time thus fills four columns, and the name
            // in row[1] is also kept in m_names for later messages.
            for (int i = 1; i < row.size(); ++i)
                items << new QStandardItem(row[i]);
            items.first()->setData(row[0], Qt::UserRole);
            m->appendRow(items);
            names.insert(row[0], row[1]);
        }
        for (int i = 0; i < m->rowCount(); ++i)
            if (keep.contains(m->index(i, 0).data(Qt::UserRole).toString()))
                list(tab)->selectionModel()->select(m->index(i, 0),
                                                    QItemSelectionModel::Select | QItemSelectionModel::Rows);
    };
    QList<QList<QString>> active;
    for (const Json& row : m_reviewed.value("modes", Json::array())) {
        const QString key = str(row.value("key", Json()));
        QString name = str(row.value("name", Json()));
        // An empty name, or one that just repeats the key, is replaced by what display_unit()
        // makes of the key.
        if (name.isEmpty() || name == key)
            name = display_unit(key);
        const QString when = format_time(row.value("updated_at", Json()));
        active.append({key, name, mode_state(row), QStringLiteral("%1개").arg(json::intValue(row, "history_count")),
                       when.isEmpty() ? QStringLiteral("—") : when});
    }
    QList<QList<QString>> trash;
    for (const Json& row : m_reviewed.value("trash", Json::array())) {
        const QString key = str(row.value("mode_key", Json()));
        QString name = str(row.value("label", Json()));
        if (name.isEmpty() || name == key)
            name = display_unit(key);
        trash.append({str(row.value("id", Json())), name, format_time(row.value("created_at", Json())),
                      expiry_text(row.value("expires_at", Json()))});
    }
    fill(QStringLiteral("active"), active);
    fill(QStringLiteral("trash"), trash);
    repaint_empty();
}

void PromptManagement::failure(const QString& what, const QString& error)
{
    QString text = what + QLatin1Char(' ') + error;
    // poll() updates the notice before it calls done, so its visibility already reflects this job.
    // The advice is left out if the error text names that button itself.
    if (m_notice->isVisible() && !error.contains(QStringLiteral("미확인 작업 확인")))
        text += QStringLiteral("\n결과가 불확실하면 미확인 작업 확인을 누르세요.");
    set_status(text, QStringLiteral("error"));
}

// The change stands even if the callback throws, so the error is logged and the caller goes on to
// its refresh().
void PromptManagement::changed()
{
    if (!m_onChange)
        return;
    try {
        m_onChange();
    } catch (const std::exception& error) {
        QO_LOG_EXCEPTION(QStringLiteral("Prompt editor refresh after management failed"), failure_message(error));
    }
}

// message is shown while the job runs, failed opens the error text, and done becomes the note of
// the refresh that follows a success. After an error the lists are not reloaded and keep their
// rows.
void PromptManagement::run_change(Work work, const QString& message, const QString& failed, const QString& done)
{
    run(std::move(work),
        [this, failed, done](const Json&, const QString& error) {
            if (!error.isEmpty()) {
                failure(failed, error);
                return;
            }
            changed();
            refresh(done);
        },
        message, true);
}

// Both ways end in the same operate() call and differ in the keys: with allModes set they come
// from all rows of the active list, selected or not, otherwise from the selection. Having nothing
// to remove is reported before the question is asked.
void PromptManagement::remove(bool allModes)
{
    if (!ready())
        return;
    QStringList keys;
    if (allModes)
        for (int i = 0; i < m_activeModel->rowCount(); ++i)
            keys << m_activeModel->index(i, 0).data(Qt::UserRole).toString();
    else
        keys = selected(QStringLiteral("active"));
    if (keys.isEmpty()) {
        set_status(allModes ? QStringLiteral("초기화할 개인 프롬프트가 없습니다.") : QStringLiteral("삭제할 프롬프트를 목록에서 선택하세요."));
        return;
    }
    QStringList names;
    for (const QString& key : keys)
        names << m_names.value(QStringLiteral("active")).value(key, key);
    const QString title = allModes ? QStringLiteral("개인 프롬프트 전체 초기화") : QStringLiteral("개인 프롬프트 삭제");
    const QString first = allModes ? QStringLiteral("개인 프롬프트 %1개를 모두 휴지통으로 옮기고 공식본으로 되돌립니다.").arg(keys.size())
                                   : QStringLiteral("선택한 개인 프롬프트 %1개를 휴지통으로 옮깁니다.").arg(keys.size());
    const QString text = first + QStringLiteral("\n\n") + bullets(names) + QStringLiteral("\n\n") + account_lines(m_identity) +
                         QStringLiteral("\n\n과거 이력도 함께 옮기며 30일 안에 복원할 수 있습니다. 계속할까요?");
    if (!ask(title, text, true)) {
        set_status(QStringLiteral("삭제를 취소했습니다. 바뀐 내용은 없습니다."));
        return;
    }
    // Locals for the thread, which gets copies and does not read the window's members. If the
    // window was closed while the question was open, run() refuses to start.
    const Json identity = m_identity;
    const Json reviewed = m_reviewed;
    const QString version = m_version;
    const int count = int(keys.size());
    run_change([=] { return operate(version, identity, reviewed, keys, allModes, {}); },
               QStringLiteral("휴지통으로 옮기는 중…"), QStringLiteral("휴지통으로 옮기지 못했습니다."),
               QStringLiteral("%1개 프롬프트를 휴지통으로 옮겼습니다. 30일 안에 복원할 수 있습니다.").arg(count));
}

// Does not use run_change(), because success has two forms here: a null answer means that there
// was nothing to settle, so changed() is not called, while another answer goes through it. Both
// reload the lists.
void PromptManagement::resolve()
{
    if (!ready())
        return;
    const Json identity = m_identity;
    const QString version = m_version;
    run([version, identity] { return Json{{"answer", resolve_pending(version, identity)}}; },
        [this](const Json& value, const QString& error) {
            if (!error.isEmpty()) {
                failure(QStringLiteral("이전 작업 결과를 확인하지 못했습니다."), error);
                return;
            }
            if (value.value("answer", Json()).is_null()) {
                refresh(QStringLiteral("결과를 확인할 작업이 없습니다."));
                return;
            }
            changed();
            refresh(QStringLiteral("이전 작업의 결과를 확인해 반영했습니다."));
        },
        QStringLiteral("이전 작업 결과를 확인하는 중…"), true);
}

void PromptManagement::details(const QString& tab)
{
    const QStringList ids = selected(tab);
    if (!ready() || ids.size() != 1)
        return;
    const bool trash = tab == QLatin1String("trash");
    const QString id = ids.first();
    const QString name = m_names.value(tab).value(id, id);
    const Json identity = m_identity;
    const QString version = m_version;
    // The call is qualified because inside the class the bare name means this member function. A
    // trash entry is asked for by its id in the fourth argument, with the third left empty; an
    // active prompt by its key in the third.
    run([=] { return trash ? qo::prompts::details(version, identity, QString(), id) : qo::prompts::details(version, identity, id); },
        [this, trash, name](const Json& value, const QString& error) {
            if (!error.isEmpty()) {
                set_status(QStringLiteral("내용을 불러오지 못했습니다. ") + error, QStringLiteral("error"));
                return;
            }
            set_status({});
            const QList<HistoryVersion> versions = trash ? trash_versions(value) : history_versions(value);
            // The active list of versions also holds the applied one, which is not counted as a
            // saved version: four entries are announced as three.
            const QString subtitle =
                trash ? QStringLiteral("휴지통에 보관된 버전 %1개 · 읽기 전용").arg(versions.size())
                      : QStringLiteral("현재 적용본과 저장된 버전 %1개 · 읽기 전용").arg(versions.size() - 1);
            // An existing viewer is used again, and show_versions() replaces its content.
            if (!m_viewer)
                m_viewer = new PromptHistoryViewer(this);
            m_viewer->show_versions(name, subtitle, versions);
        },
        QStringLiteral("내용을 불러오는 중…"), false);
}

// The caller does not own the window: it deletes itself after it has been closed, or goes with its
// parent. The returned pointer must not be used beyond that. The first load has already been
// started by the constructor.
PromptManagement* open_prompt_management(QWidget* parent, const QString& version, std::function<void()> on_change)
{
    auto* window = new PromptManagement(parent, version, std::move(on_change));
    window->show();
    present_tk_window(window);
    return window;
}

} // namespace qo::ui::prompts
