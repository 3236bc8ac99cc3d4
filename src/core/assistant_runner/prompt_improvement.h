#pragma once
// One bounded, cancellable and resumable improvement of one prompt entry:
// analyse the existing rules, run the unchanged prompt once when its old
// behaviour must be seen, then up to four cycles of revision, scope gate,
// sample run and independent grading, each repair fed with the grader's
// verdict. It never writes a prompt; it returns every trial and the window
// applies a passing one through the prompt editor.
//
// No threads: the caller runs improve_prompt on its own worker thread, and
// every call to its host comes on that thread. Each AI stage runs inside a
// relay operation scope named after the stage, so its requests carry that
// stage.

#include "core/ai/worker_streams.h"
#include "core/assistant_runner/prompt_analysis.h"
#include "core/assistant/prompt_assistant.h"
#include "core/assistant/prompt_records.h"
#include "utils/settings_model.h"

#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <optional>

namespace qo::assistant {

inline constexpr int MAX_ADDITIONAL_REVISIONS = 3;
inline constexpr qsizetype MAX_SOURCE_CHARS = 60000;
inline constexpr qsizetype MAX_FEEDBACK_CHARS = 8000;

// Korean label of each stage, and the watchdog limit the window gives one
// stage (the call limit 180 s + the relay's read grace 15 s + 10 s).
const QMap<QString, QString>& STAGE_NAMES();
const QMap<QString, int>& STAGE_LIMITS();

struct PromptTrial {
    int index = 0;
    PromptRevision revision;
    QString actual_output;
    std::optional<PromptEvaluation> evaluation;
    QString error;
    QString error_kind; // "", "guidance", "scope", "routing", "execution", "evaluation" (the window adds "timeout")
    QStringList scope_issues;
    QStringList editable_sections;
    bool scope_checked = false;
    QString expected_output;
    QString feedback;
    QString user_request;
    bool input_tested = true;
    QString reference_output;
    QString baseline_output;
    std::optional<Json> module_validation;

    bool passed() const;
    bool informational() const;
};

// Every field but the revision, as JSON (the previous-trial context).
Json trial_context(const PromptTrial& trial);

struct PromptImprovement {
    PromptAnalysis analysis;
    std::optional<QString> baseline_output;
    QList<PromptTrial> trials;
    QString stopped_reason;
};

// The resumable state of one run. A plain value: every copy is a deep copy.
struct PromptCheckpoint {
    QString input_key;
    QString stage = QStringLiteral("analysis");
    int index = 0;
    std::optional<PromptAnalysis> analysis;
    std::optional<QString> baseline_output;
    bool baseline_done = false;
    std::optional<PromptRevision> working;
    std::optional<PromptRevision> candidate;
    std::optional<QString> actual_output;
    QString feedback;
    QStringList summaries;
    QList<PromptTrial> trials;
    int guidance_retries = 0;
    Json module_validation = Json::object();
    bool integration_failure = false;
    QStringList focus_modules;
};

// A stage ran out of time; carries the checkpoint to resume from.
class PromptStageTimeout : public PromptAssistantError {
public:
    PromptStageTimeout(const QString& message, PromptCheckpoint checkpoint)
        : PromptAssistantError(message), m_checkpoint(std::move(checkpoint))
    {
    }
    const char* typeName() const override { return "PromptStageTimeout"; }
    const PromptCheckpoint& checkpoint() const { return m_checkpoint; }

private:
    PromptCheckpoint m_checkpoint;
};

// An operating-system time-out, a stage time-out, or a message that says so.
bool is_timeout_error(const std::exception& error);

// The explanation when the output is the Auto's purpose-routing refusal, else "".
QString routing_block_reason(const QString& actualOutput, const Json& context = Json());

struct ImprovementRequest {
    settings::Settings config; // its api.model is the clinician's capture model
    QString mode_id;
    QString current_system;
    QString current_user;
    QString user_request;
    QList<ai::PngImage> images;
    QString expected_output;
    QString source_text;
    QString reference_output;
    Json prompt_context;   // null: none
    Json prompt_inventory; // null: none
    std::optional<PromptTrial> starting_trial;
    QString user_feedback;
    std::optional<PromptCheckpoint> resume_state;
};

// What the caller of improve_prompt supplies: its stop test, and where the
// run's progress lines, trials and checkpoints go as they come.
class ImprovementHost {
public:
    virtual ~ImprovementHost() = default;
    // Whether the run should stop at its next check.
    virtual bool cancelled() = 0;
    // A progress line, also each retry's.
    virtual void progress(const QString& line) = 0;
    // A trial as soon as it is recorded.
    virtual void trial(const PromptTrial& trial) = 0;
    // The resumable state as each stage begins.
    virtual void checkpoint(const PromptCheckpoint& checkpoint) = 0;
};

// Throws PromptAssistantCancelled, PromptStageTimeout, or PromptAssistantError
// for bad input and a failed analysis, baseline or revision stage; a failed
// sample run or grading of a candidate comes back as the last trial.
PromptImprovement improve_prompt(const ImprovementRequest& request, ImprovementHost& host);

} // namespace qo::assistant
