/*
 * Supplies the names, descriptions and order in which prompt modes are listed, and reads the
 * prompts behind them. One built-in table feeds both lookup lists; keys outside it get a name made
 * from the key and a general description. build_available_modes() joins these parts:
 * order_prompt_keys() sorts the keys, hidden ones are dropped, and each remaining key becomes a
 * name and description. The readers at the end answer expected failures with empty or partial
 * results, so a caller must not take an empty result as proof that no prompts are stored.
 */
#include "ui/prompts/prompt_modes.h"

#include "core/assistant/prompt_scope.h"
#include "core/documents/document_catalog.h"
#include "core/prompts/custom_auto.h"
#include "core/prompts/prompt_pack.h"
#include "core/prompts/prompt_profiles.h"
#include "core/prompts/store_binding.h"
#include "utils/yaml.h"

#include <QDir>
#include <QRegularExpression>
#include <QSet>

namespace qo::ui::prompts {

namespace P = qo::prompts;

namespace {

QString u(const char* text) { return QString::fromUtf8(text); }

// Holds plain UTF-8 literals; u() turns them into QString when the lists are built.
struct BuiltInMode {
    const char* key;
    const char* name;
    const char* description;
};

// The single source for both lists below, so a name and its description cannot drift apart. Row
// order is kept in both.
const BuiltInMode kBuiltInModes[] = {
    {"default", "Auto (자동 감지)",
     "PFT, MAST, 기관지유발검사, FeNO, BAL, PCR 패널과 일반 문서를 자동 감지해 추출"},
    {"document_admission_history", "입원기록지 현병력",
     "입원이 필요했던 이유와 내원 전후 경과를 현병력 형식으로 정리"},
    {"document_referral_upper", "상급기관 회송서",
     "추가 전문 진료가 필요한 환자의 상급기관 회송서 작성"},
    {"document_referral_lower", "하급기관 회송서",
     "안정가료와 지속 관리가 필요한 환자의 하급기관 회송서 작성"},
    {"document_discharge", "퇴원요약지",
     "입원 중 진단·치료·경과와 퇴원 상태를 요약"},
    {"document_opinion", "의사소견서",
     "진단, 치료 경과와 향후 추적 필요성을 소견서 형식으로 정리"},
    {"document_certificate_inpatient", "입원환자 진단서",
     "입원 치료 경과와 퇴원 후 치료 소견을 진단서 형식으로 작성"},
    {"document_certificate_outpatient", "외래환자 진단서",
     "외래 진료 내용과 향후 치료 소견을 진단서 형식으로 작성"},
    {"document_noncovered_medication_opinion", "비급여 약제 소견서",
     "투여 제품 확인 후 비급여 약제의 의학적 필요성을 근거 중심으로 작성"},
    {"document_antibiotic", "항생제 적절성 리뷰",
     "배양·감수성, 현재 치료와 신기능을 바탕으로 항생제 적절성 검토"},
};

// One column of the built-in table as (key, text) pairs.
QList<std::pair<QString, QString>> builtInColumn(const char* BuiltInMode::*text)
{
    // The member pointer selects the column, so one loop builds either the name list or the
    // description list.
    QList<std::pair<QString, QString>> table;
    for (const BuiltInMode& mode : kBuiltInModes)
        table.append({u(mode.key), u(mode.*text)});
    return table;
}

} // namespace

const QList<std::pair<QString, QString>>& prompt_mode_names()
{
    // Built on the first call and kept for the life of the process, which makes returning a
    // reference valid.
    static const QList<std::pair<QString, QString>> table = builtInColumn(&BuiltInMode::name);
    return table;
}

const QList<std::pair<QString, QString>>& mode_descriptions()
{
    static const QList<std::pair<QString, QString>> table = builtInColumn(&BuiltInMode::description);
    return table;
}

const QStringList& hidden_help_mode_keys()
{
    static const QStringList keys = {u("noncovered_medication_research"), u("specimen_routing")};
    return keys;
}

// Tries the built-in table, then the retired key, and only then derives a name from the key
// itself.
QString mode_display_name(const QString& key)
{
    for (const auto& [k, name] : prompt_mode_names())
        if (k == key)
            return name;
    // The retired referral purpose still ships in packs; it keeps its Korean name.
    if (key == QLatin1String(P::OLD_REFERRAL_KEY))
        return u(P::OLD_REFERRAL_NAME);
    QString out = key;
    out.replace(QLatin1Char('_'), QLatin1Char(' '));
    // Any character that is not a letter ends a word: "my_new_MODE" becomes "My New Mode", and
    // "ct2scan" becomes "Ct2Scan".
    bool inWord = false;
    for (QChar& c : out) {
        if (c.isLetter()) {
            c = inWord ? c.toLower() : c.toUpper();
            inWord = true;
        } else {
            inWord = false;
        }
    }
    return out;
}

// A key outside the table gets one general sentence, so the result is never empty for an unknown
// key.
QString mode_description(const QString& key)
{
    for (const auto& [k, text] : mode_descriptions())
        if (k == key)
            return text;
    return u("prompts.yaml에 정의된 프롬프트");
}

QStringList order_prompt_keys(const QStringList& keys, const std::optional<QString>& orderFile)
{
    // Repeated keys are dropped here, the first occurrence keeping its place.
    QStringList unique;
    QSet<QString> seen;
    for (const QString& key : keys)
        if (!seen.contains(key)) {
            seen.insert(key);
            unique << key;
        }
    QStringList ordered;
    QSet<QString> placed;
    // Places a key only if it was passed in and has not been placed yet, so the result holds each
    // given key exactly once. For keys b, default, a, b and a picker order of a, x the result is
    // default, a, b; x is ignored.
    auto place = [&](const QString& key) {
        if (seen.contains(key) && !placed.contains(key)) {
            placed.insert(key);
            ordered << key;
        }
    };
    place(u("default"));
    // Only PromptConflict is absorbed here; other exceptions reach the caller. The loop below
    // still adds every key not yet placed.
    try {
        for (const documents::DocumentOption& option : documents::load_document_options(orderFile))
            place(option.key);
    } catch (const P::PromptConflict&) {
        // No official pack or no account yet: the picker's order is left out.
    }
    for (const QString& key : unique)
        place(key);
    return ordered;
}

// The rows carry no key, so a caller that has to map a row back to its prompt needs the key from
// elsewhere.
QList<std::pair<QString, QString>> build_available_modes(const QStringList& keys,
                                                         const std::optional<QString>& orderFile)
{
    QList<std::pair<QString, QString>> rows;
    for (const QString& key : order_prompt_keys(keys, orderFile))
        if (!hidden_help_mode_keys().contains(key))
            rows.append({mode_display_name(key), mode_description(key)});
    return rows;
}

Json load_prompts(const QString& baseDir)
{
    try {
        Json pack = P::runtime_snapshot(baseDir).value("effective", Json::object());
        // An effective pack that is not an object is replaced by an empty one, so callers can read
        // fields from the result without checking its type.
        return pack.is_object() ? pack : Json::object();
    } catch (const qo::Error&) {
        return Json::object();
    }
}

// Scans lines instead of parsing YAML, so it can still list keys from a file whose YAML does not
// parse. A file that cannot be read gives an empty list.
QStringList read_prompt_keys_fallback(const QString& baseDir)
{
    QByteArray text;
    try {
        // The loader's own limits: a FIFO or a link to a device is no prompt file.
        text = yaml::read_file(QDir(baseDir).filePath(u("prompts.yaml")));
    } catch (const std::exception&) {
        return {};
    }
    // Nothing but blanks may follow the colon: "default:" matches, "system: |" does not. Keys with
    // characters outside letters, digits and underscore are skipped. Repeats are kept.
    static const QRegularExpression bare(QStringLiteral("^([A-Za-z0-9_]+):\\s*$"));
    QStringList keys;
    for (const QByteArray& line : text.split('\n')) {
        const auto match = bare.match(QString::fromUtf8(line).trimmed());
        if (match.hasMatch())
            keys << match.captured(1);
    }
    return keys;
}

Json custom_auto_edit_context(const QString& system, const QString& user)
{
    Json context = Json::object();
    context["storage_guidance"] = toStd(P::storage_guidance());
    try {
        // If the sections cannot be worked out, this field stays absent while the guidance set
        // above is still returned.
        context["user_editable_sections"] = json::stringArray(assistant::section_ids(assistant::prompt_sections(system, user)));
    } catch (const std::exception&) {
        // Two CASE headings with one name: no section list.
    }
    return context;
}

} // namespace qo::ui::prompts
