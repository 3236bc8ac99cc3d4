#pragma once
// The settings pages "단축키·저장", "AI·프롬프트" and "음성" as pages of the
// main window (their widgets live in src/ui/settings/).

#include "ui/main_window/main_window.h"

#include <functional>
#include <memory>

namespace qo::ui::main_window {

// `storage_card` builds the storage card group into the widget it is given
// (it appends to that widget's vertical layout); the page places it between
// the shortcuts and the notification switches.
std::unique_ptr<Page> settings_page(std::function<void(MainWindow& window, QWidget* parent)> storage_card = {});
std::unique_ptr<Page> prompts_page();
std::unique_ptr<Page> voice_page();

} // namespace qo::ui::main_window
