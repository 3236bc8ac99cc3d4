#pragma once
// The settings pages "단축키·저장", "AI·프롬프트" and "음성" as pages of the
// main window (their widgets live in src/ui/settings/).

#include "ui/main_window/main_window.h"

namespace qo::ui::main_window {

PageSpec settings_page();
PageSpec prompts_page();
PageSpec voice_page();

} // namespace qo::ui::main_window
