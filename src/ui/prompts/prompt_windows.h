#pragma once
// The prompt editor's windows as the program has them: the version restore
// window and the AI prompt assistant.

#include "ui/prompts/prompt_window_host.h"

namespace qo::ui::prompts {

// One for the process; it holds no state of its own.
PromptWindowHost& prompt_windows();

} // namespace qo::ui::prompts
