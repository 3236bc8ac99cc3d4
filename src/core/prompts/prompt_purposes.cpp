/*
 * Builds and checks the user's own document purposes as plain JSON, without storing them.
 * draft_purpose makes a fresh key and entry, and register_purpose later puts the final texts into
 * it and returns an enlarged copy of the pack. Both rely on purpose_name to decide what counts as
 * a purpose, as does purpose_options when it lists them. Names are compared after case folding, so
 * two purposes cannot differ by case alone.
 */
#include "core/prompts/prompt_purposes.h"

#include "base/case_fold.h"
#include "core/prompts/prompt_pack.h"
#include "core/prompts/prompt_profiles.h"
#include "core/prompts/text_util.h"
#include "base/errors.h"

#include <QSet>
#include <QUuid>

namespace qo::prompts {

namespace {

// Folded names of the pack's purposes.
QSet<QString> purposeNames(const Json& pack)
{
    QSet<QString> names;
    if (!pack.is_object())
        return names;
    for (auto it = pack.begin(); it != pack.end(); ++it)
        if (const auto name = purpose_name(QString::fromStdString(it.key()), it.value()))
            names.insert(casefold(*name));
    return names;
}

} // namespace

QString default_purpose_system()
{
    return QStringLiteral(
        "You assist medical professionals in drafting clinical documents from the supplied source. Preserve "
        "medical terminology and source facts; never invent findings, diagnoses, or treatment details.");
}

std::optional<QString> purpose_name(const QString& key, const Json& entry)
{
    // The cheap tests on key and shape come first; has_text and versioned_name then work on an
    // entry known to be an object.
    if (!is_custom_document_key(key) || !entry.is_object() || is_legacy_auto_copy(key, entry))
        return std::nullopt;
    if (!has_text(entry, "system") || !has_text(entry, "user"))
        return std::nullopt;
    return versioned_name(entry, "purpose", MAX_PURPOSE_NAME);
}

QList<PurposeOption> purpose_options(const std::optional<Json>& pack, const std::optional<QString>& baseDir)
{
    // An explicit pack is used even when it is empty; only an absent one leads to a read of the
    // runtime snapshot.
    const Json source = pack ? *pack : runtime_snapshot(baseDir).value("effective", Json::object());
    QList<PurposeOption> options;
    if (!source.is_object())
        return options;
    for (auto it = source.begin(); it != source.end(); ++it) {
        const QString key = QString::fromStdString(it.key());
        if (const auto name = purpose_name(key, it.value()))
            options.append({*name, key});
    }
    return options;
}

PurposeDraft draft_purpose(const Json& pack, const QString& name, const QString& description,
                           const std::optional<QString>& baseKey, const QStringList& reservedNames)
{
    const QString trimmedName = text::strip(name);
    const QString trimmedDescription = text::strip(description);
    // Measured after trimming, so a name of spaces alone has length 0 and is refused, while spaces
    // around a 60-character name do not count against it.
    const qsizetype nameLength = text::length(trimmedName);
    if (nameLength < 1 || nameLength > MAX_PURPOSE_NAME || text::hasControlCharacter(trimmedName))
        throw InvalidValueError(QStringLiteral("용처명은 1~60자로 입력하세요."));
    const qsizetype descriptionLength = text::length(trimmedDescription);
    if (descriptionLength < 1 || descriptionLength > MAX_PURPOSE_DESCRIPTION)
        throw InvalidValueError(QStringLiteral("작성 목적은 1~8,000자로 입력하세요."));

    QSet<QString> taken = purposeNames(pack);
    // Reserved names go into the same set in the same folded form, so a purpose called "auto" is
    // refused when "Auto" is reserved.
    for (const QString& reserved : reservedNames)
        taken.insert(casefold(text::strip(reserved)));
    if (taken.contains(casefold(trimmedName)))
        throw InvalidValueError(QStringLiteral("같은 이름의 용처가 있습니다. 다른 이름을 입력하세요."));

    Json entry = Json::object();
    if (baseKey) {
        const std::string k = baseKey->toStdString();
        // The contains test must come before pack[k]: on a const Json, operator[] with a missing
        // key is undefined behaviour. The ternary also covers a pack that is not an object.
        const Json* base = pack.is_object() && pack.contains(k) ? &pack[k] : nullptr;
        if (!base || !base->is_object() || !base->contains("system") || !(*base)["system"].is_string() ||
            !base->contains("user") || !(*base)["user"].is_string())
            throw InvalidValueError(QStringLiteral("기반 프롬프트를 다시 선택하세요."));
        entry["system"] = (*base)["system"];
        entry["user"] = (*base)["user"];
    } else {
        entry["system"] = default_purpose_system().toStdString();
        // Without a base, the description itself serves as the User text until register_purpose
        // replaces it.
        entry["user"] = trimmedDescription.toStdString();
    }
    entry["purpose"] = {{"version", 1},
                        {"name", trimmedName.toStdString()},
                        {"description", trimmedDescription.toStdString()},
                        {"kind", "document"}};
    // Id128 gives 32 hex digits without braces or hyphens; the first 16 become the suffix.
    const QString key = QStringLiteral("document_custom_") + QUuid::createUuid().toString(QUuid::Id128).toLower().left(16);
    return {key, std::move(entry)};
}

Json register_purpose(const Json& pack, const QString& key, const Json& entry, const QString& system,
                      const QString& user)
{
    const std::string k = key.toStdString();
    if (pack.is_object() && pack.contains(k))
        throw InvalidValueError(QStringLiteral("이미 등록된 용처입니다. 목록을 새로 불러오세요."));
    Json finished = entry.is_object() ? entry : Json::object();
    // System is trimmed at both ends, User only at its end, so an indented first line survives.
    finished["system"] = text::strip(system).toStdString();
    finished["user"] = text::rstrip(user).toStdString();
    // Checked on the finished entry, so a bad key, a blank text and an invalid name all end in the
    // same refusal.
    const auto name = purpose_name(key, finished);
    if (!name)
        throw InvalidValueError(QStringLiteral("용처명과 System/User 프롬프트가 필요합니다."));
    // Checked again because the pack given here need not be the one the draft was made against.
    if (purposeNames(pack).contains(casefold(*name)))
        throw InvalidValueError(QStringLiteral("동일한 이름의 용처가 이미 추가되었습니다."));
    Json result = pack.is_object() ? pack : Json::object();
    result[k] = std::move(finished);
    return result;
}

} // namespace qo::prompts
