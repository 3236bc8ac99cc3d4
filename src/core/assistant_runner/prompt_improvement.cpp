/*
 * Improves a prompt in a loop: a model drafts a revision, a gate checks what it changed, the
 * revision is run on the caller's input, and a grader judges the output. improve_prompt opens the
 * trace and the assistant scope, then leaves the work to Run, which checks the input, analyses the
 * prompt and settles a baseline before the first cycle. A cycle that fails leaves a working prompt
 * and feedback for the next one. Progress is held in one checkpoint, handed to the host before
 * each stage, so that a later call can resume from it.
 */
#include "core/assistant_runner/prompt_improvement.h"
#include "core/prompts/text_util.h"

#include "core/assistant_runner/assistant_runner.h"
#include "core/assistant_runner/module_trials.h"
#include "core/assistant_runner/prompt_sample.h"
#include "core/assistant/prompt_scope.h"
#include "core/assistant/prompt_trace.h"
#include "core/assistant_runner/revision_call.h"
#include "core/prompts/auto_composition.h"
#include "core/prompts/auto_module_profiles.h"
#include "core/relay/relay_client.h"
#include "base/sha256_hex.h"

#include <QUuid>
#include <variant>

namespace qo::assistant {

namespace {

std::string str(const QString& text) { return text.toStdString(); }

// Counts code points, so a character that QString stores as a surrogate pair uses up one character
// of a limit instead of two.
qsizetype length(const QString& text) { return text.toUcs4().size(); }

// Keeps the first of each repeated item and the order of the rest: b, a, b gives b, a.
QStringList unique(const QStringList& items)
{
    QStringList out;
    for (const QString& item : items)
        if (!out.contains(item))
            out << item;
    return out;
}

// JSON as the model reads it: non-ASCII kept.
QString readableJson(const Json& value)
{
    json::DumpOptions options;
    options.ensureAscii = false;
    return QString::fromStdString(json::dumps(value, options));
}

// Used when the request is blank. checkInput refuses a run with neither a request nor an expected
// output, so whenever this text is used there is an expected output for it to refer to.
const QString kDefaultRequest = QStringLiteral("입력에서 기대 출력과 의미·형식이 일치하도록 일반 규칙을 개선하세요.");
// stopAfterFailure picks between this text and the next one by whether an output already existed
// when the failure came.
const QString kEvaluationStop =
    QStringLiteral("평가 응답 오류로 중단했습니다. 프롬프트는 유지하고 ‘평가만 다시’를 누르세요.");
const QString kExecutionStop = QStringLiteral("실제 출력 실행에 실패했습니다. ‘선택 회차 다시 시험’을 누르세요.");
const QString kExhausted =
    QStringLiteral("추가 재수정 3회를 마쳤지만 차이가 남았습니다. 기대 출력 또는 요청을 보완해 다시 시작하세요.");
const QString kGuidanceRetry = QStringLiteral(
    "The previous reply was guidance, but USER_REQUEST asks for a behavior change. Guidance is not accepted for the "
    "Auto. Return a revision JSON now: edit the present CASE sections and, when no present CASE handles the "
    "requested input, append a new CASE section for it.");
const QString kScopeRepair = QStringLiteral(
    "Unauthorized edits have been reverted in CURRENT_PROMPT_JSON. Preserve all protected sections exactly. Repair "
    "only the allowed scope.");
const QString kScopeContract = QStringLiteral(
    "Only listed editable_sections may change. All other sections must remain byte-for-byte identical to "
    "original_prompt; preserve CASE headings and order.");

// The state of one run of the loop.
class Run {
public:
    // Only references are kept, so the request and the host must outlive the Run; improve_prompt
    // builds it inside the call that holds both.
    Run(const ImprovementRequest& request, ImprovementHost& host)
        : r(request), host(host), cancelled([&host] { return host.cancelled(); })
    {
    }

    PromptImprovement run();

private:
    const ImprovementRequest& r;
    ImprovementHost& host;
    // The host's stop test, in the form the sample runs and graders take.
    const CancelTest cancelled;
    // The trimmed request, or the default one, with the user's feedback appended. checkInput sets
    // it, and the model calls use it in place of r.user_request.
    QString effective;
    // True with at least one image or a source text that is not blank. Without input no prompt is
    // executed, and the grader is shown the prompt itself.
    bool hasInput = false;
    Json context = Json::object();
    std::optional<Json> state; // modular Auto
    // The prompt as this run received it, also after a resume. The gate compares with it and not
    // with the last working text, so small changes outside the scope cannot add up over the
    // cycles.
    PromptRevision original;
    // Set only for an Auto that is not modular, so state and policy never hold a value together.
    // The branches below tell three cases apart: modular Auto, whole Auto, and a prompt with
    // neither.
    std::optional<AutoPolicy> policy;
    // The part of the run that survives a stop. The other fields are worked out again from the
    // request at each start, so new progress that a resume must not lose belongs here.
    PromptCheckpoint cp;
    Json previousTrial; // null without a starting trial
    // A copy of cp.analysis whose section list may be replaced by the policy's or the user's
    // choice.
    PromptAnalysis analysis;
    QString runId;

    void checkInput();
    void prepareContext();
    QString inputKey() const;
    void startOrResume();
    void takeModuleReport(const Json& report);
    void analyze();
    void takeBaseline();
    RevisionInput revisionInput(const PromptRevision& working, const Json& internal) const;
    std::optional<PromptImprovement> draft(const QString& label, const Json& internal);
    std::optional<PromptImprovement> takeGuidance(const QString& label, const PromptRevision& working,
                                                  const PromptGuidance& guidance);
    PromptRevision fitted(PromptRevision candidate) const;
    bool rejectOutOfScope(const QString& label, const PromptRevision& candidate);
    std::optional<PromptImprovement> tryCandidate(const QString& label, const PromptRevision& candidate,
                                                  QString& output, std::optional<PromptEvaluation>& evaluation);
    void testModules(const PromptRevision& candidate, QString& output, std::optional<PromptEvaluation>& evaluation);
    std::optional<PromptImprovement> testSample(const QString& label, const PromptRevision& candidate,
                                                QString& output, std::optional<PromptEvaluation>& evaluation);
    PromptImprovement stopAfterFailure(const PromptRevision& candidate, const std::exception& failure);
    std::optional<PromptImprovement> settle(const PromptRevision& candidate, const QString& output,
                                            const std::optional<PromptEvaluation>& evaluation);
    void feedNextCycle(const PromptRevision& candidate, const std::optional<PromptEvaluation>& evaluation);
    void say(const QString& line) const;
    void stage(const QString& name, const std::function<void()>& operation);
    void record(PromptTrial trial);
    PromptTrial trial(const PromptRevision& revision, const QString& output) const;
    PromptImprovement result(const QString& stopped) const;
    Json internalContext() const;
    QString lastOutput() const;
};

// Tests for a stop first, so a stopped run ends here instead of showing one more progress line.
void Run::say(const QString& line) const
{
    check_cancelled(cancelled);
    host.progress(line);
}

// Runs one step under its name. The checkpoint goes out before the operation, so it names the step
// about to run, and a resume repeats that step. Whatever should not be repeated must already be
// stored in cp by then.
void Run::stage(const QString& name, const std::function<void()>& operation)
{
    check_cancelled(cancelled);
    cp.stage = name;
    host.checkpoint(cp);
    try {
        relay::OperationScope scope(name, runId);
        operation();
    } catch (const std::exception& failure) {
        // A stop wins over whatever the stage ran into.
        check_cancelled(cancelled);
        // Already in its final form with a checkpoint attached, so it passes through as it is.
        if (dynamic_cast<const PromptStageTimeout*>(&failure))
            throw;
        // Other timeouts are turned into the one type that carries the checkpoint. tryCandidate
        // lets that type through, while it would record a plain exception as a failed trial. An
        // assistant error is also handed over as the cause.
        if (is_timeout_error(failure)) {
            PromptStageTimeout timeout(QString::fromUtf8(failure.what()), cp);
            if (auto assistantError = dynamic_cast<const PromptAssistantError*>(&failure))
                timeout.caused_by(*assistantError);
            throw timeout;
        }
        throw;
    }
    // A stop that came in while the operation was succeeding takes effect here, before the next
    // step begins.
    check_cancelled(cancelled);
}

void Run::checkInput()
{
    if (length(r.reference_output) > MAX_EXPECTED_OUTPUT_CHARS)
        throw PromptAssistantError(QStringLiteral("보완할 출력이 너무 깁니다."));
    if (r.expected_output.trimmed().isEmpty() && r.user_request.trimmed().isEmpty())
        throw PromptAssistantError(QStringLiteral("수정 요청 또는 확정한 출력 예시를 입력하세요."));
    if (length(r.expected_output) > MAX_EXPECTED_OUTPUT_CHARS)
        throw PromptAssistantError(QStringLiteral("평가 기준 출력을 입력하세요. 최대 24,000자입니다."));
    if (length(r.source_text) > MAX_SOURCE_CHARS || length(r.user_request) > MAX_REQUEST_CHARS)
        throw PromptAssistantError(QStringLiteral("원문은 60,000자, 수정 요청은 8,000자 이내로 입력하세요."));
    if (length(r.user_feedback) > MAX_FEEDBACK_CHARS)
        throw PromptAssistantError(QStringLiteral("결과 피드백은 8,000자 이내로 입력하세요."));
    effective = r.user_request.trimmed();
    if (effective.isEmpty())
        effective = kDefaultRequest;
    // Joining the feedback to the request means that the planner, the editor and the grader all
    // receive it as part of what is asked.
    if (!r.user_feedback.trimmed().isEmpty())
        effective = QString(effective + QStringLiteral("\n\n선택한 결과에 대한 사용자 피드백:\n") + r.user_feedback).trimmed();
    // Each part can fit alone while the sum does not. With the 8,000 characters the message names,
    // a request of 5,000 and feedback of 4,000 both pass above and fail here. The heading between
    // them counts too.
    if (length(effective) > MAX_REQUEST_CHARS)
        throw PromptAssistantError(QStringLiteral("수정 요청과 결과 피드백의 합계는 8,000자 이내로 입력하세요."));
    hasInput = !r.images.isEmpty() || !r.source_text.trimmed().isEmpty();
}

// Settles which kind of prompt this is and what may change. It needs hasInput from checkInput, and
// must run before startOrResume because the input key covers the context as it is left here.
void Run::prepareContext()
{
    context = r.prompt_context.is_object() ? r.prompt_context : Json::object();
    if (r.mode_id == QLatin1String("default") && context.contains(prompts::AUTO_MODULES_KEY)
        && context[prompts::AUTO_MODULES_KEY].is_object())
        state = context[prompts::AUTO_MODULES_KEY];
    // testModules has no review of the bare prompt as testSample has, so a modular run without
    // input is refused before any model call is made.
    if (state && !hasInput)
        throw PromptAssistantError(QStringLiteral("모듈 수정은 사진 또는 원문을 넣고 시작하세요."));
    original = PromptRevision{r.mode_id, r.current_system, r.current_user, {}, {}, {}, state};

    // A prompt whose CASE headings repeat cannot be cut into sections at all.
    const QStringList ids = section_ids(prompt_sections(r.current_system, r.current_user));
    if (context.contains("user_editable_sections")) {
        // Once the key is present it must hold a real choice: an empty list, an entry that is not
        // a string, or an id the prompt does not have ends the run. The type is tested before the
        // conversion, so only strings are converted.
        const Json& allowed = context["user_editable_sections"];
        bool valid = allowed.is_array() && !allowed.empty();
        if (valid)
            for (const Json& id : allowed)
                valid = valid && id.is_string() && ids.contains(QString::fromStdString(id.get<std::string>()));
        if (!valid)
            throw PromptAssistantError(QStringLiteral("수정할 프롬프트 범위를 다시 선택하세요."));
        // Fits the component selection to the chosen sections, unless the context brings a scope
        // of its own.
        if (r.mode_id == QLatin1String("default") && context.contains("auto_components")
            && !context.contains("auto_scope")) {
            try {
                context["auto_components"] = json::stringArray(prompts::auto_selection_for_scope(context, allowed));
            } catch (const std::exception&) {
                // A selection that does not fit stays as it was.
            }
        }
    }
    if (!state)
        policy = auto_edit_policy(r.mode_id, r.current_user, context);
}

// Fills in what the outcomes of a cycle have in common; the caller adds the evaluation, error and
// scope fields. The index is read from cp, so a trial must be built before cp.index is raised.
PromptTrial Run::trial(const PromptRevision& revision, const QString& output) const
{
    PromptTrial t;
    t.index = cp.index;
    t.revision = revision;
    t.actual_output = output;
    t.editable_sections = analysis.editable_sections;
    t.expected_output = r.expected_output;
    t.feedback = r.user_feedback;
    t.user_request = effective;
    t.input_tested = hasInput;
    t.reference_output = r.reference_output;
    return t;
}

// Adds an outcome to the run: kept in the checkpoint, traced, then shown to the host. The trial is
// taken by value, so the baseline filled in here does not appear in the caller's own trial.
void Run::record(PromptTrial t)
{
    // With a starting trial takeBaseline makes no sample run, so the baseline that trial carried
    // is passed on. A baseline of this run comes first.
    if (t.baseline_output.isEmpty()) {
        if (cp.baseline_output)
            t.baseline_output = *cp.baseline_output;
        else if (r.starting_trial)
            t.baseline_output = r.starting_trial->baseline_output;
    }
    cp.trials << t;
    const Json evaluation = t.evaluation ? to_json(*t.evaluation) : Json();
    trace::note(QStringLiteral("trial"),
                Json{{"error", str(t.error)},
                     {"actual_output", str(t.actual_output)},
                     {"change_summary", json::stringArray(t.revision.change_summary)},
                     {"warnings", json::stringArray(t.revision.warnings)},
                     {"assumptions", json::stringArray(t.revision.assumptions)},
                     {"evaluation", evaluation}},
                Json{{"index", t.index},
                     {"passed", t.passed()},
                     {"error_kind", str(t.error_kind)},
                     {"scope_issues", json::stringArray(t.scope_issues)},
                     {"input_tested", t.input_tested},
                     {"score", t.evaluation ? Json(t.evaluation->score) : Json()}});
    host.trial(t);
    // Tested last, so that a stop does not lose a trial that is already complete.
    check_cancelled(cancelled);
}

// Supplies an output for a guidance trial, which ran nothing itself. The last trial wins over the
// baseline and the starting trial even when its output is empty, as it is after a scope rejection.
QString Run::lastOutput() const
{
    if (!cp.trials.isEmpty())
        return cp.trials.last().actual_output;
    if (cp.baseline_output)
        return *cp.baseline_output;
    if (r.starting_trial)
        return r.starting_trial->actual_output;
    return {};
}

PromptImprovement Run::result(const QString& stopped) const
{
    return PromptImprovement{analysis, cp.baseline_output, cp.trials, stopped};
}

// Built once, after the analysis and the baseline, since neither changes during the loop. What
// does change, such as the working module state, is laid over a copy in revisionInput.
Json Run::internalContext() const
{
    Json analysisJson = to_json(analysis);
    Json runtime = ai_visible_context(context);
    runtime.erase("system");
    runtime.erase("user");
    Json internal{{"analysis", analysisJson},
                  {"original_prompt", to_json(original)},
                  {"runtime_metadata", runtime},
                  {"baseline_output", cp.baseline_output ? Json(str(*cp.baseline_output)) : Json()},
                  {"selected_previous_trial", previousTrial},
                  {"user_feedback", str(r.user_feedback)}};
    if (state)
        internal["module_state"] = *state;
    // The Auto's model is given no section list, only whether the common rules are protected,
    // because fitted puts back what had to stay. Runs without a policy get the contract in words,
    // and the gate then checks it.
    if (policy) {
        internal["analysis"].erase("editable_sections");
        internal["auto"] = Json{{"common_rules_protected", policy->protect_common}};
    } else {
        internal["scope_contract"] = str(kScopeContract);
    }
    return internal;
}

// The order of the opening calls matters: the input key needs the final request and context, the
// baseline depends on the classification, and the internal context includes both the analysis and
// the baseline.
PromptImprovement Run::run()
{
    checkInput();
    prepareContext();
    runId = relay::current_run().value_or(QUuid::createUuid().toString(QUuid::WithoutBraces));
    startOrResume();
    analyze();
    takeBaseline();
    const Json internal = internalContext();

    // Each cycle: a revision, the gate on what it changed, then its trial.
    while (cp.index <= MAX_ADDITIONAL_REVISIONS) {
        // Index 0 is the first draft and the bound is inclusive, so a maximum of 3 gives four
        // cycles: the first, then 1/3, 2/3 and 3/3. A scope rejection uses up a cycle, while the
        // guidance retry does not.
        const QString label = cp.index == 0 ? QStringLiteral("최초 수정")
                                            : QStringLiteral("재수정 %1/%2").arg(cp.index).arg(MAX_ADDITIONAL_REVISIONS);
        // A resumed run may already hold a candidate. It then goes straight to the gate and the
        // trial without asking the model for the same revision again.
        if (!cp.candidate) {
            if (std::optional<PromptImprovement> stopped = draft(label, internal))
                return std::move(*stopped);
            if (!cp.candidate)
                continue; // guidance came instead: the same cycle asks again
        }
        // A copy, so that the steps below can reset cp.candidate without destroying the object
        // they were given.
        const PromptRevision candidate = *cp.candidate;
        if (rejectOutOfScope(label, candidate))
            continue;
        QString output;
        std::optional<PromptEvaluation> evaluation;
        if (std::optional<PromptImprovement> stopped = tryCandidate(label, candidate, output, evaluation))
            return std::move(*stopped);
        if (std::optional<PromptImprovement> passed = settle(candidate, output, evaluation))
            return std::move(*passed);
        feedNextCycle(candidate, evaluation);
    }
    // Reached when the last allowed cycle either failed its evaluation or was rejected by the
    // gate.
    return result(kExhausted);
}

// The fixed inputs of the run; a resume must bring the same ones.
QString Run::inputKey() const
{
    // The array keeps the fields apart, so "ab" with "c" and "a" with "bc" give different keys.
    // Sorting the object keys makes the hash independent of the order in which the context was
    // filled.
    json::DumpOptions keyOptions;
    keyOptions.ensureAscii = false;
    keyOptions.sortKeys = true;
    const Json keyed = Json::array({str(r.mode_id), str(r.current_system), str(r.current_user), str(effective),
                                    str(r.expected_output), str(r.reference_output), str(r.source_text), context});
    return sha256_hex(json::dumpsBytes(keyed, keyOptions));
}

// An integration failure means that the modules pass alone but not together: local passed true
// with combined passed false sets it. A failed local trial, or a report without a combined
// evaluation, leaves it false, and the targets themselves are then to be fixed.
void Run::takeModuleReport(const Json& report)
{
    cp.focus_modules = prompts::text::strings(json::member(report, "targets"));
    const Json& local = json::member(report, "local_evaluation");
    const Json& combined = json::member(report, "combined_evaluation");
    cp.integration_failure = local.is_object() && local.value("passed", Json(false)) == Json(true)
        && combined.is_object() && combined.value("passed", Json(false)) != Json(true);
}

void Run::startOrResume()
{
    const QString key = inputKey();
    if (r.resume_state) {
        cp = *r.resume_state;
        // The trials, the working text and the stored output of a checkpoint hold for one set of
        // inputs only, so a different key is refused rather than mixed in.
        if (cp.input_key != key)
            throw PromptAssistantError(QStringLiteral("입력 또는 기대 출력이 변경되었습니다. 새 실행으로 시작하세요."));
    } else {
        cp.input_key = key;
    }
    // Done before the early return below, because previousTrial is not part of the checkpoint and
    // a resumed run needs it as well.
    if (r.starting_trial) {
        previousTrial = trial_context(*r.starting_trial);
        // trial_context leaves out the revision text, so this entry tells the model where that
        // text can be found.
        previousTrial["revision_reference"] = "CURRENT_PROMPT_JSON at the start of this run";
        previousTrial["assumptions"] = json::stringArray(r.starting_trial->revision.assumptions);
    }
    // A working text shows that the checkpoint was set up before. Going on would put its feedback
    // and module focus back to their starting values.
    if (cp.working)
        return;
    // A starting trial continues from its own revision, while original stays the prompt this run
    // was given, so the gate still measures the whole distance between them.
    cp.working = r.starting_trial ? r.starting_trial->revision : original;
    cp.feedback = r.starting_trial ? readableJson(previousTrial) : QString();
    if (state) {
        // A modular run makes no baseline sample, so the reference output takes that place when
        // there is one.
        cp.baseline_output = r.reference_output.isEmpty() ? std::nullopt : std::optional(r.reference_output);
        if (r.starting_trial && r.starting_trial->module_validation && r.starting_trial->module_validation->is_object())
            takeModuleReport(*r.starting_trial->module_validation);
    }
}

// Analysis, once per run; the clinician's choice of sections always wins
// over the planner's.
void Run::analyze()
{
    if (!cp.analysis) {
        say(QStringLiteral("입력과 기존 설정을 확인하고 있습니다…"));
        stage(QStringLiteral("analysis"), [&] {
            // A modular Auto needs no planning call. Its analysis is fixed, and the ids of the
            // editable rules become the section list.
            if (state) {
                PromptAnalysis fixed;
                fixed.classification = QStringLiteral("uncertain");
                fixed.change_plan = QStringLiteral("선택 항목 수정 또는 새 항목 추가");
                fixed.reason = QStringLiteral("사진과 원하는 결과를 기준으로 AI가 변경 위치를 제안합니다.");
                const Json rules = prompts::editable_context(*state).at("editable_rules");
                for (const Json& rule : rules)
                    fixed.editable_sections << json::stringValue(rule, "id");
                cp.analysis = fixed;
            } else {
                cp.analysis = analyze_prompt(r.config, r.mode_id, r.current_system, r.current_user, effective, r.images,
                                             r.source_text, r.expected_output, context, r.prompt_inventory,
                                             r.reference_output);
            }
        });
    }
    // cp.analysis keeps the answer as it came, and the replacement is made on this copy at each
    // start, so a resume arrives at the same list. The policy goes first, then the user's choice;
    // with neither, the planner's list stands.
    analysis = *cp.analysis;
    if (policy)
        analysis.editable_sections = auto_editable_sections(policy, r.current_system, r.current_user);
    else if (context.contains("user_editable_sections"))
        analysis.editable_sections = unique(prompts::text::strings(context["user_editable_sections"]));
}

// The baseline, decided once per run.
void Run::takeBaseline()
{
    if (cp.baseline_done)
        return;
    // The unchanged prompt is run only when there is input and the planner did not find a wholly
    // new behaviour. A starting trial or a modular run has its baseline from elsewhere.
    if (hasInput && analysis.needs_reproduction() && !r.starting_trial && !state) {
        say(QStringLiteral("기존 출력 동작을 확인하고 있습니다…"));
        stage(QStringLiteral("baseline"), [&] {
            cp.baseline_output = run_prompt_sample(r.config, original, r.images, r.source_text, context, cancelled);
        });
    }
    // Set after a skip too, so a resume does not decide again. If the stage throws, this line is
    // not reached and the resume repeats the baseline.
    cp.baseline_done = true;
}

RevisionInput Run::revisionInput(const PromptRevision& working, const Json& internal) const
{
    Json revisionContext = internal;
    if (state) {
        // The editor must see the modules as earlier cycles left them; the run's own state serves
        // only when the working revision carries none.
        revisionContext["module_state"] = working.module_state ? *working.module_state : *state;
        revisionContext["integration_failure"] = cp.integration_failure;
        revisionContext["focus_modules"] = cp.focus_modules.isEmpty() ? Json() : json::stringArray(cp.focus_modules);
    }
    // Avoids sending the same text twice, as would happen in a first cycle without a starting
    // trial, where the working prompt is still the original.
    if (working.system == original.system && working.user == original.user)
        revisionContext["original_prompt"] = "same as CURRENT_PROMPT_JSON";
    RevisionInput input;
    input.mode_id = r.mode_id;
    input.current_system = working.system;
    input.current_user = working.user;
    input.user_request = effective;
    input.prior_summaries = cp.summaries;
    input.expected_output = r.expected_output;
    input.reference_output = r.reference_output;
    input.evaluation_feedback = cp.feedback;
    input.source_text = r.source_text;
    input.analysis_context = revisionContext;
    if (!policy)
        input.editable_sections = analysis.editable_sections;
    return input;
}

// Asks for the cycle's revision and keeps it as the candidate. A reply of
// guidance instead ends the run, or (the Auto, once) leaves no candidate so
// that the cycle asks again.
std::optional<PromptImprovement> Run::draft(const QString& label, const Json& internal)
{
    say(label + QStringLiteral(" · 프롬프트를 보완하고 있습니다…"));
    const PromptRevision working = *cp.working;
    const RevisionInput input = revisionInput(working, internal);
    RevisionReply reply;
    stage(QStringLiteral("revision"), [&] { reply = request_prompt_revision(r.config, input, r.images); });
    if (const auto* guidance = std::get_if<PromptGuidance>(&reply))
        return takeGuidance(label, working, *guidance);
    // Stored only after fitting, so that the gate, the trial and a resume all work on the same
    // text.
    cp.candidate = fitted(std::get<PromptRevision>(reply));
    return std::nullopt;
}

std::optional<PromptImprovement> Run::takeGuidance(const QString& label, const PromptRevision& working,
                                                   const PromptGuidance& guidance)
{
    // The counter is in the checkpoint and is not reset between cycles, so this retry happens once
    // in a run. Returning without a candidate sends run() round again with the same index.
    if (policy && cp.guidance_retries == 0) {
        // The Auto always gets a revision for a behaviour request:
        // ask once more in the same cycle.
        cp.guidance_retries = 1;
        trace::note(QStringLiteral("guidance_retry"), Json{{"message", str(guidance.message)}},
                    Json{{"index", cp.index}});
        say(label + QStringLiteral(" · 수정안 대신 안내가 와서 수정안을 다시 요청합니다…"));
        // The earlier feedback is nested and not replaced, so the second request still says what
        // the last trial got wrong.
        cp.feedback = readableJson(Json{{"instruction", str(kGuidanceRetry)},
                                        {"previous_guidance", str(guidance.message)},
                                        {"previous_feedback", str(cp.feedback)}});
        return std::nullopt;
    }
    trace::note(QStringLiteral("guidance"), Json{{"message", str(guidance.message)}}, Json{{"index", cp.index}});
    // Guidance brings neither a prompt nor an output, so the trial shows the working prompt and
    // the latest output known.
    PromptTrial t = trial(working, lastOutput());
    t.error = guidance.message;
    t.error_kind = QStringLiteral("guidance");
    t.scope_checked = false;
    record(t);
    return result(guidance.message);
}

// A revision of a whole prompt keeps the original's edges; the Auto's also
// gets back what it must not change.
PromptRevision Run::fitted(PromptRevision candidate) const
{
    // A modular candidate is left as it came; the gate judges it with valid_revision.
    if (state)
        return candidate;
    candidate = align_prompt_edges(original, candidate);
    // Restoring here is why the gate runs no section comparison for the Auto: a forbidden edit is
    // undone and noted as a warning instead of costing a cycle. The notes go ahead of the model's
    // own warnings.
    if (policy) {
        NormalizedAuto normalized = normalize_auto_candidate(original, candidate, policy->editable_keys,
                                                             policy->protect_common, policy->all_keys);
        candidate = normalized.revision;
        if (!normalized.notes.isEmpty()) {
            trace::note(QStringLiteral("auto_restored"), Json{{"notes", json::stringArray(normalized.notes)}},
                        Json{{"index", cp.index}});
            candidate.warnings = normalized.notes + candidate.warnings;
        }
    }
    return candidate;
}

// The gate: a candidate that changed what it may not is recorded as a trial,
// and the next cycle starts from the original with the change undone.
bool Run::rejectOutOfScope(const QString& label, const PromptRevision& candidate)
{
    QStringList issues;
    if (state) {
        if (!modular::valid_revision(*state, candidate))
            issues << QStringLiteral("모듈 원본·선택 범위·조립 결과가 일치하지 않습니다.");
    } else if (!policy) {
        issues << scope_violations(original, candidate, analysis.editable_sections);
    }
    // Looked for in each kind of run. For an Auto with a policy, a leaked marker is the only thing
    // that leads to a rejection here.
    const QStringList leaked = leaked_markers(original.system, original.user, candidate.system, candidate.user);
    if (!leaked.isEmpty())
        issues << QStringLiteral("내부 편집 지시문이 프롬프트 본문에 섞였습니다: ") + leaked.join(QStringLiteral(", "));
    if (issues.isEmpty())
        return false;
    trace::note(QStringLiteral("scope_issues"), Json::object(),
                Json{{"index", cp.index},
                     {"issues", json::stringArray(issues)},
                     {"leaked_markers", json::stringArray(leaked)},
                     {"editable_sections", json::stringArray(analysis.editable_sections)}});
    PromptTrial t = trial(candidate, QString());
    t.error = QStringLiteral("허용 범위를 벗어난 변경을 차단했습니다.");
    t.error_kind = QStringLiteral("scope");
    t.scope_issues = issues;
    t.scope_checked = true;
    record(t);
    say(label + QStringLiteral(" · 무관한 변경을 되돌리고 수정 범위를 보완합니다…"));
    // This makes the repair instruction true: the text sent next already has the forbidden edits
    // undone. A modular run goes back to the original altogether.
    cp.working = state ? original : restore_outside_scope(original, candidate, analysis.editable_sections);
    QString instruction = kScopeRepair;
    if (!leaked.isEmpty())
        instruction += QStringLiteral(" Remove the editor-internal identifiers ") + leaked.join(QStringLiteral(", "))
            + QStringLiteral(" from the prompt text; they are not part of the downstream prompt.");
    // The rejected trial was just recorded with an empty output, so the one before it is read.
    // With two trials recorded that is index 0; with only the rejected one, the starting trial's
    // output is used if there is one.
    QString previous;
    if (cp.trials.size() >= 2)
        previous = cp.trials[cp.trials.size() - 2].actual_output;
    else if (r.starting_trial)
        previous = r.starting_trial->actual_output;
    cp.feedback = readableJson(Json{{"scope_issues", json::stringArray(issues)},
                                    {"instruction", str(instruction)},
                                    {"previous_actual_output", str(previous)},
                                    {"expected_output", str(r.expected_output)}});
    // The candidate must be cleared or run() would test the rejected text again, and the output
    // must go with it because testSample reuses whatever is stored.
    ++cp.index;
    cp.candidate.reset();
    cp.actual_output.reset();
    return true;
}

// Execution and evaluation; their failures end the run as a trial.
std::optional<PromptImprovement> Run::tryCandidate(const QString& label, const PromptRevision& candidate,
                                                   QString& output, std::optional<PromptEvaluation>& evaluation)
{
    // Stops and stage timeouts leave the run as exceptions, so no failed trial is recorded for
    // them. The two narrow handlers must come before the general one, since C++ takes the first
    // that matches.
    try {
        if (state)
            testModules(candidate, output, evaluation);
        else if (std::optional<PromptImprovement> blocked = testSample(label, candidate, output, evaluation))
            return blocked;
    } catch (const PromptAssistantCancelled&) {
        throw;
    } catch (const PromptStageTimeout&) {
        throw;
    } catch (const std::exception& failure) {
        return stopAfterFailure(candidate, failure);
    }
    return std::nullopt;
}

void Run::testModules(const PromptRevision& candidate, QString& output, std::optional<PromptEvaluation>& evaluation)
{
    modular::TrialInput input{r.config,      *state,       candidate,        r.images, r.source_text,
                              effective,     r.expected_output, r.reference_output, context};
    // The trial's stages and progress are this run's.
    class Trial : public modular::TrialHost {
    public:
        explicit Trial(Run& run) : m_run(run) {}
        // Going through Run::stage gives the module stages the same checkpoints, stop tests and
        // timeout conversion as the run's own.
        void stage(const QString& name, const std::function<void()>& operation) override { m_run.stage(name, operation); }
        void progress(const QString& line) override { m_run.say(line); }

    private:
        Run& m_run;
    } trialHost(*this);
    // The report is kept in cp.module_validation, not in a local variable, so that
    // stopAfterFailure can look for partial outputs in it after an exception.
    const auto [trialOutput, trialEvaluation] = modular::test_candidate(input, cp.module_validation, trialHost, cancelled);
    output = trialOutput;
    evaluation = trialEvaluation;
    cp.actual_output = output;
}

// Runs the candidate on the input (or shows the grader the prompt itself when
// there is none) and has the output judged. An output the Auto's purpose
// routing refused ends the run: no revision reaches it.
std::optional<PromptImprovement> Run::testSample(const QString& label, const PromptRevision& candidate,
                                                 QString& output, std::optional<PromptEvaluation>& evaluation)
{
    if (!hasInput) {
        // Nothing to run: the grader reviews the prompt itself.
        cp.actual_output = readableJson(Json{{"system", str(candidate.system)}, {"user", str(candidate.user)}});
    } else if (!cp.actual_output) {
        // Only reached when no output is stored. A resume after an interrupted evaluation finds
        // the output in the checkpoint and judges that same text without running the prompt again.
        say(label + QStringLiteral(" · 같은 입력으로 실제 출력을 시험하고 있습니다…"));
        stage(QStringLiteral("execution"), [&] {
            cp.actual_output = run_prompt_sample(r.config, candidate, r.images, r.source_text, context, cancelled);
        });
    }
    output = *cp.actual_output;

    const QString blocked = routing_block_reason(output, context);
    if (!blocked.isEmpty()) {
        trace::note(QStringLiteral("routing_blocked"), Json{{"actual_output", str(output)}},
                    Json{{"index", cp.index}, {"reason", str(blocked)}});
        PromptTrial t = trial(candidate, output);
        t.error = blocked;
        t.error_kind = QStringLiteral("routing");
        t.scope_checked = true;
        record(t);
        return result(blocked);
    }

    say(label + QStringLiteral(" · 요청사항 충족 여부를 검토하고 있습니다…"));
    stage(QStringLiteral("evaluation"), [&] {
        evaluation = judge_prompt_sample(r.config, r.mode_id, r.images, output, r.expected_output, r.source_text,
                                         effective, !hasInput, r.reference_output, cancelled);
    });
    return std::nullopt;
}

// A failed execution or evaluation, kept as the run's last trial with
// whatever output there already was.
PromptImprovement Run::stopAfterFailure(const PromptRevision& candidate, const std::exception& failure)
{
    // A stop that arrived together with the failure ends the run as a stop, not as a failed trial.
    check_cancelled(cancelled);
    const Json& cache = cp.module_validation;
    // Takes the most complete output there is: the run's own, then that of the combined module
    // trial, then that of the local one.
    QString kept = cp.actual_output.value_or(QString());
    if (kept.isEmpty())
        kept = json::stringValue(cache, "combined_output");
    if (kept.isEmpty())
        kept = json::stringValue(cache, "local_output");
    QString kind;
    if (state) {
        // The phase that broke off tells the kind. With phase "combined" and a "combined_output"
        // in the report, the output existed and judging it failed, so the kind is evaluation;
        // without that entry it is execution. A missing phase counts as "local".
        QString phase = json::stringValue(cache, "phase");
        if (phase.isEmpty())
            phase = QStringLiteral("local");
        kind = cache.contains(str(phase + QStringLiteral("_output"))) ? QStringLiteral("evaluation")
                                                                      : QStringLiteral("execution");
    } else {
        // Without modules the output itself decides: if there is none, the execution failed.
        kind = kept.isEmpty() ? QStringLiteral("execution") : QStringLiteral("evaluation");
    }
    PromptTrial t = trial(candidate, kept);
    t.error = QString::fromUtf8(failure.what());
    t.error_kind = kind;
    t.scope_checked = true;
    if (state)
        t.module_validation = cache;
    record(t);
    return result(kind == QLatin1String("evaluation") ? kEvaluationStop : kExecutionStop);
}

// Records the judged trial; the run's result when it passed.
std::optional<PromptImprovement> Run::settle(const PromptRevision& candidate, const QString& output,
                                             const std::optional<PromptEvaluation>& evaluation)
{
    PromptTrial t = trial(candidate, output);
    t.evaluation = evaluation;
    t.scope_checked = true;
    // Must be attached before passed() is asked, which for a revision with a module state looks at
    // this report as well as at the grade.
    if (state)
        t.module_validation = cp.module_validation;
    // Recorded before the pass test, so the host sees failing trials too.
    record(t);
    if (!t.passed())
        return std::nullopt;
    if (state)
        return result(QStringLiteral("대상 모듈과 선택 구성 전체가 제공한 입력에서 통과했습니다. 다른 입력의 "
                                     "회귀 검증은 포함하지 않습니다."));
    return result(hasInput ? QStringLiteral("출력 평가와 수정 범위 검사를 통과했습니다.")
                           : QStringLiteral("요청사항과 수정 범위 검토를 통과했습니다. 실제 입력 시험은 하지 "
                                            "않았습니다."));
}

// A failing trial feeds the next cycle.
void Run::feedNextCycle(const PromptRevision& candidate, const std::optional<PromptEvaluation>& evaluation)
{
    // Unlike after a scope rejection, the failing candidate itself becomes the next working text,
    // so the next call builds on it. Its summary joins the prior ones; that of a rejected
    // candidate does not.
    cp.working = candidate;
    cp.summaries << candidate.change_summary;
    cp.feedback = readableJson(evaluation ? to_json(*evaluation) : Json::object());
    if (state) {
        const Json& report = cp.module_validation;
        // report refers to cp.module_validation itself, so the targets and the feedback must be
        // taken from it before it is cleared below.
        takeModuleReport(report);
        cp.feedback = readableJson(
            Json{{"module_trial", report},
                 {"instruction", cp.integration_failure ? "Diagnose the selected-composition conflict only."
                                                        : "Fix only the target modules that failed their isolated "
                                                          "trial."}});
        // The next candidate starts with an empty report, so results of this one are not taken for
        // its own.
        cp.module_validation = Json::object();
    }
    ++cp.index;
    cp.candidate.reset();
    cp.actual_output.reset();
}

// The host's stop test and progress line for the run's calls; attempts go
// to the scope around it.
class ImprovementWatcher : public AssistantWatcher {
public:
    explicit ImprovementWatcher(ImprovementHost& host) : m_host(host) {}
    bool cancelled() override { return m_host.cancelled(); }
    void retrying(const QString& text) override { m_host.progress(text); }

private:
    ImprovementHost& m_host;
};

} // namespace

// The keys are the names Run passes to stage(), so a stage renamed there must be renamed here as
// well.
const QMap<QString, QString>& STAGE_NAMES()
{
    static const QMap<QString, QString> names = {{QStringLiteral("analysis"), QStringLiteral("기존 규칙 분석")},
                                                 {QStringLiteral("baseline"), QStringLiteral("기존 결과 확인")},
                                                 {QStringLiteral("revision"), QStringLiteral("수정안 생성")},
                                                 {QStringLiteral("execution"), QStringLiteral("실제 시험")},
                                                 {QStringLiteral("evaluation"), QStringLiteral("평가")}};
    return names;
}

const QMap<QString, int>& STAGE_LIMITS()
{
    // Built from the keys of STAGE_NAMES, so a stage added there gets a limit too. Each limit is
    // 25 seconds above ASSISTANT_TIMEOUT_SECONDS.
    static const QMap<QString, int> limits = [] {
        QMap<QString, int> out;
        for (const QString& stage : STAGE_NAMES().keys())
            out.insert(stage, ASSISTANT_TIMEOUT_SECONDS + 15 + 10);
        return out;
    }();
    return limits;
}

// Worked out from the trial's parts on each call, not stored. A good grade is not enough: the
// scope must have been checked without issues, no error may be set, and a modular revision also
// needs a complete validation report.
bool PromptTrial::passed() const
{
    if (revision.module_state && !modular::validation_complete(revision, module_validation.value_or(Json()),
                                                               actual_output))
        return false;
    return scope_checked && scope_issues.isEmpty() && error.isEmpty() && evaluation && evaluation->passed;
}

// Marks endings that do not grade the revision: with guidance there was none, and with routing the
// input did not reach the changed rules.
bool PromptTrial::informational() const
{
    return error_kind == QLatin1String("routing") || error_kind == QLatin1String("guidance");
}

// The trial in the form the editing model reads. The revision itself is left out; absent
// evaluations and module reports become null, so the keys stay the same for each trial.
Json trial_context(const PromptTrial& t)
{
    return Json{{"index", t.index},
                {"actual_output", str(t.actual_output)},
                {"evaluation", t.evaluation ? to_json(*t.evaluation) : Json()},
                {"error", str(t.error)},
                {"error_kind", str(t.error_kind)},
                {"scope_issues", json::stringArray(t.scope_issues)},
                {"editable_sections", json::stringArray(t.editable_sections)},
                {"scope_checked", t.scope_checked},
                {"expected_output", str(t.expected_output)},
                {"feedback", str(t.feedback)},
                {"user_request", str(t.user_request)},
                {"input_tested", t.input_tested},
                {"reference_output", str(t.reference_output)},
                {"baseline_output", str(t.baseline_output)},
                {"module_validation", t.module_validation ? *t.module_validation : Json()}};
}

// Tests the type first and then the message, ignoring case, because some failures show a timeout
// only in their text. Within stage() a match decides that the failure leaves as a
// PromptStageTimeout.
bool is_timeout_error(const std::exception& error)
{
    if (dynamic_cast<const PromptStageTimeout*>(&error) || dynamic_cast<const TimeoutError*>(&error))
        return true;
    const QString message = QString::fromUtf8(error.what()).toLower();
    return message.contains(QLatin1String("timed out")) || message.contains(QLatin1String("timeout"))
        || message.contains(QStringLiteral("시간 초과"));
}

QString routing_block_reason(const QString& actualOutput, const Json&)
{
    // The whole trimmed output must equal the message. An output that merely quotes it among other
    // text goes on to be judged.
    if (actualOutput.trimmed() != prompts::purpose_unsupported_message())
        return {};
    return QStringLiteral("시험 입력이 선택한 용처에 해당하지 않아 수정한 규칙까지 도달하지 못했습니다. 프롬프트 "
                          "재수정으로는 해결되지 않습니다. 용처에 맞는 입력으로 시험하세요.");
}

PromptImprovement improve_prompt(const ImprovementRequest& request, ImprovementHost& host)
{
    // The same fallback to an empty object as in prepareContext, repeated because the trace fields
    // are gathered before the Run exists.
    const Json context = request.prompt_context.is_object() ? request.prompt_context : Json::object();
    QStringList contextKeys;
    for (auto it = context.begin(); it != context.end(); ++it)
        contextKeys << QString::fromStdString(it.key());
    std::sort(contextKeys.begin(), contextKeys.end());
    const QString captureModel = request.config.model_as_written().value_or(QString());
    // Ids, counts and flags go into these fields, while the prompt and request texts are kept
    // apart in content. The trace notes above follow the same split.
    const Json fields{{"mode_id", str(request.mode_id)},
                      {"images", request.images.size()},
                      {"model", str(captureModel)},
                      {"assistant_model", str(assistant_model_for(captureModel))},
                      {"user_editable_sections", json::member(context, "user_editable_sections")},
                      {"context_keys", json::stringArray(contextKeys)},
                      {"resumed", request.resume_state.has_value()},
                      {"resume_stage", request.resume_state ? Json(str(request.resume_state->stage)) : Json()},
                      {"starting_trial", request.starting_trial ? Json(request.starting_trial->index) : Json()}};
    const Json content{{"user_request", str(request.user_request)},
                       {"user_feedback", str(request.user_feedback)},
                       {"expected_output", str(request.expected_output)},
                       {"reference_output", str(request.reference_output)},
                       {"source_text", str(request.source_text)},
                       {"current_system", str(request.current_system)},
                       {"current_user", str(request.current_user)}};
    return trace::trace_run(
        QStringLiteral("improvement"),
        [&](trace::PromptTrace&) {
            // The watcher is declared before the scope that uses it, so it is destroyed after it.
            // Both must be in place before run() makes its first assistant call.
            ImprovementWatcher watcher(host);
            AssistantScope scope(watcher);
            Run run(request, host);
            PromptImprovement improvement = run.run();
            bool passed = false;
            for (const PromptTrial& t : improvement.trials)
                passed = passed || t.passed();
            // Only written when run() returns. A stop, a stage timeout or refused input leaves as
            // an exception and skips this note.
            trace::note(QStringLiteral("improvement_result"),
                        Json{{"stopped_reason", str(improvement.stopped_reason)}},
                        Json{{"trials", improvement.trials.size()},
                             {"passed", passed},
                             {"classification", str(improvement.analysis.classification)},
                             {"editable_sections", json::stringArray(improvement.analysis.editable_sections)}});
            return improvement;
        },
        fields, content);
}

} // namespace qo::assistant
