#pragma once
// The prompt assistant's failure type and its check of a worker result, shared
// by every caller that runs one AI request through the assistant's road.

#include "base/errors.h"
#include "utils/json.h"
#include "utils/settings_model.h"

#include <QString>
#include <QStringList>
#include <functional>
#include <memory>

namespace qo::assistant {

// The model the assistant revises and grades prompts with, unless the capture
// model is one it keeps (below).
inline constexpr char ASSISTANT_MODEL[] = "gemini-3.8-flash";

// True for the capture models whose data must not leave their hospital-secure
// or domestic-region route: a "hospital/" model or one of the two BizRouter
// ids. The assistant then revises and grades with the capture model itself.
bool keeps_capture_model(const QString& model);

// A failed assistant request. what() is the text shown to the user; the code
// and request id (empty when unknown) let the caller record or report it.
class PromptAssistantError : public Error {
public:
    explicit PromptAssistantError(const QString& message, const QString& errorCode = {}, const QString& requestId = {})
        : Error(message), m_errorCode(errorCode), m_requestId(requestId)
    {
    }
    const char* typeName() const override { return "PromptAssistantError"; }
    const QString& error_code() const { return m_errorCode; }
    const QString& request_id() const { return m_requestId; }

    // Set once the run trace holds this failure, so an enclosing run does
    // not write it a second time. An error raised because of another one
    // shares its flag (caused_by).
    bool recorded() const { return *m_recorded; }
    void mark_recorded() const { *m_recorded = true; }
    void caused_by(const PromptAssistantError& cause) { m_recorded = cause.m_recorded; }

private:
    QString m_errorCode;
    QString m_requestId;
    std::shared_ptr<bool> m_recorded = std::make_shared<bool>(false);
};

// The user stopped: nothing more is sent to the model.
class PromptAssistantCancelled : public PromptAssistantError {
public:
    PromptAssistantCancelled();
    const char* typeName() const override { return "PromptAssistantCancelled"; }
};

// Grading failed after the sample output was made; the output travels along.
class PromptEvaluationError : public PromptAssistantError {
public:
    PromptEvaluationError(const QString& message, const QString& actualOutput, const QString& errorCode = {},
                          const QString& requestId = {})
        : PromptAssistantError(message, errorCode, requestId), m_actualOutput(actualOutput)
    {
    }
    const char* typeName() const override { return "PromptEvaluationError"; }
    const QString& actual_output() const { return m_actualOutput; }

private:
    QString m_actualOutput;
};

// The model that plans, revises and grades for a capture model: the capture
// model itself when it is kept, else ASSISTANT_MODEL.
QString assistant_model_for(const QString& model);
// A copy of the settings for one assistant call: api.model replaced by
// assistant_model_for (an absent model becomes ASSISTANT_MODEL) and
// save_specimen off. Settings that are not a mapping count as empty.
settings::Settings assistant_model_config(const settings::Settings& config);

using CancelTest = std::function<bool()>;
// Throws PromptAssistantCancelled when the test says the user stopped.
void check_cancelled(const CancelTest& cancelled);

// The JSON object of a model answer: a Markdown fence around it is dropped,
// then the span from the first "{" to the last "}" is parsed.
Json extract_json_object(const QString& text);

// Words of the editor's own instructions that must never reach a prompt or
// a notice shown to the clinician.
const QStringList& internal_markers();
// The markers present in the candidate (system and user) and not before.
QStringList leaked_markers(const QString& beforeSystem, const QString& beforeUser, const QString& candidateSystem,
                           const QString& candidateUser);
// The items without a marker; a dropped item is noted on the active run
// trace under `field`.
QStringList strip_internal_notices(const QStringList& items, const QString& field);

// A copy of the prompt for a sample run with text_only = !hasImages and, when
// sourceText is not empty, the source text appended as one JSON line.
Json with_source_text(const Json& prompt, const QString& sourceText, bool hasImages);

// Returns for a usable worker result. Throws PromptAssistantError when the
// result is a text (that text is the message) or a mapping with an
// `error_code` (its trimmed `text`, else the relay's message for the code).
void check_prompt_result_error(const Json& result);

// The white space a text starts or ends with (an edit keeps it around the
// part it replaces).
QString leading_space(const QString& text);
QString trailing_space(const QString& text);

} // namespace qo::assistant
