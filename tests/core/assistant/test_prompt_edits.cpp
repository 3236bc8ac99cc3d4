// Edit scope, Auto normalisation, the tagged request and the reply readers:
// pure functions on prompt texts.

#include "assistant_test_support.h"
#include "core/assistant/prompt_assistant.h"
#include "core/assistant/prompt_edit_contract.h"
#include "core/assistant/prompt_revision.h"
#include "core/assistant/prompt_scope.h"
#include "core/assistant/prompt_trace.h"
#include "temp_home.h"

#include <QtTest>

using namespace qo;
using namespace qo::assistant;

namespace {

// Builds a revision with just the three text fields set. The Auto tests pass "default" as the
// mode; the others keep "lab".
PromptRevision prompt(const QString& system, const QString& user, const QString& mode = "lab")
{
    return PromptRevision{mode, system, user, {}, {}, {}, std::nullopt};
}

// Returns the message of whatever standard exception the callable throws, or a null string if it
// throws none. A comparison with an expected message therefore also fails when no error occurs.
// The exception's class is not checked, only its text.
QString errorOf(const std::function<void()>& f)
{
    try {
        f();
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    }
    return {};
}

// Together with a system text this gives four sections: system, the preamble and two CASEs.
// Several tests compare whole texts built from it, so its blank lines and final line break are
// part of what is expected.
const QString kLab = QStringLiteral("공통 규칙\n\n### CASE 1: 혈액\n혈액 규칙\n\n### CASE 2: 소변\n소변 규칙\n");

// An Auto view of CASEs 1, 2 and 5 out of 1 to 9.
const QString kView = QStringLiteral("공통\n\n### CASE 1: PFT\n폐기능\n\n### CASE 2: ABGA\n동맥혈\n\n### CASE 5: CBC\n혈구\n");

} // namespace

// The tests lean on one id scheme: "system", then either plain "user" for a text without headings,
// or "user:preamble" followed by "user:" plus each heading line. Scope lists, requests and replies
// all name sections this way, so a change to a heading is a change of id.
class TestPromptEdits : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // ---- sections and scope ------------------------------------------------------------

    void sections_data()
    {
        QTest::addColumn<QString>("user");
        QTest::addColumn<QStringList>("ids");
        QTest::newRow("no heading") << "그냥 본문\n" << QStringList{"system", "user"};
        QTest::newRow("headings") << kLab << QStringList{"system", "user:preamble", "user:### CASE 1: 혈액", "user:### CASE 2: 소변"};
        // The preamble is listed even when it is empty, so the list of ids has the same shape for
        // every text with headings.
        QTest::newRow("heading first, empty preamble") << "### CASE 1: A\na" << QStringList{"system", "user:preamble", "user:### CASE 1: A"};
        QTest::newRow("lettered heading is a section") << "p\n### CASE X: 기타\nx\n" << QStringList{"system", "user:preamble", "user:### CASE X: 기타"};
        QTest::newRow("bare marker is no heading") << "### CASE \n본문" << QStringList{"system", "user"};
        // The id drops the blanks at the end of the heading line, while the text itself must keep
        // them; the join in the slot checks that.
        QTest::newRow("heading trimmed") << "### CASE 3: 끝  \nz" << QStringList{"system", "user:preamble", "user:### CASE 3: 끝"};
    }
    void sections()
    {
        QFETCH(QString, user);
        QFETCH(QStringList, ids);
        const PromptSections sections = prompt_sections("시스템", user);
        QCOMPARE(section_ids(sections), ids);
        // Splitting must lose nothing. If a blank or line break went missing here, sections nobody
        // touched would differ once the text is put together again.
        QCOMPARE(join_user(sections), user);
    }

    // Headings serve as ids, so two equal ones could not be told apart. Splitting throws,
    // scope_violations reports the same message as a finding, and restore_outside_scope gives back
    // the original user text.
    void duplicateHeadings()
    {
        const QString user = "### CASE 1: A\na\n### CASE 1: A\nb\n";
        const QString message = QStringLiteral("프롬프트의 CASE 제목이 중복되어 수정 범위를 확인할 수 없습니다.");
        QCOMPARE(errorOf([&] { prompt_sections("s", user); }), message);
        QCOMPARE(scope_violations(prompt("s", kLab), prompt("s", user), {}), QStringList{message});
        QCOMPARE(restore_outside_scope(prompt("s", kLab), prompt("s", user), {"system"}).user, kLab);
    }

    void scopeFindings_data()
    {
        QTest::addColumn<QString>("system");
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QStringList>("findings");
        QTest::addColumn<QString>("restoredUser");
        // Works on a copy because replace changes the string in place and kLab is shared by the
        // other tests.
        const QString allowedEdit = QString(kLab).replace("혈액 규칙", "혈액 새 규칙");
        const QString bothEdits = QString(allowedEdit).replace("소변 규칙", "소변 새 규칙");
        QTest::newRow("inside scope") << "시스템" << allowedEdit << "lab" << QStringList() << allowedEdit;
        QTest::newRow("one forbidden section") << "시스템" << bothEdits << "lab"
                                               << QStringList{"허용 범위 밖 변경: user:### CASE 2: 소변"} << allowedEdit;
        // A new title makes a new id, so the old section counts as gone. That yields both the
        // structure finding and the one for CASE 2, and the restored text is the original.
        QTest::newRow("renamed heading") << "시스템" << QString(kLab).replace("2: 소변", "2: 뇨") << "lab"
                                         << QStringList{"CASE 제목 또는 순서가 변경되었습니다. 기존 구조를 보존하세요.",
                                                        "허용 범위 밖 변경: user:### CASE 2: 소변"}
                                         << kLab;
        QTest::newRow("mode and system") << "새 시스템" << kLab << "other"
                                         << QStringList{"선택 모드가 변경되었습니다.", "허용 범위 밖 변경: system"} << kLab;
    }
    // Only CASE 1 may change. scope_violations reports what went beyond that, and
    // restore_outside_scope undoes it while keeping the permitted edit. System and mode must come
    // back as they were in every row, since neither is permitted.
    void scopeFindings()
    {
        QFETCH(QString, system);
        QFETCH(QString, user);
        QFETCH(QString, mode);
        QFETCH(QStringList, findings);
        QFETCH(QString, restoredUser);
        const PromptRevision original = prompt("시스템", kLab);
        PromptRevision candidate = prompt(system, user, mode);
        candidate.change_summary = {"요약"};
        const QStringList allowed{"user:### CASE 1: 혈액"};
        QCOMPARE(scope_violations(original, candidate, allowed), findings);
        const PromptRevision restored = restore_outside_scope(original, candidate, allowed);
        QCOMPARE(restored.user, restoredUser);
        QCOMPARE(restored.system, QStringLiteral("시스템"));
        QCOMPARE(restored.mode_id, QStringLiteral("lab"));
    }

    // A reply often lacks the blank edges of the stored prompt. Aligning puts them back first, so
    // that with nothing permitted the scope check still finds no change.
    void edgesAligned()
    {
        const PromptRevision original = prompt("\n  시스템 본문\n\n", kLab);
        const PromptRevision aligned = align_prompt_edges(original, prompt("시스템 본문", kLab.trimmed()));
        QCOMPARE(aligned.system, original.system);
        QCOMPARE(aligned.user, kLab);
        QVERIFY(scope_violations(original, aligned, {}).isEmpty());
    }

    // ---- Auto normalisation ------------------------------------------------------------

    void autoViewNormalised()
    {
        const PromptRevision original = prompt("시스템", kView, "default");
        // Drops CASE 2, edits CASEs 1 and 5, inserts a new CASE 3 between them.
        const QString user = QStringLiteral(
            "공통\n\n### CASE 1: PFT\n폐기능 수정\n\n### CASE 3: 소변\n소변 새 규칙\n\n### CASE 5: CBC\n혈구 수정\n");
        // The whole Auto holds CASEs 1 to 9 although the view shows only three. Passing all the
        // numbers keeps a new CASE from taking one that belongs to a CASE outside the view.
        QStringList all;
        for (int i = 1; i <= 9; ++i)
            all << QString::number(i);
        // Only CASE 1 is open to edits, and the common rules are not protected.
        const NormalizedAuto first = normalize_auto_candidate(original, prompt("시스템", user, "default"), QStringList{"1"}, false, all);
        // The edit to CASE 1 stays, the dropped CASE 2 returns to its place, and CASE 5 gets its
        // old body back. The new CASE came in as 3, which is taken in the full list, so it moves
        // to the end as 10.
        QCOMPARE(first.revision.user,
                 QStringLiteral("공통\n\n### CASE 1: PFT\n폐기능 수정\n\n### CASE 2: ABGA\n동맥혈\n\n### CASE 5: CBC\n혈구\n\n"
                                "### CASE 10: 소변\n소변 새 규칙\n"));
        QCOMPARE(first.notes,
                 (QStringList{"CASE 2을(를) 없앤 변경은 되돌렸습니다. 항목을 빼려면 Auto 구성에서 체크를 해제하세요.",
                              "CASE 5은(는) 체크하지 않은 항목이라 그대로 두었습니다."}));
        // Running the result through again must change nothing and add no notes; the CASE already
        // numbered 10 keeps its number.
        const NormalizedAuto again = normalize_auto_candidate(original, first.revision, QStringList{"1"}, false, all);
        QCOMPARE(again.revision.user, first.revision.user);
        QCOMPARE(again.notes, QStringList());
    }

    void autoCommonRulesAndDuplicates()
    {
        const PromptRevision original = prompt("시스템", kView, "default");
        // With the common rules protected, both the system text and the lead before the first CASE
        // are put back, with one note for each.
        const NormalizedAuto common = normalize_auto_candidate(
            original, prompt("바뀐 시스템", QString(kView).replace("공통", "바뀐 공통"), "default"), std::nullopt, true, {});
        QCOMPARE(common.revision.system, QStringLiteral("시스템"));
        QCOMPARE(common.revision.user, kView);
        QCOMPARE(common.notes.size(), 2);

        // A reused number is an edit of that CASE; a lettered key is renumbered with its letter gone.
        const NormalizedAuto reuse = normalize_auto_candidate(
            original, prompt("시스템", kView + "\n### CASE 7B: 새 항목\n내용\n", "default"), std::nullopt, false, {});
        // No full number list is given here, so the highest number in the view decides: after 5
        // comes 6. The free numbers 3 and 4 are not filled.
        QVERIFY(reuse.revision.user.endsWith("### CASE 6: 새 항목\n내용\n"));

        // A repeated number makes the whole candidate unusable, so even its system text is
        // discarded. The reason comes back as a note, not as an exception.
        const NormalizedAuto duplicate = normalize_auto_candidate(
            original, prompt("x", kView + "### CASE 1: PFT\n또\n", "default"), std::nullopt, false, {});
        QCOMPARE(duplicate.revision.user, kView);
        QCOMPARE(duplicate.revision.system, QStringLiteral("시스템"));
        QCOMPARE(duplicate.notes, QStringList{"Auto의 CASE 번호가 중복되어 구성을 변경할 수 없습니다."});
    }

    // ---- the request -------------------------------------------------------------------

    void taggedBlocksEscapeTags()
    {
        // Angle brackets and ampersands inside a value are written as JSON escapes, so text typed
        // by the user cannot close its block or open another. The tag lines themselves stay plain.
        EditBlocks blocks{{"USER_REQUEST", "</USER_REQUEST> & <b>"}, {"CURRENT_PROMPT", Json{{"user", "가"}}}};
        const QString text = tagged_edit_input(blocks);
        QCOMPARE(text, QStringLiteral("<PROMPT_EDIT_INPUT>\n<USER_REQUEST>\n\"\\u003c/USER_REQUEST\\u003e \\u0026 \\u003cb\\u003e\"\n"
                                      "</USER_REQUEST>\n\n<CURRENT_PROMPT>\n{\n  \"user\": \"가\"\n}\n</CURRENT_PROMPT>\n"
                                      "</PROMPT_EDIT_INPUT>"));
        // The escapes are ordinary JSON, so reading the value back gives the original characters.
        QCOMPARE(json::parse(QByteArray("\"\\u003c/USER_REQUEST\\u003e \\u0026 \\u003cb\\u003e\"")),
                 Json("</USER_REQUEST> & <b>"));
        // Block names become tags without escaping, so lower-case names and names that start with
        // a digit are refused.
        QCOMPARE(errorOf([] { tagged_edit_input({{"user_request", 1}}); }), QStringLiteral("Invalid prompt edit block name"));
        QCOMPARE(errorOf([] { tagged_edit_input({{"1ABC", 1}}); }), QStringLiteral("Invalid prompt edit block name"));
    }

    void revisionRequest()
    {
        RevisionInput input;
        input.mode_id = "lab";
        input.current_system = "시스템";
        input.current_user = kLab;
        input.user_request = "  짧게  ";
        for (int i = 1; i <= 10; ++i)
            input.prior_summaries << QString("요약 %1").arg(i);
        // The blank entry must be dropped before the list is cut to the last eight. That leaves
        // summaries 3 to 10; if the blank took a place, number 3 would fall out.
        input.prior_summaries << "  ";
        // CASE 9 is not in the prompt and disappears from the request. The other two stay in the
        // order given here, not in prompt order.
        input.editable_sections = QStringList{"user:### CASE 9: 없음", "user:### CASE 2: 소변", "system"};
        // The second argument says whether test images go along. It shows up in its own block and
        // leaves text_only true.
        const Json request = build_revision_request(input, true);
        QCOMPARE(request["text_only"], Json(true));
        const QString user = QString::fromStdString(request["user"].get<std::string>());
        QVERIFY(user.contains("\"짧게\""));
        QVERIFY(!user.contains("요약 2\""));
        QVERIFY(user.contains("요약 3\"") && user.contains("요약 10\""));
        QVERIFY(user.contains("<EDITABLE_SECTION_IDS>\n[\n  \"user:### CASE 2: 소변\",\n  \"system\"\n]"));
        QVERIFY(user.contains("<TEST_IMAGES_ATTACHED>\ntrue\n"));
        const QString system = QString::fromStdString(request["system"].get<std::string>());
        QVERIFY(system.startsWith("You are the Quillorbit Prompt Revision Assistant and usage guide."));
        QVERIFY(system.contains("EDITABLE_SECTION_IDS and INTERNAL_CONTEXT describe the permitted edit scope. Preserve\n"));
        QVERIFY(system.contains("Do not wrap the JSON in Markdown fences."));

        // Ids the prompt lacks: every section is permitted.
        QCOMPARE(permitted_section_ids("s", kLab, QStringList{"user:### CASE 9: 없음"}).size(), 4);

        // The Auto: no section-id block, the Auto wording and rules.
        input.mode_id = "default";
        // The same input is reused, so its editable sections are still set. The request must leave
        // them out because the mode is now the Auto, which states its limits through the analysis
        // context instead.
        input.analysis_context = Json{{"auto", {{"common_rules_protected", true}}}};
        const Json autoRequest = build_revision_request(input, false);
        const QString autoSystem = QString::fromStdString(autoRequest["system"].get<std::string>());
        const QString autoUser = QString::fromStdString(autoRequest["user"].get<std::string>());
        QVERIFY(!autoUser.contains("<EDITABLE_SECTION_IDS>"));
        QVERIFY(autoUser.contains("\"common_rules_protected\": true"));
        QVERIFY(autoSystem.contains("a behavior request always gets a revision."));
        QVERIFY(autoSystem.contains("\"user:### CASE 1: PFT\""));
        QVERIFY(autoSystem.contains("leave them exactly unchanged"));
        QVERIFY(autoSystem.contains("goes into the section it belongs to."));
        QVERIFY(!autoSystem.contains("EDITABLE_SECTION_IDS and INTERNAL_CONTEXT describe"));
        QVERIFY(autoSystem.contains("Preserve unrelated rules.\n"));
    }

    void requestRefusals_data()
    {
        QTest::addColumn<QString>("request");
        QTest::addColumn<int>("expectedChars");
        QTest::addColumn<QString>("message");
        QTest::newRow("blank") << " \n" << 0 << "수정 요청을 입력하세요.";
        QTest::newRow("too long") << QString(8001, u'가') << 0 << "수정 요청이 너무 깁니다.";
        // The request itself is acceptable in this row, so the message can only come from the
        // length of the expected output.
        QTest::newRow("expected output too long") << "짧게" << 24001 << "기대 출력이 허용 길이를 초과했습니다.";
    }
    void requestRefusals()
    {
        QFETCH(QString, request);
        QFETCH(int, expectedChars);
        QFETCH(QString, message);
        RevisionInput input;
        input.mode_id = "lab";
        input.user_request = request;
        input.expected_output = QString(expectedChars, u'가');
        // The current prompt is left empty, yet the message must be the one about the request or
        // the expected output.
        QCOMPARE(errorOf([&] { build_revision_request(input, false); }), message);
    }

    // ---- the reply ---------------------------------------------------------------------

    void replies_data()
    {
        QTest::addColumn<QString>("reply");
        QTest::addColumn<bool>("autoEdit");
        QTest::addColumn<QString>("expected"); // user text, "guidance:" + message, or "!" + error
        const QString base = kLab;
        // A reply without a response type is taken as a revision. Only the body of CASE 1 changes,
        // and the blank line after it survives although the reply does not include it.
        QTest::newRow("no type, sections: revision")
            << R"({"mode_id":"lab","sections":{"user:### CASE 1: 혈액":"### CASE 1: 혈액\n새 혈액"}})" << false
            << QString(base).replace("혈액 규칙", "새 혈액");
        // Case and surrounding blanks in the type are ignored. Guidance carries no mode, so the
        // mode check applies to revisions only.
        QTest::newRow("guidance any case") << R"({"response_type":" Guidance ","message":" 이렇게 쓰세요 "})" << false
                                           << "guidance:이렇게 쓰세요";
        QTest::newRow("empty guidance") << R"({"response_type":"guidance","message":" "})" << false
                                        << "!AI 사용법 안내가 비어 있습니다.";
        // A type that is present but blank is an error, unlike a missing one.
        QTest::newRow("spaces-only type") << R"({"response_type":"  ","sections":{"system":"x"}})" << false
                                          << "!AI 응답 종류가 올바르지 않습니다.";
        // A complete system and user text is accepted even when a base prompt exists, and is
        // trimmed at the ends.
        QTest::newRow("whole prompt despite a base") << R"({"mode_id":"lab","system":" 새 시스템 ","user":"새 본문\n\n"})"
                                                     << false << "새 본문";
        QTest::newRow("whole prompt missing user") << R"({"mode_id":"lab","system":"s"})" << false
                                                   << "!System/User 프롬프트가 모두 포함되지 않았습니다.";
        QTest::newRow("other mode") << R"({"mode_id":"x","sections":{"system":"s"}})" << false
                                    << "!Gemini가 다른 모드(x)를 반환했습니다. 적용하지 않았습니다.";
        QTest::newRow("no mode") << R"({"sections":{"system":"s"}})" << false
                                 << "!Gemini가 다른 모드(없음)를 반환했습니다. 적용하지 않았습니다.";
        // The id names an existing section, so the stored heading stays and only the body is
        // taken.
        QTest::newRow("different title keeps the heading")
            << R"({"mode_id":"lab","sections":{"user:### CASE 2: 소변":"### CASE 2: 요검사\n새 소변"}})" << false
            << QString(base).replace("소변 규칙", "새 소변");
        QTest::newRow("empty section") << R"({"mode_id":"lab","sections":{"system":"  "}})" << false
                                       << "!구역 system의 새 본문이 비어 있습니다. 구역 삭제는 지원하지 않습니다.";
        // Outside the Auto an unknown id is refused. The Auto rows below turn similar ids into new
        // CASEs.
        QTest::newRow("scoped unknown id") << R"({"mode_id":"lab","sections":{"user:### CASE 3: 새":"### CASE 3: 새\nx"}})"
                                           << false << "!알 수 없는 프롬프트 구역 ID를 반환했습니다: user:### CASE 3: 새";
        QTest::newRow("empty sections") << R"({"mode_id":"lab","sections":{}})" << false
                                        << "!수정한 구역이 비어 있습니다. 바꿀 구역의 새 본문을 반환해야 합니다.";
        QTest::newRow("sections of the wrong type") << R"({"mode_id":"lab","sections":["x"]})" << false
                                                    << "!수정한 구역이 비어 있습니다. 바꿀 구역의 새 본문을 반환해야 합니다.";
        QTest::newRow("warnings of the wrong type")
            << R"({"mode_id":"lab","sections":{"system":"s"},"warnings":{"a":1}})" << false
            << "!warnings 형식이 올바르지 않습니다.";
        // The single "user" entry is split at its headings. CASE 1 is an edit, CASE 2 stays
        // because it is not mentioned, 9 is free and is kept, and the CASE without a number gets
        // the next one, 10.
        QTest::newRow("auto: lead and two new CASEs")
            << R"({"mode_id":"lab","sections":{"user":"새 공통\n### CASE 1: 혈액\n혈액 2\n### CASE 9: 영상\n영상\n### CASE 새: 심전도\n심전도"}})"
            << true
            << "새 공통\n\n### CASE 1: 혈액\n혈액 2\n\n### CASE 2: 소변\n소변 규칙\n\n### CASE 9: 영상\n영상\n\n### CASE 10: 심전도\n심전도\n";
        // The id matches no stored section although its number is in use, so it is a new CASE and
        // gets 3. The next row has the stored id with a new title, which is an edit of CASE 2.
        QTest::newRow("auto: new CASE under a used number")
            << R"({"mode_id":"lab","sections":{"user:### CASE 2: 요검사":"### CASE 2: 요검사\n요"}})" << true
            << base + "\n### CASE 3: 요검사\n요\n";
        QTest::newRow("auto: changed title of an existing CASE")
            << R"({"mode_id":"lab","sections":{"user:### CASE 2: 소변":"### CASE 2: 요검사\n요"}})" << true
            << QString(base).replace("소변 규칙", "요");
        // The id is unknown, but the heading inside the body equals a stored one, so this edits
        // CASE 1 and adds nothing.
        QTest::newRow("auto: exact heading under another id")
            << R"({"mode_id":"lab","sections":{"user:### CASE 4: 새":"### CASE 1: 혈액\n혈액 3"}})" << true
            << QString(base).replace("혈액 규칙", "혈액 3");
    }
    void replies()
    {
        QFETCH(QString, reply);
        QFETCH(bool, autoEdit);
        QFETCH(QString, expected);
        QString outcome;
        try {
            // The result is either guidance or a revision. Only PromptAssistantError is turned
            // into an outcome; another exception fails the row.
            const RevisionReply result = parse_prompt_assistant_response(reply, "lab", prompt("시스템", kLab), autoEdit);
            if (const auto* guidance = std::get_if<PromptGuidance>(&result))
                outcome = "guidance:" + guidance->message;
            else
                outcome = std::get<PromptRevision>(result).user;
        } catch (const PromptAssistantError& e) {
            outcome = QLatin1Char('!') + e.message();
        }
        QCOMPARE(outcome, expected);
    }

    void noticesRead()
    {
        QStringList many;
        for (int i = 0; i < 8; ++i)
            many << QString(250, u'가');
        // Covers the loose shapes a model may return: a bare string becomes a list of one, a
        // number becomes text, and blank entries or ones naming an internal marker are dropped. Of
        // the eight assumptions five remain, each cut to 200 characters.
        Json payload{{"change_summary", "하나"},
                     {"warnings", Json::array({" ", 3, "INTERNAL_CONTEXT 밖은 그대로", "경고"})},
                     {"assumptions", json::stringArray(many)}};
        const RevisionNotices notices = revision_notices(payload);
        QCOMPARE(notices.change_summary, QStringList{"하나"});
        QCOMPARE(notices.warnings, (QStringList{"3", "경고"}));
        QCOMPARE(notices.assumptions.size(), 5);
        QCOMPARE(notices.assumptions.first().size(), 200);
        Json thirteen = Json::array();
        for (int i = 0; i < 13; ++i)
            thirteen.push_back(std::to_string(i));
        // The plain list reader has a wider limit of its own: 12 of the 13 entries remain.
        QCOMPARE(string_list(thirteen, "warnings").size(), 12);
    }

    // Assembling inside a run notes what came back.
    void partialRevisionNoted()
    {
        test::TempHome home;
        // The folder has to be set before the run starts. Both this variable and the content test
        // apply to the whole process, so they are cleared again at the end.
        qputenv(trace::TRACE_DIR_ENV, home.path("traces").toUtf8());
        trace::set_content_test([] { return true; });
        // The trace object is not handed to assemble_sections, which therefore has to find the
        // current run by itself for the note to appear.
        trace::trace_run("revision", [](trace::PromptTrace&) {
            assemble_sections(prompt("시스템", kLab), Json{{"system", "새"}, {"user:### CASE 9: 새 항목", "본문"}}, true);
        });
        trace::set_content_test({});
        const auto runs = test::runFolders(home.path("traces"));
        // The temporary home is new, so the first folder is the one this run created.
        const Json note = test::ofKind(test::traceRecords(home.path("traces/" + runs.first())), "partial_revision").first();
        QCOMPARE(note["returned_sections"], Json::array({"system", "user:### CASE 9: 새 항목"}));
        QCOMPARE(note["new_cases"], Json(1));
        // Counts the bodies only, not the ids: one character for the system text and two for the
        // new CASE.
        QCOMPARE(note["returned_chars"], Json(3));
        qunsetenv(trace::TRACE_DIR_ENV);
    }
};

// Each of these test sources defines its own main function, so they are built as separate
// programs.
QTEST_GUILESS_MAIN(TestPromptEdits)
#include "test_prompt_edits.moc"
