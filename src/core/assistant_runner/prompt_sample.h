#pragma once
// Trying a candidate prompt for real: the sample run sends it, compiled as a
// capture would compile it but with saving off, on the clinician's test
// input with the capture model; the grader (on the assistant model) then
// compares that output with the request and the confirmed expected output
// and answers with a strict verdict. A verdict that cannot be used is asked
// for once more and never counts as a pass. Nothing here saves anything.

#include "core/ai/worker_streams.h"
#include "core/assistant/prompt_assistant.h"
#include "core/assistant/prompt_records.h"
#include "utils/settings_model.h"

#include <QList>
#include <QString>
#include <optional>

namespace qo::assistant {

// The trimmed output of the candidate on the test input (traced stage
// "execution"). `promptContext` is the edited entry with its runtime
// metadata (null: none). Throws PromptAssistantError / PromptAssistantCancelled.
QString run_prompt_sample(const settings::Settings& config, const PromptRevision& revision, const QList<ai::PngImage>& images,
                          const QString& sourceText = {}, const Json& promptContext = Json(),
                          const CancelTest& cancelled = {});

// {system: the grader's instruction, user: one JSON document}. `moduleScope`
// is the list of modules tried alone ({id, label}), for an isolated test only.
Json build_evaluation_request(const QString& modeId, const QString& expectedOutput, const QString& actualOutput,
                              const QString& userRequest = {}, bool reviewOnly = false,
                              const QString& referenceOutput = {},
                              const std::optional<Json>& moduleScope = std::nullopt);

// The grader's verdict (traced stage "evaluation"). Throws
// PromptEvaluationError (carrying the output) for a failed call or two
// unusable verdicts, PromptAssistantError for an invalid request,
// PromptAssistantCancelled when stopped.
PromptEvaluation judge_prompt_sample(const settings::Settings& config, const QString& modeId, const QList<ai::PngImage>& images,
                                     const QString& actualOutput, const QString& expectedOutput = {},
                                     const QString& sourceText = {}, const QString& userRequest = {},
                                     bool reviewOnly = false, const QString& referenceOutput = {},
                                     const CancelTest& cancelled = {},
                                     const std::optional<Json>& moduleScope = std::nullopt);

// Reads one verdict; the first failing check throws PromptAssistantError.
PromptEvaluation parse_prompt_evaluation(const QString& text, const QString& actualOutput,
                                         const QString& expectedOutput = {});

// The before/after text the clinician confirms: a unified diff of System and
// of User (or "[label] 변경 없음"), ending with one line break.
QString build_prompt_diff(const QString& oldSystem, const QString& oldUser, const PromptRevision& revision);

} // namespace qo::assistant
