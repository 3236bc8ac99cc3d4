#pragma once
// The AI prompt assistant window. A clinician says in plain words what a
// prompt should do differently, adds test photos or text, watches the
// assistant revise, run and grade it, and applies one trial that passed.
// The window never writes a prompt: the opener's AssistantHost saves (and
// refuses by throwing an exception whose what() is the Korean text to show).
//
// Open it with open_prompt_assistant(); it shows itself as a window-modal
// child of its opener and deletes itself after it closed.

#include "core/assistant/prompt_records.h"
#include "core/assistant_runner/prompt_improvement.h"
#include "ui/assistant/assistant_gates.h"
#include "ui/assistant/assistant_host.h"
#include "ui/assistant/assistant_operation.h"
#include "utils/json.h"
#include "utils/settings_model.h"

#include <QMap>
#include <QPointer>
#include <QSet>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

class QCheckBox;
class QGridLayout;
class QLineEdit;
class QLabel;
class QVBoxLayout;
class QListView;
class QPlainTextEdit;
class QStackedWidget;
class QTimer;

namespace qo::ui {
class ModelStatus;
class SmoothSpinner;
namespace hub {
class Button;
}
} // namespace qo::ui

namespace qo::ui::assistant {

class AttachmentModel;
class RoundedCard;
class WorkspaceCombobox;
class WorkspaceText;
class PreviousWorkPart;

struct AssistantOptions {
    // The settings; the window works on a copy and changes only api.model there.
    settings::Settings config;
    QString mode_id;   // "default" is the Auto
    QString mode_name;
    QString system;
    QString user;
    // The entry's data and run-time context; `auto_modules` makes the window
    // revise the selected items of the modular Auto (the Auto composition path).
    Json prompt_context = Json::object();
    Json prompt_inventory;               // entry key → sorted field names; null: none
    Json mode_options = Json::object();  // key → {name, system, user, context}, in display order
    // Saves what the clinician applies and hears of the window's closing;
    // none: nothing is saved and photos come from a file dialog.
    std::shared_ptr<AssistantHost> host;
    // Typed into the request box at opening, with its modified flag cleared.
    QString instruction;
    // Where config.yaml lives for the model strip (the base directory when empty).
    QString base_dir;
};

class PromptAssistantDialog : public QWidget {
    Q_OBJECT
    friend class PreviousWorkPart;

public:
    PromptAssistantDialog(QWidget* parent, AssistantOptions options);
    ~PromptAssistantDialog() override;

    // Closes the window (always allowed, also while a job runs).
    void close_window();
    bool closed() const { return m_closed; }
    // Closes the window without telling its host.
    void close_without_notice();
    // Modular: the opener's new Auto entry (its auto_modules state and its
    // compiled system and user) after the clinician chose items again. A
    // changed selection starts over with the inputs kept; the window shows itself.
    void resume_module_scope(const Json& entry);
    // The back button: hides the window and goes back through the host (not
    // while busy).
    void return_to_selection();
    // The request box, and the recomputation after an opener typed into it.
    QPlainTextEdit* instruction() const;
    void sync_action_states();

    // The watchdog's clock and limit (seconds); tests shorten them.
    void set_stage_clock(std::function<double()> clock, std::optional<double> limitSeconds);

    // What the controls do, for tests and keyboard users alike.
    void add_images();
    bool paste_clipboard();
    void remove_image(int index);
    void send();
    void apply();
    void stop();
    void retry_stage();
    void evaluate(bool gradeOnly);
    void continue_from_feedback();
    void draft_expected_output();
    void reset();
    void select_round(int index);
    void show_page(int page); // 0 input, 1 result

    // State for tests.
    bool busy() const { return m_busy; }
    bool timed_out() const { return m_timedOut; }
    int trial_count() const { return int(m_rounds.size()); }
    QStringList trial_labels() const;
    const AttachmentModel* attachments() const { return m_attachments; }
    GateState gates() const { return m_gates; }
    QString status_text() const;
    QString note_text() const;
    QString trace_path() const { return m_tracePath; }
    QString scope_label() const;
    QString chat_text() const { return m_chat; }
    int call_count() const { return m_callLog.size(); }
    int polls() const { return m_polls; }
    QString last_message() const { return m_lastMessage; }
    QString case_signature(const std::optional<QList<QByteArray>>& images = std::nullopt);
    int current_page() const;
    bool header_visible() const;
    int request_card_height() const;
    QWidget* start_button() const;
    QWidget* apply_button() const;
    PreviousWorkPart* previous_work() const { return m_work; }

protected:
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct Round {
        qo::assistant::PromptTrial trial;
        QString signature;
        int run = 0;
        QString action;
    };

    void build();
    QWidget* build_input_page();
    QWidget* build_result_page();
    void poll_results();
    void handle(const Message& message);
    void check_stage_clock();
    void launch(const QString& operation, Payload payload, std::optional<StageState> resume, bool retry);
    void invalidate_job();
    Payload operation_payload(const QList<QByteArray>& images);
    Payload improvement_payload(const QList<QByteArray>& images);
    Json test_context() const;
    void set_busy(bool busy, const QString& status = {});
    void show_timeout(std::optional<StageState> state, const std::optional<FailureInfo>& error);
    void handle_error(const QString& message);
    void append_trial(const qo::assistant::PromptTrial& trial, std::optional<QString> signature = std::nullopt,
                      std::optional<int> run = std::nullopt, const QString& action = {});
    void rebuild_round_picker();
    void display_trial(const qo::assistant::PromptTrial& trial);
    void clear_revision_state();
    // No trial on display: its revision and its notices go together.
    void drop_displayed_revision();
    void clear_evaluation();
    bool scope_is_valid() const;
    bool has_criteria() const;
    QString trial_label(const qo::assistant::PromptTrial& trial) const;
    void append_chat(const QString& role, const QString& text);
    QString with_trace_path(const QString& message) const;
    void set_status(const QString& text);
    void set_note(const QString& text);
    void set_right(const QString& title, const QString& text);
    void render_left();
    void show_calls();
    // The status card's height: 80 while busy, 64 in a resumable stop, else
    // 48, or more when its wrapped lines need it.
    void fit_status_card();
    void update_intro_visibility();
    // Where the request box goes: in the input page's right column while the
    // step area holds the whole page, else pinned under the scrolling page.
    void fit_request();
    void update_photo_count();
    void untick_approval();
    void set_text(WorkspaceText* box, const QString& text);
    bool model_changed();
    void on_model_changed(const QString& model);
    void on_mode_selected(int index);
    void on_expected_changed();
    void on_approval_toggled(bool on);
    void on_feedback_changed();
    void open_trace_folder();
    void show_diff();
    void show_module_total(const Json& state, bool pending);
    static QString scope_text(const Json& state);
    void show_module_names(const qo::assistant::PromptRevision& revision);
    // Writes the edited names of new items into the displayed revision;
    // throws the library's refusal of a name.
    void commit_module_names();
    void show_messages();
    void show_notice_dialog(const QString& title, const QString& content);
    void show_image_preview(int index);
    void open_large_editor();
    int message(int icon, const QString& text, bool question = false, const QString& title = {});
    std::optional<QList<QByteArray>> read_images();

    AssistantOptions m_options;
    std::shared_ptr<AssistantHost> m_host;
    bool m_tellHostClosed = true;
    settings::Settings m_config;
    QString m_modeId, m_modeName;
    QString m_originalSystem, m_originalUser, m_workingSystem, m_workingUser;
    Json m_context;
    Json m_modeOptions;
    QStringList m_modeKeys;
    QMap<QString, std::pair<QString, QString>> m_modeInputs;
    bool m_modular = false;

    QList<Round> m_rounds;
    QSet<int> m_rejected;
    std::optional<int> m_feedbackTarget;
    std::optional<int> m_evaluationTarget;
    QString m_evaluationSignature;
    int m_evaluationRun = 0;
    bool m_evaluationRejected = false;
    int m_runNumber = 0;
    QString m_runSignature, m_testedSignature, m_retrySignature;
    QMap<QString, QString> m_signatureModels;
    std::optional<qo::assistant::PromptRevision> m_revision;
    std::optional<qo::assistant::PromptEvaluation> m_evaluation;
    bool m_revisionRequiresEvaluation = false;
    QString m_operation;
    bool m_busy = false, m_timedOut = false, m_closed = false;
    quint64 m_generation = 0;
    std::shared_ptr<std::atomic<bool>> m_cancel;
    std::optional<Payload> m_activePayload;
    int m_operationStartCount = 0;
    std::optional<StageState> m_phaseState;
    QString m_phaseStage;
    double m_phaseStarted = 0;
    qo::assistant::CallLog m_callLog;
    QString m_tracePath;
    std::shared_ptr<ResultQueue> m_results;
    std::function<double()> m_clock;
    std::optional<double> m_stageLimit;
    double m_loadingStarted = 0;
    QStringList m_resultNotices, m_outputNotices;
    QString m_outputNoticeText;
    QString m_chat;
    QString m_lastMessage;
    QString m_leftBefore, m_leftRequest;
    bool m_leftShowsBefore = false, m_leftPinned = false;
    bool m_settingText = false;
    GateState m_gates;
    int m_polls = 0;

    AttachmentModel* m_attachments = nullptr;
    QWidget* m_header = nullptr;
    QLabel* m_description = nullptr;
    WorkspaceCombobox* m_modePicker = nullptr;
    ModelStatus* m_modelStatus = nullptr;
    hub::Button* m_compareButton = nullptr;
    hub::Button* m_backButton = nullptr;
    QLabel* m_scopeLabel = nullptr;
    QWidget* m_moduleNames = nullptr;
    QGridLayout* m_moduleNamesLayout = nullptr;
    QList<QLineEdit*> m_moduleNameFields;
    hub::Button* m_segInput = nullptr;
    hub::Button* m_segResult = nullptr;
    WorkspaceCombobox* m_roundPicker = nullptr;
    QStackedWidget* m_pages = nullptr;
    QLabel* m_photoCount = nullptr;
    WorkspaceText* m_sourceText = nullptr;
    QLabel* m_sourcePlaceholder = nullptr;
    QListView* m_photoView = nullptr;
    hub::Button* m_addPhotos = nullptr;
    hub::Button* m_previousWork = nullptr;
    hub::Button* m_currentOutput = nullptr;
    hub::Button* m_largeView = nullptr;
    WorkspaceText* m_expectedOutput = nullptr;
    hub::Button* m_outputNoticeButton = nullptr;
    QCheckBox* m_approval = nullptr;
    QLabel* m_outputKind = nullptr;
    RoundedCard* m_requestCard = nullptr;
    QWidget* m_requestArea = nullptr;       // its title and the card
    QVBoxLayout* m_requestColumn = nullptr; // its place in the right column
    QVBoxLayout* m_requestPin = nullptr;    // its place under the pages
    QWidget* m_inputPage = nullptr;         // the input page's body
    bool m_requestPinned = false;
    WorkspaceText* m_instruction = nullptr;
    hub::Button* m_start = nullptr;
    QLabel* m_modelLine = nullptr;
    QWidget* m_assumptionCard = nullptr;
    QLabel* m_assumptions = nullptr;
    QLabel* m_leftTitle = nullptr;
    hub::Button* m_leftToggle = nullptr;
    WorkspaceText* m_leftText = nullptr;
    QLabel* m_rightTitle = nullptr;
    WorkspaceText* m_rightText = nullptr;
    QLabel* m_note = nullptr;
    hub::Button* m_resultNoticeButton = nullptr;
    hub::Button* m_retest = nullptr;
    hub::Button* m_judge = nullptr;
    hub::Button* m_diff = nullptr;
    hub::Button* m_moduleTotal = nullptr;
    WorkspaceText* m_feedback = nullptr;
    hub::Button* m_feedbackButton = nullptr;
    hub::Button* m_messagesButton = nullptr;
    RoundedCard* m_statusCard = nullptr;
    SmoothSpinner* m_spinner = nullptr;
    QLabel* m_status = nullptr;
    QLabel* m_elapsed = nullptr;
    QLabel* m_calls = nullptr;
    hub::Button* m_stopButton = nullptr;
    hub::Button* m_resetButton = nullptr;
    hub::Button* m_traceButton = nullptr;
    hub::Button* m_retryButton = nullptr;
    hub::Button* m_applyButton = nullptr;
    hub::Button* m_closeButton = nullptr;
    QTimer* m_poll = nullptr;
    QTimer* m_spinnerTimer = nullptr;
    QPointer<QWidget> m_preview;
    QPointer<QWidget> m_largeEditor;
    QPointer<QWidget> m_noticeWindow;
    PreviousWorkPart* m_work = nullptr;
};

using AssistantWindow = PromptAssistantDialog;

// The prompt editor's one way in: builds and shows the assistant over `parent`.
AssistantWindow* open_prompt_assistant(QWidget* parent, AssistantOptions options);

} // namespace qo::ui::assistant
