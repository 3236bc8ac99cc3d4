/*
 * Tells callers what a document request needs to know about its purpose, and shapes the text that
 * goes into a prompt and comes out of a draft. Purposes are found by key: document_modes() merges
 * the fixed table with the user's entries on each call, and the name and validity lookups build on
 * that merge. The prompt helpers return changed copies and leave the caller's entry alone. The
 * user purpose source is shared between threads and guarded by a mutex. The last functions read
 * and write the patient-record preference, which lives either in the settings or in a JSON file of
 * its own.
 */
#include "core/capture/document_purposes.h"

#include "base/durable_file.h"

#include "core/prompts/prompt_pack.h"
#include "core/prompts/prompt_purposes.h"

#include "utils/clipboard_text.h"
#include "base/errors.h"
#include "utils/logging.h"
#include "utils/notifications.h"
#include "utils/paths.h"
#include "utils/state_file.h"
#include "utils/settings.h"
#include "utils/storage_policy.h"
#include "utils/window_memory.h"

#include <QRegularExpression>

#include <mutex>

namespace qo::capture {

namespace {

// Guards g_userPurposes only. It is held just long enough to swap or copy the function, never
// while the function runs.
std::mutex g_providerMutex;
UserPurposeProvider g_userPurposes;

// One element is one output line, so adjacent literals without a comma between them join into a
// single line. The angle-bracket placeholders are replaced by exact text in
// document_specimen_routing(); a placeholder spelled differently here would reach the model
// unreplaced.
const char* const kRoutingLines[] = {
    "[문서 환자별 저장 — 최종 문구 작성 후 반드시 적용]",
    "- 첨부된 모든 이미지는 한 환자의 <document name> 근거 자료이다. 여러 화면의 사실을 함께 보되 화면에 없는 "
    "사실은 만들지 않는다.",
    "- 모든 이미지에서 환자 등록번호를 각각 확인한다. 숫자 5~8자리이며 앞자리 0을 보존한다.",
    "- 등록번호가 정확히 한 종류만 직접 확인되면 최종 문구를 완성한 뒤 prepare_specimen_result를 정확히 한 번 "
    "호출한다.",
    "- regnum은 화면에서 읽은 등록번호, kind는 other, test는 <test type>,",
    "  save_target은 <save target>, culture_positive는 false로 둔다.",
    "- date는 화면에 해당 검사 결과의 접수일·검사일·보고일이 명확할 때만",
    "  접수일 → 검사일 → 보고일 우선순위로 YYYY-MM-DD로 쓴다.",
    "- date_source는 실제 선택한 근거(accession_date/test_date/report_date)와 일치시킨다.",
    "  문서 작성일·채취일은 쓰지 않으며 허용 날짜가 없으면 date와 date_source를 모두 null로 둔다.",
    "- formatted_text는 사용자에게 줄 최종 문구와 완전히 같아야 한다.",
    "- organisms, resistance_genes, culture_phenotypes, panel_coverages,",
    "  excluded_no_accession은 모두 빈 배열로 둔다.",
    "- 어느 이미지에도 등록번호가 없거나 읽을 수 없으면 report_missing_registration을 호출한다.",
    "  kind=other, test=<test type>, save_target=<save target>, reason=not_found,",
    "  formatted_text에는 완성한 최종 문구를 넣는다.",
    "- 서로 다른 등록번호가 둘 이상 보이면 절대로 하나를 선택하지 않는다.",
    "  report_missing_registration을 reason=multiple_found로 호출하고 formatted_text에는 완성한 최종 문구를 넣는다.",
};

// Empty strings are the blank lines of the form. The two long image lists are each split over
// several literals without commas, so each stays one line; a comma added there would break the
// line in the copied form.
const char* const kTemplateLines[] = {
    "Prebronchoscopy Dx : pneumonia",
    "Reason for study : For BAL/washing/toileting",
    "Anesthesia : Local/General",
    "",
    "Route of Administration : transoral/transnasal",
    "",
    "Procedure",
    "  Washing : LLL posterobasal segment",
    "  BAL         : Lt. lingular inferior segment,  ( cc→ cc )",
    "",
    "Photography : yes",
    "Vocal cord",
    "  bilaterally symmetrical and movable",
    "Trachea",
    "  free",
    "Carina",
    "  sharp and mobile",
    "Lung",
    "",
    "Rt.)",
    "-Rt: no endobronchial lesion",
    "-Lt: no endobronchial lesion",
    "",
    "Image: VC (#1), Carina (#2), Rt 2nd carina (#3), RUL (#4), RBI (#5), RML (#6), RLL basal (#7), RLL sup. (#8), "
    "Carina (#9), Lt main (#10), Lt 2nd carina (#11), LUL apicopost. & ant. (#12), LUL lingular (#13), LLL spur "
    "(#14), LLL basal (#15), LLL sup. (#16)",
    "",
    "Lt.)",
    "-Lt: no endobronchial lesion",
    "-Rt: no endobronchial lesion",
    "",
    "Image: VC (#1), Carina (#2), Lt main (#3), Lt 2nd carina (#4), LUL apicopost. & ant. (#5), LUL lingular (#6), "
    "LLL spur (#7), LLL basal (#8), LLL sup. (#9), Carina (#10), Rt 2nd carina (#11), RUL (#12), RBI (#13), RML "
    "(#14), RLL basal (#15), RLL sup. (#16)",
};

// A copy of the entry with `block` in front of its User text.
Json withUserPrefix(const Json& prompt, const QString& block)
{
    // Anything that is not an object is replaced by an empty object, so the result can be indexed
    // by key and holds at least the User text.
    Json copy = prompt.is_object() ? prompt : Json::object();
    QString user;
    // A missing or non-string User entry counts as empty text, and the result then holds the block
    // alone.
    if (copy.contains("user") && copy["user"].is_string())
        user = toQ(copy["user"].get<std::string>());
    copy["user"] = toStd(block + user);
    return copy;
}

// Ends each line with a newline, the last one included. Callers that append one more newline
// therefore get a blank line between their block and the User text.
QString joinLines(std::initializer_list<const char*> lines)
{
    QString out;
    for (const char* line : lines)
        out += QString::fromUtf8(line) + QLatin1Char('\n');
    return out;
}

} // namespace

// The list is built once, on first use, and lives until the program ends, so the returned
// reference stays valid. A purpose added here also needs an entry in builtin_storage_target(), or
// its records are saved under the custom document target.
const QList<DocumentMode>& builtin_document_modes()
{
    static const QList<DocumentMode> modes = {
        {QStringLiteral("document_admission_history"), QStringLiteral("입원기록지 현병력")},
        {QStringLiteral("document_referral_upper"), QStringLiteral("상급기관 회송서")},
        {QStringLiteral("document_referral_lower"), QStringLiteral("하급기관 회송서")},
        {QStringLiteral("document_discharge"), QStringLiteral("퇴원요약지")},
        {QStringLiteral("document_opinion"), QStringLiteral("의사소견서")},
        {QStringLiteral("document_certificate_inpatient"), QStringLiteral("입원환자 진단서")},
        {QStringLiteral("document_certificate_outpatient"), QStringLiteral("외래환자 진단서")},
        {QStringLiteral("document_noncovered_medication_opinion"), QStringLiteral("비급여 약제 소견서")},
        {QStringLiteral("document_antibiotic"), QStringLiteral("항생제 적절성 리뷰")},
    };
    return modes;
}

// Kept apart from the built-in list so that document_modes() does not offer this purpose, while
// is_document_mode() and document_mode_name() still resolve its key.
const QList<DocumentMode>& legacy_document_modes()
{
    static const QList<DocumentMode> modes = {
        {QString::fromUtf8(prompts::OLD_REFERRAL_KEY), QString::fromUtf8(prompts::OLD_REFERRAL_NAME)},
    };
    return modes;
}

const QStringList& document_date_context_modes()
{
    static const QStringList modes = {QStringLiteral("document_opinion"), QStringLiteral("document_discharge"),
                                      QStringLiteral("document_referral_lower"),
                                      QStringLiteral("document_referral_upper")};
    return modes;
}

// Holds the built-in purposes except document_antibiotic. User purposes are not in it either.
const QStringList& document_draft_modes()
{
    static const QStringList modes = {
        QStringLiteral("document_admission_history"),     QStringLiteral("document_referral_upper"),
        QStringLiteral("document_referral_lower"),        QStringLiteral("document_discharge"),
        QStringLiteral("document_opinion"),               QStringLiteral("document_certificate_inpatient"),
        QStringLiteral("document_certificate_outpatient"), QStringLiteral("document_noncovered_medication_opinion"),
    };
    return modes;
}

// Compares the whole key, case included, and returns a copy of the target. An empty result lets
// storage_target() tell a built-in purpose from any other key.
std::optional<StorageTarget> builtin_storage_target(const QString& key)
{
    static const QList<QPair<QString, StorageTarget>> targets = {
        {QStringLiteral("document_admission_history"),
         {QStringLiteral("document_admission_history"), QStringLiteral("admission_history")}},
        {QStringLiteral("document_referral_upper"),
         {QStringLiteral("document_referral_upper"), QStringLiteral("referral_upper")}},
        {QStringLiteral("document_referral_lower"),
         {QStringLiteral("document_referral_lower"), QStringLiteral("referral_lower")}},
        {QStringLiteral("document_discharge"),
         {QStringLiteral("document_discharge"), QStringLiteral("discharge_summary")}},
        {QStringLiteral("document_opinion"), {QStringLiteral("document_opinion"), QStringLiteral("medical_opinion")}},
        {QStringLiteral("document_certificate_inpatient"),
         {QStringLiteral("document_certificate_inpatient"), QStringLiteral("inpatient_certificate")}},
        {QStringLiteral("document_certificate_outpatient"),
         {QStringLiteral("document_certificate_outpatient"), QStringLiteral("outpatient_certificate")}},
        {QStringLiteral("document_noncovered_medication_opinion"),
         {QStringLiteral("document_noncovered_medication_opinion"), QStringLiteral("noncovered_medication_opinion")}},
        {QStringLiteral("document_antibiotic"),
         {QStringLiteral("document_antibiotic"), QStringLiteral("antibiotic_review")}},
    };
    for (const auto& [k, target] : targets)
        if (k == key)
            return target;
    return std::nullopt;
}

// Does not check that the key exists: an unknown or empty key gets the custom document target as
// well.
StorageTarget storage_target(const QString& key)
{
    if (const auto target = builtin_storage_target(key))
        return *target;
    return {QStringLiteral("document_custom"), QStringLiteral("custom_document")};
}

// Replaces the previous source for the whole process. Passing an empty function brings back the
// default, because document_modes() falls back to the prompt pack when none is set.
void set_user_purpose_provider(UserPurposeProvider provider)
{
    std::lock_guard lock(g_providerMutex);
    g_userPurposes = std::move(provider);
}

QList<DocumentMode> document_modes()
{
    QList<DocumentMode> modes = builtin_document_modes();
    UserPurposeProvider provider;
    {
        // The function is copied under the lock and called after it is released. A slow provider
        // then blocks nobody, and a provider that itself calls set_user_purpose_provider() does
        // not deadlock.
        std::lock_guard lock(g_providerMutex);
        provider = g_userPurposes;
    }
    if (!provider) {
        // The user's purposes of the effective prompt pack.
        provider = [] {
            QList<DocumentMode> user;
            for (const prompts::PurposeOption& option : prompts::purpose_options())
                user.append({option.key, option.name});
            return user;
        };
    }
    // The built-in purposes are already in the list, so a provider that throws costs only the
    // user's entries and the caller still gets a usable list.
    try {
        for (const DocumentMode& mode : provider()) {
            // The search covers the entries added so far as well as the built-in ones. The first
            // entry with a key wins: a user purpose can neither rename a built-in one nor appear
            // twice. Entries with an empty key are dropped.
            const bool known = std::any_of(modes.cbegin(), modes.cend(),
                                           [&](const DocumentMode& m) { return m.key == mode.key; });
            if (!known && !mode.key.isEmpty())
                modes.append(mode);
        }
    } catch (const std::exception& e) {
        QO_LOG_WARNING(QStringLiteral("Could not read user document purposes: ") + QString::fromUtf8(e.what()));
    }
    return modes;
}

// Active purposes are searched first, so their name wins if a retired key is in use again. Each
// call reads the user's purposes afresh, which makes this dearer than a plain table lookup.
QString document_mode_name(const QString& key)
{
    for (const DocumentMode& mode : document_modes())
        if (mode.key == key)
            return mode.name;
    for (const DocumentMode& mode : legacy_document_modes())
        if (mode.key == key)
            return mode.name;
    return {};
}

bool is_document_mode(const QString& key)
{
    if (key.isEmpty())
        return false;
    for (const DocumentMode& mode : document_modes())
        if (mode.key == key)
            return true;
    for (const DocumentMode& mode : legacy_document_modes())
        if (mode.key == key)
            return true;
    return false;
}

// ---- prompt shaping -----------------------------------------------------------

Json with_document_date_context(const Json& prompt, std::optional<QDate> today)
{
    // The day and month are also given without zero padding: for 7 March the ISO form ends in
    // 03-07 and the bracket reads (3/7).
    const QDate date = today.value_or(QDate::currentDate());
    const QString dateLine = QStringLiteral("- 오늘 날짜: ") + date.toString(QStringLiteral("yyyy-MM-dd"))
                             + QStringLiteral(" (%1/%2)").arg(date.month()).arg(date.day());
    const QString block = QStringLiteral("[작성 기준일]\n") + dateLine + QLatin1Char('\n')
                          + joinLines({"- 연도가 없는 월/일은 문서에 다른 근거가 없으면 오늘보다 미래가 되지 않는 가장 "
                                       "가까운 날짜로 해석한다.",
                                       "- 시작일만 있는 현재 투약은 시작일과 오늘을 모두 포함해 투여일수를 계산한다.",
                                       "- 명시된 종료일·중단일이 있으면 오늘 대신 해당 날짜까지 계산한다."})
                          + QLatin1Char('\n');
    return withUserPrefix(prompt, block);
}

Json with_document_format_context(const Json& prompt)
{
    // Each helper puts its block at the very front. When both are applied to one prompt, the block
    // applied last stands first.
    const QString block =
        joinLines({"[모든 문서에 적용하는 최종 서식 규칙]",
                   "- 출력 직전에 한국어 맞춤법과 띄어쓰기를 교정한다. 의학적 사실과 의미는 바꾸지 않는다.",
                   "- 쉼표와 마침표 뒤의 띄어쓰기를 확인하고, 단어가 붙어서 읽히지 않게 한다.",
                   "- 완결된 문장마다 반드시 줄을 바꾼다. 여러 문장을 한 줄에 이어 쓰지 않는다.",
                   "- 문장 중간, 영문 의학용어, 약제명, 날짜, 용량 및 괄호 안에서는 임의로 줄을 바꾸지 않는다.",
                   "- 빈 줄을 반복하거나 제목·번호·불릿을 새로 추가하지 않는다."})
        + QLatin1Char('\n');
    return withUserPrefix(prompt, block);
}

// Works line by line: squeeze blanks, add missing spaces after commas and semicolons, then cut at
// sentence ends. For example "Fever,cough  noted.Plan: 2.5 mg;daily" becomes "Fever, cough noted."
// and "Plan: 2.5 mg; daily" on two lines; the period in 2.5 follows a digit and does not cut.
QString format_document_draft(const QString& text)
{
    if (text.isEmpty())
        return text;
    static const QRegularExpression blanks(QStringLiteral("[ \\t]+"));
    // A comma between two non-digits gets a space; 1,000 stays as written.
    static const QRegularExpression comma(QStringLiteral("(?<!\\d),(?!\\d)(?=\\S)"));
    static const QRegularExpression semicolon(QStringLiteral(";(?=\\S)"));
    // After ! or ?, or after a period not preceded by a digit (2.5 and "1." stay),
    // when a Hangul syllable, a capital, a digit or "[" follows.
    static const QRegularExpression boundary(
        QStringLiteral("(?:(?<=[!?])|(?<=(?<!\\d)\\.))[ \\t]*(?=[가-힣A-Z0-9\\[])"));

    QString normalised = text;
    // The pair is replaced before the single carriage return, so one Windows line end yields one
    // newline and not two.
    normalised.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    normalised.replace(QLatin1Char('\r'), QLatin1Char('\n'));

    QStringList out;
    for (QString line : normalised.split(QLatin1Char('\n'))) {
        line.replace(blanks, QStringLiteral(" "));
        line = line.trimmed();
        if (line.isEmpty())
            continue;
        // Runs after the blanks are squeezed and before the cutting, so the match positions below
        // refer to the final text of the line. A comma with a digit on either side is left alone:
        // "A,B" gets a space, "A,3" does not.
        line.replace(comma, QStringLiteral(", "));
        line.replace(semicolon, QStringLiteral("; "));
        qsizetype start = 0;
        // A match covers only the blanks between two sentences and may be empty, as in
        // "noted.Plan". The punctuation stays with the sentence before it, and the next sentence
        // starts at the end of the match.
        auto it = boundary.globalMatch(line);
        while (it.hasNext()) {
            const QRegularExpressionMatch m = it.next();
            if (m.capturedStart() == 0)
                continue;
            const QString sentence = line.mid(start, m.capturedStart() - start).trimmed();
            if (!sentence.isEmpty())
                out << sentence;
            start = m.capturedEnd();
        }
        // The text after the last cut. A line without any sentence boundary passes through here
        // whole, since start is still 0.
        const QString rest = line.mid(start).trimmed();
        if (!rest.isEmpty())
            out << rest;
    }
    return out.join(QLatin1Char('\n'));
}

QString document_specimen_routing(const QString& mode_key, const QString& mode_name)
{
    // The key selects the test type and save target, while the name is only inserted as text. Both
    // should therefore come from the same purpose.
    const StorageTarget target = storage_target(mode_key);
    QString out;
    for (const char* line : kRoutingLines) {
        QString text = QString::fromUtf8(line);
        text.replace(QLatin1String("<document name>"), mode_name);
        text.replace(QLatin1String("<test type>"), target.testType);
        text.replace(QLatin1String("<save target>"), target.saveTarget);
        out += text + QLatin1Char('\n');
    }
    return out;
}

// ---- bronchoscopy report form -------------------------------------------------

QString bronchoscopy_report_template()
{
    // Joined without a newline at the end, unlike the prompt blocks.
    QStringList lines;
    for (const char* line : kTemplateLines)
        lines << QString::fromUtf8(line);
    return lines.join(QLatin1Char('\n'));
}

void copy_bronchoscopy_report_template(const std::optional<platform::WindowSnapshot>& restore_window)
{
    // The settings are loaded once and used for both the stored copy and the remote sync, so the
    // two steps act on the same configuration.
    const settings::Settings settings = settings::load_config();
    const QString form = bronchoscopy_report_template();
    clipboard_text::copy_text_to_clipboard(form);
    clipboard_text::save_last_clipboard_text(form, settings);
    window_memory::schedule_remote_clipboard_sync(settings, restore_window);
    notifications::show_simple_toast(QStringLiteral("기관지내시경 기록지 양식"),
                                      QStringLiteral("클립보드에 복사되었습니다."));
    QO_LOG_INFO(QStringLiteral("Bronchoscopy report template copied to clipboard"));
}

// ---- document preference ----------------------------------------------------------

QString document_preferences_path()
{
    return paths::resolve_user_data_file(QStringLiteral("document_preferences.json"));
}

// Whether content_storage_enabled() has a value decides which store counts. If it has one, the
// settings answer alone and the JSON file is ignored. Otherwise the file is asked first, and a
// missing file, a missing or non-boolean entry or a read error falls through to the settings
// value.
bool get_document_capture_log_enabled(const settings::Settings& config)
{
    if (config.content_storage_enabled().has_value())
        return config.document_patient_record_save_as_written();
    try {
        const auto prefs = json::readObjectFile(document_preferences_path());
        if (prefs && prefs->contains("capture_log_enabled") && (*prefs)["capture_log_enabled"].is_boolean())
            return (*prefs)["capture_log_enabled"].get<bool>();
    } catch (const std::exception& e) {
        QO_LOG_WARNING(QStringLiteral("Could not read document preference file: ") + QString::fromUtf8(e.what()));
    }
    return config.document_patient_record_save();
}

bool set_document_capture_log_enabled(bool enabled)
{
    // Checked before anything is written, so a refusal leaves the stored preference as it was.
    // Switching off needs no permission.
    if (enabled)
        storage::require_storage();
    // Uses the same test as get_document_capture_log_enabled(), so the value goes to the store
    // that the getter reads. Change both together.
    if (settings::load_config().content_storage_enabled().has_value())
        return settings::set_top_level_config_bool(
            QString::fromLatin1(settings::key_info(settings::Key::DocumentPatientRecordSave).name), enabled);

    const QString path = document_preferences_path();
    // The existing object is read first so that other entries in the file survive the rewrite.
    // This read stands outside the try block: if it throws, the file is not touched.
    Json prefs = json::readObjectFile(path).value_or(Json::object());
    prefs["capture_log_enabled"] = enabled;
    json::DumpOptions options;
    options.indent = 2;
    options.itemSeparator = ",";
    const QByteArray bytes = json::dumpsBytes(prefs, options) + '\n';
    try {
        durable::write_file(path, bytes);
    } catch (const durable::WriteError& e) {
        // Callers see an OsError with a message fit for the user, and the system error number is
        // carried along.
        throw OsError(QStringLiteral("문서 설정을 저장하지 못했습니다: ") + e.message(), e.errnoValue());
    }
    QO_LOG_INFO(QStringLiteral("Document capture log enabled set to ")
                + (enabled ? QStringLiteral("true") : QStringLiteral("false")));
    return enabled;
}

bool document_capture_log_active(const settings::Settings& config)
{
    // Permission is tested first, so the preference is not even read while storage is disallowed.
    // A preference left on has no effect until storage is allowed again.
    return storage::storage_allowed() && get_document_capture_log_enabled(config);
}

} // namespace qo::capture
