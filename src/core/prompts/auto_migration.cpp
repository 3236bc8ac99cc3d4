/*
 * Runs a default Auto that holds module state and refuses one that does not. Conversion takes two
 * calls: candidate builds a modular entry from the checked CASEs, and converted_pack puts the
 * reviewed entry into a copy of the pack.
 */
#include "core/prompts/auto_migration.h"

#include "core/prompts/auto_composition.h"
#include "core/prompts/prompt_pack.h"
#include "core/prompts/text_util.h"

#include <QHash>

namespace qo::prompts {

QString auto_migration_message()
{
    return QStringLiteral("이전 형식의 Auto입니다. 설정 → 프롬프트 → 구성 · AI 수정에서 모듈형으로 전환한 뒤 사용하세요.");
}

Json compile_default_auto(const Json& entry, const std::optional<QString>& /*routing*/)
{
    if (!is_modular(entry))
        throw AutoMigrationRequired();
    return runtime_prompt(entry);
}

Json candidate(const Json& entry, const std::optional<Json>& source)
{
    if (is_modular(entry))
        return entry;
    const QStringList keys = selected_components(entry);
    const Json src = source ? validate_source(*source) : load_default_source();
    QHash<QString, QString> moduleByCase;
    for (const Json& m : src.at("modules"))
        moduleByCase.insert(text::str(m.at("legacy_case")), text::str(m.at("id")));
    QStringList ids;
    for (const QString& key : keys) {
        // One CASE without a module empties the whole list, so the conversion fails instead of
        // quietly dropping it: with CASE 1 mapped and CASE 9 not, ids goes back from one entry to
        // none.
        if (!moduleByCase.contains(key)) {
            ids.clear();
            break;
        }
        ids << moduleByCase.value(key);
    }
    if (ids.isEmpty())
        throw InvalidValueError(
            QStringLiteral("이전 Auto에 현재 모듈과 대응되지 않는 항목이 있습니다. 개인 항목을 먼저 옮겨야 합니다."));
    return prompt_data(create_state(ids, src));
}

Json converted_pack(const Json& pack, const Json& reviewed)
{
    if (!is_modular(reviewed))
        throw InvalidValueError(QStringLiteral("검토한 모듈형 구성이 필요합니다."));
    // Throws when the stored texts differ from a fresh build of the modules.
    validate_cached(reviewed);
    Json out = pack.is_object() ? pack : Json::object();
    out[DEFAULT_KEY] = reviewed;
    return out;
}

} // namespace qo::prompts
