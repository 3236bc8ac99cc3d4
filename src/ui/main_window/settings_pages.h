#pragma once
// The settings pages "단축키·저장", "AI·프롬프트" and "음성" as pages of the
// main window (their widgets live in src/ui/settings/).

#include "ui/main_window/main_window.h"

#include <functional>

namespace qo::ui::main_window {

// `storage_card` builds the storage card group into the widget it is given
// (it appends to that widget's vertical layout); the page places it between
// the shortcuts and the notification switches.
PageSpec settings_page(std::function<void(MainWindow& window, QWidget* parent)> storage_card = {});
PageSpec prompts_page();
PageSpec voice_page();

} // namespace qo::ui::main_window
