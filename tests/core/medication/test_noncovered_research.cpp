// The non-covered medication research: the completeness rule, the reading of
// the normalisation answer and the attach step as tables, and whole research
// runs with the real worker child against the loopback relay, whose request
// log shows which passes ran and what they carried.
#include "core/medication/noncovered_research.h"
#include "core/relay/relay_client.h"
#include "json_testing.h"
#include "medication_replies.h"
#include "temp_home.h"
#include "test_server_process.h"

#include <QtTest>

using namespace qo;
using namespace qo::medication;

namespace {

const QString kToken = QStringLiteral("update-token-tester-0123456789abcdef");
// The expected prompts below spell this day out as 2026-03-09. It reaches the code through
// TestHost::today() and, in attach(), as a direct argument, so the constant and those texts have
// to change together.
const QDate kToday(2026, 3, 9);

// A value that is not a string becomes a null QString instead of a type exception, so a reply of
// the wrong shape shows up as a failed comparison. A null QString compares equal to an empty one,
// so comparing with "" could not tell the two apart.
QString str(const Json& v) { return v.is_string() ? QString::fromStdString(v.get<std::string>()) : QString(); }

Json source(const char* url) { return Json{{"title", "공식"}, {"url", url}}; }

Json product(const char* name, const Json& ingredients)
{
    return Json{{"input_name", name}, {"ingredients", ingredients}};
}

// Scripts one answer on the generate route. The text sits at
// data.candidates[0].content.parts[0].text, the nesting the worker has to unpack before the parser
// sees it.
Json generateReply(const QString& text)
{
    return Json{{"path", "/v1/ai/generate"},
                {"json", {{"data", {{"candidates", Json::array({Json{{"content", {{"parts", Json::array({Json{{"text", text.toStdString()}}})}}}}})}}}}}};
}

// The text of a well-formed normalisation answer. It carries an unresolved list even when that is
// empty, which permitFallsBack() relies on when it checks that the key is gone from the result.
QString normalized(const Json& products, const Json& unresolved = Json::array())
{
    return QString::fromStdString(Json{{"products", products}, {"unresolved", unresolved}}.dump());
}

} // namespace

// Runs the research against one relay process that lives as long as the class. A test scripts the
// replies first, calls the research, then reads the request log through requestsTo() to see which
// passes ran. The environment is set once in initTestCase(), while init() clears the relay between
// tests.
class TestNoncoveredResearch : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TempHome> m_home;
    // Shared by all tests, so replies and logged requests would carry over from one to the next if
    // init() did not reset it.
    std::unique_ptr<test::TestServerProcess> m_server;

    // The built worker program on a fixed date.
    struct TestHost : ResearchHost {
        // Names the executable and leaves the other fields of the call at their defaults.
        ai::WorkerCall worker_call() const override
        {
            ai::WorkerCall call;
            call.executable = test::quillorbitExe();
            return call;
        }
        QDate today() const override { return kToday; }
    };
    static TestHost services() { return {}; }

    // The first argument switches the permit pass on or off. A null timeout leaves timeout_seconds
    // out of the settings altogether, so the calls run with their built-in limits; a number is
    // written as it is, even above the cap that timeLimits() checks.
    static settings::Settings settings(bool permit, const Json& timeout = Json())
    {
        Json api{{"model", "gemini-3.7-flash"}};
        if (!timeout.is_null())
            api["timeout_seconds"] = timeout;
        return settings::parse(Json{{"api", api}, {"medication_lookup", {{"mfds_direct_api", permit}}}});
    }

    // Keeps the order of the log, so for the generate route index 0 is the search and index 1 the
    // normalisation that follows it.
    QList<test::RecordedRequest> requestsTo(const QByteArray& path)
    {
        QList<test::RecordedRequest> out;
        for (const auto& r : m_server->requests())
            if (r.path == path)
                out << r;
        return out;
    }

    // Permit rows that settle 타이렉스 as a product.
    void permitKnows(const char* name)
    {
        // The two tables are chained: the name search returns ITEM_SEQ 11, and the lookup under
        // "11" returns the ingredient. Both have to be present for the name to count as settled,
        // and settling it takes two queries, as permitSettlesEveryName() counts.
        m_server->patchState(Json{
            {"relay",
             {{"medication_rows",
               {{"item_name", {{name, Json::array({Json{{"ITEM_SEQ", 11}, {"ITEM_NAME", name}, {"ENTP_NAME", "한빛"}}})}}},
                {"item_seq",
                 {{"11", Json::array({Json{{"ITEM_NAME", name},
                                           {"MAIN_ITEM_INGR", "[M1]아세트아미노펜"},
                                           {"MAIN_INGR_ENG", "[M1]Acetaminophen"}}})}}}}}}}});
    }

    // Turns the expected exception into its message, so that callers can compare plain strings.
    // Exceptions of other types are not caught here and leave the helper.
    QString expectFailure(const QStringList& names, const settings::Settings& config)
    {
        try {
            _research_noncovered_medications(names, Json::object(), config, services());
        } catch (const InvalidValueError& e) {
            return e.message();
        }
        // A marker that is no real message: a run that succeeds by mistake then fails the caller's
        // comparison with a readable text.
        return QStringLiteral("(no failure)");
    }

private Q_SLOTS:
    // The server has to be up before its address can be read, so the endpoint variable comes after
    // it. Both variables stay set for all tests.
    void initTestCase()
    {
        m_home = std::make_unique<test::TempHome>();
        m_server = std::make_unique<test::TestServerProcess>();
        qputenv("QUILLORBIT_UPDATE_TOKEN", kToken.toUtf8());
        qputenv("QUILLORBIT_RELAY_ENDPOINT", m_server->baseUrl().toUtf8());
    }
    // Takes the environment back first, then ends the server and removes the home, in the reverse
    // order of their creation.
    void cleanupTestCase()
    {
        qunsetenv("QUILLORBIT_UPDATE_TOKEN");
        qunsetenv("QUILLORBIT_RELAY_ENDPOINT");
        m_server.reset();
        m_home.reset();
    }
    // Qt Test runs this before each test function and again before each data row, so counts such
    // as ai.size() concern one row alone. The arrow matters: it calls the server's own reset,
    // whereas m_server.reset() would destroy the process.
    void init() { m_server->reset(); }

    void names()
    {
        // Six inputs leave two names. Outer spaces are trimmed and inner runs shrink to one space,
        // so " 타이렉스  500 " becomes "타이렉스 500" and the later copy is dropped. "tylex" repeats
        // "TYLEX" without regard to case, and the first spelling wins. Blank entries vanish.
        QCOMPARE(clean_medication_names({" 타이렉스  500 ", "", "TYLEX", "타이렉스 500", "tylex", "  "}),
                 (QStringList{"타이렉스 500", "TYLEX"}));
        // Entries that are not text are skipped rather than converted, and " A " then falls away
        // as a repeat of "a".
        QCOMPARE(medication_names(Json::array({"a", 3, nullptr, " A "})), QStringList{"a"});
        // A bare string is not taken as a list of one name.
        QCOMPARE(medication_names(Json("a")), QStringList());
    }

    // Research is complete when it is an object, has at least one source with a usable url, and
    // has for each wanted name a product with at least one real ingredient. The rows that expect
    // false break one condition at a time and keep the rest intact, so a failure points at one
    // check.
    void completeness_data()
    {
        QTest::addColumn<Json>("research");
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<bool>("complete");
        const Json sources = Json::array({source("https://a.example/1")});
        const Json products = Json::array({product("타이렉스", Json::array({"아세트아미노펜"}))});
        QTest::newRow("complete") << Json{{"products", products}, {"grounding_sources", sources}}
                                  << QStringList{"타이렉스"} << true;
        // Both sides are compared after the same cleaning: " tylex   xr " and "TYLEX XR" meet as
        // one name.
        QTest::newRow("case and spacing of the name")
            << Json{{"products", Json::array({product(" tylex   xr ", Json::array({"x"}))})}, {"grounding_sources", sources}}
            << QStringList{"TYLEX XR"} << true;
        // The unresolved list holds the very name that is asked for, and the research still counts
        // as complete because the product itself has an ingredient.
        QTest::newRow("extra product, unresolved and warnings play no part")
            << Json{{"products", Json::array({products[0], product("기타", Json::array({"y"}))})},
                    {"grounding_sources", sources}, {"unresolved", Json::array({"타이렉스"})}, {"warnings", Json::array({"w"})}}
            << QStringList{"타이렉스"} << true;
        // A blank name cleans away to nothing. With no names left the answer is false, not true by
        // default.
        QTest::newRow("no names") << Json{{"products", products}, {"grounding_sources", sources}} << QStringList{" "} << false;
        QTest::newRow("not an object") << Json::array() << QStringList{"타이렉스"} << false;
        // Two entries and no usable source: one url is blank, the other entry is a string and not
        // an object.
        QTest::newRow("sources without url")
            << Json{{"products", products}, {"grounding_sources", Json::array({Json{{"title", "t"}, {"url", "  "}}, "x"})}}
            << QStringList{"타이렉스"} << false;
        // The product itself is valid but stands where a list is required.
        QTest::newRow("products not a list")
            << Json{{"products", products[0]}, {"grounding_sources", sources}} << QStringList{"타이렉스"} << false;
        QTest::newRow("empty ingredients")
            << Json{{"products", Json::array({product("타이렉스", Json::array())})}, {"grounding_sources", sources}}
            << QStringList{"타이렉스"} << false;
        // The list has two entries, yet neither holds any text, so counting entries would wrongly
        // accept it.
        QTest::newRow("blank and null ingredients")
            << Json{{"products", Json::array({product("타이렉스", Json::array({" ", nullptr}))})}, {"grounding_sources", sources}}
            << QStringList{"타이렉스"} << false;
        // One match is not enough: the first name is covered, 보람정 has no product.
        QTest::newRow("a name missing")
            << Json{{"products", products}, {"grounding_sources", sources}} << QStringList{"타이렉스", "보람정"} << false;
    }
    void completeness()
    {
        QFETCH(Json, research);
        QFETCH(QStringList, names);
        QFETCH(bool, complete);
        QCOMPARE(_medication_research_matches(research, names), complete);
    }

    // A products value of -1 means that the text has to be refused. An error of "*" accepts
    // whatever message comes with the refusal.
    void parser_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("error");
        QTest::addColumn<int>("products");
        QTest::newRow("plain") << R"({"products":[{"input_name":"a"}],"unresolved":[]})" << "" << 1;
        // The tag of the fence is recognised in capitals too, and an unresolved of null is turned
        // into an empty list, which parser() checks.
        QTest::newRow("fenced json") << "```JSON\n{\"products\":[],\"unresolved\":null}\n```" << "" << 0;
        // The object is cut out of the sentence around it. It has no unresolved key at all, and
        // the result still gets a list.
        QTest::newRow("prose around") << "결과입니다: {\"products\":[{}, {}]} 끝." << "" << 2;
        QTest::newRow("no object") << "확인 불가" << "약제 검색 결과가 JSON 형식이 아닙니다." << -1;
        // Both braces are there, but the closing one comes first, so no object lies between them
        // and the message is the one for text without braces.
        QTest::newRow("braces reversed") << "} {" << "약제 검색 결과가 JSON 형식이 아닙니다." << -1;
        QTest::newRow("products not a list") << R"({"products":{}})" << "약제 검색 결과 필드가 올바르지 않습니다." << -1;
        QTest::newRow("unresolved as text") << R"({"products":[],"unresolved":"a"})"
                                            << "약제 검색 결과 필드가 올바르지 않습니다." << -1;
        // The braces are found, but the unquoted key is not valid JSON. The wording is left open
        // here.
        QTest::newRow("not JSON") << "{products: []}" << "*" << -1;
    }
    void parser()
    {
        QFETCH(QString, text);
        QFETCH(QString, error);
        QFETCH(int, products);
        try {
            // A row that expects a refusal but parses fails at the size comparison, because a size
            // is never -1.
            const Json parsed = _parse_noncovered_medication_research(text);
            QCOMPARE(int(parsed["products"].size()), products);
            QVERIFY(parsed["unresolved"].is_array());
        } catch (const InvalidValueError& e) {
            // The counterpart: a row that expects products but throws fails here, since its count
            // is 0 or more.
            QCOMPARE(products, -1);
            if (error != QLatin1String("*"))
                QCOMPARE(e.message(), error);
        }
    }

    void attach()
    {
        const Json research{{"products", Json::array({product("타이렉스", Json::array({"아세트아미노펜 500mg"}))})},
                            {"grounding_sources", Json::array({source("https://a.example/1")})}};
        // The research covers 타이렉스 only, while the selection also names TYLEX. The attach step
        // accepts that: it asks for usable research, not for a product behind each name. The
        // selection is cleaned as in names(), so " 타이렉스 " loses its spaces and "tylex" is dropped.
        const Json prompt = _with_noncovered_medication_context(
            Json{{"system", "S"}, {"user", "U"}, {"google_search", true}},
            Json{{"medications", Json::array({" 타이렉스 ", "TYLEX", "tylex"})}}, research, kToday);
        // The added sections follow the caller's own text "U" in a fixed order: date, selected
        // names, researched products. The products are printed with an indent of two and with
        // input_name ahead of ingredients, the order in which product() writes them and not the
        // alphabetical one.
        QCOMPARE(str(prompt["user"]),
                 QStringLiteral("U\n\n[작성 기준일]\n2026-03-09 (Asia/Seoul 오늘 날짜)\n"
                                "\n[작성자가 소견서에 포함하도록 선택한 비급여 약제 — 제품명 입력값]\n- 타이렉스\n- TYLEX\n"
                                "- 위 입력은 작성자가 선택한 문서 작성 대상 약제이다. 별도의 투여 확인을 받은 것으로 서술하지 "
                                "않는다. 다만 용량·경로·투여일은 캡처 화면에 보일 때만 쓴다.\n"
                                "\n[환자정보 없이 별도 검색하여 확인한 공식 제품·성분 정보]\n[\n  {\n    \"input_name\": "
                                "\"타이렉스\",\n    \"ingredients\": [\n      \"아세트아미노펜 500mg\"\n    ]\n  }\n]\n"));
        // The caller passed true. Attaching overrides it, so the document request does not search
        // again for what the research has already supplied.
        QCOMPARE(prompt["google_search"], Json(false));
        QCOMPARE(prompt["append_grounding_sources"], Json(false));
        QCOMPARE(prompt["external_grounding_document"], Json(true));
        QCOMPARE(prompt["grounding_sources"], research["grounding_sources"]);
        // The names appear here in their cleaned form, while the products are handed over exactly
        // as the research had them.
        QCOMPARE(prompt["verified_external_context"],
                 (Json{{"selected_medications", Json::array({"타이렉스", "TYLEX"})},
                       {"selection_source", "clinician_input_dialog"},
                       {"researched_products", research["products"]}}));

        // A document entry that is no object is refused before its names could be read.
        QVERIFY_THROWS_EXCEPTION(InvalidValueError, _with_noncovered_medication_context(Json::object(), Json("x"), research));
        try {
            // The products are fine and the source list is empty, so the refusal can come from the
            // sources alone.
            _with_noncovered_medication_context(Json::object(), Json{{"medications", Json::array({"a"})}},
                                                Json{{"products", research["products"]}, {"grounding_sources", Json::array()}});
            QFAIL("research without sources must not attach");
        } catch (const InvalidValueError& e) {
            QCOMPARE(e.message(), QStringLiteral("공식 제품 성분 검색 근거가 필요합니다."));
        }
    }

    // Permit pass off: a grounded search, then its normalisation; the search
    // carries only the names, the date and the hints.
    void webResearch()
    {
        const QString report = QStringLiteral("타이렉스: 아세트아미노펜 500mg 단일제 (식약처)");
        m_server->script(test::searchReply(report, {"https://nedrug.example/1", "https://hira.example/2"}));
        // The odd values test the tidying of the answer: " Product " has to come out as "product"
        // and "generic" as "ingredient", while an unknown field such as extra is kept.
        const Json products = Json::array(
            {Json{{"input_name", "타이렉스"}, {"match_level", " Product "}, {"manufacturer", "한빛"},
                  {"ingredients", Json::array({"아세트아미노펜 500mg"})}, {"official_basis", "해열"}, {"extra", 1}},
             Json{{"input_name", "메트포르민"}, {"match_level", "generic"}, {"manufacturer", " "},
                  {"ingredients", Json::array({"메트포르민염산염"})}}});
        // The fence around the JSON takes a whole run through the parser's unwrapping as well.
        m_server->script(generateReply(QStringLiteral("```json\n") + normalized(products) + QStringLiteral("\n```")));

        const Json prompt{{"system", "조사자"}, {"user", "조사하세요."}};
        // Three inputs, two names: the padded one is trimmed and the repeat dropped, so the
        // prompts below list two lines.
        const Json result = _research_noncovered_medications({"타이렉스", " 메트포르민 ", "타이렉스"}, prompt,
                                                             settings(false), services());

        QVERIFY(requestsTo("/v1/medications/query").isEmpty());
        const auto ai = requestsTo("/v1/ai/generate");
        QCOMPARE(ai.size(), 2);
        QCOMPARE(str(ai[0].json()["kind"]), QStringLiteral("search"));
        const QString input = str(ai[0].json()["payload"]["input"]);
        // Only the end of the input is pinned; the text ahead of it stays open. For these two
        // names the list of search candidates holds nothing but the name itself.
        QVERIFY2(input.endsWith(QStringLiteral(
                     "조사하세요.\n\n[CURRENT APPROVAL CHECK DATE]\n2026-03-09 (Asia/Seoul)\n\n\n"
                     "[검색할 약제명 — 제품명 또는 성분 일반명, 환자정보 없음]\n- 타이렉스\n- 메트포르민\n\n"
                     "[정확명부터 일반명까지의 검색 후보 — 사실 근거가 아니며 검색어로만 사용]\n"
                     "- 타이렉스: 타이렉스\n- 메트포르민: 메트포르민")),
                 qPrintable(input));
        QCOMPARE(ai[0].header("X-Quillorbit-Timeout"), QByteArray("90"));
        QCOMPARE(str(ai[1].json()["kind"]), QStringLiteral("generate"));
        const QString second = str(ai[1].json()["payload"]["contents"][0]["parts"][0]["text"]);
        QVERIFY(second.startsWith(QStringLiteral("Normalize a grounded medication evidence report into strict JSON.")));
        // The report of the first pass has to arrive word for word, since the second pass has no
        // search tool and can draw on nothing else.
        QVERIFY(second.contains(QStringLiteral("Preserve each requested input_name exactly.\n\n[REQUESTED MEDICATION NAMES]\n"
                                               "- 타이렉스\n- 메트포르민\n\n[GROUNDED EVIDENCE REPORT]\n")
                                + report));
        QVERIFY(!ai[1].json()["payload"].contains("tools"));
        QCOMPARE(ai[1].header("X-Quillorbit-Timeout"), QByteArray("90"));

        QCOMPARE(result["products"].size(), size_t(2));
        QCOMPARE(str(result["products"][0]["match_level"]), QStringLiteral("product"));
        QCOMPARE(result["products"][0]["extra"], Json(1));
        QCOMPARE(str(result["products"][1]["match_level"]), QStringLiteral("ingredient"));
        // The sources come from the search reply; the normalisation answer carries none.
        QCOMPARE(result["grounding_sources"].size(), size_t(2));
        QCOMPARE(result["warnings"], Json::array());
    }

    // Permit pass on: every name settled means no AI request at all.
    void permitSettlesEveryName()
    {
        permitKnows("타이렉스");
        const Json result = _research_noncovered_medications({"타이렉스"}, Json::object(), settings(true), services());
        QVERIFY(requestsTo("/v1/ai/generate").isEmpty());
        QCOMPARE(requestsTo("/v1/medications/query").size(), 2);
        // The two ways to a result differ in shape: a permit result has an unresolved list and no
        // warnings, a web result has warnings and no unresolved list.
        QVERIFY(!result.contains("warnings"));
        QCOMPARE(result["unresolved"], Json::array());
        QCOMPARE(str(result["products"][0]["match_level"]), QStringLiteral("product"));
    }

    // Permit pass on but incomplete or unavailable: its results are dropped,
    // every name goes through the web search, and a warning says why.
    void permitFallsBack_data()
    {
        QTest::addColumn<bool>("relayFails");
        QTest::addColumn<QString>("warning");
        QTest::newRow("one name unresolved")
            << false << "식약처 공식 API에서 일부 품목을 찾지 못해 인터넷 검색으로 보완했습니다: 보람정";
        // The second half of the warning is taken from the relay's own message table, so a change
        // of wording there does not break this row.
        QTest::newRow("permit service unavailable")
            << true << "식약처 공식 API를 사용할 수 없어 인터넷 검색으로 대체했습니다: "
                           + relay::message_for_code(QStringLiteral("provider_http_503"));
    }
    void permitFallsBack()
    {
        QFETCH(bool, relayFails);
        QFETCH(QString, warning);
        permitKnows("타이렉스");
        if (relayFails)
            m_server->script(Json{{"path", "/v1/medications/query"}, {"status", 503}, {"json", {{"error", "provider_http_503"}}}});
        m_server->script(test::searchReply(QStringLiteral("보고서"), {"https://nedrug.example/1"}));
        m_server->script(generateReply(normalized(Json::array(
            {product("타이렉스", Json::array({"아세트아미노펜"})), product("보람정", Json::array({"삭사글립틴"}))}))));

        const Json result = _research_noncovered_medications({"타이렉스", "보람정"}, Json::object(), settings(true), services());
        QCOMPARE(result["warnings"], Json::array({warning.toStdString()}));
        // Two names cost four queries when the service answers. When it fails, the first 503 ends
        // the pass and the second name is not asked for.
        QCOMPARE(requestsTo("/v1/medications/query").size(), relayFails ? 1 : 4);
        const auto ai = requestsTo("/v1/ai/generate");
        QCOMPARE(ai.size(), 2);
        QVERIFY(str(ai[0].json()["payload"]["input"]).contains(QStringLiteral("- 타이렉스\n- 보람정")));
        QCOMPARE(result["products"].size(), size_t(2));
        // The scripted answer did contain an empty unresolved list; it is not passed on.
        QVERIFY(!result.contains("unresolved"));
        QCOMPARE(str(result["grounding_sources"][0]["url"]), QStringLiteral("https://nedrug.example/1"));
    }

    // Failures of the passes: each is the Korean message, and nothing after a
    // failed pass runs.
    void failures_data()
    {
        // The column aiRequests shows how far a run got: 1 means that it stopped after the search,
        // 2 that the normalisation answer came back and was rejected.
        QTest::addColumn<Json>("replies");
        QTest::addColumn<int>("aiRequests");
        QTest::addColumn<QString>("error");
        const Json search = test::searchReply(QStringLiteral("보고서"), {"https://nedrug.example/1"});
        const Json good = product("타이렉스", Json::array({"아세트아미노펜"}));
        // The search has a report but no links. Without a source the report is worth nothing, so
        // the second request is not sent.
        QTest::newRow("no sources: no second pass")
            << Json::array({test::searchReply(QStringLiteral("보고서"), {})}) << 1 << "공식 검색 근거 URL을 확인하지 못했습니다.";
        // The product is complete with its ingredient, yet a name listed as unresolved fails the
        // run. The completeness rule above ignores that list; here it decides.
        QTest::newRow("unresolved wins over products")
            << Json::array({search, generateReply(normalized(Json::array({good}), Json::array({"타이렉스"})))}) << 2
            << "제품명 또는 공식 성분을 확정하지 못했습니다.";
        QTest::newRow("empty ingredients count as missing")
            << Json::array({search, generateReply(normalized(Json::array({product("타이렉스", Json::array({"", nullptr}))})))})
            << 2 << "일부 제품의 공식 성분을 확인하지 못했습니다: 타이렉스";
        QTest::newRow("answer in prose")
            << Json::array({search, generateReply(QStringLiteral("확인했습니다."))}) << 2 << "약제 검색 결과가 JSON 형식이 아닙니다.";
        // The braces inside the list are read on their own. {"a": 1} is valid JSON without a
        // products list, so the complaint is about the fields and not about the format.
        QTest::newRow("list around an object")
            << Json::array({search, generateReply(QStringLiteral("[{\"a\": 1}]"))}) << 2
            << "약제 검색 결과 필드가 올바르지 않습니다.";
        QTest::newRow("search refused by the relay")
            << Json::array({Json{{"path", "/v1/ai/generate"}, {"status", 400}, {"json", {{"error", "model_search_disabled"}}}}})
            << 1 << "*";
    }
    void failures()
    {
        QFETCH(Json, replies);
        QFETCH(int, aiRequests);
        QFETCH(QString, error);
        m_server->script(replies);
        const QString message = expectFailure({"타이렉스"}, settings(false));
        if (error == QLatin1String("*"))
            QVERIFY2(!message.isEmpty() && message != QLatin1String("(no failure)"), qPrintable(message));
        else
            QCOMPARE(message, error);
        QCOMPARE(requestsTo("/v1/ai/generate").size(), aiRequests);
        // Blank names clean away to nothing and have a message of their own. The call comes after
        // the count above so that it cannot disturb it.
        QCOMPARE(expectFailure({" ", ""}, settings(false)), QStringLiteral("검색할 약제명이 없습니다."));
    }

    // The setting replaces every call's default and is capped at 180 s.
    void timeLimits_data()
    {
        QTest::addColumn<int>("setting");
        QTest::addColumn<QByteArray>("secondPass");
        QTest::newRow("60") << 60 << QByteArray("60");
        QTest::newRow("400 is capped") << 400 << QByteArray("180");
    }
    void timeLimits()
    {
        QFETCH(int, setting);
        QFETCH(QByteArray, secondPass);
        m_server->script(test::searchReply(QStringLiteral("보고서"), {"https://nedrug.example/1"}));
        m_server->script(generateReply(normalized(Json::array({product("타이렉스", Json::array({"x"}))}))));
        _research_noncovered_medications({"타이렉스"}, Json::object(), settings(false, setting), services());
        const auto ai = requestsTo("/v1/ai/generate");
        QCOMPARE(ai.size(), 2);
        // The search call carries 90 under both settings. The normalisation call is the one that
        // follows the setting: 60 stays 60, and 400 comes down to 180.
        QCOMPARE(ai[0].header("X-Quillorbit-Timeout"), QByteArray("90"));
        QCOMPARE(ai[1].header("X-Quillorbit-Timeout"), secondPass);
    }

    // The document step: complete research from the dialog is used as it is;
    // anything else is researched again with the pack's prompt.
    void documentStep()
    {
        const Json research{{"products", Json::array({product("타이렉스", Json::array({"x"}))})},
                            {"grounding_sources", Json::array({source("https://a.example/1")})}};
        const Json pack{{"noncovered_medication_research", {{"user", "팩 조사 프롬프트"}}}};
        Json entry = noncovered_medication_context(
            Json{{"user", "U"}}, Json{{"medications", Json::array({"타이렉스"})}, {"medication_research", research}}, pack,
            settings(false), services());
        // Not one request was logged: the research from the dialog covers the selected name, so it
        // is attached without starting a worker.
        QVERIFY(m_server->requests().isEmpty());
        QCOMPARE(entry["grounding_sources"], research["grounding_sources"]);

        m_server->script(test::searchReply(QStringLiteral("보고서"), {"https://nedrug.example/9"}));
        m_server->script(generateReply(normalized(Json::array({product("보람정", Json::array({"y"}))}))));
        // The same research is offered for another name. It has sources but no product for 보람정, so
        // it does not match and both passes run afresh.
        entry = noncovered_medication_context(
            Json{{"user", "U"}}, Json{{"medications", Json::array({"보람정"})}, {"medication_research", research}}, pack,
            settings(false), services());
        QVERIFY(str(requestsTo("/v1/ai/generate")[0].json()["payload"]["input"]).contains(QStringLiteral("팩 조사 프롬프트\n\n[CURRENT")));
        // The new address shows that the old research was replaced and not merged.
        QCOMPARE(str(entry["grounding_sources"][0]["url"]), QStringLiteral("https://nedrug.example/9"));

        try {
            // The message is the one of the document step, not the "검색할 약제명이 없습니다." of the
            // research below it, so the check has to come before the research starts.
            noncovered_medication_context(Json::object(), Json::object(), pack, settings(false), services());
            QFAIL("no names must fail");
        } catch (const InvalidValueError& e) {
            QCOMPARE(e.message(), QStringLiteral("비급여 소견서에 포함할 약제를 선택해야 합니다."));
        }
    }
};

// No window system is needed, so the tests run under a QCoreApplication. The moc include after it
// is required because the Q_OBJECT class is declared in a .cpp file.
QTEST_GUILESS_MAIN(TestNoncoveredResearch)
#include "test_noncovered_research.moc"
