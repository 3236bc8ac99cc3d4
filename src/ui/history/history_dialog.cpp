/*
 * Runs the history window: it filters the records, shows the selected one in detail and copies it,
 * on request going back to the previous window through the host. Log entries come in as
 * m_baseEntries, are prepared into m_allEntries and pass through apply_filters into m_filtered,
 * which feeds the list model. The selection is a copy of an entry, found again with same_entry
 * after each change of the list, because row numbers do not survive one. Single-shot timers delay
 * the search, reset the copy button and poll the jobs. Closing goes through close_window, which
 * hides a resident window and shuts down any other.
 */
#include "ui/history/history_dialog.h"

#include "core/hub/hub_preferences.h"
#include "core/jobs/work_records.h"
#include "platform/command_runner.h"
#include "platform/platform.h"
#include "ui/history/click_mode_help.h"
#include "ui/history/history_widgets.h"
#include "ui/toolkit/hub_buttons.h"
#include "ui/toolkit/hub_panels.h"
#include "ui/toolkit/hub_theme.h"
#include "ui/toolkit/long_text_edit.h"
#include "ui/toolkit/native_switch.h"
#include "ui/toolkit/topmost_hold.h"
#include "ui/toolkit/window_geometry.h"
#include "utils/clipboard_text.h"
#include "utils/settings.h"

#include <QCloseEvent>
#include <QDir>
#include <QPointer>
#include <QDialog>
#include <QHash>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QScreen>
#include <QListView>
#include <QMouseEvent>
#include <QScrollBar>
#include <QShortcut>
#include <QTimer>
#include <QVBoxLayout>

namespace qo::ui::history {

using namespace widgets;

HistoryDialog::HistoryDialog(Setup setup, QWidget* parent)
    : QWidget(parent), m_setup(std::move(setup)), m_config(m_setup.config)
{
    if (m_setup.configPath.isEmpty())
        m_setup.configPath = settings::config_file_path();
    // A default host stands in when none is given, so the rest of the class can call m_setup.host
    // without a null check. It is static because the pointer is kept beyond the constructor.
    static HistoryDialogHost withoutHost;
    if (!m_setup.host)
        m_setup.host = &withoutHost;
    m_request = m_setup.host->task_request();
    // 1. The job side starts from the log entries alone.
    m_baseEntries = std::move(m_setup.entries);
    // A moved-from vector has unspecified contents; this makes it empty for certain.
    m_setup.entries.clear();
    m_allEntries = prepare_entries(m_baseEntries, m_config.history_list_count());
    m_pageSize = m_config.history_page_size();
    // The last value known to be in the settings; switch_changed falls back to it when saving
    // fails.
    m_savedQuickCopy = m_config.history_quick_copy();
    m_quickCopy = new BoolVariable(m_savedQuickCopy, this);

    // 2. Window set-up.
    hub::initialize_window(this);
    setWindowTitle(m_setup.title);
    paintWidget(this, hub::BG);

    // 3. Keys of the whole window.
    const auto bind = [this](const QKeySequence& keys, std::function<void()> run) {
        auto* shortcut = new QShortcut(keys, this);
        // The keys work whichever child of the window has the focus.
        shortcut->setContext(Qt::WindowShortcut);
        connect(shortcut, &QShortcut::activated, this, std::move(run));
    };
    bind(QKeySequence(Qt::Key_Escape), [this] { close_window(); });
    bind(QKeySequence(Qt::CTRL | Qt::Key_F), [this] {
        m_search->setFocus(Qt::ShortcutFocusReason);
        m_search->selectAll();
    });
    bind(QKeySequence(Qt::CTRL | Qt::Key_C), [this] {
        // In the detail text the chord copies what is selected there.
        if (m_detailText->hasFocus() && m_detailText->textCursor().hasSelection()) {
            m_detailText->copy();
            return;
        }
        if (!m_selected) {
            setStatus(QStringLiteral("복사할 기록을 목록에서 먼저 골라 주세요."));
            return;
        }
        copy_selected(false);
    });
    bind(QKeySequence(Qt::Key_Up), [this] { move_selection(-1); });
    bind(QKeySequence(Qt::Key_Down), [this] { move_selection(1); });

    // 4. Fonts.
    QFont base = hub::font(10);
    setFont(base);

    m_searchTimer = new QTimer(this);
    // With a single shot, each restart pushes the search back, so a run of keystrokes ends in one
    // filter pass.
    m_searchTimer->setSingleShot(true);
    m_searchTimer->setInterval(SEARCH_DEBOUNCE_MS);
    connect(m_searchTimer, &QTimer::timeout, this, [this] { apply_filters(true); });
    m_copyFeedback = new QTimer(this);
    m_copyFeedback->setSingleShot(true);
    m_copyFeedback->setInterval(1300);
    connect(m_copyFeedback, &QTimer::timeout, this, [this] { resetCopyButton(); });
    m_topmost = new TopmostHold(this, 300);

    // 5. Layout.
    QVBoxLayout* outer = column(this);
    buildHeader(outer);
    buildBody(outer);
    buildWorkStorage(outer);
    buildFooter(outer);
    connect(m_search, &QLineEdit::textChanged, this, [this] { m_searchTimer->start(); });

    // 6. First pass.
    setHeaderCount(static_cast<qlonglong>(m_allEntries.size()));
    // Needs the widgets built above, as it fills the list, the counts and the detail.
    apply_filters(true);

    // 7. Centred on the pointer's screen.
    place_window(this, QSize(WINDOW_WIDTH, WINDOW_HEIGHT), QSize(MIN_WIDTH, MIN_HEIGHT));

    // 8. The job poll; answers wake the window as they arrive.
    m_queue->wake = [this] { QMetaObject::invokeMethod(this, [this] { drainPosted(); }, Qt::QueuedConnection); };
    m_pollTimer = new QTimer(this);
    // One start gives one call of poll_tasks, so polls cannot pile up while one is being handled.
    m_pollTimer->setSingleShot(true);
    connect(m_pollTimer, &QTimer::timeout, this, &HistoryDialog::poll_tasks);
    m_pollTimer->start(50);
}

HistoryDialog::~HistoryDialog()
{
    {
        // The wake function captures this, so it is taken out of the queue under the queue's lock
        // before the members go.
        std::lock_guard guard(m_queue->lock);
        m_queue->wake = nullptr;
    }
    m_pollTimer->stop();
    m_searchTimer->stop();
    // QWidget's own destructor closes the window, which moves the focus: the
    // border's watch must not run on a dialog that is already half gone.
    disconnect(m_focusWatch);
}

// ------------------------------------------------------------- filters ----

QString HistoryDialog::status_text() const { return m_status->text(); }
QString HistoryDialog::shown_count_text() const { return m_shownCount->text(); }
QString HistoryDialog::header_count_text() const { return m_headerCount->text(); }
bool HistoryDialog::quick_copy() const { return m_quickCopy->get(); }
// Shows a message that holds until another record is selected: clearing the flag stops
// showSelectionStatus from writing over it when the same record is merely selected again.
void HistoryDialog::setStatus(const QString& text)
{
    m_statusShowsSelection = false;
    m_status->setText(text);
}

void HistoryDialog::showSelectionStatus()
{
    if (!m_statusShowsSelection)
        return;
    m_status->setText(m_selected ? QStringLiteral("선택한 기록 · %1 · %2")
                                       .arg(source_badge(m_selected->source), friendly_time(m_selected->timestamp))
                                 : QString::fromUtf8(FOOTER_INITIAL));
}

void HistoryDialog::setHeaderCount(qlonglong count)
{
    // While the log is loading the number would mislead, so a loading text takes its place.
    m_headerCount->setText(m_loading ? QStringLiteral("불러오는 중") : format_count(count) + QStringLiteral("건"));
}

// Rebuilds the visible list from m_allEntries. Kind and search text decide what is counted, and
// the task filter then decides what is shown, so each status button tells how many records it
// would give. With 10 records matching kind and search, 3 of them failed, the failed button says 3
// whichever status is chosen.
void HistoryDialog::apply_filters(bool selectFirst)
{
    // This pass reads the current search text, so a delayed pass still waiting would only repeat
    // it.
    m_searchTimer->stop();
    const QString query = search_query(m_search->text());
    // The search texts are built on the first search and reused. They run parallel to m_allEntries
    // by index, and the size check alone cannot notice changed contents of equal length, which is
    // why replace_entries clears them.
    if (!query.isEmpty() && m_haystacks.size() != m_allEntries.size()) {
        m_haystacks.clear();
        m_haystacks.reserve(m_allEntries.size());
        for (const HistoryEntry& entry : m_allEntries)
            m_haystacks.push_back(search_haystack(entry));
    }
    // Points into m_allEntries, which must not change during this pass.
    std::vector<const HistoryEntry*> counted;
    std::vector<HistoryEntry> shown;
    for (size_t i = 0; i < m_allEntries.size(); ++i) {
        const HistoryEntry& entry = m_allEntries[i];
        if (m_kindFilter != QLatin1String("all") && entry.source != m_kindFilter)
            continue;
        if (!query.isEmpty() && !m_haystacks[i].contains(query))
            continue;
        counted.push_back(&entry);
        if (taskMatches(entry))
            shown.push_back(entry);
    }
    updateTaskCounts(counted);
    m_filtered = std::move(shown);
    m_shownCount->setText(format_count(static_cast<qlonglong>(m_filtered.size())) + QStringLiteral("건 표시"));
    renderList();
    // A selection still in the list is kept, otherwise the first record is taken if selectFirst
    // asks for it. Without selectFirst, a filtered-out selection keeps its detail but has no row.
    // Passing false for copy keeps filtering from touching the clipboard.
    if (m_selected && indexOfFiltered(*m_selected) >= 0) {
        select_entry(*m_selected, false);
    } else if (!m_filtered.empty() && selectFirst) {
        select_entry(m_filtered.front(), false);
    } else if (m_filtered.empty()) {
        m_selected.reset();
        showEmptyDetail();
    }
}

void HistoryDialog::set_kind_filter(const QString& key)
{
    m_kindFilter = key;
    repaintKindButtons();
    apply_filters(true);
}

void HistoryDialog::repaintKindButtons()
{
    // The buttons and kind_filters() are matched by position, so both must keep the same order.
    for (int i = 0; i < m_kindButtons.size(); ++i)
        m_kindButtons[i]->set_selected(kind_filters()[static_cast<size_t>(i)].key == m_kindFilter);
}

bool HistoryDialog::taskMatches(const HistoryEntry& entry) const
{
    return m_taskFilter == QLatin1String("all") || status_group(entry.task_status) == m_taskFilter;
}

void HistoryDialog::updateTaskCounts(const std::vector<const HistoryEntry*>& counted)
{
    QHash<QString, qlonglong> counts;
    for (const HistoryEntry* entry : counted)
        ++counts[status_group(entry->task_status)];
    // While the job list loads, a count that may still grow is shown as such.
    for (hub::StatusFilterButton* button : m_statusButtons) {
        const QString key = button->property("qoTaskFilter").toString();
        if (key == QLatin1String("all"))
            continue;
        // The failed count can be final before the others, as soon as m_attentionKnown is set. A
        // group without records reads as 0.
        const bool known = m_listComplete || (key == QLatin1String("failed") && m_attentionKnown);
        button->set_count(counts.value(key), known);
    }
}

void HistoryDialog::set_task_filter(const QString& key)
{
    m_taskFilter = key;
    for (hub::StatusFilterButton* button : m_statusButtons)
        button->set_selected(button->property("qoTaskFilter").toString() == key);
    apply_filters(true);
}

// Gives the position in m_filtered, which is also the list row, or -1 when the filters leave the
// entry out.
int HistoryDialog::indexOfFiltered(const HistoryEntry& entry) const
{
    for (size_t i = 0; i < m_filtered.size(); ++i) {
        if (same_entry(m_filtered[i], entry))
            return static_cast<int>(i);
    }
    return -1;
}

// ---------------------------------------------------------------- list ----

void HistoryDialog::renderList()
{
    // The old row number means nothing in the new list. m_selected stays, so apply_filters can
    // look the record up again.
    m_selectedIndex.reset();
    // The model is handed the address of m_filtered, so this reset has to follow each replacement
    // of that vector before rows are used again.
    m_listModel->reset(&m_filtered, m_pageSize, m_config.history_preview_chars());
    m_emptyLabel->setVisible(m_filtered.empty());
    m_listView->verticalScrollBar()->setValue(0);
}

bool HistoryDialog::add_page()
{
    if (!m_listModel->canFetchMore({}))
        return false;
    m_listModel->fetchMore({});
    return true;
}

// Adds a page when the lower edge of the view is far enough down the content. With maximum 900,
// page step 100 and value 700 the edge is at (700 + 100) / 1000 = 0.8. A list that fits the view
// has maximum 0 and gives 1.0.
void HistoryDialog::check_load_more()
{
    if (!m_listModel->canFetchMore({}))
        return;
    const QScrollBar* bar = m_listView->verticalScrollBar();
    const double whole = double(bar->maximum()) + bar->pageStep();
    const double bottom = whole > 0 ? (double(bar->value()) + bar->pageStep()) / whole : 1.0;
    if (bottom >= LOAD_MORE_THRESHOLD)
        add_page();
}

// The model hands out rows page by page, so a record further down needs its pages fetched before
// its row can be marked or scrolled to.
bool HistoryDialog::ensureRow(const HistoryEntry& entry)
{
    return m_listModel->fetch_through(indexOfFiltered(entry));
}

void HistoryDialog::rowPressed(int row)
{
    if (row < 0 || row >= static_cast<int>(m_filtered.size()))
        return;
    // With quick copy on, the press that selects a record also copies it and pastes back.
    select_entry(m_filtered[static_cast<size_t>(row)], m_quickCopy->get());
}

void HistoryDialog::scrollToSelection()
{
    if (m_selectedIndex)
        m_listView->scrollTo(m_listModel->index(*m_selectedIndex), QAbstractItemView::EnsureVisible);
}

void HistoryDialog::move_selection(int delta)
{
    if (m_filtered.empty())
        return;
    int position = m_selected ? indexOfFiltered(*m_selected) : -1;
    if (position < 0)
        position = 0;
    // Stops at both ends instead of wrapping: on row 4 of 5, Down gives clamp(5, 0, 4) = 4.
    const int target = std::clamp(position + delta, 0, static_cast<int>(m_filtered.size()) - 1);
    select_entry(m_filtered[static_cast<size_t>(target)], false);
    scrollToSelection();
}

// -------------------------------------------------------------- detail ----

void HistoryDialog::select_entry(const HistoryEntry& entry, bool copy)
{
    // Only a change of record cancels the paste-back and clears the copy feedback. A refresh that
    // selects the same record again leaves both, and the status message, alone.
    if (!m_selected || !same_entry(*m_selected, entry)) {
        dropPasteBack();
        resetCopyButton();
        m_statusShowsSelection = true;
    }
    ensureRow(entry);
    // The argument may be *m_selected itself, as apply_filters passes it, so m_selected must not
    // be reset before this line.
    m_selected = entry;
    const int index = indexOfFiltered(entry);
    m_selectedIndex = index >= 0 ? std::optional<int>(index) : std::nullopt;
    m_listModel->set_selected_row(m_selectedIndex);

    m_detailBadge->setText(source_badge(entry.source));
    m_detailTitle->setText(entry.mode_name);
    m_detailMeta->setText(meta_line(entry));
    // A job's detail is its result with its attempts: set once, as a long
    // answer costs a lay-out pass each time it is set.
    const Json* row = entry.task_id.isEmpty() ? nullptr : m_taskRows.find(toStd(entry.task_id));
    // A record with a loaded job row shows the job's detail; otherwise its own text is shown, or a
    // placeholder when that is empty.
    setDetailText(row ? task_detail_text(entry, *row) : entry.text.isEmpty() ? QStringLiteral("(내용 없음)") : entry.text);
    const bool completed = entry.task_status == QLatin1String("completed");
    m_copyButton->setEnabled(completed);
    showTaskDetail(entry);
    // The button is enabled only while the record's folder can be resolved.
    m_sourceButton->setEnabled(jobs::resolve_record(m_config, entry.record).has_value());
    showSelectionStatus();
    // A press on an unfinished or failed record just selects it, even with quick copy on.
    if (copy && completed)
        copy_selected(true);
}

void HistoryDialog::setDetailText(const QString& text)
{
    // Compared with what it was given: the view's own text of a long answer
    // would be rebuilt from its pieces for every selection.
    if (m_detailShown.size() == text.size() && m_detailShown == text)
        return;
    // Must change together with the view's text; setting the view elsewhere would let the
    // comparison above skip a needed update.
    m_detailShown = text;
    m_detailText->set_text(text);
}

// Fills the detail side when nothing is selected. It leaves m_selected alone, so callers make sure
// beforehand that it is empty.
void HistoryDialog::showEmptyDetail()
{
    resetCopyButton();
    m_detailBadge->setText(QStringLiteral("선택 없음"));
    m_detailTitle->setText(QStringLiteral("기록을 선택하세요"));
    if (m_loading) {
        m_detailMeta->setText(QStringLiteral("작업 기록 파일을 읽고 있습니다. 다 읽으면 목록이 채워집니다."));
        setDetailText(QStringLiteral("작업 기록을 불러오는 중입니다…"));
    } else {
        m_detailMeta->setText(QStringLiteral("검색어나 필터를 바꾸어 다른 기록을 찾아보세요."));
        setDetailText(QStringLiteral("표시할 기록이 없습니다."));
    }
    m_copyButton->setEnabled(false);
    m_sourceButton->setEnabled(false);
    hideTaskPanel();
    showSelectionStatus();
}

void HistoryDialog::resetCopyButton()
{
    if (!m_copyFeedback || !m_copyButton)
        return;
    m_copyFeedback->stop();
    m_copyButton->setText(QStringLiteral("복사"));
    m_copyButton->set_style(QStringLiteral("HubPrimary.TButton"));
}

// Copies the selected record, but only a completed one and not while another copy is pending. Text
// at hand goes to the clipboard at once; a job result that is not in the log is first requested
// through the task side.
void HistoryDialog::copy_selected(bool pasteBack)
{
    if (!m_selected || m_selected->task_status != QLatin1String("completed") || m_pendingCopy)
        return;
    // A value, not a reference: the copy belongs to this record even if the selection moves on
    // before it is finished.
    const HistoryEntry entry = *m_selected;
    if (!entry.task_id.isEmpty()) {
        bool logged = false;
        // A job counts as logged when a log entry carries its task id as record.
        for (const HistoryEntry& base : m_baseEntries) {
            if (base.record == entry.task_id) {
                logged = true;
                break;
            }
        }
        if (!logged) {
            // Set before the request goes out. While it is set, the check at the top refuses
            // further copies.
            m_pendingCopy = PendingCopy{entry, pasteBack};
            setStatus(QStringLiteral("복사 중…"));
            task_call(QStringLiteral("copy"), Json{{"id", toStd(entry.task_id)}});
            return;
        }
    }
    try {
        resetCopyButton();
        // No event is run here: a second click waits until this one has
        // copied and pasted back, instead of running inside it.
        clipboard_text::copy_content(clipboard_text::format_clipboard_text(entry.text));
    } catch (const std::exception& error) {
        auto* box = new QMessageBox(QMessageBox::Critical, m_setup.title,
                                    QString::fromUtf8(ERROR_TEXT) + QLatin1Char('\n') + QString::fromUtf8(error.what()),
                                    QMessageBox::Ok, this);
        box->setAttribute(Qt::WA_DeleteOnClose);
        // Opened without an event loop of its own, so this call returns at once and the box
        // deletes itself when closed.
        box->open();
        return;
    }
    finishCopy(entry, pasteBack);
}

void HistoryDialog::finishCopy(const HistoryEntry& entry, bool pasteBack)
{
    resetCopyButton();
    try {
        // The host is asked only when pasteBack is set. The text is already on the clipboard here,
        // so a failure to return is reported as a copy that worked.
        const bool returned = pasteBack && m_setup.host->paste_back();
        setStatus(returned ? QStringLiteral("복사하고 이전 창으로 돌아갑니다.") : QStringLiteral("복사했습니다."));
    } catch (const std::exception&) {
        setStatus(QStringLiteral("복사했지만 이전 창으로 돌아가지 못했습니다."));
    }
    // The selection may have moved while a job's text was on its way; the button then belongs to
    // another record and shows no success.
    if (m_selected && same_entry(*m_selected, entry)) {
        m_copyButton->setText(QStringLiteral("복사됨"));
        m_copyButton->set_style(QStringLiteral("HubPrimary.TButton"));
        m_copyFeedback->start();
    }
}

// Lets a pending copy still reach the clipboard but no longer switch windows, for when the user
// has moved on in the meantime.
void HistoryDialog::dropPasteBack()
{
    if (m_pendingCopy)
        m_pendingCopy->pasteBack = false;
}

void HistoryDialog::refreshQuickNote() { m_quickNote->setText(quick_copy_note(m_quickCopy->get())); }

void HistoryDialog::switch_changed()
{
    const bool value = m_quickCopy->get();
    try {
        // Saving comes first: m_savedQuickCopy changes only once the file is written, so on an
        // exception it still holds the old value and the switch is put back to it.
        qo::hub::save_settings(m_setup.configPath, {{qo::settings::Key::HistoryQuickCopy, value}});
        m_savedQuickCopy = value;
        setStatus(value ? QStringLiteral("바로 복사를 켰습니다.") : QStringLiteral("내용 확인으로 바꿨습니다."));
        dropPasteBack();
    } catch (const std::exception&) {
        m_quickCopy->set(m_savedQuickCopy);
        setStatus(QStringLiteral("클릭 방식 설정을 저장하지 못했습니다. 다시 시도하세요."));
    }
    refreshQuickNote();
}

void HistoryDialog::show_help()
{
    // One help sheet at a time; a second request brings the open one to the front.
    if (m_helpSheet) {
        m_helpSheet->raise();
        return;
    }
    try {
        m_helpSheet = open_click_mode_help(this);
    } catch (const std::exception& error) {
        // If the drawn help cannot be built, a plain message box gives the same help as text and
        // takes its place in m_helpSheet.
        std::fprintf(stderr, "Quick-copy help failed: %s\n", error.what());
        auto* box = new QMessageBox(QMessageBox::Information, QStringLiteral("작업 기록 사용 방법"), click_mode_help(),
                                    QMessageBox::Ok, this);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->setWindowModality(Qt::WindowModal);
        box->open();
        m_helpSheet = box;
    }
}

void HistoryDialog::open_source_folder()
{
    if (!m_selected)
        return;
    // Resolved again at the click, because the folder may have gone since the record was selected.
    const std::optional<QString> folder = jobs::resolve_record(m_config, m_selected->record);
    if (!folder) {
        setStatus(QStringLiteral("원본을 열지 못했습니다: 이 기록의 원본 보관 폴더를 찾을 수 없습니다."));
        return;
    }
    // The desktop's opener says by its exit status whether a file manager
    // took the folder; a refusal names the folder so it can be found by hand.
    const QString path = QDir::toNativeSeparators(*folder);
    // The opener answers later, when the dialog may already be destroyed; the guarded pointer is
    // then null.
    QPointer<HistoryDialog> self(this);
    platform::commandRunner().start(platform::current().folderOpener(), {*folder}, [self, path](const platform::CommandResult& result) {
        if (!self || result.succeeded())
            return;
        self->setStatus(QStringLiteral("원본을 열지 못했습니다: 파일 관리자를 열 수 없습니다. 원본 폴더: ") + path);
    });
}

// Shows the record with this task id or record id, clearing the filters that could hide it.
// Returns false when no loaded entry matches.
bool HistoryDialog::select_record(const QString& identifier)
{
    const HistoryEntry* found = nullptr;
    for (const HistoryEntry& entry : m_allEntries) {
        if ((!entry.task_id.isEmpty() && entry.task_id == identifier) || jobs::record_id(entry) == identifier) {
            found = &entry;
            break;
        }
    }
    if (!found) {
        // Remembers the request, since the record may belong to a list that has not arrived yet.
        m_pendingTaskSelection = identifier;
        return false;
    }
    const HistoryEntry entry = *found;
    m_pendingTaskSelection.reset();
    m_kindFilter = QStringLiteral("all");
    // Without the block, clearing the box would start the search timer and filter a second time.
    m_search->blockSignals(true);
    m_search->clear();
    m_search->blockSignals(false);
    repaintKindButtons();
    // Set before the filter pass, so that apply_filters finds this record selected and does not
    // take the first one.
    m_selected = entry;
    set_task_filter(QStringLiteral("all"));
    ensureRow(entry);
    select_entry(entry, false);
    scrollToSelection();
    return true;
}

// Takes new settings and log entries while keeping the selection where possible. The settings come
// first, because the page size and the number of prepared entries are read from them.
void HistoryDialog::replace_entries(const settings::Settings& config, std::vector<HistoryEntry> entries)
{
    const std::optional<HistoryEntry> remembered = m_selected;
    m_config = config;
    m_savedQuickCopy = m_config.history_quick_copy();
    m_quickCopy->set(m_savedQuickCopy);
    refreshQuickNote();
    m_baseEntries = std::move(entries);
    m_pageSize = m_config.history_page_size();
    m_allEntries = prepare_entries(m_baseEntries, m_config.history_list_count());
    m_haystacks.clear();
    // The selection is looked up among the new entries and takes the new copy, so changed contents
    // show. A record that is gone leaves nothing selected.
    m_selected.reset();
    if (remembered) {
        for (const HistoryEntry& entry : m_allEntries) {
            if (same_entry(entry, *remembered)) {
                m_selected = entry;
                break;
            }
        }
    }
    setHeaderCount(static_cast<qlonglong>(m_allEntries.size()));
    mergeTasks();
}

void HistoryDialog::set_read_notice(const QString& text)
{
    m_logNotice = text;
    refreshReadNotice();
}

// Joins the log's notice and the job list's notice, one per line, so that clearing one does not
// hide the other. With both empty the label disappears.
void HistoryDialog::refreshReadNotice()
{
    QStringList parts;
    for (const QString* part : {&m_logNotice, &m_jobsNotice}) {
        if (!part->isEmpty())
            parts << *part;
    }
    const QString text = parts.join(QLatin1Char('\n'));
    if (m_readNotice->text() != text)
        m_readNotice->setText(text);
    m_readNotice->setVisible(!text.isEmpty());
}

QString HistoryDialog::read_notice() const { return m_readNotice->text(); }

void HistoryDialog::set_loading(bool loading)
{
    if (m_loading == loading)
        return;
    // Set before the calls below, since setHeaderCount and showEmptyDetail choose their texts by
    // it.
    m_loading = loading;
    m_emptyLabel->setText(loading ? QStringLiteral("작업 기록을 불러오는 중입니다…") : QString::fromUtf8(EMPTY_TEXT));
    setHeaderCount(static_cast<qlonglong>(m_allEntries.size()));
    if (!m_selected)
        showEmptyDetail();
}

void HistoryDialog::set_log_reading(bool reading)
{
    if (m_logReading == reading)
        return;
    m_logReading = reading;
    // A hidden window starts no poll here; show_window starts one when it is opened.
    if (!reading && !m_shutDown && !isHidden())
        m_pollTimer->start(0); // the job list, held back while the log was read
}

// ------------------------------------------------------------ lifecycle ----

void HistoryDialog::show_window()
{
    m_openClock.start();
    // Ends the hold of an earlier show before a new one begins below.
    m_topmost->cancel();
    if (isMinimized())
        showNormal();
    place_for_showing(this);
    m_topmost->hold();
    QWidget::show();
    raise();
    activateWindow();
    // The job list is asked for at once, not at the next poll.
    if (!m_taskBusy)
        m_pollTimer->start(0);
}

// The common way out for Escape and the window's close button. A copy still pending is finished,
// but does not paste back into another window.
void HistoryDialog::close_window()
{
    dropPasteBack();
    if (m_setup.resident)
        hide();
    else
        shutdown();
}

void HistoryDialog::shutdown()
{
    if (m_shutDown)
        return;
    // Set before anything below can run events, so a nested call returns at once and the host is
    // told a single time.
    m_shutDown = true;
    // A confirmation still open (retry, delete) runs its own event loop on
    // this window's stack: it is answered "no" first, so that it unwinds
    // before the window goes away.
    for (QDialog* open : findChildren<QDialog*>()) {
        if (open->isVisible())
            open->reject();
    }
    m_searchTimer->stop();
    resetCopyButton();
    m_topmost->cancel();
    m_pollTimer->stop();
    hide();
    // Comes last, because the host may end the event loop here, as the history process does.
    m_setup.host->window_shut_down();
}

// Refuses the system's close and goes through close_window, so a resident window is hidden instead
// of closed. After shutdown the event is accepted.
void HistoryDialog::closeEvent(QCloseEvent* event)
{
    if (m_shutDown) {
        event->accept();
        return;
    }
    event->ignore();
    close_window();
}

void HistoryDialog::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    taskResize();
}

bool HistoryDialog::eventFilter(QObject* watched, QEvent* event)
{
    // The search box keeps Ctrl+C only for search text that is selected;
    // otherwise the chord is the window's and copies the selected record.
    if (watched == m_search && event->type() == QEvent::ShortcutOverride
        && static_cast<QKeyEvent*>(event)->matches(QKeySequence::Copy) && !m_search->hasSelectedText())
        return true; // left unaccepted: the window's shortcut runs

    // The panel can change size without the window doing so, hence this watch beside resizeEvent.
    if (watched == m_detailPanel && event->type() == QEvent::Resize)
        taskResize();
    if (m_listView && watched == m_listView->viewport()) {
        // The empty-list label lies over the viewport and is fitted to it by hand.
        if (event->type() == QEvent::Resize)
            m_emptyLabel->setGeometry(m_listView->viewport()->geometry());
        // A press selects at once, as the cards always did (a click would wait for the release).
        if (event->type() == QEvent::MouseButtonPress) {
            const auto* press = static_cast<QMouseEvent*>(event);
            const QModelIndex index = m_listView->indexAt(press->position().toPoint());
            // The event is not consumed, so the view still gets the press afterwards.
            if (press->button() == Qt::LeftButton && index.isValid())
                rowPressed(index.row());
        }
    }
    return QWidget::eventFilter(watched, event);
}

} // namespace qo::ui::history
