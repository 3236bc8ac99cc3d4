/*
 * Turns the relay's capabilities record, the settings and the outcome of a recent request into the
 * Korean status texts and state names for the AI connection. summarize_connection() picks the id
 * of the model's check, has evaluate_check() reduce it to one state, and lets a fresh real request
 * override that result. Optional services go through the same evaluate_check() and are then worded
 * by service_label(). Error codes become a reason and advice through one table. The functions keep
 * no changing state, and `now` is passed in, so ages and freshness within one summary agree.
 */
#include "core/status/service_overview.h"

#include "core/dictation/transcription_slots.h"
#include "utils/model_catalog.h"

#include <QRegularExpression>
#include <QTimeZone>

namespace qo::status {

namespace {

// One error code with its display texts, held as UTF-8 literals that toReason() converts on use.
struct ReasonRow {
    const char* code;
    const char* reason;
    const char* advice;
};

// Codes are matched exactly, and the provider_http_503 row also serves other 5xx codes, so
// failure_reason() depends on that row staying here.
constexpr ReasonRow kReasons[] = {
    {"registration_required", "등록 인증 필요", "내 계정에서 로그인과 PC 등록 상태를 확인하세요."},
    {"sign_in_refused", "로그인 거부", "서버가 이 PC의 로그인 정보를 받아들이지 않았습니다. 내 계정에서 다시 로그인하세요."},
    {"service_disabled", "AI 이용 중지", "관리자가 AI 서비스를 일시 중지했습니다."},
    {"provider_not_configured", "서버 설정 필요", "관리자가 선택한 모델의 서버 연결 설정을 확인해야 합니다."},
    {"provider_auth", "제공자 인증 실패", "관리자가 제공자 API 인증 정보를 확인해야 합니다."},
    {"provider_permission", "제공자 권한 부족", "관리자가 제공자 계정의 모델 이용 권한을 확인해야 합니다."},
    {"provider_retention_restricted", "보관 정책 권한 제한",
     "제공자가 현재 비저장 설정을 허용하지 않습니다. 관리자에게 알려주세요."},
    {"provider_busy", "제공자 요청 제한", "요청량 제한 또는 일시적인 처리 용량 부족입니다. 잠시 후 새 시도를 하세요."},
    {"too_many_requests", "동시 작업 제한", "진행 중인 작업이 끝난 뒤 새 시도를 하세요."},
    {"provider_model_unavailable", "모델 이용 불가", "제공자의 모델 제공 상태를 확인해야 합니다."},
    {"model_not_allowed", "모델 설정 불일치", "앱과 서버에서 지원하는 모델이 일치하는지 확인하세요."},
    {"provider_http_400_location", "제공자 접속 위치 거부",
     "제공자가 서버의 접속 위치를 거부했습니다. 관리자에게 알려주세요."},
    {"provider_http_503", "제공자 일시 장애", "제공자가 요청을 처리하지 못했습니다. 잠시 후 새 시도를 하세요."},
    {"provider_error", "제공자 처리 실패", "제공자가 요청을 처리하지 못했습니다. 반복되면 관리자에게 알려주세요."},
    {"transport_timeout", "응답 시간 초과",
     "서버 응답을 기다리다 시간이 초과됐습니다. 처리가 계속됐을 수 있으므로 작업 상태를 먼저 확인하세요."},
    {"transport_network_error", "네트워크 통신 실패",
     "서버와의 통신이 끊겼습니다. 인터넷 연결을 확인하세요. 이미 보낸 작업은 처리 중일 수 있습니다."},
    {"outcome_unknown", "처리 결과 미확인",
     "통신 중단이나 시간 초과로 결과를 확인하지 못했습니다. 실패로 단정할 수 없으므로 작업 상태를 먼저 확인하세요."},
    {"service_unavailable", "서버 통신 실패",
     "네트워크 또는 중앙 서버 응답을 확인하지 못했습니다. 인터넷 연결을 확인하고 상태를 새로고침하세요."},
    {"invalid_response", "서버 응답 오류", "서버 응답 형식을 확인할 수 없습니다. 반복되면 관리자에게 알려주세요."},
    {"request_too_large", "전송 크기 초과", "이미지 수나 해상도를 줄여 새 시도를 하세요."},
    {"model_option_not_supported", "모델 설정 오류", "선택한 모델이 현재 생성 옵션을 지원하지 않습니다."},
};
// Used when there is no code or none matches. It stands outside the table so that the lookup
// cannot hit its empty code.
constexpr ReasonRow kOtherReason = {"", "요청 처리 확인 필요",
                                    "실패 원인을 상세 분류하지 못했습니다. 반복되면 관리자에게 알려주세요."};

Reason toReason(const ReasonRow& row)
{
    return {QString::fromUtf8(row.reason), QString::fromUtf8(row.advice)};
}

// Returns an empty string for "failed" and "unknown"; callers word those from the error code
// instead.
QString stateLabel(const QString& state)
{
    if (state == u"connected")
        return QStringLiteral("확인됨");
    if (state == u"stale")
        return QStringLiteral("검사 기록 만료");
    if (state == u"unchecked")
        return QStringLiteral("검사 기록 없음");
    if (state == u"policy_mismatch")
        return QStringLiteral("현재 보관 설정의 검사 기록 없음");
    if (state == u"configuration_changed")
        return QStringLiteral("설정 변경 후 재확인 필요");
    return {};
}

// A code as the relay gave it: a non-empty text, else none.
std::optional<QString> codeOf(const Json& record)
{
    const Json& code = json::member(record, "error_code");
    if (code.is_string() && !code.get<std::string>().empty())
        return toQ(code.get<std::string>());
    return std::nullopt;
}

// Only a JSON true counts. A number such as 1 or the text "true" gives false, so malformed records
// do not read as success.
bool exactlyTrue(const Json& value) { return value.is_boolean() && value.get<bool>(); }

QString textOf(const Json& value) { return value.is_string() ? toQ(value.get<std::string>()) : QString(); }

// The prefix decides two things: the form of the fallback check id in model_check_id() and whether
// the summary has a web search row or the note in its place.
bool withoutWebSearch(const QString& model)
{
    return model.startsWith(u"hospital/") || model.startsWith(u"deepseek/") || model.startsWith(u"bizrouter/");
}

const Json& services(const Json& capabilities)
{
    const Json& list = json::member(capabilities, "services");
    // Static because a reference is returned; a local array would be gone once the call ends.
    // Anything but an array is treated as an empty list, so callers can loop without a check.
    static const Json empty = Json::array();
    return list.is_array() ? list : empty;
}

// Whole seconds from `then` to `now` (negative when `then` lies ahead).
qint64 elapsedSeconds(const QDateTime& then, const QDateTime& now)
{
    const qint64 ms = then.msecsTo(now);
    // Rounds down on both sides of zero: 1999 ms gives 1, and -1 ms gives -1 rather than 0, so a
    // time slightly ahead still counts as negative.
    return ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
}

// Uses the largest unit that fits and drops the rest: 7199 s reads as 1 hour and 172799 s as 1
// day. Callers rule out negative ages first, which would otherwise read as "방금".
QString ageText(qint64 s)
{
    if (s >= 86400)
        return QStringLiteral("%1일 전").arg(s / 86400);
    if (s >= 3600)
        return QStringLiteral("%1시간 전").arg(s / 3600);
    if (s >= 60)
        return QStringLiteral("%1분 전").arg(s / 60);
    return QStringLiteral("방금");
}

} // namespace

Reason failure_reason(const std::optional<QString>& code)
{
    if (code) {
        for (const ReasonRow& row : kReasons) {
            if (*code == QLatin1String(row.code))
                return toReason(row);
        }
        // Reached only when no exact row matched. For example, provider_http_502 has no row of its
        // own and takes the texts of provider_http_503.
        if (code->startsWith(u"provider_http_5")) {
            for (const ReasonRow& row : kReasons) {
                if (qstrcmp(row.code, "provider_http_503") == 0)
                    return toReason(row);
            }
        }
    }
    return toReason(kOtherReason);
}

Reason connection_failure(const std::optional<QString>& code) { return failure_reason(code); }

// Returns the time in UTC, or nothing for a value that is not text, does not fit the pattern or
// names an impossible date, time or offset.
std::optional<QDateTime> parse_timestamp(const Json& value)
{
    if (!value.is_string())
        return std::nullopt;
    // Seconds and fraction are optional, but the zone is required: a time without one could not be
    // placed against `now`. The pattern is compiled once and reused.
    static const QRegularExpression pattern(QStringLiteral(
        R"(^(\d{4})-(\d{2})-(\d{2})[T ](\d{2}):(\d{2})(?::(\d{2})(?:[.,](\d{1,9}))?)?(Z|z|[+-]\d{2}:?\d{2}(?::?\d{2}(?:\.\d{1,6})?)?)$)"));
    const auto match = pattern.match(toQ(value.get<std::string>()).trimmed());
    if (!match.hasMatch())
        return std::nullopt;
    const QDate date(match.captured(1).toInt(), match.captured(2).toInt(), match.captured(3).toInt());
    const int hour = match.captured(4).toInt();
    const int minute = match.captured(5).toInt();
    const int second = match.captured(6).isEmpty() ? 0 : match.captured(6).toInt();
    // Cuts the fraction to milliseconds without rounding: "5" is padded to 500 and "1239" becomes
    // 123.
    const int ms = match.captured(7).isEmpty() ? 0 : match.captured(7).left(3).leftJustified(3, u'0').toInt();
    const QTime time(hour, minute, second, ms);
    // The pattern checks digits only; this is where 30 February, hour 24 or second 60 is refused.
    if (!date.isValid() || !time.isValid())
        return std::nullopt;
    int offset = 0;
    const QString zone = match.captured(8);
    if (zone.compare(u"Z", Qt::CaseInsensitive) != 0) {
        // Removing the colons lets "+09:00" and "+0900" share one path. "-05:30" becomes "0530",
        // so 5 h and 30 min give 19800 s, and the sign makes it -19800. A fraction of a second in
        // the offset is ignored.
        QString digits = zone.mid(1);
        digits.remove(u':');
        const int zh = digits.mid(0, 2).toInt();
        const int zm = digits.mid(2, 2).toInt();
        const int zs = digits.size() >= 6 ? digits.mid(4, 2).toInt() : 0;
        if (zh > 23 || zm > 59 || zs > 59)
            return std::nullopt;
        offset = (zh * 3600 + zm * 60 + zs) * (zone.startsWith(u'-') ? -1 : 1);
    }
    // QTimeZone supports a narrower range of offsets than the check above, so an offset such as
    // +23:00 gets this far and is then refused as an invalid stamp.
    const QDateTime stamp(date, time, QTimeZone(offset));
    if (!stamp.isValid())
        return std::nullopt;
    return stamp.toUTC();
}

bool is_fresh(const Json& value, const QDateTime& now)
{
    const auto stamp = parse_timestamp(value);
    if (!stamp)
        return false;
    const qint64 ms = stamp->msecsTo(now);
    // A time ahead of `now` is not fresh, and neither is one exactly FRESH_SECONDS old.
    return ms >= 0 && ms < FRESH_SECONDS * 1000;
}

QString display_time(const Json& value)
{
    const auto stamp = parse_timestamp(value);
    if (!stamp)
        return QStringLiteral("없음");
    // Shown in the local zone of this PC and without the year.
    return stamp->toLocalTime().toString(QStringLiteral("MM/dd HH:mm"));
}

// Finds the first check with this id in any service and returns a copy of it with a "state" added.
// The tests run from the strongest objection to the weakest, so a result counts as connected or
// failed only if the service is configured, the logging policy matches, the settings are unchanged
// and the check is fresh.
Json evaluate_check(const Json& capabilities, const QString& checkId, const std::optional<bool>& allowLogging,
                    const QDateTime& now)
{
    const std::string id = checkId.toStdString();
    for (const Json& service : services(capabilities)) {
        const Json& checks = json::member(service, "checks");
        if (!checks.is_array())
            continue;
        for (const Json& check : checks) {
            const Json& checkIdValue = json::member(check, "id");
            if (!checkIdValue.is_string() || checkIdValue.get<std::string>() != id)
                continue;
            Json result = check.is_object() ? check : Json::object();
            QString state;
            if (!json::truthy(json::member(service, "configured"))) {
                state = QStringLiteral("failed");
                // Replaces an error code the check may already carry, so that the missing
                // configuration is what gets explained.
                result["error_code"] = "provider_not_configured";
            } else if (allowLogging && exactlyTrue(json::member(check, "allow_logging")) != *allowLogging) {
                // The check ran under another logging setting than the one asked about, so its
                // outcome says nothing about the current one. Without a value in `allowLogging`
                // this test is skipped.
                state = QStringLiteral("policy_mismatch");
            } else if (exactlyTrue(json::member(check, "configuration_changed"))) {
                state = QStringLiteral("configuration_changed");
            } else if (!is_fresh(json::member(check, "checked_at"), now)) {
                // Any non-empty time text that is not fresh counts as stale, including one that
                // cannot be parsed or lies ahead of `now`. Only a check with no time text is
                // unchecked.
                state = textOf(json::member(check, "checked_at")).isEmpty() ? QStringLiteral("unchecked")
                                                                             : QStringLiteral("stale");
            } else {
                state = exactlyTrue(json::member(check, "ok")) ? QStringLiteral("connected")
                                                                : QStringLiteral("failed");
            }
            result["state"] = state.toStdString();
            return result;
        }
    }
    // An id that is not listed yields a record with nothing but the state, so callers must expect
    // the other fields to be absent.
    return {{"state", "unchecked"}};
}

// Prefers the capture check when a service lists it, since the id is otherwise only built from the
// model's name. "hospital/x" falls back to "hospital/x/generate" and plain "x" to
// "gemini/x/generate". The fallback need not be listed; evaluate_check() then reports it as
// unchecked.
QString model_check_id(const Json& capabilities, const QString& model)
{
    const std::string primary = QString(QStringLiteral("primary/") + model + QStringLiteral("/capture")).toStdString();
    for (const Json& service : services(capabilities)) {
        const Json& checks = json::member(service, "checks");
        if (!checks.is_array())
            continue;
        for (const Json& check : checks) {
            const Json& id = json::member(check, "id");
            if (id.is_string() && id.get<std::string>() == primary)
                return QString::fromStdString(primary);
        }
    }
    if (withoutWebSearch(model))
        return model + QStringLiteral("/generate");
    return QStringLiteral("gemini/") + model + QStringLiteral("/generate");
}

QString service_label(const Json& check, const QDateTime& now)
{
    const QString state = textOf(json::member(check, "state"));
    // Only these three states go on to describe a past check with its age; the others have a fixed
    // label.
    if (state != u"connected" && state != u"stale" && state != u"failed")
        return stateLabel(state);
    const auto code = codeOf(check);
    const auto stamp = parse_timestamp(json::member(check, "checked_at"));
    // With no readable time there is no age to give. A service that is not configured shows that
    // reason even when an older check time exists.
    if (!stamp || code == QStringLiteral("provider_not_configured"))
        return state == u"failed" ? failure_reason(code).reason : stateLabel(state);
    const qint64 s = elapsedSeconds(*stamp, now);
    // Tested before ageText(). evaluate_check() marks such a check stale, but its age would be
    // meaningless, so the label asks to verify the time instead.
    if (stamp->msecsTo(now) < 0)
        return QStringLiteral("검사 시각 확인 필요");
    // A boolean last_ok wins over ok. Without it, a stale check whose ok is not true leaves the
    // outcome unset, because that alone does not prove a failure. So stale with ok false reads "결과
    // 미확인", while failed with ok false reads "실패".
    std::optional<bool> outcome;
    const Json& lastOk = json::member(check, "last_ok");
    if (lastOk.is_boolean())
        outcome = lastOk.get<bool>();
    else if (!(state == u"stale" && !exactlyTrue(json::member(check, "ok"))))
        outcome = exactlyTrue(json::member(check, "ok"));
    QString label = QStringLiteral("마지막 검사");
    label += !outcome ? QStringLiteral(" 결과 미확인") : *outcome ? QStringLiteral(" 성공") : QStringLiteral(" 실패");
    return label + QStringLiteral(" · ") + ageText(s);
}

Json summarize_connection(const Json& capabilities, const settings::Settings& config,
                          const dictation::SpeechPreferences& speech,
                          const std::optional<Json>& recent, const QDateTime& now)
{
    // An unset model and an empty one both fall back to the default id. The raw id is kept for
    // building check ids, while `display` is used only in texts.
    QString model = config.model_as_written().value_or(QString());
    if (model.isEmpty())
        model = QString::fromLatin1(DEFAULT_MODEL_ID);
    const QString display = models::display_model(model);

    // No logging setting is passed, so policy_mismatch cannot be the state of the main model.
    Json check = evaluate_check(capabilities, model_check_id(capabilities, model), std::nullopt, now);
    QString state = textOf(check["state"]);
    QString source = QStringLiteral("연결 검사");
    Json checkedAt = json::member(check, "checked_at");
    std::optional<QString> code = codeOf(check);
    Json requestId = json::member(check, "request_id");

    // The check's own time stands for the last success if either flag says it succeeded, even when
    // the check is now stale.
    Json lastSuccess = nullptr;
    if (exactlyTrue(json::member(check, "ok")) || exactlyTrue(json::member(check, "last_ok")))
        lastSuccess = checkedAt.is_string() ? checkedAt : Json(nullptr);

    if (recent && recent->is_object()) {
        const Json& recentSuccess = json::member(*recent, "last_success");
        if (const auto when = parse_timestamp(recentSuccess)) {
            const auto known = parse_timestamp(lastSuccess);
            // Keeps the later of the two successes. If the check offers no readable time, the
            // request's time is taken.
            if (!known || *when > *known)
                lastSuccess = recentSuccess;
        }
        // Only a fresh request replaces the check's state, code, time and request id. An older one
        // contributes just its last success above.
        if (is_fresh(json::member(*recent, "checked_at"), now)) {
            code = codeOf(*recent);
            // No code means the request succeeded. A timeout, a lost connection or an unknown
            // outcome does not prove failure, since the server may have finished the work, so
            // those give "unknown" instead of "failed".
            if (!code)
                state = QStringLiteral("connected");
            else if (*code == u"outcome_unknown" || *code == u"transport_timeout" ||
                     *code == u"transport_network_error")
                state = QStringLiteral("unknown");
            else
                state = QStringLiteral("failed");
            checkedAt = json::member(*recent, "checked_at");
            requestId = json::member(*recent, "request_id");
            source = QStringLiteral("실제 AI 요청");
        }
    }
    // Runs after the check and the recent request so that a disabled service overrides even a
    // fresh success.
    if (!json::truthy(json::member(capabilities, "enabled"))) {
        state = QStringLiteral("failed");
        code = QStringLiteral("service_disabled");
    }

    // Computed for every state, but used only for "failed" and "unknown"; with no code it holds
    // the general fallback texts.
    const Reason reason = failure_reason(code);
    QString home;
    if (state == u"connected")
        home = QStringLiteral("연결 확인됨");
    else if (state == u"stale")
        home = QStringLiteral("검사 기록 만료");
    else if (state == u"unchecked")
        home = QStringLiteral("아직 확인 전");
    else if (state == u"configuration_changed")
        home = QStringLiteral("설정 변경 · 확인 필요");
    else
        home = reason.reason;

    // These lines become primary_detail and also open the longer detail text, so a line added here
    // appears in both.
    QStringList primary{display + QStringLiteral(" · 화면 분석·문서·저장 검증")};
    if (state == u"connected") {
        primary << source + QStringLiteral(" 성공 · ") + display_time(checkedAt);
    } else if (state == u"failed" || state == u"unknown") {
        primary << source + QStringLiteral(" · ") + reason.reason << reason.advice;
        const QString rid = textOf(requestId);
        if (!rid.isEmpty())
            primary << QStringLiteral("요청 ID: ") + rid;
    } else {
        // Covers stale, unchecked and configuration_changed. The text says that they do not mean
        // the connection is failing now, and an earlier check time is added if there is one.
        primary << stateLabel(state) + QStringLiteral(" · 현재 연결 실패를 뜻하지 않습니다.");
        if (!textOf(checkedAt).isEmpty())
            primary << QStringLiteral("이전 검사: ") + display_time(checkedAt);
    }

    const bool noWebSearch = withoutWebSearch(model);
    const QString note = noWebSearch ? QStringLiteral("현재 AI 모델에서는 외부 웹 검색을 사용하지 않습니다.") : QString();

    // One row of the optional services. `allowLogging` is set only where a check's logging policy
    // must match a user setting.
    struct Optional {
        QString name;
        QString checkId;
        std::optional<bool> allowLogging;
    };
    QList<Optional> optionals{{QStringLiteral("약제 조회"), QStringLiteral("mfds/list"), std::nullopt}};
    if (!noWebSearch)
        optionals.push_back({QStringLiteral("웹 검색"), QStringLiteral("gemini/") + model + QStringLiteral("/search"),
                             std::nullopt});
    // Adds rows only for the speech slots in use, in the order active_slots() gives them. A slot
    // name not handled below adds no row.
    for (const QString& slot : dictation::active_slots(speech)) {
        if (slot == u"mai") {
            optionals.push_back({QStringLiteral("MAI 음성"), QStringLiteral("openrouter/microsoft/mai-transcribe-2"),
                                 std::nullopt});
        } else if (slot == u"scribe") {
            // Passing the user's logging choice makes a check done under the other choice show as
            // a policy mismatch instead of a success or failure.
            optionals.push_back({QStringLiteral("Scribe 음성"), QStringLiteral("elevenlabs/scribe_v2"),
                                 speech.scribe_allow_logging});
        } else if (slot == u"gemini") {
            optionals.push_back({QStringLiteral("Google 음성"),
                                 QStringLiteral("google_cloud/gemini-3.5-transcribe-preview"), std::nullopt});
        } else if (slot == u"comparison") {
            QString comparison = speech.comparison_model;
            // An empty choice falls back to this model, so the check id is not left as a bare
            // "openrouter/".
            if (comparison.isEmpty())
                comparison = QStringLiteral("openai/whisper-large-v3");
            optionals.push_back({QStringLiteral("비교 음성"), QStringLiteral("openrouter/") + comparison, std::nullopt});
        }
    }
    Json serviceList = Json::array();
    QStringList serviceLines;
    for (const Optional& entry : optionals) {
        const Json evaluated = evaluate_check(capabilities, entry.checkId, entry.allowLogging, now);
        const QString serviceState = textOf(json::member(evaluated, "state"));
        const QString label = service_label(evaluated, now);
        // Advice is given only for a failed service; for the others the action is empty and its
        // separator is left out of the line.
        const QString action = serviceState == u"failed" ? failure_reason(codeOf(evaluated)).advice : QString();
        serviceList.push_back({{"name", entry.name.toStdString()},
                               {"state", serviceState.toStdString()},
                               {"label", label.toStdString()},
                               {"action", action.toStdString()}});
        serviceLines << entry.name + QStringLiteral(": ") + label + (action.isEmpty() ? QString() : QStringLiteral(" · ") + action);
    }

    QStringList detail = primary;
    // Shown whatever the current state is, so a failing connection still tells when it last
    // worked.
    detail << QStringLiteral("마지막 AI 성공: ") + display_time(lastSuccess);
    if (noWebSearch)
        detail << note;
    // The empty string becomes a blank line once the list is joined, setting the optional services
    // apart.
    detail << QString() << QStringLiteral("부가 기능 · 별도 연결 상태");
    detail << serviceLines;

    Json summary = Json::object();
    summary["title"] = QString(display + QStringLiteral(" · ") + home).toStdString();
    summary["home"] = home.toStdString();
    summary["state"] = state.toStdString();
    summary["detail"] = detail.join(u'\n').toStdString();
    // True only for "connected", so stale, unchecked and unknown count as not ok here although
    // they are not failures. Readers that need the difference must use "state".
    summary["ok"] = state == u"connected";
    summary["last_success"] = lastSuccess;
    summary["model"] = display.toStdString();
    summary["primary_detail"] = primary.join(u'\n').toStdString();
    summary["last_success_label"] = display_time(lastSuccess).toStdString();
    summary["services"] = serviceList;
    summary["service_note"] = note.toStdString();
    return summary;
}

// Builds a summary for when the status query itself failed, so it reports "query_failed" and says
// nothing about whether AI requests work. The caller passes in the last known success so that it
// stays visible.
Json connection_query_failure(const std::optional<QString>& code, const Json& lastSuccess)
{
    const Reason reason = failure_reason(code);
    const QString primary = reason.advice + QStringLiteral("\nAI 작업의 성공·실패 상태와 별개의 조회 오류입니다.");
    const QString shown = display_time(lastSuccess);
    Json summary = Json::object();
    summary["title"] = QString(QStringLiteral("상태 조회 실패 · ") + reason.reason).toStdString();
    summary["home"] = "상태 조회 실패";
    summary["state"] = "query_failed";
    summary["ok"] = false;
    summary["detail"] = QString(primary + QStringLiteral("\n마지막 AI 성공: ") + shown).toStdString();
    // Anything but text becomes null. Text is passed on as it is, even if it cannot be parsed, in
    // which case the label reads "없음".
    summary["last_success"] = lastSuccess.is_string() ? lastSuccess : Json(nullptr);
    summary["primary_detail"] = primary.toStdString();
    summary["last_success_label"] = shown.toStdString();
    // Null rather than an array, because the query gave no list. The keys "model" and
    // "service_note" are not set here either, so code reading both kinds of summary must allow for
    // that.
    summary["services"] = nullptr;
    return summary;
}

} // namespace qo::status
