#pragma once
// Confirms the conversion of a legacy (CASE-text) personal Auto into the
// official modular Auto: the Auto in use on the left and the converted one
// on the right, each as the AI receives it, and one action that converts.
// It writes nothing itself: `on_apply` does, and throws its refusal.

#include "ui/prompt_compare/prompt_comparison_dialog.h"

#include <functional>

namespace qo::ui::prompts {

class AutoMigrationDialog : public PromptComparisonDialog {
    Q_OBJECT
public:
    AutoMigrationDialog(QWidget* parent, const Json& current, const Json& candidate, std::function<void()> on_apply);

    // Runs on_apply; its refusal is shown in "Auto 전환" and the window stays.
    void apply();

private:
    std::function<void()> m_onApply;
};

} // namespace qo::ui::prompts
