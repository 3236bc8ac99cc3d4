/*
 * Drives the prompt assistant window: it gathers the user's material, decides which actions are
 * open and keeps the layout in step with the window's size. Input is read from the widgets into a
 * payload for a worker job, and a timer on the window's thread collects the results. A hash over
 * the inputs, the case signature, ties each result to the material it was made from. State changes
 * end in sync_action_states, which recomputes the gates and applies them to the buttons. While a
 * job runs, set_busy locks the inputs, so the text cannot drift from what was sent.
 */
#include "ui/assistant/assistant_window.h"
#include "ui/assistant/assistant_window_parts.h"

#include "core/assistant/prompt_scope.h"
#include "core/assistant/prompt_trace.h"
#include "core/assistant_runner/module_trials.h"
#include "core/assistant_runner/prompt_analysis.h"
#include "core/member/member_access.h"
#include "core/prompts/auto_composition.h"
#include "core/prompts/auto_module_profiles.h"
#include "ui/assistant/assistant_material.h"
#include "ui/assistant/previous_work_part.h"
#include "ui/assistant/assistant_workspace.h"
#include "ui/prompt_compare/prompt_comparison_dialog.h"
#include "ui/prompt_forms/auto_prompt_dialog.h"
#include "ui/toolkit/hub_buttons.h"
#include "ui/toolkit/hub_theme.h"
#include "ui/toolkit/model_selector.h"
#include "ui/toolkit/smooth_spinner.h"
#include "ui/toolkit/tk_compat.h"
#include "ui/toolkit/window_geometry.h"
#include "utils/app_identity.h"
#include "utils/model_catalog.h"
#include "utils/storage_policy.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QCloseEvent>
#include <QCryptographicHash>
#include <QScrollBar>
#include <QGridLayout>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMessageBox>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

namespace qo::ui::assistant {

namespace qa = qo::assistant;
using namespace qo::ui::hub;
using qo::identity::window_title;
using namespace window_parts;

namespace window_parts {

// LongTextEdit is read through its own text() instead of toPlainText(). A null box gives an empty
// string, so callers need no check.
QString trimmed(const QPlainTextEdit* box)
{
    if (const auto* text = qobject_cast<const LongTextEdit*>(box))
        return text->text().trimmed();
    return box ? box->toPlainText().trimmed() : QString();
}

// Any value that is not a string, null included, becomes an empty string instead of a type
// exception.
QString s(const Json& v) { return v.is_string() ? QString::fromStdString(v.get<std::string>()) : QString(); }

QLabel* label(QWidget* parent, const QString& text, int size, bool bold, const char* color)
{
    auto* l = new QLabel(text, parent);
    l->setFont(hub::font(size, bold));
    QPalette p = l->palette();
    p.setColor(QPalette::WindowText, qcolor(color));
    l->setPalette(p);
    return l;
}

// An unknown kind gets the standard style. "Notice" also keeps that style and changes only the
// button colour to the soft warning tone.
Button* button(QWidget* parent, const QString& text, const QString& kind)
{
    QString style = QStringLiteral("Hub.TButton");
    if (kind == QLatin1String("Primary"))
        style = QStringLiteral("HubPrimary.TButton");
    else if (kind == QLatin1String("Plain"))
        style = QStringLiteral("HubPlain.TButton");
    auto* b = new Button(text, parent, style);
    if (kind == QLatin1String("Notice")) {
        QPalette p = b->palette();
        p.setColor(QPalette::Button, qcolor(WARN_SOFT));
        b->setPalette(p);
    }
    return b;
}

} // namespace window_parts

namespace {

// The account's role from the access record the server verified; else the
// storage policy. Read by every run that decides whether to keep texts.
bool verified_content_test()
{
    // A failed access check is not an answer, so it falls through to the storage policy. If that
    // throws as well the result is false: when in doubt, texts are not kept.
    try {
        account::MemberClient client;
        if (account::is_administrator(client.administrator_access()))
            return true;
    } catch (...) {
    }
    try {
        return storage::storage_allowed();
    } catch (...) {
        return false;
    }
}

// An opener that takes nothing back: applying saves nothing.
class NoHost : public AssistantHost {
public:
    void apply(const QString&, const qa::PromptRevision&) override {}
};

} // namespace

PromptAssistantDialog::PromptAssistantDialog(QWidget* parent, AssistantOptions options)
    : QWidget(parent, Qt::Window), m_options(std::move(options)),
      m_host(m_options.host ? m_options.host : std::make_shared<NoHost>()), m_results(std::make_shared<ResultQueue>())
{
    // Closing the window must not free the object; its lifetime belongs to the parent or to
    // whoever holds the pointer.
    setAttribute(Qt::WA_DeleteOnClose, false);
    qa::trace::set_content_test(&verified_content_test);
    m_config = m_options.config;
    m_modeId = m_options.mode_id;
    m_modeName = m_options.mode_name;
    m_originalSystem = m_workingSystem = m_options.system;
    m_originalUser = m_workingUser = m_options.user;
    // Anything but an object is replaced by an empty one, because contains() and value() are used
    // on it later without further checks.
    m_context = m_options.prompt_context.is_object() ? m_options.prompt_context : Json::object();
    // Decided once from the opening context. resume_module_scope relies on it and does not switch
    // a window between the two kinds.
    m_modular = m_context.contains("auto_modules");
    m_modeOptions = m_options.mode_options.is_object() ? m_options.mode_options : Json::object();
    // The current mode is written over any entry the opener supplied, so the picker's list
    // contains it and holds the same texts as the window.
    m_modeOptions[m_modeId.toStdString()] = Json{{"name", m_modeName.toStdString()},
                                                 {"system", m_originalSystem.toStdString()},
                                                 {"user", m_originalUser.toStdString()},
                                                 {"context", m_context}};
    for (auto it = m_modeOptions.begin(); it != m_modeOptions.end(); ++it)
        m_modeKeys << QString::fromStdString(it.key());
    // Clock and cancel flag are set before the timers start, since the spinner's handler calls
    // m_clock.
    m_clock = &monotonic_seconds;
    m_cancel = std::make_shared<std::atomic<bool>>(false);
    m_attachments = new AttachmentModel(this);

    setWindowTitle(window_title(kTitle));
    setWindowModality(Qt::WindowModal);
    place_window(this, QSize(1280, 900), QSize(1000, 780));
    // Creates the widgets that the calls below write to, so nothing that touches a label or a text
    // box may move above it.
    build();
    set_status(QStringLiteral("원하는 변경을 자연어로 입력하세요."));
    if (!m_options.instruction.isEmpty())
        set_text(m_instruction, m_options.instruction);
    sync_action_states();
    if (m_modeId == QLatin1String("default")) {
        const QString notice = qo::prompts::auto_scope_notice(m_context);
        if (!notice.isEmpty())
            append_chat(QStringLiteral("안내"), notice);
    }
    m_poll = new QTimer(this);
    // The worker does not call into the window; its messages wait in the queue until the next
    // tick, about 100 ms at most while the event loop is free.
    m_poll->setInterval(100);
    connect(m_poll, &QTimer::timeout, this, &PromptAssistantDialog::poll_results);
    m_poll->start();
    m_spinnerTimer = new QTimer(this);
    // Ticks about 60 times a second for a smooth spinner, but the label and the call list change
    // only when the whole second does: 3.2 and 3.9 seconds both show 3, and 4.0 triggers the next
    // update.
    m_spinnerTimer->setInterval(16);
    connect(m_spinnerTimer, &QTimer::timeout, this, [this] {
        const double elapsed = m_clock() - m_loadingStarted;
        m_spinner->set_phase(elapsed);
        const QString text = QStringLiteral("%1초 경과 · 완료되면 결과를 표시합니다").arg(int(elapsed));
        if (m_elapsed->text() != text) {
            m_elapsed->setText(text);
            show_calls();
        }
    });
    show();
    raise();
    activateWindow();
    m_instruction->setFocus();
}

// Covers a window destroyed without having been closed. Setting the flag asks a running worker to
// stop; the destructor does not wait for it, and m_closed keeps the cleanup from running twice.
PromptAssistantDialog::~PromptAssistantDialog()
{
    if (!m_closed) {
        m_closed = true;
        m_cancel->store(true);
        m_attachments->clear();
    }
}

// ---------------------------------------------------------------- helpers

QString PromptAssistantDialog::scope_text(const Json& state)
{
    // Names follow the catalogue's order, not the order of selection. If the state is malformed,
    // the names gathered before the exception are still returned.
    QStringList names;
    try {
        const Json selected = state.value("selected", Json::array());
        for (const Json& module : qo::prompts::catalog(state))
            if (std::find(selected.begin(), selected.end(), module.value("id", Json())) != selected.end())
                names << prompt_forms::module_label(module);
    } catch (const std::exception&) {
    }
    return names.join(QStringLiteral(" · "));
}

// Does nothing while a job runs or when the opener has no selection screen to return to. The
// window is hidden, not closed, so the material is still there when resume_module_scope shows it
// again.
void PromptAssistantDialog::return_to_selection()
{
    if (m_busy || !m_host->has_selection())
        return;
    if (m_preview)
        m_preview->close();
    hide();
    m_host->back_to_selection();
}

void PromptAssistantDialog::resume_module_scope(const Json& entry)
{
    if (m_closed)
        return;
    // Only a real change of auto_modules resets the results; coming back with the same selection
    // keeps them. A change replaces the original prompts and drops the revision state, because
    // earlier trials were made for another composition.
    if (m_modular && entry.is_object() && entry.value("auto_modules", Json()) != m_context.value("auto_modules", Json())) {
        m_context = entry;
        m_originalSystem = s(entry.value("system", Json()));
        m_originalUser = s(entry.value("user", Json()));
        // A reference into the mode table, so the stored entry for this mode changes along with
        // the window's fields.
        Json& option = m_modeOptions[m_modeId.toStdString()];
        option["system"] = m_originalSystem.toStdString();
        option["user"] = m_originalUser.toStdString();
        option["context"] = m_context;
        clear_revision_state();
        if (m_scopeLabel)
            m_scopeLabel->setText(scope_text(m_context["auto_modules"]));
        set_status(QStringLiteral("선택 항목이 바뀌었습니다. 입력 자료는 유지되며 새 구성으로 다시 시험합니다."));
    }
    sync_action_states();
    show();
    raise();
    activateWindow();
}

void PromptAssistantDialog::set_text(WorkspaceText* box, const QString& text)
{
    // Marks the change as made by the program while the box emits its signals, so handlers can
    // tell it from typing. It must be cleared again before returning.
    m_settingText = true;
    box->set_text(text);
    box->document()->setModified(false);
    m_settingText = false;
    // The placeholder lies over the source box: it shows only when the text is blank and the user
    // is not about to type there.
    if (box == m_sourceText)
        m_sourcePlaceholder->setVisible(text.trimmed().isEmpty() && !m_sourceText->hasFocus());
}

void PromptAssistantDialog::set_status(const QString& text)
{
    // Long messages are cut at 1000 before display. The card is then measured again, since a new
    // text may wrap to a different number of lines.
    m_status->setText(label_excerpt(text, 1000));
    fit_status_card();
}

void PromptAssistantDialog::fit_status_card()
{
    // The minimum depends on what the card has to hold: 80 while busy, 64 after a timeout, 48
    // otherwise.
    const int base = m_busy ? 80 : m_timedOut ? 64 : 48;
    // Before the window is laid out the card's width means nothing.
    if (!isVisible()) {
        m_statusCard->setFixedHeight(base);
        return;
    }
    // Measures the content at the width left inside the margins. With a base of 48, content of 70
    // and margins of 8 above and below, the card becomes 86 high; content of 20 leaves it at 48.
    // The width is kept at 1 or more so a very narrow card still gives a valid query.
    const QMargins margins = m_statusCard->layout()->contentsMargins();
    const int inner = std::max(1, m_statusCard->width() - margins.left() - margins.right());
    QLayout* content = m_statusCard->body()->layout();
    const int needed = content->hasHeightForWidth() ? content->totalHeightForWidth(inner) : content->totalSizeHint().height();
    m_statusCard->setFixedHeight(std::max(base, needed + margins.top() + margins.bottom()));
}
QString PromptAssistantDialog::status_text() const { return m_status->text(); }
void PromptAssistantDialog::set_note(const QString& text) { m_note->setText(label_excerpt(text)); }
QString PromptAssistantDialog::note_text() const { return m_note->text(); }
QPlainTextEdit* PromptAssistantDialog::instruction() const { return m_instruction; }
QString PromptAssistantDialog::scope_label() const { return m_scopeLabel ? m_scopeLabel->text() : QString(); }
int PromptAssistantDialog::current_page() const { return m_pages->currentIndex(); }
bool PromptAssistantDialog::header_visible() const { return !m_header->isHidden(); }
int PromptAssistantDialog::request_card_height() const { return m_requestCard->height(); }
QWidget* PromptAssistantDialog::start_button() const { return m_start; }
QWidget* PromptAssistantDialog::apply_button() const { return m_applyButton; }

void PromptAssistantDialog::set_right(const QString& title, const QString& text)
{
    m_rightTitle->setText(title);
    m_rightText->set_text(text);
}

void PromptAssistantDialog::set_stage_clock(std::function<double()> clock, std::optional<double> limitSeconds)
{
    // An empty function restores the default clock, so m_clock can be called at any time without a
    // check.
    m_clock = clock ? std::move(clock) : std::function<double()>(&monotonic_seconds);
    m_stageLimit = limitSeconds;
}

void PromptAssistantDialog::close_without_notice()
{
    m_tellHostClosed = false;
    close_window();
}

// Blocks until the user answers and returns the button pressed. exec() runs its own event loop, so
// the window's timers keep firing meanwhile and callers must expect state to have changed.
int PromptAssistantDialog::message(int icon, const QString& text, bool question, const QString& title)
{
    m_lastMessage = text;
    QMessageBox box(QMessageBox::Icon(icon), window_title(title.isEmpty() ? kTitle : title), text,
                    question ? QMessageBox::Yes | QMessageBox::No : QMessageBox::Ok, this);
    box.setWindowModality(Qt::WindowModal);
    return box.exec();
}

// The signal is blocked so that a reset by the program does not run the handlers meant for a
// user's click.
void PromptAssistantDialog::untick_approval()
{
    const QSignalBlocker block(m_approval);
    m_approval->setChecked(false);
    m_approval->setText(kApprovalLabel);
}

// Clears the revision together with its notices, so that no warning stays on screen for a proposal
// that is gone. The rounds in the history are left alone.
void PromptAssistantDialog::drop_displayed_revision()
{
    m_revision.reset();
    m_resultNotices.clear();
    m_resultNoticeButton->hide();
}

// The verdict and the signature it was tested under go together; keeping one alone would link a
// grade to the wrong input.
void PromptAssistantDialog::clear_evaluation()
{
    m_evaluation.reset();
    m_testedSignature.clear();
}

// An example answer counts only once it is approved. Without approval a non-blank request is
// needed.
bool PromptAssistantDialog::has_criteria() const
{
    return (m_approval->isChecked() && !trimmed(m_expectedOutput).isEmpty()) || !trimmed(m_instruction).isEmpty();
}

void PromptAssistantDialog::update_photo_count()
{
    const int n = m_attachments->count();
    m_photoCount->setText(n ? QStringLiteral("사진 %1장").arg(n) : QStringLiteral("사진 없음"));
}

// An empty optional means reading failed and the error has been handled, so the caller should just
// stop. An empty list is different: it means there are no photos.
std::optional<QList<QByteArray>> PromptAssistantDialog::read_images()
{
    try {
        return m_attachments->read_all();
    } catch (const std::exception& error) {
        handle_error(QString::fromUtf8(error.what()));
        return std::nullopt;
    }
}

// Hashes everything that decides whether an old result still applies: model, mode, original
// prompts, texts, approval, context and photos. The original prompts are used, not the working
// ones, so a new proposal does not by itself make the signature stale.
QString PromptAssistantDialog::case_signature(const std::optional<QList<QByteArray>>& images)
{
    QByteArray data;
    const QString model = m_config.model_as_written().value_or(QString()).trimmed();
    // A blank model is hashed as the default model, so leaving the field empty and naming the
    // default give the same signature.
    for (const QString& part : {model.isEmpty() ? kDefaultModel : model, m_modeId, m_originalSystem, m_originalUser,
                                trimmed(m_sourceText), trimmed(m_expectedOutput),
                                m_approval->isChecked() ? QStringLiteral("True") : QStringLiteral("False"),
                                trimmed(m_instruction)}) {
        data += part.toUtf8();
        // The separator keeps neighbouring fields apart; without it "ab" then "c" would hash like
        // "a" then "bc".
        data += '\0';
    }
    json::DumpOptions options;
    options.ensureAscii = false;
    // Sorted keys give the same bytes for equal contexts, whatever order their members were added
    // in.
    options.sortKeys = true;
    data += json::dumpsBytes(m_context, options);
    // A caller that has already read the photos passes the bytes; otherwise the digests kept by
    // the attachment model are used. Both ways must give the same digest for the same content, or
    // a run's signature would not match the later check.
    if (images) {
        for (const QByteArray& bytes : *images)
            data += QCryptographicHash::hash(bytes, QCryptographicHash::Sha256);
    } else {
        for (const QString& path : m_attachments->paths()) {
            const auto digest = m_attachments->digests().digest(path);
            // If one digest is missing the signature is empty. sync_action_states then finds no
            // match, so an earlier result does not count as made from the same input.
            if (!digest)
                return {};
            data += *digest;
        }
    }
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex());
}

Json PromptAssistantDialog::test_context() const
{
    Json context = m_context;
    // Read without indexing: a missing section list must stay missing, or
    // the run would take it for an empty (invalid) choice.
    const Json sections = json::member(context, "user_editable_sections");
    // Narrows the components to the sections chosen for editing, but only for the default mode
    // with a non-empty section list and no auto_scope. If the selection cannot be worked out, the
    // copy keeps its original components; m_context itself is not changed.
    if (m_modeId == QLatin1String("default") && context.contains("auto_components") && !context.contains("auto_scope")
        && sections.is_array() && !sections.empty()) {
        try {
            const QStringList keys = qo::prompts::auto_selection_for_scope(context, sections);
            context["auto_components"] = json::stringArray(keys);
        } catch (const std::exception&) {
        }
    }
    return context;
}

Payload PromptAssistantDialog::operation_payload(const QList<QByteArray>& images)
{
    // Reads the widgets into plain values on the window's thread, since a worker must not touch
    // widgets. Resume data and the trial fields are left unset here.
    Payload p;
    p.config = m_config;
    p.mode_id = m_modeId;
    p.context = test_context();
    p.inventory = m_options.prompt_inventory;
    p.image_contents = images;
    p.source = trimmed(m_sourceText);
    const QString example = trimmed(m_expectedOutput);
    // The example goes into exactly one field: an approved one is the answer to grade against, an
    // unapproved one is just a reference.
    if (m_approval->isChecked())
        p.expected = example;
    else
        p.reference = example;
    p.request = trimmed(m_instruction);
    return p;
}

bool PromptAssistantDialog::model_changed() { return m_modelStatus->refresh(); }

// ---------------------------------------------------------------- gates

bool PromptAssistantDialog::scope_is_valid() const
{
    // Checks the picked round against the current scope each time, because the scope may have
    // changed since the trial was made. No picked round means not valid.
    const int index = m_roundPicker->currentIndex();
    if (index < 0 || index >= m_rounds.size())
        return false;
    const qa::PromptTrial& trial = m_rounds[index].trial;
    // Cheap exclusions first: another mode, a scope that was not checked or had issues, or a trial
    // that is informational.
    if (trial.revision.mode_id != m_modeId || !trial.scope_checked || !trial.scope_issues.isEmpty()
        || trial.informational())
        return false;
    try {
        if (m_modular)
            return qa::modular::valid_revision(json::member(m_context, "auto_modules"), trial.revision);
        qa::PromptRevision original;
        original.mode_id = m_modeId;
        original.system = m_originalSystem;
        original.user = m_originalUser;
        if (m_modeId == QLatin1String("default")) {
            const auto policy = qa::auto_edit_policy(m_modeId, m_originalUser, m_context);
            // Normalising applies the edit policy to the candidate. If the result equals the
            // candidate, it stayed within the policy; if a text comes back different, the
            // candidate had changed something it may not, and the round is refused.
            const auto normalized = qa::normalize_auto_candidate(
                original, trial.revision, policy ? policy->editable_keys : std::nullopt,
                policy ? policy->protect_common : false, policy ? policy->all_keys : QStringList());
            return normalized.revision.system == trial.revision.system && normalized.revision.user == trial.revision.user;
        }
        return qa::scope_violations(original, trial.revision, trial.editable_sections).isEmpty();
    } catch (const std::exception&) {
        // A check that cannot be completed counts as a failed one.
        return false;
    }
}

void PromptAssistantDialog::sync_action_states()
{
    // Signals can still arrive while the window is closing; nothing is updated then.
    if (m_closed)
        return;
    const int index = m_roundPicker->currentIndex();
    const bool inHistory = index >= 0 && index < m_rounds.size();
    // A picked round is compared by its own signature, so an older round becomes usable again when
    // the user restores its input. Without one, the signature of the latest run is used.
    const QString selectedSignature = inHistory ? m_rounds[index].signature : m_runSignature;
    const QString now = case_signature();
    const QString model = m_config.model_as_written().value_or(QString()).trimmed();
    const QString configured = model.isEmpty() ? kDefaultModel : model;
    // Collects plain facts first and leaves the decisions to compute_gates; the widgets below only
    // follow its answer.
    GateInput in;
    in.busy = m_busy;
    in.stopped = m_timedOut;
    in.has_revision = m_revision.has_value();
    in.has_input = m_attachments->count() > 0 || !trimmed(m_sourceText).isEmpty();
    in.has_example = !trimmed(m_expectedOutput).isEmpty();
    in.approved = m_approval->isChecked();
    in.request = !trimmed(m_instruction).isEmpty();
    in.feedback = !trimmed(m_feedback).isEmpty();
    in.history = !m_rounds.isEmpty();
    in.launched = !m_operation.isEmpty();
    // An empty signature on the stored side is refused explicitly, otherwise two empty values
    // would count as the same input.
    in.same_input = !selectedSignature.isEmpty() && selectedSignature == now;
    // A signature with no recorded model falls back to the configured one and so counts as the
    // same model.
    in.same_model = m_signatureModels.value(selectedSignature, configured) == configured;
    in.scope_valid = scope_is_valid();
    in.rejected = m_rejected.contains(index);
    in.evaluation_passed = m_evaluation && m_evaluation->passed;
    in.has_output = inHistory && !m_rounds[index].trial.actual_output.isEmpty();
    in.modular = m_modular;
    in.input_tested = inHistory && m_rounds[index].trial.input_tested;
    in.trial_passed = inHistory && m_rounds[index].trial.passed();
    in.stage_state = m_phaseState.has_value();
    in.retry_same_input = !m_retrySignature.isEmpty() && m_retrySignature == now;
    in.current_operation = m_operation == QLatin1String("current");
    in.result_page = m_pages->currentIndex() == 1;
    m_gates = compute_gates(in);
    const GateState& g = m_gates;

    const bool idle = !m_busy && !m_timedOut;
    if (m_modePicker)
        m_modePicker->setEnabled(idle);
    m_modelStatus->set_enabled(idle);
    m_compareButton->setEnabled(idle);
    m_roundPicker->setVisible(in.result_page);
    update_intro_visibility();
    m_stopButton->setVisible(g.stop_visible);
    m_stopButton->setEnabled(g.stop_visible);
    m_work->update_controls();
    // While a job runs set_busy has already locked the remaining controls, and the lines below
    // would enable or relabel them again.
    if (m_busy)
        return;
    m_outputKind->setText(m_approval->isChecked() ? QStringLiteral("확정한 정답 기준") : QStringLiteral("참고용 · 정답 미확정"));
    // Notices belong to one particular output. Once the user edits the example it no longer equals
    // the text they were made for, and they are hidden; restoring the text brings them back.
    const bool showOutputNotices = !m_outputNotices.isEmpty() && trimmed(m_expectedOutput) == m_outputNoticeText;
    m_outputNoticeButton->setVisible(showOutputNotices);
    if (showOutputNotices)
        m_outputNoticeButton->setText(QStringLiteral("⚠  이 출력의 확인사항 %1건     보기  ›").arg(m_outputNotices.size()));
    m_resultNoticeButton->setVisible(!m_resultNotices.isEmpty());
    if (!m_resultNotices.isEmpty())
        m_resultNoticeButton->setText(QStringLiteral("⚠  이 수정안의 확인사항 %1건     보기  ›").arg(m_resultNotices.size()));
    m_feedbackButton->setEnabled(g.feedback);
    m_judge->setEnabled(g.judge);
    m_currentOutput->setEnabled(g.current_output);
    m_currentOutput->setText(g.current_output_text);
    m_approval->setVisible(g.approval_visible);
    m_approval->setEnabled(g.approval_visible);
    m_start->setEnabled(g.start);
    m_start->setText(g.start_text);
    m_retest->setEnabled(g.retest);
    m_diff->setEnabled(g.diff);
    if (m_moduleTotal)
        m_moduleTotal->setEnabled(g.module_total);
    m_resetButton->setEnabled(g.reset);
    m_applyButton->setEnabled(g.apply);
    m_applyButton->setVisible(g.apply_visible);
    m_start->setVisible(g.start_visible);
    m_retryButton->setVisible(g.retry_visible);
    m_retryButton->setEnabled(g.retry);
    if (g.retry_visible) {
        m_retryButton->setText(qa::STAGE_NAMES().value(m_phaseStage, QStringLiteral("현재 단계")) + QStringLiteral(" 다시 시도"));
        // Retrying needs the input of the stopped run. If it was changed, the button stays visible
        // but disabled, and the status line says what to do.
        if (!g.retry)
            set_status(QStringLiteral("입력이나 평가 기준을 확인하세요. 변경한 입력은 이번 실행 취소 후 새로 시작하세요."));
    }
}

void PromptAssistantDialog::set_busy(bool busy, const QString& status)
{
    // Set first, because fit_status_card and sync_action_states at the end both read it.
    m_busy = busy;
    if (m_backButton)
        m_backButton->setEnabled(!busy);
    // When work ends this enables the whole group, which is too generous; the sync_action_states
    // call at the end then narrows it by the gates. The order must stay this way round.
    for (QWidget* w : {static_cast<QWidget*>(m_largeView), static_cast<QWidget*>(m_feedback),
                       static_cast<QWidget*>(m_feedbackButton), static_cast<QWidget*>(m_judge),
                       static_cast<QWidget*>(m_start), static_cast<QWidget*>(m_sourceText),
                       static_cast<QWidget*>(m_roundPicker), static_cast<QWidget*>(m_addPhotos),
                       static_cast<QWidget*>(m_currentOutput), static_cast<QWidget*>(m_approval),
                       static_cast<QWidget*>(m_instruction), static_cast<QWidget*>(m_expectedOutput),
                       static_cast<QWidget*>(m_photoView)})
        w->setEnabled(!busy);
    if (busy) {
        // These four are only switched off here. They are not enabled again when work ends until
        // the gates allow it.
        for (QWidget* w : {static_cast<QWidget*>(m_retest), static_cast<QWidget*>(m_diff),
                           static_cast<QWidget*>(m_resetButton), static_cast<QWidget*>(m_applyButton)})
            w->setEnabled(false);
        m_start->setText(QStringLiteral("처리 중"));
        set_status(status.isEmpty() ? QStringLiteral("선택한 AI가 수정안을 만드는 중입니다…") : status);
        // The start time is taken before the timer runs, and from m_clock, the clock its handler
        // subtracts from.
        m_loadingStarted = m_clock();
        m_spinner->show();
        m_elapsed->show();
        m_spinnerTimer->start();
    } else {
        m_spinnerTimer->stop();
        m_spinner->hide();
        m_elapsed->hide();
        m_calls->hide();
        m_calls->clear();
    }
    fit_status_card();
    sync_action_states();
}

void PromptAssistantDialog::update_intro_visibility()
{
    // The Windows rule: below 800 pixels the header gives its room to the work.
    const int h = height();
    // Space is given up in steps. At 900 everything is shown and the request card is 140 high; at
    // 820 the header stays, the card shrinks to 112 and the description goes; at 780 the header
    // goes as well.
    m_header->setVisible(h >= 800);
    m_requestCard->setFixedHeight(h < 850 ? 112 : 140);
    m_description->setVisible(h >= 850 && m_pages->currentIndex() == 0);
    m_roundPicker->setVisible(m_pages->currentIndex() == 1);
}

void PromptAssistantDialog::fit_request()
{
    // Resize and page changes can come before the widgets exist, so nothing is decided until both
    // are there.
    if (!m_requestArea || !m_pages)
        return;
    // The room of the pages and the pinned request together does not change
    // with the request's place, so the choice holds once made.
    const int spacing = std::max(0, m_requestPin->parentWidget()->layout()->spacing());
    // With pages of 500, a request of 120 and spacing of 10, the pinned room is 630. Unpinned, the
    // pages take up those 630 themselves, so the result is the same and the layout does not flip
    // back and forth.
    const int room = m_pages->height() + (m_requestPinned ? m_requestArea->sizeHint().height() + spacing : 0);
    const bool pin = room < kInputPageHeight;
    if (pin != m_requestPinned) {
        m_requestPinned = pin;
        (pin ? m_requestColumn : m_requestPin)->removeWidget(m_requestArea);
        (pin ? m_requestPin : m_requestColumn)->addWidget(m_requestArea);
        // Pinned, the page keeps only what its material needs and scrolls that.
        m_inputPage->setMinimumHeight(pin ? 0 : kInputPageHeight);
    }
    // Inside the input page the request disappears along with the page. Pinned, it sits outside
    // the pages and has to be hidden by hand on the result page.
    m_requestArea->setVisible(!m_requestPinned || m_pages->currentIndex() == 0);
}

void PromptAssistantDialog::show_page(int page)
{
    // The index comes first, since fit_request and sync_action_states both read the current page
    // from m_pages.
    m_pages->setCurrentIndex(page);
    m_segInput->set_style(page == 0 ? QStringLiteral("HubPrimary.TButton") : QStringLiteral("HubPlain.TButton"));
    m_segResult->set_style(page == 1 ? QStringLiteral("HubPrimary.TButton") : QStringLiteral("HubPlain.TButton"));
    fit_request();
    sync_action_states();
}

void PromptAssistantDialog::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Earlier calls could only set the base height, so a status text set before showing is
    // measured here for the first time.
    fit_status_card();
}

void PromptAssistantDialog::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    update_intro_visibility();
    // The status line wraps at its column's width (the spinner and the stop
    // button take their share of the card beside it).
    m_calls->setMaximumWidth(std::max(200, m_statusCard->width() - 180));
    // Comes last: the width limit set above decides how the text wraps, and that decides the
    // card's height.
    fit_status_card();
}

AssistantWindow* open_prompt_assistant(QWidget* parent, AssistantOptions options)
{
    // The constructor already shows and focuses the window, so the caller just keeps the pointer.
    // A parent, if given, deletes the window along with itself.
    return new PromptAssistantDialog(parent, std::move(options));
}

} // namespace qo::ui::assistant
