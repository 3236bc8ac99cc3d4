// The assistant window's runs: starting the operations and reading their results.
#include "ui/assistant/assistant_window.h"
#include "ui/assistant/assistant_window_parts.h"

#include "core/assistant/prompt_trace.h"
#include "core/assistant_runner/module_trials.h"
#include "core/assistant_runner/prompt_sample.h"
#include "core/prompts/auto_composition.h"
#include "core/prompts/auto_module_profiles.h"
#include "ui/assistant/assistant_material.h"
#include "ui/assistant/previous_work_part.h"
#include "ui/assistant/assistant_workspace.h"
#include "ui/toolkit/hub_buttons.h"
#include "ui/toolkit/hub_theme.h"
#include "ui/toolkit/model_selector.h"
#include "ui/toolkit/smooth_spinner.h"
#include "ui/toolkit/tk_compat.h"
#include "utils/app_identity.h"
#include "utils/storage_policy.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QCloseEvent>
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
#include <QRegularExpression>
#include <QStackedWidget>
#include <QTimer>

namespace qo::ui::assistant {

namespace qa = qo::assistant;
using namespace qo::ui::hub;
using qo::identity::window_title;
using namespace window_parts;

namespace {

// The message log's rendering of Markdown-like text as plain lines.
QString strip_inline(const QString& line)
{
    // Each alternative has its own capture group, so a match says which mark was used as well as
    // the text inside it. The inner classes exclude the mark itself and the newline, so a span
    // cannot run past its own closing mark or off the line.
    static const QRegularExpression marks(QStringLiteral("`([^`\\n]*)`|\\*\\*([^*\\n]+)\\*\\*|__([^_\\n]+)__|\\*([^*\\n]+)\\*|_([^_\\n]+)_"));
    QString out;
    qsizetype pos = 0;
    auto it = marks.globalMatch(line);
    while (it.hasNext()) {
        const auto m = it.next();
        out += line.mid(pos, m.capturedStart() - pos);
        // Groups that took no part in the match report a start of -1, so at most one passes the
        // test. Testing the start rather than the text matters for an empty code span: its capture
        // is empty but present, and the two backticks still disappear.
        for (int i = 1; i <= 5; ++i)
            if (m.capturedStart(i) >= 0) {
                out += m.captured(i);
                break;
            }
        pos = m.capturedEnd();
    }
    // Adds what follows the last match. With no match pos is still 0, so the whole line comes back
    // unchanged.
    return out + line.mid(pos);
}

// Works line by line and ends every line it emits with a newline, so "# A\n- b" becomes "A\n•
// b\n". Inside a code fence lines are copied untouched; elsewhere the first pattern that matches
// decides the form and strip_inline() removes the marks left in the text.
QString render_message(const QString& text)
{
    static const QRegularExpression heading(QStringLiteral("^#{1,4}\\s+(.*)$"));
    static const QRegularExpression bullet(QStringLiteral("^\\s*[-+*•]\\s+(.*)$"));
    static const QRegularExpression numbered(QStringLiteral("^\\s*(\\d+)[.)]\\s+(.*)$"));
    static const QRegularExpression quote(QStringLiteral("^\\s*> ?(.*)$"));
    static const QRegularExpression divider(QStringLiteral("^\\s*(?:-{3,}|\\*{3,}|_{3,})\\s*$"));
    QString out;
    bool code = false;
    for (const QString& line : text.split(QLatin1Char('\n'))) {
        // Fence lines are dropped from the output, along with any language name after the
        // backticks. A fence that is never closed keeps the rest of the message in verbatim mode.
        if (line.trimmed().startsWith(QLatin1String("```"))) {
            code = !code;
            continue;
        }
        if (code) {
            out += line + QLatin1Char('\n');
            continue;
        }
        // The bullet pattern needs whitespace after its mark, which is why "---" passes it by and
        // reaches the divider test, and why a line opening with "**bold**" is not taken for a list
        // item. Five or more # signs match no heading and go through as ordinary text.
        QRegularExpressionMatch m;
        if ((m = heading.match(line)).hasMatch())
            out += strip_inline(m.captured(1).trimmed());
        else if ((m = bullet.match(line)).hasMatch())
            out += QStringLiteral("• ") + strip_inline(m.captured(1).trimmed());
        else if ((m = numbered.match(line)).hasMatch())
            out += m.captured(1) + QStringLiteral(". ") + strip_inline(m.captured(2).trimmed());
        else if ((m = quote.match(line)).hasMatch())
            {
            // Only the right end is trimmed here. The pattern has already taken one space after
            // the > sign, and deeper indentation inside the quote is kept.
            QString quoted = m.captured(1);
            while (!quoted.isEmpty() && quoted.back().isSpace())
                quoted.chop(1);
            out += strip_inline(quoted);
        }
        else if (divider.match(line).hasMatch()) {
            // Writes its own newline, because the continue skips the one added at the foot of the
            // loop.
            out += QString(24, QChar(0x2500)) + QLatin1Char('\n');
            continue;
        } else
            out += strip_inline(line);
        out += QLatin1Char('\n');
    }
    return out;
}

} // namespace

// ---------------------------------------------------------------- operations

void PromptAssistantDialog::invalidate_job()
{
    // The flag is shared with the job that was given it, so this asks that job to stop. Raising
    // the generation covers what the flag cannot: messages already queued, or still sent before
    // the job notices, no longer match in poll_results() and are dropped.
    m_cancel->store(true);
    ++m_generation;
}

// Every operation starts here. payload and resume are taken by value, which retry_stage() depends
// on: it passes m_activePayload and m_phaseState, and both members are overwritten or reset below
// while the copies live on.
void PromptAssistantDialog::launch(const QString& operation, Payload payload, std::optional<StageState> resume, bool retry)
{
    invalidate_job();
    // A new flag rather than a reset of the old one: the previous job still holds the old flag,
    // and clearing that would let it carry on.
    m_cancel = std::make_shared<std::atomic<bool>>(false);
    if (!retry) {
        // Marks where this operation's rounds begin, which is the point stop() cuts back to. A
        // retry keeps the first mark: if a run started with 3 rounds and a timeout added a fourth,
        // stopping after the retry still returns to 3.
        m_operationStartCount = int(m_rounds.size());
        m_retrySignature = case_signature(payload.image_contents);
    }
    m_operation = operation;
    m_callLog = qa::CallLog();
    // Must come before the payload is moved into the job. The copy is what retry_stage() sends
    // again and what show_timeout() and stop() read.
    m_activePayload = payload;
    m_timedOut = false;
    m_phaseState.reset();
    // An empty stage keeps check_stage_clock() idle until the new job sends its first checkpoint.
    m_phaseStage.clear();
    m_retryButton->hide();
    set_busy(true, retry ? QStringLiteral("완료된 단계는 유지하고 해당 단계부터 다시 시도합니다…") : QString());
    Job job;
    job.operation = operation;
    job.payload = std::move(payload);
    job.resume = std::move(resume);
    job.retry = retry;
    // Read after invalidate_job() has raised it. Successive jobs post to the same queue, so this
    // number is the only thing that tells their messages apart.
    job.generation = m_generation;
    job.cancel = m_cancel;
    job.queue = m_results;
    start_operation(std::move(job));
}

// Where every revision run starts, a fresh request or feedback on a trial:
// a new run over these images from the original prompt, with no evaluation,
// revision or feedback left from the one before.
Payload PromptAssistantDialog::improvement_payload(const QList<QByteArray>& images)
{
    // The signature and the run number raised below are stamped on a trial that show_timeout()
    // records for this run. evaluate() later compares a round's signature with the current images
    // before it accepts the round.
    m_runSignature = case_signature(images);
    clear_evaluation();
    drop_displayed_revision();
    ++m_runNumber;
    // Empties the feedback box, so a caller that needs the text must read it first, as
    // continue_from_feedback() does.
    set_text(m_feedback, QString());
    m_feedbackTarget.reset();
    set_right(QStringLiteral("수정 후 결과"), QStringLiteral("수정 결과를 기다리고 있습니다…"));
    Payload payload = operation_payload(images);
    payload.system = m_originalSystem;
    payload.user = m_originalUser;
    return payload;
}

void PromptAssistantDialog::send()
{
    model_changed();
    if (m_busy || m_timedOut)
        return;
    if (!has_criteria()) {
        message(int(QMessageBox::Warning), QStringLiteral("보완할 점 · 수정 요청을 적거나 출력 예시를 정답 기준으로 확정하세요."));
        return;
    }
    // An empty optional ends the request here, before improvement_payload() clears the earlier
    // evaluation and revision. Keep steps that can refuse above that call.
    const auto images = read_images();
    if (!images)
        return;
    Payload payload = improvement_payload(*images);
    m_leftPinned = false;
    m_leftBefore.clear();
    // The expected output joins the displayed request only when it is both approved and not blank;
    // an unapproved draft is left out.
    m_leftRequest = trimmed(m_instruction);
    if (m_approval->isChecked() && !trimmed(m_expectedOutput).isEmpty())
        m_leftRequest += QStringLiteral("\n\n[확정 예시]\n") + trimmed(m_expectedOutput);
    render_left();
    m_assumptionCard->hide();
    // The wording follows whether there is anything to test with: an attachment or a source text
    // that is not blank. With neither, the note says the prompt is only reviewed against the
    // request.
    set_note(m_attachments->count() || !trimmed(m_sourceText).isEmpty()
                 ? QStringLiteral("자동으로 수정·시험합니다.")
                 : QStringLiteral("요청사항에 맞게 프롬프트를 검토합니다. 실제 입력 시험은 하지 않습니다."));
    show_page(1);
    launch(QStringLiteral("improvement"), std::move(payload), std::nullopt, false);
}

void PromptAssistantDialog::continue_from_feedback()
{
    if (model_changed())
        return;
    // The picker's index is used directly as an index into m_rounds. It is -1 when nothing is
    // selected, as after stop().
    const int index = m_roundPicker->currentIndex();
    if (m_busy || index < 0 || index >= m_rounds.size())
        return;
    const QString feedback = trimmed(m_feedback);
    if (feedback.isEmpty())
        return;
    // Giving feedback rejects the round at once. The checks below can still return without
    // starting a run, and the rejection stands in that case.
    m_rejected.insert(index);
    // Copied out of m_rounds, so the new run's starting point does not depend on later changes to
    // the list.
    const qa::PromptTrial starting = m_rounds[index].trial;
    if (m_timedOut || !has_criteria())
        return;
    const auto images = read_images();
    if (!images)
        return;
    Payload payload = improvement_payload(*images);
    payload.starting_trial = starting;
    payload.user_feedback = feedback;
    launch(QStringLiteral("improvement"), std::move(payload), std::nullopt, false);
}

// With gradeOnly the stored output is graded again as a "judge" operation, so the round must
// already have an output. Otherwise the operation is "evaluation". Neither changes the chosen
// round: handle() and show_timeout() append the outcome as a new one.
void PromptAssistantDialog::evaluate(bool gradeOnly)
{
    if (model_changed())
        return;
    if (m_busy || m_timedOut || !m_revision || !scope_is_valid())
        return;
    const int index = m_roundPicker->currentIndex();
    if (index < 0 || index >= m_rounds.size())
        return;
    // commit_module_names() reports a problem by throwing. It is shown like any other error and no
    // job is started.
    try {
        commit_module_names();
    } catch (const std::exception& error) {
        handle_error(QString::fromUtf8(error.what()));
        return;
    }
    // A reference into m_rounds, used until the payload is complete, so nothing in between may add
    // or remove rounds.
    const Round& round = m_rounds[index];
    if ((gradeOnly && round.trial.actual_output.isEmpty()) || !has_criteria())
        return;
    const auto images = read_images();
    if (!images)
        return;
    // A verdict is comparable only if the images are those the round was made with. A round
    // without a signature cannot prove that and is refused as well.
    if (round.signature.isEmpty() || round.signature != case_signature(*images)) {
        message(int(QMessageBox::Warning), QStringLiteral("입력이 변경되었습니다. 자동 수정·시험을 다시 시작하세요."));
        return;
    }
    // Remembered now because the result arrives later, when the picker may point at another round.
    m_evaluationTarget = index;
    m_evaluationSignature = round.signature;
    m_evaluationRun = round.run;
    m_evaluationRejected = m_rejected.contains(index);
    clear_evaluation();
    Payload payload = operation_payload(*images);
    payload.trial = round.trial;
    // The trial is judged against what it was made for, not against what the window holds now. A
    // blank stored request leaves the one from operation_payload() in place, while the reference
    // is replaced even when the stored one is empty.
    if (!round.trial.user_request.isEmpty())
        payload.request = round.trial.user_request;
    payload.reference = round.trial.reference_output;
    launch(gradeOnly ? QStringLiteral("judge") : QStringLiteral("evaluation"), std::move(payload), std::nullopt, false);
}

void PromptAssistantDialog::draft_expected_output()
{
    model_changed();
    if (m_busy || m_timedOut)
        return;
    if (!m_attachments->count() && trimmed(m_sourceText).isEmpty()) {
        message(int(QMessageBox::Warning), QStringLiteral("현재 출력을 볼 입력 이미지 또는 원문을 추가하세요."));
        return;
    }
    const auto images = read_images();
    if (!images)
        return;
    // Runs the working prompt, unlike improvement_payload(), which goes back to the original. The
    // displayed revision's module state goes along when it has one, so that the output belongs to
    // the same composition.
    Payload payload = operation_payload(*images);
    payload.system = m_workingSystem;
    payload.user = m_workingUser;
    if (m_revision && m_revision->module_state)
        payload.context["auto_modules"] = *m_revision->module_state;
    clear_evaluation();
    launch(QStringLiteral("current"), std::move(payload), std::nullopt, false);
    set_status(QStringLiteral("기존 결과 확인"));
}

void PromptAssistantDialog::retry_stage()
{
    if (m_busy || !m_timedOut || !m_phaseState || !m_activePayload)
        return;
    // A retry resends the stored payload, so inputs edited since the start would be silently
    // ignored. The run stays timed out after this refusal, which leaves stop() available.
    if (m_retrySignature != case_signature()) {
        set_status(QStringLiteral("입력이 변경되었습니다. 이번 실행을 취소하고 새로 시작하세요."));
        return;
    }
    // "current" only shows what the prompt produces now, so it needs no criteria to judge by.
    if (m_operation != QLatin1String("current") && !has_criteria())
        return;
    launch(m_operation, *m_activePayload, m_phaseState, true);
}

// Cancels a running operation or gives up one that is waiting for a retry. The job is invalidated
// first, so that none of its late messages can add a round after the list has been cut back.
void PromptAssistantDialog::stop()
{
    if (!m_busy && !m_timedOut)
        return;
    invalidate_job();
    while (m_rounds.size() > m_operationStartCount)
        m_rounds.removeLast();
    // Rejections are stored as round indexes. Those at or past the cut must go too, or the next
    // round to take such an index would start out rejected.
    for (auto it = m_rejected.begin(); it != m_rejected.end();)
        it = *it >= m_operationStartCount ? m_rejected.erase(it) : std::next(it);
    // Read before m_activePayload is reset. improvement_payload() emptied the feedback box when
    // the run began, and the text is put back below so that the user need not type it again.
    const QString feedback = m_activePayload ? m_activePayload->user_feedback : QString();
    m_timedOut = false;
    m_phaseState.reset();
    m_phaseStage.clear();
    m_activePayload.reset();
    drop_displayed_revision();
    clear_evaluation();
    m_workingSystem = m_originalSystem;
    m_workingUser = m_originalUser;
    m_busy = false;
    set_busy(false);
    rebuild_round_picker();
    m_roundPicker->setCurrentIndex(-1);
    if (!feedback.isEmpty())
        set_text(m_feedback, feedback);
    set_right(m_rightTitle->text(), QStringLiteral("이번 실행을 취소했습니다."));
    set_note(QStringLiteral("이번 실행 결과는 버렸습니다. 입력 자료와 이전 완료 기록은 유지됩니다."));
    show_page(0);
    set_status(QStringLiteral("이번 실행 취소됨 · 입력을 수정하거나 처음부터 다시 시작하세요."));
}

// ---------------------------------------------------------------- results

void PromptAssistantDialog::poll_results()
{
    if (m_closed)
        return;
    // The generation is compared for each message as its turn comes, not once for the batch.
    // Handling one can call show_timeout(), which raises the generation, and the remaining
    // messages of the same batch are then skipped.
    for (const Message& message : m_results->take_all())
        if (message.generation == m_generation)
            handle(message);
    // Runs after the messages, so a checkpoint or a new attempt received in this poll restarts the
    // clock before the limit is tested.
    check_stage_clock();
    ++m_polls;
}

void PromptAssistantDialog::check_stage_clock()
{
    if (!m_busy || m_phaseStage.isEmpty())
        return;
    const double elapsed = m_clock() - m_phaseStarted;
    // An explicit m_stageLimit wins, then the stage's own entry, then 205 seconds. For a stage
    // without an entry the status shows a delay from 30 seconds on, 31 at an elapsed 31.7, and the
    // wait ends at 205.
    const double limit = m_stageLimit.value_or(qa::STAGE_LIMITS().value(m_phaseStage, 205));
    if (elapsed >= limit) {
        show_timeout(std::nullopt, std::nullopt);
        return;
    }
    if (elapsed >= 30)
        set_status(qa::STAGE_NAMES().value(m_phaseStage, QStringLiteral("현재 단계")) + QStringLiteral(" 응답 지연 · %1초 경과").arg(int(elapsed)));
}

// The kind decides which type is read from the value. A reference any_cast throws
// std::bad_any_cast on a mismatch, so the sender and this function must agree on the type for each
// kind.
void PromptAssistantDialog::handle(const Message& message)
{
    const QString& kind = message.kind;
    if (kind == QLatin1String("checkpoint")) {
        const auto& checkpoint = std::any_cast<const CheckpointMessage&>(message.value);
        // The latest checkpoint is what a retry resumes from. Storing its stage also arms the
        // watchdog, which starts counting here.
        m_phaseState = checkpoint.state;
        m_phaseStage = checkpoint.state.stage;
        m_phaseStarted = m_clock();
        // The report comes from the nested checkpoint when there is one, otherwise from the state
        // itself. Output from the combined test is preferred to the local one when both are
        // present.
        const Json& report = checkpoint.state.checkpoint ? checkpoint.state.checkpoint->module_validation
                                                         : checkpoint.state.module_validation;
        if (report.is_object() && (report.contains("combined_output") || report.contains("local_output"))) {
            const bool combined = report.contains("combined_output");
            m_rightText->set_text(s(report[combined ? "combined_output" : "local_output"]));
            set_note(combined ? QStringLiteral("선택 구성 전체 시험 · 평가 진행 중") : QStringLiteral("대상 모듈 시험 결과 · 전체 구성 검증 전"));
        }
        return;
    }
    if (kind == QLatin1String("module_output")) {
        const auto& [phase, text] = std::any_cast<const std::pair<QString, QString>&>(message.value);
        m_rightText->set_text(text);
        set_note(phase == QLatin1String("combined") ? QStringLiteral("선택 구성 전체 시험 결과") : QStringLiteral("대상 모듈 시험 결과 · 전체 구성 검증 전"));
        return;
    }
    if (kind == QLatin1String("attempt")) {
        const auto& event = std::any_cast<const qa::AttemptEvent&>(message.value);
        if (!event.seconds)
            m_phaseStarted = m_clock(); // the watchdog times one attempt, not a chain of retries
        m_callLog.add(event);
        show_calls();
        return;
    }
    if (kind == QLatin1String("timeout")) {
        show_timeout(std::any_cast<const StageState&>(message.value), std::nullopt);
        return;
    }
    if (kind == QLatin1String("progress")) {
        set_status(std::any_cast<const QString&>(message.value));
        return;
    }
    if (kind == QLatin1String("trace")) {
        m_tracePath = std::any_cast<const QString&>(message.value);
        m_traceButton->show();
        return;
    }
    if (kind == QLatin1String("trial")) {
        // Does not end the job, so an operation can deliver several trials while it stays busy.
        append_trial(std::any_cast<const qa::PromptTrial&>(message.value));
        return;
    }
    // Every other kind ends the job.
    m_phaseStage.clear();
    // Only the stage name has been cleared. m_phaseState must survive to this point, because the
    // error branch below uses it to decide whether the stage can be resumed.
    set_busy(false);
    if (kind == QLatin1String("expected_draft")) {
        const auto& draft = std::any_cast<const qa::ExpectedOutputDraft&>(message.value);
        m_work->record_generated(draft.text, draft.questions + draft.warnings);
        set_text(m_expectedOutput, draft.text);
        // The draft is only what the prompt produces today. The tick is removed so that it does
        // not count as the approved answer until the user confirms it.
        untick_approval();
        show_page(0);
        m_outputNotices = draft.questions + draft.warnings;
        m_outputNoticeText = draft.text.trimmed();
        set_status(QStringLiteral("현재 프롬프트의 실제 출력입니다. 어떻게 바꿀지 아래에 적고 수정·평가를 시작하세요."));
    } else if (kind == QLatin1String("improvement")) {
        const auto& improvement = std::any_cast<const qa::PromptImprovement&>(message.value);
        set_status(improvement.stopped_reason);
        if (improvement.trials.isEmpty())
            append_chat(QStringLiteral("안내"), improvement.stopped_reason);
    } else if (kind == QLatin1String("evaluation") || kind == QLatin1String("module_evaluation")) {
        if (m_evaluationTarget && *m_evaluationTarget < m_rounds.size()) {
            // A copy, so the evaluated round keeps its old verdict. The copy takes the new output
            // and verdict and loses any error it carried from an earlier failure.
            qa::PromptTrial trial = m_rounds[*m_evaluationTarget].trial;
            qa::PromptEvaluation verdict;
            if (kind == QLatin1String("evaluation")) {
                verdict = std::any_cast<const qa::PromptEvaluation&>(message.value);
            } else {
                const auto& pair = std::any_cast<const std::pair<qa::PromptEvaluation, Json>&>(message.value);
                verdict = pair.first;
                trial.module_validation = pair.second;
            }
            trial.actual_output = verdict.actual_output;
            trial.evaluation = verdict;
            trial.error.clear();
            trial.error_kind.clear();
            trial.expected_output = verdict.expected_output;
            const bool rejected = m_evaluationRejected;
            append_trial(trial, m_evaluationSignature, m_evaluationRun,
                         m_operation == QLatin1String("judge") ? QStringLiteral("평가만 다시") : QStringLiteral("재시험"));
            if (rejected) {
                // append_trial() has put the new round last. It inherits the rejection of the
                // round it was made from, so evaluating a rejected result again does not bring it
                // back.
                m_rejected.insert(int(m_rounds.size()) - 1);
                clear_evaluation();
            }
            set_status(QStringLiteral("이전 기록을 보존하고 새 평가 결과를 추가했습니다."));
        }
    } else if (kind == QLatin1String("reevaluation_error")) {
        const auto& [info, state] = std::any_cast<const std::pair<FailureInfo, StageState>&>(message.value);
        if (m_evaluationTarget && *m_evaluationTarget < m_rounds.size()) {
            qa::PromptTrial trial = m_rounds[*m_evaluationTarget].trial;
            // Looks for an output in order: the one reported with the failure, for "judge" the one
            // that was being graded, then the combined or local module output.
            QString output = info.output.value_or(m_operation == QLatin1String("judge") ? trial.actual_output : QString());
            if (output.isEmpty() && state.module_validation.is_object())
                output = s(state.module_validation.value("combined_output", state.module_validation.value("local_output", Json())));
            trial.actual_output = output;
            trial.evaluation.reset();
            trial.error = info.message;
            // With some output in hand the run itself worked and the grading failed; with none,
            // the execution counts as failed.
            trial.error_kind = output.isEmpty() ? QStringLiteral("execution") : QStringLiteral("evaluation");
            if (state.module_validation.is_object() && !state.module_validation.empty())
                trial.module_validation = state.module_validation;
            else
                trial.module_validation.reset();
            const bool rejected = m_evaluationRejected;
            append_trial(trial, m_evaluationSignature, m_evaluationRun,
                         m_operation == QLatin1String("judge") ? QStringLiteral("평가만 다시") : QStringLiteral("재시험"));
            if (rejected)
                m_rejected.insert(int(m_rounds.size()) - 1);
            set_status(QStringLiteral("재시도 오류를 기록했습니다. 이전 결과는 보존됩니다."));
        }
    } else if (kind == QLatin1String("error")) {
        const auto& [info, state] = std::any_cast<const std::pair<FailureInfo, StageState>&>(message.value);
        // Only these two operations can resume, and only from a checkpoint. The listed error codes
        // go to handle_error() instead, which leaves m_timedOut unset, so retry_stage() will not
        // accept the run.
        const bool resumable = (m_operation == QLatin1String("improvement") || m_operation == QLatin1String("current"))
                               && m_phaseState && info.assistant_error
                               && info.error_code != QLatin1String("registration_required")
                               && info.error_code != QLatin1String("credential_damaged")
                               && info.error_code != QLatin1String("keyring_unavailable")
                               && info.error_code != QLatin1String("keyring_refused")
                               && info.error_code != QLatin1String("sign_in_refused")
                               && info.error_code != QLatin1String("service_disabled");
        if (resumable)
            show_timeout(std::nullopt, info);
        else
            handle_error(info.message);
    }
    sync_action_states();
}

// Serves timeouts and resumable failures alike; error tells them apart. Without a state argument
// the last checkpoint in m_phaseState is used, as when the watchdog fires.
void PromptAssistantDialog::show_timeout(std::optional<StageState> state, const std::optional<FailureInfo>& error)
{
    invalidate_job();
    if (state)
        m_phaseState = state;
    m_timedOut = true;
    const QString stage = m_phaseState ? m_phaseState->stage : QString();
    // Restores the stage name, which handle() clears before an error gets here. The watchdog stays
    // quiet all the same, since set_busy(false) follows and it checks m_busy first.
    m_phaseStage = stage;
    set_busy(false);
    QString reason = QStringLiteral("응답 대기 시간 초과");
    if (error) {
        QString text = error->message;
        if (text.startsWith(QLatin1String("Error: ")))
            text = text.mid(7);
        reason = QStringLiteral("오류: ") + text;
    }
    const QString action = error ? QStringLiteral("오류") : QStringLiteral("시간 초과");
    if (m_phaseState && m_phaseState->checkpoint) {
        const qa::PromptCheckpoint& cp = *m_phaseState->checkpoint;
        // There is a trial worth recording only once a candidate revision exists and was being
        // executed or evaluated. Whatever output was reached is kept with it, and the round is
        // labelled as an error or a timeout.
        if (cp.candidate && (cp.stage == QLatin1String("execution") || cp.stage == QLatin1String("evaluation"))) {
            qa::PromptTrial trial;
            trial.index = cp.index;
            trial.revision = *cp.candidate;
            const Json& report = cp.module_validation;
            trial.actual_output = cp.actual_output.value_or(
                report.is_object() ? s(report.value("combined_output", report.value("local_output", Json()))) : QString());
            trial.error = reason;
            trial.error_kind = error && cp.stage == QLatin1String("execution") ? QStringLiteral("execution") : QStringLiteral("timeout");
            trial.scope_checked = true;
            if (cp.analysis)
                trial.editable_sections = cp.analysis->editable_sections;
            if (m_activePayload) {
                trial.expected_output = m_activePayload->expected;
                trial.feedback = m_activePayload->user_feedback;
                trial.user_request = m_activePayload->request;
                trial.reference_output = m_activePayload->reference;
                trial.input_tested = !m_activePayload->image_contents.isEmpty() || !m_activePayload->source.trimmed().isEmpty();
            }
            if (report.is_object() && !report.empty())
                trial.module_validation = report;
            append_trial(trial, m_runSignature, m_runNumber, action);
        } else if (!cp.candidate && cp.trials.isEmpty()) {
            // Reached only when the run has neither a candidate nor a finished trial, so no
            // earlier result is replaced by this text.
            m_rightText->set_text(QStringLiteral("이 단계가 완료되면 실제 출력을 시험합니다. 아래에서 다시 시도할 수 있습니다."));
        }
    } else if (m_phaseState && (m_operation == QLatin1String("evaluation") || m_operation == QLatin1String("judge"))
               && m_activePayload && m_activePayload->trial) {
        qa::PromptTrial trial = *m_activePayload->trial;
        const Json& report = m_phaseState->module_validation;
        trial.actual_output = m_phaseState->actual_output.value_or(
            report.is_object() ? s(report.value("combined_output", report.value("local_output", Json()))) : QString());
        // The copied trial still carries its previous verdict, which must not appear beside this
        // failure.
        trial.evaluation.reset();
        trial.error = reason;
        trial.error_kind = QStringLiteral("timeout");
        if (report.is_object() && !report.empty())
            trial.module_validation = report;
        append_trial(trial, m_evaluationSignature, m_evaluationRun, action);
    }
    clear_evaluation();
    const QString label = qa::STAGE_NAMES().value(stage, QStringLiteral("현재 단계"));
    if (!error) {
        set_note(label + QStringLiteral(" 응답 대기 시간이 초과되었습니다. 완료된 결과를 보존했습니다."));
        set_status(label + QStringLiteral(" 시간 초과 · 해당 단계 재시도는 재수정 횟수에 포함되지 않습니다."));
    } else {
        append_chat(QStringLiteral("오류"), with_trace_path(error->message));
        set_note(label + QStringLiteral(" 단계가 실패했습니다. 완료된 결과를 보존했습니다."));
        set_status(label + QStringLiteral(" 실패 · '") + label + QStringLiteral(" 다시 시도'로 이 단계부터 이어서 할 수 있습니다."));
    }
    sync_action_states();
    // Sets the timeout text again after sync_action_states(), so that it is the last status
    // written here.
    if (!error)
        set_status(label + QStringLiteral(" 시간 초과 · 해당 단계 재시도는 재수정 횟수에 포함되지 않습니다."));
}

void PromptAssistantDialog::handle_error(const QString& message)
{
    append_chat(QStringLiteral("오류"), with_trace_path(message));
    set_status(QStringLiteral("작업을 완료하지 못했습니다. 오류 안내를 확인하세요."));
    sync_action_states();
}

QString PromptAssistantDialog::with_trace_path(const QString& message) const
{
    QString out = message;
    const QStringList lines = m_callLog.lines(std::nullopt, qa::STAGE_NAMES());
    if (!lines.isEmpty())
        out += QStringLiteral("\n\n이번 실행의 AI 호출:\n") + lines.join(QLatin1Char('\n'));
    if (!m_tracePath.isEmpty())
        out += QStringLiteral("\n\n진단 기록(요청·응답 전문): ") + m_tracePath;
    return out;
}

void PromptAssistantDialog::append_chat(const QString& role, const QString& text)
{
    // The button has room for one line: simplified() folds line breaks and runs of spaces into
    // single spaces before the cut at 42 characters. The full text goes to m_chat.
    QString summary = text.simplified().left(42);
    m_messagesButton->setText(QStringLiteral("처리 안내 · ") + summary + QStringLiteral("  → 자세히"));
    m_messagesButton->show();
    QString body = text;
    while (!body.isEmpty() && body.back().isSpace())
        body.chop(1);
    // render_message() already ends with a newline, so the one added here leaves a blank line
    // between entries. Trailing whitespace was removed above to keep that gap to a single line.
    m_chat += role + QLatin1Char('\n') + render_message(body) + QLatin1Char('\n');
}

void PromptAssistantDialog::show_calls()
{
    // Limited to 4 here for the status card, while with_trace_path() asks for the log without that
    // limit.
    const QStringList lines = m_callLog.lines(std::nullopt, qa::STAGE_NAMES(), 4);
    m_calls->setText(lines.join(QLatin1Char('\n')));
    m_calls->setVisible(m_busy && !lines.isEmpty());
    fit_status_card();
}

} // namespace qo::ui::assistant
