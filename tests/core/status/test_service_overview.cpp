// The connection summary: check states, ages, the model's outcome record,
// the optional services and the error-code table, at a fixed clock.
#include "core/status/service_overview.h"

#include <QtTest>

using namespace qo;
using namespace qo::status;

namespace {

// 2026-12-14 12:00:00 UTC: 21:00 in Seoul.
const QDateTime kNow(QDate(2026, 12, 14), QTime(12, 0, 0), QTimeZone::utc());

// Expected local times come in two versions. With any other TZ value the tests expect UTC times,
// so the run needs one of these two zones.
bool seoul() { return qgetenv("TZ") == "Asia/Seoul"; }

// Gives UTC text in whole seconds, for example ago(60) is 2026-12-14T11:59:00Z.
QString ago(qint64 seconds) { return kNow.addSecs(-seconds).toString(Qt::ISODate); }

// Builds one check record. Fields that are not passed stay absent rather than null, which the rows
// on missing values depend on.
Json check(const QString& id, const Json& fields)
{
    Json record = {{"id", id.toStdString()}};
    for (auto it = fields.begin(); it != fields.end(); ++it)
        record[it.key()] = it.value();
    return record;
}

// Wraps the checks in a capabilities answer with a single service. The enabled argument is Json
// and not bool so that a test can also pass values of another type.
Json caps(const Json& checks, bool configured = true, const Json& enabled = true)
{
    return {{"enabled", enabled}, {"services", Json::array({{{"configured", configured}, {"checks", checks}}})}};
}

// Goes through the settings parser, so the model is read as it would be from a settings object.
settings::Settings modelConfig(const char* model) { return settings::parse({{"api", {{"model", model}}}}); }

// Switches off the Gemini and comparison voices so that they add no entries to the service list.
// The Scribe logging choice keeps its default, which scribeRetention relies on.
dictation::SpeechPreferences speechPrefs(bool compare = true)
{
    dictation::SpeechPreferences prefs;
    prefs.compare_enabled = compare;
    prefs.gemini_enabled = false;
    prefs.comparison_enabled = false;
    return prefs;
}

// The key must exist and hold text: reading a const object cannot add a missing key, and get
// throws on another type.
QString text(const Json& summary, const char* key) { return toQ(summary[key].get<std::string>()); }

// The result points into the summary's own list, so it is usable only while that summary lives.
// Null means that no service has this name.
const Json* service(const Json& summary, const QString& name)
{
    for (const Json& entry : summary["services"])
        if (toQ(entry["name"].get<std::string>()) == name)
            return &entry;
    return nullptr;
}

} // namespace

// Feeds hand-built capability answers, settings and outcome records to the status functions and
// compares the states and the Korean texts they produce. The clock is passed in as kNow, so ages
// are exact and nothing waits. The data-driven tests cover the building blocks first: timestamps,
// single checks and error reasons. The later ones run summarize_connection as a whole, where the
// model's check, the last real outcome and the optional services meet. Only the displayed times
// depend on the machine, through its time zone.
class TestServiceOverview : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void timestamps_data()
    {
        // Parsing and freshness are separate columns because a time can be readable and still not
        // fresh. Fresh means an age from 0 up to, but not including, 86400 seconds.
        QTest::addColumn<QString>("value");
        QTest::addColumn<bool>("parses");
        QTest::addColumn<bool>("fresh");
        QTest::newRow("Z one second under a day") << ago(86399) << true << true;
        QTest::newRow("exactly a day") << ago(86400) << true << false;
        QTest::newRow("now") << ago(0) << true << true;
        // A time 30 seconds ahead parses but is not fresh, so a wrong clock cannot keep a check
        // valid.
        QTest::newRow("future") << kNow.addSecs(30).toString(Qt::ISODate) << true << false;
        // 20:00 at +09:00 is 11:00 UTC, one hour before the fixed clock. Ignoring the offset would
        // put it eight hours in the future.
        QTest::newRow("offset +09:00") << QStringLiteral("2026-12-14T20:00:00+09:00") << true << true;
        QTest::newRow("micro seconds") << QStringLiteral("2026-12-14T11:59:59.123456+00:00") << true << true;
        // Without a zone the text names no definite instant, so it is refused rather than read as
        // local time.
        QTest::newRow("no zone") << QStringLiteral("2026-12-14T11:00:00") << false << false;
        QTest::newRow("garbage") << QStringLiteral("yesterday") << false << false;
        QTest::newRow("empty") << QString() << false << false;
        // The form is right but February has no 30th day, so the date itself must be checked too.
        QTest::newRow("bad day") << QStringLiteral("2026-02-30T11:00:00Z") << false << false;
    }
    void timestamps()
    {
        QFETCH(QString, value);
        QFETCH(bool, parses);
        QFETCH(bool, fresh);
        // The empty row becomes an empty JSON string here, not null.
        const Json v = value.toStdString();
        QCOMPARE(parse_timestamp(v).has_value(), parses);
        QCOMPARE(is_fresh(v, kNow), fresh);
    }

    void displayedTimesFollowTheLocalZone()
    {
        // 01:05 UTC is 10:05 in Seoul, nine hours later.
        QCOMPARE(display_time("2026-12-14T01:05:00Z"), seoul() ? QString("12/14 10:05") : QString("12/14 01:05"));
        // The offset in the text is only used to find the instant: 20:00 at +09:00 shows as 11:00
        // on a UTC machine.
        QCOMPARE(display_time("2026-12-14T20:00:00+09:00"), seoul() ? QString("12/14 20:00") : QString("12/14 11:00"));
        QCOMPARE(display_time(nullptr), QString("없음"));
        // A time without a zone is shown like a missing one, not as a guess.
        QCOMPARE(display_time("2026-12-14T01:05:00"), QString("없음"));
    }

    void checkStates_data()
    {
        QTest::addColumn<QString>("record");     // JSON of the check fields
        QTest::addColumn<bool>("configured");
        // An int column because the setting has three cases, and a bool could not express "no
        // requirement".
        QTest::addColumn<int>("allowLogging");   // -1 none, 0 false, 1 true
        QTest::addColumn<QString>("state");
        QTest::addColumn<QString>("label");
        const auto rec = [](const Json& j) { return toQ(j.dump()); };
        // Exactly 86400 seconds is already too old, and the label counts it as one full day.
        QTest::newRow("a day old is stale") << rec({{"ok", true}, {"checked_at", ago(86400).toStdString()}}) << true << -1
                                           << "stale" << "마지막 검사 성공 · 1일 전";
        // 86399 seconds is 23.99 hours. The label rounds down to 23 hours, so a connected check
        // never reads as a day old.
        QTest::newRow("a second younger is connected")
            << rec({{"ok", true}, {"checked_at", ago(86399).toStdString()}}) << true << -1 << "connected"
            << "마지막 검사 성공 · 23시간 전";
        // A time that cannot be read makes the check stale, not unchecked: a check was made, but
        // its age is unknown.
        QTest::newRow("no zone") << rec({{"ok", true}, {"checked_at", "2026-12-14T11:00:00"}}) << true << -1 << "stale"
                                 << "검사 기록 만료";
        // A future time is stale too, but with its own label that asks to verify the time instead
        // of giving an age.
        QTest::newRow("future") << rec({{"ok", true}, {"checked_at", kNow.addSecs(120).toString(Qt::ISODate).toStdString()}})
                                << true << -1 << "stale" << "검사 시각 확인 필요";
        QTest::newRow("no checked_at") << rec({{"ok", true}}) << true << -1 << "unchecked" << "검사 기록 없음";
        // An empty time is treated like an absent one, unlike the unreadable one above.
        QTest::newRow("empty checked_at") << rec({{"ok", true}, {"checked_at", ""}}) << true << -1 << "unchecked"
                                          << "검사 기록 없음";
        // The missing server configuration outranks a successful check made ten seconds ago.
        QTest::newRow("not configured") << rec({{"ok", true}, {"checked_at", ago(10).toStdString()}}) << false << -1
                                        << "failed" << "서버 설정 필요";
        // The check was made with logging off while the current setting allows it, so its success
        // says nothing about the present setting.
        QTest::newRow("policy mismatch") << rec({{"ok", true}, {"allow_logging", false}, {"checked_at", ago(10).toStdString()}})
                                         << true << 1 << "policy_mismatch" << "현재 보관 설정의 검사 기록 없음";
        // The record has no allow_logging and the setting is off. Absent counts as false, so the
        // two agree.
        QTest::newRow("missing allow_logging counts false")
            << rec({{"ok", true}, {"checked_at", ago(10).toStdString()}}) << true << 0 << "connected"
            << "마지막 검사 성공 · 방금";
        // A changed configuration sets aside even a fresh success, since that check tested the old
        // one.
        QTest::newRow("configuration changed")
            << rec({{"ok", true}, {"configuration_changed", true}, {"checked_at", ago(10).toStdString()}}) << true << -1
            << "configuration_changed" << "설정 변경 후 재확인 필요";
        // The state follows ok, while the label's wording follows last_ok. 5400 seconds is 1.5
        // hours, shown as 1 hour.
        QTest::newRow("90 min last_ok false ok true")
            << rec({{"ok", true}, {"last_ok", false}, {"checked_at", ago(5400).toStdString()}}) << true << -1
            << "connected" << "마지막 검사 실패 · 1시간 전";
        // Age decides the state before the failure does. With ok false and no last_ok, an old
        // record is labelled as result unknown; the fresh failure in the next row is labelled as
        // failed.
        QTest::newRow("stale ok false no last_ok")
            << rec({{"ok", false}, {"checked_at", ago(3 * 86400).toStdString()}}) << true << -1 << "stale"
            << "마지막 검사 결과 미확인 · 3일 전";
        // 61 seconds rounds down to one minute.
        QTest::newRow("fresh failure") << rec({{"ok", false}, {"error_code", "provider_auth"}, {"checked_at", ago(61).toStdString()}})
                                       << true << -1 << "failed" << "마지막 검사 실패 · 1분 전";
        // The number 1 is not the JSON value true, so it counts as a failure. Below 60 seconds the
        // label says "just now".
        QTest::newRow("ok not exactly true") << rec({{"ok", 1}, {"checked_at", ago(59).toStdString()}}) << true << -1
                                             << "failed" << "마지막 검사 실패 · 방금";
    }
    void checkStates()
    {
        QFETCH(QString, record);
        QFETCH(bool, configured);
        QFETCH(int, allowLogging);
        QFETCH(QString, state);
        QFETCH(QString, label);
        const Json capabilities = caps(Json::array({check("x/y", json::parse(record.toStdString()))}), configured);
        // Minus one becomes an empty optional, which means that no retention setting is compared
        // at all.
        const std::optional<bool> allow = allowLogging < 0 ? std::nullopt : std::optional<bool>(allowLogging == 1);
        const Json evaluated = evaluate_check(capabilities, "x/y", allow, kNow);
        QCOMPARE(toQ(evaluated["state"].get<std::string>()), state);
        QCOMPARE(service_label(evaluated, kNow), label);
        if (!configured)
            QCOMPARE(evaluated["error_code"], Json("provider_not_configured"));
        // An id that is not in the list is unchecked in every row, even in the one where the
        // server is not configured.
        QCOMPARE(evaluate_check(capabilities, "other", allow, kNow)["state"], Json("unchecked"));
    }

    void reasons_data()
    {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("reason");
        // 502 and 503 share the temporary-failure reason, while 400 gets the general one. The
        // longer 400_location code has its own reason, so it must not be caught by its shared
        // beginning.
        QTest::newRow("502") << "provider_http_502" << "제공자 일시 장애";
        QTest::newRow("503") << "provider_http_503" << "제공자 일시 장애";
        QTest::newRow("400") << "provider_http_400" << "요청 처리 확인 필요";
        QTest::newRow("400 location") << "provider_http_400_location" << "제공자 접속 위치 거부";
        QTest::newRow("empty") << "" << "요청 처리 확인 필요";
        QTest::newRow("registration") << "registration_required" << "등록 인증 필요";
        QTest::newRow("timeout") << "transport_timeout" << "응답 시간 초과";
    }
    void reasons()
    {
        QFETCH(QString, code);
        QFETCH(QString, reason);
        QCOMPARE(failure_reason(code).reason, reason);
        // Both functions must give the same reason for each of these codes.
        QCOMPARE(connection_failure(code).reason, reason);
        // No code at all gives the same general reason as the empty code in the table.
        QCOMPARE(failure_reason(std::nullopt).reason, QString("요청 처리 확인 필요"));
        QCOMPARE(failure_reason(QStringLiteral("registration_required")).advice,
                 QString("내 계정에서 로그인과 PC 등록 상태를 확인하세요."));
    }

    void connectedModelSummary()
    {
        // The model's check has a fixed time, 30 minutes before the clock, so that the displayed
        // time can be written out: 20:30 in Seoul.
        const Json c = caps(Json::array({check("gemini/gemini-3.7-flash/generate",
                                               {{"ok", true}, {"checked_at", "2026-12-14T11:30:00Z"}}),
                                         check("mfds/list", {{"ok", false}, {"error_code", "provider_auth"},
                                                             {"checked_at", ago(120).toStdString()}})}));
        // Default settings are used, so the expected texts also pin Gemini 3.7 Flash as the
        // default model.
        const Json s = summarize_connection(c, settings::Settings(), speechPrefs(false), std::nullopt, kNow);
        QCOMPARE(s["state"], Json("connected"));
        QCOMPARE(s["ok"], Json(true));
        QCOMPARE(text(s, "home"), QString("연결 확인됨"));
        QCOMPARE(text(s, "title"), QString("Gemini 3.7 Flash · 연결 확인됨"));
        const QString shown = seoul() ? "12/14 20:30" : "12/14 11:30";
        QCOMPARE(text(s, "primary_detail"),
                 QString("Gemini 3.7 Flash · 화면 분석·문서·저장 검증\n연결 검사 성공 · ") + shown);
        QCOMPARE(text(s, "last_success_label"), shown);
        // The raw timestamp is kept beside the displayed one, without conversion to local time.
        QCOMPARE(s["last_success"], Json("2026-12-14T11:30:00Z"));
        // A failing optional service never touches the model's state.
        const Json* mfds = service(s, "약제 조회");
        QVERIFY(mfds);
        QCOMPARE((*mfds)["state"], Json("failed"));
        // The action text comes from the same table as the reasons, so the two cannot drift apart.
        QCOMPARE(toQ((*mfds)["action"].get<std::string>()), failure_reason(QStringLiteral("provider_auth")).advice);
        QVERIFY(text(s, "detail").endsWith("MAI 음성: 검사 기록 없음"));
        // Optional services follow in a block of their own after an empty line. 120 seconds gives
        // the two minutes in the label.
        QVERIFY(text(s, "detail").contains("\n\n부가 기능 · 별도 연결 상태\n약제 조회: 마지막 검사 실패 · 2분 전 · "));
        QVERIFY(service(s, "웹 검색"));
        QCOMPARE(text(s, "service_note"), QString());
        // compare_enabled false: MAI is the only dictation service.
        QStringList names;
        for (const Json& entry : s["services"])
            names << toQ(entry["name"].get<std::string>());
        // The order is part of the check, since the detail text lists the services one after
        // another and ends with the voice.
        QCOMPARE(names, (QStringList{"약제 조회", "웹 검색", "MAI 음성"}));
    }

    void primaryCheckWinsAndHospitalModels()
    {
        // Both checks are equally old and disagree, so only the rule of preference can decide
        // between them.
        const Json both = caps(Json::array(
            {check("gemini/gemini-3.7-flash/generate", {{"ok", true}, {"checked_at", ago(60).toStdString()}}),
             check("primary/gemini-3.7-flash/capture", {{"ok", false}, {"error_code", "provider_busy"},
                                                        {"checked_at", ago(60).toStdString()}})}));
        QCOMPARE(model_check_id(both, "gemini-3.7-flash"), QString("primary/gemini-3.7-flash/capture"));
        // The primary check's failure stands: the successful Gemini check is not used as a
        // fallback.
        QCOMPARE(summarize_connection(both, settings::Settings(), speechPrefs(), std::nullopt, kNow)["state"], Json("failed"));
        // With no checks to choose from, the id falls back to the Gemini form, so a lookup still
        // has a name to ask for.
        QCOMPARE(model_check_id(Json::object(), "gemini-3.7-flash"), QString("gemini/gemini-3.7-flash/generate"));

        // The hospital model's name already holds its prefix, so only "/generate" is added to form
        // the check id.
        const Json s = summarize_connection(caps(Json::array()), modelConfig("hospital/qwen3.8-27b"), speechPrefs(),
                                            std::nullopt, kNow);
        QCOMPARE(model_check_id(Json::object(), "hospital/qwen3.8-27b"), QString("hospital/qwen3.8-27b/generate"));
        // A hospital model drops the web search entry, and the note explains its absence in the
        // detail text.
        QVERIFY(!service(s, "웹 검색"));
        QCOMPARE(text(s, "service_note"), QString("현재 AI 모델에서는 외부 웹 검색을 사용하지 않습니다."));
        QVERIFY(text(s, "detail").contains("\n현재 AI 모델에서는 외부 웹 검색을 사용하지 않습니다.\n"));
        // No check yet is its own state, not a failure, and the detail says so.
        QCOMPARE(s["state"], Json("unchecked"));
        QCOMPARE(text(s, "home"), QString("아직 확인 전"));
        QCOMPARE(text(s, "primary_detail"),
                 QString("Qwen 3.8 · 화면 분석·문서·저장 검증\n검사 기록 없음 · 현재 연결 실패를 뜻하지 않습니다."));
        // scribe on with retention on; a scribe check made with logging off is a policy mismatch.
        QVERIFY(service(s, "Scribe 음성"));
    }

    void scribeRetention()
    {
        // The same record is evaluated under both settings. Made with logging off, it mismatches
        // the default that allows logging and becomes connected once the preference is off as
        // well.
        const Json c = caps(Json::array({check("elevenlabs/scribe_v2", {{"ok", true}, {"allow_logging", false},
                                                                        {"checked_at", ago(60).toStdString()}})}));
        dictation::SpeechPreferences prefs = speechPrefs(); // logging allowed by default
        const Json s = summarize_connection(c, settings::Settings(), prefs, std::nullopt, kNow);
        QCOMPARE(toQ((*service(s, "Scribe 음성"))["label"].get<std::string>()), QString("현재 보관 설정의 검사 기록 없음"));
        prefs.scribe_allow_logging = false;
        QCOMPARE((*service(summarize_connection(c, settings::Settings(), prefs, std::nullopt, kNow), "Scribe 음성"))["state"],
                 Json("connected"));
        prefs.comparison_enabled = true;
        // The comparison voice must be listed even when its model name is empty.
        prefs.comparison_model.clear();
        const Json* comparison = service(summarize_connection(c, settings::Settings(), prefs, std::nullopt, kNow), "비교 음성");
        QVERIFY(comparison);
    }

    void serviceSwitchedOff()
    {
        // A success from one minute ago, which would otherwise speak for a working connection.
        const Json recent = {{"checked_at", ago(60).toStdString()}, {"error_code", nullptr},
                             {"request_id", "r1"}, {"last_success", ago(60).toStdString()}};
        // Covers false, a text value and a missing key. Null serves only as the loop's marker for
        // the missing case, in which the key is erased.
        for (const Json& enabled : {Json(false), Json(""), Json(nullptr)}) {
            Json c = caps(Json::array(), true, enabled);
            if (enabled.is_null())
                c.erase("enabled");
            const Json s = summarize_connection(c, settings::Settings(), speechPrefs(), recent, kNow);
            // The switch outranks the recent success, and the detail gives the administrator's
            // pause as the reason.
            QCOMPARE(s["state"], Json("failed"));
            QCOMPARE(text(s, "home"), QString("AI 이용 중지"));
            QVERIFY(text(s, "primary_detail").contains("\n실제 AI 요청 · AI 이용 중지\n관리자가 AI 서비스를 일시 중지했습니다."));
        }
    }

    void outcomeRecord()
    {
        const Json c = caps(Json::array({check("gemini/gemini-3.7-flash/generate",
                                               {{"ok", true}, {"checked_at", ago(3600).toStdString()}})}));
        // The relay's check succeeded an hour ago, but this real request is newer and timed out.
        const Json timeout = {{"checked_at", ago(600).toStdString()}, {"error_code", "transport_timeout"},
                              {"request_id", "req-42"}, {"last_success", nullptr}};
        const Json s = summarize_connection(c, settings::Settings(), speechPrefs(), timeout, kNow);
        // A timeout leaves the state unknown rather than failed, since no answer came to judge by.
        // The ok flag is false all the same.
        QCOMPARE(s["state"], Json("unknown"));
        QCOMPARE(text(s, "home"), QString("응답 시간 초과"));
        QCOMPARE(s["ok"], Json(false));
        QVERIFY(text(s, "primary_detail").contains("\n실제 AI 요청 · 응답 시간 초과\n"));
        QVERIFY(text(s, "primary_detail").endsWith("\n요청 ID: req-42"));
        // The relay's successful check stays the last success.
        QCOMPARE(s["last_success"], Json(ago(3600).toStdString()));

        // 25 hours old with a later success: the relay's check decides, the success is the outcome's.
        const QString later = ago(60);
        // 25 hours is past the one-day limit, so the outcome's error no longer counts. Its last
        // success does, being one minute old against the check's hour.
        const Json old = {{"checked_at", ago(25 * 3600).toStdString()}, {"error_code", "provider_auth"},
                          {"request_id", "r"}, {"last_success", later.toStdString()}};
        const Json s2 = summarize_connection(c, settings::Settings(), speechPrefs(), old, kNow);
        QCOMPARE(s2["state"], Json("connected"));
        QCOMPARE(s2["last_success"], Json(later.toStdString()));
        QVERIFY(text(s2, "primary_detail").contains("연결 검사 성공"));

        // A fresh failure with a plain code.
        const Json failed = {{"checked_at", ago(30).toStdString()}, {"error_code", "provider_busy"},
                             {"request_id", nullptr}, {"last_success", nullptr}};
        // A definite error code gives failed, unlike the timeout above. With a null request id the
        // id line is left out.
        const Json s3 = summarize_connection(c, settings::Settings(), speechPrefs(), failed, kNow);
        QCOMPARE(s3["state"], Json("failed"));
        QVERIFY(!text(s3, "primary_detail").contains("요청 ID"));
        // An outcome dated in the future changes nothing but the last success.
        const Json future = {{"checked_at", kNow.addSecs(300).toString(Qt::ISODate).toStdString()},
                             {"error_code", "provider_busy"}, {"last_success", "not a time"}};
        // An outcome 300 seconds ahead of the clock is not fresh, so the hour-old successful check
        // decides the state.
        QCOMPARE(summarize_connection(c, settings::Settings(), speechPrefs(), future, kNow)["state"], Json("connected"));
    }

    void staleModelDetail()
    {
        // Four and a half days before the fixed clock, and midnight UTC, so the previous check
        // shows as 09:00 in Seoul.
        const Json c = caps(Json::array({check("gemini/gemini-3.7-flash/generate",
                                               {{"ok", true}, {"checked_at", "2026-12-10T00:00:00Z"}})}));
        const Json s = summarize_connection(c, settings::Settings(), speechPrefs(), std::nullopt, kNow);
        // An expired check is neither connected nor failed, and the text adds that it does not
        // mean a present failure.
        QCOMPARE(s["state"], Json("stale"));
        QCOMPARE(text(s, "home"), QString("검사 기록 만료"));
        QCOMPARE(text(s, "primary_detail"),
                 QString("Gemini 3.7 Flash · 화면 분석·문서·저장 검증\n검사 기록 만료 · 현재 연결 실패를 뜻하지 않습니다.\n이전 검사: ") +
                     (seoul() ? "12/10 09:00" : "12/10 00:00"));
    }

    void queryFailure()
    {
        // Here the status query itself failed, so nothing is known about the model. The last known
        // success is passed in by the caller: 03:00 UTC, 12:00 in Seoul.
        const Json f = connection_query_failure(QStringLiteral("transport_timeout"), "2026-12-14T03:00:00Z");
        QCOMPARE(text(f, "title"), QString("상태 조회 실패 · 응답 시간 초과"));
        QCOMPARE(text(f, "home"), QString("상태 조회 실패"));
        QCOMPARE(f["state"], Json("query_failed"));
        // Null rather than an empty list, so that "not known" differs from "no services". The
        // model key is missing for the same reason.
        QVERIFY(f["services"].is_null());
        QVERIFY(!f.contains("model"));
        QVERIFY(text(f, "primary_detail").endsWith("\nAI 작업의 성공·실패 상태와 별개의 조회 오류입니다."));
        QCOMPARE(text(f, "detail"), text(f, "primary_detail") + "\n마지막 AI 성공: " + (seoul() ? "12/14 12:00" : "12/14 03:00"));
        // Both arguments may be left out; the label then says that there is none.
        QCOMPARE(text(connection_query_failure(std::nullopt), "last_success_label"), QString("없음"));
    }
};

// No application object is created: these tests call plain functions and need no event loop.
QTEST_APPLESS_MAIN(TestServiceOverview)
#include "test_service_overview.moc"
