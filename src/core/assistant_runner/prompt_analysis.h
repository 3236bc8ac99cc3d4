#pragma once
// Before any revision is asked for, one planning call reads the whole
// selected prompt and the request and says what kind of change is wanted,
// which existing rules it touches and which sections a revision may change.
// Beside it, the pure rules that decide what of the Auto the editing AI may
// see and change.

#include "core/ai/worker_streams.h"
#include "utils/json.h"
#include "utils/settings_model.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

namespace qo::assistant {

struct PromptAnalysis {
    QString classification; // "missing", "existing", "conflict" or "uncertain"
    QStringList relevant_rules;
    QString change_plan;
    QString reason;
    QStringList editable_sections;

    // Only a wholly new behaviour skips the run of the unchanged prompt.
    bool needs_reproduction() const { return classification != QLatin1String("missing"); }
};

Json to_json(const PromptAnalysis& analysis);
PromptAnalysis analysis_from_json(const Json& value);

struct AutoPolicy {
    std::optional<QStringList> editable_keys; // none: every CASE may change
    bool protect_common = false;
    QStringList all_keys; // every CASE key of the whole Auto, hidden ones included
};

// None unless the mode is the Auto ("default").
std::optional<AutoPolicy> auto_edit_policy(const QString& modeId, const QString& currentUser, const Json& context);
// The section ids the policy lets the AI change.
QStringList auto_editable_sections(const std::optional<AutoPolicy>& policy, const QString& system,
                                   const QString& user);
// A copy of the context without the Auto's scope hints and state; routing
// and verification rules reduced to the checked items' blocks.
Json ai_visible_context(const Json& context);

// The planner instruction (the edit-input contract follows it).
QString planner_instruction();

// One traced "analysis" call on the assistant model. Throws PromptAssistantError.
PromptAnalysis analyze_prompt(const settings::Settings& config, const QString& modeId, const QString& currentSystem,
                              const QString& currentUser, const QString& userRequest,
                              const QList<ai::PngImage>& images, const QString& sourceText,
                              const QString& expectedOutput, const Json& promptContext, const Json& promptInventory,
                              const QString& referenceOutput);

} // namespace qo::assistant
