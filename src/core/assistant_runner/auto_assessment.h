#pragma once
// Writing or checking a custom Auto in one AI call on the clinician's own
// capture model: the answer is a verdict (compatible, adjusted, unsupported)
// with the prompt to keep. The application saves captures of a custom Auto
// by itself, so the check removes save and tool instructions from the
// prompt and refuses wishes that need a wrong patient link.

#include "core/prompts/custom_auto.h"

namespace qo::assistant {

inline constexpr char AUTO_ASSESSMENT_STAGE[] = "auto_storage_compatibility";
inline constexpr int AUTO_ASSESSMENT_TIMEOUT_SECONDS = 180;

// The instruction sent as the request's system text.
QString auto_assessment_instruction();

// {status, system, user, reason, change}. Throws InvalidValueError for input
// over the limits or a blank wish when writing, PromptAssistantError for a
// failed call or an unusable answer. Blocks for one AI call.
Json assess_auto(const settings::Settings& config, const QString& request = {}, const QString& system = {},
                 const QString& user = {}, bool generate = false);

// The real service behind the custom Auto editor and register_auto.
class AutoAssessor : public prompts::AutoAssessmentService {
public:
    Json assess_auto(const settings::Settings& config, const QString& request, const QString& system,
                     const QString& user,
                     bool generate) override;
};

} // namespace qo::assistant
