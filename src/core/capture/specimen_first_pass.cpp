/*
 * Interprets the model's first answer to a capture before delivery. detect_incomplete_capture
 * looks for a cut-off table and returns a report or null. prepare_specimen_function_call turns the
 * function call into the clipboard text, an event and at most one candidate, and turns failures
 * into events instead of throwing them on. notification_title_for_result then maps the event's
 * type to a notice title. The functions keep no state between calls, so they can be called in any
 * order; the verification after the capture uses detect_incomplete_capture as well.
 */
#include "core/capture/specimen_first_pass.h"

#include "core/jobs/history_metadata.h"
#include "core/records/record_validation.h"
#include "core/records/specimen_gate.h"
#include "utils/logging.h"
#include "utils/settings.h"

#include <QStringList>

namespace qo::capture {

namespace {

// Returns a reference, so the fallback is a static empty object that outlives the call. A call
// that is no object, has no args or has args of another type, such as {"args": "x"}, reads as one
// without arguments.
const Json& argsOf(const Json& call)
{
    static const Json empty = Json::object();
    if (!call.is_object())
        return empty;
    const auto it = call.find("args");
    return it != call.end() && it->is_object() ? *it : empty;
}

// Used only when the answer itself gives no detail. A panel type that is not listed, "unknown"
// included, gets the general advice to capture the first to the last row.
QString recaptureHint(const QString& panelType)
{
    if (panelType == QLatin1String("respiratory_virus_pcr"))
        return QStringLiteral("→ 결과표의 처음 \"Adenovirus\"와 마지막 \"Bocavirus\" 및 결과값이 포함되도록 다시 캡처하세요.");
    if (panelType == QLatin1String("respiratory_virus_qualitative"))
        return QStringLiteral("→ \"Adenovirus\"부터 \"Mycoplasma pneumo\"까지 전체 표를 다시 캡처하세요.");
    if (panelType == QLatin1String("respiratory_bacterial_resistance"))
        return QStringLiteral("→ 표 맨 아래 \"Methicillin R / mecA/C and MREJ\" 행까지 포함해 다시 캡처하세요.");
    return QStringLiteral("→ 결과표의 첫 행부터 마지막 행까지 모두 포함해 다시 캡처하세요.");
}

} // namespace

// Either signal is enough: the function call or the marker in the text. Text after the marker wins
// as the detail; without it the detail is put together from the call's missing sections, last row
// and a hint for the panel.
Json detect_incomplete_capture(const QString& text, const Json& function_call)
{
    const bool byCall = json::stringValue(function_call, "name") == QLatin1String(INCOMPLETE_CAPTURE_CALL);
    const QString marker = QString::fromUtf8(records::INCOMPLETE_CAPTURE_MARKER);
    const qsizetype markerAt = text.indexOf(marker);
    const bool byMarker = markerAt >= 0;
    if (!byCall && !byMarker)
        return Json();

    // The report's fields are read leniently: a malformed report still means
    // the table was cut off.
    const Json& args = byCall ? argsOf(function_call) : Json::object();
    QStringList missing;
    if (args.contains("missing_sections") && args["missing_sections"].is_array()) {
        for (const Json& item : args["missing_sections"]) {
            if (!item.is_string())
                continue;
            const QString section = toQ(item.get<std::string>()).trimmed();
            if (!section.isEmpty())
                missing << section;
        }
    }
    // Stays empty for a missing, non-string or blank row, so the report carries null there and the
    // detail leaves the line out.
    std::optional<QString> lastRow;
    if (args.contains("last_visible_row") && args["last_visible_row"].is_string()) {
        const QString row = toQ(args["last_visible_row"].get<std::string>()).trimmed();
        if (!row.isEmpty())
            lastRow = row;
    }
    QString panelType = json::stringValue(args, "panel_type").trimmed();
    if (panelType.isEmpty())
        panelType = QStringLiteral("unknown");

    // Only what follows the first marker counts, so text before it is dropped. A marker at the
    // very end leaves this empty and the detail is built below.
    QString detail = byMarker ? text.mid(markerAt + marker.size()).trimmed() : QString();
    if (detail.isEmpty()) {
        QStringList lines;
        if (!missing.isEmpty())
            lines << QStringLiteral("누락: ") + missing.join(QStringLiteral(", "));
        if (lastRow)
            lines << QStringLiteral("마지막으로 보인 행: ") + *lastRow;
        lines << recaptureHint(panelType);
        detail = lines.join(QLatin1Char('\n'));
    }
    // The cut counts code points, not UTF-16 units, and applies to the model's own wording and the
    // built lines alike.
    detail = jobs::left_code_points(detail, INCOMPLETE_DETAIL_LIMIT);

    Json report = Json::object();
    Json sections = Json::array();
    for (const QString& section : missing)
        sections.push_back(toStd(section));
    report["missing_sections"] = sections;
    report["last_visible_row"] = lastRow ? Json(toStd(*lastRow)) : Json();
    report["panel_type"] = toStd(panelType);
    report["detail"] = toStd(detail);
    report["signals"] = {{"function_call", byCall}, {"marker", byMarker}};
    return report;
}

bool looks_like_specimen_text(const QString& text)
{
    // Matched as substrings of the lowercased text, so each entry must be lower case here. Short
    // entries also match inside longer words, for example "imp" in "improved"; the caller below
    // uses a match for a log warning, not to decide about saving.
    static const QStringList words = {
        QStringLiteral("respiratory pcr"), QStringLiteral("filmarray"), QStringLiteral("pcr panel"),
        QStringLiteral("semi-q"),          QStringLiteral("culture:"),  QStringLiteral("gram stain"),
        QStringLiteral("afb"),             QStringLiteral("sputum"),    QStringLiteral("bal"),
        QStringLiteral("washing"),         QStringLiteral("meca"),      QStringLiteral("mrej"),
        QStringLiteral("ctx-m"),           QStringLiteral("kpc"),       QStringLiteral("ndm"),
        QStringLiteral("vim"),             QStringLiteral("imp"),       QStringLiteral("oxa-48"),
        QStringLiteral("검체"),            QStringLiteral("배양"),      QStringLiteral("객담"),
        QStringLiteral("균"),              QStringLiteral("내성 유전자"),
    };
    const QString lower = text.toLower();
    for (const QString& word : words)
        if (lower.contains(word))
            return true;
    return false;
}

// The text is settled before the call is validated, so a refused or failing call still leaves
// something to copy. The candidate is set in one branch only, after its validation and
// normalisation went through.
SpecimenFirstPass prepare_specimen_function_call(const QString& text, const Json& function_call,
                                                  const settings::Settings& settings)
{
    SpecimenFirstPass result;
    result.text = text;
    const bool saving = settings.save_specimen();
    if (!function_call.is_object() || !saving) {
        if (saving && looks_like_specimen_text(text)) {
            // Only the length goes to the log: the warning is about a missed
            // call, and the answer itself is patient content.
            QO_LOG_WARNING(QStringLiteral("Specimen-like answer without a function call: length=%1")
                               .arg(jobs::code_point_count(text)));
        }
        return result;
    }

    const QString name = json::stringValue(function_call, "name");
    const Json& args = argsOf(function_call);
    // The clipboard text falls back in steps: the call's formatted_text, then the answer text,
    // then a fixed text when both are empty.
    QString formatted = json::stringValue(args, "formatted_text");
    if (formatted.isEmpty())
        formatted = text;
    if (formatted.isEmpty())
        formatted = QString::fromUtf8(records::FALLBACK_FORMATTED_TEXT);
    result.text = formatted;

    try {
        if (name == QLatin1String("prepare_specimen_result") || name == QLatin1String("save_specimen_result")) {
            // Normalisation works on the validated candidate and may change it, so the clipboard
            // text and the event are read from the result, not from the raw arguments. The move
            // comes last because the event still reads the candidate.
            records::SpecimenResult candidate =
                records::normalize_separate_virus_pcr_candidate(records::SpecimenResult::validate(args));
            result.text = candidate.formatted_text();
            result.event = {{"type", "save_pending"},
                            {"regnum", toStd(candidate.regnum())},
                            {"kind", toStd(records::enumName(candidate.kind()))},
                            {"test", toStd(records::enumName(candidate.test()))}};
            result.candidate = std::move(candidate);
        } else if (name == QLatin1String("report_missing_registration")) {
            const records::MissingRegistration missing = records::MissingRegistration::validate(args);
            QString clip = missing.formatted_text.value_or(QString());
            if (clip.isEmpty())
                clip = text;
            if (clip.isEmpty())
                clip = QString::fromUtf8(records::MISSING_REGISTRATION_TEXT);
            result.text = clip;
            const bool conflict = missing.reason == records::RegistrationProblem::multiple_found;
            result.event = {{"type", conflict ? "registration_conflict" : "missing_registration"},
                            {"test", toStd(records::enumName(missing.test))}};
        } else {
            result.event = {{"type", "ignored"}, {"name", toStd(name)}};
        }
    } catch (const records::RecordValidationError&) {
        // A validation failure has its own event without the message, while the general handler
        // below passes the message on as "error". This handler must stand first, since the first
        // matching one is taken.
        result.event = {{"type", "validation_error"}, {"name", toStd(name)}};
    } catch (const std::exception& e) {
        result.event = {{"type", "save_error"}, {"name", toStd(name)}, {"error", e.what()}};
    }
    return result;
}

// Event types without a title here, such as registration_conflict and ignored, keep the title the
// caller passed in.
QString notification_title_for_result(const QString& title, const Json& event)
{
    const QString type = json::stringValue(event, "type");
    if (type == QLatin1String("save_pending"))
        return QStringLiteral("복사됨");
    if (type == QLatin1String("missing_registration"))
        return QStringLiteral("등록번호 없어 저장 안 됨 - 클립보드만 복사");
    if (type == QLatin1String("save_error"))
        return QStringLiteral("검체 저장 실패 - 클립보드 복사됨");
    if (type == QLatin1String("validation_error"))
        return QStringLiteral("검체 저장 보류 - 클립보드 복사됨");
    return title;
}

} // namespace qo::capture
