// The first pass's reading of an answer before delivery: the cut-off table,
// the function call resolved into clipboard text and event, the result
// notice title, the storage routing text and the antibiotic reference block.
#include "core/capture/ai_pipeline.h"
#include "core/capture/capture_flow.h"
#include "core/capture/specimen_first_pass.h"
#include "core/records/panel_contracts.h"
#include "temp_home.h"
#include "utils/paths.h"
#include "utils/settings.h"

#include <QtTest>

using namespace qo;
using namespace qo::capture;

// Lets QVariant hold a Json, which addColumn<Json> and QFETCH(Json, ...) depend on. The macro has
// to stand at global scope with the qualified type name, so it comes before the anonymous
// namespace.
Q_DECLARE_METATYPE(qo::Json)

namespace {

// Wraps a tool name and its arguments in the call shape handed to the functions under test. The id
// is constant because no check here reads it.
Json call(const char* name, const Json& args) { return Json{{"name", name}, {"args", args}, {"id", "c1"}}; }

// A value that is not a string becomes a null QString, which QCOMPARE treats as equal to an empty
// one. A wrong type therefore shows up as a text mismatch instead of a JSON exception.
QString str(const Json& value) { return value.is_string() ? QString::fromStdString(value.get<std::string>()) : QString(); }

} // namespace

// Qt Test runs a slot once for each row of the matching _data slot, and slots without one run
// once. Only antibioticGuidance works on files; the other slots pass their input straight to the
// functions and compare what comes back.
class TestCaptureFlowFirstPass : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // An incomplete capture can be signalled by a marker inside the text or by a function call,
    // and the rows cover both. Column names must match the QFETCH names in incompleteCapture.
    void incompleteCapture_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<Json>("functionCall");
        QTest::addColumn<bool>("incomplete");
        QTest::addColumn<QString>("detail");
        QTest::newRow("complete answer") << QStringLiteral("WBC 12.3") << Json() << false << QString();
        QTest::newRow("other call") << QStringLiteral("x") << call("prepare_specimen_result", Json::object()) << false
                                    << QString();
        // Only what follows the marker becomes the detail: the line before it is dropped and the
        // surrounding spaces are trimmed.
        QTest::newRow("marker with its own detail")
            << QStringLiteral("앞부분\n[[INCOMPLETE_CAPTURE]]  표 아래가 잘렸습니다. ") << Json() << true
            << QStringLiteral("표 아래가 잘렸습니다.");
        // The detail is built from three parts, one per line. Section names are trimmed and the
        // empty one skipped, so three entries give "Bacteria, Resistance"; the last visible row
        // follows; the panel type then supplies the first and last row named in the recapture
        // hint.
        QTest::newRow("call with sections and row")
            << QString()
            << call("report_incomplete_capture",
                    {{"missing_sections", {" Bacteria ", "", "Resistance"}},
                     {"last_visible_row", "Influenza B"},
                     {"panel_type", "respiratory_virus_qualitative"}})
            << true
            << QStringLiteral("누락: Bacteria, Resistance\n마지막으로 보인 행: Influenza B\n"
                              "→ \"Adenovirus\"부터 \"Mycoplasma pneumo\"까지 전체 표를 다시 캡처하세요.");
        // The arguments are an array, not an object, yet the call still counts as a report. With
        // no panel to name rows from, the hint falls back to the general wording, and the text "x"
        // does not appear in it.
        QTest::newRow("call with nothing usable")
            << QStringLiteral("x") << call("report_incomplete_capture", Json::array()) << true
            << QStringLiteral("→ 결과표의 첫 행부터 마지막 행까지 모두 포함해 다시 캡처하세요.");
        // The limit counts characters, not UTF-8 bytes: 500 Hangul syllables of one QChar each are
        // cut to 400, which would be 1200 bytes.
        QTest::newRow("detail cut to 400")
            << QStringLiteral("[[INCOMPLETE_CAPTURE]]") + QString(500, QChar(0xD55C)) << Json() << true
            << QString(400, QChar(0xD55C));
    }
    void incompleteCapture()
    {
        QFETCH(QString, text);
        QFETCH(Json, functionCall);
        QFETCH(bool, incomplete);
        QFETCH(QString, detail);
        const Json report = detect_incomplete_capture(text, functionCall);
        // A null report means the capture is complete, so the detail is read only for rows that
        // expect a report.
        QCOMPARE(!report.is_null(), incomplete);
        if (incomplete)
            QCOMPARE(str(report["detail"]), detail);
    }

    void functionCallResolution_data()
    {
        QTest::addColumn<bool>("saving");
        QTest::addColumn<Json>("functionCall");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("eventType");
        QTest::addColumn<QString>("title");
        const Json missing = {{"kind", "sputum"},
                              {"test", "culture"},
                              {"save_target", "culture"},
                              {"culture_positive", false},
                              {"organism_present", false},
                              {"reason", "not_found"},
                              {"formatted_text", "등록번호 없는 배양 결과"}};
        // Differs from the missing registration in its reason and in having no formatted_text, so
        // the resolved text has to fall back to the model's answer.
        Json conflict = missing;
        conflict["reason"] = "multiple_found";
        conflict.erase("formatted_text");
        // Uses the same call as the missing registration row, so only save_specimen accounts for
        // the untouched answer, the absent event and the unchanged title.
        QTest::newRow("saving off ignores the call")
            << false << call("report_missing_registration", missing) << QStringLiteral("답변") << QString()
            << QStringLiteral("제목");
        QTest::newRow("no call") << true << Json() << QStringLiteral("답변") << QString() << QStringLiteral("제목");
        QTest::newRow("missing registration")
            << true << call("report_missing_registration", missing) << QStringLiteral("등록번호 없는 배양 결과")
            << QStringLiteral("missing_registration") << QStringLiteral("등록번호 없어 저장 안 됨 - 클립보드만 복사");
        // The reason selects the event: not_found gives missing_registration, multiple_found gives
        // registration_conflict. The conflict leaves the title as it was.
        QTest::newRow("two registration numbers")
            << true << call("report_missing_registration", conflict) << QStringLiteral("답변")
            << QStringLiteral("registration_conflict") << QStringLiteral("제목");
        // With formatted_text as its only argument the candidate is rejected, but that text still
        // replaces the answer, so the user has something to paste.
        QTest::newRow("candidate that fails validation")
            << true << call("prepare_specimen_result", {{"formatted_text", "후보 본문"}}) << QStringLiteral("후보 본문")
            << QStringLiteral("validation_error") << QStringLiteral("검체 저장 보류 - 클립보드 복사됨");
        QTest::newRow("another tool") << true << call("lookup", Json::object()) << QStringLiteral("답변")
                                      << QStringLiteral("ignored") << QStringLiteral("제목");
    }
    void functionCallResolution()
    {
        QFETCH(bool, saving);
        QFETCH(Json, functionCall);
        QFETCH(QString, text);
        QFETCH(QString, eventType);
        QFETCH(QString, title);
        const SpecimenFirstPass first = prepare_specimen_function_call(QStringLiteral("답변"), functionCall,
                                                                       settings::parse({{"save_specimen", saving}}));
        QCOMPARE(first.text, text);
        // Without a resolved call the event is not an object, and it is read as an empty type
        // instead of being indexed.
        QCOMPARE(first.event.is_object() ? str(first.event["type"]) : QString(), eventType);
        // No row here yields a candidate; candidateOfTheSeparateVirusPcr covers the accepted case.
        QVERIFY(!first.candidate);
        QCOMPARE(notification_title_for_result(QStringLiteral("제목"), first.event), title);
    }

    // The separate 19-virus PCR filed by the model as the 24-virus panel is
    // corrected before it becomes the candidate; the notice body of a
    // validation failure says so in front of the text.
    void candidateOfTheSeparateVirusPcr()
    {
        const records::PanelContract* contract = records::find_panel_contract(QStringLiteral("respiratory_virus_pcr"));
        Json rows = Json::array();
        Json sections = Json::array();
        // Rows and section labels are taken from the contract itself, so the submitted coverage is
        // complete and follows later changes to the panel. Each row's source_image_index of 1
        // matches the result_image_indices given below.
        for (const records::PanelSection& section : contract->sections) {
            sections.push_back(section.label.toStdString());
            for (const QString& row : section.rows)
                rows.push_back(Json{{"section", section.label.toStdString()}, {"analyte", row.toStdString()},
                                    {"status", "not_detected"}, {"result_text", "Not Detected"},
                                    {"source_image_index", 1}});
        }
        // The call names the wrong panel type, test and kind on purpose, while its rows are those
        // of respiratory_virus_pcr.
        const Json args = {{"regnum", "01234567"}, {"kind", "sputum"}, {"test", "respiratory_pcr_panel"},
                           {"save_target", "respiratory_pcr_panel"}, {"formatted_text", "PCR 결과"},
                           {"panel_coverages", Json::array({Json{{"panel_type", "respiratory_virus_qualitative"},
                                                                 {"metadata_visible", {"accession_date", "specimen"}},
                                                                 {"observed_sections", sections},
                                                                 {"analyte_results", rows},
                                                                 {"result_image_indices", {1}}}})}};
        const SpecimenFirstPass first = prepare_specimen_function_call(
            QStringLiteral("답변"), call("prepare_specimen_result", args), settings::parse({{"save_specimen", true}}));
        QVERIFY(first.candidate);
        QCOMPARE(records::enumName(first.candidate->test()), QStringLiteral("respiratory_virus_pcr"));
        QCOMPARE(records::enumName(first.candidate->kind()), QStringLiteral("nasal_swab"));
        // The event must carry the corrected kind too, not the submitted "sputum".
        QCOMPARE(first.event["kind"], Json("nasal_swab"));

        QCOMPARE(notification_body_for_result(QStringLiteral("본문"), Json{{"type", "validation_error"}}),
                 QStringLiteral("검체 저장 보류: 구조화 데이터 검증 실패\n\n본문"));
        // The event brings no error text, so the body shows "unknown error" in its place.
        QCOMPARE(notification_body_for_result(QStringLiteral("본문"), Json{{"type", "save_error"}}),
                 QStringLiteral("저장 실패: unknown error\n\n본문"));
        QCOMPARE(notification_body_for_result(QStringLiteral("본문"), Json{{"type", "save_pending"}}),
                 QStringLiteral("본문"));
    }

    void routingText()
    {
        // One shared line and one block owned by key 1. The marker lines themselves must not reach
        // the resulting text.
        const Json pack = {{"specimen_routing", "공통 규칙\n<!-- auto:1 -->\n1번 전용\n<!-- /auto -->\n"}};
        // An entry of another mode takes the pack's routing with every owned block kept.
        QCOMPARE(specimen_routing_for(Json{{"user", "u"}}, pack), QStringLiteral("공통 규칙\n1번 전용\n"));
        // A compiled Auto with its own routing keeps it.
        const Json compiled = {{"user", "u"}, {"_auto_keys", {"1"}}, {"specimen_routing", "자체 규칙"}};
        QCOMPARE(specimen_routing_for(compiled, pack), QStringLiteral("자체 규칙"));
        // A compiled Auto whose modules gave no routing falls back to the shared rules.
        Json bare = compiled;
        // Routing that holds only a line break counts as none. Block 1 stays in the fallback text,
        // and this entry's _auto_keys lists "1".
        bare["specimen_routing"] = "\n";
        QCOMPARE(specimen_routing_for(bare, pack), QStringLiteral("공통 규칙\n1번 전용\n"));
        QCOMPARE(specimen_routing_for(Json{{"user", "u"}}, Json::object()), QString());
    }

    void antibioticGuidance()
    {
        test::TempHome home;
        // Has to follow the creation of the temporary home, so that the next base directory lookup
        // resolves there and not to a path cached earlier.
        paths::reset_base_dir_cache();
        const QString rules = home.baseDir() + QStringLiteral("/clinical_rules/antibiotics.yaml");
        // Turns the outcome of a load into a comparable string: the error's message, or an empty
        // string when nothing was thrown.
        const auto message = [] {
            try {
                load_antibiotic_guidance();
            } catch (const Error& e) {
                return e.message();
            }
            return QString();
        };
        QCOMPARE(message(), QStringLiteral("항생제 기준 파일을 읽지 못했습니다: ") + rules);
        // Readable YAML, but an empty list instead of a map, which gets a different message from
        // the unreadable file above.
        test::writeFile(rules, "[]\n");
        QCOMPARE(message(), QStringLiteral("항생제 기준 파일이 비어 있거나 잘못되었습니다: ") + rules);
        test::writeFile(rules, "formulary:\n  cefazolin: 원내\nreviewed_at: 2026-01-05\nother: ignored\n");
        const Json guidance = load_antibiotic_guidance();
        QCOMPARE(guidance.size(), 2u);
        // reviewed_at comes first although the file lists formulary first. The prompt check below
        // relies on this order, as its reference block opens with that key.
        QCOMPARE(guidance.begin().key(), std::string("reviewed_at"));

        // The date is passed in, so the expected prompt does not depend on the day the test runs.
        const Json entry = with_antibiotic_guidance(Json{{"system", "s"}, {"user", "지시"}}, guidance, QDate(2026, 3, 4));
        QCOMPARE(entry["google_search"], Json(true));
        const QString user = str(entry["user"]);
        // The entry's own instruction stays in front, followed by the date and then the reference
        // block. The prefix stops at "reviewed_at: ", leaving the formatting of the value open.
        QVERIFY2(user.startsWith(QStringLiteral("지시\n\n[판단 기준일]\n2026-03-04 (Asia/Seoul 오늘 날짜)\n\n"
                                                "[원내 가용성 참고 — 임상적 적절성 근거가 아니라 보유 여부 확인용]\n"
                                                "reviewed_at: ")),
                 qPrintable(user));
        QVERIFY(user.contains(QStringLiteral("cefazolin: 원내")));
        QVERIFY(!user.contains(QStringLiteral("other")));
        paths::reset_base_dir_cache();
    }
};

// Runs under QCoreApplication, so no display is needed. The .moc include after it is required
// because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestCaptureFlowFirstPass)
#include "test_capture_flow_first_pass.moc"
