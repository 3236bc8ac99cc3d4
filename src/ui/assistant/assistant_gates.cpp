/*
 * Turns a snapshot of the window into open actions step by step: criteria feeds can_evaluate, that
 * feeds can_apply, and the single controls are read off these. Busy returns early; a stop
 * overrides what was set before it.
 */
#include "ui/assistant/assistant_gates.h"

namespace qo::ui::assistant {

GateState compute_gates(const GateInput& in)
{
    GateState s;
    // An example without approval is no criterion, but request text is one on its own.
    s.criteria = (in.approved && in.has_example) || in.request;
    s.can_evaluate = in.has_revision && s.criteria && in.same_input && in.scope_valid;
    s.can_apply = s.can_evaluate && !in.rejected && in.evaluation_passed
                  && (!in.modular || (in.input_tested && in.trial_passed));
    s.start_text = in.has_input ? QStringLiteral("수정·시험 시작  ↑") : QStringLiteral("수정안 만들기  ↑");
    s.current_output_text = in.has_example ? QStringLiteral("현재 프롬프트로 다시 생성") : QStringLiteral("현재 프롬프트로 생성");
    // can_evaluate and can_apply keep their computed values here, while apply and the other
    // enabling flags stay false.
    if (in.busy) {
        // The busy lock holds every control.
        s.stop_visible = true;
        s.start_visible = !in.result_page;
        s.apply_visible = in.result_page;
        s.start_text = QStringLiteral("처리 중");
        return s;
    }
    s.module_total = in.modular && s.can_evaluate;
    s.feedback = in.has_revision && in.same_model && s.criteria && in.feedback;
    s.judge = s.can_evaluate && in.has_output;
    s.current_output = in.has_input;
    s.approval_visible = in.has_example;
    s.start = s.criteria;
    s.retest = s.can_evaluate;
    s.diff = in.has_revision;
    s.reset = in.has_input || in.has_example || in.has_revision || in.history || in.request || in.feedback
              || in.launched;
    s.apply = s.can_apply;
    s.start_visible = !in.result_page;
    s.apply_visible = in.result_page;
    // Has to come after the normal assignments, which it overrides; diff and reset stay as
    // computed above.
    if (in.stopped) {
        s.start_visible = s.apply_visible = s.apply = false;
        s.retest = s.judge = s.feedback = s.current_output = false;
        s.stop_visible = true;
        s.retry_visible = true;
        s.retry = in.stage_state && in.retry_same_input && (in.current_operation || s.criteria);
    }
    return s;
}

} // namespace qo::ui::assistant
