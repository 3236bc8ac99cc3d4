#pragma once
// The prompt assistant's failure type and its check of a worker result, shared
// by every caller that runs one AI request through the assistant's road.

#include "base/errors.h"
#include "utils/json.h"

#include <QString>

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

private:
    QString m_errorCode;
    QString m_requestId;
};

// Returns for a usable worker result. Throws PromptAssistantError when the
// result is a text (that text is the message) or a mapping with an
// `error_code` (its trimmed `text`, else the relay's message for the code).
void check_prompt_result_error(const Json& result);

// The relay's user message for an error code (the relay's message rule).
QString relay_error_message(const QString& code);

} // namespace qo::assistant
