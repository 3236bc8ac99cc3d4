#pragma once
// The prompt library refuses a value, a type or a missing key with the Korean
// text to show; a runner step passes such a refusal on as an assistant failure.

#include "core/assistant/prompt_assistant.h"

namespace qo::assistant {

template <typename Step>
decltype(auto) as_assistant_failure(Step&& step)
{
    try {
        return step();
    } catch (const PromptAssistantError&) {
        throw;
    } catch (const Error& failure) {
        throw PromptAssistantError(failure.message());
    } catch (const std::exception& failure) {
        throw PromptAssistantError(QString::fromUtf8(failure.what()));
    }
}

} // namespace qo::assistant
