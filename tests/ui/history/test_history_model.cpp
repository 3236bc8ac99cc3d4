// The history window's rules without widgets: settings, card texts, search,
// the job merge, the job panel's texts, and the page fetch with its chunked
// result texts against a scripted request function.

#include "request_outcome_cases.h"
#include "ui/history/history_model.h"
#include "ui/history/task_history.h"
#include "utils/settings_model.h"

#include <QTest>

using namespace qo;
using namespace qo::ui::history;

namespace {

// Exercises the history window's logic as plain function calls, so no widget, tray or network is
// needed. Small builders make log entries and job rows as JSON, and the tests pass these to the
// settings, text, merge and fetch functions and compare the results with literal values. A log
// entry and a job belong together when the entry's record equals the job's id, and the merge and
// fetch tests both rest on that link. The fetch tests replace the request function with a lambda
// that answers by action, which lets them count requests and feed in malformed replies. Each test
// builds its own data, so the tests need no order among themselves.
HistoryEntry entry(const QString& timestamp, const QString& text, const QString& source = QStringLiteral("auto"),
                   const QString& record = {})
{
    HistoryEntry e;
    e.timestamp = timestamp;
    e.text = text;
    e.source = source;
    e.mode_key = QStringLiteral("default");
    e.mode_name = QStringLiteral("Auto (자동 감지)");
    e.record = record;
    return e;
}

// Pads the hexadecimal number with zeros to 32 characters, so 1 becomes 31 zeros and a 1. The same
// call gives a log entry's record and a job's id, which is how the tests tie the two together.
QString hex32(int n) { return QStringLiteral("%1").arg(n, 32, 16, QLatin1Char('0')); }

// Builds a complete job row with one image, durable storage and no error, so that a test names
// only the fields it is about. The id comes from n through hex32, so equal numbers mean the same
// job.
Json row(int n, const char* status, double created, Json extra = Json::object())
{
    Json r = {{"id", toStd(hex32(n))},
              {"created_at", created},
              {"status", status},
              {"stage", "prepare"},
              {"model", "gemini-3.7-flash"},
              {"image_count", 1},
              {"durable", true},
              {"error_code", nullptr},
              {"text", ""},
              {"text_length", 0},
              {"label", "실패"},
              {"options", {{"prompt_mode_key", "default"}, {"prompt_mode_name", "Auto"}, {"capture_source", "auto"}}},
              {"attempts", Json::array()},
              {"expires_at", nullptr}};
    // Replacement works on top-level keys only: an "options" object passed in extra would drop the
    // default mode and source instead of merging with them. A test that needs one nested value
    // changed edits the finished row.
    for (auto& [k, v] : extra.items())
        r[k] = v;
    return r;
}

} // namespace

// Qt Test runs each private slot as a test. A slot whose name ends in _data runs before its
// partner and supplies the rows, and the column names given there must match the names and types
// in QFETCH.
class TestHistoryModel : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // The rows fix the ranges: page size 10 to 200 with 40 as default, preview length 40 to 240
    // with 110 as default. A number out of range moves to the nearest bound, while a value of the
    // wrong type gives the default.
    void settings_data()
    {
        QTest::addColumn<QByteArray>("config");
        QTest::addColumn<int>("pageSize");
        QTest::addColumn<int>("previewChars");
        QTest::addColumn<int>("listLimit"); // -1: none
        QTest::newRow("defaults") << QByteArray("{}") << 40 << 110 << -1;
        QTest::newRow("small values clamp up") << QByteArray(R"({"history_page_size": 5, "history_preview_chars": 20})")
                                               << 10 << 40 << -1;
        QTest::newRow("large values clamp down")
            << QByteArray(R"({"history_page_size": 1000, "history_preview_chars": 500})") << 200 << 240 << -1;
        QTest::newRow("text that is no number") << QByteArray(R"({"history_page_size": "abc", "history_list_count": "abc"})")
                                                << 40 << 110 << -1;
        // Conversion truncates and does not round: 12.9 gives 12 and 3.7 gives 3. Digits in a
        // string count as a number, so "77" is accepted, unlike "abc" in the row above.
        QTest::newRow("decimal cut toward zero and integer text")
            << QByteArray(R"({"history_page_size": 12.9, "history_preview_chars": "77", "history_list_count": 3.7})") << 12
            << 77 << 3;
        // The older key holds 5 here, yet no limit is expected. Zero in the newer key is an answer
        // in itself and must not be taken for a missing value.
        QTest::newRow("zero lists all") << QByteArray(R"({"history_list_count": 0, "history_preview_count": 5})") << 40
                                        << 110 << -1;
        QTest::newRow("negative lists all") << QByteArray(R"({"history_list_count": -3})") << 40 << 110 << -1;
        QTest::newRow("older key when the new one is absent") << QByteArray(R"({"history_preview_count": 5})") << 40
                                                              << 110 << 5;
        // What decides is whether the key is present, not whether its value is usable. A null
        // under the newer key still blocks the older key's 5 and means no limit.
        QTest::newRow("present but empty does not fall back")
            << QByteArray(R"({"history_list_count": null, "history_preview_count": 5})") << 40 << 110 << -1;
        // JSON true must not turn into 1, which would then be clamped to a page size of 10. The
        // default of 40 shows that it was rejected as a number.
        QTest::newRow("boolean is no number") << QByteArray(R"({"history_page_size": true})") << 40 << 110 << -1;
    }
    void settings()
    {
        QFETCH(QByteArray, config);
        QFETCH(int, pageSize);
        QFETCH(int, previewChars);
        QFETCH(int, listLimit);
        const settings::Settings c = settings::parse(json::parse(config));
        QCOMPARE(c.history_page_size(), pageSize);
        QCOMPARE(c.history_preview_chars(), previewChars);
        // The list limit is optional, and an absent one means that all entries are listed. Mapping
        // it to -1 lets an int column express that, and no clash is possible because negative
        // settings also come out as no limit.
        QCOMPARE(c.history_list_count().value_or(-1), listLimit);
    }

    // This switch takes the JSON literal true alone. The string "true" and the number 1 leave it
    // off, as does a missing key, so a loosely typed config cannot turn quick copy on.
    void quick_copy_only_true()
    {
        const auto quickCopy = [](const QByteArray& config) {
            return settings::parse(json::parse(config)).history_quick_copy();
        };
        QVERIFY(quickCopy(R"({"history_quick_copy": true})"));
        QVERIFY(!quickCopy(R"({"history_quick_copy": "true"})"));
        QVERIFY(!quickCopy(R"({"history_quick_copy": 1})"));
        QVERIFY(!quickCopy("{}"));
    }

    void preview()
    {
        // Text made of blanks and line breaks alone counts as empty and gets the placeholder, so a
        // card never shows a blank excerpt.
        QCOMPARE(format_preview(QStringLiteral("  \n\t \r\n "), 40), QStringLiteral("(내용 없음)"));
        QCOMPARE(format_preview(QStringLiteral("a\n\nb   c"), 40), QStringLiteral("a b c"));
        // Here 46 letters, a blank and three more letters make 50 characters, ten over the limit.
        // The three dots count toward the 40, which leaves room for 37 characters of text.
        const QString fifty = QString(46, QLatin1Char('x')) + QStringLiteral(" yyy");
        const QString cut = format_preview(fifty, 40);
        QVERIFY(cut.size() <= 40);
        QVERIFY(cut.endsWith(QStringLiteral("...")));
        // Blanks before the cut are removed.
        QCOMPARE(format_preview(QString(36, QLatin1Char('a')) + QStringLiteral(" bbbbbbbbbb"), 40),
                 QString(36, QLatin1Char('a')) + QStringLiteral("..."));
        // Characters are code points: forty emoji fit, forty-one do not.
        QString emoji;
        // Each emoji takes two UTF-16 units, so forty of them have a QString size of 80. A limit
        // that counted units would cut this text even though it is exactly 40 characters long.
        for (int i = 0; i < 40; ++i)
            emoji += QStringLiteral("😀");
        // Surrounding blanks are dropped before the length is judged. If they counted, the forty
        // emoji would be over the limit and lose their end.
        QCOMPARE(format_preview(QStringLiteral("\n ") + emoji + QStringLiteral(" \n"), 40), emoji);
        // With 41 emoji the cut leaves 37 and the dots. Those 37 take 74 units, hence left(74),
        // and an odd number there would split a surrogate pair.
        QCOMPARE(format_preview(emoji + QStringLiteral("😀"), 40), emoji.left(74) + QStringLiteral("..."));
        // A whole line of millions of characters makes the same excerpt.
        const QString huge = QStringLiteral("  첫 줄\n\n") + QString(3000000, u'x');
        // Blank runs collapse first, so the first line and its blank take 4 characters. 33 letters
        // then fill up to 37, and the dots make 40.
        QCOMPARE(format_preview(huge, 40), QStringLiteral("첫 줄 ") + QString(33, u'x') + QStringLiteral("..."));
    }

    // The reference time is passed in, which keeps the results independent of the day the test
    // runs. The same day gives the word for today, the same calendar year gives month and day, and
    // another year is written out. Seconds are dropped, so 09:05:33 shows as 09:05.
    void friendly()
    {
        const QDateTime now(QDate(2026, 12, 14), QTime(15, 0));
        QCOMPARE(friendly_time(QStringLiteral("2026-12-14 09:05:33"), now), QStringLiteral("오늘 09:05"));
        QCOMPARE(friendly_time(QStringLiteral("2026-03-07 09:05:00"), now), QStringLiteral("03월 07일 09:05"));
        QCOMPARE(friendly_time(QStringLiteral("2025-12-31 18:20:00"), now), QStringLiteral("2025.12.31 18:20"));
        // A timestamp that cannot be parsed is shown as it stands, so an entry with an odd time
        // still has something readable on its card.
        QCOMPARE(friendly_time(QStringLiteral("어제 저녁"), now), QStringLiteral("어제 저녁"));
    }

    // Haystack and query must be normalized in the same way, since the match is a plain substring
    // test. The query also loses its outer blanks, so " 2025-03 " finds the timestamp 2025-03-02.
    void search_rules()
    {
        HistoryEntry e = entry(QStringLiteral("2025-03-02 10:00:00"), QStringLiteral("FEV1 Straße"));
        const QString hay = search_haystack(e);
        QVERIFY(hay.contains(search_query(QStringLiteral(" 2025-03 "))));
        QVERIFY(hay.contains(search_query(QStringLiteral("fev1"))));
        // Lower-casing alone would leave the ß in the entry and never match. This passes only when
        // both sides are case-folded, which turns ß into ss.
        QVERIFY(hay.contains(search_query(QStringLiteral("STRASSE"))));
        QVERIFY(!hay.contains(search_query(QStringLiteral("AUTO 2025")))); // the badge is not searched
        QVERIFY(hay.contains(search_query(QStringLiteral("auto (자동"))));  // the mode name is
    }

    // The log is stored oldest first and the window lists newest first, so the result is reversed.
    // A limit must therefore count from the end of the log: with five entries and a limit of 2,
    // the texts "4" and "3" remain.
    void prepare_keeps_newest()
    {
        std::vector<HistoryEntry> log;
        for (int i = 0; i < 5; ++i)
            log.push_back(entry(QStringLiteral("2026-01-0%1 00:00:00").arg(i + 1), QString::number(i)));
        const auto all = prepare_entries(log, std::nullopt);
        QCOMPARE(all.size(), size_t(5));
        QCOMPARE(all.front().text, QStringLiteral("4"));
        const auto two = prepare_entries(log, 2);
        QCOMPARE(two.size(), size_t(2));
        QCOMPARE(two[0].text, QStringLiteral("4"));
        QCOMPARE(two[1].text, QStringLiteral("3"));
    }

    // The four log entries and five jobs share three ids, which makes six distinct items. The
    // deleted one drops out and five remain, newest first.
    void merge()
    {
        std::vector<HistoryEntry> log = {
            entry(QStringLiteral("2026-01-01 09:00:00"), QStringLiteral("plain")),
            entry(QStringLiteral("2026-01-02 09:00:00"), QStringLiteral("done log"), QStringLiteral("auto"), hex32(1)),
            entry(QStringLiteral("2026-01-03 09:00:00"), QStringLiteral("failed log"), QStringLiteral("auto"), hex32(2)),
            entry(QStringLiteral("2026-01-04 09:00:00"), QStringLiteral("deleted log"), QStringLiteral("auto"), hex32(3)),
        };
        // Job times are epoch seconds, while log entries hold local time as text. Building t from
        // a local QDateTime makes the two comparable: job 1, three days before t, falls on its log
        // entry's time of 2 January 09:00.
        const double t = QDateTime(QDate(2026, 1, 5), QTime(9, 0)).toSecsSinceEpoch();
        TaskRows rows;
        rows.set(toStd(hex32(5)), row(5, "completed", t, {{"text", "whole job text"}, {"label", "완료"}}));
        rows.set(toStd(hex32(1)), row(1, "completed", t - 86400 * 3, {{"label", "완료"}}));
        rows.set(toStd(hex32(2)), row(2, "failed", t - 86400 * 2, {{"label", "실패"}}));
        rows.set(toStd(hex32(3)), row(3, "deleted", t - 86400, {{"label", "삭제됨"}}));
        // This job is added last but is only 100 seconds older than the newest, so it must come
        // second. That shows that the order follows the creation time and not the order in which
        // rows were set.
        rows.set(toStd(hex32(4)), row(4, "needs_input", t - 100,
                                      {{"label", "저장 확인 필요"},
                                       {"text", ""},
                                       {"review", {{"reason_code", "other"}, {"clipboard_warning", false}, {"saved", false}}}}));
        const auto merged = merge_tasks(log, rows);
        QStringList texts;
        for (const HistoryEntry& e : merged)
            texts << e.text;
        // Deleted hides its log entry; a failed job replaces its log entry with the job's label.
        QCOMPARE(texts, (QStringList{QStringLiteral("whole job text"), QStringLiteral("저장 확인 필요"),
                                      QStringLiteral("실패"), QStringLiteral("done log"), QStringLiteral("plain")}));
        // A completed job with a log entry keeps the entry's text, since its own row has none
        // here, and the entry gains the job's id and status. The window needs both to offer the
        // job's actions on that card.
        QCOMPARE(merged[3].task_id, hex32(1));
        QCOMPARE(merged[3].task_status, QStringLiteral("completed"));
        QCOMPARE(merged[1].notice, QStringLiteral("저장 확인 필요"));
        // This job has no log entry, so the card is made from the row alone: the record is the
        // job's id, and the source comes from capture_source in the options.
        QCOMPARE(merged[0].record, hex32(5));
        QCOMPARE(merged[0].source, QStringLiteral("auto"));
        // The limit applies to the merged list of five, not to the log or the jobs separately, so
        // exactly two cards come back.
        QCOMPARE(merge_tasks(log, rows, 2).size(), size_t(2));
    }

    // Many job statuses fold into three groups. Anything that needs the user's attention or can no
    // longer finish by itself counts as failed, including an unknown outcome and an expired job,
    // while retrying and checking still count as active.
    void status_groups()
    {
        for (const char* s : {"failed", "unknown", "needs_input", "expired", "cleanup_failed"})
            QCOMPARE(status_group(QString::fromLatin1(s)), QStringLiteral("failed"));
        for (const char* s : {"running", "retrying", "checking"})
            QCOMPARE(status_group(QString::fromLatin1(s)), QStringLiteral("active"));
        QCOMPARE(status_group(QStringLiteral("completed")), QStringLiteral("completed"));
    }

    void panel_texts()
    {
        const Json needs = row(7, "needs_input", 0, {{"label", "저장 확인 필요"}, {"review", {{"saved", false}}}});
        QCOMPARE(task_buttons(needs).retryText, QStringLiteral("저장 검토 열기"));
        // The copy differs from the first row in its capture source alone, so the other button
        // text can come from nothing else. The nested value is set in place because the row
        // builder would replace the whole options object.
        Json document = needs;
        document["options"]["capture_source"] = "document";
        QCOMPARE(task_buttons(document).retryText, QStringLiteral("보완 흐름 열기"));
        QVERIFY(!task_buttons(row(7, "running", 0)).check);
        // An expired job cannot be retried but can still be removed, so the two buttons must be
        // decided separately.
        QVERIFY(!task_buttons(row(7, "expired", 0)).retry);
        QVERIFY(task_buttons(row(7, "expired", 0)).remove);
        // The row still says one image and durable storage, so the status has to override those
        // fields when the panel decides whether an original can be offered.
        QVERIFY(!task_has_original(row(7, "cleanup_failed", 0)));

        // The question is put together from the row's fields. The builder's defaults, one image
        // and durable, bring in the words about the original and the record on this PC, and the
        // patient storage flag adds the last line.
        QCOMPARE(task_delete_message(row(7, "failed", 0, {{"patient_storage_related", true}})),
                 QStringLiteral("이 작업의 결과·원본·시도 내역을 삭제할까요?\n이 PC의 보관 기록도 삭제됩니다.\n"
                                "별도 환자별 저장 파일은 삭제하지 않습니다."));
        // Without an image and without durable storage, both of those parts disappear, so the user
        // is not told about deleting things that do not exist.
        QCOMPARE(task_delete_message(row(7, "failed", 0, {{"image_count", 0}, {"durable", false}})),
                 QStringLiteral("이 작업의 결과와 시도 내역을 삭제할까요?"));

        // The job's own code says just that the outcome is unknown, while the attempt's transport
        // record says why. The first line checked below therefore opens with the sentence about
        // the waiting time, which the same code lacks when there is no attempt.
        Json failed = row(8, "failed", 0,
                          {{"error_code", "outcome_unknown"},
                           {"server_status", "not_found"},
                           {"attempts",
                            Json::array({{{"request_id", "req-1"},
                                          {"stage", "prepare"},
                                          {"started_at", 0},
                                          {"status", "failed"},
                                          {"error_code", "timeout"},
                                          {"transport", {{"category", "read_timeout"}, {"http_status", nullptr}}}}})}});
        const QStringList lines = task_lines(failed);
        QVERIFY(lines.contains(QStringLiteral("응답을 기다리는 시간이 지났습니다. 요청이 서버에 도착했을 수 있어 처리(과금) 여부를 "
                                              "아직 알 수 없습니다. '서버 상태 확인'으로 확인하세요.")));
        QVERIFY(lines.contains(QStringLiteral("서버 기록 없음 · 미처리로 단정할 수 없음")));
        // Joining the lines allows a search for part of a line, whereas contains on the list
        // compares whole lines. The leading line break in the pattern requires the request id to
        // stand at the start of a line.
        QVERIFY(lines.join(QLatin1Char('\n')).contains(QStringLiteral("\n요청 req-1")));
        QVERIFY(lines.join(QLatin1Char('\n')).contains(QStringLiteral("응답 대기 시간 초과")));

        // Review: the copied result block only when the text differs from the label.
        Json review = row(9, "failed", 0,
                          {{"label", "결과 확인 필요 · 저장 안 됨"},
                           {"review", {{"clipboard_warning", true}, {"detail", "등록번호 불일치"}, {"issues", {"a"}}}}});
        // The entry's text equals the job's label, as it does for a card that had no result text
        // of its own. Showing it as a copied result would present a status label as medical text,
        // so the block must be absent.
        HistoryEntry e = entry(QStringLiteral("t"), QStringLiteral("결과 확인 필요 · 저장 안 됨"));
        QVERIFY(!task_detail_text(e, review).contains(QStringLiteral("\n\n복사된 결과\n")));
        e.text = QStringLiteral("복사된 본문");
        // The detail text has a fixed order: the warning comes first, because clipboard_warning is
        // set, and the copied text comes before the attempts.
        const QString detail = task_detail_text(e, review);
        QVERIFY(detail.startsWith(QStringLiteral("⚠️ 2차 검증에서")));
        QVERIFY(detail.indexOf(QStringLiteral("\n\n복사된 결과\n복사된 본문")) < detail.indexOf(QStringLiteral("\n\n시도 내역\n")));
        QVERIFY(detail.contains(QStringLiteral("사유: 등록번호 불일치\n· a")));
    }

    // Every code a job can carry reads as a Korean line; a code that is not
    // one of the history's own is kept only as a suffix.
    void error_lines_data()
    {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("line");
        QTest::newRow("may have arrived")
            << "outcome_unknown"
            << "요청이 서버에 도착했을 수 있어 처리(과금) 여부를 아직 알 수 없습니다. '서버 상태 확인'으로 확인하세요.";
        QTest::newRow("registration")
            << "registration_required"
            << "Quillorbit 이용 등록을 확인하세요. 메인 창의 내 계정에서 다시 로그인하면 연결됩니다. (registration_required)";
        // A request that never reached the relay says so, and what to check.
        QTest::newRow("relay refused the connection")
            << "relay_unreachable"
            << "중앙 API 서버에 연결하지 못해 요청을 보내지 않았습니다. 서버에서 처리된 내용은 없습니다. "
               "인터넷 연결을 확인한 뒤 다시 시도하고, 계속되면 관리자에게 알려주세요. (relay_unreachable)";
        QTest::newRow("proxy refused")
            << "proxy_refused"
            << "프록시 서버가 연결을 거부해 요청을 보내지 않았습니다. 서버에서 처리된 내용은 없습니다. "
               "프록시 주소와 인증 정보를 확인하세요. (proxy_refused)";
        QTest::newRow("damaged sign-in")
            << "credential_damaged"
            << "저장된 로그인 정보가 손상되어 요청을 보내지 않았습니다. 메인 창의 내 계정에서 다시 로그인하세요. "
               "(credential_damaged)";
        QTest::newRow("paused service") << "service_disabled"
                                        << "관리자가 AI 서비스를 일시 중지했습니다. (service_disabled)";
        // The code carries the provider's HTTP status as part of its name. The wording describes a
        // temporary provider fault, and the full code stays visible as the suffix.
        QTest::newRow("provider status")
            << "provider_http_503" << "AI 제공자에 일시 오류가 발생했습니다. 잠시 후 다시 시도하세요. (provider_http_503)";
        QTest::newRow("code the relay made up")
            << "brand_new_code" << "중앙 API 서버에 연결하지 못했거나 응답이 올바르지 않습니다. (brand_new_code)";
        QTest::newRow("worker") << "worker_error" << "AI 처리 프로세스가 실패했습니다. 다시 시도하세요. (worker_error)";
    }

    void error_lines()
    {
        QFETCH(QString, code);
        QFETCH(QString, line);
        QCOMPARE(error_line(code), line);
        // The row has no attempts, so nothing adds to the wording and the panel must contain
        // exactly the line that error_line gives for the code.
        QVERIFY(task_lines(row(8, "failed", 0, {{"error_code", toStd(code)}})).contains(line));
    }

    // A job whose request may have arrived (no answer came): its line says
    // what the attempt recorded, never a cut connection that did not happen.
    void unknownOutcomeLines_data()
    {
        test::add_request_outcome_rows({"job answered by a 502 page", "job read time-out"});
    }
    // Both rows use the same job status and the same error code. They differ in the transport
    // record alone, so the wording has to be drawn from that record.
    void unknownOutcomeLines()
    {
        QFETCH(QString, outcome);
        // The transport record the relay client keeps of each.
        const Json transport = outcome == u"job read time-out"
                                   ? Json{{"category", "read_timeout"}, {"http_status", nullptr}, {"error_code", "transport_timeout"}}
                                   : Json{{"category", "transport"}, {"http_status", 502}, {"error_code", "transport_network_error"},
                                          {"exception_chain", Json::array({Json{{"type", "JSONDecodeError"}}})}};
        const Json failed = row(8, "unknown", 0,
                                {{"error_code", "outcome_unknown"},
                                 {"attempts", Json::array({{{"request_id", "req-1"},
                                                            {"stage", "prepare"},
                                                            {"started_at", 0},
                                                            {"status", "error"},
                                                            {"error_code", "outcome_unknown"},
                                                            {"transport", transport}}})}});
        QO_VERIFY_OUTCOME_WORDS(task_lines(failed).join(u'\n'));
    }

    // A job in doubt whose last attempt never left (a retry while the relay
    // refused connections, after a request that may have been processed):
    // its words speak of that earlier request too.
    void doubtfulJobLines_data() { test::add_request_outcome_rows({"retry not sent after one that may have arrived"}); }
    // Each of these codes by itself means that nothing was sent, and error_line says so. The
    // status "unknown" has to change that, because the job as a whole may still have been
    // processed by the earlier request.
    void doubtfulJobLines()
    {
        for (const char* code : {"relay_unreachable", "relay_tls_failed", "proxy_refused"}) {
            const QStringList lines = task_lines(row(8, "unknown", 0, {{"error_code", code}}));
            QO_VERIFY_OUTCOME_WORDS(lines.join(u'\n'));
        }
    }

    // A scripted tray: the job text in chunks of 4,000 characters.
    void fetch_chunks()
    {
        const QString whole = QString(9000, QChar(u'가'));
        // The listed row carries a 300-character preview and the full length of 9,000. The gap
        // between the two is what tells the fetch to ask for the rest.
        Json listed = row(1, "completed", 0, {{"text", toStd(whole.left(300))}, {"text_length", 9000}});
        QList<Json> sent;
        // The lambda holds listed by reference, so assigning a new row later in the test changes
        // what the next list request returns. It also records each message in sent, which is how
        // fetched and skipped texts are told apart.
        TaskRequest request = [&](const Json& message, double) -> Json {
            sent << message;
            if (message["action"] == "list")
                return Json{{"ok", true}, {"jobs", Json::array({listed})}, {"more", false}};
            // Offsets count characters, not UTF-8 bytes; each letter here is three bytes long, so
            // a mix-up would show. The requests run 0 to 4000, 4000 to 8000 and 8000 to 9000, and
            // the last reply has a null next offset as the end mark.
            const qint64 offset = message["offset"].get<qint64>();
            const qint64 end = std::min<qint64>(9000, offset + 4000);
            return Json{{"ok", true},
                        {"text", toStd(whole.mid(offset, end - offset))},
                        {"next_offset", end < 9000 ? Json(end) : Json()}};
        };
        Json answer = fetch_task_page(request, Json::object(), Json::object());
        QCOMPARE(sent.size(), 4); // list + three chunks
        QVERIFY(!sent[0].contains("offset"));
        QCOMPARE(toQ(answer["jobs"][0]["text"].get<std::string>()), whole);
        // The same row again: the cached text is reused, nothing is fetched.
        Json cache = Json::object();
        // The cache is keyed by job id and holds the row from the earlier answer with its full
        // text. The new list reply still has just the preview, so the full text checked below can
        // come from the cache alone.
        cache[toStd(hex32(1))] = answer["jobs"][0];
        sent.clear();
        // The offset in the payload goes with the list request, where it selects the page. It is
        // separate from the offset of a text chunk.
        answer = fetch_task_page(request, Json{{"offset", 5}}, cache);
        QCOMPARE(sent.size(), 1);
        QCOMPARE(sent[0]["offset"].get<int>(), 5);
        QCOMPARE(toQ(answer["jobs"][0]["text"].get<std::string>()), whole);
        // A preview that is the whole text is never fetched.
        listed = row(1, "completed", 0, {{"text", "short"}, {"text_length", 5}});
        sent.clear();
        fetch_task_page(request, Json::object(), Json::object());
        QCOMPARE(sent.size(), 1);
        // Nor is a text the history log holds: the row keeps its preview.
        listed = row(1, "completed", 0, {{"text", toStd(whole.left(300))}, {"text_length", 9000}});
        sent.clear();
        // The set names job 1 as already in the log, and the cache is empty, so the set alone
        // prevents the three chunk requests. The merge can take the full text from the log entry.
        answer = fetch_task_page(request, Json::object(), Json::object(), LoggedJobs{toStd(hex32(1))});
        QCOMPARE(sent.size(), 1);
        QCOMPARE(toQ(answer["jobs"][0]["text"].get<std::string>()), whole.left(300));
    }

    // Each reply breaks one rule for a text of length 10 read from offset 0. A chunk of 4
    // characters must name 4 as the next offset, a null is allowed only once all 10 have arrived,
    // and 11 characters are too many. An empty chunk makes no progress, so accepting it could
    // repeat the same request without end.
    void fetch_bad_chunks_data()
    {
        QTest::addColumn<QByteArray>("chunk");
        QTest::newRow("next offset off by one") << QByteArray(R"({"ok": true, "text": "abcd", "next_offset": 5})");
        QTest::newRow("next offset missing before the end") << QByteArray(R"({"ok": true, "text": "abcd", "next_offset": null})");
        QTest::newRow("empty chunk") << QByteArray(R"({"ok": true, "text": "", "next_offset": 0})");
        QTest::newRow("chunk past the length") << QByteArray(R"({"ok": true, "text": "abcdefghijk", "next_offset": null})");
        QTest::newRow("chunk not text") << QByteArray(R"({"ok": true, "text": 12, "next_offset": 4})");
    }
    void fetch_bad_chunks()
    {
        QFETCH(QByteArray, chunk);
        const Json listed = row(1, "completed", 0, {{"text", "ab"}, {"text_length", 10}});
        TaskRequest request = [&](const Json& message, double) -> Json {
            if (message["action"] == "list")
                return Json{{"ok", true}, {"jobs", Json::array({listed})}, {"more", false}};
            return json::parse(chunk);
        };
        // One bad chunk fails the whole list answer. The window gets the connection error and no
        // jobs, so a text that was cut or joined wrongly cannot pass for a complete result.
        const Json answer = task_answer(request, QStringLiteral("list"), Json::object(), Json::object());
        QVERIFY(answer == (Json{{"ok", false}, {"error", TASK_CONNECTION_ERROR}}));
    }

    // The tray's bare failure codes reach the window's footer as words.
    void codes_become_words_data()
    {
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("shown");
        QTest::newRow("invalid command") << "invalid_command"
                                         << "작업 요청을 처리할 수 없습니다. 앱을 다시 실행한 뒤 다시 시도하세요.";
        QTest::newRow("request failed") << "request_failed" << "작업 요청을 처리하지 못했습니다. 잠시 후 다시 시도하세요.";
        // A code without words of its own gets the general failure text, so the user never sees
        // the bare code. The next row shows that a readable sentence passes through unchanged.
        QTest::newRow("another code") << "busy" << QString::fromUtf8(TASK_REQUEST_FAILED);
        QTest::newRow("words stay") << "이미 처리 중인 작업입니다." << "이미 처리 중인 작업입니다.";
    }
    void codes_become_words()
    {
        QFETCH(QString, error);
        QFETCH(QString, shown);
        TaskRequest refusing = [&](const Json&, double) -> Json { return Json{{"ok", false}, {"error", toStd(error)}}; };
        // The translation must not depend on the action, so each code is sent through three
        // different ones.
        for (const char* action : {"retry", "check", "copy"})
            QCOMPARE(toQ(task_answer(refusing, QString::fromLatin1(action), Json{{"id", "x"}}, Json())["error"]
                             .get<std::string>()),
                     shown);
    }

    // A refusal and a broken connection are different failures. A refusal keeps the tray's own
    // words, while an exception is caught and turned into a fixed error answer, so callers check
    // one "ok" field and need no try block. Requests to the main window have their own connection
    // text.
    void failures_become_answers()
    {
        TaskRequest refusing = [](const Json&, double) -> Json { return Json{{"ok", false}, {"error", "작업을 찾을 수 없습니다."}}; };
        QVERIFY(task_answer(refusing, QStringLiteral("retry"), Json{{"id", "x"}}, Json())
                == (Json{{"ok", false}, {"error", "작업을 찾을 수 없습니다."}}));
        TaskRequest throwing = [](const Json&, double) -> Json { throw std::runtime_error("no tray"); };
        QVERIFY(task_answer(throwing, QStringLiteral("check"), Json{{"id", "x"}}, Json())
                == (Json{{"ok", false}, {"error", TASK_CONNECTION_ERROR}}));
        QVERIFY(main_answer(throwing, Json{{"command", "show"}}) == (Json{{"ok", false}, {"error", MAIN_CONNECTION_ERROR}}));
    }
};

// Starts the tests with a QCoreApplication, so no display is needed. The moc include after it is
// required because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestHistoryModel)
#include "test_history_model.moc"
