// Reading a grader's verdict, the grading request, the before/after text,
// the Auto edit policy, and the module edit protocol driven through a
// scripted call function: pure functions, no relay.

#include "assistant_test_support.h"
#include "core/assistant_runner/module_trials.h"
#include "core/assistant_runner/prompt_analysis.h"
#include "core/assistant_runner/prompt_sample.h"
#include "core/prompts/auto_module_profiles.h"
#include "temp_home.h"

#include <QtTest>

using namespace qo;
using namespace qo::assistant;

namespace {

// Turns a refusal into a comparable string. A call that returns normally gives a null QString, so
// an input that is wrongly accepted fails the comparison with the expected message. Exceptions not
// derived from std::exception pass through.
QString errorOf(const std::function<void()>& f)
{
    try {
        f();
    } catch (const std::exception& e) {
        // The messages are Korean, so the bytes of what() must be decoded as UTF-8 or no
        // comparison would match.
        return QString::fromUtf8(e.what());
    }
    return {};
}

// Arguments are pasted in as raw JSON source, not as values: "95" becomes an integer, "95.0" a
// real and "\"95\"" a string. extra lands just before the closing brace, so it must begin with its
// own comma.
std::string verdict(const char* score, const char* passed, const char* mismatches = "[]",
                    const char* improvement = "\"\"", const char* extra = "")
{
    return std::string("{\"score\": ") + score + ", \"passed\": " + passed
        + ", \"summary\": \"요약\", \"matched\": [\"일치\"], \"mismatches\": " + mismatches
        + ", \"improvement_request\": " + improvement + extra + "}";
}

// The payload is serialized into a string under "text" rather than nested, so the protocol code
// has to parse it as it would a model's written answer.
Json reply(const Json& payload) { return Json{{"text", payload.dump()}}; }

modular::RequestArgs args()
{
    // Only the user's request is set; the other members keep their defaults, which is enough for
    // the scripted module tests.
    modular::RequestArgs a;
    a.user_request = QStringLiteral("요청");
    return a;
}

} // namespace

class TestPromptGrading : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TempHome> m_home;

private Q_SLOTS:
    // Qt Test runs this before the first test function and cleanupTestCase after the last, so one
    // temporary home serves the whole run rather than one per test.
    void initTestCase() { m_home = std::make_unique<test::TempHome>(); }
    void cleanupTestCase() { m_home.reset(); }

    // ---- verdicts ----------------------------------------------------------------------

    void verdictsRefused_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("message");
        const QString notInteger = QStringLiteral("평가 점수는 0~100의 정수여야 합니다.");
        const QString inconsistent = QStringLiteral("평가 통과 여부와 0~100 백분율 점수가 서로 일치하지 않습니다.");
        // 95.0 equals a whole number but is written as a JSON real. The type is checked, not the
        // value.
        QTest::newRow("real 95.0") << QString::fromStdString(verdict("95.0", "true")) << notInteger;
        QTest::newRow("text 95") << QString::fromStdString(verdict("\"95\"", "true")) << notInteger;
        // A boolean score must be refused, not converted to 1.
        QTest::newRow("flag true") << QString::fromStdString(verdict("true", "true")) << notInteger;
        // This row and the next fix the pass mark from both sides: 90 must be a pass and 89 must
        // not. A mismatch is supplied here so that the missing-reasons refusal cannot be what
        // stops the row.
        QTest::newRow("90 but failed") << QString::fromStdString(verdict("90", "false", "[\"차이\"]")) << inconsistent;
        QTest::newRow("89 but passed") << QString::fromStdString(verdict("89", "true")) << inconsistent;
        // With passed true, 101 would agree with the pass mark, so the range check alone explains
        // this refusal. The -1 row likewise agrees with its failed flag and carries a reason.
        QTest::newRow("over 100") << QString::fromStdString(verdict("101", "true"))
                                  << QStringLiteral("평가 점수는 0~100 범위여야 합니다.");
        QTest::newRow("negative") << QString::fromStdString(verdict("-1", "false", "[\"x\"]"))
                                  << QStringLiteral("평가 점수는 0~100 범위여야 합니다.");
        // The defaults leave both the mismatch list and the improvement request empty. A failure
        // needs at least one of them; verdictRead accepts one that has just the improvement text.
        QTest::newRow("failure without reasons") << QString::fromStdString(verdict("40", "false"))
                                                 << QStringLiteral("실패 판정의 구체적인 차이와 개선 근거가 없습니다.");
        QTest::newRow("passed as text") << QString::fromStdString(verdict("95", "\"true\""))
                                        << QStringLiteral("평가 통과 여부 형식이 올바르지 않습니다.");
        QTest::newRow("lists not arrays") << QString::fromStdString(verdict("95", "true", "\"없음\""))
                                          << QStringLiteral("평가의 일치·차이 목록 형식이 올바르지 않습니다.");
        // Both summary and improvement_request are absent here, although an empty
        // improvement_request is acceptable when the key is present, as the default verdict shows.
        QTest::newRow("missing field") << R"({"score": 95, "passed": true, "matched": [], "mismatches": []})"
                                       << QStringLiteral("평가 응답에 필수 항목이 누락되었습니다.");
        // The summary consists of two spaces, so text is judged after trimming. The other fields
        // form a valid full-score pass.
        QTest::newRow("blank summary")
            << R"({"score": 100, "passed": true, "summary": "  ", "matched": [], "mismatches": [], "improvement_request": ""})"
            << QStringLiteral("평가 요약이 비어 있습니다.");
    }
    void verdictsRefused()
    {
        QFETCH(QString, text);
        QFETCH(QString, message);
        // The actual output is fixed and non-empty, so the verdict text is the one thing that
        // varies between rows.
        QCOMPARE(errorOf([&] { parse_prompt_evaluation(text, "출력"); }), message);
    }

    void verdictRead()
    {
        // A valid verdict wrapped in a Markdown code fence, with padding around most texts. The
        // reader must strip the fence, trim the texts and drop blank list entries: [" 차이 ", ""]
        // becomes one entry, "차이". It also shows that a pass may still list mismatches.
        const PromptEvaluation pass = parse_prompt_evaluation(
            QString::fromStdString("```json\n" + verdict("90", "true", "[\" 차이 \", \"\"]", "\" 다음 \"",
                                                         ", \"full_request_passed\": \"yes\"")
                                   + "\n```"),
            "  출력  ", " 기대 ");
        QVERIFY(pass.passed);
        QCOMPARE(pass.score, 90);
        QCOMPARE(pass.mismatches, QStringList{"차이"});
        QCOMPARE(pass.improvement_request, QStringLiteral("다음"));
        QCOMPARE(pass.actual_output, QStringLiteral("출력"));
        QCOMPARE(pass.expected_output, QStringLiteral("기대"));
        // The member is an optional, so this checks that it holds no value at all, not that it
        // holds false.
        QVERIFY(!pass.full_request_passed); // a text is no flag

        // The lowest allowed score, 0, with an empty mismatch list: the improvement text alone is
        // sufficient reason for a failure.
        const PromptEvaluation fail = parse_prompt_evaluation(
            QString::fromStdString(verdict("0", "false", "[]", "\"규칙 보완\"", ", \"full_request_passed\": false")),
            "x");
        QVERIFY(!fail.passed);
        // Comparing with an engaged optional separates an explicit false from a missing flag; a
        // plain negation would accept both.
        QCOMPARE(fail.full_request_passed, std::optional<bool>(false));
    }

    // ---- grading request ---------------------------------------------------------------

    void evaluationRequestRefused_data()
    {
        QTest::addColumn<QString>("expected");
        QTest::addColumn<QString>("actual");
        QTest::addColumn<QString>("request");
        QTest::addColumn<QString>("message");
        // Both texts are whitespace, which counts as missing. One of the two must have content,
        // and the later rows each supply what the earlier checks need.
        QTest::newRow("neither request nor expected") << " " << "출력" << "  "
                                                      << QStringLiteral("수정 요청 또는 확정한 출력 예시를 입력하세요.");
        // One character past the limit. The expected output is empty, which is allowed because a
        // request is present.
        QTest::newRow("request over 8,000") << "" << "출력" << QString(8001, u'가')
                                            << QStringLiteral("수정 요청은 8,000자 이내로 입력하세요.");
        QTest::newRow("expected over 24,000") << QString(24001, u'가') << "출력" << "요청"
                                              << QStringLiteral("기대 출력이 허용 길이를 초과했습니다.");
        // The expected output satisfies the first check, so the whitespace-only actual output is
        // what gets refused.
        QTest::newRow("empty output") << "기대" << " \n" << "" << QStringLiteral("실제 실행 결과가 비어 있습니다.");
    }
    void evaluationRequestRefused()
    {
        QFETCH(QString, expected);
        QFETCH(QString, actual);
        QFETCH(QString, request);
        QFETCH(QString, message);
        QCOMPARE(errorOf([&] { build_evaluation_request("lab", expected, actual, request); }), message);
    }

    void evaluationRequestShape()
    {
        // An empty expected output with a request is valid.
        const Json plain = build_evaluation_request("lab", "", " 출력 ", " 요청 ");
        // The user part of the request is itself a JSON document in a string, so it needs a second
        // parse before its fields can be checked.
        const Json document = json::parse(plain["user"].get<std::string>());
        QStringList keys;
        for (auto it = document.begin(); it != document.end(); ++it)
            keys << QString::fromStdString(it.key());
        // The list comparison is sensitive to order. These keys are not in ascending alphabetical
        // order, so both writing and parsing have to preserve the order in which they were placed.
        QCOMPARE(keys, (QStringList{"USER_REQUEST", "REVIEW_ONLY", "OUTPUT_TO_IMPROVE", "MODE_ID", "EXPECTED_OUTPUT",
                                    "ACTUAL_OUTPUT"}));
        // The request keeps its surrounding spaces, while the actual output below is trimmed.
        QCOMPARE(document["USER_REQUEST"], Json(" 요청 "));
        QCOMPARE(document["ACTUAL_OUTPUT"], Json("출력"));
        // Parsing would turn escaped and literal Hangul into the same string, so the raw text has
        // to be searched.
        QVERIFY(QString::fromStdString(plain["user"].get<std::string>()).contains("요청")); // not escaped
        const QString system = QString::fromStdString(plain["system"].get<std::string>());
        QVERIFY(system.startsWith("You are the Quillorbit Prompt Regression Judge."));
        QVERIFY(system.contains("Do not return 7 for seven passed checks; seven of seven material checks means score 100."));
        // The plain request must leave out the instructions for reviews and isolated modules; the
        // scoped request below must include them.
        QVERIFY(!system.contains("REVIEW_ONLY:") && !system.contains("ISOLATED_MODULE_TEST"));

        // The opposite valid case: an expected output with an empty request. The true argument and
        // the module list bring in the extra judge instructions checked below.
        const Json scoped = build_evaluation_request("default", "기대", "출력", "", true, "",
                                                     Json::array({Json{{"id", "mast"}, {"label", "MAST"}}}));
        const QString scopedSystem = QString::fromStdString(scoped["system"].get<std::string>());
        QVERIFY(scopedSystem.contains("must explicitly say this is a prompt review without an actual input test."));
        QVERIFY(scopedSystem.contains("ISOLATED_MODULE_TEST") && scopedSystem.contains("full_request_passed"));
        QCOMPARE(json::parse(scoped["user"].get<std::string>())["TESTED_MODULES"][0]["id"], Json("mast"));
    }

    // ---- before/after text -------------------------------------------------------------

    void promptDiff()
    {
        // Only the second system line differs. The unchanged first line appears as context with a
        // leading space, and the hunk header counts two lines on each side. The old text lacks a
        // final newline, yet every diff line still ends with one. The identical user text gets a
        // fixed notice instead of an empty diff.
        const PromptRevision revision{"lab", "시스템\n둘째 줄 수정", "같은 본문\n", {}, {}, {}, std::nullopt};
        QCOMPARE(build_prompt_diff("시스템\n둘째 줄", "같은 본문\n", revision),
                 QStringLiteral("--- System 변경 전\n+++ System 변경 후\n@@ -1,2 +1,2 @@\n 시스템\n-둘째 줄\n+둘째 줄 수정\n\n"
                                "[User] 변경 없음\n"));
        const PromptRevision same{"lab", "a", "b", {}, {}, {}, std::nullopt};
        QCOMPARE(build_prompt_diff("a", "b", same), QStringLiteral("[System] 변경 없음\n\n[User] 변경 없음\n"));
    }

    // ---- Auto policy and the visible context -------------------------------------------

    void autoPolicy()
    {
        // The full text has CASE 1, 3 and 9, while the view shows the common text and CASE 3
        // alone. This lets the test tell which of the two each part of the policy is drawn from.
        const QString full = "공통\n\n### CASE 1: PFT\na\n\n### CASE 3: 흉수\nb\n\n### CASE 9: 미생물\nc\n";
        const QString view = "공통\n\n### CASE 3: 흉수\nb\n";
        const Json context{{"user_editable_sections", Json::array({"user:### CASE 3: 흉수"})},
                           {"auto_scope", {{"keys", Json::array({"3"})}, {"full_user", full.toStdString()}}}};
        const auto policy = auto_edit_policy("default", view, context);
        QVERIFY(policy);
        QCOMPARE(policy->editable_keys, std::optional<QStringList>(QStringList{"3"}));
        QVERIFY(policy->protect_common);
        // CASE 1 and 9 are absent from the view, so these keys must come from full_user in
        // auto_scope. The policy therefore knows the existing numbers even when their text is
        // hidden.
        QCOMPARE(policy->all_keys, (QStringList{"1", "3", "9"}));
        QCOMPARE(auto_editable_sections(policy, "시스템", view), QStringList{"user:### CASE 3: 흉수"});

        // The same view and context give no policy in another mode.
        QVERIFY(!auto_edit_policy("lab", view, context));
        // Without auto_scope a policy still exists, but it has no key restriction and leaves the
        // common text unprotected.
        const auto whole = auto_edit_policy(
            "default", full, Json{{"user_editable_sections", Json::array({"system", "user:### CASE 3: 흉수"})}});
        QVERIFY(whole && !whole->editable_keys && !whole->protect_common);
        // The count matches the system text, the common text before the first CASE, and the three
        // CASE blocks. Under the scoped policy above, the same function returned one section.
        QCOMPARE(auto_editable_sections(whole, "시스템", full).size(), 5);
        // Repeated CASE numbers give no numbering base.
        QVERIFY(auto_edit_policy("default", "### CASE 1: a\n### CASE 1: b\n", Json::object())->all_keys.isEmpty());
    }

    void visibleContext()
    {
        // Block 1 is named by both auto_scope and auto_components, block 2 by neither. That
        // difference decides which routing text may remain visible.
        const Json context{{"system", "s"},
                           {"user", "u"},
                           {"auto_scope", {{"keys", Json::array({"1"})}, {"full_user", "x"}}},
                           {"auto_modules", Json::object()},
                           {"auto_review", Json::object()},
                           {"auto_components", Json::array({"1"})},
                           {"user_editable_sections", Json::array({"user"})},
                           {"specimen_routing", "공통\n<!-- auto:1 -->\n하나\n<!-- /auto -->\n<!-- auto:2 -->\n둘\n<!-- /auto -->\n"},
                           {"prompt_profile", {{"target", "personal_revision_only"}}}};
        // Taken before the call so that any change made to the caller's context would show in the
        // comparison.
        const Json copy = context;
        const Json visible = ai_visible_context(context);
        QCOMPARE(context, copy);
        // QVERIFY2 prints the key on failure, which a plain check inside a loop would not reveal.
        for (const char* key : {"auto_scope", "auto_modules", "auto_review", "auto_components", "user_editable_sections"})
            QVERIFY2(!visible.contains(key), key);
        QCOMPARE(visible["prompt_profile"], context["prompt_profile"]);
        const QString routing = QString::fromStdString(visible["specimen_routing"].get<std::string>());
        // The text of block 1 stays, block 2 is removed, and the marker comments disappear as
        // well.
        QVERIFY(routing.contains("하나") && !routing.contains("둘") && !routing.contains("<!--"));
    }

    // ---- module edit protocol ----------------------------------------------------------

    void moduleRepliesRefused_data()
    {
        QTest::addColumn<QStringList>("selected");
        QTest::addColumn<Json>("replies");
        QTest::addColumn<QString>("message");
        const Json contextMast{{"response_type", "request_context"}, {"module_ids", Json::array({"mast"})}};
        // With two modules selected, the first context request is allowed; asking again in the
        // next turn is not, even for the same module.
        QTest::newRow("second context request") << QStringList{"pft", "mast"}
                                                << Json::array({contextMast, contextMast})
                                                << QStringLiteral("요청한 모듈 범위가 올바르지 않습니다.");
        QTest::newRow("context names an unselected module")
            << QStringList{"pft", "mast"}
            << Json::array({Json{{"response_type", "request_context"}, {"module_ids", Json::array({"bal"})}}})
            << QStringLiteral("요청한 모듈 범위가 올바르지 않습니다.");
        QTest::newRow("context names a module twice")
            << QStringList{"pft", "mast"}
            << Json::array({Json{{"response_type", "request_context"}, {"module_ids", Json::array({"mast", "mast"})}}})
            << QStringLiteral("요청한 모듈 범위가 올바르지 않습니다.");
        // With a single module there is no context turn to ask for, so the request is refused even
        // though it names the selected module.
        QTest::newRow("context out of turn with one module")
            << QStringList{"mast"} << Json::array({contextMast}) << QStringLiteral("요청한 모듈 범위가 올바르지 않습니다.");
        // With two modules the first turn offers a catalogue without editable rules. Changing mast
        // without first requesting its context is therefore refused, although mast is selected.
        QTest::newRow("unread module changed")
            << QStringList{"pft", "mast"}
            << Json::array({Json{{"response_type", "revision"},
                                 {"changes", Json::array({Json{{"id", "mast.date_format"}, {"module_id", "mast"}, {"field", "user"}, {"text", "새 규칙"}}})}}})
            << QStringLiteral("읽지 않은 모듈의 변경을 차단했습니다.");
        Json many = Json::array();
        // Each change has a distinct id, mast.extra0 to mast.extra100, so the row exceeds the
        // limit by count and not through duplicates.
        for (int i = 0; i < 101; ++i)
            many.push_back(Json{{"id", "mast.extra" + std::to_string(i)}, {"module_id", "mast"}, {"field", "user"}, {"text", "규칙"}});
        QTest::newRow("over 100 changes") << QStringList{"mast"}
                                          << Json::array({Json{{"response_type", "revision"}, {"changes", many}}})
                                          << QStringLiteral("AI 모듈 수정 목록이 올바르지 않습니다.");
        QTest::newRow("junk type") << QStringList{"mast"} << Json::array({Json{{"response_type", "patch"}}})
                                   << QStringLiteral("AI 모듈 수정 형식이 올바르지 않습니다.");
        QTest::newRow("blank guidance") << QStringList{"mast"}
                                        << Json::array({Json{{"response_type", "guidance"}, {"message", " "}}})
                                        << QStringLiteral("AI 안내가 비어 있습니다.");
    }
    void moduleRepliesRefused()
    {
        QFETCH(QStringList, selected);
        QFETCH(Json, replies);
        QFETCH(QString, message);
        const Json state = prompts::create_state(selected);
        int turn = 0;
        QList<Json> sent;
        const modular::RequestCall call = [&](const Json& prompt) {
            sent << prompt;
            // The index stops at the last reply, so a row with one reply repeats it if called
            // again instead of reading past the end.
            return reply(replies[size_t(std::min<int>(turn++, int(replies.size()) - 1))]);
        };
        QCOMPARE(errorOf([&] { modular::request_revision(state, call, args(), std::nullopt, false); }), message);
        // One context turn plus one answer is the most a refused exchange may use; a refusal must
        // not lead to further calls.
        QVERIFY(sent.size() <= 2);
    }

    void moduleContextTurnAndNewModule()
    {
        // Selecting two modules is what makes the exchange start with the catalogue turn.
        const Json state = prompts::create_state(QStringList{"pft", "mast"});
        QList<Json> sent;
        QList<Json> replies{Json{{"response_type", "request_context"}, {"module_ids", Json::array({"mast"})}},
                            Json{{"response_type", "revision"},
                                 {"changes", Json::array({Json{{"id", "mast.date_format"}, {"module_id", "mast"}, {"field", "user"}, {"text", "MAST 결과를 한 줄로 씁니다."}}})},
                                 {"change_summary", Json::array({"MAST 규칙 수정"})}}};
        const modular::RequestCall call = [&](const Json& prompt) {
            sent << prompt;
            // The prompt is appended first, so sent.size() - 1 is the index of the current turn.
            // The script must hold a reply for each call made; nothing guards the index.
            return reply(replies[sent.size() - 1]);
        };
        const RevisionReply result = modular::request_revision(state, call, args(), std::nullopt, false);
        QCOMPARE(sent.size(), 2);
        const Json first = json::parse(sent[0]["user"].get<std::string>());
        QCOMPARE(first["MODULE_CONTEXT"]["catalog_only"], Json(true));
        QVERIFY(first["MODULE_CONTEXT"]["editable_rules"].empty());
        // The common rules are already readable in the catalogue turn, before any module's own
        // rules are sent.
        QVERIFY(!first["MODULE_CONTEXT"]["read_only_common_rules"].empty());
        const Json second = json::parse(sent[1]["user"].get<std::string>());
        // After the context request for mast, one editable rule is sent, mast.user. The scripted
        // change uses another id, mast.date_format, so it adds a rule rather than replacing that
        // one.
        QCOMPARE(second["MODULE_CONTEXT"]["editable_rules"].size(), size_t(1));
        QCOMPARE(second["MODULE_CONTEXT"]["editable_rules"][0]["id"], Json("mast.user"));
        // The other items' rules stay hidden from the shared scaffolding.
        const std::string scaffolding = second["MODULE_CONTEXT"]["read_only_composition"]["user"].get<std::string>();
        QVERIFY(scaffolding.find("MAST 결과를 한 줄로") == std::string::npos);

        // std::get throws if the reply holds another alternative, so an unexpected guidance answer
        // fails the test here.
        const auto& revision = std::get<PromptRevision>(result);
        QVERIFY(modular::valid_revision(state, revision));
        QCOMPARE(modular::changed_modules(state, *revision.module_state), QStringList{"mast"});
        // The system text is extended while module_state stays as it was. Text and state must
        // agree, so the revision is no longer valid.
        PromptRevision tampered = revision;
        tampered.system += "\n덧붙임";
        QVERIFY(!modular::valid_revision(state, tampered));
        // A malformed state must give false; an exception escaping from the check would fail the
        // test.
        PromptRevision junk = revision;
        junk.module_state = Json{{"schema_version", "x"}};
        QVERIFY(!modular::valid_revision(state, junk));

        // Catalogue-only: a new module alone is accepted at once.
        sent.clear();
        // Clearing sent also restarts the reply index at 0, and the call function sees this new
        // script because it captures replies by reference.
        replies = {Json{{"response_type", "revision"},
                        {"changes", Json::array()},
                        {"new_modules", Json::array({Json{{"id", "sleep"},
                                                          {"label", "수면다원검사"},
                                                          {"rules", Json::array({Json{{"id", "sleep.user"}, {"field", "user"}, {"text", "수면 검사 결과를 정리합니다."}}})}}})}}};
        const auto added = std::get<PromptRevision>(modular::request_revision(state, call, args(), std::nullopt, false));
        QCOMPARE(sent.size(), 1);
        QCOMPARE(modular::changed_modules(state, *added.module_state), QStringList{"sleep"});
        // The new module is appended to the end of the selection, and it alone counts as changed
        // above.
        QCOMPARE((*added.module_state)["selected"].back(), Json("sleep"));
    }

    // A trial cut short in the combined grading resumes with only that
    // grading; another input empties the report and starts over.
    void moduleTrialResumes()
    {
        const Json original = prompts::create_state(QStringList{"pft", "mast"});
        const Json changed = prompts::apply_changes(
            original, Json{{"changes", Json::array({Json{{"id", "mast.date_format"}, {"module_id", "mast"}, {"field", "user"}, {"text", "MAST 날짜는 YYYY-MM-DD로 씁니다."}}})}});
        // The revision's texts are taken from the compiled changed state, so they agree with the
        // module_state stored beside them.
        const prompts::CompileResult compiled = prompts::compile_state(changed);
        modular::TrialInput input;
        input.config = settings::parse(Json{{"api", {{"model", "gemini-3.7-flash"}}}});
        input.original_state = original;
        input.revision = PromptRevision{"default", QString::fromStdString(compiled.fields["system"].get<std::string>()),
                                        QString::fromStdString(compiled.fields["user"].get<std::string>()), {}, {}, {}, changed};
        input.source_text = "MAST 2024.01.02";
        input.user_request = "날짜 형식";

        // Counts the stages; the local run holds the changed module only, and
        // the combined grading times out while asked to.
        struct Trial : modular::TrialHost {
            QStringList calls;
            bool combinedTimesOut = true;
            void stage(const QString& stage, const std::function<void()>& operation) override
            {
                // The name is recorded before the operation runs, so a stage that throws still
                // appears in the list.
                calls << stage;
                operation();
            }
            QString run_sample(const settings::Settings&, const PromptRevision& revision, const QList<ai::PngImage>&,
                               const QString&, const Json&, const CancelTest&) override
            {
                // The output names the number of selected modules, which lets the checks tell the
                // local run, "1 modules", from the combined one, "2 modules".
                return QStringLiteral("%1 modules").arg((*revision.module_state)["selected"].size());
            }
            PromptEvaluation judge_sample(const settings::Settings&, const QString&, const QList<ai::PngImage>&,
                                          const QString& output, const QString&, const QString&, const QString&, bool,
                                          const QString&, const CancelTest&, const std::optional<Json>& scope) override
            {
                // Grading of the isolated module passes a scope and the combined grading does not,
                // so the simulated timeout strikes in the last stage alone.
                if (!scope && combinedTimesOut)
                    throw PromptAssistantError(QStringLiteral("Error: API request timed out after 180 seconds"));
                PromptEvaluation e;
                e.actual_output = output;
                e.passed = true;
                e.score = 100;
                e.summary = "통과";
                // The flag stays false although the verdict passes; the trial below must still
                // complete.
                e.full_request_passed = false;
                return e;
            }
        } host;
        // A reference to the host's own list, so clearing it between runs resets what the host
        // records.
        QStringList& calls = host.calls;
        Json report = Json::object();
        // The report is filled in as stages finish, so it keeps their results when the exception
        // leaves the function.
        QCOMPARE(errorOf([&] { modular::test_candidate(input, report, host, {}); }),
                 QStringLiteral("Error: API request timed out after 180 seconds"));
        // The order is local run, local grading, combined run, combined grading. The fourth entry
        // is the stage that timed out.
        QCOMPARE(calls, (QStringList{"execution", "evaluation", "execution", "evaluation"}));
        QCOMPARE(report["targets"], Json::array({"mast"}));
        QCOMPARE(report["local_output"], Json("1 modules"));
        QCOMPARE(report["combined_output"], Json("2 modules"));
        // The combined output is stored but its grading is not, which marks where the next call
        // has to continue.
        QVERIFY(!report.contains("combined_evaluation"));

        calls.clear();
        host.combinedTimesOut = false;
        // Same input, same report: both runs and the local grading are taken from the report, and
        // the returned output is the stored combined one.
        const auto [output, evaluation] = modular::test_candidate(input, report, host, {});
        QCOMPARE(calls, QStringList{"evaluation"});
        QCOMPARE(output, QStringLiteral("2 modules"));
        QVERIFY(evaluation.passed && report["complete"] == Json(true));
        // The combined grading was performed in this call, so it does not count as reused.
        QCOMPARE(report["evaluation_reused"], Json(false));
        QVERIFY(modular::validation_complete(input.revision, report, output));
        // Completion is tied to the exact output that was graded; the same report does not vouch
        // for another text.
        QVERIFY(!modular::validation_complete(input.revision, report, "다른 출력"));

        calls.clear();
        // Changing the source makes the finished report unusable, so all four stages run again
        // even though the revision is the same.
        input.source_text += " 추가";
        modular::test_candidate(input, report, host, {});
        QCOMPARE(calls, (QStringList{"execution", "evaluation", "execution", "evaluation"}));

        // No input, or no module state: refused before any call.
        calls.clear();
        // No images were set either, so the input is now empty. The report still holds a completed
        // trial, but the refusal must come before any stage starts.
        input.source_text.clear();
        QCOMPARE(errorOf([&] { modular::test_candidate(input, report, host, {}); }),
                 QStringLiteral("모듈 수정은 사진 또는 원문으로 시험한 뒤 적용할 수 있습니다."));
        QVERIFY(calls.isEmpty());
    }
};

// The guiless main creates a QCoreApplication, so no display is needed. The .moc include after it
// is required because the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestPromptGrading)
#include "test_prompt_grading.moc"
