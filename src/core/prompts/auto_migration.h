#pragma once
// The capture's Auto compiler and the explicit conversion of a legacy
// (CASE-text) default Auto into a modular one. A legacy Auto never runs a
// capture and is never converted silently: the user converts it in the
// prompt settings, which save the converted pack through the store.

#include "core/prompts/auto_module_profiles.h"
#include "base/errors.h"
#include "utils/json.h"

#include <QString>
#include <optional>

namespace qo::prompts {

// "이전 형식의 Auto입니다. 설정 → 프롬프트 → 구성 · AI 수정에서 모듈형으로 전환한 뒤 사용하세요."
QString auto_migration_message();

class AutoMigrationRequired : public InvalidValueError {
public:
    AutoMigrationRequired() : InvalidValueError(auto_migration_message()) {}
    const char* typeName() const override { return "AutoMigrationRequired"; }
};

// The capture compiler: a modular entry gives runtime_prompt(entry) (routing
// is ignored); any other entry throws AutoMigrationRequired.
Json compile_default_auto(const Json& entry, const std::optional<QString>& routing = std::nullopt);

// A modular entry as a copy; otherwise a new modular entry selecting the
// modules whose legacy cases are the entry's checked CASEs. Nothing is saved.
// `source` defaults to the shipped module source.
Json candidate(const Json& entry, const std::optional<Json>& source = std::nullopt);

// A copy of the pack whose `default` is the reviewed modular entry.
Json converted_pack(const Json& pack, const Json& reviewed);

} // namespace qo::prompts
