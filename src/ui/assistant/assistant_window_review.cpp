// The assistant window's trials: review, mode and model changes, apply and close.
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
#include "utils/model_catalog.h"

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
#include <QStackedWidget>
#include <QTimer>

namespace qo::ui::assistant {

namespace qa = qo::assistant;
using namespace qo::ui::hub;
using qo::identity::window_title;
using namespace window_parts;
using qo::models::model_label;

// ---------------------------------------------------------------- review

QString PromptAssistantDialog::trial_label(const qa::PromptTrial& trial) const
{
    // Index 0 is the first revision and later ones count as retries, so index 2 reads "재수정 2/3".
    // The 3 is fixed text, not taken from a limit in the code.
    const QString name = trial.index == 0 ? QStringLiteral("최초 수정") : QStringLiteral("재수정 %1/3").arg(trial.index);
    // Guidance and routing trials return early: they get neither a verdict nor the untested
    // suffix.
    if (trial.error_kind == QLatin1String("guidance"))
        return name + QStringLiteral(" · AI 확인 요청 · 수정 없음");
    if (trial.error_kind == QLatin1String("routing"))
        return name + QStringLiteral(" · 입력에 맞는 항목 없음");
    QString verdict;
    // The first match wins, so the order ranks the causes: a trial that left its scope is labelled
    // so even if its evaluation passed, and passed() is asked only once an evaluation is known to
    // exist.
    if (!trial.scope_issues.isEmpty())
        verdict = QStringLiteral("수정 범위 이탈");
    else if (trial.error_kind == QLatin1String("execution"))
        verdict = QStringLiteral("실행 오류");
    else if (!trial.evaluation)
        verdict = QStringLiteral("평가 오류");
    else if (trial.passed())
        verdict = QStringLiteral("통과");
    else
        verdict = QStringLiteral("보완 필요");
    QString out = name + QStringLiteral(" · ") + verdict;
    if (!trial.input_tested)
        out += QStringLiteral(" · 실제 시험 없음");
    return out;
}

// Gives one entry per round in the order of m_rounds, so a picker index is also an index into
// m_rounds; the rest of the window relies on that. A first revision that passed in run 2 reads "실행
// 2 · 최초 수정 · 통과", followed by its action if it has one.
QStringList PromptAssistantDialog::trial_labels() const
{
    QStringList out;
    for (const Round& r : m_rounds) {
        QString entry = QStringLiteral("실행 %1 · ").arg(r.run) + trial_label(r.trial);
        if (!r.action.isEmpty())
            entry += QStringLiteral(" · ") + r.action;
        out << entry;
    }
    return out;
}

void PromptAssistantDialog::rebuild_round_picker()
{
    // Without the blocker, clearing and refilling would send index changes while the list is half
    // built. The caller chooses the current entry afterwards, as append_trial does.
    const QSignalBlocker block(m_roundPicker);
    m_roundPicker->clear();
    m_roundPicker->addItems(trial_labels());
}

void PromptAssistantDialog::append_trial(const qa::PromptTrial& trial, std::optional<QString> signature,
                                         std::optional<int> run, const QString& action)
{
    const QString sig = signature.value_or(m_runSignature);
    // The first trial of a signature fixes the model name for it, so display_trial can still name
    // that model after another one is selected. A blank setting is recorded as kDefaultModel.
    if (!m_signatureModels.contains(sig)) {
        const QString model = m_config.model_as_written().value_or(QString()).trimmed();
        m_signatureModels.insert(sig, model.isEmpty() ? kDefaultModel : model);
    }
    m_rounds << Round{trial, sig, run.value_or(m_runNumber), action};
    rebuild_round_picker();
    m_roundPicker->setMinimumContentsLength(38);
    // The new round is selected before display_trial runs, because that method finds the round's
    // signature through the picker's index. With three rounds the index is 2.
    m_roundPicker->setCurrentIndex(int(m_rounds.size()) - 1);
    display_trial(trial);
    sync_action_states();
}

void PromptAssistantDialog::select_round(int index)
{
    if (m_busy || index < 0 || index >= m_rounds.size())
        return;
    m_roundPicker->setCurrentIndex(index);
    // Feedback belongs to the round it was typed for, so moving to another round empties the box.
    // on_feedback_changed ignores blank text, so this does not reject the newly picked round, and
    // the old rejection stays.
    if (m_feedbackTarget && *m_feedbackTarget != index) {
        set_text(m_feedback, QString());
        m_feedbackTarget.reset();
    }
    display_trial(m_rounds[index].trial);
    sync_action_states();
}

void PromptAssistantDialog::render_left()
{
    // Without a pin, the earlier output is shown whenever there is one. With a pin, the pinned
    // side is shown, except that a missing earlier output always falls back to the request.
    const bool before = !m_leftBefore.isEmpty() && (m_leftPinned ? m_leftShowsBefore : true);
    // Records the side on show only while unpinned. A pin on the earlier output thus survives a
    // trial that has none and takes effect again with the next one that does.
    if (!m_leftPinned)
        m_leftShowsBefore = before;
    m_leftTitle->setText(before ? QStringLiteral("수정 전 출력") : QStringLiteral("요청사항 · 평가 기준"));
    m_leftText->set_text(before ? m_leftBefore : m_leftRequest);
    m_leftToggle->setVisible(!m_leftBefore.isEmpty());
    m_leftToggle->setText(before ? QStringLiteral("요청사항 보기") : QStringLiteral("수정 전 출력 보기"));
}

void PromptAssistantDialog::display_trial(const qa::PromptTrial& trial)
{
    m_revision = trial.revision;
    // Makes apply() ask for criteria and a passed evaluation before it saves this revision.
    m_revisionRequiresEvaluation = true;
    m_workingSystem = trial.revision.system;
    m_workingUser = trial.revision.user;
    // The signature comes from the round selected in the picker, not from the trial, so callers
    // must set the picker first. With no valid selection the current run's signature stands in.
    const int index = m_roundPicker->currentIndex();
    const QString signature = index >= 0 && index < m_rounds.size() ? m_rounds[index].signature : m_runSignature;
    m_modelLine->setText(model_label(m_signatureModels.value(signature, m_config.current_model())));
    // The stored verdict is taken over only if the case still has the signature the trial ran with
    // and the scope check holds. Looking back at a round after the input changed therefore does
    // not revive its pass.
    if (signature == case_signature() && scope_is_valid()) {
        m_evaluation = trial.evaluation;
        m_testedSignature = signature;
    } else {
        clear_evaluation();
    }
    m_leftBefore = trial.baseline_output;
    m_leftRequest = trial.user_request;
    if (!trial.expected_output.isEmpty())
        m_leftRequest += QStringLiteral("\n\n[확정 예시]\n") + trial.expected_output;
    if (!trial.reference_output.isEmpty())
        m_leftRequest += QStringLiteral("\n\n[보완 대상으로 본 출력 · 정답 아님]\n") + trial.reference_output;
    render_left();
    QStringList items = m_modular ? trial.revision.change_summary + trial.revision.assumptions : trial.revision.assumptions;
    QStringList numbered;
    // Numbers follow the entries kept, not their place in the source: of three items with a blank
    // second one, the others become 1 and 2.
    for (const QString& item : items)
        if (!item.trimmed().isEmpty())
            numbered << QStringLiteral("%1. %2").arg(numbered.size() + 1).arg(item.trimmed());
    m_assumptions->setText(label_excerpt(numbered.join(QLatin1Char('\n'))));
    show_module_names(trial.revision);
    // Decided after show_module_names, since name fields alone are enough to keep the card up when
    // no item was kept.
    m_assumptionCard->setVisible(!numbered.isEmpty() || !m_moduleNameFields.isEmpty());
    m_resultNotices = trial.revision.warnings;
    // These trials carry their message in the error text and have no output or verdict to show, so
    // the result and note handling below is skipped.
    if (trial.informational()) {
        const bool guidance = trial.error_kind == QLatin1String("guidance");
        set_right(guidance ? QStringLiteral("AI 확인 요청") : QStringLiteral("시험 결과 · 맞는 항목 없음"), trial.error);
        set_note(guidance ? QStringLiteral("피드백 칸에 답하면 이 회차에서 이어서 수정합니다.")
                          : QStringLiteral("선택한 항목에 맞는 입력으로 바꾸거나, Auto 구성에서 항목을 체크해 다시 시작하세요."));
        return;
    }
    // An untested trial has no real output, so the revised prompts themselves are shown under a
    // heading that says so.
    set_right(QStringLiteral("수정 후 결과"),
              trial.input_tested ? trial.actual_output
                                 : QStringLiteral("[프롬프트 검토 · 실제 입력 시험 없음]\n\n[System]\n") + trial.revision.system
                                       + QStringLiteral("\n\n[User]\n") + trial.revision.user);
    QStringList note;
    if (trial.evaluation) {
        if (!trial.input_tested)
            note << QStringLiteral("프롬프트 검토 결과입니다. 실제 입력 시험은 하지 않았습니다.");
        if (trial.module_validation && trial.module_validation->is_object()) {
            if (trial.passed())
                note << QStringLiteral("대상 모듈 통과 → 선택 구성 전체 통과");
            else if (trial.module_validation->value("phase", Json()) == Json("combined"))
                note << QStringLiteral("선택 구성 전체에서 차이 발견");
            else
                note << QStringLiteral("대상 모듈 시험에서 차이 발견 · 전체 구성 시험 전");
        }
        note << trial.evaluation->summary;
        note << trial.evaluation->mismatches;
        if (!trial.passed() && !trial.evaluation->improvement_request.isEmpty())
            note << trial.evaluation->improvement_request;
    } else if (!trial.scope_issues.isEmpty()) {
        note = trial.scope_issues;
    } else {
        note << (trial.error_kind == QLatin1String("execution") ? QStringLiteral("실행 오류") : QStringLiteral("평가 오류"))
                    + QStringLiteral(": ") + trial.error;
    }
    QString text = note.join(QLatin1Char('\n'));
    // Feedback is cut to its first 180 characters, so a long one does not push the verdict far
    // down the note.
    if (!trial.feedback.isEmpty())
        text = QStringLiteral("반영한 피드백: ") + trial.feedback.left(180) + QLatin1Char('\n') + text;
    set_note(text);
    // Looks only at direct children of the result page, so a scroll area nested deeper is not
    // picked up. The new result then starts at its top.
    if (auto* page = m_pages->widget(1)->findChild<QScrollArea*>(QString(), Qt::FindDirectChildrenOnly))
        page->verticalScrollBar()->setValue(0);
}

// Takes the window back to the unrevised prompts. The working texts are copied from
// m_originalSystem and m_originalUser, so on_mode_selected must set those for the new mode first.
// Images, source text, expected output and request are left alone; reset() empties them itself.
void PromptAssistantDialog::clear_revision_state()
{
    invalidate_job();
    m_timedOut = false;
    m_phaseState.reset();
    m_phaseStage.clear();
    m_activePayload.reset();
    m_retrySignature.clear();
    m_evaluationTarget.reset();
    m_workingSystem = m_originalSystem;
    m_workingUser = m_originalUser;
    drop_displayed_revision();
    m_evaluation.reset();
    m_revisionRequiresEvaluation = false;
    show_module_names(qa::PromptRevision());
    m_rounds.clear();
    // Goes together with m_rounds, because it holds indexes into that list: an index left behind
    // would make apply() refuse a new round that happens to get the same number.
    m_rejected.clear();
    m_runNumber = 0;
    set_text(m_feedback, QString());
    m_feedbackTarget.reset();
    m_runSignature.clear();
    m_testedSignature.clear();
    rebuild_round_picker();
    m_rightText->clear();
    m_leftBefore.clear();
    m_leftRequest.clear();
    m_leftPinned = false;
    render_left();
    m_assumptionCard->hide();
    m_rightTitle->setText(QStringLiteral("수정 후 결과"));
    set_note(QStringLiteral("입력 자료를 준비하고 자동 수정·시험을 시작하세요."));
    show_page(0);
}

void PromptAssistantDialog::on_mode_selected(int index)
{
    if (index < 0 || index >= m_modeKeys.size())
        return;
    if (m_busy || m_timedOut) {
        // The picker has already moved when this runs, so a refused change must put it back on the
        // mode still in use.
        m_modePicker->setCurrentIndex(int(m_modeKeys.indexOf(m_modeId)));
        return;
    }
    const QString key = m_modeKeys[index];
    if (key == m_modeId)
        return;
    // The boxes still hold the outgoing mode's texts here, so they are stored under the old id
    // before m_modeId changes.
    m_modeInputs[m_modeId] = {m_expectedOutput->text(), m_instruction->text()};
    m_work->save_mode_outputs(m_modeId);
    const Json option = m_modeOptions[key.toStdString()];
    m_modeId = key;
    m_modeName = s(option.value("name", Json()));
    m_originalSystem = s(option.value("system", Json()));
    m_originalUser = s(option.value("user", Json()));
    // value() gives the fallback for a purpose without a context: never index a missing key.
    const Json context = option.value("context", Json::object());
    m_context = context.is_object() ? context : Json::object();
    clear_revision_state();
    // A mode not visited before gives a pair of empty strings, which empties both boxes instead of
    // leaving the last mode's texts in them.
    const auto saved = m_modeInputs.value(key);
    m_work->load_mode_outputs(key);
    set_text(m_expectedOutput, saved.first);
    set_text(m_instruction, saved.second);
    // Comes after the boxes are filled: an expected output brought back for this mode has to be
    // approved again.
    untick_approval();
    m_chat.clear();
    m_messagesButton->hide();
    const PreviousWorkPart::Notices notices = m_work->current_notices();
    m_outputNotices = notices.list;
    m_outputNoticeText = notices.text;
    set_status(m_modeName + QStringLiteral(" 선택 · 사진과 원문은 유지됩니다. 원하는 출력을 확인하고 시험하세요."));
    sync_action_states();
}

// Keeps m_rounds, unlike a mode change, so earlier results can still be opened from the picker.
// The working texts return to the originals, so the new model does not start from a revision made
// under the old one.
void PromptAssistantDialog::on_model_changed(const QString& model)
{
    if (m_busy || m_timedOut)
        return;
    m_config = m_config.with_model(model);
    clear_evaluation();
    drop_displayed_revision();
    m_workingSystem = m_originalSystem;
    m_workingUser = m_originalUser;
    m_feedbackTarget.reset();
    show_page(0);
    sync_action_states();
    set_status(QStringLiteral("모델 변경됨 · 이전 결과는 회차 기록에서 볼 수 있습니다. 새 모델로 다시 시험하세요."));
}

void PromptAssistantDialog::reset()
{
    if (m_busy)
        return;
    // Asked before anything is touched, so any answer but yes leaves the window as it was.
    if (message(int(QMessageBox::Question),
                QStringLiteral("이 창의 사진·입력·출력 예시·수정 요청·시험 결과를 모두 비울까요?\n저장된 프롬프트와 선택 구성은 유지됩니다."), true)
        != QMessageBox::Yes)
        return;
    clear_revision_state();
    if (m_preview)
        m_preview->close();
    m_attachments->clear();
    for (WorkspaceText* box : {m_sourceText, m_expectedOutput, m_instruction, m_feedback})
        set_text(box, QString());
    // Drops the texts kept for the other modes too; otherwise switching modes would bring back
    // input the user asked to empty.
    m_modeInputs.clear();
    m_work->init();
    // clear_revision_state leaves this map alone, so a full reset has to empty it here.
    m_signatureModels.clear();
    untick_approval();
    m_outputNotices.clear();
    m_operation.clear();
    m_callLog = qa::CallLog();
    m_chat.clear();
    m_messagesButton->hide();
    update_photo_count();
    sync_action_states();
    set_status(QStringLiteral("초기화했습니다. 사진과 원하는 결과를 입력하세요."));
}

// ---------------------------------------------------------------- apply and close

void PromptAssistantDialog::apply()
{
    // Each check from here on can end the call, some without a message, and the host is reached
    // only when all of them hold. A new condition belongs above the host call.
    if (model_changed())
        return;
    const int index = m_roundPicker->currentIndex();
    if (m_busy || m_timedOut || !m_revision)
        return;
    // A revision can be on show with no valid round selected, so the history is looked up only
    // behind this test.
    const bool inHistory = index >= 0 && index < m_rounds.size();
    if (inHistory && m_rounds[index].trial.informational())
        return;
    if (m_revision->module_state) {
        if (!inHistory || !m_rounds[index].trial.input_tested)
            return;
        try {
            // Runs before the pass check and before the revision is copied for the host. If it
            // throws, the message appears and nothing is saved.
            commit_module_names();
        } catch (const std::exception& error) {
            message(int(QMessageBox::Critical), QString::fromUtf8(error.what()), false, QStringLiteral("항목 이름"));
            return;
        }
        if (!m_rounds[index].trial.passed()) {
            message(int(QMessageBox::Warning), QStringLiteral("현재 수정안으로 대상 모듈과 선택 구성 전체 시험을 통과한 뒤 적용하세요."),
                    false, QStringLiteral("모듈 시험"));
            sync_action_states();
            return;
        }
    }
    if (m_revisionRequiresEvaluation) {
        if (!has_criteria())
            return;
        if (!m_evaluation || !m_evaluation->passed) {
            message(int(QMessageBox::Warning), QStringLiteral("요청사항 평가를 통과한 뒤 적용할 수 있습니다."));
            return;
        }
    }
    // An empty signature means that no tested case is on record. A different one means the case
    // has changed since the test, so a pass from back then does not count.
    if (m_testedSignature.isEmpty() || m_testedSignature != case_signature()) {
        message(int(QMessageBox::Warning), QStringLiteral("입력이 변경되었습니다. 다시 시험한 결과를 검토하세요."));
        return;
    }
    // A round that once received feedback stays barred here even if the feedback was erased. With
    // no round selected the index is never in the set.
    if (!scope_is_valid() || m_rejected.contains(index)) {
        message(int(QMessageBox::Warning), QStringLiteral("수정 범위 검사를 통과하고 지적한 오류를 수정한 결과만 적용할 수 있습니다."));
        return;
    }
    // Only revisions without module state are confirmed here. They may come from a trial without
    // real input, and the question then says so; module revisions were already held to a tested
    // and passed trial above.
    if (!m_revision->module_state) {
        QString question = QStringLiteral("검토한 수정안을 저장하고 바로 적용할까요?");
        if (!inHistory || !m_rounds[index].trial.input_tested)
            question += QStringLiteral("\n실제 입력 시험은 하지 않은 수정안입니다.");
        question += QStringLiteral("\n\n기존 prompts.yaml은 자동 백업됩니다.");
        if (message(int(QMessageBox::Question), question, true) != QMessageBox::Yes)
            return;
    }
    // The host gets a copy, so a change to m_revision during the call cannot alter what is being
    // saved.
    const qa::PromptRevision revision = *m_revision;
    try {
        m_host->apply(m_modeId, revision);
    } catch (const std::exception& error) {
        // A failed save returns before close_window, so the revision stays on screen and can be
        // applied again.
        message(int(QMessageBox::Critical), QStringLiteral("수정안을 저장하지 못했습니다:\n") + QString::fromUtf8(error.what()));
        return;
    }
    message(int(QMessageBox::Information), QStringLiteral("프롬프트 수정안이 저장되었습니다."));
    close_window();
}

void PromptAssistantDialog::close_window()
{
    // Escape, the window's close event and a successful apply all end here. The flag is set before
    // anything else, so a second call during the teardown does nothing and the host is told at
    // most once.
    if (m_closed)
        return;
    m_closed = true;
    m_poll->stop();
    m_cancel->store(true);
    ++m_generation;
    m_busy = false;
    m_spinnerTimer->stop();
    if (m_preview)
        m_preview->close();
    m_attachments->clear();
    // A QPointer turns null if the parent is destroyed in the meantime, which the test below
    // relies on.
    QPointer<QWidget> parent = parentWidget();
    // Held apart from the window, which is on its way out when closed() runs.
    const std::shared_ptr<AssistantHost> host = m_tellHostClosed ? m_host : nullptr;
    hide();
    // Deletion waits for the event loop, so the window is not destroyed in the middle of this
    // method.
    deleteLater();
    // The parent comes up first, so that a window the opener shows again
    // from closed() (the Auto composition editor) lands in front of it.
    if (parent) {
        parent->raise();
        parent->activateWindow();
    }
    if (host)
        host->closed();
}

void PromptAssistantDialog::closeEvent(QCloseEvent* event)
{
    // Ignoring the event keeps Qt from closing the widget on its own; close_window hides it and
    // schedules its deletion, so each way out runs the same steps.
    event->ignore();
    close_window();
}

} // namespace qo::ui::assistant
