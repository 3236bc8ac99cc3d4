#pragma once
// Custom Autos: whole prompts in the user's own wording that captures run
// instead of the default Auto. The application, not the prompt, links their
// answers to patients and saves them, so a custom Auto is written and checked
// by the prompt assistant to hold no save instructions, and only a checked
// prompt is registered.
//
// Entry (key auto_custom_ + 16 of 0-9a-f):
//   system: non-blank text
//   user:   non-blank text
//   auto:   {version: 1, name: not blank, at most 60 characters before
//            trimming, no character below code 32}
//
// Nothing here stores anything: register_auto returns a new pack that the
// caller saves through PromptProfiles. Refusals are InvalidValueError whose
// what() is the Korean message to show unchanged.

#include "utils/json.h"
#include "utils/settings_model.h"

#include <QString>
#include <optional>
#include <utility>

namespace qo::prompts {

// The storage contract of a custom Auto's runtime form: the capture road
// runs the application's own patient registration and save passes for it.
inline constexpr const char* AUTO_STORAGE_CONTRACT = "patient-storage-v1";
inline constexpr const char* AUTO_STORAGE_FIELD = "_auto_storage";
inline constexpr const char* CUSTOM_AUTO_PREFIX = "auto_custom_";
inline constexpr qsizetype MAX_AUTO_NAME = 60;

// Display name of the default Auto.
QString default_auto_name(); // "Auto (자동 감지)"

// System text used when the assistant writes a custom Auto with a blank System text.
QString default_system();
// The fixed English text given to the AI whenever a custom Auto is written,
// tested or edited: the application saves, so the prompt must not.
QString storage_guidance();
// The response schema of the assistant's check: status (compatible,
// adjusted, unsupported), system, user, reason and change, all required.
const Json& assessment_schema();

// A fresh key: auto_custom_ + the first 16 hex characters of a random UUID.
QString new_auto_key();

// The trimmed name of a valid custom Auto entry, else nothing.
std::optional<QString> auto_name(const QString& key, const Json& entry);
// Throws InvalidValueError "Auto 이름과 프롬프트를 확인하세요." unless the
// entry has a valid name and non-blank `system` and `user` texts.
void validate_auto(const QString& key, const Json& entry);

struct RegisteredAuto {
    QString key;
    Json pack;
};
// Puts a checked prompt into a copy of the pack under `key` (replacing that
// Auto) or under a new key. `assessment` is the assistant's answer.
RegisteredAuto register_auto(const Json& pack, const QString& name, const Json& assessment,
                             const std::optional<QString>& key = std::nullopt);

// The runtime form: system, user, a copy of `auto` and _auto_storage set to
// the storage contract. Validates first.
Json compile_custom_auto(const QString& key, const Json& entry);

// The prompt carries the storage contract of a custom Auto.
bool is_basic_auto(const Json& prompt);

// The custom Auto check of the prompt assistant: writes (generate) or tests
// a custom Auto prompt in one AI call and answers an assessment shaped by
// assessment_schema(). The prompt assistant provides the real service.
class AutoAssessmentService {
public:
    virtual ~AutoAssessmentService() = default;
    virtual Json assess_auto(const settings::Settings& config, const QString& request, const QString& system,
                             const QString& user, bool generate) = 0;
};

} // namespace qo::prompts
