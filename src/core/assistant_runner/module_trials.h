#pragma once
// A modular Auto is never edited as text: the assistant model changes the
// rules its selected modules own (or adds modules), the app applies those
// changes to a copy of the module state and compiles it. This file holds
// the edit protocol (request, the one context turn, reading the reply, the
// ownership check the prompt editor also runs before saving) and the
// two-phase trial: the changed modules alone first, then the whole
// selection, every finished step kept in the caller's report so that a trial
// cut short by a time-out resumes where it stopped.

#include "core/ai/worker_streams.h"
#include "core/assistant/prompt_assistant.h"
#include "core/assistant/prompt_records.h"
#include "utils/settings_model.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>
#include <utility>

namespace qo::assistant::modular {

struct RequestArgs {
    QString user_request;
    QString source_text;
    QString expected_output;
    QString reference_output;
    QString evaluation_feedback;
    QStringList prior_summaries;
};

// The instruction of the module editor.
QString module_editor_instruction();

// {system, user} for the module editor. `moduleIds` none: a catalogue-only
// context (rule bodies withheld) unless integrationFailure shows the whole
// selection.
Json build_request(const Json& state, const RequestArgs& args, const std::optional<QStringList>& moduleIds,
                   bool integrationFailure);

// Sends a request prompt as one "revision" call and returns the client's result.
using RequestCall = std::function<Json(const Json& prompt)>;

// At most two requests (the second only after a context request answering
// a catalogue-only first one). Throws PromptAssistantError.
RevisionReply request_revision(const Json& state, const RequestCall& call, const RequestArgs& args,
                               const std::optional<QStringList>& moduleIds, bool integrationFailure);

// The reply as a revision of mode "default" with the new state, or guidance.
RevisionReply parse_revision(const QString& text, const Json& state);

// True when the revision is a faithful compile of a state that stays within
// the original state's ownership. Never throws.
bool valid_revision(const Json& originalState, const PromptRevision& revision) noexcept;

// Modules whose editable rules the candidate added or changed, in the
// candidate's selection order.
QStringList changed_modules(const Json& original, const Json& candidate);

// A finished, passed two-phase trial of exactly this candidate and output.
bool validation_complete(const PromptRevision& revision, const Json& report, const QString& actualOutput);

PromptEvaluation evaluation_from_json(const Json& value);

// What a trial asks of its caller. The defaults run the real sample run and
// grader with no bookkeeping around a stage and nobody told of progress.
class TrialHost {
public:
    virtual ~TrialHost() = default;
    // Runs one stage of the trial ("execution", "evaluation").
    virtual void stage(const QString& name, const std::function<void()>& operation);
    // The candidate's output on the input (run_prompt_sample).
    virtual QString run_sample(const settings::Settings& config, const PromptRevision& revision,
                               const QList<ai::PngImage>& images, const QString& sourceText, const Json& promptContext,
                               const CancelTest& cancelled);
    // The verdict on an output (judge_prompt_sample); `moduleScope` limits it
    // to the changed modules.
    virtual PromptEvaluation judge_sample(const settings::Settings& config, const QString& modeId,
                                          const QList<ai::PngImage>& images, const QString& actualOutput,
                                          const QString& expectedOutput, const QString& sourceText,
                                          const QString& userRequest, bool reviewOnly, const QString& referenceOutput,
                                          const CancelTest& cancelled, const std::optional<Json>& moduleScope);
    // A line saying what the trial does next.
    virtual void progress(const QString& line);
    // A phase's output ("local", "combined") as soon as it is there.
    virtual void output(const QString& phase, const QString& output);
};

struct TrialInput {
    settings::Settings config;
    Json original_state;
    PromptRevision revision;
    QList<ai::PngImage> images;
    QString source_text;
    QString user_request;
    QString expected_output;
    QString reference_output;
    Json prompt_context;
};

// The digest the report is keyed by: both states, the settings, each
// image's pixels, size and format, and the texts.
QString trial_identity(const TrialInput& input);

// Runs the two-phase trial; `report` is updated in place before every
// further call. Returns the output and the grading that decide the trial.
std::pair<QString, PromptEvaluation> test_candidate(const TrialInput& input, Json& report, TrialHost& host,
                                                    const CancelTest& cancelled);

} // namespace qo::assistant::modular
