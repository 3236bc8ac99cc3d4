#pragma once
// Which actions of the prompt assistant are open, derived from the window's
// state alone. Kept apart from the window so the whole table can be checked
// without one: a revision is applied only when it was tested under the
// inputs now on screen, passed its grading, stayed inside the allowed edit
// scope and was not rejected by the clinician's own feedback.

#include <QString>

namespace qo::ui::assistant {

struct GateInput {
    bool busy = false;
    bool stopped = false;          // a resumable stop
    bool has_revision = false;     // a trial is displayed
    bool has_input = false;        // a photo or source text
    bool has_example = false;      // example output not blank
    bool approved = false;         // the example is the criterion
    bool request = false;          // request text not blank
    bool feedback = false;         // feedback text not blank
    bool history = false;          // the trial history holds an entry
    bool launched = false;         // an operation ran since the last reset
    bool same_input = false;       // selected signature equals the current one
    bool same_model = false;       // recorded model equals the configured one
    bool scope_valid = false;
    bool rejected = false;
    bool evaluation_passed = false; // the displayed evaluation exists and passed
    bool has_output = false;        // the selected trial has an actual output
    bool modular = false;
    bool input_tested = false;      // the selected trial ran on real input
    bool trial_passed = false;      // the selected trial passed (modular: both phases)
    bool stage_state = false;       // a resumable stop holds a stage state
    bool retry_same_input = false;  // the retry signature equals the current one
    bool current_operation = false; // the stopped operation is "current"
    bool result_page = false;
};

struct GateState {
    bool criteria = false;
    bool can_evaluate = false;
    bool can_apply = false;
    bool start = false, start_visible = false;
    bool apply = false, apply_visible = false;
    bool retest = false, judge = false, feedback = false, diff = false;
    bool current_output = false, approval_visible = false;
    bool reset = false;
    bool module_total = false;
    bool stop_visible = false;
    bool retry_visible = false, retry = false;
    QString start_text;
    QString current_output_text;
};

// Pure: the same input always gives the same state.
GateState compute_gates(const GateInput& in);

} // namespace qo::ui::assistant
