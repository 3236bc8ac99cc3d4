#pragma once
// The history window: every extraction result and work job, newest first,
// as cards on the left (an item model fetched a page at a time as the list
// scrolls, painted by one card delegate), the
// selected one in full on the right. A search, a kind filter and a status
// filter narrow the list; a click copies a result (and, with quick copy on,
// asks the tray to paste it where the clinician was); failed jobs are
// checked, retried and deleted from the job panel.
//
// The same window serves a one-shot run and a resident process kept hidden
// by the tray: show_window(), close_window() (hides when resident) and
// shutdown() are what a control loop drives; replace_entries() and
// select_record() are what its refresh and the tray's selection call.

#include "ui/history/history_list.h"
#include "ui/history/history_model.h"
#include "ui/history/task_history.h"
#include "utils/settings_model.h"

#include <QElapsedTimer>
#include <QHash>
#include <QImage>
#include <QPointer>
#include <QWidget>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

class QFrame;
class QLabel;
class QLineEdit;
class QListView;
class QSplitter;
class QTimer;
class QVBoxLayout;
class QBoxLayout;

namespace qo::ui {
class BoolVariable;
class TopmostHold;
class LongTextEdit;
class Switch;
class HelpButton;
} // namespace qo::ui
namespace qo::ui::hub {
class Button;
class FilterButton;
class StatusFilterButton;
class Panel;
} // namespace qo::ui::hub

namespace qo::ui::history {

// What the history window asks of the process that shows it. The defaults
// are a window without paste-back that asks the tray over the local channel.
class HistoryDialogHost {
public:
    virtual ~HistoryDialogHost() = default;
    // Asks the tray to paste the copied text back; false where this process
    // has none (a click only copies). Throws when the request cannot be written.
    virtual bool paste_back() { return false; }
    // The request the window's worker threads send to the tray; each takes a copy.
    virtual TaskRequest task_request() { return hub_task_request(); }
    // The window has been shut down (a one-shot run ends its event loop).
    virtual void window_shut_down() {}
};

class HistoryDialog : public QWidget {
    Q_OBJECT
public:
    struct Setup {
        QString title = title_default();
        settings::Settings config;
        std::vector<HistoryEntry> entries; // as read from the log, oldest first
        bool resident = false;
        // Outlives the window; none: the defaults of HistoryDialogHost.
        HistoryDialogHost* host = nullptr;
        QString configPath; // config.yaml the quick-copy switch is saved into (the base directory's when empty)
        int pollIntervalMs = 1000;
        QString readNotice; // what the log's reader could not read, named with what to do (history_read_notice)
    };

    explicit HistoryDialog(Setup setup, QWidget* parent = nullptr);
    ~HistoryDialog() override;

    // ---- seams for the process that hosts the window ----
    void replace_entries(const settings::Settings& config, std::vector<HistoryEntry> entries);
    // Above the list while the log could not be read whole; empty hides it.
    void set_read_notice(const QString& text);
    QString read_notice() const;
    // While the log is being read for the first time: the list and the
    // detail say so instead of "no records".
    void set_loading(bool loading);
    bool loading() const { return m_loading; }
    // While any read of the log is out: the job list waits for it, since
    // which jobs the log already holds decides what the tray sends.
    void set_log_reading(bool reading);
    // A 24-hex history record id or a 32-hex job id: selects it, or remembers
    // it until a later merge brings it (false).
    bool select_record(const QString& identifier);
    void show_window();
    void close_window();
    void shutdown();
    bool is_shut_down() const { return m_shutDown; }

    // ---- list ----
    void apply_filters(bool selectFirst);
    void set_kind_filter(const QString& key);
    void set_task_filter(const QString& key);
    void move_selection(int delta);
    // Adds the next page of rows; false when every row exists.
    bool add_page();
    // Adds a page when the view's bottom edge is at LOAD_MORE_THRESHOLD or beyond.
    void check_load_more();

    // ---- detail ----
    void select_entry(const HistoryEntry& entry, bool copy);
    void copy_selected(bool pasteBack = true);
    void open_source_folder();
    void show_help();
    // The user flipped the quick-copy switch (already holding the new value).
    void switch_changed();

    // ---- jobs ----
    void poll_tasks();
    void task_action(const QString& action);
    void task_call(const QString& action, const Json& data);
    void main_request(const Json& request);
    void show_task_image(int delta);

    // ---- state, for the host and tests ----
    const std::vector<HistoryEntry>& all_entries() const { return m_allEntries; }
    const std::vector<HistoryEntry>& base_entries() const { return m_baseEntries; }
    const std::vector<HistoryEntry>& filtered_entries() const { return m_filtered; }
    const std::optional<HistoryEntry>& selected_entry() const { return m_selected; }
    int rendered_count() const { return m_listModel->rowCount(); }
    int page_size() const { return m_pageSize; }
    QString status_text() const;
    QString shown_count_text() const;
    QString header_count_text() const;
    const TaskRows& task_rows() const { return m_taskRows; }
    bool task_busy() const { return m_taskBusy; }
    bool quick_copy() const;
    std::optional<QString> pending_task_selection() const { return m_pendingTaskSelection; }
    bool compact() const { return m_compact; }
    bool detail_compact() const { return m_detailCompact; }

    QLineEdit* search_edit() const { return m_search; }
    LongTextEdit* detail_text() const { return m_detailText; }
    QLabel* detail_title() const { return m_detailTitle; }
    QLabel* detail_badge() const { return m_detailBadge; }
    hub::Button* copy_button() const { return m_copyButton; }
    hub::Button* source_button() const { return m_sourceButton; }
    Switch* quick_switch() const { return m_switch; }
    QLabel* quick_note() const { return m_quickNote; }
    QListView* list_view() const { return m_listView; }
    HistoryListModel* list_model() const { return m_listModel; }
    QLabel* empty_label() const { return m_emptyLabel; }
    QList<hub::StatusFilterButton*> status_buttons() const { return m_statusButtons; }
    QFrame* task_panel() const { return m_taskPanel; }
    hub::Button* task_retry_button() const { return m_retryButton; }
    QLabel* task_preview() const { return m_preview; }
    QLabel* task_position() const { return m_position; }
    QLabel* storage_note() const { return m_storageNote; }
    // How far the job list has come while it loads (hidden once complete).
    QLabel* load_note() const { return m_loadNote; }
    bool list_complete() const { return m_listComplete; }
    QWidget* help_sheet() const { return m_helpSheet; }

protected:
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct Posted {
        QString action;
        Json data;
        Json answer;
    };
    struct PostQueue {
        std::mutex lock;
        std::deque<Posted> items;
        std::function<void()> wake; // empty once the window is gone
        bool wakePending = false;
        void push(Posted posted);
    };
    struct PendingCopy {
        HistoryEntry entry;
        bool pasteBack = false;
    };

    void buildHeader(QBoxLayout* outer);
    void buildBody(QBoxLayout* outer);
    void buildQuickCopyRow(QBoxLayout* body);
    void buildToolbar(QBoxLayout* body);
    void buildKindRow(QBoxLayout* body);
    void buildTaskFilters(QBoxLayout* body);
    QWidget* buildListPanel();
    QWidget* buildDetailPanel();
    void buildTaskDetail(QBoxLayout* detail);
    void buildWorkStorage(QBoxLayout* outer);
    void buildFooter(QBoxLayout* outer);

    void renderList();
    void repaintKindButtons();
    void setHeaderCount(qlonglong count);
    void showEmptyDetail();
    void setDetailText(const QString& text);
    void resetCopyButton();
    void finishCopy(const HistoryEntry& entry, bool pasteBack);
    void historyCopyResult(const Json& data, const Json& answer);
    void dropPasteBack();
    void refreshQuickNote();
    void setStatus(const QString& text);
    void showSelectionStatus();
    void rowPressed(int row);
    bool ensureRow(const HistoryEntry& entry);
    int indexOfFiltered(const HistoryEntry& entry) const;
    void scrollToSelection();

    bool taskMatches(const HistoryEntry& entry) const;
    void updateTaskCounts(const std::vector<const HistoryEntry*>& counted);
    void mergeTasks();
    LoggedJobs loggedJobs() const;
    void showTaskDetail(const HistoryEntry& entry);
    void hideTaskPanel();
    void setTaskPreviewImage(const QImage& image);
    void fitPreview();
    void takePosted(const Posted& posted);
    void drainPosted();
    void startListPass();
    void takeListPage(const Json& data, const Json& answer);
    void refreshLoadState();
    void noteLoadProgress();
    bool confirmNewRequest();
    void taskResize();
    const HistoryEntry* entryForSelection() const;

    bool m_statusShowsSelection = true; // the footer still tells what is selected, not an action's outcome
    Setup m_setup;
    TaskRequest m_request;
    settings::Settings m_config;
    bool m_savedQuickCopy = false; // the quick-copy switch as last read or saved
    bool m_shutDown = false;

    std::vector<HistoryEntry> m_baseEntries;
    std::vector<HistoryEntry> m_allEntries;
    std::vector<HistoryEntry> m_filtered;
    std::vector<QString> m_haystacks; // case-folded search text of m_allEntries, built on the first search
    std::optional<HistoryEntry> m_selected;
    std::optional<int> m_selectedIndex; // position in m_filtered
    int m_pageSize = DEFAULT_PAGE_SIZE;
    QString m_kindFilter = QStringLiteral("all");
    QString m_taskFilter = QStringLiteral("all");

    BoolVariable* m_quickCopy = nullptr;
    std::optional<PendingCopy> m_pendingCopy;

    // jobs
    TaskRows m_taskRows;
    // The list passes: the one under way, what it has seen, and the store
    // revision the rows are complete at (the next pass asks only for changes).
    int m_passId = 0;
    std::set<std::string> m_passSeen;
    std::optional<std::pair<quint64, QString>> m_passRevision;
    std::optional<std::pair<quint64, QString>> m_listKnown;
    bool m_listComplete = false;
    bool m_attentionKnown = false; // every job waiting for the user is in m_taskRows
    bool m_rowsChanged = false;
    bool m_mergeNow = false;
    bool m_mergeScheduled = false;
    QElapsedTimer m_lastMerge;
    static constexpr qint64 MERGE_INTERVAL_MS = 250;
    static constexpr qint64 MERGE_INTERVAL_MAX_MS = 2000;
    qint64 m_mergeIntervalMs = MERGE_INTERVAL_MS;
    qint64 m_loadDone = 0;
    QElapsedTimer m_openClock; // since the last show
    bool m_attentionLogged = false;
    bool m_completeLogged = false;
    qint64 m_loadTotal = 0;
    std::shared_ptr<PostQueue> m_queue = std::make_shared<PostQueue>();
    bool m_taskBusy = false;
    std::set<QString> m_taskConfirm;
    int m_taskImageIndex = 0;
    std::optional<std::pair<QString, int>> m_previewKey;
    QImage m_previewSource;
    std::optional<std::pair<QSize, std::pair<QString, int>>> m_previewFit;
    bool m_taskHasOriginal = false;
    std::optional<QString> m_pendingTaskSelection;
    bool m_inPoll = false;

    bool m_compact = false;
    bool m_detailCompact = false;

    QTimer* m_searchTimer = nullptr;
    QTimer* m_copyFeedback = nullptr;
    QTimer* m_pollTimer = nullptr;
    ui::TopmostHold* m_topmost = nullptr;

    // widgets
    QFrame* m_header = nullptr;
    QWidget* m_titleBox = nullptr;
    QLabel* m_headerCount = nullptr;
    QWidget* m_body = nullptr;
    QWidget* m_modeRow = nullptr;
    QWidget* m_toolbar = nullptr;
    QBoxLayout* m_topRows = nullptr;     // the quick-copy row and the toolbar
    QBoxLayout* m_storageRows = nullptr; // the storage bar and the patient-record row
    QWidget* m_storageBar = nullptr;
    QWidget* m_kindRow = nullptr;
    QWidget* m_statusGroup = nullptr;
    QFrame* m_statusDivider = nullptr;
    QFrame* m_searchFrame = nullptr;
    QMetaObject::Connection m_focusWatch; // the search border follows the focus
    QLineEdit* m_search = nullptr;
    QLabel* m_shownCount = nullptr;
    Switch* m_switch = nullptr;
    HelpButton* m_helpButton = nullptr;
    QLabel* m_quickNote = nullptr;
    QList<hub::FilterButton*> m_kindButtons;
    QList<hub::StatusFilterButton*> m_statusButtons;
    QSplitter* m_split = nullptr;
    QListView* m_listView = nullptr;
    HistoryListModel* m_listModel = nullptr;
    QLabel* m_emptyLabel = nullptr;
    hub::Panel* m_detailPanel = nullptr;
    QWidget* m_detailHeader = nullptr;
    QLabel* m_detailBadge = nullptr;
    QLabel* m_detailTitle = nullptr;
    QLabel* m_detailMeta = nullptr;
    hub::Button* m_copyButton = nullptr;
    hub::Button* m_sourceButton = nullptr;
    QWidget* m_detailTextBorder = nullptr;
    LongTextEdit* m_detailText = nullptr;
    QString m_detailShown; // what the detail text was last given
    QFrame* m_taskPanel = nullptr;
    hub::Button* m_checkButton = nullptr;
    hub::Button* m_retryButton = nullptr;
    hub::Button* m_deleteButton = nullptr;
    QLabel* m_preview = nullptr;
    QWidget* m_navRow = nullptr;
    QBoxLayout* m_taskMediaLayout = nullptr;
    QLabel* m_position = nullptr;
    hub::Button* m_previousImage = nullptr;
    hub::Button* m_nextImage = nullptr;
    QLabel* m_storageNote = nullptr;
    QLabel* m_loadNote = nullptr;
    QLabel* m_readNotice = nullptr;
    QString m_logNotice;  // history.log not read whole
    bool m_loading = false; // the log's first read is not back yet
    bool m_logReading = false; // a read of the log is out
    QString m_jobsNotice; // job files (task.json) found damaged
    void refreshReadNotice();
    QWidget* m_patientRow = nullptr;
    QLabel* m_status = nullptr;
    QPointer<QWidget> m_helpSheet;
};

// Writes the paste-back request into the tray's command inbox of the base
// directory (the folder of `baseDir` when given).
void queue_history_paste(const QString& baseDir = {});

} // namespace qo::ui::history
